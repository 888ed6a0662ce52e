// What every part of the driver uses: pool allocation, the debug log, periodic threads, the seconds clock, the
// log level and the default policy.
#include <kernel/kapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/drv.h"

namespace sievedrv_mod {

struct DrvPeriodic {
  uint64_t interval_us;
  void (*routine)(void*);
  void* arg;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

// Returns null when memory or the thread cannot be had, with nothing left allocated. The first run
// comes one full interval after the start.
DrvPeriodic* drv_periodic_start(uint64_t interval_us, void (*routine)(void*), void* arg) {
  void* mem = drv_alloc_tagged(sizeof(DrvPeriodic), 0);
  if (!mem) return nullptr;
  auto* p = new (mem) DrvPeriodic{interval_us, routine, arg, {}, {}, false, {}};
  try {
    p->thread = std::thread([p] {
      std::unique_lock lock(p->mu);
      for (;;) {
        // The predicate keeps a spurious wakeup from running the routine early and catches a stop
        // that was set before the wait began.
        if (p->cv.wait_for(lock, std::chrono::microseconds(p->interval_us), [p] { return p->stop; })) return;
        // The routine runs unlocked, so drv_periodic_stop can set the flag meanwhile. The next
        // interval starts only after the routine returns.
        lock.unlock();
        p->routine(p->arg);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    p->~DrvPeriodic();
    kapi::pool_free(mem);
    return nullptr;
  }
  return p;
}

void drv_periodic_stop(DrvPeriodic* p) {
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    p->stop = true;
  }
  p->cv.notify_all();
  // The join waits out a routine in progress, so arg must stay valid until then, and the routine
  // must not stop its own thread.
  p->thread.join();
  p->~DrvPeriodic();
  kapi::pool_free(p);
}

void* drv_alloc_tagged(size_t size, uint32_t site) { return kapi::pool_alloc(size, drv_site_tag(site)); }

void drv_nop() {}
int drv_true() { return 1; }

// The division takes the increment in units of 100 ns: 64 ticks of 156250 make 10000000, which is
// one second.
uint32_t uptime_seconds() { return uint32_t(kapi::tick_count() * kapi::tick_increment() / 10000000ull); }

const char* drv_policy_name(uint32_t value) { return value == 2 ? "PASS" : value == 1 ? "DROP" : "DROP_ALL"; }

uint8_t drv_log_level(DrvLog& log) {
  std::lock_guard lock(log.mu);
  return log.level;
}

void drv_log_level_set(DrvLog& log, uint8_t level) {
  std::lock_guard lock(log.mu);
  log.level = level;
}

uint32_t drv_default_policy(const PolicyState& ps) { return ps.value.load(); }

void drv_default_policy_set(PolicyState& ps, uint32_t value) { ps.value.store(value); }

// Bit 7 is rebuilt from log.verbose, so level 2 with verbose on is stored as 0x82.
void drv_log_level_keep_verbose(DrvLog& log, uint8_t level) {
  std::lock_guard lock(log.mu);
  log.level = uint8_t(level | (log.verbose ? 0x80 : 0));
}

void drv_log_verbose_set(DrvLog& log, bool on) {
  std::lock_guard lock(log.mu);
  log.verbose = on ? 1 : 0;
  log.level = uint8_t((log.level & 0x7F) | (log.verbose ? 0x80 : 0));
}

size_t drv_format_log_line(char* out, uint32_t seq, int level, const char* format, va_list args) {
  constexpr size_t kLine = 1024;
  static const char* const kPrefixes[] = {"LOG_CONT ", "LOG_NOTE ", "LOG_WARN ", "LOG_PANIC "};
  const char* prefix = level >= 0 && level <= 3 ? kPrefixes[level] : "LOG_UNKNOWN ";
  int n = std::snprintf(out, kLine - 1, "%10u %s", seq, prefix);
  size_t at = n > 0 ? size_t(n) : 0;
  if (at < kLine - 2) {
    int m = std::vsnprintf(out + at, kLine - 1 - at, format, args);
    if (m > 0) at += size_t(m);
  }
  // vsnprintf returns the length it wanted, not what it wrote, so a long line can push the count
  // past the buffer. Clamping to 1022 leaves index 1022 for the newline and 1023 for the
  // terminator.
  if (at >= kLine - 2) {
    at = kLine - 2;
    out[at] = 0;
  }
  // Each call is one line of the log file.
  if (at == 0 || out[at - 1] != '\n') out[at++] = '\n';
  out[at] = 0;
  return at;
}

void drv_debug_logv(DrvLog& log, int level, const char* format, va_list args) {
  char line[1024];
  // The atomic increment gives concurrent callers different numbers, starting at 1.
  drv_format_log_line(line, ++log.seq, level, format, args);
  kapi::dbg_print(line);
}

void drv_debug_log(DrvLog& log, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  drv_debug_logv(log, level, format, args);
  va_end(args);
}

}  // namespace sievedrv_mod
