// Kernel uevent messages: any bytes are parsed without a crash, and an accepted message keeps the parser's rules.
#include "bounds.h"
#include "device_events.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const auto event = uevent_parse(text, size);
  if (!event) return 0;
  FUZZ_REQUIRE(size <= kUeventMax);
  FUZZ_REQUIRE(!event->action.empty() && !event->subsystem.empty());
  FUZZ_REQUIRE(!event->devpath.empty() && event->devpath[0] == '/');
  const std::string_view all(text, size);
  FUZZ_REQUIRE(all.substr(0, event->action.size() + 1 + event->devpath.size()) == event->action + "@" + event->devpath);
  device_event_relevant(*event);
  return 0;
}
