// The daemon's table of the host's network interfaces as the front ends read it: a count, then per interface its
// name, link address and description, its addresses and their broadcast addresses (first octet in the high byte)
// and its MTU. A reply shorter than its form throws CommandStreamError; a count that the rest of the reply cannot
// hold is refused before anything is allocated.
#pragma once

#include <basekit/netif.h>
#include <bridge/command_stream.h>

#include <vector>

namespace uilogic {

void readInterfaceTable(CommandStreamIn& in, std::vector<NetInterfaceInfo>& interfaces);

}  // namespace uilogic
