// Files a user imports turned into certificate and CRL objects, the tokens proposed for them (over SoftHSM2
// through the token manager), and OpenSSL's start.
#include <pkistore/cert_file.h>

#include <pkistore/pkcs12_file.h>

#include "pki_fixture.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

namespace {

using namespace CM;
using pki_test::PkiFiles;
using pki_test::run;

// The tests read the fixture's files with file(), which returns the bytes, and hand dir_ to
// openssl commands. Files a test makes itself, such as slow.p12 or gost.p12, go into the same
// directory.
class CertFiles : public PkiFiles {};

// Keeps the order of the record's list, so comparing the result with an expected list checks order
// as well as content.
std::vector<std::string> subjects(const CertFileContents& c) {
  std::vector<std::string> out;
  for (const X509Cert* x : c.certs) {
    out.push_back(x->info.subject);
  }
  return out;
}

TEST_F(CertFiles, EveryFormGivesItsObjects) {
  const std::string leafPem = file("leaf.pem");
  const std::string leafDer = run("openssl x509 -in " + dir_ + "/leaf.pem -outform DER");
  // Cuts the PEM header line and everything from the END marker on, leaving the base64 body with
  // its line breaks. A reader that looks only for PEM markers or DER would not recognise it.
  std::string bare = leafPem.substr(leafPem.find('\n') + 1);
  bare = bare.substr(0, bare.find("-----END"));
  // The certificates go in as CA, leaf, crit, and the table expects them back as crit, leaf, CA.
  // Changing the order of the -certfile options changes the expected list.
  const std::string bag = run("openssl crl2pkcs7 -outform DER -in " + dir_ + "/crl.pem -certfile " + dir_ +
                              "/ca.pem -certfile " + dir_ + "/leaf.pem -certfile " + dir_ + "/crit.pem");
  const std::string leaf = "O=Test,OU=Unit,CN=leaf", ca = "O=Test,CN=Root CA";
  struct Case {
    const char* what;
    std::string data;
    const char* password;
    // 0 means the file was read, 1 that no reader recognised it, and 2 that the password was
    // wrong. The garbage and the wrong-password rows keep the last two apart.
    uint32_t status;
    std::vector<std::string> certs;
    size_t crls;
    bool key;  // the first certificate holds its private key
  } cases[] = {
      {"PEM certificate", leafPem, "", 0, {leaf}, 0, false},
      {"DER certificate", leafDer, "", 0, {leaf}, 0, false},
      {"bare base64", bare, "", 0, {leaf}, 0, false},
      {"DER CRL", file("crl.der"), "", 0, {}, 1, false},
      {"PEM CRL", file("crl.pem"), "", 0, {}, 1, false},
      {"PKCS#7 bag: reverse order", bag, "", 0, {"CN=crit", leaf, ca}, 1, false},
      {"PKCS#12", file("rsa.p12"), "secret", 0, {leaf, ca}, 0, true},
      {"PKCS#12, wrong password", file("rsa.p12"), "Secret", 2, {}, 0, false},
      {"garbage", "garbage", "", 1, {}, 0, false},
      {"empty", "", "", 1, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertFileContents contents;
    // The length travels with the pointer because DER and PKCS#12 data can contain zero bytes,
    // which would cut a C string short.
    EXPECT_EQ(CertEngine_ParseCertFile(contents, c.data.data(), c.data.size(), c.password), c.status);
    EXPECT_EQ(contents.status, c.status);
    EXPECT_EQ(subjects(contents), c.certs);
    EXPECT_EQ(contents.crls.size(), c.crls);
    if (!contents.certs.empty()) {
      EXPECT_EQ(contents.certs[0]->privateKey != nullptr, c.key);
      // A count of one means the record is the sole owner, so releasing it frees the certificate
      // unless someone has called AddRef.
      EXPECT_EQ(contents.certs[0]->RefCount(), 1u);
    }
    // The size check above does not stop the test on a mismatch, so this guard keeps a failed
    // parse from indexing an empty list.
    if (c.crls && !contents.crls.empty()) {
      EXPECT_EQ(contents.crls[0]->info.issuer, ca);
      // The PEM CRL and the one in the bag must yield the same bytes as the DER file, so the
      // stored form does not depend on the form imported.
      EXPECT_EQ(contents.crls[0]->der, file("crl.der"));
    }
    // Release also runs for the rows that failed to parse, so it has to accept a record with
    // nothing in it.
    CertEngine_ReleaseFileContents(contents);
    EXPECT_TRUE(contents.certs.empty() && contents.crls.empty());
  }
}

// A wrong password costs one MAC check, not one per reader: a file with a large iteration count must not multiply it.
TEST_F(CertFiles, WrongPasswordChecksTheMacOnce) {
  // The high iteration count makes key derivation outweigh the rest of the parsing, so the time
  // measured stands for the number of password checks.
  int rc = -1;
  run("cd " + dir_ +
          " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -passout pass:pw -iter 100000"
          " -out slow.p12",
      &rc);
  ASSERT_EQ(rc, 0);
  const std::string data = file("slow.p12");
  // This thread's CPU time, so that other work on a loaded machine does not count.
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Both readers in turn, the least time of each: a busy spell on the machine then stretches both alike.
  const auto least_of_turns = [&](auto&& first, auto&& second) {
    // Both minimums start at the largest duration, so the first turn replaces them whatever it
    // takes.
    auto a = std::chrono::nanoseconds::max(), b = a;
    for (int i = 0; i < 7; ++i) {
      auto start = cpu_now();
      first();
      a = std::min(a, std::chrono::nanoseconds(cpu_now() - start));
      start = cpu_now();
      second();
      b = std::min(b, std::chrono::nanoseconds(cpu_now() - start));
    }
    return std::pair{a, b};
  };
  {
    const char* password = "wrong";
    // The plain reader gives the cost of one check, and the whole parse is held under 7/4 of it.
    // If one check takes 40 ms the limit is 70 ms: a parse slowed by a third takes about 53 ms and
    // passes, while two checks take about 80 ms and fail.
    const auto [plain, whole] = least_of_turns(
        [&] {
          X509* cert = nullptr;
          EVP_PKEY* key = nullptr;
          std::vector<X509*> chain;
          EXPECT_EQ(CertEngine_ReadPkcs12Plain(data.data(), data.size(), password, &cert, &key, chain),
                    PKCS12_READ_WRONG_PASSWORD);
        },
        [&] {
          CertFileContents contents;
          EXPECT_EQ(CertEngine_ParseCertFile(contents, data.data(), data.size(), password), PKCS12_READ_WRONG_PASSWORD);
          CertEngine_ReleaseFileContents(contents);
        });
    // The second reader checking again would double it; a loaded machine's caches stretch CPU times by a third.
    EXPECT_LT(whole.count(), plain.count() * 7 / 4);
  }
}

// A key OpenSSL does not decrypt stays wrapped and travels with the password.
TEST_F(CertFiles, GostFileKeepsTheWrappedKeyWithThePassword) {
  if (!gost_) {
    GTEST_SKIP() << "no GOST engine";
  }
  X509* g = CertEngine_ParseCert(file("g.pem"));
  ASSERT_NE(g, nullptr);
  std::string p12;
  ASSERT_TRUE(CertEngine_ExportPkcs12Gost({g}, file("g.ep8"), "g", "pw", p12));
  CertEngine_FreeCert(g);
  CertFileContents contents;
  ASSERT_EQ(CertEngine_ParseCertFile(contents, p12.data(), p12.size(), "pw"), 0u);
  ASSERT_EQ(contents.certs.size(), 1u);
  const X509Cert& cert = *contents.certs[0];
  // The two key forms exclude each other here: privateKey stays null and rawKey carries the
  // encrypted bytes exactly as they went into the export. Code that needs the key must therefore
  // look at both fields.
  EXPECT_EQ(cert.privateKey, nullptr);
  ASSERT_TRUE(cert.rawKey);
  EXPECT_EQ(cert.rawKey->encryptedKey, file("g.ep8"));
  EXPECT_EQ(cert.rawKey->password, "pw");
  EXPECT_EQ(cert.info.keyAlg, 271u);
  // The object outlives the record when a holder took its own reference.
  cert.AddRef();
  // The reference taken above makes the count two, and the release brings it back to one. cert
  // refers to the object itself, not to the list's slot, so it stays usable after the list is
  // emptied.
  CertEngine_ReleaseFileContents(contents);
  EXPECT_EQ(cert.RefCount(), 1u);
  // Gives up the last reference; cert must not be touched after this.
  X509Cert::Release(&cert);

  EXPECT_EQ(CertEngine_ParseCertFile(contents, p12.data(), p12.size(), "px"), 2u);
  EXPECT_TRUE(contents.certs.empty());
}

// Mutated files are refused or read; nothing crashes or leaks.
TEST_F(CertFiles, MutatedFilesAreRefusedOrRead) {
  // One seed for each kind of container: PEM, a DER CRL, PKCS#12 and PKCS#7. The loop takes them
  // in turn by i modulo 4.
  const std::string seeds[] = {file("leaf.pem"), file("crl.der"), file("rsa.p12"),
                               run("openssl crl2pkcs7 -nocrl -outform DER -certfile " + dir_ + "/ca.pem")};
  // The fixed seed makes a build repeat the same mutations on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(36);
  const size_t n = vt_test::cases(400, 20);
  for (size_t i = 0; i < n; ++i) {
    std::string data = seeds[i % std::size(seeds)];
    // Makes one to four edits. An erase can empty the data, and the loop then has to stop, because
    // the next position would be taken modulo zero.
    for (int edits = 1 + int(rng() % 4); edits > 0 && !data.empty(); --edits) {
      size_t at = rng() % data.size();
      switch (rng() % 3) {
        case 0:
          data[at] = char(rng());
          break;
        case 1:
          // The count may run past the end, since erase stops there: at the last byte, a count of
          // 16 removes one byte.
          data.erase(at, 1 + rng() % 16);
          break;
        default:
          data.insert(at, 1 + rng() % 4, char(rng()));
      }
    }
    CertFileContents contents;
    // The password is the right one for rsa.p12, so a mutated copy is not turned away merely for a
    // bad password.
    uint32_t status = CertEngine_ParseCertFile(contents, data.data(), data.size(), "secret");
    EXPECT_LE(status, 2u);
    // Success is allowed, as an edit can leave a file readable. A refusal must not leave
    // half-built lists behind.
    if (status != 0) {
      EXPECT_TRUE(contents.certs.empty() && contents.crls.empty());
    }
    CertEngine_ReleaseFileContents(contents);
  }
}

PKCS11::TokenInfo tokenNamed(const char* label, uint32_t flags) {
  PKCS11::TokenInfo t;
  t.label = label;
  t.flags = flags;
  return t;
}

TEST_F(CertFiles, ProposalsFollowTheCertificateAndItsKey) {
  // The proposals are positions in this list: 0 for "a", 1 for "trusted", 2 for "b". Reordering it
  // changes the expected indexes below.
  const std::vector<PKCS11::TokenInfo> tokens = {tokenNamed("a", 0), tokenNamed("trusted", PKCS11::TOKEN_TRUSTED),
                                                 tokenNamed("b", 0)};
  CertFileContents withKey, plain, ca;
  std::string p12 = file("rsa.p12"), leafPem = file("leaf.pem"), caPem = file("ca.pem");
  ASSERT_EQ(CertEngine_ParseCertFile(withKey, p12.data(), p12.size(), "secret"), 0u);
  ASSERT_EQ(CertEngine_ParseCertFile(plain, leafPem.data(), leafPem.size(), ""), 0u);
  ASSERT_EQ(CertEngine_ParseCertFile(ca, caPem.data(), caPem.size(), ""), 0u);
  TokenQueries queries;
  // Each query says yes for a different token, and neither for the trusted one, so the index
  // returned shows which rule made the choice.
  queries.supportsKeyAlg = [](const PKCS11::TokenInfo& t, pki_alg_t alg) { return t.label == "b" && alg == 1; };
  std::string leafSpki = plain.certs[0]->spki;
  // The lambda holds leafSpki by reference, and the copies of queries in the table do too, so the
  // string must outlive them all.
  queries.holdsPublicKey = [&leafSpki](const PKCS11::TokenInfo& t, const std::string& spki) {
    return t.label == "a" && spki == leafSpki;
  };
  struct Case {
    const char* what;
    const X509Cert* cert;
    TokenQueries queries;
    // 1 when the trusted tokens are proposed, 2 when the key decides.
    uint32_t mode;
    std::vector<uint32_t> indexes;
  } cases[] = {
      {"CA: trusted tokens", ca.certs[0], queries, 1, {1}},
      {"with its key: tokens for the algorithm", withKey.certs[0], queries, 2, {2}},
      {"without key: tokens holding its public key", plain.certs[0], queries, 2, {0}},
      {"without key, on no token: trusted tokens", plain.certs[0], TokenQueries{}, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertImportOption option;
    // The stale index shows that the call replaces the list instead of adding to it.
    option.tokens = {99};
    CertEngine_ImportCandidates(tokens, *c.cert, option, c.queries);
    EXPECT_EQ(option.mode, c.mode);
    EXPECT_EQ(option.tokens, c.indexes);
    EXPECT_EQ(option.info.subject, c.cert->info.subject);
    EXPECT_EQ(option.info.serial, c.cert->info.serial);
  }
  // The records are released only after the loop, because the table holds plain pointers to their
  // certificates.
  for (CertFileContents* f : {&withKey, &plain, &ca}) {
    CertEngine_ReleaseFileContents(*f);
  }
}

// The token manager's answer over SoftHSM2: an RSA key can go to its token; an algorithm it has no mechanism for
// cannot.
TEST_F(CertFiles, ManagerProposesSoftHsmTokensForKeys) {
  const char* module = "/usr/lib/softhsm/libsofthsm2.so";
  if (access(module, R_OK) != 0 || system("command -v softhsm2-util >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "softhsm2 is not installed";
  }
  const std::string hsm = dir_ + "/softhsm";
  std::filesystem::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  // Must be set before the tool runs and before the module is loaded, as both find the token
  // directory through this variable. The child process inherits it.
  setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
  ASSERT_EQ(system("softhsm2-util --init-token --free --label pki --so-pin 12345678 --pin 87654321 >/dev/null"), 0);
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  PKCS11::ProviderInfo provider;
  provider.path = module;
  provider.name = "softhsm2";
  ASSERT_TRUE(manager.AddProvider(provider, false));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  // The list's size stands for "not found", which the assertion after the loop turns into a
  // failure before tokens[pki] is used.
  size_t pki = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].label == "pki") {
      pki = i;
    }
  }
  ASSERT_LT(pki, tokens.size());

  std::string p12 = file("rsa.p12");
  CertFileContents contents;
  ASSERT_EQ(CertEngine_ParseCertFile(contents, p12.data(), p12.size(), "secret"), 0u);
  X509Cert& cert = *contents.certs[0];
  CertImportOption option;
  CertEngine_ImportCandidates(tokens, cert, option, ManagerTokenQueries());
  EXPECT_EQ(option.mode, 2u);
  // Checks membership only, since the list may propose other tokens besides this one.
  EXPECT_NE(std::find(option.tokens.begin(), option.tokens.end(), uint32_t(pki)), option.tokens.end());
  cert.info.keyAlg = 0xC0013;  // Ed448: no SoftHSM2 mechanism
  // Only the recorded algorithm has changed and the key object is still RSA, so the empty answer
  // shows that info.keyAlg decides.
  CertEngine_ImportCandidates(tokens, cert, option, ManagerTokenQueries());
  EXPECT_TRUE(option.tokens.empty());

  // Without its key the certificate goes where its public key is: nowhere yet, so to the trusted tokens.
  CertEngine_FreeKey(cert.privateKey);
  // The null pointer is what makes the certificate count as one without its key; otherwise the
  // record would keep pointing at freed memory.
  cert.privateKey = nullptr;
  // Puts back the algorithm overwritten above, so that the missing key is the only difference from
  // the first call.
  cert.info.keyAlg = 1;
  CertEngine_ImportCandidates(tokens, cert, option, ManagerTokenQueries());
  EXPECT_EQ(option.mode, 1u);
  {
    // The inner scope closes the session before the tokens are queried again. The PIN is passed by
    // address, so it is declared first and outlives the session.
    const std::string pin = "87654321";
    PKCS11::TokenSession session(tokens[pki], PKCS11::TokenSession::LoginSilent, &pin, nullptr);
    ASSERT_TRUE(session.IsValid());
    ASSERT_TRUE(session.CreatePubKeyObject("leaf", cert.spki));
  }
  // The arguments are the same as in the previous call and only the token's content has changed,
  // which moves the mode from 1 to 2 and leaves exactly this token.
  CertEngine_ImportCandidates(tokens, cert, option, ManagerTokenQueries());
  EXPECT_EQ(option.mode, 2u);
  EXPECT_EQ(option.tokens, std::vector<uint32_t>{uint32_t(pki)});
  CertEngine_ReleaseFileContents(contents);
  // The manager is one instance for the whole process. Without this, the SoftHSM2 tokens could
  // still be listed in the soft-token test, which expects exactly one.
  manager.FreeProviders();
  unsetenv("SOFTHSM2_CONF");
}

// The token manager over the GOST soft token: a GOST certificate with its wrapped key can go to it, an RSA one
// cannot.
TEST_F(CertFiles, ManagerProposesTheSoftTokenForGostKeys) {
  if (!gost_) {
    GTEST_SKIP() << "no GOST engine";
  }
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  PKCS11::ProviderInfo provider;
  provider.path = EMUTOKEN2_PATH;
  provider.name = "emutoken2";
  ASSERT_TRUE(manager.AddProvider(provider, false));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 1u);

  X509* g = CertEngine_ParseCert(file("g.pem"));
  ASSERT_NE(g, nullptr);
  std::string p12;
  ASSERT_TRUE(CertEngine_ExportPkcs12Gost({g}, file("g.ep8"), "g", "pw", p12));
  CertEngine_FreeCert(g);
  CertFileContents gost, rsa;
  const std::string rsaFile = file("rsa.p12");
  ASSERT_EQ(CertEngine_ParseCertFile(gost, p12.data(), p12.size(), "pw"), 0u);
  ASSERT_EQ(CertEngine_ParseCertFile(rsa, rsaFile.data(), rsaFile.size(), "secret"), 0u);
  CertImportOption option;
  // This certificate has only a wrapped key, yet mode 2 shows that it is treated as having its
  // key.
  CertEngine_ImportCandidates(tokens, *gost.certs[0], option, ManagerTokenQueries());
  EXPECT_EQ(option.mode, 2u);
  EXPECT_EQ(option.tokens, std::vector<uint32_t>{0});
  CertEngine_ImportCandidates(tokens, *rsa.certs[0], option, ManagerTokenQueries());
  // Mode 2 with an empty list means that the key is there but no token takes it; there is no fall
  // back to the trusted tokens as there is for a certificate without a key.
  EXPECT_EQ(option.mode, 2u);
  EXPECT_TRUE(option.tokens.empty());
  CertEngine_ReleaseFileContents(gost);
  CertEngine_ReleaseFileContents(rsa);
  manager.FreeProviders();
}

// With the GOST engine started in the process, openssl's GOST file reads with its key, by whichever reader.
TEST_F(CertFiles, GostFilesReadWithTheEngineStarted) {
  if (!gost_) {
    GTEST_SKIP() << "no GOST engine";
  }
  // The echo runs only if openssl succeeded, so comparing the output also checks the export.
  ASSERT_EQ(pki_test::run("cd " + dir_ + " && openssl pkcs12 -engine gost -export -macalg md_gost12_512" +
                          " -inkey g.key -in g.pem -passout pass:secret -out gost.p12 && echo ok"),
            "ok\n");
  ASSERT_EQ(CertEngine_Start(), 0u);
  const std::string p12 = file("gost.p12");
  for (const char* password : {"secret", "Secret"}) {
    SCOPED_TRACE(password);
    CertFileContents contents;
    const bool right = std::string(password) == "secret";
    EXPECT_EQ(CertEngine_ParseCertFile(contents, p12.data(), p12.size(), password), right ? 0u : 2u);
    // Stops the test on a wrong count, since the block below indexes the first certificate.
    ASSERT_EQ(contents.certs.size(), right ? 1u : 0u);
    if (right) {
      const X509Cert& cert = *contents.certs[0];
      EXPECT_EQ(cert.info.subject, "CN=g");
      EXPECT_EQ(cert.info.keyAlg, 271u);
      // Either form is accepted: a decrypted key from OpenSSL, or the wrapped one kept with its
      // password.
      EXPECT_TRUE(cert.privateKey != nullptr || cert.rawKey);
    }
    CertEngine_ReleaseFileContents(contents);
  }
  CertEngine_Finit();
}

// Starting OpenSSL returns a mask with one bit for each part that failed, and the text function
// turns a mask into a message about a single part. The expected start result depends on whether
// the openssl command can load the GOST engine: without it, exactly bit 0x8 must be set and the
// other parts must still start. The table then checks the messages without starting anything.
TEST(CertEngineStart, StartsOpensslAndNamesTheFirstFailure) {
  const bool gost = run("openssl engine gost -t").find("available") != std::string::npos;
  EXPECT_EQ(CertEngine_Start(), gost ? 0u : 0x8u);
  CertEngine_Finit();
  // The part named is not simply the lowest bit: 0x6 holds 0x2 and 0x4, and the default provider
  // (0x4) is named before the legacy one (0x2). In 0x18 the engine (0x8) comes before the SSL
  // extensions (0x10), and in 0x1F the objects (0x1) come first. No bits give an empty text, and
  // an unknown bit such as 0x100 gives only the common prefix.
  struct Case {
    uint32_t mask;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x1F, "CM::CertEngine_Init: failed to create OpenSSL object(s)"},
      {0x6, "CM::CertEngine_Init: failed to load OpenSSL default provider"},
      {0x2, "CM::CertEngine_Init: failed to load OpenSSL legacy provider"},
      {0x18, "CM::CertEngine_Init: failed to load OpenSSL GOST engine"},
      {0x10, "CM::CertEngine_Init: failed to init SSL extensions"},
      {0x100, "CM::CertEngine_Init: failed to "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertEngineStartFailureText(c.mask), c.text) << c.mask;
  }
}

}  // namespace
