// The resumption SKEYSEED against an independent computation of RFC 5723 section 5.1 with Python's hmac module.
#include <ikev2/ike2_exchange_resume_decisions.h>

#include <ike/crypto_adapter.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two lower-case digits per byte, high nibble first, so 0xA7 becomes "a7". Python's hexdigest()
// prints the same form, which lets the results be compared as plain strings, and bytes.fromhex()
// reads it back.
std::string hex(const Bytes& v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Exports in two calls: the null buffer asks for the length, the second call fills the blob. The
// first 24 bytes are cut off and the rest is the key, so a 60-byte blob gives 36 bytes and one of
// 24 or fewer gives an empty result.
Bytes key_bytes(uint64_t key) {
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  Bytes blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return length > 24 ? Bytes(blob.begin() + 24, blob.end()) : Bytes();
}

// Collects standard output only. The exit status is dropped and a failed popen gives an empty
// string, so the caller has to notice a failure from the output itself.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct Prf {
  IkeAlgId id;
  const char* python;
};
constexpr Prf kPrfs[] = {{0x07001400, "sha1"}, {0x07005000, "sha256"}, {0x07005100, "sha384"}, {0x07005200, "sha512"}};

TEST(Ike2Resume, SkeyseedAgainstPython) {
  const std::string py = vt_test::python();
  if (py.empty()) GTEST_SKIP() << "python3 is missing";
  // The fixed seed gives the same cases on each run, so a failing case number can be reproduced.
  std::mt19937 rng(5723);
  std::string lines;
  std::vector<std::string> ours;
  const size_t rounds = vt_test::cases(40);
  for (size_t round = 0; round < rounds; ++round) {
    const Prf& prf = kPrfs[round % 4];
    // The lengths vary independently: 16 to 64 bytes for skd and 16 to 256 for each nonce.
    Bytes skd(16 + rng() % 49), ni(16 + rng() % 241), nr(16 + rng() % 241);
    for (Bytes* b : {&skd, &ni, &nr})
      for (auto& x : *b) x = static_cast<uint8_t>(rng());
    Ike2Vuzaro sa;
    Ike2VuzaroAlgs algs;
    algs.encryption = 0x02002F10;
    algs.integrity = 0x67005000;
    algs.prf = prf.id;
    ASSERT_EQ(sa.openProviders(algs), 0);
    Bytes nonces = ni;
    nonces.insert(nonces.end(), nr.begin(), nr.end());
    // Both nonces lie in one buffer; the last field marks where ni ends. With ni of 20 bytes and
    // nr of 30 the lengths are 50 and 20. The struct points into the vector, which must stay
    // unchanged until the call is done.
    const Ike2Nonces n{nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(ni.size())};
    uint64_t seed = 0;
    ASSERT_EQ(ike2_resumption_skeyseed(sa, skd.data(), static_cast<uint32_t>(skd.size()), n, &seed), 0);
    ours.push_back(hex(key_bytes(seed)));
    ike_zp_close(&seed);
    lines += std::string(prf.python) + " " + hex(skd) + " " + hex(ni) + " " + hex(nr) + "\n";
  }
  char path[] = "/tmp/vt_resume_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // The script goes to the shell inside double quotes, so its own strings must use single quotes.
  const std::string script =
      "import hmac,sys\n"
      "for l in open(sys.argv[1]):\n"
      "  p,k,a,b=l.split()\n"
      "  print(hmac.new(bytes.fromhex(k),b'Resumption'+bytes.fromhex(a)+bytes.fromhex(b),p).hexdigest())\n";
  std::string out = run(py + " -c \"" + script + "\" " + path);
  std::remove(path);
  std::vector<std::string> theirs;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    theirs.push_back(out.substr(start, end - start));
  // Python's errors go to standard error, so a script that breaks off shows up here as too few
  // lines. The check also keeps theirs[i] below within bounds.
  ASSERT_EQ(theirs.size(), ours.size()) << out;
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

TEST(Ike2Resume, BadInput) {
  Ike2Vuzaro sa;
  Ike2VuzaroAlgs algs;
  algs.encryption = 0x02002F10;
  algs.integrity = 0x67005000;
  algs.prf = 0x07005000;
  ASSERT_EQ(sa.openProviders(algs), 0);
  const uint8_t bytes[32] = {};
  // A valid pair, 16 bytes of each nonce, so that each call below fails for the one argument it
  // spoils.
  const Ike2Nonces n{bytes, 32, 16};
  uint64_t seed = 0;
  EXPECT_NE(ike2_resumption_skeyseed(sa, nullptr, 0, n, &seed), 0);
  EXPECT_NE(ike2_resumption_skeyseed(sa, bytes, 32, Ike2Nonces{}, &seed), 0);
  EXPECT_NE(ike2_resumption_skeyseed(sa, bytes, 32, n, nullptr), 0);
  EXPECT_EQ(seed, 0u);
}

}  // namespace
