// What the tests of statcon against a bridge server of their own share: an authoriser that lets a session through
// once it has logged in with "admin" / "s3cret", and a shell line run on a command's output.
#pragma once

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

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

}  // namespace statcon_test
