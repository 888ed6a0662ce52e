// basic_natr: publishes an inside address and port under the filter's public one (or shifts addresses as
// basic_nat does when no port is given).
#include <cstdint>
#include <new>

#include "fwproc/action_common.h"
#include "fwproc/classes.h"
#include "fwproc/nat_translate.h"

namespace sievedrv_mod {

namespace {

constexpr char kHelp[] =
    "if translated_port is not specified or it is zero, then act like a basic_nat;\n"
    "else if translated_ip is specified and it is non-zero, then translate destination IP-address of input packet to "
    "translated_ip,\n"
    "also translate destination port to translated_port;\n"
    "translate back IP-address/port of output reply packet;\n"
    "if arp_reply is 1 and translated_ip is specified and it is non-zero, then add translated_ip to global list of "
    "'local' IP-addresses - the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "parameters:\n"
    "translated_ip=0.0.0.0\n"
    "translated_port=0\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n";

constexpr char kBadParams[] =
    "bad params (%s): \"%s\", correct format:\ntranslated_ip=0.0.0.0\ntranslated_port=0\nicmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n";
constexpr char kBadPortSelector[] =
    "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one IP-address and "
    "TCP/UDP port";
constexpr char kBadBaseSelector[] = "bad filter selector: minimal local ip address is 0.0.0.0";

// Static argument for rules that change both address and port. The deltas are public minus inside,
// the amount to add to the source of an outgoing reply. base stays first because the run functions
// cast the instance pointer back to this type.
struct Natr {
  fwproc_instance base;
  uint32_t addr_delta;
  uint16_t port_delta;
};

// Static argument for rules without translated_ip: the address stays as it is and only the port is
// changed.
struct NatrPort {
  fwproc_instance base;
  uint16_t port_delta;
};

// An ICMP error is translated by its quoted packet: the one the dispatcher decoded, else decoded here, so that it
// is never rewritten as if it were a TCP or UDP packet.
uint32_t by_quoted(fwproc_ctx* ctx, uint32_t addr_delta, uint16_t port_delta, uint32_t set_outer, bool* done) {
  *done = true;
  if (ctx->inner) return _napt_translate_icmp_unreach(addr_delta, port_delta, ctx, set_outer);
  pkt_selector quoted;
  // Not an ICMP error: done tells the caller to translate the packet as ordinary TCP or UDP, and
  // the returned value is then ignored.
  if (!nat_icmp_error_inner(ctx, &quoted)) {
    *done = false;
    return FWPROC_NEXT;
  }
  // The pointer refers to a local variable, so it is cleared again before the return.
  ctx->inner = &quoted;
  const uint32_t v = _napt_translate_icmp_unreach(addr_delta, port_delta, ctx, set_outer);
  ctx->inner = nullptr;
  return v;
}

uint32_t run_natr(const Natr* p, fwproc_ctx* ctx, uint32_t set_outer) {
  bool done = false;
  const uint32_t v = by_quoted(ctx, p->addr_delta, p->port_delta, set_outer, &done);
  return done ? v : _napt_translate_tcp_udp(p->addr_delta, p->port_delta, ctx);
}
// The address delta of 0 leaves addresses in the quoted packet unchanged, matching the port-only
// translation of ordinary packets.
uint32_t run_port(const NatrPort* p, fwproc_ctx* ctx, uint32_t set_outer) {
  bool done = false;
  const uint32_t v = by_quoted(ctx, 0, p->port_delta, set_outer, &done);
  return done ? v : _napt_translate_tcp_udp_port(p->port_delta, ctx);
}

// The set_outer option is settled at load time by choosing one of these functions through its
// entry, so the instances need no field for it.
uint32_t natr_plain(void* i, fwproc_ctx* c, fwproc_block* const*) { return run_natr(static_cast<Natr*>(i), c, 0); }
uint32_t natr_outer(void* i, fwproc_ctx* c, fwproc_block* const*) { return run_natr(static_cast<Natr*>(i), c, 1); }
uint32_t port_plain(void* i, fwproc_ctx* c, fwproc_block* const*) { return run_port(static_cast<NatrPort*>(i), c, 0); }
uint32_t port_outer(void* i, fwproc_ctx* c, fwproc_block* const*) { return run_port(static_cast<NatrPort*>(i), c, 1); }
void release(void* instance) { fwproc_free_arg(instance); }

const fwproc_entry kNatr{natr_plain, release, nullptr, "basic_natr", 0xD4};
const fwproc_entry kNatrOuter{natr_outer, release, nullptr, "basic_natr_icmp_unreach_set_outer_src", 0xD4};
const fwproc_entry kPort{port_plain, release, nullptr, "basic_natr_port_only", 0xD0};
const fwproc_entry kPortOuter{port_outer, release, nullptr, "basic_natr_port_only_icmp_unreach_set_outer_src", 0xD0};

// One local record of one address and one port word of TCP or UDP.
const sel_range* single_endpoint(const RangeSelector& sel) {
  // More than one local record would mean several endpoints, and a single delta can map just one
  // public endpoint to one inside endpoint.
  if (sel.local_count != 1) return nullptr;
  const sel_range& r = sel.ranges[0];
  // The top byte of the port word is the protocol; 6 is TCP and 17 is UDP.
  const uint8_t proto = uint8_t(r.lo_port >> 24);
  if (r.lo_addr != r.hi_addr || r.lo_port != r.hi_port || (proto != 6 && proto != 17)) return nullptr;
  return &r;
}

}  // namespace

// Requires both selectors to name one local endpoint of the same protocol, reports the public one
// from check and changes rewrite to the inside one. Returns 0 after logging, with rewrite and both
// outputs untouched; 1 on success.
int natr_check_selector(fwproc_load_ctx* ctx, RangeSelector* rewrite, const RangeSelector* check,
                        uint32_t translated_ip, uint16_t translated_port, uint32_t* public_addr,
                        uint32_t* public_port) {
  const sel_range* pub = single_endpoint(*check);
  // Casting const away is sound here because the range belongs to rewrite, which the caller passed
  // as modifiable.
  sel_range* out = const_cast<sel_range*>(single_endpoint(*rewrite));
  if (!pub || !out || (pub->lo_port >> 24) != (out->lo_port >> 24)) {
    fwproc_load_log(kFwprocLogError, ctx, "%s", kBadPortSelector);
    return 0;
  }
  *public_addr = pub->lo_addr;
  *public_port = pub->lo_port;
  // A zero translated_ip means that the address is not translated, so the selector keeps its own.
  if (translated_ip) out->lo_addr = out->hi_addr = translated_ip;
  // Replaces the port and keeps the protocol: TCP port 80 is 0x06000050 and becomes 0x06001F90 for
  // port 8080.
  out->lo_port = (out->lo_port & 0xFFFF0000u) | translated_port;
  out->hi_port = (out->hi_port & 0xFFFF0000u) | translated_port;
  return 1;
}

// Picks the smaller port-only argument when translated_ip is zero, else the full one. public_port
// is the whole port word from natr_check_selector.
fwproc_instance* natr_static_arg(fwproc_load_ctx* ctx, uint32_t public_addr, uint32_t translated_ip,
                                 uint32_t public_port, uint16_t translated_port, bool set_outer, bool arp) {
  if (arp && translated_ip) {
    if (!nat_add_arp_range(ctx, translated_ip, translated_ip)) return nullptr;
  }
  // The inner cast drops the protocol bits, and the difference wraps: public 80 and inside 8080
  // give 57536, and 8080 + 57536 = 65616, which is 80 in 16 bits.
  const uint16_t port_delta = uint16_t(uint16_t(public_port) - translated_port);
  if (!translated_ip) {
    void* mem = fwproc_alloc_static_arg(ctx, sizeof(NatrPort));
    if (!mem) return nullptr;
    return &(new (mem) NatrPort{{set_outer ? &kPortOuter : &kPort}, port_delta})->base;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(Natr));
  if (!mem) return nullptr;
  return &(new (mem) Natr{{set_outer ? &kNatrOuter : &kNatr}, public_addr - translated_ip, port_delta})->base;
}

namespace {

// The selectors have the opposite roles from basic_nat: in_sel describes the public side, and
// out_sel is rewritten to the inside addresses that replies come from.
fwproc_instance* create(fwproc_load_ctx* ctx, const char* options, RangeSelector* out_sel, RangeSelector* in_sel) {
  fwproc_option table[] = {{"translated_ip"}, {"translated_port"}, {"icmp_unreach_set_outer_src"}, {"arp_reply"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 4, &at);
  uint32_t ip = 0;
  uint16_t port = 0;
  bool set_outer = true, arp = true;
  if (!error && table[0].value && !nat_value_ends(fwproc_parse_ipv4(table[0].value, &ip)))
    error = "failed to parse translated_ip value";
  if (!error && table[1].value && !nat_value_ends(fwproc_parse_port(table[1].value, &port)))
    error = "failed to parse translated_port value";
  // Either option may be missing or zero, but not both. It follows that ip is non-zero whenever
  // the port == 0 path below is reached.
  if (!error && ip == 0 && port == 0) error = "neither non-zero translated_ip or translated_port is specified";
  if (!error && !nat_parse_flag(table[2].value, true, &set_outer))
    error = "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
  if (!error && !nat_parse_flag(table[3].value, true, &arp))
    error = "failed to parse 'arp_reply' value, expecting 0 or 1";
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, kBadParams, error, options);
    return nullptr;
  }
  if (port != 0) {
    uint32_t public_addr = 0, public_port = 0;
    if (!natr_check_selector(ctx, out_sel, in_sel, ip, port, &public_addr, &public_port)) return nullptr;
    return natr_static_arg(ctx, public_addr, ip, public_port, port, set_outer, arp);
  }
  // Moves out_sel to the inside range. The result is ip minus the lowest public address.
  const uint32_t shift = nat_shift_for_base(ip, *in_sel, *out_sel);
  if (nat_lowest_local(*in_sel) == 0) {
    fwproc_load_log(kFwprocLogError, ctx, "%s", kBadBaseSelector);
    return nullptr;
  }
  // Recovers the lowest public address. With ip 100 and lowest public address 40, shift is 60,
  // public_addr is 40 and the delta passed on is -60 modulo 2^32, which takes an outgoing 100 back
  // to 40.
  const uint32_t public_addr = ip - shift;
  return basic_nat_make(ctx, public_addr - ip, set_outer, arp ? out_sel : nullptr);
}

}  // namespace

const fwproc_class fwc_basic_natr = {"basic_natr", kHelp, create, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
