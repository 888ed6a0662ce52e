// The in-memory plug-in database and its file "zpm.cfg".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zp/zp_record.h>

#include "ini.h"

namespace provset {

struct DbHeader {
  uint32_t plg_all = 0, plg_enable = 0, plg_kernel = 0, plg_user = 0;
  uint32_t alg_all = 0, alg_enable = 0, alg_kernel = 0, alg_user = 0;
  std::string path;
  uint32_t generation = 0;
  uint32_t size = 0;
};

// The block: header, one record per plug-in, the plug-ins' algorithm entries one after another.
struct Db {
  DbHeader h;
  std::vector<ZPPluginRecord> plugins;
  std::vector<ZPAlgEntry> algs;
};

// The flags rule: 1 with the bits, 10 for a text that names no level or no state.
int32_t parse_flags(std::string_view text, uint32_t& out);
// "kernel, enable" and the like; 34 for a word with neither level bit.
int32_t format_flags(uint32_t flags, std::string& out);

int32_t read_header(IniStore& ini, const std::string& path, DbHeader& h);
// Section "plg%u" of the database, or the given section of a description file.
int32_t read_plugin(IniStore& ini, const std::string& path, const std::string& section, ZPPluginRecord& rec);
int32_t read_alg(IniStore& ini, const std::string& path, const std::string& section, ZPAlgEntry& entry);

int32_t check_db(IniStore& ini, const char* path);
int32_t read_db(IniStore& ini, const std::string& path, Db& db);
void recount(Db& db);
// Rewrites the file from the block with a fresh ".bak" copy of the previous one.
int32_t write_db(IniStore& ini, const Db& db);
int32_t flush_cfg(IniStore& ini, const Db& db);

}  // namespace provset
