// The service manager's notification socket: a path or, after '@', an abstract name.
#include <svc/notify.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace svc {

int notify(const std::string& message) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || !*where) return 0;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(where);
  // A name must be shorter than sun_path, so the zeroed buffer keeps a terminator after a path.
  if ((where[0] != '/' && where[0] != '@') || length >= sizeof addr.sun_path) return EINVAL;
  std::memcpy(addr.sun_path, where, length);
  if (where[0] == '@') addr.sun_path[0] = 0;  // abstract name
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // The size ends with the name: in an abstract address every counted byte belongs to the name, so
  // trailing zeros would address another socket. "@foo" counts four bytes.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent =
      sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size);
  // errno is taken before close can change it.
  const int error = sent < 0 ? errno : 0;
  close(fd);
  return error;
}

}  // namespace svc
