// statcon's command tree with handlers of the test's own for the commands that register themselves from files of
// their own: each prints what the tree hands it.
#include "command_registry.h"
#include "statcon.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

void statistics(uint32_t type, uint32_t operation, uint32_t view) {
  std::printf("statistics %u %u %u\n", type, operation, view);
}

// Prints the words; a word "bad" stands for words the command's own parser refuses.
bool printWords(const char* command, const std::vector<std::string>& words) {
  std::printf("%s", command);
  bool understood = true;
  for (const std::string& w : words) {
    std::printf(" [%s]", w.c_str());
    if (w == "bad") understood = false;
  }
  std::printf("\n");
  return understood;
}

bool states(std::vector<std::string>& words, cli::usage_base&) { return printWords("states", words); }
bool filters(std::vector<std::string>& words, cli::usage_base&) { return printWords("filters", words); }
// A handler that meets a reply too short for its fields.
bool proxies(std::vector<std::string>&, cli::usage_base&) { throw "CommandStreamError"; }

const statcon::RegisterStatistics kStatistics(statistics);
const statcon::RegisterExtended kStates(statcon::ExtendedCommand::States, states);
const statcon::RegisterExtended kFilters(statcon::ExtendedCommand::Filters, filters);
const statcon::RegisterExtended kProxies(statcon::ExtendedCommand::Proxies, proxies);

}  // namespace

int main(int argc, char** argv) { return statcon_main(argc, argv); }
