// TCP segments of one connection as the firewall procedures track them: any run of segments in either direction
// leaves both endpoints in a named state and gives one of the configured lifetimes. Each record is 24 bytes: a
// direction byte, a byte not read, the payload length (big-endian) and a 20-byte TCP header.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/pkt.h"
#include "fwproc/tcp_track.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sm::tcp_track rec;
  sm::tcp_timeouts t;
  t.closing = 21;  // every lifetime differs from the start value below
  uint32_t lifetime = 1;
  for (size_t at = 0; at + 24 <= size; at += 24) {
    const uint8_t* r = data + at;
    sm::pkt_desc packet;
    packet.flags = (r[0] & 1) ? sm::kPktReceived : 0;
    sm::pkt_selector sel{};
    sm::fwproc_ctx ctx{};
    ctx.packet = &packet;
    ctx.selector = &sel;
    ctx.log_threshold = 4;
    const uint32_t seg_len = 20u + (uint32_t(r[2]) << 8 | r[3]);
    sm::tcp_track_segment(&ctx, &lifetime, &t, &rec, r + 4, seg_len);
    for (uint16_t st : {rec.local.state, rec.remote.state})
      if (st < sm::TCP_CLOSED || st > sm::TCP_TIME_WAIT) __builtin_trap();
    const uint32_t allowed[] = {1,         5,          t.syn_sent, t.syn_rcvd, t.established, t.fin_wait, t.close_wait,
                                t.closing, t.last_ack, t.time_wait};
    bool ok = false;
    for (uint32_t a : allowed) ok = ok || lifetime == a;
    if (!ok) __builtin_trap();
  }
  return 0;
}
