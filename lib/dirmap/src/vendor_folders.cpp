// The vendor and product folders (temporary and per-user), built at the first call.
#include "state.h"

#include <dirmap/dirmap.h>

#include <sys/stat.h>

#include <mutex>

namespace dirmap {

std::string vendorPath(const std::string& start, const std::string& vendor, const char* last, bool create,
                       bool (*prepare)(const char*)) {
  std::string path = start;
  if (path.empty() || path.back() != '/') path += '/';
  path += vendor;
  if (create && !prepare(path.c_str())) return {};
  path += '/';
  if (last != nullptr) {
    path += last;
    if (create && !prepare(path.c_str())) return {};
    path += '/';
  }
  return path;
}

namespace {

std::string userPath(const char* last) {
  return vendorPath(loadRecord().userBase, vendorShortName(), last, false, nullptr);
}

// Every missing level of the per-user base, owner-only. The base is the user's own data home, which may
// legitimately be a symlink or lie under one: levels that exist are taken as they are.
void makeBase(const std::string& base) {
  for (size_t end = base.find('/', 1);; end = base.find('/', end + 1)) {
    // A level that cannot be made shows when the vendor level below it is made.
    (void)mkdir(base.substr(0, end).c_str(), 0700);
    if (end == std::string::npos) return;
  }
}

enum class Level { Made, Missing, Refused };

// The vendor and product levels must be private folders: one that exists but is not (a symlink, another
// owner, writable by others) is refused; one that could not be made is only missing.
Level privateLevel(const std::string& path) {
  if (agent_fs_private_dir(path.c_str())) return Level::Made;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? Level::Refused : Level::Missing;
}

// A per-user "ForWrite" folder: the path is fixed at the first call. Its folders are made at the first
// call and, as long as that fails, again at later ones, so a folder that could not be made yet (the
// data home's parent missing, say) is not given up for the rest of the process.
struct WriteFolder {
  std::once_flag once;
  std::string vendorLevel, path;  // base/V and base/V/last/
  std::mutex lock;
  bool made = false;

  // The path even when its folders could not be made (the caller finds out when it opens a file there);
  // the empty text while a level is refused.
  template <class Last>
  const char* get(Last last) {
    std::call_once(once, [&] {
      const std::string vendor = vendorShortName();
      vendorLevel = vendorPath(loadRecord().userBase, vendor, nullptr, false, nullptr);
      vendorLevel.pop_back();
      path = vendorPath(loadRecord().userBase, vendor, last(), false, nullptr);
    });
    std::lock_guard<std::mutex> guard(lock);
    if (made) return path.c_str();
    makeBase(loadRecord().userBase);
    Level level = privateLevel(vendorLevel);
    if (level == Level::Made) level = privateLevel(path.substr(0, path.size() - 1));
    if (level == Level::Refused) return "";
    made = level == Level::Made;
    return path.c_str();
  }
};

// The names of the temporary folder, taken at its first call.
struct TmpNames {
  std::string vendor, product;
};

// A text built once, on the first call, under the thread-safe one-time initialisation.
struct OnceText {
  std::once_flag once;
  std::string text;
  template <class Build>
  const char* get(Build build) {
    std::call_once(once, [&] { text = build(); });
    return text.c_str();
  }
};

// Process-wide by nature: the texts are handed out as pointers that stay valid until unload.
TmpNames g_tmpNames;
OnceText g_tmp, g_userBase, g_user, g_common, g_userLog;
WriteFolder g_userWrite, g_commonWrite;

}  // namespace
}  // namespace dirmap

using dirmap::loadRecord;
using dirmap::vendorPath;

extern "C" {

const char* agentTmpDir(void) {
  return dirmap::g_tmp.get([] {
    dirmap::g_tmpNames = {vendorShortName(), productName()};
    return vendorPath(loadRecord().tmp, dirmap::g_tmpNames.vendor, dirmap::g_tmpNames.product.c_str(), false, nullptr);
  });
}

const char* agentTmpDirForWrite(void) {
  // The path and its names are fixed at the first call; the folders are made again on every call.
  const char* path = agentTmpDir();
  std::string runtime = loadRecord().tmp;
  runtime.pop_back();
  if (!agent_fs_private_dir(runtime.c_str())) return "";
  const dirmap::TmpNames& names = dirmap::g_tmpNames;
  if (vendorPath(runtime, names.vendor, names.product.c_str(), true, agent_fs_private_dir).empty()) return "";
  return path;
}

const char* userDataBaseDir_utf8(void) {
  return dirmap::g_userBase.get([] { return dirmap::userPath(nullptr); });
}

const char* userDataDir_utf8(void) {
  return dirmap::g_user.get([] { return dirmap::userPath(productName()); });
}

const char* userDataDirForWrite_utf8(void) {
  return dirmap::g_userWrite.get([] { return productName(); });
}

const char* userDataCommonDir_utf8(void) {
  return dirmap::g_common.get([] { return dirmap::userPath("Common"); });
}

const char* userDataCommonDirForWrite_utf8(void) {
  return dirmap::g_commonWrite.get([] { return "Common"; });
}

const char* userLogDir_utf8(void) {
  // Asked on every call, so its folders are made once they can be.
  const char* dir = userDataDirForWrite_utf8();
  if (*dir == '\0') return "";
  return dirmap::g_userLog.get([dir] { return std::string(dir) + "log/"; });
}

}  // extern "C"
