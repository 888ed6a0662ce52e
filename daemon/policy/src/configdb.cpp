// The policy-source database "configdb.xml" and its body files.
#include <policy/configdb.h>

#include "configdb_doc.h"
#include "lsp_log.h"

#include <basekit/xmldocument.h>
#include <cipherutil/hash_md5.h>
#include <dirmap/dirmap.h>
#include <textutil/textutil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kRootName = "configdb";

// Taken around every read and write of the files; a save holds it from its read to its last write.
std::recursive_mutex g_storeLock;

std::string varEtcDir() { return systemVarEtcDir(); }

bool isBodyHash(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A body path that this database made: the folder, a hash and ".dat".
bool isBodyPath(const std::string& path) {
  const std::string dir = varEtcDir();
  if (path.size() != dir.size() + 36 || path.compare(0, dir.size(), dir) != 0) return false;
  return isBodyHash(path.substr(dir.size(), 32)) && path.compare(dir.size() + 32, 4, ".dat") == 0;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces the file through a synced temporary file of mode 0600 in the same folder.
bool replaceFile(const std::string& path, const std::string& data) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  syncFolder(varEtcDir());
  return true;
}

bool readWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void reportCorrupt(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "ERROR: %s\n", why.c_str());
  const std::string aside = path + ".corrupt";
  const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
  LspLogMessage m(406);
  m.text(std::string("configdb: ") + path + " is malformed (" + why + ")" +
         (moved ? ", moved aside to " + aside : ", and could not be moved aside"));
}

// Reads the file into the document; a missing file leaves an empty root, a malformed one is moved aside.
void configdb_read(XMLDocument& doc) {
  std::lock_guard<std::recursive_mutex> g(g_storeLock);
  const std::string path = configdb_path();
  std::string raw;
  if (!readWhole(path, raw)) return;
  try {
    configdb_parse(raw, doc);
  } catch (const std::exception& e) {
    // Half a tree written back would lose the other entries: the file goes aside and the caller starts over.
    reportCorrupt(path, e.what());
    throw;
  }
}

bool configdb_write(XMLDocument& doc) {
  std::lock_guard<std::recursive_mutex> g(g_storeLock);
  return replaceFile(configdb_path(), configdb_serialize(doc));
}

// A fresh document holding the file's tree (an empty root when the file is missing or was malformed).
std::unique_ptr<XMLDocument> readDocument() {
  auto doc = std::make_unique<XMLDocument>(kRootName);
  try {
    configdb_read(*doc);
  } catch (const std::exception&) {
    doc = std::make_unique<XMLDocument>(kRootName);
  }
  return doc;
}

std::string nowText() {
  std::string s;
  time_append_ctime(std::time(nullptr), s);
  return s;
}

}  // namespace

std::string configdb_path() { return varEtcDir() + "configdb.xml"; }

void policy_text_hash(const std::string& text, std::string& out) {
  const HashMD5 digest(text.data(), text.size());
  out.clear();
  hex_append_upper(digest.Digest(), HashMD5::kSize, out, 0);
}

bool policy_body_path_of(const std::string& name, std::string& out) {
  if (!isBodyHash(name)) return false;
  out = varEtcDir() + name + ".dat";
  return true;
}

bool policy_body_store(const std::string& name, const std::string& text) {
  std::string path;
  if (!policy_body_path_of(name, path)) return false;
  std::lock_guard<std::recursive_mutex> g(g_storeLock);
  return replaceFile(path, text);
}

namespace CONFIGDB {

CONFIG_t::CONFIG_t(const char* sourceName) : section("system"), source(sourceName) {}
CONFIG_t::CONFIG_t(const std::string& userId, const char* sourceName)
    : section("user"), owner(userId), source(sourceName) {}
CONFIG_t::~CONFIG_t() = default;

bool CONFIG_t::saveEntry(const std::string& sourceId, const char* fieldName, const std::string& field) {
  std::string bodyPath;
  if (!policy_body_path_of(hash, bodyPath)) {
    LspLogMessage m(406);
    m.text("configdb: refused to save an entry whose hash is not 32 upper-case hexadecimal digits");
    return false;
  }
  for (const std::string* t :
       {static_cast<const std::string*>(&owner), &sourceId, &field, static_cast<const std::string*>(&title)})
    if (t->find('\0') != std::string::npos) {
      // The file cannot carry it: two owners differing after a zero byte would become one.
      LspLogMessage m(406);
      m.text("configdb: refused to save an entry with a zero byte in its texts");
      return false;
    }
  std::lock_guard<std::recursive_mutex> g(g_storeLock);
  // The body first: the entry that names it is written only once it is in place.
  if (text && !policy_body_store(hash, *text)) return false;

  std::unique_ptr<XMLDocument> doc = readDocument();
  const std::vector<std::string> dropped =
      configdb_put_entry(*doc, ConfigDbKey{section, owner, source, sourceId}, fieldName,
                         ConfigDbEntry{hash, bodyPath, field, nowText(), title});
  if (!configdb_write(*doc)) return false;

  // Bodies that no entry names any more go, but only files of this database's own naming.
  for (const std::string& old : dropped)
    if (old != bodyPath && isBodyPath(old) && configdb_count_bodies(*doc, old) == 0) ::unlink(old.c_str());
  return true;
}

bool CONFIG_t::loadEntry(const std::string& sourceId, const char* fieldName, std::string& field) {
  std::unique_ptr<XMLDocument> doc = readDocument();
  ConfigDbEntry e;
  const int filled = configdb_get_entry(*doc, ConfigDbKey{section, owner, source, sourceId}, fieldName, e);
  // The children read before a missing one keep their new values.
  std::string* const targets[] = {&hash, &body, &field, &time, &title};
  const std::string* const values[] = {&e.hash, &e.body, &e.field, &e.time, &e.title};
  for (int i = 0; i < filled; ++i) *targets[i] = *values[i];
  return filled == 5;
}

FROM_FILE_t::FROM_FILE_t() : CONFIG_t("file") {}
FROM_FILE_t::FROM_FILE_t(const std::string& userId) : CONFIG_t(userId, "file") {}
bool FROM_FILE_t::save() { return saveEntry(std::string(), "path", path); }
bool FROM_FILE_t::load() { return loadEntry(std::string(), "path", path); }

FROM_PMP_t::FROM_PMP_t(const std::string& pmpId) : CONFIG_t("pmp"), pmp_id(pmpId) {}
FROM_PMP_t::FROM_PMP_t(const std::string& userId, const std::string& pmpId) : CONFIG_t(userId, "pmp"), pmp_id(pmpId) {}
bool FROM_PMP_t::save() { return saveEntry(pmp_id, "server", server); }
bool FROM_PMP_t::load() { return loadEntry(pmp_id, "server", server); }

}  // namespace CONFIGDB
