/*
 * Turns INI text into ordered sections and back, with a cache of parsed files between disk and
 * lookups. Reads go through load(), which parses a file on first use and hands the result to
 * lookup() and keys(); later changes on disk stay unseen until reread(), clear_cache() or a
 * write() that put its file in place drops the entry. Writing takes a separate path: pending_add()
 * collects sections in memory, and write() replaces the whole file with that list, so keys not
 * added to it are gone afterwards. ini_number() turns the marker texts a lookup can return into
 * error codes.
 */
#include "ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <basecore/utf8file.h>
#include <dirmap/dirmap.h>
#include <provset/provset.h>

namespace provset {

namespace {

// Skipping implicit sections keeps a header "[]", whose name is empty, apart from keys that stand
// before the first header. The pointer holds only until the vector next grows.
IniSection* section_of(std::vector<IniSection>& sections, std::string_view name) {
  for (IniSection& s : sections)
    if (!s.implicit && s.name == name) return &s;
  return nullptr;
}

void set_key(IniSection& s, std::string_view key, std::string_view value) {
  for (auto& kv : s.keys)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  s.keys.emplace_back(std::string(key), std::string(value));
}

// `current` carries the open section from one call to the next and stays null until a header or a
// key is met. For "  mode=  fast ;old" the key is "mode" and the value "fast ": blanks before the
// value are skipped, the text from ';' on is cut, and the blank before the ';' stays.
void parse_line(std::string_view line, std::vector<IniSection>& out, IniSection*& current) {
  if (line.empty() || line[0] == '\n' || line[0] == '\r') return;
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\0')) ++i;
  line.remove_prefix(i);
  if (line.empty()) return;
  if (line[0] == '[') {
    std::size_t end = line.find_first_of("]\r\n", 1);
    std::string_view name = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    current = section_of(out, name);
    if (!current) {
      // Appending can move the sections in memory, so `current` is taken from the back only
      // afterwards.
      out.push_back(IniSection{std::string(name), false, {}});
      current = &out.back();
    }
    return;
  }
  std::size_t end = line.find_first_of(" =\r\n");
  std::string_view key = line.substr(0, end);
  // A key with nothing after it keeps an empty value, which ini_number() reads as 0.
  std::string_view rest;
  if (end != std::string_view::npos && line[end] != '\r' && line[end] != '\n') rest = line.substr(end + 1);
  std::size_t v = 0;
  while (v < rest.size() && (rest[v] == ' ' || rest[v] == '\t')) ++v;
  rest.remove_prefix(v);
  std::string_view value = rest.substr(0, rest.find_first_of("\r\n;"));
  if (!current) {
    out.push_back(IniSection{std::string(), true, {}});
    current = &out.back();
  }
  set_key(*current, key, value);
}

}  // namespace

std::vector<IniSection> ini_parse(std::string_view text) {
  std::vector<IniSection> out;
  out.reserve(8);
  IniSection* current = nullptr;
  while (!text.empty()) {
    // A piece ends after its line feed or at the longest line the reader keeps.
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    // The cut does not join pieces again: a line of 1500 bytes gives pieces of 1023 and 477 bytes,
    // and the second is parsed as a line with its own key.
    if (len > kIniMaxLine) len = kIniMaxLine;
    std::string_view piece = text.substr(0, len);
    text.remove_prefix(len);
    // The section being filled may move when a new one is appended: keep its index.
    std::ptrdiff_t idx = current ? current - out.data() : -1;
    if (idx >= 0) current = &out[static_cast<std::size_t>(idx)];
    parse_line(piece, out, current);
  }
  return out;
}

// Nothing is escaped, so callers must keep ';' and line breaks out of values; ini_parse() would
// end the value there.
std::string ini_format(const std::vector<IniSection>& sections) {
  std::string text;
  for (const IniSection& s : sections) {
    text += "[" + s.name + "]\n";
    for (const auto& kv : s.keys) text += kv.first + "=" + kv.second + "\n";
  }
  return text;
}

// The prefix picks the base: "0x1F" is 31, "010" is 8, and "08" fails because 8 is no octal digit.
// Signs and blanks fail too, and `out` is 0 on each failure.
int32_t ini_number(std::string_view value, uint32_t& out) {
  out = 0;
  if (value == "ERROR_KEY") return ZP_ERR_INTERNAL;
  if (value == "ERROR_KEY0") return ZP_ERR_ERROR_NAME;
  if (value.empty()) return ZP_OK;
  unsigned base = 10;
  std::size_t i = 0;
  if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    base = 16;
    i = 2;
    if (value.size() == 2) return ZP_ERR_FAILURE;
  } else if (value[0] == '0') {
    base = 8;
  }
  uint64_t n = 0;
  for (; i < value.size(); ++i) {
    char c = value[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return ZP_ERR_FAILURE;
    if (d >= base) return ZP_ERR_FAILURE;
    n = n * base + d;
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (n > UINT32_MAX) return ZP_ERR_FAILURE;
  }
  out = static_cast<uint32_t>(n);
  return ZP_OK;
}

// The returned pointer refers into files_, so it is good only until the next load or removal.
// Cached paths are found before the limit is tested and stay readable when the cache is full.
const IniStore::File* IniStore::load(const std::string& path) {
  for (const File& f : files_)
    if (f.path == path) return &f;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
  // rejects; O_NOFOLLOW refuses a path whose last part is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (files_.size() >= kIniMaxFiles) {
    ::close(fd);
    ZP_Log(0, "ReadConf: Too many configurations");
    return nullptr;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ZP_Log(0, "ReadConf: Can't read from file %s, error %d", path.c_str(), errno);
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  files_.push_back(File{path, ini_parse(text)});
  ++parses_;
  return &files_.back();
}

void IniStore::forget(const std::string& path) {
  std::erase_if(files_, [&](const File& f) { return f.path == path; });
}

const IniSection* IniStore::find(const File& f, std::string_view section) {
  for (const IniSection& s : f.sections)
    if (!s.implicit && s.name == section) return &s;
  return nullptr;
}

bool IniStore::cached(const std::string& path) const {
  for (const File& f : files_)
    if (f.path == path) return true;
  return false;
}

void IniStore::reread(const std::string& path) {
  for (auto it = files_.begin(); it != files_.end(); ++it)
    if (it->path == path) {
      ZP_Log(4, "RereadConf: updating %s.", path.c_str());
      // The entry has to go first, since load() would otherwise return the cached copy. If the
      // file can no longer be read, it simply stays out of the cache.
      files_.erase(it);
      load(path);
      return;
    }
}

std::string IniStore::lookup(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view def) {
  const File* f = load(path);
  if (!f) return std::string();
  const IniSection* s = find(*f, section);
  if (!s) return std::string(def);
  for (const auto& kv : s->keys)
    if (kv.first == key) return kv.second;
  // With the default "ERROR_KEY" this gives "ERROR_KEY0", so ini_number() can tell a missing key
  // (53) from a missing section (3).
  return std::string(def) + "0";
}

std::optional<std::vector<std::string>> IniStore::keys(const std::string& path, std::string_view section,
                                                       std::size_t budget) {
  const File* f = load(path);
  if (!f) return std::nullopt;
  const IniSection* s = find(*f, section);
  if (!s) return std::nullopt;
  std::vector<std::string> names;
  std::size_t used = 0;
  for (const auto& kv : s->keys) {
    if (budget - used < 256) {
      ZP_Log(3, "GetPrivateProfileString: not enough buffer to hold all sections");
      break;
    }
    names.push_back(kv.first);
    used += kv.first.size() + 1;
  }
  return names;
}

void IniStore::pending_add(std::string_view section, std::string_view key, std::string_view value) {
  IniSection* s = section_of(pending_, section);
  if (!s) {
    pending_.push_back(IniSection{std::string(section), false, {}});
    s = &pending_.back();
  }
  set_key(*s, key, value);
}

// The pending list is left as it is, so a caller starting another file must call pending_clear()
// first.
int32_t IniStore::write(const std::string& path) {
  if (path.empty() || path.back() == '/') return ZP_ERR_INTERNAL;
  const std::string text = ini_format(pending_);
  const UTF8File::SaveResult r = UTF8File::safe_save(path.c_str(), text.data(), text.size(), 0600);
  switch (r.step) {
    case UTF8File::SaveStep::none:
      break;
    case UTF8File::SaveStep::open:
      return ZP_ERR_INTERNAL;
    case UTF8File::SaveStep::rename:
      ZP_Log(0, "WriteConf: can't move temporary DB file %s to current file %s. GetLastErr=%d", r.temp.c_str(),
             path.c_str(), r.err);
      return ZP_ERR_INTERNAL;
    // The new content is already at the path, so the cached copy is dropped even though the call
    // reports a failure.
    case UTF8File::SaveStep::folder:
      // In place, but not yet durable.
      forget(path);
      return ZP_ERR_FAILURE;
    default:
      return ZP_ERR_FAILURE;
  }
  forget(path);
  return ZP_OK;
}

}  // namespace provset
