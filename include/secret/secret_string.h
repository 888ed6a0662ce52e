// Memory that held a secret (a password, a PIN, key bytes) is overwritten before it is given back or reused, so
// that neither freed heap chunks nor the unused tail of a reused buffer keep a copy.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace secret {

inline void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

// Whether two byte ranges of the same length are equal, in a time that does not depend on where they differ (for code
// without OpenSSL's CRYPTO_memcmp).
inline bool sameBytes(const void* a, const void* b, std::size_t size) noexcept {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

// Overwrites the whole buffer of `s`, also what an earlier, longer value left past the current end, then empties it.
// The buffer keeps its capacity.
inline void wipe(std::string& s) noexcept {
  s.resize(s.capacity());  // never beyond the capacity: no new buffer
  wipe(s.data(), s.size());
  s.clear();
}

// The same for a vector of bytes.
template <class Byte, class Alloc>
void wipe(std::vector<Byte, Alloc>& v) noexcept {
  static_assert(sizeof(Byte) == 1, "a byte vector");
  v.resize(v.capacity());
  wipe(v.data(), v.size());
  v.clear();
}

// Appends to a string that holds a secret: when the buffer is full, the bytes move to a bigger one and the old one
// is overwritten before it is freed.
inline void appendWiped(std::string& s, std::string_view more) {
  if (s.capacity() - s.size() < more.size()) {
    std::string bigger;
    bigger.reserve(std::max(2 * s.capacity(), s.size() + more.size()));
    bigger.append(s);
    wipe(s);
    s.swap(bigger);
  }
  s.append(more);
}

// A string that holds a secret: overwritten when it is destroyed. Not copied by accident; `str()` gives the value
// to code that takes std::string.
class SecretString {
public:
  SecretString() = default;
  explicit SecretString(std::string_view value) { value_.assign(value); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(value_); }

  std::string& str() noexcept { return value_; }
  const std::string& str() const noexcept { return value_; }
  operator const std::string&() const noexcept { return value_; }
  const char* data() const noexcept { return value_.data(); }
  std::size_t size() const noexcept { return value_.size(); }
  bool empty() const noexcept { return value_.empty(); }

  // A new value; the old one is overwritten first.
  void assign(std::string_view value) {
    if (value.size() > value_.capacity()) wipe(value_);
    value_.assign(value);
  }
  void clear() noexcept { wipe(value_); }

private:
  std::string value_;
};

}  // namespace secret
