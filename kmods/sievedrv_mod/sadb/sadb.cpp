#include "sadb/sadb.h"

#include <kdev/frame.h>
#include <wire/bytes.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <tuple>

#include "core/drv.h"
#include "core/interfaces.h"
#include "sadb/expiry.h"
#include "sadb/sadb_internal.h"

namespace sievedrv_mod {

using namespace sadb_detail;

namespace {

// sa_app methods the database posts.
constexpr uint32_t kAppRefUpdated = 3;
constexpr uint32_t kAppDestroyed = 8;

constexpr size_t kMaxName = 1024;
constexpr size_t kMaxRanges = 4096;

uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

// The daemon's add record is little-endian; a short read leaves the reader failed and the values zero.
uint8_t u8(wire::Reader& r) {
  uint8_t v = 0;
  r.u8(v);
  return v;
}
uint16_t le16(wire::Reader& r) {
  uint16_t v = 0;
  r.u16le(v);
  return v;
}
uint32_t le32(wire::Reader& r) {
  uint32_t v = 0;
  r.u32le(v);
  return v;
}
uint64_t le64(wire::Reader& r) {
  uint64_t v = 0;
  r.u64le(v);
  return v;
}
const uint8_t* bytes(wire::Reader& r, size_t n) {
  std::span<const uint8_t> out;
  return r.bytes(n, out) ? out.data() : nullptr;
}

struct Blob {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
};

bool read_blob(wire::Reader& r, Blob& b) {
  b.length = le32(r);
  if (!r.ok()) return false;
  // 1 to 7 bytes are neither a handle nor an entry with a key.
  if (b.length >= 1 && b.length <= 7) return false;
  b.data = bytes(r, b.length);
  return r.ok();
}

// An instance from a key blob: none, a handle opened earlier (taken, given back on failure), or one opened now
// through a registered plug-in entry (closed on failure).
struct Taken {
  zpm_instance* inst = nullptr;
  bool opened_here = false;
};

bool take_blob(PluginState& ps, const Blob& b, const uint8_t* end, Taken& t) {
  if (b.length == 0) return true;
  uint64_t ctx = 0;
  if (b.length == 8) {
    std::memcpy(&ctx, b.data, 8);
    t.inst = zpm_take(ps, ctx);
    return t.inst != nullptr;
  }
  uint64_t entry = 0;
  std::memcpy(&entry, b.data, 8);
  if (zpm_key_open(ps, entry, b.data + 8, b.length - 8, end, &ctx) != ZP_OK) return false;
  t.inst = zpm_take(ps, ctx);
  if (!t.inst) {
    zpm_close(ps, ctx);
    return false;
  }
  t.opened_here = true;
  return true;
}

void undo_take(Taken& t) {
  if (!t.inst) return;
  if (t.opened_here)
    zpm_close_taken(t.inst);
  else
    zpm_give_back(t.inst);
  t.inst = nullptr;
}

// The SA's statistics counters as the daemon reads them, in its stat reply and its destroy record: inbound eight,
// the last the bytes the transform decompressed; outbound six, an IPcomp SA's last three its compression counts.
void read_counters(const viz_sa* sa, uint64_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = sa->counters[i].load();
  if (sa->xf.inbound) {
    out[7] = sa->xf.decomp_bytes.load();
  } else if (sa->proto == kProtoIpcomp) {
    out[3] = sa->xf.comp_packets.load();
    out[4] = sa->xf.comp_bytes_before.load();
    out[5] = sa->xf.comp_bytes_after.load();
  }
}

void post_destroyed(viz_sa* sa) {
  if (!sa->owner) return;
  uint8_t p[88] = {};
  kdev::put_u32(p, sa_flags_to_record(sa->flags));
  kdev::put_u32(p + 4, sa->sa_id);
  uint64_t counters[8];
  read_counters(sa, counters);
  if (sa->xf.inbound) {
    for (int i = 0; i < 8; ++i) kdev::put_u64(p + 8 + 8 * i, counters[i]);
    kdev::put_u64(p + 72, sa->xf.bytes.load());
  } else {
    for (int i = 0; i < 6; ++i) kdev::put_u64(p + 8 + 8 * i, counters[i]);
    kdev::put_u64(p + 56, sa->xf.bytes.load());
    kdev::put_u32(p + 64, sa->pmtu.load());
  }
  post_app(*sa->owner, kAppDestroyed, p, sizeof p);
}

void post_ref_updated(SadbState& ss, uint64_t reported) {
  if (!ss.core) return;
  WrapCaller* const to = &ss.core->callers.sa_app;
  if (!wrap_caller_attached(to)) return;
  WrapMessage* m = wrap_message_alloc(8);
  if (!m) return;
  kdev::put_u64(wrap_message_payload(m), reported);
  wrap_call_daemon(to, kAppRefUpdated, m, true);
}

// Takes the SA out of every index and its record (the caller holds ss.mu exclusively); the caller drops the
// database's reference afterwards.
void unlink_locked(viz_sa* sa) {
  SadbState& ss = *sa->owner;
  ss.by_id.erase(sa->sa_id);
  if (sa->xf.inbound) {
    auto it = ss.in[sa->proto].find(sa->spi_wire);
    if (it != ss.in[sa->proto].end() && it->second == sa) ss.in[sa->proto].erase(it);
  } else {
    auto [lo, hi] = ss.out[sa->proto].equal_range(out_key(sa));
    for (auto it = lo; it != hi; ++it)
      if (it->second == sa) {
        ss.out[sa->proto].erase(it);
        break;
      }
  }
  sa->live.store(false);
  leave_pair(sa);
  if (sadb_ikeref* ref = sa->ikeref) {
    ref->sas.erase(std::remove(ref->sas.begin(), ref->sas.end(), sa), ref->sas.end());
    sa->ikeref = nullptr;
    if (ref->sas.empty()) {
      ss.refs.erase(ref->saref);
      delete ref;
    }
  }
}

template <typename F>
void kill_where(SadbState& ss, F&& pick, std::vector<viz_sa*>& out) {
  for (auto& [id, sa] : ss.by_id)
    if (pick(sa)) out.push_back(sa);
  for (viz_sa* sa : out) unlink_locked(sa);
}

// Drops the database's reference of an SA taken out of the indexes; the chains using it lose that half.
void retire(viz_sa* sa) {
  std::vector<sa_chain_use> uses;
  take_chain_uses(sa, uses);
  release_uses(uses);
  sadb_release(sa);
}

void release_all(std::vector<viz_sa*>& list) {
  for (viz_sa* sa : list) retire(sa);
}

uint32_t now_seconds() { return uptime_seconds(); }

}  // namespace

viz_sa* sadb_read_record(SadbState& ss, const uint8_t* record, size_t length) {
  if (!record || length < 2) return nullptr;
  wire::Reader r(record, length);
  const uint8_t proto_byte = u8(r);
  const uint8_t dir = u8(r);
  uint32_t proto;
  if (proto_byte == 51)
    proto = kProtoAh;
  else if (proto_byte == 50)
    proto = kProtoEsp;
  else if (proto_byte == 108)
    proto = kProtoIpcomp;
  else
    return nullptr;
  if (dir > 1) return nullptr;
  const bool inbound = dir == 0;
  const uint32_t window = proto == kProtoIpcomp ? 0 : le32(r);
  const uint32_t flags = sa_flags_from_record(le32(r));
  if ((flags & kSaDirMask) != dir) return nullptr;
  auto* sa = new (std::nothrow) viz_sa{};
  if (!sa) return nullptr;
  sa->owner = &ss;
  sa->flags = flags;
  sa->proto = proto;
  sa->sa_id = le32(r);
  sa->spi_wire = le32(r);
  sa->dpd_idle = le32(r);
  le64(r);  // the IKE SA reference of the record; the SA's own copy closes the shared part
  const uint32_t peer_addr = le32(r);
  const uint32_t local_addr = le32(r);
  const uint16_t peer_port = le16(r);
  const uint16_t local_port = le16(r);
  sa_set_peer(sa, peer_addr, peer_port);
  sa_set_local(sa, local_addr, local_port);
  le32(r);  // soft and hard lifetimes: the daemon's timers
  le32(r);
  const uint64_t soft_bytes = le64(r);
  const uint64_t hard_bytes = le64(r);
  sa->log = u8(r);
  const uint8_t has_name = u8(r);
  bool ok = r.ok() && sa->log <= 3 && has_name != 0;
  if (ok) {
    const uint32_t name_len = le32(r);
    const uint8_t* name = r.ok() && name_len <= kMaxName ? bytes(r, name_len) : nullptr;
    ok = name != nullptr || (r.ok() && name_len == 0);
    if (ok && name_len) sa->name.assign(reinterpret_cast<const char*>(name), name_len);
  }
  sa->saref = le64(r);
  if (ok && inbound) {
    u8(r);
    sa->icfg_addr = le32(r);
    sa->orig_src = le32(r);
    sa->orig_dst = le32(r);
    const uint8_t has_sel = u8(r);
    const uint32_t total = le32(r);
    const uint32_t first = le32(r);
    ok = r.ok() && has_sel != 0 && first <= total && total <= kMaxRanges && r.remaining() / 16 >= total;
    if (ok) {
      sa->sel_first = first;
      sa->selectors.resize(total);
      for (auto& range : sa->selectors) range = {le32(r), le32(r), le32(r), le32(r)};
    }
    if (ok && (flags & kSaInnerModeMask)) ok = sa->icfg_addr != 0 && (flags & kSaTunnelInner);
  } else if (ok) {
    sa->tos = u8(r);
    r.skip(13);
  }
  Blob b1, b2;
  if (ok && proto == kProtoAh) {
    sa->xf.icv_len = le16(r);
    ok = read_blob(r, b1);
  } else if (ok && proto == kProtoEsp) {
    sa->xf.block = le16(r);
    sa->xf.iv_len = le16(r);
    sa->xf.icv_len = le16(r);
    ok = read_blob(r, b1) && read_blob(r, b2);
  } else if (ok) {
    ok = read_blob(r, b1);
  }
  // The record must end exactly after its last field.
  ok = ok && r.ok() && r.empty();
  // Sequence numbers want a window of a power of two from 32 to 65536 inbound; without them, none.
  const bool seq = (flags & kSaSeqMask) != 0;
  if (ok && proto != kProtoIpcomp && inbound) ok = seq ? replay_size_ok(window) : window == 0;
  if (ok && (flags & kSaSeqMask) == kSaSeqMask) ok = false;
  if (!ok) {
    delete sa;
    return nullptr;
  }

  Taken t1, t2;
  const uint8_t* end = record + length;
  if (!take_blob(*ss.plugins, b1, end, t1) || !take_blob(*ss.plugins, b2, end, t2)) {
    undo_take(t1);
    undo_take(t2);
    delete sa;
    return nullptr;
  }
  xf_sa& x = sa->xf;
  x.proto = proto;
  x.inbound = inbound;
  x.flags = flags & ~kSaConcurrent;
  // Host order; IPcomp's CPI is the first two bytes on the wire.
  x.spi = proto == kProtoIpcomp ? bswap32(sa->spi_wire) >> 16 : bswap32(sa->spi_wire);
  x.soft_bytes = soft_bytes;
  x.hard_bytes = hard_bytes;
  if (proto == kProtoAh) {
    x.auth = t1.inst;
  } else if (proto == kProtoEsp) {
    x.cipher = t1.inst;
    x.auth = t2.inst;
  } else {
    x.comp = t1.inst;
  }
  if (inbound && seq && proto != kProtoIpcomp) {
    const uint32_t history = replay_history(window);
    sa->window_bits.assign(history / 32, 0);
    replay_init_remembering(&sa->window, window, history, sa->window_bits.data());
    x.window = &sa->window;
  }
  const bool settled = xf_init(&x) && (proto != kProtoEsp || (flags >> kSaArrangementShift) != 2 || x.auth);
  if (!settled) {
    x.cipher = x.auth = x.comp = nullptr;
    if (x.work) {
      kapi::pool_free(x.work);
      x.work = nullptr;
    }
    undo_take(t1);
    undo_take(t2);
    delete sa;
    return nullptr;
  }
  sa->flags = (flags & ~kSaConcurrent) | (x.flags & kSaConcurrent);
  x.flags = sa->flags;
  sa->handle1 = t1.inst && !t1.opened_here;
  sa->handle2 = t2.inst && !t2.opened_here;
  sa->inactive = inbound ? 1 : 0;
  sa->await_first_in = (flags & kSaAwaitFirstIn) ? 1 : 0;
  sa->refs = 1;
  return sa;
}

void sadb_free_entry(viz_sa* sa) {
  if (!sa) return;
  xf_release(&sa->xf);
  sa_queue_flush(&sa->work);
  delete sa;
}

namespace {

// An add that failed after the record was read: handles go back open, instances it opened itself close.
void refuse_entry(viz_sa* sa) {
  xf_sa& x = sa->xf;
  zpm_instance** first = x.proto == kProtoEsp ? &x.cipher : x.proto == kProtoAh ? &x.auth : &x.comp;
  if (*first && sa->handle1) {
    zpm_give_back(*first);
    *first = nullptr;
  }
  if (x.proto == kProtoEsp && x.auth && sa->handle2) {
    zpm_give_back(x.auth);
    x.auth = nullptr;
  }
  sadb_free_entry(sa);
}

}  // namespace

bool sadb_in_selectors_hold(const viz_sa* sa, const pkt_selector& sel) {
  if (sa->selectors.empty()) return true;
  auto in = [](const sa_range& r, uint32_t addr, uint32_t port) {
    return addr >= r.addr_lo && addr <= r.addr_hi && port >= r.port_lo && port <= r.port_hi;
  };
  std::shared_lock lock(sa->selector_mu);
  const size_t split = std::min<size_t>(sa->sel_first, sa->selectors.size());
  bool local = split == 0, remote = split == sa->selectors.size();
  for (size_t i = 0; i < sa->selectors.size(); ++i) {
    const sa_range& r = sa->selectors[i];
    if (i < split)
      local = local || in(r, sel.local_addr, sel.local_port) || in(r, sel.local_addr, sel.local_port & 0xFFFF);
    else
      remote = remote || in(r, sel.remote_addr, sel.remote_port) || in(r, sel.remote_addr, sel.remote_port & 0xFFFF);
  }
  return local && remote;
}

bool sadb_init(SadbState& ss) {
  ss.esp_udp_port = 0x9411;
  expiry_reset(ss);
  sadb_install_chain_ops(ss);
  return true;
}

void sadb_fini(SadbState& ss) {
  sadb_expiry_stop(ss);
  sadb_clear(ss);
}

bool sadb_add(viz_sa* sa) {
  if (!sa) return false;
  SadbState& ss = *sa->owner;
  {
    std::unique_lock lock(ss.mu);
    if (ss.by_id.count(sa->sa_id) || (sa->xf.inbound && ss.in[sa->proto].count(sa->spi_wire))) {
      lock.unlock();
      refuse_entry(sa);
      return false;
    }
    if (!give_own_group(sa)) {
      lock.unlock();
      refuse_entry(sa);
      return false;
    }
    sadb_ikeref* ref = nullptr;
    auto it = ss.refs.find(sa->saref);
    if (it != ss.refs.end()) {
      ref = it->second;
    } else {
      ref = new (std::nothrow) sadb_ikeref{};
      if (!ref) {
        leave_pair(sa);
        lock.unlock();
        refuse_entry(sa);
        return false;
      }
      ref->saref = ref->reported = sa->saref;
      ref->peer_addr = sa->peer_addr;
      ref->local_addr = sa->local_addr;
      ref->peer_port = sa->peer_port;
      ref->local_port = sa->local_port;
      ref->dpd_idle = sa->dpd_idle;
      ref->last_in = now_seconds();
      ss.refs.emplace(sa->saref, ref);
    }
    if (sa->flags & (kSaPeerFollows | kSaLocalFollows)) {
      // An SA that follows the record takes the endpoint the record holds now, not the one its add record was
      // built with: the peer may have moved behind its NAT since, and nothing would move this SA later. The
      // encapsulation kind stays the SA's own.
      std::lock_guard ep(ref->ep_mu);
      sa_set_peer(sa, ref->peer_addr, ref->peer_port);
      if (!sa->xf.inbound && (sa->flags & kSaLocalFollows)) sa_set_local(sa, ref->local_addr, ref->local_port);
    }
    ss.by_id.emplace(sa->sa_id, sa);
    if (sa->xf.inbound)
      ss.in[sa->proto].emplace(sa->spi_wire, sa);
    else
      ss.out[sa->proto].emplace(out_key(sa), sa);
    ref->sas.push_back(sa);
    sa->ikeref = ref;
    sa->pair->group->ikeref = ref;
    sa->encap_kind = (sa->flags & kSaEncapMask);
    if (ss.verbose) sa->log |= 0x80;
    sa->live = true;
  }
  return true;
}

void sadb_release(viz_sa* sa) {
  if (!sa) return;
  if (sa->refs.fetch_sub(1) != 1) return;
  // The last reference: the daemon hears of the SA's end with its final counters.
  post_destroyed(sa);
  sadb_free_entry(sa);
}

bool sadb_kill(SadbState& ss, uint32_t sa_id) {
  viz_sa* sa = nullptr;
  {
    std::unique_lock lock(ss.mu);
    auto it = ss.by_id.find(sa_id);
    if (it == ss.by_id.end()) return false;
    sa = it->second;
    unlink_locked(sa);
  }
  retire(sa);
  return true;
}

bool sadb_kill_in(SadbState& ss, uint32_t proto, uint32_t spi_wire, bool with_pair, uint32_t* out_spi) {
  if (proto > 2) return false;
  std::vector<viz_sa*> gone;
  uint32_t partner_spi = 0;
  {
    std::unique_lock lock(ss.mu);
    auto it = ss.in[proto].find(spi_wire);
    if (it == ss.in[proto].end()) return false;
    viz_sa* sa = it->second;
    viz_sa* partner = sa->pair ? sa->pair->out : nullptr;
    if (partner) partner_spi = partner->spi_wire;
    unlink_locked(sa);
    gone.push_back(sa);
    if (partner && with_pair) {
      unlink_locked(partner);
      gone.push_back(partner);
    }
  }
  if (out_spi) *out_spi = partner_spi;
  release_all(gone);
  return true;
}

bool sadb_kill_out(SadbState& ss, uint32_t proto, uint32_t spi_wire, uint32_t peer_addr, uint16_t peer_port,
                   bool with_pair, uint32_t* in_spi) {
  if (proto > 2) return false;
  std::vector<viz_sa*> gone;
  uint32_t partner_spi = 0;
  {
    std::unique_lock lock(ss.mu);
    auto [lo, hi] = ss.out[proto].equal_range(SadbOutKey{spi_wire, peer_addr, peer_port});
    for (auto it = lo; it != hi; ++it) gone.push_back(it->second);
    viz_sa* partner = gone.size() == 1 && gone[0]->pair ? gone[0]->pair->in : nullptr;
    if (partner) partner_spi = partner->spi_wire;
    for (viz_sa* sa : gone) unlink_locked(sa);
    if (partner && with_pair) {
      unlink_locked(partner);
      gone.push_back(partner);
    }
  }
  if (in_spi) *in_spi = partner_spi;
  release_all(gone);
  return true;
}

bool sadb_rename(SadbState& ss, uint64_t old_ref, uint64_t new_ref) {
  if (old_ref == new_ref) return false;
  bool post = false;
  uint64_t reported = 0;
  {
    std::unique_lock lock(ss.mu);
    auto it = ss.refs.find(old_ref);
    if (it == ss.refs.end()) return false;
    sadb_ikeref* a = it->second;
    ss.refs.erase(it);
    for (viz_sa* sa : a->sas) sa->saref = new_ref;
    reported = a->reported;
    post = reported == old_ref;
    auto jt = ss.refs.find(new_ref);
    if (jt == ss.refs.end()) {
      a->saref = new_ref;
      if (post) a->reported = new_ref;
      ss.refs.emplace(new_ref, a);
    } else {
      // Merge into the record that has the new reference: its endpoints hold for the SAs that follow it.
      sadb_ikeref* b = jt->second;
      for (viz_sa* sa : a->sas) {
        sa->ikeref = b;
        if (sa->pair) sa->pair->group->ikeref = b;
        if (sa->flags & (kSaPeerFollows | kSaLocalFollows)) {
          const uint32_t old_peer = sa->peer_addr, old_local = sa->local_addr;
          const bool out = !sa->xf.inbound;
          if (out) {
            rekey_out(sa, b->peer_addr, b->peer_port);
            // The selectors of its chains name the endpoints the packets carry.
            if (old_peer != b->peer_addr) move_chain_selectors(sa, kPeerHalf, old_peer, b->peer_addr);
          } else {
            sa_set_peer(sa, b->peer_addr, b->peer_port);
          }
          if (sa->flags & kSaLocalFollows) {
            sa_set_local(sa, b->local_addr, b->local_port);
            if (out && old_local != b->local_addr) move_chain_selectors(sa, kLocalHalf, old_local, b->local_addr);
          }
        }
        b->sas.push_back(sa);
      }
      delete a;
    }
  }
  if (post) post_ref_updated(ss, reported);
  return true;
}

bool sadb_delete_ref(SadbState& ss, uint64_t saref) {
  std::vector<viz_sa*> gone;
  {
    std::unique_lock lock(ss.mu);
    auto it = ss.refs.find(saref);
    if (it == ss.refs.end()) return false;
    gone = it->second->sas;
    for (viz_sa* sa : gone) unlink_locked(sa);
  }
  release_all(gone);
  return true;
}

bool sadb_has_ref(SadbState& ss, uint64_t saref) {
  std::shared_lock lock(ss.mu);
  return ss.refs.count(saref) != 0;
}

void sadb_clear(SadbState& ss) {
  std::vector<viz_sa*> gone;
  {
    std::unique_lock lock(ss.mu);
    kill_where(
        ss, [](viz_sa*) { return true; }, gone);
  }
  release_all(gone);
}

size_t sadb_count(SadbState& ss) {
  std::shared_lock lock(ss.mu);
  return ss.by_id.size();
}

void sadb_set_verbose(SadbState& ss, bool on) {
  std::unique_lock lock(ss.mu);
  ss.verbose = on;
  for (auto& entry : ss.by_id) {
    viz_sa* sa = entry.second;
    if (on)
      sa->log |= 0x80;
    else
      sa->log &= 0x7F;
  }
}

viz_sa* sadb_find_by_id(SadbState& ss, uint32_t sa_id) {
  std::shared_lock lock(ss.mu);
  auto it = ss.by_id.find(sa_id);
  if (it == ss.by_id.end()) return nullptr;
  it->second->refs.fetch_add(1);
  return it->second;
}

viz_sa* sadb_find_in(SadbState& ss, uint32_t proto, uint32_t spi_wire) {
  if (proto > 2) return nullptr;
  std::shared_lock lock(ss.mu);
  auto it = ss.in[proto].find(spi_wire);
  if (it == ss.in[proto].end()) return nullptr;
  it->second->refs.fetch_add(1);
  return it->second;
}

namespace {

int proto_index(uint8_t byte, uint32_t* out) {
  if (byte == 51)
    *out = kProtoAh;
  else if (byte == 50)
    *out = kProtoEsp;
  else if (byte == 108)
    *out = kProtoIpcomp;
  else
    return 0;
  return 1;
}

// The reply: `len` bytes from offset 4, when the room (the capacity + 8) holds them.
bool reply_fits(uint64_t total, uint32_t len) { return total >= 4 + uint64_t(len); }

}  // namespace

int viz_sa_method(void* ctx, WrapChannel*, uint8_t* buf, uint32_t method, uint64_t total) {
  SadbState& ss = *static_cast<SadbState*>(ctx);
  const uint32_t n = wrap_payload_length(buf);
  const uint8_t* p = buf + 12;
  if (total < 12 + uint64_t(n)) return 0;
  switch (method) {
    case 0: {  // add
      if (!reply_fits(total, 4)) return 0;
      viz_sa* sa = sadb_read_record(ss, p, n);
      if (!sa) return 0;
      const uint32_t flags = sa_flags_to_record(sa->flags);
      if (!sadb_add(sa)) return 0;
      kdev::put_u32(buf + 4, flags);
      kdev::put_u32(buf, 4);
      return 1;
    }
    case 1:
      return n == 4 && sadb_kill(ss, kdev::get_u32(p)) ? 1 : 0;
    case 2: {
      uint32_t proto = 0, out_spi = 0;
      if (n != 6 || !proto_index(p[4], &proto) || !reply_fits(total, 4)) return 0;
      if (!sadb_kill_in(ss, proto, kdev::get_u32(p), p[5] != 0, &out_spi)) return 0;
      kdev::put_u32(buf + 4, out_spi);
      kdev::put_u32(buf, out_spi ? 4 : 0);
      return 1;
    }
    case 3: {
      uint32_t proto = 0, in_spi = 0;
      if (n != 12 || !proto_index(p[10], &proto) || !reply_fits(total, 4)) return 0;
      uint16_t port;
      std::memcpy(&port, p + 8, 2);
      sadb_kill_out(ss, proto, kdev::get_u32(p), kdev::get_u32(p + 4), port, p[11] != 0, &in_spi);
      kdev::put_u32(buf + 4, in_spi);
      kdev::put_u32(buf, in_spi ? 4 : 0);
      return 1;
    }
    case 4:
      return n == 16 && sadb_rename(ss, kdev::get_u64(p), kdev::get_u64(p + 8)) ? 1 : 0;
    case 5:
      return n == 8 && sadb_delete_ref(ss, kdev::get_u64(p)) ? 1 : 0;
    case 6:
      if (n != 8 || !reply_fits(total, 1)) return 0;
      buf[4] = sadb_has_ref(ss, kdev::get_u64(p)) ? 1 : 0;
      kdev::put_u32(buf, 1);
      return 1;
    case 7: {
      if (n != 8) return 0;
      std::shared_lock lock(ss.mu);
      auto it = ss.refs.find(kdev::get_u64(p));
      if (it != ss.refs.end()) it->second->last_in = now_seconds();
      return 1;
    }
    case 10:
      if (n != 0) return 0;
      sadb_clear(ss);
      return 1;
    case 11: {
      uint32_t proto = 0;
      if (n != 11 || !proto_index(p[10], &proto)) return 0;
      uint16_t port;
      std::memcpy(&port, p + 8, 2);
      std::shared_lock lock(ss.mu);
      return ss.out[proto].count(SadbOutKey{kdev::get_u32(p), kdev::get_u32(p + 4), port}) ? 1 : 0;
    }
    case 12: {
      if (n != 2) return 0;
      uint16_t port;
      std::memcpy(&port, p, 2);
      ss.esp_udp_port = port;
      return 1;
    }
    case 13: {
      if (n != 8 || !reply_fits(total, 4)) return 0;
      uint32_t answer = 0xFFFFFFFF;
      {
        std::shared_lock lock(ss.mu);
        auto it = ss.refs.find(kdev::get_u64(p));
        const uint32_t now = now_seconds();
        if (it != ss.refs.end()) {
          const uint32_t last = it->second->last_in;
          if (last != 0 && last <= now) answer = now - last;
        }
      }
      kdev::put_u32(buf + 4, answer);
      kdev::put_u32(buf, 4);
      return 1;
    }
    case 8:
      return n == 22 && sadb_update_encap(ss, kdev::get_u64(p), p + 8) ? 1 : 0;
    case 9: {
      if (n != 12 || !reply_fits(total, 4)) return 0;
      uint16_t lport, pport;
      std::memcpy(&lport, p + 8, 2);
      std::memcpy(&pport, p + 10, 2);
      kdev::put_u32(buf + 4, sadb_esp_udp_traffic_age(ss, kdev::get_u32(p), lport, kdev::get_u32(p + 4), pport));
      kdev::put_u32(buf, 4);
      return 1;
    }
    case 14: {
      if (n != 4 || !reply_fits(total, 1)) return 0;
      const int grant = sadb_check_may_rekey(ss, kdev::get_u32(p));
      if (grant < 0) return 0;
      buf[4] = uint8_t(grant);
      kdev::put_u32(buf, 1);
      return 1;
    }
    default:
      return 0;
  }
}

int sa_stat_method(void* ctx, WrapChannel*, uint8_t* buf, uint32_t method, uint64_t total) {
  if (wrap_payload_length(buf) != 4) return 0;
  const uint32_t capacity = kdev::get_u32(buf + 8);
  const uint32_t len = method == 0 ? 80 : 64;
  if (method > 1 || capacity != len - 8 || !reply_fits(total, len)) return 0;
  viz_sa* sa = sadb_find_by_id(*static_cast<SadbState*>(ctx), kdev::get_u32(buf + 12));
  if (!sa) return 0;
  if (sa->xf.inbound != (method == 0)) {
    sadb_release(sa);
    return 0;
  }
  uint8_t* out = buf + 4;
  std::memset(out, 0, len);
  uint64_t counters[8];
  read_counters(sa, counters);
  if (method == 0) {
    for (int i = 0; i < 8; ++i) kdev::put_u64(out + 8 * i, counters[i]);
    kdev::put_u64(out + 64, sa->xf.bytes.load());
    kdev::put_u32(out + 72, sa->refs.load() - 1);
  } else {
    for (int i = 0; i < 6; ++i) kdev::put_u64(out + 8 * i, counters[i]);
    kdev::put_u64(out + 48, sa->xf.bytes.load());
    kdev::put_u32(out + 56, sa->pmtu.load());
    kdev::put_u32(out + 60, sa->refs.load() - 1);
  }
  kdev::put_u32(buf, len);
  sadb_release(sa);
  return 1;
}

}  // namespace sievedrv_mod
