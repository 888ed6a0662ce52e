// The policy controller against the daemon in a private root: a file policy activated and reported, the settings of
// the machine and of users, the user's locally kept settings handed over, the "Active" mark kept in step (also when
// another user is refused), and a stopped daemon. The per-user folders of this program are a fresh folder of its
// own: it starts itself again with XDG_DATA_HOME set, since the folders are fixed when the paths library loads.
#include "user_settings_file.h"

#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>

#include <dirmap/dirmap.h>
#include <ipclink/tuning.h>
#include <vt_test/tunneld_root.h>

#include <grp.h>

#include <ctime>
#include <fstream>
#include <vector>

// execve takes the environment as an argument. The pointer is read after the setenv calls below,
// so the restarted image sees both new variables.
extern char** environ;

using namespace tunneld_test;
using namespace std::chrono_literals;

namespace {

namespace usf = uilogic::user_settings;

// Holds the pid of the process that made the folder. execve keeps the pid, so the restarted
// program still matches it, while a child process inherits the variable but has another pid.
constexpr const char kDataHomeOwner[] = "UILOGIC_TEST_DATA_HOME_OWNER";
constexpr uid_t kNobody = 65534;

// Runs at normal exit. Only the process whose pid is recorded may delete the folder; a child that
// got here would otherwise remove it while its parent still works in it.
void removeDataHome() {
  const char* owner = std::getenv(kDataHomeOwner);
  const char* home = std::getenv("XDG_DATA_HOME");
  if (!owner || !home || getpid() != std::atoi(owner)) return;
  // The error_code overload reports a failed removal instead of throwing, and an exception leaving
  // an exit handler would end the program.
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Runs twice in one process. The first pass finds the variables unset, makes the folder, sets them
// and executes the program again; the second finds both and returns true. Without the owner
// variable as a mark the restart would repeat forever.
bool enterDataHome() {
  if (const char* owner = std::getenv(kDataHomeOwner); owner && std::getenv("XDG_DATA_HOME")) {
    // A process started by the owner inherits both variables, so it keeps using the same folder
    // but registers no removal.
    if (getpid() == std::atoi(owner)) std::atexit(removeDataHome);
    return true;
  }
  // A writable array, because mkdtemp puts the chosen name over the six X characters in place.
  char pattern[] = "/tmp/uilogic_policy_home_XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  // mkdtemp creates the folder with mode 0700; this lets processes of other users enter and read
  // it.
  chmod(pattern, 0755);
  setenv("XDG_DATA_HOME", pattern, 1);
  setenv(kDataHomeOwner, std::to_string(getpid()).c_str(), 1);
  std::vector<std::string> args;
  // No argv is at hand during static initialisation, so the arguments come from the kernel, each
  // ended by a NUL. "prog\0--x\0" gives "prog" and "--x"; start then equals the size and the loop
  // ends without an extra empty argument.
  const std::string all = readFile("/proc/self/cmdline");
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    // Without a final NUL the substr above has already taken the rest. Going on would set start to
    // npos + 1, which is 0, and read the arguments again without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Points into the strings of args, which must stay unchanged until execve. The closing null
  // pointer marks the end of the list for it.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execve("/proc/self/exe", argv.data(), environ);
  std::abort();
}

// Only the side effect of the initialiser counts: the restart happens during static
// initialisation, so the tests run in the second pass.
[[maybe_unused]] const bool kInDataHome = enterDataHome();

// ctime_r writes 24 characters, a newline and a NUL; taking 24 drops the newline. The time is in
// the local zone, so the expected texts match only if the policy texts use that zone too.
std::string timeText(uint64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  char buffer[32] = {};
  if (!ctime_r(&t, buffer)) return "Bad time";
  return std::string(buffer, 24);
}

// The two parts are joined directly, so the folder text has to end with a separator.
std::string markFile() { return std::string(userDataDir_utf8()) + usf::kFileName; }

// Used before the fork, before the daemon is stopped and before the root is deleted. A forked
// child would otherwise share the descriptors of connections still open in its parent.
void closeSessions() {
  for (SessionId_t id : {SessionCommon, SessionCertificates, SessionTokens, SessionMonitor})
    SessionsPool::CloseSession(id);
}

// One daemon serves the whole suite, so policies, stored settings and the mark carry over from
// test to test. The order matters: the last test stops the daemon and does not start it again.
class PolicyDaemon : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new Root;
    policy_ = root_->path + "/system-policy.lsp";
    // The title is what the tests look for to tell this policy from the others; the temporary
    // stream is closed, and the file complete, at the end of the statement.
    std::ofstream(policy_) << "# encoding: UTF-8\nheader header( title = \"front end policy\" )\n";
    // The first test reads these two settings back as sourceKind 1 and fileName.
    root_->setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
    root_->setSetting("SYSTEM_LSP_FROM_FILE", policy_);
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    root_->startEngine();
    root_->start();
    started_ = root_->waitStarted();
  }
  // Also runs when the suite was skipped for lack of root; root_ is then null and deleting it does
  // nothing.
  static void TearDownTestSuite() {
    closeSessions();
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the check of started_: without root, root_ is null, and the failure
    // message below would dereference it.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    ASSERT_TRUE(started_) << root_->daemonOut();
  }

  // Waits until the active policy is no longer loading; its type.
  static LSPController::InfoType settledInfo(LSPcmd::LSPinfo_t& info, LSPcmd::LSPrequest_t& request,
                                             std::string& text) {
    LSPController controller;
    // Stays at loading if no query succeeds, so the caller's comparison with InfoActive fails.
    LSPController::InfoType type = LSPController::InfoLoading;
    vt_test::waitUntil(
        [&] {
          // The title is checked as well, since a settled answer may still describe the policy
          // that was in force before. The result of the wait is dropped: after 30 seconds the last
          // type read is returned and the caller's expectation decides.
          return controller.cmdGetPolicyInfo(info, request, &text, &type, false) &&
                 type != LSPController::InfoLoading && info.title == "front end policy";
        },
        30s);
    return type;
  }

  static Root* root_;
  static std::string policy_;
  static bool started_;
};

Root* PolicyDaemon::root_ = nullptr;
std::string PolicyDaemon::policy_;
bool PolicyDaemon::started_ = false;

TEST_F(PolicyDaemon, ActivatingTheSystemPolicyFileReportsItActive) {
  // Starts from a set mark, so the false expected after the activation shows that activating the
  // system policy clears it.
  usf::writeActiveMark(usf::userFolders(), true);
  ASSERT_TRUE(LSPController::requestIsUser());

  LSPController controller;
  LSPcmd::LSPsettings_t settings;
  ASSERT_TRUE(controller.cmdGetSettings(settings));
  EXPECT_EQ(settings.sourceKind, 1u);
  EXPECT_EQ(settings.fileName, policy_);

  std::string message = "replaced";
  ASSERT_TRUE(controller.cmdActivateSystem(message, "front end test")) << message << root_->eventLog();
  EXPECT_FALSE(LSPController::requestIsUser());

  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string text;
  EXPECT_EQ(settledInfo(info, request, text), LSPController::InfoActive) << text << root_->eventLog();
  EXPECT_EQ(info.request.kind, LSPcmd::kKindSystemFile);
  EXPECT_EQ(request.kind, LSPcmd::kKindSystemFile);
  EXPECT_TRUE(info.applied);
  // The time comes from the same answer as the text, so the comparison does not depend on when the
  // activation happened.
  EXPECT_EQ(text, "System policy 'front end policy' activated at " + timeText(info.activatedAt));

  // Starts at a value other than the expected one, which proves that the call fills it in.
  LSPController::InfoType type = LSPController::InfoNoService;
  // The last argument selects the detailed text of several lines; settledInfo passes false and
  // gets the single line.
  ASSERT_TRUE(controller.cmdGetPolicyInfo(info, request, &text, &type, true));
  EXPECT_EQ(type, LSPController::InfoActive);
  EXPECT_EQ(text, "Current Policy:\n  Type: System policy\n  Source: File: " + policy_ +
                      "\n  Title: front end policy\n  Activated: " + timeText(info.activatedAt));
  EXPECT_EQ(info.errorText, "");
  // A caller that wants only the state may pass a null text pointer; the type is still filled in.
  ASSERT_TRUE(controller.cmdGetPolicyInfo(info, request, nullptr, &type, false));
  EXPECT_EQ(type, LSPController::InfoActive);

  std::string view;
  ASSERT_TRUE(controller.cmdViewCurrent(view));
  EXPECT_NE(view.find("front end policy"), std::string::npos) << view;

  // Activating again the settings in force answers at once.
  std::string kept = "kept";
  EXPECT_TRUE(controller.cmdActivateCurrent(kept, "front end test"));
  EXPECT_EQ(kept, "kept");
}

TEST_F(PolicyDaemon, SettingsOfTheMachineAndOfANamedUser) {
  LSPController controller;
  LSPcmd::LSPsettings_t machine;
  ASSERT_TRUE(controller.cmdGetSettings(machine));
  bool saved = false;
  // Writes back what was just read, so the machine's settings stay the same for later tests. The
  // return value tells whether the command was answered, saved whether the record was stored; the
  // refused record below gives true and false.
  ASSERT_TRUE(controller.cmdSetSettings(machine, saved));
  EXPECT_TRUE(saved);
  LSPcmd::LSPsettings_t again;
  ASSERT_TRUE(controller.cmdGetSettings(again));
  EXPECT_EQ(again, machine);
  EXPECT_TRUE(LSPController::holdsSettings(again, machine, false));
  // A record the store cannot keep is answered as unsaved, names the setting and leaves the settings as they were.
  LSPcmd::LSPsettings_t refused = machine;
  refused.fileName = "/etc/two\nlines.lsp";
  std::string text;
  ASSERT_TRUE(controller.cmdSetSettings(refused, saved, &text));
  EXPECT_FALSE(saved);
  EXPECT_EQ(text, "invalid value of SYSTEM_LSP_FROM_FILE");
  ASSERT_TRUE(controller.cmdGetSettings(again));
  EXPECT_FALSE(LSPController::holdsSettings(again, refused, false));

  LSPcmd::LSPsettings_t user;
  user.sourceKind = 1;
  user.fileName = "/home/alice/alice.lsp";
  user.source.servers = "pmp.example";
  user.source.timeout = 25;
  ASSERT_TRUE(controller.cmdSetUserSettings("alice", user, saved));
  EXPECT_TRUE(saved);
  // A named user's settings come from the daemon alone: the local file is not read.
  const std::string before = readFile(markFile());
  LSPcmd::LSPsettings_t back;
  ASSERT_TRUE(controller.cmdGetUserSettings("alice", back));
  EXPECT_EQ(back.sourceKind, 1u);
  EXPECT_EQ(back.fileName, user.fileName);
  EXPECT_EQ(back.source.servers, "pmp.example");
  EXPECT_EQ(back.source.timeout, 25u);
  EXPECT_TRUE(LSPController::holdsSettings(back, user, true));
  EXPECT_EQ(readFile(markFile()), before);

  // Nobody attached a user policy.
  std::string attached = "x";
  EXPECT_FALSE(controller.cmdIsOtherUserLoggedIn("", attached));
  EXPECT_EQ(attached, "");
}

TEST_F(PolicyDaemon, TheUsersLocalSettingsAreHandedToADaemonWithoutAny) {
  BridgeSession* session = SessionsPool::GetSession(SessionLSP);
  ASSERT_NE(session, nullptr);
  std::string payload;
  CommandStreamOut(payload).writeString("");
  // Must succeed before going on: if the daemon kept settings for this user, the values below
  // would come from it and not from the local file.
  ASSERT_TRUE(session->__SendCommand(MODULE_POLICY, 12, payload.data(), uint32_t(payload.size()), nullptr))
      << "the daemon already holds settings for this user";

  const std::string folder = userDataDirForWrite_utf8();
  // With an empty folder the name below would be relative, and the file would land in the working
  // directory.
  ASSERT_FALSE(folder.empty());
  std::ofstream(folder + usf::kFileName, std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UserLSP>\n\t<Source>SOURCE_PMP</Source>\n"
         "\t<Server>local.example</Server>\n\t<PmpTimeout>33</PmpTimeout>\n\t<Active>0</Active>\n</UserLSP>\n";
  LSPController controller;
  LSPcmd::LSPsettings_t settings;
  ASSERT_TRUE(controller.cmdGetUserSettings("", settings));
  // A fresh record has sourceKind 0 and timeout 10, so 2 and 33 can only have come through the
  // file.
  EXPECT_EQ(settings.sourceKind, 2u);
  EXPECT_EQ(settings.source.servers, "local.example");
  EXPECT_EQ(settings.source.timeout, 33u);

  // The daemon keeps them from now on: the file no longer matters.
  fs::remove(folder + usf::kFileName);
  LSPcmd::LSPsettings_t kept;
  ASSERT_TRUE(controller.cmdGetUserSettings("", kept));
  EXPECT_EQ(kept.source.servers, "local.example");
}

TEST_F(PolicyDaemon, AUserPolicyIsMarkedActiveUntilTheDefaultPolicyReplacesIt) {
  const std::string userPolicy = root_->path + "/user-policy.lsp";
  std::ofstream(userPolicy) << "# encoding: UTF-8\nheader header( title = \"own user policy\" )\n";
  LSPController controller;
  LSPcmd::LSPsettings_t settings;
  settings.sourceKind = 1;
  settings.fileName = userPolicy;
  bool saved = false;
  // Stored first, because cmdActivateUser is given no file: it works from the settings kept for
  // the user.
  ASSERT_TRUE(controller.cmdSetUserSettings("", settings, saved));
  // Cleared here so that the true expected after the activation is a change made by
  // cmdActivateUser.
  usf::writeActiveMark(usf::userFolders(), false);

  std::string message;
  ASSERT_TRUE(controller.cmdActivateUser("", message, "front end test")) << message << root_->eventLog();
  EXPECT_TRUE(LSPController::requestIsUser());
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string text;
  LSPController::InfoType type = LSPController::InfoLoading;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        return controller.cmdGetPolicyInfo(info, request, &text, &type, false) && type != LSPController::InfoLoading &&
               info.title == "own user policy";
      },
      30s))
      << text;
  EXPECT_EQ(type, LSPController::InfoActive);
  EXPECT_EQ(info.request.kind, LSPcmd::kKindUserFile);
  // The daemon names the asker's own user policy without the name.
  EXPECT_EQ(text, "User policy: 'own user policy' activated at " + timeText(info.activatedAt));

  // This process's user is the attached one.
  std::string attached;
  // The answer is false although a user is attached, because that user is the asker. The name is
  // still returned, and asking for a different user below gives true.
  EXPECT_FALSE(controller.cmdIsOtherUserLoggedIn("", attached));
  EXPECT_EQ(attached, curproc_userName());
  EXPECT_TRUE(controller.cmdIsOtherUserLoggedIn("somebody else", attached));

  ASSERT_TRUE(controller.cmdActivateDDP("front end test")) << root_->eventLog();
  EXPECT_FALSE(LSPController::requestIsUser());
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        return controller.cmdGetPolicyInfo(info, request, nullptr, &type, false) &&
               info.request.kind == LSPcmd::kKindDefaultDriver && type == LSPController::InfoActive;
      },
      30s));
}

// Another user may not activate the system policy: the refusal leaves the user's "Active" mark as it was.
TEST_F(PolicyDaemon, ARefusedActivationRestoresTheActiveMark) {
  usf::writeActiveMark(usf::userFolders(), true);
  const std::string home = std::getenv("XDG_DATA_HOME");
  // The child runs as another user and has to rewrite the mark, so the whole tree is given to that
  // user. lchown changes a symbolic link itself and not its target.
  for (const auto& entry : fs::recursive_directory_iterator(home))
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  // The iterator yields what is inside the folder but not the folder itself.
  ASSERT_EQ(lchown(home.c_str(), kNobody, kNobody), 0);
  closeSessions();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first, then the group id, then the user id: once the user id is dropped, the
    // process may no longer change the others. Setting real, effective and saved ids together
    // leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(100);
    LSPController controller;
    std::string message;
    const bool activated = controller.cmdActivateSystem(message, "not an administrator");
    BridgeSession* session = SessionsPool::GetSession(SessionLSP);
    // Reads the code of the last answer on the session, so no other command may be sent between
    // the activation and this line.
    const bool refused = session && session->lastResponseCode() == CommandResponse::AccessDenied;
    // Packs three answers into the exit code: 1 activated, 2 mark set, 4 access denied. The
    // expected refusal gives 2 + 4 = 6, and 100 above stays apart from these. _exit skips the exit
    // handlers inherited from the parent.
    _exit((activated ? 1 : 0) | (LSPController::requestIsUser() ? 2 : 0) | (refused ? 4 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2 | 4) << readFile(markFile());
  EXPECT_TRUE(LSPController::requestIsUser());
  EXPECT_NE(readFile(markFile()).find("<Active>1</Active>"), std::string::npos);
}

// Last: the daemon goes away.
TEST_F(PolicyDaemon, WithTheDaemonStoppedEveryCommandFails) {
  closeSessions();
  root_->stop();
  // Shortens the wait for the whole process, since commands below try to reach a daemon that is
  // gone; the end of the test sets 10000 again.
  bridge::tuning::setConnectWaitMs(300);
  LSPController controller;
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string text;
  LSPController::InfoType type = LSPController::InfoActive;
  EXPECT_FALSE(controller.cmdGetPolicyInfo(info, request, &text, &type, true));
  EXPECT_EQ(text, "Error: Service isn't running.");
  EXPECT_EQ(text, LSPController::getDisconnectString());
  EXPECT_EQ(type, LSPController::InfoNoService);

  std::string message;
  EXPECT_FALSE(controller.cmdActivateUser("", message, "test"));
  // The message gathers one line per failed step: the user's settings are fetched first, so the
  // command ends before any activation is sent.
  EXPECT_EQ(message, "can't get user lsp settings\ncan't open bridge session\n");
  EXPECT_TRUE(LSPController::requestIsUser());

  LSPcmd::LSPsettings_t settings;
  bool saved = true;
  std::string name;
  EXPECT_FALSE(controller.cmdGetSettings(settings));
  EXPECT_FALSE(controller.cmdSetSettings(settings, saved));
  EXPECT_FALSE(controller.cmdActivateCurrent(text, "test"));
  EXPECT_FALSE(controller.cmdActivateDDP("test"));
  // After the two failed activations above the mark is clear, whereas the failed cmdActivateUser
  // left it set.
  EXPECT_FALSE(LSPController::requestIsUser());
  EXPECT_FALSE(controller.cmdActivateSystem(message, "test"));
  EXPECT_FALSE(controller.cmdViewCurrent(text));
  EXPECT_FALSE(controller.cmdGetUserSettings("", settings));
  EXPECT_FALSE(controller.cmdSetUserSettings("bob", settings, saved));
  EXPECT_FALSE(controller.cmdIsOtherUserLoggedIn("", name));
  bridge::tuning::setConnectWaitMs(10000);
}

}  // namespace
