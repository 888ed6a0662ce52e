// QCD_SECRET parsing, tokens (against Python's hashlib), the INVALID_IKE_SPI notifications and the token check.
#include <ikev2/ike2_qcd.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The bytes of the two SPIs all differ, so swapping them changes the token. The expected tokens
// below were computed from these values and must be computed again if they change.
const uint8_t kSpiI[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kSpiR[8] = {9, 10, 11, 12, 13, 14, 15, 16};

// Takes two digits at a time. Writing the condition as i + 1 < size keeps an empty string from
// underflowing, and an odd last digit is dropped.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// hashlib.sha1(secret + spi_i + spi_r) for the SPIs above.
const char* kToken1 = "bde9974c647e86a5e32c97388814d03fb27d33fa";  // secret 0123456789abcdef
const char* kToken2 = "e450a9fc02e8046d56c3f6711094805d35c8ab7f";  // secret a1b2c3d4e5f60718293a4b5c6d7e8f9001122334

struct ParseCase {
  const char* setting;
  uint32_t secrets;
  // Expected tokens in the order of their secrets, one for each secret that is parsed.
  std::vector<const char*> tokens;
};

TEST(Ike2Qcd, SecretTable) {
  // A secret is an even number of hex digits in either case, at least eight, and at most 40 of
  // them count. Secrets are separated by colons. Parsing ends at the first bad one but keeps those
  // before it, so a bad first secret leaves none. The fifth secret in the last row is dropped.
  const ParseCase cases[] = {
      {"no", 0, {}},
      {"", 0, {}},
      {"0123456789abcdef", 1, {kToken1}},
      {"0123456789ABCDEF", 1, {kToken1}},
      {"0123456789abcdef:a1b2c3d4e5f60718293a4b5c6d7e8f9001122334", 2, {kToken1, kToken2}},
      // Digits past the 40th are skipped.
      {"a1b2c3d4e5f60718293a4b5c6d7e8f9001122334ffee", 1, {kToken2}},
      {"0123456", 0, {}},                          // seven digits
      {"012345678", 0, {}},                        // odd length
      {"0123456x", 0, {}},                         // not a digit
      {"0123456789abcdef:0123456", 1, {kToken1}},  // stops at the first bad secret
      {"0123456:0123456789abcdef", 0, {}},
      {"0123456789abcdef:0123456789abcdef:0123456789abcdef:0123456789abcdef:0123456789abcdef",
       4,
       {kToken1, kToken1, kToken1, kToken1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Ike2QcdSecret secrets[IKE2_QCD_MAX_SECRETS];
    EXPECT_EQ(ike2_qcd_parse_secrets(c.setting, secrets), c.secrets);
    // Room for four notifications and a little more, so the capacity never limits the count in
    // this table.
    uint8_t out[IKE2_QCD_MAX_SECRETS * IKE2_QCD_NOTIFY_LENGTH + 8];
    uint32_t length = ike2_qcd_tokens(c.setting, kSpiI, kSpiR, out, sizeof out);
    // The loop below steps through the output by whole notifications, so a wrong length has to end
    // the test first.
    ASSERT_EQ(length, c.tokens.size() * IKE2_QCD_NOTIFY_LENGTH);
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      const uint8_t* n = out + i * IKE2_QCD_NOTIFY_LENGTH;
      // A length of 28 is the 8-byte header plus a 20-byte SHA-1 token. Protocol and SPI size are
      // both 0.
      EXPECT_EQ(n[2], 0);
      EXPECT_EQ(n[3], 28);
      EXPECT_EQ(n[4], 0);
      EXPECT_EQ(n[5], 0);
      EXPECT_EQ(n[6] << 8 | n[7], 16419);
      EXPECT_EQ(std::vector<uint8_t>(n + 8, n + 28), unhex(c.tokens[i]));
    }
    // Our own exchanges carry the first secret's token only.
    uint8_t own[IKE2_QCD_TOKEN_LENGTH];
    // Without a valid secret the function returns false, and own is then not looked at.
    ASSERT_EQ(ike2_qcd_own_token(c.setting, kSpiI, kSpiR, own), !c.tokens.empty());
    if (!c.tokens.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(own, own + 20), unhex(c.tokens[0]));
    }
  }
}

TEST(Ike2Qcd, TokensStopAtCapacity) {
  // Room for 38 bytes: one notification of 28 fits and a second would need 56. Whole notifications
  // are written or none, so the 10 bytes left over stay unused.
  uint8_t out[IKE2_QCD_NOTIFY_LENGTH + 10];
  EXPECT_EQ(ike2_qcd_tokens("0123456789abcdef:0123456789abcdef", kSpiI, kSpiR, out, sizeof out), 28u);
  // One byte less than a notification yields nothing, not a shortened token.
  EXPECT_EQ(ike2_qcd_tokens("0123456789abcdef", kSpiI, kSpiR, out, 27), 0u);
}

TEST(Ike2Qcd, EmptySettingBecomesNo) {
  auto& setting = ZOZIDUV::server.IKE.QCD_SECRET;
  // The setting is shared by the whole process, so its value is kept and put back at the end. The
  // checks in between are EXPECT and not ASSERT, because an early return would skip the restore.
  std::string before = setting.get();
  setting.set("");
  EXPECT_TRUE(ike2_qcd_disable_if_empty());
  EXPECT_EQ(setting.get(), "no");
  // True reports that the setting was changed. It now holds "no", which is not empty, so a second
  // call does nothing.
  EXPECT_FALSE(ike2_qcd_disable_if_empty());
  setting.set("0123456789abcdef");
  EXPECT_FALSE(ike2_qcd_disable_if_empty());
  // Room for two, so the 28 bytes below come from the single secret and not from the capacity.
  uint8_t out[2 * IKE2_QCD_NOTIFY_LENGTH];
  // This overload takes no setting text and reads the stored one, so it sees the value set just
  // above.
  EXPECT_EQ(ike2_qcd_tokens(kSpiI, kSpiR, out, sizeof out), 28u);
  setting.set(before);
}

// Builds a Notify payload with an optional SPI of filler bytes between header and data.
std::vector<uint8_t> notify(uint8_t next, uint8_t protocol, uint8_t spi_size, uint16_t type,
                            const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p = {
      next, 0, 0, 0, protocol, spi_size, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  p.insert(p.end(), spi_size, 0xAA);
  p.insert(p.end(), data.begin(), data.end());
  // The length is filled in last, when the SPI and the data are both in place.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

TEST(Ike2Qcd, VerifyTable) {
  std::vector<uint8_t> token = unhex(kToken1);
  std::vector<uint8_t> other = unhex(kToken2);
  // The right token without its last byte. It must not count as a match, so lengths are compared
  // as well as bytes.
  std::vector<uint8_t> shorter(token.begin(), token.end() - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> stored;
    std::vector<std::vector<uint8_t>> notifies;  // each: protocol, spi size, then data (built below)
    Ike2QcdVerdict verdict;
  };
  auto n = [](uint8_t protocol, uint8_t spi, const std::vector<uint8_t>& d) {
    std::vector<uint8_t> v = {protocol, spi};
    v.insert(v.end(), d.begin(), d.end());
    return v;
  };
  // One matching notification is enough, wherever it stands in the chain. It must have protocol 0
  // or 1 and no SPI. The right token under protocol 2 or behind a 4-byte SPI is a mismatch. With
  // nothing stored the verdict is NoStoredToken, whatever the peer sent.
  const Case cases[] = {
      {"nothing stored", {}, {n(0, 0, token)}, Ike2QcdVerdict::NoStoredToken},
      {"match", token, {n(0, 0, token)}, Ike2QcdVerdict::Match},
      {"protocol 1", token, {n(1, 0, token)}, Ike2QcdVerdict::Match},
      {"second of two", token, {n(0, 0, other), n(0, 0, token)}, Ike2QcdVerdict::Match},
      {"other secret", token, {n(0, 0, other)}, Ike2QcdVerdict::Mismatch},
      {"prefix", token, {n(0, 0, shorter)}, Ike2QcdVerdict::Mismatch},
      {"protocol 2", token, {n(2, 0, token)}, Ike2QcdVerdict::Mismatch},
      {"with SPI", token, {n(0, 4, token)}, Ike2QcdVerdict::Mismatch},
      {"none", token, {}, Ike2QcdVerdict::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> chain;
    for (size_t i = 0; i < c.notifies.size(); ++i) {
      const auto& d = c.notifies[i];
      // The first two bytes of a row are the protocol and the SPI size, and the token starts after
      // them.
      auto p = notify(i + 1 < c.notifies.size() ? 41 : 0, d[0], d[1], IKE2_N_QCD_TOKEN,
                      std::vector<uint8_t>(d.begin() + 2, d.end()));
      chain.insert(chain.end(), p.begin(), p.end());
    }
    std::vector<Ike2QcdNotify> found;
    // An empty chain with first type 0 is well formed: collecting succeeds and finds nothing.
    ASSERT_TRUE(ike2_qcd_collect(c.notifies.empty() ? 0 : 41, chain.data(), chain.size(), found));
    // Collecting keeps notifications with a wrong protocol or an SPI too. Judging them is left to
    // the verify step.
    ASSERT_EQ(found.size(), c.notifies.size());
    // The entries found point into chain, so chain has to outlive them.
    EXPECT_EQ(ike2_qcd_verify(c.stored, found.data(), found.size()), c.verdict);
  }
}

// An INVALID_IKE_SPI answer as a restarted peer sends it: the header, the Notify, then the QCD notifications.
TEST(Ike2Qcd, VerifyMessage) {
  uint8_t tokens[2 * IKE2_QCD_NOTIFY_LENGTH] = {};
  ASSERT_EQ(
      ike2_qcd_tokens("0123456789abcdef:a1b2c3d4e5f60718293a4b5c6d7e8f9001122334", kSpiI, kSpiR, tokens, sizeof tokens),
      56u);
  tokens[0] = 41;  // the first QCD notification is followed by the second
  std::vector<uint8_t> m(28, 0);
  std::memcpy(m.data(), kSpiI, 8);
  std::memcpy(m.data() + 8, kSpiR, 8);
  // The header says that a Notify comes first, and gives version 2.0 and the INFORMATIONAL
  // exchange.
  m[16] = 41;
  m[17] = 0x20;
  m[18] = 37;
  const std::vector<uint8_t> invalid_spi = {41, 0, 0, 8, 1, 0, 0, 11};
  m.insert(m.end(), invalid_spi.begin(), invalid_spi.end());
  m.insert(m.end(), tokens, tokens + sizeof tokens);
  // The header's length field is set once all payloads are in: 28 + 8 + 56 = 92, which fits its
  // lowest byte.
  m[27] = static_cast<uint8_t>(m.size());
  const std::vector<uint8_t> first = unhex(kToken1), second = unhex(kToken2), other(20, 1);
  EXPECT_EQ(ike2_qcd_verify_message(first, m.data(), m.size()), Ike2QcdVerdict::Match);
  // This token stands in the last notification, so a match shows that the walk goes past the
  // first.
  EXPECT_EQ(ike2_qcd_verify_message(second, m.data(), m.size()), Ike2QcdVerdict::Match);
  EXPECT_EQ(ike2_qcd_verify_message(other, m.data(), m.size()), Ike2QcdVerdict::Mismatch);
  EXPECT_EQ(ike2_qcd_verify_message({}, m.data(), m.size()), Ike2QcdVerdict::NoStoredToken);
  // Cut inside the last notification: the chain is broken and no token counts.
  m[27] = static_cast<uint8_t>(m.size() - 1);
  // The header now says 91 while 92 bytes are passed, so the last notification runs over the
  // stated end.
  EXPECT_EQ(ike2_qcd_verify_message(second, m.data(), m.size()), Ike2QcdVerdict::Mismatch);
  // Twenty bytes do not even hold the 28-byte header. The verdict is a mismatch and not a separate
  // error.
  EXPECT_EQ(ike2_qcd_verify_message(first, m.data(), 20), Ike2QcdVerdict::Mismatch);
}

TEST(Ike2Qcd, PeerTokenLengths) {
  // The limits 16 and 128 are both accepted. A peer may make its tokens in another way, so they
  // need not have our 20 bytes.
  const std::pair<size_t, bool> cases[] = {{15, false}, {16, true}, {20, true}, {128, true}, {129, false}, {0, false}};
  for (auto [length, ok] : cases) EXPECT_EQ(ike2_qcd_peer_token_length_ok(length), ok) << length;
}

TEST(Ike2Qcd, ConstantTimeCompare) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(ike2_qcd_token_equal(a, 4, a, 4));
  EXPECT_FALSE(ike2_qcd_token_equal(a, 4, b, 4));
  EXPECT_FALSE(ike2_qcd_token_equal(a, 3, a, 4));
  // Two empty tokens do not count as equal. Otherwise a missing token on both sides would pass as
  // a match.
  EXPECT_FALSE(ike2_qcd_token_equal(a, 0, a, 0));
}

// Arbitrary settings and payload chains: parsing never reads out of bounds and the counts stay in range.
TEST(Ike2Qcd, RandomInput) {
  std::mt19937 rng(49);
  // Mostly hex digits, with the colon and the letters of "no", so that valid secrets, separators
  // and errors are mixed.
  const std::string alphabet = "0123456789abcdefABCDEF:xn o";
  for (size_t i = 0; i < vt_test::cases(20000); ++i) {
    std::string s(rng() % 120, ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    Ike2QcdSecret secrets[IKE2_QCD_MAX_SECRETS];
    uint32_t count = ike2_qcd_parse_secrets(s, secrets);
    ASSERT_LE(count, 4u);
    // Lengths are in bytes: eight digits give 4 and the 40 that count give 20.
    for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(secrets[k].length >= 4 && secrets[k].length <= 20);
    std::vector<uint8_t> chain(rng() % 80);
    for (auto& b : chain) b = static_cast<uint8_t>(rng() % 4 == 0 ? 41 : rng());
    std::vector<Ike2QcdNotify> found;
    // Entries are checked just when collecting succeeds, as a broken chain promises nothing about
    // them.
    if (ike2_qcd_collect(41, chain.data(), chain.size(), found)) {
      // The end of the data may touch the end of the chain but not pass it.
      for (const auto& f : found) ASSERT_LE(f.data + f.length, chain.data() + chain.size());
    }
  }
}

}  // namespace
