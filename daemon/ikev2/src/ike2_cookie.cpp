// COOKIE secrets, making and checking.
#include <wire/bytes.h>
#include <ikev2/ike2_cookie.h>

#include <ikev2/payloads/ike2_notify.h>
#include <ike/in_message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

namespace {

// Seconds since boot, suspend included; setting the wall clock does not move it, so a secret's age
// cannot jump.
uint64_t boot_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

bool openssl_random(uint8_t* out, size_t length) { return RAND_bytes(out, static_cast<int>(length)) == 1; }

uint32_t setting_lifetime() { return ZOZIDUV::server.IKE.COOKIE_SECRET_LIFETIME.get(); }

constexpr uint32_t kMissingNonceError = 159;

}  // namespace

// An empty clock, random source or lifetime falls back to the boot clock, OpenSSL's generator or
// the server setting.
Ike2CookieSecrets::Ike2CookieSecrets(Clock clock, Random random, Lifetime lifetime)
    : clock_(clock ? std::move(clock) : Clock(&boot_seconds)),
      random_(random ? std::move(random) : Random(&openssl_random)),
      lifetime_(lifetime ? std::move(lifetime) : Lifetime(&setting_lifetime)) {}

// The caller holds lock_, as current() does. All random bytes are drawn before a member changes,
// so a failed draw leaves the stored secrets as they were.
bool Ike2CookieSecrets::rotate(uint64_t now) {
  uint32_t version = 0;
  for (int attempt = 0; attempt < 3 && version == 0; ++attempt) {
    uint8_t bytes[4];
    if (!random_(bytes, sizeof bytes)) return false;
    version = wire::load_be32(bytes);
  }
  // Version 0 is never issued, since lookup() refuses it; three zero draws in a row count as
  // failure.
  if (version == 0) return false;
  uint8_t secret[IKE2_COOKIE_SECRET_LENGTH];
  if (!random_(secret, sizeof secret)) return false;
  // The first secret goes to slot 0, later ones alternate (0, 1, 0). The one just replaced stays
  // in the other slot, so cookies made with it still verify until the next rotation.
  index_ = any_ ? index_ ^ 1u : 0u;
  lastRotation_ = now;
  versions_[index_] = version;
  std::memcpy(secrets_[index_], secret, sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
  any_ = true;
  return true;
}

bool Ike2CookieSecrets::current(uint32_t& version, uint8_t secret[IKE2_COOKIE_SECRET_LENGTH]) {
  const uint32_t lifetime = lifetime_();
  const uint64_t now = clock_();
  std::lock_guard<std::mutex> guard(lock_);
  // Lifetime 0 turns off rotation by age. With a lifetime of 60 and a rotation at 100, the next
  // call at 161 or later rotates.
  if (!any_ || (lifetime != 0 && now > lastRotation_ + lifetime)) {
    // When rotation fails, the old secret stays in use; only having none at all is an error.
    if (!rotate(now) && !any_) return false;
  }
  version = versions_[index_];
  std::memcpy(secret, secrets_[index_], IKE2_COOKIE_SECRET_LENGTH);
  return true;
}

bool Ike2CookieSecrets::lookup(uint32_t version, uint8_t secret[IKE2_COOKIE_SECRET_LENGTH]) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!any_ || version == 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (versions_[i] == version) {
      std::memcpy(secret, secrets_[i], IKE2_COOKIE_SECRET_LENGTH);
      return true;
    }
  }
  return false;
}

// Finds the first outer payload of the given type, or the very first payload when type is 0. The
// result points into the message's buffer and its length includes the 4-byte payload header.
bool ike2_outer_payload(const IkeInMessage& message, uint8_t type, const uint8_t*& payload, uint32_t& length,
                        uint8_t* found_type) {
  const uint32_t offset = message.headerOffset();
  if (message.length() < offset + IKE_HEADER_LENGTH) return false;
  const uint8_t* header = message.bytes() + offset;
  uint32_t declared = wire::load_be32(header + 24);
  uint32_t available = message.length() - offset;
  // The walk stays within the bytes received, even if the header declares more.
  if (declared > available) declared = available;
  uint8_t next = header[16];
  uint32_t at = IKE_HEADER_LENGTH;
  for (uint32_t count = 0; next != 0 && count < IKE_MAX_PAYLOADS; ++count) {
    if (declared < at + 4) return false;
    const uint32_t size = wire::load_be16(header + at + 2);
    // A size below 4 could stall the walk, and the upper bound keeps `at` within `declared`, so
    // the subtraction cannot wrap.
    if (size < 4 || size > declared - at) return false;
    if (type == 0 || next == type) {
      payload = header + at;
      length = size;
      if (found_type != nullptr) *found_type = next;
      return true;
    }
    next = header[at];
    at += size;
  }
  return false;
}

bool ike2_cookie_digest(IkeInMessage& message, const uint8_t head[8], const uint8_t secret[IKE2_COOKIE_SECRET_LENGTH],
                        uint8_t out[20]) {
  const uint8_t* nonce = nullptr;
  uint32_t nonce_length = 0;
  if (!ike2_outer_payload(message, IKE2_PAYLOAD_NONCE, nonce, nonce_length)) {
    message.setError(kMissingNonceError, IKE_NOTIFY_MALFORMED);
    return false;
  }
  // Nonce data folded into 64 bytes; a longer nonce still counts whole.
  uint8_t input[64 + 6 + 8 + 8 + IKE2_COOKIE_SECRET_LENGTH] = {};
  const uint32_t data_length = nonce_length - 4;
  // With 70 bytes of nonce data, bytes 64 to 69 are XORed onto bytes 0 to 5 and all 64 bytes are
  // hashed. The payload walk guarantees a length of at least 4.
  for (uint32_t i = 0; i < data_length; ++i) input[i % 64] ^= nonce[4 + i];
  size_t at = data_length < 64 ? data_length : 64;
  const IkeEndpointRecord& peer = message.peerEndpoint();
  if (message.localEndpoint().protocol != 6) {
    wire::store_be32(input + at, peer.address);
    at += 4;
    input[at] = static_cast<uint8_t>(peer.port >> 8);
    input[at + 1] = static_cast<uint8_t>(peer.port);
  }
  at += 2;
  std::memcpy(input + at, message.header(), 8);
  at += 8;
  // `head` is the cookie's own version and puzzle state, so changing either one changes the
  // digest.
  std::memcpy(input + at, head, 8);
  at += 8;
  std::memcpy(input + at, secret, IKE2_COOKIE_SECRET_LENGTH);
  at += IKE2_COOKIE_SECRET_LENGTH;
  unsigned int digest_length = 0;
  const bool ok = EVP_Digest(input, at, out, &digest_length, EVP_sha1(), nullptr) == 1 && digest_length == 20;
  OPENSSL_cleanse(input, sizeof input);
  return ok;
}

// Cookie layout: 4 bytes secret version, 4 bytes puzzle state, then the 20-byte digest. On false,
// `out` may be partly written.
bool ike2_make_cookie(Ike2CookieSecrets& secrets, IkeInMessage& message, uint8_t out[IKE2_COOKIE_LENGTH],
                      uint32_t puzzle_state) {
  const uint8_t* nonce = nullptr;
  uint32_t nonce_length = 0;
  if (!ike2_outer_payload(message, IKE2_PAYLOAD_NONCE, nonce, nonce_length)) {
    message.setError(kMissingNonceError, IKE_NOTIFY_MALFORMED);
    return false;
  }
  uint32_t version = 0;
  uint8_t secret[IKE2_COOKIE_SECRET_LENGTH];
  if (!secrets.current(version, secret)) return false;
  // Both words must be stored before the digest is taken, because it reads them back from `out`.
  wire::store_be32(out, version);
  wire::store_be32(out + 4, puzzle_state);
  const bool ok = ike2_cookie_digest(message, out, secret, out + 8);
  OPENSSL_cleanse(secret, sizeof secret);
  return ok;
}

// Returns the puzzle state carried in a valid cookie, otherwise one of the IKE2_COOKIE_ codes.
uint32_t ike2_check_cookie(Ike2CookieSecrets& secrets, IkeInMessage& message, Ike2CookieInfo& info) {
  info = {};
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  uint8_t type = 0;
  // Only the first payload is looked at; a cookie further down the chain counts as absent.
  if (!ike2_outer_payload(message, 0, payload, length, &type) || type != IKE2_PAYLOAD_NOTIFY) {
    return IKE2_COOKIE_ABSENT;
  }
  // The SPI size must be 0, which puts the cookie data right after the 8-byte notify header.
  if (ike2_check_notify_payload(payload, length) != 0 || wire::load_be16(payload + 6) != IKE2_N_COOKIE ||
      payload[5] != 0) {
    return IKE2_COOKIE_ABSENT;
  }
  info.data = payload + 8;
  info.length = length - 8;
  if (info.length != IKE2_COOKIE_LENGTH) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED);
    return IKE2_COOKIE_BAD_LENGTH;
  }
  uint8_t secret[IKE2_COOKIE_SECRET_LENGTH];
  if (!secrets.lookup(wire::load_be32(info.data), secret)) return IKE2_COOKIE_STALE;
  const bool clean = !message.hasError();
  uint8_t digest[20];
  const bool computed = ike2_cookie_digest(message, info.data, secret, digest);
  OPENSSL_cleanse(secret, sizeof secret);
  // Internal is reported only if the message carried no error before or after the digest; a
  // missing nonce sets one and gives malformed.
  if (!computed) return clean && !message.hasError() ? IKE2_COOKIE_INTERNAL : IKE2_COOKIE_MALFORMED;
  // The comparison takes the same time wherever the digests differ. A mismatch is reported like an
  // unknown version.
  if (CRYPTO_memcmp(digest, info.data + 8, sizeof digest) != 0) return IKE2_COOKIE_STALE;
  return wire::load_be32(info.data + 4);
}
