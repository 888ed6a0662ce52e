// The plug-in with its real kernel twin (kmods/extprov_mod) over the kernel-mode CSP module, both hosted by a kernel
// host inside this process, so that the twin's open entry and row operations can be called here as the packet
// engine calls them: the plug-in installs and starts the twin, its kernel key blobs open in the twin under the
// agreed exchange keys, packets of the user-level MGM rows decrypt with the kernel rows and the reverse, and a
// missing kernel-mode CSP is 26.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <kcrypt/abi.h>
#include <kernel/kapi.h>
#include <kernel/khost.h>
#include <svc/svc.h>

#include "internal.h"

using namespace extprov;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_log;
void sink(const char*, int32_t, int32_t, const char* text) { g_log.push_back(text); }

class ExtprovTwin : public ::testing::Test {
protected:
  void start_host(bool with_csp) {
    vt_test::privateRoot();
    fs::create_directories(fs::path(svc::defaultPath()).parent_path());
    std::vector<svc::Service> services;
    if (with_csp) services.push_back({"cpdrvlib", svc::Type::driver, svc::Start::automatic, CPDRVLIB_MOD});
    ASSERT_TRUE(svc::save(svc::defaultPath(), services, nullptr));
    host_ = std::make_unique<kapi::KernelHost>(services, svc::defaultPath());
    std::string why;
    ASSERT_TRUE(host_->start(&why)) << why;
  }
  void install() {
    ZPPluginRecord rec{};
    const std::string twin = EXTPROV_TWIN;
    const std::string beside = twin.substr(0, twin.find_last_of('/') + 1) + "libextprov.so";
    std::snprintf(rec.Path, sizeof rec.Path, "%s", beside.c_str());
    ASSERT_EQ(ZP_InstallPlugin(&rec), ZP_OK);
  }
  void TearDown() override {
    ZP_FinitPlugin(nullptr);
    ZP_UninstallPlugin();
    if (host_) host_->stop();
    host_.reset();
  }
  // A kernel open at user level (the blob), then the twin's open of it as the packet engine makes it.
  ZPAlgInstance* twin_open(uint32_t row, Entry* entry, const Bytes& key, ZPAlgInstance& user) {
    user = global().records[row];
    ZPKeyDescriptor keys[3] = {};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uint64_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    EXPECT_EQ(reinterpret_cast<ZPUserOpen>(user.Ops.Open)(entry, &user, keys, 0), ZP_OK);
    const auto* blob = reinterpret_cast<const ZPKernelKeyBlob*>(user.State);
    if (!blob) return nullptr;
    ZPAlgInstance* out = nullptr;
    const int32_t st = reinterpret_cast<kcrypt::K2KOpenFn>(global().kernel_entry)(blob->Data + 8, blob->Size - 8, &out);
    EXPECT_EQ(st, ZP_OK);
    return out;
  }
  static void twin_close(ZPAlgInstance* instance) {
    reinterpret_cast<kcrypt::CloseFn>(instance->Ops.Close)(instance);
    kapi::pool_free(instance);
  }

  std::unique_ptr<kapi::KernelHost> host_;
};

TEST_F(ExtprovTwin, WithoutKernelCspStartUpIs26) {
  start_host(false);
  install();
  g_log.clear();
  EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_ERR_CANT_OPEN) << [] {
    std::string all;
    for (const auto& line : g_log) all += line + "\n";
    return all;
  }();
  EXPECT_FALSE(global().started);
}

TEST_F(ExtprovTwin, KernelKeysOpenInTheTwinAndPacketsCrossLevels) {
  start_host(true);
  install();
  ASSERT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_OK);
  Global& g = global();
  ASSERT_NE(g.kernel_entry, 0u);
  ASSERT_EQ(ZP_SetPlgCryptKey("k", 1), ZP_OK);

  // Kernel MGM rows 10 (Magma) and 12 (Kuznyechik) against the user-level rows 6 and 7 with the same key and salt.
  struct Case {
    uint32_t kernel_row, user_row, salt, icv;
  };
  for (const Case& c : {Case{10, 6, 4, 8}, Case{12, 7, 12, 12}}) {
    SCOPED_TRACE(c.kernel_row);
    Bytes key(32 + c.salt);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x30 + i);
    ZPAlgInstance blob_holder;
    ZPAlgInstance* k = twin_open(c.kernel_row, &g.cache[3], key, blob_holder);
    ASSERT_NE(k, nullptr);
    void* provider = nullptr;
    ASSERT_EQ(ZP_GetProvider(&provider), ZP_OK);
    ZPKeyDescriptor keys[3] = {};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uint64_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    ZPAlgInstance u = g.records[c.user_row];
    ASSERT_EQ(mgm_open(provider, &u, keys, 0), ZP_OK);
    for (int direction = 0; direction < 2; ++direction) {
      for (uint32_t size : {1u, 64u, 1400u}) {
        Bytes msg(24 + size), icv(c.icv);
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 5 + direction);
        const Bytes plain = msg;
        ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), uint32_t(msg.size()), 0},
                            {reinterpret_cast<uint64_t>(icv.data()), c.icv, 0}};
        uint32_t control = 24u << 16 | (c.icv / 4) << 8;
        auto* klist = reinterpret_cast<kcrypt::PacketBuffer*>(list);
        if (direction == 0) {
          ASSERT_EQ(reinterpret_cast<kcrypt::PacketFn>(k->Ops.Forward)(k, klist, 2, nullptr, &control, nullptr), ZP_OK);
          ASSERT_EQ(mgm_decrypt(&u, list, 2, nullptr, &control, nullptr), ZP_OK);
        } else {
          ASSERT_EQ(mgm_encrypt(&u, list, 2, nullptr, &control, nullptr), ZP_OK);
          icv[0] ^= 1;
          EXPECT_EQ(reinterpret_cast<kcrypt::PacketFn>(k->Ops.Backward)(k, klist, 2, nullptr, &control, nullptr),
                    ZP_ERR_NOT_EQUAL);
          icv[0] ^= 1;
          ASSERT_EQ(reinterpret_cast<kcrypt::PacketFn>(k->Ops.Backward)(k, klist, 2, nullptr, &control, nullptr),
                    ZP_OK);
        }
        EXPECT_EQ(Bytes(msg.begin() + 24, msg.end()), Bytes(plain.begin() + 24, plain.end())) << size;
      }
    }
    mgm_close(&u);
    twin_close(k);
    EXPECT_EQ(kernel_close(&blob_holder), ZP_OK);
  }

  // The IMIT row opens under the entry's exchange key; a renewal keeps the previous key usable.
  ZPAlgInstance holder;
  ZPAlgInstance* mac = twin_open(9, &g.cache[5], Bytes(32, 0x44), holder);
  ASSERT_NE(mac, nullptr);
  uint8_t value[4];
  uint32_t len = 4;
  EXPECT_EQ(reinterpret_cast<kcrypt::MacFn>(mac->Ops.Forward)(mac, value, 4, value, &len, nullptr), ZP_OK);
  twin_close(mac);
  g.cache[5].exch_uses = kUseRenew;
  ZPAlgInstance second;
  ZPAlgInstance* again = twin_open(9, &g.cache[5], Bytes(32, 0x45), second);
  ASSERT_NE(again, nullptr);
  twin_close(again);
  const auto* old_blob = reinterpret_cast<const ZPKernelKeyBlob*>(holder.State);
  ZPAlgInstance* previous = nullptr;
  EXPECT_EQ(reinterpret_cast<kcrypt::K2KOpenFn>(g.kernel_entry)(old_blob->Data + 8, old_blob->Size - 8, &previous),
            ZP_OK);
  if (previous) twin_close(previous);
  EXPECT_EQ(kernel_close(&holder), ZP_OK);
  EXPECT_EQ(kernel_close(&second), ZP_OK);

  uint32_t in_use = 9;
  EXPECT_EQ(ZP_FinitPlugin(&in_use), ZP_OK);
  EXPECT_EQ(in_use, 0u);
}

}  // namespace
