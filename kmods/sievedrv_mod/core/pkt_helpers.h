#pragma once
// The selector of a packet and of the packet quoted in an ICMP error.
#include <cstddef>
#include <cstdint>

#include "core/cksum.h"
#include "core/pkt.h"

namespace sievedrv_mod {

// Source address, source port word, destination address, destination port word, in host order (local and
// remote when the selector is oriented to the host). A port word is
// protocol << 24 | port; for ICMP 1 << 24 | type << 16 | code << 8, or type << 16 | identifier for echo.
struct pkt_selector {
  uint32_t local_addr;
  uint32_t local_port;
  uint32_t remote_addr;
  uint32_t remote_port;
};

// 1 with the selector of the quoted packet, 0 when the packet is too short or the quoted header is broken.
int icmp_error_inner_selector(const pkt_desc* pkt, const uint8_t* outer_ip, pkt_selector* sel);
// The same over the whole packet, telling why it failed: 0 built, -1 a broken quoted header, else the number of
// bytes the packet lacks.
int icmp_error_inner_selector_need(const pkt_desc* pkt, const uint8_t* outer_ip, pkt_selector* sel);
// The selector of the packet quoted in an ICMP error from `held` contiguous bytes that start at the ICMP header
// (36 at least: the ICMP header, a quoted header of 20 and 8 bytes beyond it; 16 more than the quoted header
// with options). 0 built, -1 a broken quoted header, else the number of bytes missing. Like a packet's own
// selector, it is oriented to this host: its local end is the quoted source when the error was `received` (the
// quoted packet was sent from here) and the quoted destination otherwise.
int icmp_quoted_selector(const uint8_t* icmp, uint32_t held, bool received, pkt_selector* sel);

}  // namespace sievedrv_mod
