// SK payload encryption (padding, framing, encryption, ICV) and decryption (ICV check, decryption, pad check) of
// IKEv2 messages of 1 to 64 KiB: AES-256-GCM, ChaCha20-Poly1305 and Kuznyechik-MGM; then `openssl speed -evp`
// of the same ciphers at the same sizes (Kuznyechik as the GOST provider's counter mode) and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wire/bytes.h>

#include <ikev2/payloads/ike2_sk.h>
#include <zp/zp.h>

namespace {

constexpr IkeAlgId kAes256Gcm = 0x64002F00 | 32;
constexpr IkeAlgId kChaCha = 0x6800F000 | 32;
constexpr IkeAlgId kKuznyechikMgm = 0x46034400 | 32;

std::unique_ptr<Ike2ZpSkCipher> open_cipher(IkeAlgId id) {
  std::vector<uint8_t> a(ike_alg_key_size(id), 0x11), b(ike_alg_key_size(id), 0x22);
  return Ike2ZpSkCipher::open(id, a.data(), b.data(), static_cast<uint32_t>(a.size()));
}

// A plain message of `size` octets in all: header, SK header, IV and one inner payload.
std::vector<uint8_t> plain(Ike2SkCipher& cipher, uint32_t size, uint32_t& sk) {
  std::vector<uint8_t> m(28, 0);
  m[17] = 0x20;
  m[18] = 37;
  sk = ike2_sk_start(m, 16, cipher);
  m[sk] = 41;
  const uint32_t inner = size > m.size() + 4 ? size - static_cast<uint32_t>(m.size()) : 4;
  const size_t at = m.size();
  m.resize(at + inner, 0x5A);
  m[at] = 0;
  wire::store_be16(m.data() + at + 2, static_cast<uint16_t>(inner));
  return m;
}

void encrypt(benchmark::State& state, IkeAlgId id) {
  auto cipher = open_cipher(id);
  if (cipher == nullptr) {
    state.SkipWithError("cipher not available");
    return;
  }
  uint32_t sk = 0;
  const std::vector<uint8_t> base = plain(*cipher, static_cast<uint32_t>(state.range(0)), sk);
  std::vector<uint8_t> m;
  m.reserve(base.size() + 64);
  for (auto _ : state) {
    m = base;
    if (ike2_sk_close(m, sk, *cipher, true) != 0) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(m.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void decrypt(benchmark::State& state, IkeAlgId id) {
  auto sender = open_cipher(id);
  std::vector<uint8_t> a(ike_alg_key_size(id), 0x11), b(ike_alg_key_size(id), 0x22);
  auto receiver = Ike2ZpSkCipher::open(id, b.data(), a.data(), static_cast<uint32_t>(a.size()));
  if (sender == nullptr || receiver == nullptr) {
    state.SkipWithError("cipher not available");
    return;
  }
  uint32_t sk = 0;
  std::vector<uint8_t> sealed = plain(*sender, static_cast<uint32_t>(state.range(0)), sk);
  if (ike2_sk_close(sealed, sk, *sender, true) != 0) {
    state.SkipWithError("encryption failed");
    return;
  }
  std::vector<uint8_t> m;
  for (auto _ : state) {
    m = sealed;
    const Ike2SkOpened o = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), sk, *receiver);
    if (o.error != 0 || o.status != 0) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(m.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EncryptAes256Gcm(benchmark::State& state) { encrypt(state, kAes256Gcm); }
void BM_DecryptAes256Gcm(benchmark::State& state) { decrypt(state, kAes256Gcm); }
void BM_EncryptChaCha20Poly1305(benchmark::State& state) { encrypt(state, kChaCha); }
void BM_DecryptChaCha20Poly1305(benchmark::State& state) { decrypt(state, kChaCha); }
void BM_EncryptKuznyechikMgm(benchmark::State& state) { encrypt(state, kKuznyechikMgm); }
void BM_DecryptKuznyechikMgm(benchmark::State& state) { decrypt(state, kKuznyechikMgm); }

constexpr int64_t kSizes[] = {1024, 4096, 16384, 65536};

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
}

BENCHMARK(BM_EncryptAes256Gcm)->Apply(sizes);
BENCHMARK(BM_DecryptAes256Gcm)->Apply(sizes);
BENCHMARK(BM_EncryptChaCha20Poly1305)->Apply(sizes);
BENCHMARK(BM_DecryptChaCha20Poly1305)->Apply(sizes);
BENCHMARK(BM_EncryptKuznyechikMgm)->Apply(sizes);
BENCHMARK(BM_DecryptKuznyechikMgm)->Apply(sizes);

class Collector : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) rates[run.benchmark_name()] = bytes->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The last number of the first output line holding `key` (1000s of bytes/s with a trailing k), 0 when none.
double last_number(const std::string& output, const std::string& key) {
  const size_t at = output.find(key);
  if (at == std::string::npos) return 0;
  const size_t end = output.find('\n', at);
  const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t space = line.find_last_of(" \t");
  if (space == std::string::npos) return 0;
  std::string number = line.substr(space + 1);
  const bool kilo = !number.empty() && number.back() == 'k';
  if (kilo) number.pop_back();
  char* tail = nullptr;
  const double value = std::strtod(number.c_str(), &tail);
  return tail == number.c_str() ? 0 : kilo ? value * 1000 : value;
}

}  // namespace

int main(int argc, char** argv) {
  // The folders are fixed when the paths library loads: a run without its own root starts itself again in one.
  const char* own = std::getenv("IKE2_SK_BENCH_ROOT");
  if (own == nullptr) {
    char made[] = "/tmp/ike2-sk-bench-XXXXXX";
    if (mkdtemp(made) == nullptr) return 1;
    setenv("IKE2_SK_BENCH_ROOT", made, 1);
    setenv("VELTRAN_ROOT", made, 1);
    setenv("XDG_DATA_HOME", (std::string(made) + "/user").c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("ike2_sk_bench: restart");
    return 1;
  }
  const std::string root = own;
  // The core's start requires the packet driver's control device; a listening socket is all its check opens.
  const std::string dev = root + "/run/veltran/dev";
  std::filesystem::create_directories(dev);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string device = dev + "/SIEVEDRV";
  if (device.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, device.c_str(), device.size() + 1);
  const int driver = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (driver < 0 || ::bind(driver, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(driver, 8) != 0) {
    std::fprintf(stderr, "ike2_sk_bench: cannot serve %s\n", device.c_str());
    return 1;
  }
  if (ZP_Init("", 1, nullptr) != ZP_OK) {
    std::fprintf(stderr, "the crypto-provider core did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  ZP_Finit();
  ::close(driver);
  std::filesystem::remove_all(root);

  struct Cipher {
    const char* label;
    const char* ours;
    const char* openssl;  // speed arguments
    const char* key;      // the row label in openssl's output
  } ciphers[] = {
      {"AES-256-GCM", "Aes256Gcm", "-evp aes-256-gcm", "AES-256-GCM"},
      {"ChaCha20-Poly1305", "ChaCha20Poly1305", "-evp chacha20-poly1305", "ChaCha20-Poly1305"},
      // No Kuznyechik-MGM in openssl speed: the GOST provider's counter mode is the nearest.
      {"Kuznyechik-MGM (CTR)", "KuznyechikMgm", "-provider default -provider gostprov -evp kuznyechik-ctr",
       "kuznyechik-ctr"},
  };
  std::printf("\n%-22s %7s %14s %14s %14s %7s %7s\n", "cipher", "size", "encrypt MB/s", "decrypt MB/s", "openssl MB/s",
              "enc", "dec");
  for (const Cipher& c : ciphers) {
    for (int64_t size : kSizes) {
      const std::string speed =
          run("openssl speed -seconds 1 -bytes " + std::to_string(size) + " " + c.openssl + " 2>/dev/null");
      const double theirs = last_number(speed, c.key) / 1e6;
      const std::string suffix = std::string(c.ours) + "/" + std::to_string(size);
      const double enc = collector.rates["BM_Encrypt" + suffix] / 1e6;
      const double dec = collector.rates["BM_Decrypt" + suffix] / 1e6;
      if (theirs > 0) {
        std::printf("%-22s %7lld %14.1f %14.1f %14.1f %7.2f %7.2f\n", c.label, static_cast<long long>(size), enc, dec,
                    theirs, enc / theirs, dec / theirs);
      } else {
        std::printf("%-22s %7lld %14.1f %14.1f %14s %7s %7s\n", c.label, static_cast<long long>(size), enc, dec, "n/a",
                    "-", "-");
      }
    }
  }
  return 0;
}
