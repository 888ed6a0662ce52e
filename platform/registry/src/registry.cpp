// The registry file: one line per value (or per empty key), fields separated by tabs, texts escaped.
//
//   # tunneld registry 1
//   <key path>                                   a key without values
//   <key path> TAB <name> TAB <type> TAB <data>  SZ, MULTI_SZ: escaped text; DWORD, QWORD: decimal;
//                                                BINARY: hexadecimal
// Escapes: %XX (two hexadecimal digits) for '%', tab, CR, LF, NUL and every other byte below 0x20 or 0x7F.
#include <registry/registry.h>

#include <dirmap/dirmap.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <wire/hex.h>

namespace registry {

namespace {

constexpr std::string_view kHeader = "# tunneld registry 1";
constexpr size_t kMaxFile = 16u << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool sameName(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::string escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      wire::append_hex(out, std::span<const uint8_t>(&c, 1), wire::HexCase::Upper);
    } else {
      out += ch;
    }
  }
  return out;
}

bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = wire::hex_digit(s[i + 1]), lo = wire::hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

bool parseUnsigned(std::string_view s, uint64_t limit, uint64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

std::string littleEndian(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

uint64_t fromLittleEndian(const std::string& s) {
  uint64_t v = 0;
  for (size_t i = s.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(s[i]);
  return v;
}

const char* typeName(uint32_t type) {
  switch (type) {
    case REG_SZ:
      return "SZ";
    case REG_BINARY:
      return "BINARY";
    case REG_DWORD:
      return "DWORD";
    case REG_MULTI_SZ:
      return "MULTI_SZ";
    case REG_QWORD:
      return "QWORD";
    default:
      return nullptr;
  }
}

bool typeFromName(std::string_view s, uint32_t& type) {
  for (uint32_t t : {REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD}) {
    if (s == typeName(t)) {
      type = t;
      return true;
    }
  }
  return false;
}

bool validKeyPath(const std::string& path) {
  if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string::npos)
    return false;
  return std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

std::string defaultPath() { return std::string(systemEtcDir()) + "registry"; }

bool parse(std::string_view text, KeyMap& out, std::string* error) {
  out.clear();
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (lineNo == 1) {
      if (line != kHeader) return fail(error, where + "not a registry file");
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    std::string keyPath;
    if (!unescape(fields[0], keyPath) || !validKeyPath(keyPath)) return fail(error, where + "bad key path");
    Key& key = out[lower(keyPath)];
    if (key.path.empty()) key.path = keyPath;
    if (fields.size() == 1) continue;
    if (fields.size() != 4) return fail(error, where + "expected 4 fields");
    Value v;
    if (!unescape(fields[1], v.name)) return fail(error, where + "bad value name");
    if (!typeFromName(fields[2], v.type)) return fail(error, where + "unknown type");
    uint64_t number = 0;
    switch (v.type) {
      case REG_SZ:
        if (!unescape(fields[3], v.data) || v.data.find('\0') != std::string::npos)
          return fail(error, where + "bad text");
        break;
      case REG_MULTI_SZ:
        if (!unescape(fields[3], v.data) || (!v.data.empty() && v.data.back() != '\0'))
          return fail(error, where + "bad text list");
        break;
      case REG_DWORD:
        if (!parseUnsigned(fields[3], 0xFFFFFFFFu, number)) return fail(error, where + "bad DWORD");
        v.data = littleEndian(number, 4);
        break;
      case REG_QWORD:
        if (!parseUnsigned(fields[3], ~uint64_t{0}, number)) return fail(error, where + "bad QWORD");
        v.data = littleEndian(number, 8);
        break;
      case REG_BINARY: {
        const std::string_view hex = fields[3];
        if (hex.size() % 2) return fail(error, where + "bad binary");
        for (size_t i = 0; i < hex.size(); i += 2) {
          const int hi = wire::hex_digit(hex[i]), lo = wire::hex_digit(hex[i + 1]);
          if (hi < 0 || lo < 0) return fail(error, where + "bad binary");
          v.data += static_cast<char>(hi << 4 | lo);
        }
        break;
      }
    }
    for (const Value& existing : key.values)
      if (sameName(existing.name, v.name)) return fail(error, where + "duplicate value");
    key.values.push_back(std::move(v));
  }
  if (lineNo == 0) return fail(error, "not a registry file");
  return true;
}

std::string serialize(const KeyMap& keys) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [lowered, key] : keys) {
    const std::string path = escape(key.path);
    if (key.values.empty()) out += path + '\n';
    for (const Value& v : key.values) {
      out += path + '\t' + escape(v.name) + '\t' + typeName(v.type) + '\t';
      switch (v.type) {
        case REG_SZ:
        case REG_MULTI_SZ:
          out += escape(v.data);
          break;
        case REG_DWORD:
        case REG_QWORD:
          out += std::to_string(fromLittleEndian(v.data));
          break;
        default:
          wire::append_hex(out, v.data, wire::HexCase::Upper);
      }
      out += '\n';
    }
  }
  return out;
}

bool Store::load(std::string* error) {
  keys_.clear();
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return fail(error, path_ + ": " + std::strerror(errno));
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0;
  if (!ok)
    fail(error, path_ + ": " + std::strerror(errno));
  else if (!S_ISREG(st.st_mode))
    ok = fail(error, path_ + ": not a regular file");
  else if (st.st_uid != geteuid() || (st.st_mode & 077))
    ok = fail(error, path_ + ": not owned by this user with mode 0600");
  else if (static_cast<size_t>(st.st_size) > kMaxFile)
    ok = fail(error, path_ + ": too large");
  if (ok) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxFile)
      text.append(buffer, static_cast<size_t>(n));
    if (n < 0) ok = fail(error, path_ + ": " + std::strerror(errno));
  }
  close(fd);
  if (!ok) return false;
  KeyMap parsed;
  if (!parse(text, parsed, error)) {
    if (error) *error = path_ + ": " + *error;
    return false;
  }
  keys_ = std::move(parsed);
  return true;
}

bool Store::save(std::string* error) const {
  // Only what reads back as written: a value load refuses would make the whole file unloadable.
  for (const auto& [lowered, key] : keys_) {
    if (!validKeyPath(key.path)) return fail(error, path_ + ": bad key path");
    for (const Value& v : key.values) {
      const bool ok = (v.type == REG_SZ && v.data.find('\0') == std::string::npos) ||
                      (v.type == REG_MULTI_SZ && (v.data.empty() || v.data.back() == '\0')) ||
                      (v.type == REG_DWORD && v.data.size() == 4) || (v.type == REG_QWORD && v.data.size() == 8) ||
                      v.type == REG_BINARY;
      if (!ok) return fail(error, path_ + ": value " + v.name + " would not read back");
    }
  }
  const std::string text = serialize(keys_);
  const std::string temporary = path_ + ".tmp";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error, temporary + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(temporary.c_str());
    return fail(error, path_ + ": " + reason);
  }
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool Store::hasKey(const std::string& key) const { return keys_.count(lower(key)) != 0; }

std::vector<Value> Store::values(const std::string& key) const {
  auto it = keys_.find(lower(key));
  return it == keys_.end() ? std::vector<Value>{} : it->second.values;
}

const Value* Store::find(const std::string& key, const std::string& name) const {
  auto it = keys_.find(lower(key));
  if (it == keys_.end()) return nullptr;
  for (const Value& v : it->second.values)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

void Store::setValue(const std::string& key, Value value) {
  Key& k = keys_[lower(key)];
  if (k.path.empty()) k.path = key;
  for (Value& v : k.values) {
    if (sameName(v.name, value.name)) {
      v = std::move(value);
      return;
    }
  }
  k.values.push_back(std::move(value));
}

bool Store::deleteValue(const std::string& key, const std::string& name) {
  auto it = keys_.find(lower(key));
  if (it == keys_.end()) return false;
  auto& values = it->second.values;
  const auto before = values.size();
  values.erase(std::remove_if(values.begin(), values.end(), [&](const Value& v) { return sameName(v.name, name); }),
               values.end());
  return values.size() != before;
}

bool Store::deleteKey(const std::string& key) {
  const std::string k = lower(key);
  const std::string below = k + "\\";
  bool any = false;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->first == k || it->first.compare(0, below.size(), below) == 0) {
      it = keys_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

bool Store::update(const std::string& path, const std::function<bool(Store&)>& edit, std::string* error) {
  const std::string lockPath = path + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return fail(error, lockPath + ": " + std::strerror(errno));
  if (flock(lock, LOCK_EX) != 0) {
    close(lock);
    return fail(error, lockPath + ": " + std::strerror(errno));
  }
  Store store(path);
  bool ok = store.load(error);
  if (ok && edit(store)) ok = store.save(error);
  close(lock);
  return ok;
}

}  // namespace registry
