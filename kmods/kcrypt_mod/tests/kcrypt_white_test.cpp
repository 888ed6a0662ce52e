// The kernel GOST plug-in's algorithms from inside: the limits that take too many packets to reach from outside
// (the last leaf of the key tree, the counter-mode key numbers, the IMIT failure count), the receiver's two leaves,
// and the multicore forms with the packet engine's workers on their own slots.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kernel/kapi.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include "plugin.h"

#include <span>

#include <wire/hex.h>

using Bytes = std::vector<uint8_t>;
using namespace kcrypt;

namespace {

std::string iv_hex(const uint8_t* p) { return wire::to_hex(std::span<const uint8_t>(p, 8)); }

struct Instance {
  ZPAlgInstance inst{};
  int32_t status = 0;
  Instance(uint32_t row, const Bytes& key, uint32_t flags = 0, uint32_t record_flags = 0) {
    std::memcpy(static_cast<void*>(&inst), &alg_table()[row], sizeof inst);
    inst.Alg.Flags |= record_flags;
    ZPKeyDescriptor keys[2]{};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    const auto open = reinterpret_cast<int32_t (*)(uint64_t, ZPAlgInstance*, ZPKeyDescriptor*, uint32_t)>(
        static_cast<uintptr_t>(inst.Ops.Open));
    status = open(0, &inst, keys, flags);
  }
  ~Instance() {
    if (status == ZP_OK) reinterpret_cast<CloseFn>(static_cast<uintptr_t>(inst.Ops.Close))(&inst);
  }
};

int32_t transform(ZPAlgInstance* inst, bool forward, Bytes& packet, Bytes& icv, uint32_t header,
                  ZPAlgInstance* mac = nullptr, uint32_t slot = 0) {
  PacketBuffer b[2]{};
  b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
  b[0].Length = uint32_t(packet.size());
  b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
  b[1].Length = uint32_t(icv.size());
  uint32_t control = make_control(slot, 0, header);
  const auto fn = reinterpret_cast<PacketFn>(static_cast<uintptr_t>(forward ? inst->Ops.Forward : inst->Ops.Backward));
  return fn(inst, b, 2, mac, &control, nullptr);
}

class KcryptWhite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    kapi::dbg_set_file(vt_test::privateRoot() + "/kcrypt_white.log");
    init_table();
  }
  void SetUp() override {
    // LOAD with its eight bytes starts the provider.
    uint8_t buf[16] = {8, 0, 0, 0, 0, 0, 0, 0};
    uint32_t info = 0;
    ASSERT_EQ(handle_request(kIoctlLoadPlugin, buf, 16, 8, &info), ZP_OK);
  }
};

const Bytes kMagmaKey(36, 0x33);
const Bytes kKuzKey(44, 0x44);

TEST_F(KcryptWhite, KeyTreeAdvancesAndStopsAtItsLastLeaf) {
  struct Case {
    TreeIndex from;
    uint32_t packet;
    int32_t status;
    const char* iv;
  } cases[] = {
      {{0, 0, 0}, 5, ZP_OK, "0000000000000006"},
      {{0, 0, 0}, 0x7FFF, ZP_OK, "0000000001000000"},
      {{0, 0, 0xFFFF}, 0x7FFF, ZP_OK, "0000010000000000"},
      {{0, 0xFFFF, 0xFFFF}, 0x7FFF, ZP_OK, "0100000000000000"},
      {{0xFF, 0xFFFF, 0xFFFE}, 0x7FFF, ZP_OK, "ffffffffff000000"},
      {{0xFF, 0xFFFF, 0xFFFF}, 0x7FFE, ZP_OK, "ffffffffff007fff"},
      // The last leaf has no successor: the position would wrap to (0,0,0) and reuse keys and nonces.
      {{0xFF, 0xFFFF, 0xFFFF}, 0x7FFF, ZP_ERR_WEAK_KEY, nullptr},
  };
  for (const Case& c : cases) {
    Instance mgm(0, kMagmaKey);
    ASSERT_EQ(mgm.status, ZP_OK);
    mgm_test_position(&mgm.inst, c.from, c.packet);
    Bytes packet(16 + 24), icv(8);
    EXPECT_EQ(transform(&mgm.inst, true, packet, icv, 16), c.status) << c.iv;
    if (c.iv) {
      EXPECT_EQ(iv_hex(packet.data() + 8), c.iv);
    }
    if (c.status != ZP_OK) {
      // It stays stopped.
      EXPECT_EQ(transform(&mgm.inst, true, packet, icv, 16), c.status);
    }
  }
}

TEST_F(KcryptWhite, MagmaSenderChangesKeyWhenItsUnitsRunOut) {
  // 2 header units + 2 x 32765 payload units + 4 = 0x10000 units a packet: eight packets fill 0x80000.
  Instance mgm(0, kMagmaKey);
  ASSERT_EQ(mgm.status, ZP_OK);
  Bytes packet(16 + 32765 * 8), icv(8);
  std::vector<std::string> ivs;
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(transform(&mgm.inst, true, packet, icv, 16), ZP_OK);
    ivs.push_back(iv_hex(packet.data() + 8));
  }
  EXPECT_EQ(ivs[7], "0000000000000007");
  EXPECT_EQ(ivs[8], "0000000001000000");
  EXPECT_EQ(ivs[15], "0000000001000007");
  EXPECT_EQ(ivs[16], "0000000002000000");
}

TEST_F(KcryptWhite, ReceiverKeepsTwoLeaves) {
  Instance sender(1, kKuzKey), receiver(1, kKuzKey);
  ASSERT_EQ(sender.status, ZP_OK);
  // The last rows: a forgery of a third position derives its leaf to check it, and keeps neither it nor the change
  // of slots; the two kept leaves still serve without a derivation.
  struct Case {
    uint16_t i3;
    uint32_t leaves;
    bool forged = false;  // a bad tag
  } cases[] = {{1, 1}, {2, 2},       {1, 2}, {2, 2}, {0, 3},       {2, 3},
               {1, 4}, {3, 5, true}, {0, 5}, {1, 5}, {1, 5, true}, {0, 5}};
  for (const Case& c : cases) {
    mgm_test_position(&sender.inst, TreeIndex{0, 0, c.i3}, 3);
    Bytes packet(16 + 40, uint8_t(c.i3)), icv(16);
    ASSERT_EQ(transform(&sender.inst, true, packet, icv, 16), ZP_OK);
    if (c.forged) icv[0] ^= 1;
    ASSERT_EQ(transform(&receiver.inst, false, packet, icv, 16), c.forged ? ZP_ERR_NOT_EQUAL : ZP_OK) << c.i3;
    EXPECT_EQ(mgm_test_leaves(&receiver.inst), c.leaves) << c.i3;
    if (!c.forged) {
      EXPECT_EQ(Bytes(packet.begin() + 16, packet.end()), Bytes(40, uint8_t(c.i3)));
    }
  }
}

TEST_F(KcryptWhite, CounterModeRunsOutOfKeyNumbers) {
  Instance ctr(4, Bytes(32, 0x21));
  ASSERT_EQ(ctr.status, ZP_OK);
  Bytes packet(24 + 16), icv(4);
  ctr_test_key_number(&ctr.inst, 0x7FFFFFFD);
  EXPECT_EQ(transform(&ctr.inst, true, packet, icv, 24), ZP_OK);
  EXPECT_EQ(iv_hex(packet.data() + 8), "7ffffffd00000000");
  ctr_test_key_number(&ctr.inst, 0x7FFFFFFE);
  EXPECT_EQ(transform(&ctr.inst, true, packet, icv, 24), ZP_ERR_WEAK_KEY);
}

TEST_F(KcryptWhite, ImitAnswersWeakKeyAfterFortyMillionFailures) {
  Instance imit(5, Bytes(32, 0x55));
  ASSERT_EQ(imit.status, ZP_OK);
  const uint8_t data[16] = {1, 2, 3};
  const uint8_t wrong[4] = {0, 0, 0, 0};
  uint32_t n = 4;
  uint8_t mac[4];
  ASSERT_EQ(imit_transform(&imit.inst, data, 16, mac, &n, nullptr), ZP_OK);
  const bool zero = mac[0] == 0 && mac[1] == 0 && mac[2] == 0 && mac[3] == 0;
  ASSERT_FALSE(zero) << "the fixed key and data give a MAC that no wrong MAC of zeros can stand for";
  imit_test_failures(&imit.inst, 40000000 - 1);
  EXPECT_EQ(imit_transform(&imit.inst, data, 16, nullptr, &n, wrong), ZP_ERR_NOT_EQUAL);
  EXPECT_EQ(imit_transform(&imit.inst, data, 16, nullptr, &n, wrong), ZP_ERR_WEAK_KEY);
  EXPECT_EQ(imit_transform(&imit.inst, data, 16, nullptr, &n, mac), ZP_OK);
}

// Key material for the IMIT row is a provider hash (given by its handle's address): the key is the one derived from
// it, the same as for those 32 bytes as raw data, and the entry counts the 32 bytes taken.
TEST_F(KcryptWhite, ImitKeyFromKeyMaterial) {
  const Bytes raw(32, 0x5A);
  Instance reference(5, raw);
  ASSERT_EQ(reference.status, ZP_OK);
  GPHashHandle material = nullptr;
  ASSERT_EQ(GPCreateHash(plugin().provider, GP_HASH_STREEBOG256, nullptr, &material), GP_OK);
  ASSERT_EQ(GPSetHash(material, raw.data(), 32), GP_OK);
  ZPAlgInstance inst{};
  std::memcpy(static_cast<void*>(&inst), &alg_table()[5], sizeof inst);
  ZPKeyDescriptor keys[2]{};
  keys[0].Type = ZPA_HCRYPTKEYMAT;
  keys[0].Value = reinterpret_cast<uintptr_t>(&material);
  keys[0].Length = 64;
  ASSERT_EQ(imit_open(0, &inst, keys, 0), ZP_OK);
  EXPECT_EQ(keys[0].Value, reinterpret_cast<uintptr_t>(&material));
  EXPECT_EQ(keys[0].Length, 32u);
  const uint8_t data[40] = {7, 1};
  uint8_t want[4], got[4];
  uint32_t n = 4;
  ASSERT_EQ(imit_transform(&reference.inst, data, sizeof data, want, &n, nullptr), ZP_OK);
  ASSERT_EQ(imit_transform(&inst, data, sizeof data, got, &n, nullptr), ZP_OK);
  EXPECT_EQ(std::memcmp(want, got, 4), 0);
  imit_close(&inst);
  EXPECT_EQ(GPDestroyHash(material), GP_OK);
}

// Multicore: each worker has its own slot; the sender's packet numbers are one sequence under one leaf.
TEST_F(KcryptWhite, MulticoreWorkersOnTheirOwnSlots) {
  Instance sender(1, kKuzKey, kOpenMulticore, kOpenMulticore);
  ASSERT_EQ(sender.status, ZP_OK);
  const uint32_t slots = std::min<uint32_t>(kapi::active_processors(), 256);
  const uint32_t workers = std::min<uint32_t>(8, slots);
  // A slot at or above the count fixed at open is refused.
  Bytes packet(16 + 32), icv(16);
  EXPECT_EQ(transform(&sender.inst, true, packet, icv, 16, nullptr, slots), ZP_ERR_INTERNAL);

  const int per_worker = vt_test::cases(2000);
  std::vector<std::vector<std::pair<Bytes, Bytes>>> sent(workers);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_worker; ++i) {
        Bytes p(16 + 32, uint8_t(w)), t(16);
        if (transform(&sender.inst, true, p, t, 16, nullptr, w) != ZP_OK) return;
        sent[w].emplace_back(p, t);
      }
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> numbers;
  Instance receiver(1, kKuzKey, kOpenMulticore, kOpenMulticore);
  std::vector<std::thread> readers;
  std::vector<int> bad(workers, 0);
  for (uint32_t w = 0; w < workers; ++w) {
    ASSERT_EQ(sent[w].size(), size_t(per_worker));
    for (auto& [p, t] : sent[w]) numbers.insert(uint32_t(p[13]) << 16 | uint32_t(p[14]) << 8 | p[15]);
    readers.emplace_back([&, w] {
      for (auto& [p, t] : sent[w])
        if (transform(&receiver.inst, false, p, t, 16, nullptr, w) != ZP_OK || p[16] != uint8_t(w)) ++bad[w];
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(numbers.size(), size_t(per_worker) * workers);
  for (uint32_t w = 0; w < workers; ++w) EXPECT_EQ(bad[w], 0) << w;

  // The counter-mode row in multicore use.
  Instance ctr(4, Bytes(32, 0x21), kOpenMulticore, kOpenMulticore),
      ctr_rx(4, Bytes(32, 0x21), kOpenMulticore, kOpenMulticore);
  ASSERT_EQ(ctr.status, ZP_OK);
  std::vector<std::vector<Bytes>> ctr_sent(workers);
  threads.clear();
  for (uint32_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_worker; ++i) {
        Bytes p(24 + 40, uint8_t(w)), t(4);
        if (transform(&ctr.inst, true, p, t, 24, nullptr, w) != ZP_OK) return;
        ctr_sent[w].push_back(p);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> ivs;
  for (uint32_t w = 0; w < workers; ++w) {
    ASSERT_EQ(ctr_sent[w].size(), size_t(per_worker));
    for (Bytes& p : ctr_sent[w]) {
      ivs.insert(iv_hex(p.data() + 8) + iv_hex(p.data() + 16));
      Bytes t(4);
      ASSERT_EQ(transform(&ctr_rx.inst, false, p, t, 24, nullptr, w), ZP_OK);
      EXPECT_EQ(p[30], uint8_t(w));
    }
  }
  EXPECT_EQ(ivs.size(), size_t(per_worker) * workers);
}

// The kernel build of the provider takes memory and locks from its host only, and has no container settings.
TEST_F(KcryptWhite, KernelBuildOfTheProviderNeedsTheWholeServiceTable) {
  GPProvHandle p = nullptr;
  EXPECT_EQ(GPOpenProvider(nullptr, &p), GP_ERR_FAILED);
  GPOsServices partial = *provider_services();
  partial.lock_shared = nullptr;
  EXPECT_EQ(GPOpenProvider(&partial, &p), GP_ERR_FAILED);
  partial = *provider_services();
  partial.free = nullptr;
  EXPECT_EQ(GPOpenProvider(&partial, &p), GP_ERR_FAILED);
  ASSERT_EQ(GPOpenProvider(provider_services(), &p), GP_OK);
  const uint32_t limit = 3;
  EXPECT_EQ(GPSetProvParam(p, PP_LoginAttempt, &limit, 4), GP_ERR_FAILED);
  // Its memory comes from the plug-in's pool, tagged p034.
  EXPECT_GT(zp_outstanding(kPlaceProvider), 0);
  EXPECT_EQ(GPCloseProvider(p), GP_OK);
}

}  // namespace
