// The plug-in's exports, its algorithm table, start-up and finalisation, and its log.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <dirmap/dirmap.h>
#include <wire/bytes.h>

#include "internal.h"

namespace extprov {

// A plain object: the library may be unloaded and loaded again.
Global& global() {
  static Global g;
  return g;
}

namespace {

struct Row {
  uint32_t id, type, mode;
  uint32_t words[11];
  bool kernel;
  const char* name;
};

constexpr uint32_t kMgmM[11] = {0, 32, 32, 32, 1, 1, 1, 8, 8, 4, 0};
constexpr uint32_t kMgmK[11] = {0, 32, 32, 32, 1, 1, 1, 12, 8, 12, 0};

const Row kRows[kAlgCount] = {
    {322, 4, 1, {0, 32, 32, 32, 0, 0, 0, 0, 0, 0, 0}, false, "VuzaroPro-CSP GOST R 34.10-2012 VKO (256)"},
    {308, 4, 1, {0, 32, 32, 32, 0, 0, 0, 0, 0, 0, 0}, false, "VuzaroPro-CSP GOST R 34.10-2012 (256)"},
    {309, 4, 1, {0, 64, 64, 64, 0, 0, 0, 0, 0, 0, 0}, false, "VuzaroPro-CSP GOST R 34.10-2012 (512)"},
    {64, 1, 3, {4096, 32, 32, 32, 1, 1, 1, 0, 8, 0, 4096}, false, "VuzaroPro-CSP GOST 28147-89 cipher CTR"},
    {306, 64, 7, {0, 0, 0, 0, 32, 32, 32, 32, 0, 32, 0}, false, "VuzaroPro-CSP GOST R 34.11-2012 (256) HMAC"},
    {307, 64, 7, {0, 0, 0, 0, 32, 32, 32, 64, 0, 64, 0}, false, "VuzaroPro-CSP GOST R 34.11-2012 (512) HMAC"},
    {833,
     65,
     6,
     {0, 32, 32, 32, 1, 1, 1, 8, 8, 4, 0},
     false,
     "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGM"},
    {836,
     65,
     6,
     {0, 32, 32, 32, 1, 1, 1, 12, 8, 12, 0},
     false,
     "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGM"},
    {65,
     1,
     3,
     {0, 32, 32, 32, 1, 1, 1, 0, 16, 0, 0},
     true,
     "VuzaroPro-CSP GOST 28147-89 cipher key diversification CTR"},
    {64, 64, 9, {0, 0, 0, 0, 40000000, 0, 0, 4, 0, 32, 0}, true, "VuzaroPro-CSP GOST 28147-89 IMIT"},
    {833,
     65,
     6,
     {0, 32, 32, 32, 1, 1, 1, 8, 8, 4, 0},
     true,
     "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGM"},
    {833,
     65,
     22,
     {0, 32, 32, 32, 1, 1, 1, 8, 8, 4, 0},
     true,
     "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGMAC"},
    {836,
     65,
     6,
     {0, 32, 32, 32, 1, 1, 1, 12, 8, 12, 0},
     true,
     "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGM"},
    {836,
     65,
     22,
     {0, 32, 32, 32, 1, 1, 1, 12, 8, 12, 0},
     true,
     "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGMAC"},
};
static_assert(kMgmM[7] == 8 && kMgmK[7] == 12);

template <class F>
uint64_t op(F f) {
  return reinterpret_cast<uint64_t>(reinterpret_cast<void*>(f));
}

void set_ops(ZPAlgInstance& r, uint32_t row) {
  ZPKernelAlgOps& o = r.Ops;
  if (row <= 2) {
    o = {op(&dh_open), op(&dh_param), op(&dh_close), op(&dh_genkey), op(&dh_keytransform), 0};
  } else if (row == 3) {
    o = {op(&cipher_open), op(&cipher_param), op(&cipher_close), op(&cipher_encrypt), op(&cipher_decrypt), 0};
  } else if (row <= 5) {
    o = {op(&mac_open), op(&mac_param), op(&mac_close), op(&mac_transform), op(&mac_keytransform), 0};
  } else if (row <= 7) {
    o = {op(&mgm_open), op(&mgm_param), op(&mgm_close), op(&mgm_encrypt), op(&mgm_decrypt), 0};
  } else {
    o = {op(&kernel_open), op(&kernel_param), op(&kernel_close), op(&kernel_transform), op(&kernel_transform), 0};
  }
}

// Log.
std::mutex g_log_lock;
ZPLogSink g_sink = nullptr;
int32_t g_level = 1;

}  // namespace

void fill_records() {
  Global& g = global();
  ZPPluginHeader& h = g.block.header;
  std::memset(&h, 0, sizeof h);
  std::strcpy(h.Name, "extprov");
  h.VersionMajor = 2;
  h.VersionMinor = 0;
  std::memcpy(h.Date, "20190716", 8);
  std::strcpy(h.Company, "ORMEK+");
  h.Flags = 2;
  h.AlgCount = kAlgCount;
  for (uint32_t i = 0; i < kAlgCount; ++i) {
    ZPAlgInstance& r = g.records[i];
    const uint32_t keep = r.KernelIndex;
    const uint32_t flags = r.Alg.Flags & (ZP_ALG_ACTIVE | ZP_ALG_MULTICORE);
    std::memset(&r, 0, sizeof r);
    r.Alg.Id = kRows[i].id;
    r.Alg.Type = kRows[i].type;
    r.Alg.Mode = kRows[i].mode;
    std::memcpy(&r.Alg.PluginParam, kRows[i].words, sizeof kRows[i].words);
    std::snprintf(r.Alg.Name, sizeof r.Alg.Name, "%s", kRows[i].name);
    r.Alg.Flags = (kRows[i].kernel ? ZP_ALG_KERNEL : ZP_ALG_USER) | flags;
    set_ops(r, i);
    r.Ops.Owner = reinterpret_cast<uint64_t>(&g.block);
    r.KernelIndex = keep;
  }
}

void log_bind(ZPLogSink sink, int32_t level) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_sink = sink;
  g_level = level;
}

void log(int32_t level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (level > g_level) return;
  if (g_sink) {
    g_sink("extprov", g_level, level, text);
    return;
  }
  // Without a sink: the plug-in log file in the log folder.
  const std::string path = std::string(systemLogDir()) + "zp_log.txt";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "[extprov] %s\n", text);
    std::fclose(f);
  }
}

void destroy_key(HCRYPTKEY& key, const char* message) {
  // Every caller passes a literal message with one %x for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (key && !CryptDestroyKey(key)) log(0, message, GetLastError());
#pragma GCC diagnostic pop
  key = 0;
}

void destroy_hash(HCRYPTHASH& hash, const char* message) {
  // Every caller passes a literal message with one %x for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (hash && !CryptDestroyHash(hash)) log(0, message, GetLastError());
#pragma GCC diagnostic pop
  hash = 0;
}

ALG_ID alg_of(uint32_t id) {
  switch (id) {
    case 64:
    case 65:
      return CALG_G28147;
    case 833:
      return CALG_GR3412_2015_M;
    case 836:
      return CALG_GR3412_2015_K;
    default:
      log(0, "ZpAlgId2AlgId: unknown zpAlgId 0x%x", id);
      return 0;
  }
}

Entry* entry_of(void* provider) {
  Global& g = global();
  if (g.cache == nullptr || provider == nullptr) return nullptr;
  // Only addresses of the cache's own entries are entries.
  for (uint32_t i = 0; i < kCacheSize; ++i)
    if (provider == &g.cache[i]) return &g.cache[i];
  return nullptr;
}

namespace {

void activate(const PROV_ENUMALGS& alg) {
  Global& g = global();
  struct Rule {
    ALG_ID alg;
    uint32_t id, type;
    bool v5;
  };
  static const Rule kRules[] = {
      {CALG_G28147, 64, 1, false},
      {CALG_G28147, 65, 1, false},
      {CALG_GR3412_2015_M, 833, 65, false},
      {CALG_GR3412_2015_K, 836, 65, false},
      {CALG_G28147_IMIT, 64, 64, false},
      {CALG_GR3411_2012_256, 306, 64, false},
      {CALG_GR3411_2012_512, 307, 64, false},
      {CALG_DH_GR3410_12_512_EPHEM, 323, 4, false},
      {CALG_DH_GR3410_12_512_EPHEM, 309, 4, true},
      {CALG_DH_GR3410_12_256_EPHEM, 322, 4, false},
      {CALG_DH_GR3410_12_256_EPHEM, 308, 4, true},
  };
  char name[21] = {};
  std::memcpy(name, alg.szName, sizeof alg.szName);
  for (const Rule& rule : kRules) {
    if (rule.alg != alg.aiAlgid || (rule.v5 && g.major < 5)) continue;
    for (ZPAlgInstance& r : g.records) {
      if (r.Alg.Id != rule.id || r.Alg.Type != rule.type || (r.Alg.Flags & ZP_ALG_ACTIVE)) continue;
      r.Alg.Flags |= ZP_ALG_ACTIVE;
      log(1, "InitPlugin: AlgName: %s(%d:%s) set active", r.Alg.Name, static_cast<int>(alg.aiAlgid), name);
    }
  }
}

int32_t cache_init() {
  Global& g = global();
  const char* name = extcsp_provider_name(static_cast<uint32_t>(g.provider));
  const DWORD type = extcsp_provider_type(static_cast<uint32_t>(g.provider));
  auto* cache = new (std::nothrow) Entry[kCacheSize];
  if (cache == nullptr) {
    log(0, "providers_cache_init: ZP_Alloc failed)");
    return ZP_ERR_INTERNAL;
  }
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    Entry& e = cache[i];
    if (!CryptAcquireContextA(&e.prov, nullptr, name, type, kAcquireFlags)) {
      log(0, "providers_cache_init: LCPAcquireContext failed: %x)", GetLastError());
    } else if (!CryptSetProvParam(e.prov, PP_CIPHEROID, reinterpret_cast<const BYTE*>("1.2.643.2.2.31.1"), 0)) {
      log(0, "providers_cache_init: LCPSetProvParam(PP_CIPHEROID) failed, error 0x%x, provider(%d): %s", GetLastError(),
          static_cast<int>(type), name);
    } else {
      e.index = i;
      continue;
    }
    for (uint32_t j = 0; j <= i; ++j)
      if (cache[j].prov) CryptReleaseContext(cache[j].prov, 0);
    delete[] cache;
    return ZP_ERR_INTERNAL;
  }
  g.cache = cache;
  return ZP_OK;
}

}  // namespace

void cache_destroy() {
  Global& g = global();
  if (g.cache == nullptr) return;
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    Entry& e = g.cache[i];
    if (!e.prov) continue;
    destroy_key(e.exch, "providers_cache_destroy: LCPDestroyKey failed, error %x");
    destroy_key(e.cluster, "providers_cache_destroy: LCPDestroyKey failed, error %x");
    if (!CryptReleaseContext(e.prov, 0))
      log(0, "providers_cache_destroy: LCPReleaseContext failed, error %x", GetLastError());
  }
  delete[] g.cache;
  g.cache = nullptr;
}

int32_t start_csp() {
  Global& g = global();
  g.provider = -1;
  fill_records();
  for (ZPAlgInstance& r : g.records) r.Alg.Flags &= ~ZP_ALG_ACTIVE;
  for (uint32_t i = 0; i < 3; ++i) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, extcsp_provider_name(i), extcsp_provider_type(i), kAcquireFlags))
      continue;
    if (g.provider < 0) {
      g.provider = static_cast<int>(i);
      DWORD version = 0, n = 4, ex[4] = {}, m = sizeof ex;
      if (!CryptGetProvParam(prov, PP_VERSION, reinterpret_cast<BYTE*>(&version), &n, 0) ||
          !CryptGetProvParam(prov, PP_VERSION_EX, reinterpret_cast<BYTE*>(ex), &m, 0)) {
        log(0, "InitPlugin: LCPGetProvParam(PP_VERSION) failed, error %x", GetLastError());
        CryptReleaseContext(prov, 0);
        return ZP_ERR_CANT_INIT;
      }
      g.major = version >> 8 & 0xFF;
      g.build = ex[0];
      // The plug-in knows the interfaces of CSP versions 4 and 5 only.
      if (g.major < 4 || g.major > 5) {
        log(0, "InitPlugin: VuzaroPro CSP version %u.%u is not supported", g.major, g.build);
        CryptReleaseContext(prov, 0);
        return ZP_ERR_CANT_INIT;
      }
    }
    PROV_ENUMALGS alg;
    for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
      DWORD n = sizeof alg;
      if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&alg), &n, flag)) {
        if (GetLastError() != ERROR_NO_MORE_ITEMS)
          log(0, "InitPlugin: LCPGetProvParam(PP_ENUMALGS) failed, error %x", GetLastError());
        break;
      }
      activate(alg);
    }
    CryptReleaseContext(prov, 0);
  }
  if (g.provider < 0) {
    log(0, "InitPlugin: There are no providers supported by plugin in the system");
    return ZP_ERR_INTERNAL;
  }
  if (cache_init() != ZP_OK) return ZP_ERR_INTERNAL;
  log(1, "InitPlugin: VuzaroPro CSP provider: %d [%s] successfully loaded. Chache size = %u",
      static_cast<int>(extcsp_provider_type(static_cast<uint32_t>(g.provider))),
      extcsp_provider_name(static_cast<uint32_t>(g.provider)), kCacheSize);
  return ZP_OK;
}

int32_t start_kernel() {
  Global& g = global();
  int32_t r = ZP_AppOpenDevice("extprov", &g.device);
  if (r != ZP_OK) {
    log(0, "InitPlugin: can't open driver %s. Status=%d", "extprov", r);
    g.device = kNoDevice;
    return r;
  }
  uint8_t buf[8 + 144] = {};
  wire::store_le32(buf, 144);
  wire::store_le32(buf + 4, 144);
  wire::store_le32(buf + 8, g.major);
  wire::store_le32(buf + 12, g.build);
  wire::store_le32(buf + 16, extcsp_provider_type(static_cast<uint32_t>(g.provider)));
  wire::store_le32(buf + 20, 128);
  DWORD n = 128;
  if (!CryptGetProvParam(g.cache[0].prov, PP_RANDOM, buf + 24, &n, 0)) {
    log(0, "VADI_InitKrnlPlugin: LCPGetProvParam(rndToKrnlSize = %d) failed, error 0x%x", 128, GetLastError());
    return ZP_ERR_INTERNAL;
  }
  uint32_t reply = 0;
  r = ZP_AppAskKernel(g.device, kIoctlLoadPlugin, buf, sizeof buf, &reply);
  const uint32_t length = r == ZP_OK && reply >= 4 ? wire::load_le32(buf) : 0;
  const int32_t status = length == 12 ? static_cast<int32_t>(wire::load_le32(buf + 4)) : 0;
  // The random bytes of the request stay nowhere.
  explicit_bzero(buf, sizeof buf);
  if (r != ZP_OK) {
    log(0, "VADI_InitKrnlPlugin: ZP_AppAskKernel(IOCTL_ZP_INIT_PLUGIN) failed");
    return r;
  }
  if (length != 12) {
    log(0, "VADI_InitKrnlPlugin: invalid reply.data_size %d/%d", 12, static_cast<int>(length));
    return ZP_ERR_INTERNAL;
  }
  if (status == ZP_ERR_CANT_OPEN) {
    log(0, "InitPlugin: VuzaroPro kernel level provider isn't installed or running.");
    return ZP_ERR_CANT_OPEN;
  }
  if (status != ZP_OK) return status;
  return ZP_U2K_SyncPluginConf(g.device, g.records, kAlgCount, &g.kernel_entry);
}

void stop_all() {
  Global& g = global();
  if (g.device != kNoDevice) ZP_AppCloseDevice(g.device);
  g.device = kNoDevice;
  {
    std::lock_guard<std::mutex> hold(g.crypt_lock);
    destroy_hash(g.crypt_hash, "FinitPlugin: LCPDestroyHash failed, error %x");
  }
  cache_destroy();
}

}  // namespace extprov

using namespace extprov;

namespace {

// The kernel-mode CSP's module beside the plug-in becomes the service "cpdrvlib", listed ahead of the twin so that
// the host loads it (now and at each of its starts) before the twin's start-up looks for its device. A CSP service
// installed otherwise is left as it is and only started; with none the twin's start-up answers 26. The uninstall
// leaves the CSP: it is not the plug-in's alone.
int32_t install_kernel_csp(const std::string& folder) {
  const std::string module = folder + kKernelCspModule;
  bool ours = false;
  if (::access(module.c_str(), R_OK) == 0) {
    const int32_t r = ZP_ServiceInstall(module.c_str(), kKernelCspService);
    if (r != ZP_OK && r != ZP_ERR_DUPLICATED_DRIVER) return r;
    ours = r == ZP_OK;
  }
  const int32_t r = ZP_ServiceStart(kKernelCspService);
  if (r != ZP_OK && ours) {
    log(0, "InstallPlugin: can't start the kernel level provider %s. Status=%d", module.c_str(), r);
    ZP_ServiceDelete(kKernelCspService);
    return r;
  }
  return ZP_OK;
}

}  // namespace

extern "C" {

int32_t ZP_InitPlugin(uint32_t, ZPLogSink sink, int32_t level) {
  Global& g = global();
  if (g.started) return ZP_ERR_ALREADY_EXISTS;
  log_bind(sink, level);
  std::atomic_ref<uint32_t>(g.block.open_count).store(0);
  int32_t r = start_csp();
  if (r == ZP_OK) r = start_kernel();
  if (r != ZP_OK) {
    stop_all();
    return r;
  }
  g.started = true;
  return ZP_OK;
}

int32_t ZP_FinitPlugin(uint32_t* in_use) {
  Global& g = global();
  uint32_t count = std::atomic_ref<uint32_t>(g.block.open_count).load();
  if (!g.started) {
    if (in_use) *in_use = 0;
    return ZP_ERR_INTERNAL;
  }
  if (count) {
    if (in_use) *in_use = count;
    return ZP_ERR_CANT_DELETE;
  }
  log(3, "FinitPlugin");
  uint32_t kernel = 0;
  if (g.device != kNoDevice && ZP_U2K_FinitPlugin(g.device, &kernel) != ZP_OK) kernel = 0;
  if (in_use) *in_use = kernel;
  if (kernel) {
    log(0, "FinitPlugin: %d kernel level algorithms used in plugin", static_cast<int>(kernel));
    return ZP_ERR_CANT_DELETE;
  }
  stop_all();
  g.started = false;
  return ZP_OK;
}

int32_t ZP_GetOpenedAlgsCnt(uint32_t* count) {
  if (!count) return ZP_ERR_BAD_PARAMETERS;
  *count = std::atomic_ref<uint32_t>(global().block.open_count).load();
  return ZP_OK;
}

int32_t ZP_GetPluginConf(ZPPluginHeader* header, ZPAlgInstance* records, uint32_t* count) {
  Global& g = global();
  if (!g.started) return ZP_ERR_INTERNAL;
  if (!header || !count) return ZP_ERR_BAD_PARAMETERS;
  std::memcpy(header, &g.block.header, sizeof *header);
  if (!records) {
    *count = kAlgCount;
    return ZP_OK;
  }
  if (*count < kAlgCount) return ZP_ERR_BUFFER_TOO_SMALL;
  *count = kAlgCount;
  for (uint32_t i = 0; i < kAlgCount; ++i) {
    ZPAlgInstance& r = g.records[i];
    r.Ops.Owner = reinterpret_cast<uint64_t>(&g.block);
    std::memcpy(&records[i].Alg, &r.Alg, sizeof r.Alg);
    records[i].Ops = r.Ops;
    records[i].KernelIndex = r.KernelIndex;
  }
  return ZP_OK;
}

int32_t ZP_GetProvider(void** provider) {
  Global& g = global();
  if (!provider) return ZP_ERR_BAD_PARAMETERS;
  if (g.cache == nullptr) return ZP_ERR_INTERNAL;
  const uint32_t i = (g.round_robin.fetch_add(1) + 1) % kCacheSize;
  *provider = &g.cache[i];
  return ZP_OK;
}

int32_t ZP_ReturnProvider(void*) { return ZP_OK; }

int32_t ZP_InitPluginRNG(const void* seed, uint32_t length) { return seed_csp(seed, length); }

int32_t ZP_CheckPluginRNG(void) {
  Global& g = global();
  if (g.cache == nullptr) return ZP_ERR_NOT_INITIALIZED;
  uint8_t random[256];
  DWORD n = sizeof random;
  const bool ok = CryptGetProvParam(g.cache[0].prov, PP_RANDOM, random, &n, 0);
  explicit_bzero(random, sizeof random);
  return ok ? ZP_OK : ZP_ERR_NOT_INITIALIZED;
}

int32_t ZP_SetPlgCryptKey(const void* key, uint32_t length) { return set_crypt_key(key, length); }

int32_t ZP_InstallPlugin(const ZPPluginRecord* record) {
  Global& g = global();
  if (g.started) return ZP_ERR_ALREADY_EXISTS;
  if (!record) return ZP_ERR_BAD_PARAMETERS;
  // The twin's module file, and the kernel-mode CSP's when it comes with the plug-in, lie beside the plug-in.
  std::string path(record->Path, strnlen(record->Path, sizeof record->Path));
  const size_t cut = path.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  int32_t r = install_kernel_csp(folder);
  if (r != ZP_OK) return r;
  path = folder + "extprov.sys";
  r = ZP_ServiceInstall(path.c_str(), "extprov");
  if (r != ZP_OK && r != ZP_ERR_DUPLICATED_DRIVER) return r;
  r = ZP_ServiceStart("extprov");
  if (r != ZP_OK) {
    ZP_ServiceDelete("extprov");
    return r;
  }
  return ZP_OK;
}

int32_t ZP_UninstallPlugin(void) {
  ZP_ServiceStop("extprov");
  ZP_ServiceDelete("extprov");
  return ZP_OK;
}

}  // extern "C"
