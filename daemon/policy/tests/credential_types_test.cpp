#include <policy/credential_types.h>

#include <gtest/gtest.h>

#include <string>

TEST(CredentialTypes, AlgorithmsTypesAndNames) {
  struct Case {
    uint32_t alg;
    uint32_t type;
    const char* name;
  };
  const Case cases[] = {
      {1, 128, "RSA"},
      {2, 128, "RSA"},
      {3, 129, "DSA"},
      {17, 130, "ECDSA"},
      {0xC0012, 131, "Unknown"},
      {0xC0013, 132, "Unknown"},
      {14, 133, "GOST3410.94"},
      {270, 134, "GOST3410.2001"},
      {271, 135, "GOST3410.2012 (256)"},
      {272, 136, "GOST3410.2012 (512)"},
      // Bits above 23 do not count; a hash in bits 16-23 makes another algorithm.
      {0x7F000011, 130, "ECDSA"},
      {0x010011, 0, "Unknown"},
      {0, 0, "Unknown"},
      {4, 0, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    EXPECT_EQ(lp_sign_alg_to_credential_type(c.alg), c.type);
    EXPECT_STREQ(lp_credential_type_name(c.type), c.name);
  }
  EXPECT_STREQ(lp_credential_type_name(LP_CREDENTIAL_PSK), "");
  EXPECT_STREQ(lp_credential_type_name(137), "Unknown");
  // Backwards: the first algorithm of each type.
  EXPECT_EQ(lp_credential_type_to_key_alg(128), 1u);
  EXPECT_EQ(lp_credential_type_to_key_alg(136), 272u);
  EXPECT_EQ(lp_credential_type_to_key_alg(1), 0u);
}
