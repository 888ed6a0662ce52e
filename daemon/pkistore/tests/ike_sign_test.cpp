// The signature form conversions against OpenSSL's own ECDSA_SIG codec, the GOST byte reversal, the choice of the
// IKEv2 signature algorithm, the "cert-genreq" reader and the result names, without tokens.
#include <pkistore/cert_manager.h>
#include <pkistore/cert_request_make.h>
#include <pkistore/ike_sign.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <random>

namespace {

using namespace CM;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// OpenSSL's DER of the two halves as big numbers.
std::string opensslDer(const std::string& raw) {
  const size_t half = raw.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(p, static_cast<int>(half), nullptr),
                 BN_bin2bn(p + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(SignatureForms, DerToRawPadsToTheOrder) {
  const std::string r20(20, '\x11'), s20(20, '\x22'), r19(19, '\x33');
  struct Case {
    std::string der;
    size_t order;
    bool ok;
    std::string raw;
  } cases[] = {
      // r with a sign octet (21 bytes), s of 20: 40 bytes.
      {bytes({0x30, 0x2D, 0x02, 0x15, 0x00}) + std::string(20, '\xC1') + bytes({0x02, 0x14}) + s20, 20, true,
       std::string(20, '\xC1') + s20},
      // A short r is padded to the order (the classic form dropped nothing and padded nothing).
      {bytes({0x30, 0x2B, 0x02, 0x13}) + r19 + bytes({0x02, 0x14}) + s20, 20, true, std::string(1, '\0') + r19 + s20},
      // Without an order the longer integer sets the width.
      {bytes({0x30, 0x2B, 0x02, 0x13}) + r19 + bytes({0x02, 0x14}) + s20, 0, true, std::string(1, '\0') + r19 + s20},
      // Too long for the order, negative, trailing bytes, wrong tags, long-form length for a short one, empty.
      {bytes({0x30, 0x2C, 0x02, 0x14}) + r20 + bytes({0x02, 0x14}) + s20, 19, false, ""},
      {bytes({0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x01}), 32, false, ""},
      {bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}), 32, false, ""},
      {bytes({0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}), 32, false, ""},
      {bytes({0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}), 32, false, ""},
      {bytes({0x30, 0x03, 0x02, 0x01, 0x01}), 32, false, ""},
      {bytes({0x30, 0x04, 0x02, 0x00, 0x02, 0x00}), 32, false, ""},
      {"", 32, false, ""},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    std::string raw = "untouched";
    EXPECT_EQ(SignatureDerToRaw(cases[i].der, cases[i].order, raw), cases[i].ok) << i;
    EXPECT_EQ(raw, cases[i].ok ? cases[i].raw : "untouched") << i;
  }
}

TEST(SignatureForms, RawToDerWritesMinimalIntegers) {
  struct Case {
    std::string raw;
    std::string der;
  } cases[] = {
      {bytes({0x00, 0x00, 0x01, 0x80}), bytes({0x30, 0x07, 0x02, 0x01, 0x00, 0x02, 0x02, 0x01, 0x80})},
      {bytes({0x00, 0x00, 0x00, 0x00}), bytes({0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00})},
      {bytes({0x7F, 0xFF}), bytes({0x30, 0x07, 0x02, 0x01, 0x7F, 0x02, 0x02, 0x00, 0xFF})},
  };
  for (const Case& c : cases) {
    std::string der;
    ASSERT_TRUE(SignatureRawToDer(c.raw, der));
    EXPECT_EQ(der, c.der);
  }
  std::string der;
  EXPECT_FALSE(SignatureRawToDer("", der));
  EXPECT_FALSE(SignatureRawToDer("abc", der));
}

// Random halves of P-256, P-384 and P-521 widths, many with leading zero octets: both directions agree with
// OpenSSL, and the raw form keeps its width.
TEST(SignatureForms, RandomSignaturesAgreeWithOpenssl) {
  std::mt19937 rng(39);
  const size_t widths[] = {20, 32, 48, 66};
  const size_t n = vt_test::cases(20000, 200);
  for (size_t i = 0; i < n; ++i) {
    const size_t w = widths[i % 4];
    std::string raw(2 * w, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    // Leading zero octets in r or s, as one signature in 256 has.
    for (size_t z = 0, count = rng() % 4; z < count; ++z) raw[(rng() % 2) * w + z] = 0;
    std::string der;
    ASSERT_TRUE(SignatureRawToDer(raw, der));
    ASSERT_EQ(der, opensslDer(raw)) << i;
    std::string back;
    ASSERT_TRUE(SignatureDerToRaw(der, w, back));
    ASSERT_EQ(back, raw) << i;
    // Flipped or cut DER never crashes and never yields a different width.
    std::string bad = der;
    bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    bad.resize(rng() % 2 ? bad.size() : rng() % bad.size());
    std::string out;
    if (SignatureDerToRaw(bad, w, out)) {
      ASSERT_EQ(out.size(), 2 * w);
    }
  }
}

TEST(SignatureForms, OrderBytesOfKeys) {
  struct Case {
    const char* type;
    const char* param;
    size_t order;
  } cases[] = {{"EC", "P-256", 32}, {"EC", "P-384", 48}, {"EC", "P-521", 66}, {"RSA", nullptr, 0}};
  for (const Case& c : cases) {
    EVP_PKEY* key = c.param ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.param)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, size_t{1024});
    ASSERT_NE(key, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    const std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    EXPECT_EQ(SignatureOrderBytes(spki), c.order) << c.type << " " << (c.param ? c.param : "");
  }
  EXPECT_EQ(SignatureOrderBytes("not a key"), 0u);
}

TEST(SignatureForms, GostReversalCoversExactly64Bytes) {
  std::string sig;
  for (int i = 0; i < 64; ++i) sig.push_back(static_cast<char>(i));
  ASSERT_TRUE(ReverseGostSignature(sig));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char>(sig[static_cast<size_t>(i)]), 63 - i);
  std::string other(63, 'x');
  EXPECT_FALSE(ReverseGostSignature(other));
  EXPECT_EQ(other, std::string(63, 'x'));
}

TEST(Ike2SignAlg, FixedHashesForDsaAndGost) {
  struct Case {
    pki_alg_t keyAlg;
    pki_alg_t certSignAlg;
    pki_alg_t wanted;
    pki_alg_t expected;
  } cases[] = {
      {0x1, 0x40001, 0, 0x40001},            // the certificate's own hash
      {0x1, 0x40001, 0x60001, 0x60001},      // the wanted hash
      {0x1, 0x40001, 0x50000, 0x50001},      // a pure hash code
      {0x11, 0x40011, 0x40002, 0x40013},     // wanted AND 0xFFFFFF is ORed in, key bits too
      {0x3, 0x20003, 0x40000, 0x20003},      // DSA: SHA-1
      {0x10E, 0x9010E, 0x40000, 0x9010E},    // GOST R 34.10-2001: GOST R 34.11-94
      {0x10F, 0xA010F, 0, 0xA010F},          // GOST R 34.10-2012 256
      {0x10F, 0x40001, 0x60000, 0xA010F},    // whatever wanted is
      {0x110, 0xB0110, 0x40000, 0xB0110},    // GOST R 34.10-2012 512
      {0x200010E, 0x209010E, 0, 0x209010E},  // the vendor byte stays
  };
  for (const Case& c : cases) {
    X509Cert* cert = new X509Cert(static_cast<X509*>(nullptr), nullptr);
    cert->info.keyAlg = c.keyAlg;
    cert->info.signAlg = c.certSignAlg;
    const pki_alg_t got = Ike2GetSignAlg(cert, c.wanted);
    X509Cert::Release(cert);
    EXPECT_EQ(got, c.expected) << std::hex << c.keyAlg << " " << c.wanted;
  }
  EXPECT_EQ(Ike2GetSignAlg(nullptr, 0), 0u);
}

TEST(CertGenReq, ReadsTheDescriptionAndNamesEachFault) {
  const std::string good =
      "<cert-genreq seed=\"AAEC\"><outformat type=\"base64-pkcs10\" signer=\"CN=S\"/>"
      "<key alg=\"RSA\" len=\"2048\" exportable=\"yes\"/><digest alg=\"SHA256\"/><subject dn=\"CN=Test\"/>"
      "<alt-subject ip=\"10.0.0.1\" email=\"a@b.c\" dns=\"h.example\" upn=\"u@x\"/>"
      "<extended-key-usage value=\"1.3.6.1.5.5.7.3.17\"/></cert-genreq>";
  CertRequestInfo info;
  std::string error;
  ASSERT_TRUE(ParseCertGenReq(good, info, error, DefaultLogIdent())) << error;
  EXPECT_EQ(info.keyAlg, 1u);
  EXPECT_EQ(info.keyBits, 2048u);
  EXPECT_EQ(info.hashAlg, 0x40000u);
  EXPECT_TRUE(info.exportable);
  EXPECT_EQ(info.seed, bytes({0, 1, 2}));
  EXPECT_EQ(info.signer, "CN=S");
  EXPECT_EQ(info.outFormat, 0u);
  EXPECT_EQ(info.subject, "CN=Test");
  EXPECT_EQ(info.ipAddress, "10.0.0.1");
  EXPECT_EQ(info.email, "a@b.c");
  EXPECT_EQ(info.dnsName, "h.example");
  EXPECT_EQ(info.upn, "u@x");
  EXPECT_EQ(info.extKeyUsage, "1.3.6.1.5.5.7.3.17");

  const std::string body = "<key alg=\"RSA\" len=\"2048\"/><digest alg=\"SHA256\"/><subject dn=\"CN=Test\"/>";
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {"<cert-genreq><key", "Bad xml format: "},
      {"<other/>", "Bad xml format: invalid root item: other"},
      {"<cert-genreq><outformat type=\"der\"/>" + body + "</cert-genreq>", "Unsupported output format: der"},
      {"<cert-genreq><digest alg=\"SHA256\"/><subject dn=\"CN=T\"/></cert-genreq>",
       "Key alg unknown or key len not specified"},
      {"<cert-genreq><key alg=\"RSA\"/><digest alg=\"SHA256\"/><subject dn=\"CN=T\"/></cert-genreq>",
       "Key alg unknown or key len not specified"},
      {"<cert-genreq><key alg=\"nokey\" len=\"1\"/><digest alg=\"SHA256\"/><subject dn=\"CN=T\"/></cert-genreq>",
       "Key alg unknown or key len not specified"},
      {"<cert-genreq><key alg=\"RSA\" len=\"2048\"/><subject dn=\"CN=T\"/></cert-genreq>", "Digest alg unknown"},
      {"<cert-genreq><key alg=\"RSA\" len=\"2048\"/><digest alg=\"sha256RSA\"/><subject dn=\"CN=T\"/></cert-genreq>",
       "Digest alg unknown"},
      {"<cert-genreq><key alg=\"RSA\" len=\"2048\"/><digest alg=\"SHA256\"/></cert-genreq>", "DN not specified"},
      // Elements deeper than the root's children are not looked at.
      {"<cert-genreq><x>" + body + "</x></cert-genreq>", "Key alg unknown or key len not specified"},
  };
  for (const Case& c : cases) {
    CertRequestInfo r;
    std::string e;
    EXPECT_FALSE(ParseCertGenReq(c.xml, r, e, DefaultLogIdent())) << c.xml;
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.xml;
    if (c.error == "Bad xml format: ") {
      EXPECT_GT(e.size(), c.error.size());
    }
  }

  struct Flag {
    const char* attrs;
    bool exportable;
    uint32_t format;
    std::string seed;
  } flags[] = {
      {"exportable=\"True\"", false, 0, ""},
      {"exportable=\"on\"", true, 0, ""},
      {"exportable=\"1\" x=\"\"", true, 0, ""},
  };
  for (const Flag& f : flags) {
    CertRequestInfo r;
    std::string e;
    ASSERT_TRUE(ParseCertGenReq(std::string("<cert-genreq><key alg=\"RSA\" len=\"1024\" ") + f.attrs +
                                    "/><digest alg=\"SHA256\"/><subject dn=\"CN=T\"/></cert-genreq>",
                                r, e, DefaultLogIdent()))
        << e;
    EXPECT_EQ(r.exportable, f.exportable) << f.attrs;
  }
  // Seeds that are no base64 are taken as they stand; the cms types give format 1.
  CertRequestInfo r;
  ASSERT_TRUE(ParseCertGenReq("<cert-genreq seed=\"not*base64\"><outformat type=\"cms\"/>" + body + "</cert-genreq>", r,
                              error, DefaultLogIdent()));
  EXPECT_EQ(r.seed, "not*base64");
  EXPECT_EQ(r.outFormat, 1u);
}

// Random bytes and mutations of a good description never crash the reader.
TEST(CertGenReq, MutatedDescriptionsAreRefusedOrRead) {
  const std::string good =
      "<cert-genreq seed=\"AAEC\"><outformat type=\"cms\" signer=\"CN=S\"/><key alg=\"ECDSA\" len=\"256\"/>"
      "<digest alg=\"SHA256\"/><subject dn=\"CN=Test\"/></cert-genreq>";
  std::mt19937 rng(8);
  for (size_t i = 0, n = vt_test::cases(5000, 100); i < n; ++i) {
    std::string xml = good;
    for (size_t k = 0, m = 1 + rng() % 4; k < m; ++k) {
      const size_t at = rng() % xml.size();
      switch (rng() % 3) {
        case 0:
          xml[at] = static_cast<char>(rng());
          break;
        case 1:
          xml.erase(at, 1 + rng() % 8);
          break;
        default:
          xml.insert(at, 1, "<>\"=/&"[rng() % 6]);
          break;
      }
      if (xml.empty()) xml = "<";
    }
    CertRequestInfo r;
    std::string e;
    if (!ParseCertGenReq(xml, r, e, DefaultLogIdent())) {
      EXPECT_FALSE(e.empty());
    }
  }
}

TEST(ResultNames, Tables) {
  struct Case {
    uint32_t code;
    const char* name;
  } requests[] = {{1, "GenerateKeyPairError"},
                  {2, "MakeCertRequestDigestError"},
                  {5, "MakeCertRequestErrorLogin"},
                  {7, "MakeCertRequestCmsSettingsError"},
                  {10, "MakeCertRequestCmsFormError"},
                  {11, "Internal error"},
                  {0, "Internal error"}},
    imports[] = {{0, "ImportCertOk"},
                 {1, "ImportCertAlreadyExist"},
                 {9, "ImportCertErrorNotPersonal"},
                 {10, "ImportCertErrorNotTrusted"},
                 {19, "ImportCertWarningTrustedNotCA"},
                 {20, "ImportCertErrorUnknown"}};
  for (const Case& c : requests) EXPECT_STREQ(MakeCertRequestResultName(c.code), c.name) << c.code;
  for (const Case& c : imports) EXPECT_STREQ(ImportCertResultName(c.code), c.name) << c.code;
}

}  // namespace
