// The configuration interface: one state per process, the database under one reader/writer lock.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <vector>

#include <diagnose/callstack.h>
#include <dirmap/dirmap.h>
#include <provset/provset.h>

#include "log_internal.h"
#include "db.h"
#include "ini.h"
#include "kernel.h"
#include "service.h"

namespace provset {

namespace {

// A reader/writer lock that lets a waiting writer in before new readers: lookups run in tight loops on many
// threads and must not starve a change.
class RwLock {
public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
  pthread_rwlock_t lock_;
};

struct MapEntry {
  std::string section;
  std::string key;
  uint32_t value = 0;
};

struct State {
  bool initialised = false;
  Db db;
  bool have_db = false;
  IniStore ini;
  std::vector<MapEntry> map;
  bool have_map = false;
  RwLock lock;
  uint64_t cpm_device = ~uint64_t{0};
};

State& st() {
  static State s;
  return s;
}

const ZPAlgRecord kBuiltins[3] = {
    {26, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "NULL", 0x9},
    {4098, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "LZS", 0x9},
    {4097, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "DEFLATE", 0x9},
};

constexpr uint32_t kLevelBits = ZP_ALG_KERNEL | ZP_ALG_USER;

std::string etc_file(const char* name) { return std::string(systemEtcDir()) + name; }

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if ((*a >= 'A' && *a <= 'Z' ? *a + 32 : *a) != (*b >= 'A' && *b <= 'Z' ? *b + 32 : *b)) return false;
  return *a == *b;
}

bool ends_with_nocase(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && equal_nocase(s.c_str() + s.size() - n, suffix);
}

bool loaded(const ZPPluginRecord& p) { return (p.Header.Flags & (ZP_PLG_ENABLE | ZP_PLG_NOT_LOADED)) == ZP_PLG_ENABLE; }

ZPPluginRecord* find_exact(Db& db, const char* name) {
  for (ZPPluginRecord& p : db.plugins)
    if (std::strncmp(p.Header.Name, name, sizeof p.Header.Name) == 0) return &p;
  return nullptr;
}

bool lookup_match(const ZPAlgRecord& entry, const ZPAlgRecord& req, bool builtin) {
  if (!builtin && (entry.Flags & (ZP_ALG_ENABLED | ZP_ALG_ACTIVE)) != (ZP_ALG_ENABLED | ZP_ALG_ACTIVE)) return false;
  if (entry.Id != req.Id || entry.Type != req.Type || entry.Mode != req.Mode) return false;
  if (!(entry.Flags & req.Flags & kLevelBits)) return false;
  return req.Name[0] == '\0' || std::strncmp(req.Name, entry.Name, sizeof req.Name) == 0;
}

bool template_fit(const ZPAlgRecord& entry, const ZPAlgRecord& t) {
  auto eq = [](uint32_t a, uint32_t b) { return a == b || a == 0 || b == 0; };
  if (!eq(entry.Id, t.Id) || !eq(entry.Type, t.Type) || !eq(entry.Mode, t.Mode)) return false;
  uint32_t el = entry.Flags & kLevelBits, tl = t.Flags & kLevelBits;
  if (el && tl && (el & ~tl)) return false;
  return true;
}

// The open-instance count of a user plug-in's control block: the u32 after its header.
uint32_t* open_count_of(uint64_t owner) {
  if (!owner || (owner + sizeof(ZPPluginHeader)) % alignof(uint32_t)) return nullptr;
  return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(owner) + sizeof(ZPPluginHeader));
}

template <typename F>
F entry(const ZPPluginRecord& p, const char* name) {
  if (!p.Module) return nullptr;
  return reinterpret_cast<F>(::dlsym(reinterpret_cast<void*>(static_cast<uintptr_t>(p.Module)), name));
}

// An export whose address the start stored in the record; null when the plug-in has none.
template <class F>
F stored(uint64_t address) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(address));
}

int32_t flush(State& s) { return flush_cfg(s.ini, s.db); }

}  // namespace

// The packet driver's control device: open only to learn that the driver runs.
static int32_t open_packet_driver(uint64_t& handle) {
  int32_t r = open_device("SIEVEDRV", handle);
  if (r != ZP_OK) AppendCallstackInfo("Failed to detect sievedrv driver", "vuzaro/provset/src/conf", __LINE__);
  return r;
}

static void close_packet_driver(uint64_t& handle) { close_device(handle); }

// User plug-ins ----------------------------------------------------------------------------------------------

static int32_t bind_library(ZPPluginRecord& p) {
  void* h = ::dlopen(p.Path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    ZP_Log(0, "can't load user plugin library %s: %s", p.Path, ::dlerror());
    return ZP_ERR_LOAD_PLUGIN;
  }
  p.Module = reinterpret_cast<uintptr_t>(h);
  return ZP_OK;
}

static int32_t unbind_library(ZPPluginRecord& p) {
  if (!p.Module) return ZP_OK;
  int r = ::dlclose(reinterpret_cast<void*>(static_cast<uintptr_t>(p.Module)));
  p.Module = 0;
  p.GetPluginConf = p.GetProvider = p.ReturnProvider = p.SetPlgCryptKey = p.InitPluginRNG = p.CheckPluginRNG = 0;
  return r == 0 ? ZP_OK : ZP_ERR_UNLOAD_PLUGIN;
}

namespace {

void take_header(ZPPluginRecord& p, const ZPPluginHeader& h) {
  std::memcpy(p.Header.Name, h.Name, sizeof h.Name - 1);
  p.Header.Name[sizeof p.Header.Name - 1] = '\0';
  p.Header.VersionMajor = h.VersionMajor;
  p.Header.VersionMinor = h.VersionMinor;
  std::memcpy(p.Header.Date, h.Date, sizeof h.Date);
  std::memcpy(p.Header.Company, h.Company, sizeof h.Company - 1);
  p.Header.Company[sizeof p.Header.Company - 1] = '\0';
  p.Header.AlgCount = h.AlgCount;
  p.Header.Flags = (h.Flags & ~uint32_t{ZP_PLG_ENABLE | ZP_PLG_NOT_LOADED | ZP_PLG_RNG_NOT_SEEDED}) |
                   (p.Header.Flags & ZP_PLG_ENABLE);
}

void finit_user(const ZPPluginRecord& p) {
  if (auto fin = entry<ZP_FinitPlugin_t>(p, "ZP_FinitPlugin")) {
    uint32_t in_use = 0;
    fin(&in_use);
  }
}

// Reads the plug-in's table into `entries` (its count of them); with `check`, each must fit the entry already
// there.
int32_t get_user_algs(ZPPluginRecord& p, ZPAlgEntry* entries, uint32_t room, bool check) {
  auto conf = entry<ZP_GetPluginConf_t>(p, "ZP_GetPluginConf");
  if (!conf) return ZP_ERR_CANT_GET_PROC;
  uint32_t count = p.Header.AlgCount;
  if (count > room) {
    ZP_Log(0, "GetUserPluginAlgs: bad algorithm list. Status=%d", ZP_ERR_NOT_EQUAL);
    return ZP_ERR_NOT_EQUAL;
  }
  std::vector<ZPAlgInstance> recs(count);
  ZPPluginHeader scratch{};
  int32_t r = conf(&scratch, recs.data(), &count);
  if (r != ZP_OK) return r;
  if (count > recs.size()) return ZP_ERR_NOT_EQUAL;
  p.Header.AlgCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    ZPAlgEntry& e = entries[i];
    const ZPAlgRecord& a = recs[i].Alg;
    if (check) {
      auto eq = [](uint32_t x, uint32_t y) { return x == 0 || y == 0 || x == y; };
      uint32_t el = e.Alg.Flags & kLevelBits, rl = a.Flags & kLevelBits;
      if (!eq(a.Id, e.Alg.Id) || !eq(a.Type, e.Alg.Type) || !eq(a.Mode, e.Alg.Mode) || (el && rl && (el & ~rl))) {
        ZP_Log(0, "GetUserPluginAlgs: bad algorithm list. Status=%d", ZP_ERR_NOT_EQUAL);
        return ZP_ERR_NOT_EQUAL;
      }
    }
    uint32_t enable = e.Alg.Flags & ZP_ALG_ENABLED;
    e.Alg = a;
    e.Alg.Name[sizeof e.Alg.Name - 1] = '\0';
    e.Alg.Flags = (a.Flags & ~uint32_t{ZP_ALG_ENABLED}) | enable;
    e.Ops = recs[i].Ops;
    e.KernelIndex = recs[i].KernelIndex;
  }
  return ZP_OK;
}

}  // namespace

static int32_t start_user(ZPPluginRecord& p, uint32_t mode, ZPAlgEntry* entries, uint32_t room, ZPLogSink sink) {
  char buf[32];
  auto conf = entry<ZP_GetPluginConf_t>(p, "ZP_GetPluginConf");
  if (!conf) {
    ZP_Log(0, "can't get ZP_GetPluginConf function address, plugin: %s.", p.Path);
    return ZP_ERR_CANT_GET_PROC;
  }
  if (auto init = entry<ZP_InitPlugin_t>(p, "ZP_InitPlugin")) {
    int32_t r = init(mode, sink, log_level());
    if (r != ZP_OK) {
      ZP_Log(0, "can't initialize user plugin: %s. Error: %s (%u)", p.Path, ZP_Conf_StatusToStr(r, buf, sizeof buf),
             static_cast<unsigned>(r));
      return r;
    }
  }
  ZPPluginHeader h{};
  uint32_t count = p.Header.AlgCount;
  int32_t r = conf(&h, nullptr, &count);
  if (r != ZP_OK) {
    ZP_Log(0, "can't get user plugin info: %s. Error: %s (%u)", p.Path, ZP_Conf_StatusToStr(r, buf, sizeof buf),
           static_cast<unsigned>(r));
    finit_user(p);
    return r;
  }
  p.Header.AlgCount = count;
  if (entries) {
    r = get_user_algs(p, entries, room, true);
    if (r != ZP_OK) {
      ZP_Log(0, "can't get user plugin algs: %s. Error: %s (%u)", p.Path, ZP_Conf_StatusToStr(r, buf, sizeof buf),
             static_cast<unsigned>(r));
      finit_user(p);
      return r;
    }
  }
  auto addr = [&](const char* name) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(::dlsym(reinterpret_cast<void*>(p.Module), name)));
  };
  p.GetPluginConf = addr("ZP_GetPluginConf");
  p.SetPlgCryptKey = addr("ZP_SetPlgCryptKey");
  p.InitPluginRNG = addr("ZP_InitPluginRNG");
  p.CheckPluginRNG = addr("ZP_CheckPluginRNG");
  p.GetProvider = addr("ZP_GetProvider");
  p.ReturnProvider = addr("ZP_ReturnProvider");
  h.AlgCount = count;
  take_header(p, h);
  return ZP_OK;
}

namespace {

// A kernel plug-in reached through its control device; its table must be the size the database recorded.
int32_t load_kernel(ZPPluginRecord& p, ZPAlgEntry* entries, uint32_t recorded) {
  int32_t r = load_kernel_plugin(p, entries, recorded);
  if (r == ZP_OK && p.Header.AlgCount != recorded) r = ZP_ERR_NOT_EQUAL;
  if (r != ZP_OK) {
    p.Header.AlgCount = recorded;
    close_device(p.Device);
  }
  return r;
}

void load_plugins(State& s, uint32_t mode, const void* key, uint32_t key_length) {
  uint32_t ok = 0, failed = 0;
  for (ZPPluginRecord& p : s.db.plugins) {
    if (!(p.Header.Flags & ZP_PLG_ENABLE)) {
      p.Header.Flags |= ZP_PLG_NOT_LOADED;
      ZP_Log(2, "Conf_LoadPlugins: plugin (%s) not loaded (not active)", p.Header.Name);
      continue;
    }
    int32_t r;
    uint32_t recorded = p.Header.AlgCount;
    if (p.Header.Flags & ZP_PLG_KERNEL) {
      r = (mode & 1) ? load_kernel(p, s.db.algs.data() + p.FirstAlg, recorded) : ZP_ERR_NOT_LOADED2;
    } else if (mode & 2) {
      r = bind_library(p);
      if (r == ZP_OK) {
        r = start_user(p, mode, s.db.algs.data() + p.FirstAlg, recorded, conf_log_sink());
        // The block has room for the recorded entries only.
        if (r == ZP_OK && p.Header.AlgCount != recorded) {
          finit_user(p);
          r = ZP_ERR_NOT_EQUAL;
        }
        if (r != ZP_OK) {
          p.Header.AlgCount = recorded;
          unbind_library(p);
        }
      }
    } else {
      r = ZP_ERR_NOT_LOADED2;
    }
    if (r == ZP_OK) {
      p.Header.Flags &= ~uint32_t{ZP_PLG_NOT_LOADED};
      if (key) {
        if (auto set = entry<ZP_SetPlgCryptKey_t>(p, "ZP_SetPlgCryptKey")) {
          int32_t k = set(key, key_length);
          if (k != ZP_OK) ZP_Log(2, "Conf_LoadPlugins: Error %d while set Crypt Key for Plugin %s", k, p.Header.Name);
        }
      }
      ++ok;
    } else {
      p.Header.Flags |= ZP_PLG_NOT_LOADED;
      ++failed;
      if (r == ZP_ERR_NOT_LOADED2)
        ZP_Log(2, "Conf_LoadPlugins: plugin not loaded (not needed) (%s). Status=%d", p.Header.Name, r);
      else
        ZP_Log(0, "Conf_LoadPlugins: plugin not loaded (%s). Status=%d", p.Header.Name, r);
    }
  }
  char first[96], second[96] = "";
  std::snprintf(first, sizeof first, "all=%u; active=%u; success load=%u", s.db.h.plg_all, s.db.h.plg_enable, ok);
  // Both when some plug-ins failed and others are disabled.
  std::size_t n = 0;
  if (s.db.h.plg_all > s.db.h.plg_enable)
    n += static_cast<std::size_t>(
        std::snprintf(second, sizeof second, "; disable=%u", s.db.h.plg_all - s.db.h.plg_enable));
  if (failed) std::snprintf(second + n, sizeof second - n, "; unsuccess load=%u", failed);
  if (failed)
    ZP_Log(2, "Conf_LoadPlugins: End. (%s%s)", first, second);
  else
    ZP_Log(1, "Conf_LoadPlugins: OK. (%s%s)", first, second);
}

void unload_plugins(State& s) {
  ZP_Log(4, "Conf_UnLoadPlugins");
  for (ZPPluginRecord& p : s.db.plugins) {
    if (!(p.Header.Flags & ZP_PLG_NOT_LOADED)) {
      uint32_t in_use = 0;
      if (p.Header.Flags & ZP_PLG_KERNEL)
        u2k_finit_plugin(p.Device, in_use);
      else if (auto fin = entry<ZP_FinitPlugin_t>(p, "ZP_FinitPlugin"))
        fin(&in_use);
      if (in_use)
        ZP_Log(0, "%d algorithms used in plugin %s. Plugin may not be removed", in_use, p.Header.Name);
      else if (p.Header.Flags & ZP_PLG_KERNEL)
        close_device(p.Device);
      else
        unbind_library(p);
    }
    p.Header.Flags |= ZP_PLG_NOT_LOADED;
  }
}

// Map table ----------------------------------------------------------------------------------------------------

int32_t read_map_section(State& s, const std::string& section, const char* plugin, const std::string& path) {
  auto keys = s.ini.keys(path, section);
  if (!keys) return ZP_ERR_INTERNAL;
  for (const std::string& k : *keys) {
    std::string v = s.ini.lookup(path, section, k, "ERROR_KEY");
    uint32_t value = 0;
    int32_t r = ini_number(v, value);
    if (r != ZP_OK) return r;
    std::string name = plugin ? std::string(plugin) + "_" + section : section;
    if (k.size() > 63 || name.size() > 264) return ZP_ERR_NO_MEMORY;
    s.map.push_back(MapEntry{name, k, value});
  }
  return ZP_OK;
}

void write_map(State& s) {
  s.ini.pending_clear();
  for (const MapEntry& e : s.map) {
    if (e.section.empty()) continue;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", e.value);
    s.ini.pending_add(e.section, e.key, buf);
  }
  s.ini.write(etc_file("zpm.map"));
  s.ini.pending_clear();
}

void drop_map(State& s, const char* plugin) {
  const std::string section = std::string(plugin) + "_alg_map";
  std::size_t before = s.map.size();
  std::erase_if(s.map, [&](const MapEntry& e) { return e.section == section; });
  if (s.map.size() != before) write_map(s);
}

int32_t init_locked(State& s, uint32_t mode, const void* key, uint32_t key_length) {
  const std::string path = etc_file("zpm.cfg");
  int32_t r = check_db(s.ini, path.c_str());
  if (r != ZP_OK) return r;
  r = read_db(s.ini, path, s.db);
  if (r != ZP_OK) {
    ZP_Log(0, "ZP_Conf_Init: can't read to shared memory. Status=%d", r);
    return r;
  }
  ZP_Log(3, "ZP_Conf_GetAllSize: OK");
  s.db.h.generation = 0;
  s.have_db = true;
  load_plugins(s, mode, key, key_length);
  if (!s.have_map) {
    s.map.clear();
    s.have_map = true;
    const std::string map = etc_file("zpm.map");
    for (const ZPPluginRecord& p : s.db.plugins)
      read_map_section(s, std::string(p.Header.Name) + "_alg_map", nullptr, map);
  }
  return ZP_OK;
}

}  // namespace

}  // namespace provset

using provset::st;
using provset::State;

extern "C" {

int32_t ZP_Conf_ChkDB(const char* path) {
  provset::IniStore ini;
  return provset::check_db(ini, path);
}

int32_t ZP_Conf_Init(uint32_t load_mode, int32_t check_packet_driver, const void* crypt_key, uint32_t key_length) {
  State& s = st();
  std::unique_lock g(s.lock);
  if (s.initialised) return ZP_OK;
  s.db = provset::Db{};
  s.have_db = false;
  s.cpm_device = ~uint64_t{0};
  // A start reads the files as they are now.
  s.ini.clear_cache();
  if (check_packet_driver) {
    int32_t r = provset::open_packet_driver(s.cpm_device);
    if (r != ZP_OK) return r;
  }
  int32_t r = provset::init_locked(s, load_mode, crypt_key, key_length);
  if (r != ZP_OK) {
    provset::unload_plugins(s);
    s.db = provset::Db{};
    s.have_db = false;
    s.map.clear();
    s.have_map = false;
    s.ini.clear_cache();
    provset::close_packet_driver(s.cpm_device);
    return r;
  }
  s.initialised = true;
  return ZP_OK;
}

int32_t ZP_Conf_Finit(void) {
  State& s = st();
  std::unique_lock g(s.lock);
  if (!s.initialised) return ZP_OK;
  s.map.clear();
  s.have_map = false;
  s.initialised = false;
  provset::unload_plugins(s);
  s.db = provset::Db{};
  s.have_db = false;
  provset::close_packet_driver(s.cpm_device);
  s.ini.clear_cache();
  s.ini.pending_clear();
  g.unlock();
  ZP_FinitLog();
  return ZP_OK;
}

uint64_t ZP_Conf_GetCPMDevHandle(void) { return st().cpm_device; }

int32_t ZP_Conf_GetAlgInfo(uint32_t plugin, uint32_t alg, ZPAlgEntry* out) {
  State& s = st();
  std::shared_lock g(s.lock);
  if (!s.have_db) return ZP_ERR_INVALID_HANDLE;
  if (!out || plugin >= s.db.plugins.size()) return ZP_ERR_NOT_FOUND;
  const ZPPluginRecord& p = s.db.plugins[plugin];
  if (alg >= p.Header.AlgCount || uint64_t{p.FirstAlg} + alg >= s.db.algs.size()) return ZP_ERR_NOT_FOUND;
  *out = s.db.algs[p.FirstAlg + alg];
  return ZP_OK;
}

int32_t ZP_Conf_GetPluginInfo(uint32_t plugin, ZPPluginRecord* out) {
  State& s = st();
  std::shared_lock g(s.lock);
  if (!s.have_db) return ZP_ERR_INVALID_HANDLE;
  if (!out || plugin >= s.db.plugins.size()) return ZP_ERR_NOT_FOUND;
  const ZPPluginRecord& p = s.db.plugins[plugin];
  *out = p;
  if (!(p.Header.Flags & ZP_PLG_KERNEL) && provset::loaded(p)) {
    // The generator mark is refreshed in the copy only: lookups read the record's flags under the same shared
    // lock, and the mark means nothing to them.
    out->Header.Flags &= ~uint32_t{ZP_PLG_RNG_NOT_SEEDED};
    if (auto chk = provset::stored<ZP_CheckPluginRNG_t>(p.CheckPluginRNG)) {
      int32_t r = chk();
      if (r == ZP_ERR_NOT_INITIALIZED) out->Header.Flags |= ZP_PLG_RNG_NOT_SEEDED;
      if (r != ZP_OK && r != ZP_ERR_NOT_SUPPORTED)
        ZP_Log(2, "ZP_Conf_GetPluginInfo: Error %d while check RNG for Plugin %s", r, p.Header.Name);
    }
  }
  out->OpenInstances = 0;
  if (auto cnt = provset::entry<ZP_GetOpenedAlgsCnt_t>(p, "ZP_GetOpenedAlgsCnt")) return cnt(&out->OpenInstances);
  return ZP_OK;
}

int32_t ZP_Conf_GetAlg(uint64_t* selector, ZPAlgRecord* request, ZPAlgInstance** instance) {
  if (!request) return ZP_ERR_BAD_PARAMETERS;
  if (instance) *instance = nullptr;
  for (const ZPAlgRecord& b : provset::kBuiltins) {
    if (!provset::lookup_match(b, *request, true)) continue;
    if (!instance) {
      *request = b;
      return ZP_OK;
    }
    auto* inst = new (std::nothrow) ZPAlgInstance{};
    if (inst) {
      inst->Alg = b;
      inst->Alg.Flags |= ZP_ALG_DRIVER_OWNED;
      *instance = inst;
      return ZP_OK;
    }
    break;
  }
  State& s = st();
  std::shared_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_NOT_FOUND;
  for (ZPPluginRecord& p : s.db.plugins) {
    if (selector && reinterpret_cast<uint64_t>(&p) != *selector) continue;
    if (!provset::loaded(p)) {
      if (selector) return ZP_ERR_NOT_FOUND;
      continue;
    }
    for (uint32_t j = 0; j < p.Header.AlgCount && p.FirstAlg + j < s.db.algs.size(); ++j) {
      const ZPAlgEntry& e = s.db.algs[p.FirstAlg + j];
      if (!provset::lookup_match(e.Alg, *request, false)) continue;
      if (!instance) {
        *request = e.Alg;
        return ZP_OK;
      }
      auto* inst = new (std::nothrow) ZPAlgInstance{};
      if (!inst) return ZP_ERR_NO_MEMORY;
      inst->Alg = e.Alg;
      inst->Alg.KeyLength = request->KeyLength;
      inst->Alg.OutputLength = request->OutputLength;
      inst->Ops = e.Ops;
      inst->KernelIndex = e.KernelIndex;
      if (p.Header.Flags & ZP_PLG_KERNEL) {
        // Slot 5 of a kernel plug-in is an address in the kernel host: never written here.
        inst->Alg.Flags |= ZP_ALG_DRIVER_OWNED;
      } else if (uint32_t* c = provset::open_count_of(e.Ops.Owner)) {
        std::atomic_ref<uint32_t>(*c).fetch_add(1);
      }
      *instance = inst;
      return ZP_OK;
    }
    if (selector) return ZP_ERR_NOT_FOUND;
  }
  return ZP_ERR_NOT_FOUND;
}

void ZP_Conf_ReturnAlg(ZPAlgInstance* instance) {
  if (!instance || (instance->Alg.Flags & ZP_ALG_DRIVER_OWNED)) return;
  if (uint32_t* c = provset::open_count_of(instance->Ops.Owner)) std::atomic_ref<uint32_t>(*c).fetch_sub(1);
}

int32_t ZP_Conf_EnablePlugin(const char* name) {
  ZP_Log(3, "ZP_Conf_EnablePlugin");
  if (!name) {
    ZP_Log(0, "ZP_Conf_EnablePlugin: bad input params. (%s)", "(null)");
    return ZP_ERR_BAD_PARAMETERS;
  }
  State& s = st();
  std::unique_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_INVALID_HANDLE;
  ZPPluginRecord* p = provset::find_exact(s.db, name);
  if (!p) return ZP_ERR_NOT_FOUND;
  if (provset::loaded(*p)) {
    g.unlock();
    ZP_Log(2, "ZP_Conf_EnablePlugin: plugin %s is active.", name);
    return ZP_OK;
  }
  if (p->Header.Flags & ZP_PLG_NOT_LOADED) {
    int32_t r;
    if (p->Header.Flags & ZP_PLG_KERNEL) {
      r = provset::load_kernel(*p, s.db.algs.data() + p->FirstAlg, p->Header.AlgCount);
    } else {
      uint32_t recorded = p->Header.AlgCount;
      r = provset::bind_library(*p);
      if (r == ZP_OK) {
        r = provset::start_user(*p, 3, s.db.algs.data() + p->FirstAlg, recorded, provset::conf_log_sink());
        if (r == ZP_OK && p->Header.AlgCount != recorded) {
          provset::finit_user(*p);
          r = ZP_ERR_NOT_EQUAL;
        }
        if (r != ZP_OK) {
          p->Header.AlgCount = recorded;
          provset::unbind_library(*p);
        }
      }
    }
    if (r != ZP_OK) return r;
    p->Header.Flags &= ~uint32_t{ZP_PLG_NOT_LOADED};
  }
  int32_t r = ZP_OK;
  if (!(p->Header.Flags & ZP_PLG_ENABLE)) {
    p->Header.Flags |= ZP_PLG_ENABLE;
    provset::recount(s.db);
    r = provset::flush(s);
    if (r != ZP_OK) ZP_Log(0, "ZP_Conf_EnablePlugin: can't flush cfg. Status=%d", r);
  }
  g.unlock();
  ZP_Log(3, "ZP_Conf_EnablePlugin: OK. (%s)", name);
  return r;
}

int32_t ZP_Conf_DisablePlugin(const char* name) {
  State& s = st();
  std::unique_lock g(s.lock);
  ZP_Log(3, "ZP_Conf_DisablePlugin: Enter");
  ZP_Log(3, "ZP_Conf_DisablePluginUnlocked");
  if (!name) {
    ZP_Log(0, "ZP_Conf_DisablePluginUnlocked: bad input params");
    return ZP_ERR_BAD_PARAMETERS;
  }
  if (!s.initialised) return ZP_ERR_INVALID_HANDLE;
  ZPPluginRecord* p = provset::find_exact(s.db, name);
  int32_t r = ZP_OK;
  if (!p) {
    ZP_Log(0, "ZP_Conf_DisablePluginUnlocked: plugin not found (%s)", name);
    r = ZP_ERR_NOT_FOUND;
  } else {
    p->Header.Flags &= ~uint32_t{ZP_PLG_ENABLE};
    ZP_Log(3, "ZP_Conf_DisablePluginUnlocked: OK. (%s)", name);
    provset::recount(s.db);
    r = provset::flush(s);
    if (r != ZP_OK) ZP_Log(0, "ZP_Conf_DisablePlugin: can't flush cfg. (%s) Status=%d", name, r);
  }
  ZP_Log(3, "ZP_Conf_DisablePlugin: Exit. (%s)", name);
  return r;
}

int32_t ZP_Conf_EnableAlg(const char* name, ZPAlgRecord* templ) {
  ZP_Log(3, "ZP_Conf_EnableAlg");
  if (!name || !templ) {
    ZP_Log(0, "ZP_Conf_EnableAlg: bad input params.");
    return ZP_ERR_BAD_PARAMETERS;
  }
  State& s = st();
  std::unique_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_INVALID_HANDLE;
  const std::string tname(templ->Name, strnlen(templ->Name, sizeof templ->Name));
  for (ZPPluginRecord& p : s.db.plugins) {
    if (!provset::equal_nocase(p.Header.Name, name)) continue;
    for (uint32_t j = 0; j < p.Header.AlgCount && p.FirstAlg + j < s.db.algs.size(); ++j) {
      ZPAlgRecord& a = s.db.algs[p.FirstAlg + j].Alg;
      if (!provset::template_fit(a, *templ)) continue;
      if (!(a.Flags & ZP_ALG_ACTIVE)) {
        g.unlock();
        ZP_Log(0, "ZP_Conf_EnableAlg: alg (%s) is not available in plugin (%s)", tname.c_str(), name);
        return ZP_ERR_NOT_SUPPORTED;
      }
      if (a.Flags & ZP_ALG_ENABLED) continue;
      a.Flags |= ZP_ALG_ENABLED;
      ++p.ActiveAlgs;
      provset::recount(s.db);
      int32_t r = provset::flush(s);
      g.unlock();
      if (r != ZP_OK) ZP_Log(0, "ZP_Conf_EnableAlg: can't flush cfg. Status=%d", r);
      return r;
    }
  }
  g.unlock();
  ZP_Log(2, "ZP_Conf_EnableAlg: alg (%s) not found in plugin (%s)", tname.c_str(), name);
  return ZP_ERR_NOT_FOUND;
}

int32_t ZP_Conf_DisableAlg(const char* name, ZPAlgRecord* templ) {
  ZP_Log(3, "ZP_Conf_DisableAlg");
  if (!name || !templ) {
    ZP_Log(0, "ZP_Conf_DisableAlg: bad input params.");
    return ZP_ERR_BAD_PARAMETERS;
  }
  State& s = st();
  std::unique_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_INVALID_HANDLE;
  const std::string tname(templ->Name, strnlen(templ->Name, sizeof templ->Name));
  bool found = false;
  for (ZPPluginRecord& p : s.db.plugins) {
    if (!provset::loaded(p) || !provset::equal_nocase(p.Header.Name, name)) continue;
    for (uint32_t j = 0; j < p.Header.AlgCount && p.FirstAlg + j < s.db.algs.size(); ++j) {
      ZPAlgRecord& a = s.db.algs[p.FirstAlg + j].Alg;
      if (!provset::template_fit(a, *templ)) continue;
      found = true;
      if (a.Flags & ZP_ALG_ENABLED) {
        a.Flags &= ~uint32_t{ZP_ALG_ENABLED};
        if (p.ActiveAlgs) --p.ActiveAlgs;
      }
    }
  }
  if (!found) {
    g.unlock();
    ZP_Log(2, "ZP_Conf_DisableAlg: alg (%s) not found in plugin (%s). ", tname.c_str(), name);
    return ZP_ERR_NOT_FOUND;
  }
  provset::recount(s.db);
  int32_t r = provset::flush(s);
  g.unlock();
  if (r != ZP_OK) ZP_Log(0, "ZP_Conf_DisableAlg: can't flush cfg. Status=%d", r);
  ZP_Log(3, "ZP_Conf_DisableAlg: OK");
  return r;
}

int32_t ZP_Conf_InstallPlugin(const char* path, const char* binary_path, void (*callback)(const ZPPluginRecord*)) {
  if (!path) return ZP_ERR_BAD_PARAMETERS;
  ZPPluginRecord rec{};
  rec.Device = ~uint64_t{0};
  const std::string desc = path;
  const bool library = provset::ends_with_nocase(desc, ".so") || provset::ends_with_nocase(desc, ".dll");
  State& s = st();
  if (library) {
    rec.Header.Flags = ZP_PLG_USER;
    std::snprintf(rec.Path, sizeof rec.Path, "%s", path);
  } else {
    std::unique_lock g(s.lock);
    // A description file is the installer's: it may have changed since an earlier installation read it.
    s.ini.reread(desc);
    int32_t r = provset::read_plugin(s.ini, desc, "plg", rec);
    if (r != ZP_OK) return r;
    if (binary_path) {
      if (std::strlen(binary_path) >= sizeof rec.Path) ZP_Log(0, "provtool: Error! to long bin path!");
      std::snprintf(rec.Path, sizeof rec.Path, "%s", binary_path);
    } else if (!std::strchr(rec.Path, '/') && !std::strchr(rec.Path, '\\')) {
      std::size_t cut = desc.rfind('/');
      if (cut == std::string::npos) cut = desc.rfind('\\');
      if (cut != std::string::npos) {
        std::string joined = desc.substr(0, cut + 1) + rec.Path;
        if (joined.size() >= sizeof rec.Path)
          ZP_Log(0, "provtool: Error! to long cfgPathLen + plgNameLen!");
        else
          std::memcpy(rec.Path, joined.c_str(), joined.size() + 1);
      }
    }
  }
  // The database's values end at a line end or ';': a path or service holding one would be read back cut, or
  // as lines of their own.
  for (const char* value : {static_cast<const char*>(rec.Path), static_cast<const char*>(rec.Service)}) {
    if (std::strpbrk(value, "\r\n;")) {
      ZP_Log(0, "ZP_Conf_InstallPlugin: a path or service name holds a line end or ';'");
      return ZP_ERR_BAD_PARAMETERS;
    }
  }
  std::unique_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_INVALID_HANDLE;
  if (rec.Header.Flags & ZP_PLG_KERNEL) {
    // Names differing only in case would fail the next start's check.
    for (const ZPPluginRecord& p : s.db.plugins)
      if (provset::equal_nocase(p.Header.Name, rec.Header.Name)) return ZP_ERR_ALREADY_EXISTS;
    // A service that existed before this installation is never stopped or deleted by it.
    const std::string service = rec.Service;
    int32_t r = provset::service_install(rec.Path, service);
    const bool existed = r == ZP_ERR_DUPLICATED_DRIVER;
    if (r != ZP_OK && !existed) return r;
    auto undo = [&](int32_t status, bool started) {
      provset::close_device(rec.Device);
      if (!existed) {
        if (started) provset::service_stop(service);
        provset::service_delete(service);
      }
      return status;
    };
    r = provset::service_start(service);
    if (r != ZP_OK) return undo(r, false);
    r = provset::load_kernel_plugin(rec, nullptr, 0);
    if (r != ZP_OK) return undo(r, true);
    for (const ZPPluginRecord& p : s.db.plugins)
      if (provset::equal_nocase(p.Header.Name, rec.Header.Name)) return undo(ZP_ERR_ALREADY_EXISTS, true);
    if (rec.Header.AlgCount > provset::kMaxKernelAlgs) return undo(ZP_ERR_INTERNAL, true);
    provset::Db next = s.db;
    rec.FirstAlg = static_cast<uint32_t>(next.algs.size());
    next.algs.resize(next.algs.size() + rec.Header.AlgCount);
    r = provset::u2k_get_plugin_conf(rec, next.algs.data() + rec.FirstAlg, rec.Header.AlgCount);
    if (r == ZP_OK) {
      rec.Header.Flags = (rec.Header.Flags & ~uint32_t{ZP_PLG_USER}) | ZP_PLG_KERNEL | ZP_PLG_ENABLE;
      next.algs.resize(rec.FirstAlg + rec.Header.AlgCount);
      for (uint32_t j = 0; j < rec.Header.AlgCount; ++j) next.algs[rec.FirstAlg + j].Alg.Flags |= ZP_ALG_ENABLED;
      rec.ActiveAlgs = rec.Header.AlgCount;
      next.plugins.push_back(rec);
      provset::recount(next);
      r = provset::flush_cfg(s.ini, next);
    }
    if (r != ZP_OK) return undo(r, true);
    s.db = std::move(next);
    if (!library && provset::read_map_section(s, "alg_map", rec.Header.Name, desc) == ZP_OK) provset::write_map(s);
    const ZPPluginRecord installed = s.db.plugins.back();
    g.unlock();
    if (callback) callback(&installed);
    return ZP_OK;
  }
  int32_t r = provset::bind_library(rec);
  if (r != ZP_OK) return r;
  if (auto inst = provset::entry<ZP_InstallPlugin_t>(rec, "ZP_InstallPlugin")) {
    r = inst(&rec);
    if (r != ZP_OK) {
      provset::unbind_library(rec);
      return r;
    }
  }
  auto undo = [&](int32_t status, bool started) {
    if (started) provset::finit_user(rec);
    if (auto un = provset::entry<ZP_UninstallPlugin_t>(rec, "ZP_UninstallPlugin")) un();
    provset::unbind_library(rec);
    return status;
  };
  rec.Header.Flags |= ZP_PLG_ENABLE;
  rec.Header.AlgCount = 0;
  r = provset::start_user(rec, 3, nullptr, 0, provset::conf_log_sink());
  if (r != ZP_OK) return undo(r, false);
  rec.Header.Flags = (rec.Header.Flags & ~uint32_t{ZP_PLG_KERNEL}) | ZP_PLG_USER | ZP_PLG_ENABLE;
  for (const ZPPluginRecord& p : s.db.plugins)
    if (provset::equal_nocase(p.Header.Name, rec.Header.Name)) return undo(ZP_ERR_ALREADY_EXISTS, true);
  // Add it with all its algorithms enabled.
  if (rec.Header.AlgCount > provset::kMaxUserAlgs) return undo(ZP_ERR_NO_MEMORY, true);
  provset::Db next = s.db;
  rec.FirstAlg = static_cast<uint32_t>(next.algs.size());
  next.algs.resize(next.algs.size() + rec.Header.AlgCount);
  r = provset::get_user_algs(rec, next.algs.data() + rec.FirstAlg, rec.Header.AlgCount, false);
  if (r != ZP_OK) return undo(r, true);
  next.algs.resize(rec.FirstAlg + rec.Header.AlgCount);
  for (uint32_t j = 0; j < rec.Header.AlgCount; ++j) next.algs[rec.FirstAlg + j].Alg.Flags |= ZP_ALG_ENABLED;
  rec.ActiveAlgs = rec.Header.AlgCount;
  next.plugins.push_back(rec);
  provset::recount(next);
  r = provset::flush_cfg(s.ini, next);
  if (r != ZP_OK) return undo(r, true);
  s.db = std::move(next);
  if (!library) {
    if (provset::read_map_section(s, "alg_map", rec.Header.Name, desc) == ZP_OK) provset::write_map(s);
  }
  const ZPPluginRecord installed = s.db.plugins.back();
  g.unlock();
  if (callback) callback(&installed);
  return ZP_OK;
}

int32_t ZP_Conf_UninstallPlugin(const char* name, uint32_t* in_use) {
  if (!name) return ZP_ERR_BAD_PARAMETERS;
  State& s = st();
  std::unique_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_INVALID_HANDLE;
  ZPPluginRecord* p = provset::find_exact(s.db, name);
  if (!p) return ZP_ERR_NOT_FOUND;
  if (!(p->Header.Flags & ZP_PLG_NOT_LOADED) && (p->Header.Flags & ZP_PLG_KERNEL)) {
    uint32_t count = 0;
    provset::u2k_finit_plugin(p->Device, count);
    if (in_use) *in_use = count;
    if (count) {
      ZP_Log(0, "%d algorithms used in plugin %s. Plugin may not be removed", count, p->Header.Name);
      return ZP_ERR_CANT_DELETE;
    }
    provset::close_device(p->Device);
    int32_t r = provset::service_stop(p->Service);
    if (r != ZP_OK) {
      // Still in the database, no longer reached.
      p->Header.Flags |= ZP_PLG_NOT_LOADED;
      return r;
    }
    provset::service_delete(p->Service);
  } else if ((p->Header.Flags & ZP_PLG_KERNEL)) {
    provset::service_delete(p->Service);
  } else if (!(p->Header.Flags & ZP_PLG_NOT_LOADED)) {
    uint32_t count = 0;
    if (auto fin = provset::entry<ZP_FinitPlugin_t>(*p, "ZP_FinitPlugin")) fin(&count);
    if (in_use) *in_use = count;
    if (count) {
      ZP_Log(0, "%d algorithms used in plugin %s. Plugin may not be removed", count, p->Header.Name);
      return ZP_ERR_CANT_DELETE;
    }
    if (auto un = provset::entry<ZP_UninstallPlugin_t>(*p, "ZP_UninstallPlugin")) un();
    provset::unbind_library(*p);
  }
  const std::string removed = p->Header.Name;
  const std::size_t index = static_cast<std::size_t>(p - s.db.plugins.data());
  const uint32_t first = p->FirstAlg, algs = p->Header.AlgCount;
  provset::Db& db = s.db;
  if (uint64_t{first} + algs <= db.algs.size()) db.algs.erase(db.algs.begin() + first, db.algs.begin() + first + algs);
  db.plugins.erase(db.plugins.begin() + static_cast<std::ptrdiff_t>(index));
  for (ZPPluginRecord& q : db.plugins)
    if (q.FirstAlg > first) q.FirstAlg -= algs;
  provset::drop_map(s, removed.c_str());
  provset::recount(db);
  return provset::flush(s);
}

int32_t ZP_Conf_GetProvider(const ZPAlgRecord* request, void*, void** handle) {
  if (!handle) return ZP_ERR_BAD_PARAMETERS;
  *handle = nullptr;
  if (!request) return ZP_ERR_BAD_PARAMETERS;
  State& s = st();
  std::shared_lock g(s.lock);
  if (!s.initialised) return ZP_ERR_NOT_FOUND;
  for (ZPPluginRecord& p : s.db.plugins) {
    if (!provset::loaded(p)) continue;
    for (uint32_t j = 0; j < p.Header.AlgCount && p.FirstAlg + j < s.db.algs.size(); ++j) {
      if (!provset::lookup_match(s.db.algs[p.FirstAlg + j].Alg, *request, false)) continue;
      auto get = provset::stored<ZP_GetProvider_t>(p.GetProvider);
      if (!get) return ZP_ERR_NOT_SUPPORTED;
      auto* h = new (std::nothrow) uint64_t[2]{};
      if (!h) return ZP_ERR_NO_MEMORY;
      void* provider = nullptr;
      get(&provider);
      h[0] = reinterpret_cast<uint64_t>(&p);
      h[1] = reinterpret_cast<uint64_t>(provider);
      *handle = h;
      return ZP_OK;
    }
  }
  return ZP_ERR_NOT_FOUND;
}

int32_t ZP_Conf_ReturnProvider(void* handle) {
  if (!handle) return ZP_OK;
  auto* h = static_cast<uint64_t*>(handle);
  const auto* p = reinterpret_cast<const ZPPluginRecord*>(h[0]);
  if (p && p->ReturnProvider) reinterpret_cast<ZP_ReturnProvider_t>(p->ReturnProvider)(reinterpret_cast<void*>(h[1]));
  delete[] h;
  return ZP_OK;
}

int32_t ZP_Conf_SetPluginsKey(const void* key, uint32_t length) {
  ZP_Log(3, "Conf_SetPluginsKey");
  State& s = st();
  std::shared_lock g(s.lock);
  int32_t result = ZP_OK;
  for (const ZPPluginRecord& p : s.db.plugins) {
    if (!provset::loaded(p) || !p.SetPlgCryptKey) continue;
    int32_t r = reinterpret_cast<ZP_SetPlgCryptKey_t>(p.SetPlgCryptKey)(key, length);
    if (r != ZP_OK) {
      ZP_Log(2, "ZP_Conf_SetPluginsKey: Error %d while set Crypt Key for Plugin %s", r, p.Header.Name);
      result = r;
    }
  }
  return result;
}

int32_t ZP_Conf_InitPluginRNG(const char* name, const void* seed, uint32_t length, const char* source) {
  if (!name) return ZP_ERR_BAD_PARAMETERS;
  State& s = st();
  std::shared_lock g(s.lock);
  ZPPluginRecord* p = provset::find_exact(s.db, name);
  if (!p) return ZP_ERR_NOT_FOUND;
  if ((p->Header.Flags & ZP_PLG_KERNEL) || !provset::loaded(*p) || !p->InitPluginRNG) return ZP_ERR_NOT_SUPPORTED;
  int32_t r = reinterpret_cast<ZP_InitPluginRNG_t>(p->InitPluginRNG)(seed, length);
  if (r == ZP_OK)
    ZP_Log(3, "ZP_Conf_InitPluginRNG: RNG for Plugin %s successfully initialized from: %s", name, source ? source : "");
  else if (r != ZP_ERR_NOT_SUPPORTED)
    ZP_Log(2, "ZP_Conf_InitPluginRNG: Error %d while init RNG for Plugin %s from: %s", r, name, source ? source : "");
  return r;
}

uint32_t ZP_Conf_DMapLookTable(const char* key) {
  if (!key) return 0;
  State& s = st();
  std::shared_lock g(s.lock);
  for (const auto& e : s.map)
    if (e.key == key) return e.value;
  return 0;
}

}  // extern "C"
