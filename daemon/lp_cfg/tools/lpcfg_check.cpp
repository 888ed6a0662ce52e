// lpcfg_check [--dump] FILE: checks the syntax of a policy file and prints the errors and warnings of the parse;
// with --dump, a good parse also prints the model as JSON.
// LANGUAGE naming Russian ("ru", "rus", "ru_RU", ...) selects the Russian message texts.
#include <lp_cfg/dump.h>
#include <lp_cfg/lp_cfg.h>

#include <logsink/catalogue.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const bool dump = argc == 3 && std::strcmp(argv[1], "--dump") == 0;
  if (argc != 2 && !dump) {
    std::fprintf(stderr, "usage: %s [--dump] FILE\n", argc > 0 ? argv[0] : "lpcfg_check");
    return 1;
  }
  const char* path = argv[argc - 1];
  const char* language = std::getenv("LANGUAGE");
  if (language && std::strncmp(language, "ru", 2) == 0) elog::catalogue_select_language(elog::LANGUAGE_RUSSIAN);
  std::string text;
  if (!lpcfg_read_file(path, text)) {
    std::fprintf(stderr, "%s: cannot read the file (or it is empty)\n", path);
    return 1;
  }
  std::string collector;
  std::string json;
  auto toJson = [](LPCFG::lsp_t& model, void* out) {
    *static_cast<std::string*>(out) = lpcfg_dump_json(model);
    return true;
  };
  const bool ok = lpcfg_check_text(text.data(), text.size(), &collector, dump ? +toJson : nullptr, &json);
  if (!collector.empty()) std::printf("%s\n", collector.c_str());
  if (ok && dump) std::fputs(json.c_str(), stdout);
  return ok ? 0 : 1;
}
