// Token buckets: a burst that may be spent at once, refilled by one token per period. The caller passes the time of
// a monotonic clock in milliseconds and holds its own lock; nothing here sleeps or takes a lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace ratelimit {

// Milliseconds of the monotonic clock the buckets run on.
inline int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Limits {
  uint32_t burst = 1;        // tokens held at most (and at the start)
  uint32_t periodMs = 1000;  // one token more per this period
};

class TokenBucket {
public:
  TokenBucket() = default;
  TokenBucket(const Limits& limits, int64_t nowMs)
      : milliTokens_(static_cast<uint64_t>(limits.burst) * 1000), refilledMs_(nowMs) {}

  // Spends one token when there is one.
  bool take(const Limits& limits, int64_t nowMs) {
    refill(limits, nowMs);
    if (milliTokens_ < 1000) return false;
    milliTokens_ -= 1000;
    return true;
  }

  // Holds its whole burst again: nothing is left to remember about its user.
  bool full(const Limits& limits, int64_t nowMs) {
    refill(limits, nowMs);
    return milliTokens_ >= static_cast<uint64_t>(limits.burst) * 1000;
  }

private:
  void refill(const Limits& limits, int64_t nowMs) {
    const uint64_t cap = static_cast<uint64_t>(limits.burst) * 1000;
    if (nowMs <= refilledMs_) return;
    const uint64_t elapsed = static_cast<uint64_t>(nowMs - refilledMs_);
    const uint64_t period = std::max<uint32_t>(limits.periodMs, 1);
    refilledMs_ = nowMs;
    if (elapsed >= period * cap) {
      milliTokens_ = cap;
      remainder_ = 0;
      return;
    }
    // Thousandths of a token, and what is left below one kept for the next call, so that calls closer together
    // than a thousandth of the period still add up.
    const uint64_t units = elapsed * 1000 + remainder_;
    milliTokens_ += units / period;
    remainder_ = units % period;
    if (milliTokens_ >= cap) {
      milliTokens_ = cap;
      remainder_ = 0;
    }
  }

  uint64_t milliTokens_ = 0;
  uint64_t remainder_ = 0;  // of elapsed milliseconds times 1000, below one period
  int64_t refilledMs_ = 0;
};

// One bucket per key. At most maxKeys keys are kept: past it the keys whose buckets are full are forgotten, and
// should none be, newcomers share one bucket, so a flood of keys costs bounded memory and gains nothing.
template <class Key>
class KeyedBuckets {
public:
  KeyedBuckets(const Limits& limits, size_t maxKeys) : limits_(limits), maxKeys_(std::max<size_t>(maxKeys, 1)) {}

  bool take(const Key& key, int64_t nowMs) { return bucket(key, nowMs).take(limits_, nowMs); }

  size_t keys() const { return buckets_.size(); }
  const Limits& limits() const { return limits_; }

private:
  TokenBucket& bucket(const Key& key, int64_t nowMs) {
    if (auto it = buckets_.find(key); it != buckets_.end()) return it->second;
    if (buckets_.size() >= maxKeys_) {
      for (auto it = buckets_.begin(); it != buckets_.end();)
        it = it->second.full(limits_, nowMs) ? buckets_.erase(it) : ++it;
      if (buckets_.size() >= maxKeys_) {
        if (!sharedSet_) {
          shared_ = TokenBucket(limits_, nowMs);
          sharedSet_ = true;
        }
        return shared_;
      }
    }
    return buckets_.emplace(key, TokenBucket(limits_, nowMs)).first->second;
  }

  Limits limits_;
  size_t maxKeys_;
  std::unordered_map<Key, TokenBucket> buckets_;
  TokenBucket shared_;
  bool sharedSet_ = false;
};

}  // namespace ratelimit
