// lpcfg_check FILE: checks the syntax of a policy file and prints the errors and warnings of the parse.
// LANGUAGE naming Russian ("ru", "rus", "ru_RU", ...) selects the Russian message texts.
#include <lp_cfg/lp_cfg.h>

#include <logsink/catalogue.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "lpcfg_check");
    return 1;
  }
  const char* language = std::getenv("LANGUAGE");
  if (language && std::strncmp(language, "ru", 2) == 0) elog::catalogue_select_language(elog::LANGUAGE_RUSSIAN);
  std::string text;
  if (!lpcfg_read_file(argv[1], text)) {
    std::fprintf(stderr, "%s: cannot read the file (or it is empty)\n", argv[1]);
    return 1;
  }
  std::string collector;
  const bool ok = lpcfg_check_text(text.data(), text.size(), &collector, nullptr, nullptr);
  if (!collector.empty()) std::printf("%s\n", collector.c_str());
  return ok ? 0 : 1;
}
