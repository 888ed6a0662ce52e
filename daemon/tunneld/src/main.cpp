// tunneld: the daemon program.
#include "shell.h"

#include <dirmap/dirmap.h>
#include <ike/daemon_neighbours.h>
#include <optstore/listener.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  // Writes the store's defaults as the local settings file of a fresh installation, then ends.
  if (argc == 2 && std::strcmp(argv[1], "--write-default-settings") == 0) {
    std::string text;
    if (!ZOZIDUV::server.save(&text)) {
      std::fprintf(stderr, "Cannot write the default settings: %s\n", text.c_str());
      return 1;
    }
    return 0;
  }
  const DaemonParts parts{.pmpClient = ike_daemon_pmp_client()};
  return daemon_main(argc, argv, parts);
}
