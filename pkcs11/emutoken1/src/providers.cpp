// The registry of usable CSPs.
#include "providers.h"

#include <mutex>
#include <strings.h>

#include <extcsp/extcsp.h>

namespace emutoken1 {

namespace {

constexpr uint32_t kTypes[3] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};
constexpr DWORD kMaxName = 2048;
constexpr DWORD kDisqualifying = 141;
constexpr char kFamily[] = "Vuzaro-Pro";

int slot_of(uint32_t type) {
  for (int i = 0; i < 3; ++i)
    if (kTypes[i] == type) return i;
  return -1;
}

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

ProviderRegistry& ProviderRegistry::instance() {
  static ProviderRegistry registry;
  return registry;
}

bool ProviderRegistry::register_provider(uint32_t type, bool machine) {
  for (DWORD index = 0;; ++index) {
    DWORD found_type = 0, length = 0;
    if (!CryptEnumProvidersA(index, nullptr, 0, &found_type, nullptr, &length)) return false;
    if (found_type != type) continue;
    if (length == 0 || length > kMaxName) return false;
    std::string text(length, '\0');
    if (!CryptEnumProvidersA(index, nullptr, 0, &found_type, text.data(), &length)) return false;
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    if (text.size() < sizeof kFamily - 1 || strncasecmp(text.c_str(), kFamily, sizeof kFamily - 1) != 0) continue;
    HCRYPTPROV prov = 0;
    const DWORD flags = CRYPT_VERIFYCONTEXT | CRYPT_SILENT | (machine ? CRYPT_MACHINE_KEYSET : 0);
    if (!CryptAcquireContextA(&prov, nullptr, text.c_str(), type, flags)) continue;
    DWORD size = 0;
    const bool answers = CryptGetProvParam(prov, kDisqualifying, nullptr, &size, 0);
    CryptReleaseContext(prov, 0);
    if (answers) continue;
    names_[slot_of(type)] = text;
    return true;
  }
}

bool ProviderRegistry::find_providers(bool machine) {
  std::lock_guard<std::mutex> hold(registry_lock());
  for (uint32_t type : kTypes)
    if (!names_[slot_of(type)]) register_provider(type, machine);
  return names_[0].has_value();
}

std::optional<std::string> ProviderRegistry::name(uint32_t type) const {
  std::lock_guard<std::mutex> hold(registry_lock());
  const int slot = slot_of(type);
  return slot < 0 ? std::nullopt : names_[slot];
}

uint32_t ProviderRegistry::best_type() const {
  std::lock_guard<std::mutex> hold(registry_lock());
  for (int slot = 2; slot >= 0; --slot)
    if (names_[slot]) return kTypes[slot];
  return 0;
}

std::string ProviderRegistry::library_description() const {
  const uint32_t best = best_type();
  if (best == 0) return {};
  const std::string text = *name(best);
  const size_t at = text.find("Vuzarographic Service Provider");
  return at == std::string::npos ? text : text.substr(0, at) + "CSP";
}

void ProviderRegistry::reset() {
  std::lock_guard<std::mutex> hold(registry_lock());
  for (auto& n : names_) n.reset();
}

}  // namespace emutoken1
