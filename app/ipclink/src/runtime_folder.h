// Where the bridge's socket lives. Kept in one place so the folder library can take it over unchanged.
#pragma once

#include <sys/types.h>

#include <string>

namespace bridge::detail {

// "/run/veltran", prefixed by $VELTRAN_ROOT when it is set (tests and unprivileged runs use their own root).
std::string runtimeFolder();
// The daemon's listening socket: <run>/pipe/tunneld_bridge_pipe0.
std::string bridgeSocketPath();
// The folder of the sockets: <run>/pipe.
std::string pipeFolder();
// The user the daemon's socket must belong to: root, or under $VELTRAN_ROOT the owner of the runtime folder (a
// private root runs its daemon as whoever made it). False when that folder is missing or not a folder.
bool expectedServerUid(uid_t& uid);

}  // namespace bridge::detail
