#pragma once
// Who may read the event log over the bridge and receive its reports: root, members of the group that reads the
// system logs, and client processes with a session the authoriser admitted.
#include <ipclink/bridge_session.h>

namespace elog::access {

// The group that reads the system logs.
inline constexpr const char* kLogReadersGroup = "adm";

// True for root and for members of the log readers group, as the kernel and the group database report the
// peer: the recorded groups of its user, its primary group and the groups its process held when it connected.
bool reads_system_logs(const BridgeSession& session);

// A session the authoriser allowed a command of the event log: the reports go to its client process while it lasts.
void admit(BridgeSession* session);
void forget(BridgeSession* session);

// Whether a receiver session may get the event log's reports (notification 8).
bool may_receive_reports(const BridgeSession& receiver);

}  // namespace elog::access
