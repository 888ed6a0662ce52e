// The line reader of the token manager's files, the provider list and the save through a backup file.
#include "cfg_file.h"

#include <dirmap/dirmap.h>
#include <secret/secret_string.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace PKCS11 {

namespace {

// Serialises every read and write of the provider list inside this process; flock covers other processes.
std::mutex gProviderFileLock;

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// Absent: no file, or an empty one.
enum class ReadResult { Read, Absent, Refused };

// Reads a regular file whole, without following a link, under a shared lock.
ReadResult ReadWhole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadResult::Absent : ReadResult::Refused;
  bool ok = false;
  bool empty = false;
  struct stat st {};
  const bool regular = flock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size == 0) {
    empty = true;
  } else if (regular && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxCfgFileSize) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that grew meanwhile is not the file that was measured.
    char extra;
    ok = done == out.size() && read(fd, &extra, 1) == 0;
  }
  close(fd);
  if (!ok) out.clear();
  if (ok) return ReadResult::Read;
  return empty ? ReadResult::Absent : ReadResult::Refused;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// Some files hold saved PINs: nothing read is left behind in freed memory.
CfgReader::CfgReader(const std::string& path) {
  std::string text;
  const ReadResult read = ReadWhole(path, text);
  if (read == ReadResult::Read) Split(text);
  refused_ = read == ReadResult::Refused;
  secret::wipe(text);
}

CfgReader::~CfgReader() {
  for (Entry& entry : lines_) {
    secret::wipe(entry.name);
    if (entry.value) secret::wipe(*entry.value);
  }
}

CfgReader CfgReader::FromText(std::string_view text) {
  CfgReader reader;
  reader.Split(text);
  return reader;
}

void CfgReader::Split(std::string_view text) {
  // Room for every line at once: moving short texts to a bigger array would leave their bytes in the old one.
  lines_.reserve(static_cast<std::size_t>(std::count_if(text.begin(), text.end(), IsBreak)) + 1);
  uint32_t line = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !IsBreak(text[end])) ++end;
    if (end > pos) {
      std::string_view raw = text.substr(pos, end - pos);
      Entry entry;
      entry.line = line;
      std::size_t eq = raw.find('=');
      if (eq == std::string_view::npos) {
        entry.name.assign(raw);
      } else {
        entry.name.assign(raw.substr(0, eq));
        entry.value.emplace(raw.substr(eq + 1));
      }
      // A line of a lone "=" has no name; it still counts as a line, under the name "".
      lines_.push_back(std::move(entry));
    }
    if (end < text.size()) ++line;
    while (end < text.size() && IsBreak(text[end])) ++end;
    pos = end;
  }
}

bool CfgReader::ReadLine(Entry& entry, bool throwAtEnd) {
  if (next_ >= lines_.size()) {
    if (throwAtEnd) throw ParseError{"ReadLine: end of file.", 0, ""};
    entry = Entry{};
    return false;
  }
  entry = lines_[next_++];
  return true;
}

void CfgReader::ReadStringParam(const char* name, std::string& value, bool required) {
  if (next_ >= lines_.size()) {
    if (required) throw ParseError{"ReadStringParam: end of file.", 0, ""};
    return;
  }
  const Entry& entry = lines_[next_];
  if (entry.name != name || !entry.value) {
    if (required) throw ParseError{"ReadStringParam", entry.line, entry.Text()};
    return;
  }
  if (required && entry.value->empty()) throw ParseError{"ReadStringParam", entry.line, entry.name + "="};
  value = *entry.value;
  ++next_;
}

uint32_t CfgReader::ReadUint32Param(const char* name, bool required, uint32_t defaultValue, const NamedValue* table) {
  if (next_ >= lines_.size()) {
    if (required) throw ParseError{"ReadUint32Param: end of file.", 0, ""};
    return defaultValue;
  }
  const Entry& entry = lines_[next_];
  if (entry.name != name || !entry.value) {
    if (required) throw ParseError{"ReadUint32Param", entry.line, entry.Text()};
    return defaultValue;
  }
  uint32_t value = Convert(entry, table);
  ++next_;
  return value;
}

uint32_t CfgReader::ConvertUint32Value(const NamedValue* table) {
  if (next_ >= lines_.size()) throw ParseError{"ConvertUint32Value: end of file.", 0, ""};
  uint32_t value = Convert(lines_[next_], table);
  ++next_;
  return value;
}

uint32_t CfgReader::Convert(const Entry& entry, const NamedValue* table) const {
  const std::string& v = entry.value ? *entry.value : std::string();
  if (v.empty()) throw ParseError{"ConvertUint32Value", entry.line, entry.name + "="};
  auto fail = [&]() -> ParseError { return ParseError{"ConvertUint32Value", entry.line, entry.Text()}; };
  auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint64_t number = 0;
  if (v.size() >= 2 && v[0] == '0' && v[1] == 'x') {
    // "0x" without a digit starts like a number but yields none.
    if (v.size() == 2 || hexDigit(v[2]) < 0) throw fail();
    for (std::size_t i = 2; i < v.size() && hexDigit(v[i]) >= 0; ++i) {
      number = number * 16 + static_cast<uint64_t>(hexDigit(v[i]));
      if (number > UINT32_MAX) throw fail();
    }
    return static_cast<uint32_t>(number);
  }
  if (v[0] >= '0' && v[0] <= '9') {
    for (std::size_t i = 0; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      number = number * 10 + static_cast<uint64_t>(v[i] - '0');
      if (number > UINT32_MAX) throw fail();
    }
    return static_cast<uint32_t>(number);
  }
  for (const NamedValue* p = table; p != nullptr && p->text != nullptr; ++p) {
    if (v == p->text) return p->value;
  }
  throw fail();
}

bool BackupExists(const std::string& path) {
  struct stat st {};
  return lstat((path + ".bak").c_str(), &st) == 0;
}

bool SaveThroughBackup(const std::string& path, const std::string& content, const char* function, Logger* logger,
                       bool ownerOnly) {
  const std::string backup = path + ".bak";
  agent_fs_chmod_bak_rw_usr(backup.c_str(), path.c_str());
  int fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    logger->LogCallError(1, function, 6, ("can't open file for writing: " + backup).c_str());
    return false;
  }
  bool ok = flock(fd, LOCK_EX) == 0 && (!ownerOnly || fchmod(fd, 0600) == 0) && ftruncate(fd, 0) == 0 &&
            WriteAll(fd, content) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    logger->LogCallError(1, function, 6, ("error while writing data to backup file: " + backup).c_str());
    return false;
  }
  if (rename(backup.c_str(), path.c_str()) != 0) {
    logger->LogCallError(1, function, 6, ("error while writing data to file: " + path).c_str());
    return false;
  }
  int dir = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

std::string ProvidersCfgPath() { return std::string(systemEtcDir()) + "pkcs11_providers.cfg"; }

std::string ProvidersInfoCfgText(const std::vector<ProviderInfo>& list) {
  std::string text;
  for (const ProviderInfo& info : list) {
    text += info.userModule ? "[PROVIDER USER]\r\n" : "[PROVIDER]\r\n";
    text += "name=" + info.name + "\r\n";
    text += "path=" + info.path + "\r\n";
    if (info.userModule && !info.user.empty()) text += "user=" + info.user + "\r\n";
    if (info.pollInterval != 0) text += "poll_interval=" + std::to_string(info.pollInterval) + "\r\n";
    text += "\r\n";
  }
  return text;
}

void ParseProvidersInfoCfg(CfgReader& reader, const std::string& path, std::vector<ProviderInfo>& out, Logger* logger) {
  CfgReader::Entry entry;
  while (reader.ReadLine(entry, false)) {
    bool user = entry.name == "[PROVIDER USER]";
    if (!user && entry.name != "[PROVIDER]") continue;
    ProviderInfo info;
    info.userModule = user;
    try {
      reader.ReadStringParam("name", info.name, true);
      reader.ReadStringParam("path", info.path, true);
      if (user) reader.ReadStringParam("user", info.user, false);
      info.pollInterval = reader.ReadUint32Param("poll_interval", false, 0, nullptr);
    } catch (const CfgReader::ParseError& e) {
      // The broken section is dropped; reading goes on at the next header so later modules are not lost.
      logger->LogCallError(
          0, "LoadProvidersInfoCfg", 6,
          (path + " parse error: " + e.where + "\n\t at line " + std::to_string(e.line) + "> " + e.text).c_str());
      continue;
    }
    out.push_back(std::move(info));
  }
}

void LoadProvidersInfoCfg(std::vector<ProviderInfo>& out, Logger* logger) {
  std::lock_guard<std::mutex> lock(gProviderFileLock);
  const std::string path = ProvidersCfgPath();
  if (BackupExists(path)) {
    logger->LogMessage(1, ("LoadProvidersInfoCfg: privious save 'pkcs11_providers.cfg' operation was probably "
                           "unsuccessful, check backup file: " +
                           path + ".bak")
                              .c_str());
  }
  CfgReader reader(path);
  ParseProvidersInfoCfg(reader, path, out, logger);
}

bool ProviderFitsCfg(const ProviderInfo& info) {
  auto fits = [](const std::string& field) {
    return field.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  };
  return fits(info.name) && fits(info.path) && fits(info.user);
}

bool SaveProvidersInfoCfg(const std::vector<ProviderInfo>& list, Logger* logger) {
  std::lock_guard<std::mutex> lock(gProviderFileLock);
  const std::string path = ProvidersCfgPath();
  for (const ProviderInfo& info : list) {
    if (!ProviderFitsCfg(info)) {
      logger->LogCallError(1, "SaveProvidersInfoCfg", 6, ("line break in a provider field, file: " + path).c_str());
      return false;
    }
  }
  if (!SaveThroughBackup(path, ProvidersInfoCfgText(list), "SaveProvidersInfoCfg", logger)) return false;
  logger->LogMessage(2, ("SaveProvidersInfoCfg success [" + std::to_string(list.size()) + "], file: " + path).c_str());
  return true;
}

}  // namespace PKCS11
