// The option texts of the address-translating procedures (basic_nat, basic_natr, basic_napt): any text either
// makes a procedure or is refused, and a made one leaves the incoming selector's local records where the
// translation puts them. The first byte picks the class and the filter's local part; the rest is the option text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "fwproc/napt_tables.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sm::FilterState fs;
  static sm::CoreState core;  // load messages go nowhere: no daemon is attached
  if (fs.proc_list_count == 0) {
    fs.core = &core;
    sm::fwproc_register_list(fs, &sm::fwproc_legacy_list());
    sm::fwproc_register_list(fs, &sm::fwproc_main_list());
  }
  if (size < 1) return 0;
  static const char* const kNames[] = {"basic_nat", "basic_natr", "basic_napt"};
  const char* name = kNames[data[0] % 3];
  const std::string options(reinterpret_cast<const char*>(data + 1), size - 1);
  if (options.find('\0') != std::string::npos) return 0;
  sm::RangeSelector out;
  out.local_count = 1;
  // A subnet, one TCP endpoint, or a local part that starts at 0.0.0.0.
  switch ((data[0] >> 2) % 3) {
    case 0:
      out.ranges.push_back({0xC0A80000u, 0, 0xC0A800FFu, 0xFFFFFFFFu});
      break;
    case 1:
      out.ranges.push_back({0xC6336401u, (6u << 24) | 80, 0xC6336401u, (6u << 24) | 80});
      break;
    default:
      out.ranges.push_back({0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu});
      break;
  }
  out.ranges.push_back({0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu});
  sm::RangeSelector in = out;
  sm::fwproc_block* b = sm::fwproc_load(fs, "f", 1, name, options.c_str(), &out, &in);
  if (b) {
    if (out.ranges.size() != 2 || in.ranges.size() != 2) __builtin_trap();
    sm::fwproc_block_release(b);
  }
  return 0;
}
