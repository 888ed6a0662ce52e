#include "accept_point.h"

#include "endpoint.h"
#include "process_identity.h"
#include "runtime_folder.h"
#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge::detail {

namespace {

// Creates the missing folders of `path` with mode 0755 (the runtime folder is readable by every local user so
// front ends can reach the socket); existing ones are left as they are.
bool makeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The socket folder must be ours and writable by nobody else, so no other user can plant or replace the socket.
bool folderIsSafe(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

AcceptPoint::AcceptPoint() { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

AcceptPoint::~AcceptPoint() {
  closeListener();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool AcceptPoint::openListener() {
  const std::string folder = pipeFolder();
  path_ = bridgeSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path || !makeFolders(folder) || !folderIsSafe(folder)) return false;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A socket file left by an earlier run is replaced; anything else under the name is not touched.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  // Every local user may connect; what each may do is decided per request by uid. The mode is set after the bind
  // (until then the socket is narrower): the process's umask is shared by every thread and stays as it is.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!bound || ::chmod(path_.c_str(), 0666) != 0 || ::listen(fd, 128) != 0 || ::lstat(path_.c_str(), &st) != 0) {
    ::close(fd);
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  listenFd_ = fd;
  return true;
}

void AcceptPoint::closeListener() {
  std::lock_guard<std::mutex> g(stopLock_);
  if (listenFd_ < 0) return;
  ::close(listenFd_);
  listenFd_ = -1;
  // Remove the socket file only while it is still the one we made.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void AcceptPoint::stop() {
  std::lock_guard<std::mutex> g(stopLock_);
  stopping_ = true;
  const uint64_t one = 1;
  if (wakeFd_ >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void AcceptPoint::reset() {
  std::lock_guard<std::mutex> g(stopLock_);
  stopping_ = false;
  uint64_t value = 0;
  if (wakeFd_ >= 0) {
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
  }
}

BridgeSession* AcceptPoint::acceptOne() {
  int listenFd;
  {
    std::lock_guard<std::mutex> g(stopLock_);
    if (stopping_ || wakeFd_ < 0) return nullptr;
    if (listenFd_ < 0) openListener();
    listenFd = listenFd_;
  }
  if (listenFd < 0) {
    // The socket cannot be made yet (folder missing or unsafe): try again in a second, unless stopped meanwhile.
    pollfd p{wakeFd_, POLLIN, 0};
    ::poll(&p, 1, 1000);
    return nullptr;
  }
  pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) || !(p[0].revents & POLLIN)) return nullptr;
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: do not spin; the connection waits in the backlog.
      pollfd w{wakeFd_, POLLIN, 0};
      ::poll(&w, 1, 100);
    }
    return nullptr;
  }
  PeerIdentity peer;
  if (!peerIdentityOf(fd, peer)) {
    ::close(fd);
    return nullptr;
  }
  BridgeSession* s = BridgeSessionAccess::make(std::make_unique<Endpoint>(fd, true), kReadWriteModeBlocking);
  BridgeSessionAccess::peer(s) = std::move(peer);
  return s;
}

}  // namespace bridge::detail
