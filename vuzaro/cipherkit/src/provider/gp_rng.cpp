// The deterministic generator: Kuznyechik counter mode with a statistical health test on the draws
// that give keys and output, the global generator that seeds providers, GPGenRandom and GPInitRandom.
#include <pthread.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/kuznyechik.h>

#include "../engine/bytes.h"
#include "gp_internal.h"

namespace {

constexpr int kDrawAttempts = 5;

bool provider_seeded(const GPProviderObject* p) { return __atomic_load_n(&p->base.rng_seeded, __ATOMIC_ACQUIRE) != 0; }

// Runs in the child of every fork, alone in it: one atomic step, nothing that could wait.
void note_fork() { gp_global_context()->forks.fetch_add(1, std::memory_order_acq_rel); }

bool forked_since(const GPGlobalContext* global) {
  if (global->fork_handler)
    return global->forks.load(std::memory_order_acquire) != global->forks_seen.load(std::memory_order_acquire);
  return getpid() != global->pid.load(std::memory_order_acquire);
}

}  // namespace

void gp_rng_watch_forks(GPGlobalContext* global) {
  global->pid.store(getpid(), std::memory_order_release);
  global->forks_seen.store(global->forks.load(std::memory_order_acquire), std::memory_order_release);
  global->fork_handler = pthread_atfork(nullptr, nullptr, note_fork) == 0;
}

// Parent and child would otherwise go on from one state: the same keys, masks and signature nonces on
// both sides, and two signatures with one nonce give the private key away. The child's states are
// re-keyed from the kernel's source before its first draw; the parent's stay as they are.
int gp_rng_after_fork(GPGlobalContext* global) {
  if (!forked_since(global)) return 1;
  std::lock_guard<std::mutex> slots(global->slot_lock);
  std::lock_guard<std::mutex> lock(global->rng_lock);
  if (!forked_since(global)) return 1;  // another thread of this child did it
  const uint32_t forks = global->forks.load(std::memory_order_acquire);
  // A failure leaves the fork unseen, so the next draw tries again and none uses the parent's state.
  if (!gp_rng_mix_fresh(global)) return 0;
  for (GPProviderObject* p : global->slots) {
    // An unseeded provider takes its states from the global generator, mixed above, when it is seeded.
    if (p == nullptr || !provider_seeded(p)) continue;
    gp_prov_lock_exclusive(p);
    const int ok = gp_rng_mix_state_fresh(&p->rng_a) && gp_rng_mix_state_fresh(&p->rng_b);
    gp_prov_unlock_exclusive(p);
    if (!ok) return 0;
  }
  global->pid.store(getpid(), std::memory_order_release);
  global->forks_seen.store(forks, std::memory_order_release);
  return 1;
}

void gp_rng_set_key(GPRandomState* state, const uint8_t key[32]) {
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = cipherkit::load_le32(key + 4 * i);
  kuz_expand_key(words, state->round_keys);
  cipherkit::secure_wipe(words, sizeof words);
}

int gp_rng_health_test(uint8_t bytes[32], int mode) {
  if (mode == 1) {
    static const uint8_t kHead[6] = {0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(bytes, kHead, 6);
    for (int i = 6; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i ^ 0x55);
  } else if (mode == 2) {
    for (int i = 0; i < 32; i += 2) {
      bytes[i] = 0x98;
      bytes[i + 1] = 0x37;
    }
  }
  // The 256 bits as four words, b0 the top bit of the first; position i of a derived word set holds the
  // bit before (prev) or after (next) b_i, cyclically.
  uint64_t x[4], prev[4], next[4];
  for (int k = 0; k < 4; ++k) x[k] = cipherkit::load_be64(bytes + 8 * k);
  for (int k = 0; k < 4; ++k) {
    prev[k] = x[k] >> 1 | x[(k + 3) & 3] << 63;
    next[k] = x[k] << 1 | x[(k + 1) & 3] >> 63;
  }
  for (uint32_t pattern = 0; pattern < 8; ++pattern) {
    uint64_t any = 0;
    for (int k = 0; k < 4; ++k)
      any |= (pattern & 4 ? prev[k] : ~prev[k]) & (pattern & 2 ? x[k] : ~x[k]) & (pattern & 1 ? next[k] : ~next[k]);
    if (any == 0) return -4;
  }
  int ones = 0, transitions = 0;
  uint64_t change[4];
  for (int k = 0; k < 4; ++k) {
    ones += std::popcount(x[k]);
    change[k] = x[k] ^ next[k];  // bit i: b_i differs from b_(i+1)
  }
  change[3] &= ~uint64_t(1);  // i runs to 254 only
  for (int k = 0; k < 4; ++k) transitions += std::popcount(change[k]);
  if (ones < 100 || ones > 156) return -1;
  if (transitions < 100 || transitions > 156) return -2;
  // Runs: gaps between consecutive transition positions, starting from position 0.
  int last = 0;
  for (int k = 0; k < 4; ++k)
    for (uint64_t w = change[k]; w != 0; w &= ~(uint64_t(1) << (63 - std::countl_zero(w)))) {
      const int i = 64 * k + std::countl_zero(w);
      if (i - last >= 25) return -3;
      last = i;
    }
  return 0;
}

int gp_rng_draw(GPRandomState* state, int tested) {
  const GPCipherContext kuz{nullptr, GP_CLASS_KUZNYECHIK};
  for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
    std::memset(state->output, 0, sizeof state->output);
    gp_ctr_transform(&kuz, state->round_keys, state->counter, state->output, sizeof state->output);
    if (!tested || gp_rng_health_test(state->output, 0) == 0) return 1;
  }
  return 0;
}

int gp_rng_draw_state(GPRandomState* state, int tested) { return gp_rng_draw(state, tested); }

int gp_rng_check_state(GPRandomState* state) { return gp_rng_draw(state, 1) && gp_rng_draw(state, 1); }

int gp_random_bytes(GPProviderObject* provider, uint32_t stream, uint32_t length, uint8_t* out) {
  if (!gp_rng_after_fork(gp_global_context())) return 0;
  GPRandomState* state = stream != GP_STREAM_B ? &provider->rng_a : &provider->rng_b;
  int ok = 1;
  gp_prov_lock_exclusive(provider);
  for (uint32_t done = 0; done < length; done += 32) {
    if (!gp_rng_draw(state, 1)) {
      ok = 0;
      break;
    }
    const uint32_t n = length - done < 32 ? length - done : 32;
    std::memcpy(out + done, state->output, n);
  }
  gp_prov_unlock_exclusive(provider);
  return ok;
}

int gp_rng_seed_provider(GPGlobalContext* global, GPProviderObject* provider) {
  std::lock_guard<std::mutex> lock(global->rng_lock);
  // Two threads may race to seed one fresh provider; the later one finds the work done and succeeds too.
  if (provider_seeded(provider)) return 1;
  if (!global->rng_seeded) return 1;
  gp_prov_lock_exclusive(provider);
  int ok = gp_rng_draw(&global->rng_a, 1) && gp_rng_draw(&global->rng_a, 1);
  if (ok) {
    std::memcpy(provider->rng_a.counter, global->rng_a.counter, 16);
    gp_rng_set_key(&provider->rng_a, global->rng_a.output);
    // The output is now this provider's key: it must not outlive the provider in the global generator.
    cipherkit::secure_wipe(global->rng_a.output, sizeof global->rng_a.output);
    ok = gp_rng_draw(&provider->rng_a, 0);
  }
  ok = ok && gp_rng_draw(&global->rng_b, 1) && gp_rng_draw(&global->rng_b, 1);
  if (ok) {
    std::memcpy(provider->rng_b.counter, global->rng_b.counter, 16);
    gp_rng_set_key(&provider->rng_b, global->rng_b.output);
    cipherkit::secure_wipe(global->rng_b.output, sizeof global->rng_b.output);
    ok = gp_rng_draw(&provider->rng_b, 1);
  }
  // The provider counts as seeded only once the advanced global state is stored: a restart must never
  // hand out the same provider states again.
  ok = ok && gp_rng_save(global);
  if (ok) __atomic_store_n(&provider->base.rng_seeded, 1u, __ATOMIC_RELEASE);
  gp_prov_unlock_exclusive(provider);
  return ok;
}

GPStatus gp_ensure_seeded(GPProvider* provider) {
  if (!gp_rng_after_fork(gp_global_context())) return GP_ERR_FAILED;
  GPProviderObject* p = gp_prov(provider);
  if (provider_seeded(p)) return GP_OK;
  if (!gp_rng_seed_provider(gp_global_context(), p)) return GP_ERR_FAILED;
  return provider_seeded(p) ? GP_OK : GP_ERR_RND_NOT_INITIALIZED;
}

extern "C" {

GPStatus GPGenRandom(GPProvHandle provider, uint32_t length, uint8_t* out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (out == nullptr || length == 0) return GP_ERR_INVALID_ARG;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  const GPStatus seeded = gp_ensure_seeded(provider);
  if (seeded != GP_OK) return seeded;
  return gp_random_bytes(gp_prov(provider), GP_STREAM_A, length, out) ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPInitRandom(const uint8_t* seed, uint32_t length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (seed == nullptr || length < 64) return GP_ERR_INVALID_ARG;
  uint8_t probe[32];
  if (gp_rng_health_test(probe, 1) != -3 || gp_rng_health_test(probe, 2) != -4) return GP_ERR_SELFTEST;
  // Material lacking a 3-bit pattern is refused; the other statistics of a seed are not held against it.
  for (int half = 0; half < 2; ++half) {
    std::memcpy(probe, seed + 32 * half, 32);
    const int r = gp_rng_health_test(probe, 0);
    cipherkit::secure_wipe(probe, sizeof probe);
    if (r == -4) return GP_ERR_INIT_RANDOM;
  }

  GPGlobalContext* g = gp_global_context();
  std::lock_guard<std::mutex> lock(g->rng_lock);
  gp_rng_set_key(&g->rng_a, seed);
  gp_rng_set_key(&g->rng_b, seed + 32);
  if (!g->rng_seeded) {
    std::memset(g->rng_a.counter, 0, 16);
    std::memset(g->rng_b.counter, 0, 16);
  }
  const bool ok = gp_rng_check_state(&g->rng_a) && gp_rng_check_state(&g->rng_b) && gp_rng_save(g);
  g->rng_seeded = ok ? 1 : 0;
  return ok ? GP_OK : GP_ERR_INIT_RANDOM;
}

}  // extern "C"
