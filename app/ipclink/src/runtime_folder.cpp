#include "runtime_folder.h"

#include <sys/stat.h>

#include <cstdlib>

namespace bridge::detail {

std::string runtimeFolder() {
  const char* root = std::getenv("VELTRAN_ROOT");
  std::string folder = root ? root : "";
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/run/veltran";
}

std::string pipeFolder() { return runtimeFolder() + "/pipe"; }

// The well-known rendezvous name every client looks for (instance 0).
std::string bridgeSocketPath() { return pipeFolder() + "/tunneld_bridge_pipe0"; }

}  // namespace bridge::detail

namespace bridge::detail {

bool expectedServerUid(uid_t& uid) {
  const char* root = std::getenv("VELTRAN_ROOT");
  if (!root || !*root) {
    uid = 0;
    return true;
  }
  struct stat st {};
  if (::lstat(runtimeFolder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  uid = st.st_uid;
  return true;
}

}  // namespace bridge::detail
