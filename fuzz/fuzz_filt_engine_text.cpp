// What the packet engine hands back for a filter with firewall procedures: a generated list of NUL-terminated
// texts, and selectors whose entries the logs and monitors print. Any bytes may come from the engine.
#include "filt_db.h"

#include <sadb/filtdb_text.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto list = filt_generated_list(text)) {
    // The list ends with an empty text and holds at least one non-empty one before it.
    if (list->size() < 3 || (*list)[0] == '\0' || list->compare(list->size() - 2, 2, std::string("\0\0", 2)) != 0)
      __builtin_trap();
    if (list->find(std::string("\0\0", 2)) != list->size() - 2) __builtin_trap();
    filt_fwproc_iter it(&*list);
    std::string joined;
    for (bool more = it.first(); more; more = it.next()) {
      if (it.current().empty()) __builtin_trap();
      joined += joined.empty() ? "" : ",";
      joined += it.current();
    }
    if (joined != filt_join_fwprocs(*list)) __builtin_trap();
  }
  std::vector<filt_range_entry> entries(size / 16);
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(entries[i].data(), data + 16 * i, 16);
  std::string out;
  filt_print_entries(out, entries.data(), entries.data() + entries.size());
  if (out.find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
