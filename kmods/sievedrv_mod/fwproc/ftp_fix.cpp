/*
 * Finds, parses and rewrites the address text of FTP PORT commands and 227 replies, then keeps the
 * TCP numbering consistent with the changed length. The finders copy payload into a caller's
 * buffer, and the parsers return offsets into that text, from which a caller can work out the
 * packet offsets the rewriters take. A rewrite reports its length change, which seq_adjust_out
 * records to shift later outbound sequence numbers. seq_adjust_in gives the matching shift for
 * acknowledgements, and seq_apply writes either one into the header. The record's mutex guards it,
 * since both directions share it.
 */
#include "fwproc/ftp_fix.h"

#include <wire/bytes.h>

#include <cstdio>
#include <cstring>

#include "core/cksum.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kTcpHeader = 20;
constexpr uint8_t kTcpAckFlag = 0x10;

// The IP checksum flag counts as offload only on packets that are not marked as received.
bool ip_cksum_offloaded(const pkt_desc* d) { return !(d->flags & kPktReceived) && (d->flags & kPktIpCksum); }

// Reads one number of 1 to 3 digits, at most 255.
bool read_byte(const char* text, uint32_t* at, uint32_t* value) {
  uint32_t v = 0, digits = 0;
  // Stops after three digits, so in "1234," the 4 is left over and the caller's comma test fails.
  while (digits < 3 && text[*at] >= '0' && text[*at] <= '9') {
    v = v * 10 + uint32_t(text[*at] - '0');
    ++*at;
    ++digits;
  }
  if (digits == 0 || v > 255) return false;
  *value = v;
  return true;
}

// For "10,0,0,5,19,137" at offset 0 this gives address 0x0A000005, port 19 * 256 + 137 = 5001,
// addr_end 8 and end 15. What follows the sixth number is left to the callers to check.
bool parse_numbers_at(const char* text, uint32_t at, ftp_hostport* out) {
  uint32_t x[6];
  out->start = at;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (text[at] != ',') return false;
      if (i == 4) out->addr_end = at;
      ++at;
    }
    if (!read_byte(text, &at, &x[i])) return false;
  }
  out->addr = x[0] << 24 | x[1] << 16 | x[2] << 8 | x[3];
  out->port = uint16_t(x[4] << 8 | x[5]);
  out->end = at;
  return true;
}

// Replaces old text ending at `end_off` by `text`; the checksums follow the packet's offload flags.
bool rewrite_text(pkt_desc* d, uint32_t total, const char* text, uint32_t old_len, uint32_t end_off,
                  bool ip_cksum_always, int32_t* change) {
  *change = 0;
  const uint32_t new_len = uint32_t(std::strlen(text));
  const int32_t diff = int32_t(new_len) - int32_t(old_len);
  const bool keep = ip_cksum_offloaded(d);
  if (!d->first || old_len > end_off || end_off > total) return false;
  if (int64_t(total) + diff > 0xFFFF) return false;  // the total length field would wrap
  // Only growth needs extra room; a shorter text is handled by moving the tail down. The header
  // pointer and d->first are both taken anew after this call, as it may replace the segment.
  uint8_t* ip = pkt_make_room(&d->first, 0, 0, diff > 0 ? diff : 0, keep);
  if (!ip) return false;
  pkt_seg* s = d->first;
  const uint32_t hl = (ip[0] & 0x0Fu) * 4u;
  // The whole packet with its growth must lie in this one segment, and the text must end behind
  // the fixed TCP header.
  if (s->ip_len < total + uint32_t(diff > 0 ? diff : 0) || end_off < hl + kTcpHeader) return false;
  // The tail moves before the text is written, or a longer text would overwrite it. With total 62,
  // a 15-byte text ending at 60 and a 19-byte replacement, the last 2 bytes move from 60 to 64,
  // the text goes to 45 and the new total is 66.
  if (diff != 0) std::memmove(ip + int64_t(end_off) + diff, ip + end_off, total - end_off);
  std::memcpy(ip + int64_t(end_off) + diff - new_len, text, new_len);
  const uint32_t new_total = uint32_t(int64_t(total) + diff);
  if (diff < 0) s->ip_len -= uint32_t(-diff);
  if (diff != 0) {
    wire::store_be16(ip + 2, uint16_t(new_total));
    if (ip_cksum_always || !keep) ip_cksum_update(ip, uint16_t(total), uint16_t(new_total));
  }
  uint8_t* ck = ip + hl + 16;
  // Without offload the field is zeroed first, because the sum is taken over the whole segment,
  // including the field itself.
  if (!(d->flags & kPktL4Cksum)) {
    ck[0] = ck[1] = 0;
    const uint16_t c = transport_cksum(ip, hl, new_total - hl);
    std::memcpy(ck, &c, 2);
  } else if (diff != 0) {
    // The field holds the pseudo-header sum the device completes: it follows the TCP length.
    const uint32_t sum = uint32_t(wire::load_be16(ck)) + uint16_t(new_total - hl) + uint16_t(~uint16_t(total - hl));
    wire::store_be16(ck, in_cksum_fold(sum));
  }
  *change = diff;
  return true;
}

uint32_t tcp_header_len(const uint8_t* tcph) { return (tcph[12] >> 4) * 4u; }

// The signed difference keeps the order across wraparound: 0xFFFFFFF0 counts as before 0x10. It
// holds for numbers less than 2^31 apart.
bool seq_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

}  // namespace

uint32_t ftp_copy_payload(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total, char* buf, uint32_t cap) {
  buf[0] = '\0';
  const uint32_t off = hl + th;
  if (!d || !d->first || cap == 0 || total <= off) return 0;
  uint32_t n = total - off;
  // One byte is kept for the NUL, so a longer payload is cut without an error.
  if (n > cap - 1) n = cap - 1;
  if (!pkt_copy(d->first, off, buf, n, 0)) return 0;
  buf[n] = '\0';
  return n;
}

const char* ftp_find_pasv_reply(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total, char* buf) {
  // 17 is the shortest possible reply: "227 ", two parentheses and the 11 characters of
  // "0,0,0,0,0,0".
  if (total < hl + th + 17) return nullptr;
  if (ftp_copy_payload(d, hl, th, total, buf, kFtpPasvBuffer) < 17) return nullptr;
  return std::strncmp(buf, "227 ", 4) == 0 ? buf + 4 : nullptr;
}

const char* ftp_find_port_cmd(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total, char* buf) {
  // 16 is "PORT " plus the same 11 characters.
  if (total < hl + th + 16) return nullptr;
  if (ftp_copy_payload(d, hl, th, total, buf, kFtpPortBuffer) < 16) return nullptr;
  return std::strncmp(buf, "PORT ", 5) == 0 ? buf + 5 : nullptr;
}

bool ftp_is_pasv_cmd(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total) {
  char buf[7];
  return ftp_copy_payload(d, hl, th, total, buf, sizeof buf) >= 6 && std::memcmp(buf, "PASV\r\n", 6) == 0;
}

bool ftp_parse_hostport(const char* text, ftp_hostport* out) { return parse_numbers_at(text, 0, out); }

bool ftp_parse_pasv_reply(const char* text, ftp_hostport* out) {
  const char* open = std::strchr(text, '(');
  if (!open) return false;
  return parse_numbers_at(text, uint32_t(open + 1 - text), out) && text[out->end] == ')';
}

bool ftp_parse_port_crlf(const char* text, ftp_hostport* out) {
  // The second test runs only after a CR was found, so it reads no further than the terminating
  // NUL.
  return parse_numbers_at(text, 0, out) && text[out->end] == '\r' && text[out->end + 1] == '\n';
}

bool ftp_parse_port_line(const char* text, ftp_hostport* out) {
  return parse_numbers_at(text, 0, out) && text[out->end] == '\0';
}

bool ftp_rewrite_addr(pkt_desc* d, uint32_t total, uint32_t addr, uint32_t old_len, uint32_t end_off, int32_t* change) {
  // The longest address takes 15 characters and the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "%u,%u,%u,%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
  return rewrite_text(d, total, text, old_len, end_off, false, change);
}

bool ftp_rewrite_hostport(fwproc_ctx* ctx, uint32_t total, uint32_t addr, uint16_t port, uint32_t old_len,
                          uint32_t end_off, int32_t* change) {
  char text[32];
  std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
                addr & 0xFF, uint32_t(port >> 8), uint32_t(port & 0xFF));
  if (rewrite_text(ctx->packet, total, text, old_len, end_off, true, change)) return true;
  if (ctx->log_threshold <= kFwprocLogWarn) fwproc_log(kFwprocLogWarn, ctx, "[NAPT]: failed to linearize the packet");
  return false;
}

void seq_adjust_init(seq_adjust* a, const uint8_t* tcph, bool inbound) {
  const uint32_t s = wire::load_be32(tcph + (inbound ? 8 : 4));
  std::lock_guard lock(a->mu);
  // Starting one below S makes the first segment, even an empty one, count as new.
  a->high_end = a->change_seq = s - 1;
  a->delta = a->prev_delta = 0;
  a->started = !inbound || (tcph[13] & kTcpAckFlag);
}

// Trace from S = 1000: a segment ending at 1022 and grown by 4 gets delta 0 and sets change_seq to
// 1000 and delta to 4. The next one, from 1022, gets 4, while a repeat of the first still gets 0.
uint32_t seq_adjust_out(seq_adjust* a, uint32_t hl, uint32_t total, const uint8_t* tcph, int32_t resize) {
  const uint32_t seq = wire::load_be32(tcph + 4);
  const uint32_t end = seq + (total - hl - tcp_header_len(tcph));
  std::lock_guard lock(a->mu);
  if (!a->started) {
    a->high_end = a->change_seq = seq - 1;
    a->started = true;
  }
  // Nothing new is sent here, so the record stays as it is and the segment gets the shift it had
  // the first time.
  if (seq_le(end, a->high_end)) return seq_le(seq, a->change_seq) ? a->prev_delta : a->delta;
  a->high_end = end;
  // A retransmission from the last rewrite on that brings new data (the stack joined queued bytes to it) keeps
  // the first transmission's number; rewritten again, its change replaces the first one instead of adding to it.
  if (seq_le(seq, a->change_seq)) {
    if (resize != 0) {
      a->change_seq = seq;
      a->delta = a->prev_delta + uint32_t(resize);
    }
    return a->prev_delta;
  }
  // The segment's own resize affects only what follows it, so the old delta is returned.
  const uint32_t result = a->delta;
  if (resize != 0) {
    a->change_seq = seq;
    a->prev_delta = a->delta;
    a->delta += uint32_t(resize);
  }
  return result;
}

// Continuing that trace, an acknowledgement of 1026 lies beyond 1000 + 0 and is reduced by 4 to
// 1022.
uint32_t seq_adjust_in(seq_adjust* a, const uint8_t* tcph) {
  const uint32_t ack = wire::load_be32(tcph + 8);
  std::lock_guard lock(a->mu);
  if (!a->started) return 0;
  // The acknowledgement counts the peer's bytes, so the rewrite point is where the peer saw it.
  return seq_le(ack, a->change_seq + a->prev_delta) ? a->prev_delta : a->delta;
}

bool seq_apply(fwproc_ctx* ctx, uint32_t delta) {
  pkt_desc* d = ctx->packet;
  const bool inbound = fwproc_incoming(ctx);
  uint8_t* ip = d->first ? d->first->ip() : nullptr;
  // A chained packet is first pulled up so that the IP header and the fixed TCP header are
  // contiguous.
  if (d->first && d->first->next) {
    ip = pkt_pullup(&d->first, ((ip[0] & 0x0Fu) * 4u) + kTcpHeader, ip_cksum_offloaded(d));
    if (!ip) {
      if (ctx->log_threshold <= kFwprocLogWarn)
        fwproc_log(kFwprocLogWarn, ctx, "[NAT]: failed to linearize packet header");
      return false;
    }
  }
  if (!ip || d->first->ip_len < 20 || d->first->ip_len < (ip[0] & 0x0Fu) * 4u + kTcpHeader) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "[NAT]: failed to make packet header writable");
    return false;
  }
  uint8_t* tcph = ip + (ip[0] & 0x0Fu) * 4u;
  // An inbound segment's acknowledgement goes back, an outbound one's sequence number forward.
  uint8_t* word = tcph + (inbound ? 8 : 4);
  uint8_t before[4];
  // The old bytes are kept for the incremental checksum update, which needs both values of the
  // word.
  std::memcpy(before, word, 4);
  const uint32_t v = wire::load_be32(word);
  // Arithmetic is modulo 2^32, so a shrinking text works too: a delta of 0xFFFFFFFD turns an
  // outbound 1000 into 997.
  wire::store_be32(word, inbound ? v - delta : v + delta);
  // A checksum the device fills covers the new word by itself.
  if (!(d->flags & kPktL4Cksum)) wire::store_be16(tcph + 16, cksum_update32(wire::load_be16(tcph + 16), before, word));
  return true;
}

}  // namespace sievedrv_mod
