// The monitor window's lists: one quick-search keystroke over 10,000 rows (the match in the last row, so the whole
// list is walked) and one refresh of 10,000 filter rows (every row's eighteen texts rewritten, as after Apply),
// each timed beside a QSortFilterProxyModel over the same texts filtering for the same word in the same iteration.
// The counter proxy_per_ours is the proxy's time divided by ours. Beside them, one statistics tick: the seven
// pages of the Statistics tab rewritten in place from fixed records.
#include "monitor/ext_list_view.h"
#include "monitor/filters_list.h"
#include "monitor/total_stats_ctrl.h"

#include <bridge/ike_info.h>
#include <monitor/stats_command.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 10000;

void ensureApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "monitor_window_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The proxy over a model of the same texts, filtering all columns for `word` (any case).
struct Proxy {
  explicit Proxy(const std::vector<QStringList>& rows) {
    for (const QStringList& row : rows) {
      QList<QStandardItem*> items;
      for (const QString& text : row) items.append(new QStandardItem(text));
      model.appendRow(items);
    }
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(-1);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
  }
  // Alternates two words so that every call filters the whole model again.
  int filter(const QString& word, const QString& other, bool flip) {
    proxy.setFilterFixedString(flip ? other : word);
    return proxy.rowCount();
  }
  QStandardItemModel model;
  QSortFilterProxyModel proxy;
};

void finish(benchmark::State& state, double ours, double proxy) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["proxy_us"] = proxy / n * 1e6;
  state.counters["proxy_per_ours"] = ours > 0 ? proxy / ours : 0;
}

void BM_QuickSearchKeystroke(benchmark::State& state) {
  ensureApp();
  ExtListView view(nullptr, 3, false, -1);
  view.setSortable(false);
  std::vector<QStringList> rows;
  for (int i = 0; i < kRows; ++i) {
    const QString last = i == kRows - 1 ? QStringLiteral("needle and ёлка") : QStringLiteral("hay %1").arg(i);
    rows.push_back({QStringLiteral("filter-%1").arg(i), QStringLiteral("IP: 10.0.%1.0/24").arg(i % 250), last});
    auto* item = new ExtListViewItem(&view);
    for (int c = 0; c < 3; ++c) item->setText(c, rows.back()[c]);
  }
  Proxy proxy(rows);
  view.resize(800, 600);
  double ours = 0, theirs = 0;
  bool flip = false;
  for (auto _ : state) {
    view.setHighlight(nullptr, -1, Qt::yellow);
    view.setCurrentItem(view.topLevelItem(0), 0);
    auto start = Clock::now();
    benchmark::DoNotOptimize(
        view.findNext(view.currentItem(), 0, flip ? QStringLiteral("елка") : QStringLiteral("needle")));
    ours += seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(proxy.filter(QStringLiteral("needle"), QStringLiteral("ёлка"), flip));
    theirs += seconds(start);
    flip = !flip;
  }
  finish(state, ours, theirs);
}
BENCHMARK(BM_QuickSearchKeystroke)->Unit(benchmark::kMillisecond);

MON::FiltDB::CmdLineFilterData filterRecord(int i) {
  MON::FiltDB::CmdLineFilterData r;
  r.key.id = static_cast<uint64_t>(i + 1);
  r.name = "filter-" + std::to_string(i);
  r.action = "PASS";
  // The lowest order number sorts last: the needle lies at the end of the list.
  r.comment = i == 0 ? "needle" : "comment " + std::to_string(i);
  r.srcsel_as_str = "IP: 10.0." + std::to_string(i % 250) + ".0/24";
  r.is_loaded = true;
  r.order_number = static_cast<uint32_t>(i + 1);
  r.generation = 1;
  return r;
}

std::vector<MON::FiltDB::CmdLineFilterData> filterRecords() {
  std::vector<MON::FiltDB::CmdLineFilterData> records;
  records.reserve(kRows);
  for (int i = 0; i < kRows; ++i) records.push_back(filterRecord(i));
  return records;
}

// The eighteen texts of every record, for the proxy's model.
std::vector<QStringList> filterTexts(const std::vector<MON::FiltDB::CmdLineFilterData>& records) {
  std::vector<QStringList> rows;
  for (const auto& record : records) {
    QStringList texts;
    for (uint32_t c = 0; c < 18; ++c) texts.append(QString::fromStdString(filterColumnText(record, c)));
    rows.push_back(texts);
  }
  return rows;
}

void BM_FilterRefresh(benchmark::State& state) {
  ensureApp();
  FiltersListCtrl page(nullptr, nullptr, nullptr);
  page.resize(1200, 700);
  filtdb_ennn_t* table = page.filterTable();
  std::vector<MON::FiltDB::CmdLineFilterData> records = filterRecords();
  std::vector<FiltersListCtrlItem*> items;
  page.list()->beginBatch();
  for (const auto& record : records) items.push_back(table->createItem(record));
  page.list()->endBatch(true);
  Proxy proxy(filterTexts(records));
  double ours = 0, theirs = 0;
  bool flip = false;
  time_t now = 1000;
  for (auto _ : state) {
    // A new sample for every row: counters grow, so every rate and statistics text changes.
    ++now;
    for (auto& record : records) {
      record.first_stats = record.stats;
      record.stats.pkt_in += 3;
      record.stats.bytes_in += 300;
      record.diff_time = 1;
      record.first_time = now;
    }
    auto start = Clock::now();
    for (size_t i = 0; i < items.size(); ++i) benchmark::DoNotOptimize(table->updateItem(items[i], records[i]));
    ours += seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(proxy.filter(QStringLiteral("needle"), QStringLiteral("filter-0 "), flip));
    theirs += seconds(start);
    flip = !flip;
  }
  finish(state, ours, theirs);
}
BENCHMARK(BM_FilterRefresh)->Unit(benchmark::kMillisecond);

// The quick search over the filter rows, which compare their own texts (Ё as Е, any case).
void BM_FilterQuickSearchKeystroke(benchmark::State& state) {
  ensureApp();
  FiltersListCtrl page(nullptr, nullptr, nullptr);
  filtdb_ennn_t* table = page.filterTable();
  const std::vector<MON::FiltDB::CmdLineFilterData> records = filterRecords();
  for (const auto& record : records) (void)table->createItem(record);
  Proxy proxy(filterTexts(records));
  ExtListView* list = page.list();
  double ours = 0, theirs = 0;
  bool flip = false;
  for (auto _ : state) {
    list->setHighlight(nullptr, -1, Qt::yellow);
    list->setCurrentItem(list->topLevelItem(0), 0);
    auto start = Clock::now();
    benchmark::DoNotOptimize(list->findNext(list->currentItem(), 0, QStringLiteral("needle")));
    ours += seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(proxy.filter(QStringLiteral("needle"), QStringLiteral("NEEDLE"), flip));
    theirs += seconds(start);
    flip = !flip;
  }
  finish(state, ours, theirs);
}
BENCHMARK(BM_FilterQuickSearchKeystroke)->Unit(benchmark::kMillisecond);

// A statistics request holding the record decoded from `reply`, as after a worker's pass and a drain.
template <class Holder>
void feed(Holder& holder, const std::string& reply) {
  uint64_t budget = 1;
  if (!holder.onReply(true, reply) || !holder.commit(budget)) std::abort();
}

void BM_StatisticsTick(benchmark::State& state) {
  ensureApp();
  TotalStatsCtrl view(nullptr, nullptr);
  view.resize(600, 800);
  MON::IPsec::total_Stats dispatcher;
  MON::IKE::total_Stats ike;
  MON::FiltDB::fhstats_Stats cache;
  MON::EM::total_Stats em;
  feed(dispatcher,
       "{ disp: { DISP_IN_STAT_CNT: 1234, DISP_IN_STAT_TRF: 1234567, DISP_OUT_STAT_CNT: 99, DISP_IN_STAT_DROP: 5,"
       " DISP_OUT_STAT_DROP: 7 }, disp_ps: { DISP_IN_STAT_DROP_PS: 0.50, DISP_OUT_STAT_DROP_PS: 1.25, seconds: 1 } }");
  IkeInfo info{};
  for (size_t i = 0; i < sizeof info.words / sizeof info.words[0]; ++i) info.words[i] = static_cast<uint32_t>(i * 7);
  feed(ike, std::string(reinterpret_cast<const char*>(&info), sizeof info));
  std::string cacheRecord(120, '\0');
  cacheRecord[0] = 4;
  cacheRecord[4] = 8;
  cacheRecord[8] = 4;
  cacheRecord[9] = 1;
  feed(cache, cacheRecord);
  feed(em, std::string(32, '\1'));
  for (auto _ : state) {
    fillIPsecDispatcherPage(0, view, dispatcher);
    fillIkev2SaPage(1, view, ike);
    fillIkev2ExchangesPage(2, view, ike);
    fillIkeMessagesPage(3, view, ike);
    fillIkeErrorsPage(4, view, ike);
    fillFiltDBCachePage(5, view, cache);
    fillEventManagerPage(6, view, em);
    benchmark::DoNotOptimize(view.topLevelItemCount());
  }
  if (view.topLevelItemCount() != 7) state.SkipWithError("the pages were not filled");
}
BENCHMARK(BM_StatisticsTick)->Unit(benchmark::kMicrosecond);

}  // namespace
