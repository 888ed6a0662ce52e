// -proxy: the sockets of the daemon's HTTP filtering proxy, narrowed by filtering rules and printed as lines, as
// lists of fields or as a count.
#include "command_registry.h"
#include "statcon.h"

#include <monitor/cli_usage.h>
#include <monitor/filtering_help.h>
#include <monitor/proxy_table.h>

#include <ipclink/bridge_session.h>
#include <uilogic/console.h>
#include <uilogic/sessions_pool.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace MON::PROXY;

constexpr uint32_t kViewCount = 0;
constexpr uint32_t kViewList = 1;
constexpr uint32_t kViewLine = 2;

// How long a list request the daemon keeps refusing is repeated before the command gives up.
constexpr std::chrono::seconds kRepeatLimit{10};

bool send(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) {
  reply.clear();
  return session->__SendCommand(static_cast<ModuleIdType>(kModule), command, payload.data(),
                                static_cast<uint32_t>(payload.size()), &reply);
}

// The rows of the first list, each described by its item reply; a row whose item request fails is dropped (its
// socket closed in between). False only when the list was refused until the limit: a reply shorter than its
// fields goes on as CommandStreamError, which ends the command as a malformed reply and not as silence.
bool fetch(BridgeSession* session, std::map<uint64_t, container_t>& rows) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + kRepeatLimit;
  while (!send(session, kListCommand, {}, reply) || reply.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (uint64_t key : decode_list(reply).keys) {
    container_t row;
    row.key = key;
    if (!send(session, kItemCommand, item_request(row), reply) || reply.empty()) continue;
    decode_item(row, reply);
    rows[key] = std::move(row);
  }
  return true;
}

void printRow(const container_t& row, uint32_t view, bool terminal) {
  for (const auto& [title, raw] : row_texts(row)) {
    const std::string text = statcon_printable(raw, terminal);
    if (text.empty()) continue;
    if (view == kViewList)
      cli_printf("%s%s:\t%.*s\n", "", title.c_str(), static_cast<int>(text.size()), text.data());
    else
      cli_printf("%.*s\t", static_cast<int>(text.size()), text.data());
  }
  std::fflush(stdout);
  std::fputs(view == kViewList ? ".\n\n" : "\n", stdout);
}

void listProxies(uint32_t view, const std::vector<std::string>& ruleWords) {
  FilteringRules rules;
  if (!MON::parseFilteringRules<Validators>(std::span<const std::string>(ruleWords), rules)) {
    MON::printFilteringRulesHelp<Validators>();
    std::fflush(stdout);
    return;
  }
  BridgeSession* const session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return;
  std::map<uint64_t, container_t> rows;
  if (!fetch(session, rows)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s",
                 mon_lang_str("tunneld did not answer the proxy requests\n", "tunneld не ответил на запросы прокси\n"));
    return;
  }
  if (rows.empty()) return;
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  unsigned visible = 0;
  for (auto& [key, row] : rows) {
    row.visible = rules.matches(row);
    if (!row.visible) continue;
    ++visible;
    if (view != kViewCount) printRow(row, view, terminal);
  }
  cli_printf("Sockets count %u", static_cast<unsigned>(rows.size()));
  if (visible != rows.size()) cli_printf(" / filtered count %u", visible);
  cli_printf("\n");
  std::fflush(stdout);
}

bool statcon_proxies(std::vector<std::string>& words, cli::usage_base&) {
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  cli::usage_t<cli::out_t> usage(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> rest;
  cli::node_t c = usage.addCommand("Show information about proxies");
  c.addOption("-view", "Output formatting mode", false);
  auto& view = c.addArgument<uint32_t>(nullptr);
  view.addDefault("line", "print general info in one line, values delimited by tab symbol", kViewLine)
      .addValue("list", "print full info in multiline in format '<field name>: <field value>'", kViewList)
      .addValue("count", "print only items count", kViewCount);
  c.addOption("-filter", "Filtering rules to show items", false);
  auto& filter = c.addList(cli::to_text);
  if (!c.parse(rest)) return false;
  listProxies(view.value, filter.values);
  return true;
}

const statcon::RegisterExtended registered(statcon::ExtendedCommand::Proxies, statcon_proxies);

}  // namespace
