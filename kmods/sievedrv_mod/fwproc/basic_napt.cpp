// basic_napt: outgoing TCP, UDP and ICMP echo-like connections leave from an address of a configured range and a
// port (or echo identifier) handed out by the binding tables; a dynamic filter per connection carries the
// translation both ways and gives the binding back when it goes.
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <new>

#include "fwproc/action_common.h"
#include "fwproc/classes.h"
#include "fwproc/napt_tables.h"
#include "fwproc/nat_translate.h"

namespace sievedrv_mod {

namespace {

constexpr char kHelp[] =
    "translate output TCP/UDP/ICMP_ECHO-like packet source IP-address to some value from given IP-address range,\n"
    "translate TCP/UDP source port or ICMP id to dynamically allocated one from given TCP/UDP port range (range for "
    "ICMP id is fixed: 0..65535),\n"
    "translate back input packet destination IP-address and TCP/UDP port or ICMP id;\n"
    "if arp_reply is 1, then add translated IP-address range to global list of 'local' IP-addresses - the system "
    "will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "drop other packets;\n"
    "parameters:\n"
    "translated_ip=a.a.a.a[..b.b.b.b][:16384[..65535]]\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n";

// The first slot takes the reason and the second the whole option string as it was given, so the
// log shows both.
constexpr char kBadParams[] =
    "bad params (%s): \"%s\", correct format:\ntranslated_ip=a.a.a.a[..b.b.b.b][:16384[..65535]]\n"
    "icmp_unreach_set_outer_src=1\narp_reply=1\n";

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kEchoRequest = 8;
// Passed to fwproc_set_lifetime for each ordinary packet of a tracked connection; run_static also
// puts the TCP value into the filter request itself.
constexpr uint32_t kTcpLifetime = 1200;
constexpr uint32_t kUdpLifetime = 120;

// The static argument of one rule. base has to stay the first member: create hands out a pointer
// to it, and run_static casts the instance pointer straight back to Napt. The port bounds serve
// TCP and UDP only; identifiers for ICMP come from the class parameters.
struct Napt {
  fwproc_instance base;
  uint32_t addr_low;
  uint32_t addr_high;
  uint16_t port_low;
  uint16_t port_high;
  uint32_t set_outer;
  NaptState* tables;
};

// One connection's translation, kept by its dynamic filter.
struct NaptTrack {
  fwproc_instance base;
  napt_binding binding;
  NaptState* tables;
};

enum class Proto { Tcp, Udp, Icmp };

// What to add to the inside source to get the outside one. Both differences wrap: inside port
// 50000 bound to 16384 gives 31920, and 50000 + 31920 = 81920, which is 16384 in 16 bits.
uint32_t addr_delta(const napt_binding& b) { return b.trans_addr - b.untrans_addr; }
uint16_t port_delta(const napt_binding& b) { return uint16_t(b.trans_port - b.untrans_port); }

// Handles one packet of a bound connection, in either direction. ICMP errors are translated and
// returned first, so they leave the filter's lifetime alone; ordinary packets are translated by
// protocol and then renew it. Outer is the icmp_unreach_set_outer_src setting, fixed at compile
// time through kTrack.
template <Proto P, uint32_t Outer>
uint32_t run_track(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* t = static_cast<NaptTrack*>(instance);
  const napt_binding& b = t->binding;
  if (ctx->inner) return _napt_translate_icmp_unreach(addr_delta(b), port_delta(b), ctx, Outer);
  // An ICMP error that reached the connection's filter by its quoted packet without the quoted selector: it is
  // decoded here rather than rewritten as if it were the connection's own packet.
  pkt_selector quoted;
  if (nat_icmp_error_inner(ctx, &quoted)) {
    // quoted lives on this stack frame, so ctx->inner has to go back to null before the return;
    // otherwise it would dangle.
    ctx->inner = &quoted;
    const uint32_t v = _napt_translate_icmp_unreach(addr_delta(b), port_delta(b), ctx, Outer);
    ctx->inner = nullptr;
    return v;
  }
  uint32_t v;
  if constexpr (P == Proto::Icmp)
    v = _napt_translate_icmp(addr_delta(b), port_delta(b), ctx);
  else
    v = _napt_translate_tcp_udp(addr_delta(b), port_delta(b), ctx);
  // A failed translation must not prolong the connection.
  if (v == FWPROC_ERROR) return v;
  if constexpr (P == Proto::Tcp) {
    fwproc_set_lifetime(ctx, kTcpLifetime);
  } else if constexpr (P == Proto::Udp) {
    fwproc_set_lifetime(ctx, kUdpLifetime);
  } else {
    // Read anew for every packet, so values changed by set_params reach connections that already
    // exist.
    const napt_params& p = napt_class_params(t->tables);
    // An incoming packet starts the wait for the next ping, an outgoing one the wait for its
    // reply, hence the two different timeouts.
    fwproc_set_lifetime(ctx,
                        fwproc_incoming(ctx) ? p.icmp_max_time_between_pings.load() : p.icmp_ping_reply_timeout.load());
  }
  return v;
}

// Gives the binding back before freeing the argument, because the binding is stored inside it. P
// has to match the protocol the binding was made with, since ICMP and TCP/UDP have separate unbind
// calls.
template <Proto P>
void release_track(void* instance) {
  auto* t = static_cast<NaptTrack*>(instance);
  if constexpr (P == Proto::Icmp)
    napt_unbind_icmp(&t->binding);
  else
    napt_unbind_tcp_udp(&t->binding);
  fwproc_free_arg(instance);
}

void release_plain(void* instance) { fwproc_free_arg(instance); }

// The leader (it translates before the other procedures see the packet), and what the dispatcher prepares for it:
// whole datagrams for the ports of later fragments, and the checksums it updates.
constexpr uint32_t kNaptFlags = 0xDC;
// The same as kNaptFlags but with bit 0x08 clear.
constexpr uint32_t kNaptTrackFlags = 0xD4;

// A dynamic argument whose binding was not entered.
const fwproc_entry kUnbound{nullptr, release_plain, nullptr, "basic_napt", kNaptFlags};
// The first index is the set_outer setting, the second is 0 for TCP, 1 for UDP and 2 for ICMP.
// run_static computes the same numbers, so the order here and there must change together:
// kTrack[1][2] is ICMP with the outer source rewritten.
const fwproc_entry kTrack[2][3] = {
    {
        {run_track<Proto::Tcp, 0>, release_track<Proto::Tcp>, nullptr, "basic_napt:track_tcp", kNaptTrackFlags},
        {run_track<Proto::Udp, 0>, release_track<Proto::Udp>, nullptr, "basic_napt:track_udp", kNaptTrackFlags},
        {run_track<Proto::Icmp, 0>, release_track<Proto::Icmp>, nullptr, "basic_napt:track_icmp", kNaptTrackFlags},
    },
    {
        {run_track<Proto::Tcp, 1>, release_track<Proto::Tcp>, nullptr,
         "basic_napt_icmp_unreach_set_outer_src:track_tcp", kNaptTrackFlags},
        {run_track<Proto::Udp, 1>, release_track<Proto::Udp>, nullptr,
         "basic_napt_icmp_unreach_set_outer_src:track_udp", kNaptTrackFlags},
        {run_track<Proto::Icmp, 1>, release_track<Proto::Icmp>, nullptr,
         "basic_napt_icmp_unreach_set_outer_src:track_icmp", kNaptTrackFlags},
    },
};

__attribute__((format(printf, 2, 3))) void warn(fwproc_ctx* ctx, const char* format, ...) {
  // Tested before the arguments are touched, so a suppressed message costs no formatting.
  if (ctx->log_threshold > kFwprocLogWarn) return;
  va_list args;
  va_start(args, format);
  fwproc_logv(kFwprocLogWarn, ctx, format, args);
  va_end(args);
}

}  // namespace

// True for the ICMP query messages: echo (0, 8), timestamp (13, 14), information (15, 16) and
// address mask (17, 18). They carry an identifier, which NAPT can replace the way it replaces a
// port; error messages have none.
int icmp_is_echo_like(uint8_t type) {
  switch (type) {
    case 0:
    case 8:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
      return 1;
    default:
      return 0;
  }
}

// Turns a failed bind into a log line and a verdict. bound_addr and bound_port matter only for
// kNaptForeign, range_low and range_high only for kNaptNoPorts. Running out of ports drops the
// packet, while a foreign binding or any other result, taken as lack of memory, is an error.
uint32_t napt_binding_error(fwproc_ctx* ctx, int result, uint32_t low, uint32_t high, uint32_t bound_addr,
                            uint16_t bound_port, uint16_t range_low, uint16_t range_high) {
  const nat_addr_text lo(low), hi(high), bound(bound_addr);
  if (result == kNaptForeign) {
    // With a single address configured, the message names it alone instead of printing a range
    // with equal ends.
    if (low == high)
      warn(ctx,
           "[NAPT]: cannot allocate binding to translate source IP-address of this packet to '%s', other fw-proc "
           "already translates it to '%s:%u'",
           lo.s, bound.s, unsigned(bound_port));
    else
      warn(ctx,
           "[NAPT]: cannot allocate binding to translate source IP-address of this packet to some IP-address from "
           "range [%s..%s], other fw-proc already translates it to '%s:%u'",
           lo.s, hi.s, bound.s, unsigned(bound_port));
    return FWPROC_ERROR;
  }
  if (result == kNaptNoPorts) {
    if (low == high)
      warn(ctx,
           "[NAPT]: no free dynamic ports/ids available in range %u..%u to allocate binding for translated "
           "IP-address '%s'",
           unsigned(range_low), unsigned(range_high), lo.s);
    else
      warn(ctx,
           "[NAPT]: no free dynamic ports/ids available in range %u..%u to allocate binding for translated "
           "IP-addresses range '%s..%s'",
           unsigned(range_low), unsigned(range_high), lo.s, hi.s);
    return FWPROC_DROP;
  }
  warn(ctx, "[NAPT]: no memory: failed to allocate new binding for output packet");
  return FWPROC_ERROR;
}

// Reads "a" or "a..b" and returns null on success, else the error text. *end is set only on
// success and points at the first character not consumed, so that the caller can go on with a port
// part. A single address gives equal low and high.
const char* parse_translated_ip(const char* value, const char** end, uint32_t* low, uint32_t* high) {
  const char* s = fwproc_parse_ipv4(value, low);
  if (!s) return "failed to parse 'translated_ip' value";
  *high = *low;
  if (s[0] == '.' && s[1] == '.') {
    s = fwproc_parse_ipv4(s + 2, high);
    if (!s) return "failed to parse 'translated_ip' range value";
    if (*low > *high) return "bad 'translated_ip' address range: min > max";
  }
  *end = s;
  return nullptr;
}

// Asks for the dynamic filter that will carry this connection. Its outgoing view has to match the
// inside source, and its incoming view the outside one. ctx->selector is changed for the duration
// of the request and restored before the return.
void napt_request_binding_filter(fwproc_ctx* ctx, fwproc_replace_entry* entry, const napt_binding& b) {
  pkt_selector* sel = ctx->selector;
  // A port word holds the protocol in its top byte, the ICMP type in the next and the port or
  // identifier in the low 16 bits: an echo request with identifier 5 is 0x01080005.
  const bool echo_request = uint8_t(sel->local_port >> 24) == kIcmp && uint8_t(sel->local_port >> 16) == kEchoRequest;
  const uint32_t saved_local = sel->local_port, saved_remote = sel->remote_port;
  // The incoming view matches the echo replies.
  if (echo_request) {
    // Clears the type byte, turning request type 8 into reply type 0: 0x01080005 becomes
    // 0x01000005.
    sel->local_port &= 0xFF00FFFFu;
    sel->remote_port &= 0xFF00FFFFu;
  }
  // Has to be read before the call below, after which requests[0] is set in both cases.
  const bool had = ctx->requests[0] != nullptr;
  fwproc_request_dynfilter(ctx, entry, 0, true);
  fwproc_dynfilter_request* r = ctx->requests[0];
  if (had) {
    // The request was there already, so its outgoing view is kept and just the incoming one is
    // set, from the current selector. Each end is a range of one address and one port word.
    r->in_view[0] = {sel->local_addr, sel->local_port, sel->local_addr, sel->local_port};
    r->in_view[1] = {sel->remote_addr, sel->remote_port, sel->remote_addr, sel->remote_port};
  } else {
    // A fresh request gets the source from before translation in its outgoing view, because later
    // packets arrive from the inside with it. Just the low 16 bits of the port words change;
    // protocol and type stay.
    r->out_view[0].lo_addr = r->out_view[0].hi_addr = b.untrans_addr;
    r->out_view[0].lo_port = (r->out_view[0].lo_port & 0xFFFF0000u) | b.untrans_port;
    r->out_view[0].hi_port = (r->out_view[0].hi_port & 0xFFFF0000u) | b.untrans_port;
    // An ICMP identifier belongs to both ends, so the remote port word needs the inside value as
    // well.
    if (uint8_t(sel->local_port >> 24) == kIcmp) {
      r->out_view[1].lo_port = (r->out_view[1].lo_port & 0xFFFF0000u) | b.untrans_port;
      r->out_view[1].hi_port = (r->out_view[1].hi_port & 0xFFFF0000u) | b.untrans_port;
    }
  }
  sel->local_port = saved_local;
  sel->remote_port = saved_remote;
}

namespace {

// Takes the packets that no connection filter has handled and opens a connection for an outgoing
// one. The order is: allocate the argument, bind, translate, then request the filter. Each failure
// undoes the steps before it.
uint32_t run_static(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const Napt*>(instance);
  pkt_selector* sel = ctx->selector;
  // Only an outgoing packet can create a binding; an incoming one has no inside address to be sent
  // to.
  if (fwproc_incoming(ctx)) {
    warn(ctx, "[NAPT]: no dynamic binding found for incoming packet");
    return FWPROC_DROP;
  }
  if (ctx->inner) {
    warn(ctx, "[NAPT]: no dynamic binding found for outgoing ICMP_UNREACH-like message");
    return FWPROC_DROP;
  }
  const uint8_t proto = uint8_t(sel->local_port >> 24);
  if (proto != kTcp && proto != kUdp && proto != kIcmp) {
    warn(ctx, "[NAPT]: unsupported IP-protocol: %u, expecting TCP/UDP/ICMP_ECHO-like packet", unsigned(proto));
    return FWPROC_DROP;
  }
  const uint8_t type = uint8_t(sel->local_port >> 16);
  if (proto == kIcmp && !icmp_is_echo_like(type)) {
    warn(ctx, "[NAPT]: unsupported ICMP type: %u, expecting ICMP_ECHO-like packet", unsigned(type));
    return FWPROC_DROP;
  }
  fwproc_replace_entry* entry = nullptr;
  auto* t = static_cast<NaptTrack*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NaptTrack), &entry));
  if (!t) return FWPROC_ERROR;
  // Starts with the kUnbound entry, whose release just frees memory, so dropping the argument
  // before a binding is entered does not try to unbind anything.
  new (t) NaptTrack{{&kUnbound}, {}, p->tables};
  napt_binding& b = t->binding;
  b.untrans_addr = sel->local_addr;
  b.trans_addr = p->addr_low;
  b.untrans_port = uint16_t(sel->local_port);
  uint16_t range_low = p->port_low, range_high = p->port_high;
  if (proto == kIcmp) {
    // The word packs the lower bound above the upper one: 0x4000FFFF means 16384..65535. It is
    // read for each new connection, unlike the port range, which is fixed when the rule is
    // created.
    const uint32_t ids = napt_class_params(p->tables).icmp_id_range.load();
    range_low = uint16_t(ids >> 16);
    range_high = uint16_t(ids);
  }
  // The bind calls take no port range argument, so its bounds travel in trans_port and owner, just
  // as trans_addr carries the lowest address. Afterwards trans_addr and trans_port hold the bound
  // address and port.
  b.trans_port = range_low;
  b.owner = range_high;
  const int result = proto == kIcmp ? napt_bind_icmp(p->tables, p->addr_high, sel->remote_addr, &b)
                                    : napt_bind_tcp_udp(p->tables, p->addr_high, sel->remote_addr,
                                                        uint16_t(sel->remote_port), proto == kTcp, &b);
  if (result < 0) {
    const uint32_t v =
        napt_binding_error(ctx, result, p->addr_low, p->addr_high, b.trans_addr, b.trans_port, range_low, range_high);
    // The verdict is worked out first because b is part of the argument released here.
    fwproc_drop_dynamic_arg(entry);
    return v;
  }
  const uint32_t d_addr = b.trans_addr - sel->local_addr;
  const uint16_t d_port = uint16_t(b.trans_port - uint16_t(sel->local_port));
  const uint32_t v =
      proto == kIcmp ? _napt_translate_icmp(d_addr, d_port, ctx) : _napt_translate_tcp_udp(d_addr, d_port, ctx);
  // With an existing binding the packet is translated but needs no second filter, so the new
  // argument goes. The same way out serves a translation that did not end in FWPROC_NEXT.
  if (result == kNaptExisting || v != FWPROC_NEXT) {
    // A binding entered by this call has to be undone by hand: the argument still has the kUnbound
    // entry, which would free the memory and leave the binding behind.
    if (result == kNaptEntered) {
      if (proto == kIcmp)
        napt_unbind_icmp(&b);
      else
        napt_unbind_tcp_udp(&b);
    }
    fwproc_drop_dynamic_arg(entry);
    return v;
  }
  const int kind = proto == kTcp ? 0 : proto == kUdp ? 1 : 2;
  // From here on the release of the argument also gives back the binding.
  t->base.entry = &kTrack[p->set_outer ? 1 : 0][kind];
  napt_request_binding_filter(ctx, entry, b);
  // Only TCP sets its own timeout; UDP and ICMP keep the one the request came with.
  if (proto == kTcp) ctx->requests[0]->timeout = kTcpLifetime;
  return FWPROC_NEXT;
}

const fwproc_entry kStaticEntry{run_static, release_plain, nullptr, "basic_napt", kNaptFlags};

// Builds the static argument from the options. The first error found is kept and later steps are
// skipped. Both flags default to on, and translated_ip is the one required option.
fwproc_instance* create(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"translated_ip"}, {"icmp_unreach_set_outer_src"}, {"arp_reply"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 3, &at);
  uint32_t low = 0, high = 0;
  uint16_t port_low = 0, port_high = 0;
  bool set_outer = true, arp = true;
  if (!napt_tables_init(*ctx->filters)) {
    fwproc_load_log(kFwprocLogError, ctx, "failed to allocate firewall procedure static argument of %u bytes",
                    unsigned(sizeof(Napt)));
    return nullptr;
  }
  NaptState* tables = napt_state(*ctx->filters);
  if (!error && !table[0].value) error = "'translated_ip' is not specified";
  const char* s = nullptr;
  if (!error) error = parse_translated_ip(table[0].value, &s, &low, &high);
  if (!error) {
    // ":5000" gives the range 5000..5000 and ":16384..65535" gives both ends. Without a port part
    // the class range is copied into the rule, so a later set_params does not alter rules already
    // created.
    if (*s == ':') {
      s = fwproc_parse_port(s + 1, &port_low);
      port_high = port_low;
      if (!s) {
        error = "failed to parse 'translated_ip' port value";
      } else if (s[0] == '.' && s[1] == '.') {
        s = fwproc_parse_port(s + 2, &port_high);
        if (!s)
          error = "failed to parse 'translated_ip' port range value";
        else if (port_low > port_high)
          error = "bad 'translated_ip' port range: min > max";
      }
      if (!error && !nat_value_ends(s)) error = "failed to parse 'translated_ip' port value";
    } else if (!nat_value_ends(s)) {
      error = "failed to parse 'translated_ip' value";
    } else {
      const uint32_t range = napt_class_params(tables).port_range.load();
      port_low = uint16_t(range >> 16);
      port_high = uint16_t(range);
    }
  }
  if (!error && !nat_parse_flag(table[1].value, true, &set_outer))
    error = "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
  if (!error && !nat_parse_flag(table[2].value, true, &arp))
    error = "failed to parse 'arp_reply' value, expecting 0 or 1";
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, kBadParams, error, options);
    return nullptr;
  }
  // Done after all options have been checked, so a rejected rule adds no addresses to the ARP
  // list.
  if (arp) {
    if (!nat_add_arp_range(ctx, low, high)) return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(Napt));
  if (!mem) return nullptr;
  return &(new (mem) Napt{{&kStaticEntry}, low, high, port_low, port_high, set_outer ? 1u : 0u, tables})->base;
}

// Non-zero means success to start_classes. The binding tables are not set up here but in
// fwproc_start, before the classes start.
int init() { return 1; }

// Returns null on success, else the error text. All six parameters are required: a missing one
// gives the same error as a malformed one.
const char* set_params(fwproc_load_ctx* ctx, const char* options) {
  fwproc_option table[] = {{"port_min"},
                           {"port_max"},
                           {"icmp_id_start"},
                           {"icmp_id_end"},
                           {"icmp_max_time_between_pings"},
                           {"icmp_ping_reply_timeout"}};
  const char* at = nullptr;
  if (const char* error = fwproc_split_options(ctx, options, table, 6, &at)) return error;
  if (!napt_tables_init(*ctx->filters)) return "no memory";
  napt_params& p = napt_class_params(napt_state(*ctx->filters));
  uint16_t a = 0, b = 0;
  if (!table[0].value || !nat_value_ends(fwproc_parse_port(table[0].value, &a)))
    return "failed to parse port_min value";
  if (a == 0) return "port_min must be non-zero";
  if (!table[1].value || !nat_value_ends(fwproc_parse_port(table[1].value, &b)))
    return "failed to parse port_max value";
  if (a > b) return "port_min > port_max";
  // Both bounds go into one word with one store, so a reader gets a matching pair: 16384 and 65535
  // become 0x4000FFFF.
  p.port_range.store(uint32_t(a) << 16 | b);
  if (!table[2].value || !nat_value_ends(fwproc_parse_port(table[2].value, &a)))
    return "failed to parse icmp_id_start value";
  if (!table[3].value || !nat_value_ends(fwproc_parse_port(table[3].value, &b)))
    return "failed to parse icmp_id_end value";
  // Unlike a port, an identifier may start at 0.
  if (a > b) return "icmp_id_start > icmp_id_end";
  p.icmp_id_range.store(uint32_t(a) << 16 | b);
  uint32_t v = 0;
  if (!table[4].value || !nat_value_ends(fwproc_parse_u32(table[4].value, &v)))
    return "failed to parse icmp_max_time_between_pings value";
  p.icmp_max_time_between_pings.store(v);
  if (!table[5].value || !nat_value_ends(fwproc_parse_u32(table[5].value, &v)))
    return "failed to parse icmp_ping_reply_timeout value";
  p.icmp_ping_reply_timeout.store(v);
  return nullptr;
}

}  // namespace

// There is no stop function because the binding tables are shared state, released by
// fwproc_module_fini.
const fwproc_class fwc_basic_napt = {"basic_napt", kHelp, create, init, nullptr, set_params};

}  // namespace sievedrv_mod
