/*
 * Follows a TCP connection packet by packet, moving the two endpoints' states and choosing how
 * long the connection may stay idle next. Control runs from tcp_track_packet, which finds the TCP
 * header and the segment length across the packet's chain, through tcp_track_segment, which takes
 * the record's lock, to tcp_track_update, which does no locking itself. Both endpoints' numbers
 * live in the shared record: a segment is judged against them before it may change them. A segment
 * mainly moves its sender's state, but its acknowledgment or reset can move the receiver's too.
 */
#include "fwproc/tcp_track.h"

#include <wire/bytes.h>

#include <cstdio>
#include <cstring>

#include "core/pkt.h"

namespace sievedrv_mod {

namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;
// Seconds a connection keeps after an accepted reset, whatever timeouts the caller passes.
constexpr uint32_t kResetLifetime = 5;

// Sequence numbers compare by their signed difference, so that a connection keeps moving across 2^32.
bool seq_after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
bool seq_at_least(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
// The unsigned difference covers wrapping and both bounds at once: start 0xFFFFFFF0, size 0x20 and
// v 5 give 0x15, which is inside. A v before start becomes a huge difference and fails, and size 0
// accepts nothing.
bool in_window(uint32_t v, uint32_t start, uint32_t size) { return v - start < size; }

struct Segment {
  uint32_t seq;
  uint32_t ack;
  uint32_t window;
  uint8_t flags;
  uint32_t last;  // the segment's last sequence number; 0: none
};

// Reads only the fixed 20 bytes at `th`; options count just through the data offset. A seg_len not
// above the header length means no payload.
Segment read_segment(const uint8_t* th, uint32_t seg_len) {
  Segment s;
  s.seq = wire::load_be32(th + 4);
  s.ack = wire::load_be32(th + 8);
  s.window = wire::load_be16(th + 14);
  s.flags = th[13];
  const uint32_t header = uint32_t(th[12] >> 4) * 4;
  const uint32_t payload = seg_len > header ? seg_len - header : 0;
  // With seq 1000, a 20-byte header and seg_len 120, the payload is 100 and last is 1099. A bare
  // SYN at 1000 gives 1000, so its acknowledgment is last + 1. A pure ACK gives 0, which exempts
  // it from the old-segment test.
  s.last = payload ? s.seq + payload - 1 : (s.flags & (kFin | kSyn | kRst)) ? s.seq : 0;
  return s;
}

// seq_end (when the segment has a last number) and window; the acknowledgment too when asked.
void store(tcp_peer& p, const Segment& s, bool with_ack, uint32_t ack) {
  if (s.last != 0) p.seq_end = s.last;
  p.window = s.window;
  if (with_ack) p.ack = ack;
}

// Takes a SYN+ACK only if it acknowledges exactly the receiver's SYN; otherwise the record and the
// lifetime stay as they were.
uint32_t handshake_reply(tcp_peer& sender, const tcp_peer& receiver, const Segment& s, const tcp_timeouts& t,
                         uint32_t current) {
  if (s.ack != receiver.seq_end + 1) return current;
  sender.state = TCP_SYN_RCVD;
  store(sender, s, true, s.ack);
  return t.syn_rcvd;
}

// Shared by the SYN_RCVD and ESTABLISHED states. `r` is the lifetime returned for a FIN outside
// the receiver's window, which changes nothing here.
uint32_t data_transfer(tcp_peer& sender, tcp_peer& receiver, const Segment& s, const tcp_timeouts& t, uint32_t r) {
  if (s.flags & kFin) {
    if (!in_window(s.last, receiver.ack, receiver.window)) return r;
    sender.state = TCP_FIN_WAIT;
    store(sender, s, (s.flags & kAck) != 0, s.ack);
    return t.fin_wait;
  }
  store(sender, s, false, 0);
  if (!(s.flags & kAck)) return t.established;
  sender.ack = s.ack;
  // The acknowledgment covers the receiver's SYN, so the receiver's side of the handshake is
  // complete, although it is not the one sending.
  if (receiver.state == TCP_SYN_RCVD && seq_at_least(s.ack, receiver.seq_end + 1)) {
    receiver.state = TCP_ESTABLISHED;
    return t.established;
  }
  // The receiver has sent its FIN and this segment acknowledges it, so the sender now has only its
  // own FIN left to send.
  if (receiver.state == TCP_FIN_WAIT && seq_at_least(s.ack, receiver.seq_end + 1)) {
    sender.state = TCP_CLOSE_WAIT;
    return t.close_wait;
  }
  return t.established;
}

// Joins the flag names with commas: 0x12 gives "SYN,ACK". All nine names need 37 bytes with the
// terminator. NS is separate because its bit sits in the header's byte 12.
void flag_text(uint8_t flags, uint8_t ns_byte, char* out, size_t size) {
  static constexpr struct {
    uint8_t bit;
    const char* name;
  } kNames[] = {{0x01, "FIN,"}, {0x02, "SYN,"}, {0x04, "RST,"}, {0x08, "PUSH,"},
                {0x10, "ACK,"}, {0x20, "URG,"}, {0x40, "ECE,"}, {0x80, "CWR,"}};
  out[0] = '\0';
  for (const auto& n : kNames)
    if (flags & n.bit) std::strncat(out, n.name, size - std::strlen(out) - 1);
  if (ns_byte & 0x01) std::strncat(out, "NS,", size - std::strlen(out) - 1);
  const size_t len = std::strlen(out);
  if (len > 0) out[len - 1] = '\0';
}

}  // namespace

const char* tcp_state_name(uint32_t state) {
  static constexpr const char* kNames[] = {"CLOSED",     "SYN_SENT", "SYN_RCVD", "ESTABLISHED", "FIN_WAIT",
                                           "CLOSE_WAIT", "CLOSING",  "LAST_ACK", "TIME_WAIT"};
  return state >= 1 && state <= 9 ? kNames[state - 1] : "unknown";
}

uint32_t tcp_track_update(fwproc_ctx* ctx, const tcp_timeouts& t, tcp_track* rec, uint32_t current, const uint8_t* tcph,
                          uint32_t seg_len) {
  const bool incoming = fwproc_incoming(ctx);
  // References, so the state changes below land in the record itself.
  tcp_peer& sender = incoming ? rec->remote : rec->local;
  tcp_peer& receiver = incoming ? rec->local : rec->remote;
  const Segment s = read_segment(tcph, seg_len);
  const bool fin = s.flags & kFin, syn = s.flags & kSyn, rst = s.flags & kRst, ack = s.flags & kAck;
  // A reset counts by the receiver's window alone, before the test for old segments: a forged segment far ahead of
  // the sender's numbers would otherwise make the sender's own reset look old.
  if (rst && receiver.state != TCP_CLOSED && receiver.state != TCP_SYN_SENT &&
      in_window(s.last, receiver.ack, receiver.window)) {
    sender.state = receiver.state = TCP_CLOSED;
    return kResetLifetime;
  }
  // Nothing newer than what the sender has sent already: an old segment. A sender without a number yet has 0.
  if (s.last != 0 && sender.seq_end != 0 && !seq_after(s.last, sender.seq_end)) return current;
  switch (sender.state) {
    case TCP_CLOSED:
      // A refused connection: the receiver has only sent a SYN and has acknowledged nothing, so
      // the window test above can't apply and the exact acknowledgment number vouches for the
      // reset.
      if (rst && receiver.state == TCP_SYN_SENT && ack && s.ack == receiver.seq_end + 1) {
        receiver.state = TCP_CLOSED;
        store(sender, s, true, s.ack);
        return kResetLifetime;
      }
      if (rst && receiver.state == TCP_CLOSED) {
        store(sender, s, true, s.ack);
        return current;
      }
      if (syn && !ack) {
        sender.state = TCP_SYN_SENT;
        // A SYN without ACK acknowledges nothing, so its ack field is stored as 0.
        store(sender, s, true, 0);
        return t.syn_sent;
      }
      if (syn && ack && receiver.state == TCP_SYN_SENT) return handshake_reply(sender, receiver, s, t, current);
      return current;
    case TCP_SYN_SENT:
      if (syn) {
        // Also covers a simultaneous open, where both sides sent a SYN and each answers with a
        // SYN+ACK.
        if (ack && (receiver.state == TCP_SYN_SENT || receiver.state == TCP_SYN_RCVD))
          return handshake_reply(sender, receiver, s, t, current);
        return current;
      }
      if (!ack) return current;
      if (rst) {
        // Against a receiver with a window the reset was judged above: this one is outside it.
        if (receiver.state != TCP_CLOSED && receiver.state != TCP_SYN_SENT) return current;
        sender.state = receiver.state = TCP_CLOSED;
        return kResetLifetime;
      }
      // Usually the third handshake step: a SYN+ACK numbered 5000 needs ack 5001.
      if ((receiver.state == TCP_SYN_RCVD || receiver.state == TCP_ESTABLISHED) && s.ack == receiver.seq_end + 1) {
        sender.state = TCP_ESTABLISHED;
        store(sender, s, true, s.ack);
        return t.established;
      }
      return current;
    case TCP_SYN_RCVD: {
      uint32_t r = current;
      // sender.ack still holds the number from its SYN+ACK. Repeating that number proves nothing
      // new; a higher one shows the sender has received more, so it is past the handshake.
      if (ack && seq_at_least(s.ack, sender.ack + 1)) {
        sender.state = TCP_ESTABLISHED;
        r = t.established;
      }
      return data_transfer(sender, receiver, s, t, r);
    }
    case TCP_ESTABLISHED:
      return data_transfer(sender, receiver, s, t, current);
    case TCP_FIN_WAIT: {
      uint32_t r = current;
      // The peer's FIN raises the number this side acknowledges, hence the test for more than its
      // last ack.
      if (receiver.state == TCP_LAST_ACK && ack && seq_at_least(s.ack, sender.ack + 1)) {
        sender.state = TCP_TIME_WAIT;
        store(sender, s, true, s.ack);
        r = t.time_wait;
      }
      // Both sides sent a FIN before seeing the other's, so neither passes through CLOSE_WAIT.
      if ((receiver.state == TCP_FIN_WAIT || receiver.state == TCP_CLOSING) && ack &&
          seq_at_least(s.ack, sender.ack + 1)) {
        sender.state = TCP_CLOSING;
        store(sender, s, true, s.ack);
        return t.closing;
      }
      return r;
    }
    case TCP_CLOSE_WAIT:
      if (fin && in_window(s.last, receiver.ack, receiver.window)) {
        sender.state = TCP_LAST_ACK;
        store(sender, s, ack, s.ack);
        return t.last_ack;
      }
      return current;
    // CLOSING, LAST_ACK and TIME_WAIT: the sender's own segments move nothing more, except a reset
    // accepted above.
    default:
      return current;
  }
}

void tcp_track_segment(fwproc_ctx* ctx, uint32_t* lifetime, const tcp_timeouts* timeouts, tcp_track* rec,
                       const uint8_t* tcph, uint32_t seg_len) {
  static constexpr tcp_timeouts kDefaults{};
  const tcp_timeouts& t = timeouts ? *timeouts : kDefaults;
  const uint32_t current = lifetime ? *lifetime : fwproc_get_lifetime(ctx);
  tcp_peer before_local, before_remote, local, remote;
  uint32_t next;
  {
    // Snapshots from before and after are taken under one lock, so logging and setting the
    // lifetime can run after it is released.
    std::lock_guard lock(rec->mu);
    before_local = rec->local;
    before_remote = rec->remote;
    next = tcp_track_update(ctx, t, rec, current, tcph, seg_len);
    local = rec->local;
    remote = rec->remote;
  }
  const bool changed = before_local.state != local.state || before_remote.state != remote.state;
  if (changed && ctx->log_threshold == kFwprocLogVerbose) {
    char flags[48];
    flag_text(tcph[13], tcph[12], flags, sizeof(flags));
    fwproc_log(kFwprocLogVerbose, ctx,
               "[TCP STATE] pkt: %s seq=%u ack=%u win=%u, src_st: %s->%s seq=%u ack=%u win=%u, dst_st: %s->%s "
               "seq=%u ack=%u win=%u, timeout: %u",
               flags, wire::load_be32(tcph + 4), wire::load_be32(tcph + 8), unsigned(wire::load_be16(tcph + 14)),
               tcp_state_name(before_local.state), tcp_state_name(local.state), local.seq_end, local.ack, local.window,
               tcp_state_name(before_remote.state), tcp_state_name(remote.state), remote.seq_end, remote.ack,
               remote.window, next);
  }
  // An unchanged lifetime is not written again.
  if (next == kFwprocForever || next == current) return;
  if (lifetime)
    *lifetime = next;
  else
    fwproc_set_lifetime(ctx, next);
}

void tcp_track_packet(fwproc_ctx* ctx, uint32_t* lifetime, const tcp_timeouts* timeouts, tcp_track* rec) {
  pkt_seg* first = ctx->packet->first;
  const uint8_t* ip = first->ip();
  const uint32_t hl = uint32_t(ip[0] & 0x0F) * 4;
  uint64_t total = first->ip_len;
  for (const pkt_seg* s = first->next; s; s = s->next) {
    // Each further segment carries its own IP header, which must not count as TCP data: 1500 bytes
    // followed by 520, both with 20-byte headers, total 2000, so seg_len is 1980. One under 20
    // bytes adds nothing.
    const uint32_t own = s->ip_len >= 20 ? uint32_t(s->ip()[0] & 0x0F) * 4 : s->ip_len;
    total += s->ip_len > own ? s->ip_len - own : 0;
  }
  if (total < uint64_t(hl) + 20 || first->ip_len < hl) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "[TCP]: too small control packet without 20 bytes of TCP header");
    return;
  }
  const uint32_t seg_len = uint32_t(total - hl);
  if (first->ip_len >= hl + 20) {
    tcp_track_segment(ctx, lifetime, timeouts, rec, ip + hl, seg_len);
    return;
  }
  // The TCP header is not wholly inside the first segment, so its fixed part is copied into one
  // contiguous buffer.
  uint8_t th[20];
  if (!pkt_copy(first, hl, th, sizeof(th), 0)) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "[TCP]: too small control packet without 20 bytes of TCP header");
    return;
  }
  tcp_track_segment(ctx, lifetime, timeouts, rec, th, seg_len);
}

}  // namespace sievedrv_mod
