// The kernel-mode CSP module loaded into this process: its device hands out the two entry points by internal
// request; a CSP object made with this test's memory and lock services serves its entry table, counts handles
// against MaxHandles, refuses handles it did not hand out, and gives all its memory back when destroyed.
#include <cpdrvlib/cpdrvlib.h>
#include <kernel/kapi.h>
#include <vt_test/private_root.h>
#include <vt_test/tree.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

using namespace cpdrvlib;

namespace {

std::atomic<int> g_blocks{0}, g_locks{0};

void nothing() {}
void* allocate(size_t size) {
  ++g_blocks;
  return ::operator new(size);
}
uint32_t release(void* block) {
  if (!block) return NTE_FAIL;
  --g_blocks;
  ::operator delete(block);
  return 0;
}
const MemoryServices kMemory{&nothing, &nothing, &allocate, &release, &nothing};

uint32_t lock_init(void* lock, uint32_t size) {
  if (size < kLockSize) return NTE_BAD_DATA;
  static_assert(sizeof(std::shared_mutex) <= kLockSize);
  new (lock) std::shared_mutex;
  ++g_locks;
  return 0;
}
void lock_destroy(void* lock) {
  static_cast<std::shared_mutex*>(lock)->~shared_mutex();
  --g_locks;
}
thread_local bool t_exclusive = false;
void lock_shared(void* lock) {
  static_cast<std::shared_mutex*>(lock)->lock_shared();
  t_exclusive = false;
}
void lock_exclusive(void* lock) {
  static_cast<std::shared_mutex*>(lock)->lock();
  t_exclusive = true;
}
void lock_release(void* lock) {
  auto* m = static_cast<std::shared_mutex*>(lock);
  t_exclusive ? m->unlock() : m->unlock_shared();
}

class Cpdrvlib : public ::testing::Test {
protected:
  void SetUp() override {
    vt_test::privateRoot();
    handle_ = dlopen(CPDRVLIB_MOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle_, kapi::kDriverEntryName));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry(&driver_, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\cpdrvlib"),
              kapi::STATUS_SUCCESS);
    device_ = kapi::device_reference(kDeviceName);
    ASSERT_NE(device_, nullptr);
    uint8_t out[8];
    uint32_t info = 0;
    ASSERT_EQ(kapi::device_internal_request(device_, kGetCreateProvider, out, 8, &info), kapi::STATUS_SUCCESS);
    ASSERT_EQ(info, 8u);
    uint64_t a = 0;
    std::memcpy(&a, out, 8);
    create_ = reinterpret_cast<CreateProviderFn>(a);
    ASSERT_EQ(kapi::device_internal_request(device_, kGetDefaultConfig, out, 8, &info), kapi::STATUS_SUCCESS);
    std::memcpy(&a, out, 8);
    defaults_ = reinterpret_cast<GetDefaultConfigFn>(a);
    EXPECT_EQ(kapi::device_internal_request(device_, 0x226048, out, 8, &info), kapi::STATUS_NOT_IMPLEMENTED);
  }
  void TearDown() override {
    kapi::device_release(device_);
    if (driver_.unload) driver_.unload(&driver_);
    if (handle_) dlclose(handle_);
  }
  Config config(uint32_t max_handles) {
    Config c{};
    c.Size = kConfigSize;
    EXPECT_EQ(defaults_(&c, 0), 0u);
    c.Memory = &kMemory;
    c.MemoryModel = 2;
    c.Name = "test";
    c.LockInitialise = &lock_init;
    c.LockDestroy = &lock_destroy;
    c.LockShared = &lock_shared;
    c.LockExclusive = &lock_exclusive;
    c.LockRelease = &lock_release;
    c.MaxHandles = max_handles;
    return c;
  }

  void* handle_ = nullptr;
  kapi::KDriverObject driver_;
  kapi::KDevice* device_ = nullptr;
  CreateProviderFn create_ = nullptr;
  GetDefaultConfigFn defaults_ = nullptr;
};

TEST_F(Cpdrvlib, DefaultConfigurationAndRefusedRecords) {
  Config c{};
  c.Size = 600;
  EXPECT_EQ(defaults_(&c, 0), NTE_BAD_LEN);
  std::memset(&c, 0xAB, sizeof c);
  c.Size = kConfigSize;
  ASSERT_EQ(defaults_(&c, 0), 0u);
  EXPECT_EQ(c.MaxHandles, kDefaultMaxHandles);
  EXPECT_EQ(c.Flags, kDefaultFlags);
  EXPECT_EQ(c.Memory, nullptr);
  EXPECT_EQ(c.Reserved200, 0u);

  // Records the object cannot live with.
  Csp* csp = reinterpret_cast<Csp*>(1);
  struct Case {
    const char* what;
    void (*spoil)(Config&);
  };
  const Case cases[] = {
      {"size", [](Config& x) { x.Size = 640; }},
      {"memory model", [](Config& x) { x.MemoryModel = 1; }},
      {"no memory", [](Config& x) { x.Memory = nullptr; }},
      {"no lock", [](Config& x) { x.LockExclusive = nullptr; }},
      {"no handles", [](Config& x) { x.MaxHandles = 0; }},
  };
  for (const Case& k : cases) {
    Config x = config(10);
    k.spoil(x);
    EXPECT_EQ(create_(&csp, &x, 0), NTE_BAD_DATA) << k.what;
    EXPECT_EQ(csp, nullptr) << k.what;
  }
  EXPECT_EQ(g_blocks.load(), 0);
}

TEST_F(Cpdrvlib, EntryTableServesKeysHashesAndCiphers) {
  Config c = config(cpdrvlib::kDefaultMaxHandles);
  Csp* csp = nullptr;
  ASSERT_EQ(create_(&csp, &c, 0), 0u);
  ASSERT_NE(csp, nullptr);
  EXPECT_EQ(g_locks.load(), 1);
  ProvDesc desc{};
  desc.Version = 3;
  desc.ProvType = PROV_GOST_2012_256;
  HCRYPTPROV prov = 0;
  EXPECT_EQ(csp->AcquireContext(csp, &prov, "box", 0xF0000040, &desc), NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(csp->AcquireContext(csp, &prov, nullptr, 0xF0000041, &desc), NTE_BAD_FLAGS);
  ASSERT_EQ(csp->AcquireContext(csp, &prov, nullptr, 0xF0010040, &desc), 0u);

  uint32_t version = 0;
  DWORD n = 4;
  ASSERT_EQ(csp->GetProvParam(csp, prov, PP_VERSION, reinterpret_cast<BYTE*>(&version), &n, 0), 0u);
  EXPECT_EQ(version >> 8, 5u);
  uint32_t ex[5] = {};
  n = sizeof ex;
  ASSERT_EQ(csp->GetProvParam(csp, prov, kPpVersionEx, reinterpret_cast<BYTE*>(ex), &n, 0), 0u);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(ex[3], 4u);
  EXPECT_EQ(ex[4], 3u);
  n = 4;
  uint32_t level = 0;
  ASSERT_EQ(csp->GetProvParam(csp, prov, kPpSecurityLevel, reinterpret_cast<BYTE*>(&level), &n, 0), 0u);
  EXPECT_EQ(level, 1u);
  EXPECT_EQ(csp->SetProvParam(csp, prov, kPpUseHardwareRng, nullptr, 0), NTE_BAD_TYPE);
  const char* oid = "1.2.643.2.2.31.1";
  EXPECT_EQ(csp->SetProvParam(csp, prov, PP_CIPHEROID, reinterpret_cast<const BYTE*>(oid), 0), 0u);

  // A key made from bytes encrypts in counter mode and decrypts back; a duplicate does the same.
  HCRYPTHASH h = 0;
  ASSERT_EQ(csp->CreateHash(csp, prov, CALG_GR3411_2012_256, 0, 0, &h), 0u);
  std::vector<uint8_t> bytes(32, 0x5A);
  ASSERT_EQ(csp->SetHashParam(csp, prov, h, HP_HASHVAL, bytes.data(), 0), 0u);
  HCRYPTKEY key = 0, copy = 0;
  ASSERT_EQ(csp->DeriveKey(csp, prov, CALG_G28147, h, CRYPT_EXPORTABLE, &key), 0u);
  ASSERT_EQ(csp->DuplicateKey(csp, prov, key, nullptr, 0, &copy), 0u);
  const uint32_t mode = CRYPT_MODE_CNT;
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (HCRYPTKEY k : {key, copy}) {
    ASSERT_EQ(csp->SetKeyParam(csp, prov, k, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0), 0u);
    ASSERT_EQ(csp->SetKeyParam(csp, prov, k, KP_IV, iv, 0), 0u);
  }
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  const std::vector<uint8_t> plain = data;
  DWORD len = DWORD(data.size());
  ASSERT_EQ(csp->Encrypt(csp, prov, key, 0, 1, 0, data.data(), &len, len), 0u);
  EXPECT_NE(data, plain);
  ASSERT_EQ(csp->Decrypt(csp, prov, copy, 0, 1, 0, data.data(), &len), 0u);
  EXPECT_EQ(data, plain);

  // IMIT over a keyed hash, fed with no context as the packet path feeds it.
  HCRYPTHASH mac = 0;
  ASSERT_EQ(csp->CreateHash(csp, prov, CALG_G28147_IMIT, key, 0, &mac), 0u);
  ASSERT_EQ(csp->HashData(csp, 0, mac, plain.data(), DWORD(plain.size()), 0), 0u);
  uint8_t value[8];
  n = sizeof value;
  ASSERT_EQ(csp->GetHashParam(csp, prov, mac, HP_HASHVAL, value, &n, 0), 0u);
  EXPECT_EQ(n, 4u);

  // Exchange: an agreement key exports its public blob; the key wraps another and the wrap imports back.
  HCRYPTKEY eph = 0;
  ASSERT_EQ(csp->GenKey(csp, prov, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &eph), 0u);
  uint8_t blob[256];
  n = sizeof blob;
  ASSERT_EQ(csp->ExportKey(csp, prov, eph, 0, PUBLICKEYBLOB, 0, blob, &n), 0u);
  n = sizeof blob;
  ASSERT_EQ(csp->ExportKey(csp, prov, key, copy, SIMPLEBLOB, 0, blob, &n), 0u);
  HCRYPTKEY back = 0;
  ASSERT_EQ(csp->ImportKey(csp, prov, blob, n, copy, 0, &back), 0u);

  // Handles of another object, and stale ones, are refused.
  EXPECT_EQ(csp->DestroyKey(csp, prov, back), 0u);
  EXPECT_EQ(csp->DestroyKey(csp, prov, back), NTE_BAD_KEY);
  EXPECT_EQ(csp->Encrypt(csp, prov, back, 0, 1, 0, data.data(), &len, len), NTE_BAD_KEY);
  HCRYPTPROV foreign = 0;
  ASSERT_TRUE(CryptAcquireContextA(&foreign, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY fkey = 0;
  ASSERT_TRUE(CryptGenKey(foreign, CALG_G28147, CRYPT_EXPORTABLE, &fkey));
  EXPECT_EQ(csp->GenKey(csp, foreign, CALG_G28147, 0, &back), ERROR_INVALID_HANDLE);
  EXPECT_EQ(csp->SetKeyParam(csp, prov, fkey, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0), NTE_BAD_KEY);
  CryptDestroyKey(fkey);
  CryptReleaseContext(foreign, 0);

  // What is left open goes with the object, and so does its memory and lock.
  EXPECT_EQ(csp->DestroyProvider(csp), 0u);
  EXPECT_EQ(g_blocks.load(), 0);
  EXPECT_EQ(g_locks.load(), 0);
}

TEST_F(Cpdrvlib, MaxHandlesCountsContextsKeysAndHashes) {
  Config c = config(3);
  Csp* csp = nullptr;
  ASSERT_EQ(create_(&csp, &c, 0), 0u);
  ProvDesc desc{};
  desc.Version = 3;
  desc.ProvType = PROV_GOST_2012_256;
  HCRYPTPROV prov = 0;
  ASSERT_EQ(csp->AcquireContext(csp, &prov, nullptr, 0xF0000040, &desc), 0u);
  HCRYPTKEY k1 = 0, k2 = 0, k3 = 0;
  ASSERT_EQ(csp->GenKey(csp, prov, CALG_G28147, 0, &k1), 0u);
  ASSERT_EQ(csp->GenKey(csp, prov, CALG_G28147, 0, &k2), 0u);
  EXPECT_EQ(csp->GenKey(csp, prov, CALG_G28147, 0, &k3), NTE_NO_MEMORY);
  HCRYPTHASH h = 0;
  EXPECT_EQ(csp->CreateHash(csp, prov, CALG_GR3411_2012_256, 0, 0, &h), NTE_NO_MEMORY);
  ASSERT_EQ(csp->DestroyKey(csp, prov, k2), 0u);
  EXPECT_EQ(csp->CreateHash(csp, prov, CALG_GR3411_2012_256, 0, 0, &h), 0u);
  EXPECT_EQ(csp->ReleaseContext(csp, prov, 0), 0u);
  EXPECT_EQ(csp->ReleaseContext(csp, prov, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(csp->DestroyProvider(csp), 0u);
  EXPECT_EQ(g_blocks.load(), 0);
}

}  // namespace
