// Address translation of single packets with incremental checksum repair (RFC 1624): basic_nat's shift and the
// delta translators of address-and-port translation.
#include "fwproc/nat_translate.h"

#include <wire/bytes.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/cksum.h"
#include "core/pkt_helpers.h"

namespace sievedrv_mod {

namespace {

// IPv4 protocol numbers. They are compared with the top byte of a selector's local port word, and
// kIcmp also with the protocol byte of a quoted header.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;

bool incoming(const pkt_desc* d) { return (d->flags & kPktReceived) != 0; }
// The transport checksum field holds the pseudo-header sum that the card completes.
bool l4_partial(const pkt_desc* d) { return (d->flags & kPktL4Cksum) != 0; }

// The low four bits of the first byte count 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. A packet
// can state less than 20, so the result has to be checked before it serves as an offset.
uint32_t header_len(const uint8_t* ip) { return (ip[0] & 0x0Fu) * 4; }
// The mask drops the flag bits: 0x2000 (more fragments, offset 0) is still the first fragment,
// while 0x00B9 is offset 185 * 8 = 1480, where no transport header follows the IP header.
bool later_fragment(const uint8_t* ip) { return (wire::load_be16(ip + 6) & 0x1FFF) != 0; }

// The first IPv4 header, or null when it is not whole in the first buffer.
uint8_t* first_header(pkt_desc* d) {
  if (!d || !d->first || d->first->ip_len < 20) return nullptr;
  uint8_t* ip = d->first->ip();
  const uint32_t hl = header_len(ip);
  // A length below 20 would place the transport header inside the fixed IP fields, and one above
  // ip_len outside the buffer. After a non-null result, ip_len minus the header length cannot
  // wrap.
  return hl >= 20 && hl <= d->first->ip_len ? ip : nullptr;
}

// `len` bytes from the IP header on in one block, or null.
uint8_t* contiguous(pkt_desc* d, uint32_t len) {
  uint8_t* ip = first_header(d);
  // This only checks the length and moves no bytes, so pointers derived from an earlier result
  // stay valid.
  return ip && d->first->ip_len >= len ? ip : nullptr;
}

// A partial field holds a plain sum, not its complement. Complementing it before and after lets
// the same incremental update serve both forms.
uint16_t update16(uint16_t ck, uint16_t from, uint16_t to, bool partial) {
  return partial ? uint16_t(~cksum_update16(uint16_t(~ck), from, to)) : cksum_update16(ck, from, to);
}

uint16_t update32(uint16_t ck, uint32_t from, uint32_t to, bool partial) {
  ck = update16(ck, uint16_t(from >> 16), uint16_t(to >> 16), partial);
  return update16(ck, uint16_t(from), uint16_t(to), partial);
}

uint32_t be32_at(const uint8_t* p) { return wire::load_be32(p); }

// Destination unreachable, source quench, redirect, time exceeded and parameter problem: the ICMP
// types that quote the packet they answer.
bool is_icmp_error(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

// Which address of the packet a translation changed: the destination of an incoming one, the source of an
// outgoing one.
const char* dir_word(bool in) { return in ? "dst" : "src"; }

uint32_t fail(fwproc_ctx* ctx, const char* text) {
  if (ctx->log_threshold <= kFwprocLogWarn) fwproc_log(kFwprocLogWarn, ctx, "%s", text);
  return FWPROC_ERROR;
}

// Goes through bytes instead of a swap, so the result has network order in memory on any host:
// 0xC0A80001 is stored as C0 A8 00 01.
uint32_t be_addr(uint32_t host) {
  uint32_t v;
  uint8_t b[4];
  wire::store_be32(b, host);
  std::memcpy(&v, b, 4);
  return v;
}

uint32_t host_addr(uint32_t net) {
  uint8_t b[4];
  std::memcpy(b, &net, 4);
  return wire::load_be32(b);
}

// The selector of the packet quoted by an ICMP error with our side as its local end: the quoted source of an
// incoming error (a packet we sent), the quoted destination of an outgoing one.
bool quoted_local_selector(pkt_desc* d, pkt_selector* sel) {
  uint8_t* ip = first_header(d);
  if (!ip) return false;
  const uint32_t hl = header_len(ip);
  return icmp_quoted_selector(ip + hl, d->first->ip_len - hl, incoming(d), sel) == 0;
}

}  // namespace

// Runs after the transport repair, because fix_transport and nat_fix_icmp_inner still read the old
// address from the header. On a 0 from a short fragment the headers before it are already
// rewritten, so the callers here turn 0 into an error.
int nat_set_frag_addrs(pkt_desc* d, uint8_t* ip, uint32_t addr) {
  if (!ip || !first_header(d)) return 0;
  const bool in = incoming(d);
  const uint32_t at = in ? 16 : 12;
  // When the card fills in the header checksum of an outgoing packet, the field is left as it is.
  // An incoming packet is repaired whatever that flag says.
  const bool keep_ck = !in && (d->flags & kPktIpCksum);
  uint8_t to[4];
  std::memcpy(to, &addr, 4);
  auto write = [&](uint8_t* h) {
    // The checksum update reads the old address from the header, so it has to precede the copy
    // that overwrites it.
    if (!keep_ck) wire::store_be16(h + 10, cksum_update32(wire::load_be16(h + 10), h + at, to));
    std::memcpy(h + at, to, 4);
  };
  write(ip);
  for (pkt_seg* s = d->first->next; s; s = s->next) {
    if (s->ip_len < 20) return 0;
    write(s->ip());
  }
  return 1;
}

namespace {

// Repairs only the checksum field. TCP and UDP sum a pseudo-header that contains the IP addresses,
// so an address change alters their checksum although no transport byte moves. The old address is
// read from the IP header, which must therefore still be untranslated.
uint8_t* fix_transport(pkt_desc* d, uint32_t need, uint32_t ck_at, bool udp, uint32_t addr) {
  uint8_t* ip = first_header(d);
  if (!ip) return nullptr;
  const uint32_t hl = header_len(ip);
  ip = contiguous(d, hl + need);
  if (!ip) return nullptr;
  const uint32_t at = incoming(d) ? 16 : 12;
  uint8_t* ck = ip + hl + ck_at;
  const uint16_t old = wire::load_be16(ck);
  // A UDP datagram without a checksum keeps none.
  if (udp && old == 0) return ip;
  uint16_t v = update32(old, be32_at(ip + at), host_addr(addr), l4_partial(d));
  // In UDP a stored 0 means no checksum, so a computed 0 is written as 0xFFFF, its equal in ones'
  // complement arithmetic.
  if (udp && v == 0) v = 0xFFFF;
  wire::store_be16(ck, v);
  return ip;
}

}  // namespace

// 18 bytes are enough for TCP, since the checksum occupies bytes 16 and 17 and nothing beyond it
// is touched.
uint8_t* nat_fix_tcp_cksum(pkt_desc* d, uint8_t*, uint32_t addr) { return fix_transport(d, 18, 16, false, addr); }
uint8_t* nat_fix_udp_cksum(pkt_desc* d, uint8_t*, uint32_t addr) { return fix_transport(d, 8, 6, true, addr); }

uint8_t* nat_fix_icmp_inner(pkt_desc* d, uint8_t*, uint32_t addr, int* force, uint32_t* old_inner) {
  uint8_t* ip = first_header(d);
  if (!ip) return nullptr;
  const uint32_t hl = header_len(ip);
  // The block must cover the outer header, 8 bytes of ICMP header and the fixed 20 bytes of the
  // quoted header.
  ip = contiguous(d, hl + 8 + 20);
  if (!ip) return nullptr;
  const bool in = incoming(d);
  uint8_t* icmp = ip + hl;
  uint8_t* q = icmp + 8;
  // The quoted packet travelled the other way, so our address sits at the opposite end: source
  // (12) inside an incoming error whose own destination (16) is ours.
  const uint32_t qat = in ? 12 : 16;
  const uint32_t outer_at = in ? 16 : 12;
  if (*force == 0 && std::memcmp(q + qat, ip + outer_at, 4) != 0) return ip;
  *force = 1;
  std::memcpy(old_inner, q + qat, 4);
  const uint32_t from = be32_at(q + qat), to = host_addr(addr);
  const uint16_t old_qck = wire::load_be16(q + 10);
  const uint16_t new_qck = update32(old_qck, from, to, false);
  uint16_t ick = wire::load_be16(icmp + 2);
  ick = update32(ick, from, to, false);
  // The ICMP checksum covers the whole quoted header, so it has to absorb two changes: the address
  // and the quoted header checksum that was repaired for it.
  ick = cksum_update16(ick, old_qck, new_qck);
  wire::store_be16(q + 10, new_qck);
  std::memcpy(q + qat, &addr, 4);
  wire::store_be16(icmp + 2, ick);
  return ip;
}

// `any` lets the first record set the minimum even though `lowest` starts at 0. The result 0
// stands both for no records and for a range that starts at address 0.
uint32_t nat_lowest_local(const RangeSelector& sel) {
  bool any = false;
  uint32_t lowest = 0;
  for (const sel_range* r = sel.local_begin(); r != sel.local_end(); ++r) {
    if (!any || r->lo_addr < lowest) lowest = r->lo_addr;
    any = true;
  }
  return lowest;
}

// Accepts a reader's result directly, null included. For a number reader, "80 " passes while "80x"
// fails because the reader stops at the x.
bool nat_value_ends(const char* end) { return end && (*end == ' ' || *end == '\0'); }

uint32_t nat_shift_for_base(uint32_t base, const RangeSelector& a, RangeSelector& b) {
  const uint32_t lowest = nat_lowest_local(a);
  if (lowest == 0) return base;
  const uint32_t shift = base - lowest;
  for (uint32_t i = 0; i < b.local_count; ++i) {
    b.ranges[i].lo_addr += shift;
    b.ranges[i].hi_addr += shift;
  }
  return shift;
}

int nat_add_arp_ranges(fwproc_load_ctx*, const RangeSelector&) {
  // The engine answers ARP for every range: a registration is always taken and records nothing.
  return 1;
}

bool nat_add_arp_range(fwproc_load_ctx* ctx, uint32_t lo, uint32_t hi) {
  RangeSelector range;
  range.local_count = 1;
  // The second and fourth values span the full 32 bits, so the record is limited by address alone.
  range.ranges.push_back({lo, 0, hi, 0xFFFFFFFFu});
  if (nat_add_arp_ranges(ctx, range)) return true;
  fwproc_load_log(kFwprocLogError, ctx, "failed to add arp range");
  return false;
}

namespace {

// `base` must stay the first member: callers receive a pointer to it, while the run functions cast
// the instance pointer to BasicNat. The memory is released without a destructor call, so the
// members must not need one.
struct BasicNat {
  fwproc_instance base;
  uint32_t shift;
};

uint32_t run_basic_nat(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return _nat_translate(static_cast<BasicNat*>(instance)->shift, ctx, false);
}
uint32_t run_basic_nat_outer(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return _nat_translate(static_cast<BasicNat*>(instance)->shift, ctx, true);
}
void release_arg(void* instance) { fwproc_free_arg(instance); }

const fwproc_entry kBasicNat{run_basic_nat, release_arg, nullptr, "basic_nat", 0xF4};
const fwproc_entry kBasicNatOuter{run_basic_nat_outer, release_arg, nullptr, "basic_nat_icmp_unreach_set_outer_src",
                                  0xF4};

}  // namespace

fwproc_instance* basic_nat_make(fwproc_load_ctx* ctx, uint32_t shift, bool set_outer_src,
                                const RangeSelector* arp_sel) {
  // Registration comes before the allocation, so a refusal leaves no instance to release. A null
  // result means either this refusal or a failed allocation.
  if (arp_sel && !nat_add_arp_ranges(ctx, *arp_sel)) {
    fwproc_load_log(kFwprocLogError, ctx, "failed to add arp range");
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(BasicNat));
  if (!mem) return nullptr;
  return &(new (mem) BasicNat{{set_outer_src ? &kBasicNatOuter : &kBasicNat}, shift})->base;
}

// Moves the selector first, then repairs what depends on the old address (transport checksum or
// quoted packet), and rewrites the IP headers last. For an ICMP error the inner and outer
// addresses are decided separately, since a router on the path may have sent the error.
uint32_t _nat_translate(uint32_t shift, fwproc_ctx* ctx, bool set_outer_src) {
  pkt_desc* d = ctx->packet;
  uint8_t* ip = first_header(d);
  if (!ip) return fail(ctx, "_nat_translate(): failed to make packet header writable");
  const bool in = incoming(d);
  pkt_selector* sel = ctx->selector;
  const uint32_t old = sel->local_addr;
  sel->local_addr = in ? old - shift : old + shift;
  bool outer_change = true;
  if (!later_fragment(ip)) {
    // The local port word carries the protocol in its top byte and the port in its low half, so
    // TCP port 80 appears as 0x06000050.
    const uint8_t proto = uint8_t(sel->local_port >> 24);
    const uint32_t hl = header_len(ip);
    if (proto == kTcp) {
      ip = nat_fix_tcp_cksum(d, ip, be_addr(sel->local_addr));
    } else if (proto == kUdp) {
      ip = nat_fix_udp_cksum(d, ip, be_addr(sel->local_addr));
    } else if (proto == kIcmp && d->first->ip_len > hl && is_icmp_error(ip[hl])) {
      // Without an inner selector, `force` stays 0 and the quoted address changes only if it
      // equals the outer address being replaced.
      int force = 0;
      uint32_t old_inner = 0;
      uint32_t inner_new = sel->local_addr;
      if (ctx->inner) {
        pkt_selector* inner = ctx->inner;
        // A remote_port of 0 marks an inner selector that is not filled in yet, so it is read from
        // the quoted packet here. A quoted packet that cannot be read makes the whole translation
        // fail.
        if (inner->remote_port == 0 && !quoted_local_selector(d, inner)) ip = nullptr;
        if (ip) {
          inner_new = in ? inner->local_addr - shift : inner->local_addr + shift;
          inner->local_addr = inner_new;
          // The error's own address differs from the quoted one, as when a router reports on
          // behalf of a host behind it. The outer address then stays as it was and only the quoted
          // packet is translated.
          if (inner_new != sel->local_addr) {
            sel->local_addr = old;
            outer_change = false;
            // With set_outer_src an outgoing error takes the translated quoted address as its
            // source instead of its own. If it already has that address, no header rewrite is
            // needed.
            if (!in && set_outer_src) {
              sel->local_addr = inner_new;
              outer_change = inner_new != old;
            }
          }
          force = 1;
        }
      }
      if (ip) ip = nat_fix_icmp_inner(d, ip, be_addr(inner_new), &force, &old_inner);
      if (ip && force && ctx->log_threshold == 0) {
        const nat_addr_text from(host_addr(old_inner)), to(inner_new);
        fwproc_log(kFwprocLogVerbose, ctx, "[NAT_ICMP_INNER]: inner packet %s address translated from %s to %s",
                   in ? "src" : "dst", from.s, to.s);
      }
    }
    if (!ip) return fail(ctx, "_nat_translate(): failed to transform packet");
    if (!outer_change) return FWPROC_NEXT;
  }
  if (!nat_set_frag_addrs(d, ip, be_addr(sel->local_addr)))
    return fail(ctx, "_nat_translate(): failed to transform packet");
  if (ctx->log_threshold == 0) {
    const nat_addr_text from(old), to(sel->local_addr);
    fwproc_log(kFwprocLogVerbose, ctx, "[NAT]: packet %s address translated from %s to %s", dir_word(in), from.s, to.s);
  }
  return FWPROC_NEXT;
}

// ---- translation by deltas ----

namespace {

uint16_t low16(uint32_t w) { return uint16_t(w); }
// Keeps the upper half, which holds the protocol byte that the translators test after the port has
// changed.
void set_low16(uint32_t* w, uint16_t v) { *w = (*w & 0xFFFF0000u) | v; }

void log_nat_fragment(fwproc_ctx* ctx, bool in, uint32_t from, uint32_t to) {
  if (ctx->log_threshold != 0) return;
  const nat_addr_text a(from), b(to);
  fwproc_log(kFwprocLogVerbose, ctx, "[NAT]: packet %s address translated from %s to %s", dir_word(in), a.s, b.s);
}

}  // namespace

// The selector's address and port must match the packet on entry: the old address for both
// checksums, and the old port for TCP, are taken from the selector and not from the headers.
uint32_t _napt_translate_tcp_udp(uint32_t addr_delta, uint16_t port_delta, fwproc_ctx* ctx) {
  static const char kFail[] = "_napt_translate_tcp_udp(): failed to transform packet";
  pkt_desc* d = ctx->packet;
  uint8_t* ip = first_header(d);
  if (!ip) return fail(ctx, "_napt_translate_tcp_udp(): failed to make packet header writable");
  const bool in = incoming(d);
  pkt_selector* sel = ctx->selector;
  const uint32_t old_addr = sel->local_addr;
  const uint16_t old_sel_port = low16(sel->local_port);
  sel->local_addr = in ? old_addr - addr_delta : old_addr + addr_delta;
  // Ports wrap modulo 65536. Mapping 50000 to 20000 has delta 35536: 50000 + 35536 = 85536, which
  // is 20000 in 16 bits, and 20000 - 35536 wraps back to 50000.
  set_low16(&sel->local_port, uint16_t(in ? old_sel_port - port_delta : old_sel_port + port_delta));
  const uint32_t new_addr = sel->local_addr;
  const bool later = later_fragment(ip);
  uint16_t old_port = 0, new_port = 0;
  if (!later) {
    const uint32_t hl = header_len(ip);
    const bool partial = l4_partial(d);
    const uint32_t port_at = in ? 2 : 0;
    if (uint8_t(sel->local_port >> 24) == kUdp) {
      ip = contiguous(d, hl + 8);
      if (!ip) return fail(ctx, kFail);
      uint8_t* udp = ip + hl;
      old_port = wire::load_be16(udp + port_at);
      new_port = uint16_t(in ? old_port - port_delta : old_port + port_delta);
      if (const uint16_t ck = wire::load_be16(udp + 6); ck != 0) {
        uint16_t v = update32(ck, old_addr, new_addr, partial);
        // A partial field holds only the pseudo-header sum, which has addresses but no ports. The
        // card adds the port when it sums the segment, so counting it here would apply it twice.
        if (!partial) v = cksum_update16(v, old_port, new_port);
        wire::store_be16(udp + 6, v == 0 ? 0xFFFF : v);
      }
      wire::store_be16(udp + port_at, new_port);
    } else {
      ip = contiguous(d, hl + 18);
      if (!ip) return fail(ctx, kFail);
      uint8_t* tcp = ip + hl;
      old_port = old_sel_port;
      new_port = low16(sel->local_port);
      uint16_t v = update32(wire::load_be16(tcp + 16), old_addr, new_addr, partial);
      if (!partial) v = cksum_update16(v, old_port, new_port);
      wire::store_be16(tcp + 16, v);
      wire::store_be16(tcp + port_at, new_port);
    }
  }
  // Later fragments reach this point with only the selector changed. They carry no ports, so the
  // address in each header is all there is to rewrite.
  if (!nat_set_frag_addrs(d, ip, be_addr(new_addr))) return fail(ctx, kFail);
  if (later) {
    log_nat_fragment(ctx, in, old_addr, new_addr);
  } else if (ctx->log_threshold == 0) {
    const nat_addr_text a(old_addr), b(new_addr);
    fwproc_log(kFwprocLogVerbose, ctx, "[NAPT]: packet %s address:port translated from %s:%u to %s:%u", dir_word(in),
               a.s, unsigned(old_port), b.s, unsigned(new_port));
  }
  return FWPROC_NEXT;
}

uint32_t _napt_translate_icmp(uint32_t addr_delta, uint16_t id_delta, fwproc_ctx* ctx) {
  static const char kFail[] = "_napt_translate_icmp(): failed to transform packet";
  pkt_desc* d = ctx->packet;
  uint8_t* ip = first_header(d);
  if (!ip) return fail(ctx, "_napt_translate_icmp(): failed to make packet header writable");
  const bool in = incoming(d);
  pkt_selector* sel = ctx->selector;
  const uint32_t old_addr = sel->local_addr;
  sel->local_addr = in ? old_addr - addr_delta : old_addr + addr_delta;
  const uint16_t id = uint16_t(in ? low16(sel->local_port) - id_delta : low16(sel->local_port) + id_delta);
  set_low16(&sel->local_port, id);
  // An echo has one identifier and no port pair, so the selector holds it in both port words and
  // both must change together.
  set_low16(&sel->remote_port, id);
  const uint32_t new_addr = sel->local_addr;
  const bool later = later_fragment(ip);
  uint16_t old_id = 0, new_id = 0;
  if (!later) {
    const uint32_t hl = header_len(ip);
    ip = contiguous(d, hl + 8);
    if (!ip) return fail(ctx, kFail);
    uint8_t* icmp = ip + hl;
    old_id = wire::load_be16(icmp + 4);
    new_id = uint16_t(in ? old_id - id_delta : old_id + id_delta);
    // ICMP over IPv4 has no pseudo-header, so the address change does not enter this checksum and
    // only the identifier does.
    if (!l4_partial(d)) wire::store_be16(icmp + 2, cksum_update16(wire::load_be16(icmp + 2), old_id, new_id));
    wire::store_be16(icmp + 4, new_id);
  }
  if (!nat_set_frag_addrs(d, ip, be_addr(new_addr))) return fail(ctx, kFail);
  if (later) {
    log_nat_fragment(ctx, in, old_addr, new_addr);
  } else if (ctx->log_threshold == 0) {
    const nat_addr_text a(old_addr), b(new_addr);
    fwproc_log(kFwprocLogVerbose, ctx, "[NAPT]: packet %s address:id translated from %s:%u to %s:%u", dir_word(in), a.s,
               unsigned(old_id), b.s, unsigned(new_id));
  }
  return FWPROC_NEXT;
}

// Translates the quoted packet first, then decides whether the error's own address follows. The
// old values come from the quoted headers, since the outer address may belong to a router and not
// to the translated endpoint.
uint32_t _napt_translate_icmp_unreach(uint32_t addr_delta, uint16_t delta, fwproc_ctx* ctx, uint32_t set_outer) {
  static const char kFail[] = "_napt_translate_icmp_unreach(): failed to transform packet";
  pkt_desc* d = ctx->packet;
  uint8_t* ip = first_header(d);
  if (!ip) return fail(ctx, "_napt_translate_icmp_unreach(): failed to make packet header writable");
  const uint32_t hl = header_len(ip);
  // 36 bytes are 8 of ICMP header, 20 of quoted IP header and the first 8 of the quoted transport
  // header, which hold the ports or the echo identifier.
  ip = contiguous(d, hl + 36);
  if (!ip) return fail(ctx, kFail);
  uint8_t* icmp = ip + hl;
  uint8_t* q = icmp + 8;
  const uint32_t qhl = header_len(q);
  if (qhl < 20) return fail(ctx, kFail);
  if (qhl > 20) {
    // Quoted IP options push the transport bytes further out: with a 24-byte quoted header the
    // need is 8 + 24 + 8 = 40 bytes, not 36.
    ip = contiguous(d, hl + 16 + qhl);
    if (!ip) return fail(ctx, "_napt_translate_icmp_unreach(): failed to linearize packet header");
  }
  const bool in = incoming(d);
  const uint32_t qat = in ? 12 : 16;
  const bool qicmp = q[9] == kIcmp;
  // The quoted transport field: the port facing us, or the echo identifier.
  const uint32_t vat = qhl + (qicmp ? 4 : in ? 0 : 2);
  const uint32_t old_addr = be32_at(q + qat);
  const uint32_t new_addr = in ? old_addr - addr_delta : old_addr + addr_delta;
  const uint16_t old_val = wire::load_be16(q + vat);
  const uint16_t new_val = uint16_t(in ? old_val - delta : old_val + delta);
  uint16_t ick = wire::load_be16(icmp + 2);
  const char* where = in ? "src" : "dst";
  const char* what = qicmp ? "id" : "port";
  if (addr_delta != 0) {
    const uint16_t old_qck = wire::load_be16(q + 10);
    const uint16_t new_qck = update32(old_qck, old_addr, new_addr, false);
    wire::store_be16(q + 10, new_qck);
    wire::store_be32(q + qat, new_addr);
    ick = update32(ick, old_addr, new_addr, false);
    // The quoted header checksum lies inside the data the ICMP checksum covers, so its change is
    // folded in next to those of the address and the port or identifier.
    ick = cksum_update16(ick, old_qck, new_qck);
    ick = cksum_update16(ick, old_val, new_val);
    if (ctx->log_threshold == 0) {
      const nat_addr_text a(old_addr), b(new_addr);
      fwproc_log(kFwprocLogVerbose, ctx, "[NAPT_ICMP_INNER]: inner packet %s address:%s translated from %s:%u to %s:%u",
                 where, what, a.s, unsigned(old_val), b.s, unsigned(new_val));
    }
  } else {
    ick = cksum_update16(ick, old_val, new_val);
    if (ctx->log_threshold == 0)
      fwproc_log(kFwprocLogVerbose, ctx, "[NAPT_ICMP_INNERP]: inner packet %s %s translated from %u to %u", where, what,
                 unsigned(old_val), unsigned(new_val));
  }
  wire::store_be16(icmp + 2, ick);
  wire::store_be16(q + vat, new_val);
  // An inner selector that is already filled in must follow the quoted packet, or later users of
  // it would see the untranslated endpoint. An echo identifier goes into both port words.
  if (pkt_selector* inner = ctx->inner; inner && inner->remote_port != 0) {
    inner->local_addr = new_addr;
    set_low16(&inner->local_port, new_val);
    if (qicmp) set_low16(&inner->remote_port, new_val);
  }
  pkt_selector* sel = ctx->selector;
  if (!in && !set_outer) return FWPROC_NEXT;
  // An incoming error gets a new destination only when it was sent to the same address that the
  // quoted packet had as its source.
  if (in && sel->local_addr != old_addr) return FWPROC_NEXT;
  if (sel->local_addr == new_addr) return FWPROC_NEXT;
  if (!nat_set_frag_addrs(d, ip, be_addr(new_addr))) return fail(ctx, kFail);
  if (ctx->log_threshold == 0) {
    const nat_addr_text a(sel->local_addr), b(new_addr);
    fwproc_log(kFwprocLogVerbose, ctx, "[NAT_ICMP_OUTER]: outer packet %s address translated from %s to %s",
               in ? "dst" : "src", a.s, b.s);
  }
  // Set after the log call, which still needs the previous address.
  sel->local_addr = new_addr;
  return FWPROC_NEXT;
}

// Leaves the addresses alone, so neither the IP header nor a partial checksum changes. The
// selector is updated before the fragment test, so later fragments also carry the translated port
// there although their bytes stay untouched.
uint32_t _napt_translate_tcp_udp_port(uint16_t port_delta, fwproc_ctx* ctx) {
  static const char kFail[] = "_napt_translate_tcp_udp_port(): failed to transform packet";
  pkt_desc* d = ctx->packet;
  const bool in = incoming(d);
  pkt_selector* sel = ctx->selector;
  const uint16_t old_sel_port = low16(sel->local_port);
  const uint16_t new_sel_port = uint16_t(in ? old_sel_port - port_delta : old_sel_port + port_delta);
  set_low16(&sel->local_port, new_sel_port);
  uint8_t* ip = first_header(d);
  if (ip && later_fragment(ip)) return FWPROC_NEXT;
  if (!ip) return fail(ctx, "_napt_translate_tcp_udp_port(): failed to make packet header writable");
  const uint32_t hl = header_len(ip);
  const bool partial = l4_partial(d);
  const uint32_t port_at = in ? 2 : 0;
  uint16_t old_port, new_port;
  if (uint8_t(sel->local_port >> 24) != kUdp) {
    ip = contiguous(d, hl + 18);
    if (!ip) return fail(ctx, kFail);
    uint8_t* tcp = ip + hl;
    old_port = old_sel_port;
    new_port = new_sel_port;
    if (!partial) wire::store_be16(tcp + 16, cksum_update16(wire::load_be16(tcp + 16), old_port, new_port));
    wire::store_be16(tcp + port_at, new_port);
  } else {
    ip = contiguous(d, hl + 8);
    if (!ip) return fail(ctx, kFail);
    uint8_t* udp = ip + hl;
    old_port = wire::load_be16(udp + port_at);
    new_port = uint16_t(in ? old_port - port_delta : old_port + port_delta);
    // A UDP checksum of 0 means none was sent and stays 0. A partial one holds no port, so it
    // needs no repair either.
    if (const uint16_t ck = wire::load_be16(udp + 6); !partial && ck != 0) {
      const uint16_t v = cksum_update16(ck, old_port, new_port);
      wire::store_be16(udp + 6, v == 0 ? 0xFFFF : v);
    }
    wire::store_be16(udp + port_at, new_port);
  }
  if (ctx->log_threshold == 0)
    fwproc_log(kFwprocLogVerbose, ctx, "[NAPTP]: packet %s port translated from %u to %u", in ? "dst" : "src",
               unsigned(old_port), unsigned(new_port));
  return FWPROC_NEXT;
}

bool nat_icmp_error_inner(fwproc_ctx* ctx, pkt_selector* inner) {
  const uint32_t word = ctx->selector->local_port;
  // For ICMP the byte below the protocol is the type: a word starting 0x0103 is ICMP type 3. A
  // packet rejected here leaves `inner` untouched, while a later false leaves it reset or partly
  // filled.
  if (uint8_t(word >> 24) != kIcmp || !is_icmp_error(uint8_t(word >> 16))) return false;
  *inner = pkt_selector{};
  return quoted_local_selector(ctx->packet, inner) && inner->remote_port != 0;
}

bool nat_parse_flag(const char* value, bool def, bool* out) {
  if (!value) {
    *out = def;
    return true;
  }
  // Only the first character is examined; what follows it is left to the caller. `out` is not
  // written when the value is refused.
  if (*value != '0' && *value != '1') return false;
  *out = *value == '1';
  return true;
}

}  // namespace sievedrv_mod
