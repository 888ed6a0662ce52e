#pragma once
// Device arrivals and removals from a udev monitor, handed to the hook that the token list's owner installs
// (a burst of them gives one reload of the token list there).
//
// What counts as a possible token reader: a whole USB device ("usb" with DEVTYPE "usb_device"; USB tokens and
// USB smart-card readers are such devices, their interfaces are left out so a plug-in is one event) and a PC Card
// device ("pcmcia", where the other smart-card readers sit). Only "add" and "remove" are passed on.
#include <string>

struct udev_device;

struct DeviceEvent {
  std::string action;     // "add", "remove", or "lost" when events were dropped (devices may have changed)
  std::string devpath;    // below /sys; empty for "lost"
  std::string subsystem;  // empty for "lost"
  std::string devtype;    // often empty
};

// The fields of a device the monitor received; a field the device lacks reads as empty. The values come from
// outside: they are only compared and logged (the log escapes control characters).
DeviceEvent device_event_from(udev_device* device);

// True for the events that may change the token list (see above); "lost" counts.
bool device_event_relevant(const DeviceEvent& event);

// Called on the listener's thread for every relevant event; null (the default) only logs in verbose mode.
using DeviceHook = void (*)(const DeviceEvent& event);
void device_set_hook(DeviceHook hook);

// Where the events are read: "udev" (devices udevd has finished setting up) while udevd runs, else "kernel"
// (the kernel's own messages, which no one re-sends to udev's group then).
const char* device_events_source();

// Listens on a thread of its own to a monitor on device_events_source(); false when the monitor cannot be had.
bool device_events_start();
// The same on the given source ("udev" or "kernel").
bool device_events_start_from(const char* source);
void device_events_stop();
