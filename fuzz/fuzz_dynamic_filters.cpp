// The packet engine's dynamic-filter reports in any order: creations with any parents (loops included), duplicate
// handles, expiries of known and unknown handles. Every report must return, and expiring every handle at the end
// must leave no dynamic filter behind.
#include <sadb/filtdb_dynamic.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::set<uint64_t> handles;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    if (op & 1) {
      // Expiry of a small handle, so that it often names a filter made before.
      if (at >= size) break;
      filt_on_dynamic_expired(data[at++] & 15);
      continue;
    }
    if (size - at < 12) break;
    kernel_link::DynamicFilterInfo info;
    std::memcpy(&info.value1, data + at, 4);
    info.kind = uint8_t(1 + data[at + 4] % 5);
    info.level = data[at + 5] & 3;
    info.flags = data[at + 6] & 1;  // whether the parent is static
    info.handle = data[at + 7] & 15;
    info.value3 = data[at + 8] & 15;
    for (size_t i = 0; i < 32; ++i) {
      info.selector1[i] = data[at + 9 + i % 3];
      info.selector2[i] = data[at + 10 + i % 2];
    }
    at += 12;
    filt_on_dynamic_info(info);
    handles.insert(info.handle);
  }
  for (uint64_t h : handles) filt_on_dynamic_expired(h);
  if (filt_get_counts().dynamic != 0) __builtin_trap();
  return 0;
}
