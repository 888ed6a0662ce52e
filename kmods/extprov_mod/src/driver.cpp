// The driver frame: entry, the control device "extprov", the request dispatch, the configuration reply with the
// six rows, and the kernel open entry.
#include <kernel/kapi.h>
#include <wire/bytes.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <zpm/kplugin.h>

#include "plugin.h"

namespace extprov_mod {

namespace {

ControlBlock g_block{};
ZPAlgInstance g_table[kAlgCount]{};
std::mutex g_requests;  // one control request at a time

struct Row {
  uint32_t id, type, mode;
  uint32_t words[11];
  const char* name;
};
constexpr Row kRows[kAlgCount] = {
    {65, 1, 3, {0, 32, 32, 32, 8, 8, 8, 0, 16, 0, 0}, "VuzaroPro-CSP GOST 28147-89 cipher key diversification CTR"},
    {64, 64, 9, {0, 0, 0, 0, 40000000, 0, 0, 4, 0, 32, 0}, "VuzaroPro-CSP GOST 28147-89 IMIT"},
    {833, 65, 6, {0, 32, 32, 32, 1, 1, 1, 12, 8, 12, 0}, "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGM"},
    {833,
     65,
     22,
     {0, 32, 32, 32, 1, 1, 1, 12, 8, 12, 0},
     "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGMAC"},
    {836,
     65,
     6,
     {0, 32, 32, 32, 16, 16, 16, 12, 8, 12, 0},
     "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGM"},
    {836,
     65,
     22,
     {0, 32, 32, 32, 16, 16, 16, 12, 8, 12, 0},
     "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGMAC"},
};

template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::vector<uint8_t> plugin_conf(bool with_algs) {
  std::vector<uint8_t> out;
  put<uint32_t>(out, ZP_OK);
  put<uint64_t>(out, addr(reinterpret_cast<const void*>(&ZP_Alg_K2K_Open)));
  put(out, g_block.Header);
  if (!with_algs) return out;
  for (const ZPAlgInstance& row : g_table) {
    put(out, row.Alg);
    put(out, row.Ops);
  }
  return out;
}

kapi::NTSTATUS control(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                       uint32_t* info) {
  *info = 0;
  std::lock_guard hold(g_requests);
  return handle_request(code, buf, in_len, out_len, info) ? kapi::STATUS_SUCCESS : kapi::STATUS_UNSUCCESSFUL;
}

kapi::NTSTATUS no_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

// The packet engine counts its opens in the block's InUse and calls these two with the block; the count is all
// that is kept.
void block_nothing(ZpmProvider*) {}

static_assert(offsetof(ControlBlock, AddRef) == offsetof(ZpmProvider, AddRef) &&
              offsetof(ControlBlock, Release) == offsetof(ZpmProvider, Release) &&
              offsetof(ControlBlock, InUse) == offsetof(ZpmProvider, Refs));

// What the module hands out, listed for the engine's plug-in manager: every operation of the rows, the open entry,
// the control block and its two entries.
uintptr_t g_entries[kAlgCount * 6 + 3];
ZpmModuleTable g_module{kName, g_entries, 0};
bool g_registered = false;

void unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
  finit_plugin(nullptr);
  unregister_module();
}

}  // namespace

bool register_module() {
  if (g_registered) return true;
  size_t n = 0;
  auto add = [&](uintptr_t v) {
    if (v == 0 || n == sizeof g_entries / sizeof g_entries[0]) return;
    for (size_t i = 0; i < n; ++i)
      if (g_entries[i] == v) return;
    g_entries[n++] = v;
  };
  g_block.AddRef = addr(reinterpret_cast<const void*>(&block_nothing));
  g_block.Release = addr(reinterpret_cast<const void*>(&block_nothing));
  for (const ZPAlgInstance& row : g_table)
    for (uint64_t v : {row.Ops.Open, row.Ops.Param, row.Ops.Close, row.Ops.Forward, row.Ops.Backward, row.Ops.Owner})
      add(uintptr_t(v));
  add(addr(reinterpret_cast<const void*>(&ZP_Alg_K2K_Open)));
  add(uintptr_t(g_block.AddRef));
  g_module.Count = n;
  g_registered = zpm_register_module(&g_module) != 0;
  if (!g_registered) zp_log(0, "%s: zpm_register_module failed\n", kName);
  return g_registered;
}

void unregister_module() {
  if (!g_registered) return;
  zpm_unregister_module(&g_module);
  g_registered = false;
}

ControlBlock& control_block() { return g_block; }
ZPAlgInstance* alg_table() { return g_table; }

void init_table() {
  ZPPluginHeader& h = g_block.Header;
  h = ZPPluginHeader{};
  std::strcpy(h.Name, kName);
  h.VersionMajor = 2;
  h.VersionMinor = 0;
  std::memcpy(h.Date, "20190716", 8);
  std::strcpy(h.Company, "ORMEK+");
  h.Flags = ZP_PLG_KERNEL;
  h.AlgCount = kAlgCount;
  for (uint32_t i = 0; i < kAlgCount; ++i) {
    const Row& r = kRows[i];
    ZPAlgInstance& a = g_table[i];
    a = ZPAlgInstance{};
    a.Alg.Id = r.id;
    a.Alg.Type = r.type;
    a.Alg.Mode = r.mode;
    std::memcpy(&a.Alg.PluginParam, r.words, sizeof r.words);
    std::strcpy(a.Alg.Name, r.name);
    a.Alg.Flags = ZP_ALG_KERNEL | ZP_ALG_ACTIVE;
    a.KernelIndex = i + 1;
    a.Ops.Param = addr(reinterpret_cast<const void*>(&not_supported));
    a.Ops.Owner = addr(&g_block);
    if (i == 0) {
      a.Ops.Open = addr(reinterpret_cast<const void*>(&diver_open));
      a.Ops.Close = addr(reinterpret_cast<const void*>(&diver_close));
      a.Ops.Forward = addr(reinterpret_cast<const void*>(&diver_encrypt));
      a.Ops.Backward = addr(reinterpret_cast<const void*>(&diver_decrypt));
    } else if (i == 1) {
      a.Ops.Open = addr(reinterpret_cast<const void*>(&mac_open));
      a.Ops.Close = addr(reinterpret_cast<const void*>(&mac_close));
      a.Ops.Forward = addr(reinterpret_cast<const void*>(&mac_transform));
      a.Ops.Backward = addr(reinterpret_cast<const void*>(&not_supported));
    } else {
      a.Ops.Open = addr(reinterpret_cast<const void*>(&mgm_open));
      a.Ops.Close = addr(reinterpret_cast<const void*>(&mgm_close));
      a.Ops.Forward = addr(reinterpret_cast<const void*>(&mgm_encrypt));
      a.Ops.Backward = addr(reinterpret_cast<const void*>(&mgm_decrypt));
    }
  }
}

int32_t not_supported(ZPAlgInstance*, void*, uint32_t*) { return ZP_ERR_NOT_SUPPORTED; }

bool handle_request(uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info) {
  *info = 0;
  if (in_len < kcrypt::kFrameHeader || out_len < 8) return false;
  const uint8_t* payload = buf + kcrypt::kFrameHeader;
  const uint32_t length = in_len - kcrypt::kFrameHeader;
  std::vector<uint8_t> out;
  if (code == kcrypt::kIoctlGetPluginConf) {
    const uint32_t last = length >= 4 ? wire::load_le32(payload + length - 4) : 0;
    out = plugin_conf(last == 1);
  } else if (code == kcrypt::kIoctlLoadPlugin) {
    const int32_t st = init_plugin(payload, length);
    put<int32_t>(out, st);
    // The user plug-in reads 12 bytes whatever the status: on failure the 8 bytes are zero.
    uint8_t head[8] = {};
    if (st == ZP_OK) std::memcpy(head, &g_table[0].Alg, sizeof head);
    out.insert(out.end(), head, head + sizeof head);
  } else if (code == kcrypt::kIoctlCreateExchKey) {
    std::vector<uint8_t> reply(out_len > 8 ? out_len - 8 : 0);
    uint32_t n = 0;
    const int32_t st = create_exch_key(payload, length, reply.data(), uint32_t(reply.size()), &n);
    put<int32_t>(out, st);
    if (st == ZP_OK) out.insert(out.end(), reply.begin(), reply.begin() + n);
    explicit_bzero(reply.data(), reply.size());
  } else if (code == kcrypt::kIoctlRemovePlugin) {
    uint32_t in_use = 0;
    finit_plugin(&in_use);
    put<uint32_t>(out, in_use);
  } else {
    return false;
  }
  if (out.size() + 4 > out_len) return false;
  const uint32_t n = uint32_t(out.size());
  std::memcpy(buf, &n, 4);
  if (n) std::memcpy(buf + 4, out.data(), n);
  *info = n + 4;
  return true;
}

int32_t ZP_Alg_K2K_Open(const uint8_t* request, uint32_t length, ZPAlgInstance** out) {
  if (!request || !out) return ZP_ERR_INTERNAL;
  *out = nullptr;
  if (length < kOpenHeader) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen = %d, expected at least %d\n", int(length), int(kOpenHeader));
    return ZP_ERR_INTERNAL;
  }
  const uint16_t row = wire::load_le16(request);
  const uint32_t index = wire::load_le32(request + 2), flags = wire::load_le32(request + 6),
                 key_id = wire::load_le32(request + 10), blob_size = wire::load_le32(request + 14);
  if (row >= kAlgCount) {
    zp_log(0, "ZP_Alg_K2K_Open: algIdx (%d) > PluginIdentCntr.ident.CntAlg (%d)\n", int(row), int(kAlgCount));
    return ZP_ERR_INTERNAL;
  }
  Entry* e = cache_entry(index);
  if (!e) {
    zp_log(0, "ZP_Alg_K2K_Open: ctxIdx (%d) >= PROVIDERS_CACHE_SIZE (%d)\n", int(index), int(kCacheSize));
    return ZP_ERR_INTERNAL;
  }
  {
    std::lock_guard hold(e->lock);
    const bool known = (e->current && e->current_id == key_id) || (e->previous && e->previous_id == key_id);
    if (!known) {
      zp_log(0, "ZP_Alg_K2K_Open: invalid key id %u. Expected %u or %u\n", key_id, e->current_id, e->previous_id);
      return ZP_ERR_INTERNAL;
    }
  }
  const uint64_t rest = length - kOpenHeader;
  if (rest < blob_size) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < BlobSize (%d)\n", int(length), int(blob_size));
    return ZP_ERR_INTERNAL;
  }
  if (rest - blob_size < 2) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < SIZEOF(ZP_UL16) (%d)\n", int(length), 2);
    return ZP_ERR_INTERNAL;
  }
  uint16_t salt_length;
  std::memcpy(&salt_length, request + kOpenHeader + blob_size, 2);
  if (rest - blob_size - 2 < salt_length) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < saltLen (%d)\n", int(length), int(salt_length));
    return ZP_ERR_INTERNAL;
  }
  if (blob_size > 0xFFFF) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < BlobSize (%d)\n", int(length), int(blob_size));
    return ZP_ERR_INTERNAL;
  }
  auto* instance = static_cast<ZPAlgInstance*>(kapi::pool_alloc(sizeof(ZPAlgInstance), kcrypt::kInstanceTag));
  if (!instance) {
    zp_log(0, "ZP_Alg_K2K_Open: ZP_Alloc failed (%u)\n", unsigned(sizeof(ZPAlgInstance)));
    return ZP_ERR_NO_MEMORY;
  }
  std::memcpy(instance, &g_table[row], sizeof(ZPAlgInstance));
  std::lock_guard hold(e->lock);
  HCRYPTKEY exchange = e->current_id == key_id && e->current ? e->current : e->previous;
  ZPKeyDescriptor keys[3] = {};
  keys[0].Type = ZPA_BLOB;
  keys[0].Value = addr(request + kOpenHeader);
  keys[0].Length = uint16_t(blob_size);
  keys[1].Type = ZPA_DATA;
  keys[1].Value = salt_length ? addr(request + kOpenHeader + blob_size + 2) : 0;
  keys[1].Length = salt_length;
  keys[2].Type = ZPA_HCRYPTKEY;
  keys[2].Value = addr(&exchange);
  auto open = reinterpret_cast<kcrypt::OpenFn>(instance->Ops.Open);
  const int32_t st = open(addr(e), instance, keys, flags);
  if (st != ZP_OK) {
    kapi::pool_free(instance);
    return st;
  }
  *out = instance;
  return ZP_OK;
}

}  // namespace extprov_mod

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  const std::string key = registry_path ? registry_path : "";
  const std::string name = key.empty() ? extprov_mod::kName : key.substr(key.rfind('\\') + 1);
  extprov_mod::set_service_key(registry_path);
  extprov_mod::set_log_level(1);
  extprov_mod::init_table();
  // Before any answer carries an address: the engine calls only what a loaded module listed.
  if (!extprov_mod::register_module()) return kapi::STATUS_UNSUCCESSFUL;
  kapi::KDeviceOps ops;
  ops.ioctl = &extprov_mod::control;
  ops.read = &extprov_mod::no_read;
  kapi::KDevice* device = kapi::device_create(name.c_str(), ops);
  if (!device) {
    extprov_mod::unregister_module();
    return kapi::STATUS_UNSUCCESSFUL;
  }
  driver->context = device;
  driver->unload = &extprov_mod::unload;
  return kapi::STATUS_SUCCESS;
}
