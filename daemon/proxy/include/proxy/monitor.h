#pragma once
// The proxy's monitor: a registry of the live listeners, client connections and target connections (each row a
// key from a counter and what the monitor shows of it), and the bridge listener of module 30 that the console
// monitor polls: command 1 lists the rows added and removed since the asking session's previous list (every row
// at its first), command 2 describes one row.
#include <ipclink/server.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

enum class ProxyMonitorKind : uint32_t { Listener = 0, Client = 1, Target = 2 };

// What a row shows: the parent row's key (0 for a listener, and for a client connection once it is closing),
// the socket handle, the endpoints (host order), the session id and the rule set's name.
struct ProxyMonitorRow {
  uint64_t owner = 0;
  uint64_t handle = 0;
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
  uint32_t remoteAddress = 0;
  uint16_t remotePort = 0;
  uint32_t id = 0;
  std::string name;
};

// The registry; objects join when made and leave before they are freed. Its lock is taken last, under any
// session lock.
uint64_t proxy_monitor_register(ProxyMonitorKind kind, const ProxyMonitorRow& row);
void proxy_monitor_update(uint64_t key, const ProxyMonitorRow& row);
// Changes the parent of a row (a closing client connection shows none).
void proxy_monitor_set_owner(uint64_t key, uint64_t owner);
void proxy_monitor_unregister(uint64_t key);

namespace proxy {

class CmdListener final : public CommandListener {
public:
  CmdListener();
  ~CmdListener() override;
  CmdListener(const CmdListener&) = delete;
  CmdListener& operator=(const CmdListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The reply of command 1 for a bridge session (its key only identifies it).
  void listRows(uint64_t session, std::string& reply);
  // The reply of command 2; false for a key that is not registered. A payload under 8 bytes throws
  // CommandStreamError.
  bool describeRow(const std::string& payload, std::string& reply);
  void sessionEnded(uint64_t session);

private:
  bool registered_ = false;
};

}  // namespace proxy

// Registers module 30 with the bridge (at the proxy's start) and removes it (at its stop).
void proxy_monitor_start();
void proxy_monitor_stop();
