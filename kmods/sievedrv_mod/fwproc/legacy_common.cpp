/*
 * Holds the steps shared by the legacy procedures, from option text to verdict. At load time a
 * class splits its options into a table and has ranges, flags and timeouts parsed, each parser
 * returning null or an error text. Per packet, a procedure picks the selector to test, compares it
 * with ranges or a pair image by direction, and ends in legacy_matched or legacy_unmatched, which
 * share two bits of ctx->legacy_match across the procedures run on that packet. On a match it may
 * also request a dynamic filter, whose own entry then refreshes its lifetime or feeds the TCP
 * tracker.
 */
#include "fwproc/legacy_common.h"

#include <wire/bytes.h>

#include <cstdio>
#include <new>

namespace sievedrv_mod {

namespace {

constexpr uint8_t kIcmpEcho = 8;

// A selector's port word holds the protocol in bits 24 to 31 and, for ICMP, the type in bits 16 to
// 23: 0x01080000 is ICMP type 8.
uint8_t icmp_type_of(uint32_t port_word) { return uint8_t(port_word >> 16); }

// Bounds are inclusive and compare the whole port word, so 0x06000000 to 0x0600FFFF admits every
// TCP port and no other protocol.
bool in_range(const sel_range& r, uint32_t addr, uint32_t port) {
  return r.lo_addr <= addr && addr <= r.hi_addr && r.lo_port <= port && port <= r.hi_port;
}

}  // namespace

bool legacy_is_icmp_error(const fwproc_ctx* ctx) {
  const pkt_selector* s = ctx->selector;
  if ((s->local_port >> 24) != kProtoIcmp) return false;
  switch (icmp_type_of(s->local_port)) {
    case 3:
    case 4:
    case 5:
    case 11:
    case 12:
      return true;
    default:
      return false;
  }
}

// The result may point into `room`, so `room` must outlive its use. An inner selector already in
// ctx is preferred to parsing the quote again.
const pkt_selector* legacy_match_selector(fwproc_ctx* ctx, pkt_selector* room) {
  if (!legacy_is_icmp_error(ctx)) return ctx->selector;
  pkt_selector q{};
  if (ctx->inner) {
    q = *ctx->inner;
  } else {
    const pkt_desc* d = ctx->packet;
    if (!d || !d->first || !icmp_error_inner_selector(d, d->first->ip(), &q)) return ctx->selector;
  }
  // The rules test the quoted packet as if it travelled the error's way: the far end of this host's view first.
  *room = {q.remote_addr, q.remote_port, q.local_addr, q.local_port};
  return room;
}

bool legacy_later_fragment(const fwproc_ctx* ctx) {
  const pkt_desc* d = ctx->packet;
  if (!d || !d->first) return false;
  // Bytes 6 and 7 hold three flag bits and the 13-bit offset. A first fragment (0x2000) gives 0
  // and is not a later one; 0x00B9 is.
  return (wire::load_be16(d->first->ip() + 6) & 0x1FFF) != 0;
}

bool legacy_in_ranges(const legacy_range_pair& r, const pkt_selector* sel, bool inbound) {
  const sel_range& remote = inbound ? r.src : r.dst;
  const sel_range& local = inbound ? r.dst : r.src;
  return in_range(remote, sel->remote_addr, sel->remote_port) && in_range(local, sel->local_addr, sel->local_port);
}

bool legacy_in_pairs(const void* image, size_t bytes, const pkt_selector* sel, bool inbound, uint32_t protocol) {
  if (protocol && (sel->local_port >> 24) != protocol) return false;
  return sel_pairs_match(image, bytes, sel, inbound);
}

// Bit 1 of legacy_match means some procedure matched, bit 2 that a miss was answered while
// default_pass was 1. With default_pass 1, the run miss, match, miss returns NEXT_DROP, NEXT_PASS,
// NEXT; once bit 1 is set, later misses change nothing.
uint32_t legacy_unmatched(fwproc_ctx* ctx) {
  if (ctx->legacy_match & 1) return FWPROC_NEXT;
  if (ctx->default_pass == 1) ctx->legacy_match |= 2;
  return FWPROC_NEXT_DROP;
}

uint32_t legacy_matched(fwproc_ctx* ctx) {
  if (ctx->legacy_match & 1) return FWPROC_NEXT;
  ctx->legacy_match |= 1;
  return (ctx->legacy_match & 2) ? FWPROC_NEXT_PASS : FWPROC_NEXT;
}

uint32_t legacy_reply_request(fwproc_ctx* ctx, const fwproc_entry* track, uint16_t seconds,
                              fwproc_dynfilter_request** made) {
  *made = nullptr;
  if (legacy_is_icmp_error(ctx) || legacy_later_fragment(ctx)) return FWPROC_NEXT;
  fwproc_replace_entry* entry = nullptr;
  auto* arg = static_cast<legacy_track_arg*>(fwproc_alloc_dynamic_arg(ctx, sizeof(legacy_track_arg), &entry));
  if (!arg) return FWPROC_ERROR;
  arg->base.entry = track;
  arg->lifetime = seconds;
  // The filter made from an echo request must match its replies: the request's selector takes type 0 meanwhile.
  pkt_selector* s = ctx->selector;
  // The selector belongs to the packet, so the change for echo lasts just for the request and is
  // undone right after it.
  const pkt_selector saved = *s;
  const bool echo = (s->local_port >> 24) == kProtoIcmp && icmp_type_of(s->local_port) == kIcmpEcho;
  if (echo) {
    s->local_port &= 0xFF00FFFFu;
    s->remote_port &= 0xFF00FFFFu;
  }
  fwproc_request_dynfilter(ctx, entry, 0, true);
  if (echo) *s = saved;
  fwproc_dynfilter_request* r = ctx->requests[0];
  // The same seconds serve twice: here as the filter's first timeout, and in the argument for each
  // refresh by legacy_track_run.
  if (r) r->timeout = seconds;
  *made = r;
  return FWPROC_NEXT;
}

uint32_t legacy_track_run(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* arg = static_cast<const legacy_track_arg*>(instance);
  // An ICMP error about the session gets the matched verdict but does not prolong the filter.
  if (!legacy_is_icmp_error(ctx)) fwproc_set_lifetime(ctx, arg->lifetime);
  return legacy_matched(ctx);
}

void legacy_release(void* instance) { fwproc_free_arg(instance); }

uint32_t legacy_tcp_conn_request(fwproc_ctx* ctx, const fwproc_entry* entry, const tcp_timeouts* timeouts) {
  // A new connection's filter lives this long until the tracker gives it its state's lifetime.
  constexpr uint32_t kStartLifetime = 1200;
  fwproc_replace_entry* replace = nullptr;
  auto* a = static_cast<legacy_tcp_conn*>(fwproc_alloc_dynamic_arg(ctx, sizeof(legacy_tcp_conn), &replace));
  if (!a) return FWPROC_ERROR;
  a->base.entry = entry;
  // The argument block is raw memory, so the record is constructed in place;
  // legacy_tcp_conn_release must destroy it before freeing the block.
  new (&a->rec) tcp_track{};
  a->timeouts = timeouts;
  fwproc_request_dynfilter(ctx, replace, 0, true);
  // This must precede tcp_track_packet, or it would overwrite the lifetime the tracker sets.
  fwproc_set_lifetime(ctx, kStartLifetime);
  tcp_track_packet(ctx, nullptr, a->timeouts, &a->rec);
  return FWPROC_NEXT;
}

uint32_t legacy_tcp_conn_run(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* a = static_cast<legacy_tcp_conn*>(instance);
  if (!legacy_is_icmp_error(ctx)) tcp_track_packet(ctx, nullptr, a->timeouts, &a->rec);
  return legacy_matched(ctx);
}

void legacy_tcp_conn_release(void* instance) {
  static_cast<legacy_tcp_conn*>(instance)->rec.~tcp_track();
  fwproc_free_arg(instance);
}

// `r` comes in holding the default bounds, and an absent option keeps its bound: ip_src1 alone
// moves just the lower end. On an error `r` may already be partly changed.
const char* legacy_parse_ranges(const legacy_range_values& v, legacy_range_pair* r) {
  struct AddrRow {
    const char* lo;
    const char* hi;
    sel_range* rec;
    const char* lo_error;
    const char* hi_error;
    const char* order_error;
  };
  const AddrRow addrs[] = {
      {v.ip_src1, v.ip_src2, &r->src, "failed to parse 'ip_src1' value", "failed to parse 'ip_src2' value",
       "bad ip_src range: 'ip_src1' > 'ip_src2'"},
      {v.ip_dst1, v.ip_dst2, &r->dst, "failed to parse 'ip_dst1' value", "failed to parse 'ip_dst2' value",
       "bad ip_dst range: 'ip_dst1' > 'ip_dst2'"},
  };
  for (const AddrRow& a : addrs) {
    if (a.lo && !fwproc_parse_ipv4(a.lo, &a.rec->lo_addr)) return a.lo_error;
    if (a.hi && !fwproc_parse_ipv4(a.hi, &a.rec->hi_addr)) return a.hi_error;
    if (a.rec->lo_addr > a.rec->hi_addr) return a.order_error;
  }
  const AddrRow ports[] = {
      {v.port_src1, v.port_src2, &r->src, "failed to parse 'port_src1' value", "failed to parse 'port_src2' value",
       "bad port_src range: 'port_src1' > 'port_src2'"},
      {v.port_dst1, v.port_dst2, &r->dst, "failed to parse 'port_dst1' value", "failed to parse 'port_dst2' value",
       "bad port_dst range: 'port_dst1' > 'port_dst2'"},
  };
  for (const AddrRow& p : ports) {
    uint16_t lo = uint16_t(p.rec->lo_port), hi = uint16_t(p.rec->hi_port);
    if (p.lo && !fwproc_parse_port(p.lo, &lo)) return p.lo_error;
    if (p.hi && !fwproc_parse_port(p.hi, &hi)) return p.hi_error;
    if (lo > hi) return p.order_error;
    // Only the low 16 bits are replaced, which keeps the protocol byte: port 80 turns 0x06000000
    // into 0x06000050.
    p.rec->lo_port = (p.rec->lo_port & 0xFFFF0000u) | lo;
    p.rec->hi_port = (p.rec->hi_port & 0xFFFF0000u) | hi;
  }
  uint8_t p1 = uint8_t(r->src.lo_port >> 24), p2 = uint8_t(r->src.hi_port >> 24);
  if (v.p1 && !fwproc_parse_u8(v.p1, &p1)) return "failed to parse 'p1' value";
  if (v.p2 && !fwproc_parse_u8(v.p2, &p2)) return "failed to parse 'p2' value";
  if (p1 > p2) return "bad protocol range: 'p1 > 'p2'";
  // The protocol goes into the source record alone; that suffices because legacy_in_ranges
  // requires both records to match.
  r->src.lo_port = (r->src.lo_port & 0x00FFFFFFu) | uint32_t(p1) << 24;
  r->src.hi_port = (r->src.hi_port & 0x00FFFFFFu) | uint32_t(p2) << 24;
  return nullptr;
}

const char* legacy_parse_bool(const char* value, const char* name, int def, int* out, char err[kSelErrorSize]) {
  if (fw_parse_bool01(value, out, def)) return nullptr;
  std::snprintf(err, kSelErrorSize, "failed to parse %s value: expecting 0 or 1", name);
  return err;
}

const char* legacy_parse_timeout(const char* value, uint16_t* out) {
  *out = 120;
  if (value && !fwproc_parse_port(value, out)) return "failed to parse session_timeout value";
  return nullptr;
}

bool legacy_read_tcp(const fwproc_ctx* ctx, legacy_tcp_geometry* g) {
  const pkt_desc* d = ctx->packet;
  if (!d || !d->first) return false;
  const uint8_t* ip = d->first->ip();
  // The header length counts 4-byte words: a first byte of 0x45 gives 20.
  g->hl = (ip[0] & 0x0Fu) * 4u;
  g->total = wire::load_be16(ip + 2);
  constexpr uint32_t kTcpHeader = sizeof g->tcph;
  if (g->total < g->hl + kTcpHeader || !pkt_copy(d->first, g->hl, g->tcph, kTcpHeader, 0)) return false;
  g->th = (g->tcph[12] >> 4) * 4u;
  // An offset byte of 0x80 gives 32 bytes; a length under 20 or past the IP total falls back to
  // 20, so payload() counts from the fixed header.
  if (g->th < kTcpHeader || g->hl + g->th > g->total) g->th = kTcpHeader;
  return true;
}

const char* legacy_split(fwproc_load_ctx* ctx, const char* options, fwproc_option* table, size_t rows) {
  const char* at = nullptr;
  return fwproc_split_options(ctx, options, table, rows, &at);
}

}  // namespace sievedrv_mod
