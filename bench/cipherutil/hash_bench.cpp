// MB/s of the library's hashes on 64 B, 1.5 KiB and 1 MiB inputs; OpenSSL's MD5 for scale.
#include <cipherutil/gost34_11_2012.h>
#include <cipherutil/hash_gost3411_94.h>
#include <cipherutil/hash_md5.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + 7);
  return v;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1536)->Arg(1 << 20); }

template <int Size>
void Streebog(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  uint8_t out[64];
  for (auto _ : state) {
    gost_34_11_2012(data.data(), data.size(), out, Size);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Gost94(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  for (auto _ : state) {
    HashGOST3411 h(data.data(), data.size());
    benchmark::DoNotOptimize(h.Digest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Md5(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  for (auto _ : state) {
    HashMD5 h(data.data(), data.size());
    benchmark::DoNotOptimize(h.Digest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpensslMd5(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(Streebog<256>)->Apply(sizes);
BENCHMARK(Streebog<512>)->Apply(sizes);
BENCHMARK(Gost94)->Apply(sizes);
BENCHMARK(Md5)->Apply(sizes);
BENCHMARK(OpensslMd5)->Apply(sizes);

}  // namespace
