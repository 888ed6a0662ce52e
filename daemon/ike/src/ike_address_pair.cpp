#include <ike/ike_address_pair.h>
#include <ike/bindings.h>
#include <ike/log_text.h>
#include <ike/ike_timers.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

namespace {

uint32_t natka_interval() {
  uint32_t interval = ZOZIDUV::server.IKE.NATKA_INTERVAL.get();
  return interval == 0 ? 1 : interval;
}

}  // namespace

void IkeAddressPairs::bind(IkeAddressPair** ref, const IkeEndpoint& local, const IkeEndpoint& remote,
                           bool check_traffic) {
  std::lock_guard guard(lock_);
  if (*ref != nullptr) {
    release(*ref);
    *ref = nullptr;
  }
  if (local.address == 0 || remote.address == 0) return;
  auto found = records_.find(Key(local, remote));
  IkeAddressPair* record;
  if (found != records_.end()) {
    record = found->second;
  } else {
    record = new IkeAddressPair;
    record->local = local;
    record->remote = remote;
    record->createdAt = static_cast<uint32_t>(timers_.now());
    record->timerId = timers_.add(natka_interval(), IKE_TIMER_KEEPALIVE, record);
    records_.emplace(Key(local, remote), record);
  }
  record->bindings.fetch_add(1);
  if (check_traffic) record->checkTraffic = 1;
  *ref = record;
}

void IkeAddressPairs::unbind(IkeAddressPair** ref) {
  std::lock_guard guard(lock_);
  if (*ref == nullptr) return;
  release(*ref);
  *ref = nullptr;
}

void IkeAddressPairs::release(IkeAddressPair* record) {
  if (record->bindings.fetch_sub(1) == 1 && orphans_.erase(record) != 0) delete record;
}

void IkeAddressPairs::tick(IkeAddressPair* record) {
  uint32_t interval = natka_interval();
  bool check = false;
  if (record->bindings.load() != 0) {
    record->idleRounds = 0;
    check = record->checkTraffic != 0;
  } else {
    ++record->idleRounds;
    uint32_t limit = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get() * 2 / interval;
    if (record->idleRounds > limit) {
      std::unique_lock guard(lock_);
      // An SA may have bound since the count was read: the record then stays.
      if (record->bindings.load() == 0) {
        records_.erase(Key(record->local, record->remote));
        guard.unlock();
        delete record;
        return;
      }
    }
  }
  uint64_t now = timers_.now();
  uint32_t created = record->createdAt.load();
  uint32_t next = interval;
  bool send_now = true;
  if (created != 0 && now - created < interval) {
    next = interval - static_cast<uint32_t>(now - created);
    send_now = false;
  } else if (check && secondsSinceOutbound) {
    uint32_t since = secondsSinceOutbound(record->local, record->remote);
    if (since < interval) {
      next = interval - since;
      send_now = false;
    }
  }
  if (send_now) {
    static const uint8_t keep_alive = 0xFF;
    // Without a sender of its own the keep-alive leaves through the transport's socket of the local endpoint.
    if (send) {
      send(record->local, record->remote, &keep_alive, 1);
    } else {
      const IkeEndpoint& l = record->local;
      const IkeEndpoint& r = record->remote;
      // A keep-alive that could not go is sent again at the next interval.
      (void)ike_transport_send(IkeEndpointRecord{r.address, r.port, r.protocol, 0},
                               IkeEndpointRecord{l.address, l.port, l.protocol, 0}, &keep_alive, 1);
    }
  }
  std::lock_guard guard(lock_);
  record->timerId = timers_.add(next, IKE_TIMER_KEEPALIVE, record);
}

void IkeAddressPairs::clear() {
  std::map<Key, IkeAddressPair*> records;
  {
    std::lock_guard guard(lock_);
    records.swap(records_);
  }
  for (auto& entry : records) {
    IkeAddressPair* record = entry.second;
    timers_.cancel(&record->timerId, IKE_TIMER_KEEPALIVE, record);
    std::lock_guard guard(lock_);
    // Bindings change under the lock only: an SA that lets go from now on finds the record among the orphans.
    if (record->bindings.load() == 0)
      delete record;
    else
      orphans_.insert(record);
  }
}

IkeAddressPairs::~IkeAddressPairs() {
  clear();
  // No SA outlives the engine's table: what is still bound now is bound by nobody.
  for (IkeAddressPair* record : orphans_) delete record;
}

size_t IkeAddressPairs::size() {
  std::lock_guard guard(lock_);
  return records_.size();
}
