// Device events: a udev monitor read on a thread of its own, filtered and handed on.
#include "device_events.h"

#include <logsink/message.h>
#include <optstore/listener.h>

#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace {

// udevd's control socket: present while udevd runs.
constexpr char kUdevControl[] = "/run/udev/control";
// The longest single wait; the loop only waits again.
constexpr int kPollLimitMs = 5000;

std::atomic<DeviceHook> g_hook{nullptr};
udev* g_udev = nullptr;
udev_monitor* g_monitor = nullptr;
int g_wake = -1;
std::thread g_thread;

std::string field(const char* value) { return value ? value : ""; }

void report(const DeviceEvent& e) {
  if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) {
    const std::string cls = e.devtype.empty() ? e.subsystem : e.subsystem + "/" + e.devtype;
    add_log_message(nullptr, 2, e.action.c_str(), ": ", e.devpath.c_str(), ", class: ", cls.c_str());
  }
  if (DeviceHook h = g_hook.load()) h(e);
}

void run() {
  const int fd = udev_monitor_get_fd(g_monitor);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
    const int ready = poll(fds, 2, kPollLimitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    // Messages that are malformed, filtered out or not from the kernel or udevd give null and EAGAIN.
    errno = 0;
    udev_device* device = udev_monitor_receive_device(g_monitor);
    if (!device) {
      // A full receive buffer: events were lost.
      if (errno == ENOBUFS) report(DeviceEvent{"lost", "", "", ""});
      continue;
    }
    const DeviceEvent event = device_event_from(device);
    udev_device_unref(device);
    if (device_event_relevant(event)) report(event);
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

void release() {
  if (g_monitor) udev_monitor_unref(g_monitor);
  g_monitor = nullptr;
  if (g_udev) udev_unref(g_udev);
  g_udev = nullptr;
}

}  // namespace

DeviceEvent device_event_from(udev_device* device) {
  if (!device) return {};
  return DeviceEvent{field(udev_device_get_action(device)), field(udev_device_get_devpath(device)),
                     field(udev_device_get_subsystem(device)), field(udev_device_get_devtype(device))};
}

bool device_event_relevant(const DeviceEvent& e) {
  if (e.action == "lost") return true;
  if (e.action != "add" && e.action != "remove") return false;
  return (e.subsystem == "usb" && e.devtype == "usb_device") || e.subsystem == "pcmcia";
}

void device_set_hook(DeviceHook hook) { g_hook = hook; }

const char* device_events_source() {
  // Without udevd nothing is sent to udev's group, and a device would never be seen.
  return access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
}

bool device_events_start() { return device_events_start_from(device_events_source()); }

bool device_events_start_from(const char* source) {
  if (g_monitor) return false;
  g_udev = udev_new();
  if (!g_udev) return false;
  g_monitor = udev_monitor_new_from_netlink(g_udev, source);
  // The filter runs in the kernel for udevd's messages; device_event_relevant checks every one again.
  bool ok = g_monitor && udev_monitor_filter_add_match_subsystem_devtype(g_monitor, "usb", "usb_device") >= 0 &&
            udev_monitor_filter_add_match_subsystem_devtype(g_monitor, "pcmcia", nullptr) >= 0;
  // Room for a burst of plug-ins (a hub with many devices); beyond it the loss is reported as "lost".
  if (ok) udev_monitor_set_receive_buffer_size(g_monitor, 1 << 20);
  ok = ok && udev_monitor_enable_receiving(g_monitor) >= 0 && startThread();
  if (!ok) release();
  return ok;
}

void device_events_stop() {
  if (!g_monitor) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(g_wake, &one, sizeof one);
  if (g_thread.joinable()) g_thread.join();
  release();
  close(g_wake);
  g_wake = -1;
}
