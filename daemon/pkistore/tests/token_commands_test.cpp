// The token object commands over an in-memory token: results, rollbacks, messages, the closing reloads and the
// exports checked with the openssl command.
#include <pkistore/token_commands.h>

#include <pkistore/cert_file.h>
#include <pkistore/cert_manager.h>

#include <pkistore/crl_download.h>

#include <pkistore/log_ident.h>

#include "pki_fixture.h"

#include <logsink/message.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

namespace {

using namespace CM;
using pki_test::PkiFiles;

// One token's objects, shared by its reading and command sessions.
struct MemoryToken {
  // Sessions are opened by info.id alone, so ids must differ between the tokens of one source.
  PKCS11::TokenInfo info;
  // A list and not a map, because several certificates may share one identifier; DeleteCertObject
  // reports when others remain.
  std::vector<TokenCertObject> certs;
  std::map<std::string, std::string> privateKeys;  // id -> PKCS#8
  std::map<std::string, std::string> publicKeys;   // id -> SubjectPublicKeyInfo DER
  std::vector<TokenCrlRecord> crls;
  std::map<std::string, std::string> presharedKeys;
  // Faults.
  bool loginFails = false;
  // Makes CreatePubKeyObject fail while CreatePrivKeyObject still works, so a command that has
  // already stored the private key has to take it back.
  bool refusePublicKeys = false;
  // Refuses a certificate without blaming the login, unlike soLoginFails, which strikes at trusted
  // certificates and is reported through SoLoginFailed.
  bool refuseCreate = false;
  bool soLoginFails = false;
  // Makes CreateCRLObject fail in a session opened with type 0, so that a command has to try again
  // with another type.
  bool crlNeedsLogin = false;
  bool keysStayInside = false;
  // Counts the command sessions that were opened; a failed login is not counted. An unchanged
  // count shows that a command did not try to write.
  int commandSessions = 0;
};

// Reading and command sessions refer to the same MemoryToken, so what a Writer stores is there for
// the next Reader. They hold references into tokens, so that list must not grow while a session is
// open.
class MemorySource : public TokenObjectSource {
public:
  class Reader : public TokenObjectSession {
  public:
    explicit Reader(MemoryToken& t) : t_(t) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = t_.certs; }
    bool ContainPubKeyObject(const std::string& spki) override {
      for (const auto& [id, key] : t_.publicKeys) {
        if (key == spki) return true;
      }
      return false;
    }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>& names) override {
      for (const auto& [name, value] : t_.presharedKeys) names.push_back(name);
    }
    void EnumCRLs(std::vector<TokenCrlRecord>& out) override { out = t_.crls; }

  private:
    MemoryToken& t_;
  };

  // Changes reach the token at once and a Writer undoes nothing by itself. After a failure the
  // token is clean just because the command deleted what it had stored, and the tests count on
  // that.
  class Writer : public TokenCommandSession {
  public:
    Writer(MemoryToken& t, uint32_t openType) : t_(t), openType_(openType) {}
    bool FindPubKeyObject(const std::string& spki, std::string& id) override {
      for (const auto& [keyId, key] : t_.publicKeys) {
        if (key == spki) {
          id = keyId;
          return true;
        }
      }
      return false;
    }
    bool CreateCertObject(const TokenCertObject& object, const std::string& subjectDer, const std::string*) override {
      if (t_.refuseCreate || subjectDer.empty()) return false;
      // The flag set here lets the caller tell a failed SO login from a plain refusal, which
      // returns false one step earlier.
      if (object.trusted && t_.soLoginFails) {
        soFailed_ = true;
        return false;
      }
      t_.certs.push_back(object);
      return true;
    }
    bool CreatePrivKeyObject(pki_alg_t, const std::string& id, const std::string& pkcs8, bool) override {
      t_.privateKeys[id] = pkcs8;
      return true;
    }
    bool ImportPrivKeyObject(pki_alg_t, const std::string&, const std::string&, const std::string&, bool) override {
      return false;
    }
    bool CreatePubKeyObject(const std::string& id, const std::string& spki) override {
      if (t_.refusePublicKeys) return false;
      t_.publicKeys[id] = spki;
      return true;
    }
    bool DeletePrivKeyObject(const std::string& id) override { return t_.privateKeys.erase(id) != 0; }
    bool DeleteKeyPairObject(const std::string& id) override {
      const bool any = t_.privateKeys.erase(id) != 0;
      // The erase stands before || so that it is carried out in both cases; with any first, a
      // deleted private key would leave its public key behind.
      return t_.publicKeys.erase(id) != 0 || any;
    }
    bool DeleteCertObject(const std::string& id, const std::string& der, bool& othersLeft) override {
      // Identifier and DER must both match, so another certificate under the same identifier
      // survives and sets othersLeft. Finding nothing to delete still returns true.
      std::erase_if(t_.certs, [&](const TokenCertObject& o) { return o.id == id && o.value == der; });
      othersLeft = std::any_of(t_.certs.begin(), t_.certs.end(), [&](const TokenCertObject& o) { return o.id == id; });
      return true;
    }
    bool CreateCRLObject(const std::string& id, const std::string& der) override {
      if (t_.crlNeedsLogin && openType_ == 0) return false;
      t_.crls.push_back(TokenCrlRecord{id, der});
      return true;
    }
    bool DeleteCRLObject(const std::string& id) override {
      return std::erase_if(t_.crls, [&](const TokenCrlRecord& r) { return r.id == id; }) != 0;
    }
    bool CreatePresharedKeyObject(const std::string& name, const std::string& value) override {
      // emplace keeps an existing value and reports false, so a name already on the token is not
      // overwritten.
      return t_.presharedKeys.emplace(name, value).second;
    }
    bool DeletePresharedKeyObject(const std::string& name) override { return t_.presharedKeys.erase(name) != 0; }
    bool ExportPrivateKey(pki_alg_t, const std::string& id, const std::string&, std::string& pkcs8) override {
      auto it = t_.privateKeys.find(id);
      // A key that must stay on the token and a key that is not there look the same to the caller.
      if (t_.keysStayInside || it == t_.privateKeys.end()) return false;
      pkcs8 = it->second;
      exported = true;
      return true;
    }
    bool SoLoginFailed() const override { return soFailed_; }

    // Static because the commands open and drop their own sessions, which a test cannot reach. It
    // stays true once set, so a test resets it before each check.
    static inline bool exported = false;

  private:
    MemoryToken& t_;
    uint32_t openType_;
    bool soFailed_ = false;
  };

  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    for (const MemoryToken& t : tokens) out.push_back(t.info);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo& token) override {
    MemoryToken* t = find(token);
    return t ? std::make_unique<Reader>(*t) : nullptr;
  }
  // A null result has two meanings: loginFailed is true when type 1 met a failing login and false
  // when the token does not exist. Other types do not try the login.
  std::unique_ptr<TokenCommandSession> OpenForCommand(const PKCS11::TokenInfo& token, uint32_t openType,
                                                      const std::string*, bool& loginFailed) override {
    loginFailed = false;
    MemoryToken* t = find(token);
    if (t == nullptr) return nullptr;
    if (openType == 1 && t->loginFails) {
      loginFailed = true;
      return nullptr;
    }
    ++t->commandSessions;
    return std::make_unique<Writer>(*t, openType);
  }
  // The pointer refers to an element of tokens and is invalid once that list grows.
  MemoryToken* find(const PKCS11::TokenInfo& token) {
    for (MemoryToken& t : tokens) {
      if (t.info.id == token.id) return &t;
    }
    return nullptr;
  }

  std::vector<MemoryToken> tokens;
};

struct Releaser {
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

// Each test has its own source, token and database, while the certificate files in dir_ are shared
// by the suite, so files written by one test stay there for the next.
class TokenCommandsTest : public PkiFiles {
protected:
  void SetUp() override {
    MemoryToken t;
    t.info.id = 5;
    t.info.label = "mem";
    t.info.serial = "0005";
    source_.tokens = {t};
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier([this] { ++notifications_; });
    db_.SetMessageHook([this](TLogMessage& m) {
      // The id is saved before the last line of the hook overwrites it with kConsumed.
      messages_.push_back(m.id);
      texts_.emplace_back();
      m.getText(texts_.back());
      m.id = TLogMessage::kConsumed;
    });
    db_.ReloadAll();
  }
  // The hooks write to members declared after db_, which are destroyed before it, so the database
  // is stopped while they still exist.
  void TearDown() override { db_.StopDatabase(); }

  MemoryToken& token() { return source_.tokens[0]; }
  // A user's session token (its user names its objects himself), added behind the others.
  MemoryToken& addUserToken() {
    MemoryToken users;
    users.info.id = 7;
    users.info.flags = PKCS11::TOKEN_USER_MODULE;
    // push_back may move the tokens, so references taken earlier from token() or from this method
    // go stale; the tests therefore reach the tokens by index.
    source_.tokens.push_back(users);
    return source_.tokens.back();
  }
  // With withKey the private key is read from the matching .key file; otherwise the certificate
  // carries no key, which decides how a personal import turns out.
  CertPtr parsed(const std::string& name, bool withKey) {
    EVP_PKEY* key = nullptr;
    if (withKey) {
      std::string pem = file(name + ".key");
      // The BIO reads pem in place without copying, so pem has to live until BIO_free.
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    return CertPtr(new X509Cert(CertEngine_ParseCert(file(name + ".pem")), key));
  }
  std::string writeTemp(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a command reads it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Declared before db_, which keeps a pointer to it, and so destroyed after it.
  MemorySource source_;
  CertDatabase db_;
  int notifications_ = 0;
  std::vector<uint16_t> messages_;
  std::vector<std::string> texts_;  // the records' texts as the log shows them
};

TEST_F(TokenCommandsTest, ObjectIdentifiersHoldACounterAndTheSecond) {
  std::set<std::string> seen;
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  std::string previous = NewObjectId();
  for (int i = 0; i < 200; ++i) {
    std::string id = NewObjectId();
    ASSERT_EQ(id.size(), 8u);
    uint64_t value = 0;
    // The identifier is read as a number with its lowest byte first: bytes 0 and 1 are the
    // counter, and the six above them hold the second.
    for (size_t b = 0; b < 8; ++b) value |= uint64_t(uint8_t(id[b])) << (8 * b);
    uint64_t prev = 0;
    for (size_t b = 0; b < 8; ++b) prev |= uint64_t(uint8_t(previous[b])) << (8 * b);
    // The mask lets the counter wrap, so 0xFFFF is followed by 0. Successive calls must differ by
    // exactly one, which keeps identifiers made within one second apart.
    EXPECT_EQ((value & 0xFFFF), ((prev & 0xFFFF) + 1) & 0xFFFF);
    // The clock is read before the loop and again after each call, so the stored second has to lie
    // between the two readings.
    EXPECT_GE(value >> 16, before);
    EXPECT_LE(value >> 16, static_cast<uint64_t>(std::time(nullptr)));
    EXPECT_TRUE(seen.insert(id).second);
    previous = id;
  }
}

TEST_F(TokenCommandsTest, ImportResults) {
  struct Case {
    const char* what;
    const char* cert;
    bool withKey;
    uint32_t mode;
    // Switched on after the token has been emptied and reloaded, so it affects the import alone.
    // Null means that the token behaves.
    void (*fault)(MemoryToken&);
    // A leaf imported as trusted is stored, but with a warning. When the token refuses it, the
    // answer is ImportCertErrorNotTrusted, while the same refusal of a CA gives ImportCertError.
    uint32_t result;
    // Rows that fail expect 0 here and for the private keys: a failed import leaves nothing
    // behind, even when the key was stored before the step that failed.
    size_t certsAfter;
    size_t privateKeysAfter;
    // The one record a successful import writes: 192 for trusted, 191 for personal and 190 for
    // ordinary. In failing rows 0 skips the checks of the record and of the second import.
    uint16_t message;
  } cases[] = {
      {"CA as trusted", "ca", false, CertImportTrusted, nullptr, ImportCertOk, 1, 0, 192},
      {"leaf as trusted", "leaf", false, CertImportTrusted, nullptr, ImportCertWarningTrustedNotCA, 1, 0, 192},
      {"trusted with a failed SO login", "ca", false, CertImportTrusted, [](MemoryToken& t) { t.soLoginFails = true; },
       ImportCertErrorLoginSO, 0, 0, 0},
      {"leaf as trusted refused", "leaf", false, CertImportTrusted, [](MemoryToken& t) { t.refuseCreate = true; },
       ImportCertErrorNotTrusted, 0, 0, 0},
      {"CA as trusted refused", "ca", false, CertImportTrusted, [](MemoryToken& t) { t.refuseCreate = true; },
       ImportCertError, 0, 0, 0},
      {"ordinary", "leaf", false, 0, nullptr, ImportCertOk, 1, 0, 190},
      {"personal with its key", "leaf", true, CertImportPersonal, nullptr, ImportCertOk, 1, 1, 191},
      {"personal without key material or public key", "leaf", false, CertImportPersonal, nullptr,
       ImportCertErrorNotPersonal, 0, 0, 0},
      {"personal, public key refused", "leaf", true, CertImportPersonal,
       [](MemoryToken& t) { t.refusePublicKeys = true; }, ImportCertErrorPubKey, 0, 0, 0},
      {"personal, certificate refused", "leaf", true, CertImportPersonal, [](MemoryToken& t) { t.refuseCreate = true; },
       ImportCertError, 0, 0, 0},
      {"personal, login failed", "leaf", true, CertImportPersonal, [](MemoryToken& t) { t.loginFails = true; },
       ImportCertErrorLogin, 0, 0, 0},
      {"unknown critical extension", "crit", false, 0, nullptr, ImportCertErrorUnknownCriticalExtension, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryToken fresh;
    // The identity is kept so that the database still sees the same token, now empty; the reload
    // then drops the certificate of the previous row.
    fresh.info = token().info;
    token() = fresh;
    db_.ReloadAll();
    if (c.fault) c.fault(token());
    messages_.clear();
    CertPtr cert = parsed(c.cert, c.withKey);
    EXPECT_EQ(ImportCertificate(db_, token().info, *cert, c.mode, true, nullptr), c.result);
    EXPECT_EQ(token().certs.size(), c.certsAfter);
    EXPECT_EQ(token().privateKeys.size(), c.privateKeysAfter);
    if (c.message != 0) {
      EXPECT_EQ(messages_, std::vector<uint16_t>{c.message});
      // The certificate found comes with a reference of its own, which is released below.
      X509Cert* stored = db_.FindCertByInfo(token().info, cert->info);
      EXPECT_NE(stored, nullptr);
      X509Cert::Release(stored);
      // Already there: nothing is touched.
      const int sessions = token().commandSessions;
      EXPECT_EQ(ImportCertificate(db_, token().info, *cert, c.mode, true, nullptr), ImportCertAlreadyExist);
      EXPECT_EQ(token().commandSessions, sessions);
    }
  }

  // A personal certificate whose key pair is already on the token takes its identifier.
  MemoryToken fresh;
  fresh.info = token().info;
  token() = fresh;
  CertPtr leaf = parsed("leaf", false);
  // Just the public key is on the token and leaf carries no private key. That is enough for a
  // personal import, whereas the row without either ended in ImportCertErrorNotPersonal.
  token().publicKeys["KEYID"] = leaf->spki;
  db_.ReloadAll();
  EXPECT_EQ(ImportCertificate(db_, token().info, *leaf, CertImportPersonal, true, nullptr), ImportCertOk);
  ASSERT_EQ(token().certs.size(), 1u);
  // The certificate must take the identifier of the key pair, since the shared identifier is what
  // ties the two together on a token.
  EXPECT_EQ(token().certs[0].id, "KEYID");
  std::vector<X509Cert*> personal = db_.CopyStore(CertStore::Personal);
  ASSERT_EQ(personal.size(), 1u);
  EXPECT_EQ(personal[0]->info.label, "KEYID");
  X509Cert::Release(personal[0]);
}

TEST_F(TokenCommandsTest, ExportsMatchTheOpensslCommand) {
  CertPtr leaf = parsed("leaf", true);
  CertPtr ca = parsed("ca", false);
  // The authority has to be on the token as well, because the PKCS#7 export below is expected to
  // contain it beside the leaf.
  ASSERT_EQ(ImportCertificate(db_, token().info, *ca, CertImportTrusted, true, nullptr), ImportCertOk);
  ASSERT_EQ(ImportCertificate(db_, token().info, *leaf, CertImportPersonal, true, nullptr), ImportCertOk);
  CertInfo info = leaf->info;
  std::string out;

  ASSERT_EQ(ExportCertificate(db_, token().info, info, ExportDer, "", false, false, out), ExportCertOk);
  EXPECT_EQ(out, pki_test::run("openssl x509 -in " + dir_ + "/leaf.pem -outform DER"));
  out.clear();
  ASSERT_EQ(ExportCertificate(db_, token().info, info, ExportPem, "", false, false, out), ExportCertOk);
  // The PEM text must equal the file openssl wrote byte for byte, line breaks included.
  EXPECT_EQ(out, file("leaf.pem"));

  out.clear();
  ASSERT_EQ(ExportCertificate(db_, token().info, info, ExportPkcs7, "", true, false, out), ExportCertOk);
  std::string p7 = writeTemp("chain.p7b", out);
  std::string printed = pki_test::run("openssl pkcs7 -inform DER -in " + p7 + " -print_certs -noout");
  EXPECT_NE(printed.find("CN = leaf"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CN = Root CA"), std::string::npos) << printed;

  out.clear();
  ASSERT_EQ(ExportCertificate(db_, token().info, info, ExportPkcs12, "pw", true, true, out), ExportCertOk);
  std::string p12 = writeTemp("out.p12", out);
  int rc = -1;
  // A pipeline returns the status of its last command, but a failed pkcs12 step still shows,
  // because pkey then has no key to read. Comparing the public halves proves that the exported key
  // is the leaf's without depending on how the private key is encoded.
  std::string key =
      pki_test::run("openssl pkcs12 -in " + p12 + " -passin pass:pw -nocerts -nodes | openssl pkey -pubout", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(key, pki_test::run("openssl pkey -in " + dir_ + "/leaf.key -pubout"));

  struct Case {
    const char* what;
    uint32_t format;
    const char* password;
    bool withKey;
    void (*fault)(MemoryToken&);
    uint32_t result;
  } cases[] = {
      {"unknown format", 7, "", false, nullptr, ExportCertUnsupportedFormat},
      {"key under an empty password", ExportPkcs12, "", true, nullptr, ExportCertError},
      {"key kept by the token", ExportPkcs12, "pw", true, [](MemoryToken& t) { t.keysStayInside = true; },
       ExportCertErrorPrivKey},
      {"login failed", ExportPkcs12, "pw", true, [](MemoryToken& t) { t.loginFails = true; }, ExportCertErrorLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole token is copied and put back after the row, so a fault or a changed object does
    // not reach the next row.
    MemoryToken saved = token();
    if (c.fault) c.fault(token());
    MemorySource::Writer::exported = false;
    out.clear();
    EXPECT_EQ(ExportCertificate(db_, token().info, info, c.format, c.password, false, c.withKey, out), c.result);
    // These exports must all fail before the private key is handed out, and an empty password must
    // be refused without reading the key at all.
    EXPECT_FALSE(MemorySource::Writer::exported);
    token() = saved;
  }
  CertInfo unknown = info;
  // One differing field is enough for the certificate not to be found.
  unknown.serial = "00";
  EXPECT_EQ(ExportCertificate(db_, token().info, unknown, ExportDer, "", false, false, out), ExportCertNotFound);

  // Deletion removes the certificate and its key pair, and the reload shows it. The front end names the object by
  // the database's record, identifier included.
  X509Cert* stored = db_.FindCertByInfo(token().info, info);
  ASSERT_NE(stored, nullptr);
  info = stored->info;
  X509Cert::Release(stored);
  messages_.clear();
  DeleteCertificate(db_, token().info, info, TLogIdent{}, "test");
  // The authority stays; just the leaf has gone, together with its key pair.
  EXPECT_EQ(token().certs.size(), 1u);
  EXPECT_TRUE(token().privateKeys.empty());
  EXPECT_EQ(messages_.size(), 1u);
  stored = db_.FindCertByInfo(token().info, info);
  EXPECT_EQ(stored, nullptr);
  X509Cert::Release(stored);
}

TEST_F(TokenCommandsTest, CrlsAndPresharedKeys) {
  std::string der = file("crl.der");
  X509Crl* crl = new X509Crl(CertEngine_CrlFromDer(der.data(), uint32_t(der.size())), true);
  token().crlNeedsLogin = true;
  // Loading the database in SetUp has already notified, so the count is compared with a value
  // taken here.
  const int before = notifications_;
  EXPECT_EQ(ImportCrl(db_, token().info, *crl), ImportCrlOk);  // at the second attempt, after a login
  // The first session opened without a login and had its CRL refused, the second used one; both
  // are counted.
  EXPECT_EQ(token().commandSessions, 2);
  EXPECT_EQ(notifications_, before + 1);
  std::vector<X509Crl*> crls = db_.CopyCrls();
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(crls[0]->der, der);
  // Copied before the release, which may destroy the CRL it belongs to.
  CRLInfo info = crls[0]->info;
  X509Crl::Release(crls[0]);
  DeleteCrl(db_, token().info, info);
  EXPECT_TRUE(db_.CopyCrls().empty());
  token().loginFails = true;
  // The attempt without a login is refused and the one with it cannot open a session, so the
  // import fails and writes no record.
  EXPECT_EQ(ImportCrl(db_, token().info, *crl), ImportCrlError);
  token().loginFails = false;
  X509Crl::Release(crl);

  EXPECT_TRUE(CreatePresharedKey(db_, token().info, "psk", "secret"));
  EXPECT_TRUE(db_.IsValidPresharedKey("psk"));
  MemoryToken other;
  other.info.id = 6;
  source_.tokens.push_back(other);
  // The name is already in use on the first token. Names are unique across system tokens, so the
  // second one must stay untouched.
  EXPECT_FALSE(CreatePresharedKey(db_, source_.tokens[1].info, "psk", "again"));
  EXPECT_TRUE(source_.tokens[1].presharedKeys.empty());
  DeletePresharedKey(db_, source_.tokens[0].info, "psk");
  EXPECT_FALSE(db_.IsValidPresharedKey("psk"));
  // In order: CRL stored, CRL deleted, key created, key deleted. The refused CRL import and the
  // refused second key left no record.
  EXPECT_EQ(messages_, (std::vector<uint16_t>{196, 195, 194, 193}));

  // A user's session token: its key makes no name valid for IKE nor takes it from a system token, and a system
  // token's name is taken for it.
  addUserToken();
  EXPECT_TRUE(CreatePresharedKey(db_, source_.tokens[2].info, "gw1", "user's"));
  EXPECT_FALSE(db_.IsValidPresharedKey("gw1"));
  // The user's token already has a key of this name, yet the system token may still take it; the
  // gw2 steps below show that the reverse is refused.
  EXPECT_TRUE(CreatePresharedKey(db_, token().info, "gw1", "administrator's"));
  EXPECT_TRUE(db_.IsValidPresharedKey("gw1"));
  EXPECT_TRUE(CreatePresharedKey(db_, token().info, "gw2", "administrator's"));
  EXPECT_FALSE(CreatePresharedKey(db_, source_.tokens[2].info, "gw2", "user's"));
  EXPECT_EQ(source_.tokens[2].presharedKeys.count("gw2"), 0u);
}

// A key's name is the client's text (a user names the keys of his own session token): the records show it escaped,
// so a backslash and a line break in it cannot continue the record with a line of the user's choosing.
TEST_F(TokenCommandsTest, PresharedKeyRecordsShowTheNameEscaped) {
  addUserToken();
  const std::string name = "gw\\\n\tInitiated by: root";
  texts_.clear();
  EXPECT_TRUE(CreatePresharedKey(db_, source_.tokens[1].info, name, "user's"));
  DeletePresharedKey(db_, source_.tokens[1].info, name);
  // One record for the creation and one for the deletion.
  ASSERT_EQ(texts_.size(), 2u);
  for (const std::string& text : texts_) {
    EXPECT_EQ(text.find("gw\\\n"), std::string::npos) << text;
    // In the record a backslash becomes \x5C, a line break the two characters \n, and a tab \x09,
    // so the whole name stays on one line.
    EXPECT_NE(text.find("gw\\x5C\\n\\x09Initiated by: root"), std::string::npos) << text;
  }
}

// A deletion the store finds nothing for is reported with the object as the client described it (a user's own token
// needs no authoriser): its texts are escaped, so they cannot continue the record with lines of the client's.
TEST_F(TokenCommandsTest, DeletionRecordsShowTheClientsDescriptionEscaped) {
  addUserToken();
  const std::string forged = "x\\\nInitiated by: root";
  for (uint32_t state : {1u, 5u}) {
    SCOPED_TRACE(state);
    CertInfo info;
    info.state = state;
    info.subject = "CN=" + forged;
    info.issuer = "CN=" + forged;
    info.serial = forged;
    // Cleared for each state, so the single record expected below belongs to this deletion.
    texts_.clear();
    DeleteCertificate(db_, source_.tokens[1].info, info, TLogIdent{}, "test");
    ASSERT_EQ(texts_.size(), 1u);
    EXPECT_EQ(texts_[0].find("x\\\n"), std::string::npos) << texts_[0];
    EXPECT_NE(texts_[0].find("x\\x5C\\nInitiated by: root"), std::string::npos) << texts_[0];
  }
}

TEST_F(TokenCommandsTest, DownloadedCrlsReplaceOlderOnesOnTheToken) {
  int rc = -1;
  // The CRL comes from the same authority as crl.der but is issued later and for 14 days instead
  // of 7, which makes it the newer of the two.
  pki_test::run("cd " + dir_ + " && openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crldays 14" +
                    " -out newer.pem && openssl crl -in newer.pem -outform DER -out newer.der",
                &rc);
  ASSERT_EQ(rc, 0);
  const std::string older = file("crl.der");
  const std::string newer = file("newer.der");
  token().crls = {TokenCrlRecord{"old", older}};
  // The database has to know the older CRL before the call, otherwise there would be nothing for
  // it to replace.
  db_.ReloadCrls();
  X509Crl* fresh = new X509Crl(CertEngine_CrlFromDer(newer.data(), uint32_t(newer.size())), true);
  messages_.clear();
  EXPECT_EQ(StoreCrlOnToken(db_, token().info, *fresh), 0u);
  // Record 195 for the deletion of the older CRL comes before 196 for the storing of the new one.
  EXPECT_EQ(messages_, (std::vector<uint16_t>{195, 196}));
  ASSERT_EQ(token().crls.size(), 1u);
  EXPECT_EQ(token().crls[0].value, newer);
  EXPECT_EQ(db_.ReloadMask(), uint32_t(ReloadCrlBit));  // a CRL reload is armed
  // Carries out the reload that was armed, so that the database knows the newer CRL and can answer
  // 2 for it below.
  db_.ReloadCrls();
  messages_.clear();
  const int sessions = token().commandSessions;
  EXPECT_EQ(StoreCrlOnToken(db_, token().info, *fresh), 2u);  // already there: nothing happens
  EXPECT_EQ(token().commandSessions, sessions);
  EXPECT_TRUE(messages_.empty());

  // An older CRL than the one on the token is stored beside it.
  X509Crl* stale = new X509Crl(CertEngine_CrlFromDer(older.data(), uint32_t(older.size())), true);
  EXPECT_EQ(StoreCrlOnToken(db_, token().info, *stale), 0u);
  EXPECT_EQ(token().crls.size(), 2u);
  X509Crl::Release(stale);
  X509Crl::Release(fresh);
}

// A certificate file of a leaf (whose key the token holds) and its authority: without a trusted token the import
// stops at the authority and names it, keeping the leaf; with one both are stored, and again changes nothing.
TEST_F(TokenCommandsTest, FileImportNeedsATrustedTokenForAuthorities) {
  CertPtr leaf = parsed("leaf", false);
  CertPtr ca = parsed("ca", false);
  // The public key alone marks the leaf as belonging to a key pair of this token; no private key
  // is stored.
  token().publicKeys["k1"] = leaf->spki;
  // The PKCS#12 file holds the leaf with its key first, then the authority.
  const std::string bag = file("rsa.p12");
  {
    CertFileContents contents;
    ASSERT_EQ(CertEngine_ParseCertFile(contents, bag.data(), bag.size(), "secret"), 0u);
    ASSERT_EQ(contents.certs.size(), 2u);
    // Worked out before the contents are released, and asserted after that, so a failure here does
    // not leak them.
    const bool leafFirst = contents.certs[0]->info.subject == leaf->info.subject;
    CertEngine_ReleaseFileContents(contents);
    ASSERT_TRUE(leafFirst) << "the file gives the leaf first";
  }
  std::string error = "earlier text; ";
  EXPECT_FALSE(ImportCertsFromFile(bag, "secret", &error, db_));
  // The message is appended to the caller's text, which must survive.
  EXPECT_EQ(error, "earlier text; No Trusted tokens, cert: " + ca->info.subject);
  // The import returns false although the leaf was stored: certificates are handled in file order,
  // and those before the failing one are kept.
  ASSERT_EQ(token().certs.size(), 1u);
  EXPECT_EQ(token().certs[0].value, leaf->der);

  struct Case {
    const char* what;
    std::string content;
    std::string password;
    const char* error;
  } cases[] = {
      {"garbage", "not a certificate file", "", "can't parse cert data"},
      {"wrong password", file("rsa.p12"), "wrong", "wrong password"},
  };
  for (const Case& c : cases) {
    std::string e;
    EXPECT_FALSE(ImportCertsFromFile(c.content, c.password, &e, db_)) << c.what;
    // rfind from position 0 matches at the start only, so further details may follow the expected
    // text.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.what << ": " << e;
  }

  // This flag is all that was missing. The leaf stored by the failed attempt is no obstacle, and
  // the import adds just the authority.
  token().info.flags |= PKCS11::TOKEN_TRUSTED;
  error.clear();
  EXPECT_TRUE(ImportCertsFromFile(bag, "secret", &error, db_)) << error;
  EXPECT_EQ(token().certs.size(), 2u);
  EXPECT_TRUE(ImportCertsFromFile(bag, "secret", &error, db_)) << error;
  EXPECT_EQ(token().certs.size(), 2u);

  // Without the public key the leaf is refused as having no key pair, even though its certificate
  // is still on the token from the imports above.
  token().publicKeys.clear();
  error.clear();
  EXPECT_FALSE(ImportCertsFromFile(file("leaf.pem"), "", &error, db_));
  EXPECT_EQ(error, "Key Pair not found for cert: " + leaf->info.subject);

  // A source without tokens, declared before the database that points to it.
  MemorySource empty;
  CertDatabase none;
  none.SetTokenSource(&empty);
  error.clear();
  EXPECT_FALSE(ImportCertsFromFile(bag, "secret", &error, none));
  EXPECT_EQ(error, "no tokens to import");
  none.StopDatabase();
}

}  // namespace
