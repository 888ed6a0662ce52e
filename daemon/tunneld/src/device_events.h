#pragma once
// Device arrivals and removals from the kernel's uevents, handed to the hook that the token list's owner installs
// (a burst of them gives one reload of the token list there).
//
// What counts as a possible token reader: a whole USB device ("usb" with DEVTYPE "usb_device"; USB tokens and
// USB smart-card readers are such devices, their interfaces are left out so a plug-in is one event) and a PC Card
// device ("pcmcia", where the other smart-card readers sit). Only "add" and "remove" are passed on.
#include <cstddef>
#include <optional>
#include <string>

struct DeviceEvent {
  std::string action;     // "add", "remove", or "lost" when the kernel dropped events (devices may have changed)
  std::string devpath;    // below /sys; empty for "lost"
  std::string subsystem;  // SUBSYSTEM; empty for "lost"
  std::string devtype;    // DEVTYPE, often empty
};

// The largest message taken; the kernel's are far smaller.
inline constexpr size_t kUeventMax = 8192;

// One kernel uevent, "ACTION@DEVPATH\0KEY=VALUE\0...". Nothing for a message that is empty, too long, not in
// that form (udev's own messages among them), without SUBSYSTEM, with a key twice, with an ACTION or DEVPATH
// that disagrees with the header, or with control characters in the fields kept.
std::optional<DeviceEvent> uevent_parse(const char* data, size_t size);

// True for the events that may change the token list (see above); "lost" counts.
bool device_event_relevant(const DeviceEvent& event);

// Called on the listener's thread for every relevant event; null (the default) only logs in verbose mode.
using DeviceHook = void (*)(const DeviceEvent& event);
void device_set_hook(DeviceHook hook);

// Listens to the kernel's uevents on a thread of its own; false when the socket cannot be had.
bool device_events_start();
// The same on a datagram socket the caller opened (a socket pair in tests); the listener owns it from now on.
bool device_events_start_on(int fd);
void device_events_stop();
