// Digests of random messages of lengths from 0 to 4096 bytes against md5sum and against OpenSSL with
// the GOST engine. One program run covers all files of an algorithm.
#include <cipherutil/gost34_11_2012.h>
#include <cipherutil/hash_gost3411_94.h>
#include <cipherutil/hash_md5.h>

#include "gost3411_94_core.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <map>
#include <sstream>

using namespace cipherutil_test;

namespace {

constexpr size_t kMaxLength = 4096;

// Every length up to 1024 and each one next to a 64-byte block edge; of the others a share that grows
// with the test depth, all of them at full depth.
bool lengthChecked(size_t n) {
  if (n <= 1024 || n % 64 <= 1 || n % 64 == 63) return true;
  return (uint32_t(n) * 2654435761u >> 7) % 10 < vt_test::depth();
}

class Differential : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_messages = new std::vector<std::vector<uint8_t>>(kMaxLength + 1);
    s_lengths = new std::vector<size_t>();
    for (size_t n = 0; n <= kMaxLength; ++n) {
      if (!lengthChecked(n)) continue;
      s_lengths->push_back(n);
      const auto& m = (*s_messages)[n] = randomBytes(n, uint32_t(1000 + n));
      writeFile(s_dir->file("m" + std::to_string(n)), std::string(m.begin(), m.end()));
    }
  }
  static void TearDownTestSuite() {
    delete s_messages;
    delete s_lengths;
    delete s_dir;
  }

  // The file list for one command line, run from the message folder.
  static std::string fileArgs() {
    std::string args;
    for (size_t n : *s_lengths) args += " m" + std::to_string(n);
    return args;
  }

  // Runs "openssl dgst" with the engine over every message; empty map when it cannot run.
  static std::map<size_t, std::string> opensslDigests(const std::string& algOption) {
    const CommandResult r =
        runCommand("cd " + shellQuote(s_dir->path()) + " && openssl dgst -engine gost " + algOption + fileArgs());
    std::map<size_t, std::string> digests;
    if (r.status != 0) {
      return digests;
    }
    // Lines: "<name>(m<n>)= <hex>"
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find("(m"), close = line.find(")= ");
      if (open == std::string::npos || close == std::string::npos) continue;
      digests[std::stoul(line.substr(open + 2, close - open - 2))] = line.substr(close + 3);
    }
    return digests;
  }

  static bool engineAvailable() { return runCommand("openssl dgst -engine gost -md_gost12_256 /dev/null").status == 0; }

  static TempDir* s_dir;
  static std::vector<std::vector<uint8_t>>* s_messages;  // indexed by length
  static std::vector<size_t>* s_lengths;
};

TempDir* Differential::s_dir = nullptr;
std::vector<std::vector<uint8_t>>* Differential::s_messages = nullptr;
std::vector<size_t>* Differential::s_lengths = nullptr;

TEST_F(Differential, Md5AgreesWithMd5sum) {
  const CommandResult r = runCommand("cd " + shellQuote(s_dir->path()) + " && md5sum" + fileArgs());
  if (r.status != 0) GTEST_SKIP() << "md5sum is not available";
  std::istringstream lines(r.out);
  size_t checked = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t n = std::stoul(line.substr(line.find("  m") + 3));
    char out[33];
    calcMD5((*s_messages)[n].data(), n, out, true, false);
    ASSERT_EQ(line.substr(0, 32), out) << "length " << n;
    ++checked;
  }
  EXPECT_EQ(checked, s_lengths->size());
}

TEST_F(Differential, Streebog256And512AgreeWithOpenssl) {
  if (!engineAvailable()) GTEST_SKIP() << "the OpenSSL GOST engine is not available";
  for (int size : {256, 512}) {
    const auto digests = opensslDigests(size == 256 ? "-md_gost12_256" : "-md_gost12_512");
    ASSERT_EQ(digests.size(), s_lengths->size()) << size;
    for (const auto& [n, hex] : digests) {
      uint8_t out[64];
      gost_34_11_2012((*s_messages)[n].data(), n, out, size);
      ASSERT_EQ(toHex(out, size / 8), hex) << "size " << size << " length " << n;
    }
  }
}

TEST_F(Differential, Gost94AgreesWithOpenssl) {
  if (!engineAvailable()) GTEST_SKIP() << "the OpenSSL GOST engine is not available";
  const auto digests = opensslDigests("-md_gost94");
  ASSERT_EQ(digests.size(), s_lengths->size());
  for (const auto& [n, hex] : digests) {
    if (n == 0) continue;  // below, with the engine's own rule
    char out[65];
    HashGOST3411((*s_messages)[n].data(), n).ToCSTR(out, false, true);
    ASSERT_EQ(hex, out) << "length " << n;
  }
}

// The empty message. The library skips the padding step when no bytes wait, so the digest is
// f(f(0, L = 0), Sigma = 0). The engine compresses one all-zero block first when the total length
// is zero: f(f(f(0, 0), L = 0), Sigma = 0). Both are rebuilt here from the step function; the
// engine's text is compared as printed (both list byte 0 first).
TEST_F(Differential, Gost94EmptyMessageAgainstOpenssl) {
  if (!engineAvailable()) GTEST_SKIP() << "the OpenSSL GOST engine is not available";
  const auto digests = opensslDigests("-md_gost94");
  ASSERT_EQ(digests.count(0), 1u);

  cipherutil_detail::Gost94Tables tables;
  cipherutil_detail::gost94ExpandSbox(cipherutil_detail::kGost94VuzaroProSbox, tables);
  const uint8_t zero[32] = {};
  uint8_t ours[32] = {}, engines[32] = {};
  cipherutil_detail::gost94Step(ours, zero, tables);     // L = 0
  cipherutil_detail::gost94Step(ours, zero, tables);     // Sigma = 0
  cipherutil_detail::gost94Step(engines, zero, tables);  // the engine's extra zero block
  cipherutil_detail::gost94Step(engines, zero, tables);
  cipherutil_detail::gost94Step(engines, zero, tables);

  EXPECT_EQ(digests.at(0), toHex(engines, 32));
  EXPECT_NE(toHex(ours, 32), toHex(engines, 32));
  char out[65];
  EXPECT_EQ(HashGOST3411(nullptr, 0).ToCSTR(out, false, true), toHex(ours, 32));
  HashGOST3411_Calc calc;
  EXPECT_EQ(HashGOST3411(calc, false).ToCSTR(out, false, true), toHex(ours, 32));
  calc.Update("", 0);
  EXPECT_EQ(HashGOST3411(calc, true).ToCSTR(out, false, true), toHex(ours, 32));
}

}  // namespace
