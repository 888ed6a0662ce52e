// IKE attribute runs from a peer: the layout check, then validation over the runs it accepts (and, to
// prove the walk never reads past the end, over the ones it refuses).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ike/helpers.h"

namespace {

bool record(const uint8_t* attribute, uint32_t, IkeAttrCheck* check, void*) {
  const uint16_t type = static_cast<uint16_t>((attribute[0] & 0x7F) << 8 | attribute[1]);
  check->found |= 1u << (type % 32);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  const bool variable_only = (data[0] & 1) != 0;
  // An exact-size copy, so a read past the end is caught.
  std::vector<uint8_t> run(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(run.size());
  const bool layout = ike_attrs_check_layout(run.data(), length, variable_only);
  IkeAttrCheck check{0, 0x0000FFFF, data[0] & 0x1000u, 0, 0};
  (void)layout;
  (void)ike_attrs_validate(run.data(), length, &check, 0x1000, 0, nullptr, record);  // any input, read safely
  return 0;
}
