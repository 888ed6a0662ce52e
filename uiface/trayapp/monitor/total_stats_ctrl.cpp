/*
 * Keeps six statistics requests in circulation and turns their committed records into page rows
 * and status-bar lines. A cycle starts with requestAll, which takes in what the worker fetched and
 * queues the requests again; the page and summary passes then only read each holder's current
 * record. Clearing or restoring the counters sends one command to two modules and redraws the
 * pages through the same cycle. The request, page and summary passes each have a file-wide flag
 * that keeps them from starting inside themselves.
 */
#include "total_stats_ctrl.h"

#include "tree_monitor_dialog.h"

#include <bridge/ids.h>
#include <monitor/mon_lang.h>
#include <monitor/stats_command.h>
#include <monitor/sync_worker.h>
#include <uilogic/sessions_pool.h>

#include <QAction>
#include <QLabel>
#include <QMenu>

#include <cinttypes>
#include <cstdio>

// The requests are held by value and the worker is given references to them, so this object must
// stay in place for as long as they are attached.
struct TotalStatsCtrl::TotalStats {
  MON::IPsec::total_Stats dispatcher;
  MON::IKE::total_Stats ike;
  MON::IPsec::count_Stats ipsecCounts;
  MON::FiltDB::count_Stats filtdbCounts;
  MON::FiltDB::fhstats_Stats cache;
  MON::EM::total_Stats eventManager;

  // A template because the six types differ; the callers' lambdas take them by their common base.
  // A new request must be listed here too, or it is neither attached nor queued again.
  template <class F>
  void forEach(F f) {
    f(dispatcher);
    f(ike);
    f(ipsecCounts);
    f(filtdbCounts);
    f(cache);
    f(eventManager);
  }
};

namespace {

constexpr int kNameWidth = 230;
constexpr int kSpeedWidth = 100;
constexpr int kSummaryHeight = 18;
constexpr uint32_t kClearStatistics = 7;
constexpr uint32_t kRestoreStatistics = 8;

// IkeInfo words shown in the IKEv2 summary.
constexpr size_t kIkev2InitWord = 4;
constexpr size_t kIkev2RespWord = 5;
constexpr size_t kIkev2HalfOpenWord = 44;

// Sets a flag for one call and clears it on every way out; a nested call finds it set and does nothing.
class BusyGuard {
public:
  // Reads the flag before setting it. On the outer call it is false, so entered_ becomes true; a
  // nested call reads true, leaves entered_ false, and its destructor does not clear the flag the
  // outer call still holds.
  explicit BusyGuard(bool& flag) : flag_(flag), entered_(!flag) {
    if (entered_) flag_ = true;
  }
  ~BusyGuard() {
    if (entered_) flag_ = false;
  }
  // A copy would clear the flag in its own destructor while the original call was still running.
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool entered() const { return entered_; }

private:
  bool& flag_;
  bool entered_;
};

// These flags are shared by all instances of the control. They are plain bools that stop re-entry
// on one thread and give no locking between threads.
bool requestBusy = false;
bool pagesBusy = false;
bool summariesBusy = false;

void appendPair(QByteArray& text, const char* key, uint64_t value) {
  // The largest 64-bit value has 20 digits, so 21 bytes with the terminator fit.
  char number[24];
  std::snprintf(number, sizeof number, "%" PRIu64, value);
  // Each pair leaves a trailing separator, as in "init: 3, "; setSummaryText removes the last one.
  text.append(key).append(": ").append(number).append(", ");
}

void fillIkev2Summary(uint32_t line, TotalStatsCtrl::SummaryBuilder& builder, const MON::IKE::total_Stats& holder) {
  // Returns before the label is touched, so a line without a record keeps its former text.
  if (!holder.current) return;
  const IkeInfo& info = *holder.current;
  // Has to come before the pairs, because it empties the shared text and writes the title.
  QLabel* label = TotalStatsCtrl::summaryLabel(builder, line, "IKEv2");
  appendPair(builder.text, "init", info.words[kIkev2InitWord]);
  appendPair(builder.text, "resp", info.words[kIkev2RespWord]);
  // Shown only when not zero: 3, 5 and 0 give "IKEv2:    init: 3, resp: 5".
  if (info.words[kIkev2HalfOpenWord] != 0) appendPair(builder.text, "halfopen", info.words[kIkev2HalfOpenWord]);
  TotalStatsCtrl::setSummaryText(builder, label);
}

void fillIPsecSummary(uint32_t line, TotalStatsCtrl::SummaryBuilder& builder, const MON::IPsec::count_Stats& holder) {
  if (!holder.current) return;
  const MON::IPsecStatistics_t& counts = *holder.current;
  QLabel* label = TotalStatsCtrl::summaryLabel(builder, line, "IPsec");
  appendPair(builder.text, "bundles", counts.bundles);
  appendPair(builder.text, "ESP", counts.esp);
  appendPair(builder.text, "AH", counts.ah);
  appendPair(builder.text, "IPcomp", counts.ipcomp);
  TotalStatsCtrl::setSummaryText(builder, label);
}

void fillFiltDBSummary(uint32_t line, TotalStatsCtrl::SummaryBuilder& builder, const MON::FiltDB::count_Stats& holder) {
  if (!holder.current) return;
  const MON::FiltDBStatistics_t& counts = *holder.current;
  QLabel* label = TotalStatsCtrl::summaryLabel(builder, line, "FiltDB");
  appendPair(builder.text, "alt", counts.alt);
  appendPair(builder.text, "main", counts.main);
  appendPair(builder.text, "dynamic", counts.dynamic);
  // Left out at zero, so the line normally ends with the dynamic count.
  if (counts.deleted != 0) appendPair(builder.text, "deleted", counts.deleted);
  TotalStatsCtrl::setSummaryText(builder, label);
}

}  // namespace

TotalStatsCtrl::TotalStatsCtrl(QWidget* parent, MON::SyncWorker* worker)
    : DetailsViewCtrl(parent), requests(std::make_unique<TotalStats>()) {
  setColumnCount(3);
  setColumnWidth(0, kNameWidth);
  const QString speed = QString::fromUtf8(mon_lang_str("Speed", "Скорость"));
  headerItem()->setText(2, speed);
  headerItem()->setToolTip(2, speed);
  setColumnWidth(2, kSpeedWidth);
  // Without a worker the columns and the menu are still built, but no request is attached.
  if (worker) requests->forEach([worker](MON::synchronizable_t& request) { worker->attach(request); });

  QMenu* popup = contextMenu();
  popup->addSeparator();
  QAction* clear = popup->addAction(QString::fromUtf8(mon_lang_str("Clear statistics", "Обнулить статитстику")));
  connect(clear, &QAction::triggered, this, &TotalStatsCtrl::OnClearStatistics);
  QAction* restore =
      popup->addAction(QString::fromUtf8(mon_lang_str("Restore statistics", "Восстановить статитстику")));
  connect(restore, &QAction::triggered, this, &TotalStatsCtrl::OnRestoreStatistics);
}

// Defined here, where TotalStats is complete; the unique_ptr could not delete it from the header.
TotalStatsCtrl::~TotalStatsCtrl() = default;

void TotalStatsCtrl::requestAll() {
  BusyGuard busy(requestBusy);
  if (!busy.entered()) return;
  requests->forEach([](MON::synchronizable_t& request) {
    // Commits the finished result first and only then queues the request for the next one.
    request.drain(1, true);
    request.rearm();
  });
}

void TotalStatsCtrl::updatePages() {
  BusyGuard busy(pagesBusy);
  if (!busy.entered()) return;
  // The number is the group's position in the view, so each page must keep its own on every pass
  // to be rewritten in place.
  fillIPsecDispatcherPage(0, *this, requests->dispatcher);
  fillIkev2SaPage(1, *this, requests->ike);
  fillIkev2ExchangesPage(2, *this, requests->ike);
  fillIkeMessagesPage(3, *this, requests->ike);
  fillIkeErrorsPage(4, *this, requests->ike);
  fillFiltDBCachePage(5, *this, requests->cache);
  fillEventManagerPage(6, *this, requests->eventManager);
}

void TotalStatsCtrl::updateSummaries(MonStatusBar* bar) {
  BusyGuard busy(summariesBusy);
  if (!busy.entered() || !bar) return;
  // One builder, and so one text buffer, serves all three lines in turn.
  SummaryBuilder builder{bar, {}};
  builder.text.reserve(128);
  fillIkev2Summary(0, builder, requests->ike);
  fillIPsecSummary(1, builder, requests->ipsecCounts);
  fillFiltDBSummary(2, builder, requests->filtdbCounts);
}

QLabel* TotalStatsCtrl::summaryLabel(SummaryBuilder& builder, uint32_t line, const char* title) {
  std::vector<QLabel*>& fields = builder.bar->fields;
  while (fields.size() <= line) {
    auto* label = new QLabel(builder.bar);
    label->setFixedHeight(kSummaryHeight);
    builder.bar->addPermanentWidget(label, 1);
    fields.push_back(label);
  }
  builder.text.clear();
  if (title && *title) builder.text.append(title).append(":    ");
  return fields[line];
}

void TotalStatsCtrl::setSummaryText(SummaryBuilder& builder, QLabel* label) {
  // Cuts the separator only if it is there, so a text without pairs stays whole.
  if (builder.text.endsWith(", ")) builder.text.chop(2);
  label->setText(QString::fromUtf8(builder.text));
}

void TotalStatsCtrl::sendToBoth(uint32_t command) {
  // Without a session nothing is sent, and the pages are not refreshed either.
  BridgeSession* session = SessionsPool::GetSession(SessionMonitor);
  if (!session) return;
  // The results are not looked at: a refused command leaves the counters as they were.
  (void)session->__SendCommand(MODULE_IPSEC_SA, command, nullptr, 0, nullptr);
  (void)session->__SendCommand(MODULE_IKE, command, nullptr, 0, nullptr);
  // Runs a cycle at once instead of waiting for the next tick. The status-bar lines are not part
  // of it, since the bar is known only to the caller of updateSummaries.
  requestAll();
  updatePages();
}

void TotalStatsCtrl::OnClearStatistics() { sendToBoth(kClearStatistics); }

void TotalStatsCtrl::OnRestoreStatistics() { sendToBoth(kRestoreStatistics); }
