// LZS streams from a peer as the IPcomp decompressor reads them: any bytes decode within the room or are refused,
// never reading past the input or writing past the room; what decodes codes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/lzs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sievedrv_mod::lzs_decompressor d;
  static sievedrv_mod::lzs_compressor c;
  if (size > 70000) return 0;
  uint32_t room = size ? data[0] * 64u : 0;
  std::vector<uint8_t> out(room);
  uint32_t len = room;
  const int32_t st = sievedrv_mod::lzs_decompress(&d, data, uint32_t(size), out.data(), &len);
  if (st == 1) {
    if (len > room) __builtin_trap();
    std::vector<uint8_t> again(len * 9 / 8 + 8);
    uint32_t clen = uint32_t(again.size());
    if (sievedrv_mod::lzs_compress(&c, out.data(), len, again.data(), &clen) != 1) __builtin_trap();
    std::vector<uint8_t> back(len);
    uint32_t blen = len;
    if (sievedrv_mod::lzs_decompress(&d, again.data(), clen, back.data(), &blen) != 1 || blen != len ||
        (len && std::memcmp(back.data(), out.data(), len) != 0))
      __builtin_trap();
  } else if (st == 7) {
    if (len <= room) __builtin_trap();
  } else if (st != 10 || len != 0) {
    __builtin_trap();
  }
  return 0;
}
