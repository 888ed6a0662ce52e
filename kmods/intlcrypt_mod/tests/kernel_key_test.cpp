// The Child SA key path for the packet engine: the crypto-provider core opens an AES-GCM-256 key with flag bit 31
// as an instance in the driver (ZP_K2U_Open on its control device, served here in the test's own process by the
// driver's plug-in manager with intlcrypt's algorithms registered); its 8-byte context goes into an SA add record,
// the SA adds and carries traffic, and once the SA is killed no instance is left.
#include <gtest/gtest.h>

#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel_link/kcall_stubs.h>
#include <provset/provset.h>
#include <vt_test/private_root.h>
#include <zp/zp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pkt.h"
#include "intlcrypt.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "zp_internal.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;
using Bytes = std::vector<uint8_t>;

namespace {

kapi::NTSTATUS engine_ioctl(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                            uint32_t* info) {
  return sm::zpm_ioctl(sm::test::engine().plugins, code, buf, in_len, out_len, info);
}
kapi::NTSTATUS engine_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

class EngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const std::string root = vt_test::privateRoot();
    setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
    std::error_code ec;
    std::filesystem::create_directories(kapi::device_folder(), ec);
    kapi::KDeviceOps ops;
    ops.ioctl = engine_ioctl;
    ops.read = engine_read;
    device_ = kapi::device_create("SIEVEDRV", ops);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(zpm_register_module(&intlcrypt::module_table()), 1);
    ASSERT_EQ(ZP_Init("", 1, nullptr), ZP_OK);
  }
  void TearDown() override {
    ZP_Finit();
    zpm_unregister_module(&intlcrypt::module_table());
    kapi::device_delete(device_);
  }

private:
  kapi::KDevice* device_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

const intlcrypt::AlgEntry& gcm() {
  for (size_t i = 0; i < intlcrypt::alg_count(); ++i)
    if (std::strcmp(intlcrypt::alg_at(i).record.Name, "AES-GCM") == 0) return intlcrypt::alg_at(i);
  return intlcrypt::alg_at(0);
}

// One viz_sa call: the 12-byte header, the payload and room for the reply.
int viz_sa(uint32_t method, const Bytes& payload, uint32_t capacity = 4) {
  Bytes buf(12 + std::max<size_t>(payload.size(), capacity));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  std::memcpy(buf.data() + 12, payload.data(), payload.size());
  return sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), method, buf.size());
}

// An ESP SA with a combined mode; inbound ones with a window of `window`.
Bytes esp_record(bool inbound, uint32_t sa_id, uint64_t context, uint32_t window = 64) {
  static const kl::SelectorBlock selectors = {1, {kl::Range16{}, kl::Range16{}}};
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = (inbound ? 0 : 1) | 0x10000000 | 0x40000000;
  p.sa_index = sa_id;
  p.spi = 0x01020304 + sa_id;
  p.name = "child";
  p.ike_sa_ref = 42;
  p.replay_window = inbound ? window : 0;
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

// The core's key closes alike whether it asks the driver (which refuses: the SA owns the instance) or knows the SA
// took the instance over and asks nothing.
TEST(EngineKey, OpensInThePluginAndEndsWithTheSa) {
  for (const auto close : {&zp_vpn_app_close, &zp_vpn_app_close_taken}) {
    SCOPED_TRACE(close == &zp_vpn_app_close ? "close" : "close after the SA took the instance");
    ZPAlgInstance plugin{};
    plugin.Alg = gcm().record;
    plugin.Ops = gcm().ops;
    Bytes key(36);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7);
    const int device = int(ZP_Conf_GetCPMDevHandle());
    ZPHandle handle = 0;
    ASSERT_EQ(zp::open_kernel_key_with(plugin, device, key.data(), key.size(), &handle), ZP_OK);
    const uint64_t context = exported_context(handle);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 1u);
    EXPECT_EQ(intlcrypt::open_instances(), 1u);

    ASSERT_EQ(viz_sa(0, esp_record(false, 7, context)), 1);
    // The SA owns the instance now: the core's close leaves it alone.
    EXPECT_EQ(close(handle), ZP_OK);
    EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 1u);

    sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, 7);
    ASSERT_NE(sa, nullptr);
    sm::pkt_seg* pkt = nullptr;
    uint8_t* ip = sm::pkt_alloc(&pkt, 64, 0, 60, 64);
    const uint8_t head[20] = {0x45, 0, 0, 60, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(ip, head, 20);
    EXPECT_EQ(sm::xf_apply_out(&sa->xf, &pkt, 0, nullptr, 0), sm::kXfOk);
    EXPECT_EQ(pkt->ip()[9], 50);
    sm::pkt_free(pkt);
    sm::sadb_release(sa);

    ASSERT_EQ(viz_sa(1, {7, 0, 0, 0}), 1);
    EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
    EXPECT_EQ(intlcrypt::open_instances(), 0u);
    EXPECT_EQ(intlcrypt::open_contexts(), 0u);
  }
}

TEST(EngineKey, ARefusedAddLeavesTheKeyToTheCore) {
  ZPAlgInstance plugin{};
  plugin.Alg = gcm().record;
  plugin.Ops = gcm().ops;
  const Bytes key(36, 0x5A);
  ZPHandle handle = 0;
  ASSERT_EQ(zp::open_kernel_key_with(plugin, int(ZP_Conf_GetCPMDevHandle()), key.data(), key.size(), &handle), ZP_OK);
  // A window of 48 is refused; the instance stays open for the core to close.
  EXPECT_EQ(viz_sa(0, esp_record(true, 8, exported_context(handle), 48)), 0);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 1u);
  EXPECT_EQ(zp_vpn_app_close(handle), ZP_OK);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
  EXPECT_EQ(intlcrypt::open_instances(), 0u);
}

// Keys opened, then closed, from several threads at once: the core asks the driver on several connections, and the
// driver's plug-in manager opens each instance once, with a context of its own.
TEST(EngineKey, ThreadsOpenAndCloseKeysAtOnce) {
  ZPAlgInstance plugin{};
  plugin.Alg = gcm().record;
  plugin.Ops = gcm().ops;
  constexpr int kThreads = 6;
  constexpr int kKeys = 12;
  std::vector<std::vector<ZPHandle>> handles(kThreads);
  std::atomic<int> failed{0};
  auto each_thread = [&](auto work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& t : threads) t.join();
  };
  each_thread([&](int t) {
    for (int i = 0; i < kKeys; ++i) {
      const Bytes key(36, uint8_t(t * kKeys + i));
      ZPHandle handle = 0;
      if (zp::open_kernel_key_with(plugin, int(ZP_Conf_GetCPMDevHandle()), key.data(), key.size(), &handle) == ZP_OK)
        handles[t].push_back(handle);
      else
        ++failed;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  std::set<uint64_t> contexts;
  for (const auto& mine : handles)
    for (ZPHandle h : mine) contexts.insert(exported_context(h));
  EXPECT_EQ(contexts.size(), size_t(kThreads * kKeys));
  EXPECT_EQ(contexts.count(0), 0u);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), size_t(kThreads * kKeys));
  each_thread([&](int t) {
    for (ZPHandle h : handles[t])
      if (zp_vpn_app_close(h) != ZP_OK) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
  EXPECT_EQ(intlcrypt::open_instances(), 0u);
}

TEST(EngineKey, NeedsAKernelPluginThatOffersTheAlgorithm) {
  // No kernel plug-in of the configuration offers AES-GCM here: the core opens nothing.
  ZPAlgRecord alg{};
  alg.Id = 0x2F;
  alg.Type = ZP_USE_AEAD;
  alg.Mode = 4;
  alg.KeyLength = 32;
  alg.ExtraKeyLength = 4;
  const Bytes key(36, 1);
  ZPHandle handle = 0;
  EXPECT_EQ(zp_vpn_app_open_str(0, &alg, key.data(), uint32_t(key.size()), 0x80000000u, &handle), ZP_ERR_NOT_FOUND);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

}  // namespace
