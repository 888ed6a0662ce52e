// Packets per second of the kernel GOST plug-in's four MGM rows (ESP-like packets of 64 and 1400 bytes, sender and
// receiver) beside the provider's one-shot MGM under one fixed leaf key (the per-packet work without the plug-in's
// key tree, IV and nonce handling) and the GOST engine's kuznyechik-ctr-acpkm-omac through OpenSSL (no public library
// offers MGM). Each benchmark reports its own rate and the two ratios, measured in the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <cipherkit/gp.h>
#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <wire/bytes.h>

#ifdef KCRYPT_BENCH_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Module {
  bool ok = false;
  ZPAlgInstance rows[kcrypt::kAlgCount]{};
};

// The module loaded into this process as the kernel host loads it, started and its table read.
Module& module() {
  static Module m = [] {
    Module mod;
    kapi::dbg_set_file("/dev/null");
    void* handle = dlopen(KCRYPT_MOD, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return mod;
    auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle, kapi::kDriverEntryName));
    static kapi::KDriverObject driver;
    if (!entry || entry(&driver, "SYSTEM\\CurrentControlSet\\Services\\kcrypt") != 0) return mod;
    const int fd = kdev::connect_device(kapi::device_folder() + "/kcrypt");
    auto ask = [&](uint32_t code, const std::vector<uint8_t>& in, uint32_t capacity, std::vector<uint8_t>& out) {
      std::vector<uint8_t> buf;
      wire::Writer(buf).u32le(uint32_t(in.size()));
      wire::Writer(buf).u32le(capacity);
      buf.insert(buf.end(), in.begin(), in.end());
      out.resize(capacity + 8);
      uint32_t status = 0;
      size_t n = 0;
      return kdev::transact(fd, code, buf.data(), buf.size(), capacity + 8, out.data(), out.size(), &status, &n) ==
                 kdev::Xfer::ok &&
             status == 0;
    };
    std::vector<uint8_t> out;
    if (!ask(kcrypt::kIoctlLoadPlugin, std::vector<uint8_t>(8, 0), 0, out)) return mod;
    std::vector<uint8_t> with{1, 0, 0, 0};
    if (!ask(kcrypt::kIoctlGetPluginConf, with, kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * 6 - 4, out))
      return mod;
    for (uint32_t i = 0; i < kcrypt::kAlgCount; ++i) {
      const uint8_t* at = out.data() + 4 + kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * i;
      std::memcpy(&mod.rows[i].Alg, at, sizeof(ZPAlgRecord));
      std::memcpy(&mod.rows[i].Ops, at + sizeof(ZPAlgRecord), sizeof(ZPKernelAlgOps));
    }
    mod.ok = true;
    return mod;
  }();
  return m;
}

const uint8_t kRoot[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                           0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                           0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint32_t kHeader = 16;  // SPI, sequence number, IV

struct RowInfo {
  uint32_t row, cipher_class, salt, block;
};
constexpr RowInfo kRows[] = {{0, GP_CIPHER_MAGMA, 4, 8},
                             {1, GP_CIPHER_KUZNYECHIK, 12, 16},
                             {2, GP_CIPHER_MAGMA, 4, 8},
                             {3, GP_CIPHER_KUZNYECHIK, 12, 16}};

struct Instance {
  ZPAlgInstance inst{};
  bool ok = false;
  explicit Instance(const RowInfo& r) {
    std::memcpy(&inst, &module().rows[r.row], sizeof inst);
    std::vector<uint8_t> key(kRoot, kRoot + 32);
    key.resize(32 + r.salt, 0x5A);
    ZPKeyDescriptor keys[2]{};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    const auto open = reinterpret_cast<int32_t (*)(uint64_t, ZPAlgInstance*, ZPKeyDescriptor*, uint32_t)>(
        static_cast<uintptr_t>(inst.Ops.Open));
    ok = open(0, &inst, keys, 0) == ZP_OK;
  }
  ~Instance() {
    if (ok) reinterpret_cast<kcrypt::CloseFn>(static_cast<uintptr_t>(inst.Ops.Close))(&inst);
  }
  int32_t run(bool forward, std::vector<uint8_t>& packet, std::vector<uint8_t>& icv) {
    kcrypt::PacketBuffer b[2]{};
    b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
    b[0].Length = uint32_t(packet.size());
    b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
    b[1].Length = uint32_t(icv.size());
    uint32_t control = kcrypt::make_control(0, 0, kHeader);
    const auto fn =
        reinterpret_cast<kcrypt::PacketFn>(static_cast<uintptr_t>(forward ? inst.Ops.Forward : inst.Ops.Backward));
    return fn(&inst, b, 2, nullptr, &control, nullptr);
  }
};

// The provider's one-shot MGM under a fixed key: the same packets, the same associated data and nonce form.
double oneshot_pps(const RowInfo& r, size_t size, bool encrypts, int64_t packets) {
  GPProvHandle provider = nullptr;
  if (GPInit(1, 1, nullptr) != GP_OK || GPOpenProvider(nullptr, &provider) != GP_OK) return 0;
  GPHashHandle h = nullptr;
  GPKeyHandle* key = nullptr;
  GPCreateHash(provider, GP_HASH_STREEBOG256, nullptr, &h);
  GPSetHash(h, kRoot, 32);
  GPDeriveKey(provider, r.cipher_class, h, &key);
  GPDestroyHash(h);
  const uint32_t mode = GP_KEYMODE_MGM;
  GPSetKeyParam(key, KP_Mode, &mode);
  std::vector<uint8_t> packet(size, 0x3C), icv(r.block);
  uint8_t nonce[16] = {};
  const auto start = Clock::now();
  for (int64_t i = 0; i < packets; ++i) {
    nonce[3] = uint8_t(i);
    if (encrypts)
      GPCombinedEncrypt(key, nonce, r.block, packet.data(), kHeader - 8, packet.data() + kHeader,
                        uint32_t(size - kHeader), icv.data(), r.block);
    else
      GPCombinedEncrypt(key, nonce, r.block, packet.data(), uint32_t(size), nullptr, 0, icv.data(), r.block);
    benchmark::DoNotOptimize(icv.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  GPDestroyKey(key);
  GPCloseProvider(provider);
  return seconds > 0 ? double(packets) / seconds : 0;
}

#ifdef KCRYPT_BENCH_OPENSSL
// Kuznyechik CTR-ACPKM with OMAC from the GOST engine: encryption and the MAC in one pass, one packet each.
double acpkm_omac_pps(size_t size, int64_t packets) {
  static ENGINE* engine = [] {
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (e && !ENGINE_init(e)) e = nullptr;
    if (e) ENGINE_set_default(e, ENGINE_METHOD_ALL);
    return e;
  }();
  if (engine == nullptr) return 0;
  const EVP_CIPHER* cipher = EVP_get_cipherbyname("kuznyechik-ctr-acpkm-omac");
  if (cipher == nullptr) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> packet(size, 0x3C), out(size + 64);
  const uint8_t iv[16] = {1};
  // The key is set once; each packet sets its IV only, as a security association would.
  if (EVP_EncryptInit_ex(ctx, cipher, engine, kRoot, iv) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return 0;
  }
  const auto start = Clock::now();
  for (int64_t i = 0; i < packets; ++i) {
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, packet.data(), int(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return 0;
    }
    uint8_t tag[16];
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return seconds > 0 ? double(packets) / seconds : 0;
}
#endif

void mgm_row(benchmark::State& state, int row_index, bool forward) {
  if (!module().ok) {
    state.SkipWithError("the module did not load");
    return;
  }
  const RowInfo& r = kRows[row_index];
  const size_t size = size_t(state.range(0));
  Instance sender(r), receiver(r);
  if (!sender.ok || !receiver.ok) {
    state.SkipWithError("the row did not open");
    return;
  }
  std::vector<uint8_t> packet(size, 0x3C), icv(r.block);
  std::vector<uint8_t> sealed, sealed_icv;
  if (!forward) {
    if (sender.run(true, packet, icv) != ZP_OK) {
      state.SkipWithError("encryption failed");
      return;
    }
    sealed = packet;
    sealed_icv = icv;
  }
  int64_t packets = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!forward) {
      std::memcpy(packet.data(), sealed.data(), size);
      std::memcpy(icv.data(), sealed_icv.data(), icv.size());
    }
    if ((forward ? sender : receiver).run(forward, packet, icv) != ZP_OK) {
      state.SkipWithError("transform failed");
      return;
    }
    ++packets;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double pps = seconds > 0 ? double(packets) / seconds : 0;
  state.counters["pps"] = pps;
  const bool encrypts = r.row < 2;
  const double oneshot = oneshot_pps(r, size, encrypts, std::max<int64_t>(packets, 1000));
  if (oneshot > 0) state.counters["vs_oneshot"] = pps / oneshot;
#ifdef KCRYPT_BENCH_OPENSSL
  const double acpkm = acpkm_omac_pps(size, std::max<int64_t>(packets, 1000));
  if (acpkm > 0) state.counters["vs_ctr_acpkm_omac"] = pps / acpkm;
#endif
}

}  // namespace

BENCHMARK_CAPTURE(mgm_row, magma_mgm_send, 0, true)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, kuz_mgm_send, 1, true)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, magma_mgmac_send, 2, true)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, kuz_mgmac_send, 3, true)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, kuz_mgm_receive, 1, false)->Arg(64)->Arg(1400);
