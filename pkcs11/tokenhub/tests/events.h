// Records the token events of PKCS11::Callbacks for the tests.
#pragma once

#include <tokenhub/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace th_test {

class Events {
public:
  // Joins the callback lists; leaves them again when destroyed.
  Events() {
    Current() = this;
    PKCS11::Callbacks.tokenInserted.push_back(&Inserted);
    PKCS11::Callbacks.tokenRemoved.push_back(&Removed);
  }
  ~Events() {
    auto drop = [](auto& list, auto fn) { std::erase(list, fn); };
    drop(PKCS11::Callbacks.tokenInserted, &Inserted);
    drop(PKCS11::Callbacks.tokenRemoved, &Removed);
    Current() = nullptr;
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // "+label" for an insertion, "-label" for a removal, in the order they came.
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  // Runs inside every removal callback, on the detecting thread.
  std::function<void(const PKCS11::TokenInfo&)> onRemoved;

private:
  static Events*& Current() {
    static Events* current = nullptr;
    return current;
  }
  static void Inserted(const PKCS11::TokenInfo& info) { Current()->Add("+" + info.label); }
  static void Removed(const PKCS11::TokenInfo& info) {
    if (Current()->onRemoved) Current()->onRemoved(info);
    Current()->Add("-" + info.label);
  }
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace th_test
