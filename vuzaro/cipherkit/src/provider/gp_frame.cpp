// Library start, the global context, providers in their slot table and the provider parameters.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <cipherkit/code_level.h>
#include <cipherkit/selftest.h>

#include "gp_internal.h"

namespace {

GPGlobalContext g_context;
std::once_flag g_start_once;
uint32_t g_failed_test;

// The engine helpers allocate through a one-argument entry of the provider's engine view. With a host
// allocate entry that view cannot carry the provider, so each slot has its own pair of entries that
// forward to the host services of the provider in that slot.
template <int Slot>
void* slot_allocate(size_t size) {
  GPProviderObject* p = g_context.slots[Slot];
  return p ? p->services.allocate(size, GP_POOL_TAG) : nullptr;
}
template <int Slot>
void slot_free(void* memory) {
  GPProviderObject* p = g_context.slots[Slot];
  if (p && memory) p->services.free(memory);
}
using AllocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
constexpr AllocFn kSlotAllocate[kGpSlotCount] = {slot_allocate<0>, slot_allocate<1>, slot_allocate<2>, slot_allocate<3>,
                                                 slot_allocate<4>};
constexpr FreeFn kSlotFree[kGpSlotCount] = {slot_free<0>, slot_free<1>, slot_free<2>, slot_free<3>, slot_free<4>};

int engine_seed(GPProvider* provider) { return gp_rng_seed_provider(&g_context, gp_prov(provider)); }
int engine_fill(GPProvider* provider, uint32_t stream, uint32_t n, uint8_t* out) {
  return gp_random_bytes(gp_prov(provider), stream, n, out);
}
// Every secret key the engine is handed is the engine view at the start of a key object of this frame.
int engine_start_iv(GPSecretKey* key) { return gp_key_start_iv(reinterpret_cast<GPSecretKeyObject*>(key)); }
const GPProviderRng kEngineRng = {engine_seed, engine_fill, engine_start_iv};

// The default reader-writer lock lives in one 32-bit word of the caller's memory: bit 31 a writer,
// the low bits the number of readers.
constexpr uint32_t kWriter = 0x80000000u;
std::atomic<uint32_t>* lock_word(void* lock) { return static_cast<std::atomic<uint32_t>*>(lock); }

void gp_library_start(uint32_t mode, uint32_t flags) {
  GPGlobalContext& g = g_context;
  g.status = GP_OK;
  g.slot_count = kGpSlotCount;
  for (auto& s : g.slots) s = nullptr;
  // Code level, 64-bit arithmetic, S-box tables and curve contexts, then the known-answer tests.
  g.status = gp_engine_start(flags != 0, &g_failed_test);
  gp_rng_watch_forks(&g);
  {
    std::lock_guard<std::mutex> lock(g.rng_lock);
    g.rng_seeded = static_cast<uint32_t>(gp_rng_load(&g) && gp_rng_mix_fresh(&g));
    // A stored state is used only when it still draws well and can be stored again.
    if (g.rng_seeded && !(gp_rng_check_state(&g.rng_a) && gp_rng_check_state(&g.rng_b) && gp_rng_save(&g)))
      g.rng_seeded = 0;
    if (!g.rng_seeded) g.rng_seeded = static_cast<uint32_t>(gp_rng_seed_fresh(&g));
  }
  g.mode = mode;
  for (auto& p : g.login) p = GPLoginPolicy{};
  if (gp_storage_read_counters) gp_storage_read_counters(&g.login[0], &g.login[1]);
  g.initialized.store(1, std::memory_order_release);
}

GPStatus length_query(void* data, uint32_t* length, uint32_t needed) {
  if (data == nullptr) {
    *length = needed;
    return GP_OK;
  }
  if (*length < needed) {
    *length = needed;
    return GP_ERR_MORE_DATA;
  }
  return 0;  // go on
}

}  // namespace

GPGlobalContext* gp_global_context() { return &g_context; }

bool gp_initialized() { return g_context.initialized.load(std::memory_order_acquire) != 0; }

// ---- Default services --------------------------------------------------------------------------------

void* gp_default_allocate(size_t size, uint32_t) { return std::malloc(size ? size : 1); }

uint32_t gp_default_lock_init(void* lock, uint32_t size) {
  if (size < 8) return 9;
  new (lock) std::atomic<uint32_t>(0);
  return 1;
}

void gp_default_lock_destroy(void*) {}

void gp_default_lock_exclusive(void* lock) {
  if (lock == nullptr) return;
  auto* w = lock_word(lock);
  for (;;) {
    uint32_t expected = 0;
    if (w->compare_exchange_weak(expected, kWriter, std::memory_order_acquire)) return;
    if (expected != 0) w->wait(expected, std::memory_order_relaxed);
  }
}

void gp_default_lock_shared(void* lock) {
  if (lock == nullptr) return;
  auto* w = lock_word(lock);
  for (;;) {
    uint32_t s = w->load(std::memory_order_relaxed);
    if (s & kWriter) {
      w->wait(s, std::memory_order_relaxed);
      continue;
    }
    if (w->compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
  }
}

void gp_default_unlock_shared(void* lock) {
  if (lock == nullptr) return;
  auto* w = lock_word(lock);
  if (w->fetch_sub(1, std::memory_order_release) == 1) w->notify_all();
}

void gp_default_unlock_exclusive(void* lock) {
  if (lock == nullptr) return;
  auto* w = lock_word(lock);
  w->store(0, std::memory_order_release);
  w->notify_all();
}

int gp_print_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  return n;
}

void gp_default_log(uint32_t level, const char* format, ...) {
  char message[2048];  // longer messages are cut
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const char* tag = level == GP_LOG_INFO    ? "<INFO>"
                    : level == GP_LOG_WARN  ? "<WARN>"
                    : level == GP_LOG_ERROR ? "<ERROR>"
                                            : "<DEBUG>";
  gp_print_stdout("GP provider %s: %s\n", tag, message);
}

// ---- Provider services ---------------------------------------------------------------------------------

void* gp_prov_alloc(GPProviderObject* provider, size_t size) { return provider->services.allocate(size, GP_POOL_TAG); }
void gp_prov_free(GPProviderObject* provider, void* memory) {
  if (memory) provider->services.free(memory);
}
void gp_prov_lock_exclusive(GPProviderObject* provider) { provider->services.lock_exclusive(provider->lock); }
void gp_prov_unlock_exclusive(GPProviderObject* provider) { provider->services.unlock_exclusive(provider->lock); }
void gp_prov_lock_shared(GPProviderObject* provider) { provider->services.lock_shared(provider->lock); }
void gp_prov_unlock_shared(GPProviderObject* provider) { provider->services.unlock_shared(provider->lock); }

void gp_provider_destroy(GPProviderObject* provider) {
  if (provider == nullptr) return;
  const GPOsServices s = provider->services;
  if (provider->lock != nullptr) {
    s.lock_destroy(provider->lock);
    s.free(provider->lock);
  }
  // The generator states are secrets of this provider.
  std::memset(provider, 0, sizeof *provider);
  s.free(provider);
}

GPProviderObject* gp_provider_open(const GPOsServices* host) {
  GPGlobalContext& g = g_context;
  // A forked child's new provider is seeded from its own global state, never from the copy its parent
  // seeds its next provider from.
  if (!gp_rng_after_fork(&g)) return nullptr;
  std::lock_guard<std::mutex> slot_lock(g.slot_lock);
  int slot = -1;
  for (int i = 0; i < g.slot_count && i < kGpSlotCount; ++i)
    if (g.slots[i] == nullptr) {
      slot = i;
      break;
    }
  if (slot < 0) return nullptr;

  GPOsServices s{gp_default_allocate,
                 gp_default_free,
                 gp_default_lock_init,
                 gp_default_lock_destroy,
                 gp_default_lock_exclusive,
                 gp_default_lock_shared,
                 gp_default_unlock_shared,
                 gp_default_unlock_exclusive,
                 gp_default_log};
  bool host_memory = false;
  uint32_t lock_size = 8;
  if (host != nullptr) {
    if (host->allocate && host->free) {
      s.allocate = host->allocate;
      s.free = host->free;
      host_memory = true;
    }
    if (host->lock_init && host->lock_destroy && host->lock_exclusive && host->lock_shared && host->unlock_shared &&
        host->unlock_exclusive) {
      s.lock_init = host->lock_init;
      s.lock_destroy = host->lock_destroy;
      s.lock_exclusive = host->lock_exclusive;
      s.lock_shared = host->lock_shared;
      s.unlock_shared = host->unlock_shared;
      s.unlock_exclusive = host->unlock_exclusive;
      lock_size = 32;
    }
    if (host->log) s.log = host->log;
  }
#ifdef CIPHERKIT_KERNEL_BUILD
  // The kernel build has no memory or locks of its own: the host hands in every entry, and its lock takes
  // 72 bytes at least.
  if (!host_memory || lock_size != 32) return nullptr;
  lock_size = 72;
#endif

  auto* p = static_cast<GPProviderObject*>(s.allocate(sizeof(GPProviderObject), GP_POOL_TAG));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof *p);

  // Lock memory: double the size while lock_init answers "too small". The sizes stay far below 2^31:
  // any other answer ends the loop, and the loop stops once the size would overflow.
  void* lock = nullptr;
  uint32_t r = 0;
  for (;;) {
    lock = s.allocate(lock_size, GP_POOL_TAG);
    if (lock == nullptr) {
      s.free(p);
      return nullptr;
    }
    r = s.lock_init(lock, lock_size);
    if (r == 1) break;
    s.free(lock);
    lock = nullptr;
    if (r != 9 || lock_size >= 0x40000000u) break;
    lock_size *= 2;
  }
  if (r != 1) {
    s.free(p);
    return nullptr;
  }

  p->services = s;
  p->lock = lock;
  p->lock_size = lock_size;
  p->slot = slot;
  p->rng_a_owner = p;
  p->rng_b_owner = p;
  p->base.rng_seeded = 0;
  p->base.alloc = host_memory ? kSlotAllocate[slot] : gp_default_alloc;
  p->base.free = host_memory ? kSlotFree[slot] : gp_default_free;
  p->base.rng = &kEngineRng;

  if (!gp_rng_seed_provider(&g, p)) {
    gp_provider_destroy(p);
    return nullptr;
  }
  std::memset(p->session_keys, 0, sizeof p->session_keys);
  g.slots[slot] = p;
  return p;
}

bool gp_provider_close(GPProviderObject* provider) {
  GPGlobalContext& g = g_context;
  if (provider == nullptr) return false;
  std::lock_guard<std::mutex> slot_lock(g.slot_lock);
  for (int i = 0; i < kGpSlotCount; ++i) {
    if (g.slots[i] != provider) continue;
    g.slots[i] = nullptr;
    gp_provider_destroy(provider);
    return true;
  }
  return false;
}

// ---- Exported ------------------------------------------------------------------------------------------

extern "C" {

GPStatus GPInit(uint32_t mode, uint32_t flags, uint32_t* failed_test) {
  std::call_once(g_start_once, [mode, flags] { gp_library_start(mode, flags); });
  if (g_context.status == GP_ERR_SELFTEST && failed_test != nullptr) *failed_test = g_failed_test;
  return g_context.status;
}

GPStatus GPOpenProvider(const GPOsServices* services, GPProvHandle* out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  GPProviderObject* p = gp_provider_open(services);
  if (p == nullptr) return GP_ERR_FAILED;
  *out = &p->base;
  return GP_OK;
}

GPStatus GPCloseProvider(GPProvHandle provider) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  return gp_provider_close(provider ? gp_prov(provider) : nullptr) ? GP_OK : GP_ERR_INVALID_HANDLE;
}

GPStatus GPGetProvParam(GPProvHandle provider, uint32_t param, void* data, uint32_t* length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  GPGlobalContext& g = g_context;
  switch (param) {
    case PP_Random: {
      if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
      const GPStatus seeded = gp_ensure_seeded(provider);
      if (seeded != GP_OK) return seeded;
      if (const GPStatus q = length_query(data, length, GP_PP_RANDOM_SIZE)) return q;
      GPProviderObject* p = gp_prov(provider);
      gp_prov_lock_shared(p);
      std::memcpy(data, &p->rng_a, GP_RANDOM_STATE_SIZE);
      std::memcpy(static_cast<uint8_t*>(data) + GP_RANDOM_STATE_SIZE, &p->rng_b, GP_RANDOM_STATE_SIZE);
      gp_prov_unlock_shared(p);
      return GP_OK;
    }
    case PP_RandomReady: {
      if (const GPStatus q = length_query(data, length, 4)) return q;
      uint32_t flag;
      if (provider == nullptr) {
        std::lock_guard<std::mutex> lock(g.rng_lock);
        flag = g.rng_seeded;
      } else {
        flag = __atomic_load_n(&provider->rng_seeded, __ATOMIC_ACQUIRE);
      }
      std::memcpy(data, &flag, 4);
      *length = 4;
      return GP_OK;
    }
    case PP_FastVuzaro:
      return gp_fast_code_read(data, length);
    default:
      return GP_ERR_FAILED;
  }
}

GPStatus GPSetProvParam(GPProvHandle provider, uint32_t param, const void* data, uint32_t length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  [[maybe_unused]] GPGlobalContext& g = g_context;
  switch (param) {
    case PP_Random: {
      if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
      if (data == nullptr || length != GP_PP_RANDOM_SIZE) return GP_ERR_INVALID_ARG;
      // A fork noticed only at the next draw would re-key the state written here: it is taken as given.
      if (!gp_rng_after_fork(&g)) return GP_ERR_FAILED;
      GPProviderObject* p = gp_prov(provider);
      gp_prov_lock_exclusive(p);
      std::memcpy(&p->rng_a, data, GP_RANDOM_STATE_SIZE);
      std::memcpy(&p->rng_b, static_cast<const uint8_t*>(data) + GP_RANDOM_STATE_SIZE, GP_RANDOM_STATE_SIZE);
      gp_prov_unlock_exclusive(p);
      return GP_OK;
    }
    case PP_FastVuzaro:
      return gp_fast_code_write(data, length, gp_selftest_hook);
#ifndef CIPHERKIT_KERNEL_BUILD
    case PP_LoginAttempt:
    case PP_BlockTime: {
      if (data == nullptr || length != 4) return GP_ERR_INVALID_ARG;
      uint32_t v;
      std::memcpy(&v, data, 4);
      for (auto& policy : g.login) (param == PP_LoginAttempt ? policy.limit : policy.block_time) = v;
      return GP_OK;
    }
#endif
    default:
      return GP_ERR_FAILED;
  }
}

const char* GPStrStatus(int32_t status) {
  static const char* const kNames[] = {"GP_OK",
                                       "GP_ERR_NOT_INITIALIZED",
                                       "GP_ERR_FAILED",
                                       "GP_ERR_UNSUPPORTED",
                                       "GP_ERR_INVALID_HANDLE",
                                       "GP_ERR_SELFTEST",
                                       "GP_ERR_INIT_RANDOM",
                                       "GP_ERR_INVALID_ARG",
                                       "GP_ERR_MORE_DATA",
                                       "GP_ERR_LIMIT_DATA",
                                       "GP_ERR_RND_NOT_INITIALIZED",
                                       "GP_ERR_BAD_SIGNATURE",
                                       "GP_ERR_NO_MORE_OBJECTS",
                                       "GP_ERR_NOT_LOGGED_IN",
                                       "GP_ERR_PIN_LOCKED",
                                       "GP_ERR_NOT_EQUAL"};
  if (status < 1 || status > 16) return "<unknown>";
  return kNames[status - 1];
}

}  // extern "C"
