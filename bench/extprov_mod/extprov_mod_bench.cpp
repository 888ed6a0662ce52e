// Packets per second of the kernel twin's four MGM rows over the kernel-mode CSP (ESP-like packets of 64 and 1400
// bytes, sender), each beside the kernel GOST plug-in's row of the same cipher and mode and the GOST engine's
// kuznyechik-ctr-acpkm-omac through OpenSSL (no public library offers MGM), as ratios measured in the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <extcsp/extcsp.h>
#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <wire/bytes.h>

#ifdef EXTPROV_BENCH_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// A plug-in module loaded into this process as the kernel host loads it, started and its table read.
struct Module {
  // Stays false until every row has been copied, so rows must not be used before it is checked.
  bool ok = false;
  ZPAlgInstance rows[6]{};
};

bool load_module(const char* path, const char* service) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle, kapi::kDriverEntryName));
  // Each loaded module gets a driver object of its own that lives as long as the process. Three
  // are enough for cpdrvlib, extprov and kcrypt. A slot is used up even when the entry function
  // reports failure.
  static kapi::KDriverObject drivers[3];
  static int used = 0;
  return entry && used < 3 &&
         entry(&drivers[used++], (std::string("SYSTEM\\CurrentControlSet\\Services\\") + service).c_str()) == 0;
}

// The order is fixed: run the module's entry, connect to the device named after the service, send
// the load record, then read the configuration table. Any failure returns a Module whose ok is
// false.
Module start(const char* path, const char* service, const Bytes& load) {
  Module mod;
  if (!load_module(path, service)) return mod;
  const int fd = kdev::connect_device(kapi::device_folder() + "/" + service);
  // Sends one request: the input length and the reply capacity as little-endian 32-bit values,
  // then the input. A 48-byte input with capacity 16 gives a 56-byte request and a 24-byte reply
  // buffer. Both the transfer and the status returned with it must succeed.
  auto ask = [&](uint32_t code, const Bytes& in, uint32_t capacity, Bytes& out) {
    Bytes buf;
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
  Bytes out;
  if (!ask(kcrypt::kIoctlLoadPlugin, load, 16, out)) return mod;
  const Bytes with{1, 0, 0, 0};
  if (!ask(kcrypt::kIoctlGetPluginConf, with, kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * 6 + 4, out))
    return mod;
  for (uint32_t i = 0; i < 6; ++i) {
    // Row i starts after 4 bytes, the header and i whole records. Within a record the operations
    // table directly follows the algorithm record. memcpy is used because nothing guarantees the
    // alignment of these offsets.
    const uint8_t* at = out.data() + 4 + kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * i;
    std::memcpy(&mod.rows[i].Alg, at, sizeof(ZPAlgRecord));
    std::memcpy(&mod.rows[i].Ops, at + sizeof(ZPAlgRecord), sizeof(ZPKernelAlgOps));
  }
  mod.ok = true;
  return mod;
}

Module& twin() {
  static Module m = [] {
    kapi::dbg_set_file("/dev/null");
    // cpdrvlib only has its entry run, with no device connection, and this must succeed before
    // extprov is started.
    if (!load_module(CPDRVLIB_MOD, "cpdrvlib")) return Module{};
    Bytes load;
    wire::Writer(load).u32le(5);
    wire::Writer(load).u32le(12000);
    wire::Writer(load).u32le(PROV_GOST_2012_256);
    wire::Writer(load).u32le(32);
    // The record is four 32-bit values, 16 bytes, followed by 32 filler bytes, which the last of
    // the four values matches: 48 bytes in all.
    load.resize(load.size() + 32, 0x5A);
    return start(EXTPROV_MOD, "extprov", load);
  }();
  return m;
}

Module& kcrypt_module() {
  static Module m = [] {
    kapi::dbg_set_file("/dev/null");
    return start(KCRYPT_MOD, "kcrypt", Bytes(8, 0));
  }();
  return m;
}

const uint8_t kRoot[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                           0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                           0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint32_t kHeader = 16;  // SPI, sequence number, IV

// One row of each module: the twin's row, the kernel GOST plug-in's row, the salt and the tag length.
struct RowInfo {
  // The first two are indexes into Module::rows of the respective module; salt and tag are in
  // bytes.
  uint32_t twin_row, kcrypt_row, salt, tag;
};
// The position in this table is the index given to the benchmarks at the end of the file. Index 1,
// for example, pairs twin row 4 with plug-in row 1, using a 12-byte salt and a 16-byte tag.
constexpr RowInfo kRows[] = {{2, 0, 4, 8}, {4, 1, 12, 16}, {3, 2, 4, 8}, {5, 3, 12, 16}};

// Holds one opened row and closes it on destruction. It must not be copied, as both copies would
// close the same instance.
struct Instance {
  ZPAlgInstance inst{};
  bool ok = false;
  uint32_t tag;
  Instance(const ZPAlgInstance& row, uint32_t salt, uint32_t tag_length) : tag(tag_length) {
    // The row is copied so that opening it works on a private instance and leaves the module's
    // shared table alone.
    std::memcpy(&inst, &row, sizeof inst);
    Bytes key(kRoot, kRoot + 32);
    // The salt follows the key in one buffer, giving 36 or 44 bytes. The buffer is local, so its
    // address is good only during the Open call.
    key.resize(32 + salt, 0x5A);
    ZPKeyDescriptor keys[3]{};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    // The operations table stores function addresses as integers, so each is cast back to its
    // signature before the call. That signature must agree with the module's.
    const auto open = reinterpret_cast<int32_t (*)(uint64_t, ZPAlgInstance*, ZPKeyDescriptor*, uint32_t)>(
        static_cast<uintptr_t>(inst.Ops.Open));
    ok = open(0, &inst, keys, 0) == ZP_OK;
  }
  ~Instance() {
    if (ok) reinterpret_cast<kcrypt::CloseFn>(static_cast<uintptr_t>(inst.Ops.Close))(&inst);
  }
  int32_t send(Bytes& packet, Bytes& icv) {
    kcrypt::PacketBuffer b[2]{};
    b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
    b[0].Length = uint32_t(packet.size());
    b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
    b[1].Length = uint32_t(icv.size());
    // Bits 8 to 11 carry the tag length in 32-bit words: 8 bytes become 2, that is 0x200, and 16
    // bytes become 4, that is 0x400.
    uint32_t control = kcrypt::make_control(0, 0, kHeader) | (tag / 4 & 0xF) << 8;
    const auto fn = reinterpret_cast<kcrypt::PacketFn>(static_cast<uintptr_t>(inst.Ops.Forward));
    return fn(&inst, b, 2, nullptr, &control, nullptr);
  }
};

// Packets per second of a row over a number of packets; 0 when it fails.
double row_pps(const ZPAlgInstance& row, const RowInfo& r, size_t size, int64_t packets) {
  // The row is opened before the clock starts, so only the packets are timed.
  Instance x(row, r.salt, r.tag);
  if (!x.ok) return 0;
  Bytes packet(size, 0x3C), icv(r.tag);
  const auto start = Clock::now();
  for (int64_t i = 0; i < packets; ++i)
    if (x.send(packet, icv) != ZP_OK) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? double(packets) / seconds : 0;
}

#ifdef EXTPROV_BENCH_OPENSSL
double acpkm_omac_pps(size_t size, int64_t packets) {
  static ENGINE* engine = [] {
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (e && !ENGINE_init(e)) e = nullptr;
    // Registering the engine as default is what lets EVP_get_cipherbyname and the later calls find
    // its algorithms.
    if (e) ENGINE_set_default(e, ENGINE_METHOD_ALL);
    return e;
  }();
  if (engine == nullptr) return 0;
  const EVP_CIPHER* cipher = EVP_get_cipherbyname("kuznyechik-ctr-acpkm-omac");
  if (cipher == nullptr) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes packet(size, 0x3C), out(size + 64);
  const uint8_t iv[16] = {1};
  // The key is set once, outside the timing. The init inside the loop passes null for cipher and
  // key, which keeps them and changes only the IV.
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
    // Fetching the tag is counted as part of each packet, since a sender needs it too.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return seconds > 0 ? double(packets) / seconds : 0;
}
#endif

void mgm_row(benchmark::State& state, int index) {
  if (!twin().ok) {
    state.SkipWithError("the twin did not start");
    return;
  }
  const RowInfo& r = kRows[index];
  const size_t size = size_t(state.range(0));
  Instance sender(twin().rows[r.twin_row], r.salt, r.tag);
  if (!sender.ok) {
    state.SkipWithError("the row did not open");
    return;
  }
  Bytes packet(size, 0x3C), icv(r.tag);
  int64_t packets = 0;
  // The function keeps its own clock because it needs the rate as a number for the ratios below.
  const auto start = Clock::now();
  for (auto _ : state) {
    if (sender.send(packet, icv) != ZP_OK) {
      state.SkipWithError("transform failed");
      // The destructor of sender still closes the row on this path.
      return;
    }
    ++packets;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double pps = seconds > 0 ? double(packets) / seconds : 0;
  state.counters["pps"] = pps;
  // The framework may try a very small iteration count first. With 1 packet here the comparisons
  // still run 1000, so their rates are not taken from a single packet.
  const int64_t others = std::max<int64_t>(packets, 1000);
  if (kcrypt_module().ok) {
    const double k = row_pps(kcrypt_module().rows[r.kcrypt_row], r, size, others);
    // Above 1 the twin is faster: 300000 against 200000 packets per second gives 1.5. When the
    // comparison fails, its rate is 0 and the counter is left out, while the twin's own figure
    // stays.
    if (k > 0) state.counters["vs_kcrypt"] = pps / k;
  }
#ifdef EXTPROV_BENCH_OPENSSL
  const double acpkm = acpkm_omac_pps(size, others);
  if (acpkm > 0) state.counters["vs_ctr_acpkm_omac"] = pps / acpkm;
#endif
}

}  // namespace

// The last capture argument is the index into kRows and Arg is the packet size in bytes, header
// included.
BENCHMARK_CAPTURE(mgm_row, magma_mgm_send, 0)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, kuz_mgm_send, 1)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, magma_mgmac_send, 2)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(mgm_row, kuz_mgmac_send, 3)->Arg(64)->Arg(1400);
