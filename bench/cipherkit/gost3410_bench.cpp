// GOST R 34.10 signatures, verifications and VKO per second per curve context, beside nettle's gostdsa
// on the two curves it has (gc256b = contexts 0/3, gc512a = context 6).
#include <benchmark/benchmark.h>

#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>

#include <random>
#include <vector>

#ifdef CIPHERKIT_HAVE_NETTLE
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#endif

namespace {

std::mt19937_64& gen() {
  static std::mt19937_64 g(42);
  return g;
}

std::vector<uint8_t> scalar(size_t L) {
  std::vector<uint8_t> v(L);
  for (auto& b : v) b = static_cast<uint8_t>(gen()());
  v[0] &= 0x3f;
  return v;
}

struct Keys {
  const ec_context_t* X;
  size_t L;
  std::vector<uint8_t> d, q, e, sig, d2, q2;
  explicit Keys(int context) {
    ec_contexts_init(1);
    gp_code_level_init(1);  // the processor's level, as the library's initialisation takes it
    X = gp_curve_context(context);
    L = 4 * X->q.n;
    d = scalar(L);
    d2 = scalar(L);
    e = scalar(L);
    q.resize(2 * L);
    q2.resize(2 * L);
    sig.resize(2 * L);
    ec_make_key(X, nullptr, d.data(), q.data());
    ec_make_key(X, nullptr, d2.data(), q2.data());
    auto k = scalar(L);
    ec_sign(X, d.data(), k.data(), e.data(), sig.data());
  }
};

void BM_Sign(benchmark::State& state) {
  Keys k(static_cast<int>(state.range(0)));
  auto kk = scalar(k.L);
  for (auto _ : state) benchmark::DoNotOptimize(ec_sign(k.X, k.d.data(), kk.data(), k.e.data(), k.sig.data()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Verify(benchmark::State& state) {
  Keys k(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ec_verify(k.X, k.q.data(), k.e.data(), k.sig.data()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Vko(benchmark::State& state) {
  Keys k(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(2 * k.L);
  const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) benchmark::DoNotOptimize(ec_vko(k.X, k.d.data(), k.q2.data(), ukm, 8, out.data()));
  state.SetItemsProcessed(state.iterations());
}

// Contexts: 0 (VuzaroPro-A, 256), 2 (VuzaroPro-C, general prime), 5 (tc26 256 A), 6 (tc26 512 A),
// 10 (512-bit example, general prime).
#define CURVES Arg(0)->Arg(2)->Arg(5)->Arg(6)->Arg(10)
BENCHMARK(BM_Sign)->CURVES;
BENCHMARK(BM_Verify)->CURVES;
BENCHMARK(BM_Vko)->CURVES;

#ifdef CIPHERKIT_HAVE_NETTLE
void nettle_random(void*, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(gen()());
}

struct NettleKeys {
  ecc_scalar key;
  ecc_point pub;
  dsa_signature sig;
  uint8_t digest[64];
  explicit NettleKeys(const ecc_curve* c) {
    ecc_scalar_init(&key, c);
    ecc_point_init(&pub, c);
    ecdsa_generate_keypair(&pub, &key, nullptr, nettle_random);
    dsa_signature_init(&sig);
    nettle_random(nullptr, sizeof(digest), digest);
    gostdsa_sign(&key, nullptr, nettle_random, ecc_bit_size(c) / 8, digest, &sig);
  }
  ~NettleKeys() {
    ecc_scalar_clear(&key);
    ecc_point_clear(&pub);
    dsa_signature_clear(&sig);
  }
};

const ecc_curve* nettle_curve(int64_t bits) {
  return bits == 256 ? nettle_get_gost_gc256b() : nettle_get_gost_gc512a();
}

void BM_NettleSign(benchmark::State& state) {
  const ecc_curve* c = nettle_curve(state.range(0));
  NettleKeys k(c);
  for (auto _ : state) gostdsa_sign(&k.key, nullptr, nettle_random, ecc_bit_size(c) / 8, k.digest, &k.sig);
  state.SetItemsProcessed(state.iterations());
}

void BM_NettleVerify(benchmark::State& state) {
  const ecc_curve* c = nettle_curve(state.range(0));
  NettleKeys k(c);
  for (auto _ : state) benchmark::DoNotOptimize(gostdsa_verify(&k.pub, ecc_bit_size(c) / 8, k.digest, &k.sig));
  state.SetItemsProcessed(state.iterations());
}

void BM_NettleVko(benchmark::State& state) {
  const ecc_curve* c = nettle_curve(state.range(0));
  NettleKeys a(c), b(c);
  uint8_t out[128];
  const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) gostdsa_vko(&a.key, &b.pub, 8, ukm, out);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_NettleSign)->Arg(256)->Arg(512);
BENCHMARK(BM_NettleVerify)->Arg(256)->Arg(512);
BENCHMARK(BM_NettleVko)->Arg(256)->Arg(512);
#endif

}  // namespace
