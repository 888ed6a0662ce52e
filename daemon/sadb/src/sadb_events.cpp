// The engine's SA events, the bundles' lifetime timers, the delayed inbound kills and the clearing of the SA
// database.
#include <sadb/filtdb_text.h>
#include <sadb/sadb_events.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <ike/engine_requests.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <logsink/network_limit.h>
#include <optstore/listener.h>

#include "sadb_log.h"

namespace {

using Entries = std::vector<lpsadb_sa_entry>;

// Turns expiry reports from the packet engine and from per-bundle timers into rekeys and deletes.
// A soft expiry asks the IKE engine for a new SA, at most once per bundle while its soft marker is
// set; a hard one offers the delete to the IKE engine and kills SAs locally where that is refused.
// The handlers copy what they need under the SA table lock and release it before calling the IKE
// engine or killing SAs. A separate queue, sorted by due time and with its own mutex, holds kills
// that are to happen later.
uint32_t& soft_marker(lpsadb_bundle& b) { return b.soft_state; }

// Moves the marker from 0 to the reason and returns true to the one caller that managed it. An
// engine report and the bundle's own timer can arrive together, and only the winner may ask for a
// rekey. The exchange is atomic because callers hold the table lock shared or not at all.
bool set_soft_marker(lpsadb_bundle& b, uint32_t reason) {
  uint32_t expected = 0;
  return std::atomic_ref<uint32_t>(soft_marker(b)).compare_exchange_strong(expected, reason);
}

bool soft_marked(lpsadb_bundle& b) { return std::atomic_ref<uint32_t>(soft_marker(b)).load() != 0; }

bool rekeyed(const lpsadb_sa_pair* p) { return p->rekeyed_to_spi != 0; }

// The SPIs a rekey names: AH and ESP unless rekeyed already, the IPcomp CPI as it is.
void rekey_spis(const lpsadb_bundle& b, uint32_t (&spis)[3]) {
  // The slots are AH, ESP and IPcomp in that order, as in the other SPI arrays here. A 0 means
  // there is nothing to rekey in that slot.
  spis[0] = b.ah && !rekeyed(b.ah) ? b.ah->in.spi : 0;
  spis[1] = b.esp && !rekeyed(b.esp) ? b.esp->in.spi : 0;
  spis[2] = b.ipcomp ? b.ipcomp->in.spi : 0;
}

void append_rekey_spis(std::string& text, const lpsadb_bundle& b) {
  const std::pair<const char*, const lpsadb_sa_pair*> parts[] = {
      {", AH spi-in: ", b.ah}, {", Esp spi-in: ", b.esp}, {", IPcomp spi-in: ", b.ipcomp}};
  for (const auto& [label, p] : parts) {
    if (!p) continue;
    text += label;
    text += lpsadb_hex(&p->in.spi, 4);
    // Unlike rekey_spis, the log text still names a pair that was rekeyed already, with this mark
    // to tell why its SPI is not in the request.
    if (rekeyed(p)) text += "(rekeyed)";
  }
}

// A self-contained copy of what the rekey call needs. It is filled under the shared lock and used
// after its release, so it must not hold pointers into the bundle.
struct RekeyRequest {
  uint64_t saref = 0;
  IkeSelectorPair selectors{};
  IkeBundleKey key{};
  uint32_t rule = 0;
  uint32_t spis[3] = {0, 0, 0};
};

void copy_rekey_data(const lpsadb_bundle& b, RekeyRequest& r) {
  r.selectors = b.selectors;
  // The filter is copied as raw bytes, so a change in the size of either side has to stop the
  // build rather than cut the key short or read past the filter.
  static_assert(sizeof r.key.bytes == sizeof b.filter);
  std::memcpy(r.key.bytes, &b.filter, sizeof r.key.bytes);
  r.rule = b.ipsec_rule;
}

void log409(const std::string& text, const idref* owner) {
  LpsadbLogMessage m(409);
  if (owner) lp_log_set_idref(m, *owner);
  m.text(text);
}

std::string entry_bytes(const Entries& list) {
  // Builds the 8-byte layout lpsadb_print_sa_lists reads: SPI in bytes 0 to 3, protocol in byte 4,
  // the rest zero.
  std::string bytes(list.size() * 8, '\0');
  for (size_t i = 0; i < list.size(); ++i) {
    std::memcpy(&bytes[8 * i], &list[i].spi, 4);
    bytes[8 * i + 4] = char(list[i].protocol);
  }
  return bytes;
}

void log_event(const char* name, uint64_t saref, const Entries& in, const Entries& out) {
  if (!lpsadb_verbose()) return;
  std::string text = std::string(name) + " isar: " + lpsadb_hex(&saref, 8);
  const std::string a = entry_bytes(in), b = entry_bytes(out);
  lpsadb_print_sa_lists(text, reinterpret_cast<const uint8_t*>(a.data()), uint32_t(in.size()),
                        reinterpret_cast<const uint8_t*>(b.data()), uint32_t(out.size()));
  log409(text, nullptr);
}

void soft_expired(uint64_t saref, const Entries& in, uint32_t in_sa_id, uint32_t reason) {
  const idref owner = lpsadb_saref_owner(saref);
  if (in.empty()) {
    // Nothing names the bundle: an empty report asks for nothing.
    log409("LPSADB_sa_soft_expired no inbound SA isar: " + lpsadb_hex(&saref, 8), &owner);
    return;
  }
  RekeyRequest r;
  r.saref = saref;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    // The first inbound entry is enough to find the bundle; the other entries are not looked up.
    lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(in[0].protocol, in[0].spi);
    if (!p || !p->bundle) {
      if (lpsadb_verbose())
        log409("LPSADB_sa_soft_expired SA not found isar: " + lpsadb_hex(&saref, 8) +
                   " in_sa_id: " + std::to_string(in_sa_id) + ", spi-in: " + lpsadb_hex(&in[0].spi, 4) +
                   ", proto: " + std::to_string(in[0].protocol),
               &owner);
      return;
    }
    lpsadb_bundle& b = *p->bundle;
    // A marker that is already set means a rekey was asked for before, so repeated reports for the
    // same bundle end here without a log line or a second request.
    if (!set_soft_marker(b, reason)) return;
    rekey_spis(b, r.spis);
    if (lpsadb_verbose()) {
      std::string text =
          "LPSADB_sa_soft_expired (#" + std::to_string(b.id) + ")" + ", reason: " + lpsadb_delete_reason_name(reason);
      append_rekey_spis(text, b);
      log409(text, &owner);
    }
    // IPcomp alone does not justify a rekey: without an AH or ESP pair still to be replaced the
    // request is dropped. The marker stays set all the same.
    if (r.spis[0] == 0 && r.spis[1] == 0) return;
    // Last step under the lock; the request itself goes out after the guard's scope has ended.
    copy_rekey_data(b, r);
  }
  (void)ike_rekey_ipsec_sa(r.saref, r.selectors, r.key, r.rule, r.spis, reason);  // refused: nothing to rekey
}

void hard_expired(uint64_t saref, const Entries& in, uint32_t reason) {
  if (in.empty()) return;
  // Protocols missing from the report keep SPI 0. Should the list name a protocol twice, the later
  // entry wins.
  uint32_t spis[3] = {0, 0, 0};
  for (const auto& e : in) {
    if (e.protocol == LPSADB_PROTO_AH) spis[0] = e.spi;
    if (e.protocol == LPSADB_PROTO_ESP) spis[1] = e.spi;
    if (e.protocol == LPSADB_PROTO_IPCOMP) spis[2] = e.spi;
  }
  if (IkeRequestsInterface* ike = ike_engine_requests())
    if (ike->deleteIPsecBundle(saref, spis, reason)) return;
  const idref owner = lpsadb_saref_owner(saref);
  std::vector<uint32_t> kill;
  {
    // Exclusive: the delete reasons are written here.
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    for (const auto& e : in) {
      lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(e.protocol, e.spi);
      // The pair may have gone since the engine sent its report; the remaining entries are still
      // handled.
      if (!p) continue;
      if (p->bundle) p->bundle->delete_reason = reason;
      lpsadb_collect_live_sas(p, false, kill);
    }
  }
  // Only indexes leave the locked section, and the kills run after the exclusive lock is released.
  for (uint32_t index : kill)
    lpsadb_sa_kill(index, lpsadb_index_direction(index) ? "LPSADB_sa_hard_expired out" : "LPSADB_sa_hard_expired in",
                   &owner);
}

void soft_lifetime_expired_timer(lpsadb_bundle& b) {
  // A cheap early exit when an engine report has already started the rekey. It decides nothing for
  // good, since the marker can still change until the exchange below.
  if (soft_marked(b)) return;
  const lpsadb_sa_pair* first = b.ah ? b.ah : b.esp ? b.esp : b.ipcomp;
  // One SA stands for the bundle: AH if present, then ESP, then IPcomp. A refusal returns before
  // the marker is set, so a later soft expiry report from the engine can still start the rekey.
  if (!first || !kernel_link::kcall_viz_sadb_check_may_rekey(first->in.sa_index)) return;
  // Repeats the test of the marker atomically, because an engine report may have set it since the
  // first check.
  if (!set_soft_marker(b, LPSADB_DEL_TIME_EXPIRED)) return;
  RekeyRequest r;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    // A bundle without an owner has no saref to rekey under.
    if (!b.owner) return;
    r.saref = b.owner->saref;
    rekey_spis(b, r.spis);
    if (lpsadb_verbose()) {
      const idref owner = lpsadb_saref_owner(r.saref);
      std::string text = "LPSADB_sa_soft_lifetime_expired_timer_ (#" + std::to_string(b.id) + ")";
      append_rekey_spis(text, b);
      log409(text, &owner);
    }
    if (r.spis[0] == 0 && r.spis[1] == 0) return;
    copy_rekey_data(b, r);
  }
  (void)ike_rekey_ipsec_sa(r.saref, r.selectors, r.key, r.rule, r.spis,
                           LPSADB_DEL_TIME_EXPIRED);  // refused: nothing to rekey
}

void hard_lifetime_expired_timer(lpsadb_bundle& b) {
  uint64_t saref;
  // The IPcomp slot stays 0 in this path; only AH and ESP are named to the IKE engine.
  uint32_t spis[3] = {0, 0, 0};
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    if (!b.owner) return;
    saref = b.owner->saref;
    if (b.ah) spis[0] = b.ah->in.spi;
    if (b.esp) spis[1] = b.esp->in.spi;
  }
  const idref owner = lpsadb_saref_owner(saref);
  if (lpsadb_verbose()) {
    std::string text = "LPSADB_sa_hard_lifetime_expired_timer_ (#" + std::to_string(b.id) + ")";
    if (spis[0]) text += ", AH spi-in: " + lpsadb_hex(&spis[0], 4);
    if (spis[1]) text += ", ESP spi-in: " + lpsadb_hex(&spis[1], 4);
    log409(text, &owner);
  }
  IkeRequestsInterface* ike = ike_engine_requests();
  // Called with no table lock held. The result decides below whether the inbound SAs may outlive
  // this call.
  const bool peer_told = ike != nullptr && ike->deleteIPsecBundle(saref, spis, LPSADB_DEL_TIME_EXPIRED);
  std::vector<uint32_t> kill;
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // The lock was released during the call to the IKE engine, so the owner has to be checked
    // again before the bundle is changed.
    if (!b.owner) return;
    b.delete_reason = LPSADB_DEL_TIME_EXPIRED;
    if (peer_told) {
      // Past its hard lifetime an SA protects nothing more, however long the Delete exchange waits for the peer
      // (an unreachable one holds it for the whole exchange time-out): the outbound SAs go now, and the flow's
      // packets meet their filter as without a bundle (a new one is asked for, or they are dropped). The inbound
      // ones stay for what the peer still sends until the exchange ends.
      // Marked dead, so that the IKE engine's status queries and deletes see them gone before the packet engine
      // reports their removal.
      lpsadb_collect_live_out_sa(b.ah, true, kill);
      lpsadb_collect_live_out_sa(b.esp, true, kill);
    } else {
      // No Delete exchange is under way for this bundle, so there is no reason to keep the inbound
      // SAs: both directions go at once.
      lpsadb_collect_live_sas(b.ah, false, kill);
      lpsadb_collect_live_sas(b.esp, false, kill);
    }
  }
  for (uint32_t index : kill) lpsadb_sa_kill(index, "LPSADB_sa_hard_lifetime_expired_timer_", &owner);
}

lpsadb_bundle* bundle_of_shot(em_timeshot_t* shot) {
  // The record is the first member of the bundle's timer.
  return reinterpret_cast<lpsadb_bundle_timer*>(shot)->bundle;
}

// ---- Delayed kills ----

struct lpsadb_task {
  // Only the pointer is kept, so the string must live until the task has run or been dropped. A
  // string literal does; a temporary buffer does not.
  const char* name;
  // Wall-clock seconds as std::time gives them, not a remaining delay.
  int64_t due;
  uint32_t sa_index;
  idref owner;
};

struct lpsadb_task_queue {
  std::mutex lock;
  // Sorted by due time, earliest first. process_tasks relies on this when it stops at the first
  // task that is not due and when it takes the next timer from the front.
  std::vector<lpsadb_task> tasks;
};

lpsadb_task_queue& task_queue() {
  static lpsadb_task_queue queue;
  return queue;
}

__attribute__((format(printf, 1, 2))) std::string format256(const char* format, ...) {
  // Longer text is cut to 255 characters plus the terminator, which is acceptable as the result
  // only serves as a kill's log name.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void process_tasks(em_call_t* call) {
  auto& q = task_queue();
  (void)call;
  // Held during the kills as well. The mutex is not recursive, so nothing called from the loop may
  // come back to this queue on the same thread.
  std::lock_guard lock(q.lock);
  const int64_t now = int64_t(std::time(nullptr));
  size_t done = 0;
  // With due times 100, 100 and 105 at time 100, the first two are killed and the loop stops at
  // the third, which gets a timer of 5 seconds.
  while (done < q.tasks.size() && q.tasks[done].due <= now) {
    const lpsadb_task& t = q.tasks[done];
    lpsadb_sa_kill(t.sa_index, format256("process_tasks: %s", t.name).c_str(), &t.owner);
    ++done;
  }
  // Erased in one go after the loop, as removing tasks inside it would shift the vector under the
  // index and the reference t.
  q.tasks.erase(q.tasks.begin(), q.tasks.begin() + ptrdiff_t(done));
  if (!q.tasks.empty()) {
    const int64_t wait = std::max<int64_t>(0, q.tasks.front().due - now);
    // The timer fires once, so it has to be set again for as long as tasks remain. If it fires
    // before the front task is due, nothing is killed and the remaining wait is set.
    EM_SetTimer(EM_TIMER_ONCE, uint64_t(wait), process_tasks, reinterpret_cast<uintptr_t>(&q));
  }
}

}  // namespace

void LPSADB_sa_soft_lifetime_expired(uint64_t saref, const Entries& in, const Entries& out, uint32_t in_sa_id) {
  // Logs both lists in verbose mode, while the handler works from the inbound list alone. The
  // other soft and hard reports follow the same pattern and differ in name and reason.
  log_event("LPSADB_sa_soft_lifetime_expired", saref, in, out);
  soft_expired(saref, in, in_sa_id, LPSADB_DEL_TIME_EXPIRED);
}

void LPSADB_sa_soft_trf_expired(uint64_t saref, const Entries& in, const Entries& out, uint32_t in_sa_id) {
  log_event("LPSADB_sa_soft_trf_expired", saref, in, out);
  soft_expired(saref, in, in_sa_id, LPSADB_DEL_TRAFFIC_EXCEEDED);
}

void LPSADB_sa_soft_seq_number_overflow(uint64_t saref, const Entries& in, const Entries& out, uint32_t in_sa_id) {
  log_event("LPSADB_sa_soft_seq_number_overflow", saref, in, out);
  soft_expired(saref, in, in_sa_id, LPSADB_DEL_SN_OVERFLOW);
}

void LPSADB_sa_hard_lifetime_expired(uint64_t saref, const Entries& in, const Entries& out) {
  log_event("LPSADB_sa_hard_lifetime_expired", saref, in, out);
  hard_expired(saref, in, LPSADB_DEL_TIME_EXPIRED);
}

void LPSADB_sa_hard_trf_expired(uint64_t saref, const Entries& in, const Entries& out) {
  log_event("LPSADB_sa_hard_trf_expired", saref, in, out);
  hard_expired(saref, in, LPSADB_DEL_TRAFFIC_EXCEEDED);
}

void LPSADB_sa_seq_overflow(uint64_t saref, const Entries& in, const Entries& out) {
  log_event("LPSADB_sa_seq_overflow", saref, in, out);
  hard_expired(saref, in, LPSADB_DEL_SN_OVERFLOW);
}

void LPSADB_sa_start_dpd(uint64_t saref) {
  IkeRequestsInterface* ike = ike_engine_requests();
  if (!ike) return;
  if (lpsadb_verbose()) log409("LPSADB_sa_start_dpd isar: " + lpsadb_hex(&saref, 8), nullptr);
  // When the IKE engine accepts, the SAs stay as they are. When it declines, the whole group of
  // this saref is deleted with the DPD reason.
  if (ike->delayLivenessCheck(saref)) return;
  idref owner = lpsadb_saref_owner(saref);
  sadbDeleteSaGroup(saref, LPSADB_DEL_DPD, &owner);
}

void LPSADB_sa_esp_udp_peer_changed(uint64_t saref, uint32_t address, uint16_t port) {
  IkeEndpointRecord peer{};
  // Address and port arrive in network byte order; the owner table and the IKE engine get them in
  // host order. Protocol 17 is UDP.
  peer.address = ntohl(address);
  peer.port = ntohs(port);
  peer.protocol = 17;
  if (lpsadb_verbose()) {
    std::string text = "LPSADB_sa_esp_udp_peer_changed isar: " + lpsadb_hex(&saref, 8) + ", remote: ";
    lpsadb_append_endpoint(text, peer);
    log409(text, nullptr);
  }
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    auto& owners = lpsadb_tables().owners;
    auto it = owners.find(saref);
    // An unknown saref changes nothing in the table, yet the IKE engine is still told below, after
    // the lock is released.
    if (it != owners.end()) it->second->remote = {peer.address, peer.port, 17};
  }
  ike_update_remote_ip_port(saref, peer);
}

void lpsadb_on_invalid_spi(uint32_t peer_address, uint16_t peer_port, uint32_t local_address, uint16_t local_port,
                           uint8_t protocol, uint32_t spi) {
  IkeEndpointRecord peer{ntohl(peer_address), ntohs(peer_port), 17, 0};
  IkeEndpointRecord local{ntohl(local_address), ntohs(local_port), 17, 0};
  // Looked up before the log limit is applied, since the answer also decides whether the peer is
  // notified, and that must not depend on whether a record is written.
  const bool ours = lpsadb_spi_in_use(protocol, spi);
  // Anyone who can send a packet here causes these: a few are written, the rest counted and summed up.
  if (elog::network::admit(elog::network::record_kind_t::unknown_spi)) {
    std::string text = "SPI: " + lpsadb_hex(&spi, 4) + ", proto: " + std::to_string(protocol) + ", peer: ";
    lpsadb_append_endpoint(text, peer);
    text += ", local: ";
    lpsadb_append_endpoint(text, local);
    if (ours) text += ", spi found";
    LpsadbLogMessage m(411);
    m.text(text);
  }
  // The SPI does exist here, so telling the peer it is invalid would be false.
  if (ours) return;
  if (IkeRequestsInterface* ike = ike_engine_requests()) {
    // The same numbering as the SPI slots: 0 for AH, 1 for ESP, 2 for IPcomp. A protocol that is
    // none of these also gives 0.
    const uint32_t kind = protocol == LPSADB_PROTO_ESP ? 1 : protocol == LPSADB_PROTO_IPCOMP ? 2 : 0;
    ike->notifyPeer(IKE_NOTIFY_INVALID_SPI, peer, local, kind, spi);
  }
}

void lpsadb_fill_sa_bindings(kernel_link::KcallBindings& b) {
  using kernel_link::SaEntry;
  // Captures nothing and is copied into the handlers below, which run after this function has
  // returned. The protocol is narrowed to its low byte.
  auto convert = [](const std::vector<SaEntry>& list) {
    Entries out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back({e.spi, uint8_t(e.protocol & 0xFF)});
    return out;
  };
  b.sa_start_dpd = LPSADB_sa_start_dpd;
  // ESP packets of TCP-encapsulated SAs go out over their IKE SA's connection.
  b.ike_send_raw = [](uint64_t ref, const uint8_t* packet, size_t length) {
    IkeRequestsInterface* ike = ike_engine_requests();
    // The length parameter has 16 bits. A longer packet is dropped, because the cast would
    // otherwise send a fragment: 65537 would become 1.
    if (ike != nullptr && length <= 0xFFFF) ike->sendRawViaSa(ref, packet, static_cast<uint16_t>(length));
  };
  b.sa_esp_udp_peer_changed = LPSADB_sa_esp_udp_peer_changed;
  b.sa_ref_updated = [](uint64_t) {};
  b.soft_expired = [convert](kernel_link::SoftExpiry kind, uint64_t ref, const std::vector<SaEntry>& in,
                             const std::vector<SaEntry>& out, const kernel_link::SelectorBlock&, uint32_t index) {
    const Entries i = convert(in), o = convert(out);
    switch (kind) {
      case kernel_link::SoftExpiry::lifetime:
        LPSADB_sa_soft_lifetime_expired(ref, i, o, index);
        break;
      case kernel_link::SoftExpiry::traffic:
        LPSADB_sa_soft_trf_expired(ref, i, o, index);
        break;
      case kernel_link::SoftExpiry::sequence:
        LPSADB_sa_soft_seq_number_overflow(ref, i, o, index);
        break;
    }
  };
  b.hard_expired = [convert](kernel_link::HardExpiry kind, uint64_t ref, uint32_t, uint16_t,
                             const std::vector<SaEntry>& in, const std::vector<SaEntry>& out) {
    const Entries i = convert(in), o = convert(out);
    switch (kind) {
      case kernel_link::HardExpiry::lifetime:
        LPSADB_sa_hard_lifetime_expired(ref, i, o);
        break;
      case kernel_link::HardExpiry::traffic:
        LPSADB_sa_hard_trf_expired(ref, i, o);
        break;
      case kernel_link::HardExpiry::sequence:
        LPSADB_sa_seq_overflow(ref, i, o);
        break;
    }
  };
  b.sa_destroyed = lp_sadb_delete_sa_pair;
  b.invalid_spi = lpsadb_on_invalid_spi;
}

void lpsadb_start_lifetime_timer(lpsadb_bundle* b) {
  // A hard lifetime of 0 means the bundle does not expire by time, so neither the soft nor the
  // hard timer is started.
  if (!b || !b->hard_lifetime) return;
  EM_AddTimeShot(&b->lifetime_timer.shot, b->soft_lifetime, lpsadb_soft_lifetime_timer_cb);
}

uint32_t lpsadb_soft_lifetime_timer_cb(em_timeshot_t* shot) {
  lpsadb_bundle* b = bundle_of_shot(shot);
  soft_lifetime_expired_timer(*b);
  // One timer serves both stages: the callback is exchanged here and the return value sets the
  // next delay. With a soft lifetime of 3000 and a hard one of 3600, the hard stage follows 600
  // seconds later. This happens even when the soft stage asked for no rekey.
  shot->callback = lpsadb_hard_lifetime_timer_cb;
  // The event manager takes 0 as "no further shot": a hard lifetime not above the soft one expires a second on.
  return b->hard_lifetime > b->soft_lifetime ? b->hard_lifetime - b->soft_lifetime : 1;
}

uint32_t lpsadb_hard_lifetime_timer_cb(em_timeshot_t* shot) {
  hard_lifetime_expired_timer(*bundle_of_shot(shot));
  return 0;
}

void process_task_by_idx(uint32_t sa_index, uint32_t paired_index, const char* name, const idref& owner) {
  const int64_t delay = ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.get();
  // A delay of zero or less turns the queue off: the SA is killed at once, and the paired index is
  // not looked at.
  if (delay <= 0) {
    lpsadb_sa_kill(sa_index, name, &owner);
    return;
  }
  auto& q = task_queue();
  std::lock_guard lock(q.lock);
  // If the paired SA is still waiting, it is killed now and its place goes to the new one, so that
  // a pair does not have two kills pending. A paired index of 0 means there is none.
  if (paired_index) {
    auto it =
        std::find_if(q.tasks.begin(), q.tasks.end(), [&](const lpsadb_task& t) { return t.sa_index == paired_index; });
    if (it != q.tasks.end()) {
      // The message is built before the erase because it reads the name of the queued task.
      lpsadb_sa_kill(it->sa_index, format256("process_task_by_idx: %s(%s), idx %u", name, it->name, sa_index).c_str(),
                     &owner);
      q.tasks.erase(it);
    }
  }
  const lpsadb_task task{name, int64_t(std::time(nullptr)) + delay, sa_index, owner};
  // Inserts behind tasks with the same due time, so they run in the order they came: a new 105
  // among 100, 105 and 110 lands just before 110.
  auto at = std::upper_bound(q.tasks.begin(), q.tasks.end(), task.due,
                             [](int64_t due, const lpsadb_task& t) { return due < t.due; });
  q.tasks.insert(at, task);
  // The timer is set here only for a task that is alone in the queue. For the tasks that remain
  // after a run, process_tasks sets it again.
  if (q.tasks.size() == 1) EM_SetTimer(EM_TIMER_ONCE, uint64_t(delay), process_tasks, reinterpret_cast<uintptr_t>(&q));
}

size_t lpsadb_queued_tasks() {
  auto& q = task_queue();
  std::lock_guard lock(q.lock);
  return q.tasks.size();
}

void lpsadb_clear() {
  // Removed before the queue is emptied, so that no run is left scheduled for tasks that are about
  // to vanish.
  EM_DelTimer(process_tasks);
  {
    auto& q = task_queue();
    std::lock_guard lock(q.lock);
    if (lpsadb_verbose()) {
      LpsadbLogMessage m(410, -1);
      m.text("clear_tasks size: ");
      m.u64(q.tasks.size());
    }
    // Waiting tasks are dropped without a kill of their own, as the engine's SA database is
    // cleared as a whole below. The queue lock is released before the table lock is taken, so the
    // two are not nested here.
    q.tasks.clear();
  }
  lpsadb_exclusive_guard guard;
  lpsadb_lock_exclusive(guard);
  // Marking and clearing happen under one exclusive lock, so no reader of the tables gets in
  // between and sees SAs as live that the engine has already lost.
  lpsadb_mark_all_dead();
  kernel_link::kcall_viz_sadb_clear();
}

void sadbDeleteSaGroup(uint64_t saref, uint32_t reason, void* log_context) {
  // The untyped pointer must be an idref or null; any other type would be misread here.
  const idref* owner = static_cast<const idref*>(log_context);
  std::vector<uint32_t> indexes;
  bool found;
  {
    // Exclusive: the collection marks the SAs dead and sets the delete reasons.
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    found = lpsadb_collect_saref_pairs(saref, reason, indexes);
  }
  if (lpsadb_verbose()) {
    std::string text =
        "sadbDeleteSaGroup saref: " + lpsadb_hex(&saref, 8) + ", reason: " + lpsadb_delete_reason_name(reason);
    if (found) text += ", found, todel count: " + std::to_string(indexes.size());
    log409(text, owner);
  }
  // The SAs are already marked dead at this point, so others see them as gone even before these
  // kills reach the engine.
  for (uint32_t index : indexes) lpsadb_sa_kill(index, "sadbDeleteSaGroup", owner);
}

bool lp_delete_ipsec_sa_group(uint32_t bundle_id, uint32_t mode, const char* reason) {
  // Mode 0 asks the IKE engine nothing: every SA is killed here, so the peer gets no Delete payload.
  bool taken[3] = {false, false, false};
  if (mode != 0) {
    uint64_t saref = 0;
    uint32_t spis[3] = {};
    {
      lpsadb_shared_guard guard;
      lpsadb_lock_shared(guard);
      const lpsadb_bundle* b = lpsadb_find_bundle(bundle_id);
      // An unknown bundle id ends here with false before the IKE engine has been asked for
      // anything.
      if (!b) return false;
      if (const lpsadb_owner* o = lpsadb_bundle_owner(b)) saref = o->saref;
      if (b->ah) spis[0] = b->ah->in.spi;
      if (b->esp) spis[1] = b->esp->in.spi;
      // The IPcomp pair counts only if it points back to this bundle; one that belongs to another
      // bundle must not be deleted along with it.
      if (b->ipcomp && b->ipcomp->bundle == b) spis[2] = b->ipcomp->in.spi;
    }
    IkeRequestsInterface* ike = ike_engine_requests();
    // Each SA is offered to the IKE engine separately, with no lock held. It may take one and
    // refuse another, which is why the answers are kept per kind.
    for (uint32_t kind = 0; kind < 3; ++kind)
      if (spis[kind] != 0) taken[kind] = ike && ike->deleteIPsecSa(saref, kind, spis[kind], mode);
  }
  std::vector<uint32_t> kill;
  {
    // Exclusive: the SAs are marked dead here.
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // Looked up again by id: the lock was released during the calls above, and the earlier pointer
    // may no longer be valid.
    lpsadb_bundle* b = lpsadb_find_bundle(bundle_id);
    if (!b) return taken[0] && taken[1] && taken[2];
    // What the IKE engine took is left to it, and only the rest is killed here. If it took ESP but
    // refused AH, just the AH SAs are collected.
    if (!taken[0]) lpsadb_collect_live_sas(b->ah, true, kill);
    if (!taken[1]) lpsadb_collect_live_sas(b->esp, true, kill);
  }
  for (uint32_t index : kill) lpsadb_sa_kill(index, reason, nullptr);
  return true;
}
