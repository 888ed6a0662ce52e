// The certificate database over an in-memory token source: filing by kind, reloads that keep objects found again,
// change notices, lookups, delayed reloads on token events and the nested shared hold.
#include <pkistore/cert_database.h>

#include <pkistore/cert_manager.h>
#include <pkistore/cert_monitor.h>
#include <pkistore/crl_download.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace CM;
using pki_test::PkiFiles;
using Clock = std::chrono::steady_clock;

struct FakeToken {
  PKCS11::TokenInfo info;
  bool openable = true;
  std::vector<TokenCertObject> certs;
  std::vector<std::string> publicKeys;         // SubjectPublicKeyInfo DER of the public-key objects
  std::map<std::string, std::string> rawKeys;  // by key pair identifier
  std::vector<std::string> presharedKeys;
  std::vector<TokenCrlRecord> crls;
};

class FakeSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    explicit Session(const FakeToken& t) : t_(t) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = t_.certs; }
    bool ContainPubKeyObject(const std::string& spki) override {
      return std::find(t_.publicKeys.begin(), t_.publicKeys.end(), spki) != t_.publicKeys.end();
    }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string& id, std::string& out) override {
      auto it = t_.rawKeys.find(id);
      if (it == t_.rawKeys.end()) return false;
      out = it->second;
      return true;
    }
    void EnumPresharedKeys(std::vector<std::string>& names) override { names = t_.presharedKeys; }
    void EnumCRLs(std::vector<TokenCrlRecord>& out) override { out = t_.crls; }

  private:
    FakeToken t_;
  };

  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    std::lock_guard<std::mutex> g(lock);
    ++enumerations;
    for (const FakeToken& t : tokens) out.push_back(t.info);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo& token) override {
    std::lock_guard<std::mutex> g(lock);
    for (const FakeToken& t : tokens) {
      if (t.info.id == token.id) return t.openable ? std::make_unique<Session>(t) : nullptr;
    }
    return nullptr;
  }

  std::mutex lock;
  std::vector<FakeToken> tokens;
  std::atomic<int> enumerations{0};
};

FakeToken makeToken(uint64_t id, uint32_t flags = 0) {
  FakeToken t;
  t.info.id = id;
  t.info.label = "token" + std::to_string(id);
  t.info.serial = "S" + std::to_string(id);
  t.info.flags = flags;
  return t;
}

TokenCertObject certObject(const std::string& id, const std::string& der, uint32_t category, bool trusted = false) {
  TokenCertObject o;
  o.id = id;
  o.value = der;
  o.category = category;
  o.trusted = trusted;
  return o;
}

struct Events {
  std::vector<std::string> log;  // "what|text" of each message 410
  std::atomic<int> notifications{0};
};
Events* g_events = nullptr;

void onAppeared(X509Cert* cert, const std::string& id) {
  g_events->log.push_back("slot1|" + cert->info.subject + "|" + id);
}
void onDisappeared(X509Cert* cert, const std::string& id) {
  g_events->log.push_back("slot2|" + cert->info.subject + "|" + id);
}
void onKeyAppeared(const std::string& name) { g_events->log.push_back("slot3|" + name); }
void onKeyDisappeared(const std::string& name) { g_events->log.push_back("slot4|" + name); }

class CertDatabaseTest : public PkiFiles {
protected:
  void SetUp() override {
    g_events = &events_;
    leafDer_ = pki_test::run("openssl x509 -in " + dir_ + "/leaf.pem -outform DER");
    caDer_ = pki_test::run("openssl x509 -in " + dir_ + "/ca.pem -outform DER");
    leafSpki_ =
        pki_test::run("openssl x509 -in " + dir_ + "/leaf.pem -pubkey -noout | openssl pkey -pubin -outform DER");
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier([this] { ++events_.notifications; });
    db_.SetMessageHook([this](TLogMessage& m) {
      if (m.id != 410) return;
      std::string line;
      for (const auto* a : m.attrs) line.append(reinterpret_cast<const char*>(a->bytes()), a->size).append("|");
      events_.log.push_back(line);
      m.id = TLogMessage::kConsumed;
    });
    Callbacks.personalCertAppeared = onAppeared;
    Callbacks.personalCertDisappeared = onDisappeared;
    Callbacks.presharedKeyAppeared = onKeyAppeared;
    Callbacks.presharedKeyDisappeared = onKeyDisappeared;
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  }
  void TearDown() override {
    Callbacks = Callbacks_t{};
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    db_.StopDatabase();
    g_events = nullptr;
  }

  std::vector<std::string> subjects(CertStore store) {
    std::vector<std::string> out;
    CertDatabase::ReadLock hold(db_);
    for (const X509Cert* c : db_.Store(store)) out.push_back(c->info.subject);
    return out;
  }

  // The objects of a store, without references: for identity comparisons only.
  std::vector<X509Cert*> objects(CertStore store) {
    CertDatabase::ReadLock hold(db_);
    return db_.Store(store);
  }

  Events events_;
  FakeSource source_;
  CertDatabase db_;
  std::string leafDer_, caDer_, leafSpki_;
};

TEST_F(CertDatabaseTest, ObjectsAreFiledByKind) {
  struct Case {
    const char* what;
    uint32_t tokenFlags;
    TokenCertObject object;
    bool publicKeyOnToken;
    CertStore store;
    const char* subject;
  } cases[] = {
      {"leaf, category 1", 0, certObject("a", leafDer_, 1), false, CertStore::Personal, "O=Test,OU=Unit,CN=leaf"},
      {"leaf, category 2 with its public key", 0, certObject("a", leafDer_, 2), true, CertStore::Personal,
       "O=Test,OU=Unit,CN=leaf"},
      {"leaf, category 2 without public key", 0, certObject("a", leafDer_, 2), false, CertStore::Other,
       "O=Test,OU=Unit,CN=leaf"},
      {"leaf, category 3 marked trusted", 0, certObject("a", leafDer_, 3, true), false, CertStore::Trusted,
       "O=Test,OU=Unit,CN=leaf"},
      {"CA, category 1", 0, certObject("c", caDer_, 1), false, CertStore::Other, "O=Test,CN=Root CA"},
      {"CA marked trusted", 0, certObject("c", caDer_, 2, true), false, CertStore::Trusted, "O=Test,CN=Root CA"},
      {"CA marked trusted on a user-session module", PKCS11::TOKEN_USER_MODULE, certObject("c", caDer_, 2, true), false,
       CertStore::Other, "O=Test,CN=Root CA"},
      {"key pair", 0, certObject("k", "", kKeyPairCategory), false, CertStore::Underdone,
       "Key Pair without Certificate"},
      {"garbage certificate", 0, certObject("g", "not a certificate", 1), false, CertStore::Underdone,
       "Certificate object of unknown format"},
  };
  const uint32_t kinds[] = {CertKindPersonal, CertKindTrusted, CertKindOther, CertKindUnderdone};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeToken t = makeToken(1, c.tokenFlags);
    t.certs.push_back(c.object);
    if (c.publicKeyOnToken) t.publicKeys.push_back(leafSpki_);
    source_.tokens = {t};
    db_.ReloadAll();
    for (CertStore s : {CertStore::Personal, CertStore::Trusted, CertStore::Other, CertStore::Underdone}) {
      EXPECT_EQ(subjects(s), s == c.store ? std::vector<std::string>{c.subject} : std::vector<std::string>{});
    }
    std::vector<X509Cert*> copy = db_.CopyStore(c.store);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0]->info.state, kinds[static_cast<size_t>(c.store)]);
    EXPECT_EQ(copy[0]->info.label, c.object.id);
    X509Cert::Release(copy[0]);
    source_.tokens.clear();
    db_.ReloadAll();
  }
}

TEST_F(CertDatabaseTest, KeyPairsGetTheirPublicKeyAndAreRebuiltOnceLoggedIn) {
  FakeToken t = makeToken(1);
  t.certs.push_back(certObject("k", "", kKeyPairCategory));
  t.certs.back().keyAlg = 1;
  source_.tokens = {t};
  db_.ReloadAll();
  std::vector<X509Cert*> first = db_.CopyStore(CertStore::Underdone);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0]->spki.empty());

  // Not logged in: the key pair keeps its object.
  events_.notifications = 0;
  db_.ReloadAll();
  EXPECT_EQ(objects(CertStore::Underdone), first);
  X509Cert::Release(first[0]);
  EXPECT_EQ(events_.notifications, 0);

  // Logged in with the public key still unread: built anew on each reload.
  source_.tokens[0].info.flags |= PKCS11::TOKEN_LOGGED_IN;
  db_.ReloadAll();
  std::vector<X509Cert*> second = db_.CopyStore(CertStore::Underdone);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(events_.notifications, 1);
  X509Cert::Release(second[0]);

  // Now readable: the fingerprint and key size come from the raw public key.
  std::string rsaSpki = leafSpki_;
  source_.tokens[0].rawKeys["k"] = rsaSpki;
  db_.ReloadAll();
  std::vector<X509Cert*> third = db_.CopyStore(CertStore::Underdone);
  ASSERT_EQ(third.size(), 1u);
  std::string sha1;
  CertEngine_Sha1Hex(rsaSpki, sha1, '\0');
  EXPECT_EQ(third[0]->spki, rsaSpki);
  EXPECT_EQ(third[0]->extensions.sha1Fingerprint, sha1);
  EXPECT_EQ(sha1.size(), 40u);
  db_.ReloadAll();
  EXPECT_EQ(objects(CertStore::Underdone), third);
  X509Cert::Release(third[0]);
}

TEST_F(CertDatabaseTest, ReloadKeepsObjectsFoundAgainAndAnnouncesChanges) {
  FakeToken t = makeToken(7);
  t.certs.push_back(certObject("p", leafDer_, 1));
  t.certs.push_back(certObject("c", caDer_, 2, true));
  source_.tokens = {t};
  db_.ReloadAll();
  EXPECT_EQ(events_.notifications, 1);
  EXPECT_EQ(events_.log, (std::vector<std::string>{"PersonalCertAppeared: |O=Test,OU=Unit,CN=leaf|",
                                                   "slot1|O=Test,OU=Unit,CN=leaf|p"}));
  std::vector<X509Cert*> personal = db_.CopyStore(CertStore::Personal);
  ASSERT_EQ(personal.size(), 1u);

  // Nothing changed: same objects, no notice, no notification.
  events_.log.clear();
  db_.ReloadAll();
  EXPECT_EQ(events_.notifications, 1);
  EXPECT_TRUE(events_.log.empty());
  std::vector<X509Cert*> again = db_.CopyStore(CertStore::Personal);
  EXPECT_EQ(again, personal);
  X509Cert::Release(again[0]);

  // A token that cannot be opened counts as empty; the object lives on while this test holds it.
  source_.tokens[0].openable = false;
  db_.ReloadAll();
  EXPECT_EQ(events_.notifications, 2);
  EXPECT_EQ(events_.log, (std::vector<std::string>{"PersonalCertDisappeared: |O=Test,OU=Unit,CN=leaf|",
                                                   "slot2|O=Test,OU=Unit,CN=leaf|p"}));
  EXPECT_TRUE(subjects(CertStore::Personal).empty());
  EXPECT_TRUE(subjects(CertStore::Trusted).empty());
  EXPECT_EQ(personal[0]->RefCount(), 1u);
  X509Cert::Release(personal[0]);

  // Without verbose mode the callbacks still run but no message is written.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  events_.log.clear();
  source_.tokens[0].openable = true;
  db_.ReloadCertificates();
  EXPECT_EQ(events_.log, (std::vector<std::string>{"slot1|O=Test,OU=Unit,CN=leaf|p"}));
  EXPECT_EQ(events_.notifications, 3);
}

TEST_F(CertDatabaseTest, PresharedKeysMatchByNameAndCrlReloadsAlwaysNotify) {
  FakeToken a = makeToken(1);
  a.presharedKeys = {"alpha", "shared"};
  FakeToken b = makeToken(2);
  b.presharedKeys = {"shared"};
  source_.tokens = {a, b};
  db_.ReloadAll();
  EXPECT_TRUE(db_.IsValidPresharedKey("alpha"));
  EXPECT_FALSE(db_.IsValidPresharedKey("beta"));
  EXPECT_EQ(db_.CopyPresharedKeys().size(), 3u);

  events_.log.clear();
  source_.tokens[0].presharedKeys = {"beta", "shared"};
  source_.tokens[1].presharedKeys.clear();
  const int before = events_.notifications;
  db_.ReloadPresharedKeys();
  EXPECT_EQ(events_.log, (std::vector<std::string>{"PresharedKeyDisappeared: |alpha|", "slot4|alpha",
                                                   "PresharedKeyDisappeared: |shared|", "slot4|shared",
                                                   "PresharedKeyAppeared: |beta|", "slot3|beta"}));
  EXPECT_EQ(events_.notifications, before + 1);
  std::vector<PresharedKeyRecord> keys = db_.CopyPresharedKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "shared");
  EXPECT_EQ(keys[1].name, "beta");
  EXPECT_EQ(keys[1].token.id, 1u);

  // CRLs: a CRL-only reload announces even when nothing changed; a full one in which only CRLs change does not.
  TokenCrlRecord crl;
  crl.id = "crl1";
  crl.value = file("crl.der");
  source_.tokens[0].crls = {crl};
  db_.ReloadCrls();
  EXPECT_EQ(events_.notifications, before + 2);
  db_.ReloadCrls();
  EXPECT_EQ(events_.notifications, before + 3);
  std::vector<X509Crl*> crls = db_.CopyCrls();
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(crls[0]->info.issuer, "O=Test,CN=Root CA");
  X509Crl::Release(crls[0]);
  source_.tokens[0].crls.clear();
  db_.ReloadAll();
  EXPECT_EQ(events_.notifications, before + 3);
  EXPECT_TRUE(db_.CopyCrls().empty());
}

TEST_F(CertDatabaseTest, FindCertByInfoComparesTokenDescriptionAndIdentifier) {
  FakeToken a = makeToken(1);
  a.certs.push_back(certObject("id-a", leafDer_, 1));
  FakeToken b = makeToken(2);
  b.certs.push_back(certObject("id-b", leafDer_, 1));
  source_.tokens = {a, b};
  db_.ReloadAll();
  ASSERT_EQ(objects(CertStore::Personal).size(), 2u);
  CertInfo info = objects(CertStore::Personal)[0]->info;
  struct Case {
    const char* what;
    uint64_t token;
    std::string label;
    std::string serial;
    const char* expectLabel;
  } cases[] = {
      {"no identifier, token 1", 1, "", info.serial, "id-a"},
      {"no identifier, token 2", 2, "", info.serial, "id-b"},
      {"matching identifier", 2, "id-b", info.serial, "id-b"},
      {"other identifier", 2, "id-a", info.serial, nullptr},
      {"other serial", 1, "", "01", nullptr},
      {"absent token", 3, "", info.serial, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PKCS11::TokenInfo token;
    token.id = c.token;
    CertInfo want = info;
    want.label = c.label;
    want.serial = c.serial;
    X509Cert* found = db_.FindCertByInfo(token, want);
    if (c.expectLabel == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->info.label, c.expectLabel);
    EXPECT_EQ(found->RefCount(), 2u);
    X509Cert::Release(found);
  }
  std::vector<X509Cert*> personal = db_.CopyStore(CertStore::Personal);
  EXPECT_EQ(personal[0]->RefCount(), 2u);
  for (X509Cert* c : personal) X509Cert::Release(c);
}

TEST_F(CertDatabaseTest, NestedReadersPassAWaitingReload) {
  source_.tokens = {makeToken(1)};
  db_.ReloadAll();
  std::atomic<bool> reloadDone{false};
  std::thread reloader;
  {
    CertDatabase::ReadLock outer(db_);
    reloader = std::thread([&] {
      db_.ReloadCertificates();
      reloadDone = true;
    });
    // Let the reload reach its exclusive step, then read again on this thread.
    for (int i = 0; i < 200 && source_.enumerations < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reloadDone);
    {
      CertDatabase::ReadLock inner(db_);
      EXPECT_TRUE(db_.Store(CertStore::Personal).empty());
    }
    EXPECT_FALSE(reloadDone);  // the reload still waits for the outer hold
  }
  reloader.join();
  EXPECT_TRUE(reloadDone);
}

// Delayed reloads run on the event manager's timer.
class CertDatabaseTimerTest : public CertDatabaseTest {
protected:
  static void SetUpTestSuite() {
    PkiFiles::SetUpTestSuite();
    ASSERT_EQ(InitNotifyhub(), 0);
  }
  static void TearDownTestSuite() {
    FreeNotifyhub();
    PkiFiles::TearDownTestSuite();
  }
};

TEST_F(CertDatabaseTimerTest, EventsBeforeStartScheduleNothing) {
  PKCS11::TokenInfo token = makeToken(1).info;
  db_.ScheduleFullReload(&token);
  EXPECT_EQ(db_.ReloadMask(), uint32_t(ReloadStopped));
  EXPECT_FALSE(db_.WaitReloadDone());
  db_.ReloadAll();
  EXPECT_EQ(db_.ReloadMask(), 0u);
  db_.StopDatabase();
  db_.ScheduleCrlReload(&token);
  EXPECT_EQ(db_.ReloadMask(), uint32_t(ReloadStopped));
}

TEST_F(CertDatabaseTimerTest, ABurstOfEventsEndsInOneReloadTwoSecondsAfterTheLast) {
  FakeToken t = makeToken(1);
  t.certs.push_back(certObject("p", leafDer_, 1));
  db_.ReloadAll();
  source_.tokens = {t};
  const int enumerations = source_.enumerations;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    db_.ScheduleFullReload(&t.info);
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const auto last = Clock::now();
  EXPECT_EQ(db_.ReloadMask(), uint32_t(ReloadAllBits));
  EXPECT_TRUE(db_.WaitReloadDone());
  const auto took = Clock::now() - last;
  EXPECT_GE(took, std::chrono::milliseconds(900));  // one-second timer resolution
  EXPECT_LE(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(source_.enumerations, enumerations + 1);
  EXPECT_EQ(events_.notifications, 1);
  EXPECT_EQ(subjects(CertStore::Personal), std::vector<std::string>{"O=Test,OU=Unit,CN=leaf"});
  EXPECT_FALSE(db_.WaitReloadDone());
  (void)start;

  // A removable token reloads at once.
  source_.tokens[0].certs.clear();
  PKCS11::TokenInfo removable = t.info;
  removable.flags |= PKCS11::TOKEN_REMOVABLE;
  const auto r0 = Clock::now();
  db_.ScheduleFullReload(&removable);
  EXPECT_TRUE(db_.WaitReloadDone());
  EXPECT_LE(Clock::now() - r0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(subjects(CertStore::Personal).empty());

  // A security-officer login schedules nothing; the handlers act on the process-wide database, which is stopped.
  EXPECT_FALSE(db_.WaitReloadDone());
  CertDatabase::OnTokenLoggedIn(t.info, true);
  EXPECT_EQ(CertDatabase::instance().ReloadMask(), uint32_t(ReloadStopped));
}

// The expiry check of a certificate that appeared (here a mail that takes its time) does not hold back the reload's
// waiters.
TEST_F(CertDatabaseTimerTest, ExpiryCheckOfAppearedCertificatesDoesNotDelayTheReload) {
  ZOZIDUV::Server::CERTMON_t& monitor = ZOZIDUV::server.CERTMON;
  const bool enable = monitor.ENABLE.get(), send = monitor.SEND_EMAIL.get();
  const auto days = monitor.DAYS_TO_EXPIRE.get();
  monitor.ENABLE.set(true);
  monitor.SEND_EMAIL.set(true);
  monitor.DAYS_TO_EXPIRE.set(30);  // the leaf ends within days
  std::atomic<int> mails{0};
  std::atomic<bool> release{false};
  SetExpiryMailSender([&](const std::string&) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ++mails;
    return true;
  });
  SetExpiryMessageHook([](TLogMessage& m) { m.id = TLogMessage::kConsumed; });

  FakeToken t = makeToken(1, PKCS11::TOKEN_REMOVABLE);
  t.certs.push_back(certObject("p", leafDer_, 1));
  db_.ReloadAll();
  source_.tokens = {t};
  const auto r0 = Clock::now();
  db_.ScheduleFullReload(&t.info);
  EXPECT_TRUE(db_.WaitReloadDone());
  EXPECT_LE(Clock::now() - r0, std::chrono::milliseconds(3000));
  EXPECT_EQ(mails, 0);  // the mail is still being sent
  EXPECT_EQ(subjects(CertStore::Personal), std::vector<std::string>{"O=Test,OU=Unit,CN=leaf"});
  release = true;
  for (int i = 0; i < 500 && mails == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mails, 1);

  SetExpiryMailSender({});
  SetExpiryMessageHook({});
  monitor.ENABLE.set(enable);
  monitor.SEND_EMAIL.set(send);
  monitor.DAYS_TO_EXPIRE.set(days);
}

TEST_F(CertDatabaseTimerTest, WaitReloadSignalWaitsForTheNextBroadcastOrItsTimeOut) {
  db_.ReloadAll();
  auto t0 = Clock::now();
  db_.WaitReloadSignal(1);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(950));
  EXPECT_LE(Clock::now() - t0, std::chrono::milliseconds(2500));

  PKCS11::TokenInfo removable = makeToken(1, PKCS11::TOKEN_REMOVABLE).info;
  t0 = Clock::now();
  db_.ScheduleFullReload(&removable);
  db_.WaitReloadSignal(5);
  EXPECT_LE(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(source_.enumerations, 2);
}

TEST_F(CertDatabaseTimerTest, ProcessWideHandlersScheduleOnTheInstance) {
  CertDatabase::RegisterTokenHandlers();
  EXPECT_EQ(PKCS11::Callbacks.tokenInserted.size(), 1u);
  EXPECT_EQ(PKCS11::Callbacks.providerStarted.size(), 1u);
  CertDatabase& db = CertDatabase::instance();
  FakeSource source;
  db.SetTokenSource(&source);
  std::atomic<int> notified{0};
  db.SetChangeNotifier([&] { ++notified; });
  db.ReloadAll();
  PKCS11::TokenInfo token = makeToken(4, PKCS11::TOKEN_REMOVABLE).info;
  CertDatabase::OnTokenLoggedIn(token, true);
  EXPECT_EQ(db.ReloadMask(), 0u);
  CertDatabase::OnTokenLoggedIn(token, false);
  EXPECT_EQ(db.ReloadMask() & ReloadAllBits, db.ReloadMask());
  EXPECT_TRUE(db.WaitReloadDone());
  CertDatabase::OnTokenInserted(token);
  EXPECT_TRUE(db.WaitReloadDone());
  for (auto handler : PKCS11::Callbacks.tokenRemoved) handler(token);
  EXPECT_TRUE(db.WaitReloadDone());
  CertDatabase::UnregisterTokenHandlers();
  EXPECT_TRUE(PKCS11::Callbacks.tokenInserted.empty());
  EXPECT_TRUE(PKCS11::Callbacks.tokenRemoved.empty());
  EXPECT_TRUE(PKCS11::Callbacks.tokenLoggedIn.empty());
  EXPECT_TRUE(PKCS11::Callbacks.providerStarted.empty());
  EXPECT_EQ(source.enumerations, 4);
  db.StopDatabase();
  db.SetTokenSource(nullptr);
  db.SetChangeNotifier(nullptr);
  EXPECT_EQ(notified, 0);  // no token, nothing changed
}

TEST_F(CertDatabaseTimerTest, StartAndStopOfTheManager) {
  const size_t ikeHooks = ZOZIDUV::server.IKE.changeCallbacks.size();
  const size_t monitorHooks = ZOZIDUV::server.CERTMON.changeCallbacks.size();
  CertDatabase& db = CertDatabase::instance();
  FakeSource source;
  FakeToken t = makeToken(9);
  t.certs.push_back(certObject("p", leafDer_, 1));
  source.tokens = {t};
  db.SetTokenSource(&source);
  db.SetChangeNotifier(nullptr);
  DatabaseInit();
  EXPECT_EQ(PKCS11::Callbacks.tokenInserted.size(), 1u);
  EXPECT_EQ(ZOZIDUV::server.IKE.changeCallbacks.size(), ikeHooks + 1);
  EXPECT_EQ(ZOZIDUV::server.CERTMON.changeCallbacks.size(), monitorHooks + 1);
  EXPECT_TRUE(CrlSourcesInstance().fetch != nullptr);
  Reload();
  std::vector<X509Cert*> personal = db.CopyStore(CertStore::Personal);
  EXPECT_EQ(personal.size(), 1u);
  for (X509Cert* c : personal) X509Cert::Release(c);
  DatabaseFinit();
  EXPECT_TRUE(PKCS11::Callbacks.tokenInserted.empty());
  EXPECT_EQ(ZOZIDUV::server.IKE.changeCallbacks.size(), ikeHooks);
  EXPECT_TRUE(CrlSourcesInstance().fetch == nullptr);
  EXPECT_EQ(db.ReloadMask(), uint32_t(ReloadStopped));
  EXPECT_TRUE(db.CopyStore(CertStore::Personal).empty());
  db.SetTokenSource(nullptr);
  ZOZIDUV::server.CERTMON.changeCallbacks.resize(monitorHooks);
}

}  // namespace
