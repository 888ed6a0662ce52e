#pragma once
// The peer endpoint of a policy's netpeer section, shared by the policy model and the event log's SNMP traps.
#include <cstdint>

namespace LPCFG {

struct netpeer_t {
  uint32_t ip = 0;               // IPv4 address, host order
  uint8_t protocol = 0;          // transport protocol in effect (6 TCP, 17 UDP)
  uint8_t protocol_written = 0;  // the protocol as the policy wrote it
  uint16_t port = 0;             // 0 when the policy gives none
};
static_assert(sizeof(netpeer_t) == 8, "netpeer_t is an 8-byte record");

}  // namespace LPCFG
