// The library's interface as another component links it: through the shared library's exported names only.
#include <cipherutil/base64.h>
#include <cipherutil/hash_gost3411_94.h>
#include <cipherutil/hash_iface.h>
#include <cipherutil/hash_md5.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST(CipherutilExports, PemAndHashInterfaceLinkFromTheSharedLibrary) {
  std::vector<uint8_t> der(49);
  for (size_t i = 0; i < der.size(); ++i) der[i] = uint8_t(i * 7);
  std::vector<char> pem(size_t(base64_encode_cert_len(int(der.size()))));
  const int written = base64_encode_cert(der.data(), int(der.size()), pem.data());
  ASSERT_GT(written, 0);
  EXPECT_TRUE(is_base64_encoded_cert(pem.data(), written));
  std::vector<uint8_t> back(64);
  EXPECT_EQ(base64_decode_cert(pem.data(), written, back.data(), uint32_t(back.size())), int(der.size()));
  back.resize(der.size());
  EXPECT_EQ(back, der);

  // RFC 1321's "abc".
  std::unique_ptr<IHashFactory> md5(createHashFactory(HashFileChecker::ALG_MD5));
  ASSERT_TRUE(md5);
  std::unique_ptr<IHash> digest(md5->HashData("abc", 3));
  EXPECT_EQ(digest->ToString(false, false), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(getHashType(digest->ToString(false, true)), HashFileChecker::ALG_MD5);
  char hex[33];
  calcMD5("abc", 3, hex, true, false);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(HashMD5("abc", 3).Check("900150983cd24fb0d6963f7d28e17f72", false));
  char gost[65];
  EXPECT_EQ(HashGOST3411::calc("abc", gost), gost);
}
