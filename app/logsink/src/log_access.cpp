// Access rules of the event log's bridge module.
#include "log_access.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

namespace elog::access {

namespace {

gid_t log_readers_gid() {
  static const gid_t gid = [] {
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (getgrnam_r(kLogReadersGroup, &g, buf.data(), buf.size(), &found) != 0 || !found) return static_cast<gid_t>(-1);
    return found->gr_gid;
  }();
  return gid;
}

// The supplementary groups the peer's process held when it connected (empty when the kernel cannot tell).
std::vector<gid_t> groups_at_connect(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2 && fd >= 0; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

struct admitted_t {
  std::mutex lock;
  std::map<BridgeSession*, bridge::AppInfo> sessions;
};

// Never destroyed: a bridge session may end on another thread while the process exits.
admitted_t& admitted() {
  static admitted_t* a = new admitted_t;
  return *a;
}

bool same_client(const bridge::AppInfo& a, const bridge::AppInfo& b) {
  return a.processId == b.processId && a.userName == b.userName && a.exePath == b.exePath;
}

}  // namespace

bool reads_system_logs(const BridgeSession& session) {
  if (!session.isServerEnd()) return false;
  const bridge::PeerIdentity& peer = session.peer();
  if (peer.uid == 0) return true;
  const gid_t readers = log_readers_gid();
  if (readers == static_cast<gid_t>(-1)) return false;
  if (peer.gid == readers || std::find(peer.groups.begin(), peer.groups.end(), readers) != peer.groups.end())
    return true;
  const std::vector<gid_t> held = groups_at_connect(session.GetSysHandle());
  return std::find(held.begin(), held.end(), readers) != held.end();
}

void admit(BridgeSession* session) {
  admitted_t& a = admitted();
  std::lock_guard<std::mutex> g(a.lock);
  a.sessions[session] = session->peer().app;
}

void forget(BridgeSession* session) {
  admitted_t& a = admitted();
  std::lock_guard<std::mutex> g(a.lock);
  a.sessions.erase(session);
}

bool may_receive_reports(const BridgeSession& receiver) {
  if (reads_system_logs(receiver)) return true;
  admitted_t& a = admitted();
  std::lock_guard<std::mutex> g(a.lock);
  for (const auto& [session, app] : a.sessions)
    if (same_client(app, receiver.peer().app)) return true;
  return false;
}

}  // namespace elog::access
