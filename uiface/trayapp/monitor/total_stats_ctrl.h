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
