// A bridge server of the test's own in a private root, standing in for the daemon: it records the sessions that
// front ends open and close, serves a few test commands and sends module-25 requests on the front end's receivers.
#pragma once

#include <bridge/ids.h>
#include <ipclink/server.h>

#include <vt_test/test_authoriser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace uilogic_test {

// A fresh VELTRAN_ROOT for the bridge of this process, removed at the end.
class TempRoot {
public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Module 77: command 1 echoes the payload; command 2 waits the u32 milliseconds of its payload, then answers.
// Records the names of the command sessions opened and ended.
class SessionRecorder : public CommandListener {
public:
  static constexpr int32_t kModule = 77;
  SessionRecorder() : CommandListener(kModule) {}
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionOpened(BridgeSession* session) override;
  void onSessionEnded(BridgeSession* session) override;
  std::vector<std::string> opened();
  std::vector<std::string> ended();

private:
  std::mutex lock_;
  std::vector<std::string> opened_, ended_;
};

class ScriptedServer {
public:
  ScriptedServer();
  ~ScriptedServer();
  void start();
  void stop();

  // One module-25 request on a receiver of the front end, borrowed for the call (waits up to 10 s for one that is
  // free); the response code, or -1 when no receiver was free.
  int notify(NotificationIdType id, const std::string& payload, std::string* reply, int timeoutSeconds = 20);
  // The number of receivers that are free to borrow now is at least `n` within 10 s.
  bool waitFreeReceivers(size_t n);

  SessionRecorder recorder;

private:
  TempRoot root_;
  vt_test::TestAuthoriser auth_;
  bool started_ = false;
};

// Waits up to `ms` for `cond`.
bool waitFor(const std::function<bool()>& cond, int ms = 10000);

}  // namespace uilogic_test
