// lpcfg_check [--syntax-only] [--dump] FILE: checks a policy file as its activation would, without a daemon: the
// parse with its consistency pass, then (unless --syntax-only) the resolution of the algorithms it names. Prints the
// errors and warnings; with --dump, a good check also prints the model as JSON.
// LANGUAGE naming Russian ("ru", "rus", "ru_RU", ...) selects the Russian message texts.
#include "plugin_db_query.h"

#include <lp_cfg/algs.h>
#include <lp_cfg/dump.h>
#include <lp_cfg/lp_cfg.h>

#include <logsink/catalogue.h>
#include <logsink/message.h>
#include <progcli/progcli.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(std::FILE* out, const char* program) {
  std::fprintf(
      out,
      "usage: %s [--syntax-only] [--dump] FILE\n"
      "Checks a policy file as its activation does: the syntax, the consistency of its sections and the\n"
      "algorithms it names. Ends with 0 when the policy would be activated with every algorithm available,\n"
      "1 when it has errors, 2 for a wrong command line.\n"
      "The algorithms are looked up without a daemon, as installed on this machine: the crypto-provider\n"
      "core's names, the plug-in configuration's built-ins and the algorithms that the enabled plug-ins of the\n"
      "plug-in database (%s) list as enabled. No plug-in is loaded, so a plug-in that is installed but\n"
      "fails to start in the daemon still counts here.\n"
      "  --syntax-only  check the syntax and the consistency only, not the algorithms (a policy written\n"
      "                 for another machine)\n"
      "  --dump         after a good check, print the model as JSON\n"
      "  -h, --help     this text\n"
      "  --version      the product version\n"
      "LANGUAGE naming Russian (ru, ru_RU, ...) selects the Russian message texts.\n",
      program, plugin_db_path().c_str());
}

const progcli::Program kProgram{"lpcfg_check", usage};

struct Check {
  bool dump = false;
  bool syntaxOnly = false;
  std::string json;
  std::string undefined;  // the algorithms nothing offers, as activation lists them
};

// After a good parse: the model as activation installs it has its algorithms resolved.
bool resolveAlgorithms(LPCFG::lsp_t& model, void* context) {
  auto& check = *static_cast<Check*>(context);
  if (check.dump) check.json = lpcfg_dump_json(model);
  if (check.syntaxOnly) return true;
  const LPCFG::alg_resolve_result_t r =
      LPCFG::alg_table_resolve(model.algs, LPCFG::kNoAlgMessage, LPCFG::kNoAlgMessage, nullptr);
  check.undefined = r.undefined;
  return r.undefined.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  Check check;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0 && !check.dump && path == nullptr) {
      check.dump = true;
    } else if (std::strcmp(argv[i], "--syntax-only") == 0 && !check.syntaxOnly && path == nullptr) {
      check.syntaxOnly = true;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      const std::string reason = "unknown option " + std::string(argv[i]);
      return progcli::usage_error(kProgram, argc, argv, reason.c_str());
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      return progcli::usage_error(kProgram, argc, argv, "one policy file at a time");
    }
  }
  if (path == nullptr) return progcli::usage_error(kProgram, argc, argv, "no policy file given");
  const char* language = std::getenv("LANGUAGE");
  if (language && std::strncmp(language, "ru", 2) == 0) elog::catalogue_select_language(elog::LANGUAGE_RUSSIAN);
  std::string text;
  if (!lpcfg_read_file(path, text)) {
    std::fprintf(stderr, "%s: cannot read the file (or it is empty)\n", path);
    return 1;
  }
  std::string reason;
  const bool haveDb = !check.syntaxOnly && plugin_db_open(reason);
  if (!check.syntaxOnly && !haveDb)
    std::fprintf(stderr,
                 "lpcfg_check: the plug-in database cannot be read (%s): only the built-in and the core's "
                 "algorithms are known\n",
                 reason.c_str());
  lpcfg_conf_get_alg = &plugin_db_get_alg;
  std::string collector;
  const bool ok = lpcfg_check_text(text.data(), text.size(), &collector, resolveAlgorithms, &check);
  if (haveDb) plugin_db_close();
  if (!collector.empty()) std::printf("%s\n", collector.c_str());
  if (!check.undefined.empty()) {
    // The message activation writes for the same policy.
    TLogMessage m(LPCFG::LPLOG_ALGS_UNDEFINED, TLogMessage::kNeverWrite);
    m.text(check.undefined);
    std::string line;
    m.getText(line);
    std::printf("%s\n", line.c_str());
    std::fprintf(stderr, "lpcfg_check: algorithms looked up in the crypto-provider core and in %s\n",
                 plugin_db_path().c_str());
  }
  if (ok && check.dump) std::fputs(check.json.c_str(), stdout);
  return ok ? 0 : 1;
}
