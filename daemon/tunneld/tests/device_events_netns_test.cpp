// The listener on a real udev monitor: the test moves into network and mount namespaces of its own (so nothing
// it sends reaches the host's device manager, and udevd's control socket can be made to appear on a private
// /run) and, as root may, stands in for udevd. Without udevd the listener reads the kernel's group, where
// messages from any process but the kernel are dropped.
#include "device_events.h"
#include "udev_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

bool g_hold = false;  // the hook keeps the listener until this is false again (or 20 s passed)

void record(const DeviceEvent& e) {
  std::unique_lock<std::mutex> g(g_lock);
  g_events.push_back(e);
  g_cv.notify_all();
  g_cv.wait_for(g, std::chrono::seconds(20), [] { return !g_hold; });
}

size_t waitForEvents(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(g_lock);
  g_cv.wait_for(g, limit, [n] { return g_events.size() >= n; });
  return g_events.size();
}

TEST(DeviceEventsNetns, UdevEventsReachTheHook) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root and namespaces";
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount("run", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  ASSERT_EQ(mkdir("/run/udev", 0755), 0);
  const int control = open("/run/udev/control", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(control, 0);
  close(control);
  ASSERT_STREQ(device_events_source(), "udev");
  device_set_hook(record);
  ASSERT_TRUE(device_events_start());
  EXPECT_FALSE(device_events_start_from("udev"));  // one listener at a time

  const std::string usb = "/devices/pci0000:00/usb9/9-1";
  const std::vector<std::string> messages = {
      udev_test::event("add", "/devices/virtual/net/v0", "net", "", 1),
      udev_test::event("add", usb + "/9-1:1.0", "usb", "usb_interface", 2),
      udev_test::message({{"ACTION", "add"}, {"DEVPATH", usb}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}}),
      udev_test::message(
          {{"ACTION", "add"}, {"DEVPATH", usb}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"SEQNUM", "3"}},
          0xfeedcaff),
      "libudev\0"s + std::string(16, '\xff'),
      udev_test::event("change", usb, "usb", "usb_device", 4),
      udev_test::event("add", usb, "usb", "usb_device", 5),
      udev_test::event("remove", "/devices/pcmcia/0.0", "pcmcia", "", 6),
  };
  ASSERT_TRUE(udev_test::send_all(messages)) << strerror(errno);
  EXPECT_EQ(waitForEvents(2, std::chrono::seconds(20)), 2u);
  device_events_stop();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].action, "add");
  EXPECT_EQ(g_events[0].devpath, usb);
  EXPECT_EQ(g_events[0].subsystem, "usb");
  EXPECT_EQ(g_events[0].devtype, "usb_device");
  EXPECT_EQ(g_events[1].action, "remove");
  EXPECT_EQ(g_events[1].devpath, "/devices/pcmcia/0.0");
  EXPECT_EQ(g_events[1].subsystem, "pcmcia");
  g_events.clear();

  // While the hook holds the listener, more events come than its receive buffer takes: once it reads again,
  // the loss is reported as "lost".
  g_hold = true;
  ASSERT_TRUE(device_events_start());
  ASSERT_TRUE(udev_test::send_all({udev_test::event("add", usb, "usb", "usb_device", 10)}));
  ASSERT_EQ(waitForEvents(1, std::chrono::seconds(20)), 1u);
  const std::vector<std::string> burst(20000, udev_test::event("add", usb, "usb", "usb_device", 11));
  ASSERT_TRUE(udev_test::send_all(burst));
  {
    std::unique_lock<std::mutex> g(g_lock);
    g_hold = false;
    g_cv.notify_all();
    g_cv.wait_for(g, std::chrono::seconds(20), [] { return g_events.size() > 1 && g_events[1].action == "lost"; });
    ASSERT_GT(g_events.size(), 1u);
    EXPECT_EQ(g_events[1].action, "lost");
    EXPECT_LT(g_events.size(), burst.size());
  }
  device_events_stop();
  g_events.clear();

  // Without udevd: the kernel's group, where only the kernel is heard (a kernel-format message from a process
  // is dropped), and nothing from udev's group.
  ASSERT_EQ(unlink("/run/udev/control"), 0);
  ASSERT_STREQ(device_events_source(), "kernel");
  ASSERT_TRUE(device_events_start());
  ASSERT_TRUE(udev_test::send_all(
      {"add@" + usb + "\0ACTION=add\0DEVPATH="s + usb + "\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0SEQNUM=8\0"s}, 1));
  ASSERT_TRUE(udev_test::send_all({udev_test::event("add", usb, "usb", "usb_device", 9)}));
  EXPECT_EQ(waitForEvents(1, std::chrono::milliseconds(300)), 0u);
  device_events_stop();
  device_set_hook(nullptr);
}

}  // namespace
