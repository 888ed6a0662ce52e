// generic_ftp and ftp: follow FTP control connections, read their PASV replies and PORT commands, and open the
// dynamic filters that admit the data connections; every connection is tracked by the TCP tracker.
#include <wire/bytes.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include <strings.h>

#include "filter/chain.h"
#include "filter/filt_db.h"
#include "fwproc/classes.h"
#include "fwproc/ftp_fix.h"
#include "fwproc/legacy_common.h"
#include "fwproc/legacy_texts.h"
#include "sadb/sadb.h"

namespace sievedrv_mod {

namespace {

constexpr uint16_t kActive = 1;
constexpr uint16_t kPassive = 2;
constexpr uint16_t kClientLocal = 4;
// An expectation or a new control connection lives this long before the tracker takes over.
constexpr uint32_t kFtpLifetime = 1200;
constexpr uint32_t kLineCopy = 128;  // up to 127 payload bytes of a line
constexpr int kOut = 1, kIn = 2, kBoth = 3;

// The instance of both classes: generic_ftp uses the two address ranges, ftp the address pair set that follows
// the instance (`bytes` of it) and its timeouts.
struct FtpStatic {
  fwproc_instance base;
  addr_range dst{0, 0xFFFFFFFFu};
  addr_range src{0, 0xFFFFFFFFu};
  uint16_t flags = 3;
  uint16_t control_port = 21;
  uint16_t act_data_port = 20;
  bool has_timeouts = false;
  tcp_timeouts timeouts;
  uint32_t bytes = 0;
  const uint8_t* image() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* image() { return reinterpret_cast<uint8_t*>(this + 1); }
  const tcp_timeouts* timeouts_or_null() const { return has_timeouts ? &timeouts : nullptr; }
};

// A control connection.
struct FtpCtrl {
  fwproc_instance base;
  uint16_t act_data_port;
  uint16_t mode;  // kActive, kPassive, kClientLocal
  tcp_track rec;
  const tcp_timeouts* timeouts;
  seq_adjust adjust;
};

// A data connection announced by a 227 reply, waiting for the client's first packet.
struct FtpPassiveWait {
  fwproc_instance base;
  uint32_t client_local;
  const tcp_timeouts* timeouts;
};

// A data connection announced by a PORT command: the server opens it.
struct FtpActive {
  fwproc_instance base;
  uint8_t state;  // bit 0: the server has sent; bit 1: the client is local
  tcp_track rec;
  const tcp_timeouts* timeouts;
};
constexpr uint8_t kServerSeen = 1;
constexpr uint8_t kActiveClientLocal = 2;

// The entries of one class's requests.
struct FtpEntries {
  const fwproc_entry* ctrl;
  const fwproc_entry* passive_wide;
  const fwproc_entry* passive;
  const fwproc_entry* active;
};
const FtpEntries& entries_of(const fwproc_ctx* ctx);

bool admits(const fwproc_ctx* ctx, uint32_t level) { return ctx->log_threshold <= level; }

// A line as it may reach the log: control bytes and bytes above 126 as \xNN.
void escape_line(const char* in, char* out, size_t cap) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && n + 5 < cap; ++p) {
    if (*p < 0x20 || *p > 0x7E || *p == '\\') {
      n += size_t(std::snprintf(out + n, cap - n, "\\x%02X", *p));
    } else {
      out[n++] = char(*p);
    }
  }
  out[n] = '\0';
}

void dotted(uint32_t addr, char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

using Geometry = legacy_tcp_geometry;

// The record of `side` (0 local, 1 remote) in both views gets one address and port, or the address with every port.
void set_side(fwproc_dynfilter_request* r, int side, uint32_t addr, uint32_t lo_port, uint32_t hi_port) {
  for (sel_range* view : {r->out_view, r->in_view}) {
    view[side].lo_addr = view[side].hi_addr = addr;
    view[side].lo_port = kProtoTcp << 24 | lo_port;
    view[side].hi_port = kProtoTcp << 24 | hi_port;
  }
}

// The line of a payload copy: cut at its first CR LF. True when it had one.
bool cut_line(char* text) {
  char* crlf = std::strstr(text, "\r\n");
  if (!crlf) return false;
  *crlf = '\0';
  return true;
}

// A reply from the server: a 227 opens the way for the passive data connection. 0 or a verdict.
uint32_t server_reply(fwproc_ctx* ctx, FtpCtrl* c, const Geometry& g) {
  const bool passive = c->mode & kPassive;
  if (!passive && !admits(ctx, kFwprocLogVerbose)) return 0;
  char line[kLineCopy];
  ftp_copy_payload(ctx->packet, g.hl, g.th, g.total, line, sizeof line);
  cut_line(line);
  if (admits(ctx, kFwprocLogVerbose)) {
    char shown[4 * kLineCopy + 1];
    escape_line(line, shown, sizeof shown);
    fwproc_log(kFwprocLogVerbose, ctx, "[FTP REPLY] %s", shown);
  }
  if (!passive) return 0;
  if (std::strlen(line) < 15 || std::strncmp(line, "227 ", 4) != 0) return 0;
  ftp_hostport hp;
  if (!ftp_parse_pasv_reply(line + 4, &hp)) {
    if (admits(ctx, kFwprocLogWarn))
      fwproc_log(kFwprocLogWarn, ctx, "[FTP]: passive mode: failed to parse reply from FTP-server to PASV command");
    return FWPROC_DROP;
  }
  fwproc_replace_entry* entry = nullptr;
  auto* w = static_cast<FtpPassiveWait*>(fwproc_alloc_dynamic_arg(ctx, sizeof(FtpPassiveWait), &entry));
  if (!w) return FWPROC_ERROR;
  const bool client_local = c->mode & kClientLocal;
  w->base.entry = entries_of(ctx).passive_wide;
  w->client_local = client_local ? 1 : 0;
  w->timeouts = c->timeouts;
  fwproc_request_dynfilter(ctx, entry, 1, false);
  fwproc_dynfilter_request* r = ctx->requests[1];
  if (!r) return 0;
  // The reply came from the server's side; the client may open from any port.
  const pkt_selector* s = ctx->selector;
  const int server = client_local ? 1 : 0;
  set_side(r, server, hp.addr, hp.port, hp.port);
  set_side(r, 1 - server, client_local ? s->local_addr : s->remote_addr, 0, 0xFFFF);
  r->timeout = kFtpLifetime;
  return 0;
}

// The IKE-configuration address of the SA that carries the packet of an IPsec filter (0 when none).
uint32_t ikecfg_addr(fwproc_ctx* ctx) {
  filt_obj* f = fwproc_matched_filter(ctx);
  if (!f || f->kind < kFiltApplyDrop) return 0;
  while (f->is_dynamic && f->parent) f = f->parent;
  int status = 0;
  sa_chain* chain = filt_get_bundle(ctx->worker, f, ctx->selector, &status, false, true, false, nullptr);
  if (!chain) return 0;
  uint32_t addr = 0;
  {
    std::lock_guard lock(chain->sas_mu);
    for (void* p : chain->sas) {
      const auto* sa = static_cast<const viz_sa*>(p);
      if (sa && sa->icfg_addr) {
        // The SA keeps it as the packet header carries it; the PORT text is written from the number.
        addr = wire::load_be32(reinterpret_cast<const uint8_t*>(&sa->icfg_addr));
        break;
      }
    }
  }
  chain_release(chain);
  return addr;
}

// A request from the client: PASV and PORT as the modes allow; a PORT opens the way for the active data
// connection. 0 or a verdict.
uint32_t client_request(fwproc_ctx* ctx, FtpCtrl* c, const Geometry& g, int32_t* resize) {
  char line[kLineCopy];
  ftp_copy_payload(ctx->packet, g.hl, g.th, g.total, line, sizeof line);
  const bool whole = cut_line(line);
  if (admits(ctx, kFwprocLogVerbose)) {
    // A password never reaches the log. Servers read a command in any case, so "pass" is one too.
    if (std::strlen(line) >= 6 && strncasecmp(line, "PASS ", 5) == 0) {
      fwproc_log(kFwprocLogVerbose, ctx, "[FTP REQUEST] %s", "PASS *");
    } else {
      char shown[4 * kLineCopy + 1];
      escape_line(line, shown, sizeof shown);
      fwproc_log(kFwprocLogVerbose, ctx, "[FTP REQUEST] %s", shown);
    }
  }
  if (!whole) return 0;
  const size_t len = std::strlen(line);
  if (len < 4) return 0;
  if (len < 14 || std::strncmp(line, "PORT ", 5) != 0) {
    if (std::strncmp(line, "PASV", 4) == 0 && !(c->mode & kPassive)) {
      if (admits(ctx, kFwprocLogVerbose)) fwproc_log(kFwprocLogVerbose, ctx, "[FTP]: passive mode is not allowed");
      return FWPROC_DROP;
    }
    return 0;
  }
  if (!(c->mode & kActive)) {
    if (admits(ctx, kFwprocLogVerbose)) fwproc_log(kFwprocLogVerbose, ctx, "[FTP]: active mode is not allowed");
    return FWPROC_DROP;
  }
  ftp_hostport hp;
  if (!ftp_parse_port_line(line + 5, &hp)) {
    if (admits(ctx, kFwprocLogWarn))
      fwproc_log(kFwprocLogWarn, ctx, "[FTP]: active mode: failed to parse PORT command from FTP-client");
    return FWPROC_DROP;
  }
  const bool client_local = c->mode & kClientLocal;
  const pkt_selector* s = ctx->selector;
  const uint32_t client = client_local ? s->local_addr : s->remote_addr;
  if (hp.addr != client) {
    if (admits(ctx, kFwprocLogInfo)) {
      char named[16];
      dotted(hp.addr, named);
      fwproc_log(kFwprocLogInfo, ctx, "[FTP]: active mode: data redirection to another host (%s) is not supported",
                 named);
    }
    return FWPROC_DROP;
  }
  // A local client known to the far side by its IKE-configuration address names that address (the address is this
  // host's: a remote client's PORT keeps its own, and only what the local side sends is resized).
  if (const uint32_t assigned = client_local ? ikecfg_addr(ctx) : 0) {
    const uint32_t end_off = g.hl + g.th + 5 + hp.addr_end;
    if (ftp_rewrite_addr(ctx->packet, g.total, assigned, hp.addr_end, end_off, resize) &&
        admits(ctx, kFwprocLogVerbose)) {
      char from[16], to[16];
      dotted(hp.addr, from);
      dotted(assigned, to);
      fwproc_log(kFwprocLogVerbose, ctx, "[FTP]: PORT addr replaced from %s to %s (IKECFG)", from, to);
    }
  }
  fwproc_replace_entry* entry = nullptr;
  auto* a = static_cast<FtpActive*>(fwproc_alloc_dynamic_arg(ctx, sizeof(FtpActive), &entry));
  if (!a) return FWPROC_ERROR;
  a->base.entry = entries_of(ctx).active;
  a->state = client_local ? kActiveClientLocal : 0;
  new (&a->rec) tcp_track{};
  a->timeouts = c->timeouts;
  fwproc_request_dynfilter(ctx, entry, 1, false);
  fwproc_dynfilter_request* r = ctx->requests[1];
  if (!r) return 0;
  const int client_side = client_local ? 0 : 1;
  const uint32_t server = client_local ? s->remote_addr : s->local_addr;
  set_side(r, client_side, client, hp.port, hp.port);
  set_side(r, 1 - client_side, server, c->act_data_port, c->act_data_port);
  r->timeout = kFtpLifetime;
  return 0;
}

// A packet of the control connection.
uint32_t control_packet(fwproc_ctx* ctx, FtpCtrl* c) {
  if (legacy_is_icmp_error(ctx)) return legacy_matched(ctx);
  Geometry g;
  if (!legacy_read_tcp(ctx, &g)) {
    if (admits(ctx, kFwprocLogWarn))
      fwproc_log(kFwprocLogWarn, ctx, "[FTP]: too small control packet without 20 bytes of TCP header");
    return FWPROC_DROP;
  }
  const bool inbound = fwproc_incoming(ctx);
  const bool from_server = (c->mode & kClientLocal) ? inbound : !inbound;
  int32_t resize = 0;
  if (g.payload() > 0) {
    const uint32_t v = from_server ? server_reply(ctx, c, g) : client_request(ctx, c, g, &resize);
    if (v != 0) return v;
  }
  // The segment's length in the original stream (before a rewrite): what a retransmission of it carries again.
  const uint32_t delta =
      inbound ? seq_adjust_in(&c->adjust, g.tcph) : seq_adjust_out(&c->adjust, g.hl, g.total, g.tcph, resize);
  if (delta != 0 && !seq_apply(ctx, delta)) return FWPROC_DROP;
  tcp_track_packet(ctx, nullptr, c->timeouts, &c->rec);
  return legacy_matched(ctx);
}

void release_ctrl(void* instance) {
  auto* c = static_cast<FtpCtrl*>(instance);
  c->adjust.~seq_adjust();
  c->rec.~tcp_track();
  fwproc_free_arg(instance);
}

void release_active(void* instance) {
  static_cast<FtpActive*>(instance)->rec.~tcp_track();
  fwproc_free_arg(instance);
}

// The first packet of a matched control connection: its state, its filter, then its own handling.
uint32_t control_request(fwproc_ctx* ctx, const FtpStatic* st) {
  if (legacy_is_icmp_error(ctx)) return legacy_matched(ctx);
  Geometry g;
  if (!legacy_read_tcp(ctx, &g)) {
    if (admits(ctx, kFwprocLogWarn))
      fwproc_log(kFwprocLogWarn, ctx, "[NAT]: too small packet without 20 bytes of TCP header");
    return FWPROC_DROP;
  }
  fwproc_replace_entry* entry = nullptr;
  auto* c = static_cast<FtpCtrl*>(fwproc_alloc_dynamic_arg(ctx, sizeof(FtpCtrl), &entry));
  if (!c) return FWPROC_ERROR;
  const bool inbound = fwproc_incoming(ctx);
  new (&c->rec) tcp_track{};
  new (&c->adjust) seq_adjust{};
  seq_adjust_init(&c->adjust, g.tcph, inbound);
  c->act_data_port = st->act_data_port;
  c->mode = uint16_t(st->flags | (inbound ? 0 : kClientLocal));
  c->base.entry = entries_of(ctx).ctrl;
  c->timeouts = st->timeouts_or_null();
  fwproc_request_dynfilter(ctx, entry, 0, true);
  if (fwproc_dynfilter_request* r = ctx->requests[0]) {
    r->control = 1;
    r->timeout = kFtpLifetime;
  }
  return control_packet(ctx, c);
}

// Whether the packet is a TCP packet of the control port (its service side by direction).
bool control_port_ok(const fwproc_ctx* ctx, const pkt_selector* sel, const FtpStatic* st) {
  if ((sel->local_port >> 24) != kProtoTcp) return false;
  if (legacy_is_icmp_error(ctx)) return true;
  const uint32_t service = fwproc_incoming(ctx) ? ctx->selector->local_port : ctx->selector->remote_port;
  return (service & 0xFFFF) == st->control_port;
}

uint32_t run_generic_control(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const FtpStatic*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!control_port_ok(ctx, sel, st)) return legacy_unmatched(ctx);
  const bool inbound = fwproc_incoming(ctx);
  const addr_range& remote = inbound ? st->src : st->dst;
  const addr_range& local = inbound ? st->dst : st->src;
  if (sel->remote_addr < remote.lo || sel->remote_addr > remote.hi || sel->local_addr < local.lo ||
      sel->local_addr > local.hi)
    return legacy_unmatched(ctx);
  return control_request(ctx, st);
}

template <int Dir>
uint32_t run_ftp_control(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const FtpStatic*>(instance);
  const bool inbound = fwproc_incoming(ctx);
  if (Dir != kBoth && inbound != (Dir == kIn)) return legacy_unmatched(ctx);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!control_port_ok(ctx, sel, st)) return legacy_unmatched(ctx);
  const uint32_t src = inbound ? sel->remote_addr : sel->local_addr;
  const uint32_t dst = inbound ? sel->local_addr : sel->remote_addr;
  if (!sel_addr_pairs_match(st->image(), st->bytes, src, dst)) return legacy_unmatched(ctx);
  ctx->ftp_class = 1;
  return control_request(ctx, st);
}

uint32_t run_track_ctrl(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return control_packet(ctx, static_cast<FtpCtrl*>(instance));
}

uint32_t run_passive_wide(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* w = static_cast<const FtpPassiveWait*>(instance);
  const bool from_client = w->client_local ? !fwproc_incoming(ctx) : fwproc_incoming(ctx);
  if (!from_client) {
    if (admits(ctx, kFwprocLogWarn))
      fwproc_log(kFwprocLogWarn, ctx, "[FTP]: passive mode: bad packet from server prior packet from client");
    return FWPROC_DROP;
  }
  if (!legacy_is_icmp_error(ctx) && legacy_tcp_conn_request(ctx, entries_of(ctx).passive, w->timeouts) == FWPROC_ERROR)
    return FWPROC_ERROR;
  return legacy_matched(ctx);
}

uint32_t run_active(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* a = static_cast<FtpActive*>(instance);
  {
    std::lock_guard lock(a->rec.mu);
    if (!(a->state & kServerSeen)) {
      const bool from_server = (a->state & kActiveClientLocal) ? fwproc_incoming(ctx) : !fwproc_incoming(ctx);
      if (!from_server) {
        if (admits(ctx, kFwprocLogWarn))
          fwproc_log(kFwprocLogWarn, ctx, "[FTP]: active mode: bad packet from client prior packet from server");
        return FWPROC_DROP;
      }
      a->state |= kServerSeen;
    }
  }
  if (!legacy_is_icmp_error(ctx)) tcp_track_packet(ctx, nullptr, a->timeouts, &a->rec);
  return legacy_matched(ctx);
}

// The ftp class's entries mark the run so that the requests carry its entries.
template <uint32_t (*Run)(void*, fwproc_ctx*, fwproc_block* const*)>
uint32_t as_ftp(void* instance, fwproc_ctx* ctx, fwproc_block* const* procs) {
  ctx->ftp_class = 1;
  return Run(instance, ctx, procs);
}

const fwproc_entry kGenericControl{run_generic_control, legacy_release, nullptr, "generic_ftp:control", 0x39};
const fwproc_entry kFtpControl[3] = {
    {run_ftp_control<kOut>, legacy_release, nullptr, "ftp:control_out", 0x39},
    {run_ftp_control<kIn>, legacy_release, nullptr, "ftp:control_in", 0x39},
    {run_ftp_control<kBoth>, legacy_release, nullptr, "ftp:control", 0x39},
};

const fwproc_entry kGenericCtrl{run_track_ctrl, release_ctrl, nullptr, "generic_ftp:track_ctrl", 0x31};
const fwproc_entry kGenericPassiveWide{run_passive_wide, legacy_release, nullptr, "generic_ftp:track_passive_wide",
                                       0x31};
const fwproc_entry kGenericPassive{legacy_tcp_conn_run, legacy_tcp_conn_release, nullptr, "generic_ftp:track_passive",
                                   0x31};
const fwproc_entry kGenericActive{run_active, release_active, nullptr, "generic_ftp:track_active", 0x31};
const fwproc_entry kFtpCtrl{as_ftp<run_track_ctrl>, release_ctrl, nullptr, "ftp:track_ctrl", 0x31};
const fwproc_entry kFtpPassiveWide{as_ftp<run_passive_wide>, legacy_release, nullptr, "ftp:track_passive_wide", 0x31};
const fwproc_entry kFtpPassive{as_ftp<legacy_tcp_conn_run>, legacy_tcp_conn_release, nullptr, "ftp:track_passive",
                               0x31};
const fwproc_entry kFtpActive{run_active, release_active, nullptr, "ftp:track_active", 0x31};

const FtpEntries kGenericEntries{&kGenericCtrl, &kGenericPassiveWide, &kGenericPassive, &kGenericActive};
const FtpEntries kFtpEntries{&kFtpCtrl, &kFtpPassiveWide, &kFtpPassive, &kFtpActive};

const FtpEntries& entries_of(const fwproc_ctx* ctx) { return ctx->ftp_class == 1 ? kFtpEntries : kGenericEntries; }

// flags, control_port and act_data_port (control_port - 1 when absent).
const char* ftp_parse_modes(const char* flags, const char* control_port, const char* act_data_port, FtpStatic* st) {
  uint8_t f = 3;
  if (flags && !fwproc_parse_u8(flags, &f)) return "failed to parse flags value";
  if (f == 0 || f > 3) return "bad flags value: expecting 1,2,3";
  st->flags = f;
  st->control_port = 21;
  if (control_port && !fwproc_parse_port(control_port, &st->control_port)) return "failed to parse control_port value";
  st->act_data_port = uint16_t(st->control_port - 1);
  if (act_data_port && !fwproc_parse_port(act_data_port, &st->act_data_port))
    return "failed to parse act_data_port value";
  return nullptr;
}

fwproc_instance* create_generic_ftp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"ip_src1"}, {"ip_src2"},      {"ip_dst1"},      {"ip_dst2"},
                       {"flags"},   {"control_port"}, {"act_data_port"}};
  FtpStatic st;
  legacy_range_pair ranges;
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) {
    legacy_range_values v;
    v.ip_src1 = t[0].value, v.ip_src2 = t[1].value, v.ip_dst1 = t[2].value, v.ip_dst2 = t[3].value;
    error = legacy_parse_ranges(v, &ranges);
  }
  if (!error) error = ftp_parse_modes(t[4].value, t[5].value, t[6].value, &st);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_GENERIC_FTP_BAD_PARAMS, error, options);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(FtpStatic));
  if (!mem) return nullptr;
  auto* p = new (mem) FtpStatic(st);
  p->base.entry = &kGenericControl;
  p->src = {ranges.src.lo_addr, ranges.src.hi_addr};
  p->dst = {ranges.dst.lo_addr, ranges.dst.hi_addr};
  return &p->base;
}

fwproc_instance* create_ftp(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option t[] = {{"ip"},        {"match_only"},   {"flags"},      {"control_port"}, {"act_data_port"},
                       {"estab_t"},   {"syn_sent_t"},   {"syn_rcvd_t"}, {"fin_wait_t"},   {"time_wait_t"},
                       {"closing_t"}, {"close_wait_t"}, {"last_ack_t"}};
  char err[kSelErrorSize];
  FtpStatic st;
  int direction = kBoth;
  sel_pair_counts counts{1, 1, 1};
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = fw_parse_match_only(t[1].value, &direction);
  if (!error && t[0].value) {
    counts = sel_pair_counts{};
    error = sel_parse_addr_pairs(t[0].value, &counts, err);
  }
  if (!error) error = ftp_parse_modes(t[2].value, t[3].value, t[4].value, &st);
  if (!error) {
    tcp_timeout_values v;
    v.estab_t = t[5].value, v.syn_sent_t = t[6].value, v.syn_rcvd_t = t[7].value, v.fin_wait_t = t[8].value;
    v.time_wait_t = t[9].value, v.closing_t = t[10].value, v.close_wait_t = t[11].value, v.last_ack_t = t[12].value;
    error = fw_parse_tcp_timeouts(v, &st.timeouts);
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_FTP_BAD_PARAMS, error, options);
    return nullptr;
  }
  const size_t bytes = sel_addr_pairs_image_size(counts);
  void* mem = fwproc_alloc_static_arg(ctx, uint32_t(sizeof(FtpStatic) + bytes));
  if (!mem) return nullptr;
  auto* p = new (mem) FtpStatic(st);
  p->base.entry = &kFtpControl[direction - 1];
  p->has_timeouts = true;
  p->bytes = uint32_t(bytes);
  if (t[0].value) {
    sel_fill_addr_pairs(t[0].value, p->image());
  } else {
    const uint32_t header[2] = {1, 2};
    const addr_range any[2] = {{0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}};
    std::memcpy(p->image(), header, sizeof header);
    std::memcpy(p->image() + sizeof header, any, sizeof any);
  }
  return &p->base;
}

}  // namespace

const fwproc_class fwc_generic_ftp{"generic_ftp", FWPROC_GENERIC_FTP_HELP, create_generic_ftp, nullptr, nullptr,
                                   nullptr};
const fwproc_class fwc_ftp{"ftp", FWPROC_FTP_HELP, create_ftp, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
