// The registry of usable CSPs: for provider types 75, 80 and 81 the first installed provider of that type whose
// name begins with "Vuzaro-Pro", that opens a context without container, and that does not answer provider
// parameter 141 (those that do are passed over). Filled at every C_Initialize; entries stay for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace emutoken1 {

class ProviderRegistry {
public:
  static ProviderRegistry& instance();

  // Looks up the types not yet registered; false when type 75 (required) stays unregistered.
  bool find_providers(bool machine);
  std::optional<std::string> name(uint32_t type) const;
  // 81 if registered, else 80 if registered, else 75; 0 when none is.
  uint32_t best_type() const;
  // The best type's name; "Vuzarographic Service Provider" in it becomes "CSP" (the text after it is dropped).
  std::string library_description() const;
  // For tests: forget every entry.
  void reset();

private:
  bool register_provider(uint32_t type, bool machine);
  std::optional<std::string> names_[3];
};

}  // namespace emutoken1
