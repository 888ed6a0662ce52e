// The security label of the IP Basic Security Option over any option data: a label is refused or read within its
// limits (the bits its authority bytes can carry), and a label too long to read gives level 0 without categories.
#include <cstddef>
#include <cstdint>

#include "bounds.h"
#include "fwproc/ipopt_sec.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 38) return 0;  // an option holds at most 38 data bytes
  uint8_t level = 1;
  uint64_t categories = 1;
  const int ok = sm::bso_label_decode(data, uint32_t(size), &level, &categories);
  if (!ok) return 0;
  if (size > 12) {
    FUZZ_REQUIRE(level == 0 && categories == 0);
    return 0;
  }
  FUZZ_REQUIRE(size >= 2 && data[0] == 0xAB);
  // 7 label bits per authority byte: the level's and the categories' bits beyond them stay clear.
  const uint32_t bits = 7 * uint32_t(size - 1);
  if (bits < 8) FUZZ_REQUIRE((level >> bits) == 0);
  if (bits <= 8) FUZZ_REQUIRE(categories == 0);
  if (bits > 8 && bits - 8 < 64) FUZZ_REQUIRE((categories >> (bits - 8)) == 0);
  return 0;
}
