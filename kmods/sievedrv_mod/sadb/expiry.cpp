/*
 * Turns SA lifetime, traffic and address events into messages for the daemon, and keeps the
 * endpoints, selectors and path MTU of live SAs current. Limit results enter at
 * sadb_transform_result and lead to a soft or hard report for the SA's whole group, with the
 * group's notify byte, under its own lock, holding back repeats. A hard report that cannot be
 * built yet leaves its group on a retry list that a periodic thread works through. The index lock
 * comes first, then the retry or endpoint lock, then the locks of groups, SAs and chains. Chain
 * uses gathered under the index lock are released after it is dropped.
 */
#include "sadb/expiry.h"

#include <kdev/frame.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "core/drv.h"
#include "core/interfaces.h"
#include "filter/chain.h"
#include "sadb/sadb_internal.h"

namespace sievedrv_mod {

using namespace sadb_detail;

namespace {

// The retry list of groups whose hard report could not be built (index lock, then this one).

// The invalid-SPI limiter.

constexpr uint32_t kRecentSeconds = 60;
// Stands in last_in in place of a time once a start was posted. sadb_traffic_out posts no other
// until last_in is written again.
constexpr uint32_t kDpdFired = 0xFFFFFFFF;

uint32_t now() { return uptime_seconds(); }

// The IP protocol numbers the reports carry: 51 for AH, 50 for ESP, and 108 for IPComp, which is
// also the answer for any other value.
uint32_t proto_number(uint32_t proto) { return proto == kProtoAh ? 51 : proto == kProtoEsp ? 50 : 108; }

// Zero means no traffic yet. At second 100, a stamp of 41 is 59 seconds old and counts, while 40
// is 60 seconds old and does not.
bool recent(uint32_t t, uint32_t at) { return t != 0 && at - t < kRecentSeconds; }

// The outbound SA of the first pair or the inbound SA of the last pair carried traffic within 60 seconds.
bool group_recent(const sadb_group* g) {
  if (g->pairs.empty()) return false;
  const uint32_t at = now();
  const viz_sa* o = g->pairs.front()->out;
  const viz_sa* i = g->pairs.back()->in;
  return (o && recent(o->last_traffic.load(), at)) || (i && recent(i->last_traffic.load(), at));
}

// Writes the number of local ranges, the number of all ranges and 16 bytes per range, so three
// ranges take 56 bytes. Without an SA both counts are zero. The space is made before selector_mu
// is taken; that lock covers address rewrites, which leave the number of ranges alone.
void put_selectors(std::vector<uint8_t>& b, const viz_sa* in) {
  const size_t at = b.size();
  if (!in) {
    b.resize(at + 8, 0);
    return;
  }
  b.resize(at + 8 + 16 * in->selectors.size());
  std::shared_lock ranges(in->selector_mu);
  uint8_t* p = b.data() + at;
  kdev::put_u32(p, in->sel_first);
  kdev::put_u32(p + 4, uint32_t(in->selectors.size()));
  p += 8;
  for (const sa_range& r : in->selectors) {
    kdev::put_u32(p, r.addr_lo);
    kdev::put_u32(p + 4, r.port_lo);
    kdev::put_u32(p + 8, r.addr_hi);
    kdev::put_u32(p + 12, r.port_hi);
    p += 16;
  }
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  kdev::put_u32(b.data() + b.size() - 4, v);
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  b.resize(b.size() + 8);
  kdev::put_u64(b.data() + b.size() - 8, v);
}

// The soft report: saref, the first inbound id, the pairs' inbound then outbound SAs, the first selector set.
std::vector<uint8_t> group_report(const sadb_group* g) {
  // A missing half is written as two zeros so that every pair keeps its slot; hard_report instead
  // counts and lists only the SAs present. Two pairs take 48 bytes ahead of the selectors.
  std::vector<uint8_t> b;
  const viz_sa* first_in = g->pairs.empty() ? nullptr : g->pairs.front()->in;
  put64(b, g->ikeref ? g->ikeref->saref : 0);
  put32(b, first_in ? first_in->sa_id : 0);
  put32(b, uint32_t(g->pairs.size()));
  for (const sadb_pair* p : g->pairs) {
    put32(b, p->in ? p->in->spi_wire : 0);
    put32(b, p->in ? proto_number(p->in->proto) : 0);
  }
  for (const sadb_pair* p : g->pairs) {
    put32(b, p->out ? p->out->spi_wire : 0);
    put32(b, p->out ? proto_number(p->out->proto) : 0);
  }
  put_selectors(b, first_in);
  return b;
}

template <typename F>
void each_member(const sadb_group* g, F&& f) {
  // Goes in pair order with the inbound SA first, which decides who counts as the first member in
  // hard_report. The caller holds the index lock so the pairs stay put.
  for (const sadb_pair* p : g->pairs) {
    if (p->in) f(p->in);
    if (p->out) f(p->out);
  }
}

bool udp_encapsulated(const viz_sa* sa) {
  const uint32_t k = encap_kind_of(sa);
  return k == 8 || k == 16;
}

// The hard report; its notify byte is written when it is queued (second from the end).
std::vector<uint8_t> hard_report(const sadb_group* g) {
  std::vector<uint8_t> b;
  const viz_sa* first_in = g->pairs.empty() ? nullptr : g->pairs.front()->in;
  put64(b, g->ikeref ? g->ikeref->saref : 0);
  put32(b, first_in ? first_in->sa_id : 0);
  uint32_t nin = 0, nout = 0;
  for (const sadb_pair* p : g->pairs) {
    nin += p->in != nullptr;
    nout += p->out != nullptr;
  }
  put32(b, nin);
  put32(b, nout);
  for (const sadb_pair* p : g->pairs)
    if (p->in) {
      put32(b, p->in->spi_wire);
      put32(b, proto_number(p->in->proto));
    }
  for (const sadb_pair* p : g->pairs)
    if (p->out) {
      put32(b, p->out->spi_wire);
      put32(b, proto_number(p->out->proto));
    }
  put_selectors(b, first_in);
  // The peer of the last UDP-encapsulated member, else of the first member.
  const viz_sa* peer = nullptr;
  const viz_sa* last_encap = nullptr;
  each_member(g, [&](const viz_sa* sa) {
    if (!peer) peer = sa;
    if (udp_encapsulated(sa)) last_encap = sa;
  });
  if (last_encap) peer = last_encap;
  put32(b, peer ? peer->peer_addr : 0);
  const uint16_t port = peer ? peer->peer_port : 0;
  b.resize(b.size() + 2);
  std::memcpy(b.data() + b.size() - 2, &port, 2);
  // Three bytes close the report: the group state, the notify byte and a zero. group_check fills
  // in the notify byte at size() - 2, so a field added behind it would shift that place.
  b.push_back(g->state);
  b.push_back(0);
  b.push_back(0);
  return b;
}

// The hard-limit check of a group (index lock held shared or better). True when its report went out.
bool group_check(sadb_group* g, uint32_t reasons, std::vector<sa_chain_use>& uses) {
  // The result tells whether a report could be built, not whether one was queued: a group already
  // reported gives true and needs no retry. An unattached group gives false, so sadb_hard_limit
  // puts it on the retry list and its report waits there until a chain attaches it.
  const uint8_t state = g->state;
  std::vector<uint8_t> report;
  bool built = false;
  if (!(state & kGroupUnattached)) {
    // Built before g->mu is taken, which keeps the allocations outside that lock. A failed
    // allocation only postpones the report.
    try {
      report = hard_report(g);
      built = true;
    } catch (const std::bad_alloc&) {
      built = false;
    }
  }
  const bool has_recent = group_recent(g);
  uint8_t before;
  bool queue = false;
  {
    std::lock_guard lock(g->mu);
    before = g->notify;
    // The recent-traffic mark follows the traffic only while these bits are clear. Once one is
    // set, the mark stays as it was.
    if ((state & 7) == 0 && (g->notify & 0x1F) == 0) {
      if (has_recent)
        g->notify |= kNotifyRecent;
      else
        g->notify &= uint8_t(~kNotifyRecent);
    }
    // The byte sent joins the reasons stored earlier with the new ones. A retry passes 0 and so
    // still reports the reason that put the group on the list.
    if (built && !((g->notify | reasons) & kNotifyHard)) {
      report[report.size() - 2] = uint8_t(g->notify | reasons);
      g->notify |= kNotifyHard;
      queue = true;
    }
    g->notify |= uint8_t(reasons);
  }
  if (queue) post_app(*g->owner, kAppHardExpired, report.data(), report.size());
  // The group's outbound SAs stop carrying traffic at once.
  if (!(state & kGroupUnattached) && !(before & 0x0E) && (reasons & (2 | 4 | 8))) {
    for (const sadb_pair* p : g->pairs)
      if (p->out) take_chain_uses(p->out, uses);
  }
  return built;
}

// on_retry keeps a group from being listed twice and tells drop_group to take it off the list
// before it is freed.
void retry_add(sadb_group* g) {
  SadbState& ss = *g->owner;
  std::lock_guard lock(ss.retry_mu);
  if (g->on_retry) return;
  g->on_retry = true;
  ss.retry.push_back(g);
}

void retry_thread(void* arg) { sadb_retry_tick(*static_cast<SadbState*>(arg)); }

// Single-address ranges holding `from` get `to` (host order), over [b, e).
template <typename R>
void move_single(R* b, R* e, uint32_t from, uint32_t to, uint32_t R::*lo, uint32_t R::*hi) {
  // Only a range whose two ends are equal moves. A wider range that merely contains the address
  // keeps its ends.
  for (R* r = b; r != e; ++r)
    if (r->*lo == r->*hi && r->*lo == from) r->*lo = r->*hi = to;
}

// The inbound SA's selector set keeps the local side first (`sel_first` ranges), the peer's after it.
void move_in_selectors(viz_sa* sa, bool local_half, uint32_t from_net, uint32_t to_net) {
  // Endpoints are in network order and ranges in host order, so 0x11223344 is searched for as
  // 0x44332211.
  const uint32_t from = __builtin_bswap32(from_net), to = __builtin_bswap32(to_net);
  std::unique_lock moving(sa->selector_mu);
  sa_range* b = sa->selectors.data();
  // The clamp keeps the middle inside the vector. If sel_first exceeds the number of ranges, all
  // of them count as local and the peer half is empty.
  sa_range* m = b + std::min<size_t>(sa->sel_first, sa->selectors.size());
  sa_range* e = b + sa->selectors.size();
  if (local_half)
    move_single(b, m, from, to, &sa_range::addr_lo, &sa_range::addr_hi);
  else
    move_single(m, e, from, to, &sa_range::addr_lo, &sa_range::addr_hi);
}

}  // namespace

namespace sadb_detail {

// Chains carry selectors of their own, so an outbound SA's new address has to be written into each
// chain that uses it. When two SAs of one chain make the same move, the second finds no range left
// at the old address and changes nothing.
void move_chain_selectors(viz_sa* sa, bool local_half, uint32_t from_net, uint32_t to_net) {
  const uint32_t from = __builtin_bswap32(from_net), to = __builtin_bswap32(to_net);
  std::shared_lock lock(sa->chain_mu);
  for (const sa_chain_use& u : sa->chains) {
    std::unique_lock moving(u.chain->selector_mu);
    RangeSelector& s = u.chain->selector;
    sel_range* b = s.ranges.data();
    sel_range* m = b + std::min<size_t>(s.local_count, s.ranges.size());
    sel_range* e = b + s.ranges.size();
    if (local_half)
      move_single(b, m, from, to, &sel_range::lo_addr, &sel_range::hi_addr);
    else
      move_single(m, e, from, to, &sel_range::lo_addr, &sel_range::hi_addr);
  }
}

// The outbound index is keyed by the peer's address and port, so the entry must go before
// sa_set_peer changes them; afterwards out_key would no longer find it. Several SAs may share a
// key, hence the comparison by pointer. An SA that is not live is not put back. The caller holds
// the index lock exclusively.
void rekey_out(viz_sa* sa, uint32_t addr, uint16_t port) {
  SadbState& ss = *sa->owner;
  auto [lo, hi] = ss.out[sa->proto].equal_range(out_key(sa));
  for (auto it = lo; it != hi; ++it)
    if (it->second == sa) {
      ss.out[sa->proto].erase(it);
      break;
    }
  sa_set_peer(sa, addr, port);
  if (sa->live.load()) ss.out[sa->proto].emplace(out_key(sa), sa);
}

}  // namespace sadb_detail

namespace {

// Which ESP-in-UDP index holds an outbound SA: 0, 1, or -1 for none.
int esp_udp_index(const viz_sa* sa) {
  if (sa->xf.inbound) return -1;
  const uint32_t k = sa->flags & kSaEncapMask;
  // Tested before kind 16: an SA that follows its local end or has a local port belongs to index 0
  // even when its flags say 16.
  if (k == 8 || (sa->flags & kSaLocalFollows) || sa->local_port != 0) return 0;
  if (k == 16) return 1;
  return -1;
}

}  // namespace

namespace sadb_detail {

// The payload is copied, so callers may pass stack buffers. The observer runs under observer_mu
// and must not call sadb_set_post_observer. Without an attached daemon, or without memory for the
// message, the post is dropped and the caller is not told.
void post_app(SadbState& ss, uint32_t method, const uint8_t* payload, size_t length) {
  {
    std::lock_guard lock(ss.observer_mu);
    if (ss.observer) ss.observer(method, payload, length, ss.observer_arg);
  }
  if (!ss.core || !wrap_caller_attached(&ss.core->callers.sa_app)) return;
  WrapMessage* m = wrap_message_alloc(uint32_t(length));
  if (!m) return;
  if (length) std::memcpy(wrap_message_payload(m), payload, length);
  wrap_call_daemon(&ss.core->callers.sa_app, method, m, true);
}

uint32_t encap_kind_of(const viz_sa* sa) {
  // An SA that follows its endpoints has its kind in encap_kind, which sadb_update_encap can
  // change; the others keep the one fixed in their flags.
  if (sa->flags & (kSaPeerFollows | kSaLocalFollows)) return sa->encap_kind.load();
  return sa->flags & kSaEncapMask;
}

void expiry_reset(SadbState& ss) {
  std::lock_guard lock(ss.spi_mu);
  // One second back, so the first unknown SPI after a reset opens a fresh second in
  // sadb_lookup_in.
  ss.spi_second = now() - 1;
  ss.spi_count = 0;
}

// The group leaves the retry list before it is freed, or the next tick would read freed memory.
// Callers need the index lock exclusively, since the tick reads groups under the shared one, and
// they call this once the pair list is empty.
void drop_group(sadb_group* g) {
  {
    SadbState& ss = *g->owner;
    std::lock_guard lock(ss.retry_mu);
    if (g->on_retry) ss.retry.remove(g);
  }
  delete g;
}

}  // namespace sadb_detail

void sadb_set_post_observer(SadbState& ss, SadbPostObserver observer, void* arg) {
  std::lock_guard lock(ss.observer_mu);
  ss.observer = observer;
  ss.observer_arg = arg;
}

// Calling it again while the thread exists keeps that thread. False means it could not be started.
bool sadb_expiry_start(SadbState& ss) {
  std::lock_guard lock(ss.thread_mu);
  if (!ss.retry_thread) ss.retry_thread = drv_periodic_start(1000000, retry_thread, &ss);
  return ss.retry_thread != nullptr;
}

void sadb_expiry_stop(SadbState& ss) {
  std::lock_guard lock(ss.thread_mu);
  // sadb_retry_tick does not take thread_mu, so holding it here cannot block a tick that is still
  // running.
  if (ss.retry_thread) drv_periodic_stop(ss.retry_thread);
  ss.retry_thread = nullptr;
}

void sadb_retry_tick(SadbState& ss) {
  std::vector<sa_chain_use> uses;
  {
    std::shared_lock index(ss.mu);
    std::lock_guard lock(ss.retry_mu);
    for (auto it = ss.retry.begin(); it != ss.retry.end();) {
      sadb_group* g = *it;
      // Passing no reason adds none and cuts no chains loose; it only tries to build the report
      // again. A group that still fails stays for the next tick.
      if (group_check(g, 0, uses)) {
        g->on_retry = false;
        it = ss.retry.erase(it);
      } else {
        ++it;
      }
    }
  }
  release_uses(uses);
}

size_t sadb_retry_count(SadbState& ss) {
  std::lock_guard lock(ss.retry_mu);
  return ss.retry.size();
}

void sadb_traffic_in(viz_sa* sa) {
  if (!sa || !(sa->flags & kSaDpdWatched)) return;
  const uint32_t t = now();
  sa->last_traffic = t;
  std::shared_lock index(sa->owner->mu);
  // Writing the time also replaces kDpdFired, which arms the next start.
  if (sadb_ikeref* ref = sa->ikeref; ref && ref->dpd_idle) ref->last_in = t;
  // The first packet received ends the wait for both directions of the pair.
  if (sa->await_first_in) {
    sa->await_first_in = 0;
    if (sa->pair && sa->pair->out) sa->pair->out->await_first_in = 0;
  }
}

void sadb_traffic_out(viz_sa* sa) {
  if (!sa || !(sa->flags & kSaDpdWatched)) return;
  const uint32_t t = now();
  sa->last_traffic = t;
  uint64_t saref = 0;
  {
    std::shared_lock index(sa->owner->mu);
    sadb_ikeref* ref = sa->ikeref;
    if (!ref || !ref->dpd_idle) return;
    uint32_t last = ref->last_in.load();
    // The signed difference copes with a stamp newer than `t`. With dpd_idle 10 and last 100,
    // second 109 is too early and 110 fires; with last 111 and t 110 the difference is -1 and
    // nothing happens, where an unsigned one would look like a huge idle time.
    if (last == kDpdFired || int32_t(t - last) < int32_t(ref->dpd_idle)) return;
    // One start until inbound traffic or the daemon re-arms it.
    if (!ref->last_in.compare_exchange_strong(last, kDpdFired)) return;
    saref = ref->saref;
  }
  uint8_t payload[8];
  kdev::put_u64(payload, saref);
  post_app(*sa->owner, kAppStartDpd, payload, 8);
}

// Gives -1 for an unknown id, 1 when the rekey is granted and 0 otherwise. A grant needs a full
// pair, recent traffic and an empty notify byte. It stores kNotifySoft, so a second request gets 0
// and sadb_soft_limit sends no report of its own.
int sadb_check_may_rekey(SadbState& ss, uint32_t sa_id) {
  viz_sa* sa = sadb_find_by_id(ss, sa_id);
  if (!sa) return -1;
  int grant = 0;
  {
    std::shared_lock index(ss.mu);
    sadb_pair* p = sa->pair;
    if (p && p->in && p->out && group_recent(p->group)) {
      std::lock_guard lock(p->group->mu);
      if (p->group->notify == 0) {
        p->group->notify = kNotifySoft;
        grant = 1;
      }
    }
  }
  sadb_release(sa);
  return grant;
}

void sadb_soft_limit(viz_sa* sa, bool traffic) {
  if (!sa) return;
  std::shared_lock index(sa->owner->mu);
  sadb_pair* p = sa->pair;
  if (!p) return;
  sadb_group* g = p->group;
  if (g->state & kGroupUnattached) return;
  // A group that has lost a side skips the report but still marks its members below, which ends
  // further soft calls for them.
  if (!(g->state & (kGroupInRemoved | kGroupOutRemoved))) {
    // An idle group returns with its members unmarked, so a later soft result can still report it
    // once traffic is back.
    if (!group_recent(g)) return;
    std::vector<uint8_t> report;
    try {
      report = group_report(g);
    } catch (const std::bad_alloc&) {
      // Not sent: the next soft limit tries again while nothing was reported.
      return;
    }
    bool queue = false;
    {
      std::lock_guard lock(g->mu);
      if (g->notify == 0) {
        g->notify = kNotifySoft;
        queue = true;
      }
    }
    if (queue) post_app(*sa->owner, traffic ? kAppSoftTraffic : kAppSoftSeq, report.data(), report.size());
  }
  // These marks let sadb_transform_result drop later soft results without taking the index lock.
  // They are also set when another path had already filled the notify byte.
  each_member(g, [](viz_sa* m) {
    if (m->xf.inbound)
      m->soft_sent = 1;
    else
      m->out_soft_sent = 1;
  });
}

void sadb_hard_limit(viz_sa* sa, uint32_t reason) {
  if (!sa) return;
  std::vector<sa_chain_use> uses;
  {
    std::shared_lock index(sa->owner->mu);
    sadb_pair* p = sa->pair;
    if (!p) return;
    sadb_group* g = p->group;
    const bool done = group_check(g, reason, uses);
    // The soft marks are set too, because a soft report after a hard limit would be pointless.
    // hard_in is set only on inbound SAs and only for kHardIn.
    each_member(g, [reason](viz_sa* m) {
      if (m->xf.inbound) {
        m->soft_sent = 1;
        if (reason & kHardIn) m->hard_in = 1;
      } else {
        m->out_soft_sent = 1;
      }
    });
    // Must happen while the index lock is held, as the group could otherwise be dropped before it
    // is listed.
    if (!done) retry_add(g);
  }
  release_uses(uses);
}

void sadb_transform_result(viz_sa* sa, int result) {
  if (!sa) return;
  switch (result) {
    case kXfSoftTraffic:
    case kXfSoftSeq:
      if ((sa->xf.inbound ? sa->soft_sent : sa->out_soft_sent).load()) return;
      sadb_soft_limit(sa, result == kXfSoftTraffic);
      return;
    case kXfHardTraffic:
      // An outbound SA ends here. An inbound one falls through to the receive path below, which it
      // shares with kXfStatus8.
      if (!sa->xf.inbound) {
        sadb_hard_limit(sa, kHardOutTraffic);
        return;
      }
      [[fallthrough]];
    case kXfStatus8:  // received only: an algorithm instance past its use limit
      if (!sa->xf.inbound) return;
      // A group that hits a hard limit on receive first reports the soft limit it never reported.
      if (!sa->soft_sent.load()) sadb_soft_limit(sa, true);
      sadb_hard_limit(sa, kHardIn);
      return;
    case kXfHardSeq:
      sadb_hard_limit(sa, sa->xf.inbound ? kHardIn : kHardOutSeq);
      return;
    default:
      return;
  }
}

// The request is the local address, the peer address, the two ports and a kind byte, 13 bytes in
// all. False means only that no ikeref has this saref.
bool sadb_update_encap(SadbState& ss, uint64_t saref, const uint8_t* req) {
  const uint32_t laddr = kdev::get_u32(req);
  const uint32_t paddr = kdev::get_u32(req + 4);
  uint16_t lport, pport;
  std::memcpy(&lport, req + 8, 2);
  std::memcpy(&pport, req + 10, 2);
  const uint8_t kind = req[12];
  std::unique_lock index(ss.mu);
  auto it = ss.refs.find(saref);
  if (it == ss.refs.end()) return false;
  sadb_ikeref* ref = it->second;
  std::lock_guard ep(ref->ep_mu);
  if (paddr == ref->peer_addr && pport == ref->peer_port && laddr == ref->local_addr && lport == ref->local_port)
    return true;
  // A local address of 0 means none was given, and the SAs then keep theirs.
  const bool local_given = laddr != 0;
  const bool local_differs = local_given && (laddr != ref->local_addr || lport != ref->local_port);
  const bool peer_differs = paddr != ref->peer_addr || pport != ref->peer_port;
  for (viz_sa* sa : ref->sas) {
    const bool follows = (sa->flags & (kSaPeerFollows | kSaLocalFollows)) != 0;
    if (follows && !sa->xf.inbound) {
      // Saved first, because rekey_out overwrites the address that the chain selectors are still
      // searched for.
      const uint32_t old_peer = sa->peer_addr;
      // Kind 255 means leave the kind alone. Any other value that differs is taken over even when
      // the peer stayed the same.
      if (peer_differs || (kind != 255 && sa->encap_kind.load() != kind)) {
        rekey_out(sa, paddr, pport);
        if (kind != 255) sa->encap_kind = kind;
        if (old_peer != paddr) move_chain_selectors(sa, kPeerHalf, old_peer, paddr);
      }
      if (local_differs) {
        const uint32_t old_local = sa->local_addr;
        sa_set_local(sa, laddr, lport);
        if (old_local != laddr) move_chain_selectors(sa, kLocalHalf, old_local, laddr);
      }
    } else if (follows) {
      if (peer_differs) {
        // Inbound SAs keep their selectors themselves and are not indexed by peer, so no rekey is
        // needed. The move reads the old address from the SA and must come before sa_set_peer.
        move_in_selectors(sa, kPeerHalf, sa->peer_addr, paddr);
        sa_set_peer(sa, paddr, pport);
      }
      if (local_differs) {
        move_in_selectors(sa, kLocalHalf, sa->local_addr, laddr);
        sa_set_local(sa, laddr, lport);
      }
    } else if (!(kind == 4 && encap_kind_of(sa) == 4) && ss.core) {
      drv_debug_log(ss.core->log, LOG_CONT,
                    "_update_esp_udp_peer_unlocked: isar=%llx, spi=%x, flags=%x, encap:%u->%u, ike_peer=%x:%u, "
                    "ike_local=%x:%u, new_peer=%x:%u, new_local=%x:%u\n",
                    static_cast<unsigned long long>(saref), sa->spi_wire, sa->flags, encap_kind_of(sa), kind,
                    ref->peer_addr, ref->peer_port, ref->local_addr, ref->local_port, paddr, pport, laddr, lport);
    }
  }
  ref->peer_addr = paddr;
  ref->peer_port = pport;
  ref->local_addr = laddr;
  ref->local_port = lport;
  return true;
}

// Returns the age in seconds of the newest traffic between these endpoints, 0xFFFFFFFF when no SA
// matches and 0xFFFFFFFE when the matching ones have carried none. The second index is searched
// only if the first had no match.
uint32_t sadb_esp_udp_traffic_age(SadbState& ss, uint32_t laddr, uint16_t lport, uint32_t paddr, uint16_t pport) {
  std::shared_lock index(ss.mu);
  bool matched = false;
  uint32_t newest = 0;
  for (int idx = 0; idx < 2 && !matched; ++idx) {
    for (auto& [id, sa] : ss.by_id) {
      if (esp_udp_index(sa) != idx || sa->local_addr != laddr || sa->local_port != lport) continue;
      if (sa->peer_addr != paddr || sa->peer_port != pport) continue;
      matched = true;
      newest = std::max(newest, sa->last_traffic.load());
    }
  }
  if (!matched) return 0xFFFFFFFF;
  if (newest == 0) return 0xFFFFFFFE;
  const uint32_t t = now();
  // A stamp equal to or later than the clock gives 0 rather than wrapping to a huge age.
  return newest < t ? t - newest : 0;
}

void sadb_peer_seen(viz_sa* in_sa, uint32_t addr, uint16_t port) {
  if (!in_sa) return;
  uint64_t saref = 0;
  {
    std::unique_lock index(in_sa->owner->mu);
    sadb_ikeref* ref = in_sa->ikeref;
    if (!ref) return;
    std::lock_guard ep(ref->ep_mu);
    // The usual case, a peer still at its known address, ends here without a message.
    if (ref->peer_addr == addr && ref->peer_port == port) return;
    for (viz_sa* sa : ref->sas) {
      if (!udp_encapsulated(sa)) continue;
      if (!sa->xf.inbound) {
        if (sa->peer_addr == addr && sa->peer_port == port && sa->encap_kind.load() == 255) continue;
        const uint32_t old = sa->peer_addr;
        rekey_out(sa, addr, port);
        if (old != addr) move_chain_selectors(sa, kPeerHalf, old, addr);
      } else {
        if (sa->peer_addr != addr) move_in_selectors(sa, kPeerHalf, sa->peer_addr, addr);
        sa_set_peer(sa, addr, port);
      }
    }
    ref->peer_addr = addr;
    ref->peer_port = port;
    saref = ref->saref;
  }
  // Built from copies and posted after both locks are dropped: 8 bytes of saref, 4 of address and
  // 2 of port.
  uint8_t payload[14];
  kdev::put_u64(payload, saref);
  std::memcpy(payload + 8, &addr, 4);
  std::memcpy(payload + 12, &port, 2);
  post_app(*in_sa->owner, kAppPeerChanged, payload, sizeof payload);
}

viz_sa* sadb_lookup_in(SadbState& ss, uint32_t proto, uint32_t spi_wire, const uint8_t* ip, uint16_t port1,
                       uint16_t port2) {
  if (proto > 2) return nullptr;
  if (viz_sa* sa = sadb_find_in(ss, proto, spi_wire)) return sa;
  const uint32_t t = now();
  {
    std::lock_guard lock(ss.spi_mu);
    // The first miss of a second sets the count to 0 and is posted, and the next 1000 are posted
    // with counts 1 to 1000. From the 1002nd on, misses in that second return without a message.
    if (t != ss.spi_second) {
      ss.spi_second = t;
      ss.spi_count = 0;
    } else if (++ss.spi_count > 1000) {
      return nullptr;
    }
  }
  uint8_t payload[17];
  std::memcpy(payload, &spi_wire, 4);
  // Offsets 12 and 16 are the source and destination of an IPv4 header. Without a header the
  // copies are mere filler, and the line below zeroes both fields.
  std::memcpy(payload + 4, ip ? ip + 12 : payload, 4);
  std::memcpy(payload + 8, ip ? ip + 16 : payload, 4);
  if (!ip) std::memset(payload + 4, 0, 8);
  std::memcpy(payload + 12, &port1, 2);
  std::memcpy(payload + 14, &port2, 2);
  payload[16] = uint8_t(proto);
  post_app(ss, kAppInvalidSpi, payload, sizeof payload);
  return nullptr;
}

namespace {

// A new path MTU on an outbound SA: chains whose later SAs all follow the path MTU forget their figures.
void set_pmtu(viz_sa* sa, uint32_t mtu) {
  sa->pmtu = mtu;
  if ((sa->log & 0x80) && sa->owner && sa->owner->core)
    drv_debug_log(sa->owner->core->log, LOG_CONT, "sadb: pmtu %u for spi %x (%s)\n", mtu,
                  __builtin_bswap32(sa->spi_wire), sa->name.c_str());
  std::shared_lock lock(sa->chain_mu);
  for (const sa_chain_use& u : sa->chains) {
    sa_chain* c = u.chain;
    if (u.pos >= c->n) continue;
    std::lock_guard entries(c->sas_mu);
    // With n = 3 and this SA at position 0, positions 1 and 2 must both follow the path MTU. At
    // the last position there is nothing to test, so the chain forgets its figures right away.
    bool follow = true;
    for (uint32_t j = u.pos + 1; j < c->n && follow; ++j) {
      auto* later = static_cast<viz_sa*>(c->sas[j]);
      follow = later && (later->flags & kSaFollowsPmtu);
    }
    if (!follow) continue;
    for (uint32_t j = u.pos + 1; j < c->n; ++j)
      if (auto* later = static_cast<viz_sa*>(c->sas[j])) later->pmtu = 0;
    chain_mtu_forget(c);
  }
}

}  // namespace

void sadb_icmp_frag_needed(SadbState& ss, const uint8_t* q, size_t length, uint32_t mtu) {
  // Tiny MTUs and quotes shorter than an IPv4 header are ignored.
  if (!q || mtu < 576 || length < 20) return;
  // The header length is given in 32-bit words, so 5 means 20 bytes.
  const size_t ihl = size_t(q[0] & 15) * 4;
  if (ihl < 20 || length < ihl) return;
  const uint8_t proto = q[9];
  const uint32_t src = kdev::get_u32(q + 12), dst = kdev::get_u32(q + 16);
  const uint8_t* pl = q + ihl;
  const size_t left = length - ihl;
  std::vector<viz_sa*> hit;
  std::shared_lock index(ss.mu);
  if (proto == 50 || proto == 51 || proto == 108) {
    uint32_t spi = 0, table = 0;
    // ESP starts with its SPI, AH has it at offset 4 and so needs 8 bytes, and IPComp has a
    // two-byte index at offset 2, which fills the first two bytes of `spi`.
    if (proto == 50 && left >= 4) {
      spi = kdev::get_u32(pl);
      table = kProtoEsp;
    } else if (proto == 51 && left >= 8) {
      spi = kdev::get_u32(pl + 4);
      table = kProtoAh;
    } else if (proto == 108 && left >= 4) {
      std::memcpy(&spi, pl + 2, 2);
      table = kProtoIpcomp;
    } else {
      return;
    }
    // Any port: the SA's record may carry the peer's port even when its packets are plain ESP.
    for (auto it = ss.out[table].lower_bound(SadbOutKey{spi, dst, 0});
         it != ss.out[table].end() && std::get<0>(it->first) == spi && std::get<1>(it->first) == dst; ++it)
      hit.push_back(it->second);
  } else if (proto == 17 && left >= 4) {
    uint16_t sport, dport;
    std::memcpy(&sport, pl, 2);
    std::memcpy(&dport, pl + 2, 2);
    // The quoted UDP header yields ports but no SPI, which the outbound index is keyed by, so all
    // SAs are scanned. The quoted packet is one we sent, so its source is our local end.
    for (auto& [id, sa] : ss.by_id)
      if (esp_udp_index(sa) >= 0 && sa->local_addr == src && sa->local_port == sport && sa->peer_addr == dst &&
          sa->peer_port == dport)
        hit.push_back(sa);
  }
  // Still under the shared index lock, because `hit` holds plain pointers without references.
  for (viz_sa* sa : hit) set_pmtu(sa, mtu);
}

namespace {

// 2 full, 1 partial, 0 nothing: the first range holding the address that covers the protocol's port space or
// names its protocol.
int fragment_side(const sa_range* b, const sa_range* e, uint32_t addr, uint32_t value) {
  for (const sa_range* r = b; r != e; ++r) {
    if (addr < r->addr_lo || addr > r->addr_hi) continue;
    // The top byte is the protocol and the rest the port. For 0x11000000, a range up to 0x11FFFFFF
    // covers all ports and gives 2, while one from 0x11000050 to 0x11000050 shares only the
    // protocol and gives 1.
    if (r->port_lo <= value && (value | 0xFFFFFF) <= r->port_hi) return 2;
    if ((r->port_lo >> 24) == (value >> 24)) return 1;
  }
  return 0;
}

bool side_has(const sa_range* b, const sa_range* e, uint32_t addr, uint32_t pp) {
  for (const sa_range* r = b; r != e; ++r)
    if (r->addr_lo <= addr && addr <= r->addr_hi && r->port_lo <= pp && pp <= r->port_hi) return true;
  return false;
}

}  // namespace

// `fragment` works both ways: true on entry says the ports are not known. Only two full sides give
// true. If it is still true after a false return, the ports would decide the match.
bool sadb_selector_check(const viz_sa* sa, const sa_sel_key& k, bool* fragment) {
  if (!sa) return false;
  // The local half comes first, as the dispatcher's tunnel check reads it: a received packet's destination is
  // ours, its source the peer's side.
  const sa_range* b = sa->selectors.data();
  const sa_range* m = b + std::min<size_t>(sa->sel_first, sa->selectors.size());
  const sa_range* e = b + sa->selectors.size();
  if (!fragment || !*fragment) return side_has(b, m, k.dst, k.dst_pp) && side_has(m, e, k.src, k.src_pp);
  const int d = fragment_side(b, m, k.dst, k.dst_pp);
  const int s = fragment_side(m, e, k.src, k.src_pp);
  if (s == 2 && d == 2) return true;
  // A side with no range at all rules the packet out whatever its ports: s = 2 with d = 1 leaves
  // the question open, s = 2 with d = 0 closes it.
  if (s == 0 || d == 0) *fragment = false;
  return false;
}

}  // namespace sievedrv_mod
