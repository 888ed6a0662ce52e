// Client side of the daemon's requests: the command receiver and its listeners.
#pragma once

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
class CommandListener {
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
void AddCommandListener(CommandListener* listener);
// Returns after every running call into listeners has returned.
void DelCommandListener(CommandListener* listener);

void CommandReceiver_init();
// Returns when every receiver thread has ended; the receiver may be started again.
void CommandReceiver_fini();

// Exchanges the sessions of two holders whose threads are both inside a listener, so each answer goes out on the
// other's session.
void SwapSessions(RecvSession* a, RecvSession* b);

}  // namespace bridge::client
