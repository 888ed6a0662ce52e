#include <ike/ike_creation.h>
#include <ike/ike_sa.h>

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
