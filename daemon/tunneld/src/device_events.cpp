// Device events: the kernel's uevent socket read on a thread of its own, parsed, filtered and handed on.
#include "device_events.h"

#include <logsink/message.h>
#include <optstore/listener.h>

#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

constexpr uint32_t kKernelGroup = 1;  // the kernel's own messages; udev's re-sent ones go to group 2

std::atomic<DeviceHook> g_hook{nullptr};
int g_fd = -1;
int g_wake = -1;
std::thread g_thread;

bool plainText(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

bool plainAction(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (const char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

void report(const DeviceEvent& e) {
  if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) {
    const std::string cls = e.devtype.empty() ? e.subsystem : e.subsystem + "/" + e.devtype;
    add_log_message(nullptr, 2, e.action.c_str(), ": ", e.devpath.c_str(), ", class: ", cls.c_str());
  }
  if (DeviceHook h = g_hook.load()) h(e);
}

// Only the kernel (or a root process, which may stand in for it) speaks on this socket.
bool fromTrustedSender(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    ucred cred;
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.uid == 0 || cred.uid == geteuid();
  }
  return false;
}

void run() {
  static char buffer[kUeventMax + 1];
  for (;;) {
    pollfd fds[2] = {{g_fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const short ready = fds[0].revents;
    if (!ready) continue;
    // A closed socket pair hangs up; an overflow shows as POLLERR, and ENOBUFS from the receive below.
    if ((ready & (POLLHUP | POLLNVAL)) && !(ready & POLLIN)) return;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(g_fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS)
        report(DeviceEvent{"lost", "", "", ""});
      else if (errno != EAGAIN && errno != EINTR)
        return;
      continue;
    }
    if (n == 0 && (ready & POLLHUP)) return;
    if (n == 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !fromTrustedSender(msg)) continue;
    const auto event = uevent_parse(buffer, static_cast<size_t>(n));
    if (event && device_event_relevant(*event)) report(*event);
  }
}

bool startThread() {
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) return false;
  // Signals stay with the daemon's signal thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    g_thread = std::thread(run);
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    close(g_wake);
    g_wake = -1;
  }
  return started;
}

}  // namespace

std::optional<DeviceEvent> uevent_parse(const char* data, size_t size) {
  if (!data || size == 0 || size > kUeventMax) return std::nullopt;
  const std::string_view all(data, size);
  size_t pos = all.find('\0');
  const std::string_view header = all.substr(0, pos);
  const size_t at = header.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  DeviceEvent e;
  const std::string_view action = header.substr(0, at);
  const std::string_view devpath = header.substr(at + 1);
  if (!plainAction(action) || devpath.empty() || devpath[0] != '/' || !plainText(devpath)) return std::nullopt;
  e.action = action;
  e.devpath = devpath;
  bool haveAction = false, haveDevpath = false, haveSubsystem = false, haveDevtype = false;
  while (pos != std::string_view::npos && pos + 1 < size) {
    const size_t begin = pos + 1;
    pos = all.find('\0', begin);
    // The end of the message ends the last field too.
    const std::string_view field =
        all.substr(begin, pos == std::string_view::npos ? std::string_view::npos : pos - begin);
    const size_t eq = field.find('=');
    if (eq == 0 || eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    auto once = [](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (key == "ACTION") {
      if (!once(haveAction) || value != action) return std::nullopt;
    } else if (key == "DEVPATH") {
      if (!once(haveDevpath) || value != devpath) return std::nullopt;
    } else if (key == "SUBSYSTEM") {
      if (!once(haveSubsystem) || value.empty() || !plainText(value)) return std::nullopt;
      e.subsystem = value;
    } else if (key == "DEVTYPE") {
      if (!once(haveDevtype) || !plainText(value)) return std::nullopt;
      e.devtype = value;
    }
  }
  if (!haveSubsystem) return std::nullopt;
  return e;
}

bool device_event_relevant(const DeviceEvent& e) {
  if (e.action == "lost") return true;
  if (e.action != "add" && e.action != "remove") return false;
  return (e.subsystem == "usb" && e.devtype == "usb_device") || e.subsystem == "pcmcia";
}

void device_set_hook(DeviceHook hook) { g_hook = hook; }

bool device_events_start() {
  if (g_fd >= 0) return true;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kKernelGroup;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  // Room for a burst of plug-ins (a hub with many devices); beyond it the loss is reported as "lost".
  const int size = 1 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return device_events_start_on(fd);
}

bool device_events_start_on(int fd) {
  if (fd < 0) return false;
  if (g_fd >= 0) {
    close(fd);
    return false;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    close(fd);
    return false;
  }
  g_fd = fd;
  if (!startThread()) {
    close(g_fd);
    g_fd = -1;
    return false;
  }
  return true;
}

void device_events_stop() {
  if (g_fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(g_wake, &one, sizeof one);
  if (g_thread.joinable()) g_thread.join();
  close(g_fd);
  g_fd = -1;
  close(g_wake);
  g_wake = -1;
}
