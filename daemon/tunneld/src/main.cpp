// tunneld: the daemon program.
#include "default_settings.h"
#include "shell.h"

#include <dirmap/dirmap.h>
#include <wiring/daemon_neighbours.h>
#include <optstore/listener.h>
#include <progcli/progcli.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kWriteDefaults = "--write-default-settings";

void usage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [-d | -f]\n"
               "       %s --write-default-settings\n"
               "Runs the VPN daemon. Without an argument it runs as a service, in the foreground under a service\n"
               "manager (SIGTERM stops it); an argument starting with -d or -f runs it as a console program for\n"
               "debugging (Ctrl+C stops it).\n"
               "  --write-default-settings  make the daemon's folders and write the settings file\n"
               "                            (localsettings.ini) with default values, then end; an existing file\n"
               "                            keeps every value and gets the settings it lacks; a file with lines the\n"
               "                            daemon would not keep is left unchanged and the reasons printed (exit 1)\n"
               "  -h, --help                this text\n"
               "  --version                 the product version\n",
               program, program);
}

const progcli::Program kProgram{"tunneld", usage};

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  bool writeDefaults = false;
  for (int i = 1; i < argc; ++i) {
    if (console_mode_argument(argv[i])) continue;
    if (std::strcmp(argv[i], kWriteDefaults) == 0) {
      writeDefaults = true;
      continue;
    }
    // Anything else would otherwise start the service: refuse it before anything starts.
    const std::string reason = "unknown argument " + std::string(argv[i]);
    return progcli::usage_error(kProgram, argc, argv, reason.c_str());
  }
  if (writeDefaults) {
    if (argc != 2)
      return progcli::usage_error(kProgram, argc, argv, "--write-default-settings takes no other argument");
    // The settings file of a fresh installation, or the parameters an existing one lacks; then ends.
    return write_default_settings();
  }
  const DaemonParts parts{.pmpClient = ike_daemon_pmp_client()};
  return daemon_main(argc, argv, parts);
}
