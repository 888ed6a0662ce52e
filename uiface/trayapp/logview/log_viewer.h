// ELogViewer: the front end's log window (window type 2; several may be open). It shows an event-log file or the
// daemon's live log as a table of five columns, indexes files on a loading thread, follows the log as it grows and
// reloads it when it is replaced or backed up.
#pragma once

#include "log_panel_model.h"

#include <trayapp/window_registry.h>

#include <widgetlib/estate.h>

class QTimer;

class ELogPanel : public ETable {
public:
  explicit ELogPanel(QWidget* parent);
  ELogPanelModel* logModel() const { return model_; }
  // Makes (row, column) current and its row selected; a negative row means the last one.
  void selectCell(int row, int column);

private:
  ELogPanelModel* model_;
};

class ELogViewer : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT
public:
  ELogViewer();
  ~ELogViewer() override;

  int getWindowType() override { return trayapp::kWindowLogViewer; }
  // Shows a log file, or the daemon's live log for an empty name; false (reported unless silent) when it cannot be
  // read.
  bool openFile(const QString& fileName, bool silent);
  // Ends a running load within a limited time; the rows handed over so far stay.
  void stopLoading();
  bool loading() const { return loadingThread_ != nullptr; }
  ELogPanel* panel() const { return panel_; }

  // The daemon backed up its log: a viewer of the live log reloads it from the top, from the event loop.
  void logBackedUp() override;

signals:
  void onLogBackupSignal();

protected slots:
  void onLogBackupSlot();
  void onFileCheck();

private:
  void reload(ELogPanelModel::ResetMode resetMode, bool toEnd);
  void onLoadingContent();
  void onLoadingFinished();
  void reportReadingError(const char* where);

  ELogPanel* panel_;
  ELogLoadingThread* loadingThread_ = nullptr;
  bool followEnd_ = false;
};

namespace trayapp {
// Puts the log viewer into the window registry; the program's start calls it before windows are restored.
void registerLogViewer();
}  // namespace trayapp
