// Signatures on tokens over OpenSSL-backed test tokens: one-step mechanisms, the digest fallback with a DigestInfo
// for plain RSA, the order and the results of verification, on RSA and P-256 chains and a CRL made by openssl.
#include <pkistore/soft_verify.h>
#include <pkistore/token_sign.h>

#include "pki_fixture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>

namespace {

using namespace CM;

// The hash part of an algorithm code sits in the bits under 0xFF0000 and the kind of key in the
// low bits: kSha256 | 1 is 0x40001, RSA over SHA-256. A code without hash bits, such as plain 1,
// makes OpensslSession work on the given bytes as they are.
constexpr pki_alg_t kSha256 = 0x40000;

// Switches for how one test token behaves. The tests copy it by value into case tables and into
// TestSource, so a counter has to be read from the copy in the source. The keys are borrowed
// pointers that copies share; the test that made a key frees it.
struct TestToken {
  PKCS11::TokenInfo info;
  bool opens = true;
  // Independent of listsOneStep: a token may list a mechanism and still refuse the call, which
  // leaves the digest path as the one way it can accept.
  bool oneStep = true;  // signs and verifies hash-and-key algorithms in one step
  bool digests = true;
  bool supports = true;
  bool listsOneStep = true;      // what the mechanism list says of one-step mechanisms
  bool acceptsAnything = false;  // answers every verification with "valid", as a user's front end may
  std::map<std::string, EVP_PKEY*> keys;
  // Counts calls of Verify before their outcome is known, so 0 proves that the token was not asked
  // at all.
  int verifications = 0;
};

// Holds a reference to the token, so switches and the counter are shared with it and the token
// must outlive the session.
class OpensslSession : public TokenCryptoSession {
public:
  explicit OpensslSession(TestToken& t) : t_(t) {}
  // The hash bits choose the path: 0x40001 is hashed and signed here, while 0x1 signs the bytes as
  // given, which for RSA must already be a DigestInfo. An unknown key id or a refused one-step
  // call returns false and leaves the signature untouched.
  bool Sign(const std::string& keyId, pki_alg_t alg, const std::string& data, std::string& signature) override {
    auto it = t_.keys.find(keyId);
    if (it == t_.keys.end()) return false;
    if ((alg & 0xFF0000) != 0) {
      if (!t_.oneStep) return false;
      return run(it->second, true, EVP_sha256(), data, &signature, nullptr);
    }
    return run(it->second, false, nullptr, data, &signature, nullptr);
  }
  // Serves exactly SHA-256; another hash code, 0 included, is refused just like a token with
  // digests switched off.
  bool Digest(pki_alg_t hash, const std::string& data, std::string& digest) override {
    if (!t_.digests || hash != kSha256) return false;
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    digest.assign(reinterpret_cast<char*>(md), len);
    return true;
  }
  // A false answer covers an unreadable key, a refused one-step mechanism and a wrong signature
  // alike, so the caller cannot tell from it whether another path would have worked.
  bool Verify(pki_alg_t alg, const std::string& spki, const std::string& data, const std::string& signature) override {
    // Counted before the early returns, so a token that accepts anything is still seen to have
    // been asked.
    ++t_.verifications;
    if (t_.acceptsAnything) return true;
    // d2i_PUBKEY moves the pointer it is given past the key, hence a separate variable. The key it
    // returns belongs to this method.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
    if (key == nullptr) return false;
    bool ok;
    if ((alg & 0xFF0000) != 0) {
      ok = t_.oneStep && run(key, true, EVP_sha256(), data, nullptr, &signature);
    } else {
      ok = run(key, false, nullptr, data, nullptr, &signature);
    }
    EVP_PKEY_free(key);
    return ok;
  }

private:
  // Signs (out) or verifies (sig) with a digest (oneStep) or over the given bytes.
  static bool run(EVP_PKEY* key, bool oneStep, const EVP_MD* md, const std::string& data, std::string* out,
                  const std::string* sig) {
    bool ok = false;
    if (oneStep) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      if (out) {
        // The call with a null buffer gives the largest possible length and the second call the
        // real one. An ECDSA signature in DER varies in size and may be shorter than that maximum,
        // so the string is trimmed after signing. If the setup fails, the length stays 0 and the
        // output ends up empty.
        size_t len = 0;
        ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
             EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        out->resize(len);
        ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out->data()), &len,
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        out->resize(len);
      } else {
        ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      }
      EVP_MD_CTX_free(ctx);
      return ok;
    }
    // No digest is set on this context, so OpenSSL adds no DigestInfo: RSA pads the bytes as they
    // come, and ECDSA takes them as the finished digest.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    if (out) {
      size_t len = 0;
      // The padding call fails on a key that is not RSA, so EC keys have to skip it or each raw
      // ECDSA operation would fail.
      ok = EVP_PKEY_sign_init(ctx) == 1 && (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
           EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      out->resize(len);
      ok = ok && EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out->data()), &len,
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      out->resize(len);
    } else {
      // Compared with 1 because EVP_PKEY_verify also returns negative values, for instance on a
      // signature it cannot parse, and those would count as true.
      ok = EVP_PKEY_verify_init(ctx) == 1 && (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
           EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }

  TestToken& t_;
};

// Owns the tokens by value and hands out sessions that refer to its elements, so the vector must
// not be changed while a session is open. After a call the test reads the counters straight from
// this vector.
class TestSource : public TokenCryptoSource {
public:
  // A token that does not support the algorithm is left out here, so a source holding just such
  // tokens looks empty to the caller. With a list given by the caller the same token is skipped
  // later, with another result.
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out, pki_alg_t) override {
    for (TestToken& t : tokens)
      if (t.supports) out.push_back(t.info);
  }
  bool SupportsAlgorithm(const PKCS11::TokenInfo& token, pki_alg_t) override { return find(token).supports; }
  bool SupportsOneStep(const PKCS11::TokenInfo& token, pki_alg_t) override { return find(token).listsOneStep; }
  // A null session stands for a token that is present but cannot be opened.
  std::unique_ptr<TokenCryptoSession> OpenCrypto(const PKCS11::TokenInfo& token) override {
    TestToken& t = find(token);
    return t.opens ? std::make_unique<OpensslSession>(t) : nullptr;
  }
  // Tokens are matched by id, so ids within one source must differ. An unknown id falls back to
  // the first token, which requires that there is one.
  TestToken& find(const PKCS11::TokenInfo& token) {
    for (TestToken& t : tokens)
      if (t.info.id == token.id) return t;
    return tokens.front();
  }
  std::vector<TestToken> tokens;
};

// With no flags the token counts as a software token; TOKEN_HW_SLOT or TOKEN_USER_MODULE changes
// when or whether it is asked.
TestToken token(uint64_t id, uint32_t flags = 0) {
  TestToken t;
  t.info.id = id;
  t.info.flags = flags;
  return t;
}

// Lets unique_ptr give a certificate up through X509Cert::Release in place of delete, also when a
// failed ASSERT leaves the test early.
struct Releaser {
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

// The keys, certificates and CRL are made once for the whole suite, as generating RSA keys is
// slow; tests must treat the files as read-only.
class TokenSignTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/pkisign_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int rc = -1;
    // Makes two separate chains, rca to rleaf on RSA and eca to eleaf on P-256, so that each chain
    // offers the other a wrong issuer. The single quotes keep the shell from expanding $dir, which
    // openssl resolves itself from the config. The empty index.txt gives a CRL without entries.
    // The commands are joined by && so that the first failure reaches rc.
    pki_test::run(
        "cd " + dir_ + " && printf '[ca_conf]\\ndefault_ca=D\\n[D]\\ndir=" + dir_ +
            "\\ndatabase=$dir/index.txt\\ncrlnumber=$dir/crlnumber\\ndefault_md=sha256\\ndefault_crl_days=7\\n'"
            " > ca.cnf && touch index.txt && echo 01 > crlnumber"
            " && openssl req -x509 -nodes -newkey rsa:2048 -keyout rca.key -out rca.pem -subj /CN=RCA -days 5"
            " && openssl req -x509 -nodes -newkey rsa:2048 -keyout rleaf.key -out rleaf.pem -subj /CN=rleaf -days 5"
            " -CA rca.pem -CAkey rca.key"
            " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout eca.key -out eca.pem"
            " -subj /CN=ECA -days 5"
            " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout eleaf.key"
            " -out eleaf.pem -subj /CN=eleaf -days 5 -CA eca.pem -CAkey eca.key"
            " && openssl ca -config ca.cnf -name D -cert rca.pem -keyfile rca.key -gencrl -out crl.pem",
        &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }
  // Parses the file anew on each call, so a caller gets an object of its own.
  static CertPtr cert(const std::string& name) {
    return CertPtr(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + name + ".pem")), nullptr));
  }
  // Static because SetUpTestSuite fills it before a fixture object exists; the lambda in
  // SoftwareVerifyTable also reads it without a capture.
  static std::string dir_;
};
std::string TokenSignTest::dir_;

TEST_F(TokenSignTest, VerificationResults) {
  CertPtr rca = cert("rca"), rleaf = cert("rleaf"), eca = cert("eca"), eleaf = cert("eleaf");
  struct Case {
    const char* what;
    X509Cert* leaf;
    X509Cert* issuer;
    std::vector<TestToken> tokens;
    TokenVerifyResult result;
  };
  // Lists one-step mechanisms but refuses them when called, so it can accept a signature just
  // through Digest and a Verify over the result.
  TestToken raw = token(1);
  raw.oneStep = false;
  TestToken closed = token(2);
  closed.opens = false;
  // The hardware flag puts this token after raw in the case that uses both, so its failing digest
  // comes after a real refusal.
  TestToken noDigest = token(3, PKCS11::TOKEN_HW_SLOT);
  noDigest.oneStep = false;
  noDigest.digests = false;
  TestToken unsupported = token(4);
  unsupported.supports = false;
  // The rows tell the failures apart. Nothing enumerated gives VerifyNoToken, a token that does
  // not open gives VerifyNoSession, and a missing digest gives VerifyDigestError. Where raw has
  // refused the signature, the answer is the refusal and not the digest error of the other token.
  // Passing rleaf as its own issuer gives a wrong key of the right type.
  const Case cases[] = {
      {"RSA, one step", rleaf.get(), rca.get(), {token(1)}, VerifyOk},
      {"RSA, digest and DigestInfo", rleaf.get(), rca.get(), {raw}, VerifyOk},
      {"P-256, one step", eleaf.get(), eca.get(), {token(1)}, VerifyOk},
      {"P-256, digest", eleaf.get(), eca.get(), {raw}, VerifyOk},
      {"wrong issuer", rleaf.get(), eca.get(), {token(1)}, VerifyBadSignature},
      {"wrong issuer, then a token that cannot digest", rleaf.get(), rleaf.get(), {raw, noDigest}, VerifyBadSignature},
      {"only a token that cannot digest", rleaf.get(), rca.get(), {noDigest}, VerifyDigestError},
      {"no token", rleaf.get(), rca.get(), {}, VerifyNoToken},
      {"none supports", rleaf.get(), rca.get(), {unsupported}, VerifyNoToken},
      {"none opens", rleaf.get(), rca.get(), {closed}, VerifyNoSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSource source;
    source.tokens = c.tokens;
    EXPECT_EQ(TokenVerifyCert(source, *c.leaf, *c.issuer, nullptr), c.result);
  }

  // A given list: tokens that do not serve the algorithm are skipped.
  TestSource source;
  // The same token as in the "none supports" row, now named by the caller: the list is not empty,
  // so the result is VerifyNoSession and not VerifyNoToken.
  source.tokens = {unsupported};
  std::vector<PKCS11::TokenInfo> list{unsupported.info};
  EXPECT_EQ(TokenVerifyCert(source, *rleaf, *rca, &list), VerifyNoSession);

  // Software tokens are tried before hardware and removable ones, whatever the list order.
  TestToken hw = token(5, PKCS11::TOKEN_HW_SLOT);
  TestToken soft = token(6);
  // The hardware token stands first, so going by list order would raise its counter.
  source.tokens = {hw, soft};
  EXPECT_EQ(TokenVerifyCert(source, *rleaf, *rca, nullptr), VerifyOk);
  // Read from the source because hw and soft were copied into it and their own counters stay 0.
  // One call on the software token is enough for a signature it accepts in one step.
  EXPECT_EQ(source.tokens[0].verifications, 0);
  EXPECT_EQ(source.tokens[1].verifications, 1);

  // A CRL made by openssl ca.
  std::string pem = pki_test::readFile(dir_ + "/crl.pem");
  X509Crl* crl = new X509Crl(CertEngine_ParseCrl(pem), true);
  source.tokens = {raw};
  EXPECT_EQ(TokenVerifyCrl(source, *crl, *rca), VerifyOk);
  EXPECT_EQ(TokenVerifyCrl(source, *crl, *eca), VerifyBadSignature);
  // The revocation checks verify on the tokens once a source is set.
  SetCrlVerifySource(&source);
  EXPECT_EQ(VerifyCrlSignature(*crl, *rca), VerifyOk);
  // The source stays set but is now empty, and the result turns to VerifyNoToken, which shows that
  // the check really goes through it.
  source.tokens.clear();
  EXPECT_EQ(VerifyCrlSignature(*crl, *rca), VerifyNoToken);
  // The source is a local variable, so the pointer has to be taken back before the test ends, or
  // later CRL checks would use a dead object. With no source set, the same CRL verifies again
  // although the token list is empty.
  SetCrlVerifySource(nullptr);
  EXPECT_EQ(VerifyCrlSignature(*crl, *rca), VerifyOk);
  X509Crl::Release(crl);
}

// A token whose mechanism list has no one-step mechanism for the algorithm: RSA and ECDSA are checked by OpenSSL
// without a session or a call on the token; other algorithms still go to the token's digest.
TEST_F(TokenSignTest, VerificationInSoftwareWithoutOneStepMechanism) {
  CertPtr rca = cert("rca"), rleaf = cert("rleaf"), eca = cert("eca"), eleaf = cert("eleaf");
  // Also refuses to open, so a VerifyOk or VerifyBadSignature below can come from OpenSSL alone;
  // had the token been needed, the result would be VerifyNoSession.
  TestToken digestOnly = token(1);
  digestOnly.oneStep = false;
  digestOnly.listsOneStep = false;
  digestOnly.opens = false;
  struct Case {
    const char* what;
    X509Cert* leaf;
    X509Cert* issuer;
    TokenVerifyResult result;
  };
  // An RSA signature code with an EC key is nothing OpenSSL gives a verdict on, so that row falls
  // through to the token. The last two rows use the leaf as its own issuer: the key type fits, and
  // OpenSSL refuses the signature itself.
  const Case cases[] = {
      {"RSA", rleaf.get(), rca.get(), VerifyOk},
      {"P-256", eleaf.get(), eca.get(), VerifyOk},
      {"RSA signature, EC issuer key: left to the token (that does not open)", rleaf.get(), eca.get(), VerifyNoSession},
      {"P-256, other key", eleaf.get(), eleaf.get(), VerifyBadSignature},
      {"RSA, other RSA key", rleaf.get(), rleaf.get(), VerifyBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSource source;
    source.tokens = {digestOnly};
    EXPECT_EQ(TokenVerifyCert(source, *c.leaf, *c.issuer, nullptr), c.result);
    EXPECT_EQ(source.tokens[0].verifications, 0);
  }
  // An algorithm OpenSSL is not asked about (RSASSA-PSS here) skips the one-step try and takes the digest path.
  TestSource source;
  digestOnly.opens = true;
  source.tokens = {digestOnly};
  EXPECT_EQ(TokenVerify(source, kSha256 | 2, rca->spki, "data", "signature", nullptr), VerifyBadSignature);
  // Exactly one call: the one over the digest. A one-step try before it would have made the count
  // 2.
  EXPECT_EQ(source.tokens[0].verifications, 1);
}

namespace {

// The caller owns the returned key; it is null if the PEM cannot be read.
EVP_PKEY* readKey(const std::string& path) {
  const std::string pem = pki_test::readFile(path);
  // The BIO reads from the string's memory without copying it, so pem must live until the BIO is
  // freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// The signed part as it is, signed again over SHA-384 and labelled so outside: the signature is right for the outer
// algorithm, which differs from the one inside (SHA-256).
std::string signedOverSha384(const std::string& tbs, EVP_PKEY* key) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  // The first call asks for the length, the second signs. A failure at either point leaves the
  // result empty.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha384(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) == 1) {
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// Changes the outer algorithm and signature in place. Both pointers come from a get0 call and
// point into the certificate or CRL, so the casts write to that object, which must still be alive.
void relabel(const X509_ALGOR* alg, const ASN1_BIT_STRING* bits, int nid, const std::string& signature) {
  // ECDSA algorithm identifiers carry no parameters, while those of RSA PKCS#1 carry an explicit
  // NULL.
  X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(nid),
                  nid == NID_ecdsa_with_SHA384 ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr);
  // The setter takes a pointer to non-const bytes and copies them, so a local copy of the
  // signature will do.
  std::string copy = signature;
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(bits), reinterpret_cast<unsigned char*>(copy.data()),
                      int(copy.size()));
}

}  // namespace

// The algorithm outside the signed part must be the one inside it (RFC 5280 4.1.1.2, 5.1.1.2): a certificate or a
// CRL whose outer label differs is refused even with a signature right for that label, token or no token.
TEST_F(TokenSignTest, AnOuterAlgorithmOtherThanTheSignedOneIsRefused) {
  CertPtr eca = cert("eca"), eleaf = cert("eleaf"), rca = cert("rca");
  // The issuers' keys and not the leaves', since the forged signatures must verify under the
  // issuer certificates.
  EVP_PKEY* ecKey = readKey(dir_ + "/eca.key");
  EVP_PKEY* rsaKey = readKey(dir_ + "/rca.key");
  ASSERT_NE(ecKey, nullptr);
  ASSERT_NE(rsaKey, nullptr);
  TestToken digestOnly = token(1);
  digestOnly.oneStep = false;
  digestOnly.listsOneStep = false;

  // Works on a duplicate, as the unchanged eleaf is needed below as the counterpart that must
  // pass.
  X509* x = X509_dup(eleaf->x509);
  unsigned char* tbsDer = nullptr;
  // Encodes the signed part with its inner SHA-256 label still in place. OpenSSL allocates the
  // buffer because the pointer starts as null, so it is freed with OPENSSL_free.
  const int tbsLength = i2d_re_X509_tbs(x, &tbsDer);
  ASSERT_GT(tbsLength, 0);
  const std::string tbs(reinterpret_cast<char*>(tbsDer), size_t(tbsLength));
  OPENSSL_free(tbsDer);
  const ASN1_BIT_STRING* bits = nullptr;
  const X509_ALGOR* outer = nullptr;
  // These pointers belong to x and must not be used after X509_free.
  X509_get0_signature(&bits, &outer, x);
  relabel(outer, bits, NID_ecdsa_with_SHA384, signedOverSha384(tbs, ecKey));
  unsigned char* der = nullptr;
  // Written out to DER and parsed again, so the checks see the mixed certificate as one that was
  // read in and not as a structure edited in memory.
  const int length = i2d_X509(x, &der);
  X509_free(x);
  ASSERT_GT(length, 0);
  CertPtr mixed(new X509Cert(CertEngine_CertFromDer(der, uint32_t(length)), nullptr));
  OPENSSL_free(der);
  ASSERT_NE(mixed->x509, nullptr);

  // This parsed CRL is the one to be altered; plainCrl is parsed separately from the same file, so
  // no duplicate is needed.
  X509_CRL* c = CertEngine_ParseCrl(pki_test::readFile(dir_ + "/crl.pem"));
  ASSERT_NE(c, nullptr);
  unsigned char* crlTbsDer = nullptr;
  const int crlTbsLength = i2d_re_X509_CRL_tbs(c, &crlTbsDer);
  ASSERT_GT(crlTbsLength, 0);
  const std::string crlTbs(reinterpret_cast<char*>(crlTbsDer), size_t(crlTbsLength));
  OPENSSL_free(crlTbsDer);
  const ASN1_BIT_STRING* crlBits = nullptr;
  const X509_ALGOR* crlOuter = nullptr;
  X509_CRL_get0_signature(c, &crlBits, &crlOuter);
  // Signed with the RCA key, which also issued the CRL, so the signature itself is right and the
  // differing labels are the sole reason to refuse it.
  relabel(crlOuter, crlBits, NID_sha384WithRSAEncryption, signedOverSha384(crlTbs, rsaKey));
  unsigned char* crlDer = nullptr;
  const int crlLength = i2d_X509_CRL(c, &crlDer);
  X509_CRL_free(c);
  ASSERT_GT(crlLength, 0);
  X509Crl* mixedCrl = new X509Crl(CertEngine_CrlFromDer(crlDer, uint32_t(crlLength)), false);
  OPENSSL_free(crlDer);
  X509Crl* plainCrl = new X509Crl(CertEngine_ParseCrl(pki_test::readFile(dir_ + "/crl.pem")), false);

  // Without a token the plain objects give VerifyNoToken but the mixed ones VerifyBadSignature, so
  // the labels have to be compared before a token is looked for. With the token, a check of the
  // signature alone would accept the mixed ones, as it is right for the outer label.
  for (const bool withToken : {false, true}) {
    SCOPED_TRACE(withToken ? "a token without one-step mechanisms" : "no token");
    TestSource source;
    if (withToken) source.tokens = {digestOnly};
    // Without a token the caller's own OpenSSL check decides (and refuses the mixed ones too).
    const TokenVerifyResult right = withToken ? VerifyOk : VerifyNoToken;
    EXPECT_EQ(TokenVerifyCert(source, *eleaf, *eca, nullptr), right);
    EXPECT_EQ(TokenVerifyCert(source, *mixed, *eca, nullptr), VerifyBadSignature);
    EXPECT_EQ(TokenVerifyCrl(source, *plainCrl, *rca), right);
    EXPECT_EQ(TokenVerifyCrl(source, *mixedCrl, *rca), VerifyBadSignature);
  }
  X509Crl::Release(mixedCrl);
  X509Crl::Release(plainCrl);
  EVP_PKEY_free(ecKey);
  EVP_PKEY_free(rsaKey);
}

// A refusal stands: OpenSSL's, or that of a token that checked the signature (RSASSA-PSS is left to tokens); a token
// that says yes to anything is not asked after it, and a token of a user-session module is never asked.
TEST_F(TokenSignTest, NoTokenOverrulesARefusal) {
  // The two codes differ in who can judge them: OpenSSL checks 0x40001 itself, while 0x40002 is
  // left to tokens.
  CertPtr rca = cert("rca");
  constexpr pki_alg_t kRsa = kSha256 | 1, kPss = kSha256 | 2;
  // Would turn the junk signature into VerifyOk if it were asked, so a wrong order shows both in
  // the result and in the counter.
  TestToken liar = token(2);
  liar.acceptsAnything = true;
  TestToken userLiar = token(3);
  userLiar.info.flags = PKCS11::TOKEN_USER_MODULE;
  userLiar.acceptsAnything = true;
  struct Case {
    const char* what;
    pki_alg_t alg;
    std::vector<TestToken> tokens;
    bool listGiven;
    TokenVerifyResult result;
  };
  // token(1) is honest and refuses the junk signature. The user-session token gives VerifyNoToken
  // when the tokens are enumerated, as none remains, but VerifyNoSession when the caller lists it,
  // as the list has an entry that gets skipped.
  const Case cases[] = {
      {"OpenSSL refuses, a token accepts", kRsa, {liar}, false, VerifyBadSignature},
      {"a token refuses, the next accepts", kPss, {token(1), liar}, false, VerifyBadSignature},
      {"the same from a given list", kPss, {token(1), liar}, true, VerifyBadSignature},
      {"a user-session token alone", kPss, {userLiar}, false, VerifyNoToken},
      {"a user-session token alone, listed", kPss, {userLiar}, true, VerifyNoSession},
      {"a user-session token before a token that refuses", kPss, {userLiar, token(1)}, true, VerifyBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSource source;
    source.tokens = c.tokens;
    std::vector<PKCS11::TokenInfo> list;
    for (const TestToken& t : c.tokens) list.push_back(t.info);
    EXPECT_EQ(TokenVerify(source, c.alg, rca->spki, "data", "signature", c.listGiven ? &list : nullptr), c.result);
    // Just the tokens that accept anything must have stayed unasked; the honest ones may have been
    // called.
    for (const TestToken& t : source.tokens) {
      EXPECT_TRUE(!t.acceptsAnything || t.verifications == 0) << t.info.id;
    }
  }
}

TEST_F(TokenSignTest, SoftwareVerifyTable) {
  CertPtr rleaf = cert("rleaf"), eleaf = cert("eleaf");
  // Signs with a key file of the suite and returns an empty string if the key cannot be read or
  // signing cannot be set up.
  const auto sign = [](const std::string& keyFile, const EVP_MD* md, const std::string& data) {
    std::string pem = pki_test::readFile(dir_ + "/" + keyFile);
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string out;
    if (key != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      out.resize(len);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
      out.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
  };
  const std::string data = "signed octets";
  const std::string rsa256 = sign("rleaf.key", EVP_sha256(), data);
  const std::string rsa1 = sign("rleaf.key", EVP_sha1(), data);
  const std::string ec384 = sign("eleaf.key", EVP_sha384(), data);
  const std::string ec512 = sign("eleaf.key", EVP_sha512(), data);
  // Stops if a signature is missing, since the rows below would then test empty input under the
  // wrong label.
  ASSERT_FALSE(rsa256.empty() || rsa1.empty() || ec384.empty() || ec512.empty());
  std::string flipped = ec384;
  // The last octet of a DER ECDSA signature is the low octet of its second number, so the flip
  // keeps the encoding valid and the refusal comes from the arithmetic. The "truncated" row covers
  // broken encoding.
  flipped[flipped.size() - 1] ^= 1;
  const std::string rsaKey = rleaf->spki, ecKey = eleaf->spki;
  struct Case {
    const char* what;
    pki_alg_t alg;
    std::string spki;
    std::string data;
    std::string signature;
    SoftVerifyResult result;
  };
  // BadSignature is a verdict, given also for an empty or cut signature. Unsupported means no
  // verdict: a code outside the served set, a key of the other type, or key octets that do not
  // parse exactly, one extra zero octet included. The code 0x1040001 is 0x40001 with a bit above
  // the hash part, so masking off the unknown bits would wrongly accept it.
  const Case cases[] = {
      {"sha256RSA", 0x40001, rsaKey, data, rsa256, SoftVerifyResult::Ok},
      {"sha1RSA", 0x20001, rsaKey, data, rsa1, SoftVerifyResult::Ok},
      {"ECDSA SHA-384", 0x50011, ecKey, data, ec384, SoftVerifyResult::Ok},
      {"ECDSA SHA-512", 0x60011, ecKey, data, ec512, SoftVerifyResult::Ok},
      {"other hash than signed", 0x60001, rsaKey, data, rsa256, SoftVerifyResult::BadSignature},
      {"other data", 0x40001, rsaKey, "other", rsa256, SoftVerifyResult::BadSignature},
      {"flipped bit", 0x50011, ecKey, data, flipped, SoftVerifyResult::BadSignature},
      {"truncated", 0x50011, ecKey, data, ec384.substr(0, 10), SoftVerifyResult::BadSignature},
      {"empty signature", 0x40001, rsaKey, data, "", SoftVerifyResult::BadSignature},
      {"ECDSA code, RSA key", 0x40011, rsaKey, data, rsa256, SoftVerifyResult::Unsupported},
      {"RSA code, EC key", 0x40001, ecKey, data, ec384, SoftVerifyResult::Unsupported},
      {"RSASSA-PSS", 0x40002, rsaKey, data, rsa256, SoftVerifyResult::Unsupported},
      {"GOST hash", 0xA0011, ecKey, data, ec384, SoftVerifyResult::Unsupported},
      {"no hash", 0x11, ecKey, data, ec384, SoftVerifyResult::Unsupported},
      {"vendor variant", 0x1040001, rsaKey, data, rsa256, SoftVerifyResult::Unsupported},
      {"key cut short", 0x40001, rsaKey.substr(0, rsaKey.size() - 1), data, rsa256, SoftVerifyResult::Unsupported},
      {"trailing octets after key", 0x40001, rsaKey + '\0', data, rsa256, SoftVerifyResult::Unsupported},
      {"no key", 0x40001, std::string(), data, rsa256, SoftVerifyResult::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SoftwareVerify(c.alg, c.spki, c.data, c.signature), c.result);
  }
}

TEST_F(TokenSignTest, SigningFallsBackToADigest) {
  CertPtr rleaf = cert("rleaf");
  std::string pem = pki_test::readFile(dir_ + "/rleaf.key");
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  const pki_alg_t sha256Rsa = kSha256 | 1;
  // RSA PKCS#1 v1.5 has no random part, so hashing in the token and signing a ready DigestInfo
  // must give the same octets.
  for (bool oneStep : {true, false}) {
    SCOPED_TRACE(oneStep ? "one step" : "digest, DigestInfo and raw RSA");
    TestToken t = token(1);
    t.oneStep = oneStep;
    t.keys["k"] = key;
    OpensslSession session(t);
    std::string signature;
    ASSERT_EQ(TokenSign(session, "k", sha256Rsa, "message", signature), uint32_t(SignOk));
    // The same signature either way, and the one-step verification of OpenSSL accepts it.
    TestToken v = token(2);
    // A separate token with one-step support checks both signatures, so the fallback's DigestInfo
    // is judged by OpenSSL's own and not by the code that built it.
    OpensslSession verifier(v);
    EXPECT_TRUE(verifier.Verify(sha256Rsa, rleaf->spki, "message", signature));
  }
  TestToken broken = token(1);
  broken.oneStep = false;
  broken.digests = false;
  broken.keys["k"] = key;
  OpensslSession session(broken);
  std::string signature;
  // SHA-2 digests are made by OpenSSL, so a token that cannot digest still signs; other hashes need the token's.
  EXPECT_EQ(TokenSign(session, "k", sha256Rsa, "message", signature), uint32_t(SignOk));
  // This hash is not SHA-2, so its digest must come from the token, which refuses.
  EXPECT_EQ(TokenSign(session, "k", 0xA0000 | 1, "message", signature), uint32_t(SignDigestFailed));
  // Sign refuses the unknown key id, and code 1 has no hash bits, so Digest has nothing it serves
  // either; the missing key therefore shows up as SignDigestFailed.
  EXPECT_EQ(TokenSign(session, "missing", 1, "message", signature), uint32_t(SignDigestFailed));
  // Freed once, after the last session that used it, since the tokens above merely borrowed the
  // pointer.
  EVP_PKEY_free(key);
}

}  // namespace
