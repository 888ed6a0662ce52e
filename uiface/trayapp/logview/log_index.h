// LogIndexArray: the log viewer's growable array of 32-bit line offsets or line numbers. Only these indexes are kept
// per line; the text is read from the source when a row is shown.
#pragma once

#include <cstdint>

class LogIndexArray {
public:
  LogIndexArray() noexcept = default;
  ~LogIndexArray();
  LogIndexArray(const LogIndexArray&) = delete;
  LogIndexArray& operator=(const LogIndexArray&) = delete;

  int count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  uint32_t operator[](int i) const noexcept { return data_[i]; }
  // Throws std::bad_alloc when no memory is left or the count would pass the 32-bit limit.
  void append(uint32_t value);
  // Makes room for `more` elements after the last one; throws as append does.
  void reserveFor(int more) { reserve(int64_t(count_) + more); }
  // Moves the first n elements (all of them when n is negative) to the end of target and closes the gap here.
  void moveTo(LogIndexArray& target, int n = -1);
  // Drops the elements and frees the memory.
  void clear() noexcept;

private:
  void reserve(int64_t needed);

  uint32_t* data_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
};
