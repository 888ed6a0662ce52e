// The older generation of the kernel GOST plug-in, loaded into the test process: its configuration reply, the key
// agreement with a holder on the user build of the provider, instances opened and closed through its device, and
// its rows against the RFC 7836 HMAC example and OpenSSL's GOST engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cipherkit/gp.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <registry/registry.h>
#include <vt_test/private_root.h>
#include <wire/bytes.h>

#include "older.h"
#include "older_core.h"

#include <span>

#include <wire/hex.h>

using Bytes = std::vector<uint8_t>;
using namespace kcrypt::older;

namespace {

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string to_hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }

int g_fd = -1;

bool load_module() {
  static const bool ok = [] {
    kapi::dbg_set_file(vt_test::privateRoot() + "/kcrypt_older.log");
    void* handle = dlopen(KCRYPT_OLDER, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle, kapi::kDriverEntryName));
    static kapi::KDriverObject driver;
    if (!entry || entry(&driver, "SYSTEM\\CurrentControlSet\\Services\\kcrypt") != 0) return false;
    g_fd = kdev::connect_device(kapi::device_folder() + "/kcrypt");
    return g_fd >= 0;
  }();
  return ok;
}

struct Reply {
  bool ok = false;
  uint32_t transfer = 0;
  Bytes bytes;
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
  if (kdev::transact(g_fd, code, buf.data(), buf.size(), capacity + 8, r.bytes.data(), r.bytes.size(), &status, &n) !=
      kdev::Xfer::ok)
    return r;
  r.ok = status == kapi::STATUS_SUCCESS;
  r.transfer = uint32_t(n);
  r.bytes.resize(n);
  return r;
}

// The user-mode holder: agrees the exchange key and wraps algorithm keys in the older blob form.
struct Holder {
  GPProvHandle provider = nullptr;
  GPKeyHandle* kek = nullptr;
  Holder() {
    EXPECT_EQ(GPInit(1, 1, nullptr), GP_OK);
    EXPECT_EQ(GPOpenProvider(nullptr, &provider), GP_OK);
  }
  bool agree() {
    GPKeyHandle* pair = nullptr;
    if (GPGenKeyPair(provider, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, &pair) != GP_OK) return false;
    uint8_t be[128];
    uint32_t n = sizeof be;
    EXPECT_EQ(GPGetKeyParam(pair, KP_public, be, &n), GP_OK);
    Bytes block;
    wire::Writer(block).u32le(0);
    wire::Writer(block).u32le(7);
    wire::Writer(block).u32le(kStateLength);
    Bytes state(kStateLength);
    EXPECT_EQ(GPGenRandom(provider, kStateLength, state.data()), GP_OK);
    block.insert(block.end(), state.begin(), state.end());
    // The bare point, each coordinate least significant byte first.
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < n / 2; ++i) block.push_back(be[c * n / 2 + n / 2 - 1 - i]);
    const Reply r = ask(kcrypt::kIoctlLoadPlugin, block, 128);
    bool ok = r.ok && wire::load_le32(r.bytes.data()) == 64;
    if (ok) {
      if (kek) GPDestroyKey(kek);
      kek = nullptr;
      ok = GPDeriveDHSharedKey(pair, GP_DH_HASH_XY, r.bytes.data() + 4, 64, nullptr, 0, &kek) == GP_OK;
    }
    GPDestroyKey(pair);
    return ok;
  }
  Bytes blob(const Bytes& raw) {
    GPHashHandle h = nullptr;
    GPKeyHandle* key = nullptr;
    EXPECT_EQ(GPCreateHash(provider, GP_HASH_STREEBOG256, nullptr, &h), GP_OK);
    EXPECT_EQ(GPSetHash(h, raw.data(), 32), GP_OK);
    EXPECT_EQ(GPDeriveKey(provider, GP_CIPHER_GOST28147, h, &key), GP_OK);
    GPDestroyHash(h);
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t wrapped[64];
    uint32_t n = sizeof wrapped;
    EXPECT_EQ(GPWrapKey(kek, key, ukm, 8, wrapped, &n), GP_OK);
    GPDestroyKey(key);
    Bytes b;
    wire::Writer(b).u32le(kBlobMagic);
    wire::Writer(b).u32le(n);
    b.insert(b.end(), wrapped, wrapped + n);
    b.resize(kBlobLength, 0);
    return b;
  }
};

Holder& holder() {
  static Holder* h = new Holder;
  return *h;
}

Bytes open_request(uint16_t index, const Bytes& blob, uint32_t length_field) {
  Bytes r(2);
  std::memcpy(r.data(), &index, 2);
  r.push_back(0);
  r.push_back(0);
  wire::Writer(r).u32le(length_field);
  r.insert(r.end(), blob.begin(), blob.end());
  return r;
}

OlderInstance* open_row(uint16_t index, const Bytes& raw) {
  const Reply r = ask(kIoctlAlgOpen, open_request(index, holder().blob(raw), kBlobLength), 14);
  if (!r.ok || r.transfer != 18 || wire::load_le32(r.bytes.data() + 4) != 1) return nullptr;
  uint64_t address;
  std::memcpy(&address, r.bytes.data() + 10, 8);
  return reinterpret_cast<OlderInstance*>(static_cast<uintptr_t>(address));
}

bool close_row(OlderInstance* inst) {
  Bytes in(8);
  const uint64_t address = reinterpret_cast<uintptr_t>(inst);
  std::memcpy(in.data(), &address, 8);
  const Reply r = ask(kIoctlAlgClose, in, 4);
  return r.ok && wire::load_le32(r.bytes.data() + 4) == 1;
}

std::string openssl_hmac94(const Bytes& key, const Bytes& data) {
  const std::string in = vt_test::privateRoot() + "/hmac94.in";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  const std::string cmd = "openssl dgst -engine gost -md_gost94 -mac hmac -macopt hexkey:" + to_hex(key.data(), 32) +
                          " " + in + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  pclose(p);
  const auto eq = out.rfind("= ");
  if (eq == std::string::npos) return "";
  std::string h = out.substr(eq + 2);
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

class KcryptOlder : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(load_module());
    ASSERT_TRUE(ask(kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 0).ok);
    ASSERT_TRUE(holder().agree());
  }
};

TEST_F(KcryptOlder, ConfigurationRepliesHaveTheOlderSizes) {
  struct Case {
    uint32_t with, capacity;
    bool ok;
    uint32_t transfer;
  } cases[] = {{1, 1396, true, 1404}, {1, 1395, false, 0}, {0, 536, true, 544}, {0, 535, false, 0}};
  for (const Case& c : cases) {
    Bytes in;
    wire::Writer(in).u32le(c.with);
    const Reply r = ask(kcrypt::kIoctlGetPluginConf, in, c.capacity);
    EXPECT_EQ(r.ok, c.ok) << c.capacity;
    if (!r.ok) continue;
    EXPECT_EQ(r.transfer, c.transfer);
    EXPECT_EQ(wire::load_le32(r.bytes.data()), c.transfer - 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.bytes.data() + 8), "kcrypt_kernel");
    if (c.with) {
      OlderRecord rec;
      std::memcpy(&rec, r.bytes.data() + 8 + 536 + 172 * 4, sizeof rec);
      EXPECT_EQ(rec.Id, 306u);
      EXPECT_STREQ(rec.Name, "ORMEK+ CSP GOST R 34.11-2012 (256) HMAC128");
      EXPECT_EQ(rec.Flags, uint32_t(ZP_ALG_KERNEL | ZP_ALG_ACTIVE));
    }
  }
}

TEST_F(KcryptOlder, HmacRowsAgreeWithRfc7836AndOpenSsl) {
  // RFC 7836, HMAC_GOSTR3411_2012_256.
  OlderInstance* hmac = open_row(4, hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  ASSERT_NE(hmac, nullptr);
  const auto fn = reinterpret_cast<OlderMacFn>(static_cast<uintptr_t>(hmac->Ops[3]));
  const Bytes data = hex("0126bdb87800af214341456563780100");
  uint8_t out[32];
  uint32_t n = 32;
  ASSERT_EQ(fn(hmac, data.data(), uint32_t(data.size()), out, &n, nullptr), ZP_OK);
  EXPECT_EQ(to_hex(out, 32), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  EXPECT_EQ(fn(hmac, data.data(), uint32_t(data.size()), nullptr, &n, out), ZP_OK);
  out[5] ^= 1;
  EXPECT_EQ(fn(hmac, data.data(), uint32_t(data.size()), nullptr, &n, out), ZP_ERR_NOT_EQUAL);
  EXPECT_TRUE(close_row(hmac));

  const Bytes key = hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
  const std::string want = openssl_hmac94(key, data);
  if (want.size() != 64) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
  OlderInstance* hmac94 = open_row(3, key);
  ASSERT_NE(hmac94, nullptr);
  n = 32;
  ASSERT_EQ(reinterpret_cast<OlderMacFn>(static_cast<uintptr_t>(hmac94->Ops[3]))(
                hmac94, data.data(), uint32_t(data.size()), out, &n, nullptr),
            ZP_OK);
  EXPECT_EQ(to_hex(out, 32), want);
  EXPECT_TRUE(close_row(hmac94));
}

TEST_F(KcryptOlder, OpensAndClosesThroughTheDevice) {
  const Bytes key(32, 0x42);
  // Index 5, a blob of 175 bytes, a blob under another key: refused.
  EXPECT_FALSE(ask(kIoctlAlgOpen, open_request(5, holder().blob(key), kBlobLength), 14).ok);
  Bytes short_blob = holder().blob(key);
  short_blob.pop_back();
  EXPECT_FALSE(ask(kIoctlAlgOpen, open_request(0, short_blob, 175), 14).ok);
  Bytes bad = holder().blob(key);
  bad[20] ^= 1;
  EXPECT_FALSE(ask(kIoctlAlgOpen, open_request(0, bad, kBlobLength), 14).ok);

  OlderInstance* imit = open_row(0, key);
  ASSERT_NE(imit, nullptr);
  Reply r = ask(kcrypt::kIoctlRemovePlugin, Bytes{}, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(wire::load_le32(r.bytes.data() + 4), 1u);
  // A 7-byte close and an address that was never handed out are refused.
  EXPECT_FALSE(ask(kIoctlAlgClose, Bytes(7, 0), 4).ok);
  Bytes unknown(8);
  const uint64_t other = reinterpret_cast<uintptr_t>(imit) + 8;
  std::memcpy(unknown.data(), &other, 8);
  EXPECT_FALSE(ask(kIoctlAlgClose, unknown, 4).ok);
  EXPECT_TRUE(close_row(imit));
  EXPECT_FALSE(close_row(imit));
  r = ask(kcrypt::kIoctlRemovePlugin, Bytes{}, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(wire::load_le32(r.bytes.data() + 4), 0u);
  EXPECT_TRUE(ask(kIoctlTest, Bytes{}, 0).ok);
  EXPECT_TRUE(ask(kIoctlAlgPutKey, Bytes(3, 0), 0).ok);
}

TEST_F(KcryptOlder, FastImitAndImitRows) {
  const Bytes key(32, 0x17);
  OlderInstance* fast = open_row(1, key);
  OlderInstance* imit = open_row(0, key);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(imit, nullptr);
  const auto fast_fn = reinterpret_cast<OlderMacFn>(static_cast<uintptr_t>(fast->Ops[3]));
  const auto imit_fn = reinterpret_cast<OlderMacFn>(static_cast<uintptr_t>(imit->Ops[3]));
  const Bytes data(40, 0x33);
  uint8_t a[8], b[8];
  uint32_t n = 8;
  EXPECT_EQ(fast_fn(fast, data.data(), 40, a, &n, nullptr), ZP_ERR_BUFFER_TOO_SMALL);
  n = 4;
  EXPECT_EQ(fast_fn(fast, data.data(), 8, a, &n, nullptr), ZP_ERR_INTERNAL);
  ASSERT_EQ(fast_fn(fast, data.data(), 40, a, &n, nullptr), ZP_OK);
  ASSERT_EQ(imit_fn(imit, data.data(), 40, b, &n, nullptr), ZP_OK);
  // The two forms compute the same MAC.
  EXPECT_EQ(to_hex(a, 4), to_hex(b, 4));
  EXPECT_EQ(fast_fn(fast, data.data(), 40, nullptr, &n, b), ZP_OK);
  b[0] ^= 1;
  EXPECT_EQ(fast_fn(fast, data.data(), 40, nullptr, &n, b), ZP_ERR_NOT_EQUAL);
  EXPECT_EQ(imit_fn(imit, data.data(), 40, nullptr, &n, b), ZP_ERR_NOT_EQUAL);
  EXPECT_TRUE(close_row(fast));
  EXPECT_TRUE(close_row(imit));
}

TEST_F(KcryptOlder, CounterModeKeyNumbersAndTheReceiversTwoSlots) {
  const Bytes key(32, 0x29);
  OlderInstance* sender = open_row(2, key);
  OlderInstance* receiver = open_row(2, key);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);
  const auto enc = reinterpret_cast<OlderCtrFn>(static_cast<uintptr_t>(sender->Ops[3]));
  const auto dec = reinterpret_cast<OlderCtrFn>(static_cast<uintptr_t>(receiver->Ops[4]));
  std::vector<std::pair<Bytes, Bytes>> kept;  // packets 1, 4096, 4097, 8193
  for (uint32_t i = 1; i <= 8193; ++i) {
    Bytes data(48, uint8_t(i)), iv(12);
    ASSERT_EQ(enc(sender, nullptr, 48, data.data(), nullptr, iv.data()), ZP_OK);
    if (i == 1 || i == 4096 || i == 4097 || i == 8193) kept.emplace_back(iv, data);
  }
  EXPECT_EQ(to_hex(kept[0].first.data(), 12), "000000000000000000000000");
  EXPECT_EQ(to_hex(kept[1].first.data(), 12), "000000000000000000000fff");
  EXPECT_EQ(to_hex(kept[2].first.data(), 12), "000000010000000000000000");
  EXPECT_EQ(to_hex(kept[3].first.data(), 12), "000000020000000000000000");
  const uint8_t fills[4] = {1, uint8_t(4096), uint8_t(4097), uint8_t(8193)};
  // Key numbers 0, 1, 2, then a late packet of 0: two slots, the older one diversified again.
  for (int k : {0, 2, 3, 1, 0}) {
    Bytes data = kept[size_t(k)].second, iv = kept[size_t(k)].first;
    ASSERT_EQ(dec(receiver, nullptr, 48, data.data(), nullptr, iv.data()), ZP_OK);
    EXPECT_EQ(data, Bytes(48, fills[k])) << k;
  }
  EXPECT_TRUE(close_row(sender));
  EXPECT_TRUE(close_row(receiver));
}

TEST_F(KcryptOlder, MaxHandlesIsReadAtEveryStartAndCapped) {
  const std::string log = vt_test::privateRoot() + "/kcrypt_older.log";
  auto set = [](uint32_t type, uint64_t value) {
    std::filesystem::create_directories(std::filesystem::path(registry::defaultPath()).parent_path());
    ASSERT_TRUE(registry::Store::update(
        registry::defaultPath(),
        [&](registry::Store& s) {
          registry::Value v;
          v.name = "MaxHandles";
          v.type = type;
          v.data.assign(reinterpret_cast<const char*>(&value), type == registry::REG_QWORD ? 8 : 4);
          s.setValue("SYSTEM\\CurrentControlSet\\Services\\kcrypt\\Parameters", v);
          return true;
        },
        nullptr));
  };
  struct Case {
    uint32_t type;
    uint64_t value;
    const char* line;
  } cases[] = {{registry::REG_DWORD, 4096, "InitPlugin kcrypt_kernel: MaxHandles=4096\n"},
               {registry::REG_QWORD, 0x2000000, "MaxHandles - erroneous value, max value will be used: 16777216\n"},
               {registry::REG_QWORD, 0x2000000, "InitPlugin kcrypt_kernel: MaxHandles=16777216\n"}};
  for (const Case& c : cases) {
    set(c.type, c.value);
    ASSERT_TRUE(ask(kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 0).ok);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
  }
}

}  // namespace
