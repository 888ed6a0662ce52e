#pragma once
// The daemon's administrator authentication as the tests play it (module 21): a session is refused every guarded
// command until it logs in with command 2 and the text "secret". Header only: only programs that use the command
// bridge include it.
#include <bridge/command_stream.h>
#include <ipclink/server.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace vt_test {

class TestAuthoriser : public CommandListener {
public:
  TestAuthoriser() : CommandListener(MODULE_ADMIN_AUTH) {}

  // The authorisation question is command 0 with {u32 module, u32 command}; command 2 logs in.
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string&) override {
    try {
      CommandStreamIn in(payload);
      if (command == 0) {
        in.readU32();
        in.readU32();
        if (loggedIn(s)) return true;
        ++refusals;
        return false;
      }
      if (command == 2 && in.readString() == "secret") {
        std::lock_guard<std::mutex> g(lock_);
        loggedIn_.insert(s);
        return true;
      }
    } catch (const char*) {}
    return false;
  }

  void onSessionEnded(BridgeSession* s) override {
    std::lock_guard<std::mutex> g(lock_);
    loggedIn_.erase(s);
  }

  bool loggedIn(BridgeSession* s) {
    std::lock_guard<std::mutex> g(lock_);
    return loggedIn_.count(s) != 0;
  }

  std::atomic<int> refusals{0};

private:
  std::mutex lock_;
  std::set<BridgeSession*> loggedIn_;
};

}  // namespace vt_test
