// generic_ip, ip, generic_udp, udp, generic_tcp and tcp: admit sessions by ranges or pair lists and open a dynamic
// filter for their replies and later packets; the TCP classes follow each connection with the TCP tracker.
#include <cstring>
#include <iterator>
#include <new>

#include "fwproc/classes.h"
#include "fwproc/legacy_common.h"
#include "fwproc/legacy_texts.h"
#include "fwproc/tcp_track.h"

namespace sievedrv_mod {

namespace {

// Opens a filter for replies. run_ip_next ignores this flag for TCP, and the TCP classes do not
// use it.
constexpr uint16_t kAcceptReply = 1;
// Widens the reply filter to any service port; it has no effect without kAcceptReply, since there
// is then no filter to widen.
constexpr uint16_t kAnyPort = 2;

// The instance of every connection class: the range classes use `ranges`, the pair classes the image that follows
// the instance (`bytes` of it); session_timeout and flags serve the IP and UDP classes, timeouts the TCP ones.
struct LegacyConn {
  // Must stay the first member: the create functions return &c->base, and the run functions cast
  // the instance pointer straight back to LegacyConn.
  fwproc_instance base;
  legacy_range_pair ranges;
  // Zero for the range classes, which have no image.
  uint32_t bytes;
  uint16_t session_timeout;
  uint16_t flags;
  tcp_timeouts timeouts;
  // The image starts at the first byte past the struct, in the same allocation, so it exists only
  // when alloc_conn was given a nonzero size.
  const uint8_t* image() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* image() { return reinterpret_cast<uint8_t*>(this + 1); }
};

enum class Form { Ranges, Pairs };
// match_only: 1 outgoing only, 2 incoming only, 3 both.
constexpr int kOut = 1, kIn = 2, kBoth = 3;

// The range form ignores Proto because its port words already carry the protocol bounds. The pair
// form checks Proto first, and 0 skips that check, as the ip class needs.
template <Form F, uint32_t Proto>
bool inside(const LegacyConn* c, const pkt_selector* sel, bool inbound) {
  if constexpr (F == Form::Ranges) {
    return legacy_in_ranges(c->ranges, sel, inbound);
  } else {
    return legacy_in_pairs(c->image(), c->bytes, sel, inbound, Proto);
  }
}

// Settled at compile time for kBoth; otherwise the packet's direction is compared with the one
// direction the entry serves.
template <int Dir>
bool direction_ok(const fwproc_ctx* ctx) {
  if constexpr (Dir == kBoth) {
    return true;
  } else {
    return fwproc_incoming(ctx) == (Dir == kIn);
  }
}

// A packet in the wrong direction counts as a miss, exactly like one outside the selector, so it
// still goes through legacy_unmatched. An ICMP error is judged by the packet it quotes: a
// port-unreachable about a listed UDP session is dropped along with that session's own packets. A
// drop leaves legacy_match untouched.
template <Form F, uint32_t Proto, int Dir>
uint32_t run_drop(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  if (!direction_ok<Dir>(ctx)) return legacy_unmatched(ctx);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  return inside<F, Proto>(static_cast<const LegacyConn*>(instance), sel, fwproc_incoming(ctx)) ? FWPROC_DROP
                                                                                               : legacy_unmatched(ctx);
}

// Declared ahead because the run templates below take the addresses of these entries, which are
// defined after them.
extern const fwproc_entry kIpTrackIp;
extern const fwproc_entry kIpTrackTcp;
extern const fwproc_entry kUdpTrack;
extern const fwproc_entry kTcpTrack;

// Tests direction, then the selector, and only then requests a reply filter. If the filter's
// argument cannot be allocated, the function returns FWPROC_ERROR before legacy_matched, so the
// failed packet is not recorded as a match.
template <Form F, int Dir>
uint32_t run_ip_next(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  if (!direction_ok<Dir>(ctx)) return legacy_unmatched(ctx);
  const auto* c = static_cast<const LegacyConn*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!inside<F, 0>(c, sel, fwproc_incoming(ctx))) return legacy_unmatched(ctx);
  // The protocol is read from the packet's own selector, not from `sel`, which may describe a
  // quoted packet.
  const bool tcp = (ctx->selector->local_port >> 24) == kProtoTcp;
  // A TCP packet requests its filter even with accept_reply=0; other protocols do so only when the
  // flag is set.
  if (!legacy_is_icmp_error(ctx) && (tcp || (c->flags & kAcceptReply))) {
    fwproc_dynfilter_request* made = nullptr;
    if (legacy_reply_request(ctx, tcp ? &kIpTrackTcp : &kIpTrackIp, c->session_timeout, &made) == FWPROC_ERROR)
      return FWPROC_ERROR;
  }
  return legacy_matched(ctx);
}

// The service side of the reply filter takes every port: the remote endpoint's for a request we sent, ours for
// one we received.
void widen_service_ports(fwproc_dynfilter_request* r, bool inbound) {
  // Index 0 is our endpoint and index 1 the remote one, in both views. A request we received
  // therefore widens record 0, and one we sent widens record 1.
  const int side = inbound ? 0 : 1;
  for (sel_range* view : {r->out_view, r->in_view}) {
    // The upper 16 bits stay, so the filter remains bound to its protocol: for UDP port 53,
    // 0x11000035 becomes the range 0x11000000 to 0x1100FFFF.
    view[side].lo_port &= 0xFFFF0000u;
    view[side].hi_port = (view[side].hi_port & 0xFFFF0000u) | 0xFFFFu;
  }
}

// Works like run_ip_next, but the reply filter depends on accept_reply alone and may be widened
// after it is made.
template <Form F, int Dir>
uint32_t run_udp_next(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  if (!direction_ok<Dir>(ctx)) return legacy_unmatched(ctx);
  const auto* c = static_cast<const LegacyConn*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!inside<F, kProtoUdp>(c, sel, fwproc_incoming(ctx))) return legacy_unmatched(ctx);
  if ((c->flags & kAcceptReply) && !legacy_is_icmp_error(ctx)) {
    fwproc_dynfilter_request* made = nullptr;
    if (legacy_reply_request(ctx, &kUdpTrack, c->session_timeout, &made) == FWPROC_ERROR) return FWPROC_ERROR;
    // `made` is null when no request was placed, for instance for a later fragment, so it must be
    // tested before widening. The request can still be edited here because it sits in
    // ctx->requests.
    if (made && (c->flags & kAnyPort)) widen_service_ports(made, fwproc_incoming(ctx));
  }
  return legacy_matched(ctx);
}

// Every matching packet that is not an ICMP error requests a tracked connection, with no option to
// turn this off. An ICMP error gets just the verdict, as it carries no TCP state of its own.
template <Form F, int Dir>
uint32_t run_tcp(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  if (!direction_ok<Dir>(ctx)) return legacy_unmatched(ctx);
  const auto* c = static_cast<const LegacyConn*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!inside<F, kProtoTcp>(c, sel, fwproc_incoming(ctx))) return legacy_unmatched(ctx);
  // The connection keeps the address of c->timeouts rather than a copy, and legacy_tcp_conn_run
  // reads it for each later packet, so this instance has to stay in place while its connections
  // live.
  if (!legacy_is_icmp_error(ctx) && legacy_tcp_conn_request(ctx, &kTcpTrack, &c->timeouts) == FWPROC_ERROR)
    return FWPROC_ERROR;
  return legacy_matched(ctx);
}

// The two IP track entries share their run and release functions; run_ip_next chooses between them
// by protocol, and they differ in name and flags.
const fwproc_entry kIpTrackIp{legacy_track_run, legacy_release, nullptr, "generic_ip:track_ip", 0x0};
const fwproc_entry kIpTrackTcp{legacy_track_run, legacy_release, nullptr, "generic_ip:track_tcp", 0x31};
const fwproc_entry kUdpTrack{legacy_track_run, legacy_release, nullptr, "generic_udp:track", 0x0};
// Needs its own release function because its argument holds a tcp_track that must be destroyed;
// the other track arguments are simply freed.
const fwproc_entry kTcpTrack{legacy_tcp_conn_run, legacy_tcp_conn_release, nullptr, "tcp:track", 0x31};

constexpr Form R = Form::Ranges;
constexpr Form P = Form::Pairs;

// Flag bit 0x08 is kLegacyFullSelector. The UDP and TCP drop entries set it because their
// selectors compare ports; the IP drop entries leave it clear, and their options name no ports.
const fwproc_entry kGenericIpDrop{run_drop<R, 0, kBoth>, legacy_release, nullptr, "generic_ip:drop", 0x0};
const fwproc_entry kGenericIpNext{run_ip_next<R, kBoth>, legacy_release, nullptr, "generic_ip:next", 0x39};
const fwproc_entry kGenericUdpDrop{run_drop<R, kProtoUdp, kBoth>, legacy_release, nullptr, "generic_udp:drop", 0x8};
const fwproc_entry kGenericUdpNext{run_udp_next<R, kBoth>, legacy_release, nullptr, "generic_udp:next", 0x8};
const fwproc_entry kGenericTcpDrop{run_drop<R, kProtoTcp, kBoth>, legacy_release, nullptr, "generic_tcp:drop", 0x8};
const fwproc_entry kGenericTcp{run_tcp<R, kBoth>, legacy_release, nullptr, "generic_tcp", 0x39};

// [match_only - 1]
const fwproc_entry kIpDrop[3] = {
    {run_drop<P, 0, kOut>, legacy_release, nullptr, "generic_ip_ex:drop_out", 0x0},
    {run_drop<P, 0, kIn>, legacy_release, nullptr, "generic_ip_ex:drop_in", 0x0},
    {run_drop<P, 0, kBoth>, legacy_release, nullptr, "generic_ip_ex:drop", 0x0},
};
// Rows in this and the other three-row tables must stay in the order out, in, both, since
// match_only is used directly as the index: match_only=2 picks row 1, the incoming entry.
const fwproc_entry kIpNext[3] = {
    {run_ip_next<P, kOut>, legacy_release, nullptr, "ip:next_out", 0x39},
    {run_ip_next<P, kIn>, legacy_release, nullptr, "ip:next_in", 0x39},
    {run_ip_next<P, kBoth>, legacy_release, nullptr, "ip:next", 0x39},
};
const fwproc_entry kUdpDrop[3] = {
    {run_drop<P, kProtoUdp, kOut>, legacy_release, nullptr, "generic_udp_ex:drop_out", 0x8},
    {run_drop<P, kProtoUdp, kIn>, legacy_release, nullptr, "generic_udp_ex:drop_in", 0x8},
    {run_drop<P, kProtoUdp, kBoth>, legacy_release, nullptr, "generic_udp_ex:drop", 0x8},
};
const fwproc_entry kUdpNext[3] = {
    {run_udp_next<P, kOut>, legacy_release, nullptr, "udp:next_out", 0x8},
    {run_udp_next<P, kIn>, legacy_release, nullptr, "udp:next_in", 0x8},
    {run_udp_next<P, kBoth>, legacy_release, nullptr, "udp:next", 0x8},
};
const fwproc_entry kTcpDrop[3] = {
    {run_drop<P, kProtoTcp, kOut>, legacy_release, nullptr, "generic_tcp_ex:drop_out", 0x8},
    {run_drop<P, kProtoTcp, kIn>, legacy_release, nullptr, "generic_tcp_ex:drop_in", 0x8},
    {run_drop<P, kProtoTcp, kBoth>, legacy_release, nullptr, "generic_tcp_ex:drop", 0x8},
};
const fwproc_entry kTcpEntries[3] = {
    {run_tcp<P, kOut>, legacy_release, nullptr, "tcp:out", 0x39},
    {run_tcp<P, kIn>, legacy_release, nullptr, "tcp:in", 0x39},
    {run_tcp<P, kBoth>, legacy_release, nullptr, "tcp", 0x39},
};

// Allocates the instance and its image as one block, so one release frees both. The struct is
// initialized here, but the image bytes are not: a pair class must call fill_pairs before handing
// the instance out. Null means the allocation failed.
LegacyConn* alloc_conn(fwproc_load_ctx* ctx, size_t image_bytes) {
  void* mem = fwproc_alloc_static_arg(ctx, uint32_t(sizeof(LegacyConn) + image_bytes));
  if (!mem) return nullptr;
  auto* c = new (mem) LegacyConn{};
  c->bytes = uint32_t(image_bytes);
  return c;
}

// The ranges of generic_udp and generic_tcp admit exactly their protocol.
legacy_range_pair protocol_ranges(uint32_t protocol) {
  // Addresses keep their widest bounds and just the port words narrow: for UDP (17) both records
  // run from 0x11000000 to 0x1100FFFF. Narrowing both keeps the test the same in either direction.
  legacy_range_pair r;
  for (sel_range* s : {&r.dst, &r.src}) {
    s->lo_port = protocol << 24;
    s->hi_port = protocol << 24 | 0xFFFFu;
  }
  return r;
}

// ---- generic_ip, generic_udp, generic_tcp ----

fwproc_instance* create_generic_ip(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  // The rows are read by position below, so a new or moved option means renumbering every t[n] in
  // this function.
  fwproc_option t[] = {{"pass"}, {"ip_src1"}, {"ip_src2"},      {"ip_dst1"},        {"ip_dst2"},
                       {"p1"},   {"p2"},      {"accept_reply"}, {"session_timeout"}};
  char err[kSelErrorSize];
  int pass = 1, accept = 1;
  uint16_t timeout = 120;
  legacy_range_pair ranges;
  // Each step runs only while `error` is null, so the first failure is the one reported. The text
  // may lie in the local `err`, which is why it is logged before returning.
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = legacy_parse_bool(t[0].value, "pass", 1, &pass, err);
  if (!error) {
    legacy_range_values v;
    v.ip_src1 = t[1].value, v.ip_src2 = t[2].value, v.ip_dst1 = t[3].value, v.ip_dst2 = t[4].value;
    v.p1 = t[5].value, v.p2 = t[6].value;
    error = legacy_parse_ranges(v, &ranges);
  }
  // With pass=0 the reply options are split but not parsed, so a bad session_timeout value in a
  // drop rule is not an error.
  if (!error && pass) error = legacy_parse_bool(t[7].value, "accept_reply", 1, &accept, err);
  if (!error && pass) error = legacy_parse_timeout(t[8].value, &timeout);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_GENERIC_IP_BAD_PARAMS, error, options);
    return nullptr;
  }
  // Allocation waits until every option has parsed, so the error path above has nothing to free.
  LegacyConn* c = alloc_conn(ctx, 0);
  if (!c) return nullptr;
  c->base.entry = pass ? &kGenericIpNext : &kGenericIpDrop;
  c->ranges = ranges;
  c->session_timeout = timeout;
  c->flags = accept ? kAcceptReply : 0;
  return &c->base;
}

// generic_udp and generic_tcp share their range options (the first eight rows) and `pass` (the ninth).
const char* parse_port_class_ranges(const fwproc_option* t, uint32_t protocol, legacy_range_pair* ranges) {
  *ranges = protocol_ranges(protocol);
  // p1 and p2 stay null, so legacy_parse_ranges writes back the protocol byte set by
  // protocol_ranges and the options cannot change it.
  legacy_range_values v;
  v.ip_src1 = t[0].value, v.ip_src2 = t[1].value, v.ip_dst1 = t[2].value, v.ip_dst2 = t[3].value;
  v.port_src1 = t[4].value, v.port_src2 = t[5].value, v.port_dst1 = t[6].value, v.port_dst2 = t[7].value;
  return legacy_parse_ranges(v, ranges);
}

// Same sequence as create_generic_ip, with port ranges and reply_from_any_port added. Both reply
// flags default to on, so a rule without options accepts replies from any service port for 120
// seconds.
fwproc_instance* create_generic_udp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {
      {"ip_src1"},   {"ip_src2"},   {"ip_dst1"}, {"ip_dst2"},      {"port_src1"},           {"port_src2"},
      {"port_dst1"}, {"port_dst2"}, {"pass"},    {"accept_reply"}, {"reply_from_any_port"}, {"session_timeout"}};
  char err[kSelErrorSize];
  int pass = 1, accept = 1, any_port = 1;
  uint16_t timeout = 120;
  legacy_range_pair ranges;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = legacy_parse_bool(t[8].value, "pass", 1, &pass, err);
  if (!error) error = parse_port_class_ranges(t, kProtoUdp, &ranges);
  if (!error && pass) error = legacy_parse_bool(t[9].value, "accept_reply", 1, &accept, err);
  if (!error && pass) error = legacy_parse_bool(t[10].value, "reply_from_any_port", 1, &any_port, err);
  if (!error && pass) error = legacy_parse_timeout(t[11].value, &timeout);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_GENERIC_UDP_BAD_PARAMS, error, options);
    return nullptr;
  }
  LegacyConn* c = alloc_conn(ctx, 0);
  if (!c) return nullptr;
  c->base.entry = pass ? &kGenericUdpNext : &kGenericUdpDrop;
  c->ranges = ranges;
  c->session_timeout = timeout;
  c->flags = uint16_t((accept ? kAcceptReply : 0) | (any_port ? kAnyPort : 0));
  return &c->base;
}

// `t` points at the first of eight consecutive timeout rows, so both TCP option tables must list
// them in this order.
tcp_timeout_values timeout_values(const fwproc_option* t) {
  tcp_timeout_values v;
  v.estab_t = t[0].value, v.syn_sent_t = t[1].value, v.syn_rcvd_t = t[2].value, v.fin_wait_t = t[3].value;
  v.time_wait_t = t[4].value, v.closing_t = t[5].value, v.close_wait_t = t[6].value, v.last_ack_t = t[7].value;
  return v;
}

fwproc_instance* create_generic_tcp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"ip_src1"},    {"ip_src2"},     {"ip_dst1"},   {"ip_dst2"},      {"port_src1"},  {"port_src2"},
                       {"port_dst1"},  {"port_dst2"},   {"pass"},      {"estab_t"},      {"syn_sent_t"}, {"syn_rcvd_t"},
                       {"fin_wait_t"}, {"time_wait_t"}, {"closing_t"}, {"close_wait_t"}, {"last_ack_t"}};
  char err[kSelErrorSize];
  int pass = 1;
  legacy_range_pair ranges;
  tcp_timeouts timeouts;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = legacy_parse_bool(t[8].value, "pass", 1, &pass, err);
  if (!error) error = parse_port_class_ranges(t, kProtoTcp, &ranges);
  // The timeout rows start right after `pass`, at index 9. For a drop rule they are not parsed, as
  // no connection is tracked.
  if (!error && pass) error = fw_parse_tcp_timeouts(timeout_values(t + 9), &timeouts);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_GENERIC_TCP_BAD_PARAMS, error, options);
    return nullptr;
  }
  LegacyConn* c = alloc_conn(ctx, 0);
  if (!c) return nullptr;
  c->base.entry = pass ? &kGenericTcp : &kGenericTcpDrop;
  c->ranges = ranges;
  // Copied into the instance because the tracked connections point at this member, and the local
  // goes away on return.
  c->timeouts = timeouts;
  return &c->base;
}

// ---- ip, udp, tcp ----

// The pair list of `value` (null: one pair of every address, and for a protocol every port of it) into the
// instance's image.
void fill_pairs(LegacyConn* c, const char* value, uint32_t protocol) {
  // This is the second pass over the text. It reports no errors and relies on parse_pairs having
  // accepted the same value for the same protocol, and on the image having been sized from those
  // counts.
  if (value) {
    if (protocol)
      sel_fill_port_pairs(value, c->image(), protocol);
    else
      sel_fill_ip_pairs(value, c->image());
    return;
  }
  // With no list the image is built by hand: an 8-byte header, then one pair of two identical
  // records. Its 8 + 2 * sizeof(sel_range) bytes must fit the size computed for the {1, 1, 1}
  // counts that parse_pairs returns in this case.
  const uint32_t header[2] = {1, 2};
  sel_range any = kSelRangeAny;
  // Protocol 0 keeps the widest port words; for TCP (6) they become 0x06000000 to 0x0600FFFF.
  if (protocol) {
    any.lo_port = protocol << 24;
    any.hi_port = protocol << 24 | 0xFFFFu;
  }
  std::memcpy(c->image(), header, 8);
  std::memcpy(c->image() + 8, &any, sizeof any);
  std::memcpy(c->image() + 8 + sizeof any, &any, sizeof any);
}

// The first pass checks the list and counts what its image needs, without writing any of it. An
// absent list is valid and takes the counts of the single catch-all pair.
const char* parse_pairs(const char* value, uint32_t protocol, sel_pair_counts* counts, char* err) {
  *counts = sel_pair_counts{1, 1, 1};
  if (!value) return nullptr;
  *counts = sel_pair_counts{};
  return protocol ? sel_parse_port_pairs(value, protocol == kProtoTcp ? 1 : 0, counts, err)
                  : sel_parse_ip_pairs(value, counts, err);
}

// Handles the list in a fixed order: parse_pairs validates and counts, alloc_conn reserves the
// image, fill_pairs writes it. The value must be the same in both passes, or the image could be
// too small for what is written.
fwproc_instance* create_ip(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"ip"}, {"match_only"}, {"pass"}, {"accept_reply"}, {"session_timeout"}};
  char err[kSelErrorSize];
  int direction = kBoth, pass = 1, accept = 1;
  uint16_t timeout = 120;
  sel_pair_counts counts;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = fw_parse_match_only(t[1].value, &direction);
  if (!error) error = legacy_parse_bool(t[2].value, "pass", 1, &pass, err);
  // Parsed whatever `pass` is, since a drop rule needs its list as much as a pass rule does.
  if (!error) error = parse_pairs(t[0].value, 0, &counts, err);
  if (!error && pass) error = legacy_parse_bool(t[3].value, "accept_reply", 1, &accept, err);
  if (!error && pass) error = legacy_parse_timeout(t[4].value, &timeout);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_IP_BAD_PARAMS, error, options);
    return nullptr;
  }
  LegacyConn* c = alloc_conn(ctx, sel_pairs_image_size(counts));
  if (!c) return nullptr;
  fill_pairs(c, t[0].value, 0);
  // `direction` starts as 3, so an absent match_only that leaves it there selects the last row,
  // which serves both directions.
  c->base.entry = pass ? &kIpNext[direction - 1] : &kIpDrop[direction - 1];
  c->session_timeout = timeout;
  c->flags = accept ? kAcceptReply : 0;
  return &c->base;
}

fwproc_instance* create_udp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"udp"},          {"match_only"},          {"pass"},
                       {"accept_reply"}, {"reply_from_any_port"}, {"session_timeout"}};
  char err[kSelErrorSize];
  int direction = kBoth, pass = 1, accept = 1, any_port = 1;
  uint16_t timeout = 120;
  sel_pair_counts counts;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = fw_parse_match_only(t[1].value, &direction);
  if (!error) error = legacy_parse_bool(t[2].value, "pass", 1, &pass, err);
  if (!error) error = parse_pairs(t[0].value, kProtoUdp, &counts, err);
  if (!error && pass) error = legacy_parse_bool(t[3].value, "accept_reply", 1, &accept, err);
  if (!error && pass) error = legacy_parse_bool(t[4].value, "reply_from_any_port", 1, &any_port, err);
  if (!error && pass) error = legacy_parse_timeout(t[5].value, &timeout);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_UDP_BAD_PARAMS, error, options);
    return nullptr;
  }
  LegacyConn* c = alloc_conn(ctx, sel_pairs_image_size(counts));
  if (!c) return nullptr;
  // The protocol must be the one given to parse_pairs above, because it selects both the list
  // parser and the fill routine.
  fill_pairs(c, t[0].value, kProtoUdp);
  c->base.entry = pass ? &kUdpNext[direction - 1] : &kUdpDrop[direction - 1];
  c->session_timeout = timeout;
  // Stored for drop rules too, though run_drop does not read the flags.
  c->flags = uint16_t((accept ? kAcceptReply : 0) | (any_port ? kAnyPort : 0));
  return &c->base;
}

fwproc_instance* create_tcp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"tcp"},        {"match_only"},  {"pass"},      {"estab_t"},      {"syn_sent_t"}, {"syn_rcvd_t"},
                       {"fin_wait_t"}, {"time_wait_t"}, {"closing_t"}, {"close_wait_t"}, {"last_ack_t"}};
  char err[kSelErrorSize];
  int direction = kBoth, pass = 1;
  sel_pair_counts counts;
  tcp_timeouts timeouts;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = fw_parse_match_only(t[1].value, &direction);
  if (!error) error = legacy_parse_bool(t[2].value, "pass", 1, &pass, err);
  if (!error) error = parse_pairs(t[0].value, kProtoTcp, &counts, err);
  // In this table the timeout rows begin at index 3, after tcp, match_only and pass.
  if (!error && pass) error = fw_parse_tcp_timeouts(timeout_values(t + 3), &timeouts);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_TCP_BAD_PARAMS, error, options);
    return nullptr;
  }
  LegacyConn* c = alloc_conn(ctx, sel_pairs_image_size(counts));
  if (!c) return nullptr;
  fill_pairs(c, t[0].value, kProtoTcp);
  // One entry both admits and tracks, so pass=1 selects from kTcpEntries; pass=0 selects an entry
  // that drops matches and never starts a connection.
  c->base.entry = pass ? &kTcpEntries[direction - 1] : &kTcpDrop[direction - 1];
  c->timeouts = timeouts;
  return &c->base;
}

}  // namespace

// A class record supplies the name, help text and create function. How an instance runs and is
// released comes from the entry its create function stored in `base`.
const fwproc_class fwc_generic_ip{"generic_ip", FWPROC_GENERIC_IP_HELP, create_generic_ip, nullptr, nullptr, nullptr};
const fwproc_class fwc_ip{"ip", FWPROC_IP_HELP, create_ip, nullptr, nullptr, nullptr};
const fwproc_class fwc_generic_udp{"generic_udp", FWPROC_GENERIC_UDP_HELP, create_generic_udp, nullptr, nullptr,
                                   nullptr};
const fwproc_class fwc_udp{"udp", FWPROC_UDP_HELP, create_udp, nullptr, nullptr, nullptr};
const fwproc_class fwc_generic_tcp{"generic_tcp", FWPROC_GENERIC_TCP_HELP, create_generic_tcp, nullptr, nullptr,
                                   nullptr};
const fwproc_class fwc_tcp{"tcp", FWPROC_TCP_HELP, create_tcp, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
