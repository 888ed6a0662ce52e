// tunneld: the daemon program.
#include "default_settings.h"
#include "shell.h"

#include <dirmap/dirmap.h>
#include <ike/daemon_neighbours.h>
#include <optstore/listener.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  // The settings file of a fresh installation, or the parameters an existing one lacks; then ends.
  if (argc == 2 && std::strcmp(argv[1], "--write-default-settings") == 0) return write_default_settings();
  const DaemonParts parts{.pmpClient = ike_daemon_pmp_client()};
  return daemon_main(argc, argv, parts);
}
