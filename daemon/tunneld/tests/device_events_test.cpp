// Device events: the filter over a table of events, the fields taken from a udev device, and where the
// events are read.
#include "device_events.h"

#include <gtest/gtest.h>
#include <libudev.h>
#include <unistd.h>

#include <string>

namespace {

TEST(DeviceEvents, Filter) {
  struct Case {
    const char* action;
    const char* subsystem;
    const char* devtype;
    bool relevant;
  };
  const Case cases[] = {
      {"add", "usb", "usb_device", true},
      {"remove", "usb", "usb_device", true},
      {"add", "usb", "usb_interface", false},
      {"add", "usb", "", false},
      {"change", "usb", "usb_device", false},
      {"bind", "usb", "usb_device", false},
      {"unbind", "usb", "usb_device", false},
      {"", "usb", "usb_device", false},
      {"add", "pcmcia", "", true},
      {"remove", "pcmcia", "", true},
      {"add", "net", "", false},
      {"add", "block", "disk", false},
      {"add", "usbmisc", "", false},
      {"lost", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.subsystem + "/" + c.devtype);
    EXPECT_EQ(device_event_relevant({c.action, "/d", c.subsystem, c.devtype}), c.relevant);
  }
}

// A device read from sysfs has no action and no DEVTYPE: those read as empty, and the event is not relevant.
TEST(DeviceEvents, FieldsOfAUdevDevice) {
  EXPECT_EQ(device_event_from(nullptr).subsystem, "");
  udev* u = udev_new();
  ASSERT_NE(u, nullptr);
  udev_device* lo = udev_device_new_from_syspath(u, "/sys/devices/virtual/net/lo");
  if (!lo) {
    udev_unref(u);
    GTEST_SKIP() << "no /sys/devices/virtual/net/lo";
  }
  const DeviceEvent e = device_event_from(lo);
  udev_device_unref(lo);
  udev_unref(u);
  EXPECT_EQ(e.action, "");
  EXPECT_EQ(e.devpath, "/devices/virtual/net/lo");
  EXPECT_EQ(e.subsystem, "net");
  EXPECT_EQ(e.devtype, "");
  EXPECT_FALSE(device_event_relevant(e));
}

TEST(DeviceEvents, SourceFollowsUdevd) {
  EXPECT_STREQ(device_events_source(), access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel");
  EXPECT_FALSE(device_events_start_from("no such source"));
  // Stopped without a start: nothing happens.
  device_events_stop();
}

}  // namespace
