// The manager over SoftHSM2: duplicate modules, initialising a free slot, and a saved PIN across a restart.
#include "cfg_file.h"
#include "saved_pins.h"
#include "th_test.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vt_test/skip.h>

namespace {

namespace fs = std::filesystem;
using PKCS11::Manager;
using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

using th_test::kSoftHsm;
// Set for the copy of this program that plays the restarted process.
const char* const kChildEnv = "TOKENHUB_RESTART_CHILD";

// Runs the process-wide Manager against the real SoftHSM2 module in a private store and lets other
// processes confirm the results. SetUp and TearDown clear the configuration files, since the
// manager and its files are shared by the tests. The restart test saves a PIN, frees the providers
// and runs this same program with kChildEnv set; that copy leaves store and files alone and does
// its work in RestartedProcess. Output returns a command's standard output and, on request, its
// exit code, or -1 if it did not exit normally; if the command cannot be started, status is left
// as the caller set it.
std::string Output(const std::string& command, int* status = nullptr) {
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

// Turns the outcome of adding a provider into one searchable line, with the reason for a refusal
// at its end.
class AddLogger : public th_test::RecordingLogger {
public:
  void LogAddProvider(const ProviderInfo& p, bool ok, const char* error) override {
    Add("ADD " + p.name + (ok ? " ok " : " refused ") + error);
  }
};

// Declines and counts password requests. A login that succeeds while the count stays 0 cannot have
// got its PIN from here.
class CountingHandler : public PKCS11::TokenPasswordHandler {
public:
  bool RequestPassword(const TokenInfo&, bool, std::string&, bool&) override {
    ++requests;
    return false;
  }
  void LoginResult(const TokenInfo&, bool, bool, const PKCS11::TokenExtendedInfo*) override {}
  std::atomic<int> requests{0};
};

class SoftHsmManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!th_test::SoftHsmStore::Available("softhsm2-util pkcs11-tool")) {
      GTEST_SKIP() << "softhsm2 and opensc are not installed";
    }
    tool = std::string("pkcs11-tool --module ") + kSoftHsm;
    cfg = PKCS11::ProvidersCfgPath();
    child = std::getenv(kChildEnv) != nullptr;
    // The child inherits SOFTHSM2_CONF from the parent and so opens the parent's store. Its own
    // store object stays without a folder, and its destructor therefore deletes nothing.
    if (child) return;  // the store and the files are the parent's
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    for (const std::string& p : {cfg, cfg + ".bak", PKCS11::TokensCfgPath()}) fs::remove_all(p);
    {
      // The files must be gone before this load, or PINs saved by an earlier run would be read
      // back in. The call is made with the lock held exclusively.
      std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
      PKCS11::LoadTokensPasswordsCfg(&log);
    }
    ASSERT_TRUE(store.Create("tokenhub-softhsm", "z", "Zq7PinTest"));
    dir = store.Dir();
  }
  void TearDown() override {
    // The handler in RestartedProcess is a local of the test body and no longer exists when
    // TearDown runs, so the manager must drop its pointer before anything else is done.
    Manager::Instance().SetTokenPasswordHandler(nullptr);
    Manager::Instance().FreeProviders();
    if (child) return;
    for (const std::string& p : {cfg, cfg + ".bak", PKCS11::TokensCfgPath()}) fs::remove_all(p);
    {
      std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
      PKCS11::LoadTokensPasswordsCfg(&log);
    }
  }
  bool FindToken(const std::string& label, TokenInfo& out) {
    std::vector<TokenInfo> tokens;
    Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const TokenInfo& t : tokens) {
      if (t.label == label) {
        out = t;
        return true;
      }
    }
    return false;
  }

  AddLogger log;
  // Its destructor deletes the store folder. That happens after TearDown has freed the providers
  // working in it.
  th_test::SoftHsmStore store;
  std::string dir;
  std::string tool;
  std::string cfg;
  bool child = false;
};

TEST_F(SoftHsmManagerTest, DuplicateIsRefusedAndFreeSlotIsInitialised) {
  if (child) GTEST_SKIP();
  Manager& m = Manager::Instance();
  ProviderInfo first = th_test::Info(kSoftHsm, "softhsm2");
  ASSERT_TRUE(m.AddProvider(first, true));
  ASSERT_TRUE(first.loaded);
  const std::string before = Output("sha256sum " + cfg);
  ASSERT_FALSE(before.empty());
  const std::string link = dir + "/libsofthsm2-link.so";
  // Path and name both differ from the first provider, so comparing those strings would not reveal
  // that this is the same library.
  fs::create_symlink(kSoftHsm, link);
  ProviderInfo second = th_test::Info(link, "softhsm2 again");
  EXPECT_FALSE(m.AddProvider(second, true));
  EXPECT_TRUE(second.duplicate);
  EXPECT_EQ(log.Containing("ADD softhsm2 again refused same provider already exist").size(), 1u);
  // An equal checksum shows that the refused provider did not change the saved configuration.
  EXPECT_EQ(Output("sha256sum " + cfg), before);

  // The free slot holds an uninitialised token with an empty label.
  TokenInfo free;
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  for (const TokenInfo& t : tokens) {
    if (t.label != "z") free = t;
  }
  ASSERT_NE(free.id, 0u);
  // It is listed, but no session is tried on it: the module would refuse it and the refusal would be logged.
  log.Clear();
  {
    PKCS11::TokenSession refused(free, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    EXPECT_FALSE(refused.IsValid());
  }
  EXPECT_TRUE(log.Containing("C_OpenSession").empty());
  EXPECT_EQ(log.Containing("No session: token not initialized").size(), 1u);
  ASSERT_TRUE(m.TokenInitialize(free, "fresh label", "87654321", "55556666", false, nullptr));
  TokenInfo fresh;
  // Looks the token up again because free is a copy made before the initialisation and still
  // describes the blank token.
  ASSERT_TRUE(FindToken("fresh label", fresh));
  {
    PKCS11::TokenSession opened(fresh, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    EXPECT_TRUE(opened.IsValid());
  }
  // Another process sees it.
  EXPECT_NE(Output(tool + " -L 2>/dev/null").find("fresh label"), std::string::npos);
  int status = -1;
  Output(tool + " --token-label 'fresh label' --login --pin 55556666 -O >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
  // The wrong PIN must fail; without this run, the exit code 0 above would not prove that the PIN
  // had been checked.
  Output(tool + " --token-label 'fresh label' --login --pin 00000000 -O >/dev/null 2>&1", &status);
  EXPECT_NE(status, 0);
}

TEST_F(SoftHsmManagerTest, SavedPinSurvivesRestart) {
  if (child) GTEST_SKIP();
  Manager& m = Manager::Instance();
  ProviderInfo info = th_test::Info(kSoftHsm, "softhsm2");
  ASSERT_TRUE(m.AddProvider(info, true));
  TokenInfo z;
  ASSERT_TRUE(FindToken("z", z));
  ASSERT_TRUE(m.TokenLogin(z, PKCS11::LOGIN_USER_SAVE_PIN, "Zq7PinTest", nullptr, nullptr));
  const std::string pins = PKCS11::TokensCfgPath();
  struct stat st {};
  ASSERT_EQ(stat(pins.c_str(), &st), 0);
  // The mask strips the file type bits. What remains must let the owner read and write and give
  // nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // grep -c prints the number of matching lines, so "0\n" means that the file was read and the PIN
  // does not stand in it as plain text.
  EXPECT_EQ(Output("grep -c Zq7PinTest " + pins), "0\n");
  m.FreeProviders();

  // The same program again, as a new process: it loads both files and finds the token logged in.
  int status = -1;
  // The link leads to the running program itself, whatever the working directory or the name it
  // was started by.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = Output(
      std::string(kChildEnv) + "=1 '" + self + "' --gtest_filter=SoftHsmManagerTest.RestartedProcess 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // The exit code alone is not enough: a filter that matches no test, or a skipped test, also ends
  // with 0. The OK line proves that the child's test ran and passed.
  EXPECT_NE(out.find("[       OK ] SoftHsmManagerTest.RestartedProcess"), std::string::npos) << out;
}

// Runs only as the restarted process of the test above.
TEST_F(SoftHsmManagerTest, RestartedProcess) {
  if (!child) VT_SKIP_OUTSIDE_CHILD() << "runs as the restarted process of SavedPinSurvivesRestart";
  CountingHandler handler;
  Manager& m = Manager::Instance();
  // Installed before the providers are loaded, so that a request made during loading is counted
  // too.
  m.SetTokenPasswordHandler(&handler);
  m.LoadProviders();
  TokenInfo z;
  ASSERT_TRUE(FindToken("z", z));
  EXPECT_TRUE(z.flags & PKCS11::TOKEN_LOGGED_IN);
  PKCS11::TokenEntry* entry = m.FindToken(z);
  ASSERT_NE(entry, nullptr);
  bool ok;
  {
    // The login context points to this held lock and to the entry, so both must outlive the call.
    // The mutex is a member of the entry, which is why the block ends, and unlocks it, before the
    // reference is released.
    std::unique_lock<std::mutex> lock(entry->sessionLoginLock);
    PKCS11::TokenLoginContext context{&lock, entry};
    ok = m.LoginOnDemand(context, 1, false, nullptr, nullptr);
  }
  PKCS11::ReleaseTokenRef(entry);
  EXPECT_TRUE(ok);
  EXPECT_EQ(handler.requests, 0);
}

}  // namespace
