#include <vt_test/private_root.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace vt_test {
namespace {

// Set to the pid of the process that owns the root; its children and forks find the root but leave it alone.
constexpr const char* kOwner = "VT_TEST_ROOT_OWNER";

void removeRoot() {
  const char* owner = std::getenv(kOwner);
  const char* root = std::getenv("VELTRAN_ROOT");
  if (!owner || !root || getpid() != std::atoi(owner)) return;  // a forked child leaving through exit()
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

std::vector<std::string> ownArguments() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace

std::string privateRoot() {
  const char* root = std::getenv("VELTRAN_ROOT");
  return root ? root : "";
}

bool detail::enterPrivateRoot() {
  static bool entered = false;
  if (entered) return true;
  entered = true;
  if (const char* owner = std::getenv(kOwner); owner && std::getenv("VELTRAN_ROOT")) {
    if (getpid() == std::atoi(owner)) std::atexit(removeRoot);
    std::filesystem::create_directories(privateRoot() + "/var/lib/veltran");
    std::filesystem::create_directories(privateRoot() + "/var/log/veltran");
    return true;
  }
  char tmpl[] = "/tmp/vt_test_root_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  chmod(tmpl, 0755);
  setenv("VELTRAN_ROOT", tmpl, 1);
  setenv(kOwner, std::to_string(getpid()).c_str(), 1);
  std::vector<std::string> args = ownArguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execve("/proc/self/exe", argv.data(), environ);
  std::abort();
}

}  // namespace vt_test
