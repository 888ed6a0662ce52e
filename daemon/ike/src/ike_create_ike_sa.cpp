// The creation's request on its attempts' SAs and the end of each attempt: the first SA that authenticates wins
// and gets the attached requests, the others are deleted or hurried; a failed attempt's slot goes to the next
// tunnel; the creation removes itself once nothing runs.
#include <ike/exchange.h>
#include <ike/ike_creation.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>

#include <shared_mutex>

namespace {

constexpr uint32_t REASON_SUPERFLUOUS = 38;
constexpr uint32_t REASON_CLEARING = 26;
constexpr uint32_t REASON_BAD_MAJOR_VERSION = 130;
constexpr uint8_t STATE_NEW = 0xF0;
constexpr uint8_t PHASE_REDIRECTED = 0x50;
constexpr uint8_t CLASS_RESUME = 6;

uint8_t normalized(uint8_t state) { return state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0); }

// An attempt that tried session resumption and did not authenticate: the gateway may still take a full setup,
// unless the clearing or a peer of another IKE version ended it.
bool resumeFailed(IkeSa* sa, uint8_t state, uint32_t code) {
  return sa->creationExchange() == CLASS_RESUME && (state & 0x0F) < 5 && code != REASON_CLEARING &&
         code != REASON_BAD_MAJOR_VERSION;
}

}  // namespace

bool IkeRequestCreateIkeSa::isReadyFor(IkeSa* sa) const { return sa->state() == STATE_NEW; }

uint32_t IkeRequestCreateIkeSa::defaultExchangeClass(IkeSa* sa) const { return sa->creationExchange(); }

void IkeRequestCreateIkeSa::execute(IkeSa* sa) {
  // The attempt may end (and the creation go) before this returns: the SA no longer names the request.
  sa->detachHandler(this);
  const size_t parked = sa->parkedRequests();
  uint8_t cls = resolveExchangeClass(sa);
  IkeExchange* exchange = sa->createExchange(this, cls);
  if (exchange != nullptr) sa->startExchange(exchange, this);
  sa->onHandlerDone(exchange);
  // Neither an exchange nor the SA's parked list holds the request: nothing else will report this attempt.
  if (exchange == nullptr && sa->parkedRequests() <= parked) creation_.attemptEnded(sa, nullptr);
}

void IkeRequestCreateIkeSa::reject(IkeSa* sa) { creation_.attemptEnded(sa, nullptr); }

void IkeRequestCreateIkeSa::drop() { creation_.attemptsLost(); }

void IkeRequestCreateIkeSa::complete(IkeExchange* exchange) {
  creation_.attemptEnded(exchange != nullptr ? exchange->sa() : nullptr, exchange);
}

void IkeRequestCreateIkeSa::setResultCode(uint16_t code) { creation_.setResultCode(code); }

uint16_t IkeRequestCreateIkeSa::gatewayNattPort(const IkeSa* sa) const {
  return sa != nullptr ? creation_.nattPortOf(sa->localSpi()) : 0;
}

void IkeCreation::bind(IkeCreationTable& table, IkeCreationLink link) {
  std::lock_guard<std::mutex> guard(lock_);
  table_ = &table;
  link_ = std::move(link);
}

bool IkeCreation::settle() {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_ || plan_.active() != 0 || advancing_ != 0) return false;
  finished_ = true;
  return true;
}

void IkeCreation::attemptsLost() {
  std::vector<uint64_t> spis;
  IkeEngine* engine;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++advancing_;
    engine = engine_;
    for (uint64_t spi : slots_)
      if (spi != 0) spis.push_back(spi);
  }
  for (uint64_t spi : spis) {
    IkeSa* sa = engine != nullptr ? ike_engine_get_sa(*engine, spi) : nullptr;
    if (sa != nullptr) {
      ike_engine_put_sa(*engine, sa);
      continue;
    }
    std::lock_guard<std::mutex> guard(lock_);
    freeSlot(spi);
  }
  bool over = false;
  fillSlots(link_, &over);
  if (over) finish(0);
}

bool IkeCreation::begin(const IkeCreationLink& link, IkeEngine* engine) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++advancing_;
    if (engine != nullptr) engine_ = engine;
  }
  bool over = false;
  fillSlots(link, &over);
  return !over;
}

void IkeCreation::finish(uint16_t code) {
  setResultCode(code);
  IkeCreationTable& table = *table_;
  const IkeCreationKey key = key_;
  std::lock_guard<std::mutex> guard(table.lock());
  table.remove(key);
}

void IkeCreation::won(IkeSa* sa) {
  handOver(sa);
  std::vector<uint64_t> others;
  {
    std::lock_guard<std::mutex> guard(lock_);
    freeSlot(sa->localSpi());
    plan_.stop();
    for (uint64_t spi : slots_)
      if (spi != 0) others.push_back(spi);
  }
  for (uint64_t spi : others) {
    IkeSa* other = ike_engine_get_sa(*sa->engine(), spi);
    if (other == nullptr) continue;
    if (!other->isDying()) {
      // Not yet past the first exchange: deleted as superfluous; further on: its exchanges are hurried.
      if ((other->state() & 0x0F) < 2) {
        IkeRequestDeleteIkeSa deletion(ike_reason(REASON_SUPERFLUOUS));
        other->runEvents(&deletion, 0);
      } else {
        other->runEvents(IkeBitRequest::forBit(IKE_BIT_SHORTEN_TIMEOUT), 0);
      }
    }
    ike_engine_put_sa(*sa->engine(), other);
  }
}

bool IkeCreation::fallBack(IkeSa* failed) {
  const uint64_t failed_spi = failed->localSpi();
  uint8_t slot = 0;
  IkeEndpoint local, remote;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ || !link_.fallback || table_ == nullptr) return false;
    while (slot < IkeCreationPlan::MAX_SLOTS && slots_[slot] != failed_spi) ++slot;
    if (slot == IkeCreationPlan::MAX_SLOTS) return false;
    local = slotLocal_[slot];
    remote = slotRemote_[slot];
  }
  IkeSa* sa = link_.fallback(local, remote);
  if (sa == nullptr) return false;
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A winner may have stopped the creation meanwhile: then the new SA is not wanted.
    if (!stopping_ && slots_[slot] == failed_spi) {
      slots_[slot] = sa->localSpi();
      taken = true;
    }
  }
  if (taken) {
    startAttempt(sa);
  } else {
    sa->markDying(ike_reason(REASON_SUPERFLUOUS));
  }
  ike_engine_put_sa(*sa->engine(), sa);
  return taken;
}

bool IkeCreation::followRedirect(IkeSa* ended, IkeExchange* exchange) {
  const uint64_t ended_spi = ended->localSpi();
  uint8_t slot = 0;
  uint8_t redirects = 0;
  IkeTunnelPorts ports;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ || !link_.redirect || !link_.redirected || table_ == nullptr) return false;
    while (slot < IkeCreationPlan::MAX_SLOTS && slots_[slot] != ended_spi) ++slot;
    if (slot == IkeCreationPlan::MAX_SLOTS) return false;
    redirects = slotRedirects_[slot];
    ports = slotPorts_[slot];
  }
  IkeEndpoint local = ended->localEndpoint();
  IkeEndpoint remote = ended->peerEndpoint();
  const uint32_t old_gateway = remote.address;
  if (!link_.redirect(ended, exchange, redirects, local, remote, ports)) return false;
  IkeEngine& engine = *ended->engine();
  // The same gateway again keeps no redirect origin; a gateway that another attempt already tries gets no second.
  uint32_t from = 0;
  if (remote.address != old_gateway) {
    from = old_gateway;
    std::vector<uint64_t> others;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (uint8_t i = 0; i < IkeCreationPlan::MAX_SLOTS; ++i)
        if (i != slot && slots_[i] != 0) others.push_back(slots_[i]);
    }
    bool taken = false;
    for (uint64_t spi : others) {
      IkeSa* other = ike_engine_get_sa(engine, spi);
      if (other == nullptr) continue;
      // Its peer moves under its own lock (a NAT mapping change, MOBIKE); this thread holds no IKE lock here.
      uint32_t other_gateway;
      {
        std::shared_lock<IkeSa> guard(*other);
        other_gateway = other->peerEndpoint().address;
      }
      taken = taken || (other_gateway == remote.address && other->deleteReason() == 0);
      ike_engine_put_sa(engine, other);
    }
    if (taken) {
      std::lock_guard<std::mutex> guard(lock_);
      freeSlot(ended_spi);
      return true;
    }
  }
  IkeSa* next = link_.redirected(local, remote, from);
  bool placed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (next == nullptr || stopping_ || slots_[slot] != ended_spi) {
      // No SA for the new gateway, or a winner stopped the creation meanwhile: the slot is free.
      freeSlot(ended_spi);
    } else {
      slots_[slot] = next->localSpi();
      slotRedirects_[slot] = redirects;
      slotLocal_[slot] = local;
      slotRemote_[slot] = remote;
      slotPorts_[slot] = ports;
      placed = true;
    }
  }
  if (next == nullptr) return true;
  if (placed) {
    startAttempt(next);
  } else {
    next->markDying(ike_reason(REASON_SUPERFLUOUS));
  }
  ike_engine_put_sa(engine, next);
  return true;
}

void IkeCreation::attemptEnded(IkeSa* sa, IkeExchange* exchange) {
  if (sa == nullptr) {
    if (settle()) finish(0);
    return;
  }
  const uint8_t state = sa->state();
  const uint32_t code = sa->deleteReason() >> 16;
  const bool authenticated = (state & 0x0F) >= 5 && normalized(state) != PHASE_REDIRECTED && !sa->isDying();
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++advancing_;
  }
  // Authenticated, then sent elsewhere: its report names the new gateway with the attempt's number.
  if ((state & 0x0F) >= 5 && normalized(state) == PHASE_REDIRECTED && exchange != nullptr)
    sa->logReport(winnerSpi(), redirectsOf(sa->localSpi()) + 1u);
  if (authenticated && exchange != nullptr) {
    uint64_t twin = 0;
    bool first = false;
    {
      // Claimed under the lock that decides it: another attempt authenticating on another thread at the same
      // moment finds the winner already named and loses, even before this one hands the requests over. A request
      // attaching meanwhile still waits in the creation (it stops only in the hand-over) and goes to the winner.
      std::lock_guard<std::mutex> guard(lock_);
      if (winnerSpi_ == 0) winnerSpi_ = sa->localSpi();
      if (winnerSpi_ == sa->localSpi()) {
        first = true;
      } else {
        twin = winnerSpi_;
      }
    }
    // The attempt's number counts the redirects that led to it.
    sa->logReport(twin, redirectsOf(sa->localSpi()) + 1u);
    if (first) {
      won(sa);
    } else {
      // Authenticated after another attempt won: superfluous.
      {
        std::lock_guard<std::mutex> guard(lock_);
        freeSlot(sa->localSpi());
      }
      IkeRequestDeleteIkeSa deletion(ike_reason(REASON_SUPERFLUOUS));
      std::unique_lock<IkeSa> sa_guard(*sa);
      if (sa->isDying()) {
        sa_guard.unlock();
        deletion.reject(sa);
      } else {
        sa->queueEvent(&deletion, 0);
      }
    }
  } else if (exchange != nullptr && followRedirect(sa, exchange)) {
    // The slot went to the new gateway, or is free when another attempt goes there: no next tunnel for it.
  } else if (!resumeFailed(sa, state, code) || !fallBack(sa)) {
    bool ours = false;
    uint16_t running = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ours = freeSlot(sa->localSpi());
      running = plan_.active();
      // The clearing stops the whole creation; a peer of the wrong IKE version ends the walk of the tunnels.
      if (code == REASON_CLEARING) {
        stopping_ = true;
        plan_.stop();
      } else if (code == REASON_BAD_MAJOR_VERSION) {
        plan_.stop();
      }
    }
    // How many attempts ran beside this one, for the SA's removal report.
    if (ours && sa->deleteReason() > 0xFFFF) sa->recordAttempts(static_cast<uint16_t>(running + 2));
    // The next tunnels get their attempts; this call's count is dropped there, together with the decision.
    bool over = false;
    fillSlots(link_, &over);
    if (over) finish(static_cast<uint16_t>(code));
    return;
  }
  bool over = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    --advancing_;
    if (!finished_ && plan_.active() == 0 && advancing_ == 0) {
      finished_ = true;
      over = true;
    }
  }
  if (over) finish(static_cast<uint16_t>(code));
}
