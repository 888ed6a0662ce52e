// MB/s of Streebog-256/512 and GOST R 34.11-94 (levels 0 and 3) beside libgcrypt and the OpenSSL GOST
// provider, and of Magma and Kuznyechik MGM (one-shot encryption with 16 bytes of associated data) and counter mode per
// code level at 64, 1420 and 16384 bytes, beside the provider's counter mode (it offers no MGM).
#include <benchmark/benchmark.h>

#include <cipherkit/block_modes.h>
#include <cipherkit/code_level.h>
#include <cipherkit/gost94.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/mgm.h>
#include <cipherkit/streebog.h>

#include <vector>

#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif
#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                          0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint32_t kWords[8] = {0x8899aabb, 0xccddeeff, 0x00112233, 0x44556677,
                            0xfedcba98, 0x76543210, 0x01234567, 0x89abcdef};
const uint32_t kMasks[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444,
                            0x55555555, 0x66666666, 0x77777777, 0x88888888};

struct KuzKey {
  uint8_t rk[160], mask[160];
  KuzKey() {
    uint32_t words[8], zero[8] = {};
    for (int i = 0; i < 8; ++i)
      words[i] = uint32_t(kKey[4 * i]) | uint32_t(kKey[4 * i + 1]) << 8 | uint32_t(kKey[4 * i + 2]) << 16 |
                 uint32_t(kKey[4 * i + 3]) << 24;
    for (int i = 0; i < 160; ++i) mask[i] = static_cast<uint8_t>(i * 37 + 11);
    kuz_key_schedule(words, zero, rk, mask);
  }
};
const KuzKey& kuz_key() {
  static const KuzKey k;
  return k;
}

bool force_level(int level) {
  if (level > gp_cpu_level()) return false;
  gp_code_level_init(level != 0);
  if (level != 0) gp_select_code_level(level);
  return true;
}

void finish(benchmark::State& state, size_t len) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void ours_streebog(benchmark::State& state, int bits, int level) {
  if (!force_level(level)) return state.SkipWithError("level not selectable on this processor");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  uint8_t d[64];
  for (auto _ : state) {
    StreebogContext ctx;
    streebog_init(&ctx, bits);
    streebog_update(&ctx, data.data(), len);
    streebog_final(&ctx, d);
    benchmark::DoNotOptimize(d);
  }
  finish(state, len);
}

void ours_gost94(benchmark::State& state, int level) {
  if (!force_level(level)) return state.SkipWithError("level not selectable on this processor");
  static const Gost89SboxTable table = [] {
    Gost89SboxTable t;
    gost28147_expand_sbox(&t, &gost94_sbox_vuzaropro);
    return t;
  }();
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  uint8_t d[32];
  for (auto _ : state) {
    Gost94Context ctx;
    gost94_init(&ctx, &table);
    gost94_reset(&ctx);
    gost94_update(&ctx, data.data(), len);
    gost94_final(&ctx, d);
    benchmark::DoNotOptimize(d);
  }
  finish(state, len);
}

void ours_mgm(benchmark::State& state, uint32_t is128, int level) {
  if (!force_level(level)) return state.SkipWithError("level not selectable on this processor");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a), aad(16, 0x33);
  const uint8_t nonce[16] = {0x11, 0x22};
  uint8_t tag[16];
  const void* key = is128 ? static_cast<const void*>(kuz_key().rk) : kWords;
  const void* mask = is128 ? static_cast<const void*>(kuz_key().mask) : kMasks;
  for (auto _ : state) {
    mgm_encrypt_once(is128, key, mask, aad.data(), 16, data.data(), static_cast<uint32_t>(len), nonce, is128 ? 16 : 8,
                     tag, is128 ? 16 : 8);
    benchmark::DoNotOptimize(tag);
  }
  finish(state, len);
}

// Counter mode as MGM runs it at the level: the keystream half of the vector engine (reference CTR of
// GOST R 34.13 at level 0).
void ours_ctr(benchmark::State& state, uint32_t is128, int level) {
  if (!force_level(level)) return state.SkipWithError("level not selectable on this processor");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  const uint8_t nonce[16] = {0x11, 0x22};
  const void* key = is128 ? static_cast<const void*>(kuz_key().rk) : kWords;
  const void* mask = is128 ? static_cast<const void*>(kuz_key().mask) : kMasks;
  for (auto _ : state) {
    if (level == 0) {
      uint8_t ctr[16] = {0x12, 0x34};
      if (is128)
        kuz_ctr(kuz_key().rk, kuz_key().mask, ctr, data.data(), data.data(), static_cast<uint32_t>(len));
      else
        magma_ctr(kWords, kMasks, ctr, data.data(), data.data(), static_cast<uint32_t>(len));
    } else {
      MgmContext ctx;
      mgm_init(&ctx, is128, key, mask, nonce, is128 ? 16 : 8);
      mgm_ctr_encrypt(&ctx, data.data(), static_cast<uint32_t>(len), 1);
    }
    benchmark::ClobberMemory();
  }
  finish(state, len);
}

#define SIZES ->Arg(64)->Arg(1420)->Arg(16384)
BENCHMARK_CAPTURE(ours_streebog, s256_level0, 256, 0) SIZES;
BENCHMARK_CAPTURE(ours_streebog, s256_level3, 256, 3) SIZES;
BENCHMARK_CAPTURE(ours_streebog, s512_level0, 512, 0) SIZES;
BENCHMARK_CAPTURE(ours_streebog, s512_level3, 512, 3) SIZES;
BENCHMARK_CAPTURE(ours_gost94, level0, 0) SIZES;
BENCHMARK_CAPTURE(ours_gost94, level3, 3) SIZES;
BENCHMARK_CAPTURE(ours_mgm, magma_level0, 0, 0) SIZES;
BENCHMARK_CAPTURE(ours_mgm, magma_level1, 0, 1) SIZES;
BENCHMARK_CAPTURE(ours_mgm, magma_level2, 0, 2) SIZES;
BENCHMARK_CAPTURE(ours_mgm, magma_level3, 0, 3) SIZES;
BENCHMARK_CAPTURE(ours_mgm, kuz_level0, 1, 0) SIZES;
BENCHMARK_CAPTURE(ours_mgm, kuz_level1, 1, 1) SIZES;
BENCHMARK_CAPTURE(ours_mgm, kuz_level2, 1, 2) SIZES;
BENCHMARK_CAPTURE(ours_mgm, kuz_level3, 1, 3) SIZES;
BENCHMARK_CAPTURE(ours_ctr, magma_level0, 0, 0) SIZES;
BENCHMARK_CAPTURE(ours_ctr, magma_level1, 0, 1) SIZES;
BENCHMARK_CAPTURE(ours_ctr, magma_level3, 0, 3) SIZES;
BENCHMARK_CAPTURE(ours_ctr, kuz_level0, 1, 0) SIZES;
BENCHMARK_CAPTURE(ours_ctr, kuz_level2, 1, 2) SIZES;
BENCHMARK_CAPTURE(ours_ctr, kuz_level3, 1, 3) SIZES;

#ifdef CIPHERKIT_HAVE_GCRYPT
void gcrypt_hash(benchmark::State& state, int algo) {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  uint8_t d[64];
  for (auto _ : state) {
    gcry_md_hash_buffer(algo, d, data.data(), len);
    benchmark::DoNotOptimize(d);
  }
  finish(state, len);
}
BENCHMARK_CAPTURE(gcrypt_hash, streebog256, GCRY_MD_STRIBOG256) SIZES;
BENCHMARK_CAPTURE(gcrypt_hash, streebog512, GCRY_MD_STRIBOG512) SIZES;
BENCHMARK_CAPTURE(gcrypt_hash, gost94_cp, GCRY_MD_GOSTR3411_CP) SIZES;
#endif

#ifdef CIPHERKIT_HAVE_OPENSSL
OSSL_LIB_CTX* provider_ctx() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "gostprov");
    return c;
  }();
  return ctx;
}

void gostprov_hash(benchmark::State& state, const char* name) {
  EVP_MD* md = EVP_MD_fetch(provider_ctx(), name, nullptr);
  if (!md) return state.SkipWithError("OpenSSL GOST provider not available");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a);
  uint8_t d[64];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), len, d, &n, md, nullptr);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_free(md);
  finish(state, len);
}

void gostprov_cipher(benchmark::State& state, const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(provider_ctx(), name, nullptr);
  if (!c) return state.SkipWithError("OpenSSL GOST provider cipher not available");
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(len, 0x5a), out(len + 32);
  const uint8_t iv[16] = {0x12, 0x34};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, c, kKey, iv, nullptr);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(len));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  finish(state, len);
}
BENCHMARK_CAPTURE(gostprov_hash, streebog256, "md_gost12_256") SIZES;
BENCHMARK_CAPTURE(gostprov_hash, streebog512, "md_gost12_512") SIZES;
BENCHMARK_CAPTURE(gostprov_hash, gost94, "md_gost94") SIZES;
BENCHMARK_CAPTURE(gostprov_cipher, kuznyechik_ctr, "kuznyechik-ctr") SIZES;
BENCHMARK_CAPTURE(gostprov_cipher, magma_ctr, "magma-ctr") SIZES;
#endif

}  // namespace
