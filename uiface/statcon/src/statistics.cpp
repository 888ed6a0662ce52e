// -s: the daemon's running counters (IPsec dispatcher, IKE engine, filter cache, event manager) through an output
// view, then the IKE, IPsec and filter summaries and the daemon's start time; then, when asked, clears or restores
// the IKE and IPsec counters.
#include "command_registry.h"
#include "statcon.h"

#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/stats_command.h>
#include <monitor/stats_printers.h>
#include <monitor/xfmt_view.h>

#include <bridge/command_stream.h>
#include <ipclink/bridge_session.h>
#include <uilogic/console.h>
#include <uilogic/sessions_pool.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kIpsecSection = 1;
constexpr uint32_t kIkeSections = 2 | 4;
constexpr uint32_t kIkev2Sections = 4;
constexpr uint32_t kCacheSection = 16;
constexpr uint32_t kEventManagerSection = 64;

constexpr uint32_t kOperationClear = 1;
constexpr uint32_t kOperationRestore = 2;

constexpr uint32_t kProductInfoCommand = 1;
constexpr uint32_t kClearStatistics = 7;
constexpr uint32_t kRestoreStatistics = 8;

// One pass and, when the reply was accepted, the drain that commits the record. A failed request stays unfetched.
void fetch(MON::synchronizable_t& request, BridgeSession* session) {
  if (request.run(session) == 0) request.drain(1, true);
}

struct Widths {
  uint32_t param;
  uint32_t column;  // the value and the speed column each
};

// The parameter column takes half the terminal, at most 64 columns; the value and speed columns share the rest.
// Output that is no terminal is laid out for 60 columns.
Widths columnWidths() {
  uint32_t width = 60;
  uint32_t param = 30;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    width = size.ws_col;
    param = std::min<uint32_t>(width / 2, 64);
  }
  return {param, (width - param) / 2};
}

uint32_t viewFormat(uint32_t view) {
  switch (view) {
    case 0:
      return static_cast<uint32_t>(ViewFormat::Table);
    case 2:
      return static_cast<uint32_t>(ViewFormat::Json);
    default:
      return static_cast<uint32_t>(ViewFormat::List);
  }
}

// A structured view owns standard output: the lines around it go to standard error.
void printExtra(bool toStderr, const char* label, const char* value) {
  if (toStderr)
    std::fprintf(stderr, "%s%s\n", label, value);
  else
    cli_printf("%s%s\n", label, value);
}

// The daemon's start time and how long it has run; nothing when the daemon does not say.
void printStartTime(BridgeSession* session, bool toStderr) {
  std::string reply;
  if (!session->__SendCommand(MODULE_PRODUCT_INFO, kProductInfoCommand, nullptr, 0, &reply)) return;
  CommandStreamIn in(reply);
  const uint64_t started = in.readU64();
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  MonFormatBuffer when;
  MonFormatBuffer worked;
  printExtra(toStderr, mon_lang_str("tunneld started at: ", "tunneld стартовал в: "),
             when.formatTime(static_cast<time_t>(started)));
  printExtra(toStderr, mon_lang_str("       worked: ", "       проработал: "),
             worked.formatDuration(now > started ? now - started : 0));
}

// The reply is not read and a failure is not reported.
void sendOperation(BridgeSession* session, uint32_t kinds, uint32_t command) {
  if (kinds & kIpsecSection) session->__SendCommand(MODULE_IPSEC_SA, command, nullptr, 0, nullptr);
  if (kinds & kIkeSections) session->__SendCommand(MODULE_IKE, command, nullptr, 0, nullptr);
}

void showStatistics(uint32_t kinds, uint32_t operation, uint32_t view) {
  BridgeSession* const session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return;

  MON::IPsec::total_Stats dispatcher;
  MON::IPsec::count_Stats ipsecCounts;
  MON::IKE::total_Stats ike;
  MON::FiltDB::count_Stats filterCounts;
  // The summaries need these whatever sections are asked for.
  fetch(ipsecCounts, session);
  fetch(filterCounts, session);
  fetch(ike, session);

  const Widths widths = columnWidths();
  const uint32_t format = viewFormat(view);
  const bool json = format == static_cast<uint32_t>(ViewFormat::Json);
  const bool toStderr = format != static_cast<uint32_t>(ViewFormat::Table);
  {
    std::unique_ptr<ConsoleXfmtView> out = ConsoleXfmtView::create(format);
    out->setShowEmpty(true);
    if (json) out->beginList();
    out->beginRow();
    out->cell(mon_lang_str("param", "параметр"), widths.param);
    out->cell(mon_lang_str("value", "значение"), widths.column);
    out->cell(mon_lang_str("speed", "скорость"), widths.column);
    out->endRow();
    if (kinds & kIpsecSection) {
      fetch(dispatcher, session);
      out->beginItem();
      mon_print_ipsec_dispatcher(*out, dispatcher.current);
      out->endItem();
    }
    if (kinds & kIkev2Sections) {
      out->beginItem();
      mon_print_ikev2_sas(*out, ike.current);
      mon_print_ikev2_exchanges(*out, ike.current);
      out->endItem();
    }
    if (kinds & kIkeSections) {
      out->beginItem();
      mon_print_ike_messages(*out, ike.current);
      out->endItem();
      out->beginItem();
      mon_print_ike_errors(*out, ike.current);
      out->endItem();
    }
    if (kinds & kCacheSection) {
      MON::FiltDB::fhstats_Stats cache;
      fetch(cache, session);
      out->beginItem();
      mon_print_filtdb_cache(*out, cache.current);
      out->endItem();
    }
    if (kinds & kEventManagerSection) {
      MON::EM::total_Stats eventManager;
      fetch(eventManager, session);
      out->beginItem();
      mon_print_em(*out, eventManager.current);
      out->endItem();
    }
    if (json) out->endList();
  }
  cli_printf("\n");

  FILE* const summaries = toStderr ? stderr : stdout;
  uint32_t printed = 0;
  mon_print_ike_counts(printed, ike.current, summaries);
  mon_print_ipsec_counts(printed, ipsecCounts.current, summaries);
  mon_print_filtdb_counts(printed, filterCounts.current, summaries);
  std::fflush(stdout);
  printStartTime(session, toStderr);

  // After the printing: the figures shown are those before the clear.
  if (operation == kOperationClear) sendOperation(session, kinds, kClearStatistics);
  if (operation == kOperationRestore) sendOperation(session, kinds, kRestoreStatistics);
}

// A dispatcher text the reader cannot take is a malformed reply as well.
void statcon_statistics(uint32_t kinds, uint32_t operation, uint32_t view) {
  try {
    showStatistics(kinds, operation, view);
  } catch (const MonTextError&) {
    std::fflush(stdout);
    statcon_malformed_reply();
  }
}

const statcon::RegisterStatistics registered(statcon_statistics);

}  // namespace
