// Kernel uevents: the parser over a table of well-formed and broken messages, random and mutated input, the
// filter, and the listener on a socket pair standing in for the kernel's socket.
#include "device_events.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vt_test/depth.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kUsbAdd =
    "add@/devices/pci0000:00/0000:00:14.0/usb1/1-2\0ACTION=add\0DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2\0"
    "SUBSYSTEM=usb\0MAJOR=189\0MINOR=3\0DEVNAME=bus/usb/001/004\0DEVTYPE=usb_device\0PRODUCT=a420/5422/100\0"
    "TYPE=0/0/0\0BUSNUM=001\0DEVNUM=004\0SEQNUM=4711\0"s;

TEST(UeventParse, Table) {
  struct Case {
    std::string text;
    bool ok;
    const char* action;
    const char* devpath;
    const char* subsystem;
    const char* devtype;
  };
  const Case cases[] = {
      {kUsbAdd, true, "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-2", "usb", "usb_device"},
      // Without the fields that repeat the header, and the last field without its terminator.
      {"remove@/devices/x\0SUBSYSTEM=pcmcia"s, true, "remove", "/devices/x", "pcmcia", ""},
      {"change@/devices/virtual/net/lo\0ACTION=change\0SUBSYSTEM=net\0INTERFACE=lo\0"s, true, "change",
       "/devices/virtual/net/lo", "net", ""},
      {"bind@/d\0SUBSYSTEM=usb\0DEVTYPE=\0"s, true, "bind", "/d", "usb", ""},
      {"add@/d\0SUBSYSTEM=usb\0X=a=b\0"s, true, "add", "/d", "usb", ""},
      {"", false, "", "", "", ""},
      {"add@/d"s, false, "", "", "", ""},                                             // no SUBSYSTEM
      {"add/devices/x\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},                     // no '@'
      {"@/d\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},                               // no action
      {"Add@/d\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},                            // not a kernel action
      {"add@\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},                              // no path
      {"add@devices\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},                       // relative path
      {"add@/d\x01x\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},                       // control character
      {"add@/d\0SUBSYSTEM=usb\0ACTION=remove\0"s, false, "", "", "", ""},             // disagrees with the header
      {"add@/d\0SUBSYSTEM=usb\0DEVPATH=/e\0"s, false, "", "", "", ""},                // disagrees with the header
      {"add@/d\0SUBSYSTEM=usb\0SUBSYSTEM=net\0"s, false, "", "", "", ""},             // twice
      {"add@/d\0SUBSYSTEM=usb\0DEVTYPE=a\0DEVTYPE=b\0"s, false, "", "", "", ""},      // twice
      {"add@/d\0SUBSYSTEM=\0"s, false, "", "", "", ""},                               // empty SUBSYSTEM
      {"add@/d\0SUBSYSTEM=usb\0\0"s, false, "", "", "", ""},                          // empty field
      {"add@/d\0SUBSYSTEM=usb\0NOEQUALS\0"s, false, "", "", "", ""},                  // no '='
      {"add@/d\0SUBSYSTEM=usb\0=x\0"s, false, "", "", "", ""},                        // no key
      {"add@/d\0SUBSYSTEM=u\nsb\0"s, false, "", "", "", ""},                          // control character
      {"libudev\0\xfe\xed\xca\xfe"s + std::string(32, '\0'), false, "", "", "", ""},  // udev's own format
      {"add@/" + std::string(kUeventMax, 'a') + "\0SUBSYSTEM=usb\0"s, false, "", "", "", ""},  // too long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 60)));
    const auto e = uevent_parse(c.text.data(), c.text.size());
    ASSERT_EQ(e.has_value(), c.ok);
    if (!e) continue;
    EXPECT_EQ(e->action, c.action);
    EXPECT_EQ(e->devpath, c.devpath);
    EXPECT_EQ(e->subsystem, c.subsystem);
    EXPECT_EQ(e->devtype, c.devtype);
  }
  EXPECT_FALSE(uevent_parse(nullptr, 5));
}

TEST(UeventParse, Filter) {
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
      {"change", "usb", "usb_device", false},
      {"bind", "usb", "usb_device", false},
      {"unbind", "usb", "usb_device", false},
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

// Random bytes and mutations of a real message: never a crash, and whatever is accepted keeps the rules.
TEST(UeventParse, RandomAndMutatedInput) {
  std::mt19937 rng(20261214);
  const size_t n = vt_test::cases(20000, 200);
  const char alphabet[] = "add@remove/=SUBSYSTEM=usb\0DEVTYPE=ACTION=DEVPATH=\x01\xff";
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    if (i % 2 == 0) {
      text = kUsbAdd;
      const size_t edits = 1 + rng() % 8;
      for (size_t k = 0; k < edits && !text.empty(); ++k) {
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = alphabet[rng() % (sizeof alphabet - 1)];
            break;
          case 1:
            text.erase(at, 1 + rng() % 4);
            break;
          default:
            text.insert(at, 1, static_cast<char>(rng()));
            break;
        }
      }
    } else {
      text.resize(rng() % 64);
      for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
    }
    const auto e = uevent_parse(text.data(), text.size());
    if (!e) continue;
    ASSERT_FALSE(e->action.empty());
    ASSERT_EQ(e->devpath[0], '/');
    ASSERT_FALSE(e->subsystem.empty());
    ASSERT_EQ(text.compare(0, e->action.size() + 1, e->action + "@"), 0);
  }
}

struct Seen {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<DeviceEvent> events;
};
Seen g_seen;

void record(const DeviceEvent& e) {
  {
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.events.push_back(e);
  }
  g_seen.cv.notify_all();
}

// The listener on a socket pair: only relevant events reach the hook, in order; stop ends the thread.
TEST(DeviceEvents, ListenerHandsRelevantEventsToTheHook) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  device_set_hook(record);
  ASSERT_TRUE(device_events_start_on(pair[0]));
  // A second listener is refused, and the socket handed over is closed.
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, other), 0);
  EXPECT_FALSE(device_events_start_on(other[0]));
  close(other[1]);

  const std::string messages[] = {
      "add@/devices/virtual/net/x\0SUBSYSTEM=net\0"s,
      "garbage"s,
      kUsbAdd,
      "add@/devices/u/1-1:1.0\0SUBSYSTEM=usb\0DEVTYPE=usb_interface\0"s,
      std::string(kUeventMax + 100, 'a'),
      "remove@/devices/pcmcia/0.0\0ACTION=remove\0SUBSYSTEM=pcmcia\0"s,
  };
  for (const std::string& m : messages) ASSERT_EQ(send(pair[1], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  {
    std::unique_lock<std::mutex> g(g_seen.lock);
    ASSERT_TRUE(g_seen.cv.wait_for(g, std::chrono::seconds(20), [] { return g_seen.events.size() >= 2; }));
  }
  device_events_stop();
  device_set_hook(nullptr);
  close(pair[1]);
  ASSERT_EQ(g_seen.events.size(), 2u);
  EXPECT_EQ(g_seen.events[0].action, "add");
  EXPECT_EQ(g_seen.events[0].devpath, "/devices/pci0000:00/0000:00:14.0/usb1/1-2");
  EXPECT_EQ(g_seen.events[1].action, "remove");
  EXPECT_EQ(g_seen.events[1].subsystem, "pcmcia");
  g_seen.events.clear();
  // Stopped twice, or without a start: nothing happens.
  device_events_stop();
}

}  // namespace
