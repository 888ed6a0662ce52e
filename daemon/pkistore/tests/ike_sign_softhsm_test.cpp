// IKE signatures with keys on a SoftHSM2 token, checked by the openssl command: RSA PKCS#1, RSA-PSS (salt as long
// as the digest) and ECDSA from Ike2Sign verify with `openssl pkeyutl`; raw P-256 signatures always have 64 bytes;
// Ike2Verify accepts `openssl dgst -sign` output in DER and in r||s form and refuses a flipped bit.
#include <pkistore/ike_sign.h>

#include "ike_softhsm_fixture.h"

#include <vt_test/depth.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <random>

namespace {

using namespace CM;
using ike_softhsm::TokenChain;

using IkeSignSoftHsm = TokenChain;

std::string hashName(pki_alg_t alg) {
  switch (alg & 0xFF0000) {
    case 0x20000:
      return "sha1";
    case 0x50000:
      return "sha384";
    case 0x60000:
      return "sha512";
    default:
      return "sha256";
  }
}

// r || s of OpenSSL's own DER signature, each half padded to 32 bytes.
std::string rawOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return "";
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

TEST_F(IkeSignSoftHsm, SignaturesVerifyWithOpenssl) {
  const std::string data = "IKE_SA_INIT message, nonce and MAC of the identity";
  write("data", data);
  struct Case {
    const char* name;
    bool ec;
    pki_alg_t alg;
    const char* options;
  } cases[] = {
      {"RSA PKCS#1 SHA-256", false, 0x40001, "-pkeyopt digest:sha256"},
      {"RSA PKCS#1 SHA-384", false, 0x50001, "-pkeyopt digest:sha384"},
      {"RSA-PSS SHA-256", false, 0x40002,
       "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha256"},
      {"RSA-PSS SHA-512", false, 0x60002,
       "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha512"},
      {"ECDSA SHA-256", true, 0x40011, ""},
      {"ECDSA SHA-384", true, 0x50011, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signature;
    ASSERT_TRUE(Ike2Sign(c.ec ? ec_ : rsa_, c.alg, data, signature, false, DefaultLogIdent()));
    write("sig", signature);
    int rc = -1;
    const std::string out =
        pki_test::runWithErrors("cd " + dir_ + " && openssl dgst -" + hashName(c.alg) + " -binary data > digest" +
                                    " && openssl pkeyutl -verify -certin -inkey " + (c.ec ? "ec.pem" : "rsa.pem") +
                                    " -in digest -sigfile sig " + c.options,
                                &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }
}

// One r or s in 256 has a zero first byte, which the DER form leaves out: signing goes on until both a short r and a
// short s came back padded (a few hundred signatures on average), and at least as many times as the depth asks.
TEST_F(IkeSignSoftHsm, RawP256SignaturesAreAlways64Bytes) {
  const size_t least = vt_test::cases(2000, 20);
  const size_t most = std::max<size_t>(vt_test::cases(20000, 200), 4000);
  std::string last;
  bool shortR = false, shortS = false;
  size_t n = 0;
  while (n < most && (n < least || !shortR || !shortS)) {
    const size_t i = n++;
    const std::string data = "message " + std::to_string(i);
    std::string signature;
    ASSERT_TRUE(Ike2Sign(ec_, 0x40011, data, signature, true, DefaultLogIdent())) << i;
    ASSERT_EQ(signature.size(), 64u) << i;
    last = signature;
    // Some go back through verification in the raw form, and so does every one with a short half.
    const bool padded = signature[0] == '\0' || signature[32] == '\0';
    shortR = shortR || signature[0] == '\0';
    shortS = shortS || signature[32] == '\0';
    if (i % 50 == 0 || padded) {
      std::string copy = signature;
      ASSERT_TRUE(Ike2Verify(ec_, 0x40011, data, copy, true, DefaultLogIdent())) << i;
    }
  }
  // Either missing after 4000 signatures happens about once in three million runs.
  EXPECT_TRUE(shortR) << n << " signatures";
  EXPECT_TRUE(shortS) << n << " signatures";
  // The last one verifies with openssl once turned back into DER.
  std::string der;
  ASSERT_TRUE(SignatureRawToDer(last, der));
  write("data", "message " + std::to_string(n - 1));
  write("sig", der);
  int rc = -1;
  const std::string out = pki_test::runWithErrors("cd " + dir_ +
                                                      " && openssl x509 -in ec.pem -pubkey -noout > ec.pub"
                                                      " && openssl dgst -sha256 -verify ec.pub -signature sig data",
                                                  &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(IkeSignSoftHsm, VerifiesOpensslSignaturesAndRefusesAFlippedBit) {
  const std::string data = "AUTH octets of the peer";
  write("data", data);
  struct Case {
    const char* name;
    bool ec;
    pki_alg_t alg;
    const char* options;
    bool raw;
  } cases[] = {
      {"RSA PKCS#1", false, 0x40001, "", false},
      {"RSA PKCS#1, hash from the signature", false, 0x1, "", false},
      {"RSA-PSS", false, 0x40002, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest", false},
      {"ECDSA DER", true, 0x40011, "", false},
      {"ECDSA r||s", true, 0x40011, "", true},
  };
  std::mt19937 rng(39);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    pki_test::runWithErrors("cd " + dir_ + " && openssl dgst -sha256 -sign " + (c.ec ? "ec.key" : "rsa.key") + " " +
                                c.options + " -out sig data",
                            &rc);
    ASSERT_EQ(rc, 0);
    std::string signature = pki_test::readFile(path("sig"));
    if (c.raw) {
      signature = rawOf(signature);
      ASSERT_EQ(signature.size(), 64u);
    }
    std::string copy = signature;
    EXPECT_TRUE(Ike2Verify(c.ec ? ec_ : rsa_, c.alg, data, copy, c.raw, DefaultLogIdent()));
    for (int k = 0; k < 4; ++k) {
      std::string flipped = signature;
      flipped[rng() % flipped.size()] ^= static_cast<char>(1u << (rng() % 8));
      EXPECT_FALSE(Ike2Verify(c.ec ? ec_ : rsa_, c.alg, data, flipped, c.raw, DefaultLogIdent()));
    }
    std::string other = signature;
    EXPECT_FALSE(Ike2Verify(c.ec ? ec_ : rsa_, c.alg, data + ".", other, c.raw, DefaultLogIdent()));
  }
}

// A key on the token is used only while the token is there and logged in: a logout and a reload of the token's
// module drop what was kept for signing, and signing fails cleanly until the token is back and logged in.
TEST_F(IkeSignSoftHsm, SigningFollowsLogoutAndModuleReload) {
  const std::string data = "AUTH octets of ours";
  write("data", data);
  const auto verifies = [&](const std::string& signature) {
    write("sig", signature);
    int rc = -1;
    pki_test::runWithErrors("cd " + dir_ +
                                " && openssl dgst -sha256 -binary data > digest"
                                " && openssl pkeyutl -verify -certin -inkey ec.pem -in digest -sigfile sig",
                            &rc);
    return rc == 0;
  };
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  std::string signature;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Ike2Sign(ec_, 0x40011, data, signature, false, DefaultLogIdent()));
    EXPECT_TRUE(verifies(signature));
  }

  manager.TokenLogout(token_, nullptr);
  EXPECT_FALSE(Ike2Sign(ec_, 0x40011, data, signature, false, DefaultLogIdent()));
  ASSERT_TRUE(manager.TokenLogin(token_, PKCS11::LOGIN_USER_KEEP_PIN, ike_softhsm::kPin, nullptr, nullptr));
  ASSERT_TRUE(Ike2Sign(ec_, 0x40011, data, signature, false, DefaultLogIdent()));
  EXPECT_TRUE(verifies(signature));

  // The module goes and comes back: the certificate names a token that is gone, then the reloaded database's
  // certificate names the new one.
  CertDatabase& db = CertDatabase::instance();
  db.StopDatabase();
  manager.FreeProviders();
  EXPECT_FALSE(Ike2Sign(ec_, 0x40011, data, signature, false, DefaultLogIdent()));
  PKCS11::ProviderInfo info;
  info.path = ike_softhsm::kSoftHsm;
  info.name = "softhsm2";
  ASSERT_TRUE(manager.AddProvider(info, false));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  PKCS11::TokenInfo again;
  for (const PKCS11::TokenInfo& t : tokens)
    if (t.label == "ike") again = t;
  ASSERT_NE(again.id, 0u);
  EXPECT_FALSE(Ike2Sign(ec_, 0x40011, data, signature, false, DefaultLogIdent()));
  ASSERT_TRUE(manager.TokenLogin(again, PKCS11::LOGIN_USER_KEEP_PIN, ike_softhsm::kPin, nullptr, nullptr));
  db.ReloadAll();
  X509Cert* reloaded = nullptr;
  for (X509Cert* cert : db.CopyStore(CertStore::Personal)) {
    if (reloaded == nullptr && cert->info.subject == "CN=ec") {
      reloaded = cert;
    } else {
      X509Cert::Release(cert);
    }
  }
  ASSERT_NE(reloaded, nullptr);
  EXPECT_TRUE(Ike2Sign(reloaded, 0x40011, data, signature, false, DefaultLogIdent()));
  EXPECT_TRUE(verifies(signature));
  X509Cert::Release(reloaded);
}

// IKEv1 signs the hash it is given with the key alone; the token's RSA signature of a raw hash is checked by the
// peer's verification through the same interface.
TEST_F(IkeSignSoftHsm, IkeV1SignAndVerify) {
  unsigned char hash[20];
  ASSERT_TRUE(IkeCalculateSHA1("exchange", 8, hash));
  const std::string h(reinterpret_cast<char*>(hash), sizeof hash);
  std::string signature;
  ASSERT_TRUE(IkeSign(rsa_, h, signature, DefaultLogIdent()));
  EXPECT_EQ(signature.size(), 256u);
  std::string copy = signature;
  EXPECT_TRUE(IkeVerify(rsa_, h, copy, DefaultLogIdent()));
  copy = signature;
  copy[10] ^= 1;
  EXPECT_FALSE(IkeVerify(rsa_, h, copy, DefaultLogIdent()));
  unsigned char md5[16];
  ASSERT_TRUE(IkeCalculateMD5("abc", 3, md5));
  EXPECT_EQ(md5[0], 0x90);
  EXPECT_TRUE(Ike2CheckHashAlg(rsa_, 0x40001));
  EXPECT_TRUE(Ike2CheckHashAlg(ec_, 0x40011));
}

}  // namespace
