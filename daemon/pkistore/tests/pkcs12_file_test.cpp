// PKCS#12 files of openssl pkcs12 read back, and files we write read by openssl.
#include <pkistore/cert_engine.h>
#include <pkistore/pkcs12_file.h>
#include <pkistore/pkcs12_gost_mac.h>

#include "pki_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <iterator>
#include <utility>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace {

using namespace CM;
using pki_test::readFile;
using pki_test::runWithErrors;

// The result is 0 when the command succeeded: for steps joined by && that means all of them did,
// and for a pipeline it is the status of its last command. Output is discarded, so tests that must
// look at openssl's messages use runWithErrors instead.
int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Certificates that come back from a reader are other X509 objects than those the test parsed
// itself, so the tests compare their encodings rather than the pointers.
std::string derOf(X509* cert) {
  std::string der;
  CertEngine_CertDer(cert, der);
  return der;
}

// Leaves the vector empty as well as its certificates freed, so that the same vector can go to the
// next read and be checked with empty() afterwards.
void freeCerts(std::vector<X509*>& certs) {
  for (X509* x : certs) {
    CertEngine_FreeCert(x);
  }
  certs.clear();
}

// One temporary directory serves the whole suite, because generating RSA keys for each test would
// be slow. The files made in the setup are only read by the tests; a test that needs more writes
// its own (out.p12, iter.p12, gout.p12) next to them.
class Pkcs12Files : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pkcs12_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    gost_ = sh("openssl engine gost -t | grep -q available") == 0;
    // The steps depend on each other in this order: the CA signs the leaf, and the leaf and its
    // key go into the PKCS#12 files. rsa.p12 and slow.p12 also carry the CA certificate and differ
    // in the iteration count; empty.p12 has the leaf alone under an empty password. leaf.p8 is the
    // same key as unencrypted PKCS#8 DER, the form that the export test hands over.
    ASSERT_EQ(sh("cd " + dir_ +
                 " && openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.pem -subj /CN=ca -days 5"
                 " && openssl req -x509 -nodes -newkey rsa:2048 -keyout leaf.key -out leaf.pem -subj '/O=x/CN=leaf'"
                 " -days 5 -CA ca.pem -CAkey ca.key"
                 " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -passout pass:secret"
                 " -out rsa.p12"
                 " && openssl pkcs12 -export -iter 600000 -inkey leaf.key -in leaf.pem -certfile ca.pem"
                 " -passout pass:secret -out slow.p12"
                 " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -passout pass: -out empty.p12"
                 " && openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8"),
              0);
    if (gost_) {
      // An engine that loads but cannot make these files also clears gost_, so the GOST tests are
      // skipped then and the rest of the suite still runs.
      gost_ = sh("cd " + dir_ +
                 " && openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout g.key"
                 " -out g.pem -subj /CN=g -days 2 && openssl pkcs12 -engine gost -export -macalg md_gost12_512"
                 " -inkey g.key -in g.pem -passout pass:secret -out gost.p12") == 0;
    }
  }
  static void TearDownTestSuite() { sh("rm -rf " + dir_); }

  // The caller owns the certificate and releases it with CertEngine_FreeCert.
  static X509* pemCert(const std::string& name) { return CertEngine_ParseCert(readFile(dir_ + "/" + name)); }

  static std::string dir_;
  // Tests that need the engine check this first; it is set once in the suite's setup, before the
  // first test runs.
  static bool gost_;
};
std::string Pkcs12Files::dir_;
bool Pkcs12Files::gost_ = false;

TEST_F(Pkcs12Files, OpensslFilesReadWithTheirPasswords) {
  // chain counts the certificates besides the one that belongs to the key: 1 for rsa.p12, which
  // holds the leaf and the CA, and 0 for empty.p12, which holds the leaf alone. A failed read must
  // give no chain at all. slow.p12 shows that 600000 iterations still lie within what the reader
  // accepts.
  struct Case {
    const char* file;
    const char* password;
    uint32_t result;
    size_t chain;
  } cases[] = {
      {"rsa.p12", "secret", PKCS12_READ_OK, 1},          {"rsa.p12", "wrong", PKCS12_READ_WRONG_PASSWORD, 0},
      {"rsa.p12", "", PKCS12_READ_WRONG_PASSWORD, 0},    {"empty.p12", "", PKCS12_READ_OK, 0},
      {"leaf.pem", "secret", PKCS12_READ_UNREADABLE, 0}, {"slow.p12", "secret", PKCS12_READ_OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.password);
    std::string data = readFile(dir_ + "/" + c.file);
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(data.data(), data.size(), c.password, &cert, &key, chain), c.result);
    EXPECT_EQ(chain.size(), c.chain);
    if (c.result == PKCS12_READ_OK) {
      ASSERT_NE(cert, nullptr);
      ASSERT_NE(key, nullptr);
      // Shows that the reader chose the leaf and not the CA, which is in the same file: only the
      // leaf's public key fits this private key.
      EXPECT_EQ(X509_check_private_key(cert, key), 1);
      CertInfo ci;
      CertEngine_ReadCertInfo(cert, ci);
      // The name given to openssl as /O=x/CN=leaf comes out with commas and in the same order.
      EXPECT_EQ(ci.subject, "O=x,CN=leaf");
    }
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(key);
    for (X509* x : chain) {
      CertEngine_FreeCert(x);
    }
    // This check takes no password, so a file read with the wrong one still counts as PKCS#12. In
    // this table only leaf.pem, which is PEM text, does not.
    EXPECT_EQ(CertEngine_IsPkcs12(data.data(), data.size()), c.result != PKCS12_READ_UNREADABLE);
  }
}

TEST_F(Pkcs12Files, GostMacVerifiesWithTheRightPasswordOnly) {
  if (!gost_) {
    GTEST_SKIP() << "no GOST engine";
  }
  std::string data = readFile(dir_ + "/gost.p12");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  // d2i_PKCS12 moves the pointer past what it parsed, which is why it gets p, a separate variable,
  // and not the start of the data.
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(data.size()));
  ASSERT_NE(p12, nullptr);
  EXPECT_TRUE(CertEngine_VerifyPkcs12Mac(p12, "secret"));
  // The password differs from the right one in the case of one letter only. The next check passes
  // no password at all, which must not verify either.
  EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, "Secret"));
  EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, nullptr));
  PKCS12_free(p12);
}

TEST_F(Pkcs12Files, HugeMacIterationCountIsRefusedAtOnce) {
  std::string data = readFile(dir_ + "/rsa.p12");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(data.size()));
  ASSERT_NE(p12, nullptr);
  const ASN1_INTEGER* iter = nullptr;
  // get0 returns a pointer into p12, not a copy. Writing through it below therefore changes p12
  // itself, which both the re-encoded file and the direct MAC check then see.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  ASSERT_NE(iter, nullptr);
  // 2^31 is one more than a signed 32-bit int can hold, 0 is no valid count, and the last is the
  // first value above the limit.
  for (uint64_t count : {uint64_t(1) << 31, uint64_t(0), kPkcs12MaxIterations + 1}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(ASN1_INTEGER_set_uint64(const_cast<ASN1_INTEGER*>(iter), count), 1);
    // With a null pointer i2d_PKCS12 allocates the buffer itself, so der must start as null in
    // each round and is released with OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    ASSERT_GT(n, 0);
    std::string crafted(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    auto start = std::chrono::steady_clock::now();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    // The changed count no longer fits the stored MAC, so a reader that went on to compute it
    // would report a wrong password. PKCS12_READ_UNREADABLE shows that the count itself was
    // refused.
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(crafted.data(), crafted.size(), "secret", &cert, &key, chain),
              PKCS12_READ_UNREADABLE);
    EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, "secret"));
    // The bound covers the reader and the direct MAC check together. It is generous for a slow
    // machine, yet far below the time that 2^31 iterations would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(cert, nullptr);
  }
  PKCS12_free(p12);
}

TEST_F(Pkcs12Files, ExportReadsBackWithOpenssl) {
  X509* leaf = pemCert("leaf.pem");
  X509* ca = pemCert("ca.pem");
  ASSERT_TRUE(leaf && ca);
  std::string key = readFile(dir_ + "/leaf.p8");
  struct Case {
    const char* what;
    std::string key;
    const char* password;
    uint32_t result;
  } cases[] = {
      {"with key", key, "pw", PKCS12_EXPORT_WITH_KEY},
      {"without key", "", "pw", PKCS12_EXPORT_WITHOUT_KEY},
      {"without key, empty password", "", "", PKCS12_EXPORT_WITHOUT_KEY},
      {"unreadable key", "junk", "pw", PKCS12_EXPORT_BAD_KEY},
      {"key under empty password", key, "", PKCS12_EXPORT_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker that the failing cases must leave as it is: a failed export does not touch the
    // caller's string.
    std::string out = "unchanged";
    EXPECT_EQ(CertEngine_ExportPkcs12({leaf, ca}, c.key, c.password, out), c.result);
    // Relies on the numbering of the results: the failures used here are greater than
    // PKCS12_EXPORT_WITHOUT_KEY, and PKCS12_EXPORT_WITH_KEY is not.
    if (c.result > PKCS12_EXPORT_WITHOUT_KEY) {
      EXPECT_EQ(out, "unchanged");
      continue;
    }
    writeFile(dir_ + "/out.p12", out);
    // openssl checks the MAC and opens the contents under the password, so status 0 means that
    // another implementation accepts the file, not just our own reader.
    EXPECT_EQ(sh("openssl pkcs12 -in " + dir_ + "/out.p12 -passin pass:" + c.password + " -info -noout"), 0);
    X509* cert = nullptr;
    EVP_PKEY* k = nullptr;
    std::vector<X509*> chain;
    ASSERT_EQ(CertEngine_ReadPkcs12Plain(out.data(), out.size(), c.password, &cert, &k, chain), PKCS12_READ_OK);
    // With a key the leaf comes back in cert, and the CA alone is in the chain. Without one there
    // is nothing to match a certificate to, so the leaf and the CA are both in the chain.
    ASSERT_EQ(chain.size(), c.result == PKCS12_EXPORT_WITH_KEY ? 1u : 2u);
    EXPECT_EQ(k != nullptr, c.result == PKCS12_EXPORT_WITH_KEY);
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(k);
    for (X509* x : chain) {
      CertEngine_FreeCert(x);
    }
  }
  std::string out;
  // With no certificates there is nothing to export, and this fails even though the password is
  // good and no key was given.
  EXPECT_EQ(CertEngine_ExportPkcs12({}, "", "pw", out), PKCS12_EXPORT_FAILED);
  CertEngine_FreeCert(leaf);
  CertEngine_FreeCert(ca);
}

}  // namespace

namespace {

// The safes packed into the file, a MAC under "pw" over them, and the file's DER; empty when a step fails.
std::string packedUnderPw(PKCS12* p12, STACK_OF(PKCS7) * safes) {
  std::string out;
  // The safes have to be packed first, since the MAC is computed over the packed contents. The -1
  // lets OpenSSL measure the password, the null salt makes it generate one, and the null digest
  // selects its default.
  if (PKCS12_pack_authsafes(p12, safes) != 1 || PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 1, nullptr) != 1) return out;
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  if (n > 0) out.assign(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

// Sets the PBKDF2 count of every PBES2-encrypted safe of a PFX, each safe repeated to copies in all, and renews its
// MAC (one iteration).
std::string withSafeIterations(const std::string& pfx, uint64_t count, int copies = 1) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(pfx.size()));
  // When the file does not parse, safes stays null, both loops below do nothing and the result is
  // an empty string.
  STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
  // n is taken before copies are added. They go to the end of the same stack, so a loop that
  // looked at the current size would reach the copies and duplicate them again.
  for (int i = 0, n = safes ? sk_PKCS7_num(safes) : 0; i < n; ++i) {
    // c starts at 1 because the original counts as one of the copies: with copies = 4, three
    // duplicates are pushed for each encrypted safe.
    for (int c = 1; OBJ_obj2nid(sk_PKCS7_value(safes, i)->type) == NID_pkcs7_encrypted && c < copies; ++c) {
      sk_PKCS7_push(safes, PKCS7_dup(sk_PKCS7_value(safes, i)));
    }
  }
  int changed = 0;
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted) {
      continue;
    }
    // The count lies two levels down: the safe's algorithm holds an encoded PBE2PARAM, and the key
    // function in it holds an encoded PBKDF2PARAM. Both must be decoded to get at it.
    X509_ALGOR* alg = p7->d.encrypted->enc_data->algorithm;
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (pbe2 == nullptr) {
      continue;
    }
    auto* kdf =
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    // The contents are not encrypted again, so a changed count no longer yields their key. Only
    // the count the file was made with, 2048 in the test below, leaves a file that can be read.
    ASN1_INTEGER_set_uint64(kdf->iter, count);
    // Packing goes from the inside out: the new PBKDF2 parameters must be in pbe2 before pbe2
    // itself is encoded into the safe's algorithm.
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    ++changed;
  }
  // If no safe was changed the result is empty, so that a test stops at its check for that instead
  // of passing with an untouched file.
  std::string out = changed > 0 ? packedUnderPw(p12, safes) : std::string();
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return out;
}

// Key-derivation counts out of range in the encrypted contents make the file unreadable at once, even with a MAC
// that verifies; so do safes whose counts, each within range, add up past the work of one file.
TEST_F(Pkcs12Files, BadEncryptionIterationCountIsRefused) {
  ASSERT_EQ(sh("cd " + dir_ + " && openssl pkcs12 -export -iter 2048 -inkey leaf.key -in leaf.pem -passout pass:pw" +
               " -out iter.p12"),
            0);
  const std::string original = readFile(dir_ + "/iter.p12");
  struct Case {
    // The last row goes just over the total in three safes. Integer division rounds down, so three
    // times (limit / 3 + 1) always exceeds the limit: were it 100, each safe would ask for 34 and
    // the three together for 102.
    uint64_t count;
    int copies;
    bool reads;
  } cases[] = {
      {uint64_t(1) << 31, 1, false}, {kPkcs12MaxIterations + 1, 1, false}, {uint64_t(2048), 1, true},
      {uint64_t(2048), 4, true},     {kPkcs12MaxWork / 3 + 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x" + std::to_string(c.copies));
    std::string crafted = withSafeIterations(original, c.count, c.copies);
    ASSERT_FALSE(crafted.empty());
    const uint32_t want = c.reads ? PKCS12_READ_OK : PKCS12_READ_UNREADABLE;
    auto start = std::chrono::steady_clock::now();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(crafted.data(), crafted.size(), "pw", &cert, &key, chain), want);
    EXPECT_EQ(cert != nullptr && key != nullptr, c.reads);
    // The encrypted safe holds the leaf certificate, so each copy adds the same certificate once
    // more. One of them comes back in cert and the rest form the chain: 3 of them for 4 copies.
    EXPECT_EQ(chain.size(), c.reads ? size_t(c.copies - 1) : 0u);
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(key);
    freeCerts(chain);
    std::vector<KeyedCert> keyed;
    std::vector<X509*> others;
    EXPECT_EQ(CertEngine_ReadPkcs12(crafted.data(), crafted.size(), "pw", &keyed, others), want);
    // This reader puts a certificate either with its key or among the others, so the two lists
    // together account for all the copies: 4 for 4 copies.
    EXPECT_EQ(keyed.size() + others.size(), c.reads ? size_t(c.copies) : 0u);
    CertEngine_FreeKeyedCerts(keyed);
    freeCerts(others);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// The leaf and its key under "pw" with scrypt wrapping the key alone or the whole safe. The contents are encrypted
// with N, r and p = 1 and then labelled with the given p, so that a costly label costs nothing to make.
std::string scryptPfx(X509* cert, EVP_PKEY* key, bool wholeSafe, uint64_t p) {
  // salt and iv are static so that the lambda below can use them without a capture. They are also
  // the same for both parameter sets, which makes the two sets equal when p is 1.
  static const unsigned char salt[16] = {7};
  static unsigned char iv[16] = {9};
  const auto scrypt = [](uint64_t par) {
    // N = 16384 and r = 8 need about 128 * 16384 * 8 bytes, or 16 MiB, whatever p is; p multiplies
    // the time.
    return PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt, sizeof salt, iv, 16384, 8, par);
  };
  X509_ALGOR* label = scrypt(p);
  X509_ALGOR* used = scrypt(1);
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  PKCS12_SAFEBAG* keyBag = nullptr;
  if (wholeSafe) {
    // The bag takes over p8 here. In the other branch PKCS8_set0_pbe only reads p8, so it is freed
    // there, while used becomes part of sig and must not be freed again.
    keyBag = PKCS12_SAFEBAG_create0_p8inf(p8);
  } else {
    X509_SIG* sig = PKCS8_set0_pbe("pw", -1, p8, used);
    PKCS8_PRIV_KEY_INFO_free(p8);
    used = nullptr;
    X509_ALGOR* alg = nullptr;
    X509_SIG_getm(sig, &alg, nullptr);
    // The key is already encrypted with p = 1, and only now do the parameters in the file change
    // places with those of the label. The true ones end up in label and are freed with it.
    std::swap(alg->parameter, label->parameter);
    keyBag = PKCS12_SAFEBAG_create0_pkcs8(sig);
  }
  sk_PKCS12_SAFEBAG_push(bags, keyBag);
  sk_PKCS12_SAFEBAG_push(bags, PKCS12_SAFEBAG_create_cert(cert));
  PKCS7* safe = nullptr;
  if (wholeSafe) {
    safe = PKCS7_new();
    PKCS7_set_type(safe, NID_pkcs7_encrypted);
    PKCS7_ENC_CONTENT* enc = safe->d.encrypted->enc_data;
    ASN1_OCTET_STRING_free(enc->enc_data);
    // Encryption must come before the swap below, which replaces the parameters it used. The final
    // 1 asks OpenSSL to wipe the plain encoding of the bags afterwards.
    enc->enc_data = PKCS12_item_i2d_encrypt(used, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), "pw", -1, bags, 1);
    std::swap(used->parameter, label->parameter);
    X509_ALGOR_free(enc->algorithm);
    // The safe owns the algorithm from here on, so used is cleared and only label is left to free.
    enc->algorithm = used;
    used = nullptr;
  } else {
    safe = PKCS12_pack_p7data(bags);
  }
  // Both branches have put an encoding of the bags into the safe, so the bags themselves are no
  // longer needed.
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  X509_ALGOR_free(label);
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  sk_PKCS7_push(safes, safe);
  PKCS12* p12 = PKCS12_init(NID_pkcs7_data);
  std::string out = packedUnderPw(p12, safes);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return out;
}

// OpenSSL bounds scrypt's memory but not its time, which grows with p: a small file must not hold the reader for
// minutes. The usual parameters still read, with the key.
TEST_F(Pkcs12Files, CostlyScryptIsRefused) {
  X509* leaf = pemCert("leaf.pem");
  BIO* bio = BIO_new_file((dir_ + "/leaf.key").c_str(), "r");
  EVP_PKEY* leafKey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ASSERT_TRUE(leaf && leafKey);
  for (bool wholeSafe : {false, true}) {
    // p = 1 gives true parameters and a readable file. The files with 64 and 16000 carry a false
    // label over the same encryption, and must be refused before the key derivation runs.
    for (uint64_t p : {uint64_t(1), uint64_t(64), uint64_t(16000)}) {
      SCOPED_TRACE(std::string(wholeSafe ? "safe" : "key") + " p=" + std::to_string(p));
      const std::string file = scryptPfx(leaf, leafKey, wholeSafe, p);
      ASSERT_FALSE(file.empty());
      const uint32_t want = p == 1 ? PKCS12_READ_OK : PKCS12_READ_UNREADABLE;
      auto start = std::chrono::steady_clock::now();
      X509* cert = nullptr;
      EVP_PKEY* key = nullptr;
      std::vector<X509*> chain;
      EXPECT_EQ(CertEngine_ReadPkcs12Plain(file.data(), file.size(), "pw", &cert, &key, chain), want);
      // One comparison for both outcomes: the matching key must be there for p = 1 and must be
      // missing otherwise. With the key alone wrapped, the certificate is readable, but the file
      // is still refused as a whole.
      EXPECT_EQ(key != nullptr && X509_check_private_key(leaf, key) == 1, p == 1);
      CertEngine_FreeCert(cert);
      CertEngine_FreeKey(key);
      std::vector<KeyedCert> keyed;
      std::vector<X509*> others;
      EXPECT_EQ(CertEngine_ReadPkcs12(file.data(), file.size(), "pw", &keyed, others), want);
      EXPECT_EQ(keyed.size(), p == 1 ? 1u : 0u);
      CertEngine_FreeKeyedCerts(keyed);
      for (X509* x : others) {
        CertEngine_FreeCert(x);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
  }
  CertEngine_FreeCert(leaf);
  CertEngine_FreeKey(leafKey);
}

}  // namespace

namespace {

// The token hands out GOST keys wrapped in the GOST profile's PBES2 (GOST 28147-89, HMAC-GOST R 34.11-2012-512).
// Files of the GOST profile that we write open in openssl with the GOST engine, give back the wrapped key, and read
// back through both our readers.
TEST_F(Pkcs12Files, GostExportOpensInOpensslAndReadsBack) {
  if (!gost_) {
    GTEST_SKIP() << "no GOST engine";
  }
  // g.ep8 is the wrapped key as the export receives it, DER under the password pw. g.plain is the
  // same key as unencrypted PEM, kept to compare with what openssl later extracts from our file.
  ASSERT_EQ(
      sh("cd " + dir_ + " && openssl pkcs8 -engine gost -topk8 -v2 gost89 -in g.key -passout pass:pw -outform DER" +
         " -out g.ep8 && openssl pkey -engine gost -in g.key -out g.plain"),
      0);
  X509* g = pemCert("g.pem");
  X509* ca = pemCert("ca.pem");
  ASSERT_TRUE(g && ca);
  const std::string wrapped = readFile(dir_ + "/g.ep8");
  std::string out;
  // The key goes in still wrapped, so its own password and that of the file must both be pw for
  // openssl to open everything with one password. The name has letters outside ASCII to test its
  // conversion to PKCS#12's two-byte characters and back.
  ASSERT_TRUE(CertEngine_ExportPkcs12Gost({g, ca}, wrapped, "Ключ g", "pw", out));
  writeFile(dir_ + "/gout.p12", out);
  std::string info =
      runWithErrors("openssl pkcs12 -engine gost -in " + dir_ + "/gout.p12 -passin pass:pw -info -noout");
  EXPECT_EQ(info.find("Mac verify error"), std::string::npos) << info;
  EXPECT_NE(info.find("PKCS7 Data"), std::string::npos) << info;
  EXPECT_NE(info.find("MAC: GOST R 34.11-2012 with 512 bit hash, Iteration 2000"), std::string::npos) << info;
  std::string keys =
      runWithErrors("openssl pkcs12 -engine gost -in " + dir_ + "/gout.p12 -passin pass:pw -nocerts -nodes");
  // The -nodes option makes openssl print the key unencrypted, so the text of g.plain must appear
  // in the output word for word.
  EXPECT_NE(keys.find(readFile(dir_ + "/g.plain")), std::string::npos) << keys;
  EXPECT_NE(runWithErrors("openssl pkcs12 -engine gost -in " + dir_ + "/gout.p12 -passin pass:pX -info -noout")
                .find("Mac verify error"),
            std::string::npos);

  // Both readers, the right and a wrong password.
  for (auto reader : {&CertEngine_ReadPkcs12, &CertEngine_ReadPkcs12Gost}) {
    std::vector<KeyedCert> keyed;
    std::vector<X509*> others;
    // The last argument must be written out here: a call through a function pointer does not get
    // the default arguments that the direct calls rely on.
    ASSERT_EQ(reader(out.data(), out.size(), "pw", &keyed, others, nullptr), PKCS12_READ_OK);
    ASSERT_EQ(keyed.size(), 1u);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(keyed[0].key, nullptr);
    // The wrapped key comes back byte for byte as it was given, and key stays null: the readers
    // hand it on without unwrapping it.
    EXPECT_EQ(keyed[0].encryptedKey, wrapped);
    EXPECT_EQ(derOf(keyed[0].cert), derOf(g));
    EXPECT_EQ(derOf(others[0]), derOf(ca));
    int n = 0;
    // The pointer leads into the certificate, as the alias below does, so both are used before the
    // list is freed. The identifier is the SHA-1 of the certificate's DER, hence 20 bytes.
    const unsigned char* id = X509_keyid_get0(keyed[0].cert, &n);
    unsigned char sha1[20];
    std::string gDer = derOf(g);
    ASSERT_TRUE(CertEngine_Sha1(gDer.data(), gDer.size(), sha1));
    ASSERT_EQ(n, 20);
    EXPECT_EQ(memcmp(id, sha1, 20), 0);
    const unsigned char* alias = X509_alias_get0(keyed[0].cert, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), size_t(n)), "Ключ g");
    CertEngine_FreeKeyedCerts(keyed);
    freeCerts(others);
    // Only the case of one letter differs from the password. The lists that were just freed are
    // used again, and the check after this also depends on them having been emptied.
    EXPECT_EQ(reader(out.data(), out.size(), "px", &keyed, others, nullptr), PKCS12_READ_WRONG_PASSWORD);
    EXPECT_TRUE(keyed.empty() && others.empty());
  }

  // Through the export of the whole engine: a GOST key goes to the GOST profile; the salt changes each time.
  std::string first, second;
  EXPECT_EQ(CertEngine_ExportPkcs12({g}, wrapped, "pw", first), PKCS12_EXPORT_WITH_KEY);
  EXPECT_EQ(CertEngine_ExportPkcs12({g}, wrapped, "pw", second), PKCS12_EXPORT_WITH_KEY);
  EXPECT_NE(first, second);
  for (const std::string* file : {&first, &second}) {
    std::vector<KeyedCert> keyed;
    std::vector<X509*> others;
    // Reading with the GOST reader shows which profile the general export chose, as
    // PKCS12_EXPORT_WITH_KEY alone does not tell.
    EXPECT_EQ(CertEngine_ReadPkcs12Gost(file->data(), file->size(), "pw", &keyed, others), PKCS12_READ_OK);
    EXPECT_EQ(keyed.size(), 1u);
    CertEngine_FreeKeyedCerts(keyed);
    freeCerts(others);
  }
  // Never a key under an empty password.
  std::string untouched = "x";
  EXPECT_FALSE(CertEngine_ExportPkcs12Gost({g}, wrapped, "", "", untouched));
  EXPECT_EQ(CertEngine_ExportPkcs12({g}, wrapped, "", untouched), PKCS12_EXPORT_FAILED);
  EXPECT_EQ(untouched, "x");
  // Without a key the empty password is fine.
  EXPECT_TRUE(CertEngine_ExportPkcs12Gost({g}, "", "", "", untouched));
  CertEngine_FreeCert(g);
  CertEngine_FreeCert(ca);
}

// openssl's files: the GOST MAC (derkit's reader skips the encrypted safes it cannot open, OpenSSL's bags follow)
// and a plain RSA file.
TEST_F(Pkcs12Files, CompleteReaderTakesOpensslFiles) {
  // keyed counts the certificates that come with a key and others the rest, so rsa.p12 gives 1 and
  // 1. Rows marked gost are passed over without the engine, while the remaining rows still run.
  struct Case {
    const char* file;
    const char* password;
    uint32_t result;
    size_t keyed;
    size_t others;
    bool gost;
  } cases[] = {
      {"rsa.p12", "secret", PKCS12_READ_OK, 1, 1, false},
      {"slow.p12", "secret", PKCS12_READ_OK, 1, 1, false},
      {"rsa.p12", "wrong", PKCS12_READ_WRONG_PASSWORD, 0, 0, false},
      {"empty.p12", "", PKCS12_READ_OK, 1, 0, false},
      {"leaf.pem", "", PKCS12_READ_UNREADABLE, 0, 0, false},
      {"gost.p12", "secret", PKCS12_READ_OK, 1, 0, true},
      {"gost.p12", "Secret", PKCS12_READ_WRONG_PASSWORD, 0, 0, true},
  };
  for (const Case& c : cases) {
    if (c.gost && !gost_) {
      continue;
    }
    SCOPED_TRACE(std::string(c.file) + " " + c.password);
    std::string data = readFile(dir_ + "/" + c.file);
    std::vector<KeyedCert> keyed;
    std::vector<X509*> others;
    EXPECT_EQ(CertEngine_ReadPkcs12(data.data(), data.size(), c.password, &keyed, others), c.result);
    EXPECT_EQ(keyed.size(), c.keyed);
    EXPECT_EQ(others.size(), c.others);
    for (const KeyedCert& k : keyed) {
      // Shrouded keys stay wrapped: the DER of an EncryptedPrivateKeyInfo.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(k.encryptedKey.data());
      // Parsing needs no password, so this checks the structure of the wrapped key without opening
      // it. X509_SIG is OpenSSL's type for that structure.
      X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(k.encryptedKey.size()));
      EXPECT_NE(sig, nullptr);
      X509_SIG_free(sig);
      EXPECT_EQ(k.key, nullptr);
    }
    CertEngine_FreeKeyedCerts(keyed);
    freeCerts(others);
  }
}

// A file of one unencrypted key bag and certificate bags with chosen local key identifiers.
std::string bagFile(EVP_PKEY* key, const char* keyId, const std::vector<std::pair<X509*, const char*>>& certs) {
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  // The bag takes over p8, so it is released together with the bags below.
  PKCS12_SAFEBAG* kb = PKCS12_SAFEBAG_create0_p8inf(p8);
  // An empty identifier means that the bag gets no such attribute at all, rather than one of
  // length zero.
  if (*keyId) {
    PKCS12_add_localkeyid(kb, reinterpret_cast<unsigned char*>(const_cast<char*>(keyId)), int(strlen(keyId)));
  }
  sk_PKCS12_SAFEBAG_push(bags, kb);
  for (const auto& [cert, id] : certs) {
    PKCS12_SAFEBAG* cb = PKCS12_SAFEBAG_create_cert(cert);
    if (*id) {
      PKCS12_add_localkeyid(cb, reinterpret_cast<unsigned char*>(const_cast<char*>(id)), int(strlen(id)));
    }
    sk_PKCS12_SAFEBAG_push(bags, cb);
  }
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  sk_PKCS7_push(safes, PKCS12_pack_p7data(bags));
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  // The 0 leaves the type of the outer content to OpenSSL, which then uses plain data, the type
  // that goes with a password MAC.
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  std::string out;
  if (p12 != nullptr && PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 2000, nullptr) == 1) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    if (n > 0) {
      out.assign(reinterpret_cast<char*>(der), size_t(n));
    }
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  return out;
}

TEST_F(Pkcs12Files, KeyBagsPairByLocalKeyId) {
  X509* leaf = pemCert("leaf.pem");
  X509* ca = pemCert("ca.pem");
  std::string keyPem = readFile(dir_ + "/leaf.key");
  BIO* bio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(leaf && ca && key);
  struct Case {
    const char* what;
    const char* keyId;
    // The order is that of the bags in the file. In the first row the CA comes before the leaf, so
    // a reader that simply took the first certificate would pair the key wrongly.
    std::vector<std::pair<X509*, const char*>> certs;
    // Identifiers decide: k1 and k2 do not pair even though the key really fits the leaf. With no
    // identifiers, one key and one certificate belong together, but with two certificates the
    // reader does not choose and lists both as others.
    bool paired;  // with leaf
    size_t others;
  } cases[] = {
      {"same id", "k1", {{ca, ""}, {leaf, "k1"}}, true, 1},
      {"no certificate has the id", "k1", {{leaf, "k2"}}, false, 1},
      {"no ids, one key, one certificate", "", {{leaf, ""}}, true, 0},
      {"no key id, two certificates", "", {{leaf, ""}, {ca, ""}}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = bagFile(key, c.keyId, c.certs);
    ASSERT_FALSE(file.empty());
    std::vector<KeyedCert> keyed;
    std::vector<X509*> others;
    ASSERT_EQ(CertEngine_ReadPkcs12(file.data(), file.size(), "pw", &keyed, others), PKCS12_READ_OK);
    ASSERT_EQ(keyed.size(), c.paired ? 1u : 0u);
    EXPECT_EQ(others.size(), c.others);
    if (c.paired) {
      EXPECT_EQ(derOf(keyed[0].cert), derOf(leaf));
      ASSERT_NE(keyed[0].key, nullptr);
      EXPECT_EQ(X509_check_private_key(keyed[0].cert, keyed[0].key), 1);
      // An unencrypted key bag fills key and leaves encryptedKey empty, the reverse of the
      // shrouded keys in the test above.
      EXPECT_TRUE(keyed[0].encryptedKey.empty());
    }
    CertEngine_FreeKeyedCerts(keyed);
    freeCerts(others);
    // Without a list for keys, every certificate is listed.
    ASSERT_EQ(CertEngine_ReadPkcs12(file.data(), file.size(), "pw", nullptr, others), PKCS12_READ_OK);
    // The leaf is now counted too: the first row, which gave 1 pair and 1 other above, gives 2
    // here.
    EXPECT_EQ(others.size(), c.certs.size());
    freeCerts(others);
  }
  EVP_PKEY_free(key);
  CertEngine_FreeCert(leaf);
  CertEngine_FreeCert(ca);
}

}  // namespace

namespace {

// Writes GOST-profile files whose MAC claims any iteration count (its value is not a real MAC).
class CountingMac final : public pbe_vuzaro_t {
public:
  explicit CountingMac(uint32_t n) : iterations(n) {}
  // The class serves for writing alone, so checking, decrypting and encrypting all report failure.
  bool checkMac(const pkcs12_mac_t&, const unsigned char*, size_t) override { return false; }
  bool makeMac(const unsigned char*, size_t, pkcs12_mac_t& mac) override {
    mac.kind = 1;
    mac.iterations = iterations;
    // The salt and the digest are passed as pointers into this object, which therefore has to live
    // until the file has been written.
    mac.salt = salt;
    mac.salt_len = sizeof salt;
    mac.digest = digest;
    mac.digest_len = sizeof digest;
    return true;
  }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const unsigned char*, size_t, std::string&) override { return false; }
  bool encrypt(const unsigned char*, size_t, pkcs8_encrypted_pki_gost_t&, std::string&) override { return false; }

  uint32_t iterations;
  unsigned char salt[8] = {};
  unsigned char digest[64] = {};
};

// A GOST-profile file whose MAC claims more iterations than a second's work is refused at once, whatever the
// password, by every reader; one of ours with the usual 2000 reads.
TEST_F(Pkcs12Files, HugeGostMacIterationCountIsRefusedAtOnce) {
  X509* leaf = pemCert("leaf.pem");
  ASSERT_NE(leaf, nullptr);
  std::string certDer;
  ASSERT_TRUE(CertEngine_CertDer(leaf, certDer));
  std::string ours;
  ASSERT_TRUE(CertEngine_ExportPkcs12Gost({leaf}, "", "", "pw", ours));
  CertEngine_FreeCert(leaf);
  std::vector<KeyedCert> keyed;
  std::vector<X509*> others;
  ASSERT_EQ(CertEngine_ReadPkcs12(ours.data(), ours.size(), "pw", &keyed, others), PKCS12_READ_OK);
  EXPECT_EQ(others.size(), 1u);
  freeCerts(others);
  // The second count is the general limit for iterations. That it is refused here shows that a
  // GOST MAC has a lower limit of its own. The third is the first value above that one, and 0 is
  // no valid count.
  for (uint32_t count :
       {uint32_t(1) << 31, uint32_t(kPkcs12MaxIterations), uint32_t(kPkcs12MaxGostMacIterations) + 1, 0u}) {
    SCOPED_TRACE(count);
    pkcs12_easy_t file;
    pkcs12_item_t item;
    item.kind = 2;
    // The item points into certDer instead of copying it, so certDer is declared outside the loop
    // and must not change while files are written.
    item.data = reinterpret_cast<const unsigned char*>(certDer.data());
    item.data_len = certDer.size();
    file.items.push_back(item);
    CountingMac mac(count);
    std::string pfx;
    ASSERT_TRUE(asn_write_pkcs12_easy(file, &mac, pfx));
    auto start = std::chrono::steady_clock::now();
    // The digest in the file is all zeros, so a reader that computed the MAC would report a wrong
    // password. PKCS12_READ_UNREADABLE means it stopped at the count.
    EXPECT_EQ(CertEngine_ReadPkcs12(pfx.data(), pfx.size(), "pw", &keyed, others), PKCS12_READ_UNREADABLE);
    EXPECT_EQ(CertEngine_ReadPkcs12Gost(pfx.data(), pfx.size(), "pw", &keyed, others), PKCS12_READ_UNREADABLE);
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(pfx.data(), pfx.size(), "pw", &cert, &key, others), PKCS12_READ_UNREADABLE);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(pfx.size()));
    ASSERT_NE(p12, nullptr);
    EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, "pw"));
    PKCS12_free(p12);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // One check for the three readers: none of them may leave a certificate behind after refusing
    // the file.
    EXPECT_TRUE(keyed.empty() && others.empty() && cert == nullptr);
  }
}

// An import that tries both readers gives them one file's work: what the first spent is not there for the second,
// whichever MAC the file has (OpenSSL's or the GOST profile's, which derkit's reader checks).
TEST_F(Pkcs12Files, ReadersShareOneImportsWork) {
  X509* leaf = pemCert("leaf.pem");
  ASSERT_NE(leaf, nullptr);
  std::string gost;
  ASSERT_TRUE(CertEngine_ExportPkcs12Gost({leaf}, "", "", "pw", gost));
  CertEngine_FreeCert(leaf);
  const std::string rsa = readFile(dir_ + "/rsa.p12");
  struct Case {
    const std::string* file;
    const char* password;
  } cases[] = {{&rsa, "secret"}, {&gost, "pw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    for (uint64_t left : {kPkcs12MaxWork, uint64_t(100)}) {
      SCOPED_TRACE(left);
      Pkcs12Work work;
      // The work is set as if an earlier reader had used all but left of it. With the full limit
      // left, spent is 0 and the file reads; with 100 left, the 2000 iterations of the GOST MAC
      // alone are too many.
      work.spent = kPkcs12MaxWork - left;
      const uint32_t want = left == kPkcs12MaxWork ? PKCS12_READ_OK : PKCS12_READ_UNREADABLE;
      std::vector<KeyedCert> keyed;
      std::vector<X509*> others;
      EXPECT_EQ(CertEngine_ReadPkcs12(c.file->data(), c.file->size(), c.password, &keyed, others, &work), want);
      EXPECT_EQ(keyed.size() + others.size() > 0, want == PKCS12_READ_OK);
      CertEngine_FreeKeyedCerts(keyed);
      freeCerts(others);
      if (c.file == &rsa) {
        // The read above has added to work, so it is set back to the same starting point before
        // the plain reader gets its turn.
        work = Pkcs12Work{kPkcs12MaxWork - left, false};
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::vector<X509*> chain;
        EXPECT_EQ(CertEngine_ReadPkcs12Plain(c.file->data(), c.file->size(), c.password, &cert, &key, chain, &work),
                  want);
        CertEngine_FreeCert(cert);
        CertEngine_FreeKey(key);
        freeCerts(chain);
      }
      // Holds after refused reads too: work that does not fit is not added on top of the limit.
      EXPECT_LE(work.spent, kPkcs12MaxWork);
    }
  }
}

}  // namespace
