// The agent's own sessions to the daemon (at most one kept idle) and the queue of module log lines sent on them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class BridgeSession;

namespace PKCS11 {

// Codes of the agent's requests to the daemon.
enum AgentCommand : uint32_t {
  kAnnounce = 16,
  kStopNotice = 17,
  kSlotEvent = 18,
  kEnumProviders = 19,
  kModuleLog = 20,
};

class UserSessionPool {
public:
  ~UserSessionPool() { CloseAll(); }
  BridgeSession* Take();
  void GiveBack(BridgeSession* session);
  void CloseAll();
  // One request on a pooled session; false when no session could be had or the daemon did not answer with success.
  bool Send(uint32_t command, const std::string& payload, std::string* reply, int seconds = kDefaultWait);

  // How long one request waits for the daemon; an announcement waits for the daemon's calls back into the module.
  static constexpr int kDefaultWait = 30;
  static constexpr int kAnnounceWait = 120;

private:
  std::mutex lock_;
  std::deque<BridgeSession*> idle_;
};

class UserLogForwarder {
public:
  explicit UserLogForwarder(UserSessionPool& pool) : pool_(pool) {}
  ~UserLogForwarder() { Stop(); }
  void Start();
  void Stop();
  void Queue(std::string payload);
  std::size_t Queued();

private:
  void Run();

  UserSessionPool& pool_;
  bool running_ = false;
  std::deque<std::string> queue_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace PKCS11
