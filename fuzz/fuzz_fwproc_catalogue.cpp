// The daemon's catalogue call of the firewall procedures: any payload and reply capacity either fail or give a
// NUL-terminated text inside the buffer. The input is a u16 capacity (big-endian), then the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kdev/frame.h>

#include "filter/filt_db.h"
#include "fwproc/fwproc.h"

namespace sm = sievedrv_mod;

namespace {

sm::fwproc_instance* no_create(sm::fwproc_load_ctx*, const char*, sm::RangeSelector*, sm::RangeSelector*) {
  return nullptr;
}
constexpr sm::fwproc_class kShort = {"x", "", no_create, nullptr, nullptr, nullptr};
constexpr sm::fwproc_class kLong = {
    "a_rather_long_procedure_class_name", "help text\nover two lines", no_create, nullptr, nullptr, nullptr};
const sm::fwproc_class* const kClasses[] = {&kShort, nullptr, &kLong};
constexpr sm::fwproc_list kList = {"fuzz", 3, kClasses};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sm::FilterState fs;
  if (fs.proc_list_count == 0) {
    sm::fwproc_register_list(fs, &sm::fwproc_legacy_list());
    sm::fwproc_register_list(fs, &sm::fwproc_main_list());
    sm::fwproc_register_list(fs, &kList);
  }
  if (size < 2) return 0;
  const uint32_t capacity = uint32_t(data[0]) << 8 | data[1];
  const size_t payload = size - 2;
  std::vector<uint8_t> buf(12 + std::max<size_t>(payload, capacity));
  kdev::put_u32(buf.data() + 4, uint32_t(payload));
  kdev::put_u32(buf.data() + 8, capacity);
  std::memcpy(buf.data() + 12, data + 2, payload);
  if (sm::list_fw_procs_wrapper(&fs, nullptr, buf.data(), 0, buf.size()) != 1) return 0;
  const uint32_t n = kdev::get_u32(buf.data());
  if (n == 0 || n > capacity + 8 || 4 + size_t(n) > buf.size() || buf[4 + n - 1] != 0) __builtin_trap();
  if (std::memchr(buf.data() + 4, 0, n - 1)) __builtin_trap();
  return 0;
}
