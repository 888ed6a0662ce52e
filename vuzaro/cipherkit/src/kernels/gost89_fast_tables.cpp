// The run-time tables of the fast GOST 28147-89 kernels. They sit in static storage at a fixed place,
// are all zero until built, are built once and never change afterwards.
#include <cipherkit/gost89_fast.h>

#include <cipherkit/code_level.h>

#include <atomic>
#include <mutex>

#include "../engine/bytes.h"
#include "gost89_fast_internal.h"

Gost89FastTables gost89_fast_tables_storage;

namespace {

std::atomic<bool> g_built{false};

}  // namespace

int gost89_fast_tables_build(const uint8_t sbox[8][16]) {
  if (!(gp_cpu_features() & GP_CPU_SSE41)) return 0;
  static std::mutex build_mutex;
  std::lock_guard<std::mutex> lock(build_mutex);
  if (g_built.load(std::memory_order_acquire)) return 1;
  uint32_t(*expanded)[256];
  uint8_t(*pairs)[16];
  gp_fast_tables_get(&expanded, &pairs);
  // sbox[r] is node K(r+1).
  const auto k = [sbox](int node, unsigned n) { return uint32_t(sbox[node - 1][n]); };
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned h = b >> 4, l = b & 15;
    expanded[0][b] = cipherkit::rotl32((k(8, h) << 4 | k(7, l)) << 24, 11);
    expanded[1][b] = cipherkit::rotl32((k(6, h) << 4 | k(5, l)) << 16, 11);
    expanded[2][b] = cipherkit::rotl32((k(4, h) << 4 | k(3, l)) << 8, 11);
    expanded[3][b] = cipherkit::rotl32(k(2, h) << 4 | k(1, l), 11);
  }
  for (unsigned n = 0; n < 16; ++n) {
    pairs[0][n] = static_cast<uint8_t>(k(8, n) << 4 | k(1, n));
    pairs[1][n] = static_cast<uint8_t>(k(6, n) << 4 | k(3, n));
    pairs[2][n] = static_cast<uint8_t>(k(4, n) << 4 | k(5, n));
    pairs[3][n] = static_cast<uint8_t>(k(2, n) << 4 | k(7, n));
  }
  // Published before any nonzero level can be stored (that store is a release too).
  g_built.store(true, std::memory_order_release);
  return 1;
}

bool gost89_fast_tables_built() { return g_built.load(std::memory_order_acquire); }

void gp_fast_tables_get(uint32_t (**expanded)[256], uint8_t (**pairs)[16]) {
  *expanded = gost89_fast_tables_storage.expanded;
  *pairs = gost89_fast_tables_storage.pairs;
}
