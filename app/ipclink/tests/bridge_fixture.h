// Test support: a private runtime root, test listeners, and helpers to run the independent Python client.
#pragma once

#include <bridge/command_stream.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <ipclink/tuning.h>

#include <gtest/gtest.h>

#include <vt_test/test_authoriser.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bridge_test {

// A fresh VELTRAN_ROOT (world-traversable, so a client running as another user reaches the socket).
class TempRoot {
public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }
  std::string socketPath() const { return path_ + "/run/veltran/pipe/tunneld_bridge_pipe0"; }

private:
  std::string path_;
};

using vt_test::TestAuthoriser;

// Module 5 (found through the table): the test commands.
//  1 echo; 2 "nope!" and false; 3 u32 + 1 (throws on a short payload); 4 throws; 5 needs the authoriser,
//  answers "granted"; 6 a reply of the u32 size given; 7 the recorded identity of the calling session;
//  8 notifies the caller's front ends (id 1, the payload as text, 5 s) and answers their reply.
class TableListener : public CommandListener {
public:
  TableListener() : CommandListener(MODULE_POLICY) {}
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) override;
};

// Module 70 (found through the map) answers "seventy".
class MapListener : public CommandListener {
public:
  MapListener() : CommandListener(70) {}
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string& reply) override {
    reply = "seventy";
    return true;
  }
};

// Records the session events that every listener receives (module 99).
class EventRecorder : public CommandListener {
public:
  EventRecorder() : CommandListener(99) {}
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string&) override { return true; }
  void onSessionOpened(BridgeSession* s) override;
  void onSessionEnded(BridgeSession*) override { ++ended; }
  void onUserGone(BridgeSession* s) override;
  std::vector<bridge::AppInfo> opened();
  std::vector<std::string> gone();
  std::atomic<int> ended{0};

private:
  std::mutex lock_;
  std::vector<bridge::AppInfo> opened_;
  std::vector<std::string> gone_;
};

// A server with the test listeners in a private root.
class ServerTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // Waits up to `ms` for `cond`.
  static bool waitFor(const std::function<bool()>& cond, int ms = 5000);

  TempRoot root_;
  TestAuthoriser auth_;
  TableListener table_;
  MapListener map_;
  EventRecorder events_;
  bool started_ = false;
};

// The Python interpreter (empty when it is missing) and the shared bridge client script.
std::string python();
std::string clientScript();

// Runs a program to its end; its exit status (or -1), stdout in `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutSeconds = 120);
// Starts a program in the background; its pid.
pid_t spawn(const std::vector<std::string>& argv);
void stop(pid_t pid);

std::string readFile(const std::string& path);
int countLines(const std::string& text, const std::string& prefix);

// A raw connection to the bridge socket, for tests below the client library.
int rawConnect(const std::string& socketPath);
bool rawHello(int fd, uint32_t command = 0);
// Waits up to `ms` for a response header; true with its code when one arrived.
bool rawReadCode(int fd, int ms, uint32_t& code);
// True when the peer closed the connection within `ms`.
bool rawClosedWithin(int fd, int ms);

}  // namespace bridge_test
