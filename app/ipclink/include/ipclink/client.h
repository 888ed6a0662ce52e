// Client side of the command bridge: opening sessions, administrator login and long requests on a worker.
#pragma once

#include <ipclink/export.h>
#include <ipclink/bridge_session.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Implemented by each front end: asks for the administrator's credentials, logs in over `session` with module 21
// command 2 and returns true only when the login succeeded. Runs on the thread whose request was refused.
class BridgeAdminAuthHandler {
public:
  virtual ~BridgeAdminAuthHandler() = default;
  virtual bool handleAccessDenied(BridgeSession* session, ModuleIdType module, uint32_t command, const void* payload,
                                  uint32_t length) = 0;
};

using BridgeFailureCallback = void (*)();

// The process's opener of command sessions.
class CommandSender {
public:
  IPCLINK_API static CommandSender& Instance();

  // A new command session (hello already sent), or null when the daemon cannot be reached. Give every session
  // back with CloseSession.
  IPCLINK_API BridgeSession* OpenNewSession(const char* sessionName, ReadWriteMode_t mode);
  IPCLINK_API static void CloseSession(BridgeSession* session);

  std::atomic<BridgeAdminAuthHandler*> adminAuthHandler{nullptr};
  std::atomic<bool> lastLoginResult{false};
  // Called on failed reads and writes of client sessions; none is called while onReadError is null.
  std::atomic<BridgeFailureCallback> onReadError{nullptr};
  std::atomic<BridgeFailureCallback> onWriteError{nullptr};
  std::atomic<BridgeFailureCallback> onReadTimeout{nullptr};
  std::atomic<BridgeFailureCallback> onWriteTimeout{nullptr};

  // Serialises connects of the process (command and receiver sessions alike).
  std::mutex& connectLock() { return lock_; }

private:
  CommandSender() = default;
  std::mutex lock_;
};

// One request run on a worker thread while the caller's idle loop keeps a user interface alive.
class IPCLINK_API SendCommandProgress {
public:
  class IdleLoop {
  public:
    virtual ~IdleLoop() = default;
    // Called once on the caller's thread; may poll `running` and return at any time.
    virtual void OnExecuteCommand(const SendCommandProgress& progress) = 0;
  };

  SendCommandProgress() = default;
  SendCommandProgress(BridgeSession* s, uint32_t module, uint32_t cmd, std::string data, IdleLoop* loop = nullptr)
      : session(s), moduleId(module), command(cmd), payload(std::move(data)), idleLoop(loop) {}
  virtual ~SendCommandProgress() = default;

  // Result of DoWork, or false when nothing could run.
  bool Execute();
  // Sends the stored request on the stored session, the reply into `reply`.
  virtual bool DoWork();

  std::atomic<bool> running{false};
  bool result = false;
  BridgeSession* session = nullptr;
  uint32_t moduleId = 0;
  uint32_t command = 0;
  std::string payload;
  std::string reply;
  IdleLoop* idleLoop = nullptr;
};

// The client operations as plain functions, for code that binds the bridge that way.
struct BridgeFunctions {
  BridgeSession* (*openSession)(const char* sessionName);  // mode 1
  void (*closeSession)(BridgeSession* session);
  bool (*sendCommand)(BridgeSession* session, ModuleIdType module, uint32_t command, const void* payload,
                      uint32_t length, std::string* reply);
};
IPCLINK_API const BridgeFunctions* Bridge_GetFunctions();
