// Token sessions on the soft GOST token: key pairs, signatures, public keys and digests through the token manager.
#include "th_test.h"
#include "token_setup.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using PKCS11::Manager;
using PKCS11::TokenInfo;
using PKCS11::TokenSession;

const std::string kSoPin = "90817263";
const std::string kUserPin = "session-user-pin";

TEST(Emutoken2Session, GostKeyPairsSignAndVerify) {
  std::filesystem::create_directories(systemEtcDir());
  std::filesystem::create_directories(systemVarDir());
  emutoken2_test::prepareToken(kSoPin, kUserPin);
  if (HasFatalFailure()) return;
  th_test::RecordingLogger log;
  Manager& m = Manager::Instance();
  PKCS11::ProviderInfo info = th_test::Info(EMUTOKEN2_PATH, "emutoken2");
  ASSERT_TRUE(m.AddProvider(info, false));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 1u);
  {
    TokenSession s(tokens[0], TokenSession::Login, &kUserPin, nullptr);
    ASSERT_TRUE(s.IsValid());
    const std::string digest(32, '\x17');
    const std::string message = "GOST signed data";
    struct Case {
      uint32_t keyAlg;
      const char* id;
      uint32_t hashSign;  // signature code with hashing on the token
      uint32_t hash;
      std::size_t digestSize;
    } cases[] = {
        {271, "g256", 0xA010F, 0xA0000, 32},
        {272, "g512", 0xB0110, 0xB0000, 64},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      ASSERT_TRUE(s.GenerateKeyPair(c.keyAlg, 0, c.id, false)) << ::testing::PrintToString(log.Lines());
      std::string spki;
      ASSERT_TRUE(s.GetRawPubKeyObjectData(0, c.id, spki));
      std::string id;
      EXPECT_TRUE(s.ContainPubKeyObject(spki, &id));
      EXPECT_EQ(id, c.id);
      // The plain mechanism over a digest the token makes, and the hashing one over the message.
      std::string hash, signature;
      ASSERT_TRUE(s.Digest(c.hash, message, hash));
      EXPECT_EQ(hash.size(), c.digestSize);
      ASSERT_TRUE(s.Sign(0, c.id, hash, signature));
      EXPECT_EQ(signature.size(), 2 * c.digestSize);
      EXPECT_TRUE(s.Verify(0, spki, hash, signature));
      signature[3] ^= 0x20;
      EXPECT_FALSE(s.Verify(0, spki, hash, signature));
      ASSERT_TRUE(s.Sign(c.hashSign, c.id, message, signature));
      EXPECT_TRUE(s.Verify(c.hashSign, spki, message, signature));
      EXPECT_FALSE(s.Verify(c.hashSign, spki, message + ".", signature));
    }
    // A GOST key leaves encrypted under a password, which OpenSSL's GOST engine opens, and comes back.
    ASSERT_TRUE(s.GenerateKeyPair(271, 0, "export", true));
    std::string exported, exportSpki;
    ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "export", exportSpki));
    ASSERT_TRUE(s.ExportPrivateKey(0, "export", "export password", exported));
    ASSERT_LE(exported.size(), 4096u);
    const std::string file = std::string(std::getenv("VELTRAN_ROOT")) + "/gost-export.der";
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(exported.data(), 1, exported.size(), f);
      std::fclose(f);
    }
    if (std::system("openssl engine gost >/dev/null 2>&1") == 0) {
      const std::string open = "openssl pkcs8 -engine gost -inform DER -in " + file +
                               " -passin 'pass:export password' -topk8 -nocrypt -outform DER 2>/dev/null | "
                               "openssl asn1parse -inform DER | grep -c 'GOST R 34.10-2012 with 256 bit modulus'";
      FILE* p = popen(open.c_str(), "r");
      char line[32] = {};
      ASSERT_NE(p, nullptr);
      ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
      pclose(p);
      EXPECT_EQ(std::string(line), "1\n");
    }
    // A certificate for the token's key, made by OpenSSL from the exported key, is stored under the key's id and
    // enumerates as one entry with it.
    if (std::system("openssl engine gost >/dev/null 2>&1") == 0) {
      const std::string root = std::getenv("VELTRAN_ROOT");
      const std::string make =
          "openssl pkcs8 -engine gost -inform DER -in " + file + " -passin 'pass:export password' -out " + root +
          "/gost-key.pem 2>/dev/null && "
          "openssl req -engine gost -x509 -new -key " +
          root + "/gost-key.pem -subj /CN=gost-token -days 30 -outform DER -out " + root + "/gost-cert.der 2>/dev/null";
      ASSERT_EQ(std::system(make.c_str()), 0);
      std::string der;
      {
        FILE* f = std::fopen((root + "/gost-cert.der").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) der.append(buf, n);
        std::fclose(f);
      }
      PKCS11::CertObject cert;
      cert.id = "export";
      cert.value = der;
      ASSERT_TRUE(s.CreateCertObject(cert, "CN=gost-token", nullptr));
      std::vector<PKCS11::CertObject> listed;
      s.EnumCertificates(listed);
      size_t withId = 0;
      for (const PKCS11::CertObject& c : listed) {
        if (c.id != "export") continue;
        ++withId;
        EXPECT_EQ(c.value, der);
        EXPECT_NE(c.category, PKCS11::CertObject::KeyOnlyCategory);
      }
      EXPECT_EQ(withId, 1u);
      EXPECT_TRUE(s.DeleteCertObject("export"));
    }
    ASSERT_TRUE(s.ImportPrivKeyObject(271, "imported", exported, "export password", false));
    std::string hash, signature;
    ASSERT_TRUE(s.Digest(0xA0000, message, hash));
    ASSERT_TRUE(s.Sign(0, "imported", hash, signature));
    EXPECT_TRUE(s.Verify(0, exportSpki, hash, signature));
    log.Clear();
    EXPECT_FALSE(s.ImportPrivKeyObject(1, "rsa", exported, "export password", false));
    EXPECT_EQ(log.Containing("ImportPrivKeyObject: unsupported algorithm CKR_MECHANISM_INVALID").size(), 1u);
    EXPECT_TRUE(s.DeleteKeyPairObject("imported"));
    EXPECT_TRUE(s.DeleteKeyPairObject("export"));

    std::vector<PKCS11::CertObject> certs;
    s.EnumCertificates(certs);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].category, 333u);
    EXPECT_EQ(certs[0].keyAlg + certs[1].keyAlg, 271u + 272u);
    EXPECT_TRUE(s.DeleteKeyPairObject("g512"));
    EXPECT_TRUE(s.DeleteKeyPairObject("g256"));
    certs.clear();
    s.EnumCertificates(certs);
    EXPECT_TRUE(certs.empty());
  }
  m.FreeProviders();
}

}  // namespace
