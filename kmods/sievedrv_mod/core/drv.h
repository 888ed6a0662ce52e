#pragma once
// What every part of the driver uses: its build, pool allocation with site tags, the debug log, periodic
// threads, the seconds clock, the log level and the default policy.
#include <kernel/kapi.h>

#include <cstdarg>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace sievedrv_mod {

#ifdef SIEVEDRV_BUILD_21575
inline constexpr uint32_t kDriverBuild = 21575;
inline constexpr char kBuildText[] = "CLIENT 6.80.21575 2023/12/04 15:13 -thr128-mp";
#else
inline constexpr uint32_t kDriverBuild = 23777;
inline constexpr char kBuildText[] = "CLIENT 6.80.23777 2023/12/04 15:13 -thr128-mp";
#endif

// Tag 'p' and the three digits of the allocating site.
constexpr uint32_t drv_site_tag(uint32_t site) {
  return kapi::make_tag('p', char('0' + site / 100 % 10), char('0' + site / 10 % 10), char('0' + site % 10));
}
void* drv_alloc_tagged(size_t size, uint32_t site);

// Debug log levels.
inline constexpr int LOG_CONT = 0;
inline constexpr int LOG_NOTE = 1;
inline constexpr int LOG_WARN = 2;
inline constexpr int LOG_PANIC = 3;

// An engine's debug log: the kernel log level byte of klog_settings (the level in bits 0-6, the verbose flag in
// bit 7) under its lock, and the sequence number of its lines.
struct DrvLog {
  std::mutex mu;
  uint8_t level = 0;
  uint32_t verbose = 0;
  std::atomic<uint32_t> seq{0};
};

void drv_debug_log(DrvLog& log, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void drv_debug_logv(DrvLog& log, int level, const char* format, va_list args);
// The line as it is printed (exposed for tests): sequence, level prefix and text in a 1,024-byte buffer.
size_t drv_format_log_line(char* out, uint32_t seq, int level, const char* format, va_list args);

struct DrvPeriodic;
DrvPeriodic* drv_periodic_start(uint64_t interval_us, void (*routine)(void*), void* arg);
void drv_periodic_stop(DrvPeriodic* p);

void drv_nop();
int drv_true();

// Whole seconds since the host's clock origin.
uint32_t uptime_seconds();

const char* drv_policy_name(uint32_t value);
// An engine's default policy: 2 passes everything, 1 drops, 0 drops all; read from the registry at start and set
// by the daemon.
struct PolicyState {
  std::atomic<uint32_t> value{2};
};
uint32_t drv_default_policy(const PolicyState& ps);
void drv_default_policy_set(PolicyState& ps, uint32_t value);
// The kernel log level byte of klog_settings: the level in bits 0-6, the verbose flag in bit 7.
uint8_t drv_log_level(DrvLog& log);
void drv_log_level_set(DrvLog& log, uint8_t level);
// The level from the daemon's setting (0-3), the verbose flag kept; the verbose flag alone.
void drv_log_level_keep_verbose(DrvLog& log, uint8_t level);
void drv_log_verbose_set(DrvLog& log, bool on);

}  // namespace sievedrv_mod
