#include "process_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bridge::detail {

namespace {

std::string exeOf(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(4096);
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool passwdOf(uid_t uid, std::string& name, gid_t& gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  name = found->pw_name;
  gid = found->pw_gid;
  return true;
}

// The login session id; the text of the error code when it cannot be read.
std::string sessionOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/sessionid";
  FILE* f = std::fopen(path.c_str(), "re");
  unsigned long id = 0;
  int err = 0;
  if (!f) {
    err = errno;
  } else {
    if (std::fscanf(f, "%lu", &id) != 1) err = EIO;
    std::fclose(f);
  }
  char text[128];
  if (err)
    std::snprintf(text, sizeof text, "error: 0x%x", static_cast<unsigned>(err));
  else
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(id));
  return text;
}

}  // namespace

AppInfo appInfoOfProcess(pid_t pid, uid_t uid) {
  AppInfo info;
  info.exePath = exeOf(pid);
  info.processId = std::to_string(pid);
  gid_t gid = 0;
  if (!passwdOf(uid, info.userName, gid)) info.userName = std::to_string(uid);
  info.sessionId = sessionOf(pid);
  return info;
}

bool peerIdentityOf(int fd, PeerIdentity& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out.uid = cred.uid;
  out.gid = cred.gid;
  out.pid = cred.pid;
  out.app = appInfoOfProcess(cred.pid, cred.uid);
  out.groups.clear();
  std::string name;
  gid_t primary = cred.gid;
  if (passwdOf(cred.uid, name, primary)) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    out.groups = std::move(groups);
  }
  if (out.groups.empty()) out.groups.push_back(cred.gid);
  return true;
}

}  // namespace bridge::detail

namespace bridge {

const AppInfo& AppInfo::get() {
  static const AppInfo self = detail::appInfoOfProcess(getpid(), geteuid());
  return self;
}

namespace {
// Built when the library is loaded, as the front ends expect.
[[maybe_unused]] const AppInfo& loadTimeIdentity = AppInfo::get();
}  // namespace

}  // namespace bridge
