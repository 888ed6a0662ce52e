// zpminstall DESCRIPTION MODULE: installs a kernel crypto plug-in into the plug-in configuration ("zpm.cfg" and the
// kernel host's service list) while the kernel host runs, which loads the module; exits 0 when it is installed or
// was already. The system's start uses it for the plug-ins installed by default.
#include <progcli/progcli.h>
#include <provset/provset.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void sink(const char*, int32_t, int32_t level, const char* text) {
  if (level <= 1) std::fprintf(stderr, "zpminstall: %s\n", text);
}

void usage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s DESCRIPTION MODULE\n"
               "Installs a kernel crypto plug-in into the plug-in configuration while the kernel host runs, which\n"
               "loads it; ends with 0 when it is installed or was already.\n"
               "  DESCRIPTION   the plug-in's description file\n"
               "  MODULE        the plug-in's module file\n"
               "  -h, --help    this text\n"
               "  --version     the product version\n",
               program);
}

const progcli::Program kProgram{"zpminstall", usage};

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  if (argc != 3) return progcli::usage_error(kProgram, argc, argv, "wants two arguments");
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') {
      const std::string reason = "unknown option " + std::string(argv[i]);
      return progcli::usage_error(kProgram, argc, argv, reason.c_str());
    }
  ZP_Conf_InitLog(sink);
  int32_t status = ZP_Conf_Init(1, 0, nullptr, 0);
  if (status == ZP_OK) {
    status = ZP_Conf_InstallPlugin(argv[1], argv[2], nullptr);
    if (status == ZP_ERR_ALREADY_EXISTS) status = ZP_OK;
  }
  ZP_Conf_Finit();
  if (status != ZP_OK) {
    char text[64];
    std::fprintf(stderr, "zpminstall: %s: %s (%d)\n", argv[1], ZP_Conf_StatusToStr(status, text, sizeof text), status);
    return 1;
  }
  return 0;
}
