// The plug-in database reader: the INI parser, the database check and, for a text the check accepts, the
// block read; the same text as a plug-in description file. A text the check accepts must read into a block
// whose counts match its header, and the block must write back to a file that the check accepts again.
#include "bounds.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <provset/provset.h>

#include "db.h"
#include "ini.h"
#include "private_root.h"

namespace {

// A private folder for the files the reader takes, removed at exit.
struct Scratch {
  std::string dir;
  bool own = false;
  Scratch() {
    std::string path = fuzz_root::scratchBase() + "/fuzz_provset_XXXXXX";
    const char* d = ::mkdtemp(path.data());
    own = d != nullptr;
    dir = (own ? path : fuzz_root::scratchBase()) + "/";
  }
  ~Scratch() {
    // Whatever the writes left, temporary files under their unique names included.
    std::error_code ec;
    if (own) std::filesystem::remove_all(dir, ec);
  }
};

const std::string& scratch() {
  static Scratch s;
  return s.dir;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const provset::IniSection& s : provset::ini_parse(text))
    for (const auto& kv : s.keys) FUZZ_REQUIRE(kv.second.size() <= provset::kIniMaxLine);

  const std::string path = scratch() + "zpm.cfg";
  ::unlink((path + ".bak").c_str());
  put(path, data, size);
  if (ZP_Conf_ChkDB(path.c_str()) == ZP_OK) {
    provset::IniStore ini;
    provset::Db db;
    FUZZ_REQUIRE(provset::read_db(ini, path, db) == ZP_OK);
    FUZZ_REQUIRE(db.plugins.size() == db.h.plg_all);
    FUZZ_REQUIRE(db.algs.size() == db.h.alg_all);
    if (provset::write_db(ini, db) == ZP_OK) FUZZ_REQUIRE(ZP_Conf_ChkDB(path.c_str()) == ZP_OK);
  }

  const std::string desc = scratch() + "plugin.cfg";
  put(desc, data, size);
  provset::IniStore ini;
  ZPPluginRecord rec;
  provset::read_plugin(ini, desc, "plg", rec);
  if (auto keys = ini.keys(desc, "alg_map"))
    for (const std::string& k : *keys) {
      uint32_t v = 0;
      provset::ini_number(ini.lookup(desc, "alg_map", k, "ERROR_KEY"), v);
    }
  return 0;
}
