// The tunnel walk of one IKE SA creation: which tunnel of the IPsec rule each attempt goes to and how many
// attempts run at once. The creating request holds one and starts an SA for every attempt it hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class IkeCreationPlan {
public:
  static constexpr uint8_t MAX_SLOTS = 8;

  // servers_policy: the SERVERS_POLICY setting; fixed_peer: 1-based tunnel index, 0 for none. A fixed peer or
  // a redirect makes one attempt at a time.
  IkeCreationPlan(uint32_t servers_policy, uint16_t fixed_peer, bool redirect);

  struct Attempt {
    uint8_t slot;
    uint16_t tunnel;
  };
  // Hands out attempts for the free slots; tunnel_exists(index) asks the policy whether the IPsec rule has that
  // tunnel. An empty answer with nothing running means the walk is over.
  std::vector<Attempt> fill(const std::function<bool(uint16_t)>& tunnel_exists);
  // The attempt in that slot ended; false when the slot held none.
  bool ended(uint8_t slot);
  // No further tunnel gets an attempt (an attempt failed so that walking on is useless).
  void stop() { exhausted_ = true; }

  uint8_t maxParallel() const { return maxParallel_; }
  uint8_t active() const { return active_; }
  bool exhausted() const { return exhausted_; }
  // True when no attempt was ever handed out.
  bool neverAttempted() const { return !attempted_; }
  bool over() const { return exhausted_ && active_ == 0; }

private:
  int freeSlot() const;

  uint8_t maxParallel_;
  uint16_t fixedPeer_;
  uint16_t next_ = 0;
  uint8_t active_ = 0;
  bool attempted_ = false;
  bool exhausted_ = false;
  bool busy_[MAX_SLOTS] = {};
};
