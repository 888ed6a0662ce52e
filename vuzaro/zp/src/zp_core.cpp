// Start and end of the core, the handle table, the generator and the log.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <cipherkit/gp.h>
#include <extcsp/extcsp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <provset/provset.h>

#include "zp_internal.h"

namespace zp {

namespace {

// The object registry is split by handle, each part under a lock of its own: every handshake registers and drops
// several objects from many threads at once.
constexpr size_t kObjectShards = 16;
struct ObjectShard {
  std::mutex lock;
  std::unordered_map<ZPHandle, std::shared_ptr<Object>> objects;
};

struct CoreState {
  std::shared_mutex lock;  // guards the fields below up to the registry; `started` changes under it
  std::atomic<bool> started{false};
  ZPLogCallback log = nullptr;
  uint32_t log_value = 0;
  std::string prefix;
  GPProvHandle random_provider = nullptr;
  // Objects are registered only while open: the stop closes it before it empties the shards, and a registration
  // looks at it under its shard's lock.
  std::atomic<bool> objects_open{false};
  std::atomic<ZPHandle> next{0};
  ObjectShard shards[kObjectShards];
  std::mutex random_lock;  // one generator provider, drawn from one thread at a time
};

ObjectShard& shard_of(CoreState& s, ZPHandle handle) { return s.shards[handle % kObjectShards]; }

CoreState& state() {
  static CoreState s;
  return s;
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

void SecretBytes::wipe() {
  bytes_.resize(bytes_.capacity());
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void SecretBytes::grow(size_t need) {
  std::vector<uint8_t> bigger;
  bigger.reserve(std::max(need, 2 * bytes_.capacity()));
  bigger.assign(bytes_.begin(), bytes_.end());
  wipe();
  bytes_.swap(bigger);
}

bool started() { return state().started.load(); }

void log(uint32_t level, const char* format, ...) {
  CoreState& s = state();
  ZPLogCallback callback;
  uint32_t value;
  std::string prefix;
  {
    std::shared_lock lock(s.lock);
    callback = s.log;
    value = s.log_value;
    prefix = s.prefix;
  }
  if (callback == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  callback(prefix.empty() ? nullptr : prefix.c_str(), value, level, text);
}

// The plug-in configuration logs through the same callback; its sink differs only in taking signed levels.
static void plugin_log(const char* prefix, int32_t, int32_t level, const char* text) {
  CoreState& s = state();
  ZPLogCallback callback;
  uint32_t value;
  {
    std::shared_lock lock(s.lock);
    callback = s.log;
    value = s.log_value;
  }
  if (callback == nullptr || level < 0 || text == nullptr) return;
  callback(prefix, value, static_cast<uint32_t>(level), text);
}

bool random_bytes(uint8_t* out, size_t length) {
  CoreState& s = state();
  // The draw holds only the generator's lock: the registry's stays free for the object calls meanwhile. The stop
  // closes the provider under the generator's lock, after clearing it under the registry's.
  std::lock_guard<std::mutex> draw(s.random_lock);
  GPProvHandle provider;
  {
    std::shared_lock lock(s.lock);
    if (!s.started || s.random_provider == nullptr) return false;
    provider = s.random_provider;
  }
  while (length > 0) {
    const uint32_t n = length > 0x10000 ? 0x10000u : static_cast<uint32_t>(length);
    if (GPGenRandom(provider, n, out) != GP_OK) return false;
    out += n;
    length -= n;
  }
  return true;
}

ZPHandle register_object(std::shared_ptr<Object> object) {
  CoreState& s = state();
  // Handles count up from a random start, so a value from an earlier run or a guess rarely names a live
  // object; every use looks the value up anyway.
  ZPHandle handle = ++s.next;
  if (handle == 0) handle = ++s.next;
  ObjectShard& shard = shard_of(s, handle);
  std::lock_guard lock(shard.lock);
  if (!s.objects_open.load()) return 0;
  shard.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<Object> find_object(ZPHandle handle) {
  ObjectShard& shard = shard_of(state(), handle);
  std::lock_guard lock(shard.lock);
  auto it = shard.objects.find(handle);
  return it == shard.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> take_object(ZPHandle handle) {
  ObjectShard& shard = shard_of(state(), handle);
  std::lock_guard lock(shard.lock);
  auto it = shard.objects.find(handle);
  if (it == shard.objects.end()) return nullptr;
  std::shared_ptr<Object> object = std::move(it->second);
  shard.objects.erase(it);
  return object;
}

}  // namespace zp

using namespace zp;

int32_t ZP_Init(const char* name, uint32_t value, ZPLogCallback log_callback) {
  CoreState& s = state();
  {
    std::unique_lock lock(s.lock);
    s.log = log_callback;
    s.log_value = value;
    s.prefix = name != nullptr ? name : "";
    if (s.started) return ZP_OK;
  }
  // The plug-ins, kernel and user, with the packet driver required and the daemon's crypt key, the root of the
  // cluster keys (made at the first start; without it the plug-ins start with no cluster keys).
  ZP_Conf_InitLog(plugin_log);
  uint8_t crypt_key[32];
  const bool have_key = extcsp_crypt_key(nullptr, crypt_key) == 1;
  if (!have_key) zp::log(0, "the crypt key file cannot be read or made; plug-ins start without cluster keys");
  const int32_t plugins = ZP_Conf_Init(3, 1, have_key ? crypt_key : nullptr, have_key ? sizeof crypt_key : 0);
  OPENSSL_cleanse(crypt_key, sizeof crypt_key);
  if (plugins != ZP_OK) {
    char text[64];
    zp::log(0, "plug-in configuration start failed: %s (%d)", ZP_Conf_StatusToStr(plugins, text, sizeof text), plugins);
    ZP_Conf_Finit();
    return plugins;
  }
  uint32_t failed_test = 0;
  const GPStatus status = GPInit(1, 1, &failed_test);
  if (status != GP_OK) {
    zp::log(0, "crypto provider start failed: %s (test %u)", GPStrStatus(static_cast<int32_t>(status)), failed_test);
    ZP_Conf_Finit();
    return ZP_ERR_CANT_INIT;
  }
  GPProvHandle provider = nullptr;
  if (GPOpenProvider(nullptr, &provider) != GP_OK) {
    zp::log(0, "crypto provider: no generator");
    ZP_Conf_Finit();
    return ZP_ERR_CANT_INIT;
  }
  uint8_t probe[16];
  if (GPGenRandom(provider, sizeof(probe), probe) != GP_OK) {
    GPCloseProvider(provider);
    zp::log(0, "crypto provider: the generator is not seeded");
    ZP_Conf_Finit();
    return ZP_ERR_NOT_INITIALIZED;
  }
  ZPHandle start = 0;
  std::memcpy(&start, probe, sizeof(start));
  OPENSSL_cleanse(probe, sizeof(probe));
  zp::start_kernel_calls();
  {
    std::unique_lock lock(s.lock);
    if (s.started) {
      GPCloseProvider(provider);
      return ZP_OK;
    }
    s.random_provider = provider;
    s.next = (start & 0x0000FFFFFFFFFFFFull) << 8;
    s.objects_open = true;
    s.started = true;
  }
  zp::log(2, "crypto provider core started");
  return ZP_OK;
}

void ZP_Finit() {
  CoreState& s = state();
  std::vector<std::shared_ptr<Object>> objects;
  GPProvHandle provider = nullptr;
  {
    std::unique_lock lock(s.lock);
    if (!s.started) return;
    s.objects_open = false;
    for (ObjectShard& shard : s.shards) {
      std::lock_guard part(shard.lock);
      for (auto& entry : shard.objects) objects.push_back(std::move(entry.second));
      shard.objects.clear();
    }
    provider = s.random_provider;
    s.random_provider = nullptr;
    s.started = false;
  }
  {
    std::lock_guard<std::mutex> draw(s.random_lock);
    if (provider != nullptr) GPCloseProvider(provider);
  }
  objects.clear();
  release_providers();
  zp::stop_kernel_calls();
  ZP_Conf_Finit();
  zp::log(2, "crypto provider core stopped");
}

int32_t ZP_IsStarted() { return zp::started() ? 1 : 0; }

int32_t ZP_getRandomValue(void* buffer, uint32_t length) {
  if (length == 0) return ZP_OK;
  if (buffer == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (!zp::started()) return ZP_ERR_NOT_INITIALIZED;
  return random_bytes(static_cast<uint8_t*>(buffer), length) ? ZP_OK : ZP_ERR_FAILURE;
}
