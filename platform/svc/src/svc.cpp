/*
 * Turns the line-based service list into Service records and back, with checks on both sides so
 * that what is written can be read again. load opens and checks the file, then hands its whole
 * text to parse; save checks the entries, then writes the text from serialize. Reading and writing
 * share valid_name, path_problem and same_name, so a change to one of these rules affects both.
 * keepPacketDriver changes only the list in memory; nothing reaches the disk until save is called.
 */
#include <svc/svc.h>

#include <basecore/utf8file.h>
#include <dirmap/dirmap.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace svc {

namespace {

// Why a path cannot stand in the list, or null.
const char* path_problem(std::string_view path) {
  if (path.empty() || path.front() != '/') return "the path must be absolute";
  // A carriage return or other control byte would not survive a write and read back.
  for (char c : path)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return "a control character in the path";
  return nullptr;
}

// The sizes are compared first because a view need not end in a NUL and strncasecmp needs a bound
// that holds for both.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Cuts the next word off the front of s and leaves the blank after it in place: "  a b" returns
// "a" and leaves " b". An empty result means only blanks were left. The word points into the
// caller's text.
std::string_view next_word(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
  std::string_view w = s.substr(i, j - i);
  s.remove_prefix(j);
  return w;
}

}  // namespace

// Excluding blanks and '#' matters to the format: a name is always one word for next_word and can
// never turn its line into a comment.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string defaultPath() { return std::string(systemEtcDir()) + "services"; }

std::string serviceKey(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }

// On failure out still holds the entries accepted before the bad line, so check the result before
// using it.
bool parse(std::string_view text, std::vector<Service>& out, std::string* error) {
  out.clear();
  size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline consumes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return fail("a NUL byte");
    std::string_view rest = line;
    std::string_view name = next_word(rest);
    if (name.empty() || name[0] == '#') continue;
    Service s;
    if (!valid_name(name)) return fail("bad service name");
    s.name = name;
    // The two calls run left to right, so type is cut before start. A missing word comes back
    // empty and fails the comparisons below.
    std::string_view type = next_word(rest), start = next_word(rest);
    if (type == "driver")
      s.type = Type::driver;
    else if (type == "user")
      s.type = Type::user;
    else
      return fail("type must be driver or user");
    if (start == "auto")
      s.start = Start::automatic;
    else if (start == "demand")
      s.start = Start::demand;
    else if (start == "disabled")
      s.start = Start::disabled;
    else
      return fail("start must be auto, demand or disabled");
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    // Blanks inside the path are kept, so "x user auto /opt/my app" yields "/opt/my app". A
    // missing path is empty here and is refused as not absolute.
    if (const char* why = path_problem(rest)) return fail(why);
    s.path = rest;
    if (find(out, s.name)) return fail("service " + s.name + " listed twice");
    out.push_back(std::move(s));
  }
  return true;
}

std::string serialize(const std::vector<Service>& services) {
  std::string s;
  for (const auto& v : services) {
    s += v.name;
    s += v.type == Type::driver ? " driver " : " user ";
    // These words must match the ones parse compares against.
    s += v.start == Start::automatic ? "auto " : v.start == Start::demand ? "demand " : "disabled ";
    s += v.path;
    s += '\n';
  }
  return s;
}

bool load(const std::string& path, std::vector<Service>& out, std::string* error) {
  out.clear();
  // O_NOFOLLOW makes a symbolic link as the last path component an error rather than a missing
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file being read even if the name
  // is replaced meanwhile. Mask 022 covers the write bits of group and others; a size over 1048576
  // bytes is refused too.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      st.st_size > (1 << 20)) {
    ::close(fd);
    if (error) *error = path + ": not a regular file of root or this user, closed to writes by others";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      if (error) *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  if (!parse(text, out, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool save(const std::string& path, const std::vector<Service>& services, std::string* error) {
  // Only what reads back as written: the file must stay loadable.
  for (size_t i = 0; i < services.size(); ++i) {
    const Service& s = services[i];
    const char* why = valid_name(s.name) ? path_problem(s.path) : "bad service name";
    // path_problem lets a final blank pass, but parse would trim it and read back a different
    // path. Calling back() is valid because an empty path already has a reason set.
    if (!why && (s.path.back() == ' ' || s.path.back() == '\t')) why = "blanks at the end of the path";
    // Only earlier entries are compared, so the second of two equal names is the one reported,
    // counted from 1.
    for (size_t j = 0; j < i && !why; ++j)
      if (same_name(services[j].name, s.name)) why = "a service listed twice";
    if (why) {
      if (error) *error = path + ": entry " + std::to_string(i + 1) + ": " + why;
      return false;
    }
  }
  const std::string text = serialize(services);
  const UTF8File::SaveResult r = UTF8File::safe_save(path.c_str(), text.data(), text.size(), 0644);
  if (!r && error) *error = path + ": " + std::strerror(r.err ? r.err : ENOSPC);
  return bool(r);
}

// The pointer refers into the vector and is invalid once the list is changed or destroyed.
const Service* find(const std::vector<Service>& services, std::string_view name) {
  for (const auto& s : services)
    if (same_name(s.name, name)) return &s;
  return nullptr;
}

Service packetDriver() {
  return {"SIEVEDRV", Type::driver, Start::automatic, std::string(agentLibDir()) + "libsievedrv_mod.so"};
}

void keepPacketDriver(std::vector<Service>& services) {
  // The lookup ignores case, so "sievedrv" counts as present and a repeated call adds nothing.
  if (!find(services, "SIEVEDRV")) services.insert(services.begin(), packetDriver());
}

}  // namespace svc
