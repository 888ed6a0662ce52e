// NAT keep-alives: one shared record per pair of local and remote endpoints that IKE SAs behind a NAT use, with
// the count of SAs bound to it and a timer of queue 3 that sends the one-byte keep-alives.
#pragma once

#include <ike/ike_event.h>
#include <ike/lock_order.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

class IkeTimerQueues;

struct IkeAddressPair {
  IkeEndpoint local;
  IkeEndpoint remote;
  std::atomic<uint32_t> bindings{0};
  std::atomic<uint32_t> createdAt{0};
  uint32_t timerId = 0;
  std::atomic<uint8_t> checkTraffic{0};  // set under the table lock, read by the keep-alive tick
  uint16_t idleRounds = 0;
};

class IkeAddressPairs {
public:
  explicit IkeAddressPairs(IkeTimerQueues& timers) : timers_(timers) {}
  IkeAddressPairs(const IkeAddressPairs&) = delete;
  IkeAddressPairs& operator=(const IkeAddressPairs&) = delete;
  ~IkeAddressPairs();

  // Binds `*ref` (the SA's reference, replaced) to the record of the pair, made when missing.
  void bind(IkeAddressPair** ref, const IkeEndpoint& local, const IkeEndpoint& remote, bool check_traffic);
  void unbind(IkeAddressPair** ref);
  // The queue-3 timer of a record fired.
  void tick(IkeAddressPair* record);
  // Engine stop: cancels every timer and frees the records; a record that an SA still holds (its holder is at work
  // on another thread) leaves the table and goes with its last unbinding.
  void clear();
  size_t size();

  // Sends the keep-alive byte; the SA database's seconds since ESP last left on a pair.
  std::function<void(const IkeEndpoint& local, const IkeEndpoint& remote, const uint8_t* data, size_t length)> send;
  std::function<uint32_t(const IkeEndpoint& local, const IkeEndpoint& remote)> secondsSinceOutbound;

private:
  using Key = std::pair<IkeEndpoint, IkeEndpoint>;
  // Drops one binding of the record; lock_ held.
  void release(IkeAddressPair* record);

  IkeTimerQueues& timers_;
  IkeOrderedMutex<IkeLockLevel::KeepAlives> lock_;
  std::map<Key, IkeAddressPair*> records_;
  // Records cleared out of the table while still bound, without a timer.
  std::set<IkeAddressPair*> orphans_;
};
