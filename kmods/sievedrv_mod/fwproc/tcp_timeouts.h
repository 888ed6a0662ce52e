#pragma once
// The lifetimes of a tracked TCP connection in each state, in seconds.
#include <cstdint>

namespace sievedrv_mod {

struct tcp_timeouts {
  uint16_t syn_sent;
  uint16_t syn_rcvd;
  uint16_t established;
  uint16_t fin_wait;
  uint16_t close_wait;
  uint16_t closing;
  uint16_t last_ack;
  uint16_t time_wait;
};
static_assert(sizeof(tcp_timeouts) == 16);

}  // namespace sievedrv_mod
