// IKE SA creations under way, one per (IKE rule, SA kind, redirect target): requests that need an IKE SA while
// none is established attach to the creation of their key instead of starting a second one, and the SA that
// wins gets them all.
#pragma once

#include <ike/ike_creation_plan.h>
#include <ike/ike_event.h>

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

class IkeSa;

struct IkeCreationKey {
  uint32_t ikeRule = 0;
  uint8_t kind = 0;
  uint32_t redirectTarget = 0;
  friend auto operator<=>(const IkeCreationKey&, const IkeCreationKey&) = default;
};

class IkeCreation {
public:
  IkeCreation(const IkeCreationKey& key, uint32_t servers_policy, uint16_t fixed_peer);
  IkeCreation(const IkeCreation&) = delete;
  IkeCreation& operator=(const IkeCreation&) = delete;
  // Completes every request still attached, without exchange.
  ~IkeCreation();

  // Keeps a parked copy of the request: the first becomes the originating request, later ones wait behind it.
  // False once the creation stops.
  bool attach(IkeRequest& request);
  // No more requests attach (the creation is finishing).
  void stop();
  // The winner authenticated first: the originating request is posted on it and the waiting ones are queued
  // behind (rejected when it is dying). Run from a handler of the winner.
  void handOver(IkeSa* winner);
  // Every attached request gets the result code (a failed creation's delete reason).
  void setResultCode(uint16_t code);

  const IkeCreationKey& key() const { return key_; }
  IkeCreationPlan& plan() { return plan_; }
  uint64_t winnerSpi();
  size_t attached();
  bool stopping();

private:
  std::mutex lock_;
  IkeCreationKey key_;
  IkeCreationPlan plan_;
  bool stopping_ = false;
  uint64_t winnerSpi_ = 0;
  IkeRequest* originating_ = nullptr;
  std::deque<IkeRequest*> waiting_;
};

// The engine's creations under way; callers hold lock() around find-or-insert, attach and removal.
class IkeCreationTable {
public:
  std::mutex& lock() { return lock_; }
  // The creation of that key; created tells whether it is new. Lock held.
  IkeCreation& findOrInsert(const IkeCreationKey& key, uint32_t servers_policy, uint16_t fixed_peer, bool& created);
  IkeCreation* find(const IkeCreationKey& key);
  // Removes and destroys the creation (completing its requests); false when there is none. Lock held.
  bool remove(const IkeCreationKey& key);
  size_t size() const { return creations_.size(); }

private:
  std::mutex lock_;
  std::map<IkeCreationKey, std::unique_ptr<IkeCreation>> creations_;
};
