#include "ipsec/replay.h"

#include <cstring>

namespace sievedrv_mod {

namespace {

uint32_t bit_index(const replay_window* w, uint32_t s) { return (s - 1) & (w->size - 1); }
uint32_t bit_mask(uint32_t i) { return 0x80000000u >> (i & 31); }

}  // namespace

bool replay_size_ok(uint32_t size) {
  return size >= kReplayMinWindow && size <= kReplayMaxWindow && (size & (size - 1)) == 0;
}

void replay_init(replay_window* w, uint32_t size, uint32_t* bitmap) { replay_init_remembering(w, size, size, bitmap); }

void replay_init_remembering(replay_window* w, uint32_t size, uint32_t history, uint32_t* bitmap) {
  w->top = size;
  w->top_hi = 0;
  w->size = history < size ? size : history;
  w->admitted = size;
  w->bitmap = bitmap;
  std::memset(bitmap, 0, replay_bitmap_bytes(w->size));
}

namespace {

// The check against the last `reach` numbers below the top (the window, or all that is remembered).
bool check_within(const replay_window* w, uint32_t s, bool esn, uint64_t* seq64, uint32_t reach) {
  const uint32_t top = w->top;
  if (top - s >= reach) {
    if (s >= top) {
      if (seq64) *seq64 = esn ? (uint64_t(w->top_hi) << 32 | s) : s;
      return false;
    }
    if (esn && w->top_hi < 0xFFFFFFFFu) {
      if (seq64) *seq64 = uint64_t(w->top_hi + 1) << 32 | s;
      return false;
    }
    if (seq64) *seq64 = top;
    return true;
  }
  const uint32_t i = bit_index(w, s);
  if (w->bitmap[i >> 5] & bit_mask(i)) {
    if (seq64) *seq64 = top;
    return true;
  }
  if (seq64) *seq64 = esn ? (uint64_t(w->top_hi - (s > top ? 1 : 0)) << 32 | s) : s;
  return false;
}

}  // namespace

bool replay_check(const replay_window* w, uint32_t s, bool esn, uint64_t* seq64) {
  return check_within(w, s, esn, seq64, w->admitted);
}

void replay_update(replay_window* w, uint32_t s) {
  uint32_t top = w->top;
  const uint32_t size = w->size;
  if (top - s >= size) {
    if (s < top) ++w->top_hi;
    if (s - top <= size) {
      // Clear the bits of top+1 .. s: whole words while s lies in a later word, then the rest of s's word.
      const uint32_t words = size >> 5;
      uint32_t word = bit_index(w, top + 1) >> 5;
      uint32_t first_bit = bit_index(w, top + 1) & 31;
      while (s - top > 32 - first_bit) {
        // Bits first_bit..31 of this word belong to numbers after top.
        const uint32_t span = 32 - first_bit;
        w->bitmap[word] &= first_bit ? ~(0xFFFFFFFFu >> first_bit) : 0;
        top += span;
        first_bit = 0;
        word = (word + 1) & (words - 1);
      }
      const uint32_t end_bit = bit_index(w, s) & 31;
      for (uint32_t b = first_bit; b <= end_bit; ++b) w->bitmap[word] &= ~bit_mask(b);
    } else {
      std::memset(w->bitmap, 0, replay_bitmap_bytes(size));
    }
    w->top = s;
  }
  const uint32_t i = bit_index(w, s);
  w->bitmap[i >> 5] |= bit_mask(i);
}

bool replay_check_update(replay_window* w, uint64_t seq64, bool esn) {
  std::lock_guard<std::mutex> lock(w->mu);
  uint64_t found = 0;
  if (check_within(w, uint32_t(seq64), esn, &found, w->size)) return false;
  if (found != (esn ? seq64 : uint64_t(uint32_t(seq64)))) return false;
  replay_update(w, uint32_t(seq64));
  return true;
}

}  // namespace sievedrv_mod
