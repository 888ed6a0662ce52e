// The folder record, the per-user base and productSpecs, built when the library loads.
#include "state.h"

#include <dirmap/dirmap.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dirmap {
namespace {

std::string executableFolder() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};  // no valid value: left empty
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

// Programs lie in bin/ and their libraries and plug-ins in lib/ beside it, in the build tree and in an installed one
// alike: the library folder is the program folder's sibling "lib/".
std::string libraryFolder(const std::string& programFolder) {
  if (programFolder.size() < 2) return programFolder;
  const size_t slash = programFolder.rfind('/', programFolder.size() - 2);
  return slash == std::string::npos ? programFolder : programFolder.substr(0, slash + 1) + "lib/";
}

bool absolutePath(const char* p) { return p != nullptr && p[0] == '/'; }

// The user entry of the effective user (getpwuid_r grows its buffer as needed).
bool userEntry(passwd& pw, std::vector<char>& buf) {
  passwd* found = nullptr;
  for (size_t size = 1024; size <= (1u << 20); size *= 2) {
    buf.resize(size);
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    return rc == 0 && found != nullptr;
  }
  return false;
}

// The temporary folder: the product's runtime folder. A user process outside a test tree gets its
// own under $XDG_RUNTIME_DIR, since /run/veltran belongs to root.
std::string runtimeFolder(const std::string& root, bool rootSet) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!rootSet && geteuid() != 0 && absolutePath(xdg)) {
    std::string dir = xdg;
    if (dir.back() != '/') dir += '/';
    return dir + productVendor() + "/";
  }
  return root + "/run/" + productVendor() + "/";
}

std::string userBaseFolder(const std::string& install, const std::string& userName, const char* home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (absolutePath(xdg)) return xdg;
  if (absolutePath(home)) {
    std::string base = home;
    if (base.back() != '/') base += '/';
    return base + ".local/share";
  }
  return install + userName;
}

LoadRecord build() {
  LoadRecord r;
  const char* rootEnv = std::getenv("VELTRAN_ROOT");
  bool rootSet = rootEnv != nullptr && rootEnv[0] != '\0';
  std::string root = rootSet ? rootEnv : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string word = productVendor();

  r.install = executableFolder();
  r.lib = libraryFolder(r.install);
  r.etc = root + "/etc/" + word + "/";
  r.var = root + "/var/lib/" + word + "/";
  r.log = root + "/var/log/" + word + "/";
  r.help = root + "/usr/share/doc/" + word + "/help/";
  r.tmp = runtimeFolder(root, rootSet);
  // The product name of load time, never a replaced one.
  r.regKey = std::string("SOFTWARE\\") + vendorShortName() + "\\" + "VELTRAN Client";

  passwd pw{};
  std::vector<char> buf;
  bool havePw = userEntry(pw, buf);
  if (havePw && pw.pw_name != nullptr) r.userName = pw.pw_name;
  const char* home = std::getenv("HOME");
  if (!absolutePath(home) && havePw) home = pw.pw_dir;
  r.userBase = userBaseFolder(r.install, r.userName, home);

  char specs[512];
  std::snprintf(specs, sizeof specs, "%s %s.%s %s/%s", productTarget(), productVersion(), productBuild(), productOs(),
                productCpu());
  r.specs = specs;
  return r;
}

// Constructed while the library loads; the identity texts it reads are constant-initialised. Never destroyed: the
// C functions hand out pointers into it, and threads of loaded modules may still read them while the process exits.
const LoadRecord& g_record = *new LoadRecord(build());

}  // namespace

const LoadRecord& loadRecord() { return g_record; }

}  // namespace dirmap

extern "C" {

const char* agentBinDir(void) { return dirmap::loadRecord().install.c_str(); }
const char* agentLibDir(void) { return dirmap::loadRecord().lib.c_str(); }
const char* agentEtcDir(void) { return dirmap::loadRecord().etc.c_str(); }
const char* systemEtcDir(void) { return dirmap::loadRecord().etc.c_str(); }
const char* systemVarDir(void) { return dirmap::loadRecord().var.c_str(); }
const char* systemVarEtcDir(void) { return dirmap::loadRecord().var.c_str(); }
const char* agentHelpDir(void) { return dirmap::loadRecord().help.c_str(); }
const char* systemLogDir(void) { return dirmap::loadRecord().log.c_str(); }
const char* systemTmpDir(void) { return dirmap::loadRecord().tmp.c_str(); }
const char* regKeyAgentParams(void) { return dirmap::loadRecord().regKey.c_str(); }
const char* curproc_userName(void) { return dirmap::loadRecord().userName.c_str(); }
const char* productSpecs(void) { return dirmap::loadRecord().specs.c_str(); }

}  // extern "C"
