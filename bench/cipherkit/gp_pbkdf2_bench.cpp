// PBKDF2-HMAC-Streebog-512 iterations per second: GPDeriveKeyPBKDF2 (the key container and PKCS#8 use
// 2000 iterations) beside OpenSSL's PBKDF2 over the GOST provider's Streebog-512.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <cipherkit/gp.h>

#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#endif

namespace {

const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The library keeps its generator state in a private folder of this run, not in the system's.
GPProvHandle provider() {
  static GPProvHandle p = [] {
    static std::string root;
    if (std::getenv("VELTRAN_ROOT") == nullptr) {
      char t[] = "/tmp/gp-bench-XXXXXX";
      root = mkdtemp(t);
      setenv("VELTRAN_ROOT", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
      });
    }
    GPProvHandle h = nullptr;
    if (GPInit(1, 1, nullptr) != GP_OK || GPOpenProvider(nullptr, &h) != GP_OK) std::abort();
    return h;
  }();
  return p;
}

void BM_GPDeriveKeyPBKDF2(benchmark::State& state) {
  GPProvHandle p = provider();
  const auto iterations = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    GPKeyHandle* key = nullptr;
    if (GPDeriveKeyPBKDF2(p, GP_CIPHER_KUZNYECHIK, reinterpret_cast<const uint8_t*>(kPassword), sizeof(kPassword) - 1,
                          kSalt, sizeof(kSalt), iterations, 32, 0, &key) != GP_OK) {
      state.SkipWithError("GPDeriveKeyPBKDF2");
      break;
    }
    GPDestroyKey(key);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * iterations);  // items/s = iterations per second
}
BENCHMARK(BM_GPDeriveKeyPBKDF2)->Arg(1)->Arg(2000)->Unit(benchmark::kMillisecond);

#ifdef CIPHERKIT_HAVE_OPENSSL

void BM_OpenSslPbkdf2Streebog512(benchmark::State& state) {
  static OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(libctx, "default");
  static OSSL_PROVIDER* gost = OSSL_PROVIDER_load(libctx, "gostprov");
  EVP_KDF* kdf = base && gost ? EVP_KDF_fetch(libctx, "PBKDF2", nullptr) : nullptr;
  if (kdf == nullptr) {
    state.SkipWithError("the OpenSSL GOST provider is not installed");
    return;
  }
  auto iterations = static_cast<uint32_t>(state.range(0));
  char digest[] = "md_gost12_512";
  int pkcs5 = 1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string("pass", const_cast<char*>(kPassword), sizeof(kPassword) - 1),
      OSSL_PARAM_construct_octet_string("salt", const_cast<uint8_t*>(kSalt), sizeof(kSalt)),
      OSSL_PARAM_construct_uint32("iter", &iterations),
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_int("pkcs5", &pkcs5),
      OSSL_PARAM_construct_end()};
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  uint8_t out[64];
  for (auto _ : state) {
    if (EVP_KDF_derive(ctx, out, sizeof(out), params) != 1) {
      state.SkipWithError("EVP_KDF_derive");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  state.SetItemsProcessed(int64_t(state.iterations()) * iterations);
}
BENCHMARK(BM_OpenSslPbkdf2Streebog512)->Arg(1)->Arg(2000)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
