// MB/s of GOST 28147-89 counter mode and MAC per message (start from the synchro, or a fresh MAC, each
// time) at 64, 1420 and 16384 bytes: our code at each level, libgcrypt and the OpenSSL GOST provider.
// Every nonzero level runs the same SSE4.1 kernels for GOST 28147-89; the level rows show the choice.
#include <benchmark/benchmark.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/gost89_modes.h>

#include <cstring>
#include <vector>

#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif
#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

const uint32_t kStored[8] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210,
                             0x0f1e2d3c, 0x4b5a6978, 0x8796a5b4, 0xc3d2e1f0};
const uint32_t kMask[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444,
                           0x55555555, 0x66666666, 0x77777777, 0x88888888};
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

const Gost89SboxTable& table_a() {
  static const Gost89SboxTable t = [] {
    Gost89SboxTable x;
    gost28147_expand_sbox(&x, &gost89_sbox_vuzaropro_a);
    return x;
  }();
  return t;
}

// Forces a level for the benchmark through PP_FastVuzaro; false when that cannot select it (the processor
// lacks it, or level 1 on a processor of level 2 or 3, where a request of 2 takes level 2).
bool force_level(int level) {
  if (level > gp_cpu_level()) return false;
  gp_code_level_init(level != 0);
  const uint32_t value = static_cast<uint32_t>(level == 1 ? 2 : level);
  return gp_fast_code_write(&value, 4, nullptr) == GP_OK && gp_stored_code_level() == static_cast<uint32_t>(level);
}

void finish(benchmark::State& state, size_t len) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// The front-end rule: one read of the level per message, kernels at a nonzero level.
void ours_ctr(benchmark::State& state, int level) {
  if (!force_level(level)) return state.SkipWithError("level not selectable on this processor");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  uint64_t synchro;
  std::memcpy(&synchro, kIv, 8);
  for (auto _ : state) {
    if (gp_code_level() != 0) {
      const uint64_t c = gost89_fast_encrypt_block_masked(synchro, kStored, kMask);
      benchmark::DoNotOptimize(gost89_fast_ctr_masked(c, data.data(), len, kStored, kMask));
    } else {
      const uint64_t c = gost89_encrypt_block_masked(&table_a(), kStored, kMask, synchro);
      benchmark::DoNotOptimize(
          gost89_ctr_crypt_masked(&table_a(), kStored, kMask, c, data.data(), data.data(), static_cast<uint32_t>(len)));
    }
    benchmark::ClobberMemory();
  }
  finish(state, len);
}

void ours_imit(benchmark::State& state, int level) {
  if (!force_level(level)) return state.SkipWithError("level not selectable on this processor");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  Gost89ImitContext ctx;
  uint8_t mac[4];
  for (auto _ : state) {
    gost89_imit_init(&ctx, &table_a(), kStored, kMask);
    if (gp_code_level() != 0) {
      gost89_fast_imit_absorb(&ctx, data.data(), static_cast<uint32_t>(len));
      gost89_fast_imit_finish(&ctx, mac);
    } else {
      gost89_imit_update(&ctx, data.data(), static_cast<uint32_t>(len));
      gost89_imit_final(&ctx, mac);
    }
    benchmark::DoNotOptimize(mac);
  }
  gost89_imit_clear(&ctx);
  finish(state, len);
}

#define SIZES ->Arg(64)->Arg(1420)->Arg(16384)
BENCHMARK_CAPTURE(ours_ctr, level0, 0) SIZES;
BENCHMARK_CAPTURE(ours_ctr, level1, 1) SIZES;
BENCHMARK_CAPTURE(ours_ctr, level2, 2) SIZES;
BENCHMARK_CAPTURE(ours_ctr, level3, 3) SIZES;
BENCHMARK_CAPTURE(ours_imit, level0, 0) SIZES;
BENCHMARK_CAPTURE(ours_imit, level1, 1) SIZES;
BENCHMARK_CAPTURE(ours_imit, level2, 2) SIZES;
BENCHMARK_CAPTURE(ours_imit, level3, 3) SIZES;

#ifdef CIPHERKIT_HAVE_GCRYPT
void gcry_init() {
  static const bool done = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

// libgcrypt has no GOST gamma mode; its CTR mode over the same block cipher costs the same per block.
void gcrypt_ctr(benchmark::State& state) {
  gcry_init();
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CTR, 0);
  gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0);
  gcry_cipher_setkey(h, kKey, 32);
  for (auto _ : state) {
    gcry_cipher_setctr(h, kIv, 8);
    gcry_cipher_encrypt(h, data.data(), len, nullptr, 0);
    benchmark::ClobberMemory();
  }
  gcry_cipher_close(h);
  finish(state, len);
}

void gcrypt_imit(benchmark::State& state) {
  gcry_init();
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  gcry_mac_hd_t h;
  gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr);
  gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0);
  gcry_mac_setkey(h, kKey, 32);
  uint8_t mac[4];
  for (auto _ : state) {
    gcry_mac_reset(h);
    gcry_mac_write(h, data.data(), len);
    size_t n = sizeof(mac);
    gcry_mac_read(h, mac, &n);
    benchmark::DoNotOptimize(mac);
  }
  gcry_mac_close(h);
  finish(state, len);
}
BENCHMARK(gcrypt_ctr) SIZES;
BENCHMARK(gcrypt_imit) SIZES;
#endif

#ifdef CIPHERKIT_HAVE_OPENSSL
OSSL_LIB_CTX* gost_ctx() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "gostprov");
    return c;
  }();
  return ctx;
}

void gostprov_ctr(benchmark::State& state) {
  EVP_CIPHER* cnt = EVP_CIPHER_fetch(gost_ctx(), "gost89-cnt", nullptr);
  if (!cnt) return state.SkipWithError("OpenSSL GOST provider not available");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a), out(len + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(c, cnt, kKey, kIv, nullptr);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex2(c, nullptr, nullptr, kIv, nullptr);
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(len));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(cnt);
  finish(state, len);
}

void gostprov_imit(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(gost_ctx(), "gost-mac", nullptr);
  if (!mac) return state.SkipWithError("OpenSSL GOST provider MAC not available");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  uint8_t out[16];
  size_t n = 0;
  for (auto _ : state) {
    EVP_MAC_init(c, kKey, 32, nullptr);
    EVP_MAC_update(c, data.data(), len);
    EVP_MAC_final(c, out, &n, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  finish(state, len);
}
BENCHMARK(gostprov_ctr) SIZES;
BENCHMARK(gostprov_imit) SIZES;
#endif

}  // namespace
