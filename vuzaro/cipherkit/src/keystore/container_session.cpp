// Key container sessions: logins of the user and the security officer with the failure limit and
// lock-out, passphrase set-up and changes, and the container-wide operations behind them.
#include <cipherkit/gp_storage.h>
#include <cipherkit/pfx_crypt.h>
#include <cipherkit/streebog.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "../engine/bytes.h"
#include "keystore_internal.h"

using namespace cipherkit;

namespace {

// The default passphrase of a new container: a process-wide setting, so that a deployment can choose
// its own; a session opened with it is reported as needing a change.
std::mutex g_default_mutex;
asn_bytes g_default_passphrase = {'9', '0', '8', '1', '7', '2', '6', '3'};

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

// The failure time comes from the file, which another process (or whoever can write it) wrote: the distance to now
// is taken without a sum that could overflow.
bool role_locked(const GPLoginPolicy& p) {
  if (p.failures < p.limit) return false;
  const int64_t now = now_seconds();
  if (p.last_failure >= now) return true;
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(p.last_failure) <= p.block_time;
}

// The counters of the file, so that failures counted by other processes sharing the container count
// here too. A file without them (missing, or of the older layout) leaves this process's counts alone.
void refresh_counters(GPGlobalContext* g) {
  ContainerStore* store = gp_container_store();
  GPContainerHeader h;
  if (store == nullptr || !store->read_header(h) || h.magic != kContainerMagic) return;
  g->login[0].failures = h.user_failures;
  g->login[0].last_failure = h.user_last_failure;
  g->login[1].failures = h.so_failures;
  g->login[1].last_failure = h.so_last_failure;
}

void set_counters(GPContainerHeader& h, const GPLoginPolicy& user, const GPLoginPolicy& so) {
  h.user_failures = user.failures;
  h.user_last_failure = user.last_failure;
  h.so_failures = so.failures;
  h.so_last_failure = so.last_failure;
}

// Reads a part with a passphrase key: the MAC must fit.
bool read_part(GPProviderObject* provider, const asn_bytes& part, const uint8_t* key, pkcs12_easy_t& out) {
  if (part.empty()) return false;
  VuzaroPFXCrypt pbe(&provider->base, key);
  return asn_read_pkcs12_easy(part.data(), part.size(), &pbe, out);
}

bool is_zero_key(const uint8_t* key) {
  uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= key[i];
  return acc == 0;
}

GPStatus common_checks(GPProvHandle provider) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  return GP_OK;
}

GPStatus passphrase_and_generator(GPProvHandle provider, const uint8_t* passphrase, uint32_t length) {
  if (passphrase == nullptr || length == 0) return GP_ERR_INVALID_ARG;
  return gp_ensure_seeded(provider);
}

}  // namespace

namespace cipherkit {

void passphrase_key(const uint8_t* passphrase, uint32_t length, uint8_t out[32]) {
  StreebogContext ctx;
  streebog_init(&ctx, 256);
  streebog_update(&ctx, passphrase, length);
  streebog_final(&ctx, out);
  streebog_clear(&ctx);
}

void default_passphrase_key(uint8_t out[32]) {
  std::lock_guard<std::mutex> guard(g_default_mutex);
  passphrase_key(g_default_passphrase.data(), static_cast<uint32_t>(g_default_passphrase.size()), out);
}

bool storage_create_bytes(GPProviderObject* provider, const uint8_t* so_key, const uint8_t* user_key, asn_bytes& file) {
  GPContainerContents c;
  pkcs12_easy_t empty;
  if (user_key != nullptr) {
    VuzaroPFXCrypt user(&provider->base, user_key);
    asn_write_pkcs12_easy(empty, &user, c.user);
    if (!user.success()) return false;
  }
  VuzaroPFXCrypt so(&provider->base, so_key);
  asn_write_pkcs12_easy(empty, &so, c.so);
  if (!so.success()) return false;
  file = container_join(c);
  return true;
}

bool storage_load(ContainerStore& store, const ContainerStore::Hold& hold, GPProviderObject* provider,
                  GPContainerContents& out) {
  return store.load(hold, out, [provider](asn_bytes& file) {
    if (provider == nullptr) return false;
    uint8_t key[32];
    default_passphrase_key(key);
    bool ok = storage_create_bytes(provider, key, key, file);
    secure_wipe(key, sizeof key);
    return ok;
  });
}

bool storage_snapshot(GPProviderObject* provider, GPContainerContents& out) {
  ContainerStore* store = gp_container_store();
  if (store == nullptr) return false;
  ContainerStore::Hold hold(*store);
  return storage_load(*store, hold, provider, out);
}

}  // namespace cipherkit

// ---- Container operations used by the key objects and the logins --------------------------------------

bool gp_storage_check_key(GPProviderObject* provider, uint32_t role, const uint8_t key[32]) {
  GPContainerContents c;
  {
    std::shared_lock<std::shared_mutex> lock(gp_global_context()->container_lock);
    if (!storage_snapshot(provider, c)) return false;
  }
  pkcs12_easy_t part;
  return read_part(provider, role_slot(role) == 0 ? c.user : c.so, key, part);
}

void gp_storage_read_counters(GPLoginPolicy* user, GPLoginPolicy* so) {
  user->failures = 0;
  user->last_failure = 0;
  so->failures = 0;
  so->last_failure = 0;
  ContainerStore* store = gp_container_store();
  GPContainerHeader h;
  if (store == nullptr || !store->read_header(h) || h.magic != kContainerMagic) return;
  user->failures = h.user_failures;
  user->last_failure = h.user_last_failure;
  so->failures = h.so_failures;
  so->last_failure = h.so_last_failure;
}

namespace {

// Applies a change to the header's counters and saves, within the caller's hold.
bool write_counters_held(ContainerStore& store, const ContainerStore::Hold& hold, GPProviderObject* provider,
                         const GPLoginPolicy& user, const GPLoginPolicy& so) {
  GPContainerContents c;
  if (!storage_load(store, hold, provider, c)) return false;
  set_counters(c.header, user, so);
  return store.save(hold, c);
}

// Re-keys one role's part. init: a part that the current session key does not open is re-keyed all
// the same, keeping what can be read without a key (plain bags and still-shrouded key bags).
bool set_passphrase(GPProviderObject* provider, uint32_t role, const uint8_t* new_key, bool init) {
  ContainerStore* store = gp_container_store();
  if (store == nullptr) return false;
  std::unique_lock<std::shared_mutex> lock(gp_global_context()->container_lock);
  ContainerStore::Hold hold(*store);
  GPContainerContents c;
  if (!storage_load(*store, hold, provider, c)) return false;
  int slot = role_slot(role);
  asn_bytes& part = slot == 0 ? c.user : c.so;
  pkcs12_easy_t easy;
  if (!read_part(provider, part, provider->session_keys[slot], easy)) {
    if (!init) return false;
    easy = pkcs12_easy_t();
    if (!part.empty()) {
      VuzaroPFXNull null_pbe;
      if (!asn_read_pkcs12_easy(part.data(), part.size(), &null_pbe, easy)) return false;
    }
  }
  VuzaroPFXCrypt pbe(&provider->base, new_key);
  asn_bytes fresh;
  asn_write_pkcs12_easy(easy, &pbe, fresh);
  if (!pbe.success()) return false;
  part = std::move(fresh);
  return store->save_rekeyed(hold, c);
}

bool storage_reset(GPProviderObject* provider, const uint8_t* so_key) {
  ContainerStore* store = gp_container_store();
  if (store == nullptr) return false;
  std::unique_lock<std::shared_mutex> lock(gp_global_context()->container_lock);
  ContainerStore::Hold hold(*store);
  asn_bytes file;
  GPContainerContents c;
  if (!storage_create_bytes(provider, so_key, nullptr, file) || !container_split(file, c)) return false;
  if (!store->save_rekeyed(hold, c)) return false;
  GPContainerContents check;
  return storage_load(*store, hold, provider, check);
}

}  // namespace

bool gp_storage_write_counters(GPProviderObject* provider, const GPLoginPolicy* user, const GPLoginPolicy* so) {
  ContainerStore* store = gp_container_store();
  if (store == nullptr) return false;
  ContainerStore::Hold hold(*store);
  return write_counters_held(*store, hold, provider, *user, *so);
}

// ---- Exported functions -------------------------------------------------------------------------------

GPStatus GPStorageLogin(GPProvHandle provider, uint32_t role, const uint8_t* passphrase, uint32_t length) {
  GPStatus st = common_checks(provider);
  if (st != GP_OK) return st;
  GPGlobalContext* g = gp_global_context();
  int slot = role_slot(role);
  {
    // The counters change under this lock in every thread's login.
    std::unique_lock<std::shared_mutex> lock(g->container_lock);
    refresh_counters(g);
    if (role_locked(g->login[slot])) return GP_ERR_PIN_LOCKED;
  }
  st = passphrase_and_generator(provider, passphrase, length);
  if (st != GP_OK) return st;
  GPProviderObject* p = gp_prov(provider);
  uint8_t key[32];
  passphrase_key(passphrase, length, key);
  bool good = gp_storage_check_key(p, role, key);

  std::unique_lock<std::shared_mutex> lock(g->container_lock);
  ContainerStore* store = gp_container_store();
  std::unique_ptr<ContainerStore::Hold> hold;
  if (store != nullptr) {
    hold = std::make_unique<ContainerStore::Hold>(*store);
    refresh_counters(g);  // under the hold: no other process's count is lost
  }
  GPLoginPolicy& policy = g->login[slot];
  if (good) {
    std::memcpy(p->session_keys[slot], key, 32);
    policy.failures = 0;
    policy.last_failure = 0;
    st = GP_OK;
  } else {
    if (policy.failures < policy.limit) ++policy.failures;
    policy.last_failure = now_seconds();
    st = GP_ERR_NOT_LOGGED_IN;
  }
  if (hold) write_counters_held(*store, *hold, p, g->login[0], g->login[1]);
  secure_wipe(key, sizeof key);
  return st;
}

GPStatus GPStorageLogout(GPProvHandle provider, uint32_t role) {
  GPStatus st = common_checks(provider);
  if (st != GP_OK) return st;
  // Other threads read and set the session keys under this lock.
  std::unique_lock<std::shared_mutex> lock(gp_global_context()->container_lock);
  secure_wipe(gp_prov(provider)->session_keys[role_slot(role)], 32);
  return GP_OK;
}

GPStatus GPStorageInit(GPProvHandle provider, const uint8_t* so_passphrase, uint32_t length) {
  GPStatus st = GPStorageLogin(provider, GP_ROLE_SO, so_passphrase, length);
  if (st != GP_OK) return st;
  GPProviderObject* p = gp_prov(provider);
  if (!storage_reset(p, p->session_keys[1])) return GP_ERR_FAILED;
  // The file's counters are zero now; so are this process's.
  GPGlobalContext* g = gp_global_context();
  std::unique_lock<std::shared_mutex> lock(g->container_lock);
  refresh_counters(g);
  return GP_OK;
}

GPStatus GPStorageInitUserPassphrase(GPProvHandle provider, const uint8_t* passphrase, uint32_t length) {
  GPStatus st = common_checks(provider);
  if (st != GP_OK) return st;
  GPGlobalContext* g = gp_global_context();
  {
    std::unique_lock<std::shared_mutex> lock(g->container_lock);
    refresh_counters(g);
    if (role_locked(g->login[1])) return GP_ERR_PIN_LOCKED;
  }
  st = passphrase_and_generator(provider, passphrase, length);
  if (st != GP_OK) return st;
  GPProviderObject* p = gp_prov(provider);
  if (is_zero_key(p->session_keys[1]) || !gp_storage_check_key(p, GP_ROLE_SO, p->session_keys[1])) {
    return GP_ERR_NOT_LOGGED_IN;
  }
  uint8_t key[32];
  passphrase_key(passphrase, length, key);
  if (!set_passphrase(p, GP_ROLE_USER, key, true)) {
    secure_wipe(key, sizeof key);
    return GP_ERR_FAILED;
  }
  std::unique_lock<std::shared_mutex> lock(g->container_lock);
  std::memcpy(p->session_keys[0], key, 32);
  secure_wipe(key, sizeof key);
  ContainerStore* store = gp_container_store();
  if (store != nullptr) {
    ContainerStore::Hold hold(*store);
    refresh_counters(g);
    g->login[0].failures = 0;
    g->login[0].last_failure = 0;
    write_counters_held(*store, hold, p, g->login[0], g->login[1]);
  }
  return GP_OK;
}

GPStatus GPStorageChangePassphrase(GPProvHandle provider, uint32_t role, const uint8_t* old_passphrase,
                                   uint32_t old_length, const uint8_t* new_passphrase, uint32_t new_length) {
  if (new_passphrase == nullptr || new_length == 0) return GP_ERR_INVALID_ARG;
  GPStatus st = GPStorageLogin(provider, role, old_passphrase, old_length);
  if (st != GP_OK) return st;
  GPProviderObject* p = gp_prov(provider);
  uint8_t key[32];
  passphrase_key(new_passphrase, new_length, key);
  bool ok = set_passphrase(p, role, key, false);
  if (ok) std::memcpy(p->session_keys[role_slot(role)], key, 32);
  secure_wipe(key, sizeof key);
  return ok ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPStorageSetDefaultPassphrase(const uint8_t* passphrase, uint32_t length) {
  if (passphrase == nullptr || length == 0) return GP_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> guard(g_default_mutex);
  g_default_passphrase.assign(passphrase, passphrase + length);
  return GP_OK;
}

GPStatus GPStoragePassphraseMustChange(GPProvHandle provider, uint32_t role, uint32_t* must_change) {
  GPStatus st = common_checks(provider);
  if (st != GP_OK) return st;
  if (must_change == nullptr) return GP_ERR_INVALID_ARG;
  const uint8_t* session = gp_prov(provider)->session_keys[role_slot(role)];
  if (is_zero_key(session)) return GP_ERR_NOT_LOGGED_IN;
  uint8_t key[32];
  default_passphrase_key(key);
  *must_change = equal_ct(session, key, 32) ? 1 : 0;
  secure_wipe(key, sizeof key);
  return GP_OK;
}
