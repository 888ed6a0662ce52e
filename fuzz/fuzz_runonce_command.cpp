// RunOnce values: the command-line splitter either refuses a line or gives arguments that hold no NUL.
#include <session/session.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  std::string error;
  if (!session::splitCommandLine(line, argv, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (argv.empty()) std::abort();
  size_t total = 0;
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) std::abort();
    total += a.size();
  }
  if (total > line.size()) std::abort();
  return 0;
}
