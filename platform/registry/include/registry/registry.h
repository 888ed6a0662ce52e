#pragma once
// Typed values under key paths ("SOFTWARE\Vendor\Product\RunOnce"), kept in one file in the configuration
// folder and written atomically under a lock. Key paths and value names compare without regard to ASCII case.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

enum ValueType : uint32_t {
  REG_SZ = 1,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// data: the text (REG_SZ), the texts each followed by a NUL (REG_MULTI_SZ), 4 or 8 little-endian bytes
// (REG_DWORD, REG_QWORD), or the bytes (REG_BINARY).
struct Value {
  std::string name;
  uint32_t type = REG_SZ;
  std::string data;
  bool operator==(const Value&) const = default;
};

struct Key {
  std::string path;  // as first written
  std::vector<Value> values;
};

// Lower-cased key path -> key.
using KeyMap = std::map<std::string, Key>;

// The machine's file: systemEtcDir() + "registry".
std::string defaultPath();

// The file's text into keys. False with a reason (and `out` unspecified) for a malformed text.
bool parse(std::string_view text, KeyMap& out, std::string* error);
std::string serialize(const KeyMap& keys);

class Store {
public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Reads the file; a missing file is an empty store. Refused (false, with a reason) when the file is no
  // regular file, belongs to another user than this process's, is open to group or others, or is malformed.
  bool load(std::string* error);
  // Writes the whole store: temporary file, fsync, rename, fsync of the folder. Mode 0600.
  bool save(std::string* error) const;

  bool hasKey(const std::string& key) const;
  std::vector<Value> values(const std::string& key) const;
  const Value* find(const std::string& key, const std::string& name) const;
  // Creates the key when needed; replaces a value of the same name.
  void setValue(const std::string& key, Value value);
  bool deleteValue(const std::string& key, const std::string& name);
  // Deletes the key and every key below it.
  bool deleteKey(const std::string& key);

  // Load, edit and save under the file's lock; `edit` returns true when the store is to be saved.
  static bool update(const std::string& path, const std::function<bool(Store&)>& edit, std::string* error);

  const KeyMap& keys() const { return keys_; }

private:
  std::string path_;
  KeyMap keys_;
};

}  // namespace registry
