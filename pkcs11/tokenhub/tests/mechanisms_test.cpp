// Mechanism names, the mechanism-to-algorithm table and a token's mechanism lists.
#include "th_test.h"

#include <algorithm>
#include <set>

namespace {

using PKCS11::MechanismInfo;

// Checks how mechanism numbers become names and algorithm codes, and what a token then reports
// from them. The first three tests call the lookup functions directly. The fixture tests fill a
// module double with mechanisms, start the entry on its path, take the token in slot 0 and compare
// its lists, call counts and log lines. The double has to be set up before Start, so that what is
// read from it already holds the mechanisms. Counting numbers and distinct names separately in
// this first test also shows that no two scanned numbers share a name.
TEST(MechanismName, Has444NamesAndNothingElse) {
  std::set<std::string> names;
  std::size_t count = 0;
  auto scan = [&](unsigned long first, unsigned long last) {
    // The upper bound is inclusive, so a range must not end at the largest unsigned long: the
    // increment would wrap to 0 and the loop would not end.
    for (unsigned long m = first; m <= last; ++m) {
      std::string name = PKCS11::MechanismName(m);
      if (name.empty()) continue;
      ++count;
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test.
      EXPECT_EQ(name.rfind("CKM_", 0), 0u) << name;
      names.insert(name);
    }
  };
  scan(0, 0x10000);
  scan(0xD4320F00, 0xD4321100);
  EXPECT_EQ(count, 444u);
  EXPECT_EQ(names.size(), 444u);
}

// Unknown numbers must give an empty string and not null, because EXPECT_STREQ treats the two as
// different. The gaps 0xF and 0x402E sit right after known numbers. The last row has 1 in its low
// 32 bits, so a lookup that cut the number to 32 bits would wrongly answer CKM_RSA_PKCS.
TEST(MechanismName, SpotChecks) {
  struct Case {
    unsigned long mechanism;
    const char* name;
  } cases[] = {
      {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
      {0x1, "CKM_RSA_PKCS"},
      {0xE, "CKM_SHA1_RSA_PKCS_PSS"},
      {0xF, ""},
      {0x250, "CKM_SHA256"},
      {0x255, "CKM_SHA224"},
      {0x1057, "CKM_EDDSA"},
      {0x140B, "CKM_EC_KEY_PAIR_GEN_W_EXTRA_BITS"},
      {0x402D, "CKM_SALSA20_KEY_GEN"},
      {0x402E, ""},
      {0xD4321000, "CKM_GOSTR3410_KEY_PAIR_GEN_DEPRECATED"},
      {0xD432105A, "CKM_GOST_CIPHER_PKCS8_KEY_WRAP"},
      {0x80000000, ""},
      {0x1000000001UL, ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(PKCS11::MechanismName(c.mechanism), c.name) << std::hex << c.mechanism;
}

// In these codes the digest sits above the low 16 bits and the signature or key algorithm within
// them: 0x40000 for SHA-256 and 0x2 for PSS make 0x40002. Flags 0x2800 are CKF_SIGN with
// CKF_VERIFY, and 0x10000 is CKF_GENERATE_KEY_PAIR.
TEST(MechanismToAlg, TableRows) {
  struct Case {
    unsigned long mechanism;
    uint32_t alg;
    unsigned long flags;
  } cases[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 0x1, 0x10000},
      {CKM_RSA_PKCS, 0x1, 0x2800},
      {CKM_SHA1_RSA_PKCS, 0x20001, 0},
      {CKM_RSA_PKCS_PSS, 0x2, 0},
      {CKM_SHA256_RSA_PKCS_PSS, 0x40002, 0},
      {CKM_DSA, 0x3, 0x2800},
      {CKM_SHA256, 0x40000, 0},
      {CKM_EC_KEY_PAIR_GEN, 0x11, 0x10000},
      {CKM_ECDSA_SHA384, 0x50011, 0},
      {0x1057, 0xC0012, 0},
      {CKM_GOSTR3410, 0x10E, 0x2800},
      {CKM_GOSTR3411_12_256, 0xA0000, 0},
      {CKM_GOSTR3410_WITH_GOSTR3411_12_256, 0xA010F, 0},
      {CKM_GOSTR3410_WITH_GOSTR3411_12_512, 0x110, 0x2800},
      {CKM_GOSTR3410_512_KEY_PAIR_GEN, 0x110, 0x10000},
      {CKM_AES_CBC, 0, 0},
      {CKM_ECDSA_SHA1, 0, 0},
      {0x100000001UL, 0, 0},  // not RSA: the number is wider than 32 bits
  };
  for (const auto& c : cases) {
    // Starting from 7 in each field proves that the function overwrites the whole structure, even
    // for a mechanism it maps to 0.
    CK_MECHANISM_INFO info{7, 7, 7};
    EXPECT_EQ(PKCS11::MechanismToAlg(c.mechanism, info), c.alg) << std::hex << c.mechanism;
    EXPECT_EQ(info.flags, c.flags) << std::hex << c.mechanism;
    EXPECT_EQ(info.ulMinKeySize, 0u);
    EXPECT_EQ(info.ulMaxKeySize, 0u);
  }
}

// The logger is declared before the double and so is destroyed after it. Tests that need another
// token call reset and repeat this setup themselves.
class MechanismsTest : public ::testing::Test {
protected:
  void SetUp() override {
    d.set("slot_count", 1);
    d.Token(0, "mech", "M1");
  }
  th_test::RecordingLogger log;
  th_test::Double d;
};

TEST_F(MechanismsTest, DigestAndSignatureListsGiveSigningAlgorithms) {
  d.addMechanism(0, CKM_SHA256, CKF_DIGEST, 0, 0);
  d.addMechanism(0, CKM_SHA_1, CKF_DIGEST, 0, 0);
  d.addMechanism(0, CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY, 1024, 4096);
  d.addMechanism(0, CKM_SHA384_RSA_PKCS, CKF_SIGN, 1024, 4096);
  d.addMechanism(0, CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 1024, 4096);
  d.addMechanism(0, CKM_AES_CBC, CKF_ENCRYPT, 16, 32);
  auto entry = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
  ASSERT_NE(token.token, nullptr);
  // The lists keep the order in which the mechanisms were added, so the comparison depends on it.
  EXPECT_EQ(token->DigestMechanisms(), (std::vector<MechanismInfo>{{0x40000, CKM_SHA256, CKF_DIGEST, 0, 0},
                                                                   {0x20000, CKM_SHA_1, CKF_DIGEST, 0, 0}}));
  EXPECT_EQ(token->SignatureMechanisms(),
            (std::vector<MechanismInfo>{{0x1, CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY, 1024, 4096},
                                        {0x50001, CKM_SHA384_RSA_PKCS, CKF_SIGN, 1024, 4096}}));
  EXPECT_EQ(token->KeyPairGenMechanisms(),
            (std::vector<MechanismInfo>{{0x1, CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 1024, 4096}}));
  // RSA with each digest that has an IKEv2 AlgorithmIdentifier, then the combined mechanism.
  std::vector<pki_alg_t> expected;
  // Each code is a listed digest joined with plain RSA, such as 0x40000 | 0x1 = 0x40001, in the
  // order of the digest list.
  for (pki_alg_t code : {0x40001u, 0x20001u}) {
    if (asn_form_ike_signalg(code).size != 0) expected.push_back(code);
  }
  expected.push_back(0x50001);
  EXPECT_EQ(token->SigningAlgorithms(), expected);
  // Makes sure the filter above did not drop the SHA-256 code, which would leave the comparison
  // with little to prove.
  EXPECT_NE(std::find(expected.begin(), expected.end(), 0x40001u), expected.end());

  // A combined code needs both its parts. 0x50001 is refused although it is among the signing
  // algorithms, since the token lists no 0x50000 digest; 0x40011 has its digest but no 0x11. Code
  // 0 counts as supported, and 0x7F040001 is judged as 0x40001.
  struct Case {
    pki_alg_t alg;
    bool supported;
  } cases[] = {{0, true},        {0x40000, true},    {0x1, true},      {0x40001, true},
               {0x50001, false}, {0x50000, false},   {0x60001, false}, {0x11, false},
               {0x40011, false}, {0x7F040001, true},  // the vendor part never counts
               {0xA010F, false}};
  for (const Case& c : cases) EXPECT_EQ(token->SupportsAlgorithm(c.alg), c.supported) << std::hex << c.alg;
  // The unknown mechanism is named in one line, with its number.
  auto lines = log.Containing("Unsupported mechanisms: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "L2 Token: mech / M1, slot: 0, Unsupported mechanisms: CKM_AES_CBC(0x1082)");
}

// The manufacturer must match RIDO exactly: a longer text, a shorter one and lower case all get
// the ordinary queries.
TEST_F(MechanismsTest, RidoTokensUsePredefinedInformation) {
  struct Case {
    const char* manufacturer;
    bool rido;
  } cases[] = {{"RIDO", true}, {"RIDOS", false}, {"rido", false}, {"RID", false}};
  for (const Case& c : cases) {
    // Reset drops what SetUp configured, so slot and token are set again. The exact call counts
    // below also rely on each round starting from zero.
    d.reset();
    log.Clear();
    d.set("slot_count", 1);
    d.Token(0, "rt", "R1");
    d.setSlotText(0, "manufacturer", c.manufacturer);
    d.addMechanism(0, CKM_SHA256, CKF_DIGEST, 0, 0);
    // Sizes 32 and 64 differ from the predefined 512, so the result shows which source was used.
    d.addMechanism(0, CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 32, 64);
    d.addMechanism(0, CKM_RSA_PKCS_PSS, CKF_SIGN, 1024, 2048);
    d.addMechanism(0, CKM_GOSTR3410, CKF_SIGN, 32, 64);
    auto entry = th_test::Start(th_test::Info(d.Path()));
    th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
    ASSERT_NE(token.token, nullptr) << c.manufacturer;
    if (c.rido) {
      // Only the mechanism with no predefined flags is asked.
      EXPECT_EQ(d.calls("C_GetMechanismInfo"), 1u);
      // 0x400 is CKF_DIGEST. MechanismToAlg gives flags 0 for this mechanism, so the flag does not
      // come from that lookup.
      EXPECT_EQ(token->DigestMechanisms(), (std::vector<MechanismInfo>{{0x40000, CKM_SHA256, 0x400, 0, 0}}));
      EXPECT_EQ(token->KeyPairGenMechanisms(),
                (std::vector<MechanismInfo>{{0x10E, CKM_GOSTR3410_KEY_PAIR_GEN, 0x10000, 512, 512}}));
      // The double reports only CKF_SIGN for CKM_GOSTR3410, yet 0x2800 includes verification: the
      // predefined record replaces the token's answer. The PSS record keeps the values that were
      // queried.
      EXPECT_EQ(token->SignatureMechanisms(), (std::vector<MechanismInfo>{{0x2, CKM_RSA_PKCS_PSS, CKF_SIGN, 1024, 2048},
                                                                          {0x10E, CKM_GOSTR3410, 0x2800, 512, 512}}));
      auto lines = log.Containing("Predefined mechanisms: ");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "L2 Token: rt / R1, slot: 0, Predefined mechanisms: CKM_SHA256(0x250)->" +
                              std::string(PKI_ALG_TO_STR(0x40000, "unknown")) +
                              ", CKM_GOSTR3410_KEY_PAIR_GEN(0x1200)->" + PKI_ALG_TO_STR(0x10E, "unknown") +
                              ", CKM_GOSTR3410(0x1201)->" + PKI_ALG_TO_STR(0x10E, "unknown"));
    } else {
      // One query for each of the four added mechanisms.
      EXPECT_EQ(d.calls("C_GetMechanismInfo"), 4u) << c.manufacturer;
      EXPECT_EQ(token->KeyPairGenMechanisms(),
                (std::vector<MechanismInfo>{{0x10E, CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 32, 64}}));
      EXPECT_TRUE(log.Containing("Predefined mechanisms: ").empty());
    }
  }
}

// The token offers no key pair generation mechanism, but 0x10E signing together with the 0xA0000
// digest adds 0x10F records to both lists, under the number CKM_GOSTR3410. The original signature
// record stays first.
TEST_F(MechanismsTest, GostSignatureWithNewDigestGainsSyntheticRecords) {
  d.addMechanism(0, CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY, 512, 512);
  d.addMechanism(0, CKM_GOSTR3411_12_256, CKF_DIGEST, 0, 0);
  auto entry = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
  ASSERT_NE(token.token, nullptr);
  EXPECT_EQ(token->KeyPairGenMechanisms(), (std::vector<MechanismInfo>{{0x10F, CKM_GOSTR3410, 0x10000, 512, 512}}));
  EXPECT_EQ(token->SignatureMechanisms(),
            (std::vector<MechanismInfo>{{0x10E, CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY, 512, 512},
                                        {0x10F, CKM_GOSTR3410, 0x2800, 512, 512}}));
  // Splits into digest 0xA0000, which the token has, and 0x10F, which only the added record
  // provides.
  EXPECT_TRUE(token->SupportsAlgorithm(0xA010F));
  EXPECT_TRUE(token->SupportsAlgorithm(0x10F));
  EXPECT_FALSE(token->SupportsAlgorithm(0xB0110));
}

// A list of 512 is read in one call and 600 takes a second. A module that keeps answering that the
// buffer is too small is given up after three calls.
TEST_F(MechanismsTest, ListSizesAndStubbornModules) {
  struct Case {
    const char* name;
    unsigned long count;
    bool alwaysSmall;
    unsigned long listCalls;
    bool failed;
  } cases[] = {
      {"512 fit", 512, false, 1, false},
      {"600 need a second call", 600, false, 2, false},
      {"always too small", 3, true, 3, true},
  };
  for (const Case& c : cases) {
    d.reset();
    log.Clear();
    d.set("slot_count", 1);
    d.Token(0, "many", "N1");
    d.set("mechlist_always_small", c.alwaysSmall ? 1 : 0);
    d.fillMechanisms(0, c.count);
    auto entry = th_test::Start(th_test::Info(d.Path()));
    th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
    // The token must still be found when its mechanism list could not be read.
    ASSERT_NE(token.token, nullptr) << c.name;
    EXPECT_EQ(d.calls("C_GetMechanismList"), c.listCalls) << c.name;
    // Only the final failure is logged as an error; the 600 case, which succeeds on its second
    // call, leaves no such line.
    EXPECT_EQ(log.Starting("E1 C_GetMechanismList CKR_BUFFER_TOO_SMALL token: many / N1").size(), c.failed ? 1u : 0u)
        << c.name;
    // Vendor numbers the table lacks are listed with an empty name.
    auto lines = log.Containing("Unsupported mechanisms: ");
    if (c.failed) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("Unsupported mechanisms: (0x80001000), (0x80001001), "), std::string::npos);
    }
    EXPECT_TRUE(token->SignatureMechanisms().empty());
  }
}

// The list itself is read, but a mechanism whose details cannot be fetched is dropped even though
// its algorithm is known. The token stays usable, and one error line gives the mechanism's name
// and number.
TEST_F(MechanismsTest, FailedMechanismInfoLeavesTheMechanismOut) {
  d.addMechanism(0, CKM_SHA256, CKF_DIGEST, 0, 0);
  d.setSlot(0, "mechinfo_rv", CKR_DEVICE_ERROR);
  auto entry = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
  ASSERT_NE(token.token, nullptr);
  EXPECT_TRUE(token->DigestMechanisms().empty());
  EXPECT_EQ(log.Starting("E1 C_GetMechanismInfo CKR_DEVICE_ERROR token: mech / M1, mechanism: CKM_SHA256(0x250), "
                         "slot: 0")
                .size(),
            1u);
}

}  // namespace
