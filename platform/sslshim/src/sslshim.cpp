// The engine interface is deprecated in OpenSSL 3; this file is its one user.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <sslshim/sslshim.h>

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace {

struct State {
  std::mutex lock;
  bool started = false;
  uint32_t mask = 0;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;
  ENGINE* gost = nullptr;
};

State& state() {
  static State s;
  return s;
}

// The engine as the default for the algorithms it implements (GOST keys, digests and ciphers); OpenSSL keeps
// its own for the rest.
ENGINE* loadGost() {
  ENGINE_load_builtin_engines();
  ENGINE* e = ENGINE_by_id("gost");
  if (e == nullptr) {
    return nullptr;
  }
  if (ENGINE_init(e) != 1) {
    ENGINE_free(e);
    return nullptr;
  }
  if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
    ENGINE_finish(e);
    ENGINE_free(e);
    return nullptr;
  }
  return e;
}

}  // namespace

extern "C" uint32_t sslshim_init() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.started) {
    return s.mask;
  }
  uint32_t mask = 0;
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                          nullptr) != 1) {
    mask |= SSLSHIM_FAILED_OBJECTS;
  }
  // Loading a provider by hand stops the implicit default one, so default goes first.
  s.defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  if (s.defaultProvider == nullptr) {
    mask |= SSLSHIM_FAILED_DEFAULT_PROVIDER;
  }
  s.legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
  if (s.legacyProvider == nullptr) {
    mask |= SSLSHIM_FAILED_LEGACY_PROVIDER;
  }
  s.gost = loadGost();
  if (s.gost == nullptr) {
    mask |= SSLSHIM_FAILED_GOST_ENGINE;
  }
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) != 1) {
    mask |= SSLSHIM_FAILED_SSL;
  }
  ERR_clear_error();
  s.mask = mask;
  s.started = true;
  return mask;
}

extern "C" uint32_t sslshim_fini() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.gost != nullptr) {
    ENGINE_finish(s.gost);
    ENGINE_free(s.gost);
    s.gost = nullptr;
  }
  if (s.legacyProvider != nullptr) {
    OSSL_PROVIDER_unload(s.legacyProvider);
    s.legacyProvider = nullptr;
  }
  if (s.defaultProvider != nullptr) {
    OSSL_PROVIDER_unload(s.defaultProvider);
    s.defaultProvider = nullptr;
  }
  s.started = false;
  s.mask = 0;
  ERR_clear_error();
  return 0;
}
