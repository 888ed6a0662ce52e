#pragma once
// TCP connection-state tracking for the procedures that follow connections: both endpoints' states, the idle
// lifetime the connection's dynamic filter gets next, and the verbose log of state changes.
#include <cstdint>
#include <mutex>

#include "fwproc/procedure.h"

namespace sievedrv_mod {

enum tcp_state : uint16_t {
  TCP_CLOSED = 1,
  TCP_SYN_SENT = 2,
  TCP_SYN_RCVD = 3,
  TCP_ESTABLISHED = 4,
  TCP_FIN_WAIT = 5,
  TCP_CLOSE_WAIT = 6,
  TCP_CLOSING = 7,
  TCP_LAST_ACK = 8,
  TCP_TIME_WAIT = 9,
};

// One endpoint, in host byte order. `seq_end` is the highest sequence number it has used (0: none yet).
struct tcp_peer {
  uint16_t state = TCP_CLOSED;
  uint32_t seq_end = 0;
  uint32_t window = 0;
  uint32_t ack = 0;
};

// The record inside a dynamic argument; construct it in place (its block comes zeroed, not constructed).
struct tcp_track {
  tcp_peer local;
  tcp_peer remote;
  std::mutex mu;
};

// Lifetimes in seconds.
struct tcp_timeouts {
  uint16_t syn_sent = 120;
  uint16_t syn_rcvd = 60;
  uint16_t established = 7200;
  uint16_t fin_wait = 120;
  uint16_t close_wait = 1800;
  uint16_t closing = 20;
  uint16_t last_ack = 30;
  uint16_t time_wait = 120;
};

// Tracks the context's packet: finds its TCP header and segment length and runs tcp_track_segment. `lifetime`
// (optional) holds the connection's lifetime instead of the dynamic filter; null timeouts take the defaults.
void tcp_track_packet(fwproc_ctx* ctx, uint32_t* lifetime, const tcp_timeouts* timeouts, tcp_track* rec);
// Updates the record under its lock, logs a state change (verbose) and applies the new lifetime.
void tcp_track_segment(fwproc_ctx* ctx, uint32_t* lifetime, const tcp_timeouts* timeouts, tcp_track* rec,
                       const uint8_t* tcph, uint32_t seg_len);
// Moves the states for one segment (20-byte header `tcph`, network order; `seg_len` header included) and returns
// the lifetime the connection should have now. The caller holds the record's lock.
uint32_t tcp_track_update(fwproc_ctx* ctx, const tcp_timeouts& timeouts, tcp_track* rec, uint32_t current,
                          const uint8_t* tcph, uint32_t seg_len);
const char* tcp_state_name(uint32_t state);

}  // namespace sievedrv_mod
