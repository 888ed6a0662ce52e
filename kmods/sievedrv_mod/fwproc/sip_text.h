#pragma once
// The SIP text the sip procedure reads in a packet: an INVITE request line and the media ports of its SDP body.
#include <cstdint>

#include "core/pkt.h"

namespace sievedrv_mod {

// True when the payload behind `hl` + `th` header bytes of a packet of `total` bytes begins with "INVITE ".
bool sip_is_invite(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total);
// The port behind the first occurrence of the 7-byte `token` ("m=audio", "m=video") in the payload, when the
// token stands at least one byte in and 13 bytes fit from it. False when absent, unreadable or out of memory.
bool sdp_find_media_port(const char* token, const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total,
                         uint16_t* port);

}  // namespace sievedrv_mod
