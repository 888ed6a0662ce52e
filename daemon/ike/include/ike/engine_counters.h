// The engine's counters of exchanges and sent messages, kept in the engine they count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The exchanges of one engine.
struct IkeExchangeCounters {
  std::atomic<uint32_t> live[32]{};
  std::atomic<uint32_t> started[32]{};
  std::atomic<uint32_t> failed[32]{};
  std::atomic<uint32_t> byStatus[26]{};  // codes 94..119
  std::atomic<uint32_t> timeouts{0};
  // Live exchanges of the engine; waiters are woken when it reaches 0.
  std::mutex liveLock;
  std::condition_variable liveZero;
  uint32_t liveTotal = 0;
};

// The messages one engine sent.
struct IkeSendCounters {
  std::atomic<uint32_t> messagesSent{0};
  std::atomic<uint32_t> retransmissions{0};
};
