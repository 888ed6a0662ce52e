// The kernel twin and the kernel GOST plug-in loaded side by side as the kernel host loads them: given the same raw
// key and salt, packets from one row decrypt with the other module's row of the same cipher and mode, both ways.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <vt_test/private_root.h>

#include <cstring>
#include <string>
#include <vector>

#include <extcsp/extcsp.h>

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 4);
}

struct Module {
  bool ok = false;
  ZPAlgInstance rows[6]{};
};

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
  const int fd = kdev::connect_device(kapi::device_folder() + "/" + service);
  auto ask = [&](uint32_t code, const Bytes& in, uint32_t capacity, Bytes& out) {
    Bytes buf;
    put32(buf, uint32_t(in.size()));
    put32(buf, capacity);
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
    const uint8_t* at = out.data() + 4 + kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * i;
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
    put32(load, 5);
    put32(load, 12000);
    put32(load, PROV_GOST_2012_256);
    put32(load, 32);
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
  int32_t run(bool forward, Bytes& packet, Bytes& icv, uint32_t header) {
    kcrypt::PacketBuffer b[2]{};
    b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
    b[0].Length = uint32_t(packet.size());
    b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
    b[1].Length = uint32_t(icv.size());
    uint32_t control = kcrypt::make_control(0, 0, header) | (uint32_t(icv.size()) / 4 & 0xF) << 8;
    return reinterpret_cast<kcrypt::PacketFn>(forward ? inst.Ops.Forward : inst.Ops.Backward)(
        &inst, b, icv.empty() ? 1 : 2, nullptr, &control, nullptr);
  }
};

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

}  // namespace
