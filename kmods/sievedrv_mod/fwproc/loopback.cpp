// loopback and loopback_in: redirect TCP connections to a local service. loopback takes outgoing connections and
// sends their packets back into the host addressed to the service, with the service's answers made to look as if
// they came from the server the client addressed; the service asks for that server through
// fw_loopback_get_orig_info. loopback_in redirects incoming connections to the service and restores the source
// of its answers. The per-connection state lives in dynamic filters with TCP tracking.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "core/cksum.h"
#include "filter/filt_db.h"
#include "fwproc/action_common.h"
#include "fwproc/classes.h"
#include "fwproc/fwproc.h"
#include "fwproc/tcp_track.h"
#include "wire/bytes.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kEntryFlags = 0xB5;
// A redirected connection's first lifetime, before tracking sets its own.
constexpr uint32_t kConnectionTimeout = 1200;
// The TCP bytes a rewrite needs: the ports and the checksum.
constexpr uint32_t kTcpRewriteBytes = 18;

constexpr const char* kLoopbackHelp =
    "change dst addr:port in output TCP packet\nparameters:\nport=1..65535\naddr=<ip>\nfake_addr=<ip>\npid=<pid>\n";
constexpr const char* kLoopbackInHelp =
    "change dst addr:port in input TCP packet\nparameters:\nport=1..65535\naddr=<ip>\n";

struct Loopback {
  fwproc_instance base;
  uint32_t fake_addr;  // 0: the server's address
  uint32_t addr;       // 0: the client's address
  uint16_t port;
  uint32_t pid;  // kept as given
};

// The client's connection as it leaves the host (slot 0).
struct LoopbackTrack {
  fwproc_instance base;
  tcp_track track;
  uint32_t loop_src;
  uint32_t loop_dst;
  uint16_t loop_port;
};

// The service's side of the looped connection (slot 1, under the slot-0 filter).
struct LoopbackLoop {
  fwproc_instance base;
  uint32_t client;  // the connection's local address
  uint32_t server;  // the remote address the client addressed
  uint16_t server_port;
};

struct LoopbackIn {
  fwproc_instance base;
  uint32_t addr;  // 0: the address the connection arrived for
  uint16_t port;
};

struct LoopbackInTrack {
  fwproc_instance base;
  uint32_t service_addr;
  uint16_t service_port;
  uint32_t local_addr;  // the destination the connection arrived for
  uint16_t local_port;
  tcp_track track;
};

template <typename T>
void release_dynamic(void* instance) {
  static_cast<T*>(instance)->~T();
  fwproc_free_arg(instance);
}

void release_static(void* instance) { fwproc_free_arg(instance); }

// Dotted text of a host-order address.
struct AddrText {
  char s[INET_ADDRSTRLEN];
  explicit AddrText(uint32_t addr) {
    const uint32_t n = htonl(addr);
    inet_ntop(AF_INET, &n, s, sizeof(s));
  }
};

uint16_t port_of(uint32_t word) { return uint16_t(word); }

bool is_tcp(fwproc_ctx* ctx) {
  const pkt_seg* first = ctx->packet->first;
  return first && first->ip_len >= 20 && first->ip()[9] == kProtoTcp;
}

uint32_t refuse_protocol(fwproc_ctx* ctx) {
  const pkt_seg* first = ctx->packet->first;
  if (ctx->log_threshold <= kFwprocLogWarn) {
    fwproc_log(kFwprocLogWarn, ctx, "unsupported IP-protocol: %d, expecting TCP packet",
               first && first->ip_len >= 20 ? int(first->ip()[9]) : -1);
  }
  return FWPROC_DROP;
}

// Replaces one address of an IPv4 header (offset 12 source, 16 destination), repairing the header checksum unless
// the card computes it.
void header_addr(uint8_t* ip, uint32_t at, const uint8_t* addr, bool repair) {
  if (repair) wire::store_be16(ip + 10, cksum_update32(wire::load_be16(ip + 10), ip + at, addr));
  std::memcpy(ip + at, addr, 4);
}

// Rewrites the source or destination address and port of the context's TCP packet: the TCP checksum repaired for
// both (only the address when the field holds the pseudo-header sum the card completes), the port, then the
// address in the header of every fragment. False when the TCP header cannot be reached.
bool set_addr_port(fwproc_ctx* ctx, bool source, uint32_t addr, uint16_t port) {
  pkt_desc* d = ctx->packet;
  pkt_seg* first = d->first;
  if (!first || first->ip_len < 20) return false;
  uint8_t* ip = first->ip();
  const uint32_t hl = (ip[0] & 0x0Fu) * 4u;
  const bool incoming = fwproc_incoming(ctx);
  const bool repair_ip = incoming || !(d->flags & kPktIpCksum);
  if (hl < 20 || first->ip_len < hl) return false;
  // Only the first fragment carries the TCP header.
  if ((wire::load_be16(ip + 6) & 0x1FFF) != 0) return false;
  if (first->ip_len < hl + kTcpRewriteBytes) {
    ip = first->next ? pkt_pullup(&d->first, hl + kTcpRewriteBytes, !repair_ip) : nullptr;
    if (!ip) {
      if (ctx->log_threshold <= kFwprocLogWarn) fwproc_log(kFwprocLogWarn, ctx, "failed to linearize TCP header");
      return false;
    }
    first = d->first;
  }
  const uint32_t at = source ? 12 : 16;
  uint8_t* tcp = ip + hl;
  uint8_t* port_at = tcp + (source ? 0 : 2);
  uint8_t new_addr[4];
  wire::store_be32(new_addr, addr);
  uint16_t sum = wire::load_be16(tcp + 16);
  if (d->flags & kPktL4Cksum) {
    // The field holds the uncomplemented pseudo-header sum: ports are not part of it.
    sum = uint16_t(~cksum_update32(uint16_t(~sum), ip + at, new_addr));
  } else {
    sum = cksum_update32(sum, ip + at, new_addr);
    sum = cksum_update16(sum, wire::load_be16(port_at), port);
  }
  wire::store_be16(tcp + 16, sum);
  wire::store_be16(port_at, port);
  header_addr(ip, at, new_addr, repair_ip);
  for (pkt_seg* s = first->next; s; s = s->next) {
    if (s->ip_len < 20) return false;
    header_addr(s->ip(), at, new_addr, repair_ip);
  }
  return true;
}

// The TCP ports of the context's packet (host order); false without a TCP header.
bool ports_of(fwproc_ctx* ctx, uint16_t* sport, uint16_t* dport) {
  pkt_seg* first = ctx->packet->first;
  const uint32_t hl = (first->ip()[0] & 0x0Fu) * 4u;
  uint8_t b[4];
  if (!pkt_copy(first, hl, b, 4, 0)) return false;
  *sport = wire::load_be16(b);
  *dport = wire::load_be16(b + 2);
  return true;
}

// The client's packet turned towards the service: from the loop source with the client's port, to the loop
// destination and port.
uint32_t to_loop(fwproc_ctx* ctx, uint32_t loop_src, uint32_t loop_dst, uint16_t loop_port) {
  uint16_t sport = 0, dport = 0;
  if (!ports_of(ctx, &sport, &dport) || !set_addr_port(ctx, true, loop_src, sport) ||
      !set_addr_port(ctx, false, loop_dst, loop_port)) {
    return FWPROC_ERROR;
  }
  if (ctx->log_threshold == 0) {
    fwproc_log(kFwprocLogVerbose, ctx, "orig replaced to loop: %s:%u <- %s:%u", AddrText(loop_dst).s,
               unsigned(loop_port), AddrText(loop_src).s, unsigned(sport));
  }
  return FWPROC_DONE;
}

// ---- loopback ----

uint32_t run_loopback_track(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* p = static_cast<LoopbackTrack*>(instance);
  if (ctx->inner) return FWPROC_NEXT;
  tcp_track_packet(ctx, nullptr, nullptr, &p->track);
  if (fwproc_incoming(ctx)) return FWPROC_NEXT;
  return to_loop(ctx, p->loop_src, p->loop_dst, p->loop_port);
}

uint32_t run_loopback_loop(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const LoopbackLoop*>(instance);
  if (ctx->inner || fwproc_incoming(ctx)) return FWPROC_NEXT;
  // The service answers the loop source: the answer goes to the client as if from the server.
  uint16_t sport = 0, dport = 0;
  if (!ports_of(ctx, &sport, &dport) || !set_addr_port(ctx, false, p->client, dport) ||
      !set_addr_port(ctx, true, p->server, p->server_port)) {
    return FWPROC_ERROR;
  }
  if (ctx->log_threshold == 0) {
    fwproc_log(kFwprocLogVerbose, ctx, "loop replaced to orig: %s:%u <- %s:%u", AddrText(p->client).s, unsigned(dport),
               AddrText(p->server).s, unsigned(p->server_port));
  }
  return FWPROC_DONE;
}

const fwproc_entry kLoopbackTrackEntry{run_loopback_track, release_dynamic<LoopbackTrack>, nullptr, "loopback:track",
                                       kEntryFlags};
const fwproc_entry kLoopbackLoopEntry{run_loopback_loop, release_dynamic<LoopbackLoop>, nullptr, "loopback:loop",
                                      kEntryFlags};

sel_range point(uint32_t addr, uint32_t port_word) { return {addr, port_word, addr, port_word}; }

uint32_t run_loopback(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const Loopback*>(instance);
  if (!is_tcp(ctx)) return refuse_protocol(ctx);
  if (fwproc_incoming(ctx)) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "no dynamic binding found for incoming packet");
    return FWPROC_DROP;
  }
  const pkt_selector s = *ctx->selector;
  const uint32_t local = s.local_addr, remote = s.remote_addr;
  const uint16_t local_port = port_of(s.local_port), remote_port = port_of(s.remote_port);
  const uint32_t loop_src = p->fake_addr ? p->fake_addr : remote;
  const uint32_t loop_dst = p->addr ? p->addr : local;

  fwproc_replace_entry* track_entry = nullptr;
  void* mem = fwproc_alloc_dynamic_arg(ctx, sizeof(LoopbackTrack), &track_entry);
  if (!mem) return FWPROC_ERROR;
  auto* track = new (mem) LoopbackTrack{{&kLoopbackTrackEntry}, {}, loop_src, loop_dst, p->port};
  fwproc_request_dynfilter(ctx, track_entry, 0, true);
  if (!ctx->requests[0]) return FWPROC_ERROR;
  ctx->requests[0]->timeout = kConnectionTimeout;
  tcp_track_packet(ctx, nullptr, nullptr, &track->track);

  fwproc_replace_entry* loop_entry = nullptr;
  mem = fwproc_alloc_dynamic_arg(ctx, sizeof(LoopbackLoop), &loop_entry);
  if (!mem) return FWPROC_ERROR;
  new (mem) LoopbackLoop{{&kLoopbackLoopEntry}, local, remote, remote_port};
  fwproc_request_dynfilter(ctx, loop_entry, 1, false);
  fwproc_dynfilter_request* loop = ctx->requests[1];
  if (!loop) return FWPROC_ERROR;
  const uint32_t proto = s.local_port & 0xFF000000u;
  loop->in_view[0] = point(loop_dst, proto | p->port);
  loop->in_view[1] = point(loop_src, proto | local_port);
  loop->out_view[0] = loop->in_view[0];
  loop->out_view[1] = loop->in_view[1];
  loop->timeout = kFwprocForever;
  return to_loop(ctx, loop_src, loop_dst, p->port);
}

const fwproc_entry kLoopbackEntry{run_loopback, release_static, nullptr, "loopback", kEntryFlags};

// ---- loopback_in ----

uint32_t in_to_service(fwproc_ctx* ctx, const LoopbackInTrack* t) {
  if (!set_addr_port(ctx, false, t->service_addr, t->service_port)) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "%s addr:port replace failed (addr)", "dst");
    return FWPROC_ERROR;
  }
  return FWPROC_NEXT;
}

uint32_t run_loopback_in_track(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  auto* t = static_cast<LoopbackInTrack*>(instance);
  if (ctx->inner) return FWPROC_NEXT;
  tcp_track_packet(ctx, nullptr, nullptr, &t->track);
  if (fwproc_incoming(ctx)) return in_to_service(ctx, t);
  const pkt_selector s = *ctx->selector;
  if (ctx->log_threshold == 0) {
    fwproc_log(kFwprocLogVerbose, ctx, "loop packet: %s:%u -> %s:%u", AddrText(s.local_addr).s,
               unsigned(port_of(s.local_port)), AddrText(s.remote_addr).s, unsigned(port_of(s.remote_port)));
  }
  if (!set_addr_port(ctx, true, t->local_addr, t->local_port)) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "%s addr:port replace failed (addr)", "src");
    return FWPROC_ERROR;
  }
  return FWPROC_NEXT;
}

const fwproc_entry kLoopbackInTrackEntry{run_loopback_in_track, release_dynamic<LoopbackInTrack>, nullptr,
                                         "loopback_in:track", kEntryFlags};

uint32_t run_loopback_in(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const LoopbackIn*>(instance);
  if (!is_tcp(ctx)) return refuse_protocol(ctx);
  if (!fwproc_incoming(ctx)) {
    if (ctx->log_threshold <= kFwprocLogWarn)
      fwproc_log(kFwprocLogWarn, ctx, "no dynamic binding found for output packet");
    return FWPROC_DROP;
  }
  const pkt_selector s = *ctx->selector;
  const uint32_t service = p->addr ? p->addr : s.local_addr;
  fwproc_replace_entry* entry = nullptr;
  void* mem = fwproc_alloc_dynamic_arg(ctx, sizeof(LoopbackInTrack), &entry);
  if (!mem) return FWPROC_ERROR;
  auto* t =
      new (mem) LoopbackInTrack{{&kLoopbackInTrackEntry}, service, p->port, s.local_addr, port_of(s.local_port), {}};
  fwproc_request_dynfilter(ctx, entry, 0, true);
  fwproc_dynfilter_request* r = ctx->requests[0];
  if (!r) return FWPROC_ERROR;
  r->timeout = kConnectionTimeout;
  tcp_track_packet(ctx, nullptr, nullptr, &t->track);
  // The service's answers leave from its own endpoint.
  r->out_view[0] = point(service, (s.local_port & 0xFF000000u) | p->port);
  const uint32_t v = in_to_service(ctx, t);
  if (v == FWPROC_NEXT && ctx->log_threshold == 0) {
    fwproc_log(kFwprocLogVerbose, ctx, "orig packet: %s:%u <- %s:%u", AddrText(s.local_addr).s,
               unsigned(port_of(s.local_port)), AddrText(s.remote_addr).s, unsigned(port_of(s.remote_port)));
  }
  return v;
}

const fwproc_entry kLoopbackInEntry{run_loopback_in, release_static, nullptr, "loopback_in", kEntryFlags};

// ---- create ----

// port (required), then addr; null on success, else the error text.
const char* parse_port_addr(const fwproc_option& port_opt, const fwproc_option& addr_opt, uint16_t* port,
                            uint32_t* addr) {
  if (!port_opt.value) return "port value not specified";
  if (!fwproc_parse_port(port_opt.value, port)) return "failed to parse port value";
  if (*port == 0) return "port value out of range: 1..65535";
  *addr = 0;
  if (addr_opt.value && !fwproc_parse_ipv4(addr_opt.value, addr)) return "failed to parse 'addr' value";
  return nullptr;
}

fwproc_instance* create_loopback(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"port"}, {"addr"}, {"fake_addr"}, {"pid"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 4, &at);
  uint16_t port = 0;
  uint32_t addr = 0, fake = 0, pid = 0;
  if (!error) {
    at = options;
    error = parse_port_addr(table[0], table[1], &port, &addr);
  }
  if (!error && table[2].value && !fwproc_parse_ipv4(table[2].value, &fake))
    error = "failed to parse 'fake_addr' value";
  if (!error && table[3].value && !fwproc_parse_u32(table[3].value, &pid)) error = "failed to parse 'pid' value";
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx,
                    "bad params (%s): \"%s\", correct format:\nport=1..65535\naddr=<ip>\nfake_addr=<ip>\npid=<pid>\n",
                    error, at);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(Loopback));
  if (!mem) return nullptr;
  return &(new (mem) Loopback{{&kLoopbackEntry}, fake, addr, port, pid})->base;
}

fwproc_instance* create_loopback_in(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"port"}, {"addr"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 2, &at);
  uint16_t port = 0;
  uint32_t addr = 0;
  if (!error) {
    at = options;
    error = parse_port_addr(table[0], table[1], &port, &addr);
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, "bad params (%s): \"%s\", correct format:\nport=1..65535\naddr=<ip>\n", error,
                    at);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(LoopbackIn));
  if (!mem) return nullptr;
  return &(new (mem) LoopbackIn{{&kLoopbackInEntry}, addr, port})->base;
}

}  // namespace

int loopback_orig_info(filt_obj* f, pkt_selector* sel) {
  for (uint32_t i = 0; i < f->proc_count; ++i) {
    fwproc_instance* inst = f->procs[i]->instance();
    if (inst->entry != &kLoopbackLoopEntry) continue;
    const auto* p = reinterpret_cast<const LoopbackLoop*>(inst);
    sel->remote_addr = p->server;
    sel->remote_port = p->server_port;
    return 1;
  }
  return 0;
}

const fwproc_class fwc_loopback{"loopback", kLoopbackHelp, create_loopback, nullptr, nullptr, nullptr};
const fwproc_class fwc_loopback_in{"loopback_in", kLoopbackInHelp, create_loopback_in, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
