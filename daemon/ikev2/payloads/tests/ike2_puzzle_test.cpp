// Client puzzles and COOKIE: solutions for every PRF of the table pass our check and, for the HMAC-SHA PRFs,
// Python's hmac; difficulty 0 gives keys 1 to 4; equal keys and too few zero bits count as wrong, five wrong
// answers end the game; the PRF choice walks IKE proposals only.
#include <ikev2/payloads/ike2_puzzle.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vt_test/python.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char t[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof(t), "%02x", p[i]);
    out += t;
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1024];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// An SA payload of proposals, each (protocol, transforms as {type, id}).
Bytes sa_payload(const std::vector<std::pair<uint8_t, std::vector<std::pair<uint8_t, uint16_t>>>>& proposals) {
  Bytes p = {0, 0, 0, 0};
  uint8_t number = 1;
  for (const auto& [protocol, transforms] : proposals) {
    const uint8_t spi = protocol == 1 ? 0 : 4;
    Bytes prop = {0, 0, 0, 0, number++, protocol, spi, static_cast<uint8_t>(transforms.size())};
    prop.resize(prop.size() + spi, 0xAB);
    for (const auto& [type, id] : transforms) {
      const Bytes t = {3, 0, 0, 8, type, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
      prop.insert(prop.end(), t.begin(), t.end());
    }
    prop[3] = static_cast<uint8_t>(prop.size());
    p.insert(p.end(), prop.begin(), prop.end());
  }
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

}  // namespace

TEST(Ike2Puzzle, SolutionsPassOurCheckAndPythonHmac) {
  const Bytes cookie = {0xC0, 0x0C, 0x1E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const std::string python = vt_test::python();
  struct Row {
    uint32_t prf;
    const char* hash;  // Python's name, or null when hmac cannot check it
    bool own_product;
  } rows[] = {{1, "md5", false},      {2, "sha1", false},     {5, "sha256", false},
              {6, "sha384", false},   {7, "sha512", false},   {9, nullptr, false},
              {65535, nullptr, true}, {65342, nullptr, true}, {65345, nullptr, true}};
  size_t solved = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prf);
    if (ike2_puzzle_prf(row.prf, row.own_product) == 0) continue;  // not offered by this configuration
    EXPECT_EQ(ike2_puzzle_prf(row.prf, false) != 0, row.prf < 65280) << "private ids only with the own product";
    const uint8_t difficulty = 6;
    int32_t crypto_error = 0;
    uint32_t bits[4] = {};
    const Bytes ps = ike2_puzzle_solve(row.prf, difficulty, cookie.data(), static_cast<uint32_t>(cookie.size()),
                                       row.own_product, {}, crypto_error, bits);
    ASSERT_EQ(crypto_error, 0);
    ASSERT_EQ(ps.size(), 20u);
    for (uint32_t b : bits) EXPECT_GE(b, difficulty);
    ++solved;
    uint32_t word = row.prf << 8 | uint32_t{difficulty} << 24;
    std::string reason;
    EXPECT_EQ(ike2_puzzle_verify_init(word, ps.data(), 20, cookie.data(), static_cast<uint32_t>(cookie.size()),
                                      row.own_product, reason),
              IKE2_PUZZLE_SOLVED);
    EXPECT_GE(word & 0xFF, difficulty);
    EXPECT_TRUE(ike2_puzzle_verify_auth(ps.data(), 20, row.prf, difficulty, cookie.data(),
                                        static_cast<uint32_t>(cookie.size()), row.own_product));
    if (row.hash == nullptr || python.empty()) continue;
    for (int k = 0; k < 4; ++k) {
      const std::string key = hex(ps.data() + 4 + 4 * k, 4);
      const std::string script = "import hmac,hashlib,sys; d=hmac.new(bytes.fromhex('" + key + "'), bytes.fromhex('" +
                                 hex(cookie.data(), cookie.size()) + "'), hashlib." + row.hash +
                                 ").digest(); v=int.from_bytes(d,'big'); print((v & -v).bit_length() - 1 if v else "
                                 "len(d)*8)";
      const std::string out = run(python + " -c \"" + script + "\"");
      EXPECT_EQ(std::stoi(out), static_cast<int>(bits[k])) << key;
    }
  }
  EXPECT_GE(solved, 5u);
}

TEST(Ike2Puzzle, DifficultyZeroGivesKeysOneToFour) {
  const Bytes cookie = {1, 2, 3};
  int32_t crypto_error = 0;
  uint32_t bits[4] = {};
  const Bytes ps = ike2_puzzle_solve(5, 0, cookie.data(), 3, false, {}, crypto_error, bits);
  EXPECT_EQ(hex(ps.data(), ps.size()),
            "00000014"
            "01000000"
            "02000000"
            "03000000"
            "04000000");
  // Nothing to solve without data or with a PRF outside the table.
  EXPECT_TRUE(ike2_puzzle_solve(5, 0, cookie.data(), 0, false, {}, crypto_error, bits).empty());
  EXPECT_TRUE(ike2_puzzle_solve(4, 0, cookie.data(), 3, false, {}, crypto_error, bits).empty());
  // A search that is told to stop ends without a payload.
  EXPECT_TRUE(ike2_puzzle_solve(
                  5, 40, cookie.data(), 3, false, [] { return false; }, crypto_error, bits)
                  .empty());
}

TEST(Ike2Puzzle, WrongAnswersAndTheFifth) {
  const Bytes cookie = {9, 9, 9, 9};
  int32_t crypto_error = 0;
  uint32_t bits[4] = {};
  const Bytes good = ike2_puzzle_solve(2, 4, cookie.data(), 4, false, {}, crypto_error, bits);
  ASSERT_EQ(good.size(), 20u);
  Bytes equal = good;
  std::copy(good.begin() + 4, good.begin() + 8, equal.begin() + 12);  // keys 1 and 3 equal
  uint32_t word = 2u << 8 | 4u << 24;
  std::string reason;
  for (uint32_t round = 1; round <= 5; ++round) {
    const Ike2PuzzleVerdict v = ike2_puzzle_verify_init(word, equal.data(), 20, cookie.data(), 4, false, reason);
    EXPECT_EQ(word & 0xFF, round);
    if (round < 5) {
      EXPECT_EQ(v, IKE2_PUZZLE_AGAIN);
      EXPECT_EQ(reason, "returned PUZZLE solution is invalid, give new PUZZLE");
    } else {
      EXPECT_EQ(v, IKE2_PUZZLE_FAILED);
      EXPECT_EQ(reason, "Peer failed to solve all given PUZZLEs");
    }
  }
  // Too few zero bits: keys 1..4 almost never reach 24 bits.
  word = 2u << 8 | 24u << 24;
  const Bytes weak = {0, 0, 0, 20, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(ike2_puzzle_verify_init(word, weak.data(), 20, cookie.data(), 4, false, reason), IKE2_PUZZLE_AGAIN);
  EXPECT_EQ(reason, "difficulty of Returned PUZZLE solution is less than requested, give new PUZZLE");
  EXPECT_EQ(ike2_puzzle_verify_init(word, nullptr, 0, cookie.data(), 4, false, reason), IKE2_PUZZLE_FAILED);
  EXPECT_EQ(reason, "Peer ignored PUZZLE");
  EXPECT_EQ(ike2_puzzle_verify_init(word, weak.data(), 18, cookie.data(), 4, false, reason), IKE2_PUZZLE_MALFORMED);
  EXPECT_EQ(reason, "Message contains malformed PUZZLE solution");
  uint32_t cmac = 8u << 8;
  EXPECT_EQ(ike2_puzzle_verify_init(cmac, weak.data(), 20, cookie.data(), 4, false, reason), IKE2_PUZZLE_MALFORMED);
  EXPECT_EQ(reason, "Cannot verify returned PUZZLE solution (internal error)");
  EXPECT_FALSE(ike2_puzzle_verify_auth(equal.data(), 20, 2, 4, cookie.data(), 4, false));
  EXPECT_TRUE(ike2_puzzle_verify_auth(good.data(), 20, 2, 4, cookie.data(), 4, false));
}

TEST(Ike2Puzzle, ChoiceAndPolicies) {
  bool private_prf = true;
  uint32_t word = 0;
  // ESP proposal first: the IKE proposal's PRF is taken; CMAC (8) is skipped.
  const Bytes sa = sa_payload({{3, {{1, 12}, {3, 12}}}, {1, {{1, 12}, {2, 8}, {2, 5}, {2, 2}, {4, 14}}}});
  EXPECT_EQ(
      ike2_puzzle_choose(IKE2_PUZZLES_AUTO, 12, sa.data(), static_cast<uint32_t>(sa.size()), false, word, private_prf),
      0u);
  EXPECT_EQ(word, 0u | 5u << 8 | 12u << 24);
  EXPECT_FALSE(private_prf);
  EXPECT_EQ(ike2_puzzle_notify_data(word), (Bytes{0, 5, 12}));
  // A second puzzle counts up.
  EXPECT_EQ(
      ike2_puzzle_choose(IKE2_PUZZLES_AUTO, 12, sa.data(), static_cast<uint32_t>(sa.size()), false, word, private_prf),
      0u);
  EXPECT_EQ(word & 0xFF, 1u);
  word = 77;
  EXPECT_EQ(ike2_puzzle_choose(IKE2_PUZZLES_NEVER, 12, nullptr, 0, false, word, private_prf), 0u);
  EXPECT_EQ(word, 0u);
  const Bytes cmac_only = sa_payload({{1, {{1, 12}, {2, 8}}}});
  EXPECT_EQ(ike2_puzzle_choose(IKE2_PUZZLES_ALWAYS, 1, cmac_only.data(), static_cast<uint32_t>(cmac_only.size()), false,
                               word, private_prf),
            IKE2_ERR_NO_PUZZLE_PRF);
  EXPECT_EQ(ike2_puzzle_choose(IKE2_PUZZLES_ALWAYS, 1, nullptr, 0, false, word, private_prf), IKE2_ERR_NO_SA_PAYLOAD);
  Bytes cut = sa;
  cut.pop_back();
  cut[3] = static_cast<uint8_t>(cut.size());
  EXPECT_EQ(ike2_puzzle_choose(IKE2_PUZZLES_ALWAYS, 1, cut.data(), static_cast<uint32_t>(cut.size()), false, word,
                               private_prf),
            IKE2_ERR_NO_SA_PAYLOAD);
  // IKE_AUTH: always and under attack carry a puzzle, INIT-only does not.
  for (const auto& [policy, expected] : std::vector<std::pair<uint32_t, bool>>{
           {IKE2_PUZZLES_ALWAYS, true}, {IKE2_PUZZLES_AUTO, true}, {IKE2_PUZZLES_ALWAYS_INIT, false}, {0, false}}) {
    uint32_t w = 5u << 8 | 3u << 24;
    EXPECT_EQ(ike2_puzzle_for_auth(policy, w, false), expected) << policy;
    EXPECT_EQ(w == 0, !expected);
  }
  EXPECT_EQ(ike2_check_ps_payload(20), 0u);
  EXPECT_EQ(ike2_check_ps_payload(8), 0u);
  for (uint32_t bad : {0u, 4u, 7u, 9u, 21u}) EXPECT_EQ(ike2_check_ps_payload(bad), 144u) << bad;
}

TEST(Ike2Puzzle, CookieNotify) {
  const Bytes n = {0, 0, 0, 12, 0, 0, 0x40, 0x06, 1, 2, 3, 4};
  std::vector<uint8_t> store = {9};
  uint32_t flaws = 0;
  EXPECT_EQ(ike2_process_cookie_notify(n.data(), 12, false, store, flaws), 0u);
  EXPECT_EQ(store, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(flaws, 0u);
  Bytes with_spi = {0, 0, 0, 13, 0, 1, 0x40, 0x06, 7, 1, 2, 3, 4};
  EXPECT_EQ(ike2_process_cookie_notify(with_spi.data(), 13, false, store, flaws), 147u);
  Bytes esp = n;
  esp[4] = 3;
  store.clear();
  EXPECT_EQ(ike2_process_cookie_notify(esp.data(), 12, true, store, flaws), 0u);
  EXPECT_EQ(flaws, 0x100u);
  EXPECT_TRUE(store.empty());  // a responder keeps nothing
  // RFC 7296 3.10.1: 1 to 64 octets; a cookie outside is malformed and the stored one stays.
  for (const auto& [size, error] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 144}, {1, 0}, {64, 0}, {65, 144}}) {
    SCOPED_TRACE(size);
    Bytes c = {0, 0, 0, 0, 0, 0, 0x40, 0x06};
    c.resize(8 + size, 0x5A);
    c[3] = static_cast<uint8_t>(c.size());
    store = {9};
    EXPECT_EQ(ike2_process_cookie_notify(c.data(), static_cast<uint32_t>(c.size()), false, store, flaws), error);
    EXPECT_EQ(store, error == 0 ? Bytes(size, 0x5A) : Bytes{9});
  }
}
