// napt: outbound TCP, UDP and echo-like ICMP leave from an address of the translated range and a port (or echo
// identifier) of the filter's own range; replies come back through the dynamic filter of each binding. FTP
// control connections to an outside server are followed: the client's PORT command is rewritten to the
// translated address and a newly bound port (the server's data connection comes back to it), and after PASV the
// server's 227 reply lets the client's passive data connection out.
#include <atomic>
#include <cstdarg>
#include <cstdio>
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

// Pasted into both kBad and kHelp. kBad is used as a printf format, so a percent sign added here
// would have to be doubled for kBad and would then show doubled in the help text. The values
// listed are the defaults that create() fills in by hand, so the two must be changed together.
#define NAPT_PARAMS                                \
  "translated_ip=0.0.0.0[..255.255.255.255|/32]\n" \
  "port1=16384\n"                                  \
  "port2=65535\n"                                  \
  "icmp_unreach_set_outer_src=1\n"                 \
  "arp_reply=1\n"                                  \
  "flags=3\n"                                      \
  "ftp_ctrl_port=21\n"                             \
  "act_data_port=ftp_ctrl_port-1\n"                \
  "allow_active_data_redirect=0\n"                 \
  "udp_timeout=120\n"                              \
  "icmp_timeout=120\n" FWPROC_LEGACY_TCP_LIFETIMES

constexpr char kBad[] = "bad params (%s): '%s', correct format:\n" NAPT_PARAMS;
constexpr char kHelp[] =
    "translate output TCP/UDP/ICMP_ECHO-like packet source IP-address to some value from given IP-address range,\n"
    "translate TCP/UDP source port or ICMP id to dynamically allocated one from given TCP/UDP port range (range for "
    "ICMP id is fixed: 1..65535),\n"
    "translate back input packet destination IP-address and TCP/UDP port or ICMP id;\n"
    "if arp_reply is 1, then add translated IP-address range to global list of 'local' IP-addresses - the system "
    "will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "fix ftp active and passive mode commands: PORT and PASV REPLY;\n"
    "if allow_active_data_redirect is 1 then don't ignore FTP active mode PORT command redirecting data stream to "
    "another client;\n"
    "drop other packets;\n"
    "parameters:\n" NAPT_PARAMS
    "where\n"
    "flags: 1 - allow active mode, 2 - allow passive mode, 3 - allow both modes;\n"
    "ftp_ctrl_port: FTP service control port;\n"
    "act_data_port: active-mode FTP service data port\n";

// kActive and kPassive are the bits of the user's "flags" option. kRedirect and kOuter come from
// options of their own and are or-ed in by create(), which refuses a "flags" value above 3, so a
// configuration cannot set them through "flags".
constexpr uint8_t kActive = 1, kPassive = 2, kRedirect = 4, kOuter = 8;
// Used both as the timeout of a requested TCP filter and as the lifetime set again by each TCP
// packet that is translated.
constexpr uint32_t kTcpLifetime = 1200;
// An outgoing echo-like packet gives its filter 120 to wait for the answer. An incoming one cuts
// that to 5, so a finished exchange gives its identifier back soon, while a client that keeps
// pinging raises it to 120 again.
constexpr uint32_t kPingGap = 5, kPingReply = 120;

// A message is written when its level is at or above the context's threshold. The arguments are
// evaluated before that test, so an address converted to text for a message costs its time even
// when nothing is logged.
__attribute__((format(printf, 3, 4))) void say(fwproc_ctx* ctx, uint32_t level, const char* format, ...) {
  if (ctx->log_threshold > level) return;
  va_list args;
  va_start(args, format);
  fwproc_logv(level, ctx, format, args);
  va_end(args);
}

// The configured argument, read but not changed by run_static. create() hands out the address of
// base and run_static casts that pointer back to the whole struct, so base has to stay the first
// member. The same holds for the other argument structs here.
struct NaptStatic {
  fwproc_instance base;
  // Both ends of the translated address range, inclusive. A binding starts at lo, and hi is passed
  // to the bind call as the upper end.
  uint32_t lo;
  uint32_t hi;
  tcp_timeouts timeouts;
  uint16_t port1;
  uint16_t port2;
  uint16_t ftp_ctrl_port;
  uint16_t act_data_port;
  uint16_t udp_timeout;
  uint16_t icmp_timeout;
  uint8_t flags;
  // Taken from the filter set given to create(), so several arguments can work on the same tables.
  // It is a plain pointer here, and releasing an argument leaves the tables alone.
  NaptState* tables;
};

// One translated flow (TCP, UDP, ICMP exchange, passive FTP data connection).
struct NaptFlow {
  fwproc_instance base;
  napt_binding binding;
  tcp_timeouts timeouts;
  // For UDP the lifetime set again by each packet, for ICMP the timeout of the newly requested
  // filter alone. TCP flows, passive FTP data included, use kTcpLifetime and do not read it, which
  // is why run_passive_wide leaves it unset.
  uint16_t timeout;
};

// State of one followed control connection. It copies the port range, flags and tables from the
// static argument because later packets arrive with this argument alone, and port_rewrite and
// server_packet need them to set up data connections.
struct NaptFtpCtrl {
  fwproc_instance base;
  napt_binding binding;
  tcp_timeouts timeouts;
  seq_adjust adjust;
  uint16_t port1;
  uint16_t port2;
  uint16_t act_data_port;
  // Set on the outbound path by the first PASV and read on the inbound path, hence atomic. It is
  // not cleared again, so later 227 replies on the same control connection are handled too.
  std::atomic<uint8_t> pasv_seen;
  uint8_t flags;
  NaptState* tables;
};

// The data connection that the server opens after a rewritten PORT. Its binding pairs the endpoint
// the client named with the translated address and port that the server was told.
struct NaptFtpActive {
  fwproc_instance base;
  napt_binding binding;
  tcp_timeouts timeouts;
  // 0 until a packet from the server has been translated. While it is 0, run_active drops what the
  // client sends, since in active mode the server has to open the connection.
  std::atomic<uint32_t> server_seen;
};

// The client's passive data connection to the port a 227 reply named, before its first packet.
struct NaptPassiveWide {
  fwproc_instance base;
  // No binding is kept here, because the client's source port is unknown until its first packet.
  // The address is that of the control connection, so the server sees control and data come from
  // the same host.
  uint32_t trans_addr;
  tcp_timeouts timeouts;
  uint16_t port1;
  uint16_t port2;
  NaptState* tables;
};

// The difference is modulo 2^32, so it is right even when the translated address is the smaller
// number. The same value is passed to the translators for both directions, and they tell outbound
// from inbound by the context.
uint32_t addr_delta(const napt_binding& b) { return b.trans_addr - b.untrans_addr; }
// Modulo 2^16. A client port 50000 bound to 16384 gives 31920, and 50000 + 31920 = 81920, which
// wraps back to 16384.
uint16_t port_delta(const napt_binding& b) { return uint16_t(b.trans_port - b.untrans_port); }

// Makes the range a single endpoint by setting both ends alike. The protocol sits in the top byte
// of a port word: TCP is IP protocol 6, so port 20 is stored as 0x06000014.
void set_record(sel_range* r, uint32_t addr, uint16_t port) {
  r->lo_addr = r->hi_addr = addr;
  r->lo_port = r->hi_port = kProtoTcp << 24 | port;
}

// Narrows a range to one port and keeps its addresses and protocol bits. It suits the remote side
// of a request, where the address already filled in must survive.
void set_port(sel_range* r, uint16_t port) {
  r->lo_port = (r->lo_port & 0xFFFF0000u) | port;
  r->hi_port = (r->hi_port & 0xFFFF0000u) | port;
}

// An ICMP error of a flow is translated by its quoted packet. True when the packet was one (verdict in `*v`).
bool by_quoted(fwproc_ctx* ctx, const napt_binding& b, uint32_t outer, uint32_t* v) {
  // The filter matched on the quoted packet, so its selector is already in the context and can be
  // used as it is.
  if (ctx->inner) {
    *v = _napt_translate_icmp_unreach(addr_delta(b), port_delta(b), ctx, outer);
    return true;
  }
  // Otherwise the quoted selector is read here. When there is none, the packet is no ICMP error
  // and the caller goes on to translate it by its own header.
  pkt_selector quoted;
  if (!nat_icmp_error_inner(ctx, &quoted)) return false;
  ctx->inner = &quoted;
  *v = _napt_translate_icmp_unreach(addr_delta(b), port_delta(b), ctx, outer);
  // quoted lives on this stack frame, so the context must not keep pointing at it after the
  // return.
  ctx->inner = nullptr;
  return true;
}

void release_plain(void* instance) { fwproc_free_arg(instance); }

// The binding is embedded in the argument and was handed to the tables by address, so it has to
// leave them before the memory is freed. This release is reached only through entries that are
// installed after the binding was entered.
void release_flow_tcp_udp(void* instance) {
  napt_unbind_tcp_udp(&static_cast<NaptFlow*>(instance)->binding);
  fwproc_free_arg(instance);
}

void release_flow_icmp(void* instance) {
  napt_unbind_icmp(&static_cast<NaptFlow*>(instance)->binding);
  fwproc_free_arg(instance);
}

void release_ctrl(void* instance) {
  auto* c = static_cast<NaptFtpCtrl*>(instance);
  napt_unbind_tcp_udp(&c->binding);
  // adjust was built with placement new inside raw argument memory, so its destructor has to be
  // called by hand before the block is freed.
  c->adjust.~seq_adjust();
  fwproc_free_arg(instance);
}

void release_active(void* instance) {
  napt_unbind_tcp_udp(&static_cast<NaptFtpActive*>(instance)->binding);
  fwproc_free_arg(instance);
}

// The order is used as an index: run_static picks an entry from arrays laid out as Tcp, Udp, Icmp.
// Moving or inserting a value means changing those arrays too.
enum class Kind { Tcp, Udp, Icmp };

// Runs each later packet of a bound flow. The protocol and the treatment of an ICMP error's outer
// header are template parameters, so each combination is a function of its own and the argument
// need not store either. Passive FTP data connections run the Tcp form.
template <Kind K, uint32_t Outer>
uint32_t run_flow(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* f = static_cast<NaptFlow*>(instance);
  const napt_binding& b = f->binding;
  uint32_t v = 0;
  // Returns before any lifetime is set, so an ICMP error about a flow is passed on without keeping
  // that flow alive.
  if (by_quoted(ctx, b, Outer, &v)) return v;
  v = K == Kind::Icmp ? _napt_translate_icmp(addr_delta(b), port_delta(b), ctx)
                      : _napt_translate_tcp_udp(addr_delta(b), port_delta(b), ctx);
  if (v == FWPROC_ERROR) return v;
  if (K == Kind::Tcp) fwproc_set_lifetime(ctx, kTcpLifetime);
  if (K == Kind::Udp) fwproc_set_lifetime(ctx, f->timeout);
  if (K == Kind::Icmp) fwproc_set_lifetime(ctx, fwproc_incoming(ctx) ? kPingGap : kPingReply);
  return v;
}

template <uint32_t Outer>
uint32_t run_active(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* a = static_cast<NaptFtpActive*>(instance);
  uint32_t v = 0;
  if (by_quoted(ctx, a->binding, Outer, &v)) return v;
  const bool inbound = fwproc_incoming(ctx);
  uint32_t before = 1;
  // The server's packet is marked as seen before it is translated, and the earlier value is kept.
  // If the translation fails that value is put back: a failed first packet returns it to 0 and the
  // client stays barred, while a failure later in the connection leaves it at 1.
  if (inbound) {
    before = a->server_seen.exchange(1);
  } else if (a->server_seen.load() == 0) {
    say(ctx, kFwprocLogWarn, "[NAPT]: ftp active mode: bad packet from client prior packet from server");
    return FWPROC_DROP;
  }
  v = _napt_translate_tcp_udp(addr_delta(a->binding), port_delta(a->binding), ctx);
  if (v == FWPROC_ERROR) {
    if (inbound) a->server_seen.store(before);
    return v;
  }
  fwproc_set_lifetime(ctx, kTcpLifetime);
  return v;
}

template <uint32_t Outer>
struct Entries {
  static const fwproc_entry tcp, udp, icmp, active, passive, passive_wide;
};

// Both forms of an entry share its name: they differ only in how ICMP errors are translated.
#define NAPT_NAME(o, tail) ("napt" tail)
template <uint32_t O>
const fwproc_entry Entries<O>::tcp{run_flow<Kind::Tcp, O>, release_flow_tcp_udp, nullptr, NAPT_NAME(O, ":track_tcp"),
                                   0xF1};
template <uint32_t O>
const fwproc_entry Entries<O>::udp{run_flow<Kind::Udp, O>, release_flow_tcp_udp, nullptr, NAPT_NAME(O, ":track_udp"),
                                   0xD4};
template <uint32_t O>
const fwproc_entry Entries<O>::icmp{run_flow<Kind::Icmp, O>, release_flow_icmp, nullptr, NAPT_NAME(O, ":track_icmp"),
                                    0xD4};
template <uint32_t O>
const fwproc_entry Entries<O>::active{run_active<O>, release_active, nullptr, NAPT_NAME(O, ":track_ftp_data_active"),
                                      0xF1};
template <uint32_t O>
const fwproc_entry Entries<O>::passive{run_flow<Kind::Tcp, O>, release_flow_tcp_udp, nullptr,
                                       NAPT_NAME(O, ":track_ftp_data_passive"), 0xF1};
// Declared ahead because the two need each other: the passive_wide entry names this function, and
// the function installs the passive entry of the same Outer form.
template <uint32_t Outer>
uint32_t run_passive_wide(void* instance, fwproc_ctx* ctx, fwproc_block* const*);
template <uint32_t O>
const fwproc_entry Entries<O>::passive_wide{run_passive_wide<O>, release_plain, nullptr,
                                            NAPT_NAME(O, ":ftp_data_passive_wide"), 0xF9};
#undef NAPT_NAME
template struct Entries<0>;
template struct Entries<1>;

// An argument whose binding is not (or no longer) entered.
const fwproc_entry kUnbound{nullptr, release_plain, nullptr, "napt", 0xFB};

// The control connection holds the outer-header choice as a flag bit, not as a template parameter,
// so the matching entry has to be picked at run time.
const fwproc_entry& active_entry(uint8_t flags) { return (flags & kOuter) ? Entries<1>::active : Entries<0>::active; }

// The client's PORT names the translated address and a port bound towards the server's data port; the server's
// data connection is let in to it. False after logging.
bool port_rewrite(fwproc_ctx* ctx, NaptFtpCtrl* c, const legacy_tcp_geometry& g, const ftp_hostport& hp,
                  int32_t* resize) {
  fwproc_replace_entry* entry = nullptr;
  auto* a = static_cast<NaptFtpActive*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NaptFtpActive), &entry));
  if (!a) return false;
  // Until the binding is entered, dropping the argument must free its memory and nothing more. The
  // real entry, whose release also unbinds, is set once the bind and the rewrite have both
  // succeeded.
  a->base.entry = &kUnbound;
  napt_binding& b = a->binding;
  b.untrans_addr = hp.addr;
  b.untrans_port = hp.port;
  b.trans_addr = c->binding.trans_addr;
  // Going into the bind, trans_port and owner carry the bottom and top of the allowed port range.
  // When the call succeeds, trans_port holds the port that was chosen.
  b.trans_port = c->port1;
  b.owner = c->port2;
  const uint32_t server = ctx->selector->remote_addr;
  // The control connection's address is given as both the first and the last candidate, so the
  // data port can come from that address alone. It is bound towards the server's data port, where
  // the connection will come from.
  const int result = napt_bind_tcp_udp(c->tables, c->binding.trans_addr, server, c->act_data_port, true, &b);
  const nat_addr_text translated(c->binding.trans_addr);
  if (result < 0) {
    if (result == kNaptForeign)
      say(ctx, kFwprocLogWarn,
          "[NAPT]: cannot allocate binding to translate source IP-address of active ftp data packets from client "
          "port %u to different source IP-address '%s', other fw-proc already translates it to '%s:%u'",
          unsigned(hp.port), translated.s, nat_addr_text(b.trans_addr).s, unsigned(b.trans_port));
    else if (result == kNaptNoPorts)
      say(ctx, kFwprocLogWarn,
          "[NAPT]: no free dynamic ports available in range %u..%u to allocate binding for active ftp data "
          "connection to client port %u, for translated client IP-address '%s'",
          unsigned(c->port1), unsigned(c->port2), unsigned(hp.port), translated.s);
    else
      say(ctx, kFwprocLogWarn, "[NAPT]: no memory: failed to allocate binding for active ftp data connection");
    fwproc_drop_dynamic_arg(entry);
    return false;
  }
  // The old argument is hp.end characters long, and the offset passed is that of its end. The 5
  // equals the length of the word PORT and the space after it. The change in length comes back in
  // resize and must reach seq_adjust_out.
  if (!ftp_rewrite_hostport(ctx, g.total, b.trans_addr, b.trans_port, hp.end, g.hl + g.th + 5 + hp.end, resize)) {
    // A result other than kNaptEntered means the binding in the tables belongs to another
    // argument. This copy was not entered, so it must not be unbound.
    if (result == kNaptEntered) napt_unbind_tcp_udp(&b);
    fwproc_drop_dynamic_arg(entry);
    return false;
  }
  say(ctx, kFwprocLogVerbose, "[NAPT]: FTP cmd PORT addr replaced from %s:%u to %s:%u", nat_addr_text(hp.addr).s,
      unsigned(hp.port), nat_addr_text(b.trans_addr).s, unsigned(b.trans_port));
  // The client named an endpoint that is bound already. The command now carries that binding's
  // port and the filter requested with it serves the connection, so a second argument and filter
  // are not needed.
  if (result != kNaptEntered) {
    fwproc_drop_dynamic_arg(entry);
    return true;
  }
  a->base.entry = &active_entry(c->flags);
  a->timeouts = c->timeouts;
  a->server_seen.store(0);
  // Slot 1 is used because the packet may also be the first of the control connection, in which
  // case run_static requests that connection's own filter in slot 0.
  fwproc_request_dynfilter(ctx, entry, 1, false);
  if (fwproc_dynfilter_request* r = ctx->requests[1]) {
    // The outbound view has the client's real endpoint as its local side and the inbound view the
    // translated one. Both have the server's data port as the remote side and keep the remote
    // address already in the request.
    set_record(&r->out_view[0], hp.addr, hp.port);
    set_port(&r->out_view[1], c->act_data_port);
    set_record(&r->in_view[0], b.trans_addr, b.trans_port);
    set_port(&r->in_view[1], c->act_data_port);
    r->timeout = kTcpLifetime;
  }
  return true;
}

// A command from the client (outbound, untranslated). False after logging.
bool client_packet(fwproc_ctx* ctx, NaptFtpCtrl* c, const legacy_tcp_geometry& g) {
  int32_t resize = 0;
  char buf[kFtpPortBuffer];
  const char* port = (c->flags & kActive) ? ftp_find_port_cmd(ctx->packet, g.hl, g.th, g.total, buf) : nullptr;
  if (port) {
    ftp_hostport hp;
    if (!ftp_parse_port_crlf(port, &hp)) {
      say(ctx, kFwprocLogWarn, "[NAPT]: ftp active mode: failed to parse PORT command");
      return false;
    }
    // Called before the packet is translated, so local_addr is still the client's own address. A
    // PORT naming another host is refused by leaving it as written: the packet goes on, but no
    // port is bound and no filter is requested.
    if ((c->flags & kRedirect) || hp.addr == ctx->selector->local_addr) {
      if (!port_rewrite(ctx, c, g, hp, &resize)) return false;
    } else {
      say(ctx, kFwprocLogInfo, "[NAPT]: ftp active mode: data redirection to another host (%s) is not allowed",
          nat_addr_text(hp.addr).s);
    }
  } else if ((c->flags & kPassive) && !c->pasv_seen.load() && ftp_is_pasv_cmd(ctx->packet, g.hl, g.th, g.total)) {
    c->pasv_seen.store(1);
  }
  // Runs for each packet, not just for rewritten ones. Once a PORT has grown by 3 bytes, the
  // client's following segments must be numbered 3 higher, or the server would see an overlap in
  // the stream.
  const uint32_t delta = seq_adjust_out(&c->adjust, g.hl, g.total, g.tcph, resize);
  return delta == 0 || seq_apply(ctx, delta);
}

// A reply from the server (inbound, untranslated): a 227 after PASV lets the client's data connection out.
uint32_t server_packet(fwproc_ctx* ctx, NaptFtpCtrl* c, const legacy_tcp_geometry& g) {
  char buf[kFtpPasvBuffer];
  // A 227 that no PASV preceded is treated as ordinary data, so it opens nothing.
  const char* reply = c->pasv_seen.load() ? ftp_find_pasv_reply(ctx->packet, g.hl, g.th, g.total, buf) : nullptr;
  if (reply) {
    ftp_hostport hp;
    if (!ftp_parse_pasv_reply(reply, &hp)) {
      say(ctx, kFwprocLogWarn, "[NAPT]: ftp passive mode: failed to parse reply to PASV command");
      return FWPROC_DROP;
    }
    fwproc_replace_entry* entry = nullptr;
    auto* w = static_cast<NaptPassiveWide*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NaptPassiveWide), &entry));
    // Without the argument no filter can be set up. The reply is dropped so that the client does
    // not go on to open a data connection nobody lets out.
    if (!w) return FWPROC_DROP;
    w->base.entry = (c->flags & kOuter) ? &Entries<1>::passive_wide : &Entries<0>::passive_wide;
    w->trans_addr = c->binding.trans_addr;
    w->timeouts = c->timeouts;
    w->port1 = c->port1;
    w->port2 = c->port2;
    w->tables = c->tables;
    fwproc_request_dynfilter(ctx, entry, 1, false);
    // The remote side is exactly the endpoint in the reply, while the local side is the client's
    // address with ports 0 to 65535, as the client has yet to choose one. The inbound views are
    // zeroed because the client is the one to open this connection.
    if (fwproc_dynfilter_request* r = ctx->requests[1]) {
      set_record(&r->out_view[1], hp.addr, hp.port);
      r->out_view[0] = {c->binding.untrans_addr, kProtoTcp << 24, c->binding.untrans_addr, kProtoTcp << 24 | 0xFFFF};
      r->in_view[0] = r->in_view[1] = sel_range{0, 0, 0, 0};
      r->timeout = kTcpLifetime;
    }
  }
  // The server acknowledges the stream as it was sent to it, with the rewritten PORT commands, so
  // its acknowledgements have to be moved back to the client's own count.
  const uint32_t delta = seq_adjust_in(&c->adjust, g.tcph);
  if (delta != 0 && !seq_apply(ctx, delta)) return FWPROC_DROP;
  return 0;
}

uint32_t run_ctrl(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* c = static_cast<NaptFtpCtrl*>(instance);
  uint32_t v = 0;
  // Goes first because an ICMP error has no TCP header of its own for legacy_read_tcp to find. The
  // FTP work then comes before the translation, since it compares against addresses that are not
  // translated yet.
  if (by_quoted(ctx, c->binding, (c->flags & kOuter) ? 1 : 0, &v)) return v;
  legacy_tcp_geometry g;
  if (!legacy_read_tcp(ctx, &g)) {
    say(ctx, kFwprocLogWarn, "[NAPT]: too small ftp control packet without 20 bytes of TCP header");
    return FWPROC_DROP;
  }
  if (fwproc_incoming(ctx)) {
    v = server_packet(ctx, c, g);
    if (v != 0) return v;
  } else if (!client_packet(ctx, c, g)) {
    return FWPROC_DROP;
  }
  v = _napt_translate_tcp_udp(addr_delta(c->binding), port_delta(c->binding), ctx);
  if (v != FWPROC_ERROR) fwproc_set_lifetime(ctx, kTcpLifetime);
  return v;
}

const fwproc_entry kCtrl{run_ctrl, release_ctrl, nullptr, "napt:track_ftp_ctrl", 0xFB};

template <uint32_t Outer>
uint32_t run_passive_wide(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* w = static_cast<const NaptPassiveWide*>(instance);
  // The wide filter accepts just the client's opening packet. That packet replaces guesswork with
  // a real binding, after which the narrow filter requested below carries the connection in both
  // directions.
  if (fwproc_incoming(ctx)) {
    say(ctx, kFwprocLogWarn, "[NAPT]: ftp passive mode: bad data packet from server prior packet from client");
    return FWPROC_DROP;
  }
  if (legacy_is_icmp_error(ctx)) {
    say(ctx, kFwprocLogWarn, "[NAPT]: ftp passive mode: bad icmp reply on packet from ftp server passive data port");
    return FWPROC_DROP;
  }
  fwproc_replace_entry* entry = nullptr;
  auto* f = static_cast<NaptFlow*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NaptFlow), &entry));
  if (!f) return FWPROC_ERROR;
  f->base.entry = &kUnbound;
  const pkt_selector* sel = ctx->selector;
  napt_binding& b = f->binding;
  b.untrans_addr = sel->local_addr;
  b.untrans_port = uint16_t(sel->local_port);
  b.trans_addr = w->trans_addr;
  b.trans_port = w->port1;
  b.owner = w->port2;
  const int result =
      napt_bind_tcp_udp(w->tables, w->trans_addr, sel->remote_addr, uint16_t(sel->remote_port), true, &b);
  if (result < 0) {
    const uint32_t v =
        napt_binding_error(ctx, result, w->trans_addr, w->trans_addr, b.trans_addr, b.trans_port, w->port1, w->port2);
    fwproc_drop_dynamic_arg(entry);
    return v;
  }
  const uint32_t v = _napt_translate_tcp_udp(addr_delta(b), port_delta(b), ctx);
  // With an existing binding the packet is already translated and its filter already requested, so
  // the new argument is dropped and the verdict passed on. A binding entered here is taken out
  // again if the translation failed.
  if (result != kNaptEntered || v != FWPROC_NEXT) {
    if (result == kNaptEntered) napt_unbind_tcp_udp(&b);
    fwproc_drop_dynamic_arg(entry);
    return v;
  }
  f->base.entry = &Entries<Outer>::passive;
  f->timeouts = w->timeouts;
  napt_request_binding_filter(ctx, entry, b);
  ctx->requests[0]->timeout = kTcpLifetime;
  return 0;
}

// Sees the packets that no dynamic filter took, which for a permitted flow means its first
// outbound one. It allocates an argument, binds a port or identifier, translates the packet and
// requests the filter for the rest; each failure undoes the steps before it.
uint32_t run_static(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const NaptStatic*>(instance);
  const pkt_selector* sel = ctx->selector;
  if (fwproc_incoming(ctx)) {
    say(ctx, kFwprocLogWarn, "[NAPT]: no dynamic binding found for incoming packet");
    return FWPROC_DROP;
  }
  if (legacy_is_icmp_error(ctx)) {
    say(ctx, kFwprocLogWarn, "[NAPT]: no dynamic binding found for outgoing ICMP_UNREACH-like message");
    return FWPROC_DROP;
  }
  // A port word holds the protocol in its top byte, the ICMP type in the next one and the port or
  // echo identifier in the low 16 bits.
  const uint32_t proto = sel->local_port >> 24;
  if (proto != kProtoTcp && proto != kProtoUdp && proto != kProtoIcmp) {
    say(ctx, kFwprocLogWarn, "[NAPT]: unsupported IP-protocol: %d, expecting TCP/UDP/ICMP_ECHO-like packet",
        int(proto));
    return FWPROC_DROP;
  }
  const uint8_t type = uint8_t(sel->local_port >> 16);
  if (proto == kProtoIcmp && !icmp_is_echo_like(type)) {
    say(ctx, kFwprocLogWarn, "[NAPT]: unsupported ICMP type: %d, expecting ICMP_ECHO-like packet", int(type));
    return FWPROC_DROP;
  }
  const bool outer = st->flags & kOuter;
  // With "flags" 0 neither mode is followed, and a connection to the control port is then handled
  // as plain TCP.
  const bool ftp =
      proto == kProtoTcp && (st->flags & (kActive | kPassive)) && uint16_t(sel->remote_port) == st->ftp_ctrl_port;
  legacy_tcp_geometry g;
  fwproc_replace_entry* entry = nullptr;
  napt_binding* b = nullptr;
  NaptFtpCtrl* c = nullptr;
  NaptFlow* f = nullptr;
  if (ftp) {
    // Read before anything is allocated, so a packet that is too short leaves nothing to undo.
    if (!legacy_read_tcp(ctx, &g)) {
      say(ctx, kFwprocLogWarn, "[NAPT]: too small ftp control packet without 20 bytes of TCP header");
      return FWPROC_DROP;
    }
    c = static_cast<NaptFtpCtrl*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NaptFtpCtrl), &entry));
    if (!c) return FWPROC_ERROR;
    c->base.entry = &kUnbound;
    c->timeouts = st->timeouts;
    new (&c->adjust) seq_adjust{};
    seq_adjust_init(&c->adjust, g.tcph, false);
    c->port1 = st->port1;
    c->port2 = st->port2;
    c->act_data_port = st->act_data_port;
    c->pasv_seen.store(0);
    c->flags = st->flags;
    c->tables = st->tables;
    b = &c->binding;
  } else {
    f = static_cast<NaptFlow*>(fwproc_alloc_dynamic_arg(ctx, sizeof(NaptFlow), &entry));
    if (!f) return FWPROC_ERROR;
    f->base.entry = &kUnbound;
    f->timeouts = st->timeouts;
    f->timeout = proto == kProtoUdp ? st->udp_timeout : st->icmp_timeout;
    b = &f->binding;
  }
  // Echo identifiers are not ports, so the configured port range does not apply to them.
  // Identifier 0 is left out.
  const uint16_t range_low = proto == kProtoIcmp ? 1 : st->port1;
  const uint16_t range_high = proto == kProtoIcmp ? 0xFFFF : st->port2;
  b->untrans_addr = sel->local_addr;
  b->untrans_port = uint16_t(sel->local_port);
  b->trans_addr = st->lo;
  b->trans_port = range_low;
  b->owner = range_high;
  const int result = proto == kProtoIcmp ? napt_bind_icmp(st->tables, st->hi, sel->remote_addr, b)
                                         : napt_bind_tcp_udp(st->tables, st->hi, sel->remote_addr,
                                                             uint16_t(sel->remote_port), proto == kProtoTcp, b);
  if (result < 0) {
    const uint32_t v =
        napt_binding_error(ctx, result, st->lo, st->hi, b->trans_addr, b->trans_port, range_low, range_high);
    // The kUnbound release just frees memory, so adjust has to be destroyed by hand on each
    // failure path after its construction.
    if (c) c->adjust.~seq_adjust();
    fwproc_drop_dynamic_arg(entry);
    return v;
  }
  uint32_t v = FWPROC_NEXT;
  // Has to follow the bind, because a PORT in this very packet is rewritten to the translated
  // address held in the control connection's binding, and has to precede the translation, because
  // the check on PORT compares with the client's untranslated address.
  if (c && !client_packet(ctx, c, g)) v = FWPROC_ERROR;
  if (v == FWPROC_NEXT) {
    v = proto == kProtoIcmp ? _napt_translate_icmp(addr_delta(*b), port_delta(*b), ctx)
                            : _napt_translate_tcp_udp(addr_delta(*b), port_delta(*b), ctx);
  }
  if (result != kNaptEntered || v != FWPROC_NEXT) {
    if (result == kNaptEntered) {
      if (proto == kProtoIcmp)
        napt_unbind_icmp(b);
      else
        napt_unbind_tcp_udp(b);
    }
    if (c) c->adjust.~seq_adjust();
    fwproc_drop_dynamic_arg(entry);
    return v;
  }
  if (c) {
    c->base.entry = &kCtrl;
  } else {
    const Kind k = proto == kProtoTcp ? Kind::Tcp : proto == kProtoUdp ? Kind::Udp : Kind::Icmp;
    const fwproc_entry* e0[3] = {&Entries<0>::tcp, &Entries<0>::udp, &Entries<0>::icmp};
    const fwproc_entry* e1[3] = {&Entries<1>::tcp, &Entries<1>::udp, &Entries<1>::icmp};
    f->base.entry = (outer ? e1 : e0)[int(k)];
  }
  napt_request_binding_filter(ctx, entry, *b);
  fwproc_dynfilter_request* r = ctx->requests[0];
  // For a control connection f is null. That is never read, because such a connection is TCP and
  // takes the constant.
  r->timeout = proto == kProtoTcp ? kTcpLifetime : f->timeout;
  if (c) r->control = 1;
  return 0;
}

const fwproc_entry kStatic{run_static, release_plain, nullptr, "napt", 0xFB};

fwproc_instance* create(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  // The parsing below refers to options by position, with t[8] to t[15] being the TCP timeouts, so
  // a new name belongs at the end or the indexes must move with it.
  fwproc_option t[] = {{"translated_ip"},
                       {"port1"},
                       {"port2"},
                       {"flags"},
                       {"ftp_ctrl_port"},
                       {"act_data_port"},
                       {"udp_timeout"},
                       {"icmp_timeout"},
                       {"estab_t"},
                       {"syn_sent_t"},
                       {"syn_rcvd_t"},
                       {"fin_wait_t"},
                       {"time_wait_t"},
                       {"closing_t"},
                       {"close_wait_t"},
                       {"last_ack_t"},
                       {"allow_active_data_redirect"},
                       {"icmp_unreach_set_outer_src"},
                       {"arp_reply"}};
  NaptStatic st{};
  st.port1 = 16384;
  st.port2 = 65535;
  st.ftp_ctrl_port = 21;
  st.udp_timeout = 120;
  st.icmp_timeout = 120;
  uint8_t flags = 3;
  int allow = 0, outer = 1, arp = 1;
  char range_error[64];
  const char* error = legacy_split(ctx, options, t, std::size(t));
  // An absent option counts as a success and leaves the default in place. The two timeouts go
  // through it as well, so they are 16-bit values like the ports.
  const auto port_opt = [](const char* value, uint16_t* out) {
    return !value || nat_value_ends(fwproc_parse_port(value, out));
  };
  if (!error && !t[0].value) error = "'translated_ip' is not specified";
  if (!error) {
    const char* end = nullptr;
    error = parse_translated_ip(t[0].value, &end, &st.lo, &st.hi);
    if (!error && !nat_value_ends(end)) error = "failed to parse 'translated_ip' value";
  }
  if (!error && !port_opt(t[1].value, &st.port1)) error = "failed to parse 'port1' value";
  if (!error && !port_opt(t[2].value, &st.port2)) error = "failed to parse 'port2' value";
  if (!error && st.port1 > st.port2) {
    std::snprintf(range_error, sizeof range_error, "bad dynamic port range: port1(%d) > port2(%d)", int(st.port1),
                  int(st.port2));
    error = range_error;
  }
  if (!error && t[3].value && !nat_value_ends(fwproc_parse_u8(t[3].value, &flags)))
    error = "failed to parse 'flags' value";
  if (!error && flags > 3) error = "bad 'flags' value: expecting 0,1,2,3";
  if (!error && !port_opt(t[4].value, &st.ftp_ctrl_port)) error = "failed to parse 'ftp_ctrl_port' value";
  // Derived after ftp_ctrl_port is known and before act_data_port is read: control port 21 gives
  // data port 20, 2121 gives 2120, and an explicit act_data_port then replaces the result.
  st.act_data_port = uint16_t(st.ftp_ctrl_port - 1);
  if (!error && !port_opt(t[5].value, &st.act_data_port)) error = "failed to parse 'act_data_port' value";
  if (!error && !port_opt(t[6].value, &st.udp_timeout)) error = "failed to parse 'udp_timeout' value";
  if (!error && !port_opt(t[7].value, &st.icmp_timeout)) error = "failed to parse 'icmp_timeout' value";
  if (!error) {
    tcp_timeout_values v;
    v.estab_t = t[8].value, v.syn_sent_t = t[9].value, v.syn_rcvd_t = t[10].value, v.fin_wait_t = t[11].value;
    v.time_wait_t = t[12].value, v.closing_t = t[13].value, v.close_wait_t = t[14].value, v.last_ack_t = t[15].value;
    error = fw_parse_tcp_timeouts(v, &st.timeouts);
  }
  if (!error && !fw_parse_bool01(t[16].value, &allow, 0))
    error = "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1";
  if (!error && !fw_parse_bool01(t[17].value, &outer, 1))
    error = "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
  if (!error && !fw_parse_bool01(t[18].value, &arp, 1)) error = "failed to parse 'arp_reply' value, expecting 0 or 1";
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, kBad, error, options);
    return nullptr;
  }
  if (arp) {
    if (!nat_add_arp_range(ctx, st.lo, st.hi)) return nullptr;
  }
  if (!napt_tables_init(*ctx->filters)) {
    fwproc_load_log(kFwprocLogError, ctx, "failed to allocate firewall procedure static argument of %u bytes",
                    unsigned(sizeof(NaptStatic)));
    return nullptr;
  }
  // allow and outer become kRedirect and kOuter here, so one byte carries the whole choice into
  // the arguments of the control connections.
  st.flags = uint8_t(flags | (allow ? kRedirect : 0) | (outer ? kOuter : 0));
  st.tables = napt_state(*ctx->filters);
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(NaptStatic));
  if (!mem) return nullptr;
  auto* p = new (mem) NaptStatic(st);
  p->base.entry = &kStatic;
  return &p->base;
}

}  // namespace

const fwproc_class fwc_napt{"napt", kHelp, create, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
