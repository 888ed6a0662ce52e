#include <vt_test/python.h>
#include <vt_test/tree.h>

#include <unistd.h>

namespace vt_test {

std::string python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string pythonHelperDir() { return std::string(VT_TEST_SUPPORT_DIR) + "/python"; }

std::string bridgeClientScript() { return pythonHelperDir() + "/bridge_client.py"; }

}  // namespace vt_test
