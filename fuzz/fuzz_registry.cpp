// The registry file reader: any text is refused or read into keys that serialize and read back the same.
#include <registry/registry.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  registry::KeyMap keys;
  std::string error;
  if (!registry::parse(std::string_view(reinterpret_cast<const char*>(data), size), keys, &error)) return 0;
  const std::string text = registry::serialize(keys);
  registry::KeyMap again;
  if (!registry::parse(text, again, &error) || registry::serialize(again) != text) std::abort();
  return 0;
}
