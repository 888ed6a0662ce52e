// admintool's one command session to the running daemon, and how its refusals read.
#pragma once

#include <bridge/ids.h>
#include <ipclink/client.h>

#include <cstdint>
#include <string>

namespace admintool {

// The exit statuses the help states.
enum Status : int { kDone = 0, kFailed = 1, kUsage = 2, kUnreachable = 3 };

class DaemonLink {
public:
  DaemonLink() = default;
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // False (with the reason on stderr) when the daemon cannot be reached.
  bool open();
  // True with the reply; false with the bridge's response code in `code` (0 when the session failed).
  bool send(ModuleIdType module, uint32_t command, const std::string& payload, std::string& reply, uint32_t& code);

private:
  BridgeSession* session_ = nullptr;
};

// The refusal of a request (`what` names it) on stderr; kFailed.
int refused(const char* what, uint32_t code);

}  // namespace admintool
