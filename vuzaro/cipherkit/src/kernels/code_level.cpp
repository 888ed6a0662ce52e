// The stored code level, its selection and the PP_FastVuzaro switch.
#include <cipherkit/code_level.h>

#include <cipherkit/gost89.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/mgm_kernels.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<uint32_t> g_stored_level{0};
// Set while this thread runs the self-tests of a candidate level, so that they exercise that level
// before it is published to other threads.
thread_local int t_candidate_level = -1;

std::mutex& level_mutex() {
  static std::mutex m;
  return m;
}

struct CandidateLevel {
  explicit CandidateLevel(int level) { t_candidate_level = level; }
  ~CandidateLevel() { t_candidate_level = -1; }
};

// Builds the fast tables before a nonzero level can take effect; true when they are ready.
bool ensure_fast_tables() {
  return gost89_fast_tables_built() || gost89_fast_tables_build(gost89_sbox_vuzaropro_a_k1_first) != 0;
}

}  // namespace

int gp_select_code_level(int requested) {
  // The MGM front ends wire their level tables (Kuznyechik's level 3 is its level 2 on processors
  // without the wide kernels); the GOST 28147-89 kernels have one code path for every nonzero level and
  // need no slot.
  const int taken = magma_mgm_select_level(requested);
  kuz_mgm_select_level(requested);
  return taken;
}

uint32_t gp_stored_code_level() { return g_stored_level.load(std::memory_order_acquire); }

uint32_t gp_code_level() {
  const int candidate = t_candidate_level;
  return candidate >= 0 ? static_cast<uint32_t>(candidate) : gp_stored_code_level();
}

uint32_t gp_code_level_init(int fast_code) {
  std::lock_guard<std::mutex> lock(level_mutex());
  int level = fast_code ? gp_select_code_level(gp_cpu_level()) : 0;
  if (level != 0 && !ensure_fast_tables()) level = 0;
  g_stored_level.store(static_cast<uint32_t>(level), std::memory_order_release);
  return static_cast<uint32_t>(level);
}

GPStatus gp_fast_code_write(const void* value, uint32_t length, GpSelfTestFn selftest) {
  if (value == nullptr || length != 4) return GP_ERR_INVALID_ARG;
  uint32_t v;
  std::memcpy(&v, value, 4);
  int wanted = v == 2 ? 2 : v == 3 ? 3 : 0;
  const int cpu = gp_cpu_level();
  if (wanted > cpu) {
    if (cpu == 1 && wanted == 2)
      wanted = 1;
    else
      return GP_ERR_UNSUPPORTED;
  }

  std::lock_guard<std::mutex> lock(level_mutex());
  const int old_level = static_cast<int>(g_stored_level.load(std::memory_order_relaxed));
  const int taken = gp_select_code_level(wanted);
  if (taken == old_level) return GP_OK;
  if (taken != 0 && !ensure_fast_tables()) {
    if (old_level != 0) gp_select_code_level(old_level);
    return GP_ERR_UNSUPPORTED;
  }
  int failed = 0;
  if (selftest != nullptr) {
    CandidateLevel candidate(taken);
    failed = selftest();
  }
  if (failed != 0) {
    // Put the old wiring back: the new level's code failed its known answers.
    if (old_level != 0) gp_select_code_level(old_level);
    return GP_ERR_SELFTEST;
  }
  g_stored_level.store(static_cast<uint32_t>(taken), std::memory_order_release);
  return GP_OK;
}

GPStatus gp_fast_code_read(void* value, uint32_t* length) {
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  if (value == nullptr) {
    *length = 4;
    return GP_OK;
  }
  if (*length < 4) {
    *length = 4;
    return GP_ERR_MORE_DATA;
  }
  const uint32_t level = gp_stored_code_level();
  const uint32_t reported = level == 3 ? 3 : level == 0 ? 1 : 2;
  std::memcpy(value, &reported, 4);
  *length = 4;
  return GP_OK;
}
