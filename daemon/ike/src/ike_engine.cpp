#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/engine_requests.h>
#include <ike/ike_creation.h>
#include <ike/ike_engine.h>
#include <ike/log_records.h>
#include <ike/neighbours.h>
#include <lpcfg/idref.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

size_t version_slot(const IkeSa* sa) {
  uint8_t major = sa->majorVersion();
  return major <= 2 ? major : 0;
}

void log_refusal(IkeEngine& engine, const char* message_text, const char* reason) {
  if (engine.logLevel.load() < 2 || !engine.log) return;
  std::string text;
  if (message_text != nullptr) {
    text = std::string("IKE\tIgnored message requesting new IKE SA: ") + message_text + " " + "" +
           "\\\n\tReason: " + reason;
    engine.log(IKE_MSG_IGNORED_PEER_REQUEST, text);
  } else {
    text = std::string("IKE\tIgnored request from system to create/rekey/delete SA. Reason: ") + reason;
    engine.log(IKE_MSG_IGNORED_SYSTEM_REQUEST, text);
  }
}

}  // namespace

IkeEngine::IkeEngine() : random(ike_random), creations_(std::make_unique<IkeCreationTable>()) {
  peerIdZero_ = peerIdIndex_.emplace(0, nullptr);
  sadb.existsAnySa = [](uint64_t owner) { return ike_neighbours().sadb.sadbExistsAnySa(owner); };
  sadb.updateSaRef = [](uint64_t old_owner, uint64_t new_owner) {
    ike_neighbours().sadb.sadbUpdateSaRef(old_owner, new_owner);
  };
  sadb.deleteSaGroup = [](uint64_t owner, uint32_t reason) {
    ike_neighbours().sadb.sadbDeleteSaGroup(owner, reason, nullptr);
  };
  sadb.checkForInTraffic = [](uint64_t owner) { return ike_neighbours().sadb.sadbCheckForInTraffic(owner); };
  sadb.updateEncap = [](uint64_t owner, const IkeEndpoint& local, const IkeEndpoint& peer, uint32_t nat,
                        uint32_t flags) {
    IkeEndpointRecord local_record{local.address, local.port, local.protocol, 0};
    IkeEndpointRecord peer_record{peer.address, peer.port, peer.protocol, 0};
    ike_neighbours().sadb.sadbUpdateEncap(owner, &local_record, &peer_record, nat, flags);
  };
  sadb.getSaList = [](uint64_t owner, std::vector<uint32_t>(&spis)[3]) {
    ike_neighbours().sadb.sadbGetSaList(owner, &spis, nullptr);
  };
  sadb.inSaStatus = [](uint32_t protocol_index, uint32_t spi) {
    return ike_neighbours().sadb.sadbInSaStatus(protocol_index, spi);
  };
  sadb.logSelectorPair = [](const void* packet_selector, const IkeSelectorPair& pair, bool wide, const IkeSaRef& ref) {
    // The bundle key's bytes are the filter's idref, the SA reference has the idref's layout; neither need be
    // aligned for one.
    static_assert(sizeof(IkeBundleKey) == sizeof(idref) && sizeof(IkeSaRef) == sizeof(idref));
    idref owner{}, context{};
    std::memcpy(static_cast<void*>(&owner), packet_selector, sizeof owner);
    std::memcpy(static_cast<void*>(&context), &ref, sizeof context);
    if (wide)
      ike_fwd_lpsadb_log_selector_pair(&owner, &pair, 0, &context);
    else
      ike_fwd_lpsadb_log_selector_pair_narrow(&owner, &pair, &context);
  };
  sadb.checkForOutTraffic = [](const IkeEndpoint& local, const IkeEndpoint& peer) {
    IkeEndpointRecord local_record{local.address, local.port, local.protocol, 0};
    IkeEndpointRecord peer_record{peer.address, peer.port, peer.protocol, 0};
    return ike_neighbours().sadb.sadbCheckForOutTraffic(&local_record, &peer_record);
  };
  // The keep-alive of a pair that carries Child SAs waits while ESP leaves on it: the SA database answers the
  // seconds since the pair's last outbound ESP (0: within this second), and a large age when it knows of none or
  // could not ask, so that the NAT mapping is still held open.
  addressPairs.secondsSinceOutbound = [this](const IkeEndpoint& local, const IkeEndpoint& remote) {
    return sadb.checkForOutTraffic ? sadb.checkForOutTraffic(local, remote) : UINT32_MAX;
  };
  timers.keepAliveHandler = [this](void* record) { addressPairs.tick(static_cast<IkeAddressPair*>(record)); };
}

IkeEnginePart* IkeEngine::makePart(size_t slot, std::unique_ptr<IkeEnginePart> (*make)(IkeEngine&)) {
  std::lock_guard<std::mutex> guard(partsLock_);
  if (IkeEnginePart* made = parts_[slot].load(std::memory_order_acquire)) return made;
  ownedParts_[slot] = make(*this);
  parts_[slot].store(ownedParts_[slot].get(), std::memory_order_release);
  return ownedParts_[slot].get();
}

IkeEngine::~IkeEngine() {
  // SAs still in the table at exit are destroyed with the engine.
  std::vector<IkeSa*> left;
  for (auto& entry : spiIndex_) left.push_back(entry.second);
  spiIndex_.clear();
  peerSpiIndex_.clear();
  endpointIndex_.clear();
  peerIdIndex_.clear();
  for (IkeSa* sa : left) {
    sa->indexed_ = false;
    delete sa;
  }
  creations_.reset();
  addressPairs.clear();
}

uint32_t IkeEngine::pendingCount() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return pendingCount_;
}

void IkeEngine::addPending() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  ++pendingCount_;
}

void IkeEngine::countCreated(const IkeSa* sa) {
  if ((sa->flags() & IKE_SA_RESUMED) != 0)
    stats.count(sa->role() == 0 ? IkeStat::ResumedInitiated : IkeStat::ResumedResponded);
  if ((sa->flags() & IKE_SA_SUCCESSOR) == 0) createdSas[version_slot(sa)][sa->role()].fetch_add(1);
}

void IkeEngine::releasePending() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  if (pendingCount_ > 0 && --pendingCount_ == 0) pendingDone_.notify_all();
}

uint64_t IkeEngine::peerIdKey(IkeSa* sa) {
  std::shared_lock table(tableLock_);
  return sa->indexed_ ? sa->peerIdEntry_->first : 0;
}

IkeEndpoint IkeEngine::originalPeer(IkeSa* sa) {
  std::shared_lock table(tableLock_);
  if (sa->indexed_) return sa->peerSpiEntry_->first.first;
  std::shared_lock<IkeSa> guard(*sa);
  return sa->peerEndpoint_;
}

uint32_t IkeEngine::clearingCount() {
  std::lock_guard<std::mutex> guard(clearingLock_);
  return static_cast<uint32_t>(clearingSpis_.size());
}

const char* ike_engine_refusal_reason(IkeEngine& engine, char* buffer, bool as_responder) {
  uint32_t state = engine.state.load();
  if (state == IKE_ENGINE_DISABLED) return "IKE is disabled";
  if (state == IKE_ENGINE_NO_RESPOND && as_responder) return "IKE is disabled to respond";
  if (engine.paused.load() != 0) return "IKE is paused";
  uint32_t left = engine.clearingCount();
  if (left != 0) {
    std::snprintf(buffer, 48, "IKE is clearing (%u SA(s) left)", left);
    return buffer;
  }
  return nullptr;
}

bool ike_engine_accepting(IkeEngine& engine, const char* message_text) {
  char buffer[48];
  const char* reason = ike_engine_refusal_reason(engine, buffer, true);
  if (reason == nullptr) return true;
  log_refusal(engine, message_text != nullptr ? message_text : "", reason);
  return false;
}

bool ike_engine_check_request(IkeEngine& engine) {
  char buffer[48];
  const char* reason = ike_engine_refusal_reason(engine, buffer, false);
  if (reason == nullptr) return true;
  log_refusal(engine, nullptr, reason);
  return false;
}

IkeSa* ike_engine_add_sa(IkeEngine& engine, IkeSa* sa, const IkeEndpoint& peer, const char* message_text) {
  return engine.addSa(sa, peer, message_text, IkePeerSpiTaken::ReturnExisting);
}

IkeSa* ike_engine_add_sa(IkeEngine& engine, IkeSa* sa, const IkeEndpoint& peer, const char* message_text,
                         IkePeerSpiTaken taken) {
  return engine.addSa(sa, peer, message_text, taken);
}

IkeSa* IkeEngine::addSa(IkeSa* sa, const IkeEndpoint& peer, const char* message_text, IkePeerSpiTaken taken) {
  IkeEngine& engine = *this;
  char buffer[48];
  const char* reason = ike_engine_refusal_reason(engine, buffer, message_text != nullptr);
  if (reason != nullptr) {
    log_refusal(engine, message_text, reason);
    delete sa;
    return nullptr;
  }
  std::unique_lock table(engine.tableLock_, std::defer_lock);
  uint64_t spi = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint64_t drawn = 0;
    engine.random(&drawn, sizeof drawn);
    if (drawn == 0) continue;
    table.lock();
    if (engine.spiIndex_.count(drawn) == 0) {
      spi = drawn;
      break;
    }
    table.unlock();
  }
  if (spi == 0) {
    log_refusal(engine, message_text, "Cannot add IKE SA");
    delete sa;
    return nullptr;
  }
  sa->spiEntry_ = engine.spiIndex_.emplace(spi, sa).first;
  if (sa->localSpi_ == 0) sa->localSpi_ = spi;
  sa->peerSpiEntry_ = engine.peerSpiIndex_.emplace(std::make_pair(peer, sa->peerSpi_), sa);
  if (sa->peerSpi_ != 0) {
    auto key = sa->peerSpiEntry_->first;
    auto neighbour = std::next(sa->peerSpiEntry_);
    bool same = neighbour != engine.peerSpiIndex_.end() && !(neighbour->first < key) && !(key < neighbour->first);
    if (!same && sa->peerSpiEntry_ != engine.peerSpiIndex_.begin()) {
      neighbour = std::prev(sa->peerSpiEntry_);
      same = !(neighbour->first < key) && !(key < neighbour->first);
    }
    if (same) {
      // A retransmitted IKE_SA_INIT finds the SA it made before. A rekey's successor never may: the SA that has
      // the SPI would become the successor (its keys derived anew, its Child SAs moved onto it), so that caller is
      // told no SA was made and reports it itself.
      IkeSa* existing = neighbour->second;
      IkeSa* result = taken == IkePeerSpiTaken::ReturnExisting && ike_sa_try_ref(existing) ? existing : nullptr;
      engine.spiIndex_.erase(sa->spiEntry_);
      engine.peerSpiIndex_.erase(sa->peerSpiEntry_);
      table.unlock();
      if (result == nullptr && taken == IkePeerSpiTaken::ReturnExisting)
        log_refusal(engine, message_text, "Duplicated Peer IKE SPI");
      delete sa;
      return result;
    }
  }
  if ((sa->flags_ & IKE_SA_SUCCESSOR) != 0)
    sa->peerIdEntry_ = engine.peerIdIndex_.emplace(sa->peerIdHash_, sa);
  else
    sa->peerIdEntry_ = engine.peerIdZero_;
  {
    std::unique_lock endpoints(engine.endpointLock_);
    sa->endpointEntry_ = engine.endpointIndex_.emplace(peer, sa);
  }
  sa->indexed_ = true;
  table.unlock();

  size_t version = version_slot(sa);
  engine.saCount[version][sa->role()].fetch_add(1);
  if (sa->role() == 1 && (sa->flags_ & IKE_SA_SUCCESSOR) == 0) engine.halfOpen[version].fetch_add(1);
  engine.addPending();
  if (sa->localEndpoint_.protocol == 6) sa->holdTcpConnection(sa->localEndpoint_, peer);
  if (engine.notices.saAdded) engine.notices.saAdded(sa->localSpi_);
  return sa;
}

bool ike_sa_try_ref(IkeSa* sa) {
  std::unique_lock<IkeSa> guard(*sa);
  if (sa->state() < 0x10) return false;
  ++sa->refCount_;
  return true;
}

IkeSa* ike_engine_get_sa(IkeEngine& engine, uint64_t local_spi) {
  std::shared_lock table(engine.tableLock_);
  auto found = engine.spiIndex_.find(local_spi);
  if (found == engine.spiIndex_.end()) return nullptr;
  return ike_sa_try_ref(found->second) ? found->second : nullptr;
}

bool IkeEngine::unlinkSa(IkeSa* sa) {
  spiIndex_.erase(sa->spiEntry_);
  peerSpiIndex_.erase(sa->peerSpiEntry_);
  bool only = true;
  if (sa->peerIdEntry_ != peerIdZero_) {
    uint64_t key = sa->peerIdEntry_->first;
    auto next = std::next(sa->peerIdEntry_);
    if (next != peerIdIndex_.end() && next->first == key) only = false;
    if (sa->peerIdEntry_ != peerIdIndex_.begin() && std::prev(sa->peerIdEntry_)->first == key) only = false;
    peerIdIndex_.erase(sa->peerIdEntry_);
  }
  {
    std::unique_lock endpoints(endpointLock_);
    endpointIndex_.erase(sa->endpointEntry_);
  }
  sa->indexed_ = false;
  return only;
}

IkeSa* IkeEngine::finishSa(IkeSa* sa, bool others_of_peer) {
  uint8_t s = static_cast<uint8_t>(sa->state() | 0xF0);
  size_t version = version_slot(sa);
  uint8_t role = sa->role();
  bool successor_sa = (sa->flags_ & IKE_SA_SUCCESSOR) != 0;
  saCount[version][role].fetch_sub(1);
  if (!successor_sa) {
    if (s < 0xF7) failedSas[version][role].fetch_add(1);
    if (role == 1 && s < 0xF2) halfOpen[version].fetch_sub(1);
  }
  if (s >= 0xF5)
    established[role].fetch_sub(1);
  else
    releasePending();

  IkeSa* successor = nullptr;
  if (others_of_peer) {
    uint32_t reason = sa->deleteReason() >> 16;
    if ((reason >= 91 || (reason & 2) == 0) && sa->successorSpi_ != 0)
      successor = ike_engine_get_sa(*this, sa->successorSpi_);
    else if (successor == nullptr && sa->peerIdHash_ != 0 && (sa->flags_ & 0x0008) != 0 && reason < 91 &&
             (reason & 1) != 0)
      successor = ike_engine_find_successor(*this, sa, sa->peerIdHash_);
  }
  if (successor != nullptr) sa->moveRequestsTo(successor);
  // The IPsec SAs of an SA that took them over go to its successor, else are deleted or wait under the peer.
  if (s >= 0xF9 && sadb.existsAnySa(sa->localSpi_)) {
    if (successor != nullptr)
      sadb.updateSaRef(sa->localSpi_, successor->localSpi_);
    else if ((sa->flags_ & 0x0004) != 0)
      sadb.deleteSaGroup(sa->localSpi_, 7);
    else
      sadb.updateSaRef(sa->localSpi_, sa->peerIdHash_);
  }

  {
    std::lock_guard<std::mutex> guard(clearingLock_);
    if (clearingSpis_.erase(sa->localSpi_) != 0 && clearingSpis_.empty()) clearingDone_.notify_all();
  }
  sa->logRemoved();
  if (notices.saForgotten) notices.saForgotten(sa->localSpi_);
  delete sa;
  return successor;
}

void ike_engine_put_sa(IkeEngine& engine, IkeSa* sa) {
  while (sa != nullptr) {
    bool only;
    {
      std::unique_lock table(engine.tableLock_);
      {
        std::unique_lock<IkeSa> guard(*sa);
        --sa->refCount_;
        if (sa->refCount_ > 0 || sa->state() >= 0x10) return;
      }
      only = engine.unlinkSa(sa);
    }
    IkeSa* successor = engine.finishSa(sa, !only);
    if (successor == nullptr) return;
    successor->runEvents(IkeBitRequest::forBit(IKE_BIT_CONTINUE), 0);
    sa = successor;
  }
}

void ike_engine_kill_sa(IkeEngine& engine, IkeSa* sa, uint32_t reason) {
  // Holders' releases remove it otherwise; here nobody holds it.
  std::unique_lock table(engine.tableLock_);
  if (!sa->markDying(reason) || !sa->indexed_) return;
  bool only = engine.unlinkSa(sa);
  table.unlock();
  IkeSa* successor = engine.finishSa(sa, !only);
  if (successor == nullptr) return;
  successor->runEvents(IkeBitRequest::forBit(IKE_BIT_CONTINUE), 0);
  ike_engine_put_sa(engine, successor);
}

void ike_engine_set_peer_spi(IkeEngine& engine, IkeSa* sa, uint64_t peer_spi) {
  (void)engine.setPeerSpi(sa, peer_spi, false);
}

bool ike_engine_set_unique_peer_spi(IkeEngine& engine, IkeSa* sa, uint64_t peer_spi) {
  return engine.setPeerSpi(sa, peer_spi, true);
}

bool IkeEngine::setPeerSpi(IkeSa* sa, uint64_t peer_spi, bool unique) {
  std::unique_lock table(tableLock_);
  if (!sa->indexed_) return false;
  IkeEndpoint peer = sa->peerSpiEntry_->first.first;
  if (unique && peer_spi != 0) {
    // Two SAs under one (endpoint, peer SPI) would answer each other's IKE_SA_INIT lookups and peer-SPI walks.
    auto range = peerSpiIndex_.equal_range(std::make_pair(peer, peer_spi));
    for (auto it = range.first; it != range.second; ++it)
      if (it->second != sa) return false;
  }
  peerSpiIndex_.erase(sa->peerSpiEntry_);
  sa->peerSpi_ = peer_spi;
  sa->peerSpiEntry_ = peerSpiIndex_.emplace(std::make_pair(peer, peer_spi), sa);
  return true;
}

void ike_engine_set_peer_identity(IkeEngine& engine, IkeSa* sa, uint64_t hash) {
  std::unique_lock table(engine.tableLock_);
  sa->peerIdHash_ = hash;
  if (!sa->indexed_) return;
  // The permanent key-0 entry stays for the SAs that still point at it.
  if (sa->peerIdEntry_ != engine.peerIdZero_) engine.peerIdIndex_.erase(sa->peerIdEntry_);
  sa->peerIdEntry_ = engine.peerIdIndex_.emplace(hash, sa);
}

void ike_engine_rebind_endpoint(IkeEngine& engine, IkeSa* sa, const IkeEndpoint& peer) {
  std::shared_lock table(engine.tableLock_);
  std::unique_lock endpoints(engine.endpointLock_);
  if (!sa->indexed_) return;
  engine.endpointIndex_.erase(sa->endpointEntry_);
  sa->endpointEntry_ = engine.endpointIndex_.emplace(peer, sa);
}

void ike_engine_list_spis(IkeEngine& engine, std::vector<uint64_t>& spis) {
  std::shared_lock table(engine.tableLock_);
  spis.reserve(spis.size() + engine.spiIndex_.size());
  for (auto& entry : engine.spiIndex_) spis.push_back(entry.first);
}

uint32_t ike_engine_half_open_ike2_count(IkeEngine& engine) { return engine.halfOpen[2].load(); }

size_t ike_engine_table_size(IkeEngine& engine) {
  std::shared_lock table(engine.tableLock_);
  return engine.spiIndex_.size();
}

bool ike_engine_is_only_sa_of_peer(IkeEngine& engine, const IkeSa* sa, uint64_t hash) {
  if (hash == 0) return true;
  std::shared_lock table(engine.tableLock_);
  auto range = engine.peerIdIndex_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second != sa) return false;
  return true;
}

bool ike_engine_no_other_sa_with_peer(IkeEngine& engine, const IkeSa* sa, uint64_t peer_hash) {
  const auto other = [sa](const IkeSa* candidate) {
    return candidate != nullptr && candidate != sa && !candidate->isDying();
  };
  const uint32_t address = sa->peerEndpoint().address;
  std::shared_lock table(engine.tableLock_);
  if (peer_hash != 0) {
    auto range = engine.peerIdIndex_.equal_range(peer_hash);
    return std::none_of(range.first, range.second, [&](const auto& entry) { return other(entry.second); });
  }
  std::shared_lock endpoints(engine.endpointLock_);
  for (auto it = engine.endpointIndex_.lower_bound(IkeEndpoint{address, 0, 0});
       it != engine.endpointIndex_.end() && it->first.address == address; ++it)
    if (other(it->second)) return false;
  return true;
}

void ike_engine_mark_clearing(IkeEngine& engine, const std::vector<uint64_t>& spis) {
  std::lock_guard<std::mutex> guard(engine.clearingLock_);
  engine.clearingSpis_.insert(spis.begin(), spis.end());
}

void ike_engine_read_statistics(IkeEngine& engine, uint32_t (&r)[IKE_STATISTICS_WORDS]) {
  std::memset(r, 0, sizeof r);
  for (size_t v = 0; v < 3; ++v)
    for (size_t role = 0; role < 2; ++role) r[v * 2 + role] = engine.saCount[v][role].load();
  // Exchanges by kind and role (kind * 2 + responder): live, started and failed.
  const IkeExchangeCounters& x = engine.exchangeCounters;
  constexpr size_t kPairs = std::extent_v<decltype(IkeExchangeCounters::live)>;
  static_assert(kPairs <= 36, "the record holds 18 exchange kinds");
  for (size_t i = 0; i < kPairs; ++i) {
    r[6 + i] = x.live[i].load();
    r[57 + i] = x.started[i].load();
    r[93 + i] = x.failed[i].load();
  }
  for (size_t i = 0; i < 3; ++i) r[42 + i] = engine.halfOpen[i].load();
  for (size_t v = 0; v < 3; ++v)
    for (size_t role = 0; role < 2; ++role) {
      r[45 + v * 2 + role] = engine.createdSas[v][role].load();
      r[51 + v * 2 + role] = engine.failedSas[v][role].load();
    }
  for (size_t i = 0; i < IKE_STAT_WORDS; ++i) r[129 + i] = engine.stats.words[i].load();
  // The exchange errors, from the endings by status code (index code - 94).
  auto ended = [&](uint32_t code) { return x.byStatus[code - 94].load(); };
  r[155] = ended(104) + x.timeouts.load();
  r[156] = ended(105);
  r[157] = ended(115);
  r[158] = ended(116);
  r[159] = ended(114);
  r[160] = ended(112);
  r[161] = ended(108);
  r[162] = ended(117);
  r[163] = ended(102);
  r[164] = ended(97) + ended(98) + ended(99) + ended(100) + ended(101);

  r[0] += r[4];
  r[1] += r[5];
  r[45] += r[49];
  r[46] += r[50];
  r[51] += r[55];
  r[52] += r[56];
  r[42] += r[44];
  r[129] += r[131];
  for (size_t w : {18, 22, 24, 26, 28, 30, 32}) r[6] += r[w];
  for (size_t w : {19, 23, 25, 27, 29, 31, 33}) r[7] += r[w];
  for (size_t w : {69, 73, 75, 77, 79, 81, 83}) r[57] += r[w];
  for (size_t w : {70, 74, 76, 78, 80, 82, 84}) r[58] += r[w];
  for (size_t w : {105, 109, 111, 113, 115, 117, 119}) r[93] += r[w];
  for (size_t w : {106, 110, 112, 114, 116, 118, 120}) r[94] += r[w];
}

bool ike_engine_rate_allow(IkeEngine& engine, uint32_t kind, uint32_t limit) {
  if (kind >= 6) return false;
  std::lock_guard<std::mutex> guard(engine.rateLock_);
  uint64_t now = engine.now();
  if (now != engine.rateSecond_) {
    engine.rateSecond_ = now;
    std::memset(engine.rateCounts_, 0, sizeof engine.rateCounts_);
  }
  if (engine.rateCounts_[kind] >= limit) return false;
  ++engine.rateCounts_[kind];
  return true;
}
