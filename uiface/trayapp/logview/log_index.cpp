#include "log_index.h"

#include <basecore/vectors.h>

#include <cstdlib>
#include <cstring>
#include <new>

LogIndexArray::~LogIndexArray() { clear(); }

void LogIndexArray::clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  count_ = capacity_ = 0;
}

void LogIndexArray::reserve(int64_t needed) {
  if (needed <= capacity_) return;
  const int capacity = basecore_detail::vector_capacity_for(needed);
  void* grown = std::realloc(data_, size_t(capacity) * sizeof(uint32_t));
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<uint32_t*>(grown);
  capacity_ = capacity;
}

void LogIndexArray::append(uint32_t value) {
  if (count_ == capacity_) reserve(int64_t(count_) + 1);
  data_[count_++] = value;
}

void LogIndexArray::moveTo(LogIndexArray& target, int n) {
  if (&target == this) return;
  if (n < 0 || n > count_) n = count_;
  if (n == 0) return;
  target.reserve(int64_t(target.count_) + n);
  std::memcpy(target.data_ + target.count_, data_, size_t(n) * sizeof(uint32_t));
  target.count_ += n;
  if (n == count_) {
    clear();
    return;
  }
  std::memmove(data_, data_ + n, size_t(count_ - n) * sizeof(uint32_t));
  count_ -= n;
}
