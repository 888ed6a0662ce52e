#include <ike/ike_engine.h>
#include <ike/ike_sa.h>

#include <ike/bindings.h>
#include <ike/ike_redirect_sa.h>
#include <ike/log_text.h>
#include <ike/vendor_ids.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {

inline constexpr uint32_t INITIAL_CONTACT = 0x100000;
inline constexpr uint32_t NO_ACTIVE_EXCHANGES = 4;
inline constexpr uint32_t NO_EXPECTED_ACTIVITY = 74;

uint8_t normalized(uint8_t state) { return state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0); }

IkeEndpointRecord record_of(const IkeEndpoint& endpoint) {
  return IkeEndpointRecord{endpoint.address, endpoint.port, endpoint.protocol, 0};
}

// natState bits: 6 a NAT was detected, 7 this host is behind it; saFlags 0x2000 MOBIKE in use.
inline constexpr uint8_t NAT_DETECTED = 0x40;
inline constexpr uint8_t BEHIND_NAT = 0x80;
inline constexpr uint32_t MOBIKE = 0x2000;
inline constexpr uint32_t ALT_ENDPOINTS = 0x4000;
inline constexpr uint16_t RESEND_ON_ADDRESS_CHANGE = 0x0010;

uint32_t short_exchange_timeout() { return ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get(); }

}  // namespace

IkeSa::IkeSa(const IkeSaSetup& setup, IkeEngine* engine)
    : engine_(engine),
      version_(setup.version),
      creationExchange_(setup.creation_exchange),
      flags_(setup.flags),
      kind_(setup.kind),
      state_(0xF0),
      saFlags_(setup.sa_flags),
      peerSpi_(setup.peer_spi),
      localEndpoint_(setup.local),
      peerEndpoint_(setup.peer),
      ikeRule_(setup.ike_rule),
      createdAt_(static_cast<uint32_t>(engine_->now())) {
  for (IkeIdentity& id : identities_) ike_id_init(id);
  ike_id_init(valueBuffer_);
  negotiated_.log_level = engine_->logLevel.load();
}

IkeSa::IkeSa(const IkeSa& old, uint64_t peer_spi, uint16_t role_bits)
    : engine_(old.engine_),
      version_(old.version_),
      creationExchange_(old.creationExchange_),
      flags_(static_cast<uint16_t>(
          (old.flags_ & ~(IKE_SA_RESPONDER | IKE_SA_CLUSTER_SYNC | IKE_SA_SUCCESSOR | IKE_SA_RESUMED | 0x8000)) |
          role_bits | IKE_SA_SUCCESSOR)),
      kind_(old.kind_),
      state_(0x60),
      saFlags_(old.saFlags_ & ~0x500000u),
      peerSpi_(peer_spi),
      localEndpoint_(old.localEndpoint_),
      peerEndpoint_(old.peerEndpoint_),
      ikeRule_(old.ikeRule_),
      lifetimeSeconds_(old.lifetimeSeconds_),
      predecessorSpi_(old.localSpi_),
      createdAt_(static_cast<uint32_t>(engine_->now())),
      peerIdHash_(old.peerIdHash_) {
  {
    std::shared_lock<const IkeSa> guard(old);
    for (size_t i = 0; i < 4; ++i) {
      ike_id_init(identities_[i]);
      const IkeIdentity& from = old.identities_[i];
      if (!ike_id_assign(identities_[i], from.kind, from.data, from.length)) ike_id_init(identities_[i]);
    }
    ike_id_init(valueBuffer_);
    negotiated_ = old.negotiated_;
    natState_ = old.natState_;
    altLocalEndpoint_ = old.altLocalEndpoint_;
    altPeerEndpoint_ = old.altPeerEndpoint_;
    if (negotiated_.internal_address != 0) cfgRecordKey_ = old.cfgRecordKey();
  }
  // The address stays in use while either SA lives: each holds its own reference on the record.
  if (negotiated_.internal_address != 0 && engine_->notices.internalAddressHeld)
    engine_->notices.internalAddressHeld(cfgRecordKey_, negotiated_.internal_address);
}

IkeSa::~IkeSa() {
  ike_redirect_forget(this);
  // No timer of this SA may fire after it is gone.
  uint32_t general, liveness;
  {
    std::unique_lock<IkeSa> guard(*this);
    general = timerId_;
    liveness = livenessTimerId_;
    timerId_ = livenessTimerId_ = 0;
  }
  engine_->timers.cancel(&general, IKE_TIMER_GENERAL, this);
  engine_->timers.cancel(&liveness, IKE_TIMER_LIVENESS, this);
  unbindAddressPair();
  std::deque<IkeEvent*> queued;
  std::deque<IkeRequest*> parked;
  std::deque<IkeRequest*> kept;
  {
    std::unique_lock<IkeSa> guard(*this);
    queued.swap(eventQueue_);
    parked.swap(parked_);
    kept.swap(keptForRekey_);
  }
  for (IkeEvent* event : queued) event->drop();
  for (IkeRequest* request : parked) request->reject(this);
  for (IkeRequest* request : kept) request->reject(this);
  // The transport's connection of a TCP SA loses this SA's hold.
  releaseTcpConnection(localEndpoint_, peerEndpoint_);
  // The configuration record (and the DNS settings made with it) goes with its last reference.
  if (negotiated_.internal_address != 0 && engine_->notices.internalAddressReleased)
    engine_->notices.internalAddressReleased(cfgRecordKey(), negotiated_.internal_address);
  for (IkeIdentity& id : identities_) ike_id_free(id);
  ike_id_free(valueBuffer_);
}

uint32_t IkeSa::refCount() {
  std::shared_lock<IkeSa> guard(*this);
  return refCount_;
}

uint32_t IkeSa::saFlags() {
  std::shared_lock<IkeSa> guard(*this);
  return saFlags_;
}

uint8_t IkeSa::state() const { return state_.load(std::memory_order_acquire); }

uint32_t IkeSa::deleteReason() const {
  std::shared_lock<const IkeSa> guard(*this);
  return deleteReason_;
}

void IkeSa::noteLowestReason(uint32_t code) {
  const uint32_t reason = code & 0xFFFF0000u;
  if (reason == 0) return;
  std::unique_lock<IkeSa> guard(*this);
  if (deleteReason_ == 0 || deleteReason_ > reason) deleteReason_ = reason;
}

size_t IkeSa::queuedEvents() {
  std::shared_lock<IkeSa> guard(*this);
  return eventQueue_.size();
}

size_t IkeSa::parkedRequests() {
  std::shared_lock<IkeSa> guard(*this);
  return parked_.size();
}

bool IkeSa::hasExchangeFor(uint32_t, uint32_t, uint32_t, uint32_t) { return false; }

bool IkeSa::hasChildSaRequest(uint32_t kind_mask, uint32_t protocol, uint32_t spi) {
  std::shared_lock<IkeSa> guard(*this);
  const auto concerns = [&](IkeRequest* request) {
    return request != nullptr && (request->kindBit() & kind_mask) != 0 && request->concernsSpi(protocol, spi);
  };
  for (IkeRequest* request : parked_)
    if (concerns(request)) return true;
  for (IkeEvent* event : eventQueue_)
    if (concerns(event->asChildRequest())) return true;
  return false;
}

bool IkeSa::keepUntilRekeyEnds(IkeRequest* request) {
  std::unique_lock<IkeSa> guard(*this);
  if (keptForRekey_.size() >= QUEUE_BOUND) return false;
  // A heap copy belongs to whoever runs it unless it is this SA's own handler.
  if (request->isHeapOwned() && currentHandler_ != request) return false;
  IkeEvent* copy = request->clone();
  if (copy == nullptr) return false;
  if (currentHandler_ == request) currentHandler_ = &IkeEventDummy::instance();
  keptForRekey_.push_back(static_cast<IkeRequest*>(copy));
  return true;
}

std::vector<IkeRequest*> IkeSa::takeKeptForRekey(const uint32_t (&spis)[3]) {
  std::vector<IkeRequest*> taken;
  std::unique_lock<IkeSa> guard(*this);
  for (auto it = keptForRekey_.begin(); it != keptForRekey_.end();) {
    bool concerns = false;
    for (uint32_t p = 0; p < 3 && !concerns; ++p) concerns = spis[p] != 0 && (*it)->concernsSpi(p, spis[p]);
    if (!concerns) {
      ++it;
      continue;
    }
    taken.push_back(*it);
    it = keptForRekey_.erase(it);
  }
  return taken;
}

uint32_t IkeSa::pendingBits() {
  std::shared_lock<IkeSa> guard(*this);
  return pendingBits_;
}

void IkeSa::getInfo(IkeSaInfoRecord& record) {
  uint64_t peer_id_key = engine_->peerIdKey(this);
  std::shared_lock<IkeSa> guard(*this);
  uint8_t now = state_.load();
  record.responder = role();
  record.major_version = static_cast<uint32_t>(version_ >> 4);
  record.minor_version = static_cast<uint8_t>(version_ & 0x0F);
  record.kind = kind_;
  record.created_at = createdAt_;
  record.local_spi = localSpi_;
  record.peer_spi = peerSpi_;
  record.local = IkeSaInfoEndpoint{localEndpoint_.address, localEndpoint_.port, localEndpoint_.protocol, 0};
  record.peer = IkeSaInfoEndpoint{peerEndpoint_.address, peerEndpoint_.port, peerEndpoint_.protocol, 0};
  record.flags = ((flags_ & IKE_SA_CLUSTER_SYNC) != 0 ? 1 : 0) | ((flags_ & IKE_SA_RESUMED) != 0 ? 2 : 0);
  record.state_code = publicStateCode(now);
  // A state without a public code (a dying SA) ends the record here.
  if (record.state_code == 0) return;
  record.peer_type = peerTypeCode(negotiated_.peer_product_flags, negotiated_.peer_version);
  record.creation_exchange = creationExchange_;
  record.peer_id_key = peer_id_key;
  record.my_signature = (negotiated_.my_auth >> 16) & 0xFF;
  record.peer_signature = (negotiated_.peer_auth >> 16) & 0xFF;
  record.my_auth_kind = negotiated_.my_auth >> 24;
  record.peer_auth_kind = negotiated_.peer_auth >> 24;
  record.my_eap_type = negotiated_.my_auth & 0xFFFF;
  record.peer_eap_type = negotiated_.peer_auth & 0xFFFF;
  record.nat_class = natClass(natState_, (saFlags_ & 0x800000) != 0);
  record.redirect_address = redirectAddress();
  record.internal_address = negotiated_.internal_address;
  if (negotiated_.internal_address != 0) record.flags |= 4;
  record.ike_rule = ikeRule_;
  record.log_level = static_cast<uint32_t>(negotiated_.log_level);
  record.expiry = static_cast<uint64_t>(expiryTime());
  record.lifetime_bytes = negotiated_.lifetime_bytes;
  record.child_sa_limit = negotiated_.child_sa_limit;
  record.message_limit = negotiated_.message_limit;
  record.cipher = negotiated_.cipher;
  record.integrity = negotiated_.integrity;
  record.prf = negotiated_.prf;
  for (size_t i = 0; i < 8; ++i) record.key_exchange[i] = negotiated_.key_exchange[i];
}

uint32_t IkeSa::peerTypeCode(uint32_t flags, uint8_t peer_version) {
  if ((flags & 1u) != 0)
    return peer_version == 0x54 || peer_version == 0x60 || peer_version == 0x61 ? peer_version : 80;
  if ((flags & (1u << 14)) != 0) return 1;
  if ((flags & ((1u << 2) | (1u << 25))) != 0) return 2;
  if ((flags & (1u << 3)) != 0) return 3;
  if ((flags & (1u << 23)) != 0) return 4;
  if ((flags & (1u << 9)) != 0) return 5;
  if ((flags & (1u << 12)) != 0) return 6;
  if ((flags & (1u << 18)) != 0) return 7;
  return 0;
}

uint32_t IkeSa::natClass(uint8_t nat_state, bool forced) {
  uint8_t low = nat_state & 0x3F;
  bool detected = (nat_state & 0xC0) != 0;
  if (nat_state == 2) return 2;
  if (nat_state == 3) return 1;
  if (low == 2 && detected) return forced ? 9 : (nat_state & 0x80) != 0 ? 7 : 8;
  if (low == 3 && detected) return forced ? 6 : (nat_state & 0x80) != 0 ? 5 : 4;
  return 0;
}

void IkeSa::setNegotiated(const Negotiated& values) {
  std::unique_lock<IkeSa> guard(*this);
  negotiated_ = values;
  lifetimeSeconds_ = values.lifetime_seconds;
}

void IkeSa::setInternalAddress(uint32_t address) {
  std::unique_lock<IkeSa> guard(*this);
  negotiated_.internal_address = address;
  cfgRecordKey_ = 0;
}

IkeSa::Negotiated IkeSa::negotiated() {
  std::shared_lock<IkeSa> guard(*this);
  return negotiated_;
}

uint32_t IkeSa::publicStateCode(uint8_t state) {
  uint8_t phase = static_cast<uint8_t>(state & 0xF0);
  switch (phase) {
    case 0x10:
    case 0x50:
    case 0x60:
      return 1;
    case 0x20:
    case 0x30:
    case 0x40:
      return 10;
    case 0xC0:
    case 0xE0:
      return 9;
    default:
      break;
  }
  switch (state) {
    case 0xF0:
      return 2;
    case 0xF1:
    case 0xF3:
    case 0xF4:
      return 4;
    case 0xF2:
      return 3;
    case 0xF5:
      return 5;
    case 0xF6:
      return 6;
    case 0xF7:
    case 0xF8:
    case 0xF9:
      return 8;
    default:
      return 0;
  }
}

bool IkeSa::postEvent(IkeEvent* event, int priority) {
  std::unique_lock<IkeSa> guard(*this);
  if (state_.load() < 0x10) {
    guard.unlock();
    event->reject(this);
    return false;
  }
  return queueEvent(event, priority);
}

bool IkeSa::queueEvent(IkeEvent* event, int priority) {
  if (currentHandler_ == nullptr && priority >= 0) {
    currentHandler_ = event;
    return true;
  }
  if (event->isInMessage() != 0) {
    for (IkeEvent* queued : eventQueue_)
      if (event->isDuplicateOf(queued, this)) return false;
  }
  IkeEvent* copy = event->clone();
  if (copy == nullptr) {
    pendingBits_ |= event->kind();
    return false;
  }
  if (copy == event && !event->isHeapOwned()) {
    if (currentHandler_ == event) return false;
    if (std::find(eventQueue_.begin(), eventQueue_.end(), event) != eventQueue_.end()) return false;
  }
  if (eventQueue_.size() >= QUEUE_BOUND && !event->isQueueLimitExempt()) {
    copy->drop();
    return false;
  }
  if (priority > 0)
    eventQueue_.push_front(copy);
  else
    eventQueue_.push_back(copy);
  return false;
}

void IkeSa::runEvents(IkeEvent* event, int priority) {
  if (event != nullptr && !postEvent(event, priority)) return;
  IkeEvent* current;
  {
    std::shared_lock<IkeSa> guard(*this);
    current = currentHandler_;
  }
  if (current == nullptr) return;
  current->execute(this);
  IkeEvent* to_dispose;
  {
    std::shared_lock<IkeSa> guard(*this);
    // A stack or static event belongs to its producer; a parked or detached one is the dummy by now.
    to_dispose = currentHandler_->isHeapOwned() ? currentHandler_ : &IkeEventDummy::instance();
  }
  drain(to_dispose);
}

void IkeSa::drain(IkeEvent* to_dispose) {
  for (;;) {
    IkeEvent* next = nullptr;
    {
      std::unique_lock<IkeSa> guard(*this);
      uint32_t stale = staleMessageCount_.exchange(0);
      if (stale != 0) {
        oldMessages_.fetch_add(stale);
        engine_->stats.count(IkeStat::OldMessagesReceived, stale);
      }
      bool idle = eventQueue_.empty() && pendingBits_ == 0;
      if (state_.load() >= 0x10 && !idle) {
        uint32_t low = pendingBits_ & 0x3F;
        if (low != 0) {
          uint32_t bit = low & (~low + 1);
          pendingBits_ &= ~bit;
          next = IkeBitRequest::forBit(bit);
        } else if (state_.load() == 0x60) {
          // A successor that is not active yet runs bit requests only.
        } else if (!eventQueue_.empty()) {
          next = eventQueue_.front();
          eventQueue_.pop_front();
        } else if ((pendingBits_ & IKE_BIT_ACCESS_SA_INFO) != 0) {
          pendingBits_ &= ~static_cast<uint32_t>(IKE_BIT_ACCESS_SA_INFO);
          next = IkeBitRequest::forBit(IKE_BIT_ACCESS_SA_INFO);
        } else {
          // Only unknown bits are left: nothing runs them.
          pendingBits_ = 0;
        }
      }
      currentHandler_ = next;
    }
    to_dispose->dispose();
    if (next == nullptr) return;
    next->execute(this);
    std::shared_lock<IkeSa> guard(*this);
    to_dispose = currentHandler_;
  }
}

void IkeSa::finishHandler(IkeRequest* request, bool to_front) {
  std::unique_lock<IkeSa> guard(*this);
  if (currentHandler_ == request) currentHandler_ = &IkeEventDummy::instance();
  IkeRequest* parked = request->cloneParked();
  if (parked == nullptr) return;
  if (to_front)
    parked_.push_front(parked);
  else
    parked_.push_back(parked);
}

void IkeSa::detachHandler(IkeEvent* event) {
  std::unique_lock<IkeSa> guard(*this);
  if (currentHandler_ == event) currentHandler_ = &IkeEventDummy::instance();
}

void IkeSa::startNextExchange(uint32_t kind) {
  bool paused = engine_->paused.load() != 0;
  std::unique_lock<IkeSa> guard(*this);
  if (state_.load() < 0x10) return;
  for (auto it = parked_.begin(); it != parked_.end();) {
    IkeRequest* request = *it;
    bool release;
    if (request->resolveExchangeClass(this) != 0)
      release = canStart(request, paused) && (kind == 0 || request->kind() == kind);
    else
      release = kind == 0;
    if (!release) {
      ++it;
      continue;
    }
    it = parked_.erase(it);
    request->clearParked();
    queueEvent(request, 0);
  }
}

void IkeSa::onHandlerDone(IkeExchange* exchange) {
  if (exchange != nullptr) {
    if (settleExchange(exchange) && (state() & 0x0F) >= 7 && !isDying())
      postEvent(&IkeRequestCheckLiveness::instance(), 0);
  } else if ((state() & 0x0F) < 5 && exchangeCount() == 0) {
    std::unique_lock<IkeSa> guard(*this);
    if (deleteReason_ == 0) deleteReason_ = ike_reason(NO_ACTIVE_EXCHANGES);
  }
  uint32_t reason = deleteReason();
  if (reason > 0xFFFF) markDying(reason);

  uint8_t state = normalized(this->state());
  switch (state) {
    case 0x20:
    case 0x50:
    case 0x60:
    case 0xF6:
      startNextExchange(IKE_REQ_DELETE_IKE_SA);
      break;
    case 0x40:
      if (!shortenTimeouts(short_exchange_timeout())) startNextExchange(IKE_REQ_DELETE_IKE_SA);
      break;
    case 0xE0:
      if (!shortenTimeouts(short_exchange_timeout())) {
        startNextExchange(IKE_REQ_REKEY_IKE_SA);
        startNextExchange(IKE_REQ_DELETE_IKE_SA);
      }
      break;
    case 0xF7:
    case 0xF8:
    case 0xF9:
      startNextExchange(IKE_REQ_REKEY_IPSEC_SA);
      startNextExchange(IKE_REQ_DELETE_IPSEC_SA);
      startNextExchange(0);
      break;
    default:
      break;
  }
}

void IkeSa::moveRequestsTo(IkeSa* successor) {
  std::unique_lock<IkeSa> guard(*this);
  for (IkeRequest* request : parked_) successor->finishHandler(request, false);
  parked_.clear();
  for (auto it = eventQueue_.begin(); it != eventQueue_.end();) {
    IkeRequest* request = (*it)->asChildRequest();
    if (request == nullptr) {
      ++it;
      continue;
    }
    successor->finishHandler(request, false);
    it = eventQueue_.erase(it);
  }
  // A rekey that ran here ends with this SA: the deletions that waited for it are asked again where the IPsec SAs
  // go, behind the rekeys that came along, and wait there again only for one of those.
  for (IkeRequest* request : keptForRekey_) successor->finishHandler(request, false);
  keptForRekey_.clear();
}

void IkeSa::purgeTimerEvent(uint64_t timer_key) {
  IkeEvent* found = nullptr;
  {
    std::unique_lock<IkeSa> guard(*this);
    for (auto it = eventQueue_.begin(); it != eventQueue_.end(); ++it) {
      if ((*it)->matchesTimer(timer_key)) {
        found = *it;
        eventQueue_.erase(it);
        break;
      }
    }
  }
  if (found != nullptr) found->dispose();
}

void IkeSa::setState(uint8_t target) {
  uint8_t current = state();
  bool activation_target = target == 0xF3 || target == 0xF5 || (target >= 0xF7 && target <= 0xF9);
  uint8_t effective = current == 0x60 && activation_target ? 0xF0 : current;
  if (target == 0xF3 && effective == 0xF0) target = 0xF1;
  if (target == 0xF5) target = 0xF7;

  uint64_t move_from_identity = 0;
  uint64_t move_from_predecessor = 0;
  if (target >= 0xF7 && target <= 0xF9 && effective >= 0xF0 && effective <= 0xF6) {
    {
      std::unique_lock<IkeSa> guard(*this);
      deleteReason_ = 0;
    }
    if ((flags_ & IKE_SA_RESPONDER) != 0 && (flags_ & IKE_SA_SUCCESSOR) == 0 && effective != 0xF6) logReport(0, 0);
    if ((flags_ & IKE_SA_CLUSTER_SYNC) == 0) {
      armLifetimeTimer();
      bindAddressPair(target == 0xF9);
      if ((flags_ & 0x0004) == 0) {
        // IPsec SAs that waited under the peer's identity come to this SA.
        uint64_t key = engine_->peerIdKey(this);
        if (key != 0 && engine_->sadb.existsAnySa(key)) {
          move_from_identity = key;
        } else if (ike_engine_is_only_sa_of_peer(*engine_, this, peerIdHash_)) {
          std::unique_lock<IkeSa> guard(*this);
          saFlags_ |= INITIAL_CONTACT;
        }
      }
      if (predecessorSpi_ != 0 && (flags_ & IKE_SA_RESUMED) == 0 && engine_->sadb.existsAnySa(predecessorSpi_))
        move_from_predecessor = predecessorSpi_;
    }
    if (kind_ == IKE_SA_KIND_PMP || kind_ == IKE_SA_KIND_DIZO2) {
      move_from_identity = move_from_predecessor = 0;
    } else if (move_from_identity != 0 || move_from_predecessor != 0) {
      target = 0xF9;
    }
  }

  // A lifetime timer due right at expiry means the lifetime ended while the IPsec SAs were being taken over.
  if (target == 0xF9 && current >= 0xF0) {
    uint32_t id = timerId();
    int64_t expiry = expiryTime();
    if (id != 0 && expiry != 0 && static_cast<int64_t>((id >> 4) + engine_->timers.base()) == expiry) onLifetime(true);
  }

  uint8_t wanted;
  if (target <= 0xF0) {
    wanted = static_cast<uint8_t>(target | (current & 0x0F));
  } else if (target <= (effective | 0xF0)) {
    wanted = current;  // progress never goes back
  } else {
    wanted = static_cast<uint8_t>((effective & 0xF0) | (target & 0x0F));
  }

  bool counted = false;
  bool created = false;
  bool changed = false;
  uint8_t result;
  {
    std::unique_lock<IkeSa> guard(*this);
    uint8_t now = state_.load();
    if (now < 0x10) wanted = static_cast<uint8_t>(wanted & 0x0F);  // a dying SA stays dying
    if (wanted != now) {
      state_.store(wanted, std::memory_order_release);
      changed = true;
      counted = (now & 0x0F) < 5 && (wanted & 0x0F) >= 5;
      created = now >= 0x10 && wanted >= 0x10 && (now & 0x0F) < 7 && (wanted & 0x0F) >= 7;
    }
    result = wanted;
  }
  if (counted) {
    engine_->releasePending();
    engine_->established[role()].fetch_add(1);
    // Authenticated now, whichever role and however it came (creation, rekey, resumption): its TCP connection is
    // no longer one a newcomer may push out.
    markTcpConnectionEstablished();
  }
  if (created) engine_->countCreated(this);
  if (move_from_identity != 0) engine_->sadb.updateSaRef(move_from_identity, localSpi_);
  if (move_from_predecessor != 0) engine_->sadb.updateSaRef(move_from_predecessor, localSpi_);
  if ((changed ? result : target) >= 0xF7 && result >= 0x10 && predecessorSpi_ != 0) {
    IkeSa* predecessor = ike_engine_get_sa(*engine_, predecessorSpi_);
    if (predecessor != nullptr) {
      predecessor->moveRequestsTo(this);
      ike_engine_put_sa(*engine_, predecessor);
    }
  }
}

bool IkeSa::markDying(uint32_t reason) {
  std::unique_lock<IkeSa> guard(*this);
  uint8_t now = state_.load();
  bool was_alive = now >= 0x10;
  if (was_alive) state_.store(static_cast<uint8_t>(now & 0x0F), std::memory_order_release);
  if (reason != 0 && deleteReason_ <= 0xFFFF) deleteReason_ = reason & 0xFFFF0000u;
  return was_alive && refCount_ == 0;
}

bool IkeSa::stateAtLeast(uint8_t threshold) const { return (state() | 0xF0) >= threshold; }

bool IkeSa::markAcked() {
  std::unique_lock<IkeSa> guard(*this);
  uint8_t now = state_.load();
  if (now != 0xF0 && now != 0xF1) return false;
  state_.store(static_cast<uint8_t>(now + 2), std::memory_order_release);
  return true;
}

void IkeSa::setKind(uint8_t kind) {
  std::unique_lock<IkeSa> guard(*this);
  if (kind_ == 0) kind_ = kind;
}

void IkeSa::setTimer(uint32_t seconds) {
  uint32_t id = engine_->timers.add(seconds, IKE_TIMER_GENERAL, this);
  std::unique_lock<IkeSa> guard(*this);
  timerId_ = id;
}

void IkeSa::restartTimer(uint32_t seconds) {
  stopTimer();
  setTimer(seconds);
}

void IkeSa::stopTimer() {
  uint32_t id;
  {
    std::unique_lock<IkeSa> guard(*this);
    id = timerId_;
    timerId_ = 0;
  }
  if (id != 0 && !engine_->timers.cancel(&id, IKE_TIMER_GENERAL, this)) purgeTimerEvent(IKE_TIMER_GENERAL);
}

void IkeSa::awaitIpsecDeletion(uint32_t reason, uint32_t limit) {
  {
    std::unique_lock<IkeSa> guard(*this);
    ipsecDeletionReason_ = reason;
    ipsecDeletionDeadline_ = engine_->now() + limit;
  }
  restartTimer(1);
}

bool IkeSa::hasParked(uint32_t kind) {
  std::shared_lock<IkeSa> guard(*this);
  for (IkeRequest* request : parked_)
    if (request->kind() == kind) return true;
  return false;
}

void IkeSa::onIpsecDeletionTick() {
  uint64_t deadline;
  uint32_t reason;
  {
    std::shared_lock<IkeSa> guard(*this);
    deadline = ipsecDeletionDeadline_;
    reason = ipsecDeletionReason_;
  }
  if (deadline != 0 && engine_->now() >= deadline) {
    markDying(reason);
    return;
  }
  // Batches that found the one-request window taken go before the IKE SA's own Delete, which would take the
  // window from them again; the Delete waits for the next tick.
  if (hasParked(IKE_REQ_DELETE_IPSEC_SA))
    startNextExchange(IKE_REQ_DELETE_IPSEC_SA);
  else
    startNextExchange(IKE_REQ_DELETE_IKE_SA);
  // Nothing else wakes the parked deletion in this phase: the end of a batch exchange leaves it alone.
  if (hasParked(IKE_REQ_DELETE_IKE_SA)) setTimer(1);
}

int64_t IkeSa::expiryTime() const {
  uint32_t lifetime = lifetimeSeconds();
  return lifetime == 0 ? 0 : static_cast<int64_t>(createdAt_) + lifetime;
}

uint32_t IkeSa::timerId() {
  std::shared_lock<IkeSa> guard(*this);
  return timerId_;
}

uint32_t IkeSa::livenessTimerId() {
  std::shared_lock<IkeSa> guard(*this);
  return livenessTimerId_;
}

void IkeSa::setLastCheckTime(uint32_t seconds) {
  std::unique_lock<IkeSa> guard(*this);
  lastCheckTime_ = seconds;
}

uint32_t IkeSa::lastCheckTime() const {
  std::shared_lock<const IkeSa> guard(*this);
  return lastCheckTime_;
}

void IkeSa::delayLivenessCheck() {
  uint32_t idle = ZOZIDUV::server.IKE.DPD_IDLE_TIME.get();
  uint64_t now = engine_->now();
  uint32_t delay = 1;
  {
    std::shared_lock<IkeSa> guard(*this);
    if (livenessTimerId_ != 0) return;
    // The engine asks once and then waits for inbound traffic: a check that is not due yet is put off, never
    // dropped, or a peer that went quiet right after the last exchange would never be checked.
    const uint64_t due = static_cast<uint64_t>(lastCheckTime_) + idle;
    if (lastCheckTime_ != 0 && due > now) delay = static_cast<uint32_t>(std::min<uint64_t>(due - now, idle));
  }
  uint32_t id = engine_->timers.add(delay, IKE_TIMER_LIVENESS, this);
  std::unique_lock<IkeSa> guard(*this);
  livenessTimerId_ = id;
}

void IkeSa::onTimer(uint16_t queue) {
  if (queue == IKE_TIMER_GENERAL) {
    {
      std::unique_lock<IkeSa> guard(*this);
      timerId_ = 0;
    }
    uint8_t now = state();
    uint8_t progress = now & 0x0F;
    if (normalized(now) == 0x60 || (now <= 0xF0 && (now & 0xF0) == 0x50)) {
      if (progress < 7) {
        markDying(ike_reason(NO_EXPECTED_ACTIVITY));
      } else {
        IkeRequestDeleteIkeSa deletion(ike_reason(NO_EXPECTED_ACTIVITY));
        postEvent(&deletion, 0);
      }
    } else if (now <= 0xF0 && (now & 0xF0) == 0x30) {
      onIpsecDeletionTick();
    } else if (progress < 7) {
      markDying(ike_reason(NO_EXPECTED_ACTIVITY));
    } else {
      onLifetime(progress == 9 && ipsecSasExist());
    }
    return;
  }
  if (queue == IKE_TIMER_LIVENESS) {
    uint32_t last;
    {
      std::unique_lock<IkeSa> guard(*this);
      livenessTimerId_ = 0;
      last = lastCheckTime_;
    }
    if (engine_->now() > static_cast<uint64_t>(last) + 1 && inboundTrafficCheck() > 1)
      postEvent(&IkeRequestCheckLiveness::instance(), 0);
  }
}

void IkeSa::bindAddressPair(bool check_traffic) {
  IkeEndpoint local, remote;
  bool behind_nat;
  {
    std::shared_lock<IkeSa> guard(*this);
    behind_nat = (natState_ & 0x80) != 0;
    if (localEndpoint_.protocol != 6) {
      local = localEndpoint_;
      remote = peerEndpoint_;
    } else if ((saFlags_ & 0x4000) != 0) {
      local = altLocalEndpoint_;
      remote = altPeerEndpoint_;
    }
  }
  // Not behind a NAT, or a TCP SA without its alternate pair: only the old binding goes.
  if (!behind_nat) local.address = 0;
  engine_->addressPairs.bind(&addressPairRef_, local, remote, check_traffic);
}

void IkeSa::unbindAddressPair() { engine_->addressPairs.unbind(&addressPairRef_); }

IkeAddressPair* IkeSa::addressPair() { return addressPairRef_; }

void IkeSa::setNatState(uint8_t nat_state) {
  uint8_t before;
  {
    std::unique_lock<IkeSa> guard(*this);
    before = natState_;
    natState_ = nat_state;
  }
  // An established SA that finds itself behind a NAT (a MOBIKE move, an exchange's NAT detection) holds the NAT's
  // mapping with keep-alives from now on; one no longer behind it lets them go. Before that the establishment binds.
  const uint8_t state = this->state();
  if (((before ^ nat_state) & BEHIND_NAT) != 0 && state >= 0x10 && (state & 0x0F) >= 7) bindAddressPair(state == 0xF9);
}

void IkeSa::addPeerProductFlags(uint32_t flags) {
  std::unique_lock<IkeSa> guard(*this);
  negotiated_.peer_product_flags |= flags;
  if ((negotiated_.peer_product_flags & 1u << (IKE_VID_OWN_PRODUCT - 1)) != 0)
    negotiated_.peer_product_flags &= ~(1u << (IKE_VID_VIZ - 1));
}

void IkeSa::setPeerVersion(uint8_t version) {
  std::unique_lock<IkeSa> guard(*this);
  negotiated_.peer_version = version;
}

void IkeSa::takeExchangeConditions(const uint8_t* conditions) {
  std::unique_lock<IkeSa> guard(*this);
  negotiated_.peer_version = conditions[0];
  negotiated_.peer_version_bytes[0] = conditions[1];
  negotiated_.peer_version_bytes[1] = conditions[2];
  natState_ = conditions[3];
}

uint32_t IkeSa::peerProductFlags() {
  std::shared_lock<IkeSa> guard(*this);
  return negotiated_.peer_product_flags;
}

void IkeSa::setAltEndpoints(const IkeEndpoint& local, const IkeEndpoint& peer) {
  std::unique_lock<IkeSa> guard(*this);
  altLocalEndpoint_ = local;
  altPeerEndpoint_ = peer;
}

void IkeSa::setSaFlags(uint32_t flags) {
  std::unique_lock<IkeSa> guard(*this);
  saFlags_ = flags;
}

bool IkeSa::ipsecSasExist() { return engine_->sadb.existsAnySa(localSpi_); }

uint32_t IkeSa::inboundTrafficCheck() { return engine_->sadb.checkForInTraffic(localSpi_); }

bool IkeSa::resendOnNewEndpoints(IkeExchange*, bool) { return false; }

void IkeSa::followTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote) {
  // The peer that connects again from the same port (or we, from the port the system hands out again) brings a new
  // connection between the same endpoints. Its predecessor's loss, reported later, must find this SA on the new
  // one, and the new one must not go as unheld.
  const uint64_t now = ike_transport_tcp_connection(record_of(local), record_of(remote));
  if (now == 0 || now == tcpConnection_.load()) return;
  holdTcpConnection(local, remote);
  std::unique_lock<IkeSa> guard(*this);
  pendingBits_ &= ~static_cast<uint32_t>(IKE_BIT_NO_TCP_CONNECTION);
}

bool IkeSa::establishedForTcp() const {
  const uint8_t now = state();
  return now >= 0x10 && (now & 0x0F) >= 5;
}

void IkeSa::holdTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote) {
  const IkeEndpointRecord l = record_of(local), r = record_of(remote);
  std::lock_guard<std::mutex> guard(tcpHoldLock_);
  const uint64_t now = ike_transport_tcp_hold(l, r);
  // An SA moved to another connection (mobility, a reconnection) once it was established keeps its standing there.
  const bool marked = now != 0 && establishedForTcp() && ike_transport_tcp_established(l, r, now);
  const uint64_t old = tcpConnection_.exchange(now);
  const bool old_marked = std::exchange(tcpEstablished_, marked);
  if (old != 0) ike_transport_tcp_release(l, r, old, old_marked);
}

void IkeSa::releaseTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote) {
  std::lock_guard<std::mutex> guard(tcpHoldLock_);
  const bool marked = std::exchange(tcpEstablished_, false);
  if (const uint64_t held = tcpConnection_.exchange(0))
    ike_transport_tcp_release(record_of(local), record_of(remote), held, marked);
}

void IkeSa::markTcpConnectionEstablished() {
  if (tcpConnection_.load() == 0) return;
  IkeEndpoint local, remote;
  {
    std::shared_lock<IkeSa> guard(*this);
    local = localEndpoint_;
    remote = peerEndpoint_;
  }
  std::lock_guard<std::mutex> guard(tcpHoldLock_);
  const uint64_t held = tcpConnection_.load();
  if (held == 0 || tcpEstablished_) return;
  tcpEstablished_ = ike_transport_tcp_established(record_of(local), record_of(remote), held);
}

void IkeSa::updateAddresses(const IkeEndpoint& local, const IkeEndpoint& remote, IkeExchange* except) {
  IkeEndpoint old_local, old_remote;
  bool same;
  {
    std::unique_lock<IkeSa> guard(*this);
    same = local == localEndpoint_ && remote == peerEndpoint_;
    old_local = localEndpoint_;
    old_remote = peerEndpoint_;
    localEndpoint_ = local;
    peerEndpoint_ = remote;
  }
  if (same) {
    if (local.protocol == 6 && local.port != 0) followTcpConnection(local, remote);
    return;
  }
  if (old_local.port != 0 && old_local.protocol == 6) releaseTcpConnection(old_local, old_remote);
  bindAddressPair(false);
  if (!(remote == old_remote)) ike_engine_rebind_endpoint(*engine_, this, remote);
  if (local.port == 0) return;
  if (local.protocol != 6) {
    localAddressChanges_.fetch_add(1);
    return;
  }
  holdTcpConnection(local, remote);
  bool every = (flags_ & RESEND_ON_ADDRESS_CHANGE) != 0 || old_local.port == 0;
  bool resent = resendOnNewEndpoints(except, every);
  // Inside a handler of this SA the check queues behind it.
  if (!resent && (flags_ & RESEND_ON_ADDRESS_CHANGE) != 0 && (state() & 0x0F) >= 7 && !isDying())
    runEvents(&IkeRequestCheckLiveness::instance(), 0);
  {
    std::unique_lock<IkeSa> guard(*this);
    pendingBits_ &= ~static_cast<uint32_t>(IKE_BIT_NO_TCP_CONNECTION);
  }
  localAddressChanges_.fetch_add(1);
}

void IkeSa::updateRemoteAddress(const IkeEndpoint& remote, bool force) {
  IkeEndpoint local;
  uint8_t nat;
  uint32_t sa_flags;
  {
    std::unique_lock<IkeSa> guard(*this);
    nat = natState_;
    sa_flags = saFlags_;
    if (!force && ((nat & 0x3F) < 2 || (nat & NAT_DETECTED) == 0 || (sa_flags & MOBIKE) != 0)) return;
    if (remote == peerEndpoint_ || localEndpoint_.protocol == 6) return;
    peerEndpoint_ = remote;
    local = localEndpoint_;
  }
  ike_engine_rebind_endpoint(*engine_, this, remote);
  // The keep-alives follow the peer to its new endpoint, so that the NAT keeps the mapping the peer now uses.
  if (addressPairRef_ != nullptr) bindAddressPair(state() == 0xF9);
  if (state() == 0xF9) {
    uint32_t nat_value = (nat & (NAT_DETECTED | BEHIND_NAT)) != 0 ? 16 : 0;
    uint32_t flags = ((nat & BEHIND_NAT) == 0 ? 4u : 0u) | ((sa_flags & MOBIKE) != 0 ? 8u : 0u);
    engine_->sadb.updateEncap(localSpi_, local, remote, nat_value, flags);
  }
  peerAddressUpdates_.fetch_add(1);
}

IkeEndpoint IkeSa::getLocalAddress() {
  std::shared_lock<IkeSa> guard(*this);
  IkeEndpoint endpoint = (saFlags_ & ALT_ENDPOINTS) != 0 ? altLocalEndpoint_ : localEndpoint_;
  if (natState_ < NAT_DETECTED && localEndpoint_.port != ZOZIDUV::server.IKE.NATT_PORT.get() && endpoint.protocol != 6)
    endpoint.port = 0;
  return endpoint;
}

IkeEndpoint IkeSa::getPeerAddress() {
  std::shared_lock<IkeSa> guard(*this);
  IkeEndpoint endpoint = (saFlags_ & ALT_ENDPOINTS) != 0 ? altPeerEndpoint_ : peerEndpoint_;
  if (natState_ < NAT_DETECTED && localEndpoint_.port != ZOZIDUV::server.IKE.NATT_PORT.get() && endpoint.protocol != 6)
    endpoint.port = 0;
  return endpoint;
}

void IkeSa::currentEndpoints(IkeEndpoint& local, IkeEndpoint& peer) {
  std::shared_lock<IkeSa> guard(*this);
  const bool alternate = (saFlags_ & ALT_ENDPOINTS) != 0;
  local = alternate ? altLocalEndpoint_ : localEndpoint_;
  peer = alternate ? altPeerEndpoint_ : peerEndpoint_;
}

void IkeSa::pushEncap() {
  bool tcp, mobike;
  uint8_t nat;
  {
    std::shared_lock<IkeSa> guard(*this);
    if (localEndpoint_.port == 0 || state_.load() != 0xF9) return;
    tcp = localEndpoint_.protocol == 6;
    mobike = (saFlags_ & MOBIKE) != 0;
    nat = natState_;
  }
  uint32_t nat_value = (nat & NAT_DETECTED) != 0 ? 16 : 0;
  uint32_t kind;
  if (!tcp && !mobike && (nat & BEHIND_NAT) == 0) {
    kind = 4;
  } else {
    kind = 0;
    if (tcp && ZOZIDUV::server.IKE.IKETCP_ESP.get()) nat_value = 48;
  }
  engine_->sadb.updateEncap(localSpi_, getLocalAddress(), getPeerAddress(), nat_value, kind | (mobike ? 8u : 0u));
}

void IkeSa::countReceived(uint32_t bytes) {
  std::unique_lock<IkeSa> guard(*this);
  traffic_.bytes_received += bytes;
  traffic_.messages_received += 1;
}

void IkeSa::countInvalid() {
  std::unique_lock<IkeSa> guard(*this);
  traffic_.invalid_messages += 1;
}

void IkeSa::countExchange(uint32_t side, int32_t in_progress_delta, bool started, bool failed) {
  side &= 1;
  if (in_progress_delta > 0) exchangesRunning_[side].fetch_add(static_cast<uint32_t>(in_progress_delta));
  if (in_progress_delta < 0) exchangesRunning_[side].fetch_sub(static_cast<uint32_t>(-in_progress_delta));
  if (!started && !failed) return;
  std::unique_lock<IkeSa> guard(*this);
  if (started) traffic_.exchanges[side] += 1;
  if (failed) traffic_.failed_exchanges[side] += 1;
}

void IkeSa::countSent(uint32_t bytes, bool fragment, bool retransmission) {
  if (retransmission) {
    std::unique_lock<IkeSa> guard(*this);
    traffic_.retransmitted += 1;
    return;
  }
  if (fragment) {
    fragmentsSent_.fetch_add(1);
  } else {
    uint32_t largest = largestSent_.load();
    while (bytes > largest && !largestSent_.compare_exchange_weak(largest, bytes)) {}
  }
  std::unique_lock<IkeSa> guard(*this);
  traffic_.bytes_sent += bytes;
  traffic_.messages_sent += 1;
}
