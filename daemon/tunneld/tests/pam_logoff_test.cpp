// The console user's logoff when a logon token is pulled, against a stand-in logind on a bus of the test's own:
// which removals end seat0's active session (TerminateSession), and what happens with no session or LOGON_ON off.
#include "event_log_running.h"
#include "front_end.h"
#include "pam_listener.h"
#include "softhsm_store.h"

#include <gtest/gtest.h>
#include <optstore/listener.h>
#include <tokenhub/manager.h>
#include <vt_test/private_root.h>

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

PKCS11::TokenInfo token(const std::string& label) {
  PKCS11::TokenInfo t;
  t.label = label;
  t.serial = label + "-serial";
  return t;
}

// A token of a user-session module, as the token manager reports it.
PKCS11::TokenInfo userToken(const std::string& label, uint64_t id) {
  PKCS11::TokenInfo t = token(label);
  t.id = id;
  t.flags = PKCS11::TOKEN_USER_MODULE | PKCS11::TOKEN_PRESENT;
  return t;
}

class PamLogoffTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (system("command -v dbus-daemon > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs dbus-daemon";
    const std::string dir = vt_test::privateRoot();
    busPath_ = dir + "/logoff_bus";
    // The cases share the process's private root: the last case's bus, killed, left its socket file behind.
    fs::remove(busPath_);
    const std::string config = dir + "/logoff_bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << busPath_
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow own=\"*\"/><allow send_destination=\"*\"/><allow send_type=\"signal\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    bus_ = fork();
    if (bus_ == 0) {
      execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(busPath_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(busPath_));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busPath_).c_str(), 1);
    int toFake[2], fromFake[2];
    ASSERT_EQ(pipe(toFake), 0);
    ASSERT_EQ(pipe(fromFake), 0);
    fake_ = fork();
    if (fake_ == 0) {
      dup2(toFake[0], 0);
      dup2(fromFake[1], 1);
      close(toFake[1]);
      close(fromFake[0]);
      execl(FAKE_LOGIND, FAKE_LOGIND, nullptr);
      _exit(127);
    }
    close(toFake[0]);
    close(fromFake[1]);
    in_ = fdopen(fromFake[0], "r");
    out_ = fdopen(toFake[1], "w");
    EXPECT_EQ(line(), "ready\n");
    ZOZIDUV::server.LOGON.LOGON_ON.set(true);
    listener_ = std::make_unique<PAMListener>();
  }
  void TearDown() override {
    listener_.reset();
    ZOZIDUV::server.LOGON.LOGON_ON.set(false);
    ZOZIDUV::server.LOGON.PKCS11_TOKENID.set("");
    if (out_) fclose(out_);
    if (in_) fclose(in_);
    for (pid_t p : {fake_, bus_}) {
      if (p <= 0) continue;
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!busPath_.empty()) fs::remove(busPath_);
  }

  std::string line() {
    char buffer[128];
    return std::fgets(buffer, sizeof buffer, in_) ? buffer : "";
  }
  void send(const std::string& command) {
    std::fputs((command + "\n").c_str(), out_);
    std::fflush(out_);
    line();
  }
  // What the stand-in printed for the removal: "terminate c1\n", or "" when it heard nothing within a moment.
  std::string afterRemoval(const PKCS11::TokenInfo& t) {
    listener_->tokenRemoved(t);
    return heard();
  }
  std::string heard() {
    pollfd fd{fileno(in_), POLLIN, 0};
    return poll(&fd, 1, 300) > 0 ? line() : "";
  }

  std::string busPath_;
  pid_t bus_ = -1, fake_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::unique_ptr<PAMListener> listener_;
};

TEST_F(PamLogoffTest, WithoutAPatternAnyRemovalEndsTheConsoleSession) {
  EXPECT_EQ(afterRemoval(token("any")), "terminate c1\n");
  send("session c7");
  EXPECT_EQ(afterRemoval(token("other")), "terminate c7\n");
}

TEST_F(PamLogoffTest, WithAPatternOnlyItsTokensCount) {
  ZOZIDUV::server.LOGON.PKCS11_TOKENID.set("logon");
  EXPECT_EQ(afterRemoval(token("stranger")), "");
  listener_->notePatternToken(token("logon"));
  EXPECT_EQ(afterRemoval(token("logon")), "terminate c1\n");
  // Seen once: gone with its removal.
  EXPECT_EQ(afterRemoval(token("logon")), "");
}

// After a logon through a token only that token's removal counts, pattern or not; its removal empties the list.
TEST_F(PamLogoffTest, AfterALogonOnlyTheLogonTokenCounts) {
  for (const char* pattern : {"", "logon"}) {
    SCOPED_TRACE(pattern);
    ZOZIDUV::server.LOGON.PKCS11_TOKENID.set(pattern);
    listener_->notePatternToken(token("logon"));
    listener_->noteLogonToken(token("card"));
    EXPECT_EQ(afterRemoval(token("other")), "");
    EXPECT_EQ(afterRemoval(token("logon")), "");
    EXPECT_EQ(afterRemoval(token("card")), "terminate c1\n");
  }
  // The list is empty again: without a pattern any removal ends the session.
  ZOZIDUV::server.LOGON.PKCS11_TOKENID.set("");
  EXPECT_EQ(afterRemoval(token("other")), "terminate c1\n");
}

// A user-session module's token is its user's, who starts, feeds and stops the module: its removal ends the console
// session only when that user is the console session's. Another user's, or one whose user is not known, ends
// nothing, with no logon recorded as with one, and leaves the logon list as it was.
TEST_F(PamLogoffTest, AUserSessionModulesTokenCountsOnlyForTheConsoleUser) {
  send("session c1 alice");
  struct Case {
    const char* owner;  // null: never noted
    const char* expected;
  };
  const Case cases[] = {{"mallory", ""}, {nullptr, ""}, {"alice", "terminate c1\n"}, {"Alice", ""}};
  uint64_t id = 100;
  for (const bool logon : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.owner ? c.owner : "(none)") + (logon ? " after a logon" : ""));
      // The console user's logon went through a system token that this one copies.
      if (logon) listener_->noteLogonToken(token("card"));
      const PKCS11::TokenInfo copy = userToken("card", ++id);
      if (c.owner) listener_->noteTokenOwner(copy, c.owner);
      EXPECT_EQ(afterRemoval(copy), c.expected);
      // The note goes with the removal: a second one counts for nothing.
      EXPECT_EQ(afterRemoval(copy), "");
      if (logon && !*c.expected) {
        // The list still holds the console user's card: another token ends nothing, the card the session.
        EXPECT_EQ(afterRemoval(token("other")), "");
        EXPECT_EQ(afterRemoval(token("card")), "terminate c1\n");
      }
    }
  }
  // The owner is the console session's user only while he has the console.
  const PKCS11::TokenInfo owned = userToken("owned", ++id);
  listener_->noteTokenOwner(owned, "alice");
  send("session c7 bob");
  EXPECT_EQ(afterRemoval(owned), "");
}

// The same through the token manager, with a user-session module on SoftHSM2 behind a front end in this process:
// a user who is not at the console takes his module's token away by a slot event and by stopping the module, and
// nobody is logged off; the console user's own module logs him off both ways.
TEST_F(PamLogoffTest, AnotherUsersModuleEndsNothingThroughTheTokenManager) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-logoff-user", "mine", "1234"));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(th_test::kSoftHsm);
  ASSERT_NE(module, nullptr);
  constexpr uint64_t kHandle = 0x52;
  th_user::ModuleServer server(module, kHandle);
  auto& manager = PKCS11::Manager::Instance();
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    ~Restore() {
      pam_module_fini();
      PKCS11::Manager::Instance().FreeProviders();
      module->C_Finalize(nullptr);
    }
  } restore{module};
  // The module's own listener, which its start makes: the test's one would take its place.
  listener_.reset();
  fs::create_directories(fs::path(pam_enable_file_path()).parent_path());
  PKCS11::ProviderInfo provider;
  provider.path = th_test::kSoftHsm;
  provider.name = "user softhsm2";
  provider.userModule = true;
  ASSERT_TRUE(manager.AddProvider(provider, false));
  send("session c1 alice");
  for (const std::string owner : {"mallory", "alice"}) {
    SCOPED_TRACE(owner);
    const std::string expected = owner == "alice" ? "terminate c1\n" : "";
    PKCS11::ProviderInfo started = provider;
    started.user = owner;
    started.loaded = true;  // the front end announces a module it has loaded
    ASSERT_TRUE(manager.User_StartProvider(
        started,
        new th_user::DirectBridge([&server](uint32_t command, const std::string& request,
                                            std::string& reply) { return server.Serve(command, request, reply); },
                                  kHandle)));
    // The listener learns whose the tokens present are as it starts.
    const auto restart = [] {
      pam_module_fini();
      pam_module_init();
    };
    restart();
    std::vector<PKCS11::TokenInfo> tokens;
    manager.EnumTokens(tokens, &started, 0);
    const auto mine = std::find_if(tokens.begin(), tokens.end(),
                                   [](const PKCS11::TokenInfo& t) { return t.label.rfind("mine", 0) == 0; });
    ASSERT_NE(mine, tokens.end());
    ASSERT_TRUE(mine->flags & PKCS11::TOKEN_USER_MODULE);
    PKCS11::TokenExtendedInfo info;
    ASSERT_TRUE(manager.GetTokenExtendedInfo(*mine, info, PKCS11::TokenExtendedInfo::NumbersOnly));
    manager.User_ProviderSlotEvent(started, info.slotId, false);
    EXPECT_EQ(heard(), expected);
    manager.User_ProviderSlotEvent(started, info.slotId, true);
    restart();
    manager.User_StopProvider(started);
    EXPECT_EQ(heard(), expected);
  }
}

// The logoff and its failure are logged (messages 771 and 772, both "User Logoff. Token: ").
TEST_F(PamLogoffTest, LogonOffOrNoSessionLogsNobodyOff) {
  const EventLogRunning events;
  ZOZIDUV::server.LOGON.LOGON_ON.set(false);
  EXPECT_EQ(afterRemoval(token("off")), "");
  ZOZIDUV::server.LOGON.LOGON_ON.set(true);
  EXPECT_EQ(afterRemoval(token("on")), "terminate c1\n");
  // A label is the token owner's text: it cannot continue the record with a line of its own.
  EXPECT_EQ(afterRemoval(token("X \\\nInitiated by: root")), "terminate c1\n");
  send("session -");
  EXPECT_EQ(afterRemoval(token("alone")), "");
  std::string error;
  EXPECT_FALSE(pam_logoff_console(error));
  EXPECT_EQ(error, ", no console session on seat0");
  const std::string log = events.with("User Logoff. Token: alone / alone-serial, no console session on seat0");
  EXPECT_NE(log.find("User Logoff. Token: alone / alone-serial, no console session on seat0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("User Logoff. Token: on / on-serial\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Token: off"), std::string::npos) << log;
  EXPECT_NE(log.find("User Logoff. Token: X "), std::string::npos) << log;
  EXPECT_EQ(log.find("\n\tInitiated by: root"), std::string::npos) << log;
}

// The PAM module's enable file follows LOGON_ON: written whole (root's, 0644, the tiles in UTF-8) when on, removed
// when off; one that cannot be written turns the setting off.
TEST(PamRegistration, EnableFileFollowsLogonOn) {
  const std::string path = pam_enable_file_path();
  fs::create_directories(fs::path(path).parent_path());
  fs::remove_all(path);
  struct Restore {
    ~Restore() { ZOZIDUV::server.LOGON.LOGON_ON.set(false); }
  } restore;
  ZOZIDUV::server.LOGON.LOGON_ON.set(true);
  pam_apply_logon_registration();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("admin=Администратор: %CN%\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(ZOZIDUV::server.LOGON.LOGON_ON.get());

  ZOZIDUV::server.LOGON.LOGON_ON.set(false);
  pam_apply_logon_registration();
  EXPECT_FALSE(fs::exists(path));

  // A folder where the file goes: nothing can be registered, so smart-card logon is off.
  fs::create_directories(path);
  ZOZIDUV::server.LOGON.LOGON_ON.set(true);
  pam_apply_logon_registration();
  EXPECT_FALSE(ZOZIDUV::server.LOGON.LOGON_ON.get());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  fs::remove_all(path);
}

// Only the logon screen's logon that passed names a logon token: asked by root with the greeter flag.
TEST(PamRecords, WhichAuthUserAnswersAreLogons) {
  struct Case {
    uid_t caller;
    bool greeter;
    uint8_t result;
    bool logon;
  };
  const Case cases[] = {{0, true, AuthOK, true},           {0, false, AuthOK, false},
                        {1000, true, AuthOK, false},       {1000, false, AuthOK, false},
                        {0, true, AuthLoginFail, false},   {0, true, AuthVerifyFail, false},
                        {1000, true, AuthLoginFail, false}};
  for (const Case& c : cases)
    EXPECT_EQ(pam_logon_happened(c.caller, c.greeter, c.result), c.logon)
        << c.caller << " " << c.greeter << " " << int(c.result);
}

TEST(PamRecords, PinStateRecordAndResultNames) {
  PKCS11::TokenExtendedInfo info;
  info.pinState = PKCS11::PIN_STATE_USER_LOCKED | PKCS11::PIN_STATE_USER_FINAL_TRY | PKCS11::PIN_STATE_SO_LOCKED;
  info.loginAttemptsLeft = 2;
  info.maxLoginAttempts = 10;
  const std::string r = pam_pin_state_record(info);
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(r, std::string(8, '\0') + std::string("\x01\x00\x00\x01", 4) + std::string("\x02\0\0\0", 4) +
                   std::string("\x0a\0\0\0", 4) + std::string(4, '\0'));
  EXPECT_STREQ(pam_auth_result_name(1), "AuthOK");
  EXPECT_STREQ(pam_auth_result_name(9), "AuthVerifyFail");
  EXPECT_STREQ(pam_auth_result_name(10), "AuthError");
}

}  // namespace
