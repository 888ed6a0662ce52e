#pragma once
// The client end of a control device (see frame.h): connecting to a trusted server and one request with its
// answer.
#include <fcntl.h>
#include <kdev/frame.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace kdev {

// Only the superuser or our own user may serve a device: another user's socket at the path would see our
// requests and forge the answers.
inline bool peer_trusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The longest a request waits for a connection and its answer together: a host silent that long is taken as gone.
inline constexpr std::chrono::seconds kAnswerLimit{30};

// A connection to the device socket at `path`, or -1 when it cannot be reached, its server is not trusted, or
// `deadline` passed (errno ETIMEDOUT) or `stop` (when given) said so (errno ECANCELED) first. A host that does not
// accept (frozen or wedged) leaves its queue full, closed connections included, and a blocking connect would wait
// for it without end: the connect is made without blocking and tried again. The connection itself blocks, as every
// exchange on it expects.
inline int connect_device(const std::string& path, Deadline deadline, const std::function<bool()>& stop = {}) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  auto fail = [fd](int why) {
    ::close(fd);
    errno = why;
    return -1;
  };
  int size = int(kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // A full queue frees up only as the host accepts and nothing tells us when: the tries back off to one in 20 ms.
  auto pause = std::chrono::milliseconds(1);
  while (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(ETIMEDOUT);
    if (stop && stop()) return fail(ECANCELED);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  if (!peer_trusted(fd)) return fail(EPERM);
  return fd;
}

// The same within kAnswerLimit: for a client with no deadline of its own, which a wedged host must not hold
// forever.
inline int connect_device(const std::string& path) {
  return connect_device(path, std::chrono::steady_clock::now() + kAnswerLimit);
}

// Another connection to the device that `fd` is connected to, under the same checks and `deadline`; -1 when there
// is none.
inline int connect_peer(int fd, Deadline deadline) {
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
      len <= offsetof(sockaddr_un, sun_path) || len > sizeof(addr) || addr.sun_path[0] == 0)
    return -1;
  std::string path(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
  // The socket was bound under its passing name, which is gone since the rename.
  const size_t suffix = sizeof(kListenSuffix) - 1;
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kListenSuffix) == 0)
    path.resize(path.size() - suffix);
  return connect_device(path, deadline);
}

inline int connect_peer(int fd) { return connect_peer(fd, std::chrono::steady_clock::now() + kAnswerLimit); }

enum class Xfer { ok, eof, error };

// Waits until `fd` is ready for `events` (or has hung up); false with errno ETIMEDOUT once `deadline` has passed.
inline bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      timeout = int(std::min<long long>(left.count(), 60'000));
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One request and its answer: {code, out_size, in} out, {status, out bytes} back into out. On an error errno
// tells why: EPROTO for an answer shorter than its status, EMSGSIZE for one longer than out_cap or out_size,
// ETIMEDOUT when no answer came before `deadline` (the connection then holds a late answer and must go).
inline Xfer transact(int fd, uint32_t code, const void* in, size_t in_len, uint32_t out_size, void* out, size_t out_cap,
                     uint32_t* status, size_t* out_len, Deadline deadline) {
  if (fd < 0 || in_len + kRequestHeaderSize > kMaxMessage) {
    errno = EMSGSIZE;
    return Xfer::error;
  }
  const int wait_flag = deadline == kNoDeadline ? 0 : MSG_DONTWAIT;
  uint8_t head[kRequestHeaderSize];
  put_u32(head, code);
  put_u32(head + 4, out_size);
  iovec iov[2] = {{head, sizeof(head)}, {const_cast<void*>(in), in_len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = in_len ? 2 : 1;
  ssize_t n;
  for (;;) {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL | wait_flag);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_ready(fd, POLLOUT, deadline)) return Xfer::error;
  }

  uint8_t st[kReplyHeaderSize];
  iovec riov[2] = {{st, sizeof(st)}, {out, out_cap}};
  msghdr rmsg{};
  rmsg.msg_iov = riov;
  rmsg.msg_iovlen = out_cap ? 2 : 1;
  // The answer takes at least a round trip through the host's scheduler: wait for it before reading.
  for (;;) {
    if (wait_flag && !wait_ready(fd, POLLIN, deadline)) return Xfer::error;
    n = recvmsg(fd, &rmsg, MSG_CMSG_CLOEXEC | wait_flag);
    if (n >= 0) break;
    if (errno != EINTR && (errno != EAGAIN || !wait_flag)) return Xfer::error;
  }
  if (n == 0) return Xfer::eof;
  if (n < ssize_t(sizeof(st))) {
    errno = EPROTO;
    return Xfer::error;
  }
  if (rmsg.msg_flags & MSG_TRUNC) {
    errno = EMSGSIZE;
    return Xfer::error;
  }
  *status = get_u32(st);
  *out_len = size_t(n) - sizeof(st);
  // An answer longer than the caller allowed is a broken server.
  if (*out_len > out_size) {
    errno = EMSGSIZE;
    return Xfer::error;
  }
  return Xfer::ok;
}

// The same without a limit: for a server that answers at once or whose silence means it is gone.
inline Xfer transact(int fd, uint32_t code, const void* in, size_t in_len, uint32_t out_size, void* out, size_t out_cap,
                     uint32_t* status, size_t* out_len) {
  return transact(fd, code, in, in_len, out_size, out, out_cap, status, out_len, kNoDeadline);
}

}  // namespace kdev
