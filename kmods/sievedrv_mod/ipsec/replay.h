#pragma once
// The anti-replay window of an inbound AH or ESP SA: RFC 4303 appendix A with the ESN inference of A2, its
// bitmap kept as a ring of 32-bit words so that moving the window clears words instead of shifting (RFC 6479).
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace sievedrv_mod {

// Sequence number s owns bit (s - 1) & (W - 1): word i >> 5, mask 0x80000000 >> (i & 31).
struct replay_window {
  std::mutex mu;  // taken only by SAs that several workers apply at once
  uint32_t top;
  uint32_t top_hi;
  uint32_t size;      // the numbers remembered: a power of two, at least W
  uint32_t admitted;  // W: a number more than W below the top is refused on arrival
  uint32_t* bitmap;   // size / 32 words, owned by the caller (the SA keeps them behind the window)
};

inline constexpr uint32_t kReplayMinWindow = 32;
inline constexpr uint32_t kReplayMaxWindow = 65536;

// True for the window sizes an SA add accepts: a power of two from 32 to 65536.
bool replay_size_ok(uint32_t size);
inline size_t replay_bitmap_bytes(uint32_t size) { return size / 8; }

// The numbers an SA's window remembers: at least kReplayHistory. Several workers decrypt one SA's packets at once,
// and one the machine takes off its processor may record its packet after the top moved on by more than W; the
// packet was inside the window when it arrived, and the longer memory still tells whether it was seen before.
inline constexpr uint32_t kReplayHistory = 1024;
inline uint32_t replay_history(uint32_t window) { return window > kReplayHistory ? window : kReplayHistory; }

// Sets the window W up over `bitmap` (W / 32 words): top = W, nothing seen, W numbers remembered.
void replay_init(replay_window* w, uint32_t size, uint32_t* bitmap);
// The same remembering `history` numbers (a power of two, at least W) over history / 32 words.
void replay_init_remembering(replay_window* w, uint32_t size, uint32_t history, uint32_t* bitmap);

// True when s was seen or is too old; then *seq64 holds `top` for the log. Otherwise *seq64 (when not null) holds
// the 64-bit number inferred for s (with esn; else s itself).
bool replay_check(const replay_window* w, uint32_t s, bool esn, uint64_t* seq64);
// Records an accepted s (its ICV verified).
void replay_update(replay_window* w, uint32_t s);
// Under the mutex: checks s again against everything remembered (an arrival inside the window may be recorded after
// the top moved on), requires the same 64-bit number as the check before the ICV, and records it.
bool replay_check_update(replay_window* w, uint64_t seq64, bool esn);

}  // namespace sievedrv_mod
