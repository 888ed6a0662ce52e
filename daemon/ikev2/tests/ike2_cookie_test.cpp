// COOKIE data against an independent SHA-1 in Python, secret rotation on a fake clock, and the check's results.
#include <ikev2/ike2_cookie.h>

#include "ike2_datagrams.h"

#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace ike2_test;

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char t[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02x", p[i]);
    out += t;
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Deterministic secrets: the random source counts up from a seed byte.
struct FakeSource {
  uint64_t now = 1000;
  uint32_t lifetime = 300;
  uint8_t next = 1;
  int zero_versions = 0;  // version draws that come out as zero first

  Ike2CookieSecrets make() {
    return Ike2CookieSecrets([this] { return now; },
                             [this](uint8_t* out, size_t length) {
                               if (length == 4 && zero_versions > 0) {
                                 --zero_versions;
                                 std::fill(out, out + length, 0);
                                 return true;
                               }
                               for (size_t i = 0; i < length; ++i) out[i] = next++;
                               return true;
                             },
                             [this] { return lifetime; });
  }
};

struct Made {
  Bytes cookie = Bytes(IKE2_COOKIE_LENGTH);
  bool ok = false;
};

Made make(Ike2CookieSecrets& secrets, IkeInMessage& message, uint32_t state = 0) {
  Made m;
  m.ok = ike2_make_cookie(secrets, message, m.cookie.data(), state);
  return m;
}

// The request with the COOKIE notification first.
Datagram with_cookie(Datagram d, const Bytes& cookie) {
  d.payloads.insert(d.payloads.begin(), {41, notify_body(IKE2_N_COOKIE, cookie)});
  return d;
}

// The same digest computed by Python's hashlib from the layout, with the secret recovered from the fake source.
TEST(Ike2Cookie, DigestAgreesWithPython) {
  const std::string python = vt_test::python();
  if (python.empty()) GTEST_SKIP() << "python3 is missing";
  std::mt19937 rng(47);
  const size_t rounds = vt_test::cases(40, 6);
  std::string script =
      "import hashlib,sys\n"
      "for line in sys.stdin:\n"
      "  n,addr,port,tcp,spi,head,secret=line.split()\n"
      "  n=bytes.fromhex(n); area=bytearray(64)\n"
      "  for i,b in enumerate(n): area[i%64]^=b\n"
      "  data=bytes(area[:min(len(n),64)])\n"
      "  data+=(b'\\0\\0' if tcp=='1' else bytes.fromhex(addr)+int(port).to_bytes(2,'big'))\n"
      "  data+=bytes.fromhex(spi)+bytes.fromhex(head)+bytes.fromhex(secret)\n"
      "  print(hashlib.sha1(data).hexdigest())\n";
  std::string input, expected_cookies;
  std::vector<Bytes> digests;
  for (size_t round = 0; round < rounds; ++round) {
    const size_t nonce_lengths[] = {8, 16, 32, 63, 64, 65, 129, 256};
    Bytes nonce(nonce_lengths[round % 8]);
    for (auto& b : nonce) b = static_cast<uint8_t>(rng());
    Datagram d = sa_init(nonce);
    d.spi_i = (static_cast<uint64_t>(rng()) << 32) | rng();
    const bool tcp = round % 3 == 2;
    const uint32_t address = rng();
    const uint16_t port = static_cast<uint16_t>(rng());
    Received r(d.bytes(), {address, port, 17, 0}, {0x0A000001, 4500, static_cast<uint8_t>(tcp ? 6 : 17), 0});
    FakeSource source;
    source.next = static_cast<uint8_t>(round * 7);
    Ike2CookieSecrets secrets = source.make();
    const uint32_t state = round % 2 == 0 ? 0 : static_cast<uint32_t>(rng());
    const Made m = make(secrets, *r, state);
    ASSERT_TRUE(m.ok);
    // The source gave the version first, then the secret.
    Bytes secret(20);
    for (int i = 0; i < 20; ++i) secret[i] = static_cast<uint8_t>(round * 7 + 4 + i);
    const uint8_t a[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    input += hex(nonce.data(), nonce.size()) + " " + hex(a, 4) + " " + std::to_string(port) + " " + (tcp ? "1" : "0") +
             " " + hex(r.bytes.data(), 8) + " " + hex(m.cookie.data(), 8) + " " + hex(secret.data(), 20) + "\n";
    expected_cookies += hex(m.cookie.data() + 8, 20) + "\n";
    EXPECT_EQ(m.cookie[4] << 24 | m.cookie[5] << 16 | m.cookie[6] << 8 | m.cookie[7], static_cast<int>(state));
  }
  const std::string dir = ::testing::TempDir();
  const std::string script_path = dir + "/cookie_oracle.py", input_path = dir + "/cookie_input.txt";
  FILE* f = std::fopen(script_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  f = std::fopen(input_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(input.c_str(), f);
  std::fclose(f);
  EXPECT_EQ(run(python + " " + script_path + " < " + input_path), expected_cookies);
}

TEST(Ike2Cookie, MadeCookieChecksAndBindsTheRequest) {
  FakeSource source;
  Ike2CookieSecrets secrets = source.make();
  const Datagram request = sa_init();
  Received first(request.bytes());
  const Made m = make(secrets, *first, 0x10000501);
  ASSERT_TRUE(m.ok);

  struct Row {
    const char* label;
    Datagram request;
    IkeEndpointRecord peer;
    uint32_t result;
  };
  Datagram other_spi = request;
  other_spi.spi_i ^= 1;
  Datagram other_nonce = sa_init(Bytes(32, 0x5B));
  const IkeEndpointRecord peer = {0xC0000201, 500, 17, 0};
  const Row rows[] = {
      {"same request", request, peer, 0x10000501},
      {"other port", request, {0xC0000201, 501, 17, 0}, IKE2_COOKIE_STALE},
      {"other address", request, {0xC0000202, 500, 17, 0}, IKE2_COOKIE_STALE},
      {"other SPI", other_spi, peer, IKE2_COOKIE_STALE},
      {"other nonce", other_nonce, peer, IKE2_COOKIE_STALE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Received r(with_cookie(row.request, m.cookie).bytes(), row.peer);
    Ike2CookieInfo info;
    EXPECT_EQ(ike2_check_cookie(secrets, *r, info), row.result);
    EXPECT_EQ(info.length, 28u);
    EXPECT_FALSE(r->hasError());
  }
  // Any changed byte of the cookie makes it stale.
  for (size_t i = 0; i < IKE2_COOKIE_LENGTH; ++i) {
    Bytes changed = m.cookie;
    changed[i] ^= 0x40;
    Received r(with_cookie(request, changed).bytes());
    Ike2CookieInfo info;
    EXPECT_EQ(ike2_check_cookie(secrets, *r, info), static_cast<uint32_t>(IKE2_COOKIE_STALE)) << i;
  }
}

TEST(Ike2Cookie, CheckResultsTable) {
  FakeSource source;
  Ike2CookieSecrets secrets = source.make();
  Received first(sa_init().bytes());
  const Made m = make(secrets, *first);
  ASSERT_TRUE(m.ok);
  struct Row {
    const char* label;
    Datagram request;
    uint32_t result;
    uint32_t status;  // message status without the state bits
  };
  Datagram no_nonce = with_cookie(sa_init(), m.cookie);
  no_nonce.payloads.pop_back();
  Datagram second = sa_init();
  second.payloads.push_back({41, notify_body(IKE2_N_COOKIE, m.cookie)});
  Datagram with_spi = sa_init();
  with_spi.payloads.insert(with_spi.payloads.begin(), {41, notify_body(IKE2_N_COOKIE, m.cookie, 1, {1, 2, 3, 4})});
  const Row rows[] = {
      {"valid", with_cookie(sa_init(), m.cookie), 0, 0},
      {"27 bytes", with_cookie(sa_init(), Bytes(m.cookie.begin(), m.cookie.end() - 1)), 3, 0x9000100},
      {"29 bytes",
       with_cookie(sa_init(),
                   [&] {
                     Bytes b = m.cookie;
                     b.push_back(0);
                     return b;
                   }()),
       3, 0x9000100},
      {"none", sa_init(), 1, 0},
      {"not first", second, 1, 0},
      {"with an SPI", with_spi, 1, 0},
      {"no nonce", no_nonce, 4, 0x9F00100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Received r(row.request.bytes());
    Ike2CookieInfo info;
    EXPECT_EQ(ike2_check_cookie(secrets, *r, info), row.result);
    EXPECT_EQ(r->status() & ~0xFu, row.status);
  }
  // Making a cookie needs a nonce.
  Received bare(no_nonce.bytes());
  EXPECT_FALSE(make(secrets, *bare).ok);
  EXPECT_EQ(bare->status() & ~0xFu, 0x9F00100u);
}

TEST(Ike2Cookie, SecretsRotateAfterTheirLifetime) {
  FakeSource source;
  Ike2CookieSecrets secrets = source.make();
  const Datagram request = sa_init();
  auto cookie_at = [&](uint64_t now) {
    source.now = now;
    Received r(request.bytes());
    return make(secrets, *r).cookie;
  };
  auto check = [&](const Bytes& cookie) {
    Received r(with_cookie(request, cookie).bytes());
    Ike2CookieInfo info;
    return ike2_check_cookie(secrets, *r, info);
  };
  const Bytes c1 = cookie_at(1000);
  EXPECT_EQ(cookie_at(1300), c1);  // not yet past the lifetime
  const Bytes c2 = cookie_at(1301);
  EXPECT_NE(Bytes(c2.begin(), c2.begin() + 4), Bytes(c1.begin(), c1.begin() + 4));
  EXPECT_EQ(check(c1), 0u);  // the previous secret is still held
  EXPECT_EQ(check(c2), 0u);
  const Bytes c3 = cookie_at(1700);
  EXPECT_EQ(check(c1), static_cast<uint32_t>(IKE2_COOKIE_STALE));  // two rotations later
  EXPECT_EQ(check(c2), 0u);
  EXPECT_EQ(check(c3), 0u);

  // Lifetime 0 keeps the first secret for good.
  FakeSource keep;
  keep.lifetime = 0;
  Ike2CookieSecrets kept = keep.make();
  Received r(request.bytes());
  const Made first = make(kept, *r);
  keep.now = 1000000;
  Received later(request.bytes());
  EXPECT_EQ(make(kept, *later).cookie, first.cookie);
}

TEST(Ike2Cookie, VersionIdIsNeverZero) {
  const Datagram request = sa_init();
  for (int zeros = 0; zeros <= 3; ++zeros) {
    FakeSource source;
    source.zero_versions = zeros;
    Ike2CookieSecrets secrets = source.make();
    Received r(request.bytes());
    const Made m = make(secrets, *r);
    EXPECT_EQ(m.ok, zeros < 3) << zeros;
    if (m.ok) {
      EXPECT_NE(m.cookie[0] | m.cookie[1] | m.cookie[2] | m.cookie[3], 0);
    }
  }
}

}  // namespace
