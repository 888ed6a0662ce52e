// The crypto-provider core under load: ECP-256 and X25519 key exchange, VKO 256 and 512, prf+ of 200
// bytes, AES-256-GCM and Kuznyechik-MGM message protection; then `openssl speed` of the same operations
// and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <zp/alg_vocabulary.h>
#include <zp/zp.h>

namespace {

// Builds the record the core's open calls take. The id carries both type and mode, which are split
// out here; lengths left at their defaults stay 0.
ZPAlgRecord descriptor(IkeAlgId id, uint32_t usage, uint32_t key_length = 0, uint32_t output = 0, uint32_t extra = 0) {
  ZPAlgRecord r{};
  r.Id = ike_alg_type(id);
  r.Type = usage;
  r.Mode = ike_alg_mode(id);
  r.KeyLength = key_length;
  r.OutputLength = output;
  r.ExtraKeyLength = extra;
  r.Flags = 2;
  return r;
}

// One key exchange: both sides generate, each derives.
void exchange(benchmark::State& state, IkeAlgId id) {
  ZPAlgRecord alg = descriptor(id, ZP_USE_KEYEXCHANGE);
  for (auto _ : state) {
    // The three handles are the initiator, the responder and the shared secret. All are closed
    // within the iteration, so none pile up over a long run.
    ZPHandle a = 0, b = 0, s = 0;
    zp_vpn_app_open_dh(0, &alg, &a, ZP_DH_INITIATOR);
    zp_vpn_app_open_dh(0, &alg, &b, ZP_DH_RESPONDER);
    zp_vpn_app_generate_dh(a);
    zp_vpn_app_generate_dh(b);
    uint8_t pub[256];
    // Goes in as the buffer's capacity and is then passed on as the length of the public value.
    uint32_t length = sizeof(pub);
    zp_vpn_app_get_public_dh(b, pub, &length);
    // Only the initiator derives: b's public value goes to a, while a's own is not fetched.
    if (zp_vpn_app_derive_dh(a, pub, length, &s) != ZP_OK) state.SkipWithError("derive failed");
    zp_vpn_app_close(s);
    zp_vpn_app_close(a);
    zp_vpn_app_close(b);
  }
  // Two key pairs and one derivation per iteration: count derivations, as openssl speed does.
  state.SetItemsProcessed(state.iterations());
}

// Main looks the results up by these function names, so a rename here must be repeated in its rows
// or the table shows 0.
void BM_ExchangeEcp256(benchmark::State& state) { exchange(state, 0x01007400); }
void BM_ExchangeX25519(benchmark::State& state) { exchange(state, 0x0100A000); }
void BM_Vko256(benchmark::State& state) { exchange(state, 0x01014200); }
void BM_Vko512(benchmark::State& state) { exchange(state, 0x01014300); }

// Builds 200 bytes as IKEv2's prf+ does: each block is the PRF over the previous block, the seed
// and a one-byte counter that starts at 1.
void BM_PrfPlus200(benchmark::State& state) {
  ZPAlgRecord alg = descriptor(0x07005000, ZP_USE_MAC);
  const uint8_t key[32] = {1};
  const uint8_t seed[64] = {2};
  for (auto _ : state) {
    ZPHandle prf = 0, keymat = 0, block = 0;
    zp_vpn_app_open_str(0, &alg, key, 32, 0, &prf);
    zp_vpn_app_open_keymat(prf, &keymat);
    // With 32-byte blocks the length goes 32, 64 and so on up to 192, still short of 200, so a
    // seventh block brings it to 224 and ends the loop.
    for (uint8_t counter = 1; zp_vpn_app_keymat_len(keymat) < 200; ++counter) {
      // The first block has no predecessor, so its input is 64 + 1 = 65 bytes; later ones take 32
      // + 64 + 1 = 97. The order of the mix calls is the order of the PRF's input.
      if (block != 0) zp_vpn_app_mix_key(prf, block);
      zp_vpn_app_mix_data(prf, seed, sizeof(seed));
      zp_vpn_app_mix_data(prf, &counter, 1);
      ZPHandle next = 0;
      zp_vpn_app_prf_derive_key(prf, &next);
      zp_vpn_app_keymat_append_key(keymat, next);
      // The old block can go only now, after it has been mixed into its successor. The new one
      // stays open for the next round, and the close after the loop releases the last.
      if (block != 0) zp_vpn_app_close(block);
      block = next;
    }
    zp_vpn_app_close(block);
    zp_vpn_app_close(keymat);
    zp_vpn_app_close(prf);
  }
  state.SetItemsProcessed(state.iterations());
}

// Times message protection with one context: key and salt are loaded as a single key, appended to
// a keymat, and the AEAD context is opened from that. The setup lies outside the timed loop.
void seal(benchmark::State& state, IkeAlgId id, uint32_t key_length, uint32_t icv, uint32_t salt) {
  ZPAlgRecord raw = descriptor(0x07005200, ZP_USE_MAC);
  // The salt follows the key in one buffer: 32 + 4 = 36 bytes for AES-GCM and 32 + 12 = 44 for
  // Kuznyechik-MGM.
  std::vector<uint8_t> material(key_length + salt, 0x5A);
  ZPHandle key = 0, keymat = 0, context = 0;
  zp_vpn_app_open_str(0, &raw, material.data(), static_cast<uint32_t>(material.size()), 0, &key);
  zp_vpn_app_open_keymat(key, &keymat);
  zp_vpn_app_keymat_append_key(keymat, key);
  ZPAlgRecord alg = descriptor(id, ZP_USE_AEAD, key_length, icv, salt);
  if (zp_vpn_app_open_hndl(0, &alg, keymat, 0, &context) != ZP_OK) {
    state.SkipWithError("no context");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  // 24 bytes stand ahead of the payload, so an 8192-byte run passes a buffer of 8216 bytes.
  std::vector<uint8_t> message(16 + 8 + size, 0);
  std::vector<uint8_t> tag(icv);
  uint8_t iv[8] = {};
  for (auto _ : state) {
    ZPBuffer buffers[2] = {{message.data(), static_cast<uint32_t>(message.size())}, {tag.data(), icv}};
    // The upper half holds the 24 leading bytes, and the bits from 8 up hold the tag length in
    // 4-byte words. A 16-byte tag gives 0x180000 | 0x400 = 0x180400, a 12-byte tag 0x180300. It is
    // passed by pointer, so it is rebuilt for each message.
    uint32_t control = (16 + 8) << 16 | (icv & ~3u) << 6;
    iv[7]++;
    if (zp_vpn_app_encrypt(context, buffers, 2, iv, &control, nullptr) != ZP_OK) state.SkipWithError("encrypt");
  }
  // Only the payload counts, not the 24 leading bytes, to compare with openssl's rate for
  // 8192-byte blocks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  zp_vpn_app_close(context);
  zp_vpn_app_close(keymat);
  zp_vpn_app_close(key);
}

void BM_Aes256Gcm(benchmark::State& state) { seal(state, 0x64002F20, 32, 16, 4); }
void BM_KuznyechikMgm(benchmark::State& state) { seal(state, 0x46034420, 32, 12, 12); }

BENCHMARK(BM_ExchangeEcp256);
BENCHMARK(BM_ExchangeX25519);
BENCHMARK(BM_Vko256);
BENCHMARK(BM_Vko512);
BENCHMARK(BM_PrfPlus200);
// The argument becomes part of the name, "BM_Aes256Gcm/8192", which main looks up. It must also
// agree with the -bytes value given to openssl.
BENCHMARK(BM_Aes256Gcm)->Arg(8192);
BENCHMARK(BM_KuznyechikMgm)->Arg(8192);

// Collects items or bytes per second by benchmark name.
class Collector : public benchmark::ConsoleReporter {
public:
  // The library calls this as results come in. The rates are copied first, then the base class
  // prints its usual table. If a run had both counters, bytes would win.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto items = run.counters.find("items_per_second");
      auto bytes = run.counters.find("bytes_per_second");
      if (items != run.counters.end()) rates[run.benchmark_name()] = items->second;
      if (bytes != run.counters.end()) rates[run.benchmark_name()] = bytes->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// Returns what the command wrote to its standard output. If the pipe cannot be opened or the
// command prints nothing, the result is empty; last_number turns that into 0 and the table into
// "n/a".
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

// The last number of the first output line holding `key` (ops/s or 1000s of bytes/s), 0 when none.
double last_number(const std::string& output, const std::string& key) {
  size_t at = output.find(key);
  while (at != std::string::npos) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t space = line.find_last_of(" \t");
    if (space != std::string::npos) {
      std::string number = line.substr(space + 1);
      // openssl speed gives byte rates in thousands with a trailing k: "500000.00k" becomes
      // 500000000. Operation rates have no suffix and are taken as they are.
      const bool kilo = !number.empty() && number.back() == 'k';
      if (kilo) number.pop_back();
      char* tail = nullptr;
      const double value = std::strtod(number.c_str(), &tail);
      if (tail != number.c_str()) return kilo ? value * 1000 : value;
    }
    // A line whose last field is not a number, such as a heading that repeats the key, is passed
    // over and the search goes on.
    at = output.find(key, at + 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The folders are fixed when the paths library loads: a run without its own root starts itself again in one.
  const char* own = std::getenv("ZP_BENCH_ROOT");
  if (own == nullptr) {
    char made[] = "/tmp/zp-bench-XXXXXX";
    if (mkdtemp(made) == nullptr) return 1;
    // Also marks the restarted process, which finds the variable set and does not restart again.
    setenv("ZP_BENCH_ROOT", made, 1);
    setenv("VELTRAN_ROOT", made, 1);
    setenv("XDG_DATA_HOME", (std::string(made) + "/user").c_str(), 1);
    // On success this does not return. Passing argv on keeps the benchmark flags.
    execv("/proc/self/exe", argv);
    std::perror("zp_bench: restart");
    return 1;
  }
  const std::string root = own;
  // The core's start requires the packet driver's control device; a listening socket is all its check opens.
  const std::string dev = root + "/run/veltran/dev";
  std::filesystem::create_directories(dev);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string device = dev + "/SIEVEDRV";
  // The path must fit together with its terminating zero, which the copy below includes.
  if (device.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, device.c_str(), device.size() + 1);
  const int driver = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // Nothing here accepts: a client's connect completes in the listen backlog. The socket must be
  // up before ZP_Init.
  if (driver < 0 || ::bind(driver, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(driver, 8) != 0) {
    std::fprintf(stderr, "zp_bench: cannot serve %s\n", device.c_str());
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
  // Removes the whole root, also one the caller named in ZP_BENCH_ROOT, so that must be a folder
  // kept for this run. The core is already stopped, and openssl is measured without it.
  std::filesystem::remove_all(root);

  const std::string ecdh = run("openssl speed -seconds 1 ecdhp256 ecdhx25519 2>/dev/null");
  const std::string gcm = run("openssl speed -seconds 1 -bytes 8192 -evp aes-256-gcm 2>/dev/null");
  const std::string hmac = run("openssl speed -seconds 1 -bytes 64 -hmac sha256 2>/dev/null");
  // openssl speed has no Kuznyechik-MGM; its GOST provider's counter mode is the nearest (MGM adds the
  // multilinear MAC over the same text).
  const std::string kuz =
      run("openssl speed -seconds 1 -bytes 8192 -provider default -provider gostprov -evp "
          "kuznyechik-ctr 2>/dev/null");
  // One line of the closing table: ours is a benchmark name in the collector, and theirs is
  // openssl's rate, where 0 means there is nothing to compare with.
  struct Row {
    const char* label;
    const char* ours;
    double theirs;
    const char* unit;
  };
  // prf+ of 200 bytes with SHA-256 runs 7 HMACs over 65 to 97 bytes: openssl's 64-byte HMAC rate (bytes
  // per second / 64) / 7.
  const double hmac_rate = last_number(hmac, "hmac(sha256)") / 64;
  const Row rows[] = {
      // Ours: two key pairs and one derivation per exchange; openssl speed: one derivation.
      {"ECP-256 key exchange", "BM_ExchangeEcp256", last_number(ecdh, "(nistp256)"), "op/s"},
      {"X25519 key exchange", "BM_ExchangeX25519", last_number(ecdh, "(X25519)"), "op/s"},
      {"VKO 256", "BM_Vko256", 0, "op/s"},
      {"VKO 512", "BM_Vko512", 0, "op/s"},
      {"prf+ 200 bytes (SHA-256)", "BM_PrfPlus200", hmac_rate / 7, "op/s"},
      {"AES-256-GCM 8 KiB", "BM_Aes256Gcm/8192", last_number(gcm, "AES-256-GCM"), "B/s"},
      {"Kuznyechik-MGM 8 KiB (CTR)", "BM_KuznyechikMgm/8192", last_number(kuz, "kuznyechik-ctr"), "B/s"},
  };
  std::printf("\n%-28s %16s %16s %8s\n", "operation", "zp", "openssl speed", "ratio");
  for (const Row& row : rows) {
    const auto it = collector.rates.find(row.ours);
    const double ours = it != collector.rates.end() ? it->second : 0;
    // Guards the division. A ratio above 1 means the core is faster than openssl.
    if (row.theirs > 0) {
      std::printf("%-28s %14.0f %s %14.0f %s %8.2f\n", row.label, ours, row.unit, row.theirs, row.unit,
                  ours / row.theirs);
    } else {
      std::printf("%-28s %14.0f %s %16s %8s\n", row.label, ours, row.unit, "n/a", "-");
    }
  }
  return 0;
}
