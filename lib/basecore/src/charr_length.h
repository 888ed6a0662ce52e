// Length helpers shared by the string classes: lengths are 32-bit signed ints, and a text that
// cannot be described by one fails like an allocation would.
#pragma once

#include <basecore/chpair.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

namespace basecore_detail {

// A byte count that must fit an int together with its terminating NUL.
inline int checked_length(size_t n) {
  if (n >= size_t(INT_MAX)) throw std::bad_array_new_length();
  return int(n);
}

inline size_t text_length(const char* text) noexcept { return text ? std::strlen(text) : 0; }

// Length of a slice as a byte count; a malformed slice (end before begin, or a null begin)
// counts as empty, so nothing is ever read outside it.
inline size_t slice_length(const char* b, const char* e) noexcept { return (b && e > b) ? size_t(e - b) : 0; }
inline size_t slice_length(const ChPair& p) noexcept { return slice_length(p.begin, p.end); }

}  // namespace basecore_detail
