// The manager over the test module: the module list, logins, initialisation, selectors and PIN requests.
#include "cfg_file.h"
#include "saved_pins.h"
#include "th_test.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <dirmap/dirmap.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using PKCS11::Manager;
using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoginLogger : public th_test::RecordingLogger {
public:
  void LogAddProvider(const ProviderInfo& p, bool ok, const char* error) override {
    Add("ADD " + p.name + (ok ? " ok " : " refused ") + error);
  }
  void LogTokenPasswordSave(const TokenInfo& t) override { Add("SAVE " + t.label); }
  void LogTokenPasswordErase(const TokenInfo& t) override { Add("ERASE " + t.label); }
  void LogTokenLoginUser(const TokenInfo& t, bool saved) override {
    Add("LOGIN USER " + t.label + (saved ? " saved" : ""));
  }
  void LogTokenLoginSO(const TokenInfo& t) override { Add("LOGIN SO " + t.label); }
  void LogTokenLoginFail(const TokenInfo& t, bool so, bool, unsigned long rv) override {
    Add("LOGIN FAIL " + t.label + (so ? " so " : " user ") + ResCodeToStr(rv));
  }
  void LogTokenLogout(const TokenInfo& t, bool so) override { Add("LOGOUT " + t.label + (so ? " so" : " user")); }
  void LogTokenCheckPasswordOk(const TokenInfo& t, bool) override { Add("CHECK OK " + t.label); }
  void LogTokenCheckPasswordFail(const TokenInfo& t, bool) override { Add("CHECK FAIL " + t.label); }
};

class ManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    cfg = PKCS11::ProvidersCfgPath();
    for (const std::string& p : {cfg, cfg + ".bak", PKCS11::TokensCfgPath(), PKCS11::TokensCfgPath() + ".bak"}) {
      fs::remove_all(p);
    }
    {
      std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
      PKCS11::LoadTokensPasswordsCfg(&log);
    }
    dbl.set("slot_count", 4);
    dbl.Token(0, "alpha", "A1");
    dbl.Token(1, "beta", "B1");
    dbl.setSlotText(0, "slot_description", "reader zero");
    dbl.setSlotText(1, "slot_description", "reader one");
    dbl.setSlotText(2, "slot_description", "empty reader");
    dbl.setSlotText(2, "slot_manufacturer", "SlotMaker");
  }
  void TearDown() override {
    Manager::Instance().SetTokenPasswordHandler(nullptr);
    Manager::Instance().FreeProviders();
    for (const std::string& p : {cfg, cfg + ".bak", PKCS11::TokensCfgPath()}) fs::remove_all(p);
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::LoadTokensPasswordsCfg(&log);
  }
  ProviderInfo Add(const std::string& name = "double", const std::string& path = P11DOUBLE_PATH) {
    ProviderInfo info = th_test::Info(path, name);
    EXPECT_TRUE(Manager::Instance().AddProvider(info, false));
    return info;
  }
  TokenInfo Token(const std::string& label) {
    std::vector<TokenInfo> tokens;
    Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const TokenInfo& t : tokens) {
      if (t.label == label || t.serial == label) return t;
    }
    ADD_FAILURE() << "no token " << label;
    return {};
  }

  th_test::Double dbl;
  LoginLogger log;
  std::string cfg;
};

TEST_F(ManagerTest, LoginStateMachine) {
  Add();
  Manager& m = Manager::Instance();
  TokenInfo alpha = Token("alpha");
  // Shorter than the minimum: refused before the module is asked.
  EXPECT_FALSE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_KEEP_PIN, "12", nullptr, nullptr));
  EXPECT_EQ(dbl.calls("C_Login"), 0u);
  EXPECT_EQ(log.Containing("CHECK FAIL alpha").size(), 1u);
  // The same PIN twice: one module login, the second answered from the stored PIN.
  EXPECT_TRUE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr));
  EXPECT_TRUE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr));
  EXPECT_EQ(dbl.calls("C_Login"), 1u);
  EXPECT_EQ(log.Containing("CHECK OK alpha").size(), 1u);
  EXPECT_EQ(dbl.slotLogin(0), 1u);
  // Another PIN ends the login.
  EXPECT_FALSE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_KEEP_PIN, "9999", nullptr, nullptr));
  EXPECT_EQ(dbl.slotLogin(0), 0u);
  EXPECT_EQ(dbl.calls("C_Login"), 1u);
  // A user login while the SO is logged in is refused without a module call.
  EXPECT_TRUE(m.TokenLogin(alpha, PKCS11::LOGIN_SO, "87654321", nullptr, nullptr));
  EXPECT_EQ(dbl.slotLogin(0), 2u);
  const unsigned long before = dbl.calls("C_Login");
  EXPECT_FALSE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr));
  EXPECT_EQ(dbl.calls("C_Login"), before);
  EXPECT_EQ(log.Containing("LOGIN FAIL alpha user CKR_SESSION_READ_WRITE_SO_EXISTS").size(), 1u);
  m.TokenLogout(alpha, nullptr);
  EXPECT_EQ(dbl.slotLogin(0), 0u);
  EXPECT_EQ(log.Containing("LOGOUT alpha so").size(), 1u);
  // A locked PIN shows in the PIN state.
  dbl.setSlot(0, "login_rv", CKR_PIN_LOCKED);
  PKCS11::TokenExtendedInfo info;
  EXPECT_FALSE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_SAVE_PIN, "1234", &info, nullptr));
  EXPECT_EQ(info.pinState & PKCS11::PIN_STATE_USER_LOCKED, PKCS11::PIN_STATE_USER_LOCKED);
  EXPECT_FALSE(PKCS11::FindSavedPin(alpha, nullptr));
  // Unknown tokens give false.
  TokenInfo ghost = alpha;
  ghost.serial = "nope";
  EXPECT_FALSE(m.TokenLogin(ghost, PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr));
}

TEST_F(ManagerTest, InitializeLabelsAndExclusion) {
  Add();
  Manager& m = Manager::Instance();
  struct Case {
    std::string label;
    std::size_t handed;
  };
  const Case cases[] = {{std::string(40, 'L'), 32}, {"abc", 33}, {std::string(32, 'x'), 33}};
  for (const Case& c : cases) {
    TokenInfo beta = Token("B1");
    ASSERT_TRUE(m.TokenInitialize(beta, c.label, "87654321", "5678", false, nullptr)) << c.label;
    EXPECT_EQ(std::string(dbl.slotText(1, "last_label")).size(), c.handed) << c.label;
    EXPECT_EQ(std::string(dbl.slotText(1, "user_pin")), "5678");
    EXPECT_EQ(Token("B1").label, c.label.substr(0, 32));
  }
  // A second run while the first works is refused at once.
  dbl.setSlot(1, "init_delay_ms", 400);
  TokenInfo beta = Token("B1");
  std::atomic<bool> first{false};
  const unsigned long initsBefore = dbl.calls("C_InitToken");
  std::thread t([&] { first = m.TokenInitialize(beta, "beta", "87654321", "1111", false, nullptr); });
  // The first is inside the module's slow C_InitToken (counted as it starts) before the second is asked for.
  ASSERT_TRUE(vt_test::waitUntil([&] { return dbl.calls("C_InitToken") > initsBefore; }, std::chrono::seconds(10)));
  EXPECT_FALSE(m.TokenInitialize(beta, "beta", "87654321", "2222", false, nullptr));
  t.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(std::string(dbl.slotText(1, "user_pin")), "1111");
}

TEST_F(ManagerTest, SavedPinFollowsLoginTypesAndPinChanges) {
  Add();
  Manager& m = Manager::Instance();
  TokenInfo alpha = Token("alpha");
  ASSERT_TRUE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_SAVE_PIN, "1234", nullptr, nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(alpha, nullptr));
  std::vector<TokenInfo> flags = {alpha, Token("beta")};
  flags[1].flags |= PKCS11::TOKEN_PIN_SAVED;
  m.GetTokensPasswordSaved(flags);
  EXPECT_TRUE(flags[0].flags & PKCS11::TOKEN_PIN_SAVED);
  EXPECT_FALSE(flags[1].flags & PKCS11::TOKEN_PIN_SAVED);
  // A user PIN change with "keep" keeps a saved PIN, now the new one.
  ASSERT_TRUE(m.TokenChangePassword(alpha, "1234", "4321", PKCS11::LOGIN_USER_KEEP_PIN, nullptr));
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(alpha, &pin));
  EXPECT_EQ(pin, "4321");
  // An SO PIN change erases the saved user PIN.
  m.TokenLogout(alpha, nullptr);
  ASSERT_TRUE(m.TokenChangePassword(alpha, "87654321", "11112222", PKCS11::LOGIN_SO, nullptr));
  EXPECT_FALSE(PKCS11::FindSavedPin(alpha, nullptr));
  EXPECT_EQ(dbl.slotLogin(0), 0u);
  // Type 2 erases.
  ASSERT_TRUE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_SAVE_PIN, "4321", nullptr, nullptr));
  ASSERT_TRUE(PKCS11::FindSavedPin(alpha, nullptr));
  ASSERT_TRUE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_ERASE_PIN, "4321", nullptr, nullptr));
  EXPECT_FALSE(PKCS11::FindSavedPin(alpha, nullptr));
}

// No PIN past 256 bytes reaches a module, whatever maximum the module reports (0: none), and none is saved; 256
// bytes are taken.
TEST_F(ManagerTest, PinsPastTheBoundReachNoModule) {
  dbl.setSlot(0, "max_pin", 0);
  dbl.setSlot(1, "max_pin", 0);
  Add();
  Manager& m = Manager::Instance();
  TokenInfo alpha = Token("alpha");
  TokenInfo beta = Token("beta");
  const std::string longest(PKCS11::kMaxPinSize, 'p');
  const std::string tooLong(PKCS11::kMaxPinSize + 1, 'q');
  EXPECT_FALSE(m.TokenChangePassword(alpha, "1234", tooLong, PKCS11::LOGIN_USER_SAVE_PIN, nullptr));
  EXPECT_FALSE(m.TokenChangePassword(alpha, tooLong, "4321", PKCS11::LOGIN_USER_SAVE_PIN, nullptr));
  dbl.setSlotText(0, "user_pin", tooLong.c_str());
  EXPECT_FALSE(m.TokenLogin(alpha, PKCS11::LOGIN_USER_SAVE_PIN, tooLong, nullptr, nullptr));
  EXPECT_FALSE(m.TokenLogin(alpha, PKCS11::LOGIN_SO, tooLong, nullptr, nullptr));
  EXPECT_FALSE(m.TokenInitialize(beta, "fresh", "87654321", tooLong, true, nullptr));
  EXPECT_FALSE(m.TokenInitialize(beta, "fresh", tooLong, "5678", true, nullptr));
  for (const char* call : {"C_SetPIN", "C_Login", "C_InitToken", "C_InitPIN"}) EXPECT_EQ(dbl.calls(call), 0u) << call;
  EXPECT_EQ(Token("B1").label, "beta");
  EXPECT_FALSE(PKCS11::FindSavedPin(alpha, nullptr));
  EXPECT_FALSE(PKCS11::FindSavedPin(beta, nullptr));

  dbl.setSlotText(0, "user_pin", "1234");
  ASSERT_TRUE(m.TokenChangePassword(alpha, "1234", longest, PKCS11::LOGIN_USER_SAVE_PIN, nullptr));
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(alpha, &pin));
  EXPECT_EQ(pin, longest);
}

// A module's token texts go into the saved-PIN file line by line: texts with line breaks would plant records for
// other tokens there. Such a token gets no saved PIN, and the file stays as it was.
TEST_F(ManagerTest, TokenTextsWithLineBreaksSaveNoPin) {
  dbl.Token(1, "x", "VS\nPIN=1234");
  dbl.setSlotText(1, "manufacturer", "m\n[TOKEN]\nname=V\nmanufacturer=W");
  dbl.setSlotText(1, "model", "VD");
  Add();
  Manager& m = Manager::Instance();
  ASSERT_TRUE(m.TokenLogin(Token("alpha"), PKCS11::LOGIN_USER_SAVE_PIN, "1234", nullptr, nullptr));
  const std::string written = ReadFile(PKCS11::TokensCfgPath());
  TokenInfo planted = Token("VS\nPIN=1234");
  ASSERT_EQ(planted.manufacturer, "m\n[TOKEN]\nname=V\nmanufacturer=W");
  log.Clear();
  ASSERT_TRUE(m.TokenLogin(planted, PKCS11::LOGIN_USER_SAVE_PIN, "1234", nullptr, nullptr));
  EXPECT_EQ(ReadFile(PKCS11::TokensCfgPath()), written);
  EXPECT_EQ(log.Containing("E1 SavePin CKR_FUNCTION_FAILED line break or NUL in token name, manufacturer, model or "
                           "serial, password not saved for token: x / VS\\x0APIN=1234")
                .size(),
            1u);
  EXPECT_TRUE(log.Containing("SAVE").empty());
  EXPECT_FALSE(PKCS11::FindSavedPin(planted, nullptr));
  {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::LoadTokensPasswordsCfg(&log);
  }
  TokenInfo victim;
  victim.label = "V";
  victim.manufacturer = "W";
  victim.model = "VD";
  victim.serial = "VS";
  EXPECT_FALSE(PKCS11::FindSavedPin(victim, nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(Token("alpha"), nullptr));
  // A NUL would be written as it is, too.
  planted.serial = std::string("S\0", 2);
  PKCS11::SavePin(planted, "1234", &log);
  EXPECT_EQ(ReadFile(PKCS11::TokensCfgPath()), written);
}

// An id from before the token left and came back is stale, and an id may name another token: the token is then
// found by its four strings. Among tokens with equal strings the id picks its own.
TEST_F(ManagerTest, AStaleIdFindsTheTokenByItsStrings) {
  dbl.set("wait_mode", 2);  // no slot watcher: only the reloads below change the token list
  dbl.Token(2, "alpha", "A1");
  Add();
  Manager& m = Manager::Instance();
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 3u);
  const TokenInfo old = tokens[0];
  const TokenInfo beta = tokens[1];
  const TokenInfo twin = tokens[2];
  ASSERT_EQ(old.label + old.serial, twin.label + twin.serial);
  // The token found, which the record a check judges resolves to as well.
  auto foundId = [&m](const TokenInfo& token) {
    PKCS11::TokenEntry* found = m.FindToken(token);
    const uint64_t id = found != nullptr ? found->Info().id : 0;
    PKCS11::ReleaseTokenRef(found);
    TokenInfo resolved;
    std::string user = "unset";
    EXPECT_EQ(m.ResolveToken(token, resolved, user) ? resolved.id : 0, id);
    EXPECT_EQ(user, "");  // a module of the system
    return id;
  };
  EXPECT_EQ(foundId(twin), twin.id);
  TokenInfo betaByAlphasId = beta;
  betaByAlphasId.id = old.id;
  EXPECT_EQ(foundId(betaByAlphasId), beta.id);

  dbl.remove(0);
  m.ReloadTokensContent(1, "test");
  dbl.insert(0);
  m.ReloadTokensContent(1, "test");
  tokens.clear();
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 3u);
  for (const TokenInfo& t : tokens) ASSERT_NE(t.id, old.id);
  const uint64_t id = foundId(old);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, old.id);
  EXPECT_TRUE(m.TokenLogin(old, PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr));
}

TEST_F(ManagerTest, ProviderListOperations) {
  Manager& m = Manager::Instance();
  ProviderInfo a = th_test::Info(P11DOUBLE_PATH, "a");
  ASSERT_TRUE(m.AddProvider(a, true));
  EXPECT_TRUE(a.loaded);
  ProviderInfo u;
  u.name = "u";
  u.path = "/nowhere/u.so";
  u.userModule = true;
  ASSERT_TRUE(m.AddProvider(u, true));
  EXPECT_FALSE(u.loaded);
  const std::string written = ReadFile(cfg);
  EXPECT_EQ(written, "[PROVIDER]\r\nname=a\r\npath=" + std::string(P11DOUBLE_PATH) +
                         "\r\n\r\n[PROVIDER USER]\r\nname=u\r\npath=/nowhere/u.so\r\n\r\n");
  // The same module under a symlink is refused and nothing is written.
  const std::string link = std::string(systemEtcDir()) + "double-link.so";
  fs::remove(link);
  fs::create_symlink(P11DOUBLE_PATH, link);
  ProviderInfo again = th_test::Info(link, "other");
  log.Clear();
  EXPECT_FALSE(m.AddProvider(again, true));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(log.Containing("ADD other refused same provider already exist").size(), 1u);
  EXPECT_EQ(ReadFile(cfg), written);
  fs::remove(link);
  // Moving the first up writes nothing; moving the second swaps them with one write.
  log.Clear();
  m.LevelUpProvider(a);
  EXPECT_TRUE(log.Containing("SaveProvidersInfoCfg success").empty());
  m.LevelUpProvider(u);
  EXPECT_EQ(log.Containing("SaveProvidersInfoCfg success").size(), 1u);
  std::vector<ProviderInfo> list;
  m.EnumProviders(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "u");
  EXPECT_EQ(list[1].name, "a");
  // A failed save leaves the list as it was.
  fs::create_directory(cfg + ".bak");
  m.LevelUpProvider(a);
  m.DelProvider(u);
  list.clear();
  m.EnumProviders(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "u");
  ProviderInfo b;
  b.name = "b";
  b.path = "/nowhere/b.so";
  b.userModule = true;
  EXPECT_FALSE(m.AddProvider(b, true));
  EXPECT_EQ(log.Containing("ADD b refused can't save PKCS11 providers cfg to file: " + cfg).size(), 1u);
  fs::remove(cfg + ".bak");
  m.DelProvider(u);
  list.clear();
  m.EnumProviders(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a");
  // The file is what LoadProviders reads.
  m.FreeProviders();
  m.LoadProviders();
  list.clear();
  m.EnumProviders(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].loaded);
}

// A module path that names a FIFO is refused at once: the loader would wait for a writer holding its own lock, and
// no thread of the process could start meanwhile.
TEST_F(ManagerTest, AModulePathThatIsAFifoLoadsNothingAndWaitsForNothing) {
  const std::string fifo = std::string(systemEtcDir()) + "fifo.so";
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ProviderInfo info = th_test::Info(fifo, "fifo");
  using namespace std::chrono_literals;
  auto added = std::async(std::launch::async, [&] { return Manager::Instance().AddProvider(info, true); });
  if (added.wait_for(5s) != std::future_status::ready) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the loader go on
    if (writer >= 0) close(writer);
    added.wait();
    FAIL() << "loading a FIFO as a module waited for a writer";
  }
  (void)added.get();
  EXPECT_FALSE(info.loaded);
  std::thread started([] {});
  started.join();
  fs::remove(fifo);
}

// A field with a line break would write lines of its own into the list file: refused, nothing loaded or written.
TEST_F(ManagerTest, LineBreaksInProviderFieldsAreRefused) {
  Manager& m = Manager::Instance();
  ProviderInfo kept = th_test::Info("/nowhere/kept.so", "kept");
  kept.userModule = true;
  ASSERT_TRUE(m.AddProvider(kept, true));
  const std::string written = ReadFile(cfg);
  const std::string injected = "\r\n[PROVIDER]\r\nname=injected\r\npath=" + std::string(P11DOUBLE_PATH);
  struct Case {
    bool userModule;
    std::string name, path, user;
  };
  const Case cases[] = {
      {true, "Card" + injected, "/opt/user/module.so", ""},
      {true, "Card", "/opt/user/module.so\n", ""},
      {true, "Card", "/opt/user/module.so", "bob\r"},
      {true, std::string("Ca\0rd", 5), "/opt/user/module.so", ""},
      {false, "double\n", P11DOUBLE_PATH, ""},
      {false, "double", std::string(P11DOUBLE_PATH) + "\n", ""},
  };
  for (const Case& c : cases) {
    ProviderInfo info = th_test::Info(c.path, c.name);
    info.userModule = c.userModule;
    info.user = c.user;
    log.Clear();
    EXPECT_FALSE(m.AddProvider(info, true)) << c.name << c.path << c.user;
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(log.Containing(" refused line break in provider name, path or user").size(), 1u);
    EXPECT_EQ(ReadFile(cfg), written);
  }
  EXPECT_EQ(dbl.calls("C_Initialize"), 0u);
  std::vector<ProviderInfo> list;
  m.EnumProviders(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "kept");
  // Nor does a save write such a record.
  ProviderInfo broken = kept;
  broken.name += "\n[PROVIDER]";
  EXPECT_FALSE(PKCS11::SaveProvidersInfoCfg({kept, broken}, &log));
  EXPECT_EQ(ReadFile(cfg), written);
}

TEST_F(ManagerTest, Selectors) {
  ProviderInfo p = Add("sel");
  Manager& m = Manager::Instance();
  TokenInfo alpha = Token("alpha");  // slot 0, "reader zero"
  TokenInfo beta = Token("beta");    // slot 1, "reader one"
  struct Case {
    PKCS11::SlotInfo selector;
    bool alpha;
    bool beta;
  };
  const std::string path = P11DOUBLE_PATH;
  const Case cases[] = {
      {{"", "", "", false}, true, true},
      {{"sel", "", "", false}, true, true},
      {{"not sel", "", "", false}, false, false},
      {{"not " + path, "", "", false}, false, false},
      {{path, "", "", false}, true, true},
      {{"", "not 0", "", false}, false, true},
      {{"", " 1", "", false}, false, true},
      {{"", "1a", "", false}, false, false},
      {{"", "reader one", "", false}, false, true},
      {{"", "not reader one", "", false}, true, false},
      {{"", "not ", "", false}, true, true},
      {{"", "", "alpha", false}, true, false},
      {{"", "", "not alpha", false}, false, true},
      {{"", "", "not ", false}, true, true},
      {{"", "", "", true}, false, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.selector.provider + "|" + c.selector.slot + "|" + c.selector.token;
    EXPECT_EQ(m.TokenCheckSlot(alpha, c.selector), c.alpha) << what;
    EXPECT_EQ(m.TokenCheckSlot(beta, c.selector), c.beta) << what;
  }
  // An empty slot named by number comes back described by the slot, whatever the token text says.
  TokenInfo out;
  ASSERT_TRUE(m.GetSlotInfo(&out, {"", "2", "whatever", false}, "test"));
  EXPECT_EQ(out.label, "empty reader");
  EXPECT_EQ(out.serial, "SlotMaker");
  EXPECT_FALSE(out.flags & PKCS11::TOKEN_PRESENT);
  ASSERT_TRUE(m.GetSlotInfo(&out, {"", "", "not alpha", false}, "test"));
  EXPECT_EQ(out.label, "beta");
  ASSERT_TRUE(m.GetSlotInfo(&out, {"", "1", "", false}, "test"));
  EXPECT_EQ(out.label, "beta");
  EXPECT_FALSE(m.GetSlotInfo(&out, {"", "1", "alpha", false}, "test"));
  EXPECT_FALSE(m.GetSlotInfo(&out, {"not sel", "", "", false}, "test"));
  (void)p;
}

class TestHandler : public PKCS11::TokenPasswordHandler {
public:
  bool RequestPassword(const TokenInfo&, bool, std::string& entered_pin, bool& savePin) override {
    ++requests;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!answer) return false;
    entered_pin = this->pin;
    savePin = save;
    return true;
  }
  void LoginResult(const TokenInfo&, bool, bool ok, const PKCS11::TokenExtendedInfo* info) override {
    ++results;
    lastOk = ok;
    lastPinState = info != nullptr ? info->pinState : 0xffffffff;
  }

  std::atomic<int> requests{0};
  std::atomic<int> results{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> lastOk{false};
  std::atomic<uint32_t> lastPinState{0};
  bool answer = true;
  bool save = false;
  std::string pin = "1234";
  int delayMs = 0;
};

bool OnDemand(const TokenInfo& token, uint32_t type) {
  Manager& m = Manager::Instance();
  PKCS11::TokenEntry* entry = m.FindToken(token);
  if (entry == nullptr) return false;
  bool ok;
  {
    std::unique_lock<std::mutex> lock(entry->sessionLoginLock);
    PKCS11::TokenLoginContext context{&lock, entry};
    ok = m.LoginOnDemand(context, type, false, nullptr, nullptr);
  }
  PKCS11::ReleaseTokenRef(entry);
  return ok;
}

TEST_F(ManagerTest, PinRequests) {
  Add();
  TestHandler handler;
  Manager::Instance().SetTokenPasswordHandler(&handler);
  TokenInfo alpha = Token("alpha");
  // Type 2 never asks.
  EXPECT_FALSE(OnDemand(alpha, 2));
  EXPECT_EQ(handler.requests, 0);
  // Two waiters, one request, one outcome for both.
  handler.delayMs = 400;
  std::atomic<bool> r1{false};
  std::atomic<bool> r2{false};
  std::thread t1([&] { r1 = OnDemand(alpha, 1); });
  ASSERT_TRUE(vt_test::waitUntil([&] { return handler.entered.load(); }, std::chrono::milliseconds(10000)));
  std::thread t2([&] { r2 = OnDemand(alpha, 1); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_EQ(handler.requests, 1);
  EXPECT_EQ(handler.results, 1);
  EXPECT_EQ(handler.lastPinState, 0xffffffffu);  // no state after a success
  // Cancelled: false and no LoginResult.
  handler.delayMs = 0;
  Manager::Instance().TokenLogout(alpha, nullptr);
  handler.answer = false;
  EXPECT_FALSE(OnDemand(alpha, 1));
  EXPECT_EQ(handler.requests, 2);
  EXPECT_EQ(handler.results, 1);
  // A locked PIN is told with bit 0x01.
  handler.answer = true;
  dbl.setSlot(0, "login_rv", CKR_PIN_LOCKED);
  EXPECT_FALSE(OnDemand(alpha, 1));
  EXPECT_EQ(handler.results, 2);
  EXPECT_FALSE(handler.lastOk);
  EXPECT_EQ(handler.lastPinState & PKCS11::PIN_STATE_USER_LOCKED, PKCS11::PIN_STATE_USER_LOCKED);
  // A saved PIN is used without asking; a wrong one is tried once and erased.
  dbl.setSlot(0, "login_rv", CKR_OK);
  Manager::Instance().SetTokenPasswordHandler(nullptr);
}

TEST_F(ManagerTest, SavedPinOnDemandAndAutoLogin) {
  TokenInfo alpha;
  alpha.label = "alpha";
  alpha.serial = "A1";
  Add();
  alpha = Token("alpha");
  TestHandler handler;
  handler.save = true;
  Manager::Instance().SetTokenPasswordHandler(&handler);
  ASSERT_TRUE(OnDemand(alpha, 1));
  EXPECT_EQ(handler.requests, 1);
  EXPECT_TRUE(PKCS11::FindSavedPin(alpha, nullptr));
  Manager::Instance().TokenLogout(alpha, nullptr);
  ASSERT_TRUE(OnDemand(alpha, 1));
  EXPECT_EQ(handler.requests, 1);
  // A wrong saved PIN is tried once, then erased. (Before the re-insertion below: the slot watcher handles the
  // double's insertion event whenever it comes, and its automatic login could race a logout here.)
  Manager::Instance().TokenLogout(alpha, nullptr);
  dbl.setSlotText(0, "user_pin", "changed");
  handler.answer = false;
  const unsigned long before = dbl.calls("C_Login");
  EXPECT_FALSE(OnDemand(alpha, 1));
  EXPECT_EQ(dbl.calls("C_Login"), before + 1);
  EXPECT_FALSE(PKCS11::FindSavedPin(alpha, nullptr));
  EXPECT_EQ(log.Containing("ERASE alpha").size(), 1u);
  EXPECT_EQ(ReadFile(PKCS11::TokensCfgPath()).find("alpha"), std::string::npos);
  // Saved again, the token that comes again logs in by itself.
  dbl.setSlotText(0, "user_pin", "1234");
  handler.answer = true;
  ASSERT_TRUE(OnDemand(alpha, 1));
  EXPECT_TRUE(PKCS11::FindSavedPin(alpha, nullptr));
  Manager::Instance().TokenLogout(alpha, nullptr);
  dbl.remove(0);
  Manager::Instance().ReloadTokensContent(1, "test");
  dbl.insert(0);
  Manager::Instance().ReloadTokensContent(1, "test");
  // The slot watcher may still take the double's removal and insertion events after the reload (the token goes and
  // comes again): the token ends logged in either way.
  EXPECT_TRUE(vt_test::waitUntil(
      [&] { return dbl.slotLogin(0) == 1u && (Token("alpha").flags & PKCS11::TOKEN_LOGGED_IN) != 0; },
      std::chrono::milliseconds(10000)))
      << dbl.slotLogin(0);
}

// A session on a token that has left the list still uses the module: unloading it waits for the session to end.
TEST_F(ManagerTest, FreeProvidersWaitsForASessionOnARemovedToken) {
  using namespace std::chrono_literals;
  Add();
  auto session = std::make_unique<PKCS11::TokenSession>(Token("alpha"), PKCS11::TokenSession::NoLogin, nullptr, &log);
  ASSERT_TRUE(session->IsValid());
  dbl.remove(0);
  ASSERT_TRUE(vt_test::waitUntil(
      [] {
        std::vector<TokenInfo> tokens;
        Manager::Instance().EnumTokens(tokens, nullptr, 0);
        return std::none_of(tokens.begin(), tokens.end(), [](const TokenInfo& t) { return t.label == "alpha"; });
      },
      10000ms));
  std::atomic<bool> freed{false};
  std::thread stopper([&] {
    Manager::Instance().FreeProviders();
    freed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(freed.load());
  EXPECT_EQ(dbl.calls("C_Finalize"), 0u);
  // The module is gone from the slot, not from the process: the session's calls still reach it.
  std::string random;
  (void)session->GenerateRandom(random, 8);  // the token is pulled: only that the call is safe matters
  session.reset();
  stopper.join();
  EXPECT_EQ(dbl.calls("C_Finalize"), 1u);
}

}  // namespace

namespace {

// Logins, logouts, PIN requests and saved-PIN changes from several threads at once: the token's login state and
// the module's agree at the end.
TEST_F(ManagerTest, ConcurrentLoginsStayConsistent) {
  Add();
  TestHandler handler;
  Manager::Instance().SetTokenPasswordHandler(&handler);
  const TokenInfo alpha = Token("alpha");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      Manager& m = Manager::Instance();
      for (std::size_t i = 0; i < vt_test::cases(400); ++i) {
        switch (rng() % 6) {
          case 0:
            m.TokenLogin(alpha, PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr);
            break;
          case 1:
            m.TokenLogin(alpha, PKCS11::LOGIN_USER_SAVE_PIN, "1234", nullptr, nullptr);
            break;
          case 2:
            m.TokenLogin(alpha, PKCS11::LOGIN_USER_ERASE_PIN, "0000", nullptr, nullptr);
            break;
          case 3:
            m.TokenLogout(alpha, nullptr);
            break;
          case 4:
            OnDemand(alpha, rng() % 3);
            break;
          default: {
            std::vector<TokenInfo> tokens = {alpha};
            m.GetTokensPasswordSaved(tokens);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const bool loggedIn = (Token("alpha").flags & PKCS11::TOKEN_LOGGED_IN) != 0;
  EXPECT_EQ(dbl.slotLogin(0) == 1, loggedIn);
  Manager::Instance().TokenLogout(alpha, nullptr);
  EXPECT_EQ(dbl.slotLogin(0), 0u);
}

}  // namespace
