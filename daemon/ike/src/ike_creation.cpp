#include <ike/ike_creation.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/bindings.h>
#include <ike/services.h>

#include <shared_mutex>
#include <string>

namespace {

constexpr uint8_t STATE_WAIT_TCP = 0x10;
constexpr uint8_t TCP = 6;
constexpr uint32_t MSG_NO_VALID_ADDRESSES = 130;
constexpr uint32_t MSG_INTERNAL = 140;

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

}  // namespace

IkeCreation::IkeCreation(const IkeCreationKey& key, uint32_t servers_policy, uint16_t fixed_peer)
    : key_(key), plan_(servers_policy, fixed_peer, key.redirectTarget != 0) {}

IkeCreation::~IkeCreation() {
  if (originating_ != nullptr) {
    originating_->clearParked();
    originating_->complete(nullptr);
  }
  for (IkeRequest* request : waiting_) {
    request->clearParked();
    request->complete(nullptr);
  }
}

bool IkeCreation::attach(IkeRequest& request) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_) return false;
  IkeRequest* parked = request.cloneParked();
  if (parked == nullptr) return false;
  if (originating_ == nullptr)
    originating_ = parked;
  else
    waiting_.push_back(parked);
  return true;
}

bool IkeCreation::childTrigger(IkeChildTrigger& out) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto* request = dynamic_cast<const IkeRequestCreateIPsecSa*>(originating_);
  if (request == nullptr || request->option2() != 0) return false;
  out.ipsecRule = request->ipsecRule();
  out.filter = request->packetSelector();
  out.selectors = request->selectors();
  return true;
}

void IkeCreation::childServed() {
  std::lock_guard<std::mutex> guard(lock_);
  if (auto* request = dynamic_cast<IkeRequestCreateIPsecSa*>(originating_)) request->markServed();
}

void IkeCreation::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopping_ = true;
}

void IkeCreation::handOver(IkeSa* winner) {
  std::lock_guard<std::mutex> guard(lock_);
  if (winnerSpi_ == 0) winnerSpi_ = winner->localSpi();
  stopping_ = true;
  if (originating_ != nullptr) {
    IkeRequest* request = originating_;
    originating_ = nullptr;
    request->clearParked();
    winner->postEvent(request, 0);
  }
  while (!waiting_.empty()) {
    IkeRequest* request = waiting_.front();
    waiting_.pop_front();
    request->clearParked();
    std::unique_lock<IkeSa> sa_guard(*winner);
    if (winner->isDying()) {
      sa_guard.unlock();
      request->reject(winner);
    } else {
      winner->queueEvent(request, 0);
    }
  }
}

void IkeCreation::setResultCode(uint16_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  if (originating_ != nullptr && (originating_->flags() & IkeRequest::FLAG_COMPLETED) == 0)
    originating_->setResultCode(code);
  for (IkeRequest* request : waiting_) request->setResultCode(code);
}

uint64_t IkeCreation::winnerSpi() {
  std::lock_guard<std::mutex> guard(lock_);
  return winnerSpi_;
}

size_t IkeCreation::attached() {
  std::lock_guard<std::mutex> guard(lock_);
  return (originating_ != nullptr ? 1 : 0) + waiting_.size();
}

bool IkeCreation::stopping() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopping_;
}

IkeCreation& IkeCreationTable::findOrInsert(const IkeCreationKey& key, uint32_t servers_policy, uint16_t fixed_peer,
                                            bool& created) {
  auto found = creations_.find(key);
  created = found == creations_.end();
  if (!created) return *found->second;
  auto entry = std::make_unique<IkeCreation>(key, servers_policy, fixed_peer);
  IkeCreation& creation = *entry;
  creations_.emplace(key, std::move(entry));
  return creation;
}

IkeCreation* IkeCreationTable::find(const IkeCreationKey& key) {
  auto found = creations_.find(key);
  return found == creations_.end() ? nullptr : found->second.get();
}

bool IkeCreationTable::remove(const IkeCreationKey& key) { return creations_.erase(key) != 0; }

size_t IkeCreation::startAttempts(const IkeCreationLink& link) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Another call fills the slots (an attempt that ended while it started others): it fills them again.
    if (advancing_ != 0) {
      again_ = true;
      return 0;
    }
    ++advancing_;
  }
  return fillSlots(link, nullptr);
}

size_t IkeCreation::fillSlots(const IkeCreationLink& link, bool* over) {
  size_t started = 0;
  for (;;) {
    std::vector<IkeCreationPlan::Attempt> attempts;
    struct Tunnel {
      IkeEndpoint local, remote;
      IkeTunnelPorts ports;
    };
    std::vector<Tunnel> tunnels;
    // Why the walk of the tunnels ended in this round, told once the lock is left.
    uint32_t failure = 0;
    IkeEngine* engine;
    bool done = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      again_ = false;
      if (!stopping_) {
        const bool walking = !plan_.exhausted();
        bool no_peer = false;
        attempts = plan_.fill([&](uint16_t index) {
          Tunnel t;
          if (!link.tunnel || !link.tunnel(index, t.local, t.remote, t.ports)) return false;
          // A redirect names the gateway; the tunnel gives the local side and ports.
          if (key_.redirectTarget != 0) t.remote.address = key_.redirectTarget;
          if (t.remote.address == 0) {
            // Neither the tunnel nor the traffic names the peer: the policy gave what it cannot use.
            no_peer = true;
            return false;
          }
          tunnels.push_back(t);
          return true;
        });
        if (no_peer)
          failure = MSG_INTERNAL;
        else if (walking && plan_.exhausted() && plan_.neverAttempted())
          failure = MSG_NO_VALID_ADDRESSES;
      }
      engine = engine_;
      if (attempts.empty() && !again_) {
        --advancing_;
        // Decided under the same lock as the last fill: an attempt ending now starts the next ones itself.
        if (over != nullptr && !finished_ && plan_.active() == 0 && advancing_ == 0) {
          finished_ = true;
          *over = true;
        }
        done = true;
      }
    }
    if (failure != 0) logWalkFailure(engine, failure);
    if (done) return started;
    for (size_t i = 0; i < attempts.size(); ++i) {
      IkeEndpoint& local = tunnels[i].local;
      IkeEndpoint& remote = tunnels[i].remote;
      const bool prepared = !link.prepare || link.prepare(local, remote, tunnels[i].ports);
      IkeSa* sa = prepared && link.newAttempt ? link.newAttempt(local, remote) : nullptr;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (sa == nullptr) {
          // No usable endpoints or no SA for this tunnel: the slot goes to the next one.
          plan_.ended(attempts[i].slot);
          continue;
        }
        slots_[attempts[i].slot] = sa->localSpi();
        slotRedirects_[attempts[i].slot] = 0;
        slotLocal_[attempts[i].slot] = local;
        slotRemote_[attempts[i].slot] = remote;
        slotPorts_[attempts[i].slot] = tunnels[i].ports;
        engine_ = sa->engine();
        ++started;
      }
      // Starts the first exchange; an attempt that ends at once frees its slot for the next round.
      if (table_ != nullptr) startAttempt(sa);
      ike_engine_put_sa(*sa->engine(), sa);
    }
  }
}

void IkeCreation::logWalkFailure(IkeEngine* engine, uint32_t message) {
  if (engine == nullptr || engine->logLevel.load() <= 0 || !engine->log) return;
  if (message == MSG_INTERNAL) {
    engine->log(MSG_INTERNAL, "IKE\tInternal error (LP, 301, 0)");
    return;
  }
  const std::string rule = engine->ruleText ? engine->ruleText(key_.ikeRule) : std::to_string(key_.ikeRule);
  engine->log(MSG_NO_VALID_ADDRESSES, "IKE\tCannot create IKE SA with rule " + rule + ": no valid IP addresses");
}

void IkeCreation::startAttempt(IkeSa* sa) {
  IkeEndpoint local, remote;
  {
    std::shared_lock<IkeSa> guard(*sa);
    local = sa->localEndpoint();
    remote = sa->peerEndpoint();
  }
  // A UDP attempt may leave its local port to the transport: only a TCP peer makes it wait for a connection.
  if (local.port != 0 || remote.protocol != TCP) {
    sa->logKindAndOrigin(0, 0);
    sa->runEvents(&entry_, 0);
    return;
  }
  // No local endpoint yet: the attempt goes over TCP and starts once the connection is up. The request parks
  // before the connect, so that an outcome that comes at once finds it.
  sa->setState(STATE_WAIT_TCP);
  sa->finishHandler(&entry_, false);
  ike_transport_tcp_connect(sa->localSpi(), record_of(remote), local.address);
}

bool IkeCreation::freeSlot(uint64_t spi) {
  for (uint8_t slot = 0; slot < IkeCreationPlan::MAX_SLOTS; ++slot) {
    if (spi == 0 || slots_[slot] != spi) continue;
    slots_[slot] = 0;
    plan_.ended(slot);
    return true;
  }
  return false;
}

bool IkeCreation::attemptFailed(uint64_t spi, const IkeCreationLink& link) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    freeSlot(spi);
  }
  startAttempts(link);
  std::lock_guard<std::mutex> guard(lock_);
  return plan_.active() != 0 || advancing_ != 0;
}

bool IkeCreation::attemptWon(IkeSa* sa) {
  std::vector<uint64_t> losers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    bool found = false;
    for (uint8_t slot = 0; slot < IkeCreationPlan::MAX_SLOTS; ++slot) {
      if (slots_[slot] == 0) continue;
      if (slots_[slot] == sa->localSpi()) {
        found = true;
        slots_[slot] = 0;
        plan_.ended(slot);
      } else if (winnerSpi_ == 0) {
        losers.push_back(slots_[slot]);
        // Without the creation's request on them nothing reports their end: their slots go now.
        if (table_ == nullptr) {
          slots_[slot] = 0;
          plan_.ended(slot);
        }
      }
    }
    if (!found) return false;
    plan_.stop();
    ++advancing_;
  }
  handOver(sa);
  for (uint64_t spi : losers) {
    IkeSa* loser = ike_engine_get_sa(*sa->engine(), spi);
    if (loser == nullptr) continue;
    // Not yet past the first exchange: deleted; further on: its exchanges are hurried to their end.
    if ((loser->state() & 0x0F) < 2) {
      IkeRequestDeleteIkeSa deletion(ike_reason(38));
      loser->runEvents(&deletion, 0);
    } else {
      loser->runEvents(IkeBitRequest::forBit(IKE_BIT_SHORTEN_TIMEOUT), 0);
    }
    ike_engine_put_sa(*sa->engine(), loser);
  }
  std::lock_guard<std::mutex> guard(lock_);
  --advancing_;
  return true;
}

uint8_t IkeCreation::redirectsOf(uint64_t spi) {
  std::lock_guard<std::mutex> guard(lock_);
  for (uint8_t slot = 0; slot < IkeCreationPlan::MAX_SLOTS; ++slot)
    if (spi != 0 && slots_[slot] == spi) return slotRedirects_[slot];
  return 0;
}

uint16_t IkeCreation::nattPortOf(uint64_t spi) {
  std::lock_guard<std::mutex> guard(lock_);
  for (uint8_t slot = 0; slot < IkeCreationPlan::MAX_SLOTS; ++slot)
    if (spi != 0 && slots_[slot] == spi) return slotPorts_[slot].natt;
  return 0;
}

std::vector<uint64_t> IkeCreation::attempts() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint64_t>(std::begin(slots_), std::end(slots_));
}
