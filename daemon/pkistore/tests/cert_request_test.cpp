// Requests built from a description, given a test key and its signature, checked by openssl req -verify.
#include <pkistore/cert_engine.h>
#include <pkistore/cert_request.h>

#include "pki_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

using namespace CM;
using pki_test::readFile;
using pki_test::runWithErrors;

// Builds certificate requests from descriptions and signs them with throwaway keys by calling
// OpenSSL directly, so the engine is given a finished signature. The results are then checked by
// the openssl command, by walking the extensions, or by reading them back with the engine.
// makeRequest keeps the order that signing needs: fill the request, set the key, take the bytes to
// sign, add the signature, encode. Test dates are noon in UTC, so they do not depend on the local
// zone.
time_t utc(int y, int mon, int d) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = 12;
  return timegm(&t);
}

// A day that the target month lacks runs over: 31 January 2023 plus one month is 3 March, in 2024
// it is 2 March. Counts above 1200 are cut to a hundred years, so 5000 and 1200 months give the
// same date.
TEST(CertRequest, MonthsAreAddedInUtcAndCapped) {
  struct Case {
    time_t from;
    int32_t months;
    time_t expect;
  } cases[] = {
      {utc(2023, 1, 31), 1, utc(2023, 3, 3)},     {utc(2024, 1, 31), 1, utc(2024, 3, 2)},
      {utc(2023, 3, 26), 1, utc(2023, 4, 26)},    {utc(2023, 5, 15), 5000, utc(2123, 5, 15)},
      {utc(2023, 5, 15), 1200, utc(2123, 5, 15)}, {utc(2023, 5, 15), 0, utc(2023, 5, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.months);
    EXPECT_EQ(CertEngine_AddMonths(c.from, c.months), c.expect);
  }
}

// One and the same request in both encodings.
struct Signed {
  std::string pem;
  std::string der;
};

// A request for an EC P-256 test key, signed with ECDSA-SHA256.
bool makeRequest(const CertRequestInfo& info, Signed& out) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509_REQ* req = key ? CertEngine_NewRequest(info) : nullptr;
  // Carries the outcome through the steps: after a failure the later ones are skipped, but the
  // code still reaches the release calls at the end.
  bool ok = req != nullptr;
  unsigned char* spki = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, and the caller has to free
  // it.
  int spkiLen = ok ? i2d_PUBKEY(key, &spki) : 0;
  std::string tbs;
  // The key must be set before the bytes to be signed are taken, since they contain it. Changing
  // the request afterwards would make the signature invalid.
  ok = ok && spkiLen > 0 && CertEngine_SetRequestKey(req, spki, uint32_t(spkiLen)) && CertEngine_RequestTbs(req, tbs);
  OPENSSL_free(spki);
  unsigned char sig[128];
  // Goes in as the size of the buffer and comes back as the length of the signature, which varies
  // for ECDSA. A P-256 signature needs at most 72 bytes.
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ok = ok && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) == 1;
  EVP_MD_CTX_free(ctx);
  const ASN1_OBJECT* sigOid = OBJ_nid2obj(NID_ecdsa_with_SHA256);
  // Translates OpenSSL's OID to the code used by the engine. Zero means that the OID is unknown,
  // so it is checked before use.
  pki_alg_t code = PKI_OID_TO_CERT_SIGN_ALG(OBJ_get0_data(sigOid), OBJ_length(sigOid));
  ok = ok && code != 0 && CertEngine_SetRequestSignature(req, code, sig, uint32_t(sigLen)) &&
       CertEngine_RequestPem(req, out.pem) && CertEngine_RequestDer(req, out.der);
  CertEngine_FreeRequest(req);
  EVP_PKEY_free(key);
  return ok;
}

TEST(CertRequest, SignedRequestVerifiesWithOpenssl) {
  CertRequestInfo info;
  info.subject = "C=RU,O=Test Org,CN=requester";
  info.ipAddress = "192.0.2.7";
  info.dnsName = "host.example";
  info.email = "user@example.org";
  info.upn = "user@corp.example";
  // Names and dotted OIDs may be mixed, with spaces after the comma. openssl prints the second one
  // as "ipsec Internet Key Exchange".
  info.extKeyUsage = "clientAuth, 1.3.6.1.5.5.7.3.17";
  // This is what makes the request carry a private key usage period, looked for at the end.
  info.keyValidityMonths = 12;
  Signed r;
  ASSERT_TRUE(makeRequest(info, r));
  char path[] = "/tmp/certreq_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, as the file is opened again by its path.
  close(fd);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(path) << r.pem;
  int status = -1;
  std::string text = runWithErrors(std::string("openssl req -verify -noout -text -in ") + path, &status);
  unlink(path);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: C = RU, O = Test Org, CN = requester"), std::string::npos) << text;
  // The test sets no key usage, yet the request must ask for these two and mark them critical.
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                    Digital Signature, Key Encipherment"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TLS Web Client Authentication, ipsec Internet Key Exchange"), std::string::npos) << text;
  EXPECT_NE(
      text.find("IP Address:192.0.2.7, DNS:host.example, email:user@example.org, othername: UPN::user@corp.example"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Private Key Usage Period"), std::string::npos) << text;
}

// Field values must not be read as extension syntax. A comma in the DNS name is harmless if it
// stays part of that one name, while a control character or a faulty usage list makes the whole
// request fail.
TEST(CertRequest, FieldsCannotAddNamesOrOptions) {
  struct Case {
    const char* what;
    std::string dns;
    std::string eku;
    // Whether a request comes back at all. The names are counted only in that case.
    bool made;
  } cases[] = {
      {"comma in a DNS name", "evil.example,IP:1.2.3.4", "", true},
      {"line feed in a DNS name", "evil.example\nIP:1.2.3.4", "", false},
      {"unknown usage", "ok.example", "serverAuth,notAUsage", false},
      {"usage with control character", "ok.example", "serverAuth\r", false},
      {"empty usage item", "ok.example", "serverAuth,,clientAuth", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertRequestInfo info;
    info.subject = "CN=x";
    info.dnsName = c.dns;
    info.extKeyUsage = c.eku;
    X509_REQ* req = CertEngine_NewRequest(info);
    EXPECT_EQ(req != nullptr, c.made);
    if (req == nullptr) {
      continue;
    }
    // OpenSSL builds a new list here, which the caller frees with its elements. The decoded names
    // below are a separate copy with their own release.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    int ip = 0, dns = 0;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) {
        continue;
      }
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        int type = sk_GENERAL_NAME_value(names, j)->type;
        ip += type == GEN_IPADD;
        dns += type == GEN_DNS;
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    EXPECT_EQ(ip, 0);
    EXPECT_EQ(dns, 1);
    CertEngine_FreeRequest(req);
  }
  CertRequestInfo bad;
  bad.subject = "not a name";
  // A subject that cannot be read as a name gives no request.
  EXPECT_EQ(CertEngine_NewRequest(bad), nullptr);
}

TEST(CertRequest, AlgorithmIdentifiers) {
  X509_ALGOR* a = X509_ALGOR_new();
  const ASN1_OBJECT* sha256 = OBJ_nid2obj(NID_sha256);
  pki_alg_t hash = PKI_OID_TO_HASH_ALG(OBJ_get0_data(sha256), OBJ_length(sha256));
  ASSERT_NE(hash, 0u);
  ASSERT_TRUE(CertEngine_SetAlgorithmId(a, hash));
  const ASN1_OBJECT* obj = nullptr;
  int ptype = -1;
  X509_ALGOR_get0(&obj, &ptype, nullptr, a);
  EXPECT_EQ(OBJ_obj2nid(obj), NID_sha256);
  // A hash identifier carries an explicit NULL parameter.
  EXPECT_EQ(ptype, V_ASN1_NULL);
  // Uses the same object again, so the NULL parameter set for the hash must be gone afterwards and
  // not merely be left in place.
  ASSERT_TRUE(CertEngine_SetAlgorithmId(a, 17));
  X509_ALGOR_get0(&obj, &ptype, nullptr, a);
  EXPECT_EQ(OBJ_obj2nid(obj), NID_X9_62_id_ecPublicKey);
  EXPECT_EQ(ptype, V_ASN1_UNDEF);
  // A code with no known algorithm and a missing target must both be reported as failure.
  EXPECT_FALSE(CertEngine_SetAlgorithmId(a, 0x00FE0000 | 0xFE));
  EXPECT_FALSE(CertEngine_SetAlgorithmId(nullptr, 17));
  X509_ALGOR_free(a);
}

}  // namespace

namespace {

TEST(CertRequest, ReadsBackWhatWasBuilt) {
  CertRequestInfo info;
  info.subject = "C=RU,CN=roundtrip";
  info.ipAddress = "2001:db8::5";
  info.dnsName = "rt.example";
  info.upn = "rt@corp.example";
  info.extKeyUsage = "1.3.6.1.5.5.7.3.17,clientAuth";
  Signed r;
  ASSERT_TRUE(makeRequest(info, r));
  // Cuts off the BEGIN line and everything from the END line on, leaving the bare base64 text as a
  // third accepted form.
  std::string bare = r.pem.substr(r.pem.find('\n') + 1);
  bare = bare.substr(0, bare.find("-----END"));
  for (const std::string& form : {r.pem, r.der, bare}) {
    X509_REQ* req = CertEngine_ParseRequest(form.data(), form.size());
    ASSERT_NE(req, nullptr);
    CertRequestInfo back;
    std::string spki;
    EXPECT_TRUE(CertEngine_ReadRequest(req, back, &spki));
    EXPECT_EQ(back.subject, info.subject);
    EXPECT_EQ(back.keyAlg, 17u);
    EXPECT_EQ(back.keyBits, 256u);
    EXPECT_NE(back.hashAlg, 0u);
    // The address goes in as text and comes back as the 16 raw bytes of the extension. The length
    // is given because the literal contains zero bytes.
    EXPECT_EQ(back.ipAddress, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x05", 16));
    EXPECT_EQ(back.dnsName, "rt.example");
    EXPECT_EQ(back.email, "");
    EXPECT_EQ(back.upn, "rt@corp.example");
    // Usages come back as dotted OIDs in the order given, so clientAuth has become
    // 1.3.6.1.5.5.7.3.2.
    EXPECT_EQ(back.extKeyUsage, "1.3.6.1.5.5.7.3.17, 1.3.6.1.5.5.7.3.2");
    EXPECT_FALSE(spki.empty());
    CertEngine_FreeRequest(req);
  }
  // Input that is in none of the three forms gives null.
  EXPECT_EQ(CertEngine_ParseRequest("junk", 4), nullptr);
}

}  // namespace

namespace {

TEST(CertRequest, SignedEnvelopeVerifiesWithOpensslSmime) {
  char dirT[] = "/tmp/certenv_XXXXXX";
  ASSERT_NE(mkdtemp(dirT), nullptr);
  std::string dir = dirT;
  int status = -1;
  runWithErrors(
      "cd " + dir + " && openssl req -x509 -nodes -newkey rsa:2048 -keyout s.key -out s.pem -subj /CN=signer -days 2",
      &status);
  ASSERT_EQ(status, 0);
  std::string pem = readFile(dir + "/s.pem");
  std::string keyPem = readFile(dir + "/s.key");
  X509* signer = CertEngine_ParseCert(pem);
  // The buffer refers to keyPem without copying it, so the string must live until the key has been
  // read.
  BIO* kb = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_TRUE(signer && key);

  CertRequestInfo info;
  info.subject = "CN=enveloped";
  info.dnsName = "env.example";
  Signed r;
  ASSERT_TRUE(makeRequest(info, r));
  // Large enough for the 2048-bit key made above, whose signature takes 256 bytes.
  unsigned char sig[512];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // The signature covers the DER of the request directly. The envelope therefore cannot contain
  // signed attributes, because a verifier would then expect the signature to cover those.
  ASSERT_EQ(EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(r.der.data()), r.der.size()), 1);
  EVP_MD_CTX_free(ctx);
  const ASN1_OBJECT* sha256 = OBJ_nid2obj(NID_sha256);
  pki_alg_t hash = PKI_OID_TO_HASH_ALG(OBJ_get0_data(sha256), OBJ_length(sha256));
  std::string text;
  ASSERT_TRUE(CertEngine_SignedRequestEnvelope(signer, 1, hash, r.der,
                                               std::string(reinterpret_cast<char*>(sig), sigLen), text));
  EXPECT_TRUE(text.starts_with("-----BEGIN NEW CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END NEW CERTIFICATE REQUEST-----\n"));

  std::string body, label;
  ASSERT_TRUE(CertEngine_UnwrapPem(text.data(), text.size(), body, label));
  std::ofstream(dir + "/env.der", std::ios::binary) << body;
  // The signer is self-signed and known to nobody, so -noverify leaves out the check of its chain.
  // The signature over the content is still verified.
  std::string verified = runWithErrors("openssl smime -verify -noverify -inform DER -in " + dir + "/env.der", &status);
  EXPECT_EQ(status, 0) << verified;
  EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
  // openssl also writes out the signed content, and its first bytes must be those of the request.
  EXPECT_NE(verified.find(r.der.substr(0, 8)), std::string::npos);

  CertRequestInfo back;
  std::string spki;
  SignedRequestSigner who;
  // Zero means success here, unlike the functions above that return true.
  EXPECT_EQ(CertEngine_ReadSignedRequest(text.data(), text.size(), back, &spki, &who), 0u);
  EXPECT_EQ(back.subject, "CN=enveloped");
  EXPECT_EQ(back.dnsName, "env.example");
  EXPECT_FALSE(spki.empty());
  EXPECT_EQ(who.issuer, "CN=signer");
  CertInfo ci;
  CertEngine_ReadCertInfo(signer, ci);
  EXPECT_EQ(who.serial, ci.serial);
  EXPECT_EQ(who.digestAlg, hash);
  EXPECT_EQ(who.signAlg, 1u);
  // The signature must come back byte for byte as it was put in.
  EXPECT_EQ(who.signature, std::string(reinterpret_cast<char*>(sig), sigLen));
  ASSERT_NE(who.certificate, nullptr);
  EXPECT_EQ(X509_cmp(who.certificate, signer), 0);
  // The certificate handed back in the signer data belongs to the caller and is freed separately
  // from the original.
  CertEngine_FreeCert(who.certificate);
  EXPECT_EQ(CertEngine_ReadSignedRequest("junk", 4, back, nullptr, nullptr), 1u);

  EVP_PKEY_free(key);
  CertEngine_FreeCert(signer);
  runWithErrors("rm -rf " + dir, &status);
}

}  // namespace

namespace {

TEST(CertRequest, AlgorithmNames) {
  // The expected codes are looked up from OpenSSL's OIDs, so the table does not depend on their
  // numeric values.
  const ASN1_OBJECT* sha256 = OBJ_nid2obj(NID_sha256);
  const pki_alg_t sha256Code = PKI_OID_TO_HASH_ALG(OBJ_get0_data(sha256), OBJ_length(sha256));
  const ASN1_OBJECT* ec = OBJ_nid2obj(NID_X9_62_id_ecPublicKey);
  const pki_alg_t ecCode = PKI_OID_TO_KEY_ALG(OBJ_get0_data(ec), OBJ_length(ec));
  ASSERT_NE(sha256Code, 0u);
  ASSERT_NE(ecCode, 0u);
  struct Case {
    const char* text;
    // Selects the lookup: the hash one if true, otherwise the one for key algorithms. Both take a
    // dotted OID or a name, and give 0 for unknown or empty text.
    bool hash;
    pki_alg_t expect;
  } cases[] = {
      {"2.16.840.1.101.3.4.2.1", true, sha256Code},
      {"SHA256", true, sha256Code},
      {"1.2.840.10045.2.1", false, ecCode},
      {"id-ecPublicKey", false, ecCode},
      {"no such algorithm", true, 0},
      {"", false, 0},
      {"1.2.3.4.5.6.7", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.hash ? CertEngine_HashAlgFromText(c.text) : CertEngine_KeyAlgFromText(c.text), c.expect);
  }
  // A derkit name is given back as it is, even a signature's for the hash lookup.
  const ASN1_OBJECT* sha1Rsa = OBJ_nid2obj(NID_sha1WithRSAEncryption);
  pki_alg_t sig = PKI_OID_TO_CERT_SIGN_ALG(OBJ_get0_data(sha1Rsa), OBJ_length(sha1Rsa));
  const char* name = PKI_ALG_TO_STR(sig, nullptr);
  // Must stop the test if there is no name, since the lookup below uses the pointer.
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(CertEngine_HashAlgFromText(name), sig);
}

}  // namespace
