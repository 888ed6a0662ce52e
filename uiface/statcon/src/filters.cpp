// -f: the daemon's filters. The list form fills the filter table (optionally twice, a delay apart, for rates),
// narrows it by filtering rules, sorts it, prints it through a view and may delete the rows it shows; the details
// form shows one filter chosen by its number and may delete it.
#include "command_registry.h"
#include "statcon.h"

#include <monitor/cli_usage.h>
#include <monitor/filtdb_validators.h>
#include <monitor/filtering_help.h>
#include <monitor/filter_rows.h>
#include <monitor/filter_table.h>
#include <monitor/mon_lang.h>
#include <monitor/text_table.h>
#include <monitor/xfmt_view.h>

#include <bridge/command_stream.h>
#include <ipclink/bridge_session.h>
#include <uilogic/console.h>
#include <uilogic/sessions_pool.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace MON::FiltDB;

// Carries out the filters command, from its words to the daemon and back to the console.
// statcon_filters parses the words with its own tree and calls listFilters or showDetails,
// whichever form matches first. Both check their input before asking for a session, fetch once or,
// with a delay, twice, and then print through the shared field table. Deletion comes last because
// it needs the keys that the fetch brought in. The static object at the end registers the command
// before main starts.
constexpr uint32_t kViewCount = 0;
constexpr uint32_t kViewTable = 1;
constexpr uint32_t kViewLine = 2;
// A flag bit as well as a view code: 4096 to 4098 are this bit plus 0 to 2, and kViewList is the
// bit plus 4. Masking the bit off leaves the format number given to ConsoleXfmtView::create.
constexpr uint32_t kViewStructured = 4096;
constexpr uint32_t kViewList = 4100;
constexpr uint32_t kCmdDelete = 1;

// How long requests the daemon keeps refusing (or answering empty) are repeated before the command gives up.
constexpr std::chrono::seconds kRepeatLimit{10};

// One field of the printed row: its key, its English and Russian titles and its value.
struct Field {
  const char* key;
  const char* english;
  const char* russian;
  // A plain function pointer, so an entry can be a function, an instance of the templates below or
  // a lambda without captures.
  std::string (*value)(const CmdLineFilterData&);
};

// The counter is a template argument, not a parameter, so that each instance has the signature
// that Field::value needs.
template <uint64_t FilterStats::*Counter>
std::string rate(const CmdLineFilterData& row) {
  return filter_rate_text(row, Counter);
}

template <uint64_t FilterStats::*Counter>
std::string counter(const CmdLineFilterData& row) {
  return std::to_string(row.stats.*Counter);
}

// The order here is the order of output in the full views, for the header cells and the values
// alike. kShortFields picks entries by index (0, 3 and 4), so inserting or moving a row above
// those means changing the indexes too.
const Field kFullFields[] = {
    {"name_flags", "Name", "Название", filter_name_flags},
    {"srcsel_as_str", "Local selector", "Локальный селектор",
     [](const CmdLineFilterData& r) { return r.srcsel_as_str; }},
    {"dstsel_as_str", "Remote selector", "Удаленный селектор",
     [](const CmdLineFilterData& r) { return r.dstsel_as_str; }},
    {"action", "Action", "Действие", [](const CmdLineFilterData& r) { return r.action; }},
    {"log_level", "Log level", "Уровень лога",
     [](const CmdLineFilterData& r) { return std::string(filter_log_level_name(r.log_level)); }},
    {"instats", "In stats", "Статистика на вход", filter_instats},
    {"outstats", "Out stats", "Статистика на выход", filter_outstats},
    {"pps_in", "In packets per second", "Входящих пакетов в секунду", rate<&FilterStats::pkt_in>},
    {"bps_in", "In bytes per second", "Входящих байт в секунду", rate<&FilterStats::bytes_in>},
    {"pps_out", "Out packets per second", "Исходящих пакетов в секунду", rate<&FilterStats::pkt_out>},
    {"bps_out", "Out bytes per second", "Исходящих байт в секунду", rate<&FilterStats::bytes_out>},
    {"miss_in", "In cache miss", "Входящих промахов в кэше", counter<&FilterStats::miss_in>},
    {"miss_out", "Out cache miss", "Исходящих промахов в кэше", counter<&FilterStats::miss_out>},
    {"mps_in", "In cache miss per second", "Входящих промахов в кэше в секунду", rate<&FilterStats::miss_in>},
    {"mps_out", "Out cache miss per second", "Исходящих промахов в кэше в секунду", rate<&FilterStats::miss_out>},
    {"fh_count", "Cache entries", "Записей в кэше", counter<&FilterStats::fh_count>},
    {"fwprocs", "Firewall procs", "Фаервольные процедуры", [](const CmdLineFilterData& r) { return r.fwprocs; }},
    {"comment", "Comment", "Комментарий", [](const CmdLineFilterData& r) { return r.comment; }},
};
// The line view's short set: name, action, log level.
const Field* const kShortFields[] = {&kFullFields[0], &kFullFields[3], &kFullFields[4]};

// The language is chosen at the call, not when the table is initialized, which happens before
// statcon_main has selected one.
const char* title(const Field& f) { return mon_lang_str(f.english, f.russian); }

// Passes empty values on as well, unlike printDetailsList, so every item has the same set of
// fields.
void printFields(ConsoleXfmtView& view, const CmdLineFilterData& row) {
  for (const Field& f : kFullFields) view.field(f.key, title(f), f.value(row));
}

// The details list: one "title:\tvalue" line per field that has a value.
void printDetailsList(const CmdLineFilterData& row) {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  for (const Field& f : kFullFields) {
    // The value is made printable before the test for emptiness, with a flag that tells whether
    // standard output is a terminal.
    const std::string value = statcon_printable(f.value(row), terminal);
    if (!value.empty()) cli_printf("%s%s:\t%.*s\n", "", title(f), static_cast<int>(value.size()), value.data());
  }
}

// "." once a second for the seconds still missing, then a line break.
void waitWithDots(uint32_t seconds) {
  // With 3 seconds this prints three dots and then the line break. The flush after each dot is
  // needed because buffered output would show them all at once at the end.
  for (uint32_t i = 0; i < seconds; ++i) {
    std::fputs(".", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// No reply is asked for (the last argument is null), so the result tells only what __SendCommand
// reports. The session must not be null.
bool sendDelete(BridgeSession* session, const FilterKey& key) {
  std::string payload;
  CommandStreamOut out(payload);
  write_filter_key(out, key);
  return session->__SendCommand(static_cast<ModuleIdType>(kFilterModule), kDeleteCommand, payload.data(),
                                static_cast<uint32_t>(payload.size()), nullptr);
}

// Standard output is flushed first so that the dots and line breaks already printed come before
// the message on standard error.
void giveUp() {
  std::fflush(stdout);
  std::fprintf(
      stderr, "%s",
      mon_lang_str("tunneld did not answer the filter requests\n", "tunneld не ответил на запросы фильтров\n"));
}

// The rows of the tail window: t < 0 the first -t, t > 0 the last t, 0 all.
std::pair<size_t, size_t> tailWindow(size_t n, int32_t tail) {
  // The result is a half-open range, clipped to the list: of 10 rows, -3 gives 0 to 3, 3 gives 7
  // to 10, and 20 gives all 10. The value is widened to 64 bits before the sign change because
  // negating the smallest int32_t would overflow.
  if (tail < 0) return {0, std::min<size_t>(n, static_cast<size_t>(-static_cast<int64_t>(tail)))};
  if (tail > 0) return {n - std::min<size_t>(n, static_cast<size_t>(tail)), n};
  return {0, n};
}

void printTable(const std::vector<FilterEntry>& list, size_t first, size_t last) {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  // The columns are added in the order of the cell indexes 0 to 3 used in the loop.
  MonTextTable table;
  table.addColumn("id", 10);
  table.addColumn(mon_lang_str("Name", "Название"), 56);
  table.addColumn(mon_lang_str("Action", "Действие"), 12);
  table.addColumn(mon_lang_str("Log level", "Уровень лога"), 12);
  table.printHeader();
  // One row object serves the whole loop, so each pass must set all four cells; one left out would
  // keep the previous row's text.
  MonTextRow cells;
  for (size_t i = first; i < last; ++i) {
    const CmdLineFilterData& row = *list[i].row;
    MonTextTable::setCell(cells, 0, *list[i].number);
    MonTextTable::setCell(cells, 1, statcon_printable(filter_name_flags(row), terminal));
    MonTextTable::setCell(cells, 2, statcon_printable(row.action, terminal));
    MonTextTable::setCell(cells, 3, filter_log_level_name(row.log_level));
    table.printRow(cells);
  }
}

void printLines(const std::vector<FilterEntry>& list, size_t first, size_t last) {
  std::unique_ptr<ConsoleXfmtView> view = ConsoleXfmtView::create(static_cast<uint32_t>(ViewFormat::Line));
  for (size_t i = first; i < last; ++i) {
    view->beginItem();
    view->field("filter_id", "Filter id", *list[i].number);
    for (const Field* f : kShortFields) view->field(f->key, title(*f), f->value(*list[i].row));
    view->endItem();
  }
}

void printStructured(uint32_t code, const std::vector<FilterEntry>& list, size_t first, size_t last) {
  {
    // For example, 4097 becomes 1 and kViewList becomes 4. The inner block destroys the view
    // before the flush and the closing line break, so whatever it still writes comes ahead of
    // them.
    std::unique_ptr<ConsoleXfmtView> view = ConsoleXfmtView::create(code & ~kViewStructured);
    // A format for which no view is created prints nothing, not even the closing line break.
    if (!view) return;
    // The header has "id" and then the titles in the order of kFullFields, matching the filter_id
    // and the fields written for each item.
    view->beginRow();
    view->cell("id", 10);
    for (const Field& f : kFullFields) view->cell(title(f), 0);
    view->endRow();
    view->beginList();
    for (size_t i = first; i < last; ++i) {
      view->beginItem();
      view->field("filter_id", "Filter id", *list[i].number);
      printFields(*view, *list[i].row);
      view->endItem();
    }
    view->endList();
  }
  std::fflush(stdout);
  std::fputs("\n", stdout);
}

void listFilters(uint32_t view, const std::vector<std::string>& ruleWords, uint32_t delay, const std::string& orderBy,
                 bool descending, int32_t tail, uint32_t command) {
  FilteringRules rules;
  // The rules are checked before a session is requested, so a mistyped rule gets the help text
  // without any talk with the daemon.
  if (!parse_filter_rules(ruleWords, rules)) {
    MON::printFilteringRulesHelp<Validators>();
    MON::printFilteringRulesExample<Validators>("statcon -f -view list -filter ");
    std::fflush(stdout);
    return;
  }
  BridgeSession* const session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return;

  FiltersEnumerator table;
  if (!orderBy.empty()) {
    // An unknown field name gives a null comparator and ends the command before the table is
    // filled.
    const FilterLess less = filter_comparator(orderBy.c_str());
    if (less == nullptr) {
      cli_printf("\nCan't order by field: %s\n", orderBy.c_str());
      return;
    }
    table.setOrder(less, descending);
  }
  // The rules are moved into the table and must not be used here afterwards.
  table.setRules(std::move(rules));

  table.rearm();
  // With a delay of 5 the first pass fills, waits 5 seconds and sets waited to 5; the second fills
  // again and leaves. With 0 the loop ends after one fill. A failed fill in either pass gives up
  // without printing rows.
  for (uint32_t waited = 0;;) {
    if (!table.fill(session, kRepeatLimit)) return giveUp();
    if (waited == delay) break;
    waitWithDots(delay - waited);
    waited = delay;
  }

  // Counts the loaded rows, while displayList() gives those that passed the rules. An empty table
  // ends here, before any view or count line.
  const size_t count = table.rowCount();
  if (count == 0) {
    cli_printf("%s", mon_lang_str("No filters loaded\n", "Нет загруженных фильтров\n"));
    return;
  }
  const std::vector<FilterEntry> list = table.displayList();
  const auto [first, last] = tailWindow(list.size(), tail);
  const bool structured = (view & kViewStructured) != 0;
  // kViewCount matches none of the branches, so only the count line below is printed. kViewList
  // carries the structured bit and takes the last branch.
  if (view == kViewTable)
    printTable(list, first, last);
  else if (view == kViewLine)
    printLines(list, first, last);
  else if (structured)
    printStructured(view, list, first, last);
  std::fflush(stdout);

  // For structured views the count and the deletion report go to standard error, so that
  // redirected JSON, XML or CSV holds nothing but the data.
  FILE* const countStream = structured ? stderr : stdout;
  if (!structured) std::fputs("\n", countStream);
  std::fprintf(countStream, "Filters count %u", static_cast<unsigned>(count));
  // The second number appears only when the rules left rows out. It is the size of the list before
  // the tail window is applied.
  if (list.size() != count) std::fprintf(countStream, " / filtered count %u", static_cast<unsigned>(list.size()));
  std::fputs("\n", countStream);

  if (command == kCmdDelete) {
    std::fputs("Deleting...", countStream);
    std::fflush(countStream);
    unsigned deleted = 0;
    for (const FilterEntry& e : list)
      if (sendDelete(session, e.row->key)) ++deleted;
    std::fprintf(countStream, " %u\n", deleted);
  }
  std::fflush(countStream);
}

// "2.1" -> positions {1, 0}; false for anything but numbers of at least 1 joined by points.
bool readFilterNumber(const std::string& text, std::vector<uint32_t>& positions) {
  positions.clear();
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good number.
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    // No digits at this point means a refusal, which covers empty text as well as "2." and "2..1".
    // On false, positions may still hold the parts read before the bad one.
    if (end == p || errno != 0 || n < 1 || n > static_cast<long>(UINT32_MAX)) return false;
    // Users count from 1 and the request from 0; the check above keeps the subtraction from
    // wrapping.
    positions.push_back(static_cast<uint32_t>(n - 1));
    if (*end == '\0') return true;
    if (*end != '.') return false;
    p = end + 1;
  }
}

bool requestDetails(BridgeSession* session, const std::vector<uint32_t>& positions, CmdLineFilterData& row) {
  std::string payload, reply;
  CommandStreamOut out(payload);
  out.writeList(positions);
  // The row is input as well as output: the generation it holds goes out with the request, so the
  // caller passes the same row both times.
  out.writeU32(row.generation);
  // A failed send and an empty reply both give false, and the row is then left untouched.
  if (!session->__SendCommand(static_cast<ModuleIdType>(kFilterModule), kDetailsCommand, payload.data(),
                              static_cast<uint32_t>(payload.size()), &reply) ||
      reply.empty())
    return false;
  CommandStreamIn in(reply);
  // The key stands before the record in the reply, and both are read from the same stream, so this
  // order is fixed. An exception on a short reply is not caught here; runCommand in entry.cpp
  // turns a const char* into one line.
  row.key = read_filter_key(in);
  decode_filter_record(row, in, std::time(nullptr));
  return true;
}

void showDetails(const std::string& number, uint32_t view, uint32_t delay, uint32_t command) {
  std::vector<uint32_t> positions;
  if (!readFilterNumber(number, positions)) {
    cli_printf("bad filter num format.\n");
    return;
  }
  BridgeSession* const session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return;

  CmdLineFilterData row;
  bool decoded = false;
  for (uint32_t waited = 0;;) {
    // A failure ends the loop, but decoded stays true once a reply was read. If only the second
    // request fails, the row from the first is still shown.
    if (!requestDetails(session, positions, row)) break;
    decoded = true;
    if (waited == delay) break;
    waitWithDots(delay - waited);
    waited = delay;
  }
  if (!decoded) {
    cli_printf("filter not found.\n");
    return;
  }
  // The list form has its own printer here, which skips empty fields; in listFilters the same code
  // goes through a view.
  if (view == kViewList) {
    printDetailsList(row);
  } else if (std::unique_ptr<ConsoleXfmtView> out = ConsoleXfmtView::create(view & ~kViewStructured)) {
    out->beginItem();
    printFields(*out, row);
    out->endItem();
  }
  std::fflush(stdout);
  // The deletion uses the key from the reply, not the number the user typed, so it names the
  // filter that was shown.
  if (command == kCmdDelete) {
    cli_printf("Deleting...");
    std::fflush(stdout);
    std::printf(" %u\n", sendDelete(session, row.key) ? 1u : 0u);
  }
  std::fflush(stdout);
}

// True means that one of the forms took the words, even if the command then only printed an error.
// False makes the caller in entry.cpp set the usage status, unless the words were a request for
// help.
bool statcon_filters(std::vector<std::string>& words, cli::usage_base&) {
  std::vector<const char*> argv;
  // The pointers lead into the strings of words, which must stay unchanged as long as the parser
  // uses them.
  for (const std::string& w : words) argv.push_back(w.c_str());
  cli::usage_t<cli::out_t> usage(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> rest;
  {
    // Each form sits in a block of its own, so its node is gone before the next form is declared.
    cli::node_t c = usage.addCommand("Show all filters");
    c.addOption("-view", "Output formatting mode", false);
    auto& view = c.addArgument<uint32_t>(nullptr);
    view.addDefault("table", "print general info in one line in tabular format", kViewTable)
        .addValue("line", "print general info in one line, values delimited by tab symbol", kViewLine)
        .addValue("list", "print full info in multiline in format '<field name>: <field value>'", kViewList)
        .addValue("count", "print only items count", kViewCount)
        .addValue("json", "print full info in JSON format", 4096)
        .addValue("xml", "print full info in XML format", 4097)
        .addValue("csv", "print full info in CSV format", 4098);
    c.addOption("-filter", "Filtering rules to show items", false);
    auto& filter = c.addList(cli::to_text);
    c.addOption("-delay", "Delay in seconds before second request to update info", false);
    auto& delay = c.addArgument<uint32_t>("num", true).convert(cli::to_uint).setDefault(0);
    c.addOption("-orderby", "Sort items in ascending value of specified field", false);
    auto& field = c.addArgument<std::string>("field", true).convert(cli::to_text).setDefault(std::string());
    auto& up = c.addArgument<uint32_t>(nullptr, true).setDefault(0);
    up.addValue("up", "Sort descending", 1);
    c.addOption("-tail",
                "Number of items from the list tail to show. If negative value is specified then shows items "
                "from the head of list",
                false);
    auto& tail = c.addArgument<int32_t>("num", true).convert(cli::to_int).setDefault(0);
    c.addOption("-cmd", "Additional operation on the filtered items", false);
    auto& cmd = c.addArgument<uint32_t>(nullptr, true).setDefault(0);
    cmd.addValue("delete", "delete filtered items (only dynamic filters will be deleted)", kCmdDelete);
    // The values are read while the node still exists, as the references above lead into it, and
    // the return keeps the second form from being tried.
    if (c.parse(rest)) {
      listFilters(view.value, filter.values, delay.value, field.value, up.value != 0, tail.value, cmd.value);
      return true;
    }
  }
  {
    cli::node_t c = usage.addCommand("Show details of the Filter with specified id");
    c.addOption("-id", "Filter id", true);
    auto& id = c.addArgument<std::string>("id").convert(cli::to_text);
    c.addOption("-view", "Output formatting mode", false);
    auto& view = c.addArgument<uint32_t>(nullptr);
    view.addDefault("list", "print in format '<field name>: <field value>'", kViewList)
        .addValue("json", "print in JSON format", 4096)
        .addValue("xml", "print in XML format", 4097)
        .addValue("csv", "print in CSV format", 4098);
    c.addOption("-delay", "Delay in seconds before second request to update info", false);
    auto& delay = c.addArgument<uint32_t>("num", true).convert(cli::to_uint).setDefault(0);
    c.addOption("-cmd", "Additional operation on the found Filter", false);
    auto& cmd = c.addArgument<uint32_t>(nullptr, true).setDefault(0);
    cmd.addValue("delete", "delete Filter (only dynamic filter can be deleted)", kCmdDelete);
    if (c.parse(rest)) {
      showDetails(id.value, view.value, delay.value, cmd.value);
      return true;
    }
  }
  return false;
}

// Its constructor does the work: it puts the handler into the shared table before main, and
// without it -f would be reported as not available.
const statcon::RegisterExtended registered(statcon::ExtendedCommand::Filters, statcon_filters);

}  // namespace
