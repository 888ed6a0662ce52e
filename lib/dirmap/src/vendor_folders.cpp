// The vendor and product folders (temporary and per-user), built at the first call.
#include "state.h"

#include <dirmap/dirmap.h>

#include <sys/stat.h>

#include <cerrno>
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

// The per-user base is the user's own data home, which may legitimately be a symlink: it is only
// made when missing. The vendor and product levels below it must be private folders.
bool makeMissingFolder(const char* path) { return mkdir(path, 0700) == 0 || errno == EEXIST; }

std::string userPath(const char* last, bool create) {
  const std::string& base = loadRecord().userBase;
  if (create) makeMissingFolder(base.c_str());
  return vendorPath(base, vendorShortName(), last, create, agent_fs_private_dir);
}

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

TmpNames g_tmpNames;
OnceText g_tmp, g_userBase, g_user, g_userWrite, g_common, g_commonWrite, g_userLog;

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
  return dirmap::g_userBase.get([] { return dirmap::userPath(nullptr, false); });
}

const char* userDataDir_utf8(void) {
  return dirmap::g_user.get([] { return dirmap::userPath(productName(), false); });
}

const char* userDataDirForWrite_utf8(void) {
  return dirmap::g_userWrite.get([] { return dirmap::userPath(productName(), true); });
}

const char* userDataCommonDir_utf8(void) {
  return dirmap::g_common.get([] { return dirmap::userPath("Common", false); });
}

const char* userDataCommonDirForWrite_utf8(void) {
  return dirmap::g_commonWrite.get([] { return dirmap::userPath("Common", true); });
}

const char* userLogDir_utf8(void) {
  return dirmap::g_userLog.get([] {
    std::string dir = userDataDirForWrite_utf8();
    return dir.empty() ? dir : dir + "log/";
  });
}

}  // extern "C"
