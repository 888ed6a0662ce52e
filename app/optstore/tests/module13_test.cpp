// Module 13 over the real bridge, driven by an independent Python front end.
#include "test_support.h"

#include <bridge/command_stream.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <vt_test/python.h>
#include <vt_test/test_authoriser.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

extern char** environ;

using namespace ZOZIDUV::Server;
using optstore_test::RecordingSink;

namespace {

RecordingSink g_sink;

// The daemon's administrator authentication as the store sees it: a session may write once it logged in with
// command 2 and the text "secret"; the same knowledge decides who may read secrets.
using AuthManagerDouble = vt_test::TestAuthoriser;

// Runs a program to its end; its exit status, with stdout in `out`.
int run(const std::vector<std::string>& argv, std::string& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Module13, FrontEndReadsWritesAndSavesOverTheBridge) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
  AuthManagerDouble auth;
  AddCommandListener(&auth);
  setSecretReadCheck([&auth](BridgeSession* s) { return auth.loggedIn(s); });
  setReportSink(&g_sink);

  std::vector<bool> adminCalls;
  std::vector<bool> usersCalls;
  std::vector<uint32_t> seenInCallback;
  ZOZIDUV::server.ADMIN.changeCallbacks.push_back([&](bool before) {
    adminCalls.push_back(before);
    // Re-entrant locks: a callback reads the group it watches while the write holds it.
    seenInCallback.push_back(ZOZIDUV::server.ADMIN.SESSION_EXPTIME.get());
  });
  ZOZIDUV::server.USERS.changeCallbacks.push_back([&](bool before) { usersCalls.push_back(before); });
  listAdd(ZOZIDUV::server.USERS);

  bridge::tuning::setConnectWaitMs(3000);
  BridgeServerSide_init();
  const std::string socketPath = std::string(std::getenv("VELTRAN_ROOT")) + "/run/veltran/pipe/tunneld_bridge_pipe0";
  for (int i = 0; i < 500 && access(socketPath.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  setenv("VT_TEST_PYTHON_DIR", vt_test::pythonHelperDir().c_str(), 1);
  const std::string qcd = "QcdSecretValue-4711";
  const std::string smtp = "SmtpPassw0rd-0815";
  std::string output;
  const int status = run(
      {"/usr/bin/python3", std::string(VT_SOURCE_DIR) + "/app/optstore/tests/module13_client.py", qcd, smtp}, output);
  BridgeServerSide_finit();
  DelCommandListener(&auth);
  setSecretReadCheck(nullptr);
  // The callbacks hold this test's locals: the groups outlive it.
  ZOZIDUV::server.ADMIN.changeCallbacks.pop_back();
  ZOZIDUV::server.USERS.changeCallbacks.pop_back();

  EXPECT_EQ(status, 0) << output;
  // Writes 20, 86400 and 20; the refused writes never reach the callbacks.
  EXPECT_EQ(adminCalls, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(seenInCallback, (std::vector<uint32_t>{10, 20, 20, 86400, 86400, 20}));
  EXPECT_EQ(usersCalls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(ZOZIDUV::server.USERS.records.empty());
  EXPECT_EQ(ZOZIDUV::server.ADMIN.SESSION_EXPTIME.get(), 20u);
  EXPECT_EQ(ZOZIDUV::server.ADMIN.ADMIN_GROUP.get(), "admin");
  EXPECT_EQ(ZOZIDUV::server.IKE.QCD_SECRET.get(), qcd);
  EXPECT_EQ(ZOZIDUV::server.CERTMON.SMTP_PASSWORD.get(), smtp);
  EXPECT_EQ(ZOZIDUV::server.IKE.IKETCP_ENABLED.get(), 2);
  EXPECT_EQ(ZOZIDUV::server.IKE.IKE2_STATUS.get(), 3);

  const std::vector<std::string> reports = g_sink.take();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "valueChanged|SESSION_EXPTIME|10|20"), reports.end());
  // Refused values are reported as a settings file's are.
  for (const char* refused : {"valueRejected|SESSION_EXPTIME|4000000000", "valueRejected|DAYS_TO_EXPIRE|367",
                              "valueRejected|SMTP_SERVER_PORT|0", "valueRejected|NATT_POLICY|7",
                              "valueRejected|PMP_TIMEOUT|4", "valueRejected|ADMIN_GROUP|evil\nKEY=1"})
    EXPECT_NE(std::find(reports.begin(), reports.end(), refused), reports.end()) << refused;
  EXPECT_NE(std::find(reports.begin(), reports.end(), "valueChanged|QCD_SECRET|********|********"), reports.end());
  EXPECT_NE(std::find(reports.begin(), reports.end(), "valueChanged|SMTP_PASSWORD|********|********"), reports.end());
  for (const std::string& r : reports) {
    EXPECT_EQ(r.find(qcd), std::string::npos) << r;
    EXPECT_EQ(r.find(smtp), std::string::npos) << r;
  }
  EXPECT_EQ(output.find(qcd), std::string::npos);
  EXPECT_EQ(output.find(smtp), std::string::npos);

  // The save command wrote the file, owner only.
  struct stat st {};
  ASSERT_EQ(stat(settingsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ZOZIDUV::server.isChanged());
  std::ifstream saved(settingsFilePath(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("        IKETCP_ENABLED=2\r\n"), std::string::npos);
  EXPECT_NE(file.find("        IKE2_STATUS=IKE_STATUS_ENABLED\r\n"), std::string::npos);
  EXPECT_NE(file.find("        IKETCP_PORT=4500\r\n"), std::string::npos);
}

TEST(Module13, SaveCommandGoesThroughThePreSaveCallback) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
  // A file that an earlier test of this process saved would hide whether this save wrote one.
  unlink(settingsFilePath().c_str());
  AuthManagerDouble auth;
  AddCommandListener(&auth);
  std::vector<std::string> actions;
  ZOZIDUV::server.preSaveCallback = [&](const char* action) {
    actions.push_back(action);
    return false;
  };
  BridgeServerSide_init();
  const std::string socketPath = std::string(std::getenv("VELTRAN_ROOT")) + "/run/veltran/pipe/tunneld_bridge_pipe0";
  for (int i = 0; i < 500 && access(socketPath.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string script =
      "import os,sys,struct\n"
      "sys.path.insert(0, os.environ['VT_TEST_PYTHON_DIR'])\n"
      "import bridge_client as bc\n"
      "s = bc.open_session()\n"
      "bc.send_request(s, 21, 2, bc.lp('secret')); assert bc.read_response(s)[0] == 0\n"
      "bc.send_request(s, 13, 2); print(bc.read_response(s)[0])\n";
  std::string output;
  setenv("VT_TEST_PYTHON_DIR", vt_test::pythonHelperDir().c_str(), 1);
  EXPECT_EQ(run({"/usr/bin/python3", "-c", script}, output), 0) << output;
  BridgeServerSide_finit();
  DelCommandListener(&auth);
  ZOZIDUV::server.preSaveCallback = nullptr;
  EXPECT_EQ(output, "4\n") << "the callback's false is the command's failure";
  EXPECT_EQ(actions, std::vector<std::string>{"ZOZIDUV_MODULE"});
  EXPECT_EQ(access(settingsFilePath().c_str(), F_OK), -1) << "the store itself did not save";
}
