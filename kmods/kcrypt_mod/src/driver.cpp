// The kernel GOST plug-in's frame: its control device and requests, the start and stop of its provider, the
// agreement of exchange keys with the user-mode holder, memory, the provider's lock and the log.
#include <dlfcn.h>
#include <kernel/kapi.h>
#include <pthread.h>
#include <wire/bytes.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <zpm/kplugin.h>

#include <cstddef>

#include "plugin.h"

namespace kcrypt {

const char kPluginName[] = "kcrypt";

namespace {

// Value-initialises the block first, so whatever is not set here starts at zero; kmod_driver_entry
// fills in the two entries and the registry path later. get_plugin_conf sends Header to the caller
// byte for byte, so a change to it changes the reply.
ControlBlock make_block() {
  ControlBlock b{};
  std::strcpy(b.Header.Name, kPluginName);
  b.Header.VersionMajor = 2;
  b.Header.VersionMinor = 0;
  // Copies exactly eight characters and no terminator, so Date can't be read as a C string on the
  // strength of this copy.
  std::memcpy(b.Header.Date, "20190716", 8);
  std::strcpy(b.Header.Company, "ORMEK-SOFT");
  b.Header.Flags = ZP_PLG_KERNEL;
  b.Header.AlgCount = kAlgCount;
  return b;
}
ControlBlock g_block = make_block();
Plugin g_plugin;

// Called by the packet engine through its provider object, with the block's address.
void block_nothing(ZpmProvider*) {}

// InUse is a plain integer inside a layout shared with the packet engine, so it is wrapped in an
// atomic view at each use instead of being declared atomic. A nonzero count is what keeps
// finit_plugin, driver_unload and a failed renewal from closing the provider.
std::atomic_ref<uint32_t> in_use() { return std::atomic_ref<uint32_t>(g_block.InUse); }

// The packet engine treats slot 5 as its provider object: it counts opens in InUse and calls the two entries.
static_assert(offsetof(ControlBlock, AddRef) == offsetof(ZpmProvider, AddRef) &&
              offsetof(ControlBlock, Release) == offsetof(ZpmProvider, Release) &&
              offsetof(ControlBlock, InUse) == offsetof(ZpmProvider, Refs));

// What the module hands out, listed for the engine's plug-in manager: every operation of the table, the open
// entry, the control block and its two entries.
uintptr_t g_entries[kAlgCount * 6 + 3];
ZpmModuleTable g_module{"kcrypt", g_entries, 0};

// Must run after init_table, because it reads the operation addresses out of the finished rows.
// Count is set last, from the number of distinct addresses found.
void fill_module_table() {
  size_t n = 0;
  auto add = [&](uintptr_t v) {
    // Zero marks an operation that a row lacks and is not listed. The linear search below drops
    // duplicates, so a function shared by several rows takes one slot.
    if (v == 0 || n == sizeof g_entries / sizeof g_entries[0]) return;
    for (size_t i = 0; i < n; ++i)
      if (g_entries[i] == v) return;
    g_entries[n++] = v;
  };
  ZPAlgInstance* rows = alg_table();
  for (uint32_t i = 0; i < kAlgCount; ++i) {
    const ZPKernelAlgOps& o = rows[i].Ops;
    for (uint64_t v : {o.Open, o.Param, o.Close, o.Forward, o.Backward, o.Owner}) add(uintptr_t(v));
  }
  add(reinterpret_cast<uintptr_t>(&ZP_Alg_K2K_Open));
  add(reinterpret_cast<uintptr_t>(&block_nothing));
  g_module.Count = n;
}

// ---- Start, stop and key agreement ----

void destroy_key(GPKeyHandle*& key, const char* message) {
  // Accepts a null handle, so callers need not check whether a key was ever agreed.
  if (key == nullptr) return;
  const GPStatus s = GPDestroyKey(key);
  // Every caller passes a literal message with one %s for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (s != GP_OK) zp_log(0, message, GPStrStatus(s));
#pragma GCC diagnostic pop
  // The handle is cleared even when the destroy call failed, so it can't be used or destroyed a
  // second time.
  key = nullptr;
}

// Closes the provider and drops both exchange keys; the ids stay.
void teardown() {
  Plugin& p = g_plugin;
  zp_log(3, "FinitPlugin: %s g_hProvider=%p\n", kPluginName, static_cast<void*>(p.provider));
  // Held across both key destructions and the close, so code that takes the same lock never sees a
  // key whose provider is gone. The mutex is not recursive: callers may hold control, as they do
  // here, but not exch.
  std::lock_guard<std::mutex> lock(p.exch);
  // Makes a repeated stop harmless, and also a stop after start_provider failed before storing a
  // handle.
  if (p.provider == nullptr) return;
  destroy_key(p.previous, "FinitPlugin: GPDestroyKey failed, error %s\n");
  destroy_key(p.current, "FinitPlugin: GPDestroyKey failed, error %s\n");
  const GPStatus s = GPCloseProvider(p.provider);
  if (s != GP_OK) zp_log(0, "ReleaseProvider: GPCloseProvider failed, error %s\n", GPStrStatus(s));
  // A null provider is what tells init_plugin to start again on the next load request.
  p.provider = nullptr;
}

// Agrees a new exchange key with the sender of the block and answers the plug-in's public key.
int32_t key_sync(const uint8_t* block, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* reply_length) {
  Plugin& p = g_plugin;
  if (length < 4) return ZP_ERR_FAILURE;
  // The block is a little-endian seed length, the seed, a 4-byte key id and then the peer's public
  // key up to the end. With a length of 104 and a seed of 32 bytes, the id is at offset 36, the
  // peer key at 40, and peer_length is 104 - 8 - 32 = 64.
  const uint32_t seed_length = wire::load_le32(block);
  // The sum is done in 64 bits because a seed length such as 0xFFFFFFFC plus 8 would wrap to 4 in
  // 32 bits and pass the check. It also guarantees that the peer_length subtraction below can't go
  // under zero.
  if (uint64_t{length} < uint64_t{seed_length} + 8) {
    zp_log(0, "ZP_GOST_KeySync: insufficient inlen = %d\n", static_cast<int>(length));
    return ZP_ERR_FAILURE;
  }
  // The provider is read without exch because start_provider and teardown, which change it, run
  // under the control lock that init_plugin already holds. The seed goes in before the key pair is
  // generated.
  GPStatus s = GPSetProvParam(p.provider, PP_Random, block + 4, seed_length);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPSetProvParam(PP_Random) failed, rndLen = %u, error %s\n", seed_length,
           GPStrStatus(s));
    return ZP_ERR_FAILURE;
  }
  const uint32_t new_id = wire::load_le32(block + 4 + seed_length);
  const uint8_t* peer = block + 8 + seed_length;
  const uint32_t peer_length = length - 8 - seed_length;

  GPKeyHandle* pair = nullptr;
  s = GPGenKeyPair(p.provider, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, &pair);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPGenKeyPair failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_FAILURE;
  }
  // Every failure from here on must leave through this, or the temporary pair leaks. It doesn't
  // take exch, so it may also be called while that lock is held.
  auto fail = [&] {
    destroy_key(pair, "GPDestroyKey failed, error %s\n");
    return ZP_ERR_FAILURE;
  };
  uint32_t public_length = 0;
  // The first call has no buffer and only asks for the size, so the capacity is checked before
  // anything is written to the reply.
  s = GPExportPublicKey(pair, 0, nullptr, &public_length);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPExportPublicKey failed, error %s\n", GPStrStatus(s));
    return fail();
  }
  if (public_length > capacity) return fail();
  s = GPExportPublicKey(pair, 0, out, &public_length);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPExportPublicKey failed, error %s\n", GPStrStatus(s));
    return fail();
  }
  {
    // The rotation and the ids change under one lock, so a holder of exch sees each key with its
    // matching id.
    std::lock_guard<std::mutex> lock(p.exch);
    // With key 6 as previous and 7 as current, agreeing 8 destroys 6, moves 7 to previous and
    // stores 8 as current. If there is no current key, previous is left untouched.
    if (p.current != nullptr) {
      destroy_key(p.previous, "ZP_GOST_KeySync: GPDestroyKey failed, error %s\n");
      p.previous = p.current;
      p.previous_id = p.current_id;
      p.current = nullptr;
    }
    // If this fails, current stays null while the key that was current survives as previous.
    // init_plugin then decides whether the provider is stopped.
    s = GPDeriveDHSharedKey(pair, GP_DH_HASH_XY, peer, peer_length, nullptr, 0, &p.current);
    if (s != GP_OK) {
      p.current = nullptr;
      zp_log(0, "ZP_GOST_KeySync: GPDeriveDHSharedKey failed, error %s\n", GPStrStatus(s));
      return fail();
    }
    p.current_id = new_id;
  }
  destroy_key(pair, "ZP_GOST_KeySync: GPDestroyKey failed, error %s\n");
  *reply_length = public_length;
  zp_log(3, "ZP_GOST_KeySync: ExchKey generation success %d\n", static_cast<int>(new_id));
  return ZP_OK;
}

// Stores the handle in the plug-in only once the provider is open, and can't fail after that. A
// failure therefore leaves p.provider null.
int32_t start_provider() {
  Plugin& p = g_plugin;
  uint32_t failed_test = 0;
  GPStatus s = GPInit(2, 1, &failed_test);
  if (s == GP_ERR_SELFTEST) {
    zp_log(0, "InitPlugin: Can't init ORMEK+ CSP provider, selftest #%d failed\n", static_cast<int>(failed_test));
    return ZP_ERR_FAILURE;
  }
  if (s != GP_OK) {
    zp_log(0, "InitPlugin: Can't init ORMEK+ CSP provider, error %s\n", GPStrStatus(s));
    return ZP_ERR_FAILURE;
  }
  set_active();
  GPProvHandle provider = nullptr;
  s = GPOpenProvider(provider_services(), &provider);
  if (s != GP_OK) {
    zp_log(0, "AcquireProvider: GPOpenProvider failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_FAILURE;
  }
  {
    std::lock_guard<std::mutex> lock(p.exch);
    p.provider = provider;
  }
  // Informational only: if the level can't be read, that is logged and the start still succeeds.
  uint32_t level = 0, length = 4;
  if (GPGetProvParam(provider, PP_FastVuzaro, &level, &length) == GP_OK)
    zp_log(1, "InitPlugin: ORMEK+ CSP provider successfully loaded: Optimization: %s.\n",
           level == 3   ? "AVX2"
           : level == 2 ? "SSE 4.2"
                        : "disabled");
  else
    zp_log(0, "InitPlugin: ORMEK+ CSP provider: failed to get PP_FastVuzaro parameter.\n");
  return ZP_OK;
}

// Serves both the first load and later key renewals. A request of exactly kLoadPrefix bytes only
// makes sure the provider runs; anything longer carries a key_sync block after the prefix, and the
// reply is then the new public key.
int32_t init_plugin(const uint8_t* in, uint32_t in_length, uint8_t* out, uint32_t capacity, uint32_t* reply_length) {
  Plugin& p = g_plugin;
  if (in_length < kLoadPrefix) {
    zp_log(0, "InitPlugin: inlen too small\n");
    return ZP_ERR_FAILURE;
  }
  zp_log(3, "InitPlugin %s\n", kPluginName);
  // Serialises start, key agreement and stop against finit_plugin and driver_unload. It is taken
  // before exch, and that order has to be kept.
  std::lock_guard<std::mutex> control(p.control);
  if (p.provider == nullptr) {
    const int32_t r = start_provider();
    if (r != ZP_OK) {
      teardown();
      return r;
    }
  }
  if (in_length == kLoadPrefix) return ZP_OK;
  const int32_t r = key_sync(in + kLoadPrefix, in_length - kLoadPrefix, out, capacity, reply_length);
  // A failed renewal stops the plug-in, unless the packet engine still holds instances of its provider.
  if (r != ZP_OK) {
    if (in_use().load() == 0)
      teardown();
    else
      zp_log(0, "InitPlugin: %s: renewal failed with %u instances in use, provider kept\n", kPluginName,
             in_use().load());
  }
  return r;
}

// The reply is a 4-byte status, the 8-byte address of the open entry at offset 4, and the block's
// header at offset 12. If the first input word is nonzero, kAlgCount algorithm entries follow from
// kConfHeaderReply on.
int32_t get_plugin_conf(const uint8_t* in, uint32_t in_length, uint8_t* out, uint32_t capacity,
                        uint32_t* reply_length) {
  // Checked before anything is written; past this point there is room for the status word that the
  // later errors store.
  if (capacity < kConfHeaderReply) {
    zp_log(0, "ZP_K2U_GetPluginConf: bad input params (bad outlen=%d)\n", static_cast<int>(capacity));
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  if (in_length < 4) {
    zp_log(0, "ZP_K2U_GetPluginConf: bad input params (bad inlen=%d)\n", static_cast<int>(in_length));
    wire::store_le32(out, ZP_ERR_BAD_PARAMETERS);
    *reply_length = 4;
    return ZP_ERR_BAD_PARAMETERS;
  }
  const bool with_algs = wire::load_le32(in) != 0;
  const uint32_t wanted = kConfHeaderReply + (with_algs ? kConfAlgReply * kAlgCount : 0);
  if (capacity < wanted) {
    zp_log(0, "ZP_K2U_GetPluginConf: very small output buffer (outlen=%d, wanted=%d)\n", static_cast<int>(capacity),
           static_cast<int>(wanted));
    wire::store_le32(out, ZP_ERR_BUFFER_TOO_SMALL);
    *reply_length = 4;
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  wire::store_le32(out, ZP_OK);
  const uint64_t entry = reinterpret_cast<uintptr_t>(&ZP_Alg_K2K_Open);
  std::memcpy(out + 4, &entry, 8);
  std::memcpy(out + 12, &g_block.Header, sizeof g_block.Header);
  if (with_algs) {
    ZPAlgInstance* table = alg_table();
    uint8_t* at = out + kConfHeaderReply;
    // Each entry is the algorithm record followed directly by its operation addresses, the same
    // ones fill_module_table listed for the engine.
    for (uint32_t i = 0; i < kAlgCount; ++i, at += kConfAlgReply) {
      ZPAlgInstance row;
      copy_row(&row, &table[i]);
      std::memcpy(at, &row.Alg, sizeof row.Alg);
      std::memcpy(at + sizeof(ZPAlgRecord), &table[i].Ops, sizeof(ZPKernelAlgOps));
    }
  }
  *reply_length = wanted;
  return ZP_OK;
}

// Succeeds even when instances are still open: the caller learns from the count in the reply
// whether the provider was stopped, with 0 meaning it was. The count is read once, so the decision
// and the answer agree.
int32_t finit_plugin(uint8_t* out, uint32_t* reply_length) {
  std::lock_guard<std::mutex> control(g_plugin.control);
  const uint32_t n = in_use().load();
  if (n != 0) {
    zp_log(2, "ZP_K2U_FinitPlugin: %s: %d algorithms are in use\n", kPluginName, static_cast<int>(n));
  } else {
    teardown();
  }
  wire::store_le32(out, n);
  *reply_length = 4;
  zp_log(3, "ZP_K2U_FinitPlugin refs: %d\n", static_cast<int>(n));
  return ZP_OK;
}

// Owns the characters that RegistryPath in the control block points to, so it must not be changed
// while that pointer is in use.
std::string g_registry_path;

// One buffer serves as both input and output. Any status other than ZP_OK becomes
// STATUS_UNSUCCESSFUL with no output bytes, so the caller doesn't see the specific code.
kapi::NTSTATUS device_ioctl(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                            uint32_t* info) {
  *info = 0;
  const int32_t r = handle_request(code, buf, in_len, out_len, info);
  if (r != ZP_OK) {
    *info = 0;
    return kapi::STATUS_UNSUCCESSFUL;
  }
  return kapi::STATUS_SUCCESS;
}

kapi::NTSTATUS device_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

void driver_unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
  // The code goes with the module: a provider left open would be memory nobody can reach.
  {
    std::lock_guard<std::mutex> control(g_plugin.control);
    // With instances still counted, the provider and its keys are left as they are.
    if (in_use().load() == 0) teardown();
  }
  g_registry_path.clear();
  g_block.RegistryPath = 0;
  g_block.RegistryLength = 0;
  zpm_unregister_module(&g_module);
  zp_log(3, "%s: plg_drv_fini()\n", kPluginName);
}

}  // namespace

Plugin& plugin() { return g_plugin; }
ControlBlock& control_block() { return g_block; }

// ---- Requests ----

int32_t handle_request(uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info) {
  *info = 0;
  // A frame that is too short is answered with 0 and an *info of 0, without reaching a handler.
  if (buf == nullptr || in_len < kFrameHeader || out_len < kFrameHeader) return 0;
  const uint32_t input_length = wire::load_le32(buf), capacity_field = wire::load_le32(buf + 4);
  // The length words may not describe more than was received or more than the reply may carry.
  if (uint64_t{input_length} + kFrameHeader > in_len || uint64_t{capacity_field} + kFrameHeader > out_len) return 0;
  // The input is copied out: the reply area begins inside it.
  std::vector<uint8_t> input(buf + kFrameHeader, buf + kFrameHeader + input_length);
  // The reply overlays the request's second length word, which is why capacity is 4 more than the
  // field. With a field of 60, handlers get 64 bytes from buf + 4, and a full reply gives an *info
  // of 68. The bounds check above keeps this addition from overflowing.
  uint8_t* out = buf + 4;
  const uint32_t capacity = capacity_field + 4;
  // Starts at the full capacity, so a request that sets no length of its own, such as
  // kIoctlCreateExchKey, reports the whole area.
  uint32_t reply_length = capacity;
  int32_t r;
  switch (code) {
    case kIoctlGetPluginConf:
      r = get_plugin_conf(input.data(), input_length, out, capacity, &reply_length);
      zp_log(3, "%s, IOCTL_ZP_GETPLUGINCONF, status=%d\n", kPluginName, r);
      break;
    case kIoctlRemovePlugin:
      r = finit_plugin(out, &reply_length);
      zp_log(3, "%s, IOCTL_ZP_REMOVE_PLUGIN, status=%d\n", kPluginName, r);
      break;
    case kIoctlLoadPlugin:
      zp_log(4, "=>ZP_K2U_InitPlugin\n");
      r = init_plugin(input.data(), input_length, out, capacity, &reply_length);
      if (r == ZP_OK)
        zp_log(3, "ZP_K2U_InitPlugin status=%d\n", r);
      else
        zp_log(0, "ZP_K2U_InitPlugin: %s fail, status=%d\n", kPluginName, r);
      zp_log(3, "%s, IOCTL_ZP_LOAD_PLUGIN, status=%d\n", kPluginName, r);
      break;
    case kIoctlCreateExchKey:
      r = ZP_OK;
      zp_log(3, "%s, IOCTL_ZP_ALG_CREATE_EXCH_KEY, status=%d\n", kPluginName, r);
      break;
    default:
      zp_log(3, "%s, unknown command: %d\n", kPluginName, static_cast<int>(code));
      r = ZP_ERR_FAILURE;
      break;
  }
  // The copy may hold the seed for the provider's random generator, so it is wiped with a call the
  // compiler may not drop before the vector frees it.
  if (!input.empty()) explicit_bzero(input.data(), input.size());
  // Failures leave before the length word is written, with *info still 0.
  if (r != ZP_OK) return r;
  wire::store_le32(buf, reply_length);
  *info = reply_length + 4;
  return ZP_OK;
}

}  // namespace kcrypt

using namespace kcrypt;

// The order matters: the table, the control block and the module list are complete before the
// device is created, since requests can arrive as soon as it exists.
extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  // The provider's engine tables are made once per process and never released: the module stays mapped after an
  // unload, and a later load finds its code and data again.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&kmod_driver_entry), &self) != 0 && self.dli_fname != nullptr)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  // plg_drv_init: the table points at the control block, whose two entries do nothing here.
  init_table();
  in_use().store(0);
  g_block.AddRef = reinterpret_cast<uintptr_t>(&block_nothing);
  g_block.Release = reinterpret_cast<uintptr_t>(&block_nothing);
  zp_log(3, "%s: plg_drv_init()\n", kPluginName);
  // Before any answer carries an address: the engine calls only what a loaded module listed.
  fill_module_table();
  if (!zpm_register_module(&g_module)) {
    zp_log(0, "%s: zpm_register_module failed\n", kPluginName);
    return kapi::STATUS_UNSUCCESSFUL;
  }

  g_registry_path = registry_path ? registry_path : "";
  // Taken only after the assignment above, which may move the string's storage.
  g_block.RegistryPath = reinterpret_cast<uintptr_t>(g_registry_path.c_str());
  g_block.RegistryLength = g_registry_path.size();

  kapi::KDeviceOps ops;
  ops.ioctl = &device_ioctl;
  ops.read = &device_read;
  kapi::KDevice* device = kapi::device_create(kDeviceName, ops);
  // Without a device nothing can be requested, so the module registration is taken back before the
  // load is reported as failed.
  if (device == nullptr) {
    zp_log(0, "%s: IoCreateDevice:status=%08X\n", kPluginName, kapi::STATUS_UNSUCCESSFUL);
    zpm_unregister_module(&g_module);
    g_registry_path.clear();
    zp_log(3, "%s: plg_drv_fini()\n", kPluginName);
    return kapi::STATUS_UNSUCCESSFUL;
  }
  // driver_unload finds the device to delete through this pointer.
  driver->context = device;
  driver->unload = &driver_unload;
  zp_log(3, "%s: Success DriverEntry: %s\n", kPluginName, __DATE__ " " __TIME__);
  return kapi::STATUS_SUCCESS;
}
