// The procedures' option split and number readers over any text: every value and error position lies inside the
// text, a split that succeeds leaves the position alone, and the number readers stay within their limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bounds.h"
#include "fwproc/options.h"

namespace {

void inside(const std::string& text, const char* p) {
  FUZZ_REQUIRE(p >= text.c_str() && p <= text.c_str() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // the reader sees it up to the first NUL
  sievedrv_mod::fwproc_option table[] = {{"a"}, {"ip"}, {"match"}, {"text"}, {"_x1"}};
  size_t unknown = 0;
  sievedrv_mod::fwproc_option_sink sink{[](void* ctx, const char*, size_t len) {
                                          FUZZ_REQUIRE(len > 0);
                                          ++*static_cast<size_t*>(ctx);
                                        },
                                        &unknown};
  const char* pos = text.c_str();
  const char* error = sievedrv_mod::fwproc_parse_options(&sink, &pos, table, 5);
  inside(text, pos);
  if (!error) FUZZ_REQUIRE(pos == text.c_str());
  for (const auto& row : table) {
    if (!row.value) continue;
    inside(text, row.value);
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    if (const char* e = sievedrv_mod::fwproc_parse_u8(row.value, &b)) FUZZ_REQUIRE(e > row.value && e - row.value <= 3);
    if (const char* e = sievedrv_mod::fwproc_parse_port(row.value, &w)) FUZZ_REQUIRE(e - row.value <= 5);
    if (const char* e = sievedrv_mod::fwproc_parse_u32(row.value, &d)) FUZZ_REQUIRE(e - row.value <= 10);
    if (const char* e = sievedrv_mod::fwproc_parse_ipv4(row.value, &d)) FUZZ_REQUIRE(e - row.value >= 7);
    inside(text, sievedrv_mod::fwproc_token_end(row.value));
    if (*row.value == '"') {
      if (const char* close = sievedrv_mod::fwproc_quoted_end(row.value + 1)) {
        inside(text, close);
        FUZZ_REQUIRE(*close == '"');
      }
    }
  }
  return 0;
}
