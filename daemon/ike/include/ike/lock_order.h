// The engine's lock order, checked in debug builds: keep-alive table, timer queue, engine table, endpoint index,
// IKE SA (an SA lock may nest in another: a predecessor hands its requests to its successor), then the clearing
// and pending sections. Each thread tracks the locks it holds; taking one out of order asserts.
#pragma once

#include <cassert>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

enum class IkeLockLevel : uint8_t { KeepAlives = 0, TimerQueue, Table, Endpoints, Sa, Sections, Count };

namespace ike_lock_order {

#ifndef NDEBUG
inline thread_local uint32_t held[static_cast<size_t>(IkeLockLevel::Count)];

inline void acquiring(IkeLockLevel level) {
  auto at = static_cast<size_t>(level);
  for (size_t above = at + 1; above < static_cast<size_t>(IkeLockLevel::Count); ++above)
    assert(held[above] == 0 && "IKE lock taken out of order");
  assert((level == IkeLockLevel::Sa || held[at] == 0) && "IKE lock taken twice");
  ++held[at];
}
inline void released(IkeLockLevel level) { --held[static_cast<size_t>(level)]; }
#else
inline void acquiring(IkeLockLevel) {}
inline void released(IkeLockLevel) {}
#endif

}  // namespace ike_lock_order

// A mutex or shared mutex that checks the order in debug builds.
template <IkeLockLevel Level>
class IkeOrderedMutex {
public:
  void lock() {
    ike_lock_order::acquiring(Level);
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
    ike_lock_order::released(Level);
  }

private:
  std::mutex mutex_;
};

template <IkeLockLevel Level>
class IkeOrderedSharedMutex {
public:
  void lock() {
    ike_lock_order::acquiring(Level);
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
    ike_lock_order::released(Level);
  }
  void lock_shared() {
    ike_lock_order::acquiring(Level);
    mutex_.lock_shared();
  }
  void unlock_shared() {
    mutex_.unlock_shared();
    ike_lock_order::released(Level);
  }

private:
  std::shared_mutex mutex_;
};
