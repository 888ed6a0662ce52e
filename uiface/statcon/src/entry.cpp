// The entry: language, bridge hooks, localization, and the top-level command tree that hands the first matching
// command to its handler.
#include "catalogue.h"
#include "command_registry.h"
#include "statcon.h"

#include <monitor/cli_usage.h>
#include <monitor/mon_lang.h>

#include <dirmap/dirmap.h>
#include <uilogic/console.h>
#include <uilogic/texts.h>

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The language word that may open the command line, or null.
const char* languageWord(const char* word) {
  // Case does not matter, and the answer is a fixed lower-case literal: "RUS" gives "rus", so
  // later steps see one spelling.
  if (strcasecmp(word, "rus") == 0) return "rus";
  if (strcasecmp(word, "eng") == 0) return "eng";
  return nullptr;
}

void loadLocalization(const std::string& language) {
  // Both are static: the loader with its modules outlives the call, and the flag, set before
  // loading, makes a later call return at once, even after a failed load or with another language.
  static Loc::Loader loader;
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  loader.addModule(new Loc::UIModule);
  loader.addModule(new statcon::CatalogueModule);
  std::string error;
  // A failed load costs only a printed line; the run goes on.
  if (!loader.load(agentEtcDir(), language.c_str(), &error)) cli_printf("%s\n", error.c_str());
}

// A command of the tree whose handler this build lacks.
void notAvailable(const char* option, int& status) {
  std::fprintf(stderr, "statcon: the command %s is not available in this build\n", option);
  status = kStatconUsage;
}

// Runs a command's handler; a reply shorter than its fields ends the command with one line.
template <class F>
void runCommand(F&& handler) {
  // Only a thrown const char* ends here as the malformed reply line; an exception of another type
  // passes through to the caller. The status is left as it was.
  try {
    handler();
  } catch (const char*) {
    statcon_malformed_reply();
  }
}

void runStatistics(uint32_t type, uint32_t operation, uint32_t view, int& status) {
  const statcon::StatisticsHandler handler = statcon::command_handlers().statistics;
  if (handler == nullptr) return notAvailable("-s", status);
  runCommand([&] { handler(type, operation, view); });
}

// The words a user gives to see an extended command's own usage, which the usage text itself tells of: that
// usage is the answer, so the run ends as a matched command does and not as words the command refused.
bool asksForUsage(const std::vector<std::string>& words) {
  // Exactly one word, in either case: "--HELP" counts, "--help -view" does not.
  return words.size() == 1 && strcasecmp(words.front().c_str(), "--help") == 0;
}

void addExtended(cli::usage_base& usage, const char* help, const char* option, statcon::ExtendedHandler handler,
                 int& status) {
  cli::node_t c = usage.addCommand(help);
  c.addOption(option, "", false);
  // The lambda captures by reference, including the parameters option and handler, so it must not
  // be kept or run after addExtended returns.
  c.run([&](std::vector<std::string>& words, cli::usage_base& parser) {
    if (handler == nullptr) return notAvailable(option, status);
    runCommand([&] {
      // The handler runs first in either case; a refusal sets the usage status only when the words
      // were not a plain request for help.
      if (!handler(words, parser) && !asksForUsage(words)) status = kStatconUsage;
    });
  });
}

void addPolicyCommand(cli::usage_base& usage, const char* help, const char* option, void (*handler)()) {
  cli::node_t c = usage.addCommand(help);
  c.addOption(option, "", false);
  std::vector<std::string> rest;
  if (c.parse(rest)) runCommand(handler);
}

// The six commands, each parsed as soon as it is declared; the parser prints what it owes when it goes.
int runTree(int count, char** words, const char* program) {
  // Declared outside the block so that it outlives the parser, which the inner block destroys
  // before the final flush.
  int status = kStatconDone;
  {
    cli::usage_t<cli::out_t> usage(count, words);
    usage.setHeader(std::string(mon_lang_str("Usage:\n  ", "Формат:\n  ")) + program + " [rus|eng]" +
                    mon_lang_str(" [command ...]", " [команда ...]") + "\n\n" +
                    mon_lang_str("List of commands:", "Список команд:") + "\n");
    {
      cli::node_t c = usage.addCommand(mon_lang_str("Show Statistics", "Показать статистику"));
      c.addOption("-s", mon_lang_str("statistics type", "тип статистики"), true);
      auto& type = c.addArgument<uint32_t>(nullptr);
      // The values are masks that add up: ike is 6 and holds the 4 of ike2, and all is 71 = 1 + 6
      // + 64, so fcache (16) is not part of all and has to be asked for by name.
      type.addDefault("ipsec", "", 1)
          .addValue("ike", "", 6)
          .addValue("ike2", "", 4)
          .addValue("fcache", "", 16)
          .addValue("em", "", 64)
          .addValue("all", "", 71);
      c.addOption("-cmd", mon_lang_str("Additional operation", "Дополнительное действие"), false);
      // The default 0 means no operation, so a run without -cmd only shows.
      auto& operation = c.addArgument<uint32_t>(nullptr, true).setDefault(0);
      operation.addValue("clear", mon_lang_str("clear statistics", "очистить статистику"), 1)
          .addValue("restore", mon_lang_str("restore statistics", "восстановить статистику"), 2);
      c.addOption("-view", "Output formatting mode", false);
      auto& view = c.addArgument<uint32_t>(nullptr);
      view.addDefault("table", "print in tabular format", 0)
          .addValue("json", "print in JSON format", 2)
          .addValue("list", "print in format '<paramd name>:\t<param value>'", 1);
      std::vector<std::string> rest;
      if (c.parse(rest)) runStatistics(type.value, operation.value, view.value, status);
    }
    const statcon::CommandHandlers& handlers = statcon::command_handlers();
    addExtended(usage, mon_lang_str("Show IKE/IPsec States info", "Показать информацию по IKE/IPsec стейтам"), "-i",
                handlers.states, status);
    addExtended(usage, mon_lang_str("Show Filters info", "Показать информацию по фильтрам"), "-f", handlers.filters,
                status);
    addPolicyCommand(usage, mon_lang_str("Show Policy info", "Показать информацию о политике"), "-p",
                     statcon_policy_info);
    addPolicyCommand(usage, mon_lang_str("Show Policy details", "Показать отладочную информацию о политике"), "-pp",
                     statcon_policy_details);
    addExtended(usage, mon_lang_str("Show proxies info", "Показать информацию по прокси"), "-proxy", handlers.proxies,
                status);
    // Asked after all six commands were declared, since each is parsed at its declaration and only
    // then is it known whether one matched.
    if (!usage.done()) status = kStatconUsage;
  }
  // Comes after the block because the parser prints its remaining text when it is destroyed.
  std::fflush(stdout);
  return status;
}

}  // namespace

namespace statcon {

// The table is a local static, built on first use. Static objects in other files register before
// main in no fixed order, and this way the first of them already finds it constructed.
CommandHandlers& command_handlers() {
  static CommandHandlers handlers;
  return handlers;
}

// Writes one slot of the shared table; registering the same command again replaces the earlier
// handler.
RegisterExtended::RegisterExtended(ExtendedCommand which, ExtendedHandler handler) {
  CommandHandlers& h = command_handlers();
  switch (which) {
    case ExtendedCommand::States:
      h.states = handler;
      break;
    case ExtendedCommand::Filters:
      h.filters = handler;
      break;
    case ExtendedCommand::Proxies:
      h.proxies = handler;
      break;
  }
}

}  // namespace statcon

int statcon_main(int argc, char** argv) {
  // The console's language is the default, and a language word on the command line overrides it.
  std::string language = cli_get_console_lang();
  int first = 1;
  if (argc > 1) {
    if (const char* word = languageWord(argv[1])) {
      language = word;
      first = 2;
    }
  }
  // Must precede the mon_lang_str calls below, as the usage texts are picked while the tree is
  // being built.
  mon_select_lang(language.c_str());

  CommandSender& sender = CommandSender::Instance();
  // The hooks are set before any command runs, so a failure of the first request already reaches
  // them. Read and write failures share one function, and so do the two timeouts.
  sender.onReadError = statcon_bridge_error;
  sender.onWriteError = statcon_bridge_error;
  sender.onReadTimeout = statcon_bridge_timeout;
  sender.onWriteTimeout = statcon_bridge_timeout;
  // Static, so that the pointer given to the sender stays valid after this function returns.
  static CLI_AdminAuthHandler adminLogin;
  sender.adminAuthHandler = &adminLogin;

  loadLocalization(language);

  // Without any word the run shows statistics type 1 as a table, the same values the tree has as
  // defaults for -s. A language word alone makes argc 2 and goes to the tree with no words left.
  if (argc <= 1) {
    int status = kStatconDone;
    runStatistics(1, 0, 0, status);
    std::fflush(stdout);
    return status;
  }
  // For "statcon rus -p" argc is 3 and first is 2, so the tree gets one word, "-p"; argv[0] goes
  // along separately for the usage header.
  return runTree(argc - first, argv + first, argv[0]);
}
