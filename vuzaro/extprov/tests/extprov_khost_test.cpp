// The plug-in with a kernel twin in a running kernel host: installation of the twin's service, start-up through the
// load and the synchronisation, kernel opens whose blobs the twin unwraps under the agreed exchange keys, their
// renewal, and finalisation. The twin is a stand-in over the same CSP layer (tests/twin).
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <svc/svc.h>

#include "internal.h"
#include "khost_harness.h"

using namespace extprov;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTestOpen = 0x2236F0;

std::vector<std::string> g_log;
void sink(const char*, int32_t, int32_t, const char* text) { g_log.push_back(text); }

// The HMAC of "probe" under the 28147-89 key made of these bytes, in this process.
Bytes probe_mac(const Bytes& key) {
  HCRYPTPROV p = 0;
  HCRYPTHASH h = 0, m = 0;
  HCRYPTKEY k = 0;
  EXPECT_TRUE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptCreateHash(p, CALG_GR3411_2012_256, 0, 0, &h));
  EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, key.data(), 0));
  EXPECT_TRUE(CryptDeriveKey(p, CALG_G28147, h, 0, &k));
  EXPECT_TRUE(CryptCreateHash(p, CALG_GR3411_2012_256_HMAC, k, 0, &m));
  EXPECT_TRUE(CryptHashData(m, reinterpret_cast<const BYTE*>("probe"), 5, 0));
  Bytes out(32);
  DWORD n = 32;
  EXPECT_TRUE(CryptGetHashParam(m, HP_HASHVAL, out.data(), &n, 0));
  CryptDestroyHash(m);
  CryptDestroyHash(h);
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
  return out;
}

class ExtprovKhost : public extprov_test::KhostFixture {
protected:
  void TearDown() override {
    ZP_FinitPlugin(nullptr);
    ZP_UninstallPlugin();
    stop_host();
  }

  // A kernel open of a row on an entry; the blob and its size.
  int32_t kernel_open_row(uint32_t row, Entry* entry, const Bytes& key, ZPAlgInstance& r) {
    r = global().records[row];
    ZPKeyDescriptor keys[3] = {};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uint64_t>(key.data());
    keys[0].Length = static_cast<uint16_t>(key.size());
    return reinterpret_cast<ZPUserOpen>(r.Ops.Open)(entry, &r, keys, 0);
  }

  // The twin's open of the blob: status, and the MAC of "probe" and the salt it read.
  int32_t twin_open(const ZPAlgInstance& r, Bytes& mac, Bytes& salt) {
    const auto* blob = reinterpret_cast<const ZPKernelKeyBlob*>(r.State);
    std::vector<uint8_t> buf(8 + 256, 0);
    const uint32_t n = blob->Size - 8;
    std::memcpy(buf.data(), &n, 4);
    const uint32_t capacity = 248;
    std::memcpy(buf.data() + 4, &capacity, 4);
    std::memcpy(buf.data() + 8, blob->Data + 8, n);
    uint32_t reply = 0;
    const int32_t rc =
        ZP_AppAskKernel(global().device, kTestOpen, buf.data(), static_cast<uint32_t>(buf.size()), &reply);
    if (rc != ZP_OK) return rc;
    uint32_t length = 0, status = 0;
    std::memcpy(&length, buf.data(), 4);
    std::memcpy(&status, buf.data() + 4, 4);
    if (status != ZP_OK) return static_cast<int32_t>(status);
    mac.assign(buf.begin() + 8, buf.begin() + 40);
    // The twin echoes the blob's tail after the wrapped key: u16 salt length and the salt.
    uint16_t s = 0;
    std::memcpy(&s, buf.data() + 40, 2);
    salt.assign(buf.begin() + 42, buf.begin() + 42 + s);
    return ZP_OK;
  }
};

TEST_F(ExtprovKhost, TwinStartsAgreesAndOpensKernelKeys) {
  // Installation puts the twin's module file beside the plug-in's.
  ZPPluginRecord rec{};
  const std::string twin = EXTPROV_TWIN;
  const std::string beside = twin.substr(0, twin.find_last_of('/') + 1) + "libextprov.so";
  std::snprintf(rec.Path, sizeof rec.Path, "%s", beside.c_str());
  ASSERT_EQ(ZP_InstallPlugin(&rec), ZP_OK) << extprov_test::read_file(out_);
  ASSERT_TRUE(fs::exists(std::string(systemTmpDir()) + "dev/extprov"));

  g_log.clear();
  ASSERT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_OK) << extprov_test::read_file(out_) << [] {
    std::string all;
    for (const auto& line : g_log) all += line + "\n";
    return all;
  }();
  Global& g = global();
  EXPECT_NE(g.kernel_entry, 0u);
  for (uint32_t row = 8; row < 14; ++row) {
    EXPECT_EQ(g.records[row].KernelIndex, row - 7) << row;
    EXPECT_NE(g.records[row].Alg.Flags & ZP_ALG_ACTIVE, 0u) << row;
  }
  ASSERT_EQ(ZP_SetPlgCryptKey("k", 1), ZP_OK);

  Entry* entry = &g.cache[5];
  Bytes key(36);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x10 + i);
  const Bytes expected = probe_mac(Bytes(key.begin(), key.begin() + 32));

  // The first kernel open on an entry agrees exchange key 1.
  ZPAlgInstance first;
  ASSERT_EQ(kernel_open_row(10, entry, key, first), ZP_OK);
  EXPECT_EQ(first.Reserved, 132u);
  const auto* blob = reinterpret_cast<const ZPKernelKeyBlob*>(first.State);
  uint64_t address = 0;
  uint16_t kidx = 0;
  uint32_t ctx = 0, id = 0, n = 0;
  std::memcpy(&address, blob->Data, 8);
  std::memcpy(&kidx, blob->Data + 8, 2);
  std::memcpy(&ctx, blob->Data + 10, 4);
  std::memcpy(&id, blob->Data + 18, 4);
  std::memcpy(&n, blob->Data + 22, 4);
  EXPECT_EQ(address, g.kernel_entry);
  EXPECT_EQ(kidx, 2);
  EXPECT_EQ(ctx, 5u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(n, 71u);
  Bytes mac, salt;
  ASSERT_EQ(twin_open(first, mac, salt), ZP_OK);
  EXPECT_EQ(mac, expected);
  EXPECT_EQ(salt, Bytes(key.begin() + 32, key.end()));

  // 35 bytes are one short for this row.
  ZPAlgInstance refused;
  EXPECT_EQ(kernel_open_row(10, entry, Bytes(35, 1), refused), ZP_ERR_INTERNAL);

  // The next creation on the entry is key 2; a blob under key 1 still opens; after key 3 it no longer does.
  entry->exch_uses = kUseRenew;
  ZPAlgInstance second;
  ASSERT_EQ(kernel_open_row(8, entry, Bytes(key.begin(), key.begin() + 32), second), ZP_OK);
  std::memcpy(&id, reinterpret_cast<const ZPKernelKeyBlob*>(second.State)->Data + 18, 4);
  EXPECT_EQ(id, 2u);
  ASSERT_EQ(twin_open(second, mac, salt), ZP_OK);
  EXPECT_EQ(mac, expected);
  EXPECT_TRUE(salt.empty());
  ASSERT_EQ(twin_open(first, mac, salt), ZP_OK);
  entry->exch_uses = kUseRenew;
  ZPAlgInstance third;
  ASSERT_EQ(kernel_open_row(12, entry, Bytes(32 + 12, 7), third), ZP_OK);
  EXPECT_EQ(third.Reserved, 140u);
  EXPECT_EQ(twin_open(first, mac, salt), ZP_ERR_INTERNAL);
  ASSERT_EQ(twin_open(second, mac, salt), ZP_OK);
  // Another entry agrees its own keys from 1.
  ZPAlgInstance other;
  ASSERT_EQ(kernel_open_row(9, &g.cache[6], Bytes(32, 9), other), ZP_OK);
  std::memcpy(&id, reinterpret_cast<const ZPKernelKeyBlob*>(other.State)->Data + 18, 4);
  EXPECT_EQ(id, 1u);

  // A direct open without a cache entry takes entry 0.
  ZPAlgInstance direct;
  ASSERT_EQ(kernel_open_row(11, nullptr, key, direct), ZP_OK);
  std::memcpy(&ctx, reinterpret_cast<const ZPKernelKeyBlob*>(direct.State)->Data + 10, 4);
  EXPECT_EQ(ctx, 0u);
  ASSERT_EQ(twin_open(direct, mac, salt), ZP_OK);
  EXPECT_EQ(mac, expected);

  for (ZPAlgInstance* r : {&first, &second, &third, &other, &direct}) EXPECT_EQ(kernel_close(r), ZP_OK);
  uint32_t in_use = 9;
  EXPECT_EQ(ZP_FinitPlugin(&in_use), ZP_OK);
  EXPECT_EQ(in_use, 0u);
  EXPECT_EQ(ZP_FinitPlugin(&in_use), ZP_ERR_INTERNAL);
}

// A twin whose kernel-mode CSP is missing leaves the plug-in not started, with its cache emptied and device closed.
TEST_F(ExtprovKhost, MissingKernelCspGives26) {
  ZPPluginRecord rec{};
  const std::string twin = EXTPROV_TWIN;
  std::snprintf(rec.Path, sizeof rec.Path, "%s", (twin.substr(0, twin.find_last_of('/') + 1) + "x.so").c_str());
  ASSERT_EQ(ZP_InstallPlugin(&rec), ZP_OK) << extprov_test::read_file(out_);
  const std::string marker = std::string(systemVarDir()) + "no_kernel_csp";
  std::ofstream(marker).put('1');
  g_log.clear();
  EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_ERR_CANT_OPEN);
  bool said = false;
  for (const auto& line : g_log)
    said = said || line == "InitPlugin: VuzaroPro kernel level provider isn't installed or running.";
  EXPECT_TRUE(said);
  EXPECT_FALSE(global().started);
  EXPECT_EQ(global().cache, nullptr);
  EXPECT_EQ(global().device, kNoDevice);
  ::unlink(marker.c_str());
  EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_OK);
}

}  // namespace
