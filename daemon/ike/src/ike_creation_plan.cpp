#include <ike/ike_creation_plan.h>

#include <algorithm>

IkeCreationPlan::IkeCreationPlan(uint32_t servers_policy, uint16_t fixed_peer, bool redirect)
    : maxParallel_(fixed_peer != 0 || redirect ? 0
                                               : static_cast<uint8_t>(std::min<uint32_t>(servers_policy, MAX_SLOTS))),
      fixedPeer_(fixed_peer) {}

int IkeCreationPlan::freeSlot() const {
  int slots = std::max<int>(maxParallel_, 1);
  for (int i = 0; i < slots; ++i)
    if (!busy_[i]) return i;
  return -1;
}

std::vector<IkeCreationPlan::Attempt> IkeCreationPlan::fill(const std::function<bool(uint16_t)>& tunnel_exists) {
  std::vector<Attempt> attempts;
  while (!exhausted_) {
    // Without parallel attempts one runs at a time, one per call.
    if (maxParallel_ == 0 && (active_ != 0 || !attempts.empty())) break;
    if (maxParallel_ != 0 && active_ >= maxParallel_) break;
    // Only one attempt ever without parallel attempts: the fixed tunnel, or the first.
    if (maxParallel_ == 0 && attempted_) {
      exhausted_ = true;
      break;
    }
    int slot = freeSlot();
    if (slot < 0) break;
    uint16_t index = fixedPeer_ != 0 ? static_cast<uint16_t>(fixedPeer_ - 1) : next_;
    ++next_;
    if (!tunnel_exists(index)) {
      exhausted_ = true;
      break;
    }
    busy_[slot] = true;
    ++active_;
    attempted_ = true;
    attempts.push_back(Attempt{static_cast<uint8_t>(slot), index});
  }
  return attempts;
}

bool IkeCreationPlan::ended(uint8_t slot) {
  if (slot >= MAX_SLOTS || !busy_[slot]) return false;
  busy_[slot] = false;
  --active_;
  return true;
}
