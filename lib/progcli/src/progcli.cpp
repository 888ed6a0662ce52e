// The shared command-line conventions: usage, version line, wrong arguments.
#include <progcli/progcli.h>

#include <dirmap/dirmap.h>

#include <cstring>

namespace progcli {

const char* program_path(const Program& p, int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : p.name;
}

void print_version(const char* name) {
  std::printf("%s (%s) %s\n", name, productName(), productVersion());
  std::fflush(stdout);
}

int help(const Program& p, int argc, char** argv) {
  p.usage(stdout, program_path(p, argc, argv));
  std::fflush(stdout);
  return 0;
}

int usage_error(const Program& p, int argc, char** argv, const char* reason) {
  if (reason != nullptr) std::fprintf(stderr, "%s: %s\n", p.name, reason);
  p.usage(stderr, program_path(p, argc, argv));
  return p.usageStatus;
}

bool answer_standard(const Program& p, int argc, char** argv, int& status) {
  if (argc != 2 || argv[1] == nullptr) return false;
  const char* arg = argv[1];
  if (std::strcmp(arg, "--help") == 0 || (p.shortHelp && std::strcmp(arg, "-h") == 0)) {
    status = help(p, argc, argv);
    return true;
  }
  if (std::strcmp(arg, "--version") == 0) {
    print_version(p.name);
    status = 0;
    return true;
  }
  return false;
}

}  // namespace progcli
