// The policy-source database's tree: any text is refused or read; an entry put into what was read is found again
// with the same children, also after the tree is written and read back.
#include "configdb_doc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

bool same(const ConfigDbEntry& a, const ConfigDbEntry& b) {
  return a.hash == b.hash && a.body == b.body && a.field == b.field && a.time == b.time && a.title == b.title;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  XMLDocument doc("configdb");
  try {
    configdb_parse(text, doc);
  } catch (const std::exception&) {
    return 0;
  }
  const ConfigDbKey key{pick & 1 ? "user" : "system", pick & 2 ? "u<&>\"'" : "", pick & 4 ? "pmp" : "file",
                        pick & 8 ? "SIG:CN=a,O=\"b\"" : ""};
  const char* field = pick & 4 ? "server" : "path";
  const ConfigDbEntry entry{"900150983CD24FB0D6963F7D28E17F72", "/var/lib/x/900150983CD24FB0D6963F7D28E17F72.dat",
                            "a<b>&c", "Mon Dec 14 02:30:10 2026", "title ]]> & <x>"};
  configdb_put_entry(doc, key, field, entry);
  ConfigDbEntry back;
  if (configdb_get_entry(doc, key, field, back) != 5 || !same(back, entry)) std::abort();
  const std::string written = configdb_serialize(doc);
  XMLDocument again("configdb");
  try {
    configdb_parse(written, again);
  } catch (const std::exception&) {
    std::abort();
  }
  ConfigDbEntry reread;
  if (configdb_get_entry(again, key, field, reread) != 5 || !same(reread, entry)) std::abort();
  return 0;
}
