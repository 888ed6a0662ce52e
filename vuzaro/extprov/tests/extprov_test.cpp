// The user plug-in over the CSP layer: start-up and its refusals, the exports, the key hierarchy across two
// processes, seeding, and the user-level rows (HMAC against RFC 7836, the PRF form, the cipher with an HMAC instance,
// key agreement, MGM with its key tree against an independent implementation of the tree).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

#include "internal.h"
#include <span>

#include <wire/hex.h>

using namespace extprov;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& t) {
  Bytes out;
  for (size_t i = 0; i + 1 < t.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
  return out;
}
std::string hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

void set_setting(const char* name, uint32_t value) {
  std::filesystem::create_directories(systemEtcDir());
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(std::string(regKeyAgentParams()) + "\\ExtCsp",
                   registry::Value{name, registry::REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4)});
        return true;
      },
      &error))
      << error;
}

void clear_settings() {
  std::string error;
  registry::Store::update(
      registry::defaultPath(),
      [](registry::Store& s) { return s.deleteKey(std::string(regKeyAgentParams()) + "\\ExtCsp"); }, &error);
}

std::vector<std::string> g_log;
void sink(const char*, int32_t, int32_t, const char* text) { g_log.push_back(text); }
bool logged(const std::string& text) {
  for (const auto& line : g_log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The plug-in started on the CSP side only (no kernel twin in these tests), with a crypt key.
void start_user_side(const char* crypt_key = "cluster key of the tests") {
  Global& g = global();
  if (g.started) return;
  log_bind(&sink, 3);
  ASSERT_EQ(start_csp(), ZP_OK);
  g.started = true;
  ASSERT_EQ(ZP_SetPlgCryptKey(crypt_key, static_cast<uint32_t>(std::strlen(crypt_key))), ZP_OK);
}

void stop_user_side() {
  Global& g = global();
  stop_all();
  g.started = false;
}

// A fresh instance of row `row` opened with the key arguments.
struct Instance {
  ZPAlgInstance r{};
  int32_t status = 0;
  Instance(uint32_t row, ZPKeyDescriptor key, uint32_t flags = 0) {
    r = global().records[row];
    void* provider = nullptr;
    EXPECT_EQ(ZP_GetProvider(&provider), ZP_OK);
    ZPKeyDescriptor keys[3] = {key, {}, {}};
    status = reinterpret_cast<ZPUserOpen>(r.Ops.Open)(provider, &r, keys, flags);
  }
  ~Instance() {
    if (r.State) reinterpret_cast<ZPUserClose>(r.Ops.Close)(&r);
  }
  int32_t forward(void* a1, uint32_t a2, void* a3, void* a4, void* a5) {
    return reinterpret_cast<ZPUserTransform>(r.Ops.Forward)(&r, a1, a2, a3, a4, a5);
  }
  int32_t backward(void* a1, uint32_t a2, void* a3, void* a4, void* a5) {
    return reinterpret_cast<ZPUserTransform>(r.Ops.Backward)(&r, a1, a2, a3, a4, a5);
  }
  int32_t param(uint32_t p, void* out, uint32_t* length) {
    return reinterpret_cast<ZPUserParam>(r.Ops.Param)(&r, p, out, length);
  }
};

ZPKeyDescriptor data_key(const Bytes& bytes) {
  ZPKeyDescriptor d{};
  d.Type = ZPA_DATA;
  d.Value = reinterpret_cast<uint64_t>(bytes.data());
  d.Length = static_cast<uint16_t>(bytes.size());
  return d;
}

ZPKeyDescriptor blob_key(const Bytes& bytes) {
  ZPKeyDescriptor d = data_key(bytes);
  d.Type = ZPA_BLOB;
  return d;
}

TEST(ExtprovStart, RefusalsOfStartUp) {
  stop_user_side();
  clear_settings();
  g_log.clear();
  // No kernel twin: the device cannot be opened, and nothing stays behind.
  EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_ERR_CANT_OPEN_DRIVER);
  EXPECT_TRUE(logged("InitPlugin: can't open driver extprov. Status=14"));
  EXPECT_EQ(global().cache, nullptr);
  ZPPluginHeader h;
  uint32_t count = 0;
  EXPECT_EQ(ZP_GetPluginConf(&h, nullptr, &count), ZP_ERR_INTERNAL);
  // No provider.
  set_setting("Providers", 0);
  g_log.clear();
  EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_ERR_INTERNAL);
  EXPECT_TRUE(logged("InitPlugin: There are no providers supported by plugin in the system"));
  // CSP versions the plug-in does not know.
  set_setting("Providers", 7);
  for (uint32_t version : {3u, 6u}) {
    set_setting("MajorVersion", version);
    EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_ERR_CANT_INIT) << version;
    EXPECT_EQ(global().cache, nullptr);
  }
  // Only the 2001 provider, version 4: it is selected, and the standard agreement rows stay inactive.
  set_setting("Providers", 1);
  set_setting("MajorVersion", 4);
  ASSERT_EQ(start_csp(), ZP_OK);
  EXPECT_EQ(global().provider, 0);
  EXPECT_EQ(global().records[1].Alg.Flags & ZP_ALG_ACTIVE, 0u);
  EXPECT_NE(global().records[0].Alg.Flags & ZP_ALG_ACTIVE, 0u);
  EXPECT_EQ(global().records[6].Alg.Flags & ZP_ALG_ACTIVE, 0u);  // no Magma before version 5
  cache_destroy();
  clear_settings();
}

TEST(ExtprovStart, ConfigurationAndProviders) {
  start_user_side();
  ZPPluginHeader h;
  uint32_t count = 0;
  ASSERT_EQ(ZP_GetPluginConf(&h, nullptr, &count), ZP_OK);
  EXPECT_EQ(count, 14u);
  EXPECT_STREQ(h.Name, "extprov");
  EXPECT_EQ(std::string(h.Date, 8), "20190716");
  EXPECT_STREQ(h.Company, "ORMEK+");
  EXPECT_EQ(h.AlgCount, 14u);
  std::vector<ZPAlgInstance> records(14);
  count = 13;
  EXPECT_EQ(ZP_GetPluginConf(&h, records.data(), &count), ZP_ERR_BUFFER_TOO_SMALL);
  for (auto& r : records) r.State = 0x5555;
  count = 14;
  ASSERT_EQ(ZP_GetPluginConf(&h, records.data(), &count), ZP_OK);
  for (uint32_t i = 0; i < 14; ++i) {
    EXPECT_NE(records[i].Alg.Flags & ZP_ALG_ACTIVE, 0u) << records[i].Alg.Name;
    EXPECT_EQ(records[i].Ops.Owner, reinterpret_cast<uint64_t>(&global().block));
    EXPECT_EQ(records[i].State, 0x5555u);  // the rest of a destination record is the caller's
  }
  EXPECT_EQ(records[7].Alg.ExtraKeyLength, 12u);
  EXPECT_STREQ(records[13].Alg.Name, "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGMAC");
  // Round robin over the 64 entries; a fresh counter hands out entry 1 first and entry 0 on the 64th call.
  global().round_robin = 0;
  void* p = nullptr;
  ASSERT_EQ(ZP_GetProvider(&p), ZP_OK);
  EXPECT_EQ(p, &global().cache[1]);
  for (int i = 0; i < 62; ++i) ZP_GetProvider(&p);
  ASSERT_EQ(ZP_GetProvider(&p), ZP_OK);
  EXPECT_EQ(p, &global().cache[0]);
  EXPECT_EQ(ZP_ReturnProvider(p), ZP_OK);
  uint32_t open = 7;
  EXPECT_EQ(ZP_GetOpenedAlgsCnt(&open), ZP_OK);
  EXPECT_EQ(open, 0u);
  // User-level instances in use keep the plug-in started.
  std::atomic_ref<uint32_t>(global().block.open_count).store(2);
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_FinitPlugin(&in_use), ZP_ERR_CANT_DELETE);
  EXPECT_EQ(in_use, 2u);
  EXPECT_TRUE(global().started);
  std::atomic_ref<uint32_t>(global().block.open_count).store(0);
  // Started: a second start and an installation are refused.
  EXPECT_EQ(ZP_InitPlugin(0, &sink, 3), ZP_ERR_ALREADY_EXISTS);
  ZPPluginRecord rec{};
  EXPECT_EQ(ZP_InstallPlugin(&rec), ZP_ERR_ALREADY_EXISTS);
}

TEST(ExtprovStart, Seeding) {
  start_user_side();
  uint8_t seed[64] = {1, 2, 3};
  EXPECT_EQ(ZP_InitPluginRNG(seed, 31), ZP_ERR_BAD_PARAMETERS);
  EXPECT_EQ(ZP_InitPluginRNG(seed, 0), ZP_ERR_BAD_PARAMETERS);
  EXPECT_EQ(ZP_InitPluginRNG(nullptr, 32), ZP_ERR_BAD_PARAMETERS);
  uint8_t refused[115] = {};
  EXPECT_EQ(seed_blob(seed, 31, refused), ZP_ERR_BAD_PARAMETERS);
  g_log.clear();
  EXPECT_EQ(ZP_InitPluginRNG(seed, 32), ZP_OK);
  EXPECT_TRUE(logged("InitPluginRNG: CPSetProvParam(PP_RANDOM) success"));
  EXPECT_EQ(ZP_CheckPluginRNG(), ZP_OK);
  // The blob of a 32-byte seed unwraps to it in an independent RFC 4357 section 6.1 with the layer's key.
  const std::string python = vt_test::python();
  if (python.empty()) GTEST_SKIP() << "no python3: the independent unwrap did not run";
  uint8_t blob[115], transport[32], ukm[8];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0x5A ^ i);
  ASSERT_EQ(seed_blob(seed, 32, blob), ZP_OK);
  extcsp_seed_transport(transport, ukm);
  EXPECT_EQ(hex(blob + 16, 8), hex(ukm, 8));
  // The unwrap's output, or its failure when the IMIT does not match.
  auto unwrap = [&](const uint8_t* b) {
    const std::string command = python + " " + EXTPROV_SEED_UNWRAP + " " + hex(transport, 32) + " " + hex(b, 115);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string("popen failed");
    char line[128] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    const int st = pclose(pipe);
    return st != 0 ? std::string("exit ") + std::to_string(st) : got ? std::string(line) : std::string("no output");
  };
  EXPECT_EQ(unwrap(blob), hex(seed, 32) + "\n");
  // The IMIT covers the wrapped seed and is keyed by the UKM: a changed byte in either, or in the IMIT, is caught.
  for (size_t at : {size_t(16), size_t(23), size_t(24), size_t(40), size_t(55), size_t(56), size_t(59)}) {
    uint8_t changed[115];
    std::memcpy(changed, blob, sizeof changed);
    changed[at] ^= 0x01;
    EXPECT_EQ(unwrap(changed).rfind("exit ", 0), 0u) << at;
  }
  // A longer seed: the blob carries its first 32 bytes.
  for (int i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(0xC3 + 7 * i);
  ASSERT_EQ(seed_blob(seed, 64, blob), ZP_OK);
  EXPECT_EQ(unwrap(blob), hex(seed, 32) + "\n");
}

// RFC 7836 section 7.1 through the HMAC rows; the verifying form and its failure answers.
TEST(ExtprovUserAlgs, HmacRowsGiveRfc7836) {
  start_user_side();
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes data = unhex("0126bdb87800af214341456563780100");
  const struct {
    uint32_t row;
    const char* expected;
  } rows[] = {{4, "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"},
              {5,
               "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3a"
               "fe93b2814f79f5000ffc0366c251e6"}};
  for (const auto& row : rows) {
    Instance mac(row.row, data_key(key));
    ASSERT_EQ(mac.status, ZP_OK);
    const uint32_t size = row.row == 4 ? 32 : 64;
    Bytes out(size);
    uint32_t want = size;
    ASSERT_EQ(mac.forward(data.data(), 7, nullptr, nullptr, nullptr), ZP_OK);
    ASSERT_EQ(mac.forward(data.data() + 7, data.size() - 7, out.data(), &want, nullptr), ZP_OK);
    EXPECT_EQ(hex(out), row.expected);
    // A shorter output takes the first bytes; a longer one is refused.
    want = 12;
    Bytes part(12);
    ASSERT_EQ(mac.forward(data.data(), data.size(), part.data(), &want, nullptr), ZP_OK);
    EXPECT_EQ(hex(part), std::string(row.expected).substr(0, 24));
    want = size + 1;
    Bytes big(size + 1);
    EXPECT_EQ(mac.forward(data.data(), data.size(), big.data(), &want, nullptr), ZP_ERR_BAD_PARAMETERS);
    mac.forward(nullptr, 0, part.data(), &(want = 4), nullptr);
    // Verification: a match is 1, a mismatch 15 every time (the row has no failure limit).
    want = size;
    EXPECT_EQ(mac.forward(data.data(), data.size(), nullptr, &want, out.data()), ZP_OK);
    out[0] ^= 1;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(mac.forward(data.data(), data.size(), nullptr, &want, out.data()), ZP_ERR_NOT_EQUAL);
    want = size + 1;
    EXPECT_EQ(mac.forward(data.data(), data.size(), nullptr, &want, big.data()), ZP_ERR_BAD_PARAMETERS);
  }
}

// The PRF form gives a key handle that encrypts and decrypts.
TEST(ExtprovUserAlgs, PrfGivesAWorkingKey) {
  start_user_side();
  const Bytes key(32, 0x42);
  Instance mac(4, data_key(key));
  ASSERT_EQ(mac.status, ZP_OK);
  Bytes seed = {1, 2, 3, 4};
  ZPKeyDescriptor out{};
  ASSERT_EQ(mac.forward(seed.data(), seed.size(), &out, nullptr, nullptr), ZP_OK);
  ASSERT_EQ(out.Type, ZPA_HCRYPTKEY);
  EXPECT_EQ(out.Length, 32);
  EXPECT_EQ(out.Unused2[0], 8);
  const HCRYPTKEY k = static_cast<HCRYPTKEY>(out.Value);
  const DWORD mode = CRYPT_MODE_CNT;
  ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
  const uint8_t iv[8] = {9};
  ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
  Bytes text(100, 0x61), plain = text;
  DWORD n = 100;
  ASSERT_TRUE(CryptEncrypt(k, 0, 1, 0, text.data(), &n, 100));
  EXPECT_NE(text, plain);
  ASSERT_TRUE(CryptDecrypt(k, 0, 1, 0, text.data(), &n));
  EXPECT_EQ(text, plain);
  // The PRF output is the HMAC value: the same key as the bytes of the HMAC.
  Bytes value(32);
  uint32_t want = 32;
  ASSERT_EQ(mac.forward(seed.data(), seed.size(), value.data(), &want, nullptr), ZP_OK);
  Instance again(4, data_key(value));
  Instance through(4, ZPKeyDescriptor{ZPA_HCRYPTKEY, {}, out.Value, 32, {}});
  ASSERT_EQ(again.status, ZP_OK);
  ASSERT_EQ(through.status, ZP_OK);
  Bytes a(32), b(32);
  ASSERT_EQ(again.forward(seed.data(), seed.size(), a.data(), &want, nullptr), ZP_OK);
  ASSERT_EQ(through.forward(seed.data(), seed.size(), b.data(), &want, nullptr), ZP_OK);
  EXPECT_EQ(a, b);
}

// The cipher row with an HMAC instance: IVs 0, 1, 2 on the wire, round trips, and 15 for a forged MAC.
TEST(ExtprovUserAlgs, CipherWithHmacRoundTrips) {
  start_user_side();
  const Bytes ckey(32, 0x11), mkey(32, 0x22);
  Instance send(3, data_key(ckey)), recv(3, data_key(ckey));
  Instance smac(4, data_key(mkey)), rmac(4, data_key(mkey));
  ASSERT_EQ(send.status, ZP_OK);
  ASSERT_EQ(recv.status, ZP_OK);
  ASSERT_EQ(smac.status, ZP_OK);
  for (uint64_t n = 0; n < 3; ++n) {
    // Header of 4 bytes, the IV, 40 bytes of text.
    Bytes msg(4 + 8 + 40), icv(12);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
    const Bytes plain = msg;
    ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                        {reinterpret_cast<uint64_t>(icv.data()), 12, 0}};
    uint32_t control = 12u << 16 | 3u << 8 | 5;
    ASSERT_EQ(send.forward(list, 2, &smac.r, &control, nullptr), ZP_OK);
    EXPECT_EQ(hex(msg.data() + 4, 8), hex(Bytes{0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}));
    EXPECT_NE(Bytes(msg.begin() + 12, msg.end()), Bytes(plain.begin() + 12, plain.end()));
    if (n == 2) {
      msg[20] ^= 1;
      EXPECT_EQ(recv.backward(list, 2, &rmac.r, &control, nullptr), ZP_ERR_NOT_EQUAL);
      msg[20] ^= 1;
    }
    ASSERT_EQ(recv.backward(list, 2, &rmac.r, &control, nullptr), ZP_OK);
    EXPECT_EQ(Bytes(msg.begin() + 12, msg.end()), Bytes(plain.begin() + 12, plain.end()));
  }
  // Without a MAC instance: the text less the trailing bytes, under the same keystream rules.
  Bytes msg(8 + 20, 0x33);
  ZPBuffer list[1] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0}};
  uint32_t control = 8u << 16 | 2u << 12;
  ASSERT_EQ(send.forward(list, 1, nullptr, &control, nullptr), ZP_OK);
  EXPECT_EQ(msg[7], 3);
  EXPECT_EQ(msg[26], 0x33);
  EXPECT_EQ(msg[27], 0x33);
  ASSERT_EQ(recv.backward(list, 1, nullptr, &control, nullptr), ZP_OK);
  Bytes expected(28, 0x33);
  std::memcpy(expected.data(), msg.data(), 8);
  EXPECT_EQ(msg, expected);
  // An offset shorter than the IV, or past the message.
  control = 4u << 16;
  EXPECT_EQ(send.forward(list, 1, nullptr, &control, nullptr), ZP_ERR_BAD_PARAMETERS);
  control = 40u << 16;
  EXPECT_EQ(send.forward(list, 1, nullptr, &control, nullptr), ZP_ERR_BAD_PARAMETERS);
}

// Two instances of each key-agreement row agree on a key that works both ways.
TEST(ExtprovUserAlgs, KeyAgreementRows) {
  start_user_side();
  for (uint32_t row : {0u, 1u, 2u}) {
    SCOPED_TRACE(row);
    Instance a(row, ZPKeyDescriptor{}), b(row, ZPKeyDescriptor{});
    ASSERT_EQ(a.status, ZP_OK);
    ASSERT_EQ(a.forward(nullptr, 0, nullptr, nullptr, nullptr), ZP_OK);
    ASSERT_EQ(b.forward(nullptr, 0, nullptr, nullptr, nullptr), ZP_OK);
    EXPECT_EQ(a.forward(nullptr, 0, nullptr, nullptr, nullptr), ZP_ERR_INTERNAL);  // an own key exists
    Bytes pa(256), pb(256);
    uint32_t la = 256, lb = 256;
    ASSERT_EQ(a.forward(nullptr, 0, pa.data(), &la, nullptr), ZP_OK);
    ASSERT_EQ(b.forward(nullptr, 0, pb.data(), &lb, nullptr), ZP_OK);
    if (row != 0) {
      EXPECT_EQ(la, row == 1 ? 64u : 128u);  // the bare public value
      uint32_t small = la - 1;
      EXPECT_EQ(a.forward(nullptr, 0, pa.data(), &small, nullptr), ZP_ERR_BUFFER_TOO_SMALL);
    }
    ZPKeyDescriptor ka{}, kb{};
    ASSERT_EQ(a.forward(pb.data(), lb, &ka, nullptr, nullptr), ZP_OK);
    ASSERT_EQ(b.forward(pa.data(), la, &kb, nullptr, nullptr), ZP_OK);
    EXPECT_EQ(ka.Type, ZPA_HCRYPTKEY);
    EXPECT_EQ(ka.Length, kb.Length);
    // The agreed keys are one key: HMAC instances keyed by them agree.
    Instance ma(5, ka), mb(5, kb);
    ASSERT_EQ(ma.status, ZP_OK);
    Bytes msg = {5, 6, 7}, va(64), vb(64);
    uint32_t want = 64;
    ASSERT_EQ(ma.forward(msg.data(), 3, va.data(), &want, nullptr), ZP_OK);
    ASSERT_EQ(mb.forward(msg.data(), 3, vb.data(), &want, nullptr), ZP_OK);
    EXPECT_EQ(va, vb);
    // Random bytes through the row.
    Bytes r(16);
    uint32_t rl = 16;
    EXPECT_EQ(a.forward(nullptr, 0, nullptr, &rl, r.data()), ZP_OK);
    ZPKeyDescriptor gone{ZPA_HCRYPTKEY, {}, 0, 0, {}};
    HCRYPTKEY extra = 0;
    ASSERT_TRUE(CryptGenKey(global().cache[0].prov, CALG_G28147, 0, &extra));
    gone.Value = extra;
    EXPECT_EQ(a.backward(&gone, 0, nullptr, nullptr, nullptr), ZP_OK);
    EXPECT_EQ(gone.Value, 0u);
    EXPECT_FALSE(CryptDestroyKey(extra));
  }
}

// The message key of a position from the independent tree (keytree.py over the OpenSSL GOST engine's Streebog).
std::string independent_leaf(const Bytes& root, const uint8_t iv[8]) {
  const std::string python = vt_test::python();
  if (python.empty()) return "";
  const std::string command =
      "printf '%s %s\\n' " + hex(root) + " " + hex(iv, 8) + " | " + python + " " + EXTPROV_KEYTREE + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  const bool got = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string s = got ? line : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(ExtprovMgm, RoundTripsPositionsAndIndependentTree) {
  start_user_side();
  for (uint32_t row : {6u, 7u}) {
    SCOPED_TRACE(row);
    const uint32_t salt = row == 6 ? 4 : 12, block = row == 6 ? 8 : 16, icv_len = row == 6 ? 8 : 12;
    Bytes key(32 + salt);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
    // 35 (or 43) bytes are refused: the key is 32 bytes and the salt.
    Bytes short_key(key.begin(), key.end() - 1);
    Instance refused(row, data_key(short_key));
    EXPECT_EQ(refused.status, ZP_ERR_INTERNAL);
    Instance send(row, data_key(key)), recv(row, data_key(key));
    ASSERT_EQ(send.status, ZP_OK);
    ASSERT_EQ(recv.status, ZP_OK);
    for (uint32_t n = 0; n < 3; ++n) {
      Bytes msg(16 + 8 + 45), icv(icv_len);
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 3);
      const Bytes plain = msg;
      ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                          {reinterpret_cast<uint64_t>(icv.data()), icv_len, 0}};
      uint32_t control = 24u << 16 | (icv_len / 4) << 8;
      ASSERT_EQ(send.forward(list, 2, nullptr, &control, nullptr), ZP_OK);
      const uint8_t* iv = msg.data() + 16;
      EXPECT_EQ(hex(iv, 8), hex(Bytes{0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}));
      if (n == 0) {
        // The leaf of (0, 0, 0) from the independent tree, used with MGM directly, gives the same packet.
        const std::string leaf = independent_leaf(Bytes(key.begin(), key.begin() + 32), iv);
        if (leaf.empty()) std::cerr << "no python3 or OpenSSL GOST engine: the independent key tree did not run\n";
        if (!leaf.empty()) {
          HCRYPTPROV p = global().cache[0].prov;
          HCRYPTHASH h = 0;
          HCRYPTKEY k = 0;
          ASSERT_TRUE(CryptCreateHash(p, CALG_GR3411_2012_256, 0, 0, &h));
          ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, unhex(leaf).data(), 0));
          ASSERT_TRUE(CryptDeriveKey(p, row == 6 ? CALG_GR3412_2015_M : CALG_GR3412_2015_K, h, 0, &k));
          CryptDestroyHash(h);
          const DWORD mode = CRYPT_MODE_MGM;
          ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
          Bytes again = plain, tag(icv_len), nonce(block, 0);
          std::memcpy(again.data() + 16, iv, 8);
          std::memcpy(nonce.data() + 1, iv + 5, 3);
          std::memcpy(nonce.data() + 4, key.data() + 32, salt);
          CSP_BUFFER l[4] = {{16, 0, reinterpret_cast<uintptr_t>(again.data())},
                             {block, 0, reinterpret_cast<uintptr_t>(nonce.data())},
                             {45, 0, reinterpret_cast<uintptr_t>(again.data() + 24)},
                             {icv_len, 0, reinterpret_cast<uintptr_t>(tag.data())}};
          DWORD total = 0;
          ASSERT_TRUE(CryptEncrypt(k, 0, 1, CRYPT_BUFFER_LIST_AUTH | 16u << 24, reinterpret_cast<BYTE*>(l), &total, 4));
          EXPECT_EQ(again, msg);
          EXPECT_EQ(tag, icv);
          CryptDestroyKey(k);
        }
      }
      if (n == 1) {
        icv[0] ^= 1;
        EXPECT_EQ(recv.backward(list, 2, nullptr, &control, nullptr), ZP_ERR_NOT_EQUAL);
        icv[0] ^= 1;
      }
      ASSERT_EQ(recv.backward(list, 2, nullptr, &control, nullptr), ZP_OK);
      EXPECT_EQ(Bytes(msg.begin() + 24, msg.end()), Bytes(plain.begin() + 24, plain.end()));
    }
    // The exported key (salt, then blob) opens an instance that reads the sender's packets.
    uint32_t length = 0;
    ASSERT_EQ(send.param(0, nullptr, &length), ZP_OK);
    Bytes exported(length);
    ASSERT_EQ(send.param(0, exported.data(), &length), ZP_OK);
    EXPECT_EQ(Bytes(exported.begin(), exported.begin() + salt), Bytes(key.begin() + 32, key.end()));
    uint32_t tiny = salt - 1;
    EXPECT_EQ(send.param(0, exported.data(), &tiny), ZP_ERR_INTERNAL);
    Instance from_blob(row, blob_key(exported));
    ASSERT_EQ(from_blob.status, ZP_OK);
    // Packets of a later position, then of the one before, then of a third one.
    for (uint32_t i3 : {5u, 4u, 5u, 9u}) {
      ASSERT_EQ(mgm_seek(&send.r, 0, 1, static_cast<uint16_t>(i3), 17), ZP_OK);
      Bytes msg(8 + 30, 0x5A), icv(icv_len);
      const Bytes plain = msg;
      ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                          {reinterpret_cast<uint64_t>(icv.data()), icv_len, 0}};
      uint32_t control = 8u << 16;
      ASSERT_EQ(send.forward(list, 2, nullptr, &control, nullptr), ZP_OK);
      EXPECT_EQ(hex(msg.data(), 8), hex(Bytes{0, 0, 1, 0, static_cast<uint8_t>(i3), 0, 0, 18}));
      ASSERT_EQ(from_blob.backward(list, 2, nullptr, &control, nullptr), ZP_OK);
      EXPECT_EQ(msg, [&] {
        Bytes m = plain;
        std::memcpy(m.data(), msg.data(), 8);
        return m;
      }());
    }
    // Packet 0x7FFF is the last of a leaf; the next one moves to the next position, carrying into i2 and i1.
    const struct {
      uint8_t i1;
      uint16_t i2, i3;
      const char* iv;
    } carries[] = {
        {0, 0, 7, "0000000008000000"}, {0, 3, 0xFFFF, "0000040000000000"}, {2, 0xFFFF, 0xFFFF, "0300000000000000"}};
    for (const auto& c : carries) {
      ASSERT_EQ(mgm_seek(&send.r, c.i1, c.i2, c.i3, 0x7FFF), ZP_OK);
      Bytes msg(8 + 10), icv(icv_len);
      ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                          {reinterpret_cast<uint64_t>(icv.data()), icv_len, 0}};
      uint32_t control = 8u << 16;
      ASSERT_EQ(send.forward(list, 2, nullptr, &control, nullptr), ZP_OK);
      EXPECT_EQ(hex(msg.data(), 8), c.iv);
      ASSERT_EQ(recv.backward(list, 2, nullptr, &control, nullptr), ZP_OK);
    }
    // The last position of the tree stops with 8 instead of wrapping to (0, 0, 0).
    ASSERT_EQ(mgm_seek(&send.r, 0xFF, 0xFFFF, 0xFFFF, 0x7FFF), ZP_OK);
    Bytes msg(8 + 10), icv(icv_len);
    ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                        {reinterpret_cast<uint64_t>(icv.data()), icv_len, 0}};
    uint32_t control = 8u << 16;
    EXPECT_EQ(send.forward(list, 2, nullptr, &control, nullptr), ZP_ERR_WEAK_KEY);
    EXPECT_EQ(send.forward(list, 2, nullptr, &control, nullptr), ZP_ERR_WEAK_KEY);
  }
}

TEST(ExtprovMgm, MgmacAuthenticatesTheWholeBuffer) {
  start_user_side();
  for (uint32_t row : {6u, 7u}) {
    ZPAlgInstance mac_row = global().records[row == 6 ? 11 : 13];
    mac_row.Ops = global().records[row].Ops;  // the user-level operations over the MGMAC mode
    Bytes key(32 + (row == 6 ? 4 : 12), 0x21);
    void* provider = nullptr;
    ZP_GetProvider(&provider);
    ZPKeyDescriptor keys[3] = {data_key(key), {}, {}};
    ZPAlgInstance a = mac_row, b = mac_row;
    ASSERT_EQ(mgm_open(provider, &a, keys, 0), ZP_OK);
    ASSERT_EQ(mgm_open(provider, &b, keys, 0), ZP_OK);
    Bytes msg(8 + 20, 0x44), icv(8);
    const Bytes plain = msg;
    ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                        {reinterpret_cast<uint64_t>(icv.data()), 8, 0}};
    uint32_t control = 8u << 16;
    ASSERT_EQ(mgm_encrypt(&a, list, 2, nullptr, &control, nullptr), ZP_OK);
    EXPECT_EQ(Bytes(msg.begin() + 8, msg.end()), Bytes(plain.begin() + 8, plain.end()));  // nothing encrypted
    ASSERT_EQ(mgm_decrypt(&b, list, 2, nullptr, &control, nullptr), ZP_OK);
    msg[3] ^= 1;  // the IV is authenticated too
    EXPECT_EQ(mgm_decrypt(&b, list, 2, nullptr, &control, nullptr), ZP_ERR_NOT_EQUAL);
    mgm_close(&a);
    mgm_close(&b);
  }
}

TEST(ExtprovKernelOpen, RefusalsWithoutTheTwin) {
  start_user_side();
  ZPAlgInstance r = global().records[10];
  Bytes key(35, 1);
  void* provider = nullptr;
  ZP_GetProvider(&provider);
  ZPKeyDescriptor keys[3] = {data_key(key), {}, {}};
  r.KernelIndex = 0;
  EXPECT_EQ(kernel_open(provider, &r, keys, 0), ZP_ERR_INTERNAL);  // no kernel index
  r.KernelIndex = 3;
  EXPECT_EQ(kernel_open(provider, &r, keys, 0), ZP_ERR_INTERNAL);  // 35 bytes, 36 needed
  keys[0].Type = ZPA_HCRYPTKEY;
  EXPECT_EQ(kernel_open(provider, &r, keys, 0), ZP_ERR_NOT_SUPPORTED);
  ZPAlgInstance other = r;
  other.Alg.Id = 999;
  EXPECT_EQ(kernel_open(provider, &other, keys, 0), ZP_ERR_NOT_SUPPORTED);
}

// Two processes given the same crypt key read each other's ZPA_BLOB keys; another crypt key cannot.
TEST(ExtprovKeys, BlobsTravelBetweenProcesses) {
  const std::string path = vt_test::privateRoot() + "/blob";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("EXTPROV_EXPORT_TO", path.c_str(), 1);
    execl(self.c_str(), self.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(path, std::ios::binary);
  const Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(blob.empty());
  start_user_side("shared crypt key");
  ASSERT_EQ(ZP_SetPlgCryptKey("shared crypt key", 16), ZP_OK);
  Instance imported(4, blob_key(blob)), direct(4, data_key(Bytes(32, 0x6B)));
  ASSERT_EQ(imported.status, ZP_OK);
  Bytes msg = {1, 2, 3}, a(32), b(32);
  uint32_t want = 32;
  ASSERT_EQ(imported.forward(msg.data(), 3, a.data(), &want, nullptr), ZP_OK);
  ASSERT_EQ(direct.forward(msg.data(), 3, b.data(), &want, nullptr), ZP_OK);
  EXPECT_EQ(a, b);
  ASSERT_EQ(ZP_SetPlgCryptKey("another key", 11), ZP_OK);
  Instance refused(4, blob_key(blob));
  EXPECT_EQ(refused.status, ZP_ERR_INTERNAL);
  stop_user_side();
}

// The other process of BlobsTravelBetweenProcesses: this program started again with EXTPROV_EXPORT_TO set exports a
// key under the shared crypt key to that file and ends before any test runs.
bool export_for_the_other_process(const char* out) {
  start_user_side("shared crypt key");
  Instance mac(4, data_key(Bytes(32, 0x6B)));
  uint32_t length = 0;
  if (mac.status != ZP_OK || mac.param(0, nullptr, &length) != ZP_OK) return false;
  Bytes blob(length);
  if (mac.param(0, blob.data(), &length) != ZP_OK) return false;
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), length);
  return true;
}

[[maybe_unused]] const bool kExporter = [] {
  if (const char* out = std::getenv("EXTPROV_EXPORT_TO")) {
    const bool ok = export_for_the_other_process(out);
    stop_user_side();
    std::_Exit(ok ? 0 : 1);
  }
  return false;
}();

// Packets of random shapes go through; any changed byte of a sealed packet (IV, header, text, trailer or tag) is
// refused with 15 and the next genuine packet still goes through.
TEST(ExtprovMgm, RandomPacketsAndTampering) {
  start_user_side();
  std::mt19937 rng(57);
  Bytes key(32 + 12);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  const int n = vt_test::cases(3000);
  for (uint32_t row : {6u, 7u}) {
    const uint32_t salt = row == 6 ? 4 : 12, block = row == 6 ? 8 : 16;
    const Bytes k(key.begin(), key.begin() + 32 + salt);
    Instance send(row, data_key(k)), recv(row, data_key(k));
    ASSERT_EQ(send.status, ZP_OK);
    for (int i = 0; i < n / 2; ++i) {
      const uint32_t header = 8 + static_cast<uint32_t>(rng() % 33), data = static_cast<uint32_t>(rng() % 300);
      const uint32_t tail = static_cast<uint32_t>(rng() % 16) % (data + 1);
      const uint32_t icv_len = 1 + static_cast<uint32_t>(rng() % block);
      Bytes msg(header + data), icv(icv_len);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      const Bytes plain = msg;
      ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                          {reinterpret_cast<uint64_t>(icv.data()), icv_len, 0}};
      uint32_t control = header << 16 | tail << 12 | static_cast<uint32_t>(i & 0xFF);
      ASSERT_EQ(send.forward(list, 2, nullptr, &control, nullptr), ZP_OK);
      if (rng() % 2) {
        const size_t at = rng() % (msg.size() + icv_len);
        uint8_t& b = at < msg.size() ? msg[at] : icv[at - msg.size()];
        const uint8_t flip = static_cast<uint8_t>(1 + rng() % 255);
        b ^= flip;
        EXPECT_EQ(recv.backward(list, 2, nullptr, &control, nullptr), ZP_ERR_NOT_EQUAL) << i << " at " << at;
        b ^= flip;
      }
      ASSERT_EQ(recv.backward(list, 2, nullptr, &control, nullptr), ZP_OK) << i;
      EXPECT_EQ(Bytes(msg.begin() + header, msg.end()), Bytes(plain.begin() + header, plain.end()));
    }
  }
}

// The Magma receiver's block limit of a leaf counts authenticated packets only: forgeries carrying a genuine IV, or
// the next leaf's position, neither use it up nor take a leaf slot. A genuine stream past it is still refused.
TEST(ExtprovMgm, ForgeriesDoNotUseUpTheReceiveLimit) {
  start_user_side();
  // 16 header bytes and 1400 of data are 2 + 2 * 175 + 4 = 356 blocks; this many packets fill 0x400000.
  const uint32_t fill = 0x400000 / 356;
  auto run = [](Instance& in, bool forward, Bytes& msg, Bytes& icv) {
    ZPBuffer list[2] = {{reinterpret_cast<uint64_t>(msg.data()), static_cast<uint32_t>(msg.size()), 0},
                        {reinterpret_cast<uint64_t>(icv.data()), static_cast<uint32_t>(icv.size()), 0}};
    uint32_t control = 16u << 16 | 2u << 8;
    return forward ? in.forward(list, 2, nullptr, &control, nullptr) : in.backward(list, 2, nullptr, &control, nullptr);
  };
  // Decrypts a copy, so that the same packet can be offered again.
  auto receive = [&](Instance& in, Bytes msg, Bytes icv) { return run(in, false, msg, icv); };
  const struct {
    const char* what;
    bool forge, next_leaf;
    int32_t last;
  } cases[] = {
      {"forgeries of the current leaf", true, false, ZP_OK},
      {"forgeries of the next leaf", true, true, ZP_OK},
      {"the genuine packet again and again", false, false, ZP_ERR_INTERNAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Instance send(6, data_key(Bytes(36, 0x6B))), recv(6, data_key(Bytes(36, 0x6B)));
    ASSERT_EQ(send.status, ZP_OK);
    Bytes msg(16 + 1400, 0x5A), icv(8);
    ASSERT_EQ(run(send, true, msg, icv), ZP_OK);
    ASSERT_EQ(receive(recv, msg, icv), ZP_OK);
    Bytes other = msg, other_icv = icv;
    if (c.forge) other_icv[0] ^= 1;
    if (c.next_leaf) other[8 + 4] = 1;  // i3 of the IV
    const int32_t each = c.forge ? ZP_ERR_NOT_EQUAL : ZP_OK;
    for (uint32_t i = c.forge ? 0 : 1; i < fill; ++i) ASSERT_EQ(receive(recv, other, other_icv), each) << i;
    // The sender's next packet: of the same leaf, or the first of the next one.
    if (c.next_leaf) {
      ASSERT_EQ(mgm_seek(&send.r, 0, 0, 0, 0x7FFF), ZP_OK);
    }
    ASSERT_EQ(run(send, true, msg, icv), ZP_OK);
    EXPECT_EQ(msg[8 + 4], c.next_leaf ? 1 : 0);
    EXPECT_EQ(receive(recv, msg, icv), c.last);
  }
}

// A cluster exchange key renewed after its uses is derived again from the same crypt key: older blobs still import.
TEST(ExtprovKeys, RenewedClusterKeyReadsOlderBlobs) {
  start_user_side();
  Instance mac(4, data_key(Bytes(32, 0x3C)));
  ASSERT_EQ(mac.status, ZP_OK);
  uint32_t length = 0;
  ASSERT_EQ(mac.param(0, nullptr, &length), ZP_OK);
  Bytes blob(length);
  ASSERT_EQ(mac.param(0, blob.data(), &length), ZP_OK);
  uint32_t small = 10;
  EXPECT_EQ(mac.param(0, blob.data(), &small), ZP_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(mac.param(7, blob.data(), &length), ZP_ERR_NOT_SUPPORTED);
  for (uint32_t i = 0; i < kCacheSize; ++i) global().cache[i].cluster_uses = kUseRenew;
  Instance again(4, blob_key(blob));
  ASSERT_EQ(again.status, ZP_OK);
  Bytes msg = {4}, a(32), b(32);
  uint32_t want = 32;
  ASSERT_EQ(mac.forward(msg.data(), 1, a.data(), &want, nullptr), ZP_OK);
  ASSERT_EQ(again.forward(msg.data(), 1, b.data(), &want, nullptr), ZP_OK);
  EXPECT_EQ(a, b);
  // Parameter 1 hands out a duplicate of the key.
  ZPKeyDescriptor copy{};
  ASSERT_EQ(mac.param(1, &copy, nullptr), ZP_OK);
  EXPECT_EQ(copy.Type, ZPA_HCRYPTKEY);
  EXPECT_EQ(copy.Length, 32);
  Instance through(4, copy);
  ASSERT_EQ(through.status, ZP_OK);
  Bytes c(32);
  ASSERT_EQ(through.forward(msg.data(), 1, c.data(), &want, nullptr), ZP_OK);
  EXPECT_EQ(a, c);
}

}  // namespace
