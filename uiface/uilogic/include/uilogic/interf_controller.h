// The daemon's table of the host's network interfaces, as the front ends read it, and an interface's IPv4
// addresses as one line of text.
#pragma once

#include <uilogic/export.h>

#include <basekit/netif.h>

#include <string>
#include <vector>

class UILOGIC_API InterfController {
public:
  // The daemon's table (name, link address, description, addresses with the first octet in the high byte, their
  // broadcast addresses, MTU) over the shared session. False, and `interfaces` unchanged, when the daemon cannot be
  // reached or fails the request; a reply shorter than its form throws CommandStreamError.
  bool getInterfaces(std::vector<NetInterfaceInfo>& interfaces);
  // Appends the interface's addresses, dotted and separated by ", ", to `text` (which is not cleared first).
  static void getLocalAddresses(const NetInterfaceInfo& info, std::string& text);
};
