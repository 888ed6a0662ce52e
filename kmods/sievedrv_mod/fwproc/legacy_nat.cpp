// nat and nat_redirect: static address translation and the published inside service, each with FTP fixing. nat
// shifts its local addresses into another subnet and rewrites the address inside a local client's PORT command
// and a local server's 227 reply; nat_redirect publishes an inside endpoint (as nat, as basic_natr, or as an FTP
// server whose control connections it follows, rewriting its 227 replies to the public address and a reserved
// port and opening the data connections). A rewrite that changes the length is followed by the sequence
// adjustment of the control connection.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <iterator>
#include <new>

#include "fwproc/classes.h"
#include "fwproc/ftp_fix.h"
#include "fwproc/legacy_common.h"
#include "fwproc/legacy_texts.h"
#include "fwproc/napt_tables.h"
#include "fwproc/nat_translate.h"
#include "fwproc/options.h"

namespace sievedrv_mod {

namespace {

// The timeout of the FTP data filters requested here as well as the lifetime given to a control
// connection by each packet that goes through.
constexpr uint32_t kCtrlLifetime = 1200;

// Shared by kNatBad and kNatHelp. The former is a printf format, so a percent sign in this text
// would be read as a conversion there.
#define NAT_PARAMS                    \
  "base_ip=255.255.255.255\n"         \
  "icmp_unreach_set_outer_src=1\n"    \
  "arp_reply=1\n"                     \
  "ftp_ctrl_port=21\n"                \
  "ftp_in_ctrl_port=ftp_ctrl_port\n"  \
  "ftp_out_ctrl_port=ftp_ctrl_port\n" \
  "allow_active_data_redirect=1\n" FWPROC_LEGACY_TCP_LIFETIMES

constexpr char kNatBad[] = "bad params (%s): \"%s\", correct format:\n" NAT_PARAMS;
constexpr char kNatHelp[] =
    "shift output packet source IP-address to subnet defined by base_ip,\n"
    "shift back input packet destination IP-address from that subnet;\n"
    "shift distance - defined as difference between base_ip and minimal output packet source IP-address matched by "
    "filter selector;\n"
    "if arp_reply is 1, then add translated local filter IP-address range to global list of 'local' IP-addresses - "
    "the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "for ICMP_UNREACH-like packet there is special processing:\n"
    "- for _output_ packet, if outer source ip != inner destination ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "outer header translate only if icmp_unreach_set_outer_src is 1;\n"
    "b) otherwise translate outer header, inner header translated only if outer source ip == inner destination ip;\n"
    "- for _input_ ICMP_UNREACH-like packet, if outer destination ip != inner source ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "don't translate outer header (this is likely invalid ICMP_UNREACH-like packet);\n"
    "b) otherwise translate outer header, inner header translated only if outer destination ip == inner source ip;\n"
    "fix FTP active and passive mode commands: PORT and PASV REPLY;\n"
    "if allow_active_data_redirect is 1 then don't ignore FTP active mode PORT command redirecting data stream to "
    "another client;\n"
    "parameters:\n" NAT_PARAMS;

// Pasted into kNatrBad, a printf format, and kNatrHelp. Two of the defaults shown are expressions
// because create_nat_redirect works them out from the published and the inside port.
#define NATR_PARAMS                                     \
  "translated_ip=0.0.0.0\n"                             \
  "translated_port=0\n"                                 \
  "icmp_unreach_set_outer_src=1\n"                      \
  "arp_reply=1\n"                                       \
  "ftp=0\n"                                             \
  "ftp_data_active_port=local-1\n"                      \
  "ftp_data_active_translated_port=translated_port-1\n" \
  "ftp_data_passive_port_min=49152\n"                   \
  "ftp_data_passive_port_max=65535\n"                   \
  "allow_active_data_redirect=0\n" FWPROC_LEGACY_TCP_LIFETIMES

constexpr char kNatrBad[] = "bad params (%s): '%s', correct format:\n" NATR_PARAMS;
constexpr char kNatrHelp[] =
    "if translated_port is not specified or it is zero, then act like static nat;\n"
    "else if translated_ip specified and it is non-zero, then translate destination IP-address of input packet to "
    "translated_ip,\n"
    "also translate destination port to translated_port;\n"
    "translate back source IP-address and port of output reply packet;\n"
    "if arp_reply is 1 and translated_ip is specified and it is non-zero, then add translated_ip to global list of "
    "'local' IP-addresses - the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "if ftp is 1, then track incoming ftp control connections to ftp-server for PORT and PASV REPLY commands (server "
    "port value taken from filter local selector),\n"
    "if ftp_data_active_port is zero, then don't track outgoing ftp data active connections from ftp server (from "
    "ftp_data_active_translated_port),\n"
    "if ftp_data_passive_port_min is zero, then don't track incoming ftp data passive connections from ftp client (to "
    "dynamically allocated port from range [ftp_data_passive_port_min..ftp_data_passive_port_max]);\n"
    "translate IP-address and ports of related ftp data connection;\n"
    "fix ftp passive mode command: PASV REPLY;\n"
    "if allow_active_data_redirect is 1 then don't ignore FTP active mode PORT command redirecting data stream to "
    "another client;\n"
    "parameters: " NATR_PARAMS;

// Drops the message when its level is below the context's threshold. Text built for the arguments
// is made before that test, so it is paid for either way.
__attribute__((format(printf, 3, 4))) void say(fwproc_ctx* ctx, uint32_t level, const char* format, ...) {
  if (ctx->log_threshold > level) return;
  va_list args;
  va_start(args, format);
  fwproc_logv(level, ctx, format, args);
  va_end(args);
}

// The low 16 bits of a port word moved by `delta` (the protocol and type bits kept).
uint32_t port_word_minus(uint32_t word, uint16_t delta) {
  // The subtraction stays within 16 bits, so a borrow cannot reach the protocol byte. With public
  // port 21 and inside port 2121 the delta is 63436, and the TCP word 0x06000015 becomes
  // 0x06000849, which is port 2121.
  return (word & 0xFFFF0000u) | uint16_t(uint16_t(word) - delta);
}

// Both ends are set alike, so the range covers exactly one TCP endpoint. It overwrites whatever
// the request held there.
void set_record(sel_range* r, uint32_t addr, uint16_t port) {
  r->lo_addr = r->hi_addr = addr;
  r->lo_port = r->hi_port = kProtoTcp << 24 | port;
}

// A translation that went through re-arms the filter's lifetime (not for ICMP errors).
uint32_t rearm(fwproc_ctx* ctx, uint32_t verdict, bool icmp_error) {
  // A failed translation must not prolong the connection, and neither must an ICMP error, which
  // says nothing about the two ends still talking.
  if (verdict != FWPROC_ERROR && !icmp_error) fwproc_set_lifetime(ctx, kCtrlLifetime);
  return verdict;
}

// The parsed TCP timeouts of a class's option table starting at `first`.
const char* parse_timeouts(const fwproc_option* t, tcp_timeouts* out) {
  tcp_timeout_values v;
  // Eight consecutive options are read in this fixed order. create_nat passes its table from index
  // 7 and create_nat_redirect from index 8, so the timeout names must stay together and in order
  // in both.
  v.estab_t = t[0].value, v.syn_sent_t = t[1].value, v.syn_rcvd_t = t[2].value, v.fin_wait_t = t[3].value;
  v.time_wait_t = t[4].value, v.closing_t = t[5].value, v.close_wait_t = t[6].value, v.last_ack_t = t[7].value;
  return fw_parse_tcp_timeouts(v, out);
}

// A 16-bit decimal option; absent leaves `out` alone.
bool parse_port_opt(const char* value, uint16_t* out) {
  return !value || nat_value_ends(fwproc_parse_port(value, out));
}

// ---- nat ----------------------------------------------------------------------------------------------------

struct NatStatic {
  fwproc_instance base;
  uint32_t shift;  // added to a local address on the way out
  // The port of a local FTP server, compared for inbound packets. 0 turns the following of such
  // connections off.
  uint16_t ftp_in_ctrl_port;
  // The port of an outside FTP server, compared for outbound packets. 0 turns the following of
  // such connections off.
  uint16_t ftp_out_ctrl_port;
  uint32_t allow_active_data_redirect;
  tcp_timeouts timeouts;
};

// One FTP control connection under nat.
struct NatFtpState {
  fwproc_instance base;
  // Copied from the static argument, since the later packets of the connection arrive with this
  // state alone.
  uint32_t shift;
  seq_adjust adjust;
  uint32_t allow_active_data_redirect;
  tcp_timeouts timeouts;
};

// The FTP fix on an untranslated packet of a control connection: the local side's PORT and 227 address texts move
// into the translated subnet and the sequence numbers follow. 0 or FWPROC_DROP.
uint32_t nat_ftp_fix(fwproc_ctx* ctx, NatFtpState* s, const legacy_tcp_geometry& g) {
  // nat follows connections opened from either side, so an outbound packet may be a local server's
  // reply or a local client's command and is searched for both. Inbound packets name outside
  // addresses, which nat does not shift, so just their sequence numbers are corrected.
  const bool inbound = fwproc_incoming(ctx);
  const uint32_t local = ctx->selector->local_addr;
  int32_t resize = 0;
  if (!inbound) {
    // One buffer serves both searches, so kFtpPasvBuffer has to be large enough for a PORT
    // argument as well as for a 227 reply.
    char buf[kFtpPasvBuffer];
    ftp_hostport hp;
    if (const char* reply = ftp_find_pasv_reply(ctx->packet, g.hl, g.th, g.total, buf)) {
      if (!ftp_parse_pasv_reply(reply, &hp)) {
        say(ctx, kFwprocLogWarn, "[NAT]: ftp pasive mode: failed to parse reply to PASV command");
        return FWPROC_DROP;
      }
      // A server that announces some other host's address has its reply passed on as written,
      // because the shift is meant for the local side's own address.
      if (hp.addr == local) {
        const uint32_t to = hp.addr + s->shift;
        // Just the address part is replaced, from hp.start to hp.addr_end; the port numbers behind
        // it stay, since nat does not change ports. The 4 equals the length of the reply code and
        // the character after it.
        if (!ftp_rewrite_addr(ctx->packet, g.total, to, hp.addr_end - hp.start, g.hl + g.th + 4 + hp.addr_end,
                              &resize)) {
          say(ctx, kFwprocLogWarn, "[NAT]: failed to linearize the packet");
          return FWPROC_DROP;
        }
        say(ctx, kFwprocLogVerbose, "[NAT]: FTP PASV reply addr replaced from %s to %s", nat_addr_text(hp.addr).s,
            nat_addr_text(to).s);
      }
    } else if (const char* port = ftp_find_port_cmd(ctx->packet, g.hl, g.th, g.total, buf)) {
      if (!ftp_parse_port_crlf(port, &hp)) {
        say(ctx, kFwprocLogWarn, "[NAT]: ftp active mode: failed to parse PORT command");
        return FWPROC_DROP;
      }
      // With redirection allowed, an address other than the client's own is moved by the same
      // shift. Without it such a command goes out unchanged and is not dropped.
      if (s->allow_active_data_redirect || hp.addr == local) {
        const uint32_t to = hp.addr + s->shift;
        if (!ftp_rewrite_addr(ctx->packet, g.total, to, hp.addr_end, g.hl + g.th + 5 + hp.addr_end, &resize)) {
          say(ctx, kFwprocLogWarn, "[NAT]: failed to linearize the packet");
          return FWPROC_DROP;
        }
        say(ctx, kFwprocLogVerbose, "[NAT]: FTP cmd PORT addr replaced from %s to %s", nat_addr_text(hp.addr).s,
            nat_addr_text(to).s);
      }
    }
  }
  // Needed for packets without a rewrite too. Once an address text has changed its length, the
  // local side's later segments and the acknowledgements coming back for them are off by the
  // accumulated difference.
  const uint32_t delta =
      inbound ? seq_adjust_in(&s->adjust, g.tcph) : seq_adjust_out(&s->adjust, g.hl, g.total, g.tcph, resize);
  if (delta != 0 && !seq_apply(ctx, delta)) return FWPROC_DROP;
  fwproc_set_lifetime(ctx, kCtrlLifetime);
  return 0;
}

void release_nat_ftp(void* instance) {
  // The adjustment was created by placement new in the argument's memory, so freeing the block
  // alone would skip its destructor.
  static_cast<NatFtpState*>(instance)->adjust.~seq_adjust();
  fwproc_free_arg(instance);
}

template <bool Outer>
uint32_t run_nat_ctrl(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* s = static_cast<NatFtpState*>(instance);
  // An ICMP error is translated without the FTP step, since it carries no TCP header of its own
  // and must not touch the sequence state.
  if (legacy_is_icmp_error(ctx)) return _nat_translate(s->shift, ctx, Outer);
  legacy_tcp_geometry g;
  if (!legacy_read_tcp(ctx, &g)) {
    say(ctx, kFwprocLogWarn, "[NAT]: too small packet without 20 bytes of TCP header");
    return FWPROC_DROP;
  }
  // Done before the translation, because the fix compares the addresses in the text with the
  // selector's untranslated local address.
  if (nat_ftp_fix(ctx, s, g) != 0) return FWPROC_DROP;
  return _nat_translate(s->shift, ctx, Outer);
}

// Index 1 is the form that also sets the outer source of an ICMP error. run_nat picks by its own
// template argument, so a connection keeps the behaviour of the rule that created it.
const fwproc_entry kNatCtrl[2] = {
    {run_nat_ctrl<false>, release_nat_ftp, nullptr, "nat:ftp_track_ctrl", 0xF3},
    {run_nat_ctrl<true>, release_nat_ftp, nullptr, "nat_icmp_unreach_set_outer_src:ftp_track_ctrl", 0xF3},
};

// Whether the packet belongs to an FTP control connection of the static argument's ports.
bool nat_ftp_control(const fwproc_ctx* ctx, const NatStatic* st) {
  const pkt_selector* sel = ctx->selector;
  if ((sel->local_port >> 24) != kProtoTcp) return false;
  // The control port belongs to the server. For an inbound packet the server is the local side,
  // for an outbound one the remote side.
  if (fwproc_incoming(ctx)) return st->ftp_in_ctrl_port != 0 && uint16_t(sel->local_port) == st->ftp_in_ctrl_port;
  return st->ftp_out_ctrl_port != 0 && uint16_t(sel->remote_port) == st->ftp_out_ctrl_port;
}

// Ordinary traffic is shifted without any state. The first packet of an FTP control connection
// also creates a NatFtpState and requests a filter for it, so that the following packets reach
// run_nat_ctrl and keep their sequence correction.
template <bool Outer>
uint32_t run_nat(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const NatStatic*>(instance);
  if (!nat_ftp_control(ctx, st)) return _nat_translate(st->shift, ctx, Outer);
  legacy_tcp_geometry g;
  if (!legacy_read_tcp(ctx, &g)) {
    say(ctx, kFwprocLogWarn, "[NAT]: too small packet without 20 bytes of TCP header");
    return FWPROC_DROP;
  }
  fwproc_replace_entry* entry = nullptr;
  auto* s = static_cast<NatFtpState*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NatFtpState), &entry));
  if (!s) return FWPROC_ERROR;
  const bool inbound = fwproc_incoming(ctx);
  // Can be the final entry at once: this argument owns no port binding, so there is nothing to
  // enter before its release may run.
  s->base.entry = &kNatCtrl[Outer ? 1 : 0];
  s->shift = st->shift;
  new (&s->adjust) seq_adjust{};
  // The direction of this first packet is handed over, since the connection may have been opened
  // from either side and the adjustment has to know which end's sequence numbers it is looking at.
  seq_adjust_init(&s->adjust, g.tcph, inbound);
  s->allow_active_data_redirect = st->allow_active_data_redirect;
  s->timeouts = st->timeouts;
  fwproc_request_dynfilter(ctx, entry, 0, true);
  if (fwproc_dynfilter_request* r = ctx->requests[0]) {
    // The view of the other direction sees the local endpoint in the other address space.
    sel_range& local = inbound ? r->out_view[0] : r->in_view[0];
    // An inbound first packet shows the public address, so the outbound view gets it minus the
    // shift. An outbound one shows the inside address, so the inbound view gets it plus the shift.
    // Without this the replies would not match the new filter.
    const uint32_t by = inbound ? uint32_t(0) - st->shift : st->shift;
    local.lo_addr += by;
    local.hi_addr += by;
  }
  if (nat_ftp_fix(ctx, s, g) != 0) return FWPROC_DROP;
  return _nat_translate(st->shift, ctx, Outer);
}

// Also installed by nat_redirect when no translated port is given, since that case is plain
// address shifting.
const fwproc_entry kNat[2] = {
    {run_nat<false>, legacy_release, nullptr, "nat", 0xFB},
    {run_nat<true>, legacy_release, nullptr, "nat_icmp_unreach_set_outer_src", 0xFB},
};

// Builds the argument for both nat and the static form of nat_redirect. The caller computes the
// values and has to have set up any ARP ranges before.
fwproc_instance* nat_static_arg(fwproc_load_ctx* ctx, const NatStatic& values, bool outer) {
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(NatStatic));
  if (!mem) return nullptr;
  auto* p = new (mem) NatStatic(values);
  p->base.entry = &kNat[outer ? 1 : 0];
  return &p->base;
}

fwproc_instance* create_nat(fwproc_load_ctx* ctx, const char* options, RangeSelector* out_sel, RangeSelector* in_sel) {
  // Options are taken by position below, and parse_timeouts expects the TCP timeouts from index 7
  // to the end of the table.
  fwproc_option t[] = {{"base_ip"},
                       {"icmp_unreach_set_outer_src"},
                       {"arp_reply"},
                       {"ftp_ctrl_port"},
                       {"ftp_in_ctrl_port"},
                       {"ftp_out_ctrl_port"},
                       {"allow_active_data_redirect"},
                       {"estab_t"},
                       {"syn_sent_t"},
                       {"syn_rcvd_t"},
                       {"fin_wait_t"},
                       {"time_wait_t"},
                       {"closing_t"},
                       {"close_wait_t"},
                       {"last_ack_t"}};
  NatStatic st{};
  uint32_t base = 0;
  int outer = 1, arp = 1, allow = 1;
  uint16_t ctrl = 21;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error && !t[0].value) error = "'base_ip' is not specified";
  if (!error && !nat_value_ends(fwproc_parse_ipv4(t[0].value, &base))) error = "failed to parse 'base_ip' value";
  if (!error && !fw_parse_bool01(t[1].value, &outer, 1))
    error = "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
  if (!error && !fw_parse_bool01(t[2].value, &arp, 1)) error = "failed to parse 'arp_reply' value, expecting 0 or 1";
  if (!error && !parse_port_opt(t[3].value, &ctrl)) error = "failed to parse ftp_ctrl_port value";
  // Both directions take the common port first, and the two specific options may then replace it.
  // Setting ftp_ctrl_port to 0 therefore turns FTP fixing off for a direction that has no port of
  // its own.
  st.ftp_in_ctrl_port = st.ftp_out_ctrl_port = ctrl;
  if (!error && !parse_port_opt(t[4].value, &st.ftp_in_ctrl_port)) error = "failed to parse ftp_in_ctrl_port value";
  if (!error && !parse_port_opt(t[5].value, &st.ftp_out_ctrl_port)) error = "failed to parse ftp_out_ctrl_port value";
  if (!error && !fw_parse_bool01(t[6].value, &allow, 1))
    error = "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1";
  if (!error) error = parse_timeouts(t + 7, &st.timeouts);
  if (!error) {
    if (nat_lowest_local(*out_sel) == 0)
      error = "bad filter selector: minimal local ip address is 0.0.0.0";
    else
      st.shift = nat_shift_for_base(base, *out_sel, *in_sel);
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, kNatBad, error, options);
    return nullptr;
  }
  if (arp && !nat_add_arp_ranges(ctx, *in_sel)) {
    fwproc_load_log(kFwprocLogError, ctx, "failed to add arp range");
    return nullptr;
  }
  st.allow_active_data_redirect = uint32_t(allow);
  return nat_static_arg(ctx, st, outer != 0);
}

// ---- nat_redirect with FTP ----------------------------------------------------------------------------------

// The static argument, and (with its adjustment behind) the state of one control connection.
struct NatrFtp {
  // Must stay first, here and as the start of NatrCtrl: the procedures get a pointer to the
  // instance and cast it to the surrounding struct.
  fwproc_instance base;
  uint32_t shift;  // public address - inside address
  // The published server's data port as the client sees it. 0 means that PORT commands are not
  // looked for, so no active data connection is let out.
  uint16_t act_port;
  // The port from which the inside server really opens its active data connections; it is turned
  // into act_port on the way out.
  uint16_t act_translated_port;
  // Bottom of the range for announced passive ports. 0 means that PASV commands and 227 replies
  // are not looked at.
  uint16_t passive_min;
  uint16_t passive_max;
  uint16_t port_delta;  // public port - inside port
  // Belongs to the per-connection copy: run_natr_first clears it and the client's first PASV sets
  // it. Afterwards it stays set for the rest of the control connection.
  uint8_t pasv_seen;
  uint8_t allow_active_data_redirect;
  tcp_timeouts timeouts;
  NaptState* tables;
};

struct NatrCtrl {
  // The copy of the configuration comes first so that its base is also the start of this struct.
  // release_natr_ctrl destroys adjust, which a bare NatrFtp does not have.
  NatrFtp s;
  seq_adjust adjust;
};

struct NatrActive {
  fwproc_instance base;
  uint32_t shift;
  uint16_t port_delta;
  // Set by the first packet from the inside server. Until then run_natr_active drops the client's
  // packets, as the server is the side that opens an active data connection.
  std::atomic<uint16_t> server_seen;
  tcp_timeouts timeouts;
};

// The port reserved for a passive data connection announced to one client.
struct NatrPassiveWide {
  fwproc_instance base;
  // Keeps the announced port for one client address. The client's own port is still open, and
  // napt_resolve_reservation supplies it when the first data packet arrives.
  napt_binding reservation;
  // 1 while this argument is responsible for the reservation. Both the first data packet and the
  // release exchange it for 0, so just one of them gets to use the reservation and it cannot be
  // given up twice.
  std::atomic<uint32_t> held;
  tcp_timeouts timeouts;
};

struct NatrPassive {
  fwproc_instance base;
  napt_binding binding;
  tcp_timeouts timeouts;
};

// Public minus inside, modulo 2^32, the same sense as the shift of NatrFtp. That lets both go
// through natr_translate.
uint32_t addr_delta(const napt_binding& b) { return b.trans_addr - b.untrans_addr; }
uint16_t port_delta(const napt_binding& b) { return uint16_t(b.trans_port - b.untrans_port); }

// Translation by deltas: an ICMP error by its quoted packet, else the packet itself.
template <uint32_t Outer>
uint32_t natr_translate(fwproc_ctx* ctx, uint32_t shift, uint16_t delta) {
  // Filled in when the filter matched on the quoted packet. If it is not, the quoted selector is
  // read below and lent to the context for one call, then taken away because it lies on this stack
  // frame.
  if (ctx->inner) return _napt_translate_icmp_unreach(shift, delta, ctx, Outer);
  pkt_selector quoted;
  if (nat_icmp_error_inner(ctx, &quoted)) {
    ctx->inner = &quoted;
    const uint32_t v = _napt_translate_icmp_unreach(shift, delta, ctx, Outer);
    ctx->inner = nullptr;
    return v;
  }
  return _napt_translate_tcp_udp(shift, delta, ctx);
}

// Instantiated for 0 and 1, the value passed on as the outer-header choice for ICMP errors.
// Arguments created by one form keep using entries of that form, so the choice lasts from the
// control connection to its data connections.
template <uint32_t Outer>
struct NatrEntries {
  static const fwproc_entry first;
  static const fwproc_entry ctrl;
  static const fwproc_entry active;
  static const fwproc_entry passive_wide;
  static const fwproc_entry passive;
  static const fwproc_entry unbound;
};

void release_natr_ctrl(void* instance) {
  static_cast<NatrCtrl*>(instance)->adjust.~seq_adjust();
  fwproc_free_arg(instance);
}

void release_passive_wide(void* instance) {
  auto* w = static_cast<NatrPassiveWide*>(instance);
  // When the first data packet has already turned the reservation into a binding, held is 0 and
  // that binding belongs to a NatrPassive, so there is nothing left to give back here.
  if (w->held.exchange(0) == 1) napt_release_reservation(&w->reservation);
  fwproc_free_arg(instance);
}

void release_passive(void* instance) {
  // The binding lives inside the argument, so it has to leave the tables before the memory goes.
  napt_unbind_tcp_udp(&static_cast<NatrPassive*>(instance)->binding);
  fwproc_free_arg(instance);
}

// The server's 227 reply names the public address and a port reserved towards this client; a filter waits for
// the client's data connection to it. 0 or a verdict.
template <uint32_t Outer>
uint32_t natr_pasv_rewrite(fwproc_ctx* ctx, NatrCtrl* c, const legacy_tcp_geometry& g, const ftp_hostport& hp,
                           uint32_t public_addr, int32_t* resize) {
  fwproc_replace_entry* entry = nullptr;
  auto* w = static_cast<NatrPassiveWide*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NatrPassiveWide), &entry));
  if (!w) return FWPROC_ERROR;
  // Until the reservation stands, dropping the argument must do no more than free it.
  // passive_wide, whose release gives the reservation back, is set after the rewrite.
  w->base.entry = &NatrEntries<Outer>::unbound;
  w->timeouts = c->s.timeouts;
  napt_binding& r = w->reservation;
  r.untrans_addr = hp.addr;
  r.untrans_port = hp.port;
  r.trans_addr = public_addr;
  // On the way in, trans_port and owner are the two ends of the port range. After a successful
  // call trans_port is the reserved port, which goes into the reply.
  r.trans_port = c->s.passive_min;
  r.owner = c->s.passive_max;
  const uint32_t client = ctx->selector->remote_addr;
  const int result = napt_reserve(c->s.tables, client, kNaptTcp, &r);
  // Nothing but a fresh reservation will do, because each announced reply gets a filter of its own
  // that has to own its port. A full range drops the reply, while lack of memory is returned as an
  // error.
  if (result != kNaptEntered) {
    fwproc_drop_dynamic_arg(entry);
    if (result == kNaptNoPorts) {
      say(ctx, kFwprocLogWarn,
          "[NATR_FTP]: no free dynamic ports available in range %u..%u to reserve binding for passive ftp data "
          "connection to server port %u, for translated server IP-address '%s'",
          unsigned(c->s.passive_min), unsigned(c->s.passive_max), unsigned(hp.port), nat_addr_text(public_addr).s);
      return FWPROC_DROP;
    }
    say(ctx, kFwprocLogWarn, "[NATR_FTP]: no memory: failed to reserve binding for passive ftp data connection");
    return FWPROC_ERROR;
  }
  // The digits do not start at the beginning of the reply text, so the length replaced is hp.end -
  // hp.start, while the offset passed is that of their end.
  if (!ftp_rewrite_hostport(ctx, g.total, public_addr, r.trans_port, hp.end - hp.start, g.hl + g.th + 4 + hp.end,
                            resize)) {
    // Taken back by hand, since the unbound entry set above does not know about the reservation.
    napt_release_reservation(&r);
    fwproc_drop_dynamic_arg(entry);
    return FWPROC_ERROR;
  }
  // Set before the entry changes, so that release_passive_wide finds the reservation marked as its
  // own from the moment it can be called.
  w->held.store(1);
  w->base.entry = &NatrEntries<Outer>::passive_wide;
  say(ctx, kFwprocLogVerbose, "[NATR_FTP]: FTP PASV reply addr replaced from %s:%u to %s:%u", nat_addr_text(hp.addr).s,
      unsigned(hp.port), nat_addr_text(public_addr).s, unsigned(r.trans_port));
  // Slot 1 leaves slot 0 to the control connection's own filter, which run_natr_first requests
  // there.
  fwproc_request_dynfilter(ctx, entry, 1, false);
  if (fwproc_dynfilter_request* q = ctx->requests[1]) {
    set_record(&q->in_view[0], public_addr, r.trans_port);
    // The remote side is the client of this control connection with TCP ports 0 to 65535, as it
    // has not chosen one yet. The outbound views are zeroed because the client has to send the
    // first packet.
    q->in_view[1] = {client, kProtoTcp << 24, client, kProtoTcp << 24 | 0xFFFF};
    q->out_view[0] = q->out_view[1] = sel_range{0, 0, 0, 0};
    q->timeout = kCtrlLifetime;
  }
  return 0;
}

// A packet of a control connection before its translation: the server's 227 replies and the client's PORT and
// PASV commands, then the sequence adjustment. 0 or a verdict.
template <uint32_t Outer>
uint32_t natr_ctrl_packet(fwproc_ctx* ctx, NatrCtrl* c, const legacy_tcp_geometry& g) {
  const bool inbound = fwproc_incoming(ctx);
  const pkt_selector* sel = ctx->selector;
  int32_t resize = 0;
  char buf[kFtpPasvBuffer];
  ftp_hostport hp;
  // Here the server is always the inside end: its 227 replies go out and the client's PORT and
  // PASV come in. This differs from nat, where either end may be local.
  if (!inbound) {
    const char* reply =
        c->s.passive_min != 0 && c->s.pasv_seen ? ftp_find_pasv_reply(ctx->packet, g.hl, g.th, g.total, buf) : nullptr;
    if (reply) {
      if (!ftp_parse_pasv_reply(reply, &hp)) {
        say(ctx, kFwprocLogWarn, "[NATR_FTP]: ftp pasive mode: failed to parse server reply to PASV command");
        return FWPROC_DROP;
      }
      // Outbound and not yet translated, so local_addr is the server's inside address and adding
      // the shift gives the public one. A reply naming another host is passed on unchanged.
      if (hp.addr == sel->local_addr) {
        const uint32_t v = natr_pasv_rewrite<Outer>(ctx, c, g, hp, hp.addr + c->s.shift, &resize);
        if (v != 0) return v;
      }
    }
  } else if (const char* port =
                 c->s.act_port != 0 ? ftp_find_port_cmd(ctx->packet, g.hl, g.th, g.total, buf) : nullptr) {
    // A PORT that cannot be parsed drops the packet. A good one is not rewritten, because it names
    // the outside client, whose address this translation leaves alone; just a filter for the
    // server's connection is needed.
    if (!ftp_parse_port_crlf(port, &hp)) {
      say(ctx, kFwprocLogWarn, "[NATR_FTP]: ftp active mode: failed to parse PORT command");
      return FWPROC_DROP;
    }
    if (c->s.allow_active_data_redirect || hp.addr == sel->remote_addr) {
      fwproc_replace_entry* entry = nullptr;
      auto* a = static_cast<NatrActive*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NatrActive), &entry));
      if (!a) return FWPROC_ERROR;
      // Set straight away: the ports of an active data connection are fixed by the configuration,
      // so nothing is bound or reserved that a release would have to undo.
      a->base.entry = &NatrEntries<Outer>::active;
      a->shift = c->s.shift;
      // Public minus inside data port, modulo 2^16. Published on 21 with the server on 2121, the
      // defaults are 20 and 2120, which gives 63436, and 2120 + 63436 wraps to 20.
      a->port_delta = uint16_t(c->s.act_port - c->s.act_translated_port);
      a->server_seen.store(0);
      a->timeouts = c->s.timeouts;
      fwproc_request_dynfilter(ctx, entry, 1, false);
      if (fwproc_dynfilter_request* q = ctx->requests[1]) {
        // The packet is inbound, so local_addr is the public address. It is used as it stands for
        // the inbound view, and less the shift, with the server's real data port, for the outbound
        // view.
        set_record(&q->in_view[0], sel->local_addr, c->s.act_port);
        set_record(&q->in_view[1], hp.addr, hp.port);
        set_record(&q->out_view[0], sel->local_addr - c->s.shift, c->s.act_translated_port);
        set_record(&q->out_view[1], hp.addr, hp.port);
        q->timeout = kCtrlLifetime;
      }
    } else {
      say(ctx, kFwprocLogInfo, "[NATR_FTP]: ftp active mode: data redirection to another host (%s) is not allowed",
          nat_addr_text(hp.addr).s);
    }
  } else if (c->s.passive_min != 0 && !c->s.pasv_seen && ftp_is_pasv_cmd(ctx->packet, g.hl, g.th, g.total)) {
    c->s.pasv_seen = 1;
  }
  // A 227 that became longer or shorter moves the server's later sequence numbers and the client's
  // acknowledgements of them. resize is nonzero just for the packet being rewritten, but the
  // correction lasts, so this runs for each packet.
  const uint32_t delta =
      inbound ? seq_adjust_in(&c->adjust, g.tcph) : seq_adjust_out(&c->adjust, g.hl, g.total, g.tcph, resize);
  if (delta != 0 && !seq_apply(ctx, delta)) return FWPROC_DROP;
  return 0;
}

// Sees control packets before a dynamic filter exists, so it accepts only what can open a
// connection: an inbound TCP packet from a client. It copies the configuration into a NatrCtrl,
// requests the filter and handles this packet's own FTP text before translating it.
template <uint32_t Outer>
uint32_t run_natr_first(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const NatrFtp*>(instance);
  if (legacy_is_icmp_error(ctx)) {
    say(ctx, kFwprocLogVerbose, "[NATR_FTP]: unexpected ICMP_UNREACH-like icmp message");
    return FWPROC_DROP;
  }
  if (!fwproc_incoming(ctx)) {
    say(ctx, kFwprocLogVerbose, "[NATR_FTP]: outgoing ftp-server reply prior incomig ftp-client request not allowed");
    return FWPROC_DROP;
  }
  legacy_tcp_geometry g;
  if (!legacy_read_tcp(ctx, &g)) {
    say(ctx, kFwprocLogWarn, "[NATR_FTP]: too small packet without 20 bytes of TCP header");
    return FWPROC_DROP;
  }
  fwproc_replace_entry* entry = nullptr;
  auto* c = static_cast<NatrCtrl*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NatrCtrl), &entry));
  if (!c) return FWPROC_ERROR;
  // Copies the static argument whole, its entry included, so the entry and pasv_seen have to be
  // set again right after.
  c->s = *st;
  c->s.base.entry = &NatrEntries<Outer>::ctrl;
  c->s.pasv_seen = 0;
  new (&c->adjust) seq_adjust{};
  // The last argument is true because this point is reached by inbound packets alone.
  seq_adjust_init(&c->adjust, g.tcph, true);
  fwproc_request_dynfilter(ctx, entry, 0, true);
  if (fwproc_dynfilter_request* r = ctx->requests[0]) {
    // The inside server's replies.
    sel_range& local = r->out_view[0];
    // The request is built from the inbound packet and so holds the public endpoint. The server
    // answers from its inside address and port, and the outbound view has to match those before
    // the reply is translated.
    local.lo_addr -= st->shift;
    local.hi_addr -= st->shift;
    local.lo_port = port_word_minus(local.lo_port, st->port_delta);
    local.hi_port = port_word_minus(local.hi_port, st->port_delta);
    r->control = 1;
  }
  const uint32_t v = natr_ctrl_packet<Outer>(ctx, c, g);
  if (v != 0) return v;
  // ICMP errors were turned away at the top, so the lifetime can be armed without testing for one.
  return rearm(ctx, _napt_translate_tcp_udp(st->shift, st->port_delta, ctx), false);
}

template <uint32_t Outer>
uint32_t run_natr_ctrl(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* c = static_cast<NatrCtrl*>(instance);
  const bool icmp_error = legacy_is_icmp_error(ctx);
  // An ICMP error skips the FTP and sequence steps, which need a TCP header, and goes straight to
  // translation by its quoted packet.
  if (!icmp_error) {
    legacy_tcp_geometry g;
    if (!legacy_read_tcp(ctx, &g)) {
      say(ctx, kFwprocLogWarn, "[NATR_FTP]: too small ftp control packet without 20 bytes of TCP header");
      return FWPROC_DROP;
    }
    const uint32_t v = natr_ctrl_packet<Outer>(ctx, c, g);
    if (v != 0) return v;
  }
  return rearm(ctx, natr_translate<Outer>(ctx, c->s.shift, c->s.port_delta), icmp_error);
}

template <uint32_t Outer>
uint32_t run_natr_active(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* a = static_cast<NatrActive*>(instance);
  const bool icmp_error = legacy_is_icmp_error(ctx);
  // An ICMP error is let past this test and does not count as a sign of the server either, so it
  // cannot unlock the connection for the client.
  if (!icmp_error) {
    if (!fwproc_incoming(ctx)) {
      a->server_seen.store(1);
    } else if (a->server_seen.load() == 0) {
      say(ctx, kFwprocLogVerbose, "[NATR_FTP]: ftp active mode: bad packet from client prior packet from server");
      return FWPROC_DROP;
    }
  }
  return rearm(ctx, natr_translate<Outer>(ctx, a->shift, a->port_delta), icmp_error);
}

template <uint32_t Outer>
uint32_t run_natr_passive_wide(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* w = static_cast<NatrPassiveWide*>(instance);
  if (!fwproc_incoming(ctx)) {
    say(ctx, kFwprocLogVerbose, "[NATR_FTP]: ftp passive mode: bad data packet from server prior packet from client");
    return FWPROC_DROP;
  }
  if (legacy_is_icmp_error(ctx)) {
    say(ctx, kFwprocLogWarn,
        "[NATR_FTP]: ftp passive mode: bad icmp reply on packet from ftp server passive data port");
    return FWPROC_DROP;
  }
  // Kept for napt_resolve_reservation below: this is the part of the connection that was unknown
  // when the port was announced.
  const uint16_t client_port = uint16_t(ctx->selector->remote_port);
  // Translated first, because the reservation already holds all that is needed for it. Each of the
  // later successful returns can then let the packet through as it is.
  const uint32_t v = _napt_translate_tcp_udp(addr_delta(w->reservation), port_delta(w->reservation), ctx);
  if (v != 0) return v;
  // The packet that changes held from 1 to 0 builds the narrow filter. Another one arriving in the
  // meantime, such as a repeated SYN, finds 0 and passes with its translation alone.
  if (w->held.exchange(0) == 0) return 0;
  fwproc_replace_entry* entry = nullptr;
  auto* p = static_cast<NatrPassive*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NatrPassive), &entry));
  if (!p) {
    // Hands the reservation back to this argument, so that a later packet can try again or the
    // release can give it up.
    w->held.store(1);
    return FWPROC_ERROR;
  }
  // The binding is not in the tables yet, so a drop up to this point must not run release_passive,
  // which would unbind it.
  p->base.entry = &NatrEntries<Outer>::unbound;
  p->timeouts = w->timeouts;
  const int result = napt_resolve_reservation(client_port, kNaptTcp, &w->reservation, &p->binding);
  if (result != kNaptEntered) {
    fwproc_drop_dynamic_arg(entry);
    // The connection has its binding already, so no second filter is wanted and the translated
    // packet just goes on.
    if (result == kNaptExisting) return 0;
    say(ctx, kFwprocLogWarn, "[NATR_FTP]: no memory: failed to resolve binding for passive ftp data connection");
    return FWPROC_ERROR;
  }
  p->base.entry = &NatrEntries<Outer>::passive;
  const bool had = ctx->requests[0] != nullptr;
  fwproc_request_dynfilter(ctx, entry, 0, true);
  if (fwproc_dynfilter_request* r = ctx->requests[0]) {
    // The server's side of the connection as it is inside (this packet is translated already).
    if (had)
      r->out_view[0] = {ctx->selector->local_addr, ctx->selector->local_port, ctx->selector->local_addr,
                        ctx->selector->local_port};
    r->timeout = kCtrlLifetime;
  }
  return 0;
}

template <uint32_t Outer>
uint32_t run_natr_passive(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const NatrPassive*>(instance);
  const bool icmp_error = legacy_is_icmp_error(ctx);
  // The deltas come from the resolved binding, so the data connection uses the same public port
  // that the 227 reply announced.
  return rearm(ctx, natr_translate<Outer>(ctx, addr_delta(p->binding), port_delta(p->binding)), icmp_error);
}

// Both forms of an entry share its name: they differ only in how ICMP errors are translated.
#define NATR_NAME(o, tail) ("nat_redirect_ftp" tail)
template <uint32_t O>
const fwproc_entry NatrEntries<O>::first{run_natr_first<O>, legacy_release, nullptr, NATR_NAME(O, ""), 0xFB};
template <uint32_t O>
const fwproc_entry NatrEntries<O>::ctrl{run_natr_ctrl<O>, release_natr_ctrl, nullptr, NATR_NAME(O, ":track_ctrl"),
                                        0xFB};
template <uint32_t O>
const fwproc_entry NatrEntries<O>::active{run_natr_active<O>, legacy_release, nullptr, NATR_NAME(O, ":data_active"),
                                          0xF1};
template <uint32_t O>
const fwproc_entry NatrEntries<O>::passive_wide{run_natr_passive_wide<O>, release_passive_wide, nullptr,
                                                NATR_NAME(O, ":data_passive_wide"), 0xF9};
template <uint32_t O>
const fwproc_entry NatrEntries<O>::passive{run_natr_passive<O>, release_passive, nullptr, NATR_NAME(O, ":data_passive"),
                                           0xF1};
// An argument whose reservation or binding was not entered.
template <uint32_t O>
const fwproc_entry NatrEntries<O>::unbound{nullptr, legacy_release, nullptr, NATR_NAME(O, ""), 0xF1};
#undef NATR_NAME

template struct NatrEntries<0>;
template struct NatrEntries<1>;

fwproc_instance* create_nat_redirect(fwproc_load_ctx* ctx, const char* options, RangeSelector* out_sel,
                                     RangeSelector* in_sel) {
  // Read by position below; the TCP timeouts have to fill t[8] to t[15], the stretch handed to
  // parse_timeouts.
  fwproc_option t[] = {{"translated_ip"},
                       {"translated_port"},
                       {"ftp"},
                       {"ftp_data_active_port"},
                       {"ftp_data_active_translated_port"},
                       {"ftp_data_passive_port_min"},
                       {"ftp_data_passive_port_max"},
                       {"allow_active_data_redirect"},
                       {"estab_t"},
                       {"syn_sent_t"},
                       {"syn_rcvd_t"},
                       {"fin_wait_t"},
                       {"time_wait_t"},
                       {"closing_t"},
                       {"close_wait_t"},
                       {"last_ack_t"},
                       {"icmp_unreach_set_outer_src"},
                       {"arp_reply"}};
  uint32_t ip = 0;
  // act and act_translated start at 0 but that is not their default. Their defaults depend on the
  // published and inside ports and are worked out at the end, once both are known.
  uint16_t port = 0, act = 0, act_translated = 0, pmin = 49152, pmax = 65535;
  int ftp = 0, allow = 0, outer = 1, arp = 1;
  tcp_timeouts timeouts;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error && t[0].value && !nat_value_ends(fwproc_parse_ipv4(t[0].value, &ip)))
    error = "failed to parse translated_ip value";
  if (!error && !parse_port_opt(t[1].value, &port)) error = "failed to parse translated_port value";
  // Either one alone is enough: an address without a port gives static translation, a port without
  // an address changes just the port.
  if (!error && ip == 0 && port == 0) error = "neither non-zero translated_ip or translated_port is specified";
  if (!error && !fw_parse_bool01(t[2].value, &ftp, 0)) error = "failed to parse ftp value: expecting 0 or 1";
  if (!error && !parse_port_opt(t[3].value, &act)) error = "failed to parse ftp_data_active_port value";
  if (!error && !parse_port_opt(t[4].value, &act_translated))
    error = "failed to parse ftp_data_active_translated_port value";
  if (!error && !parse_port_opt(t[5].value, &pmin)) error = "failed to parse ftp_data_passive_port_min value";
  if (!error && !parse_port_opt(t[6].value, &pmax)) error = "failed to parse ftp_data_passive_port_max value";
  if (!error && pmax < pmin) error = "bad port range: ftp_data_passive_port_min > ftp_data_passive_port_max";
  if (!error && !fw_parse_bool01(t[7].value, &allow, 0))
    error = "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1";
  if (!error) error = parse_timeouts(t + 8, &timeouts);
  if (!error && !fw_parse_bool01(t[16].value, &outer, 1))
    error = "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
  if (!error && !fw_parse_bool01(t[17].value, &arp, 1)) error = "failed to parse 'arp_reply' value, expecting 0 or 1";
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, kNatrBad, error, options);
    return nullptr;
  }
  if (port == 0) {
    // Static translation of the published addresses to the inside ones, FTP fixed on port 21 unless ftp=0.
    if (nat_lowest_local(*in_sel) == 0) {
      fwproc_load_log(kFwprocLogError, ctx, "bad filter selector: minimal local ip address is 0.0.0.0");
      return nullptr;
    }
    // The distance from the lowest published address to the inside address, which is the direction
    // inbound packets take.
    const uint32_t inside_shift = nat_shift_for_base(ip, *in_sel, *out_sel);
    if (arp && (!nat_add_arp_ranges(ctx, *in_sel) || !nat_add_arp_ranges(ctx, *out_sel))) {
      fwproc_load_log(kFwprocLogError, ctx, "failed to add arp range");
      return nullptr;
    }
    NatStatic st{};
    // NatStatic adds its shift on the way out, so the sign is turned round. With a lowest
    // published address numbered 100 and an inside one numbered 30, the distance is -70 and the
    // shift 70, taking 30 back to 100.
    st.shift = uint32_t(0) - inside_shift;
    // Tests whether the option was given at all, because ftp is also 0 when it is left out. In
    // this form leaving it out keeps the FTP fix on, and an explicit 0 turns it off.
    const uint16_t ctrl = t[2].value && ftp == 0 ? 0 : 21;
    st.ftp_in_ctrl_port = st.ftp_out_ctrl_port = ctrl;
    st.allow_active_data_redirect = uint32_t(allow);
    st.timeouts = timeouts;
    return nat_static_arg(ctx, st, outer != 0);
  }
  uint32_t public_addr = 0, public_port = 0;
  // Has to succeed before a port translation is set up: it yields the single public address and
  // port from which the deltas below are computed.
  if (!natr_check_selector(ctx, out_sel, in_sel, ip, port, &public_addr, &public_port)) return nullptr;
  if (!ftp) return natr_static_arg(ctx, public_addr, ip, public_port, port, outer != 0, arp != 0);
  // The top byte of a port word is the protocol. Following FTP means reading TCP headers, so a
  // filter for anything else is refused.
  if ((in_sel->ranges[0].lo_port >> 24) != kProtoTcp) {
    fwproc_load_log(kFwprocLogError, ctx, kNatrBad, "bad filter selector: only TCP protocol is allowed for ftp",
                    options);
    return nullptr;
  }
  if (arp && ip != 0) {
    if (!nat_add_arp_range(ctx, ip, ip)) return nullptr;
  }
  // Passive data connections reserve their ports in these tables, so they have to exist before the
  // argument that points to them.
  if (!napt_tables_init(*ctx->filters)) {
    fwproc_load_log(kFwprocLogError, ctx, "failed to allocate firewall procedure static argument of %u bytes",
                    unsigned(sizeof(NatrFtp)));
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(NatrFtp));
  if (!mem) return nullptr;
  auto* p = new (mem) NatrFtp{};
  p->base.entry = outer ? &NatrEntries<1>::first : &NatrEntries<0>::first;
  const uint16_t local_port = uint16_t(public_port);
  // Without a translated address the destination address stays as it is, so the shift must be 0
  // and not the whole public address.
  p->shift = ip ? public_addr - ip : 0;
  // Wraps in 16 bits when the inside port is the larger: published on 21 and served on 2121 gives
  // 63436.
  p->port_delta = uint16_t(local_port - port);
  // Tests for the option and not for a nonzero value, since an explicit 0 has a meaning of its
  // own: it turns active data connections off. Left out, the port is one below the published one,
  // so 21 gives 20.
  p->act_port = t[3].value ? act : uint16_t(local_port - 1);
  p->act_translated_port = t[4].value ? act_translated : uint16_t(port - 1);
  p->passive_min = pmin;
  p->passive_max = pmax;
  p->allow_active_data_redirect = uint8_t(allow);
  p->timeouts = timeouts;
  p->tables = napt_state(*ctx->filters);
  return &p->base;
}

}  // namespace

// Both classes lead to run_nat for plain address shifting; they differ in how create derives the
// shift and in the port translation that nat_redirect adds.
const fwproc_class fwc_nat{"nat", kNatHelp, create_nat, nullptr, nullptr, nullptr};
const fwproc_class fwc_nat_redirect{"nat_redirect", kNatrHelp, create_nat_redirect, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
