// The Statistics tab of the monitor window: six statistics requests run by the monitor's request worker, the three
// summary lines of the window's status bar, and the commands that clear and restore the daemon's IKE and IPsec
// counters.
#pragma once

#include "details_view.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

class MonStatusBar;
class QLabel;
namespace MON {
class SyncWorker;
}

class TotalStatsCtrl : public DetailsViewCtrl {
  Q_OBJECT

public:
  struct TotalStats;
  // What the summary lines write into: the status bar and the line being built.
  struct SummaryBuilder {
    MonStatusBar* bar;
    QByteArray text;
  };

  // Attaches the six requests to `worker` in their fixed order.
  TotalStatsCtrl(QWidget* parent, MON::SyncWorker* worker);
  // The worker must be stopped (or the requests detached) before.
  ~TotalStatsCtrl() override;

  // Commits what the worker fetched since the last call and queues every request again.
  void requestAll();
  // Rewrites the three status-bar summaries from the committed records.
  void updateSummaries(MonStatusBar* bar);
  // Rewrites the seven pages in place from the committed records; a page without a record keeps its rows.
  void updatePages();

  static QLabel* summaryLabel(SummaryBuilder& builder, uint32_t line, const char* title);
  static void setSummaryText(SummaryBuilder& builder, QLabel* label);

  const TotalStats& stats() const { return *requests; }

public slots:
  void OnClearStatistics();
  void OnRestoreStatistics();

private:
  void sendToBoth(uint32_t command);

  std::unique_ptr<TotalStats> requests;
};

// The pages, each the group at its index: 0 IPsec, 1 IKEv2, 2 IKEv2 exchanges, 3 IKE Messages, 4 IKE Exchange
// Errors, 5 FiltDB Cache, 6 EM.
namespace MON {
namespace IPsec {
class total_Stats;
}
namespace IKE {
class total_Stats;
}
namespace FiltDB {
class fhstats_Stats;
}
namespace EM {
class total_Stats;
}
}  // namespace MON
void fillIPsecDispatcherPage(uint32_t index, TotalStatsCtrl& view, const MON::IPsec::total_Stats& holder);
void fillIkev2SaPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder);
void fillIkev2ExchangesPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder);
void fillIkeMessagesPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder);
void fillIkeErrorsPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder);
void fillFiltDBCachePage(uint32_t index, TotalStatsCtrl& view, const MON::FiltDB::fhstats_Stats& holder);
void fillEventManagerPage(uint32_t index, TotalStatsCtrl& view, const MON::EM::total_Stats& holder);
