// The services file as the kernel host and the plug-in installer read it: any bytes either parse into a list
// or are refused with a reason, and a list that parses writes back to a text that parses into the same list.
#include "bounds.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <svc/svc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<svc::Service> list;
  std::string error;
  if (!svc::parse(text, list, &error)) {
    FUZZ_REQUIRE(!error.empty());
    return 0;
  }
  for (const svc::Service& s : list) {
    FUZZ_REQUIRE(svc::find(list, s.name) == &s);
    FUZZ_REQUIRE(!s.path.empty() && s.path.front() == '/');
  }
  std::vector<svc::Service> again;
  FUZZ_REQUIRE(svc::parse(svc::serialize(list), again, &error));
  FUZZ_REQUIRE(again == list);
  return 0;
}
