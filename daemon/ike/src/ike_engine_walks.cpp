// Walks over many IKE SAs: clearing, pausing and resuming, successor choice and the peer-wide checks.
#include <ike/bindings.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa_requests.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

inline constexpr uint32_t REASON_CLEARING = 0x001A0000;
inline constexpr uint32_t REASON_CONFIG_CHANGED = 0x001E0000;
inline constexpr uint32_t REASON_INITIAL_CONTACT = 66;
inline constexpr uint32_t IKE_MSG_CLEARING_STARTED = 35;
inline constexpr uint8_t kStateWaitTcp = 0x10;

// Deletions and negotiations end by their exchanges' time-outs: a wait for them that outlasts two of those is given
// up, so that an SA that never finishes holds no caller.
std::chrono::steady_clock::time_point exchanges_deadline() {
  const uint64_t timeout = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
  return std::chrono::steady_clock::now() + std::chrono::seconds(2 * timeout + 2);
}

bool serves(IkeEngine& engine, const IkeEndpoint& local) { return !engine.servesLocal || engine.servesLocal(local); }

enum class ClearAction { None, Delete, Dying };

ClearAction change_config(IkeSa* sa, uint32_t ike2_status) {
  return sa->majorVersion() == 2 && ike2_status == 0 ? ClearAction::Delete : ClearAction::None;
}

ClearAction change_ports(IkeEngine& engine, IkeSa* sa, uint32_t ike2_status) {
  IkeEndpoint local;
  {
    std::shared_lock<IkeSa> guard(*sa);
    local = sa->localEndpoint();
  }
  return serves(engine, local) ? change_config(sa, ike2_status) : ClearAction::Dying;
}

// ChangeIP and NoIP: an SA whose local address is gone looks for another one (or goes, without MOBIKE); an IKEv2
// SA still served tells its peer about the addresses.
void change_ip(IkeEngine& engine, IkeSa* sa) {
  IkeEndpoint local;
  {
    std::shared_lock<IkeSa> guard(*sa);
    local = sa->localEndpoint();
  }
  if (!serves(engine, local)) {
    sa->runEvents(&IkeRequestUpdateSaAddresses::instance(0), 0);
    return;
  }
  // A new SA still waiting for its first TCP connection has no exchange yet: an event run on it now would end it
  // for having none, and it has no addresses to announce.
  if (sa->majorVersion() >= 2 && engine.additionalAddresses != nullptr && sa->state() != kStateWaitTcp)
    sa->runEvents(engine.additionalAddresses, 0);
}

// Kind, length and bytes of the SA's own identity against `own`, read under the SA's lock.
bool has_own_identity(IkeSa* sa, const IkeIdentity& own) {
  std::shared_lock<IkeSa> guard(*sa);
  const IkeIdentity& id = sa->identityInPlace(IkeSa::MY_ID);
  return id.kind == own.kind && id.length == own.length &&
         (own.length == 0 || std::memcmp(id.data, own.data, own.length) == 0);
}

ClearAction smart(IkeEngine& engine, IkeSa* sa, uint32_t rule_id, uint32_t ike2_status) {
  if (rule_id == 0 || sa->state() < 0xF7 || sa->ikeRule() == rule_id) return ClearAction::Delete;
  return change_ports(engine, sa, ike2_status);
}

}  // namespace

const char* ike_clear_mode_name(uint32_t mode) {
  static const char* const names[] = {"Stop",     "Smart", "SavePmp", "ChangeConfig", "ChangePorts",
                                      "ChangeIP", "NoIP",  "Rough",   "Passive"};
  return mode < sizeof names / sizeof names[0] ? names[mode] : "?";
}

void IkeEngine::referenceSas(std::vector<IkeSa*>& out, uint64_t peer_hash) {
  std::shared_lock table(tableLock_);
  if (peer_hash == 0) {
    for (auto& entry : spiIndex_)
      if (ike_sa_try_ref(entry.second)) out.push_back(entry.second);
    return;
  }
  auto range = peerIdIndex_.equal_range(peer_hash);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second != nullptr && ike_sa_try_ref(it->second)) out.push_back(it->second);
}

bool IkeEngine::clearingWaitsFor(uint64_t spi) {
  std::lock_guard<std::mutex> guard(clearingLock_);
  return clearingSpis_.count(spi) != 0;
}

void ike_engine_forget_spi(IkeEngine& engine, uint64_t local_spi) {
  std::lock_guard<std::mutex> guard(engine.clearingLock_);
  if (engine.clearingSpis_.erase(local_spi) != 0 && engine.clearingSpis_.empty()) engine.clearingDone_.notify_all();
}

bool ike_engine_clear(IkeEngine& engine, uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id) {
  // SAs already dying are not taken and not waited for: their last holder removes them.
  std::vector<IkeSa*> sas;
  bool refused = false;
  {
    std::shared_lock table(engine.tableLock_);
    {
      std::lock_guard<std::mutex> clearing(engine.clearingLock_);
      if (!engine.clearingSpis_.empty()) return false;
    }
    if (engine.spiIndex_.empty()) return true;
    sas.reserve(engine.spiIndex_.size());
    for (auto& entry : engine.spiIndex_)
      if (ike_sa_try_ref(entry.second)) sas.push_back(entry.second);
    // The clearing section comes after the SA locks: taken only once every reference is held.
    std::lock_guard<std::mutex> clearing(engine.clearingLock_);
    refused = !engine.clearingSpis_.empty();
    if (!refused) {
      for (IkeSa* sa : sas) engine.clearingSpis_.insert(sa->localSpi());
      engine.clearCallback_ = done;
    }
  }
  if (refused) {
    // Another clearing started while the references were taken.
    for (IkeSa* sa : sas) ike_engine_put_sa(engine, sa);
    return false;
  }
  if (engine.logLevel.load() >= 2 && engine.log)
    engine.log(IKE_MSG_CLEARING_STARTED, std::string("IKE\tIKE clearing started (") + ike_clear_mode_name(mode) + ")");
  uint32_t ike2_status = ZOZIDUV::server.IKE.IKE2_STATUS.get();
  uint32_t pmp_rule = engine.pmpIkeRule ? engine.pmpIkeRule() : 0;

  if (mode == IKE_CLEAR_CHANGE_IP) engine.lastAddressChange = engine.now();
  if (mode == IKE_CLEAR_NO_IP) engine.lastAddressChange = 0;
  for (IkeSa* sa : sas) {
    ClearAction action = ClearAction::None;
    uint32_t dying_reason = 0;
    switch (mode) {
      case IKE_CLEAR_SMART:
        action = smart(engine, sa, rule_id, ike2_status);
        break;
      case IKE_CLEAR_SAVE_PMP:
        if ((sa->kind() == IKE_SA_KIND_PMP || sa->kind() == IKE_SA_KIND_DIZO2) && sa->state() >= 0xF7 &&
            sa->ikeRule() == pmp_rule)
          action = ClearAction::None;
        else
          action = smart(engine, sa, rule_id, ike2_status);
        break;
      case IKE_CLEAR_CHANGE_CONFIG:
        action = change_config(sa, ike2_status);
        break;
      case IKE_CLEAR_CHANGE_PORTS:
        action = change_ports(engine, sa, ike2_status);
        break;
      case IKE_CLEAR_CHANGE_IP:
      case IKE_CLEAR_NO_IP:
        change_ip(engine, sa);
        break;
      case IKE_CLEAR_ROUGH:
        action = ClearAction::Dying;
        dying_reason = REASON_CLEARING;
        break;
      default:
        break;
    }
    if (action == ClearAction::Dying && dying_reason == 0) dying_reason = REASON_CONFIG_CHANGED;
    if (action == ClearAction::Delete) {
      IkeRequestDeleteIkeSa deletion(REASON_CLEARING);
      sa->runEvents(&deletion, 0);
    } else {
      // Not waited for; an SA marked dying here goes with the walk's reference unless others hold it.
      if (action == ClearAction::Dying) sa->markDying(dying_reason);
      ike_engine_forget_spi(engine, sa->localSpi());
    }
    ike_engine_put_sa(engine, sa);
  }

  std::vector<uint64_t> left;
  {
    const auto limit = exchanges_deadline();
    std::unique_lock<std::mutex> clearing(engine.clearingLock_);
    while (!engine.clearingSpis_.empty()) {
      // A stop that begins meanwhile brings its own, nearer deadline (and wakes this wait).
      const auto deadline = engine.stopping_ ? std::min(limit, engine.stopDeadline_) : limit;
      if (std::chrono::steady_clock::now() >= deadline) {
        left.assign(engine.clearingSpis_.begin(), engine.clearingSpis_.end());
        engine.clearingSpis_.clear();
        break;
      }
      engine.clearingDone_.wait_until(clearing, deadline);
    }
    IkeDoneCallback callback = engine.clearCallback_;
    engine.clearCallback_ = nullptr;
    if (callback != nullptr) callback(0);
  }
  // Neither the stop nor anyone else waits out unanswered Deletes for ever: what is left goes as in a Rough clearing.
  for (uint64_t spi : left) {
    IkeSa* sa = ike_engine_get_sa(engine, spi);
    if (sa == nullptr) continue;
    sa->markDying(REASON_CLEARING);
    ike_engine_put_sa(engine, sa);
  }
  return true;
}

void ike_engine_begin_stop(IkeEngine& engine, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> guard(engine.clearingLock_);
  engine.stopDeadline_ = std::chrono::steady_clock::now() + limit;
  engine.stopping_ = true;
  // A clearing already waiting takes the deadline from now on.
  engine.clearingDone_.notify_all();
}

void ike_engine_end_stop(IkeEngine& engine) {
  std::lock_guard<std::mutex> guard(engine.clearingLock_);
  engine.stopping_ = false;
}

bool IkeEngine::stopping() {
  std::lock_guard<std::mutex> guard(clearingLock_);
  return stopping_;
}

bool ike_engine_pause(IkeEngine& engine, IkeDoneCallback done) {
  uint32_t expected = 0;
  if (!engine.paused.compare_exchange_strong(expected, 1)) return false;
  if (engine.clearingCount() != 0) {
    engine.paused = 0;
    return false;
  }
  {
    std::lock_guard<std::mutex> pending(engine.pendingLock_);
    engine.pauseCallback_ = done;
  }
  std::vector<IkeSa*> sas;
  engine.referenceSas(sas);
  for (IkeSa* sa : sas) {
    sa->runEvents(IkeBitRequest::forBit(IKE_BIT_SHORTEN_TIMEOUT), 0);
    ike_engine_put_sa(engine, sa);
  }
  const auto limit = exchanges_deadline();
  {
    // Exchanges of established SAs run too: the engine is quiet once they have ended as well.
    std::unique_lock<std::mutex> live(engine.exchangeCounters.liveLock);
    engine.exchangeCounters.liveZero.wait_until(live, limit, [&] { return engine.exchangeCounters.liveTotal == 0; });
  }
  std::unique_lock<std::mutex> pending(engine.pendingLock_);
  // Negotiations that outlast the limit go on paused; the caller is not held by them.
  engine.pendingDone_.wait_until(pending, limit, [&] { return engine.pendingCount_ == 0; });
  IkeDoneCallback callback = engine.pauseCallback_;
  engine.pauseCallback_ = nullptr;
  if (callback != nullptr) callback(0);
  return true;
}

void ike_engine_resume(IkeEngine& engine) {
  uint32_t expected = 1;
  if (!engine.paused.compare_exchange_strong(expected, 0)) return;
  std::vector<IkeSa*> sas;
  engine.referenceSas(sas);
  for (IkeSa* sa : sas) {
    sa->runEvents(IkeBitRequest::forBit(IKE_BIT_CONTINUE), 0);
    ike_engine_put_sa(engine, sa);
  }
}

IkeSa* ike_engine_find_successor(IkeEngine& engine, IkeSa* removed, uint64_t peer_hash) {
  if (peer_hash == 0) peer_hash = removed->peerIdHash();
  if (peer_hash == 0) return nullptr;
  int64_t now = static_cast<int64_t>(engine.now());
  std::shared_lock table(engine.tableLock_);
  IkeSa* best = nullptr;
  int64_t best_expiry = 0;
  auto range = engine.peerIdIndex_.equal_range(peer_hash);
  for (auto it = range.first; it != range.second; ++it) {
    IkeSa* candidate = it->second;
    if (candidate == nullptr || candidate == removed || candidate->state() < 0xF7) continue;
    if (candidate->version() != removed->version()) continue;
    if (candidate->kind() != removed->kind() && candidate->kind() != 0) continue;
    int64_t expiry = candidate->expiryTime();
    if (expiry != 0 && expiry <= now) continue;
    if (best == nullptr || best->kind() != removed->kind() || expiry > best_expiry) {
      best = candidate;
      best_expiry = expiry;
    }
  }
  if (best == nullptr || !ike_sa_try_ref(best)) return nullptr;
  if (best->kind() != removed->kind()) best->setKind(removed->kind());
  return best;
}

uint32_t ike_engine_collect_duplicate_sas(IkeEngine& engine, IkeSa* new_sa, uint64_t peer_hash, uint32_t reason,
                                          bool* spared) {
  if (new_sa == nullptr || peer_hash == 0) return 0;
  uint64_t short_timeout = ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get();
  uint64_t now = engine.now();
  uint32_t count = 0;
  std::unique_lock table(engine.tableLock_);
  auto range = engine.peerIdIndex_.equal_range(peer_hash);
  for (auto it = range.first; it != range.second;) {
    IkeSa* candidate = it->second;
    ++it;
    if (candidate == nullptr || candidate == new_sa || candidate->state() < 0xF5) continue;
    // Our initiator may hold SAs to one peer under several own identities (IKE rules); the peer's INITIAL_CONTACT
    // speaks only for the identity it authenticated us with.
    if (new_sa->role() == 0 && !has_own_identity(candidate, new_sa->identityInPlace(IkeSa::MY_ID))) continue;
    if (spared != nullptr) {
      bool other_address = candidate->localEndpoint().address != new_sa->localEndpoint().address;
      bool recent = candidate->createdAt() + short_timeout >= now;
      if (other_address || recent) {
        *spared = true;
        continue;
      }
    }
    ++count;
    if ((reason >> 16) == REASON_INITIAL_CONTACT) candidate->setSuccessorSpi(new_sa->localSpi());
    if (!candidate->markDying(reason)) continue;
    bool only = engine.unlinkSa(candidate);
    table.unlock();
    IkeSa* successor = engine.finishSa(candidate, !only);
    if (successor != nullptr) {
      successor->runEvents(IkeBitRequest::forBit(IKE_BIT_CONTINUE), 0);
      ike_engine_put_sa(engine, successor);
    }
    table.lock();
    range = engine.peerIdIndex_.equal_range(peer_hash);
    it = range.first;
  }
  return count;
}

void ike_engine_check_peer_sas(IkeEngine& engine, IkeSa* sa) {
  std::vector<IkeSa*> sas;
  engine.referenceSas(sas, sa->peerIdHash());
  for (IkeSa* other : sas) {
    if (other != sa) other->runEvents(&IkeRequestCheckLiveness::instance(), 0);
    ike_engine_put_sa(engine, other);
  }
}

void ike_engine_acknowledge_sa(IkeEngine& engine, IkeSa* sa) {
  // Only a state actually moved leaves the count: a dying SA is counted off by its removal.
  if (sa->markAcked() && sa->role() == 1 && (sa->flags() & IKE_SA_SUCCESSOR) == 0) {
    size_t version = sa->majorVersion() <= 2 ? sa->majorVersion() : 0;
    engine.halfOpen[version].fetch_sub(1);
  }
}

IkeSa* ike_engine_find_sa_for_init(IkeEngine& engine, const IkeEndpoint& peer, uint64_t local_spi, uint64_t peer_spi,
                                   uint32_t mode) {
  if (local_spi != 0 && mode != 2) {
    IkeSa* sa = ike_engine_get_sa(engine, local_spi);
    if (sa != nullptr) ike_engine_acknowledge_sa(engine, sa);
    return sa;
  }
  if (peer.address == 0 || peer_spi == 0) return nullptr;
  std::shared_lock table(engine.tableLock_);
  auto range = engine.peerSpiIndex_.equal_range(std::make_pair(peer, peer_spi));
  for (auto it = range.first; it != range.second; ++it)
    if (ike_sa_try_ref(it->second)) return it->second;
  return nullptr;
}

namespace {

uint8_t phase_of(uint8_t state) { return state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0); }

bool qualifies(IkeSa* sa, uint8_t version_filter, uint8_t sa_kind, uint32_t ike_rule, bool* filtered) {
  uint8_t state = sa->state();
  if (phase_of(state) < 0xC0 || (state | 0xF0) < 0xF5) return false;
  bool fits = (version_filter == 3 || version_filter == sa->majorVersion()) &&
              (sa_kind == 0 || sa->kind() == 0 || sa->kind() == sa_kind) &&
              (ike_rule == 0 || ike_rule == sa->ikeRule());
  if (!fits && filtered != nullptr) *filtered = true;
  return fits;
}

void consider(IkeSa* sa, IkeSa*& best) {
  if (best == nullptr) {
    best = sa;
    return;
  }
  uint8_t state = sa->state() | 0xF0, best_state = best->state() | 0xF0;
  if (state > best_state || (state == best_state && sa->createdAt() > best->createdAt())) best = sa;
}

}  // namespace

IkeSa* ike_engine_find_sa_for_peer(IkeEngine& engine, const IkePeerDescriptor& peer, bool by_peer_spi,
                                   uint8_t version_filter, uint8_t sa_kind, uint32_t ike_rule, bool* filtered) {
  if (peer.local_spi != 0) {
    IkeSa* sa = ike_engine_get_sa(engine, peer.local_spi);
    if (sa != nullptr) return sa;
  }
  IkeSa* best = nullptr;
  std::shared_lock table(engine.tableLock_);
  if (peer.identity_hash != 0) {
    auto range = engine.peerIdIndex_.equal_range(peer.identity_hash);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second != nullptr && qualifies(it->second, version_filter, sa_kind, ike_rule, nullptr))
        consider(it->second, best);
  } else if (peer.peer.address == 0) {
    return nullptr;
  } else if (!by_peer_spi) {
    std::shared_lock endpoints(engine.endpointLock_);
    auto it = engine.endpointIndex_.lower_bound(IkeEndpoint{peer.peer.address, 0, 0});
    for (int seen = 0; it != engine.endpointIndex_.end() && seen < 64; ++it, ++seen) {
      // The index's key, which the endpoint lock guards and the walk is ordered by: an SA's own endpoint changes
      // under its lock alone, before the SA is moved in the index.
      const IkeEndpoint& at = it->first;
      if (at.address != peer.peer.address || (peer.peer.port != 0 && at.port != peer.peer.port)) break;
      if (qualifies(it->second, version_filter, sa_kind, ike_rule, nullptr)) consider(it->second, best);
    }
  } else {
    auto it = engine.peerSpiIndex_.lower_bound(std::make_pair(peer.peer, uint64_t{0}));
    for (; it != engine.peerSpiIndex_.end() && it->first.first == peer.peer; ++it)
      if (qualifies(it->second, version_filter, sa_kind, ike_rule, filtered)) consider(it->second, best);
  }
  if (best == nullptr || !ike_sa_try_ref(best)) return nullptr;
  return best;
}

void ike_engine_tcp_connection_lost(IkeEngine& engine, const IkeEndpoint& local, const IkeEndpoint& remote) {
  std::vector<uint64_t> spis;
  {
    std::shared_lock endpoints(engine.endpointLock_);
    auto range = engine.endpointIndex_.equal_range(remote);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second->localEndpoint() == local) spis.push_back(it->second->localSpi());
  }
  // The lost connection is out of the transport's table before its loss is reported. An SA that holds the
  // endpoints' connection in the table holds a later one (the peer came back on the same ports), which this loss is
  // not about.
  const uint64_t now = ike_transport_tcp_connection(IkeEndpointRecord{local.address, local.port, local.protocol, 0},
                                                    IkeEndpointRecord{remote.address, remote.port, remote.protocol, 0});
  for (uint64_t spi : spis) {
    IkeSa* sa = ike_engine_get_sa(engine, spi);
    if (sa == nullptr) continue;
    if (now != 0 && sa->tcpConnection() == now) {
      ike_engine_put_sa(engine, sa);
      continue;
    }
    sa->runEvents(IkeBitRequest::forBit(IKE_BIT_NO_TCP_CONNECTION), 0);
    ike_engine_put_sa(engine, sa);
  }
}
