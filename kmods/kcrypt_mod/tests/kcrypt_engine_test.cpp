// The kernel GOST plug-in as the packet engine's plug-in manager opens it: the module is loaded into the test
// process (as the kernel host loads it) and registers what it hands out; its rows, read from its configuration
// reply, are opened through ZP_K2U_Open and driven through the manager's calls, the driver's ESP transforms and
// an SA that the zp layer keyed. Each instance opened this way is checked against one opened through the row's
// own open, which the module's own tests hold to the OpenSSL GOST engine's key tree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel_link/kcall_stubs.h>
#include <provset/provset.h>
#include <vt_test/depth.h>
#include <vt_test/gost_esp_examples.h>
#include <vt_test/private_root.h>
#include <wire/bytes.h>
#include <zp/zp.h>

#include "core/pkt.h"
#include "ipsec/xform.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "zp_internal.h"
#include "tests/engine.h"

#include <span>

#include <wire/hex.h>

namespace sm = sievedrv_mod;
namespace kl = kernel_link;
using Bytes = std::vector<uint8_t>;

namespace {

std::string to_hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }
std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// ---- The module and the engine's device in this process ----

kapi::NTSTATUS engine_ioctl(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                            uint32_t* info) {
  return sm::zpm_ioctl(sm::test::engine().plugins, code, buf, in_len, out_len, info);
}
kapi::NTSTATUS engine_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

struct Module {
  void* handle = nullptr;
  kapi::KDriverObject driver;
  int fd = -1;
  kapi::KDevice* engine = nullptr;
  ZPAlgInstance rows[kcrypt::kAlgCount]{};
};

Module& module() {
  static Module* m = [] {
    auto* mod = new Module;
    const std::string root = vt_test::privateRoot();
    setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
    std::error_code ec;
    std::filesystem::create_directories(kapi::device_folder(), ec);
    kapi::dbg_set_file(root + "/kcrypt_engine_debug.log");
    mod->handle = dlopen(KCRYPT_MOD, RTLD_NOW | RTLD_LOCAL);
    if (mod->handle == nullptr) return mod;
    auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(mod->handle, kapi::kDriverEntryName));
    if (entry == nullptr || entry(&mod->driver, "SYSTEM\\CurrentControlSet\\Services\\kcrypt") != 0) return mod;
    mod->fd = kdev::connect_device(kapi::device_folder() + "/kcrypt");
    kapi::KDeviceOps ops;
    ops.ioctl = engine_ioctl;
    ops.read = engine_read;
    mod->engine = kapi::device_create("SIEVEDRV", ops);
    return mod;
  }();
  return *m;
}

struct Reply {
  bool ok = false;
  Bytes bytes;  // from the reply's length word on
};

Reply ask(uint32_t code, const Bytes& input, uint32_t capacity) {
  Bytes buf;
  wire::Writer(buf).u32le(uint32_t(input.size()));
  wire::Writer(buf).u32le(capacity);
  buf.insert(buf.end(), input.begin(), input.end());
  Reply r;
  r.bytes.resize(capacity + 8 + 64);
  uint32_t status = 0;
  size_t n = 0;
  if (kdev::transact(module().fd, code, buf.data(), buf.size(), capacity + 8, r.bytes.data(), r.bytes.size(), &status,
                     &n) != kdev::Xfer::ok)
    return r;
  r.ok = status == kapi::STATUS_SUCCESS;
  r.bytes.resize(n);
  return r;
}

// REMOVE: the count of instances in use (a count of 0 also stops the plug-in).
uint32_t remove_answer() {
  const Reply r = ask(kcrypt::kIoctlRemovePlugin, {}, 0);
  EXPECT_TRUE(r.ok);
  return r.ok && r.bytes.size() >= 8 ? wire::load_le32(r.bytes.data() + 4) : ~0u;
}

uint32_t in_use() {
  auto* block = reinterpret_cast<kcrypt::ControlBlock*>(static_cast<uintptr_t>(module().rows[0].Ops.Owner));
  return std::atomic_ref<uint32_t>(block->InUse).load();
}

// Key material of a row: the 32-byte key and the salt of the MGM rows (4 for Magma, 12 for Kuznyechik).
Bytes key_of(uint32_t row, uint8_t fill = 0x44) {
  static const uint32_t kSalt[kcrypt::kAlgCount] = {4, 12, 4, 12, 0, 0};
  Bytes k(32 + kSalt[row]);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(fill + 3 * i);
  return k;
}

// ZP_K2U_Open's record: the row, its six values, the open flags and the key.
Bytes open_record(const ZPAlgInstance& row, const Bytes& key, uint32_t open_flags, uint32_t record_flags = 0) {
  Bytes req(sm::kZpOpenMinRecord + key.size());
  ZPAlgRecord rec = row.Alg;
  rec.Flags |= record_flags;
  std::memcpy(req.data(), &rec, sizeof rec);
  std::memcpy(req.data() + sm::kZpOpenOpsAt, &row.Ops, sizeof row.Ops);
  std::memcpy(req.data() + sm::kZpOpenFlagsAt, &open_flags, 4);
  const uint16_t k = uint16_t(key.size());
  std::memcpy(req.data() + sm::kZpOpenParamLenAt, &k, 2);
  if (!key.empty()) std::memcpy(req.data() + sm::kZpOpenMinRecord, key.data(), key.size());
  return req;
}

struct Engine {
  int32_t status = 0;
  uint64_t context = 0;
  uint32_t flags = 0;
  sm::zpm_instance* inst = nullptr;
  Engine(uint32_t row, const Bytes& key, uint32_t open_flags = 0, uint32_t record_flags = 0) {
    const Bytes req = open_record(module().rows[row], key, open_flags, record_flags);
    status = sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &context);
    if (status == ZP_OK) inst = reinterpret_cast<sm::zpm_instance*>(uintptr_t(context));
  }
  ~Engine() {
    if (status == ZP_OK && context) sm::zpm_close(sm::test::engine().plugins, context);
  }
  int32_t close() {
    const int32_t st = sm::zpm_close(sm::test::engine().plugins, context);
    context = 0;
    return st;
  }
};

// An instance opened through the row's own open, as the module's tests do.
struct Direct {
  ZPAlgInstance inst{};
  int32_t status = 0;
  Direct(uint32_t row, const Bytes& key) {
    std::memcpy(static_cast<void*>(&inst), &module().rows[row], sizeof inst);
    ZPKeyDescriptor keys[2]{};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    status = reinterpret_cast<kcrypt::OpenFn>(static_cast<uintptr_t>(inst.Ops.Open))(0, &inst, keys, 0);
  }
  ~Direct() {
    if (status == ZP_OK) reinterpret_cast<kcrypt::CloseFn>(static_cast<uintptr_t>(inst.Ops.Close))(&inst);
  }
  int32_t forward(Bytes& packet, Bytes& icv, uint32_t header) {
    kcrypt::PacketBuffer b[2]{};
    b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
    b[0].Length = uint32_t(packet.size());
    b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
    b[1].Length = uint32_t(icv.size());
    uint32_t control = kcrypt::make_control(0, 0, header);
    return reinterpret_cast<kcrypt::PacketFn>(static_cast<uintptr_t>(inst.Ops.Forward))(&inst, b, 2, nullptr, &control,
                                                                                        nullptr);
  }
};

// A combined ESP operation through the manager: the span from the SPI to the trailer, the ICV apart.
int32_t engine_packet(sm::zpm_instance* inst, bool forward, Bytes& packet, Bytes& icv, uint32_t header,
                      uint32_t cpu = 0) {
  ZpmEspSpan span{packet.data(), uint32_t(packet.size()), icv.data(), uint32_t(icv.size()), 0, 1};
  uint32_t control = zpm_esp_control(cpu, uint32_t(icv.size()), false, header);
  return forward ? sm::zpm_forward(inst, &span, kZpmEspCombined, nullptr, &control, nullptr)
                 : sm::zpm_backward(inst, &span, kZpmEspCombined, nullptr, &control, nullptr);
}

constexpr uint32_t kHeader = 8 + 8;  // SPI and sequence number, then the IV

Bytes sample_packet(uint32_t payload, uint8_t fill) {
  Bytes p(kHeader + payload);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(fill + 7 * i);
  return p;
}

struct MgmRow {
  uint32_t row;
  uint32_t icv;
  bool encrypts;
};
constexpr MgmRow kMgmRows[] = {{0, 8, true}, {1, 16, true}, {2, 8, false}, {3, 16, false}};

class KcryptEngine : public ::testing::Test {
protected:
  void counter_mode_with_imit(uint32_t seq_bits);
  static void SetUpTestSuite() {
    ASSERT_NE(module().handle, nullptr) << dlerror();
    ASSERT_GE(module().fd, 0);
    ASSERT_NE(module().engine, nullptr);
  }
  void SetUp() override {
    ASSERT_TRUE(ask(kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 0).ok);
    const Reply r = ask(kcrypt::kIoctlGetPluginConf, {1, 0, 0, 0}, 1772 - 4);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bytes.size(), 1776u);
    for (uint32_t i = 0; i < kcrypt::kAlgCount; ++i) {
      const uint8_t* at = r.bytes.data() + 4 + kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * i;
      std::memcpy(&module().rows[i].Alg, at, sizeof(ZPAlgRecord));
      std::memcpy(&module().rows[i].Ops, at + sizeof(ZPAlgRecord), sizeof(ZPKernelAlgOps));
    }
  }
  void TearDown() override { EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u); }
};

// ---- Opening through the manager ----

TEST_F(KcryptEngine, OpensTheSixRowsAndCountsThemInTheControlBlock) {
  ASSERT_EQ(in_use(), 0u);
  // Every value the configuration hands out, and the control block's two entries, are listed for the manager.
  for (const ZPAlgInstance& row : module().rows) {
    for (uint64_t v : {row.Ops.Open, row.Ops.Param, row.Ops.Close, row.Ops.Forward, row.Ops.Backward, row.Ops.Owner})
      EXPECT_EQ(zpm_entry_registered(uintptr_t(v)), 1) << row.Alg.Name;
  }
  const auto* block = reinterpret_cast<const ZpmProvider*>(uintptr_t(module().rows[0].Ops.Owner));
  EXPECT_EQ(zpm_entry_registered(reinterpret_cast<uintptr_t>(block->AddRef)), 1);
  EXPECT_EQ(zpm_entry_registered(reinterpret_cast<uintptr_t>(block->Release)), 1);
  std::vector<std::unique_ptr<Engine>> open;
  for (uint32_t row = 0; row < kcrypt::kAlgCount; ++row) {
    open.push_back(std::make_unique<Engine>(row, key_of(row)));
    EXPECT_EQ(open.back()->status, ZP_OK) << row;
    EXPECT_EQ(in_use(), row + 1);
  }
  // REMOVE answers the count and leaves the plug-in running.
  EXPECT_EQ(remove_answer(), 6u);
  {
    Bytes packet = sample_packet(32, 1), icv(16);
    EXPECT_EQ(engine_packet(open[1]->inst, true, packet, icv, kHeader), ZP_OK);
  }
  for (auto& e : open) EXPECT_EQ(e->close(), ZP_OK);
  EXPECT_EQ(in_use(), 0u);
  // A context closed once is no instance any more.
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, open[0]->context == 0 ? 1 : open[0]->context),
            ZP_ERR_INVALID_HANDLE);
  open.clear();
  EXPECT_EQ(remove_answer(), 0u);
}

TEST_F(KcryptEngine, RefusesWhatTheModuleDidNotHandOutAndOpensThatFail) {
  struct Case {
    const char* name;
    uint32_t row;
    Bytes key;
    uint32_t open_flags, record_flags;
    int slot;  // value replaced by the address of a function outside the modules; -1 none
    int32_t status;
  } cases[] = {
      {"Kuznyechik MGM", 1, key_of(1), 0, 0, -1, ZP_OK},
      {"multicore wanted, row without it", 1, key_of(1), kZpmMulticore, 0, -1, ZP_ERR_NOT_SUPPORTED},
      {"multicore with a table that has it", 1, key_of(1), kZpmMulticore, kZpmMulticore, -1, ZP_OK},
      {"salt missing", 1, Bytes(32, 1), 0, 0, -1, ZP_ERR_INTERNAL},
      {"no key", 1, {}, 0, 0, -1, ZP_ERR_INTERNAL},
      {"open outside", 1, key_of(1), 0, 0, 0, ZP_ERR_BAD_PARAMETERS},
      {"forward outside", 1, key_of(1), 0, 0, 3, ZP_ERR_BAD_PARAMETERS},
      {"provider outside", 1, key_of(1), 0, 0, 5, ZP_ERR_BAD_PARAMETERS},
  };
  static uint8_t outside[600];
  for (const Case& c : cases) {
    ZPAlgInstance row = module().rows[c.row];
    if (c.slot >= 0) reinterpret_cast<uint64_t*>(&row.Ops)[c.slot] = reinterpret_cast<uintptr_t>(&outside);
    const Bytes req = open_record(row, c.key, c.open_flags, c.record_flags);
    uint32_t flags = 0;
    uint64_t context = 0;
    EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &context),
              c.status)
        << c.name;
    if (c.status == ZP_OK) {
      EXPECT_EQ(flags & kZpmMulticore, c.open_flags & kZpmMulticore) << c.name;
      EXPECT_EQ(in_use(), 1u) << c.name;
      EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, context), ZP_OK);
    }
    EXPECT_EQ(in_use(), 0u) << c.name;
  }
}

// ---- Packets ----

TEST_F(KcryptEngine, MgmRowsThroughTheManagerMatchTheRowsOwnOpen) {
  for (const MgmRow& r : kMgmRows) {
    SCOPED_TRACE(r.row);
    const Bytes key = key_of(r.row, uint8_t(0x10 + r.row));
    Direct direct(r.row, key);
    ASSERT_EQ(direct.status, ZP_OK);
    Engine sender(r.row, key), receiver(r.row, key);
    ASSERT_EQ(sender.status, ZP_OK);
    ASSERT_EQ(receiver.status, ZP_OK);
    for (uint32_t n = 0; n < 3; ++n) {
      const Bytes plain = sample_packet(61 + n, uint8_t(n));
      Bytes want = plain, want_icv(r.icv);
      ASSERT_EQ(direct.forward(want, want_icv, kHeader), ZP_OK);
      Bytes packet = plain, icv(r.icv);
      ASSERT_EQ(engine_packet(sender.inst, true, packet, icv, kHeader), ZP_OK);
      EXPECT_EQ(to_hex(packet), to_hex(want));
      EXPECT_EQ(to_hex(icv), to_hex(want_icv));
      // Leaf (0,0,0), packet number n in the IV; the payload is enciphered only by the MGM rows.
      EXPECT_EQ(to_hex(packet.data() + kHeader - 8, 8), "0000000000" + to_hex(Bytes{0, 0, uint8_t(n)}));
      EXPECT_EQ(std::equal(packet.begin() + kHeader, packet.end(), plain.begin() + kHeader), !r.encrypts);

      ASSERT_EQ(engine_packet(receiver.inst, false, packet, icv, kHeader), ZP_OK);
      Bytes back = plain;
      std::memcpy(back.data() + kHeader - 8, want.data() + kHeader - 8, 8);
      EXPECT_EQ(to_hex(packet), to_hex(back));
    }
    // A tampered packet or ICV gives 15; the receiver still takes the untouched one.
    Bytes want = sample_packet(40, 9), want_icv(r.icv);
    ASSERT_EQ(engine_packet(sender.inst, true, want, want_icv, kHeader), ZP_OK);
    for (size_t at : {size_t(0), size_t(kHeader - 1), want.size() - 1, want.size() + r.icv - 1}) {
      Bytes packet = want, icv = want_icv;
      if (at < packet.size())
        packet[at] ^= 0x80;
      else
        icv[at - packet.size()] ^= 0x80;
      EXPECT_EQ(engine_packet(receiver.inst, false, packet, icv, kHeader), ZP_ERR_NOT_EQUAL) << at;
    }
    EXPECT_EQ(engine_packet(receiver.inst, false, want, want_icv, kHeader), ZP_OK);
  }
}

TEST_F(KcryptEngine, Packet32769CarriesTheNextLeaf) {
  const Bytes key = key_of(1, 0x77);
  Engine sender(1, key), receiver(1, key);
  ASSERT_EQ(sender.status, ZP_OK);
  Bytes packet(kHeader + 16), icv(16);
  for (uint32_t n = 1; n <= 32768; ++n) {
    ASSERT_EQ(engine_packet(sender.inst, true, packet, icv, kHeader), ZP_OK);
    const uint8_t* iv = packet.data() + kHeader - 8;
    ASSERT_EQ(to_hex(iv, 5), "0000000000");
    ASSERT_EQ(uint32_t(iv[5] << 16 | iv[6] << 8 | iv[7]), n - 1);
  }
  const Bytes plain = sample_packet(40, 9);
  packet = plain;
  ASSERT_EQ(engine_packet(sender.inst, true, packet, icv, kHeader), ZP_OK);
  // i1 = 0, i2 = 0, i3 = 1 and packet number 0.
  EXPECT_EQ(to_hex(packet.data() + kHeader - 8, 8), "0000000001000000");
  ASSERT_EQ(engine_packet(receiver.inst, false, packet, icv, kHeader), ZP_OK);
  EXPECT_EQ(to_hex(packet.data() + kHeader, 40), to_hex(plain.data() + kHeader, 40));
}

// The engine's workers, each on its own processor slot, send and receive through multicore instances.
TEST_F(KcryptEngine, EngineWorkersOnTheirOwnSlots) {
  const Bytes key = key_of(1, 0x31);
  Engine sender(1, key, kZpmMulticore, kZpmMulticore), receiver(1, key, kZpmMulticore, kZpmMulticore);
  ASSERT_EQ(sender.status, ZP_OK);
  ASSERT_EQ(receiver.status, ZP_OK);
  EXPECT_EQ(sender.flags & kZpmMulticore, kZpmMulticore);
  const uint32_t slots = std::clamp<uint32_t>(kapi::active_processors(), 1, 256);
  const uint32_t workers = std::min<uint32_t>(8, slots);
  {
    // A slot at or above the count fixed at open is refused.
    Bytes packet(kHeader + 32), icv(16);
    EXPECT_EQ(engine_packet(sender.inst, true, packet, icv, kHeader, slots), ZP_ERR_INTERNAL);
  }
  const int per_worker = vt_test::cases(2000);
  std::vector<std::vector<std::pair<Bytes, Bytes>>> sent(workers);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_worker; ++i) {
        Bytes p(kHeader + 32, uint8_t(w)), t(16);
        if (engine_packet(sender.inst, true, p, t, kHeader, w) != ZP_OK) return;
        sent[w].emplace_back(std::move(p), std::move(t));
      }
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> numbers;
  std::vector<int> bad(workers, 0);
  std::vector<std::thread> readers;
  for (uint32_t w = 0; w < workers; ++w) {
    ASSERT_EQ(sent[w].size(), size_t(per_worker));
    for (auto& [p, t] : sent[w]) numbers.insert(uint32_t(p[13]) << 16 | uint32_t(p[14]) << 8 | p[15]);
    readers.emplace_back([&, w] {
      for (auto& [p, t] : sent[w])
        if (engine_packet(receiver.inst, false, p, t, kHeader, w) != ZP_OK || p[kHeader] != uint8_t(w)) ++bad[w];
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(numbers.size(), size_t(per_worker) * workers);
  for (uint32_t w = 0; w < workers; ++w) EXPECT_EQ(bad[w], 0) << w;
}

// ---- The driver's ESP transforms ----

sm::pkt_seg* make_packet(const Bytes& payload) {
  sm::pkt_seg* seg = nullptr;
  const uint32_t total = 20 + uint32_t(payload.size());
  uint8_t* ip = sm::pkt_alloc(&seg, 64, 0, total, 64);
  if (!ip) return nullptr;
  const uint8_t head[20] = {
      0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(ip, head, 20);
  std::memcpy(ip + 20, payload.data(), payload.size());
  return seg;
}

Bytes packet_bytes(const sm::pkt_seg* seg) {
  const uint8_t* ip = seg->ip();
  return Bytes(ip, ip + (ip[2] << 8 | ip[3]));
}

struct Sa {
  sm::xf_sa sa{};
  std::vector<uint32_t> bits;
  sm::replay_window window{};
  ~Sa() { sm::xf_release(&sa); }
};

// An ESP SA: combined mode (arrangement 1) with an 8-byte IV, or the separate integrity instance already in
// `s.sa.auth` (arrangement 2) with the counter-mode row's 16 bytes.
bool make_sa(Sa& s, bool inbound, uint32_t seq_bits, sm::zpm_instance* cipher, uint16_t icv, uint32_t arrangement = 1) {
  s.sa.proto = sm::kProtoEsp;
  s.sa.inbound = inbound;
  s.sa.flags = seq_bits | arrangement << sm::kSaArrangementShift;
  s.sa.spi = 0x51ea5bd4;
  s.sa.block = 4;
  s.sa.iv_len = arrangement == 2 ? 16 : 8;
  s.sa.icv_len = icv;
  s.sa.cipher = cipher;
  if (inbound) {
    s.bits.assign(2, 0);
    sm::replay_init(&s.window, 64, s.bits.data());
    s.sa.window = &s.window;
  }
  return sm::xf_init(&s.sa);
}

sm::zpm_instance* take_open(uint32_t row, const Bytes& key) {
  const Bytes req = open_record(module().rows[row], key, 0);
  uint32_t flags = 0;
  uint64_t context = 0;
  if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &context) != ZP_OK)
    return nullptr;
  return sm::zpm_take(sm::test::engine().plugins, context);
}

TEST_F(KcryptEngine, EspSasRoundTripThroughTheTransforms) {
  struct Case {
    uint32_t row;
    uint16_t icv;
    bool encrypts;
    uint32_t seq;
  } cases[] = {{0, 8, true, sm::kSaSeq32},  {1, 16, true, sm::kSaSeq32},  {1, 16, true, sm::kSaSeqEsn},
               {2, 8, false, sm::kSaSeq32}, {3, 16, false, sm::kSaSeq32}, {3, 16, false, sm::kSaSeqEsn},
               {0, 8, true, sm::kSaSeqEsn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + (c.seq == sm::kSaSeqEsn ? " ESN" : ""));
    const Bytes key = key_of(c.row, 0x5A);
    Sa out, in;
    ASSERT_TRUE(make_sa(out, false, c.seq, take_open(c.row, key), c.icv));
    ASSERT_TRUE(make_sa(in, true, c.seq, take_open(c.row, key), c.icv));
    ASSERT_EQ(in_use(), 2u);
    for (uint32_t n = 0; n < 3; ++n) {
      Bytes payload(37 + 11 * n);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 5 + n);
      sm::pkt_seg* pkt = make_packet(payload);
      ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
      const Bytes sent = packet_bytes(pkt);
      sm::pkt_free(pkt);
      ASSERT_EQ(sent[9], 50);
      // SPI, sequence number, then the IV: leaf (0,0,0) and packet number n.
      EXPECT_EQ(to_hex(sent.data() + 20, 8), "51ea5bd4" + to_hex(Bytes{0, 0, 0, uint8_t(n + 1)}));
      EXPECT_EQ(to_hex(sent.data() + 28, 8), "0000000000" + to_hex(Bytes{0, 0, uint8_t(n)}));
      // Padding to 4 bytes, then the ICV of the row.
      EXPECT_EQ((sent.size() - 20 - 16 - c.icv) % 4, 0u);
      EXPECT_EQ(std::equal(payload.begin(), payload.end(), sent.begin() + 36), !c.encrypts);

      // A forged byte anywhere from the SPI on gives 15 and leaves the window alone.
      for (size_t at : {size_t(20), size_t(31), sent.size() - c.icv - 1, sent.size() - 1}) {
        Bytes forged = sent;
        forged[at] ^= 0x04;
        sm::pkt_seg* rx = nullptr;
        std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(forged.size()), 32), forged.data(), forged.size());
        sm::xf_report report{};
        EXPECT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, &report, 0), sm::kXfStatus15) << at;
        EXPECT_EQ(report.status, uint32_t(ZP_ERR_NOT_EQUAL)) << at;
        sm::pkt_free(rx);
      }
      sm::pkt_seg* rx = nullptr;
      std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(sent.size()), 32), sent.data(), sent.size());
      ASSERT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfOk);
      const Bytes got = packet_bytes(rx);
      sm::pkt_free(rx);
      EXPECT_EQ(got[9], 17);
      EXPECT_EQ(to_hex(Bytes(got.begin() + 20, got.end())), to_hex(payload));
    }
  }
  EXPECT_EQ(in_use(), 0u);
}

// The published Kuznyechik examples through the driver's ESP transforms over the plug-in's MGM and MGMAC rows, keyed
// with an example's transform key: the first packet an SA sends is, from the SPI on, the example's packet at the
// IV of (0, 0, 0) and packet number 0 sealed under the example's message key; and a receiving SA takes the packets
// each example's message key seals at the example's IV, deeper in the tree included.
TEST_F(KcryptEngine, PublishedKuznyechikExamplesThroughTheTransforms) {
  for (const vt_test::GostEspExample& e : vt_test::kGostEspExamples) {
    SCOPED_TRACE(e.name);
    const uint32_t row = e.mac_only ? 3 : 1;
    const Bytes key = vt_test::gost_unhex(e.transform_key);
    Bytes payload(45);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0x30 + 3 * i);
    const Bytes text = vt_test::gost_esp_text(payload, 17);
    if (std::string(e.iv) == "0000000000000000") {
      Sa out;
      ASSERT_TRUE(make_sa(out, false, sm::kSaSeq32, take_open(row, key), vt_test::kGostEspIcv));
      sm::pkt_seg* pkt = make_packet(payload);
      ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
      const Bytes sent = packet_bytes(pkt);
      sm::pkt_free(pkt);
      const Bytes want = vt_test::gost_esp_packet(e, out.sa.spi, 1, text);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(sent[9], 50);
      EXPECT_EQ(to_hex(Bytes(sent.begin() + 20, sent.end())), to_hex(want));
    }
    Sa in;
    ASSERT_TRUE(make_sa(in, true, sm::kSaSeq32, take_open(row, key), vt_test::kGostEspIcv));
    const Bytes esp = vt_test::gost_esp_packet(e, in.sa.spi, 7, text);
    ASSERT_FALSE(esp.empty());
    sm::pkt_seg* rx = make_packet(esp);
    rx->ip()[9] = 50;
    const int result = sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0);
    const Bytes got = packet_bytes(rx);
    sm::pkt_free(rx);
    ASSERT_EQ(result, sm::kXfOk);
    EXPECT_EQ(got[9], 17);
    EXPECT_EQ(to_hex(Bytes(got.begin() + 20, got.end())), to_hex(payload));
  }
  EXPECT_EQ(in_use(), 0u);
}

// The counter-mode row with the IMIT row as the SA's separate integrity: the MAC covers SPI to trailer and is
// checked before anything is deciphered.
// With 32-bit and with extended sequence numbers: with ESN the high half stands where the MAC goes as the span's
// tail, so the MAC covers it while the whole trailer is still enciphered.
TEST_F(KcryptEngine, CounterModeSaWithImitIntegrity) {
  for (uint32_t seq_bits : {sm::kSaSeq32, sm::kSaSeqEsn}) {
    SCOPED_TRACE(seq_bits);
    counter_mode_with_imit(seq_bits);
  }
}

void KcryptEngine::counter_mode_with_imit(uint32_t seq_bits) {
  const Bytes key(32, 0x21), mac_key(32, 0x65);
  Sa out, in;
  for (Sa* s : {&out, &in}) {
    s->sa.auth = take_open(5, mac_key);
    ASSERT_NE(s->sa.auth, nullptr);
    ASSERT_TRUE(make_sa(*s, s == &in, seq_bits, take_open(4, key), 4, 2));
  }
  EXPECT_EQ(in_use(), 4u);
  for (uint32_t n = 0; n < 3; ++n) {
    const Bytes payload(29 + n, uint8_t(0xA0 + n));
    sm::pkt_seg* pkt = make_packet(payload);
    ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
    const Bytes sent = packet_bytes(pkt);
    sm::pkt_free(pkt);
    // Key index 0, packet index n, four zero bytes; then the enciphered payload and a 4-byte MAC.
    EXPECT_EQ(to_hex(sent.data() + 28, 16), "00000000" + to_hex(Bytes{0, 0, 0, 0, 0, 0, 0, uint8_t(n)}) + "00000000");
    EXPECT_FALSE(std::equal(payload.begin(), payload.end(), sent.begin() + 44));
    EXPECT_EQ((sent.size() - 20 - 24 - 4) % 4, 0u);
    // The trailer's pad length and next header (UDP) are enciphered too.
    const uint8_t pad = uint8_t((4 - (payload.size() + 2) % 4) % 4);
    EXPECT_FALSE(sent[sent.size() - 6] == pad && sent[sent.size() - 5] == 17);
    for (size_t at : {size_t(20), size_t(40), sent.size() - 5, sent.size() - 1}) {
      Bytes forged = sent;
      forged[at] ^= 0x10;
      sm::pkt_seg* rx = nullptr;
      std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(forged.size()), 32), forged.data(), forged.size());
      EXPECT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfStatus15) << at;
      // Nothing was deciphered.
      EXPECT_EQ(to_hex(packet_bytes(rx)), to_hex(forged)) << at;
      sm::pkt_free(rx);
    }
    sm::pkt_seg* rx = nullptr;
    std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(sent.size()), 32), sent.data(), sent.size());
    ASSERT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfOk);
    const Bytes got = packet_bytes(rx);
    sm::pkt_free(rx);
    EXPECT_EQ(to_hex(Bytes(got.begin() + 20, got.end())), to_hex(payload));
  }
}

// ---- A Child SA keyed by the zp layer ----

class ZpEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ASSERT_NE(module().engine, nullptr);
    ASSERT_EQ(ZP_Init("", 1, nullptr), ZP_OK);
  }
  void TearDown() override {
    ZP_Finit();
    // The devices' threads end with them.
    Module& m = module();
    if (m.fd >= 0) close(m.fd);
    m.fd = -1;
    const uint64_t open = m.rows[0].Ops.Open;
    if (m.driver.unload) m.driver.unload(&m.driver);
    // Unloaded, the module's code is no longer the manager's to call.
    EXPECT_EQ(zpm_entry_registered(uintptr_t(open)), 0);
    kapi::device_delete(m.engine);
    m.engine = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ZpEnvironment);

int viz_sa(uint32_t method, const Bytes& payload, uint32_t capacity = 4) {
  Bytes buf(12 + std::max<size_t>(payload.size(), capacity));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  std::memcpy(buf.data() + 12, payload.data(), payload.size());
  return sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), method, buf.size());
}

Bytes esp_record(bool inbound, uint32_t sa_id, uint64_t context) {
  static const kl::SelectorBlock selectors = {1, {kl::Range16{}, kl::Range16{}}};
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = (inbound ? 0 : 1) | 0x10000000 | 0x40000000;
  p.sa_index = sa_id;
  p.spi = 0x01020304 + sa_id;
  p.name = "child";
  p.ike_sa_ref = 42;
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &selectors : nullptr;
  p.transform[0] = 4;
  p.transform[1] = 8;
  p.transform[2] = 16;
  p.blob1.resize(8);
  std::memcpy(p.blob1.data(), &context, 8);
  return *kl::kcall_sa_add_record(p);
}

uint64_t exported_context(ZPHandle key) {
  uint64_t context = 0;
  uint32_t length = 8;
  EXPECT_EQ(zp_vpn_app_export_keyblob(key, &context, &length), ZP_OK);
  EXPECT_EQ(length, 8u);
  return context;
}

TEST_F(KcryptEngine, ZpKeyForKuznyechikMgmOpensInThePluginAndCarriesTheSa) {
  const int device = int(ZP_Conf_GetCPMDevHandle());
  const Bytes key = key_of(1, 0x62);
  ZPHandle out_key = 0, in_key = 0;
  ASSERT_EQ(zp::open_kernel_key_with(module().rows[1], device, key.data(), key.size(), &out_key), ZP_OK);
  ASSERT_EQ(zp::open_kernel_key_with(module().rows[1], device, key.data(), key.size(), &in_key), ZP_OK);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 2u);
  EXPECT_EQ(in_use(), 2u);
  ASSERT_EQ(viz_sa(0, esp_record(false, 21, exported_context(out_key))), 1);
  ASSERT_EQ(viz_sa(0, esp_record(true, 22, exported_context(in_key))), 1);
  // The SAs own the instances now: the core's closes leave them alone.
  EXPECT_EQ(zp_vpn_app_close(out_key), ZP_OK);
  EXPECT_EQ(zp_vpn_app_close(in_key), ZP_OK);
  EXPECT_EQ(in_use(), 2u);

  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 21);
  sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 22);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  const Bytes payload(40, 0x3C);
  sm::pkt_seg* pkt = make_packet(payload);
  ASSERT_EQ(sm::xf_apply_out(&out->xf, &pkt, 0, nullptr, 0), sm::kXfOk);
  Bytes sent = packet_bytes(pkt);
  sm::pkt_free(pkt);
  EXPECT_EQ(sent[9], 50);
  EXPECT_EQ(to_hex(sent.data() + 28, 8), "0000000000000000");
  // The inbound SA has its own SPI; the transform itself does not look at it.
  sm::pkt_seg* rx = nullptr;
  std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(sent.size()), 32), sent.data(), sent.size());
  EXPECT_EQ(sm::xf_apply_in(&in->xf, &rx, 0, nullptr, 0), sm::kXfOk);
  const Bytes got = packet_bytes(rx);
  EXPECT_EQ(to_hex(Bytes(got.begin() + 20, got.end())), to_hex(payload));
  sm::pkt_free(rx);
  sm::sadb_release(out);
  sm::sadb_release(in);

  ASSERT_EQ(viz_sa(1, {21, 0, 0, 0}), 1);
  ASSERT_EQ(viz_sa(1, {22, 0, 0, 0}), 1);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
  EXPECT_EQ(in_use(), 0u);
}

}  // namespace
