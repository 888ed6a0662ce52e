// icmp and icmp_echo: admit ICMP by addresses, type and code, or echo exchanges by the direction of their
// request; icmp may open a reply filter for the exchange.
#include <iterator>
#include <new>

#include "fwproc/classes.h"
#include "fwproc/legacy_common.h"
#include "fwproc/legacy_texts.h"

namespace sievedrv_mod {

namespace {

// At load time each create function turns option text into an IcmpStatic and picks the entry whose
// run function later receives that instance with a packet. ICMP has no ports, so the port words of
// the address ranges carry protocol, type and code, and legacy_in_ranges gets them together with
// the addresses. The run functions only read the instance: what one of them does depends on the
// entry chosen at load, the packet's direction and the ranges. A packet that fails a direction,
// echo or range test ends in legacy_unmatched rather than in a drop.
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr int kOut = 1, kIn = 2, kBoth = 3;

// Shared by both classes. The last two fields matter only to run_icmp_next; create_icmp_echo
// leaves them zero.
struct IcmpStatic {
  fwproc_instance base;
  legacy_range_pair ranges;
  uint16_t session_timeout;
  uint16_t accept_echo_reply;
};

// The port word holds the protocol in its top byte, then the type, then the code: an echo request
// with code 0 starts 0x010800, so shifting right by 16 and keeping the low byte gives 8.
uint8_t type_of(const pkt_selector* s) { return uint8_t(s->local_port >> 16); }
bool is_icmp(const pkt_selector* s) { return (s->local_port >> 24) == kProtoIcmp; }

// Declared ahead because run_icmp_next takes its address before the definition further down.
extern const fwproc_entry kIcmpTrack;

template <int Dir>
uint32_t run_icmp_next(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const bool inbound = fwproc_incoming(ctx);
  // An out-only entry (Dir 1) seeing an inbound packet compares true with false and leaves it
  // unmatched; kBoth skips the test.
  if (Dir != kBoth && inbound != (Dir == kIn)) return legacy_unmatched(ctx);
  const auto* st = static_cast<const IcmpStatic*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!legacy_in_ranges(st->ranges, sel, inbound)) return legacy_unmatched(ctx);
  // Despite the option's name, no type is checked here: a matching ICMP packet of any type asks
  // for the reply filter, unless it is an ICMP error. The protocol is read from the packet's own
  // selector, not from the one used for matching.
  if (st->accept_echo_reply && is_icmp(ctx->selector) && !legacy_is_icmp_error(ctx)) {
    fwproc_dynfilter_request* made = nullptr;
    // Only FWPROC_ERROR stops the packet; after any other result it still counts as matched.
    if (legacy_reply_request(ctx, &kIcmpTrack, st->session_timeout, &made) == FWPROC_ERROR) return FWPROC_ERROR;
  }
  return legacy_matched(ctx);
}

// There is one drop entry for both directions; the direction only tells legacy_in_ranges how to
// apply the source and destination ranges.
uint32_t run_icmp_drop(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const IcmpStatic*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  return legacy_in_ranges(st->ranges, sel, fwproc_incoming(ctx)) ? FWPROC_DROP : legacy_unmatched(ctx);
}

// Which echo packets an icmp_echo entry looks at: both kinds in both directions, or the two halves of exchanges
// opened from outside (in) or from inside (out).
template <int Dir>
bool echo_considered(const fwproc_ctx* ctx) {
  const pkt_selector* s = ctx->selector;
  if (!is_icmp(s)) return false;
  const uint8_t type = type_of(s);
  if (type != kEchoReply && type != kEchoRequest) return false;
  if constexpr (Dir == kBoth) {
    return true;
  } else {
    const bool inbound = fwproc_incoming(ctx);
    // For Dir == kIn, an inbound packet must be a request (8) and an outbound one a reply (0). For
    // kOut the comparison flips: outbound gives false == false, so a request is expected, and
    // inbound a reply.
    const uint8_t request_side = (Dir == kIn) == inbound ? kEchoRequest : kEchoReply;
    return type == request_side;
  }
}

template <int Dir>
uint32_t run_icmp_echo(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  if (!echo_considered<Dir>(ctx)) return legacy_unmatched(ctx);
  const auto* st = static_cast<const IcmpStatic*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  return legacy_in_ranges(st->ranges, sel, fwproc_incoming(ctx)) ? legacy_matched(ctx) : legacy_unmatched(ctx);
}

const fwproc_entry kIcmpTrack{legacy_track_run, legacy_release, nullptr, "icmp:track_ip", 0x100};
const fwproc_entry kIcmpDrop{run_icmp_drop, legacy_release, nullptr, "icmp:drop", 0x0};
// [match_only - 1]
const fwproc_entry kIcmpNext[3] = {
    {run_icmp_next<kOut>, legacy_release, nullptr, "icmp:next_out", 0x39},
    {run_icmp_next<kIn>, legacy_release, nullptr, "icmp:next_in", 0x39},
    {run_icmp_next<kBoth>, legacy_release, nullptr, "icmp:next", 0x39},
};
// Same order as kIcmpNext, since create_icmp_echo also indexes with direction - 1: 1 is out, 2 is
// in, 3 is both.
const fwproc_entry kIcmpEcho[3] = {
    {run_icmp_echo<kOut>, legacy_release, nullptr, "icmp_echo:out", 0x39},
    {run_icmp_echo<kIn>, legacy_release, nullptr, "icmp_echo:in", 0x39},
    {run_icmp_echo<kBoth>, legacy_release, nullptr, "icmp_echo", 0x39},
};

// All four port words: protocol 1 with every type, code and identifier.
void icmp_words(legacy_range_pair* r) {
  for (sel_range* s : {&r->dst, &r->src}) {
    s->lo_port = kProtoIcmp << 24;
    s->hi_port = kProtoIcmp << 24 | 0xFFFFFFu;
  }
}

// One byte (shift 16 for the type, 8 for the code) of all four port words set to `v`.
void set_byte(legacy_range_pair* r, int shift, uint8_t v) {
  // Low and high bounds get the same byte, which narrows the full range. With type 8,
  // 0x01000000..0x01FFFFFF becomes 0x01080000..0x0108FFFF; code 0 then makes it
  // 0x01080000..0x010800FF.
  const uint32_t mask = ~(0xFFu << shift);
  for (sel_range* s : {&r->dst, &r->src}) {
    s->lo_port = (s->lo_port & mask) | uint32_t(v) << shift;
    s->hi_port = (s->hi_port & mask) | uint32_t(v) << shift;
  }
}

fwproc_instance* create_icmp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"pass"},    {"match_only"},        {"ip_src1"},         {"ip_src2"},   {"ip_dst1"},
                       {"ip_dst2"}, {"accept_echo_reply"}, {"session_timeout"}, {"icmp_type"}, {"icmp_code"}};
  char err[kSelErrorSize];
  int pass = 1, direction = kBoth, accept = 0;
  uint16_t timeout = 10;
  legacy_range_pair ranges;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = legacy_parse_bool(t[0].value, "pass", 1, &pass, err);
  if (!error) error = fw_parse_match_only(t[1].value, &direction);
  if (!error) {
    legacy_range_values v;
    v.ip_src1 = t[2].value, v.ip_src2 = t[3].value, v.ip_dst1 = t[4].value, v.ip_dst2 = t[5].value;
    error = legacy_parse_ranges(v, &ranges);
  }
  // The reply options are parsed only for a passing filter, so with pass off their values are
  // neither checked nor used.
  if (!error && pass) error = legacy_parse_bool(t[6].value, "accept_echo_reply", 0, &accept, err);
  if (!error && pass && t[7].value && !fwproc_parse_port(t[7].value, &timeout))
    error = "failed to parse session_timeout value";
  if (!error) {
    // This overwrites all four port words, so it has to come after legacy_parse_ranges and before
    // set_byte, whose type and code it would otherwise erase.
    icmp_words(&ranges);
    uint8_t v = 0;
    if (t[8].value && !fwproc_parse_u8(t[8].value, &v)) error = "failed to parse icmp_type value";
    // The type is stored before v is reused for the code. An absent option leaves its byte
    // spanning 0 to 255.
    if (!error && t[8].value) set_byte(&ranges, 16, v);
    if (!error && t[9].value && !fwproc_parse_u8(t[9].value, &v)) error = "failed to parse icmp_code value";
    if (!error && t[9].value) set_byte(&ranges, 8, v);
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_ICMP_BAD_PARAMS, error, options);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(IcmpStatic));
  if (!mem) return nullptr;
  auto* p = new (mem) IcmpStatic{};
  p->base.entry = pass ? &kIcmpNext[direction - 1] : &kIcmpDrop;
  p->ranges = ranges;
  p->session_timeout = timeout;
  p->accept_echo_reply = accept ? 1 : 0;
  return &p->base;
}

fwproc_instance* create_icmp_echo(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"match_only"}, {"ip_src"}, {"ip_dst"}};
  char err[kSelErrorSize];
  int direction = kBoth;
  legacy_range_pair ranges;
  // Filling the port words first is fine here: the parsers below are handed only the address
  // fields.
  icmp_words(&ranges);
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = fw_parse_match_only(t[0].value, &direction);
  if (!error && t[1].value) {
    const char* cur = t[1].value;
    error = sel_parse_addr_opt(&cur, true, &ranges.src.lo_addr, &ranges.src.hi_addr, err);
  }
  if (!error && t[2].value) {
    const char* cur = t[2].value;
    error = sel_parse_addr_opt(&cur, false, &ranges.dst.lo_addr, &ranges.dst.hi_addr, err);
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_ICMP_ECHO_BAD_PARAMS, error, options);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(IcmpStatic));
  if (!mem) {
    fwproc_load_log(kFwprocLogError, ctx, "memory allocation failed");
    return nullptr;
  }
  auto* p = new (mem) IcmpStatic{};
  p->base.entry = &kIcmpEcho[direction - 1];
  p->ranges = ranges;
  return &p->base;
}

}  // namespace

const fwproc_class fwc_icmp{"icmp", FWPROC_ICMP_HELP, create_icmp, nullptr, nullptr, nullptr};
const fwproc_class fwc_icmp_echo{"icmp_echo", FWPROC_ICMP_ECHO_HELP, create_icmp_echo, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
