// "usersettings.xml": a root "UserLSP" of simple elements whose bodies carry the values.
#include "user_settings_file.h"

#include "utf8_fstream.h"

#include <uilogic/variants.h>

#include <basekit/xmldocument.h>
#include <dirmap/dirmap.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace uilogic::user_settings {

namespace {

constexpr const char kRootName[] = "UserLSP";
constexpr const char* kSettingNames[] = {"Source",    "File",       "Server",  "LogLevel",
                                         "PmpIdType", "PmpIdValue", "Subject", "PmpTimeout"};
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The default of a value, per case.
struct Defaults {
  int32_t missing;
  int32_t empty;
  int32_t unknown;
};

bool loadFrom(const std::string& folder, XMLDocument& doc) {
  if (folder.empty()) return false;
  std::utf8_ifstream in(folder + kFileName);
  if (!in.is_open()) return false;
  doc.EraseAll();
  try {
    doc.Read(in);
    return true;
  } catch (const std::exception&) {
    doc.EraseAll();
    return false;
  }
}

bool load(const Folders& folders, XMLDocument& doc) {
  return loadFrom(folders.data, doc) || loadFrom(folders.base, doc);
}

const XMLDeclaration* element(const XMLDocument& doc, const char* name) { return doc.GetElementByName(name); }

// A whole body that strtol reads as a number, without overflow.
std::optional<long> number(const std::string& body) {
  if (body.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(body.c_str(), &end, 10);
  if (errno != 0 || end == body.c_str() || end != body.c_str() + body.size()) return std::nullopt;
  return v;
}

int32_t variantValue(const XMLDocument& doc, const char* name, const ZOZIDUV::Variant* table, Defaults d) {
  const XMLDeclaration* e = element(doc, name);
  if (!e) return d.missing;
  const std::string& body = e->GetBody();
  if (body.empty()) return d.empty;
  for (const ZOZIDUV::Variant* row = table; row->text || row->storeName; ++row)
    if (row->storeName && body == row->storeName) return row->value;
  return d.unknown;
}

void readText(const XMLDocument& doc, const char* name, std::string& out) {
  const XMLDeclaration* e = element(doc, name);
  out = e ? e->GetBody() : std::string();
}

uint32_t timeoutValue(const XMLDocument& doc) {
  constexpr uint32_t kDefaultTimeout = 10;
  const XMLDeclaration* e = element(doc, "PmpTimeout");
  if (!e) return kDefaultTimeout;
  if (e->GetBody().empty()) return 0;
  // A count of seconds the record cannot hold (negative, or beyond 32 bits) is no time-out.
  const std::optional<long> v = number(e->GetBody());
  return v && *v >= 0 && *v <= long{UINT32_MAX} ? static_cast<uint32_t>(*v) : kDefaultTimeout;
}

bool syncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The document in a new file of the folder, synced, then renamed over the old one.
void replaceFile(const std::string& folder, XMLDocument& doc) {
  const std::string target = folder + kFileName;
  std::string temp = target + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return;
  close(fd);
  bool ok = false;
  {
    std::utf8_ofstream out(temp);
    if (out.is_open()) {
      out << kDeclaration << '\n';
      ok = doc.Write(out, 1);
      out.close();
      ok = ok && !out.fail();
    }
  }
  ok = ok && syncPath(temp, O_RDONLY) && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return;
  }
  // The rename itself survives a crash once the folder is synced.
  (void)syncPath(folder, O_RDONLY | O_DIRECTORY);  // the file is whole either way
}

}  // namespace

Folders userFolders() {
  return Folders{userDataDir_utf8(), userDataBaseDir_utf8(), [] { return std::string(userDataDirForWrite_utf8()); }};
}

bool readSettings(const Folders& folders, LSPcmd::LSPsettings_t& settings, bool* holdsSettings) {
  XMLDocument doc(kRootName);
  if (!load(folders, doc)) return false;
  if (holdsSettings) {
    *holdsSettings = false;
    for (const char* name : kSettingNames) *holdsSettings = *holdsSettings || element(doc, name) != nullptr;
  }
  settings.sourceKind =
      static_cast<uint32_t>(variantValue(doc, "Source", ZOZIDUV::LSP_SOURCE_VARIANTS, Defaults{0, 0, 0}));
  readText(doc, "File", settings.fileName);
  readText(doc, "Server", settings.source.servers);
  settings.source.logLevel =
      static_cast<uint32_t>(variantValue(doc, "LogLevel", ZOZIDUV::LOG_LEVEL_VARIANTS, Defaults{1, 0, 1}));
  settings.source.idType =
      static_cast<uint32_t>(variantValue(doc, "PmpIdType", ZOZIDUV::PMP_ID_TYPE_VARIANTS, Defaults{0, 0, 0}));
  readText(doc, "PmpIdValue", settings.source.idValue);
  readText(doc, "Subject", settings.source.certSubject);
  settings.source.timeout = timeoutValue(doc);
  settings.source.authMethod = LSPcmd::kAuthSignature;
  return true;
}

bool readActiveMark(const Folders& folders) {
  XMLDocument doc(kRootName);
  if (!load(folders, doc)) return false;
  const XMLDeclaration* e = element(doc, "Active");
  if (!e) return false;
  const std::optional<long> v = number(e->GetBody());
  return v && *v != 0;
}

void writeActiveMark(const Folders& folders, bool active) {
  XMLDocument doc(kRootName);
  (void)load(folders, doc);  // a file that cannot be read gets a new one
  XMLDeclaration* mark = doc.GetElementByName("Active");
  if (!mark) {
    mark = new XMLDeclaration("Active");
    doc.AddElement(mark);
  }
  mark->SetBody(active ? "1" : "0");
  const std::string folder = folders.forWrite ? folders.forWrite() : std::string();
  if (folder.empty()) return;
  // The paths library creates the folder once per process; it may have gone since.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  replaceFile(folder, doc);
}

}  // namespace uilogic::user_settings
