// ELogViewer: the front end's log window (window type 2; several may be open). It shows an event-log file or the
// daemon's live log as a table of five columns over a pane with the current row's whole message, indexes files on a
// loading thread, follows the log as it grows and reloads it when it is replaced or backed up. A side panel holds
// the filter and search field with its buttons; the menus filter by the current row's session, exchange, level,
// source or linked sessions, copy rows, clear the daemon's log and open the log settings.
#pragma once

#include "log_panel_model.h"
#include "log_view_settings.h"

#include <trayapp/window_registry.h>

#include <widgetlib/estate.h>

class EButton;
class ECheckBox;
class EComboPair;
class EComboState;
class ESplitter;
class EToolBar;
class QAction;
class QGridLayout;
class QToolButton;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTextEdit;

class ELogPanel : public ETable {
  Q_OBJECT
public:
  explicit ELogPanel(QWidget* parent);
  ELogPanelModel* logModel() const { return model_; }
  // Makes (row, column) current and its row selected; a negative row means the last one.
  void selectCell(int row, int column);

signals:
  void contextMenuActivated(const QPoint& position);
  void copyToClipboardActivated();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
  ELogPanelModel* model_;
};

class ELogViewer : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT
public:
  // What the filter actions do, in the order of filterAction().
  enum FilterAction {
    BySession = 0,
    ByExchange,
    ByPreviousSession,
    ByNextSession,
    ByLinkedSessions,
    ByLevel,
    BySource,
    ShowAll,
    CopyToClipboard,
    CopyToFilter,
    kFilterActions
  };
  enum SearchState { SearchNone = 0, SearchSelecting = 1, SearchHit = 2 };

  ELogViewer();
  ~ELogViewer() override;

  int getWindowType() override { return trayapp::kWindowLogViewer; }
  // Shows a log file, the daemon's live log for an empty name, or keeps the source for "*"; a filter text becomes
  // a case-insensitive text filter. False (reported unless silent) when the source cannot be read.
  bool openFile(const QString& fileName, const QString& filterText, bool silent);
  bool openFile(const QString& fileName, bool silent) { return openFile(fileName, QString(), silent); }
  // Ends a running load within a limited time; the rows handed over so far stay. False when no source is open, or
  // when the load did not end in time: it then keeps the model until it ends (loading() stays true).
  bool stopLoading();
  bool loading() const { return loadingThread_ != nullptr; }
  ELogPanel* panel() const { return panel_; }
  QTextEdit* details() const { return details_; }
  EComboState* filterBox() const { return filterBox_; }
  ECheckBox* caseBox() const { return caseBox_; }
  EComboPair* encodingBox() const { return encodingBox_; }
  EToolBar* toolBar() const { return toolBar_; }
  QLabel* filterDescription() const { return filterDescriptionLabel_; }
  EButton* findButton(int which) const;  // 0 First, 1 Previous, 2 Next, 3 Last
  EButton* activateButton() const { return activateButton_; }
  QAction* filterAction(FilterAction which) const { return filterActions_[which]; }
  QAction* clearAction() const { return clearAction_; }
  QAction* liveAction() const { return liveAction_; }
  bool menuHidden() const { return menuHidden_; }
  LogViewSettings& appearance() { return appearance_; }
  int searchState() const { return searchState_; }

  // The daemon backed up its log: a viewer of the live log reloads it from the top, from the event loop.
  void logBackedUp() override;
  void applyLogFilter(const QString& filter) override;
  void setDocked(bool docked) override;
  // Docked into the control panel, the window asks for room for its side panel and a screenful of rows.
  QSize minimumSizeHint() const override;
  // A window of its own opens with room for the columns and a screenful of rows.
  QSize sizeHint() const override;

  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;
  using EState::loadState;
  using EState::saveState;
  void saveLayout(QSettings& settings) override;
  void loadLayout(QSettings& settings) override;

  // While false, a window's layout does not reopen its saved source.
  static bool restoreSource;

signals:
  void onLogBackupSignal();

public slots:
  void onOpenButtonPressed();
  void onOpenLiveLog();
  void onOpenNewLog();
  void onClearButtonPressed();
  void onSettings();
  void onLogEncodingChanged();
  void onHelp();
  void onContents();
  void onCurrentChanged();
  void onFilterBySession();
  void onFilterByNextSession();
  void onFilterByPrevSession();
  void onFilterByFullSession();
  void onFilterByLinkedSessions();
  void onFilterByLevel();
  void onFilterBySource();
  void onCopyToClipboard();
  void onCopyToFilter();
  void onFindNextButtonPressed();
  void onFindPrevButtonPressed();
  void onFindFirstButtonPressed();
  void onFindLastButtonPressed();
  void onCaseSensitiveButtonPressed();
  void onShowAll();
  void onFilterButtonPressed();
  void onFilterTextChanged(const QString& text);
  void onFileCheck();
  void onContextMenu(const QPoint& position);
  void onClearFilterText();
  void onEditFilter();
  void onDetach();
  void onMenuHide();

protected slots:
  void onLogBackupSlot();

protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  enum GotoMode { GotoFirst = 0, GotoLast = 1, GotoSameLine = 2, GotoNowhere = 3 };

  void buildMenus();
  QWidget* buildSidePanel();
  void reload(ELogPanelModel::ResetMode resetMode, int gotoMode, bool replaceFilter, ELogFilter* filter);
  void goTo(int gotoMode, int line, int column);
  void onLoadingContent();
  void onLoadingFinished();
  void reportReadError(const char* where);
  void setFilter(ELogFilter* filter);
  void applyFilter(ELogFilter* filter);
  void addFilterHistory(const QString& text);
  void filterByColumn(int column, bool cutAtDot, bool prefix);
  void filterByLink(bool next);
  // The current row's session id (cut at its first "."); empty when there is no readable current row.
  QString currentSession();
  void updateActions();
  void updateSourceButtons();
  void updateDetails(bool refreshActions);
  void applyAppearance();
  // The compact side panel shows only the tool bar (icons only) and the toggle button.
  void applyMenuHidden(bool hidden);
  void findCell(int row, int column, int step, EButton* button);
  void copySelection(bool toClipboard);
  void updateTitle();

  LogViewSettings appearance_;
  EComboPair* encodingBox_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  ELogPanel* panel_ = nullptr;
  QTextEdit* details_ = nullptr;
  EComboState* filterBox_ = nullptr;
  QLabel* filterDescriptionLabel_ = nullptr;
  QLabel* currentFilterLabel_ = nullptr;
  ELogLoadingThread* loadingThread_ = nullptr;
  // The load was given up while in a read: the thread keeps the model until it ends, and nothing changes the model
  // meanwhile (every change waits for loadingThread_ to be gone).
  bool loadAbandoned_ = false;
  EToolBar* toolBar_ = nullptr;
  EButton* activateButton_ = nullptr;
  EButton* removeFilterButton_ = nullptr;
  EButton* nextButton_ = nullptr;
  EButton* previousButton_ = nullptr;
  EButton* firstButton_ = nullptr;
  EButton* lastButton_ = nullptr;
  QPushButton* clearFilterButton_ = nullptr;
  QToolButton* menuToggleButton_ = nullptr;
  QGridLayout* sideGrid_ = nullptr;
  QWidget* removeHolder_ = nullptr;
  QLabel* filterLabel_ = nullptr;
  bool menuHidden_ = true;
  ECheckBox* caseBox_ = nullptr;
  ESplitter* splitter_ = nullptr;
  int searchState_ = SearchNone;
  QAction* clearAction_ = nullptr;
  QAction* liveAction_ = nullptr;
  QAction* filterActions_[kFilterActions] = {};
  QSize lastSizeHint_;
  // Where a running load leaves the view.
  int loadGoto_ = GotoNowhere;
  int loadLine_ = -1;
  int loadColumn_ = 0;
  bool reportErrors_ = true;
};

namespace trayapp {
// Puts the log viewer into the window registry; the program's start calls it before windows are restored.
void registerLogViewer();
}  // namespace trayapp
