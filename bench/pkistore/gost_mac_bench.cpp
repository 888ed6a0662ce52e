// The GOST PKCS#12 MAC with 2,000 iterations (96 PBKDF2 bytes and one HMAC) beside OpenSSL's PKCS5_PBKDF2_HMAC
// with md_gost12_512 for the same 96 bytes; GostMacVsOpenssl reports the time ratio (ours / OpenSSL's).
#include <pkistore/pkcs12_gost_mac.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

const char kPassword[] = "benchmark password";
const unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kIterations = 2000;

// md_gost12_512 from the GOST provider; null when it is not installed.
EVP_MD* gostDigest() {
  static EVP_MD* md = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "gostprov");
    return EVP_MD_fetch(nullptr, "md_gost12_512", nullptr);
  }();
  return md;
}

const std::vector<uint8_t>& data() {
  static std::vector<uint8_t> d(2048, 0x5A);
  return d;
}

void ours() {
  uint8_t mac[64];
  CM::Pkcs12GostMac(data().data(), data().size(), kPassword, kSalt, sizeof kSalt, kIterations, mac);
  benchmark::DoNotOptimize(mac);
}

bool openssl(EVP_MD* md) {
  uint8_t key[96];
  bool ok = PKCS5_PBKDF2_HMAC(kPassword, int(sizeof kPassword - 1), kSalt, int(sizeof kSalt), kIterations, md,
                              int(sizeof key), key) == 1;
  benchmark::DoNotOptimize(key);
  return ok;
}

void GostMac2000(benchmark::State& state) {
  for (auto _ : state) {
    ours();
  }
}

void OpensslPbkdf2Streebog2000(benchmark::State& state) {
  EVP_MD* md = gostDigest();
  if (md == nullptr || !openssl(md)) {
    state.SkipWithError("md_gost12_512 not available");
    return;
  }
  for (auto _ : state) {
    openssl(md);
  }
}

void GostMacVsOpenssl(benchmark::State& state) {
  EVP_MD* md = gostDigest();
  if (md == nullptr || !openssl(md)) {
    state.SkipWithError("md_gost12_512 not available");
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration a{}, b{};
  for (auto _ : state) {
    auto t0 = clock::now();
    ours();
    auto t1 = clock::now();
    openssl(md);
    auto t2 = clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  state.counters["ratio"] = b.count() > 0 ? double(a.count()) / double(b.count()) : 0.0;
}

BENCHMARK(GostMac2000)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslPbkdf2Streebog2000)->Unit(benchmark::kMillisecond);
BENCHMARK(GostMacVsOpenssl)->Unit(benchmark::kMillisecond);

}  // namespace
