// Raw DEFLATE streams from a peer as the IPcomp decompressor reads them: any bytes inflate within the room, ask
// for a larger one or are refused, never writing past the room.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sievedrv_mod::deflate_state st{};
  if (size > 70000) return 0;
  uint32_t room = size ? data[0] * 64u : 0;
  std::vector<uint8_t> out(room);
  uint32_t len = room;
  const int32_t rc = sievedrv_mod::deflate_decompress(&st, data, uint32_t(size), out.data(), &len);
  if (rc == 1) {
    if (len == 0 || len > room) __builtin_trap();
  } else if (rc == 7) {
    if (len != 2 * room) __builtin_trap();
  } else if (rc != 10 || len != 0) {
    __builtin_trap();
  }
  return 0;
}
