// The twin's MGM rows as the packet engine's plug-in manager opens them: the kernel-mode CSP module and the twin
// are loaded into this process as the kernel host loads them, the twin lists what it hands out, and the rows taken
// from its configuration reply are opened through ZP_K2U_Open and carry ESP through the driver's transforms.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <vt_test/gost_esp_examples.h>
#include <vt_test/private_root.h>
#include <zpm/kplugin.h>

#include "core/pkt.h"
#include "ipsec/xform.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
constexpr uint32_t kAlgCount = 6;
using Bytes = std::vector<uint8_t>;

namespace {

template <typename T>
void put(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// The kernel-mode CSP module, then the twin; loaded once, as modules stay mapped.
struct Modules {
  void* csp = nullptr;
  void* twin = nullptr;
  kapi::KDriverObject csp_driver, twin_driver;
  int fd = -1;
  std::string error;
};

bool load(void*& handle, kapi::KDriverObject& driver, const char* file, const char* key, std::string& error) {
  handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = dlerror();
    return false;
  }
  auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle, kapi::kDriverEntryName));
  if (entry == nullptr || entry(&driver, key) != kapi::STATUS_SUCCESS) {
    error = std::string("driver entry of ") + file + " failed";
    return false;
  }
  return true;
}

Modules& modules() {
  static Modules* m = [] {
    auto* mods = new Modules;
    vt_test::privateRoot();
    std::error_code ec;
    std::filesystem::create_directories(kapi::device_folder(), ec);
    if (!load(mods->csp, mods->csp_driver, CPDRVLIB_MOD,
              "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\cpdrvlib", mods->error) ||
        !load(mods->twin, mods->twin_driver, EXTPROV_MOD,
              "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\extprov", mods->error))
      return mods;
    mods->fd = kdev::connect_device(kapi::device_folder() + "/extprov");
    return mods;
  }();
  return *m;
}

// One control request through the twin's device; the reply's data after the length word.
bool request(uint32_t code, const Bytes& payload, Bytes& reply, uint32_t capacity = 4096) {
  Bytes buf;
  put(buf, uint32_t(payload.size()));
  put(buf, capacity);
  buf.insert(buf.end(), payload.begin(), payload.end());
  Bytes out(capacity + 8 + 64);
  uint32_t status = 0;
  size_t n = 0;
  if (kdev::transact(modules().fd, code, buf.data(), buf.size(), capacity + 8, out.data(), out.size(), &status, &n) !=
          kdev::Xfer::ok ||
      status != kapi::STATUS_SUCCESS || n < 4)
    return false;
  uint32_t length = 0;
  std::memcpy(&length, out.data(), 4);
  if (length + 4 > n) return false;
  reply.assign(out.begin() + 4, out.begin() + 4 + length);
  return true;
}

int32_t status_of(const Bytes& reply) {
  int32_t st = -1;
  if (reply.size() >= 4) std::memcpy(&st, reply.data(), 4);
  return st;
}

// ZP_K2U_Open's record: the row, its six values, no open flags, the key and salt.
Bytes open_record(const ZPAlgInstance& row, const Bytes& key) {
  Bytes req(sm::kZpOpenMinRecord + key.size());
  std::memcpy(req.data(), &row.Alg, sizeof row.Alg);
  std::memcpy(req.data() + sm::kZpOpenOpsAt, &row.Ops, sizeof row.Ops);
  const uint16_t k = uint16_t(key.size());
  std::memcpy(req.data() + sm::kZpOpenParamLenAt, &k, 2);
  std::memcpy(req.data() + sm::kZpOpenMinRecord, key.data(), key.size());
  return req;
}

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

sm::pkt_seg* received(const Bytes& bytes) {
  sm::pkt_seg* rx = nullptr;
  std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(bytes.size()), 32), bytes.data(), bytes.size());
  return rx;
}

struct Sa {
  sm::xf_sa sa{};
  std::vector<uint32_t> bits;
  sm::replay_window window{};
  ~Sa() { sm::xf_release(&sa); }
};

bool make_sa(Sa& s, bool inbound, uint32_t seq_bits, sm::zpm_instance* cipher, uint16_t icv) {
  if (cipher == nullptr) return false;
  s.sa.proto = sm::kProtoEsp;
  s.sa.inbound = inbound;
  s.sa.flags = seq_bits | 1u << sm::kSaArrangementShift;
  s.sa.spi = 0x3c0ffee1;
  s.sa.block = 4;
  s.sa.iv_len = 8;
  s.sa.icv_len = icv;
  s.sa.cipher = cipher;
  if (inbound) {
    s.bits.assign(2, 0);
    sm::replay_init(&s.window, 64, s.bits.data());
    s.sa.window = &s.window;
  }
  return sm::xf_init(&s.sa);
}

class ExtprovEngine : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GE(modules().fd, 0) << modules().error;
    Bytes reply, load(16 + 128, 0x42);
    const uint32_t words[4] = {5, 12000, 80, 128};  // CSP major, build, provider type (GOST 2012-256), seed length
    std::memcpy(load.data(), words, 16);
    ASSERT_TRUE(request(kcrypt::kIoctlLoadPlugin, load, reply));
    ASSERT_EQ(status_of(reply), ZP_OK);
    // The rows as the daemon gets them: from the configuration reply.
    ASSERT_TRUE(request(kcrypt::kIoctlGetPluginConf, Bytes{1, 0, 0, 0}, reply));
    ASSERT_EQ(status_of(reply), ZP_OK);
    const size_t row_bytes = sizeof(ZPAlgRecord) + sizeof(ZPKernelAlgOps);
    const size_t head = 4 + 8 + sizeof(ZPPluginHeader);
    ASSERT_EQ(reply.size(), head + row_bytes * kAlgCount);
    for (uint32_t i = 0; i < kAlgCount; ++i) {
      std::memcpy(&rows_[i].Alg, reply.data() + head + row_bytes * i, sizeof(ZPAlgRecord));
      std::memcpy(&rows_[i].Ops, reply.data() + head + row_bytes * i + sizeof(ZPAlgRecord), sizeof(ZPKernelAlgOps));
    }
  }
  void TearDown() override {
    EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
    Bytes reply;
    EXPECT_TRUE(request(kcrypt::kIoctlRemovePlugin, {}, reply));
  }
  // The engine's count of open instances, in the provider object the rows name.
  uint32_t in_use() const {
    auto* block = reinterpret_cast<kcrypt::ControlBlock*>(uintptr_t(rows_[0].Ops.Owner));
    return std::atomic_ref<uint32_t>(block->InUse).load();
  }
  sm::zpm_instance* take_open(uint32_t row, const Bytes& key) {
    const Bytes req = open_record(rows_[row], key);
    uint32_t flags = 0;
    uint64_t context = 0;
    if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &context) !=
        ZP_OK)
      return nullptr;
    return sm::zpm_take(sm::test::engine().plugins, context);
  }

  ZPAlgInstance rows_[kAlgCount]{};
};

// The four MGM rows (Magma and Kuznyechik, MGM and MGMAC), with 32-bit and extended sequence numbers: the sender's
// packets open on the receiver, forged ones are refused with the window left alone, and the engine's opens are
// counted in the control block.
TEST_F(ExtprovEngine, MgmRowsCarryEspThroughTheTransforms) {
  struct Case {
    uint32_t row;
    uint32_t salt;
    uint16_t icv;
    bool encrypts;
    uint32_t seq;
  } cases[] = {{2, 4, 8, true, sm::kSaSeq32},    {3, 4, 8, false, sm::kSaSeq32}, {4, 12, 12, true, sm::kSaSeq32},
               {5, 12, 16, false, sm::kSaSeq32}, {2, 4, 8, true, sm::kSaSeqEsn}, {4, 12, 12, true, sm::kSaSeqEsn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + (c.seq == sm::kSaSeqEsn ? " ESN" : ""));
    Bytes key(32 + c.salt);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x5A + 3 * i);
    {
      Sa out, in;
      ASSERT_TRUE(make_sa(out, false, c.seq, take_open(c.row, key), c.icv));
      ASSERT_TRUE(make_sa(in, true, c.seq, take_open(c.row, key), c.icv));
      ASSERT_EQ(in_use(), 2u);
      for (uint32_t n = 0; n < 3; ++n) {
        Bytes payload(37 + 11 * n);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 5 + n);
        sm::pkt_seg* pkt = make_packet(payload);
        ASSERT_NE(pkt, nullptr);
        ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
        const Bytes sent = packet_bytes(pkt);
        sm::pkt_free(pkt);
        ASSERT_EQ(sent[9], 50);
        // The IV: leaf (0, 0, 0), then the packet number.
        EXPECT_EQ(Bytes(sent.begin() + 28, sent.begin() + 36), (Bytes{0, 0, 0, 0, 0, 0, 0, uint8_t(n)}));
        EXPECT_EQ(std::equal(payload.begin(), payload.end(), sent.begin() + 36), !c.encrypts);
        for (size_t at : {size_t(20), size_t(31), sent.size() - c.icv - 1, sent.size() - 1}) {
          Bytes forged = sent;
          forged[at] ^= 0x04;
          sm::pkt_seg* rx = received(forged);
          EXPECT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfStatus15) << at;
          sm::pkt_free(rx);
        }
        sm::pkt_seg* rx = received(sent);
        ASSERT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfOk);
        const Bytes got = packet_bytes(rx);
        sm::pkt_free(rx);
        EXPECT_EQ(got[9], 17);
        EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload);
      }
    }
    EXPECT_EQ(in_use(), 0u);
  }
}

// The published Kuznyechik examples through the driver's ESP transforms over the twin's MGM and MGMAC rows, keyed
// with an example's transform key: the first packet an SA sends is, from the SPI on, the example's packet at the
// IV of (0, 0, 0) and packet number 0 sealed under the example's message key; and a receiving SA takes the packets
// each example's message key seals at the example's IV, deeper in the tree included.
TEST_F(ExtprovEngine, PublishedKuznyechikExamplesThroughTheTransforms) {
  for (const vt_test::GostEspExample& e : vt_test::kGostEspExamples) {
    SCOPED_TRACE(e.name);
    const uint32_t row = e.mac_only ? 5 : 4;
    const Bytes key = vt_test::gost_unhex(e.transform_key);
    Bytes payload(45);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0x30 + 3 * i);
    const Bytes text = vt_test::gost_esp_text(payload, 17);
    if (std::string(e.iv) == "0000000000000000") {
      Sa out;
      ASSERT_TRUE(make_sa(out, false, sm::kSaSeq32, take_open(row, key), vt_test::kGostEspIcv));
      sm::pkt_seg* pkt = make_packet(payload);
      ASSERT_NE(pkt, nullptr);
      const int result = sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0);
      const Bytes sent = packet_bytes(pkt);
      sm::pkt_free(pkt);
      ASSERT_EQ(result, sm::kXfOk);
      const Bytes want = vt_test::gost_esp_packet(e, out.sa.spi, 1, text);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(sent[9], 50);
      EXPECT_EQ(Bytes(sent.begin() + 20, sent.end()), want);
    }
    Sa in;
    ASSERT_TRUE(make_sa(in, true, sm::kSaSeq32, take_open(row, key), vt_test::kGostEspIcv));
    const Bytes esp = vt_test::gost_esp_packet(e, in.sa.spi, 7, text);
    ASSERT_FALSE(esp.empty());
    sm::pkt_seg* rx = make_packet(esp);
    ASSERT_NE(rx, nullptr);
    rx->ip()[9] = 50;
    const int result = sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0);
    const Bytes got = packet_bytes(rx);
    sm::pkt_free(rx);
    ASSERT_EQ(result, sm::kXfOk);
    EXPECT_EQ(got[9], 17);
    EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload);
  }
  EXPECT_EQ(in_use(), 0u);
}

// What the module did not list is refused before anything is called; a key of the wrong length fails in the open
// and leaves nothing counted. The provider object's two entries are the module's own.
TEST_F(ExtprovEngine, RefusesUnlistedEntriesAndBadKeys) {
  const Bytes key(36, 0x11);
  uint32_t flags = 0;
  uint64_t context = 0;
  ZPAlgInstance forged = rows_[2];
  forged.Ops.Forward = reinterpret_cast<uintptr_t>(&request);
  Bytes req = open_record(forged, key);
  EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &context),
            ZP_ERR_BAD_PARAMETERS);
  req = open_record(rows_[2], Bytes(35, 0x11));
  EXPECT_NE(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &context),
            ZP_OK);
  EXPECT_EQ(in_use(), 0u);
  auto* block = reinterpret_cast<kcrypt::ControlBlock*>(uintptr_t(rows_[0].Ops.Owner));
  EXPECT_EQ(zpm_entry_registered(uintptr_t(rows_[0].Ops.Owner)), 1);
  EXPECT_EQ(zpm_entry_registered(uintptr_t(block->AddRef)), 1);
  EXPECT_EQ(zpm_entry_registered(uintptr_t(block->Release)), 1);
}

}  // namespace
