// The create functions of the legacy list's procedures over any option text: each either refuses the text (and
// reports it) or makes an instance whose entry belongs to its class, released without leaks. The first byte
// chooses the class, the rest is the option text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bounds.h"
#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"

namespace sm = sievedrv_mod;

namespace {

constexpr const char* kClasses[] = {"generic_ip",  "ip",  "generic_udp", "udp",       "generic_tcp", "tcp",
                                    "generic_ftp", "ftp", "icmp",        "icmp_echo", "sip"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sm::CoreState core;
  static sm::FilterState fs;
  if (fs.proc_list_count == 0) {
    fs.core = &core;
    sm::fwproc_register_list(fs, &sm::fwproc_legacy_list());
    sm::fwproc_register_list(fs, &sm::fwproc_main_list());
  }
  if (size < 1) return 0;
  const char* cls = kClasses[data[0] % (sizeof(kClasses) / sizeof(kClasses[0]))];
  const std::string options(reinterpret_cast<const char*>(data + 1), size - 1);
  sm::RangeSelector out_sel, in_sel;
  sm::fwproc_block* b = sm::fwproc_load(fs, "f", 1, cls, options.c_str(), &out_sel, &in_sel);
  if (!b) return 0;
  const sm::fwproc_entry* e = b->instance()->entry;
  FUZZ_REQUIRE(e && e->run && e->release && e->name);
  FUZZ_REQUIRE(std::strncmp(e->name, cls, std::strlen(cls)) == 0 || std::strncmp(e->name, "generic_", 8) == 0);
  sm::fwproc_block_release(b);
  return 0;
}
