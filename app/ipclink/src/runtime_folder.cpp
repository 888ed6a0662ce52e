#include "runtime_folder.h"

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
