// The kernel twin and the kernel GOST plug-in loaded side by side as the kernel host loads them: given the same raw
// key and salt, packets from one row decrypt with the other module's row of the same cipher and mode, both ways. The
// twin's IMIT row takes only wrapped keys: a user half over the user-mode CSP agrees an exchange key with the twin and
// wraps the raw key under it, as the user plug-in does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <vt_test/private_root.h>
#include <wire/bytes.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <extcsp/extcsp.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Module {
  bool ok = false;
  int fd = -1;
  kcrypt::K2KOpenFn open = nullptr;
  ZPAlgInstance rows[6]{};
};

// One control request with the device's framing; the reply from its status word on, or empty when it failed.
Bytes ask(int fd, uint32_t code, const Bytes& in, uint32_t capacity) {
  Bytes buf;
  wire::Writer(buf).u32le(uint32_t(in.size()));
  wire::Writer(buf).u32le(capacity);
  buf.insert(buf.end(), in.begin(), in.end());
  Bytes out(capacity + 8);
  uint32_t status = 0;
  size_t n = 0;
  if (kdev::transact(fd, code, buf.data(), buf.size(), capacity + 8, out.data(), out.size(), &status, &n) !=
          kdev::Xfer::ok ||
      status != 0 || n < 4 || wire::load_le32(out.data()) > n - 4)
    return {};
  return Bytes(out.begin() + 4, out.begin() + 4 + wire::load_le32(out.data()));
}

kapi::KDriverObject g_drivers[3];
int g_used = 0;

bool load_module(const char* path, const char* service) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle, kapi::kDriverEntryName));
  const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + service;
  return entry && g_used < 3 && entry(&g_drivers[g_used++], key.c_str()) == 0;
}

Module start(const char* path, const char* service, const Bytes& load) {
  Module mod;
  if (!load_module(path, service)) return mod;
  mod.fd = kdev::connect_device(kapi::device_folder() + "/" + service);
  if (ask(mod.fd, kcrypt::kIoctlLoadPlugin, load, 16).empty()) return mod;
  const Bytes with{1, 0, 0, 0};
  const Bytes out =
      ask(mod.fd, kcrypt::kIoctlGetPluginConf, with, kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * 6 + 4);
  if (out.size() < kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * 6) return mod;
  uint64_t entry = 0;
  std::memcpy(&entry, out.data() + 4, 8);
  mod.open = reinterpret_cast<kcrypt::K2KOpenFn>(entry);
  for (uint32_t i = 0; i < 6; ++i) {
    const uint8_t* at = out.data() + kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * i;
    std::memcpy(&mod.rows[i].Alg, at, sizeof(ZPAlgRecord));
    std::memcpy(&mod.rows[i].Ops, at + sizeof(ZPAlgRecord), sizeof(ZPKernelAlgOps));
  }
  mod.ok = true;
  return mod;
}

// Both modules, loaded and started once for the program (the host keeps modules loaded too).
struct Modules {
  Module twin, kcrypt;
};
const Modules& modules() {
  static const Modules m = [] {
    vt_test::privateRoot();
    kapi::dbg_set_file("/dev/null");
    Modules all;
    if (!load_module(CPDRVLIB_MOD, "cpdrvlib")) return all;
    Bytes load;
    wire::Writer(load).u32le(5);
    wire::Writer(load).u32le(12000);
    wire::Writer(load).u32le(PROV_GOST_2012_256);
    wire::Writer(load).u32le(32);
    load.resize(load.size() + 32, 0x5A);
    all.twin = start(EXTPROV_MOD, "extprov", load);
    all.kcrypt = start(KCRYPT_MOD, "kcrypt", Bytes(8, 0));
    return all;
  }();
  return m;
}

struct Instance {
  ZPAlgInstance inst{};
  bool ok = false;
  Instance(const ZPAlgInstance& row, const Bytes& key) {
    std::memcpy(&inst, &row, sizeof inst);
    ZPKeyDescriptor keys[3]{};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    ok = reinterpret_cast<kcrypt::OpenFn>(inst.Ops.Open)(0, &inst, keys, 0) == ZP_OK;
  }
  ~Instance() {
    if (ok) reinterpret_cast<kcrypt::CloseFn>(inst.Ops.Close)(&inst);
  }
  int32_t run(bool forward, Bytes& packet, Bytes& icv, uint32_t header, ZPAlgInstance* mac = nullptr,
              uint32_t tail = 0) {
    kcrypt::PacketBuffer b[2]{};
    b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
    b[0].Length = uint32_t(packet.size());
    b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
    b[1].Length = uint32_t(icv.size());
    uint32_t control = kcrypt::make_control(0, tail, header) | (uint32_t(icv.size()) / 4 & 0xF) << 8;
    return reinterpret_cast<kcrypt::PacketFn>(forward ? inst.Ops.Forward : inst.Ops.Backward)(
        &inst, b, icv.empty() ? 1 : 2, mac, &control, nullptr);
  }
};

// The user half of an exchange-key agreement with the twin on one provider cache entry, over the user-mode CSP, as
// the user plug-in makes it; keys wrapped under the agreed key open in the twin under that key's id.
struct UserHalf {
  HCRYPTPROV prov = 0;
  HCRYPTKEY exchange = 0;
  UserHalf() { CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT); }
  ~UserHalf() {
    if (exchange) CryptDestroyKey(exchange);
    if (prov) CryptReleaseContext(prov, 0);
  }
  bool agree(int fd, uint32_t entry, uint32_t id) {
    HCRYPTKEY eph = 0;
    if (!prov || !CryptGenKey(prov, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &eph)) return false;
    uint8_t blob[256];
    DWORD n = sizeof blob;
    bool ok = CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, blob, &n);
    Bytes payload;
    wire::Writer(payload).u32le(entry);
    wire::Writer(payload).u32le(id);
    wire::Writer(payload).u32le(n);
    payload.insert(payload.end(), blob, blob + n);
    // Reply: status, the IV of the agreed key, the length of the twin's public key blob, the blob.
    const Bytes reply = ok ? ask(fd, kcrypt::kIoctlCreateExchKey, payload, 512) : Bytes{};
    ok = reply.size() >= 16 && int32_t(wire::load_le32(reply.data())) == ZP_OK &&
         reply.size() == 16u + wire::load_le32(reply.data() + 12);
    const ALG_ID g28147 = CALG_G28147, pro = CALG_PRO_EXPORT;
    ok =
        ok &&
        CryptImportKey(prov, reply.data() + 16, wire::load_le32(reply.data() + 12), eph, CRYPT_EXPORTABLE, &exchange) &&
        CryptSetKeyParam(exchange, KP_IV, reply.data() + 4, 0) &&
        CryptSetKeyParam(exchange, KP_ALGID, reinterpret_cast<const BYTE*>(&g28147), 0) &&
        CryptSetKeyParam(exchange, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0);
    CryptDestroyKey(eph);
    return ok;
  }
  // The raw GOST 28147-89 key as a SIMPLEBLOB under the agreed key; empty on failure.
  Bytes wrap(const Bytes& raw) {
    HCRYPTHASH h = 0;
    HCRYPTKEY k = 0;
    uint8_t blob[256];
    DWORD n = sizeof blob;
    const bool ok = CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &h) &&
                    CryptSetHashParam(h, HP_HASHVAL, raw.data(), 0) &&
                    CryptDeriveKey(prov, CALG_G28147, h, CRYPT_EXPORTABLE, &k) &&
                    CryptExportKey(k, exchange, SIMPLEBLOB, 0, blob, &n);
    if (k) CryptDestroyKey(k);
    if (h) CryptDestroyHash(h);
    return ok ? Bytes(blob, blob + n) : Bytes{};
  }
};

// The twin's kernel open of a wrapped key: row, provider cache entry, flags, exchange key id, blob, no salt.
Bytes twin_open_request(uint16_t row, uint32_t entry, uint32_t id, const Bytes& blob) {
  Bytes r;
  wire::Writer(r).u16le(row);
  wire::Writer(r).u32le(entry);
  wire::Writer(r).u32le(0);
  wire::Writer(r).u32le(id);
  wire::Writer(r).u32le(uint32_t(blob.size()));
  r.insert(r.end(), blob.begin(), blob.end());
  wire::Writer(r).u16le(0);
  return r;
}

TEST(ExtprovInterop, MgmPacketsCrossBetweenTheTwoPlugIns) {
  const Module& twin = modules().twin;
  const Module& kcrypt = modules().kcrypt;
  ASSERT_TRUE(twin.ok);
  ASSERT_TRUE(kcrypt.ok);

  struct Row {
    uint32_t twin_row, kcrypt_row, salt, tag;
    const char* what;
  };
  const Row rows[] = {{2, 0, 4, 8, "Magma MGM"},
                      {4, 1, 12, 12, "Kuznyechik MGM"},
                      {3, 2, 4, 8, "Magma MGMAC"},
                      {5, 3, 12, 16, "Kuznyechik MGMAC"}};
  for (const Row& r : rows) {
    ASSERT_EQ(twin.rows[r.twin_row].Alg.Id, kcrypt.rows[r.kcrypt_row].Alg.Id) << r.what;
    ASSERT_EQ(twin.rows[r.twin_row].Alg.Mode, kcrypt.rows[r.kcrypt_row].Alg.Mode) << r.what;
    Bytes key(32 + r.salt);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x91 + 3 * i);
    for (int direction = 0; direction < 2; ++direction) {
      Instance a(direction ? kcrypt.rows[r.kcrypt_row] : twin.rows[r.twin_row], key);
      Instance b(direction ? twin.rows[r.twin_row] : kcrypt.rows[r.kcrypt_row], key);
      ASSERT_TRUE(a.ok && b.ok) << r.what << " " << direction;
      for (uint32_t size : {17u, 64u, 1400u}) {
        Bytes packet(16 + size), icv(r.tag);
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 11);
        const Bytes plain = packet;
        ASSERT_EQ(a.run(true, packet, icv, 16), ZP_OK) << r.what << " " << direction;
        ASSERT_EQ(b.run(false, packet, icv, 16), ZP_OK) << r.what << " " << direction << " " << size;
        EXPECT_EQ(Bytes(packet.begin() + 16, packet.end()), Bytes(plain.begin() + 16, plain.end())) << r.what;
      }
    }
  }
}

TEST(ExtprovInterop, CounterModePacketsCrossBetweenTheTwoPlugIns) {
  const Module& twin = modules().twin;
  const Module& kcrypt = modules().kcrypt;
  ASSERT_TRUE(twin.ok);
  ASSERT_TRUE(kcrypt.ok);
  int k = -1;
  for (int i = 0; i < 6; ++i)
    if (kcrypt.rows[i].Alg.Id == 65 && kcrypt.rows[i].Alg.Mode == 3) k = i;
  ASSERT_GE(k, 0);
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x21 + 5 * i);
  for (int direction = 0; direction < 2; ++direction) {
    Instance a(direction ? kcrypt.rows[k] : twin.rows[0], key);
    Instance b(direction ? twin.rows[0] : kcrypt.rows[k], key);
    ASSERT_TRUE(a.ok && b.ok) << direction;
    for (uint32_t size : {8u, 64u, 1400u}) {
      Bytes packet(24 + size), icv;
      for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 7);
      const Bytes plain = packet;
      ASSERT_EQ(a.run(true, packet, icv, 24), ZP_OK) << direction;
      EXPECT_NE(Bytes(packet.begin() + 24, packet.end()), Bytes(plain.begin() + 24, plain.end()));
      ASSERT_EQ(b.run(false, packet, icv, 24), ZP_OK) << direction << " " << size;
      EXPECT_EQ(Bytes(packet.begin() + 24, packet.end()), Bytes(plain.begin() + 24, plain.end()))
          << direction << " " << size;
    }
  }
}

// The counter-mode rows of both modules and an IMIT instance of each under one MAC key: the twin's takes the key
// wrapped under an exchange key agreed on cache entry 0 with key id `id`.
struct CounterModePair {
  int kcrypt_row = -1;
  ZPAlgInstance* twin_mac = nullptr;
  std::unique_ptr<Instance> kcrypt_mac;
  bool ok = false;
  explicit CounterModePair(uint32_t id) {
    const Module& twin = modules().twin;
    const Module& kcrypt = modules().kcrypt;
    if (!twin.ok || !kcrypt.ok || twin.open == nullptr) return;
    int m = -1;
    for (int i = 0; i < 6; ++i) {
      if (kcrypt.rows[i].Alg.Id == 65 && kcrypt.rows[i].Alg.Mode == 3) kcrypt_row = i;
      if (kcrypt.rows[i].Alg.Id == 64 && kcrypt.rows[i].Alg.Type == 64) m = i;
    }
    if (kcrypt_row < 0 || m < 0 || twin.rows[1].Alg.Id != kcrypt.rows[m].Alg.Id) return;
    Bytes mac_key(32);
    for (size_t i = 0; i < mac_key.size(); ++i) mac_key[i] = uint8_t(0xC1 - 3 * i);
    UserHalf user;
    if (!user.agree(twin.fd, 0, id)) return;
    const Bytes blob = user.wrap(mac_key);
    const Bytes request = twin_open_request(1, 0, id, blob);
    if (blob.empty() || twin.open(request.data(), uint32_t(request.size()), &twin_mac) != ZP_OK) return;
    kcrypt_mac = std::make_unique<Instance>(kcrypt.rows[m], mac_key);
    ok = kcrypt_mac->ok;
  }
  ~CounterModePair() {
    if (!twin_mac) return;
    reinterpret_cast<kcrypt::CloseFn>(twin_mac->Ops.Close)(twin_mac);
    kapi::pool_free(twin_mac);
  }
  static Bytes key() {
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x35 + 7 * i);
    return k;
  }
};

TEST(ExtprovInterop, CounterModeWithImitPacketsCrossBetweenTheTwoPlugIns) {
  const Module& twin = modules().twin;
  const Module& kcrypt = modules().kcrypt;
  CounterModePair pair(1);
  ASSERT_TRUE(pair.ok);
  const int k = pair.kcrypt_row;
  const Bytes key = CounterModePair::key();

  for (int direction = 0; direction < 2; ++direction) {
    Instance a(direction ? kcrypt.rows[k] : twin.rows[0], key);
    Instance b(direction ? twin.rows[0] : kcrypt.rows[k], key);
    ASSERT_TRUE(a.ok && b.ok) << direction;
    ZPAlgInstance* a_mac = direction ? &pair.kcrypt_mac->inst : pair.twin_mac;
    ZPAlgInstance* b_mac = direction ? pair.twin_mac : &pair.kcrypt_mac->inst;
    for (uint32_t size : {8u, 61u, 1400u}) {
      Bytes packet(24 + size), icv(4);
      for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 3 + direction);
      const Bytes plain = packet;
      ASSERT_EQ(a.run(true, packet, icv, 24, a_mac), ZP_OK) << direction << " " << size;
      EXPECT_NE(Bytes(packet.begin() + 24, packet.end()), Bytes(plain.begin() + 24, plain.end()));
      // A changed header byte, encrypted byte or tag fails the check and leaves the packet as it was.
      for (size_t at : {size_t(3), packet.size() - 1, packet.size()}) {
        Bytes forged = packet, forged_icv = icv;
        if (at < forged.size())
          forged[at] ^= 0x10;
        else
          forged_icv[1] ^= 0x10;
        EXPECT_EQ(b.run(false, forged, forged_icv, 24, b_mac), ZP_ERR_NOT_EQUAL) << direction << " " << at;
      }
      ASSERT_EQ(b.run(false, packet, icv, 24, b_mac), ZP_OK) << direction << " " << size;
      EXPECT_EQ(Bytes(packet.begin() + 24, packet.end()), Bytes(plain.begin() + 24, plain.end()))
          << direction << " " << size;
    }
  }
}

// Every payload length from 1 to 2000 bytes, with and without the 4 bytes at the end of the packet that are
// authenticated but not encrypted (the high half of an extended sequence number), from each module to the other.
// The tail goes out as it came in, and a changed tail byte fails the check.
TEST(ExtprovInterop, CounterModeWithImitCrossesEveryLengthAndTail) {
  const Module& twin = modules().twin;
  const Module& kcrypt = modules().kcrypt;
  CounterModePair pair(2);
  ASSERT_TRUE(pair.ok);
  const int k = pair.kcrypt_row;
  const Bytes key = CounterModePair::key();
  constexpr uint32_t kHeader = 24;
  for (int direction = 0; direction < 2; ++direction) {
    Instance a(direction ? kcrypt.rows[k] : twin.rows[0], key);
    Instance b(direction ? twin.rows[0] : kcrypt.rows[k], key);
    ASSERT_TRUE(a.ok && b.ok) << direction;
    ZPAlgInstance* a_mac = direction ? &pair.kcrypt_mac->inst : pair.twin_mac;
    ZPAlgInstance* b_mac = direction ? pair.twin_mac : &pair.kcrypt_mac->inst;
    for (uint32_t tail : {0u, 4u}) {
      for (uint32_t size = 1; size <= 2000; ++size) {
        Bytes packet(kHeader + size + tail), icv(4);
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 5 + size);
        const Bytes plain = packet;
        ASSERT_EQ(a.run(true, packet, icv, kHeader, a_mac, tail), ZP_OK) << direction << " " << tail << " " << size;
        ASSERT_TRUE(std::equal(plain.end() - tail, plain.end(), packet.end() - tail))
            << "the tail was changed: " << direction << " " << size;
        if (tail != 0 && size % 97 == 0) {
          Bytes forged = packet, forged_icv = icv;
          forged.back() ^= 0x01;
          ASSERT_EQ(b.run(false, forged, forged_icv, kHeader, b_mac, tail), ZP_ERR_NOT_EQUAL)
              << direction << " " << size;
        }
        ASSERT_EQ(b.run(false, packet, icv, kHeader, b_mac, tail), ZP_OK) << direction << " " << tail << " " << size;
        // The sender writes the 16-byte IV field before the payload; the rest comes back as it was.
        ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + kHeader - 16, packet.begin()));
        ASSERT_EQ(Bytes(packet.begin() + kHeader, packet.end()), Bytes(plain.begin() + kHeader, plain.end()))
            << direction << " " << tail << " " << size;
      }
    }
  }
}

}  // namespace
