// "localsettings.ini": the text of the tree, load, save through a temporary file, and the change check.
#include "settings_internal.h"

#include <dirmap/dirmap.h>
#include <optstore/listener.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

namespace ZOZIDUV::Server {

namespace {

// The store's file is a few kilobytes; anything near this is not a settings file.
constexpr size_t kMaxFileSize = 16u << 20;

// NoFile only when there is no file at all; a file that is there and cannot be opened or read is Failed.
enum class ReadResult { Ok, NoFile, Failed };

ReadResult readWholeFile(const std::string& path, std::string& data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::NoFile : ReadResult::Failed;
  char buf[8192];
  ReadResult result = ReadResult::Ok;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<size_t>(n > 0 ? n : 0) > kMaxFileSize) {
      result = ReadResult::Failed;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return result;
}

// The file keeps the line ends it has always had; the reader works on plain line feeds.
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string withoutCr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

bool writeFileOnce(const std::string& path, const std::string& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // The file holds secrets: owner only, whatever a copied model allowed.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) error = std::strerror(errno ? errno : EIO);
  if (close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

// Keeps the file that did not load as `copy`, replacing an older copy: a second name for it, which needs no read
// of a file that could not be read, or else its bytes. `kept` is false when the file has gone since the load. False
// with `error` when neither could be made.
bool keepCopy(const std::string& path, const std::string& copy, bool& kept, std::string& error) {
  kept = false;
  if (unlink(copy.c_str()) != 0 && errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }
  if (link(path.c_str(), copy.c_str()) != 0) {
    if (errno == ENOENT) return true;
    std::string bytes;
    if (readWholeFile(path, bytes) != ReadResult::Ok) {
      error = std::strerror(errno ? errno : EIO);
      return false;
    }
    if (!writeFileOnce(copy, bytes, error)) return false;
  }
  kept = true;
  return true;
}

}  // namespace

const std::string& settingsFilePath() {
  static const std::string path = std::string(systemVarDir()) + "localsettings.ini";
  return path;
}

bool renameOver(const std::string& source, const std::string& target) {
  if (rename(source.c_str(), target.c_str()) != 0) return false;
  // The new name is durable only once its folder is on disk.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return true;
}

std::string Server_t::serialize() {
  std::ostringstream out;
  writeIni(out, 0);
  return out.str();
}

bool Server_t::isChanged() {
  if (savedText.empty()) return true;
  return serialize() != savedText;
}

bool Server_t::load(LoadLog* sink) {
  std::lock_guard<std::recursive_mutex> g(settingsLock());
  // The caller's sink may not outlive this call: reports go to it only while the load runs.
  const ReportSinkScope reports(sink);
  bool result = false;
  bool imported = false;
  bool noFile = false;
  std::string data;
  try {
    switch (readWholeFile(settingsFilePath(), data)) {
      case ReadResult::NoFile:
        noFile = true;
        result = imported = importLegacyXml();
        break;
      case ReadResult::Failed:
        result = false;
        break;
      case ReadResult::Ok: {
        std::istringstream in(withoutCr(data));
        std::string token;
        std::getline(in, token, '=');
        if (token.compare(0, 3, "\xEF\xBB\xBF") == 0) token.erase(0, 3);
        bool ended = false;
        while (token.empty() && !ended) {
          if (in.eof() || in.fail())
            ended = true;
          else
            std::getline(in, token, '=');
        }
        if (ended) break;
        if (token[0] == '/') token.erase(0, 1);
        if (token != name) {
          reportSink()->unknownSection(token.c_str(), name.c_str());
          break;
        }
        result = readIni(in);
        break;
      }
    }
  } catch (const std::exception&) {
    result = false;
  }
  if (!result) reportSink()->fileLoadFailed(settingsFilePath().c_str());
  // The defaults stand in for what was not read; the next save keeps the file aside before it writes over it.
  keepUnloadedFile_ = !result && !noFile;
  // Taking the tree's text also brings values without a variant back to their defaults.
  savedText = serialize();
  // Imported values live only in memory, their files gone: they count as a change, so that the next save keeps them.
  if (imported) savedText.clear();
  return result;
}

bool Server_t::save(std::string* text, bool force) {
  std::lock_guard<std::recursive_mutex> g(settingsLock());
  std::string scratch;
  std::string& report = text ? *text : scratch;
  const std::string tree = serialize();
  if (!force && !savedText.empty() && savedText == tree) return true;
  const std::string& path = settingsFilePath();
  const std::string temporary = path + ".bak";
  agent_fs_chmod_bak_rw_usr(temporary.c_str(), path.c_str());
  const std::string bytes = withCrLf(tree);
  std::string error;
  bool written = false;
  for (int attempt = 0; attempt < 3 && !written; ++attempt) written = writeFileOnce(temporary, bytes, error);
  if (!written) {
    report += "write failed: " + temporary + ", error: " + (error.empty() ? "Unknown exception" : error);
    return false;
  }
  // The file the last load could not read holds what the defaults replaced: it is kept, or not written over.
  const std::string copy = path + ".bad";
  bool kept = false;
  if (keepUnloadedFile_) {
    if (!keepCopy(path, copy, kept, error)) {
      report += "the settings file did not load and could not be kept as " + copy + ", error: " + error;
      return false;
    }
    keepUnloadedFile_ = false;
  }
  if (!renameOver(temporary, path)) {
    savedText.clear();
    report += "rename failed: " + temporary;
    return false;
  }
  report += "file: " + path;
  if (kept) report += ", the file that did not load kept as " + copy;
  savedText = tree;
  return true;
}

}  // namespace ZOZIDUV::Server
