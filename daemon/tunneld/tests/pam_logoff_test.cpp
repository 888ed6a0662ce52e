// The console user's logoff when a logon token is pulled, against a stand-in logind on a bus of the test's own:
// which removals end seat0's active session (TerminateSession), and what happens with no session or LOGON_ON off.
#include "event_log_running.h"
#include "pam_listener.h"

#include <gtest/gtest.h>
#include <optstore/listener.h>
#include <vt_test/private_root.h>

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The logoff and its failure are logged (messages 771 and 772, both "User Logoff. Token: ").
TEST_F(PamLogoffTest, LogonOffOrNoSessionLogsNobodyOff) {
  const EventLogRunning events;
  ZOZIDUV::server.LOGON.LOGON_ON.set(false);
  EXPECT_EQ(afterRemoval(token("off")), "");
  ZOZIDUV::server.LOGON.LOGON_ON.set(true);
  EXPECT_EQ(afterRemoval(token("on")), "terminate c1\n");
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
