#include "test_support.h"

#include <vt_test/private_root.h>

#include <fstream>
#include <sstream>

namespace optstore_test {

std::string varDir() { return vt_test::privateRoot() + "/var/lib/veltran/"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace optstore_test
