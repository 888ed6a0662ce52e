#pragma once
// Heap accounting for a benchmark program: the current and peak bytes of every allocation while counting is on.
// Replaces the global operator new and delete, so include it in one source file of a program only.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};
std::atomic<bool> g_counting{false};

void count(int64_t delta) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const int64_t now = g_current.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

}  // namespace

// Heap accounting of every allocation of the process, by usable block size.
__attribute__((noinline)) void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  count(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { operator delete(p); }
