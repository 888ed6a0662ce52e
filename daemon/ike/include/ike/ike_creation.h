// IKE SA creations under way, one per (IKE rule, SA kind, redirect target): requests that need an IKE SA while
// none is established attach to the creation of their key instead of starting a second one, and the SA that
// wins gets them all.
#pragma once

#include <ike/ike_creation_plan.h>
#include <ike/ike_event.h>

#include <compare>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class IkeSa;
struct IkeEndpoint;

// How a creation makes its attempts: the IPsec rule's tunnels by index, and a new initiator SA for each attempt
// (added to the engine and referenced for the caller; null when it could not be made).
struct IkeCreationLink {
  std::function<bool(uint16_t index, IkeEndpoint& local, IkeEndpoint& remote)> tunnel;
  std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> newAttempt;
};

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
  // Starts attempts on the next tunnels while slots are free; the number started.
  size_t startAttempts(const IkeCreationLink& link);
  // The attempt's SA ended without authenticating: its slot goes to the next tunnel. False when the creation is
  // over (nothing runs and no tunnel is left).
  bool attemptFailed(uint64_t spi, const IkeCreationLink& link);
  // The attempt authenticated. The first one wins; every other attempt still running is deleted as superfluous.
  // False when the SA is not an attempt of this creation.
  bool attemptWon(IkeSa* sa);
  // Local SPIs of the running attempts by slot (0: free).
  std::vector<uint64_t> attempts();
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
  uint64_t slots_[IkeCreationPlan::MAX_SLOTS] = {};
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
