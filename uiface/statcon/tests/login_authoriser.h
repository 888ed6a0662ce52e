// What the tests of statcon against a bridge server of their own share: an authoriser that lets a session through
// once it has logged in with "admin" / "s3cret", the server in a private root with the test's listeners, and a shell
// line run on a command's output.
#pragma once

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>

#include "statcon_run.h"

#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace statcon_test {

// Module 21: the authorisation question (command 0) and the login (command 2).
class LoginAuthoriser : public CommandListener {
public:
  LoginAuthoriser() : CommandListener(MODULE_ADMIN_AUTH) {}
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    if (command == 0) return loggedIn.count(s) != 0;
    if (command != 2) return false;
    try {
      CommandStreamIn in(payload);
      const bool good = in.readString() == "admin" && in.readString() == "s3cret";
      ++logins;
      CommandStreamOut(reply).writeU32(good ? 1 : 0);
      if (good) loggedIn.insert(s);
      return true;
    } catch (const char*) {
      return false;
    }
  }
  void onSessionEnded(BridgeSession* s) override {
    std::lock_guard<std::mutex> g(lock);
    loggedIn.erase(s);
  }
  std::mutex lock;
  std::set<BridgeSession*> loggedIn;
  int logins = 0;
};

// The exit status of a shell line that reads the text on its standard input.
inline int check_output(const std::string& text, const std::string& command) {
  char name[] = "/tmp/statcon_output_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(name, std::ios::binary) << text;
  const int status = std::system((command + " < " + name).c_str());
  std::remove(name);
  return status;
}

// The bridge server in a private root of the test's own, with the authoriser and the test's listeners.
class StatconBridgeTest : public ::testing::Test {
protected:
  void startServer(std::initializer_list<CommandListener*> listeners) {
    char pattern[] = "/tmp/statcon_server_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("VELTRAN_ROOT", root_.c_str(), 1);
    listeners_.assign(listeners.begin(), listeners.end());
    listeners_.push_back(&auth_);
    for (CommandListener* l : listeners_) AddCommandListener(l);
    BridgeServerSide_init();
    started_ = true;
    const std::string socket = root_ + "/run/veltran/pipe/tunneld_bridge_pipe0";
    ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (started_) BridgeServerSide_finit();
    for (CommandListener* l : listeners_) DelCommandListener(l);
    unsetenv("VELTRAN_ROOT");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  Outcome run(const std::vector<std::string>& words, std::string input = "") {
    Options o;
    o.root = root_;
    o.input = std::move(input);
    return runStatcon(words, o);
  }

  std::string root_;
  LoginAuthoriser auth_;

private:
  std::vector<CommandListener*> listeners_;
  bool started_ = false;
};

}  // namespace statcon_test
