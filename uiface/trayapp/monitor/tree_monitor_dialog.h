// The monitor window: the daemon's live statistics, its SA tree and its filter list under a tab bar, with a tool panel,
// a status bar, a one-second refresh while shown and the "Monitor Sync" request worker. It lives free or docked into
// the control panel's splitter; the "Detach" button moves it between the two.
#pragma once

#include <trayapp/window_registry.h>
#include <widgetlib/estate.h>

#include <QLabel>
#include <QSize>
#include <QStatusBar>
#include <QTabBar>
#include <QWidget>

#include <memory>
#include <vector>

class QAction;
class QStackedWidget;
class QTimer;
class QToolBar;
class FiltersListCtrl;
class TreeMonitor;
class TotalStatsCtrl;
namespace MON {
class SyncWorker;
}

// The strip above the pages: the page tabs and, right of them, the tool-bar actions of the shown page together with
// the window's own actions.
class MonitorToolPanel : public QWidget {
  Q_OBJECT

public:
  class TTabBar : public QTabBar {
  public:
    using QTabBar::QTabBar;

  protected:
    QSize tabSizeHint(int index) const override;
  };

  // The image index that names no picture.
  static constexpr unsigned kNoIcon = 0xFFFFFFFFu;

  explicit MonitorToolPanel(QWidget* parent);

  // Adds a hidden action for `owner` (null: the window's own, shown on every page). `shortcut` may be null.
  QAction* addAction(QWidget* owner, const QString& text, const char* shortcut, unsigned icon, bool checkable);
  // Shows or hides the actions of `page`; the window's own actions are always shown.
  void showPageActions(QWidget* page, bool visible);
  QAction* lastAction() const;

  TTabBar* tabBar = nullptr;

private:
  struct PageAction {
    QWidget* owner;
    QAction* action;
  };
  std::vector<PageAction> pageActions;
  QToolBar* toolBar = nullptr;
};

// The status bar under the pages; the statistics page keeps its summary lines in `fields` (0 IKEv2, 1 IPsec,
// 2 FiltDB), each created on first use.
class MonStatusBar : public QStatusBar {
  Q_OBJECT

public:
  using QStatusBar::QStatusBar;

  std::vector<QLabel*> fields;
};

class TreeMonitorDialog : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT

public:
  TreeMonitorDialog();
  ~TreeMonitorDialog() override;

  int getWindowType() override { return trayapp::kWindowMonitor; }

  using EStateWindow::loadState;
  using EStateWindow::saveState;
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;
  void saveLayout(QSettings& settings) override;
  void loadLayout(QSettings& settings) override;
  void setVisible(bool visible) override;
  void setDocked(bool docked) override;
  // Docked, the window keeps room for its tabs and a screenful of statistics rows in the control panel (the
  // panel sizes itself from its docked windows' minimum hints); free, it opens at least at its initial size.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

  // The size grip and the "Detach" button follow whether the window is docked (has a parent).
  void syncDockState();

  // For the tests and the control panel.
  TotalStatsCtrl* statistics() const { return statsPage; }
  FiltersListCtrl* filters() const { return filtersPage; }
  TreeMonitor* saList() const { return treePage; }
  QStackedWidget* pageStack() const { return pages; }
  MonStatusBar* statusBarWidget() const { return statusBar; }
  MonitorToolPanel* tools() const { return toolPanel; }
  QTimer* timer() const { return refreshTimer; }

public slots:
  void ShowPage(int index);
  void onMonitorTimer();
  void onSaListShowModeChanged(const char* modestr);
  void onDetach();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  // Appends a page under its tab; the tabs keep the order of the calls.
  void addPage(QWidget* page, unsigned icon, const char* english, const char* russian);

  TotalStatsCtrl* statsPage = nullptr;
  TreeMonitor* treePage = nullptr;
  FiltersListCtrl* filtersPage = nullptr;
  MonitorToolPanel* toolPanel = nullptr;
  QStackedWidget* pages = nullptr;
  MonStatusBar* statusBar = nullptr;
  QTimer* refreshTimer = nullptr;
  std::unique_ptr<MON::SyncWorker> syncWorker;
  QSize lastSizeHint;
};

namespace trayapp {
// Puts the monitor window's factory (window type 3) into the window table.
void registerMonitorWindow();
}  // namespace trayapp
