// Objects decoded from DER, kept by their exact encoding for any thread to reuse: decoding a public key or a
// certificate costs more than the checks made with it, and the same few (the peers' and their authorities') come
// back with every handshake. Only for objects that are read, never changed, once made. Bounded: when full, the set
// starts over.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace CM {

template <class T, void (*Free)(T*)>
class DecodedCache {
public:
  // The object kept for der, else the one decode(der) makes (kept); null when decode gives none (not kept).
  template <class Decode>
  std::shared_ptr<T> find(const std::string& der, Decode decode) {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = objects_.find(der);
      if (it != objects_.end()) return it->second;
    }
    T* made = decode(der);
    if (made == nullptr) return nullptr;
    std::shared_ptr<T> object(made, Free);
    std::lock_guard<std::mutex> g(lock_);
    if (objects_.size() >= kMaxObjects) objects_.clear();
    objects_.emplace(der, object);
    return object;
  }

private:
  static constexpr size_t kMaxObjects = 256;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<T>> objects_;
};

}  // namespace CM
