// INI reader. A file that reads must give the same sections and values through a copy of the reader, and
// taking values from the copy must leave the original as it was.
#include "bounds.h"

#include <basekit/inifile.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dump(const IniFile& ini) {
  std::string out;
  for (const IniFile::Section& s : ini.sections_by_prefix("")) {
    out += "[" + s.name + "]";
    for (const IniFile::Param& p : s.group_by_prefix("")) out += p.name + "=" + p.value + ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    IniFile ini(in);
    const std::string before = dump(ini);
    IniFile copy(ini);
    FUZZ_REQUIRE(dump(copy) == before);
    for (IniFile::Section& s : copy.sections_by_prefix("")) {
      std::vector<std::string> names;  // taking a value ends its Param, so the names are copied first
      for (const IniFile::Param& p : s.unused_params()) names.push_back(p.name);
      for (const std::string& name : names) s.take_all(name);
    }
    FUZZ_REQUIRE(dump(ini) == before);
    IniFile moved(std::move(copy));
    dump(moved);
  } catch (const CIniFileFormatError&) {
  } catch (const CIniFileGroupNotFound&) {
  } catch (const CIniFileVarNameNotFound&) {}
  return 0;
}
