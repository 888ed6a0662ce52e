// The place of one listener that notices on other threads call into while it lives. Each call holds the slot shared;
// taking the listener out waits for the calls in flight, so whoever takes it may destroy it at once.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace basekit {

template <class Listener>
class ListenerSlot {
public:
  ListenerSlot() = default;
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;

  // Puts `listener` in the slot and gives back the one that was there (destroy it outside any lock of yours).
  std::unique_ptr<Listener> install(std::unique_ptr<Listener> listener) {
    std::unique_lock lock(mutex_);
    std::swap(listener, listener_);
    return listener;
  }

  // Empties the slot once no call is in flight; the caller destroys what it gets.
  std::unique_ptr<Listener> take() { return install(nullptr); }

  // Calls `call(listener)` with the slot held shared; false when the slot is empty. A call must not take or install
  // on the same slot.
  template <class Call>
  bool with(Call&& call) const {
    std::shared_lock lock(mutex_);
    if (!listener_) return false;
    std::forward<Call>(call)(*listener_);
    return true;
  }

  bool empty() const {
    std::shared_lock lock(mutex_);
    return !listener_;
  }

private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace basekit
