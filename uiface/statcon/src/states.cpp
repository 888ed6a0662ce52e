// -i: the daemon's IKE SAs and IPsec SA bundles. The table form loads the IKE and/or bundle tables, narrows them by
// the rules of -ike-sa and -ipsec-sa, prints them as a tree or per table through one of six views with the count
// lines, and may delete or rekey what it kept; the id forms show one IKE SA or one bundle and may act on it; the
// last form asks the daemon to delete all IKE SAs.
#include "command_registry.h"
#include "statcon.h"

#include <monitor/cli_usage.h>
#include <monitor/filtering_help.h>
#include <monitor/filtering_rules.h>
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/sa_control.h>
#include <monitor/sa_printers.h>
#include <monitor/sa_tables.h>
#include <monitor/sa_validators.h>
#include <monitor/xfmt_view.h>

#include <ipclink/bridge_session.h>
#include <uilogic/console.h>
#include <uilogic/sessions_pool.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

enum SaShowMode : uint32_t { kShowAll = 0, kShowIke = 1, kShowIpsec = 2, kShowIpsecTree = 3 };
enum SaViewCode : uint32_t {
  kViewCount = 0,
  kViewLine = 1,
  kViewList = 2,
  kViewJson = 0x1000,
  kViewXml = 0x1001,
  kViewCsv = 0x1002,
};
constexpr uint32_t kKeyedView = 0x1000;
enum SaCommandCode : uint32_t { kCmdNone = 0, kCmdDelete = 1, kCmdRekey = 2, kCmdDeleteNoDp = 3 };

// How long requests the daemon keeps refusing (or answering empty) are repeated before the command gives up.
constexpr std::chrono::seconds kRepeatLimit{10};
// The asks for one IKE SA whose details the daemon has not yet got, and the pause between them.
constexpr int kIkeDetailsAsks = 10;
constexpr std::chrono::milliseconds kIkeDetailsPause{1000};

bool keyed(uint32_t view) { return (view & kKeyedView) != 0; }

void giveUp() {
  std::fflush(stdout);
  std::fprintf(stderr, "%s",
               mon_lang_str("tunneld did not answer the SA requests\n", "tunneld не ответил на запросы SA\n"));
}

// ---- the table form ----

std::vector<IpsecSaNode*> countingBundles(const std::vector<IpsecSaNode*>& nodes) {
  std::vector<IpsecSaNode*> out;
  for (IpsecSaNode* n : nodes)
    if (mon_bundle_counts(*n)) out.push_back(n);
  return out;
}

// The line and list views: one printer call per row, then its end text.
void printPlain(const StatesEnumerator& states, uint32_t mode, bool tree, bool list) {
  const char* const end = list ? ".\n\n" : "\n";
  const auto bundle = [&](const IpsecSaNode* node, bool child) {
    if (list) {
      uint32_t depth = 0;
      mon_print_bundle_list(depth, *node->row);
    } else {
      if (child) cli_printf("\t");
      mon_print_bundle_line(*node->row);
    }
    cli_printf("%s", end);
  };
  const auto ike = [&](const IkeSaNode* node) {
    if (list) {
      uint32_t depth = 0;
      mon_print_ike_sa_list(depth, *node->row);
    } else {
      mon_print_ike_sa_line(*node->row);
    }
    cli_printf("%s", end);
  };
  if (mode == kShowIpsec) {
    for (const IpsecSaNode* node : countingBundles(states.ipsecTable().nodes())) bundle(node, false);
    return;
  }
  if (mode == kShowAll && !tree)
    for (const IpsecSaNode* node : countingBundles(states.orphans())) bundle(node, false);
  for (const IkeSaNode* node : states.ikeTable().nodes()) {
    if (!node->row->visible) continue;
    const std::vector<IpsecSaNode*> children = countingBundles(node->bundles);
    if (tree && children.empty()) continue;
    ike(node);
    if (mode == kShowAll)
      for (const IpsecSaNode* child : children) bundle(child, true);
  }
}

void printKeyed(const StatesEnumerator& states, uint32_t mode, bool tree, uint32_t view) {
  {
    std::unique_ptr<ConsoleXfmtView> out = ConsoleXfmtView::create(view & ~kKeyedView);
    if (!out) return;
    out->beginRow();
    if (mode == kShowIpsec)
      mon_print_bundle_columns(*out);
    else
      mon_print_ike_sa_columns(*out);
    out->endRow();
    out->beginList();
    const auto bundleItems = [&](const std::vector<IpsecSaNode*>& nodes) {
      for (const IpsecSaNode* node : countingBundles(nodes)) {
        out->beginItem();
        mon_print_bundle_fields(*out, *node->row);
        out->endItem();
      }
    };
    if (mode == kShowIpsec) {
      bundleItems(states.ipsecTable().nodes());
    } else if (mode == kShowIke) {
      for (const IkeSaNode* node : states.ikeTable().nodes()) {
        if (!node->row->visible) continue;
        out->beginItem();
        mon_print_ike_sa_fields(*out, *node->row);
        out->endItem();
      }
    } else {
      if (!tree && !states.orphans().empty()) {
        out->beginItem();
        out->key("IPsec states");
        out->beginList();
        bundleItems(states.orphans());
        out->endList();
        out->endItem();
      }
      mon_print_ike_tree_fields(*out, states.ikeTable().nodes(), tree);
    }
    out->endList();
  }
  std::fflush(stdout);
  std::fputs("\n", stdout);
}

template <class Table>
void printCount(FILE* stream, const char* what, const Table& table) {
  const size_t count = table.rowCount();
  const size_t visible = table.visibleCount();
  std::fprintf(stream, "%s states count %u", what, static_cast<unsigned>(count));
  if (visible != count) std::fprintf(stream, " / filtered count %u", static_cast<unsigned>(visible));
  std::fputs("\n", stream);
}

void runTableCommand(StatesEnumerator& states, uint32_t mode, uint32_t command, FILE* stream) {
  if (command != kCmdDelete && command != kCmdRekey) return;
  const bool del = command == kCmdDelete;
  if (mode != kShowIpsec) {
    std::fputs(del ? "Deleting IKE states...\n" : "Rekeying IKE states...\n", stream);
    std::fflush(stream);
    forEachIkeSaNode(states.ikeTable(), del ? deleteIkeSaNode : rekeyIkeSaNode, nullptr);
  }
  if (mode != kShowIke) {
    std::fputs(del ? "Deleting IPsec states...\n" : "Rekeying IPsec states...\n", stream);
    std::fflush(stream);
    forEachIpsecSaNode(states.ipsecTable(), del ? deleteIpsecSaNode : rekeyIpsecSaNode, nullptr);
  }
}

bool showSaTables(uint32_t show, uint32_t view, const std::vector<std::string>& ikeWords,
                  const std::vector<std::string>& ipsecWords, uint32_t command) {
  const bool tree = show == kShowIpsecTree;
  const uint32_t mode = tree ? kShowAll : show;
  if (mode == kShowAll && keyed(view) && view != kViewJson) {
    std::printf("\nUnsupported output format for show all IKE/IPsec states tree.\n");
    return false;
  }
  MON::IKE::ValidatorChain ikeRules;
  if (!MON::parseValidatorChain<MON::IKE::Validators>(ikeWords, ikeRules)) {
    MON::printRulesHelp<MON::IKE::Validators>();
    cli_printf("\n");
    return false;
  }
  MON::IPsec::ValidatorChain ipsecRules;
  if (!MON::parseValidatorChain<MON::IPsec::Validators>(ipsecWords, ipsecRules)) {
    MON::printRulesHelp<MON::IPsec::Validators>();
    cli_printf("\n");
    return false;
  }
  BridgeSession* const session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return true;

  StatesEnumerator states;
  if (mode == kShowAll || mode == kShowIke) {
    states.ikeTable().setRules(std::move(ikeRules));
    if (!states.ikeTable().fill(session, kRepeatLimit)) {
      giveUp();
      return true;
    }
  }
  if (mode == kShowAll || mode == kShowIpsec) {
    states.ipsecTable().setRules(std::move(ipsecRules));
    if (!states.ipsecTable().fill(session, kRepeatLimit)) {
      giveUp();
      return true;
    }
  }

  if (view == kViewLine || view == kViewList)
    printPlain(states, mode, tree, view == kViewList);
  else if (keyed(view))
    printKeyed(states, mode, tree, view);
  std::fflush(stdout);

  FILE* const stream = keyed(view) ? stderr : stdout;
  if (mode != kShowIpsec) printCount(stream, "IKE", states.ikeTable());
  if (mode != kShowIke) printCount(stream, "IPsec", states.ipsecTable());
  runTableCommand(states, mode, command, stream);
  std::fflush(stream);
  return true;
}

// ---- the id forms ----

template <class Row, class Printer>
void printOne(uint32_t view, const Row& row, void (*list)(uint32_t&, const Row&), Printer fields) {
  if (view == kViewList) {
    uint32_t depth = 0;
    list(depth, row);
  } else if (std::unique_ptr<ConsoleXfmtView> out = ConsoleXfmtView::create(view & ~kKeyedView)) {
    out->beginItem();
    fields(*out, row);
    out->endItem();
    out.reset();
    std::fflush(stdout);
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
}

bool showIkeSaById(const std::string& text, uint32_t view, uint32_t command) {
  // The id as statcon and the monitor window print it; when no SA has it, as the event log's records name the SA.
  const uint64_t typed = mon_parse_hex64(text.c_str());
  auto found = std::make_unique<CmdLineIkeSaData>(typed);
  bool known = fetchIkeSaDetails(*found);
  if (!known && mon_ike_id_of_log_text(typed) != typed) {
    auto logged = std::make_unique<CmdLineIkeSaData>(mon_ike_id_of_log_text(typed));
    if (fetchIkeSaDetails(*logged)) {
      found = std::move(logged);
      known = true;
    }
  }
  CmdLineIkeSaData& row = *found;
  MonFormatBuffer buffer;
  std::printf("IKE SA id: %s\n", buffer.formatIkeSpi(row.ike_sa_id));
  std::fflush(stdout);
  if (!known) {
    cli_printf("%s", mon_lang_str("IKE SA not found.\n", "IKE SA не найдена.\n"));
    return true;
  }
  for (int ask = 1; row.revision == 0; ++ask) {
    if (ask == kIkeDetailsAsks) {
      giveUp();
      return true;
    }
    std::this_thread::sleep_for(kIkeDetailsPause);
    if (!fetchIkeSaDetails(row)) {
      cli_printf("%s", mon_lang_str("IKE SA not found.\n", "IKE SA не найдена.\n"));
      return true;
    }
  }
  printOne(view, row, mon_print_ike_sa_list, mon_print_ike_sa_fields);
  if (command == kCmdDelete) {
    cli_printf("Deleting...\n");
    std::fflush(stdout);
    (void)deleteIkeSa(row);  // the daemon's answer is not shown
  } else if (command == kCmdRekey) {
    cli_printf("Rekeying...\n");
    std::fflush(stdout);
    (void)rekeyIkeSa(row);  // as above
  }
  return true;
}

// Decimal first, then hexadecimal ("0x" allowed); anything else, or a number beyond 32 bits, is 0.
uint32_t readBundleId(const std::string& text) {
  for (const int base : {10, 16}) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (end != nullptr && *end == '\0') return value > UINT32_MAX || errno != 0 ? 0 : static_cast<uint32_t>(value);
  }
  return 0;
}

bool showIpsecBundleById(const std::string& text, uint32_t view, uint32_t command) {
  CmdLineIPsecSaData row(readBundleId(text));
  std::printf("IPsec SA id: %u (0x%x)\n", row.group_id, row.group_id);
  std::fflush(stdout);
  if (!fetchIpsecBundleDetails(row)) {
    cli_printf("%s", mon_lang_str("IPsec SA not found.\n", "IPsec SA не найдена.\n"));
    return true;
  }
  printOne(view, row, mon_print_bundle_list, mon_print_bundle_fields);
  if (command == kCmdDelete || command == kCmdDeleteNoDp) {
    cli_printf("Deleting...\n");
    std::fflush(stdout);
    // The daemon's answers are not shown: the bundle commands answer 0 whether or not the bundle exists.
    (void)(command == kCmdDelete ? deleteIpsecBundle(row) : deleteIpsecBundleNoDP(row));
  } else if (command == kCmdRekey) {
    cli_printf("Rekeying...\n");
    std::fflush(stdout);
    (void)rekeyIpsecBundle(row);  // as above
  }
  return true;
}

// ---- the forms ----

void addIdViews(cli::value_t<uint32_t>& view) {
  view.addDefault("list", "print info in format '<field name>: <field value>'", kViewList)
      .addValue("json", "print info in JSON format", kViewJson)
      .addValue("xml", "print info in XML format", kViewXml)
      .addValue("csv", "print info in CSV format", kViewCsv);
}

bool runSaCommand(std::vector<std::string>& words, cli::usage_base&) {
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  cli::usage_t<cli::out_t> usage(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> rest;
  {
    cli::node_t c = usage.addCommand("Show all IKE/IPsec SAs");
    c.addOption("-show", "Specify show mode", false);
    auto& show = c.addArgument<uint32_t>(nullptr);
    show.addDefault("all", "show IKE states whith its IPsec children if present", kShowAll)
        .addValue("ike", "show IKE states only", kShowIke)
        .addValue("ipsec", "show IPsec states only", kShowIpsec)
        .addValue("ipsectree",
                  "show valid IKE states with its IPsec children if only they are present and all are valid",
                  kShowIpsecTree);
    c.addOption("-view", "Output formatting mode", false);
    auto& view = c.addArgument<uint32_t>(nullptr);
    view.addDefault("line", "print general info in one line, values delimited by tab symbol", kViewLine)
        .addValue("list", "print full info in multiline in format '<field name>: <field value>'", kViewList)
        .addValue("count", "print only items count", kViewCount)
        .addValue("json", "print full info in JSON format", kViewJson)
        .addValue("xml", "print full info in XML format", kViewXml)
        .addValue("csv", "print full info in CSV format", kViewCsv);
    c.addOption("-ike-sa", "Specify IKE filter", false);
    auto& ikeRules = c.addList(cli::to_text);
    c.addOption("-ipsec-sa", "Specify IPsec filter", false);
    auto& ipsecRules = c.addList(cli::to_text);
    c.addOption("-cmd", "Additional operation on the filtered items", false);
    auto& cmd = c.addArgument<uint32_t>(nullptr, true).setDefault(kCmdNone);
    cmd.addValue("delete", "delete filtered states", kCmdDelete).addValue("rekey", "rekey filtered states", kCmdRekey);
    if (c.parse(rest)) {
      (void)showSaTables(show.value, view.value, ikeRules.values, ipsecRules.values, cmd.value);  // it said why
      return true;
    }
  }
  {
    cli::node_t c = usage.addCommand("Show details of IKE SA with specified id");
    c.addOption("-ike-id", "IKE SA id", false);
    auto& id = c.addArgument<std::string>("id").convert(cli::to_text);
    c.addOption("-view", "Output formatting mode", false);
    auto& view = c.addArgument<uint32_t>(nullptr);
    addIdViews(view);
    c.addOption("-cmd", "Additional operation on the found IKE SA", false);
    auto& cmd = c.addArgument<uint32_t>(nullptr, true).setDefault(kCmdNone);
    cmd.addValue("delete", "delete IKE SA", kCmdDelete).addValue("rekey", "rekey IKE SA", kCmdRekey);
    if (c.parse(rest)) return showIkeSaById(id.value, view.value, cmd.value);
  }
  {
    cli::node_t c = usage.addCommand("Show details of IPsec SA bundle with specified id");
    c.addOption("-ipsec-id", "IPsec SA bundle id", false);
    auto& id = c.addArgument<std::string>("id").convert(cli::to_text);
    c.addOption("-view", "Output formatting mode", false);
    auto& view = c.addArgument<uint32_t>(nullptr);
    addIdViews(view);
    c.addOption("-cmd", "Additional operation on the found IPsec SA bundle", false);
    auto& cmd = c.addArgument<uint32_t>(nullptr, true).setDefault(kCmdNone);
    cmd.addValue("delete", "delete IPsec SA bundle", kCmdDelete)
        .addValue("rekey", "rekey IPsec SA bundle", kCmdRekey)
        .addValue("delete-no-dp", "delete IPsec SA bundle without sending Delete Payloads", kCmdDeleteNoDp);
    if (c.parse(rest)) return showIpsecBundleById(id.value, view.value, cmd.value);
  }
  {
    cli::node_t c = usage.addCommand("Request to delete all IKE states");
    c.addOption("-clearikesa", "Delete all IKE states except PMP", true);
    auto& pmp = c.addArgument<uint32_t>(nullptr, true).setDefault(0);
    pmp.addValue("delpmp", "also delete PMP states", 1);
    if (c.parse(rest)) {
      deleteAllIkeSas(pmp.value != 0);
      return true;
    }
  }
  return false;
}

const statcon::RegisterExtended registered(statcon::ExtendedCommand::States, runSaCommand);

}  // namespace
