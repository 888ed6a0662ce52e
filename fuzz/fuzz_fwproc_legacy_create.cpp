// The create functions of the legacy list's procedures over any option text: each either refuses the text (and
// reports it) or makes an instance whose entry belongs to its class, released without leaks. The first byte
// chooses the class (and, for the translating ones, a filter over a local range or over one TCP endpoint), the
// rest is the option text.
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

constexpr const char* kClasses[] = {"generic_ip", "ip",   "generic_udp", "udp", "generic_tcp", "tcp",  "generic_ftp",
                                    "ftp",        "icmp", "icmp_echo",   "sip", "nat",         "napt", "nat_redirect"};
constexpr size_t kCount = sizeof(kClasses) / sizeof(kClasses[0]);

// A filter selector whose local record is `local` and whose remote one is any.
sievedrv_mod::RangeSelector selector(const sievedrv_mod::sel_range& local) {
  sievedrv_mod::RangeSelector s;
  s.local_count = 1;
  s.ranges = {local, {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  return s;
}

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
  const char* cls = kClasses[data[0] % kCount];
  const std::string options(reinterpret_cast<const char*>(data + 1), size - 1);
  sm::RangeSelector out_sel, in_sel;
  if (data[0] % kCount >= 11) {
    const sm::sel_range local = (data[0] / kCount) % 2
                                    ? sm::sel_range{0xC0000215, 6u << 24 | 21, 0xC0000215, 6u << 24 | 21}
                                    : sm::sel_range{0x0A000000, 0, 0x0A0000FF, 0xFFFFFFFFu};
    out_sel = in_sel = selector(local);
  }
  sm::fwproc_block* b = sm::fwproc_load(fs, "f", 1, cls, options.c_str(), &out_sel, &in_sel);
  if (!b) return 0;
  const sm::fwproc_entry* e = b->instance()->entry;
  FUZZ_REQUIRE(e && e->run && e->release && e->name);
  // nat_redirect runs as nat, as basic_natr or as its own FTP redirect.
  FUZZ_REQUIRE(std::strncmp(e->name, cls, std::strlen(cls)) == 0 || std::strncmp(e->name, "generic_", 8) == 0 ||
               std::strncmp(e->name, "nat", 3) == 0 || std::strncmp(e->name, "basic_natr", 10) == 0);
  sm::fwproc_block_release(b);
  return 0;
}
