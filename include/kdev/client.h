#pragma once
// The client end of a control device (see frame.h): connecting to a trusted server and one request with its
// answer.
#include <kdev/frame.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kdev {

// Only the superuser or our own user may serve a device: another user's socket at the path would see our
// requests and forge the answers.
inline bool peer_trusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

// A connection to the device socket at `path`, or -1 when it cannot be reached or its server is not trusted.
inline int connect_device(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = int(kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !peer_trusted(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Xfer { ok, eof, error };

// One request and its answer: {code, out_size, in} out, {status, out bytes} back into out. On an error errno
// tells why: EPROTO for an answer shorter than its status, EMSGSIZE for one longer than out_cap or out_size.
inline Xfer transact(int fd, uint32_t code, const void* in, size_t in_len, uint32_t out_size, void* out, size_t out_cap,
                     uint32_t* status, size_t* out_len) {
  if (fd < 0 || in_len + kRequestHeaderSize > kMaxMessage) {
    errno = EMSGSIZE;
    return Xfer::error;
  }
  uint8_t head[kRequestHeaderSize];
  put_u32(head, code);
  put_u32(head + 4, out_size);
  iovec iov[2] = {{head, sizeof(head)}, {const_cast<void*>(in), in_len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = in_len ? 2 : 1;
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Xfer::error;

  uint8_t st[kReplyHeaderSize];
  iovec riov[2] = {{st, sizeof(st)}, {out, out_cap}};
  msghdr rmsg{};
  rmsg.msg_iov = riov;
  rmsg.msg_iovlen = out_cap ? 2 : 1;
  do {
    n = recvmsg(fd, &rmsg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Xfer::eof;
  if (n < 0) return Xfer::error;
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

}  // namespace kdev
