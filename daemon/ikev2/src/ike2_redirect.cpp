// Redirect notification data.
#include <ikev2/ike2_redirect.h>

#include <wire/hex.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::string hex(const uint8_t* data, size_t length, size_t limit = 64) {
  std::string out = wire::to_hex(std::span<const uint8_t>(data, std::min(length, limit)), wire::HexCase::Upper);
  if (length > limit) out += "...";
  return out;
}

// Checks the notify header: 8 fixed bytes plus an SPI of at most 4. Parsers may skip the SPI only
// after this passed.
bool generic_ok(const uint8_t* p, size_t length) {
  return p != nullptr && length >= 8 && p[5] <= 4 && length >= 8u + p[5];
}

// The system resolver, which waits as long as its configuration says.
uint32_t system_lookup(const std::string& name) {
  addrinfo hints{};
  // The result is a 32-bit number, so only IPv4 is asked for. Naming one socket type keeps the
  // resolver from listing each address once per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return 0;
  uint32_t found = 0;
  for (addrinfo* a = list; a != nullptr && found == 0; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    // Converted to host order, as the callers take it. 0 stands for "no address" throughout, so
    // the loop goes on past it.
    found = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(list);
  return found;
}

// A look-up's outcome, shared by its thread and the caller that may have stopped waiting for it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  uint32_t address = 0;
};
// Counts the look-up threads that still run, including those whose caller has given up waiting.
std::atomic<uint32_t> g_lookups{0};

}  // namespace

uint32_t ike2_resolve_ipv4(const std::string& name) {
  return ike2_resolve_ipv4_within(name, IKE2_RESOLVE_LIMIT_MS, &system_lookup);
}

// Runs the look-up in a detached thread and waits at most limit_ms for it. After that the thread
// runs on alone, so lookup must stay callable after this returns. Failure, timeout and refusal all
// give 0.
uint32_t ike2_resolve_ipv4_within(const std::string& name, uint32_t limit_ms, uint32_t (*lookup)(const std::string&)) {
  if (name.empty() || name.size() > 255 || lookup == nullptr) return 0;
  // Each look-up past its limit keeps a thread until the resolver gives up: peers that name hosts that never
  // answer must not pile them up.
  if (g_lookups.fetch_add(1) >= IKE2_RESOLVE_MAX_PENDING) {
    // The count was raised before the test, so that callers at the same time cannot all see the
    // last free place. A refused call takes its own share back.
    g_lookups.fetch_sub(1);
    return 0;
  }
  auto outcome = std::make_shared<Lookup>();
  try {
    // Everything is captured by value: after a timeout the caller's stack is gone, and the shared
    // pointer keeps the outcome alive for whichever side ends last.
    std::thread([outcome, name, lookup] {
      const uint32_t address = lookup(name);
      {
        // Set under the mutex, or the notification could fall between the waiter's test of done
        // and its sleep and be lost.
        std::lock_guard<std::mutex> guard(outcome->mutex);
        outcome->address = address;
        outcome->done = true;
      }
      outcome->ready.notify_all();
      // The place is freed when the resolver returns, not when the caller stops waiting, so
      // abandoned threads count against the limit.
      g_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so the decrement in its body will not run.
    g_lookups.fetch_sub(1);
    return 0;
  }
  std::unique_lock<std::mutex> guard(outcome->mutex);
  // Testing done covers both spurious wake-ups and a look-up that finished before the wait began.
  if (!outcome->ready.wait_for(guard, std::chrono::milliseconds(limit_ms), [&outcome] { return outcome->done; }))
    return 0;
  return outcome->address;
}

// Builds the whole notify: 8 header bytes without SPI, then identity type 1, length 4 and the
// address. The address is in host order: 0xC0000201 is written as C0 00 02 01.
void ike2_build_redirected_from(uint16_t type, uint32_t address, uint8_t out[IKE2_REDIRECTED_FROM_LENGTH]) {
  const uint8_t bytes[IKE2_REDIRECTED_FROM_LENGTH] = {0,
                                                      0,
                                                      0,
                                                      IKE2_REDIRECTED_FROM_LENGTH,
                                                      0,
                                                      0,
                                                      static_cast<uint8_t>(type >> 8),
                                                      static_cast<uint8_t>(type),
                                                      1,
                                                      4,
                                                      static_cast<uint8_t>(address >> 24),
                                                      static_cast<uint8_t>(address >> 16),
                                                      static_cast<uint8_t>(address >> 8),
                                                      static_cast<uint8_t>(address)};
  std::memcpy(out, bytes, sizeof bytes);
}

// Splits the notify data into type, length, identity and nonce, in that order. A bad notify header
// sets ignored and returns 0, so callers must test ignored as well as the result. detail is set
// for an unknown type only.
uint32_t ike2_parse_gw_identity(const uint8_t* payload, size_t length, size_t nonce_length, Ike2GwIdentity& out,
                                uint32_t& detail, bool& ignored) {
  ignored = false;
  out = Ike2GwIdentity{};
  if (!generic_ok(payload, length)) {
    ignored = true;
    return 0;
  }
  const uint8_t* data = payload + 8 + payload[5];
  const size_t d = length - 8 - payload[5];
  if (d < 2 || data[1] > d - 2) return IKE2_REDIRECT_BAD_LENGTH;
  const uint8_t type = data[0], n = data[1];
  // Identity and nonce must fill the data exactly: an IPv4 address with a nonce of 32 needs d =
  // 38, as 4 + 32 = 38 - 2.
  if (n + nonce_length != d - 2) return IKE2_REDIRECT_INVALID;
  switch (type) {
    case 1:
      if (n != 4) return IKE2_REDIRECT_BAD_LENGTH;
      out.kind = IKE2_GW_IPV4;
      break;
    case 2:
      if (n != 16) return IKE2_REDIRECT_BAD_LENGTH;
      out.kind = IKE2_GW_IPV6;
      break;
    case 3:
      // A name has no fixed length. An empty one passes here, and the default resolver answers it
      // with 0.
      out.kind = IKE2_GW_FQDN;
      break;
    default:
      detail = type;
      return IKE2_REDIRECT_BAD_TYPE;
  }
  out.bytes.assign(data + 2, data + 2 + n);
  return 0;
}

// True says that the kind can lead to an IPv4 address, not that one was found: a name that fails
// to resolve gives true with address 0. IPv6 gives false.
bool ike2_gw_identity_address(const Ike2GwIdentity& identity, const Ike2Resolver& resolve, uint32_t& address) {
  address = 0;
  if (identity.kind == IKE2_GW_IPV4 && identity.bytes.size() == 4) {
    const uint8_t* b = identity.bytes.data();
    address =
        static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return true;
  }
  if (identity.kind == IKE2_GW_FQDN) {
    // A name with an embedded NUL would resolve as something else than it says.
    std::string name(identity.bytes.begin(), identity.bytes.end());
    if (name.find('\0') == std::string::npos) address = (resolve ? resolve : Ike2Resolver(&ike2_resolve_ipv4))(name);
    return true;
  }
  return false;
}

// The result has several outcomes: handled false means not a redirect, error set means rejected,
// and no error with address 0 means ignored or unresolved. Only a usable address comes with a
// report.
Ike2RedirectTaken ike2_take_redirect(const uint8_t* payload, size_t length, const uint8_t* own_nonce,
                                     size_t own_nonce_length, const Ike2Resolver& resolve) {
  Ike2RedirectTaken t;
  if (payload == nullptr || length < 8) return t;
  if ((payload[6] << 8 | payload[7]) != IKE2_N_REDIRECT) return t;
  t.handled = true;
  bool ignored = false;
  t.error = ike2_parse_gw_identity(payload, length, own_nonce_length, t.identity, t.detail, ignored);
  if (ignored || t.error != 0) return t;
  // The parser has made sure that the nonce fills the end of the payload, so it is found by
  // counting back.
  const uint8_t* nonce = payload + length - own_nonce_length;
  // The nonce is compared before any name is looked up, so a notify that does not echo it causes
  // no resolver traffic.
  if (own_nonce_length != 0 && (own_nonce == nullptr || CRYPTO_memcmp(nonce, own_nonce, own_nonce_length) != 0)) {
    t.error = IKE2_REDIRECT_INVALID;
    return t;
  }
  // IPv6 parses well, but the result carries an IPv4 address, so it is refused here.
  if (t.identity.kind != IKE2_GW_IPV4 && t.identity.kind != IKE2_GW_FQDN) {
    t.error = IKE2_REDIRECT_INVALID;
    return t;
  }
  uint32_t address = 0;
  ike2_gw_identity_address(t.identity, resolve, address);
  if (address == 0) return t;
  t.address = address;
  // Turns the parsed kind back into the wire type that the printer expects.
  const uint8_t type = t.identity.kind == IKE2_GW_IPV4 ? 1 : 3;
  t.report = "Redirected by peer to " + ike2_print_gw_identity(type, t.identity.bytes.data(), t.identity.bytes.size());
  return t;
}

std::string ike2_print_gw_identity(uint8_t type, const uint8_t* data, size_t length) {
  std::string out;
  char text[64];
  switch (type) {
    case 1:
      out = "IP4";
      break;
    case 2:
      out = "IP6";
      break;
    case 3:
      out = "FQDN";
      break;
    default:
      std::snprintf(text, sizeof text, "%u[%zu]", type, length);
      out = text;
  }
  out += "=";
  if (type == 1 && length == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
    out += text;
  } else if (type == 2 && length == 16) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, data, buf, sizeof buf);
    out += buf;
  } else if (type == 3) {
    out += '"';
    for (size_t i = 0; i < length; ++i) {
      const char c = static_cast<char>(data[i]);
      // Peer text reaches the log: keep it printable.
      out += (c >= 0x20 && c < 0x7F && c != '"') ? c : '.';
    }
    out += '"';
  } else {
    out += hex(data, length, 16);
  }
  return out;
}

// The identity must fill the data exactly, as no nonce follows it. Anything else is dumped as hex.
std::string ike2_print_redirected_from(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 2 || length != data[1] + 2u) return hex(data, data ? length : 0);
  return ike2_print_gw_identity(data[0], data + 2, data[1]);
}

std::string ike2_print_redirect(const uint8_t* data, size_t length, int log_mode) {
  if (data == nullptr || length < 2 || data[1] > length - 2) return hex(data, data ? length : 0);
  std::string out = ike2_print_gw_identity(data[0], data + 2, data[1]);
  // What follows the identity is the nonce. Its size is printed in any mode, its bytes only from
  // log mode 3.
  const size_t rest = length - 2 - data[1];
  if (rest != 0) {
    out += ", Nonce[" + std::to_string(rest) + "]";
    if (log_mode >= 3) out += "=" + hex(data + 2 + data[1], rest, 1024);
  }
  return out;
}
