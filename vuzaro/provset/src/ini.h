// The small INI-style reader and writer of the plug-in database files: a cache of parsed files (at most 16, by
// exact path text) and a pending list that a writer fills and then writes out as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provset {

// Longest line piece and value the reader keeps; a longer line continues as a further line.
inline constexpr std::size_t kIniMaxLine = 1023;
inline constexpr std::size_t kIniMaxFiles = 16;

struct IniSection {
  std::string name;
  bool implicit = false;  // keys before the first section: no lookup finds them
  std::vector<std::pair<std::string, std::string>> keys;
};

// Parses a file's text. Sections named again continue the earlier one; a key repeated within a section takes the
// later value.
std::vector<IniSection> ini_parse(std::string_view text);

class IniStore {
public:
  // (section, key, default): the value; the default when the section is absent; the default with "0" appended
  // when the key is absent; empty when the file cannot be read.
  std::string lookup(const std::string& path, std::string_view section, std::string_view key, std::string_view def);
  // The section's key names, in order; nullopt when the file cannot be read or the section is absent. At most
  // `budget` bytes of names with their terminators, less 256, as the list buffer of the map reader allows.
  std::optional<std::vector<std::string>> keys(const std::string& path, std::string_view section,
                                               std::size_t budget = 4096);
  // Parses a cached file again; nothing when it is not cached.
  void reread(const std::string& path);
  bool cached(const std::string& path) const;
  void clear_cache() { files_.clear(); }
  // How many times a file was read and parsed into the cache.
  std::size_t parses() const { return parses_; }

  // Pending list: adding a key that exists replaces its value.
  void pending_clear() { pending_.clear(); }
  void pending_add(std::string_view section, std::string_view key, std::string_view value);
  const std::vector<IniSection>& pending() const { return pending_; }
  // Writes the pending list to `path` crash-safe (mode 0600): temporary file beside it, fsync, rename, fsync of
  // the folder. 1, 3 (no path, cannot open or move) or 19 (a write failed). A written file leaves the cache, so
  // the next lookup reads what was written.
  int32_t write(const std::string& path);

private:
  struct File {
    std::string path;
    std::vector<IniSection> sections;
  };
  const File* load(const std::string& path);
  void forget(const std::string& path);
  static const IniSection* find(const File& f, std::string_view section);

  std::vector<File> files_;
  std::vector<IniSection> pending_;
  std::size_t parses_ = 0;
};

// The writer's text form of a list of sections.
std::string ini_format(const std::vector<IniSection>& sections);

// "ERROR_KEY" -> 3, "ERROR_KEY0" -> 53, else a number of base 0 form as u32 (empty is 0; 19 when characters are
// left over or it does not fit).
int32_t ini_number(std::string_view value, uint32_t& out);

}  // namespace provset
