// zpminstall DESCRIPTION MODULE: installs a kernel crypto plug-in into the plug-in configuration ("zpm.cfg" and the
// kernel host's service list) while the kernel host runs, which loads the module; exits 0 when it is installed or
// was already. The system's start uses it for the plug-ins installed by default.
#include <provset/provset.h>

#include <cstdio>
#include <cstring>

namespace {

void sink(const char*, int32_t, int32_t level, const char* text) {
  if (level <= 1) std::fprintf(stderr, "zpminstall: %s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DESCRIPTION MODULE\n", argv[0]);
    return 2;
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
