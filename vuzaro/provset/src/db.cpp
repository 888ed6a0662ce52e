/*
 * Converts the plug-in and algorithm database between its ini text and flat in-memory records.
 * Reading runs through read_header, read_plugin and read_alg: check_db uses them to prove that
 * header totals, plug-in totals and algorithm entries agree, while read_db fills a Db without
 * those later cross-checks. Writing runs the other way: flush_cfg calls write_db, which forms the
 * sections and counts in memory, backs up the old file and only then passes the keys to the
 * IniStore. Plug-ins and their algorithms are numbered from 1 in section names, as in plg1 and
 * plg1_alg2.
 */
#include "db.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <basecore/utf8file.h>
#include <provset/provset.h>

namespace provset {

namespace {

// The fixed part, 556 bytes, of the total size that recount stores in the header; the record
// arrays are added on top.
constexpr uint32_t kHeaderBytes = 8 * 4 + 516 + 4 + 4;

// Cuts text that does not fit and always ends it with a NUL, so size must be at least 1: with 0,
// size - 1 would wrap. Bytes after the NUL are left alone, which is why the readers zero the whole
// record first.
void copy_text(char* dst, std::size_t size, std::string_view src) {
  std::size_t n = std::min(size - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Tells a failed lookup from a real value by the marker text that the readers hand to lookup. A
// stored value that happens to spell one of the markers is therefore reported as an error too.
int32_t text_status(const std::string& v) {
  if (v == "ERROR_KEY") return ZP_ERR_INTERNAL;
  if (v == "ERROR_KEY0") return ZP_ERR_ERROR_NAME;
  return ZP_OK;
}

bool all_digits(std::string_view s) {
  // Empty text has to be refused here, otherwise a version such as "4." would pass with an empty
  // minor part.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Leaves out untouched on failure.
bool parse_u32_digits(std::string_view s, uint32_t& out) {
  if (!all_digits(s)) return false;
  uint64_t n = 0;
  for (char c : s) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps n below 2^32 before the next multiplication, so the 64-bit
    // value cannot overflow however long the text is. "4294967295" passes and "4294967296" is
    // refused at its last digit.
    if (n > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(n);
  return true;
}

// The length is bounded by the field size, so a field filled to its last byte without a NUL is
// still read within its limits.
std::string name_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Folds ASCII letters only, independent of the locale.
bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if ((*a >= 'A' && *a <= 'Z' ? *a + 32 : *a) != (*b >= 'A' && *b <= 'Z' ? *b + 32 : *b)) return false;
  // The loop stops at the first NUL in either string, so this holds only when both ended together:
  // "abc" against "ABCD" compares NUL with 'D' and gives false.
  return *a == *b;
}

}  // namespace

// Looks for words anywhere in the text, ignoring ASCII case, so "kernel, enable" and "ENABLE
// KERNEL" give the same bits. KERNEL wins over USER, and ENABLE over DISABLE. Both a level and a
// state are required; when only the state is missing, out already holds the level bit, so callers
// must go by the status. Plug-in flags are parsed here as well and later tested with the ZP_PLG
// masks, so both sets of masks have to agree on the bits.
int32_t parse_flags(std::string_view text, uint32_t& out) {
  std::string norm;
  for (char c : text) {
    // Line breaks vanish instead of becoming a space, so a word split across two lines is joined
    // again before the search.
    if (c == '\r' || c == '\n') continue;
    if (c == ' ' || c == '\t') {
      if (norm.empty() || norm.back() != ' ') norm += ' ';
      continue;
    }
    norm += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  out = 0;
  if (norm.find("KERNEL") != std::string::npos)
    out |= ZP_ALG_KERNEL;
  else if (norm.find("USER") != std::string::npos)
    out |= ZP_ALG_USER;
  else
    return ZP_ERR_BAD_PARAMETERS;
  if (norm.find("ENABLE") != std::string::npos)
    out |= ZP_ALG_ENABLED;
  else if (norm.find("DISABLE") == std::string::npos)
    return ZP_ERR_BAD_PARAMETERS;
  return ZP_OK;
}

// Produces text that parse_flags reads back, such as "kernel, enable". The kernel bit is tested
// first, so flags with both level bits are written as kernel. Without a level bit, out stays as it
// was.
int32_t format_flags(uint32_t flags, std::string& out) {
  const char* level = (flags & ZP_ALG_KERNEL) ? "kernel" : (flags & ZP_ALG_USER) ? "user" : nullptr;
  if (!level) return ZP_ERR_BAD_FLAGS;
  out = std::string(level) + ", " + ((flags & ZP_ALG_ENABLED) ? "enable" : "disable");
  return ZP_OK;
}

int32_t read_header(IniStore& ini, const std::string& path, DbHeader& h) {
  // The order fixes the meaning of each index in v below: all, enable, kernel, user, first for
  // plug-ins and then for algorithms. write_db lists the same keys in the same order.
  static const char* const keys[] = {"plg_all", "plg_enable", "plg_kernel", "plg_user",
                                     "alg_all", "alg_enable", "alg_kernel", "alg_user"};
  uint32_t v[8] = {};
  for (int i = 0; i < 8; ++i) {
    int32_t st = ini_number(ini.lookup(path, "vuzaro_plugins", keys[i], "ERROR_KEY"), v[i]);
    if (st != ZP_OK) {
      ZP_Log(0, "ZP_Conf_GetDB_Header: can't get %d element from DB file %s.", i, path.c_str());
      return st;
    }
  }
  // The sums are taken in 64 bits because 32-bit ones could wrap: kernel 4294967295 plus user 1
  // would become 0 and match a total of 0. The enabled counts are not tested here; check_db
  // compares them with the plug-ins.
  if (uint64_t{v[0]} != uint64_t{v[2]} + v[3] || uint64_t{v[4]} != uint64_t{v[6]} + v[7]) {
    ZP_Log(0,
           "ZP_Conf_GetDB_Header: inconsistence header plg_all=%d plg_user=%d plg_kernel=%d alg_all=%d "
           "alg_user=%d alg_kernel=%d",
           v[0], v[3], v[2], v[4], v[7], v[6]);
    return ZP_ERR_FAILURE;
  }
  // The header is filled only after all eight values are read and the totals agree, so a failure
  // leaves h unchanged.
  h.plg_all = v[0], h.plg_enable = v[1], h.plg_kernel = v[2], h.plg_user = v[3];
  h.alg_all = v[4], h.alg_enable = v[5], h.alg_kernel = v[6], h.alg_user = v[7];
  h.path = path;
  ZP_Log(4, "ZP_Conf_GetDB_Header: OK");
  return ZP_OK;
}

int32_t read_plugin(IniStore& ini, const std::string& path, const std::string& section, ZPPluginRecord& rec) {
  // Zeroing first gives callers a terminated, possibly empty, name to log even when the first
  // lookup fails.
  std::memset(&rec, 0, sizeof rec);
  auto get = [&](const char* key, std::string& out) {
    out = ini.lookup(path, section, key, "ERROR_KEY");
    int32_t st = text_status(out);
    if (st != ZP_OK) ZP_Log(0, "ZP_Conf_GetDB_Plg_Description: can't get \"%s\". Status=%d", key, st);
    return st;
  };
  std::string v;
  int32_t st;
  if ((st = get("Name", v)) != ZP_OK) return st;
  copy_text(rec.Header.Name, sizeof rec.Header.Name, v);
  if ((st = get("CompanyName", v)) != ZP_OK) return st;
  copy_text(rec.Header.Company, sizeof rec.Header.Company, v);
  if ((st = get("Version", v)) != ZP_OK) return st;
  {
    // Splits at the first dot, and both halves must be plain digits: "4.12" gives 4 and 12, while
    // "1.2.3" fails because "2.3" is not a number.
    std::size_t dot = v.find('.');
    if (dot == std::string::npos || !parse_u32_digits(std::string_view(v).substr(0, dot), rec.Header.VersionMajor) ||
        !parse_u32_digits(std::string_view(v).substr(dot + 1), rec.Header.VersionMinor)) {
      ZP_Log(0, "ZP_Conf_GetDB_Plg_Description: can't transform Version. Status=%d", ZP_ERR_FAILURE);
      return ZP_ERR_FAILURE;
    }
  }
  if ((st = get("Date", v)) != ZP_OK) return st;
  // The length is tested first, which makes the fixed positions below valid to index.
  if (v.size() != 10 || v[2] != '.' || v[5] != '.' || !all_digits(v.substr(0, 2)) || !all_digits(v.substr(3, 2)) ||
      !all_digits(v.substr(6, 4))) {
    ZP_Log(0, "ZP_Conf_GetDB_Plg_Description: can't transform Date. Status=%d", ZP_ERR_FAILURE);
    return ZP_ERR_FAILURE;
  }
  // Reorders day.month.year into year, month, day: "31.12.2024" is stored as "20241231". These
  // copies fill eight characters and add no NUL; form_plugin reads them back by position.
  std::memcpy(rec.Header.Date, v.data() + 6, 4);
  std::memcpy(rec.Header.Date + 4, v.data() + 3, 2);
  std::memcpy(rec.Header.Date + 6, v.data(), 2);
  for (auto [key, field] : {std::pair<const char*, uint32_t*>{"Algs", &rec.Header.AlgCount},
                            std::pair<const char*, uint32_t*>{"ActiveAlgs", &rec.ActiveAlgs}}) {
    if ((st = get(key, v)) != ZP_OK) return st;
    if ((st = ini_number(v, *field)) != ZP_OK) {
      ZP_Log(0, "ZP_Conf_GetDB_Plg_Description: can't get \"%s\". Status=%d", key, st);
      return st;
    }
  }
  if ((st = get("Flags", v)) != ZP_OK) return st;
  if ((st = parse_flags(v, rec.Header.Flags)) != ZP_OK) {
    ZP_Log(0, "ZP_Conf_GetDB_Plg_Description: can't parse Flags (%s). Status=%d", v.c_str(), st);
    return st;
  }
  if ((st = get("Service", v)) != ZP_OK) return st;
  copy_text(rec.Service, sizeof rec.Service, v);
  if ((st = get("Path", v)) != ZP_OK) return st;
  copy_text(rec.Path, sizeof rec.Path, v);
  // Device and Module have no key in the database, so each record read from it starts with these
  // fixed values.
  rec.Device = ~uint64_t{0};
  rec.Module = 0;
  ZP_Log(3, "ZP_Conf_GetDB_Plg_Description: OK");
  return ZP_OK;
}

int32_t read_alg(IniStore& ini, const std::string& path, const std::string& section, ZPAlgEntry& entry) {
  std::memset(&entry, 0, sizeof entry);
  int32_t st;
  for (auto [key, field] : {std::pair<const char*, uint32_t*>{"Id", &entry.Alg.Id},
                            std::pair<const char*, uint32_t*>{"Type", &entry.Alg.Type},
                            std::pair<const char*, uint32_t*>{"Mode", &entry.Alg.Mode}}) {
    st = ini_number(ini.lookup(path, section, key, "ERROR_KEY"), *field);
    // This one status does not fail the entry; the number becomes 0 instead. On the writing side,
    // form_plugin leaves out Id, Type and Mode when they are 0.
    if (st == ZP_ERR_ERROR_NAME) {
      *field = 0;
      continue;
    }
    if (st != ZP_OK) {
      ZP_Log(0, "ZP_Conf_GetDB_Alg_Description: can't get key %s. Status=%d", key, st);
      return st;
    }
  }
  std::string v = ini.lookup(path, section, "Name", "ERROR_KEY");
  if ((st = text_status(v)) != ZP_OK) {
    ZP_Log(0, "ZP_Conf_GetDB_Alg_Description: can't get key %s. Status=%d", "Name", st);
    return st;
  }
  copy_text(entry.Alg.Name, sizeof entry.Alg.Name, v);
  v = ini.lookup(path, section, "Flags", "ERROR_KEY");
  if ((st = text_status(v)) != ZP_OK) {
    ZP_Log(0, "ZP_Conf_GetDB_Alg_Description: can't get key %s. Status=%d", "Flags", st);
    return st;
  }
  if ((st = parse_flags(v, entry.Alg.Flags)) != ZP_OK) {
    ZP_Log(0, "ZP_Conf_GetDB_Alg_Description: can't parse Flags (%s). Status=%d", v.c_str(), st);
    return st;
  }
  return ZP_OK;
}

// Works in two passes, plug-ins first and algorithms second, so that wrong totals or duplicate
// names are found before the algorithm sections are read. It changes neither the file nor any Db.
int32_t check_db(IniStore& ini, const char* cpath) {
  if (!cpath) {
    ZP_Log(0, "ZP_Conf_ChkDB: bad input params.");
    return ZP_ERR_BAD_PARAMETERS;
  }
  const std::string path = cpath;
  DbHeader h;
  int32_t st = read_header(ini, path, h);
  if (st != ZP_OK) {
    ZP_Log(0, "ZP_Conf_ChkDB: can't get header. Status=%d", st);
    return st;
  }
  std::vector<ZPPluginRecord> plugins;
  // plg_all comes from the file, so the early allocation is capped; with more than 4096 plug-ins
  // the vector simply grows.
  plugins.reserve(std::min<uint32_t>(h.plg_all, 4096));
  // 64-bit totals keep sums of 32-bit values from wrapping into a false match with the header.
  uint64_t kernel = 0, user = 0, enabled = 0, algs = 0, active = 0;
  for (uint32_t i = 1; i <= h.plg_all; ++i) {
    ZPPluginRecord rec;
    st = read_plugin(ini, path, "plg" + std::to_string(i), rec);
    if (st != ZP_OK) {
      ZP_Log(0, "ZP_Conf_ChkDB: can't get plg %s description. Status=%d", rec.Header.Name, st);
      return st;
    }
    plugins.push_back(rec);
    if (rec.Header.Flags & ZP_PLG_KERNEL)
      ++kernel;
    else
      ++user;
    if (rec.Header.Flags & ZP_PLG_ENABLE) ++enabled;
    algs += rec.Header.AlgCount;
    active += rec.ActiveAlgs;
  }
  // Two plug-ins with 3 and 2 algorithms need alg_all 5 and a kernel and user split that also adds
  // up to 5. ActiveAlgs is summed over disabled plug-ins as well, and form_plugin counts it the
  // same way.
  if (algs != h.alg_all || algs != uint64_t{h.alg_kernel} + h.alg_user || active != h.alg_enable ||
      kernel != h.plg_kernel || user != h.plg_user || enabled != h.plg_enable) {
    ZP_Log(0, "ZP_Conf_ChkDB: inconsistence plugin description.");
    return ZP_ERR_FAILURE;
  }
  // Each pair is compared once, ignoring ASCII case, so "Abc" and "ABC" count as twins.
  for (std::size_t a = 0; a < plugins.size(); ++a)
    for (std::size_t b = a + 1; b < plugins.size(); ++b)
      if (equal_nocase(plugins[a].Header.Name, plugins[b].Header.Name)) {
        ZP_Log(0, "ZP_Conf_ChkDB: exist plugin twins: %s and %s.", plugins[a].Header.Name, plugins[b].Header.Name);
        return ZP_ERR_FAILURE;
      }
  for (uint32_t i = 1; i <= h.plg_all; ++i) {
    // Sections are numbered from 1 but the vector starts at 0.
    const ZPPluginRecord& rec = plugins[i - 1];
    uint32_t count = 0, on = 0;
    for (uint32_t j = 1; j <= rec.Header.AlgCount; ++j) {
      ZPAlgEntry e;
      st = read_alg(ini, path, "plg" + std::to_string(i) + "_alg" + std::to_string(j), e);
      if (st != ZP_OK) {
        ZP_Log(0, "ZP_Conf_ChkDB: can't get alg %d description from plugin %d. Status=%d", j, i, st);
        return st;
      }
      // A kernel plug-in may hold kernel algorithms only, while a user plug-in may hold either
      // level. recount leans on this when it counts algorithms of kernel plug-ins without looking
      // at them.
      if ((rec.Header.Flags & ZP_PLG_KERNEL) && !(e.Alg.Flags & ZP_ALG_KERNEL)) {
        ZP_Log(0, "ZP_Conf_ChkDB: inconsistence level plugin %s (kernel) & alg %s (not kernel).", rec.Header.Name,
               e.Alg.Name);
        return ZP_ERR_FAILURE;
      }
      ++count;
      if (e.Alg.Flags & ZP_ALG_ENABLED) ++on;
    }
    if (count != rec.Header.AlgCount || on != rec.ActiveAlgs) {
      ZP_Log(0, "ZP_Conf_ChkDB: plugin %s has %d algs (must be %d) and %d enabled algs (must be %d)", rec.Header.Name,
             rec.Header.AlgCount, count, rec.ActiveAlgs, on);
      return ZP_ERR_FAILURE;
    }
  }
  ZP_Log(3, "ZP_Conf_ChkDB: OK");
  return ZP_OK;
}

// Rebuilds the header totals from the records, and must run after plugins or algs change for the
// header to match them. Each call also raises generation by one, even when nothing changed.
void recount(Db& db) {
  DbHeader& h = db.h;
  h.plg_enable = h.plg_kernel = h.plg_user = h.alg_all = h.alg_enable = h.alg_kernel = h.alg_user = 0;
  for (const ZPPluginRecord& p : db.plugins) {
    h.alg_all += p.Header.AlgCount;
    if (p.Header.Flags & ZP_PLG_KERNEL) {
      ++h.plg_kernel;
      // All algorithms of a kernel plug-in are taken as kernel, by the rule check_db enforces;
      // only user plug-ins need their entries examined.
      h.alg_kernel += p.Header.AlgCount;
    } else {
      ++h.plg_user;
      // The second condition keeps the index inside db.algs when a plug-in claims more entries
      // than are stored.
      for (uint32_t j = 0; j < p.Header.AlgCount && p.FirstAlg + j < db.algs.size(); ++j) {
        uint32_t f = db.algs[p.FirstAlg + j].Alg.Flags;
        if (f & ZP_ALG_USER) ++h.alg_user;
        if (f & ZP_ALG_KERNEL) ++h.alg_kernel;
      }
    }
    if (p.Header.Flags & ZP_PLG_ENABLE) {
      ++h.plg_enable;
      // Here the active algorithms of disabled plug-ins are left out, unlike in check_db and
      // form_plugin, which sum them all. The header in memory can thus show a smaller alg_enable
      // than the file.
      h.alg_enable += p.ActiveAlgs;
    }
  }
  h.plg_all = static_cast<uint32_t>(db.plugins.size());
  ++h.generation;
  uint64_t size = kHeaderBytes + uint64_t{sizeof(ZPPluginRecord)} * db.plugins.size() +
                  uint64_t{sizeof(ZPAlgEntry)} * db.algs.size();
  // Rounds up to a multiple of 8: with no records, 556 + 7 is 563, and clearing the low three bits
  // gives 560.
  h.size = static_cast<uint32_t>((size + 7) & ~uint64_t{7});
}

// Replaces the contents of db completely. On failure db is left partly filled and not recounted,
// so it must not be used unless the status is ZP_OK.
int32_t read_db(IniStore& ini, const std::string& path, Db& db) {
  db = Db{};
  int32_t st = read_header(ini, path, db.h);
  if (st != ZP_OK) return st;
  for (uint32_t i = 1; i <= db.h.plg_all; ++i) {
    ZPPluginRecord rec;
    st = read_plugin(ini, path, "plg" + std::to_string(i), rec);
    if (st != ZP_OK) {
      ZP_Log(0, "ZP_Conf_ReadDB_ToSharedMemory: can't get plg %d description. Status=%d", i, st);
      return st;
    }
    // Algorithms of all plug-ins share one flat array, and FirstAlg is where this plug-in's run
    // begins. If the first plug-in has 3 algorithms, its run starts at 0 and that of the second at
    // 3. It has to be taken before the entries are pushed.
    rec.FirstAlg = static_cast<uint32_t>(db.algs.size());
    for (uint32_t j = 1; j <= rec.Header.AlgCount; ++j) {
      ZPAlgEntry e;
      st = read_alg(ini, path, "plg" + std::to_string(i) + "_alg" + std::to_string(j), e);
      if (st != ZP_OK) {
        ZP_Log(0, "ZP_Conf_ReadDB_ToSharedMemory: can't get alg %d description from plugin %d. Status=%d", j, i, st);
        return st;
      }
      db.algs.push_back(e);
    }
    db.plugins.push_back(rec);
  }
  // Replaces the totals read from the file with ones computed from the records.
  recount(db);
  ZP_Log(3, "ZP_Conf_ReadDB_ToSharedMemory: OK");
  return ZP_OK;
}

namespace {

// Copies the database to its backup crash-safe; the backup is only ever a whole copy.
int32_t prepare_db(const std::string& path) {
  ZP_Log(3, "ZP_Conf_PrepareDB");
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0) {
    // The rename of the write creates it: an empty file left by a crash here would fail the next check.
    ZP_Log(1, "ZP_Conf_PrepareDB: can't find DB file %s, trying to recreate it", path.c_str());
    if (errno != ENOENT) {
      ZP_Log(0, "ZP_Conf_PrepareDB: can't create new DB file %s.", path.c_str());
      return ZP_ERR_NOT_FOUND;
    }
    return ZP_OK;
  }
  const std::string bak = path + ".bak";
  // The old backup goes first, and its absence is no error. Until the new copy is saved, the
  // database file itself is the only copy, and it is just read here.
  if (::unlink(bak.c_str()) != 0 && errno != ENOENT) {
    ::close(src);
    ZP_Log(0, "ZP_Conf_PrepareDB: can't remove backup file %s.", bak.c_str());
    return ZP_ERR_INTERNAL;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // The loop ends with n at 0 for end of file or negative for a read error, and the save below
  // runs only for 0, so a partly read file never becomes the backup. An interrupted read is
  // retried.
  while ((n = ::read(src, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(src);
  // Written through the same crash-safe path as the database itself.
  const bool ok = n == 0 && UTF8File::safe_save(bak.c_str(), text.data(), text.size(), 0600);
  if (!ok) {
    ZP_Log(0, "ZP_Conf_PrepareDB: can't copy DB file %s to backup file %s.", path.c_str(), bak.c_str());
    return ZP_ERR_INTERNAL;
  }
  ZP_Log(3, "ZP_Conf_PrepareDB: OK. (%s)", path.c_str());
  return ZP_OK;
}

// Compares only with the last section, so keys of one section must be added in a row; returning to
// an earlier name would open a second section with that name.
void add(std::vector<IniSection>& out, const std::string& sec, const char* key, std::string value) {
  if (out.empty() || out.back().name != sec) out.push_back(IniSection{sec, false, {}});
  out.back().keys.emplace_back(key, std::move(value));
}

// The sections of one plug-in, numbered `number`; a status when any key cannot be formed.
int32_t form_plugin(const Db& db, const ZPPluginRecord& p, uint32_t number, std::vector<IniSection>& out,
                    uint32_t (&counts)[8]) {
  std::string flags;
  int32_t st = format_flags(p.Header.Flags, flags);
  if (st != ZP_OK) {
    ZP_Log(0, "ZP_Conf_WriteDB: can't write plugin %s description. Status=%d",
           name_of(p.Header.Name, sizeof p.Header.Name).c_str(), st);
    return st;
  }
  const std::string sec = "plg" + std::to_string(number);
  char buf[64];
  add(out, sec, "Name", name_of(p.Header.Name, sizeof p.Header.Name));
  add(out, sec, "CompanyName", name_of(p.Header.Company, sizeof p.Header.Company));
  // Two 32-bit numbers of up to 10 digits, the dot and the NUL take at most 22 bytes, well within
  // buf.
  std::snprintf(buf, sizeof buf, "%u.%u", p.Header.VersionMajor, p.Header.VersionMinor);
  add(out, sec, "Version", buf);
  // Undoes the reordering in read_plugin: "20241231" becomes "31.12.2024".
  const char* d = p.Header.Date;
  std::snprintf(buf, sizeof buf, "%c%c.%c%c.%c%c%c%c", d[6], d[7], d[4], d[5], d[0], d[1], d[2], d[3]);
  add(out, sec, "Date", buf);
  add(out, sec, "Algs", std::to_string(p.Header.AlgCount));
  add(out, sec, "ActiveAlgs", std::to_string(p.ActiveAlgs));
  add(out, sec, "Flags", flags);
  add(out, sec, "Service", name_of(p.Service, sizeof p.Service));
  add(out, sec, "Path", name_of(p.Path, sizeof p.Path));
  ZP_Log(4, "ZP_Conf_WriteDB_Plg_Description: OK [%s]", name_of(p.Header.Name, sizeof p.Header.Name).c_str());
  uint32_t kernel_algs = 0;
  for (uint32_t j = 0; j < p.Header.AlgCount; ++j) {
    // A run that reaches past db.algs fails the whole write instead of producing fewer entries
    // than Algs announces. The sum is widened so that it cannot wrap back into range.
    if (uint64_t{p.FirstAlg} + j >= db.algs.size()) return ZP_ERR_INTERNAL;
    const ZPAlgRecord& a = db.algs[p.FirstAlg + j].Alg;
    const std::string name = name_of(a.Name, sizeof a.Name);
    st = format_flags(a.Flags, flags);
    if (st != ZP_OK) {
      ZP_Log(0, "ZP_Conf_WriteDB_Alg_Description: can't expand Flags (%s)", name.c_str());
      ZP_Log(0, "ZP_Conf_WriteDB: can't write alg %s description (from plugin %s). Status=%d", name.c_str(),
             name_of(p.Header.Name, sizeof p.Header.Name).c_str(), st);
      return st;
    }
    const std::string asec = sec + "_alg" + std::to_string(j + 1);
    // Opens the section before its first key; the add calls below then find it as the last one and
    // append to it.
    out.push_back(IniSection{asec, false, {}});
    if (a.Id) add(out, asec, "Id", std::to_string(a.Id));
    if (a.Type) add(out, asec, "Type", std::to_string(a.Type));
    if (a.Mode) add(out, asec, "Mode", std::to_string(a.Mode));
    add(out, asec, "Name", name);
    add(out, asec, "Flags", flags);
    if (a.Flags & ZP_ALG_KERNEL) ++kernel_algs;
  }
  // The slots follow the key order in write_db. They are raised only once the whole plug-in has
  // been formed.
  counts[0] += 1;
  if (p.Header.Flags & ZP_PLG_ENABLE) counts[1] += 1;
  if (p.Header.Flags & ZP_PLG_KERNEL)
    counts[2] += 1;
  else
    counts[3] += 1;
  counts[4] += p.Header.AlgCount;
  counts[5] += p.ActiveAlgs;
  counts[6] += kernel_algs;
  // Taking user algorithms as the remainder makes kernel plus user equal the total, which
  // read_header demands when the file is read again.
  counts[7] += p.Header.AlgCount - kernel_algs;
  return ZP_OK;
}

}  // namespace

// The header counts come from the plug-ins being written, not from db.h, of which only the path is
// used.
int32_t write_db(IniStore& ini, const Db& db) {
  ZP_Log(3, "ZP_Conf_WriteDB");
  if (db.h.path.empty()) {
    ZP_Log(0, "ZP_Conf_WriteDB: bad input params.");
    return ZP_ERR_BAD_PARAMETERS;
  }
  // Every plug-in is formed before the file is touched: one that cannot be leaves the previous file in place.
  std::vector<IniSection> body;
  uint32_t counts[8] = {};
  uint32_t number = 0;
  for (const ZPPluginRecord& p : db.plugins) {
    // Numbers follow the position in db.plugins without gaps, as the readers expect, so removing a
    // plug-in renumbers those after it.
    int32_t st = form_plugin(db, p, number + 1, body, counts);
    if (st != ZP_OK) return st;
    ++number;
  }
  // The backup must be complete before the database is replaced; if it fails, nothing is written.
  int32_t st = prepare_db(db.h.path);
  if (st != ZP_OK) {
    ZP_Log(0, "ZP_Conf_WriteDB: can't prepare DB files. Status=%d", st);
    return st;
  }
  // Drops keys left pending in the store, which would otherwise end up in this file too.
  ini.pending_clear();
  ZP_Log(4, "ZP_Conf_WriteDB_Header");
  static const char* const keys[] = {"plg_all", "plg_enable", "plg_kernel", "plg_user",
                                     "alg_all", "alg_enable", "alg_kernel", "alg_user"};
  for (int i = 0; i < 8; ++i) ini.pending_add("vuzaro_plugins", keys[i], std::to_string(counts[i]));
  ZP_Log(4, "ZP_Conf_WriteDB_Header: OK");
  for (const IniSection& s : body)
    for (const auto& kv : s.keys) ini.pending_add(s.name, kv.first, kv.second);
  st = ini.write(db.h.path);
  if (st != ZP_OK) {
    ZP_Log(0, "ZP_Conf_WriteDB: WriteConf. Status=%d", st);
    // Callers get this one status for whatever made the write fail; the original status appears
    // only in the log.
    return ZP_ERR_BAD_PARAMETERS;
  }
  ZP_Log(3, "ZP_Conf_WriteDB: OK");
  return ZP_OK;
}

// Adds a readable log line to write_db and returns its status unchanged.
int32_t flush_cfg(IniStore& ini, const Db& db) {
  int32_t st = write_db(ini, db);
  if (st == ZP_OK) {
    ZP_Log(3, "ZP_Conf_FlushCfg: OK");
  } else {
    char buf[32];
    ZP_Log(0, "ZP_Conf_FlushCfg: can't write cfg to DB file, error: %s (%u)", ZP_Conf_StatusToStr(st, buf, sizeof buf),
           static_cast<unsigned>(st));
  }
  return st;
}

}  // namespace provset
