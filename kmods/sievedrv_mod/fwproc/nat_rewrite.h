#pragma once
// The NAT address rewrite, also used by the dispatcher's configured inner-address paths.
#include <cstdint>

#include "core/pkt.h"

namespace sievedrv_mod {

// Replaces the destination address of an inbound packet or the source address of an outbound one (`addr` in
// network order) and fixes the checksums: the TCP or UDP one, the quoted packet of an ICMP error, and the IPv4
// header of every fragment of the chain. Non-first fragments get only the header rewrite. 0 when a header
// cannot be read.
int nat_rewrite_ipv4_addr(pkt_desc* packet, uint8_t* ip, uint32_t addr);

}  // namespace sievedrv_mod
