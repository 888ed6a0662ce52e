// The listener on the real uevent socket: the test moves into a network namespace of its own (so nothing it
// sends reaches the host's device manager) and, as root may, sends synthetic uevents to the kernel's group.
#include "device_events.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<DeviceEvent> g_events;

void record(const DeviceEvent& e) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(e);
  }
  g_cv.notify_all();
}

TEST(DeviceEventsNetns, SyntheticUeventReachesTheHook) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root and network namespaces";
  device_set_hook(record);
  ASSERT_TRUE(device_events_start());

  const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  const std::string messages[] = {
      "add@/devices/virtual/net/v0\0ACTION=add\0DEVPATH=/devices/virtual/net/v0\0SUBSYSTEM=net\0SEQNUM=1\0"s,
      "add@/devices/pci0000:00/usb9/9-1\0ACTION=add\0DEVPATH=/devices/pci0000:00/usb9/9-1\0SUBSYSTEM=usb\0"
      "DEVTYPE=usb_device\0SEQNUM=2\0"s,
      "remove@broken\0SUBSYSTEM=usb\0"s,
      "remove@/devices/pci0000:00/usb9/9-1\0ACTION=remove\0DEVPATH=/devices/pci0000:00/usb9/9-1\0SUBSYSTEM=usb\0"
      "DEVTYPE=usb_device\0SEQNUM=3\0"s,
  };
  for (const std::string& m : messages) {
    const ssize_t sent = sendto(sender, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < 0 && errno == EPERM) {
      close(sender);
      device_events_stop();
      GTEST_SKIP() << "the kernel refuses uevents from this process";
    }
    ASSERT_EQ(sent, static_cast<ssize_t>(m.size())) << strerror(errno);
  }
  close(sender);
  {
    std::unique_lock<std::mutex> g(g_lock);
    g_cv.wait_for(g, std::chrono::seconds(20), [] { return g_events.size() >= 2; });
  }
  device_events_stop();
  device_set_hook(nullptr);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].action, "add");
  EXPECT_EQ(g_events[0].devpath, "/devices/pci0000:00/usb9/9-1");
  EXPECT_EQ(g_events[0].subsystem, "usb");
  EXPECT_EQ(g_events[1].action, "remove");
}

}  // namespace
