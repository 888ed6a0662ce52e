// The AlgorithmIdentifier of IKEv2 digital-signature authentication: the credential types of the identifiers of
// RFC 7427 Appendix A, the message 4 texts of bad ones, and random mutations that never crash.
#include <policy/ike_auth.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log_watch.h"
#include "test_util.h"

#include <wire/hex.h>

using namespace policy_test;

namespace {

uint32_t parse(const std::string& bytes) {
  const idref ref{1, 0, 0, 1, 0};
  return parseIke2AlgorithmIdentifier(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size()), ref);
}

struct Known {
  const char* name;
  const char* der;
  uint32_t type;
};

// RFC 7427 Appendix A.
const Known kAppendixA[] = {
    {"sha1WithRSAEncryption", "300d06092a864886f70d0101050500", 128},
    {"sha256WithRSAEncryption", "300d06092a864886f70d01010b0500", 128},
    {"sha384WithRSAEncryption", "300d06092a864886f70d01010c0500", 128},
    {"sha512WithRSAEncryption", "300d06092a864886f70d01010d0500", 128},
    {"dsa-with-sha1", "300906072a8648ce380403", 129},
    {"ecdsa-with-sha1", "300906072a8648ce3d0401", 130},
    {"ecdsa-with-sha256", "300a06082a8648ce3d040302", 130},
    {"ecdsa-with-sha384", "300a06082a8648ce3d040303", 130},
    {"ecdsa-with-sha512", "300a06082a8648ce3d040304", 130},
    {"RSASSA-PSS empty parameters", "300d06092a864886f70d01010a3000", 128},
    {"RSASSA-PSS SHA-256",
     "304606092a864886f70d01010a3039a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648"
     "0165030402010500a203020120a303020101",
     128},
};

TEST(IkeAlgorithmIdentifier, AppendixAGivesItsTypes) {
  for (const Known& k : kAppendixA) EXPECT_EQ(parse(unhex(k.der)), k.type) << k.name;
}

TEST(IkeAlgorithmIdentifier, BadInputLogsMessage4) {
  LogWatch log;
  EXPECT_EQ(parse(""), 0u);
  EXPECT_NE(log.text(4).find("parseIke2AlgorithmIdentifier failed: no AlgorithmIdentifier received from peer"),
            std::string::npos)
      << log.text(4);
  EXPECT_EQ(parse(unhex("0102")), 0u);
  bool unparsable = false;
  for (auto& m : log.messages())
    unparsable |= m.second.find("failed: can't parse ASN.1 AlgorithmIdentifier: 0102") != std::string::npos;
  EXPECT_TRUE(unparsable);

  // 70 bytes naming no known algorithm: the first 32 bytes, "..." and the last 32.
  std::string unknown = unhex(
      "3044"
      "06032a0304"
      "043d");
  for (int i = 0; i < 61; ++i) unknown += static_cast<char>(i);
  ASSERT_EQ(unknown.size(), 70u);
  EXPECT_EQ(parse(unknown), 0u);
  const std::string hex = wire::to_hex(unknown, wire::HexCase::Upper);
  const std::string expected =
      "parseIke2AlgorithmIdentifier failed: unknown sign alg, ASN.1 object identifier: 2A0304"
      ", ASN.1 AlgorithmIdentifier: " +
      hex.substr(0, 64) + "..." + hex.substr(hex.size() - 64);
  bool found = false;
  for (const std::string& text : log.texts(4)) found |= text.find(expected) != std::string::npos;
  EXPECT_TRUE(found) << ::testing::PrintToString(log.messages());
}

// Mutations of the known identifiers: any answer is 0 or a certificate type, and nothing crashes.
TEST(IkeAlgorithmIdentifier, RandomMutations) {
  std::mt19937 rng(29);
  const size_t n = vt_test::cases(20000);
  for (size_t i = 0; i < n; ++i) {
    std::string bytes = unhex(kAppendixA[rng() % std::size(kAppendixA)].der);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      switch (rng() % 4) {
        case 0:
          bytes[rng() % bytes.size()] = static_cast<char>(rng());
          break;
        case 1:
          bytes.resize(rng() % bytes.size());
          break;
        case 2:
          bytes.insert(rng() % (bytes.size() + 1), 1, static_cast<char>(rng()));
          break;
        default:
          bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
          break;
      }
    }
    const uint32_t type = parse(bytes);
    EXPECT_TRUE(type == 0 || (type >= 128 && type <= 136)) << type;
  }
}

}  // namespace
