// Client side of the daemon's requests: the command receiver and its listeners.
#pragma once

#include <ipclink/export.h>
#include <ipclink/bridge_session.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace bridge::client {

// Holds one receiver session; the answer to a request goes to whatever session the holder holds at that moment.
struct RecvSession {
  std::atomic<BridgeSession*> session{nullptr};
};

// Base of client-side listeners (notifications, the user-session token service).
class IPCLINK_API CommandListener {
public:
  explicit CommandListener(int32_t module = 0) : moduleId(module) {}
  virtual ~CommandListener() = default;

  // Runs on a receiver thread; true answers code 0 with the reply, false answers code 4.
  virtual bool handleCommand(RecvSession* holder, uint32_t command, const std::string& payload, std::string& reply) = 0;
  virtual void reserved1() {}
  virtual void reserved2() {}
  virtual void onReceiverConnected() {}
  virtual void onReceiverDisconnected() {}

  int32_t moduleId;
};

// When the receiver is connected, the listener hears onReceiverConnected first; a duplicate id then throws the
// character pointer "Dup mod".
IPCLINK_API void AddCommandListener(CommandListener* listener);
// Returns after every running call into listeners has returned.
IPCLINK_API void DelCommandListener(CommandListener* listener);

IPCLINK_API void CommandReceiver_init();
// Returns when every receiver thread has ended; the receiver may be started again.
IPCLINK_API void CommandReceiver_fini();

// Exchanges the sessions of two holders whose threads are both inside a listener, so each answer goes out on the
// other's session.
IPCLINK_API void SwapSessions(RecvSession* a, RecvSession* b);

}  // namespace bridge::client
