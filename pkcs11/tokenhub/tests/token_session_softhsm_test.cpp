// Token sessions over SoftHSM2: stored objects as pkcs11-tool sees them, signatures and keys checked with OpenSSL.
#include "cfg_file.h"
#include "saved_pins.h"
#include "token_entry.h"
#include "th_test.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <dirmap/dirmap.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using PKCS11::Manager;
using PKCS11::TokenInfo;
using PKCS11::TokenSession;

using th_test::kSoftHsm;
const std::string kPin = "4321";

std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

int Status(const std::string& command) {
  int status = -1;
  Shell(command + " >/dev/null 2>&1", &status);
  return status;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class SessionSoftHsmTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!th_test::SoftHsmStore::Available("softhsm2-util pkcs11-tool openssl")) {
      GTEST_SKIP() << "softhsm2, opensc or openssl is not installed";
    }
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    for (const std::string& p : {PKCS11::ProvidersCfgPath(), PKCS11::TokensCfgPath()}) fs::remove_all(p);
    ASSERT_TRUE(store.Create("tokenhub-session", "s1", kPin));
    dir = store.Dir();
    tool = std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label s1";
    PKCS11::ProviderInfo info = th_test::Info(kSoftHsm, "softhsm2");
    ASSERT_TRUE(Manager::Instance().AddProvider(info, false));
    std::vector<TokenInfo> tokens;
    Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const TokenInfo& t : tokens) {
      if (t.label == "s1") token = t;
    }
    ASSERT_NE(token.id, 0u);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : log.Lines()) {
        if (line.compare(0, 2, "L2") != 0) std::printf("  log: %s\n", line.c_str());
      }
    }
    Manager::Instance().FreeProviders();
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // A key pair made by OpenSSL: the PKCS#8 DER and the SubjectPublicKeyInfo DER.
  void OpensslKey(const std::string& name, const std::string& genArgs, std::string& pkcs8, std::string& spki) {
    ASSERT_EQ(Status("openssl genpkey " + genArgs + " -out " + Path(name + ".pem")), 0);
    ASSERT_EQ(
        Status("openssl pkcs8 -topk8 -nocrypt -in " + Path(name + ".pem") + " -outform DER -out " + Path(name + ".p8")),
        0);
    ASSERT_EQ(Status("openssl pkey -inform DER -in " + Path(name + ".p8") + " -pubout -outform DER -out " +
                     Path(name + ".spki")),
              0);
    pkcs8 = ReadFile(Path(name + ".p8"));
    spki = ReadFile(Path(name + ".spki"));
  }

  // Writes a SubjectPublicKeyInfo as PEM and answers whether OpenSSL reads it.
  bool PublicPem(const std::string& spki, const std::string& name) {
    WriteFile(Path(name + ".der"), spki);
    return Status("openssl pkey -pubin -inform DER -in " + Path(name + ".der") + " -out " + Path(name + ".pem")) == 0;
  }

  th_test::RecordingLogger log;
  th_test::SoftHsmStore store;
  std::string dir;
  std::string tool;
  TokenInfo token;
};

TEST_F(SessionSoftHsmTest, OpenTypesAndLogins) {
  {
    TokenSession plain(token, TokenSession::NoLogin, &kPin, nullptr);
    ASSERT_TRUE(plain.IsValid());
    // No login with type 0, even with a PIN: the private part of nothing is visible, and the token stays out.
    std::vector<TokenInfo> tokens;
    Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const TokenInfo& t : tokens) {
      if (t.id == token.id) {
        EXPECT_EQ(t.flags & PKCS11::TOKEN_LOGGED_IN, 0u);
      }
    }
  }
  {
    const std::string wrong = "9999";
    TokenSession bad(token, TokenSession::LoginSilent, &wrong, nullptr);
    EXPECT_FALSE(bad.IsValid());
    EXPECT_TRUE(bad.WasLoginError());
  }
  {
    // Without a PIN, saved PIN or handler, a silent login cannot happen on a token that requires one.
    TokenSession none(token, TokenSession::LoginSilent, nullptr, nullptr);
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(none.WasLoginError());
  }
  TokenSession good(token, TokenSession::Login, &kPin, nullptr);
  EXPECT_TRUE(good.IsValid());
  EXPECT_FALSE(good.WasLoginError());
  // The login is the token's: a later session needs no PIN.
  TokenSession later(token, TokenSession::LoginSilent, nullptr, nullptr);
  EXPECT_TRUE(later.IsValid());
  // An unknown token gives an invalid session without a login error.
  TokenInfo gone = token;
  gone.id = 0xDEAD;
  gone.serial = "none";
  TokenSession missing(gone, TokenSession::Login, &kPin, nullptr);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_FALSE(missing.WasLoginError());
}

TEST_F(SessionSoftHsmTest, PresharedKeysAreTwoDataObjects) {
  TokenSession s(token, TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  EXPECT_TRUE(s.TestCreatePresharedKeyObject());
  ASSERT_TRUE(s.CreatePresharedKeyObject({"psk-one", "s3cr3t value"}));
  ASSERT_TRUE(s.CreatePresharedKeyObject({"psk-two", std::string("\0\1\2", 3)}));

  const std::string listed = Shell(tool + " --login --pin " + kPin + " -O 2>/dev/null");
  std::size_t dataObjects = 0, privateOnes = 0, pos = 0;
  while ((pos = listed.find("Data object", pos)) != std::string::npos) {
    std::size_t end = listed.find("Data object", pos + 1);
    const std::string block = listed.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    EXPECT_NE(block.find("label:          'preshared key'"), std::string::npos) << block;
    EXPECT_NE(block.find("application:    'tunneld'"), std::string::npos) << block;
    ++dataObjects;
    if (block.find("private") != std::string::npos && block.find("flags:          modifiable") == std::string::npos) {
      // pkcs11-tool prints "private" among the flags of a private object.
      ++privateOnes;
    }
    pos = end == std::string::npos ? listed.size() : end;
  }
  EXPECT_EQ(dataObjects, 4u) << listed;
  EXPECT_EQ(privateOnes, 2u) << listed;

  std::vector<PKCS11::PresharedKeyObject> keys;
  s.EnumPresharedKeys(keys);
  ASSERT_EQ(keys.size(), 2u);
  std::set<std::string> ids{keys[0].id, keys[1].id};
  EXPECT_EQ(ids, (std::set<std::string>{"psk-one", "psk-two"}));
  EXPECT_TRUE(keys[0].value.empty());
  std::string value;
  ASSERT_TRUE(s.GetPresharedKeyPrivateData("psk-two", value));
  EXPECT_EQ(value, std::string("\0\1\2", 3));
  EXPECT_FALSE(s.GetPresharedKeyPrivateData("psk-none", value));

  ASSERT_TRUE(s.DeletePresharedKeyObject("psk-one"));
  EXPECT_TRUE(s.DeletePresharedKeyObject("psk-none"));  // nothing matched
  const std::string after = Shell(tool + " --login --pin " + kPin + " -O 2>/dev/null");
  std::size_t left = 0;
  for (pos = after.find("Data object"); pos != std::string::npos; pos = after.find("Data object", pos + 1)) ++left;
  EXPECT_EQ(left, 2u) << after;
  EXPECT_FALSE(s.GetPresharedKeyPrivateData("psk-one", value));
}

TEST_F(SessionSoftHsmTest, CertificatesCrlsAndKeyOnlyEntries) {
  ASSERT_EQ(Status("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Path("c.key") + " -subj /CN=session-test" +
                   " -days 30 -outform DER -out " + Path("c.der")),
            0);
  ASSERT_EQ(Status("openssl x509 -inform DER -in " + Path("c.der") + " -noout"), 0);
  const std::string cert = ReadFile(Path("c.der"));
  // The subject name DER of the certificate, as the caller gives it.
  ASSERT_EQ(Status("openssl x509 -inform DER -in " + Path("c.der") + " -noout -subject -nameopt RFC2253"), 0);
  const std::string subject = "\x30\x17\x31\x15\x30\x13\x06\x03\x55\x04\x03\x0c\x0csession-test";

  TokenSession s(token, TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  PKCS11::CertObject object{"cert-id", cert, 2, false, 0, 0};
  ASSERT_TRUE(s.CreateCertObject(object, subject, nullptr));
  ASSERT_TRUE(s.GenerateKeyPair(17, 256, "cert-id", false));     // the certificate's key: no entry of its own
  ASSERT_TRUE(s.GenerateKeyPair(1, 2048, "lonely-key", false));  // a key without certificate
  ASSERT_TRUE(s.CreateCRLObject({"crl-id", "\x30\x03\x02\x01\x05"}));

  std::vector<PKCS11::CertObject> certs;
  s.EnumCertificates(certs);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].id, "cert-id");
  EXPECT_EQ(certs[0].value, cert);
  EXPECT_EQ(certs[0].category, 2u);
  EXPECT_FALSE(certs[0].trusted);
  EXPECT_EQ(certs[0].keyNotAfter, PKCS11::CertObject::NoTime);
  EXPECT_EQ(certs[1].id, "lonely-key");
  EXPECT_TRUE(certs[1].value.empty());
  EXPECT_EQ(certs[1].category, 333u);
  EXPECT_EQ(certs[1].keyAlg, 1u);
  EXPECT_EQ(certs[1].keyNotAfter, PKCS11::CertObject::NoTime);
  EXPECT_NE(Shell(tool + " -O --type cert 2>/dev/null").find("label:      certificate"), std::string::npos);

  std::vector<PKCS11::CRLObject> crls;
  s.EnumCRLs(crls);
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(crls[0].id, "crl-id");
  EXPECT_EQ(crls[0].value, std::string("\x30\x03\x02\x01\x05"));

  EXPECT_TRUE(s.DeleteCertObject("cert-id"));
  EXPECT_TRUE(s.DeleteCRLObject("crl-id"));
  EXPECT_TRUE(s.DeleteKeyPairObject("lonely-key"));  // the pair just generated: by its handles
  EXPECT_TRUE(s.DeleteKeyPairObject("cert-id"));     // an older pair: by search
  certs.clear();
  s.EnumCertificates(certs);
  EXPECT_TRUE(certs.empty());
  crls.clear();
  s.EnumCRLs(crls);
  EXPECT_TRUE(crls.empty());
  // A trusted certificate takes the security officer, whose login ends the user's: last in this test.
  PKCS11::CertObject trusted{"t-id", cert, 2, true, 0, 0};
  EXPECT_FALSE(s.CreateCertObject(trusted, subject, nullptr));
  EXPECT_TRUE(s.SO_WasLoginError());
  const std::string soPin = "12345678";
  ASSERT_TRUE(s.CreateCertObject(trusted, subject, &soPin));
  certs.clear();
  s.EnumCertificates(certs);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].id, "t-id");
  EXPECT_TRUE(certs[0].trusted);
  EXPECT_EQ(certs[0].value, cert);
  EXPECT_TRUE(s.DeleteCertObject("t-id"));
}

TEST_F(SessionSoftHsmTest, GeneratedKeysSignForOpenssl) {
  TokenSession s(token, TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.GenerateKeyPair(1, 2048, "rsa", false));
  ASSERT_TRUE(s.GenerateKeyPair(17, 256, "ec", false));
  std::string rsaSpki, ecSpki;
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "rsa", rsaSpki));
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "ec", ecSpki));
  ASSERT_TRUE(PublicPem(rsaSpki, "rsa"));
  ASSERT_TRUE(PublicPem(ecSpki, "ec"));
  // The public keys are found again by their structure.
  std::string id;
  EXPECT_TRUE(s.ContainPubKeyObject(rsaSpki, &id));
  EXPECT_EQ(id, "rsa");
  EXPECT_TRUE(s.ContainPubKeyObject(ecSpki, &id));
  EXPECT_EQ(id, "ec");

  const std::string message = "IKE authentication data to sign";
  WriteFile(Path("msg"), message);
  ASSERT_EQ(Status("openssl dgst -sha256 -binary -out " + Path("msg.sha256") + " " + Path("msg")), 0);
  const std::string digest = ReadFile(Path("msg.sha256"));

  struct Case {
    uint32_t alg;
    const char* key;
    bool digestInput;
    const char* options;
  } cases[] = {
      {0x40001, "rsa", false, "-pkeyopt digest:sha256"},
      {0x40002, "rsa", false,
       "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt rsa_mgf1_md:sha256 -pkeyopt "
       "digest:sha256"},
      {0x11, "ec", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alg));
    std::string signature;
    ASSERT_TRUE(s.Sign(c.alg, c.key, c.digestInput ? digest : message, signature));
    WriteFile(Path("sig"), signature);
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + Path(std::string(c.key) + ".pem") + " -in " +
                               Path("msg.sha256") + " -sigfile " + Path("sig") + " " + c.options;
    EXPECT_EQ(Status(verify), 0) << verify;
    // Our own verification agrees, and refuses a flipped bit.
    const std::string spki = std::string(c.key) == "rsa" ? rsaSpki : ecSpki;
    EXPECT_TRUE(s.Verify(c.alg, spki, c.digestInput ? digest : message, signature));
    std::string flipped = signature;
    flipped[flipped.size() / 2] ^= 0x10;
    EXPECT_FALSE(s.Verify(c.alg, spki, c.digestInput ? digest : message, flipped));
  }
  // ECDSA signatures leave as DER.
  std::string signature;
  ASSERT_TRUE(s.Sign(0x11, "ec", digest, signature));
  EXPECT_EQ(static_cast<unsigned char>(signature[0]), 0x30);
  EXPECT_EQ(Status("openssl asn1parse -inform DER -in " + Path("sig")), 0);

  log.Clear();
  EXPECT_FALSE(s.Sign(0x40001, "no", message, signature));
  EXPECT_EQ(log.Containing("] Can't find private key (pkcs11 id: 6E6F) CKR_KEY_HANDLE_INVALID").size(), 1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(s.Sign(0x12345, "rsa", message, signature));
  EXPECT_EQ(log.Containing("C_SignInit(unknown): unsupported algorithm CKR_MECHANISM_INVALID").size(), 1u);
}

// The number of private keys the token keeps found for signing.
std::size_t KeptKeys(const TokenInfo& token) {
  PKCS11::TokenEntry* entry = Manager::Instance().FindToken(token);
  if (entry == nullptr) return 0;
  const std::size_t count = entry->KeptKeyCount();
  PKCS11::ReleaseTokenRef(entry);
  return count;
}

TEST_F(SessionSoftHsmTest, KeptSigningKeysFollowLoginsAndKeyChanges) {
  std::string pkcs8, spki, otherPkcs8, otherSpki;
  OpensslKey("kept", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", pkcs8, spki);
  OpensslKey("next", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", otherPkcs8, otherSpki);
  ASSERT_TRUE(PublicPem(otherSpki, "next-pub"));
  const std::string digest(32, '\x5A');
  // As the daemon signs: a session of its own for every signature, the login already the token's.
  const auto sign = [&](std::string& signature) {
    TokenSession s(token, TokenSession::LoginSilent, nullptr, nullptr);
    return s.IsValid() && s.Sign(0x11, "ike", digest, signature);
  };
  const auto verifies = [&](const std::string& key, const std::string& signature) {
    TokenSession s(token, TokenSession::NoLogin, nullptr, nullptr);
    return s.IsValid() && s.Verify(0x11, key, digest, signature);
  };
  {
    TokenSession s(token, TokenSession::Login, &kPin, nullptr);
    ASSERT_TRUE(s.IsValid());
    ASSERT_TRUE(s.CreatePrivKeyObject(17, "ike", pkcs8, false));
  }
  EXPECT_EQ(KeptKeys(token), 0u);
  std::string signature;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(sign(signature)) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(verifies(spki, signature));
    EXPECT_EQ(KeptKeys(token), 1u);
  }

  // Another application replaces the key behind our back: the kept handle fails once, the key is searched again.
  ASSERT_EQ(Status(tool + " --login --pin " + kPin + " --delete-object --type privkey --id 696b65"), 0);
  ASSERT_EQ(Status("openssl pkey -inform DER -in " + Path("next.p8") + " -out " + Path("next.key.pem")), 0);
  ASSERT_EQ(Status(tool + " --login --pin " + kPin + " --write-object " + Path("next.key.pem") +
                   " --type privkey --id 696b65"),
            0);
  ASSERT_TRUE(sign(signature)) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(verifies(otherSpki, signature));
  EXPECT_FALSE(verifies(spki, signature));
  EXPECT_EQ(KeptKeys(token), 1u);

  // Our own deletion drops what is kept; signing then fails, saying so.
  {
    TokenSession s(token, TokenSession::Login, nullptr, nullptr);
    ASSERT_TRUE(s.IsValid());
    ASSERT_TRUE(s.DeletePrivKeyObject("ike"));
  }
  EXPECT_EQ(KeptKeys(token), 0u);
  log.Clear();
  EXPECT_FALSE(sign(signature));
  EXPECT_EQ(log.Containing("Can't find private key (pkcs11 id: 696B65)").size(), 1u);

  // A new key under the same id is the one used.
  {
    TokenSession s(token, TokenSession::Login, nullptr, nullptr);
    ASSERT_TRUE(s.CreatePrivKeyObject(17, "ike", pkcs8, false));
  }
  ASSERT_TRUE(sign(signature));
  EXPECT_TRUE(verifies(spki, signature));
  EXPECT_EQ(KeptKeys(token), 1u);

  // A logout drops it; without a login there is no signature, after a new one there is.
  Manager::Instance().TokenLogout(token, nullptr);
  EXPECT_EQ(KeptKeys(token), 0u);
  EXPECT_FALSE(sign(signature));
  {
    TokenSession s(token, TokenSession::Login, &kPin, nullptr);
    ASSERT_TRUE(s.IsValid());
  }
  ASSERT_TRUE(sign(signature));
  EXPECT_TRUE(verifies(spki, signature));
  EXPECT_EQ(KeptKeys(token), 1u);
}

// Signers on several threads while the token is logged out and in again: every signature made verifies with the
// key, none is made without a login, and signing works again once logged in.
TEST_F(SessionSoftHsmTest, KeptKeysUnderConcurrentLogouts) {
  std::string pkcs8, spki;
  OpensslKey("busy", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", pkcs8, spki);
  {
    TokenSession s(token, TokenSession::Login, &kPin, nullptr);
    ASSERT_TRUE(s.IsValid());
    ASSERT_TRUE(s.CreatePrivKeyObject(17, "busy", pkcs8, false));
  }
  const std::string digest(32, '\x33');
  const std::size_t rounds = vt_test::cases(40, 10);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> made{0}, bad{0};
  std::vector<std::thread> signers;
  for (int t = 0; t < 3; ++t) {
    signers.emplace_back([&] {
      while (!stop.load()) {
        std::string signature;
        TokenSession s(token, TokenSession::LoginSilent, nullptr, nullptr);
        if (!s.IsValid() || !s.Sign(0x11, "busy", digest, signature)) {
          std::this_thread::yield();
          continue;
        }
        TokenSession check(token, TokenSession::NoLogin, nullptr, nullptr);
        (check.IsValid() && check.Verify(0x11, spki, digest, signature) ? made : bad)++;
      }
    });
  }
  // Each login lasts until the signers made another signature (at most 10 s for them all).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::size_t i = 0; i < rounds; ++i) {
    Manager::Instance().TokenLogout(token, nullptr);
    TokenSession s(token, TokenSession::Login, &kPin, nullptr);
    ASSERT_TRUE(s.IsValid());
    const std::size_t before = made.load();
    while (made.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : signers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GE(made.load(), rounds);
  std::string signature;
  TokenSession s(token, TokenSession::LoginSilent, nullptr, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.Sign(0x11, "busy", digest, signature));
  TokenSession check(token, TokenSession::NoLogin, nullptr, nullptr);
  EXPECT_TRUE(check.Verify(0x11, spki, digest, signature));
  EXPECT_EQ(KeptKeys(token), 1u);
  RecordProperty("signatures", static_cast<int>(made.load()));
}

TEST_F(SessionSoftHsmTest, VerifiesOpensslSignatures) {
  std::string rsaKey, rsaSpki, ecKey, ecSpki;
  OpensslKey("orsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", rsaKey, rsaSpki);
  OpensslKey("oec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", ecKey, ecSpki);
  const std::string message = "data a peer signed";
  WriteFile(Path("m"), message);
  ASSERT_EQ(Status("openssl dgst -sha256 -binary -out " + Path("m.sha256") + " " + Path("m")), 0);
  const std::string digest = ReadFile(Path("m.sha256"));
  TokenSession s(token, TokenSession::NoLogin, nullptr, nullptr);
  ASSERT_TRUE(s.IsValid());
  struct Case {
    uint32_t alg;
    const char* key;
    const char* options;
  } cases[] = {
      {0x11, "oec", ""},
      {0x40002, "orsa", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
      {0x40002, "orsa", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20"},
      {0x40001, "orsa", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options));
    ASSERT_EQ(Status("openssl dgst -sha256 -keyform DER -sign " + Path(std::string(c.key) + ".p8") + " " + c.options +
                     " -out " + Path("osig") + " " + Path("m")),
              0);
    const std::string signature = ReadFile(Path("osig"));
    const std::string& spki = std::string(c.key) == "orsa" ? rsaSpki : ecSpki;
    // Plain ECDSA takes the digest; SoftHSM2 has no hashing ECDSA mechanisms.
    const std::string data = c.alg == 0x11 ? digest : message;
    EXPECT_TRUE(s.Verify(c.alg, spki, data, signature));
    std::string flipped = signature;
    flipped[flipped.size() - 3] ^= 0x01;
    EXPECT_FALSE(s.Verify(c.alg, spki, data, flipped));
    std::string other = data;
    other[0] ^= 0x01;
    EXPECT_FALSE(s.Verify(c.alg, spki, other, signature));
  }
  // The content of a PKCS#1 v1.5 signature is the DigestInfo.
  ASSERT_EQ(
      Status("openssl dgst -sha256 -keyform DER -sign " + Path("orsa.p8") + " -out " + Path("osig") + " " + Path("m")),
      0);
  std::string info;
  ASSERT_TRUE(s.VerifyDecrypt(0x40001, rsaSpki, ReadFile(Path("osig")), &info));
  ASSERT_EQ(info.size(), 51u);
  EXPECT_EQ(info.substr(19), digest);
  log.Clear();
  EXPECT_FALSE(s.VerifyDecrypt(0x10E, rsaSpki, ReadFile(Path("osig")), &info));
  EXPECT_EQ(log.Containing("VerifyDecrypt: unsupported algorithm").size(), 1u);
  // Malformed keys are refused with a report.
  EXPECT_FALSE(s.Verify(0, "\x30\x03\x02\x01\x01", message, "x"));
  EXPECT_EQ(log.Containing("Verify: public key structure malformed CKR_FUNCTION_FAILED").size(), 1u);
  // No temporary key object stays behind.
  EXPECT_EQ(Shell(tool + " -O 2>/dev/null").find("session key"), std::string::npos);
}

TEST_F(SessionSoftHsmTest, PrivateKeysInTheClearCrossBothWays) {
  TokenSession s(token, TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  struct Case {
    uint32_t alg;
    const char* name;
    const char* genArgs;
    uint32_t signAlg;
    const char* options;
  } cases[] = {
      {1, "k-rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 0x40001, "-pkeyopt digest:sha256"},
      {17, "k-ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 0x11, ""},
  };
  const std::string message = "signed by an imported key";
  WriteFile(Path("im"), message);
  ASSERT_EQ(Status("openssl dgst -sha256 -binary -out " + Path("im.sha256") + " " + Path("im")), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkcs8, spki;
    OpensslKey(c.name, c.genArgs, pkcs8, spki);
    ASSERT_TRUE(s.CreatePrivKeyObject(c.alg, c.name, pkcs8, true)) << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(PublicPem(spki, std::string(c.name) + "-pub"));
    std::string signature;
    ASSERT_TRUE(s.Sign(c.signAlg, c.name, c.signAlg == 0x11 ? ReadFile(Path("im.sha256")) : message, signature));
    WriteFile(Path("isig"), signature);
    EXPECT_EQ(Status("openssl pkeyutl -verify -pubin -inkey " + Path(std::string(c.name) + "-pub.pem") + " -in " +
                     Path("im.sha256") + " -sigfile " + Path("isig") + " " + c.options),
              0);
    // The stored key carries the fixed label.
    EXPECT_NE(Shell(tool + " --login --pin " + kPin + " -O --type privkey 2>/dev/null").find("private key"),
              std::string::npos);

    std::string exported;
    ASSERT_TRUE(s.ExportPrivateKey(0, c.name, "", exported)) << ::testing::PrintToString(log.Lines());
    WriteFile(Path("exp.der"), exported);
    // asn1parse reads it to its last byte: the outer element's header plus length is the file size.
    const std::string parsed = Shell("openssl asn1parse -inform DER -in " + Path("exp.der") + " 2>&1");
    std::istringstream first(parsed);
    std::string line;
    std::getline(first, line);
    const std::size_t hl = line.find("hl=");
    const std::size_t l = line.find(" l=");
    ASSERT_NE(hl, std::string::npos) << parsed;
    const std::size_t total = std::stoul(line.substr(hl + 3)) + std::stoul(line.substr(l + 3));
    EXPECT_EQ(total, exported.size()) << parsed;
    // openssl pkey reads it as the same key.
    EXPECT_EQ(Shell("openssl pkey -inform DER -in " + Path("exp.der") + " -pubout -outform DER | base64 -w0"),
              Shell("base64 -w0 " + Path(std::string(c.name) + ".spki")));
    if (c.alg == 1) {
      // An RSA key carries everything; an EC key may leave out its public point.
      EXPECT_EQ(
          Shell("openssl pkey -inform DER -in " + Path("exp.der") + " -outform DER | base64 -w0"),
          Shell("openssl pkey -inform DER -in " + Path(std::string(c.name) + ".p8") + " -outform DER | base64 -w0"));
    }
  }
  // A key that is not extractable does not leave.
  ASSERT_TRUE(s.GenerateKeyPair(1, 2048, "stays", false));
  std::string out;
  EXPECT_FALSE(s.ExportPrivateKey(0, "stays", "", out));
  log.Clear();
  EXPECT_FALSE(s.CreatePrivKeyObject(0x40001, "x", "junk", true));
  EXPECT_EQ(log.Containing("CreatePrivKeyObject: unsupported algorithm").size(), 1u);
  // Garbage in place of PKCS#8 is refused by the token, and the transport key is gone again.
  EXPECT_FALSE(s.CreatePrivKeyObject(1, "x", "not a key at all", true));
  EXPECT_EQ(Shell(tool + " --login --pin " + kPin + " -O --type secrkey 2>/dev/null").find("Secret Key"),
            std::string::npos);
}

TEST_F(SessionSoftHsmTest, StoredPublicKeysAreFoundByTheirStructure) {
  std::string rsaKey, rsaSpki, ecKey, ecSpki, edKey, edSpki, otherKey, otherSpki;
  OpensslKey("p-rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", rsaKey, rsaSpki);
  OpensslKey("p-ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", ecKey, ecSpki);
  OpensslKey("p-ed", "-algorithm ED25519", edKey, edSpki);
  OpensslKey("p-other", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", otherKey, otherSpki);
  TokenSession s(token, TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.CreatePubKeyObject("stored-rsa", rsaSpki));
  ASSERT_TRUE(s.CreatePubKeyObject("stored-ec", ecSpki));
  struct Case {
    const std::string* spki;
    bool found;
    const char* id;
  } cases[] = {
      {&rsaSpki, true, "stored-rsa"}, {&ecSpki, true, "stored-ec"}, {&otherSpki, false, ""}, {&edSpki, false, ""}};
  for (const Case& c : cases) {
    std::string id = "untouched";
    EXPECT_EQ(s.ContainPubKeyObject(*c.spki, &id), c.found) << c.id;
    EXPECT_EQ(id, c.found ? c.id : "untouched");
    EXPECT_EQ(s.ContainPubKeyObject(*c.spki, nullptr), c.found) << c.id;
  }
  // The stored keys read back as the same SubjectPublicKeyInfo.
  std::string back;
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "stored-rsa", back));
  EXPECT_EQ(back, rsaSpki);
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "stored-ec", back));
  EXPECT_EQ(back, ecSpki);
  // They are listed as keys without certificates.
  std::vector<PKCS11::CertObject> certs;
  s.EnumCertificates(certs);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].keyAlg + certs[1].keyAlg, 1u + 17u);

  log.Clear();
  EXPECT_FALSE(s.ContainPubKeyObject("\x30\x00", nullptr));
  EXPECT_EQ(log.Containing("ContainPubKeyObject: public key structure malformed CKR_FUNCTION_FAILED").size(), 1u);
  ASSERT_EQ(
      Status("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + Path("dsa.param")), 0);
  std::string dsaKey, dsaSpki;
  OpensslKey("p-dsa", "-paramfile " + Path("dsa.param"), dsaKey, dsaSpki);
  EXPECT_FALSE(s.ContainPubKeyObject(dsaSpki, nullptr));
  EXPECT_EQ(log.Containing("ContainPubKeyObject: unsupported algorithm CKR_MECHANISM_INVALID").size(), 1u);
  EXPECT_FALSE(s.CreatePubKeyObject("dsa", dsaSpki));
  EXPECT_EQ(log.Containing("CreatePubKeyObject: unsupported algorithm CKR_MECHANISM_INVALID").size(), 1u);
  EXPECT_TRUE(s.DeletePubKeyObject("stored-rsa"));
  EXPECT_FALSE(s.ContainPubKeyObject(rsaSpki, nullptr));
}

TEST_F(SessionSoftHsmTest, DigestsRandomAndSeeds) {
  TokenSession s(token, TokenSession::NoLogin, nullptr, nullptr);
  ASSERT_TRUE(s.IsValid());
  const std::string data = "digest me";
  WriteFile(Path("d"), data);
  struct Case {
    uint32_t alg;
    const char* name;
  } cases[] = {{0x20000, "sha1"}, {0x40000, "sha256"}, {0x50000, "sha384"}, {0x60000, "sha512"}};
  for (const Case& c : cases) {
    std::string digest;
    ASSERT_TRUE(s.Digest(c.alg, data, digest));
    ASSERT_EQ(Status(std::string("openssl dgst -") + c.name + " -binary -out " + Path("d.h") + " " + Path("d")), 0);
    EXPECT_EQ(digest, ReadFile(Path("d.h"))) << c.name;
  }
  std::string digest;
  log.Clear();
  EXPECT_FALSE(s.Digest(0x40001, data, digest));  // a signature code has no digest mechanism
  EXPECT_EQ(log.Containing("C_DigestInit").size(), 1u);

  std::string a, b;
  ASSERT_TRUE(s.GenerateRandom(a, 64));
  ASSERT_TRUE(s.GenerateRandom(b, 64));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(s.SeedRandom("some seed"));
  // SoftHSM2 has no vendor seed calls.
  log.Clear();
  EXPECT_FALSE(s.GetRandomSeed(a));
  EXPECT_EQ(log.Containing("C_GetRandomSeed CKR_FUNCTION_NOT_SUPPORTED").size(), 1u);
  EXPECT_TRUE(s.SetRandomSeed("x"));
  EXPECT_EQ(log.Containing("L2 ").size(), 1u);
}

}  // namespace
