// RunDetector: lock file with flock, opened without following links, and the activation socket.
#include <basecore/rundetector.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string joinPath(const char* folder, const char* name) {
  std::string path = (folder && *folder) ? folder : RunDetector::runtimeFolder(false);
  std::string leaf = name ? name : "";
  for (char& c : leaf)
    if (c == '\\') c = '/';
  if (leaf.empty() || leaf[0] != '/') path += '/';
  return path + leaf;
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;  // too long for a socket name: activation is not offered
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string RunDetector::runtimeFolder(bool system) {
  if (system) {
    const char* root = getenv("VELTRAN_ROOT");
    return std::string(root ? root : "") + "/run/veltran";
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  return "/run/user/" + std::to_string(getuid());
}

RunDetector::RunDetector(const char* folder, const char* name)
    : m_path(joinPath(folder, name)), m_socketPath(m_path + ".sock") {}

RunDetector::RunDetector(const char* folder, const char* name, std::function<void()> onActivate)
    : m_path(joinPath(folder, name)), m_socketPath(m_path + ".sock"), m_onActivate(std::move(onActivate)) {}

RunDetector::~RunDetector() { unlock(); }

RunDetector::State RunDetector::getState() const {
  if (m_fd >= 0) return RUNNING;
  const int fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return NOT_RUNNING;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NOT_RUNNING;
  }
  State state = ABANDONED;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) state = errno == EWOULDBLOCK ? RUNNING : NOT_RUNNING;
  ::close(fd);  // also drops the shared lock taken for the probe

  if (state == RUNNING && m_onActivate) {
    sockaddr_un address;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      if (socketAddress(m_socketPath, address) &&
          connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const char request = 'A';
        // The holder may have taken the connection and closed it already: no SIGPIPE for that.
        (void)!::send(s, &request, 1, MSG_NOSIGNAL);
      }
      ::close(s);
    }
  }
  return state;
}

bool RunDetector::lock() {
  if (m_fd >= 0) return true;
  // The previous holder deletes the file while holding it: a lock taken on a file that is no
  // longer under the path is worthless, so check and try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    struct stat held, named;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return false;
    }
    if (::stat(m_path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      if (ftruncate(fd, 0) != 0) {
        // an empty marker is all that is needed; a file that cannot be cut still locks
      }
      m_fd = fd;
      if (m_onActivate) startListener();
      return true;
    }
    ::close(fd);
  }
  return false;
}

void RunDetector::unlock() {
  if (m_fd < 0) return;
  stopListener();
  // Deleted while still held, so no other process can lock the old file in between.
  ::unlink(m_path.c_str());
  ::close(m_fd);
  m_fd = -1;
}

void RunDetector::startListener() {
  sockaddr_un address;
  if (!socketAddress(m_socketPath, address)) return;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  // We hold the lock: a socket file left there belongs to an instance that has ended.
  struct stat st;
  if (lstat(m_socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(m_socketPath.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 8) != 0 ||
      pipe2(m_wakeFds, O_CLOEXEC) != 0) {
    ::close(s);
    return;
  }
  chmod(m_socketPath.c_str(), 0600);
  m_listenFd = s;
  m_listener = std::thread([this] { listen(); });
}

void RunDetector::stopListener() {
  if (m_listenFd < 0) return;
  const char stop = 'S';
  (void)!::write(m_wakeFds[1], &stop, 1);
  if (m_listener.joinable()) m_listener.join();
  ::close(m_listenFd);
  ::close(m_wakeFds[0]);
  ::close(m_wakeFds[1]);
  m_listenFd = m_wakeFds[0] = m_wakeFds[1] = -1;
  ::unlink(m_socketPath.c_str());
}

void RunDetector::listen() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only the same user (or root) may activate us; the identity comes from the kernel.
    ucred peer;
    socklen_t size = sizeof peer;
    const bool trusted =
        getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == geteuid() || peer.uid == 0);
    ::close(c);
    if (trusted && m_onActivate) m_onActivate();
  }
}
