#include "disp/disp.h"

#include <netinet/in.h>
#include <wire/bytes.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/pkt_life.h"
#include "core/interfaces.h"
#include "disp/reasm.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "fwproc/nat_rewrite.h"
#include "filter/record.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/wire.h"
#include "sadb/expiry.h"
#include "core/pkt_helpers.h"
#include "sadb/sadb.h"

namespace sievedrv_mod {

namespace {

// The engine's dispatcher a worker processes packets for.
DispState& disp_of(const proc_ctx* ctx) { return *static_cast<DispState*>(ctx->process_arg); }

// Indices of kDispInLog.
enum : uint32_t {
  kInBadHeader = 0,
  kInBadPkt = 1,
  kInWrongFragPath = 2,
  kInReasmInvalid = 3,
  kInReasmDup = 4,
  kInReasmNomem = 5,
  kInAlienIpsec = 7,
  kInCantGetSpi = 8,
  kInTooManyContexts = 9,
  kInTcpSyn = 10,
  kInWrongIpsec = 11,
  kInFiltAction = 12,
  kInFiltApply = 13,
  kInSaNotFound = 14,
  kInAuthFailure = 15,
  kInReplayFailure = 16,
  kInIpsecFailure = 17,
  kInTunnelPolicy = 22,
  kInInvTunnelOuter = 23,
  kInInvTunnelInner = 21,
  kInBadEspUdp = 25,
  kInEspUdpFailed = 26,
  kInNotLeader = 29,
  kInOptionalTunnel = 28,
  kInExpiredInSa = 30,
  kInFakeInSa = 27,
  kInMiddleTunnel = 20,
  kInUnexpectedTunnel = 19,
  kInTrafficExceeded = 31,
  kInSoftTraffic = 32,
  kInFwAction = kDispInFwActionEvent,
  kInFwApply = 34,
  kInReasmExpired = 24,
  kInSaIkecfg = 44,
  kInBadIcfAddr = 45,
  kInAuthFailureLimit = 46,
};
// Indices of kDispOutLog.
enum : uint32_t {
  kOutBadHeader = 0,
  kOutBadPkt = 1,
  kOutReasmInvalid = 2,
  kOutReasmDup = 3,
  kOutReasmNomem = 4,
  kOutFiltAction = 6,
  kOutFiltApply = 7,
  kOutFiltApplyQueue = 8,
  kOutPrependFail = 10,
  kOutIpsecFailure = 12,
  kOutSaReduceMtu = 14,
  kOutSaCantReduceMtu = 15,
  kOutSegmFragmFailed = 16,
  kOutTooBig = 17,
  kOutReasmExpired = 18,
  kOutTrafficExceeded = 19,
  kOutSoftTraffic = 20,
  kOutSoftSeq = 21,
  kOutSaIkecfg = 22,
  kOutFiltQovf = 23,
  kOutFiltDupPkt = 24,
  kOutFwAction = kDispOutFwActionEvent,
  kOutFiltReduceMtu = 32,
  kOutFiltCantReduceMtu = 33,
  kOutFiltFragmFailed = 34,
  kOutReinjectFailed = 36,
  kOutSaOutStatFragm = 41,
};
// disp_log methods.
enum : uint32_t { kAppNoFlt = 0, kAppFiltPass = 1, kAppFiltDrop = 2, kAppFiltDropAfterDecap = 3 };

uint32_t net32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// An SPI as a record's value: its bytes in network order, which is how the daemon reads that value.
uint32_t spi_value(uint32_t spi) {
  uint8_t b[4];
  wire::store_be32(b, spi);
  return wire::load_le32(b);
}

bool k_gate(DispState& ds) { return drv_log_level(ds.core->log) > 1; }

void tap(DispState& ds, uint32_t family, uint32_t index, uint64_t code, const LogArgs* args) {
  if (DispEventTap t = ds.tap.load(std::memory_order_acquire)) t(family, index, code, args, ds.tap_arg.load());
}

void in_event(DispState& ds, uint32_t index, const LogArgs& a, const pkt_desc* d, uint64_t code = 0) {
  tap(ds, 0, index, code, &a);
  disp_in_log_send(ds.core->callers, index, a, d);
}
void out_event(DispState& ds, uint32_t index, const LogArgs& a, const pkt_desc* d, uint64_t code = 0) {
  tap(ds, 1, index, code, &a);
  disp_out_log_send(ds.core->callers, index, a, d);
}
void app_event(DispState& ds, uint32_t method, const pkt_desc* d, const filt_obj* f, bool after_decap,
               const viz_sa* sa) {
  tap(ds, 2, method, 0, nullptr);
  WireBytes b;
  const uint64_t handle = f && f->is_dynamic ? f->handle : 0;
  if (method == kAppNoFlt)
    b = disp_log_no_flt(d, d->first);
  else if (after_decap && sa)
    b = disp_log_filt_drop_after_decap(handle, d, d->first, f ? f->name : "", sa->saref, sa->xf.spi);
  else
    b = disp_log_filt(handle, d, d->first, f ? f->name : "");
  wire_send(&ds.core->callers.disp_log, method, b);
}

LogArgs r_args(uint64_t r) {
  LogArgs a;
  a.r = r;
  return a;
}
LogArgs filt_args(const filt_obj* f, uint64_t r, uint8_t code) {
  LogArgs a;
  a.r = r;
  a.filter = f->is_dynamic ? f->handle : f->reference;
  a.ff = uint16_t(f->flags);
  a.fn = f->name;
  a.b1 = code;
  return a;
}
// A firewall-procedure event: the filter and the procedure that decided.
LogArgs fw_args(const filt_obj* f, uint8_t code, const char* decider) {
  LogArgs a = filt_args(f, 0, code);
  a.t[0] = decider ? decider : "";
  return a;
}
LogArgs sa_args(const viz_sa* sa) {
  LogArgs a;
  a.sa = sa->saref;
  a.spi = sa->xf.spi;
  a.sn = sa->name;
  return a;
}

// Packets of the chain handed over: one per packet plus one per extra segment.
uint32_t packets_of(const pkt_desc* d) {
  uint32_t n = 0;
  for (const pkt_seg* s = d ? d->first : nullptr; s; s = s->next) ++n;
  return n ? n : 1;
}

uint64_t traffic_bytes(const pkt_desc* d) {
  uint64_t n = 0;
  for (const pkt_seg* s = d->first; s; s = s->next) n += s == d->first ? s->ip_len : s->ip_len - pkt_seg_header(s);
  return n;
}

void drop(DispState& ds, pkt_desc* d, uint32_t counter) {
  disp_stat_add(*ds.workers, counter, packets_of(d));
  pkt_release(d);
}

// The packet now goes without its queued original: the bytes leave as a new packet (their destination or their
// number changed), right behind the original's drop, when its turn in the queue comes.
pkt_desc* detach_from_queue(pkt_desc* d) {
  if (d->port_id) d->flags |= kPktOwnBytes;
  return d;
}

// The packet as a copy of its own, the queued original dropped at once: held packets never keep the queue waiting.
pkt_desc* copy_out_of_queue(pkt_desc* d) {
  if (!d->port_id) return d;
  const pkt_seg* s = d->first;
  pkt_seg* c = nullptr;
  uint8_t* ip = s ? pkt_alloc(&c, 64, 0, s->ip_len, 64) : nullptr;
  pkt_desc* nd = ip ? pkt_desc_alloc(c, d->flags) : nullptr;
  if (!nd) {
    // Without a copy the packet cannot wait: the original goes too, with its drop verdict, or it would hold its
    // queue (and every packet behind it) until the host stops.
    pkt_free(c);
    pkt_release(d);
    return nullptr;
  }
  std::memcpy(ip, s->ip(), s->ip_len);
  nd->port = d->port;
  nd->ifindex = d->ifindex;
  nd->iface = d->iface;
  pkt_release(d);
  return nd;
}

// The selector of a whole packet or first fragment, ours first: the destination of a packet that came in, the
// source of one the host sends.
pkt_selector make_selector(const pkt_desc* d, bool inbound, bool* ports_known) {
  const pkt_seg* s = d->first;
  const uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t proto = uint32_t(ip[9]) << 24;
  const uint32_t src = wire::load_be32(ip + 12), dst = wire::load_be32(ip + 16);
  uint32_t sport = proto, dport = proto;
  const bool first = (wire::load_be16(ip + 6) & 0x1FFF) == 0;
  *ports_known = true;
  uint8_t l4[8];
  const bool have = first && pkt_copy(const_cast<pkt_seg*>(s), h, l4, 8, 0);
  if (ip[9] == 6 || ip[9] == 17) {
    if (have) {
      sport |= wire::load_be16(l4);
      dport |= wire::load_be16(l4 + 2);
    } else {
      *ports_known = false;
    }
  } else if (ip[9] == 1) {
    if (have) {
      const uint32_t type = l4[0], code = l4[1];
      if (type == 8 || type == 0) {
        const uint32_t w = proto | type << 16 | wire::load_be16(l4 + 4);
        sport = dport = w;
      } else {
        sport = dport = proto | type << 16 | code << 8;
      }
    } else {
      *ports_known = false;
    }
  }
  if (inbound) return {dst, dport, src, sport};
  return {src, sport, dst, dport};
}

bool addressed_to_host(proc_ctx* ctx, const uint8_t* ip) {
  return (ip[16] >= 224 && ip[16] <= 239) || niid_is_local(ctx, net32(ip + 16));
}

// A datagram reassembly handed over whole: its `n` fragments (the one at offset 0 first) become the packet, joined
// into one segment with room for headers, and every fragment behind the first counts as joined. False (the packet
// counted and freed) when it cannot be joined.
bool take_whole(DispState& ds, pkt_desc* d, pkt_seg* chain, uint32_t n) {
  const bool inbound = d->flags & kPktReceived;
  pkt_free(d->first);
  d->first = chain;
  disp_stat_add(*ds.workers, inbound ? DISP_IN_STAT_DEFRAG : DISP_OUT_STAT_DEFRAG, n - 1);
  const uint64_t length = pkt_length(chain);
  pkt_seg* joined = length <= 65535 ? pkt_join(chain, uint32_t(length), 64, 64, false) : nullptr;
  if (!joined) {
    if (k_gate(ds)) {
      if (inbound)
        in_event(ds, kInBadPkt, r_args(0), d);
      else
        out_event(ds, kOutBadPkt, LogArgs{}, d);
    }
    // The first fragment's fate; the others counted as joined already.
    pkt_free(chain->next);
    chain->next = nullptr;
    drop(ds, d, inbound ? DISP_IN_STAT_ERR : DISP_OUT_STAT_ERR);
    return false;
  }
  d->first = joined;
  d->flags |= kPktReassembled;
  return true;
}

// After UDP-encapsulated ESP: the transport checksum the NAT made wrong (RFC 3948 3.1.2). The SA's pre-NAT pair
// (`orig_src`, `orig_dst`, network order) are the pre-NAT pair of this host's traffic to the peer: the local side
// first, then the peer's, as the daemon writes them (the local IKE address, then the remote one).
bool natt_in_fixup(pkt_desc* d, const viz_sa* sa, uint32_t kind) {
  if (d->first->next && !pkt_pullup(&d->first, uint32_t(pkt_length(d->first)), false)) return false;
  uint8_t* ip = d->first->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if ((wire::load_be16(ip + 6) & 0x1FFF) != 0) return true;
  const uint32_t len = total - h;
  uint8_t orig_src[4], orig_dst[4];
  std::memcpy(orig_src, &sa->orig_src, 4);
  std::memcpy(orig_dst, &sa->orig_dst, 4);
  const bool pair_known = kind == kEncapUdp && sa->orig_src && sa->orig_dst;
  if (ip[9] == 17) {
    if (len < 8) return false;
    ip[h + 6] = ip[h + 7] = 0;
  } else if (ip[9] == 6) {
    if (len < 20) return false;
    if ((wire::load_be16(ip + 6) & 0x2000) == 0) {
      // The packet is whole: its checksum is recomputed over the addresses it now carries.
      ip[h + 16] = ip[h + 17] = 0;
      uint16_t c = transport_cksum(ip, h, len);
      std::memcpy(ip + h + 16, &c, 2);
    }
  } else if (ip[9] == 1 && kind == kEncapUdp) {
    if (len < 8) return false;
    const uint8_t type = ip[h];
    const bool error = type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
    uint8_t* q = ip + h + 8;
    // The quoted packet went from here to the peer, between the pre-NAT pair in its order. It becomes the packet
    // the host sent, from the address this packet came to, to the one it came from.
    if (error && pair_known && len >= 28 && std::memcmp(q + 12, orig_src, 4) == 0 &&
        std::memcmp(q + 16, orig_dst, 4) == 0) {
      uint8_t old_ck[4] = {q[10], q[11], 0, 0};
      uint16_t qc = cksum_update32(wire::load_be16(q + 10), q + 12, ip + 16);
      qc = cksum_update32(qc, q + 16, ip + 12);
      uint16_t ic = cksum_update32(wire::load_be16(ip + h + 2), q + 12, ip + 16);
      ic = cksum_update32(ic, q + 16, ip + 12);
      std::memcpy(q + 12, ip + 16, 4);
      std::memcpy(q + 16, ip + 12, 4);
      wire::store_be16(q + 10, qc);
      const uint8_t new_ck[4] = {q[10], q[11], 0, 0};
      wire::store_be16(ip + h + 2, cksum_update32(ic, old_ck, new_ck));
    }
  }
  return true;
}

// The inner header after a tunnel exit: 0 when good, else its reason code.
uint32_t inner_header_check(pkt_desc* d) {
  pkt_seg* s = d->first;
  if (s->ip_len < 20) return 22;
  const uint8_t* ip = s->ip();
  if ((ip[0] >> 4) != 4) return 23;
  if (ip[9] == 0) return 29;
  const uint32_t h = (ip[0] & 0xF) * 4u;
  if (h < 20) return 24;
  const uint32_t total = wire::load_be16(ip + 2);
  if (total < h || h > s->ip_len) return 25;
  if (inet_cksum(ip, h) != 0) return 27;
  if (total > s->ip_len) return 28;
  if (total < s->ip_len) s->ip_len = total;
  return 0;
}

// The tunnel SA's selectors hold a whole inner packet. An ICMP error comes from whatever router on the way found
// fault with a packet of the tunnel's own traffic: it is judged by the packet it quotes (which went the other way),
// or path-MTU discovery and unreachable reports through a narrowed tunnel would die at its exit. It goes back to
// where that packet came from: an error to any other host is not the tunnel's traffic.
bool tunnel_holds(const viz_sa* sa, const pkt_desc* d, const pkt_selector& sel) {
  if (sadb_in_selectors_hold(sa, sel)) return true;
  if ((sel.remote_port >> 24) != 1) return false;
  const uint32_t type = (sel.remote_port >> 16) & 0xFF;
  if (type != 3 && type != 4 && type != 5 && type != 11 && type != 12) return false;
  pkt_selector quoted{};
  return icmp_error_inner_selector(d, d->first->ip(), &quoted) && quoted.local_addr == sel.local_addr &&
         sadb_in_selectors_hold(sa, quoted);
}

uint32_t encap_kind_of(const viz_sa* sa) { return sa->flags & kSaEncapMask; }

// A transport SA whose outer header comes from the tunnel SA of its bundle behind it (IPcomp of a tunnel bundle).
bool is_split_transport(uint32_t f) { return (f & kSaRunHead) && (f & kSaSplit) && !(f & kSaTunnelInner); }

struct InState {
  viz_sa* sas[kMaxInContexts] = {};
  uint32_t n = 0;
  viz_sa* tunnel = nullptr;  // the tunnel SA whose selectors bind the inner packet
  // The SA step in flight: its SA (a reference held), the encapsulation kind, the sender's address and UDP port
  // (network order) and the transform's result.
  viz_sa* cur = nullptr;
  uint32_t kind = 0;
  uint32_t src_addr = 0;
  uint16_t src_port = 0;
  int rc = 0;
  xf_report rep{};
  InState() = default;
  InState(const InState&) = delete;
  InState& operator=(const InState&) = delete;
  // Takes over the SAs of `o`, which is left empty.
  void take(InState& o) {
    std::copy(o.sas, o.sas + o.n, sas);
    n = o.n;
    tunnel = o.tunnel;
    cur = o.cur;
    kind = o.kind;
    src_addr = o.src_addr;
    src_port = o.src_port;
    rc = o.rc;
    rep = o.rep;
    o.n = 0;
    o.tunnel = o.cur = nullptr;
  }
  ~InState() {
    for (uint32_t i = 0; i < n; ++i) sadb_release(sas[i]);
    sadb_release(cur);
  }
};

// The record of a filter's action on a decapsulated packet: it names the SA the packet came through first.
LogArgs filt_apply_args(const filt_obj* f, const InState& st) {
  LogArgs a = filt_args(f, 0, 0);
  a.u4[0] = spi_value(st.sas[0]->xf.spi);
  return a;
}

void in_state_free(void* p) { delete static_cast<InState*>(p); }

// The SA and worker a per-SA queue runner works for.
struct SaStep {
  DispState* ds;
  viz_sa* sa;
  proc_ctx* ctx;
};
void sa_step_ref(void* p) { static_cast<SaStep*>(p)->sa->refs.fetch_add(1); }
void sa_step_unref(void* p) { sadb_release(static_cast<SaStep*>(p)->sa); }

// Header check of a received packet: 0 or the reason code.
uint32_t in_header_check(pkt_desc* d) {
  pkt_seg* s = d->first;
  if (!s || s->ip_len < 20) return 12;
  uint8_t* ip = s->ip();
  if ((ip[0] >> 4) != 4) return 13;
  if (ip[9] == 0) return 20;
  const uint32_t h = (ip[0] & 0xF) * 4u;
  if (h < 20) return 14;
  const uint32_t total = wire::load_be16(ip + 2);
  if (total < h) return 15;
  if (h > s->ip_len) return 16;
  if (!(d->flags & kPktIpCksum) && inet_cksum(ip, h) != 0) return 17;
  if (s->next) return 0;  // a chain the driver made itself
  if (total > s->ip_len) return 18;
  if (total < s->ip_len && !pkt_trim(s, total)) return 19;
  return 0;
}

// Header check of a sent packet: 0 or the reason code.
uint32_t out_header_check(pkt_desc* d) {
  pkt_seg* s = d->first;
  if (!s || s->ip_len < 20) return 2;
  uint8_t* ip = s->ip();
  if ((ip[0] >> 4) != 4) return 3;
  if (ip[9] == 0) return 10;
  const uint32_t h = (ip[0] & 0xF) * 4u;
  if (h < 20 || h > s->ip_len) return 4;
  const uint32_t total = wire::load_be16(ip + 2);
  if (total < h) return 5;
  if (s->next) return 0;
  if (total > s->ip_len) return 8;
  if (total < s->ip_len && !pkt_trim(s, total)) return 9;
  return 0;
}

// A fragment the reassembly table refused: its event and ERR. `r_value` is the R of an inbound event.
void reasm_refused(DispState& ds, pkt_desc* d, ReasmResult r, uint64_t r_value) {
  const bool inbound = d->flags & kPktReceived;
  if (r == ReasmResult::trim_failed) {
    if (k_gate(ds)) {
      if (inbound)
        in_event(ds, kInBadPkt, r_args(r_value), d);
      else
        out_event(ds, kOutBadPkt, LogArgs{}, d);
    }
  } else if (r == ReasmResult::wrong_path) {
    if (drv_log_level(ds.core->log) > 0) in_event(ds, kInWrongFragPath, r_args(r_value), d);
  } else if (k_gate(ds)) {
    const uint32_t in_idx = r == ReasmResult::invalid     ? kInReasmInvalid
                            : r == ReasmResult::duplicate ? kInReasmDup
                                                          : kInReasmNomem;
    const uint32_t out_idx = r == ReasmResult::invalid     ? kOutReasmInvalid
                             : r == ReasmResult::duplicate ? kOutReasmDup
                                                           : kOutReasmNomem;
    if (inbound)
      in_event(ds, in_idx, r_args(r_value), d);
    else
      out_event(ds, out_idx, LogArgs{}, d);
  }
  drop(ds, d, inbound ? DISP_IN_STAT_ERR : DISP_OUT_STAT_ERR);
}

// The decisions a datagram's fragments follow once its first bytes were classified (low byte of the context's
// word), and the word's flags.
constexpr uint32_t kFragFilter = 1;        // the filter's action on every fragment
constexpr uint32_t kFragNoFilter = 2;      // no filter matches the datagram
constexpr uint32_t kFragSaNotFound = 3;    // IPsec for an SPI the host does not have
constexpr uint32_t kFragAlien = 4;         // IPsec not for the host out of a tunnel
constexpr uint32_t kFragTunnelPolicy = 5;  // outside the selectors of the tunnel it came out of
constexpr uint32_t kFragWhole = 6;         // classified once it is whole
constexpr uint32_t kFragRefSa = 0x100;
constexpr uint32_t kFragNoRef = 0x200;
constexpr uint32_t kFragInTunnel = 0x400;
constexpr uint32_t kFragTunnelWaits = 0x800;
constexpr uint32_t kFragHistory = 0x1000;  // the SA history is stored (bits 16-19 count its SAs)

// An inbound datagram's context: the selector it was classified with, the SA history of its first fragment, the
// filter or SA it was resolved to, the decision word and the SPI of an SA not found.
struct InFragCtx {
  pkt_selector sel;
  viz_sa* sas[kMaxInContexts];
  void* ref;
  uint32_t word;
  uint32_t value;
};
static_assert(sizeof(InFragCtx) <= kReasmContextIn);

// An outbound datagram's context: its selector, its filter and the decision word.
struct OutFragCtx {
  pkt_selector sel;
  filt_obj* filter;
  uint32_t word;
};
static_assert(sizeof(OutFragCtx) <= kReasmContextOut);

void in_frag_release(void* context) {
  auto* c = static_cast<InFragCtx*>(context);
  for (uint32_t i = 0; i < ((c->word >> 16) & 0xF); ++i) sadb_release(c->sas[i]);
  if (!c->ref) return;
  if (c->word & kFragRefSa)
    sadb_release(static_cast<viz_sa*>(c->ref));
  else
    filt_release(static_cast<filt_obj*>(c->ref));
}

void out_frag_release(void* context) {
  auto* c = static_cast<OutFragCtx*>(context);
  if (c->filter) filt_release(c->filter);
}

// The fragments of a datagram freed before they could leave: one expired-drop event each (kernel log level above
// 1) and counted as dropped.
void reasm_expired(void* arg, uint32_t table, pkt_seg* fragments, uint32_t count) {
  DispState& ds = *static_cast<DispState*>(arg);
  const bool inbound = table < kReasmFirstOut;
  for (pkt_seg* s = fragments; s;) {
    pkt_seg* next = s->next;
    s->next = nullptr;
    if (k_gate(ds)) {
      pkt_desc d{};
      d.first = s;
      d.flags = inbound ? kPktReceived : 0;
      disp_reasm_expired_event(ds, inbound, &d);
    }
    pkt_free(s);
    s = next;
  }
  disp_stat_add(*ds.workers, inbound ? DISP_IN_STAT_DROP : DISP_OUT_STAT_DROP, count);
}

// Some bytes of a datagram as a packet of their own, for classifying it before it is whole.
struct FragView {
  pkt_seg seg;
  uint8_t bytes[128];
  pkt_desc desc;
  FragView(reasm_dgram* dg, const pkt_desc* d) : seg{nullptr, sizeof bytes, 0, 0, 0}, desc{} {
    seg.ip_len = reasm_view(dg, bytes, sizeof bytes);
    desc.first = &seg;
    desc.flags = d->flags;
    desc.ifindex = d->ifindex;
    desc.iface = d->iface;
  }
};
static_assert(offsetof(FragView, bytes) == sizeof(pkt_seg));

// The held fragments of a datagram that was just classified leave one by one under its decision: the first in
// the descriptor of the fragment that arrived (its queued packet's verdict), the others as packets of their own.
template <typename Follow>
void frags_leave(DispState& ds, pkt_desc* d, pkt_seg* list, Follow follow) {
  // The carrier goes with the first fragment: what the others need of it is kept here.
  const uint32_t flags = d->flags, ifindex = d->ifindex;
  const uint16_t iface = d->iface;
  const uint8_t sa_count = d->sa_count;
  PortState* const port = d->port;
  pkt_desc* carrier = d;
  for (pkt_seg* s = list; s;) {
    pkt_seg* next = s->next;
    s->next = nullptr;
    pkt_desc* fd = carrier ? carrier : pkt_desc_alloc(s, flags);
    carrier = nullptr;
    if (!fd) {
      pkt_free(s);
      disp_stat_add(*ds.workers, (flags & kPktReceived) ? DISP_IN_STAT_ERR : DISP_OUT_STAT_ERR, 1);
    } else {
      fd->first = s;
      fd->port = port;
      fd->ifindex = ifindex;
      fd->iface = iface;
      fd->sa_count = sa_count;
      follow(fd);
    }
    s = next;
  }
  if (carrier) pkt_release(carrier);
}

// A type 3 code 4 message to the host: the ICMP header, the quoted header and 8 bytes, and a good checksum.
bool icmp_frag_needed_valid(const pkt_desc* d) {
  const pkt_seg* s = d->first;
  const uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if (s->next || total < h + 8) return false;
  const uint8_t* icmp = ip + h;
  if (icmp[0] != 3 || icmp[1] != 4) return true;
  const uint32_t len = total - h;
  if (len < 8 + 20 + 8) return false;
  const uint32_t qh = (icmp[8] & 0xF) * 4u;
  if ((icmp[8] >> 4) != 4 || qh < 20 || len < 8 + qh + 8) return false;
  return inet_cksum(icmp, len) == 0;
}

// A fragmentation-needed message already checked: the SAs whose packets it quotes learn the path MTU.
void icmp_path_mtu(SadbState& ss, const pkt_desc* d) {
  const uint8_t* ip = d->first->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint8_t* icmp = ip + h;
  if (icmp[0] != 3 || icmp[1] != 4) return;
  sadb_icmp_frag_needed(ss, icmp + 8, wire::load_be16(ip + 2) - h - 8, wire::load_be16(icmp + 6));
}

// The transform's result on a received packet. True when the packet goes on. `soft_reported`: this result made
// the SA's soft traffic report (it is made once, however many packets pass the limit).
bool in_sa_result(DispState& ds, pkt_desc* d, viz_sa* sa, int rc, const xf_report& rep, bool first_sa,
                  bool soft_reported) {
  const bool ev = sa->log != 0;
  LogArgs a = sa_args(sa);
  switch (rc) {
    case kXfOk:
    case kXfSoftTraffic:
      sa->counters[0].fetch_add(1, std::memory_order_relaxed);
      sa->counters[1].fetch_add(wire::load_be16(d->first->ip() + 2), std::memory_order_relaxed);
      if (rc == kXfSoftTraffic && ev && soft_reported) {
        a.u8 = sa->xf.soft_bytes;
        in_event(ds, kInSoftTraffic, a, d);
      }
      if (first_sa) disp_stat_add(*ds.workers, DISP_IN_STAT_DECAP, 1);
      return true;
    case kXfHardTraffic:
      sa->counters[5].fetch_add(1, std::memory_order_relaxed);
      if (ev) {
        a.u8 = sa->xf.bytes.load();
        in_event(ds, kInTrafficExceeded, a, d);
      }
      drop(ds, d, DISP_IN_STAT_DROP);
      return false;
    case kXfIcv:
    case kXfShort:
    case kXfAhLength:
      sa->counters[2].fetch_add(1, std::memory_order_relaxed);
      if (ev) {
        a.u4[0] = uint32_t(rc);
        in_event(ds, kInIpsecFailure, a, d, uint64_t(rc));
      }
      drop(ds, d, DISP_IN_STAT_DROP);
      return false;
    case kXfReplay:
      sa->counters[4].fetch_add(1, std::memory_order_relaxed);
      if (ev) {
        a.u8 = uint64_t(rep.seq) << 32 | rep.top;
        in_event(ds, kInReplayFailure, a, d);
      }
      drop(ds, d, DISP_IN_STAT_REPLY);
      return false;
    case kXfStatus15:
    case kXfStatus8:
      sa->counters[3].fetch_add(1, std::memory_order_relaxed);
      if (ev) in_event(ds, rc == kXfStatus15 ? kInAuthFailure : kInAuthFailureLimit, a, d);
      drop(ds, d, DISP_IN_STAT_AUTH);
      return false;
    default:
      sa->counters[6].fetch_add(1, std::memory_order_relaxed);
      if (ev) {
        a.u4[0] = uint32_t(rc);
        in_event(ds, kInIpsecFailure, a, d, uint64_t(rc));
      }
      drop(ds, d, DISP_IN_STAT_DROP);
      return false;
  }
}

// Strips the outer header of an IP-in-IP packet.
bool strip_outer(pkt_desc* d) {
  pkt_seg* s = d->first;
  if (s->next && !pkt_pullup(&d->first, uint32_t(pkt_length(d->first)), false)) return false;
  s = d->first;
  const uint32_t h = (s->ip()[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(s->ip() + 2);
  if (total < h || total > s->ip_len) return false;
  // The inner packet moves to where the outer header began.
  s->headroom += h;
  s->ip_len = total - h;
  if (s->link_len) {
    std::memmove(s->data() + s->headroom, s->data() + s->headroom - h, s->link_len);
  }
  return true;
}

void in_filter_apply(DispState& ds, proc_ctx* ctx, pkt_desc* d, InState& st, const pkt_selector& sel, filt_obj* f,
                     bool owned, const pkt_selector* quoted_sel = nullptr);

// The filter's action on an inbound packet that reached it; consumes the packet.
void in_filter_action(DispState& ds, proc_ctx* ctx, pkt_desc* d, InState& st, const pkt_selector& sel) {
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  pkt_selector quoted_sel{};
  filt_obj* f = filt_lookup(*ds.filter, ctx, d, &sel, &mode, &result, &quoted, &quoted_sel);
  if (!f) {
    if (k_gate(ds)) app_event(ds, kAppNoFlt, d, nullptr, false, nullptr);
    drop(ds, d, DISP_IN_STAT_DROP);
    return;
  }
  in_filter_apply(ds, ctx, d, st, sel, f, true, quoted ? &quoted_sel : nullptr);
}

// The IPsec consistency checks and the action of filter `f` on an inbound packet; an `owned` reference is consumed.
// `quoted_sel` is the quoted packet's selector when the filter matched an ICMP error by it.
void in_filter_apply(DispState& ds, proc_ctx* ctx, pkt_desc* d, InState& st, const pkt_selector& sel, filt_obj* f,
                     bool owned, const pkt_selector* quoted_sel) {
  const uint8_t kind = f->kind;
  const uint8_t log = f->log;
  auto finish_drop = [&](uint32_t counter) {
    f->counters[4].fetch_add(packets_of(d), std::memory_order_relaxed);
    drop(ds, d, counter);
    if (owned) filt_release(f);
  };
  if (st.n == 0 && (kind == kFiltApplyDrop || kind == kFiltApply)) {
    if (log > 1) in_event(ds, kInFiltAction, filt_args(f, 0, 2), d, 2);
    return finish_drop(DISP_IN_STAT_DROP);
  }
  if (st.n > 0 && (kind == kFiltDrop || kind == kFiltPass)) {
    if (log > 1) in_event(ds, kInWrongIpsec, filt_args(f, 0, 0), d);
    return finish_drop(DISP_IN_STAT_DROP);
  }
  if (st.n > 0) {
    void* passed[kMaxInContexts];
    for (uint32_t i = 0; i < st.n; ++i) passed[i] = st.sas[i];
    // An ICMP error the rule took by its quoted packet answers that packet: the bundle must carry the quoted one
    // (the error's own source may be any router on the way).
    sa_chain* c = filt_find_bundle_by_sas(f, passed, st.n, quoted_sel ? quoted_sel : &sel, 1);
    if (!c) {
      if (log > 1) in_event(ds, kInFiltAction, filt_args(f, 0, 13), d, 13);
      return finish_drop(DISP_IN_STAT_DROP);
    }
    chain_release(c);
  }
  const uint8_t* ip = d->first->ip();
  if (st.n == 0 && ip[9] == 6 && (f->flags & 0x4) && !(f->flags & kFfDynamic) &&
      (wire::load_be16(ip + 6) & 0x1FFF) == 0) {
    const uint32_t h = (ip[0] & 0xF) * 4u;
    uint8_t flags = 0;
    if (pkt_copy(d->first, h + 13, &flags, 1, 0) && (flags & 0x02) && !(flags & 0x10)) {
      if (log > 1) in_event(ds, kInTcpSyn, filt_args(f, 0, 0), d);
      return finish_drop(DISP_IN_STAT_DROP);
    }
  }
  // The tunnel's configured inner address becomes the host's own; the peer may send to that address only.
  if (const viz_sa* t = st.tunnel; t && (t->flags & kSaInnerModeMask) == 0x20000) {
    uint8_t* inner = d->first->ip();
    if (std::memcmp(inner + 16, &t->icfg_addr, 4) != 0) {
      if (t->log > 1) {
        LogArgs a = sa_args(t);
        // The address the peer should have sent to, as the log names it.
        a.u4[0] = net32(reinterpret_cast<const uint8_t*>(&t->icfg_addr));
        in_event(ds, kInBadIcfAddr, a, d);
      }
      return finish_drop(DISP_IN_STAT_DROP);
    }
    if (!nat_rewrite_ipv4_addr(d, inner, sa_local(t).addr)) {
      if (log > 0) in_event(ds, kInFiltAction, filt_args(f, 0, 18), d, 18);
      return finish_drop(DISP_IN_STAT_ERR);
    }
    if (t->log > 2) {
      LogArgs a = sa_args(t);
      a.u4[0] = net32(reinterpret_cast<const uint8_t*>(&t->icfg_addr));
      in_event(ds, kInSaIkecfg, a, d, a.u4[0]);
    }
  }
  f->counters[0].fetch_add(packets_of(d), std::memory_order_relaxed);
  f->counters[2].fetch_add(traffic_bytes(d), std::memory_order_relaxed);
  // Traffic times and dead-peer detection of the SAs it passed, the outermost last.
  for (uint32_t i = st.n; i-- > 0;) sadb_traffic_in(st.sas[i]);
  // The procedures see the selector of their own: translating ones rewrite it.
  pkt_selector proc_sel = sel;
  pkt_selector proc_inner = quoted_sel ? *quoted_sel : pkt_selector{};
  const char* decider = nullptr;
  const uint32_t v = fwproc_run_for_filter(ctx, f, d, &proc_sel, quoted_sel != nullptr, &proc_inner, nullptr, &decider);
  if (v == FWPROC_ERROR || v == FWPROC_DROP) {
    const bool err = v == FWPROC_ERROR;
    if (log > 1) in_event(ds, kInFwAction, fw_args(f, err ? 3 : 4, decider), d, err ? 3 : 4);
    return finish_drop(err ? DISP_IN_STAT_ERR : DISP_IN_STAT_DROP);
  }
  if (v == FWPROC_PASS) {
    if (st.n > 0 && log > 2) {
      LogArgs a = fw_args(f, 0, decider);
      a.u4[0] = spi_value(st.sas[0]->xf.spi);
      in_event(ds, kInFwApply, a, d);
    } else if (st.n == 0 && log > 1) {
      in_event(ds, kInFwAction, fw_args(f, 5, decider), d, 5);
    }
    disp_stat_add(*ds.workers, DISP_IN_STAT_PASS, packets_of(d));
    if (owned) filt_release(f);
    pkt_exit(d);
    return;
  }
  switch (kind) {
    case kFiltPass:
    case kFiltApplyDrop:
    case kFiltApply:
      if (st.n > 0) {
        if (log > 2) in_event(ds, kInFiltApply, filt_apply_args(f, st), d);
      } else if (log > 2) {
        app_event(ds, kAppFiltPass, d, f, false, nullptr);
      }
      break;
    case kFiltApplyPass:
      if (st.n == 0 && log > 1) in_event(ds, kInFiltAction, filt_args(f, 0, 12), d, 12);
      if (st.n > 0 && log > 2) in_event(ds, kInFiltApply, filt_apply_args(f, st), d);
      break;
    default:
      if (log > 2)
        app_event(ds, st.n ? kAppFiltDropAfterDecap : kAppFiltDrop, d, f, st.n > 0, st.n ? st.sas[0] : nullptr);
      return finish_drop(DISP_IN_STAT_DROP);
  }
  // Counted as passed whether it arrived protected or not: DECAP counted its first SA already.
  if (st.n == 0) disp_stat_add(*ds.workers, DISP_IN_STAT_PASS, packets_of(d));
  if (owned) filt_release(f);
  pkt_exit(d);
}

bool in_after_sa(DispState& ds, pkt_desc* d, InState& st);
void in_queue_transform(void* step, pkt_desc* d);
void in_queue_result(void* step, pkt_desc* d);

// The SAs a received fragment came through must be those of its datagram's first fragment: the first fragment
// that takes the datagram's lock stores them, the others are compared with them.
bool in_frag_admit(void* context, void* arg) {
  auto* c = static_cast<InFragCtx*>(context);
  const InState& st = *static_cast<const InState*>(arg);
  if (!(c->word & kFragHistory)) {
    for (uint32_t i = 0; i < st.n; ++i) {
      c->sas[i] = st.sas[i];
      c->sas[i]->refs.fetch_add(1);
    }
    c->word |= kFragHistory | st.n << 16;
    return true;
  }
  if (((c->word >> 16) & 0xF) != st.n) return false;
  return std::equal(st.sas, st.sas + st.n, c->sas);
}

// An IPcomp SA is keyed by its CPI as on the wire in the first two bytes of the SPI word and two zero bytes
// after it, as the daemon installs it; `b` holds the first four bytes of the IPcomp header, CPI in bytes 2-3.
void ipcomp_key(uint8_t proto, uint8_t b[4]) {
  if (proto != 108) return;
  b[0] = b[2];
  b[1] = b[3];
  b[2] = b[3] = 0;
}

// The SPI a record shows for a lookup key (held as on the wire): for IPcomp the CPI alone.
uint32_t shown_spi(uint8_t proto, uint32_t key) {
  const auto* b = reinterpret_cast<const uint8_t*>(&key);
  return proto == 108 ? wire::load_be16(b) : wire::load_be32(b);
}

// A filter that must see the whole datagram rather than its fragments: one that asks for it, one whose
// procedures need the ports of a fragment that has none, or a static TCP filter that checks SYN.
bool filter_wants_whole(const filt_obj* f, uint8_t proto, bool first) {
  const uint32_t ff = f->flags;
  if (ff & 0x40) return true;
  if (!first && ((ff & 0x200) || ((ff & 0x400) && proto != 17) || (proto == 1 && !(ff & 0x800)))) return true;
  return !(ff & kFfDynamic) && (ff & 0x4) && proto == 6;
}

// Classifies a received datagram from its first bytes (the view) and stores the decision in its context.
void in_frag_decide(DispState& ds, proc_ctx* ctx, const pkt_desc* v, const InState& st, InFragCtx* c) {
  const uint8_t* ip = v->first->ip();
  const uint8_t proto = ip[9];
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const bool first = (wire::load_be16(ip + 6) & 0x1FFF) == 0;
  const uint32_t have = v->first->ip_len > h ? v->first->ip_len - h : 0;
  const bool to_host = addressed_to_host(ctx, ip);
  auto decide = [&](uint32_t decision, void* ref, uint32_t flags) {
    c->word = (c->word & ~0xFFFu) | decision | flags | (ref ? 0 : kFragNoRef) | (st.tunnel ? kFragInTunnel : 0);
    c->ref = ref;
  };
  // IPsec for the host: its SA (if the host has it) removes it once it is whole.
  uint32_t pidx = 0, spi = 0;
  uint16_t sport = 0, dport = 0;
  if (proto == 50 || proto == 51 || proto == 108) {
    if (!to_host && st.tunnel) return decide(kFragAlien, nullptr, 0);
    const uint32_t at = proto == 51 ? 4 : 0;
    if (to_host && first && have >= at + 4) {
      pidx = proto == 50 ? kProtoEsp : proto == 51 ? kProtoAh : kProtoIpcomp;
      uint8_t b[4];
      std::memcpy(b, ip + h + at, 4);
      ipcomp_key(proto, b);
      std::memcpy(&spi, b, 4);
    }
  } else if (proto == 17 && (to_host || st.tunnel) && first && have >= 12) {
    std::memcpy(&sport, ip + h, 2);
    std::memcpy(&dport, ip + h + 2, 2);
    if (esp_udp_detect(*ds.sadb, ip + h, std::min<uint32_t>(have, 20), dport, &spi)) pidx = kProtoEsp;
  }
  if (pidx) {
    viz_sa* sa = sadb_lookup_in(*ds.sadb, pidx, spi, ip, sport, dport);
    if (!sa) {
      c->value = spi;
      return decide(kFragSaNotFound, nullptr, 0);
    }
    return decide(kFragWhole, sa, kFragRefSa);
  }
  // A path-MTU message to the host is checked over its whole length.
  if (proto == 1 && to_host && (!first || have < 2 || (ip[h] == 3 && ip[h + 1] == 4)))
    return decide(kFragWhole, nullptr, 0);
  bool ports = false;
  c->sel = make_selector(v, true, &ports);
  // After an SA, the tunnel's selectors and the filter's bundle are checked with the ports: once it is whole.
  if (st.n > 0 && !ports) return decide(kFragWhole, nullptr, st.tunnel ? kFragTunnelWaits : 0);
  if (st.tunnel && !sadb_in_selectors_hold(st.tunnel, c->sel)) return decide(kFragTunnelPolicy, nullptr, 0);
  uint32_t mode = ports ? 1 : 0;
  int result = 0;
  bool quoted = false;
  filt_obj* f = filt_lookup(*ds.filter, ctx, v, &c->sel, &mode, &result, &quoted);
  // Without the ports no filter may match yet: the whole datagram will tell.
  if (!f) return decide(result == 2 || !ports ? kFragWhole : kFragNoFilter, nullptr, 0);
  if (quoted || filter_wants_whole(f, proto, first)) {
    filt_release(f);
    return decide(kFragWhole, nullptr, 0);
  }
  decide(kFragFilter, f, 0);
}

// A received fragment under its datagram's decision; consumes it.
void in_frag_follow(DispState& ds, proc_ctx* ctx, pkt_desc* d, InState& st, const InFragCtx* c) {
  switch (c->word & 0xFF) {
    case kFragFilter:
      // The datagram's reference keeps the filter while its fragments follow it.
      return in_filter_apply(ds, ctx, d, st, c->sel, static_cast<filt_obj*>(c->ref), false);
    case kFragNoFilter:
      if (k_gate(ds)) app_event(ds, kAppNoFlt, d, nullptr, false, nullptr);
      return drop(ds, d, DISP_IN_STAT_DROP);
    case kFragSaNotFound:
      if (k_gate(ds)) {
        LogArgs a = r_args(0);
        a.spi4 = shown_spi(d->first->ip()[9], c->value);
        in_event(ds, kInSaNotFound, a, d, c->value);
      }
      return drop(ds, d, DISP_IN_STAT_DROP);
    case kFragAlien:
      if (k_gate(ds)) in_event(ds, kInAlienIpsec, r_args(0), d);
      return drop(ds, d, DISP_IN_STAT_DROP);
    case kFragTunnelPolicy:
      if (st.tunnel && st.tunnel->log > 0) in_event(ds, kInTunnelPolicy, sa_args(st.tunnel), d);
      return drop(ds, d, DISP_IN_STAT_DROP);
    default:
      return drop(ds, d, DISP_IN_STAT_ERR);
  }
}

// A received fragment goes to its reassembly table: held, classified with its datagram's first bytes (the held
// fragments then leave under the decision), passed under the decision already taken, or joined with the rest of
// its datagram. True when `d` now holds the whole datagram, which goes on as one packet.
bool in_fragment(DispState& ds, proc_ctx* ctx, pkt_desc* d, InState& st, uint32_t table) {
  ReasmAdd add;
  add.seg = d->first;
  add.admit = in_frag_admit;
  add.admit_arg = &st;
  const ReasmResult r = reasm_add(ds.reasm, table, &add);
  if (!add.seg) d->first = nullptr;
  switch (r) {
    case ReasmResult::keep:
      // Held by the table: the queued fragment is dropped and not counted.
      pkt_release(d);
      return false;
    case ReasmResult::whole:
      return take_whole(ds, d, add.whole, add.fragments);
    case ReasmResult::classify: {
      auto* c = static_cast<InFragCtx*>(reasm_context(add.dgram));
      const FragView view(add.dgram, d);
      if (view.seg.ip_len >= 20)
        in_frag_decide(ds, ctx, &view.desc, st, c);
      else
        c->word = (c->word & ~0xFFFu) | kFragWhole | kFragNoRef;
      if ((c->word & 0xFF) == kFragWhole) {
        reasm_hold_whole(add.dgram);
        pkt_release(d);
      } else {
        uint32_t n = 0;
        pkt_seg* list = reasm_pass_held(add.dgram, &n);
        d->sa_count = uint8_t(st.n);
        frags_leave(ds, d, list, [&](pkt_desc* fd) { in_frag_follow(ds, ctx, fd, st, c); });
      }
      reasm_put(add.dgram);
      return false;
    }
    case ReasmResult::pass:
      in_frag_follow(ds, ctx, d, st, static_cast<const InFragCtx*>(reasm_context(add.dgram)));
      reasm_put(add.dgram);
      return false;
    default:
      reasm_refused(ds, d, r, st.n ? st.sas[st.n - 1]->saref : 0);
      return false;
  }
}

// The tunnel SA removed from the packet whose inner packet has not come out yet (an IPcomp SA lies between ESP
// and the inner header), or null: the last tunnel-mode SA removed after the one that binds the packet.
viz_sa* in_tunnel_sa(const InState& st) {
  for (uint32_t i = st.n; i-- > 0;) {
    viz_sa* sa = st.sas[i];
    if (sa == st.tunnel) return nullptr;
    if (sa->flags & kSaTunnelInner) return sa;
  }
  return nullptr;
}

void in_run(DispState& ds, proc_ctx* ctx, pkt_desc* d, InState& st) {
  for (;;) {
    uint8_t* ip = d->first->ip();
    const uint8_t proto = ip[9];
    const uint32_t h = (ip[0] & 0xF) * 4u;
    const bool to_host = addressed_to_host(ctx, ip);
    if (wire::load_be16(ip + 6) & 0x3FFF) {
      if (!in_fragment(ds, ctx, d, st, reasm_table_in(proto, to_host || st.tunnel))) return;
      continue;
    }
    if (proto == 1 && to_host) {
      if (!icmp_frag_needed_valid(d)) {
        if (k_gate(ds)) in_event(ds, kInBadPkt, r_args(0), d);
        return drop(ds, d, DISP_IN_STAT_ERR);
      }
      icmp_path_mtu(*ds.sadb, d);
    }
    // The SA header to remove, if any.
    uint32_t pidx = 3, kind = 0, spi_at = 0;
    uint32_t spi_wire = 0;
    uint16_t sport_net = 0, dport_net = 0;
    bool candidate = false;
    if (proto == 50 || proto == 51 || proto == 108) {
      if (!to_host) {
        if (st.tunnel) {
          if (k_gate(ds)) in_event(ds, kInAlienIpsec, r_args(0), d);
          return drop(ds, d, DISP_IN_STAT_DROP);
        }
      } else {
        candidate = true;
        pidx = proto == 50 ? kProtoEsp : proto == 51 ? kProtoAh : kProtoIpcomp;
        spi_at = proto == 51 ? 4 : 0;
        uint8_t b[4] = {};
        const uint32_t want = 4;
        if (!pkt_copy(d->first, h + spi_at, b, want, 0)) {
          if (k_gate(ds)) in_event(ds, kInCantGetSpi, r_args(0), d);
          return drop(ds, d, DISP_IN_STAT_ERR);
        }
        ipcomp_key(proto, b);
        std::memcpy(&spi_wire, b, 4);
      }
    } else if (proto == 17 && (to_host || st.tunnel)) {
      uint8_t u[20] = {};
      const uint32_t total = wire::load_be16(ip + 2);
      const uint32_t avail = std::min<uint32_t>(20, total > h ? total - h : 0);
      if (avail >= 12 && pkt_copy(d->first, h, u, avail, 0)) {
        std::memcpy(&sport_net, u, 2);
        std::memcpy(&dport_net, u + 2, 2);
        kind = esp_udp_detect(*ds.sadb, u, avail, dport_net, &spi_wire);
        if (kind) {
          candidate = true;
          pidx = kProtoEsp;
        }
      }
    }
    if (!candidate) {
      bool ports = false;
      const pkt_selector sel = make_selector(d, true, &ports);
      if (st.tunnel && !tunnel_holds(st.tunnel, d, sel)) {
        if (st.tunnel->log > 0) in_event(ds, kInTunnelPolicy, sa_args(st.tunnel), d);
        return drop(ds, d, DISP_IN_STAT_DROP);
      }
      return in_filter_action(ds, ctx, d, st, sel);
    }
    if (st.n == kMaxInContexts) {
      if (k_gate(ds)) {
        LogArgs a = r_args(0);
        a.u4[0] = st.n + 1;
        in_event(ds, kInTooManyContexts, a, d);
      }
      return drop(ds, d, DISP_IN_STAT_ERR);
    }
    // An unknown SPI is also reported to the daemon (a thousand a second at most).
    viz_sa* sa = sadb_lookup_in(*ds.sadb, pidx, spi_wire, ip, sport_net, dport_net);
    if (!sa) {
      if (k_gate(ds)) {
        LogArgs a = r_args(0);
        a.spi4 = shown_spi(proto, spi_wire);  // the record holds it in host order
        in_event(ds, kInSaNotFound, a, d, spi_wire);
      }
      return drop(ds, d, DISP_IN_STAT_DROP);
    }
    const uint32_t sa_kind = encap_kind_of(sa);
    auto sa_drop = [&](uint32_t idx, uint32_t gate, uint32_t counter) {
      if (sa->log > gate) in_event(ds, idx, sa_args(sa), d);
      sadb_release(sa);
      drop(ds, d, counter);
    };
    if (st.n == 0 && !(sa->flags & kSaRunHead)) return sa_drop(kInNotLeader, 1, DISP_IN_STAT_DROP);
    if (st.n == 0 && (sa->flags & kSaOptional) && (sa->flags & kSaTunnelInner))
      return sa_drop(kInOptionalTunnel, 1, DISP_IN_STAT_DROP);
    // Kinds 4 and 8 also take plain ESP.
    if (kind != sa_kind && !(kind == 0 && (sa_kind == kEncapTcp || sa_kind == kEncapUdp))) {
      if (sa->log > 0) {
        LogArgs a = sa_args(sa);
        a.u4[0] = sa_kind << 16 | kind;
        in_event(ds, kInBadEspUdp, a, d, kind);
      }
      sadb_release(sa);
      return drop(ds, d, DISP_IN_STAT_DROP);
    }
    // Not yet taken by a filter chain.
    if (sa->inactive) return sa_drop(kInFakeInSa, 1, DISP_IN_STAT_DROP);
    // Past its hard limit on receive: the SA is on its way out and takes nothing more.
    if (sa->hard_in.load()) return sa_drop(kInExpiredInSa, 1, DISP_IN_STAT_DROP);
    if (st.tunnel && !(sa->flags & kSaRunHead)) return sa_drop(kInMiddleTunnel, 1, DISP_IN_STAT_DROP);
    // A new run behind a tunnel SA (or a split transport SA) lies inside the tunnel's inner packet; only a split
    // transport SA lies between the tunnel SA and that packet (IPcomp compresses the whole inner packet).
    if (st.n > 0 && (sa->flags & kSaRunHead) && !is_split_transport(sa->flags) &&
        ((st.sas[st.n - 1]->flags & kSaTunnelInner) || is_split_transport(st.sas[st.n - 1]->flags)) && !st.tunnel) {
      viz_sa* prev = st.sas[st.n - 1];
      if (prev->log > 1) in_event(ds, kInUnexpectedTunnel, sa_args(prev), d);
      sadb_release(sa);
      return drop(ds, d, DISP_IN_STAT_DROP);
    }
    st.cur = sa;
    st.kind = kind;
    st.src_addr = net32(ip + 12);
    st.src_port = sport_net;
    if (!(sa->flags & kSaConcurrent) && sa_queue_try_run(&sa->work, pcap_pkt_queue(*ds.params))) {
      // The SA was idle: transformed here, then the packets that queued meanwhile, then this one goes on.
      st.rc = xf_apply_in(&sa->xf, &d->first, kind, &st.rep, ctx ? ctx->index : 0);
      SaStep step{&ds, sa, ctx};
      sa_queue_done(&sa->work, SaWorkOps{&step, sa_step_ref, sa_step_unref, in_queue_transform, in_queue_result});
      if (!in_after_sa(ds, d, st)) return;
      continue;
    }
    if (!(sa->flags & kSaConcurrent)) {
      // One worker at a time transforms this SA's packets, in the order they came: the packet's state travels
      // with it, and the worker that runs the transform carries the packet on.
      auto* held = new (std::nothrow) InState;
      if (!held) return drop(ds, d, DISP_IN_STAT_ERR);
      held->take(st);
      d->step_state = held;
      d->step_state_free = in_state_free;
      SaStep step{&ds, sa, ctx};
      const SaWorkOps ops{&step, sa_step_ref, sa_step_unref, in_queue_transform, in_queue_result};
      sa_queue_run(*ds.workers, &sa->work, d, pcap_pkt_queue(*ds.params), ops);
      return;
    }
    st.rc = xf_apply_in(&sa->xf, &d->first, kind, &st.rep, ctx ? ctx->index : 0);
    if (!in_after_sa(ds, d, st)) return;
  }
}

// The SA step after its transform: the result, NAT-T fix-ups, the tunnel exit. True when the packet goes on.
bool in_after_sa(DispState& ds, pkt_desc* d, InState& st) {
  viz_sa* sa = st.cur;
  st.cur = nullptr;
  const bool reported = sa->soft_sent.load();
  sadb_transform_result(sa, st.rc);
  if (!in_sa_result(ds, d, sa, st.rc, st.rep, st.n == 0, !reported && sa->soft_sent.load())) {
    sadb_release(sa);
    return false;
  }
  // An SA that follows its peer behind a NAT learns where the peer's packets come from now.
  if (st.kind && (sa->flags & kSaPeerFollows)) {
    const sa_endpoint peer = sa_peer(sa);
    if (st.src_addr != peer.addr || st.src_port != peer.port) sadb_peer_seen(sa, st.src_addr, st.src_port);
  }
  st.sas[st.n++] = sa;
  d->sa_count = uint8_t(st.n);
  // A dummy packet (next header 59, RFC 4303 2.6) has done its work once authenticated: dropped without a word.
  if (d->first->ip()[9] == IPPROTO_NONE) {
    drop(ds, d, DISP_IN_STAT_DROP);
    return false;
  }
  if (st.kind && !natt_in_fixup(d, sa, st.kind)) {
    if (sa->log) in_event(ds, kInEspUdpFailed, sa_args(sa), d);
    drop(ds, d, DISP_IN_STAT_ERR);
    return false;
  }
  // The SA that binds the inner packet: a tunnel SA, or for a split transport SA the tunnel SA removed before it.
  // A payload that is no IP-in-IP packet (nor the IPsec header of an SA behind) is bound by that tunnel SA as it
  // stands: its selectors hold it with the header it came in, or the peer could send through the tunnel what the
  // tunnel refuses.
  viz_sa* binder = nullptr;
  const uint8_t next = d->first->ip()[9];
  if (next != 50 && next != 51 && next != 108) {
    viz_sa* const tunnel = (sa->flags & kSaTunnelInner) ? sa : (sa->flags & kSaSplit) ? in_tunnel_sa(st) : nullptr;
    if (next == 4)
      binder = tunnel;
    else if (tunnel)
      st.tunnel = tunnel;
  }
  if (binder) {
    // The outer addresses, for the record of a corrupted inner packet (as they lie in the header).
    const uint32_t outer_src = net32(d->first->ip() + 12);
    const uint32_t outer_dst = net32(d->first->ip() + 16);
    if (!strip_outer(d)) {
      if (k_gate(ds)) in_event(ds, kInBadPkt, r_args(0), d);
      drop(ds, d, DISP_IN_STAT_ERR);
      return false;
    }
    if (const uint32_t code = inner_header_check(d)) {
      if (binder->log) {
        LogArgs a = sa_args(binder);
        a.u4[0] = d->iface;
        a.u4[1] = outer_src;
        a.u4[2] = outer_dst;
        a.u4[3] = code;
        in_event(ds, kInInvTunnelOuter, a, d, code);
      }
      drop(ds, d, DISP_IN_STAT_DROP);
      return false;
    }
    // A whole inner packet must hold its ports (or ICMP type, code and identifier): a shorter one would match a
    // filter that ignores ports with a selector made up for it.
    const uint8_t* inner = d->first->ip();
    const uint32_t ih = (inner[0] & 0xF) * 4u;
    if ((wire::load_be16(inner + 6) & 0x3FFF) == 0 && (inner[9] == 1 || inner[9] == 6 || inner[9] == 17) &&
        wire::load_be16(inner + 2) < ih + 8) {
      if (binder->log) in_event(ds, kInInvTunnelInner, sa_args(binder), d);
      drop(ds, d, DISP_IN_STAT_DROP);
      return false;
    }
    st.tunnel = binder;
  }
  return true;
}

void in_queue_transform(void* p, pkt_desc* d) {
  auto* step = static_cast<SaStep*>(p);
  auto* st = static_cast<InState*>(d->step_state);
  st->rc = xf_apply_in(&step->sa->xf, &d->first, st->kind, &st->rep, step->ctx ? step->ctx->index : 0);
}

void in_queue_result(void* p, pkt_desc* d) {
  auto* step = static_cast<SaStep*>(p);
  InState st;
  st.take(*static_cast<InState*>(d->step_state));
  in_state_free(d->step_state);
  d->step_state = nullptr;
  d->step_state_free = nullptr;
  if (in_after_sa(*step->ds, d, st)) in_run(*step->ds, step->ctx, d, st);
}

// Outbound -------------------------------------------------------------------------------------------------

// Sends a packet that leaves unprotected. A large send longer than a verdict carries back is cut first, as the
// device would have at the adapter's MTU: whole, it could neither ride on its verdict nor leave with DF.
void out_send(DispState& ds, pkt_desc* d) {
  pkt_seg* s = d->first;
  if ((d->flags & kPktLargeSend) && s && !s->next && s->ip_len > kapi::kMaxVerdictBytes) {
    const uint8_t* ip = s->ip();
    const uint32_t h = (ip[0] & 0xFu) * 4, th = s->ip_len >= h + 13 ? (ip[h + 12] >> 4) * 4u : 0;
    const uint32_t mtu = adapter_mtu(d);
    uint32_t made = 0;
    if (ip[9] != 6 || th < 20 || mtu <= h + th ||
        tcp_segment(&d->first, mtu - h - th, false, d->flags & kPktL4Cksum, &made) != 0) {
      if (k_gate(ds)) out_event(ds, kOutBadPkt, LogArgs{}, d);
      drop(ds, d, DISP_OUT_STAT_ERR);
      return;
    }
    d->flags &= ~(kPktLargeSend | kPktL4Cksum);
    disp_stat_add(*ds.workers, DISP_OUT_STAT_FRAGM_GSO, made + 1);
  }
  disp_stat_add(*ds.workers, DISP_OUT_STAT_PASS, packets_of(d));
  pkt_exit(d);
}

// The filter MTU of an unprotected packet (flag 0x40): true when the packet goes on.
bool filter_mtu_check(DispState& ds, proc_ctx* ctx, pkt_desc* d, filt_obj* f) {
  const uint32_t mtu = adapter_mtu(d);
  const uint8_t* ip = d->first->ip();
  if (wire::load_be16(ip + 2) <= mtu || (d->flags & kPktLargeSend)) return true;
  if (wire::load_be16(ip + 6) & 0x4000) {
    LogArgs a = filt_args(f, 0, 0);
    a.u4[0] = mtu;
    if (f->log) out_event(ds, kOutFiltReduceMtu, a, d);
    disp_stat_add(*ds.workers, DISP_OUT_STAT_SENT, 1);
    pkt_icmp_frag_needed(ctx, d, mtu);
    return false;
  }
  if (!pkt_l4_cksum_now(d)) {
    if (k_gate(ds)) out_event(ds, kOutBadPkt, LogArgs{}, d);
    drop(ds, d, DISP_OUT_STAT_ERR);
    return false;
  }
  uint32_t made = 0;
  if (ip_fragment(&d->first, mtu, false, &made) != 0) {
    if (f->log) out_event(ds, kOutFiltFragmFailed, filt_args(f, 0, 0), d);
    drop(ds, d, DISP_OUT_STAT_ERR);
    return false;
  }
  disp_stat_add(*ds.workers, DISP_OUT_STAT_FRAGM, made + 1);
  return true;
}

// The endpoints one packet's outer headers name, each read once: the IPv4 header and the UDP header after it carry
// the same move.
struct PacketEnds {
  sa_endpoint local, peer;
};
PacketEnds ends_of(const viz_sa* sa) { return {sa_local(sa), sa_peer(sa)}; }

// Prepends the outer header of a tunnel SA.
bool tunnel_encap(pkt_desc* d, const viz_sa* sa, const PacketEnds& ends) {
  pkt_seg* s = d->first;
  if (s->next) return false;
  uint8_t* inner = s->ip();
  const uint32_t len = wire::load_be16(inner + 2);
  if (len + 20 > 65535) return false;
  // The inner TTL goes down by one, its checksum recomputed.
  if (inner[8] > 0) --inner[8];
  const uint32_t ih = (inner[0] & 0xF) * 4u;
  inner[10] = inner[11] = 0;
  wire::store_be16(inner + 10, inet_cksum(inner, ih));
  uint8_t* ip = pkt_open_room(&d->first, 0, 20, 0);
  if (!ip) return false;
  inner = ip + 20;
  ip[0] = 0x45;
  ip[1] = (sa->flags & 0x80000) ? sa->tos : inner[1];
  wire::store_be16(ip + 2, uint16_t(len + 20));
  ip[4] = ip[5] = 0;
  const uint32_t df_mode = (sa->flags >> 17) & 3;
  const uint16_t df = df_mode == 0 ? (wire::load_be16(inner + 6) & 0x4000) : df_mode == 2 ? 0x4000 : 0;
  wire::store_be16(ip + 6, df);
  ip[8] = 255;
  ip[9] = 4;
  ip[10] = ip[11] = 0;
  std::memcpy(ip + 12, &ends.local.addr, 4);
  std::memcpy(ip + 16, &ends.peer.addr, 4);
  wire::store_be16(ip + 10, inet_cksum(ip, 20));
  return true;
}

// The UDP header (and for kind 16 the zero marker) in the room the transform left between the IPv4 header and
// the ESP header.
bool udp_encap(pkt_desc* d, uint32_t kind, const PacketEnds& ends) {
  const uint32_t extra = kind == kEncapUdpMarker ? 16 : 8;
  pkt_seg* s = d->first;
  if (s->next) return false;
  uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if (total < h + extra || total > s->ip_len) return false;
  uint8_t* u = ip + h;
  std::memcpy(u, &ends.local.port, 2);
  std::memcpy(u + 2, &ends.peer.port, 2);
  wire::store_be16(u + 4, uint16_t(total - h));
  u[6] = u[7] = 0;
  if (kind == kEncapUdpMarker) std::memset(u + 8, 0, 8);
  ip[9] = 17;
  // The peer moved behind its NAT: the packet follows it.
  if (kind == kEncapUdp && ends.peer.addr && net32(ip + 16) != ends.peer.addr) std::memcpy(ip + 16, &ends.peer.addr, 4);
  ip[10] = ip[11] = 0;
  wire::store_be16(ip + 10, inet_cksum(ip, h));
  return true;
}

void out_classify(DispState& ds, proc_ctx* ctx, pkt_desc* d, filt_obj* given, bool requeued,
                  const pkt_selector* given_sel);

}  // namespace

uint32_t esp_udp_detect(SadbState& ss, const uint8_t* udp, uint32_t len, uint16_t dst_port_net, uint32_t* spi_wire) {
  *spi_wire = 0;
  if (len < 12) return 0;
  uint32_t w;
  std::memcpy(&w, udp + 8, 4);
  if (w != 0) {
    // RFC 3948: the daemon's ESP-in-UDP port (4500 until it names another), or the local port of an SA of that
    // kind.
    bool esp = dst_port_net == ss.esp_udp_port.load();
    if (!esp) {
      if (viz_sa* sa = sadb_find_in(ss, kProtoEsp, w)) {
        esp = (sa->flags & kSaEncapMask) == kEncapUdp && sa_local(sa).port == dst_port_net;
        sadb_release(sa);
      }
    }
    if (!esp) return 0;
    *spi_wire = w;
    return kEncapUdp;
  }
  if (len < 20) return 0;
  uint32_t w2, spi;
  std::memcpy(&w2, udp + 12, 4);
  std::memcpy(&spi, udp + 16, 4);
  if (w2 != 0 || spi == 0) return 0;
  // A marked ESP SA of this SPI and port.
  viz_sa* sa = sadb_find_in(ss, kProtoEsp, spi);
  if (!sa) return 0;
  const bool ok = (sa->flags & kSaEncapMask) == kEncapUdpMarker && sa_local(sa).port == dst_port_net;
  sadb_release(sa);
  if (!ok) return 0;
  *spi_wire = spi;
  return kEncapUdpMarker;
}

namespace {

// The SA whose endpoints the outer IPv4 header put on the packet at bundle position `i` takes, or null when that
// SA adds none: the rule the chain's MTU figures count by. A split transport SA (IPcomp of a tunnel bundle) opens
// the header of the tunnel SA behind it, so that it compresses the whole inner packet and the tunnel SA then adds
// no header of its own.
const viz_sa* outer_header_of(viz_sa* const* sas, uint32_t count, uint32_t i) {
  const uint32_t f = sas[i]->flags;
  if (!(f & kSaRunHead)) return nullptr;
  if (f & kSaTunnelInner) {
    if (f & kSaSplit) return sas[i];
    for (uint32_t k = i; k-- > 0;) {
      if (sas[k]->flags & kSaRunHead) return is_split_transport(sas[k]->flags) ? nullptr : sas[i];
    }
    return sas[i];
  }
  if (!is_split_transport(f)) return nullptr;
  for (uint32_t j = i + 1; j < count; ++j) {
    const uint32_t g = sas[j]->flags;
    if (!(g & kSaRunHead) || is_split_transport(g)) continue;
    return (g & kSaTunnelInner) && !(g & kSaSplit) ? sas[j] : nullptr;
  }
  return nullptr;
}

// One packet through one SA, behind a new outer header with the endpoints of `outer` when it is given; false when
// it failed, with the result in *rc (or -1 for a header that could not be prepended). `seqs`: sequence numbers
// taken before.
bool apply_sa(proc_ctx* ctx, pkt_seg** pkt, viz_sa* sa, const viz_sa* outer, int* rc, xf_report* rep,
              xf_seq_block* seqs = nullptr) {
  pkt_desc tmp{};
  tmp.first = *pkt;
  // The SA's endpoints once for both headers when it opens its own outer header.
  const PacketEnds ends = ends_of(sa);
  if (outer && !tunnel_encap(&tmp, outer, outer == sa ? ends : ends_of(outer))) {
    *pkt = tmp.first;
    *rc = -1;
    return false;
  }
  const uint32_t kind = sa->flags & kSaEncapMask;
  const uint32_t before = wire::load_be16(tmp.first->ip() + 2);
  const uint32_t room = kind == kEncapUdp ? 8 : kind == kEncapUdpMarker ? 16 : 0;
  *rc = xf_apply_out(&sa->xf, &tmp.first, room, rep, ctx ? ctx->index : 0, false, seqs);
  *pkt = tmp.first;
  if (*rc != kXfOk && *rc != kXfSoftTraffic && *rc != kXfSoftSeq) return false;
  sa->counters[0].fetch_add(1, std::memory_order_relaxed);
  sa->counters[1].fetch_add(before, std::memory_order_relaxed);
  if ((kind == kEncapUdp || kind == kEncapUdpMarker) && !udp_encap(&tmp, kind, ends)) {
    *pkt = tmp.first;
    *rc = -1;
    return false;
  }
  *pkt = tmp.first;
  return true;
}

void out_classify(DispState& ds, proc_ctx* ctx, pkt_desc* d, filt_obj* given, bool requeued,
                  const pkt_selector* given_sel);

}  // namespace

namespace {

// The MTU figures of a bundle for one packet: L1 the largest inner packet for the whole chain, L2 the largest
// packet entering its outer part (from the SA at `split` on; `split` is the SA count when there is none), L3 the
// largest inner packet its inner part keeps within 65,535 bytes; the tunnel SA and the policy words of bits 20-22.
struct MtuPlan {
  uint32_t mtu = 0, l1 = 0, l2 = 0, l3 = 0, split = 0;
  viz_sa* tunnel = nullptr;
  viz_sa* first = nullptr;
  uint32_t policy20 = 0, policy21 = 0, policy22 = 0;
};

inline constexpr uint32_t kSaWholeDfKeeps = 1u << 21;  // a reassembled DF datagram keeps its fragments' sizes
inline constexpr uint32_t kSaDfIgnored = 1u << 22;     // a whole DF packet may still be cut
inline constexpr uint32_t kSaDecides21 = 1u << 24;
inline constexpr uint32_t kSaDecides22 = 1u << 25;

MtuPlan mtu_plan(sa_chain* c, uint32_t h, uint32_t iface_mtu) {
  MtuPlan p;
  p.mtu = chain_path_mtu(c, iface_mtu);
  const uint64_t info = chain_mtu_info(c, h, p.mtu);
  p.l1 = uint32_t(info >> 16) & 0xFFFF;
  p.l2 = uint32_t(info >> 32) & 0xFFFF;
  p.l3 = uint32_t(info >> 48) & 0xFFFF;
  uint32_t at = 0, outer = 0;
  p.split = chain_split_point(c, h, &at, &outer) ? at : c->n;
  const uint32_t n = std::min<uint32_t>(c->n, uint32_t(c->sas.size()));
  if (n == 0) return p;
  std::lock_guard lock(c->sas_mu);
  auto* first = static_cast<viz_sa*>(c->sas[0]);
  if (!first) return p;
  p.first = first;
  if (first->flags & kSaTunnelInner) {
    p.tunnel = first;
  } else if (is_split_transport(first->flags)) {
    for (uint32_t i = 1; i < n && !p.tunnel; ++i) {
      auto* sa = static_cast<viz_sa*>(c->sas[i]);
      if (sa && (sa->flags & kSaRunHead) && (sa->flags & kSaTunnelInner)) p.tunnel = sa;
    }
  }
  auto word = [&](uint32_t authority) {
    if (p.tunnel && (p.tunnel->flags & authority)) return p.tunnel->flags;
    if (first->flags & authority) return first->flags;
    return p.tunnel ? p.tunnel->flags : first->flags;
  };
  p.policy20 = word(kSaDecides);
  p.policy21 = word(kSaDecides21);
  p.policy22 = word(kSaDecides22);
  return p;
}

// A chain of the SAs alone, for their figures; the chains of the SAs' own database know how to read them.
void chain_of_sas(sa_chain& c, viz_sa* const* sas, uint32_t count) {
  c.state = count ? sas[0]->owner->chains : nullptr;
  c.n = count;
  c.sas.assign(sas, sas + count);
}

// The figures for an SA list that came without its chain.
MtuPlan mtu_plan_of(viz_sa* const* sas, uint32_t count, uint32_t h, uint32_t iface_mtu) {
  sa_chain c;
  chain_of_sas(c, sas, count);
  return mtu_plan(&c, h, iface_mtu);
}

}  // namespace

void disp_sa_mtu(viz_sa* const* sas, uint32_t count, uint32_t h, uint32_t mtu, uint32_t* l1, uint32_t* l3) {
  sa_chain c;
  chain_of_sas(c, sas, count);
  const uint64_t info = chain_mtu_info(&c, h, mtu);
  *l1 = uint32_t(info >> 16) & 0xFFFF;
  *l3 = uint32_t(info >> 48) & 0xFFFF;
}

namespace {

// One SA over every piece of the packet, each behind a new outer header of `outer`'s endpoints when it is given:
// the pieces it fails are dropped and counted, the others go on. `seqs`: the pieces' sequence numbers when they
// were taken before.
void out_stage(DispState& ds, proc_ctx* ctx, pkt_desc* d, viz_sa* sa, const viz_sa* outer,
               xf_seq_block* seqs = nullptr) {
  sadb_traffic_out(sa);
  pkt_seg* pieces = d->first;
  d->first = nullptr;
  pkt_seg** tail = &d->first;
  for (pkt_seg* s = pieces; s;) {
    pkt_seg* next = s->next;
    s->next = nullptr;
    int rc = 0;
    xf_report rep{};
    const bool bad = !apply_sa(ctx, &s, sa, outer, &rc, &rep, seqs);
    // The soft report is made once for the SA's group: its event goes with the packet that made it.
    const bool reported = sa->out_soft_sent.load();
    if (rc != -1) sadb_transform_result(sa, rc);
    if (!bad && (rc == kXfSoftTraffic || rc == kXfSoftSeq) && !reported && sa->out_soft_sent.load() && sa->log > 0) {
      pkt_desc ev{};
      ev.first = s;
      LogArgs a = sa_args(sa);
      if (rc == kXfSoftTraffic) a.u8 = sa->xf.soft_bytes;
      // The sequence form carries no byte count: a record of its own, which the daemon cannot mistake for a
      // traffic record whatever the SA's name.
      out_event(ds, rc == kXfSoftTraffic ? kOutSoftTraffic : kOutSoftSeq, a, &ev);
    }
    if (bad) {
      pkt_desc ev{};
      ev.first = s;
      if (rc == -1) {
        if (sa->log) out_event(ds, kOutPrependFail, sa_args(sa), &ev);
        disp_stat_add(*ds.workers, DISP_OUT_STAT_ERR, 1);
      } else {
        sa->counters[2].fetch_add(1, std::memory_order_relaxed);
        LogArgs a = sa_args(sa);
        if (rc == kXfHardTraffic) {
          a.u8 = sa->xf.bytes.load();
          if (sa->log) out_event(ds, kOutTrafficExceeded, a, &ev);
        } else {
          a.u4[0] = uint32_t(rc);
          if (sa->log) out_event(ds, kOutIpsecFailure, a, &ev, uint64_t(rc));
        }
        disp_stat_add(*ds.workers, DISP_OUT_STAT_DROP, 1);
      }
      pkt_free(s);
    } else {
      *tail = s;
      while (*tail) tail = &(*tail)->next;
    }
    s = next;
  }
}

// The pieces that went through every SA leave: to the daemon's TCP stream or to the wire.
void out_finish(DispState& ds, pkt_desc* d, viz_sa* last) {
  uint32_t sent = 0;
  if ((last->flags & kSaEncapMask) == kEncapTcp) {
    for (pkt_seg* s = d->first; s;) {
      pkt_seg* next = s->next;
      s->next = nullptr;
      const uint32_t len = wire::load_be16(s->ip() + 2);
      ike_sock_send_packet(ds.core->callers, last->saref, s->ip(), std::min(len, s->ip_len));
      pkt_free(s);
      ++sent;
      s = next;
    }
    d->first = nullptr;
  } else {
    for (const pkt_seg* s = d->first; s; s = s->next) ++sent;
  }
  disp_stat_add(*ds.workers, DISP_OUT_STAT_ENCAP, sent);
  if (!d->first) return pkt_release(d);
  pkt_exit(d);
}

// Where a bundle's outer part begins (`at`, the SA count when nowhere) and the largest packet that enters it.
struct OutSplit {
  uint32_t at;
  uint32_t l2;
};

// The SAs of a packet that waits in the work queue of one of them, with a reference on each.
struct OutState {
  std::vector<viz_sa*> sas;
  uint32_t at = 0;  // the SA step in flight
  OutSplit split{};
  ~OutState() {
    for (viz_sa* sa : sas) sadb_release(sa);
  }
};
void out_state_free(void* p) { delete static_cast<OutState*>(p); }

void out_queue_transform(void* p, pkt_desc* d) {
  auto* step = static_cast<SaStep*>(p);
  const auto* st = static_cast<const OutState*>(d->step_state);
  out_stage(*step->ds, step->ctx, d, step->sa, outer_header_of(st->sas.data(), uint32_t(st->sas.size()), st->at));
}
void out_queue_result(void* p, pkt_desc* d);

// The split point: every piece longer than L2 is cut to it before the outer part's SAs; `sa` is the SA before.
void out_split(DispState& ds, pkt_desc* d, const viz_sa* sa, uint32_t l2) {
  pkt_seg* pieces = d->first;
  d->first = nullptr;
  pkt_seg** tail = &d->first;
  for (pkt_seg* s = pieces; s;) {
    pkt_seg* next = s->next;
    s->next = nullptr;
    const uint32_t len = wire::load_be16(s->ip() + 2);
    uint32_t made = 0;
    if (len > l2 && ip_fragment(&s, l2, false, &made) != 0) {
      pkt_desc ev{};
      ev.first = s;
      LogArgs a = sa_args(sa);
      a.u4[0] = l2;
      if (sa->log) out_event(ds, kOutSegmFragmFailed, a, &ev, l2);
      disp_stat_add(*ds.workers, DISP_OUT_STAT_ERR, 1);
      pkt_free(s);
    } else {
      if (len > l2) {
        disp_stat_add(*ds.workers, DISP_OUT_STAT_FRAGM, made + 1);
        if (sa->log > 1) {
          pkt_desc ev{};
          ev.first = s;
          LogArgs a = sa_args(sa);
          a.u4[0] = made + 1;
          a.u4[1] = l2;
          a.u4[2] = len;
          a.t[0] = "E_FRAGM_SUCCESS";
          out_event(ds, kOutSaOutStatFragm, a, &ev);
        }
      }
      *tail = s;
      while (*tail) tail = &(*tail)->next;
    }
    s = next;
  }
}

// The SAs from `from` on; a non-concurrent one takes the packet through its work queue.
void out_steps(DispState& ds, proc_ctx* ctx, pkt_desc* d, viz_sa* const* sas, uint32_t count, uint32_t from,
               OutSplit split) {
  for (uint32_t i = from; i < count; ++i) {
    if (i > 0 && i == split.at && d->first) out_split(ds, d, sas[i - 1], split.l2);
    if (!d->first) return pkt_release(d);
    viz_sa* sa = sas[i];
    // The SA's numbers go in the ring's order: a queue keeps the order packets enter it in.
    if (xf_takes_seq(&sa->xf)) wrk_seq_turn(ctx);
    if (!(sa->flags & kSaConcurrent) && sa_queue_try_run(&sa->work, pcap_pkt_queue(*ds.params))) {
      // The SA was idle: transformed here, then the packets that queued meanwhile.
      out_stage(ds, ctx, d, sa, outer_header_of(sas, count, i));
      SaStep step{&ds, sa, ctx};
      sa_queue_done(&sa->work, SaWorkOps{&step, sa_step_ref, sa_step_unref, out_queue_transform, out_queue_result});
      continue;
    }
    if (!(sa->flags & kSaConcurrent)) {
      auto* held = new (std::nothrow) OutState;
      if (held) {
        try {
          held->sas.assign(sas, sas + count);
        } catch (const std::bad_alloc&) {
          delete held;
          held = nullptr;
        }
      }
      if (!held) {
        disp_stat_add(*ds.workers, DISP_OUT_STAT_ERR, packets_of(d));
        return pkt_release(d);
      }
      for (viz_sa* x : held->sas) x->refs.fetch_add(1);
      held->at = i;
      held->split = split;
      d->step_state = held;
      d->step_state_free = out_state_free;
      SaStep step{&ds, sa, ctx};
      const SaWorkOps ops{&step, sa_step_ref, sa_step_unref, out_queue_transform, out_queue_result};
      sa_queue_run(*ds.workers, &sa->work, d, pcap_pkt_queue(*ds.params), ops);
      return;
    }
    // Every piece's number in one step; the turn goes on unless a later SA of the bundle takes numbers too.
    xf_seq_block seqs;
    xf_seq_take(&sa->xf, packets_of(d), &seqs);
    if (std::none_of(sas + i + 1, sas + count, [](const viz_sa* x) { return xf_takes_seq(&x->xf); })) wrk_seq_done(ctx);
    out_stage(ds, ctx, d, sa, outer_header_of(sas, count, i), &seqs);
  }
  if (!d->first) return pkt_release(d);
  out_finish(ds, d, sas[count - 1]);
}

void out_queue_result(void* p, pkt_desc* d) {
  auto* step = static_cast<SaStep*>(p);
  auto* st = static_cast<OutState*>(d->step_state);
  d->step_state = nullptr;
  d->step_state_free = nullptr;
  out_steps(*step->ds, step->ctx, d, st->sas.data(), uint32_t(st->sas.size()), st->at + 1, st->split);
  delete st;
}

// The bundle's SAs over the packet, with the split point of its figures.
void out_ipsec(DispState& ds, proc_ctx* ctx, pkt_desc* d, viz_sa* const* sas, uint32_t count, const MtuPlan& plan) {
  d = detach_from_queue(d);
  if (!d) return;
  if (count == 0) return out_send(ds, d);
  // Every piece of a pre-fragmented packet is protected on its own.
  out_steps(ds, ctx, d, sas, count, 0, OutSplit{plan.split, plan.l2});
}

}  // namespace

void disp_out_ipsec(DispState& ds, proc_ctx* ctx, pkt_desc* d, viz_sa* const* sas, uint32_t count) {
  wrk_adopt_port(ctx, d);
  MtuPlan plan;
  plan.split = count;
  if (count > 1 && d->first) {
    // Only the split point matters here, and only a chain of several SAs has one past its first SA.
    sa_chain c;
    chain_of_sas(c, sas, count);
    const uint8_t* ip = d->first->ip();
    uint32_t at = 0, outer = 0;
    if (chain_split_point(&c, (ip[0] & 0xF) * 4u, &at, &outer) && at > 0) {
      plan.split = at;
      plan.l2 = chain_fit(&c, at, count, outer, chain_path_mtu(&c, adapter_mtu(d)));
    }
  }
  out_ipsec(ds, ctx, d, sas, count, plan);
}

namespace {

// The IPsec MTU rules before the SAs: true when the packet goes on (perhaps pre-fragmented or segmented). `saved`:
// the first bytes of the packet as the host sent them, before its source became the configured inner address.
bool sa_mtu_check(DispState& ds, proc_ctx* ctx, pkt_desc* d, const MtuPlan& plan, const uint8_t* saved = nullptr,
                  uint32_t saved_len = 0) {
  uint8_t* ip = d->first->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t len = wire::load_be16(ip + 2);
  const uint16_t frag = wire::load_be16(ip + 6);
  const bool df = frag & 0x4000;
  const uint32_t l1 = plan.l1;
  // Events go by the tunnel SA's log byte, else by the first SA's.
  viz_sa* gate = plan.tunnel ? plan.tunnel : plan.first;
  if (!gate) return true;
  auto frag_needed = [&] {
    LogArgs a = sa_args(gate);
    a.u4[0] = l1;
    if (gate->log) out_event(ds, l1 ? kOutSaReduceMtu : kOutSaCantReduceMtu, a, d, l1);
    disp_stat_add(*ds.workers, DISP_OUT_STAT_SENT, 1);
    // The answer quotes the packet the host knows, from its own address.
    if (saved_len) std::memcpy(d->first->ip(), saved, std::min(saved_len, d->first->ip_len));
    pkt_icmp_frag_needed(ctx, d, l1);
    return false;
  };
  auto failed = [&](uint32_t mtu) {
    LogArgs a = sa_args(gate);
    a.u4[0] = mtu;
    if (gate->log) out_event(ds, kOutSegmFragmFailed, a, d, mtu);
    drop(ds, d, DISP_OUT_STAT_ERR);
    return false;
  };
  auto bad_packet = [&] {
    if (k_gate(ds)) out_event(ds, kOutBadPkt, LogArgs{}, d);
    drop(ds, d, DISP_OUT_STAT_ERR);
    return false;
  };
  auto prefragment = [&] {
    uint32_t made = 0;
    if (l1 < h + 8 || ip_fragment(&d->first, l1, false, &made) != 0) return failed(l1);
    disp_stat_add(*ds.workers, DISP_OUT_STAT_FRAGM, made + 1);
    if (gate->log > 1) {
      LogArgs a = sa_args(gate);
      a.u4[0] = made + 1;
      a.u4[1] = l1;
      a.u4[2] = len;
      a.t[0] = "FCK_PREFRAGMENTED";
      out_event(ds, kOutSaOutStatFragm, a, d);
    }
    return true;
  };
  if (d->flags & kPktLargeSend) {
    // A large send cut into the segments the NIC would have made, each protected on its own. Without its MSS
    // (the queue does not say it) the segments are as large as the path takes after encapsulation.
    uint32_t mss = d->lso_mss;
    uint8_t off = 0;
    if (ip[9] != 6 || d->first->next || !pkt_copy(d->first, h + 12, &off, 1, 0)) return failed(mss);
    const uint32_t th = (off >> 4) * 4u;
    if (mss == 0 && th >= 20 && l1 > h + th) mss = l1 - h - th;
    if (th < 20 || mss < 8) return failed(mss);
    if (h + th + mss > l1) return frag_needed();
    uint32_t made = 0;
    const bool tcp_sw = d->flags & kPktL4Cksum;
    if (tcp_segment(&d->first, mss, false, tcp_sw, &made) != 0) return failed(mss);
    d->flags &= ~(kPktLargeSend | kPktL4Cksum);
    disp_stat_add(*ds.workers, DISP_OUT_STAT_FRAGM_GSO, made + 1);
    if (gate->log > 1) {
      LogArgs a = sa_args(gate);
      a.u4[0] = made + 1;
      a.u4[1] = mss;
      a.u4[2] = len;
      a.t[0] = "FCK_SEGMENTED";
      out_event(ds, kOutSaOutStatFragm, a, d);
    }
    return true;
  }
  if (!pkt_l4_cksum_now(d)) return bad_packet();
  if (len <= l1) return true;
  if (frag & 0x3FFF) {
    // A fragment the host made itself.
    if (df) return frag_needed();
    return prefragment();
  }
  // A DF datagram that reassembly joined goes on as it is when the policy keeps such datagrams whole.
  if (df && (d->flags & kPktReassembled) && (plan.policy21 & kSaWholeDfKeeps)) return true;
  if (df && !(plan.policy22 & kSaDfIgnored)) return frag_needed();
  if (plan.tunnel) {
    // Cut before IPsec, unless the policy lets the split point cut the protected packet instead.
    if (len > plan.l3 || !(plan.policy20 & kSaOuterFragments)) return prefragment();
    return true;
  }
  if (len <= plan.l3) return true;
  LogArgs a = sa_args(gate);
  a.u4[0] = plan.l3;
  a.u4[1] = plan.mtu;
  if (gate->log) out_event(ds, kOutTooBig, a, d, plan.l3);
  drop(ds, d, DISP_OUT_STAT_DROP);
  return false;
}

// The bundle's outbound SAs, in the order they are applied, each with a reference for the packet: the SA database
// may remove them meanwhile (a policy change clears it while traffic flows). kOutGone when SA removal has taken
// the outbound half already.
constexpr uint32_t kOutGone = ~0u;
uint32_t bundle_sas(const sa_chain* c, viz_sa** out) {
  const uint32_t n = std::min<uint32_t>(c->n, kMaxInContexts);
  // A half is nulled under this lock before its SAs are released.
  std::lock_guard lock(c->sas_mu);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = static_cast<viz_sa*>(c->sas[i]);
    if (!out[i]) return kOutGone;
  }
  for (uint32_t i = 0; i < n; ++i) out[i]->refs.fetch_add(1);
  return n;
}

void out_with_bundle(DispState& ds, proc_ctx* ctx, pkt_desc* d, filt_obj* f, sa_chain* c, bool requeued) {
  viz_sa* sas[kMaxInContexts];
  const uint32_t n = bundle_sas(c, sas);
  if (n == kOutGone) {
    // The bundle protects nothing any more: never in clear; the flow's next packet asks for a new bundle.
    chain_release(c);
    if (f->log > 1) out_event(ds, kOutFiltAction, filt_args(f, 0, 13), d, 13);
    f->counters[5].fetch_add(packets_of(d), std::memory_order_relaxed);
    return drop(ds, d, DISP_OUT_STAT_DROP);
  }
  if (n == 0) {
    chain_release(c);
    if (f->log > 1) out_event(ds, kOutFiltAction, filt_args(f, 0, 12), d, 12);
    return out_send(ds, d);
  }
  if (f->log > 2) {
    LogArgs a = filt_args(f, 0, 0);
    a.u4[0] = spi_value(sas[0]->xf.spi);
    out_event(ds, requeued ? kOutFiltApplyQueue : kOutFiltApply, a, d);
  }
  uint8_t* ip = d->first->ip();
  // A configured inner address: the packet leaves through the tunnel from the address the peer gave the host.
  uint8_t saved[80];
  uint32_t saved_len = 0;
  if (c->inner_addr) {
    const uint32_t former = net32(ip + 12);
    saved_len = std::min<uint32_t>({wire::load_be16(ip + 2), d->first->ip_len, uint32_t(sizeof saved)});
    std::memcpy(saved, ip, saved_len);
    if (!nat_rewrite_ipv4_addr(d, ip, c->inner_addr)) {
      if (f->log > 0) out_event(ds, kOutFiltAction, filt_args(f, 0, 18), d, 18);
      f->counters[5].fetch_add(packets_of(d), std::memory_order_relaxed);
      for (uint32_t i = 0; i < n; ++i) sadb_release(sas[i]);
      chain_release(c);
      return drop(ds, d, DISP_OUT_STAT_ERR);
    }
    const auto tunnel = std::find_if(sas, sas + n, [](const viz_sa* sa) { return sa->flags & kSaTunnelInner; });
    if (tunnel != sas + n && (*tunnel)->log > 2) {
      LogArgs a = sa_args(*tunnel);
      a.u4[0] = former;
      out_event(ds, kOutSaIkecfg, a, d, former);
    }
  }
  const MtuPlan plan = mtu_plan(c, (ip[0] & 0xF) * 4u, adapter_mtu(d));
  if (sa_mtu_check(ds, ctx, d, plan, saved, saved_len)) out_ipsec(ds, ctx, d, sas, n, plan);
  for (uint32_t i = 0; i < n; ++i) sadb_release(sas[i]);
  chain_release(c);
}

// The filter step of a sent packet: the filter given (a reference is taken) or looked up with the packet's
// selector, or with the selector given (a fragment's datagram's).
void out_classify(DispState& ds, proc_ctx* ctx, pkt_desc* d, filt_obj* given, bool requeued,
                  const pkt_selector* given_sel) {
  bool ports = false;
  const pkt_selector sel = given_sel ? *given_sel : make_selector(d, false, &ports);
  // An ICMP error may find its filter by the packet it quotes; the procedures then see that packet's selector.
  bool quoted = false;
  pkt_selector quoted_sel{};
  filt_obj* f = given;
  if (!f) {
    uint32_t mode = 1;
    int result = 0;
    f = filt_lookup(*ds.filter, ctx, d, &sel, &mode, &result, &quoted, &quoted_sel);
  } else {
    filt_ref(f);
  }
  if (!f) {
    if (k_gate(ds)) app_event(ds, kAppNoFlt, d, nullptr, false, nullptr);
    return drop(ds, d, DISP_OUT_STAT_DROP);
  }
  const uint8_t log = f->log;
  auto finish = [&](uint32_t counter) {
    f->counters[5].fetch_add(packets_of(d), std::memory_order_relaxed);
    drop(ds, d, counter);
    filt_release(f);
  };
  if (!requeued) {
    f->counters[1].fetch_add(packets_of(d), std::memory_order_relaxed);
    f->counters[3].fetch_add(traffic_bytes(d), std::memory_order_relaxed);
  }
  // The procedures see the selector of their own: translating ones rewrite it.
  pkt_selector proc_sel = sel;
  const char* decider = nullptr;
  const uint32_t v = fwproc_run_for_filter(ctx, f, d, &proc_sel, quoted, &quoted_sel, nullptr, &decider);
  if (v == FWPROC_ERROR || v == FWPROC_DROP) {
    const bool err = v == FWPROC_ERROR;
    if (log > 1) out_event(ds, kOutFwAction, fw_args(f, err ? 3 : 4, decider), d, err ? 3 : 4);
    return finish(err ? DISP_OUT_STAT_ERR : DISP_OUT_STAT_DROP);
  }
  if (v == FWPROC_DONE) {
    if (log > 1) out_event(ds, kOutFwAction, fw_args(f, 6, decider), d, 6);
    filt_release(f);
    if (pkt_loopback(*ds.workers, d, nullptr, 0)) {
      disp_stat_add(*ds.workers, DISP_OUT_STAT_REINJECT, 1);
    } else {
      if (k_gate(ds)) out_event(ds, kOutReinjectFailed, LogArgs{}, nullptr);
      disp_stat_add(*ds.workers, DISP_OUT_STAT_ERR, 1);
    }
    return;
  }
  if (v == FWPROC_PASS) {
    if (log > 1) out_event(ds, kOutFwAction, fw_args(f, 5, decider), d, 5);
    filt_release(f);
    return out_send(ds, d);
  }
  switch (f->kind) {
    case kFiltPass:
      if (log > 2) app_event(ds, kAppFiltPass, d, f, false, nullptr);
      if ((f->flags & 0x40) && !filter_mtu_check(ds, ctx, d, f)) {
        filt_release(f);
        return;
      }
      filt_release(f);
      return out_send(ds, d);
    case kFiltApplyDrop:
    case kFiltApplyPass:
    case kFiltApply: {
      int status = 0;
      const bool may_request = f->kind == kFiltApply;
      // An ICMP error the rule took by its quoted packet answers that packet: it leaves through the bundle that
      // carries the quoted one, as the inbound path judges such errors.
      const pkt_selector* bundle_sel = quoted ? &quoted_sel : &sel;
      sa_chain* c = filt_get_bundle(ctx, f, bundle_sel, &status, false, false, false, d);
      if (!c && may_request && status != kBundlePartial) {
        // A packet that may wait on the filter leaves the queue now; it goes later as a new packet.
        pkt_desc* held = copy_out_of_queue(d);
        if (!held) {
          disp_stat_add(*ds.workers, DISP_OUT_STAT_ERR, 1);
          filt_release(f);
          return;
        }
        d = held;
        c = filt_get_bundle(ctx, f, bundle_sel, &status, false, false, true, d);
      }
      if (c) {
        out_with_bundle(ds, ctx, d, f, c, requeued);
        filt_release(f);
        return;
      }
      if (status == kBundleQueued) {
        // The filter holds the packet until its bundle arrives.
        filt_release(f);
        return;
      }
      if (status == kBundlePassClear || (f->kind == kFiltApplyPass && status == kBundleNone)) {
        if (log > 1) out_event(ds, kOutFiltAction, filt_args(f, 0, 12), d, 12);
        filt_release(f);
        return out_send(ds, d);
      }
      if (status == kBundleAlreadyRequested) {
        if (log > 1) out_event(ds, kOutFiltDupPkt, filt_args(f, 0, 0), d);
        return finish(DISP_OUT_STAT_DROP);
      }
      if (status == kBundleRefused) {
        if (log > 0) out_event(ds, kOutFiltAction, filt_args(f, 0, 16), d, 16);
        return finish(DISP_OUT_STAT_ERR);
      }
      const uint8_t code = status == kBundleSuppressed ? 17 : status == kBundlePartial ? 7 : 13;
      if (log > 1) out_event(ds, f->pending_full ? kOutFiltQovf : kOutFiltAction, filt_args(f, 0, code), d, code);
      return finish(DISP_OUT_STAT_DROP);
    }
    default:
      if (log > 2) app_event(ds, kAppFiltDrop, d, f, false, nullptr);
      return finish(DISP_OUT_STAT_DROP);
  }
}

// Classifies a sent datagram from the fragment that came first (with its ports only when it is the first one) and
// stores the decision in its context.
void out_frag_decide(DispState& ds, proc_ctx* ctx, const pkt_desc* v, OutFragCtx* c) {
  bool ports = false;
  c->sel = make_selector(v, false, &ports);
  uint32_t mode = ports ? 1 : 0;
  int result = 0;
  bool quoted = false;
  filt_obj* f = filt_lookup(*ds.filter, ctx, v, &c->sel, &mode, &result, &quoted);
  // A rule that protects chooses its bundle with the ports (its bundles may hold different ones): a datagram whose
  // first fragment has not come yet is classified once it is whole, as the inbound path does after an SA.
  const bool protects = f && (f->kind == kFiltApply || f->kind == kFiltApplyPass || f->kind == kFiltApplyDrop);
  if (f && (quoted || (protects && !ports))) {
    filt_release(f);
    f = nullptr;
    result = 2;
  }
  c->filter = f;
  // Without the ports no filter may match yet: the whole datagram will tell.
  c->word = f ? kFragFilter : result == 2 || !ports ? kFragWhole : kFragNoFilter;
}

// A sent fragment under its datagram's decision; consumes it.
void out_frag_follow(DispState& ds, proc_ctx* ctx, pkt_desc* d, const OutFragCtx* c) {
  if ((c->word & 0xFF) == kFragFilter) return out_classify(ds, ctx, d, c->filter, false, &c->sel);
  if ((c->word & 0xFF) == kFragNoFilter && k_gate(ds)) app_event(ds, kAppNoFlt, d, nullptr, false, nullptr);
  drop(ds, d, (c->word & 0xFF) == kFragNoFilter ? DISP_OUT_STAT_DROP : DISP_OUT_STAT_ERR);
}

// A sent fragment goes to its reassembly table. The outbound tables need no classification bytes: the datagram is
// classified when its first fragment arrives and the others follow the decision, unless it is classified whole.
void out_fragment(DispState& ds, proc_ctx* ctx, pkt_desc* d, uint32_t table) {
  ReasmAdd add;
  add.seg = d->first;
  const ReasmResult r = reasm_add(ds.reasm, table, &add);
  if (!add.seg) d->first = nullptr;
  switch (r) {
    case ReasmResult::keep:
      pkt_release(d);
      return;
    case ReasmResult::whole:
      if (take_whole(ds, d, add.whole, add.fragments)) out_classify(ds, ctx, d, nullptr, false, nullptr);
      return;
    case ReasmResult::classify: {
      auto* c = static_cast<OutFragCtx*>(reasm_context(add.dgram));
      const FragView view(add.dgram, d);
      if (view.seg.ip_len >= 20)
        out_frag_decide(ds, ctx, &view.desc, c);
      else
        c->word = kFragWhole;
      if (c->word == kFragWhole) {
        reasm_hold_whole(add.dgram);
        pkt_release(d);
      } else {
        uint32_t n = 0;
        pkt_seg* list = reasm_pass_held(add.dgram, &n);
        frags_leave(ds, d, list, [&](pkt_desc* fd) { out_frag_follow(ds, ctx, fd, c); });
      }
      reasm_put(add.dgram);
      return;
    }
    case ReasmResult::pass:
      out_frag_follow(ds, ctx, d, static_cast<const OutFragCtx*>(reasm_context(add.dgram)));
      reasm_put(add.dgram);
      return;
    default:
      reasm_refused(ds, d, r, 0);
      return;
  }
}

}  // namespace

void disp_out_protect(DispState& ds, proc_ctx* ctx, pkt_desc* d, viz_sa* const* sas, uint32_t count) {
  wrk_adopt_port(ctx, d);
  if (count == 0) return out_send(ds, d);
  const uint8_t* ip = d->first->ip();
  const MtuPlan plan = mtu_plan_of(sas, count, (ip[0] & 0xF) * 4u, adapter_mtu(d));
  if (sa_mtu_check(ds, ctx, d, plan)) out_ipsec(ds, ctx, d, sas, count, plan);
}

void disp_in_packet(DispState& ds, proc_ctx* ctx, pkt_desc* d) {
  wrk_adopt_port(ctx, d);
  disp_stat_add(*ds.workers, DISP_IN_STAT_CNT, 1);
  disp_stat_add(*ds.workers, DISP_IN_STAT_TRF, d->first ? traffic_bytes(d) : 0);
  if (const uint32_t code = in_header_check(d)) {
    if (k_gate(ds)) {
      LogArgs a = r_args(code);
      a.u4[0] = code;
      in_event(ds, kInBadHeader, a, d, code);
    }
    return drop(ds, d, DISP_IN_STAT_ERR);
  }
  InState st;
  in_run(ds, ctx, d, st);
}

void disp_out_packet(DispState& ds, proc_ctx* ctx, pkt_desc* d) {
  wrk_adopt_port(ctx, d);
  disp_stat_add(*ds.workers, DISP_OUT_STAT_CNT, 1);
  disp_stat_add(*ds.workers, DISP_OUT_STAT_TRF, d->first ? traffic_bytes(d) : 0);
  if (const uint32_t code = out_header_check(d)) {
    if (k_gate(ds)) {
      LogArgs a;
      a.u4[0] = code;
      out_event(ds, kOutBadHeader, a, d, code);
    }
    return drop(ds, d, DISP_OUT_STAT_ERR);
  }
  const uint8_t* ip = d->first->ip();
  if (wire::load_be16(ip + 6) & 0x3FFF) return out_fragment(ds, ctx, d, reasm_table_out(ip[9]));
  out_classify(ds, ctx, d, nullptr, false, nullptr);
}

namespace {

// A held packet that goes out through the bundle it waited for.
void held_through_bundle(DispState& ds, proc_ctx* ctx, pkt_desc* d, sa_chain* bundle) {
  filt_obj* f = bundle->owner;
  if (!f) {
    chain_release(bundle);
    return drop(ds, d, DISP_OUT_STAT_ERR);
  }
  filt_ref(f);
  out_with_bundle(ds, ctx, d, f, bundle, true);
  filt_release(f);
}

// A held packet released outside the workers (the daemon's call that pushed its bundle) rides the ring to one:
// the transforms keep per-processor state (algorithm states, IPcomp buffers) that only that processor's worker
// may use. The descriptor carries its bundle's reference meanwhile.
struct HeldHandOff {
  sa_chain* bundle;
};

void held_hand_off_free(void* p) {
  auto* h = static_cast<HeldHandOff*>(p);
  chain_release(h->bundle);
  delete h;
}

// False when no worker runs to take it.
bool hand_to_worker(DispState& ds, pkt_desc* d, sa_chain* bundle) {
  WorkerState& ws = *ds.workers;
  if (!ws.threads.load()) return false;
  auto* h = new (std::nothrow) HeldHandOff{bundle};
  if (!h) {
    chain_release(bundle);
    drop(ds, d, DISP_OUT_STAT_ERR);
    return true;
  }
  d->step_state = h;
  d->step_state_free = held_hand_off_free;
  // A full ring counts the drop and releases the packet with the bundle's reference.
  (void)pkt_queue_work(ws, d);
  return true;
}

}  // namespace

void disp_packet(proc_ctx* ctx, pkt_desc* d) {
  if (!d) return;
  DispState& ds = disp_of(ctx);
  if (d->step_state_free == held_hand_off_free) {
    auto* h = static_cast<HeldHandOff*>(d->step_state);
    sa_chain* bundle = h->bundle;
    delete h;
    d->step_state = nullptr;
    d->step_state_free = nullptr;
    return held_through_bundle(ds, ctx, d, bundle);
  }
  if (d->flags & kPktReceived)
    disp_in_packet(ds, ctx, d);
  else
    disp_out_packet(ds, ctx, d);
}

void disp_out_requeue(DispState& ds, proc_ctx* ctx, pkt_desc* d, filt_obj* f, sa_chain* bundle) {
  wrk_adopt_port(ctx, d);
  if (!bundle) return out_classify(ds, ctx, d, f, true, nullptr);
  out_with_bundle(ds, ctx, d, f, bundle, true);
}

void disp_out_filter_drop(DispState& ds, proc_ctx*, filt_obj* f, pkt_desc* d, int reason) {
  const uint8_t log = f ? f->log : 0;
  auto filter_event = [&](uint8_t code) {
    if (f) out_event(ds, kOutFiltAction, filt_args(f, 0, code), d, code);
  };
  if (f) f->counters[5].fetch_add(packets_of(d), std::memory_order_relaxed);
  if (reason == 0) {
    if (log >= 3) filter_event(0);
    return drop(ds, d, DISP_OUT_STAT_DROP);
  }
  if (reason == 7 || reason == 8) {
    if (log >= 2) filter_event(uint8_t(reason));
    return drop(ds, d, DISP_OUT_STAT_DROP);
  }
  if (reason == 9) {
    if (log > 1) filter_event(9);
    return out_send(ds, d);
  }
  drop(ds, d, DISP_OUT_STAT_ERR);
}

void disp_held_receiver(pkt_desc* packet, sa_chain* bundle, int result, void* arg) {
  DispState& ds = *static_cast<DispState*>(arg);
  proc_ctx* ctx = wrk_current();
  // Another engine's worker has none of this engine's processor slots.
  if (ctx && ctx->owner != ds.workers) ctx = nullptr;
  if (bundle) {
    if (!ctx && hand_to_worker(ds, packet, bundle)) return;
    return held_through_bundle(ds, ctx, packet, bundle);
  }
  disp_out_filter_drop(ds, ctx, nullptr, packet, result);
}

bool disp_init(DispState& ds, bool expiry_thread) {
  if (!reasm_tables_create(ds.reasm, false, ReasmOps{in_frag_release, reasm_expired, &ds}, expiry_thread)) return false;
  if (!reasm_tables_create(ds.reasm, true, ReasmOps{out_frag_release, reasm_expired, &ds}, expiry_thread)) {
    reasm_tables_destroy(ds.reasm, false);
    return false;
  }
  filt_set_held_receiver(*ds.filter, disp_held_receiver, &ds);
  chain_set_icfg_reader(ds.filter->chains, [](const void* sa) { return static_cast<const viz_sa*>(sa)->icfg_addr; });
  return true;
}

void disp_fini(DispState& ds) {
  chain_set_icfg_reader(ds.filter->chains, nullptr);
  filt_set_held_receiver(*ds.filter, nullptr, nullptr);
  reasm_tables_destroy(ds.reasm, true);
  reasm_tables_destroy(ds.reasm, false);
}

void disp_set_event_tap(DispState& ds, DispEventTap t, void* arg) {
  ds.tap_arg.store(arg);
  ds.tap.store(t, std::memory_order_release);
}

void disp_reasm_expired_event(DispState& ds, bool inbound, const pkt_desc* d) {
  if (inbound)
    in_event(ds, kInReasmExpired, LogArgs{}, d);
  else
    out_event(ds, kOutReasmExpired, LogArgs{}, d);
}

}  // namespace sievedrv_mod
