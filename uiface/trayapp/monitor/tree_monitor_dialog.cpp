/*
 * Builds the monitor window and drives its refresh. Three pages sit in a stack whose indexes match
 * the tab bar, and ShowPage keeps tab, page and tool-bar actions in step. Each timer tick renews
 * the statistics requests and summaries, then redraws only the visible page. Whether the window
 * has a parent decides if it counts as docked, and its size hints, size grip and "Detach" mark all
 * derive from that. The worker must stop before the pages go, because their requests are attached
 * to it.
 */
#include "tree_monitor_dialog.h"

#include "catalogue.h"
#include "filters_list.h"
#include "images.h"
#include "main_panel.h"
#include "sa_tree.h"
#include "total_stats_ctrl.h"

#include <dirmap/dirmap.h>
#include <monitor/mon_lang.h>
#include <monitor/sync_worker.h>
#include <trayapp/application.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/edirs.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/esettings.h>
#include <widgetlib/eutils.h>
#include <widgetlib/resource.h>

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QPixmap>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

constexpr int kTabHeight = 38;
constexpr int kTabIconSide = 25;
constexpr int kToolIcon = 28;
constexpr int kPanelMinWidth = 400;
constexpr int kRefreshMs = 1000;
constexpr int kInitialWidth = 620;
constexpr int kInitialHeight = 460;
constexpr int kDockedWidth = 620;
constexpr int kDockedHeight = 340;

}  // namespace

// Raises low tabs to the strip's fixed height of 38; taller hints pass unchanged.
QSize MonitorToolPanel::TTabBar::tabSizeHint(int index) const {
  QSize hint = QTabBar::tabSizeHint(index);
  if (hint.height() < kTabHeight) hint.setHeight(kTabHeight);
  return hint;
}

MonitorToolPanel::MonitorToolPanel(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(kPanelMinWidth);
  tabBar = new TTabBar(this);
  tabBar->setFixedHeight(kTabHeight);
  tabBar->setUsesScrollButtons(true);
  tabBar->setIconSize(QSize(kTabIconSide, kTabIconSide));
  toolBar = new QToolBar(this);
  toolBar->setMovable(false);
  toolBar->setFloatable(false);
  toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolBar->setIconSize(QSize(kToolIcon, kToolIcon));
  toolBar->setStyleSheet(QStringLiteral("QToolBar { border: 0px none black; }"));
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(4);
  layout->setContentsMargins(0, 4, 4, 0);
  layout->addWidget(tabBar, 0);
  layout->addSpacing(4);
  // The tool bar takes the spare width and is aligned right, while the tab bar, with stretch 0,
  // stays at the left.
  layout->addWidget(toolBar, 1, Qt::AlignRight | Qt::AlignVCenter);
}

QAction* MonitorToolPanel::addAction(QWidget* owner, const QString& text, const char* shortcut, unsigned icon,
                                     bool checkable) {
  QAction* action = icon != kNoIcon ? toolBar->addAction(QIcon(ExtListView::pixmap(static_cast<int>(icon))), text)
                                    : toolBar->addAction(text);
  action->setCheckable(checkable);
  // The owner's page may not be the shown one. An action without an owner also stays hidden until
  // the next showPageActions call.
  action->setVisible(false);
  QString tip = text;
  if (shortcut) {
    // Puts the shortcut into the tooltip: "Refresh" with "F5" reads "Refresh (F5)".
    tip += QStringLiteral(" (") + QString::fromUtf8(shortcut) + QStringLiteral(")");
    action->setShortcut(QKeySequence(QString::fromUtf8(shortcut)));
  }
  action->setToolTip(tip);
  pageActions.push_back({owner, action});
  return action;
}

// Changing pages takes two calls: one hides the old page's actions, one shows the new page's.
// Actions without an owner are shown by either call, whatever the flag says.
void MonitorToolPanel::showPageActions(QWidget* page, bool visible) {
  for (const PageAction& entry : pageActions) {
    if (!entry.owner)
      entry.action->setVisible(true);
    else if (entry.owner == page)
      entry.action->setVisible(visible);
  }
}

// Gives the action added most recently. syncDockState relies on that being "Detach", so no action
// may be added after it.
QAction* MonitorToolPanel::lastAction() const { return pageActions.empty() ? nullptr : pageActions.back().action; }

TreeMonitorDialog::TreeMonitorDialog()
    : EStateWindow(nullptr, "TreeMonitorDialog", QString(), img::kTbMonitor, -1, Qt::Window),
      syncWorker(std::make_unique<MON::SyncWorker>()) {
  // Has to precede the title, the tabs and the pages, which pick their texts with mon_lang_str
  // while they are built.
  mon_select_lang(EDirs::getLanguage());
  setWindowTitle(QString::fromUtf8(mon_lang_str("%1 - Monitor", "%1 - Монитор")).arg(QString::fromUtf8(productName())));
  EBrowser::setHelp(this, agentHelpDir(), "agent.chm::/12.htm");

  auto* central = new QWidget(this);
  setCentralWidget(central);
  toolPanel = new MonitorToolPanel(central);
  syncWorker->start();
  pages = new QStackedWidget(central);
  statsPage = new TotalStatsCtrl(central, syncWorker.get());
  treePage = new TreeMonitor(central, toolPanel, syncWorker.get());
  filtersPage = new FiltersListCtrl(central, toolPanel, syncWorker.get());
  statusBar = new MonStatusBar(central);

  auto* layout = new QVBoxLayout(central);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 3, 0, 0);
  layout->addWidget(toolPanel, 0);
  layout->addWidget(pages, 1);
  layout->addWidget(statusBar, 0);

  // The order fixes the indexes used elsewhere: 0 statistics, 1 SA list, 2 filters.
  // onSaListShowModeChanged and the start page below depend on it.
  addPage(statsPage, img::kStat25, "Statistics", "Статистика");
  addPage(treePage, img::kSatree25, "SA list", "Список SA");
  addPage(filtersPage, img::kFilters25, "Filters list", "Список фильтров");

  // currentChanged is not connected yet, so moving the tab does not call ShowPage; the next lines
  // switch the stack and the actions by hand.
  if (toolPanel->tabBar->currentIndex() != 1) toolPanel->tabBar->setCurrentIndex(1);
  toolPanel->showPageActions(pages->currentWidget(), false);
  pages->setCurrentIndex(1);
  toolPanel->showPageActions(treePage, true);
  // The pages are not visible before the window is, so this first pass only handles the statistics
  // requests and the summary lines.
  onMonitorTimer();
  resize(kInitialWidth, kInitialHeight);

  // Created but not started; setVisible starts and stops it. Until this line the pointer is null,
  // which is why setVisible tests it.
  refreshTimer = new QTimer(this);
  connect(refreshTimer, &QTimer::timeout, this, &TreeMonitorDialog::onMonitorTimer);
  connect(toolPanel->tabBar, &QTabBar::currentChanged, this, &TreeMonitorDialog::ShowPage);
  // The identifier is copied into a QByteArray for the call, and with this as context the
  // connection ends with the dialog.
  connect(treePage, &TreeMonitor::showSaLog, this, [](const char* ident) {
    if (Application* app = Application::instance()) app->onFilteredLogView(QByteArray(ident));
  });
  connect(treePage, &TreeMonitor::showModeChanged, this, &TreeMonitorDialog::onSaListShowModeChanged);
  connect(filtersPage, &FiltersListCtrl::showFiltDBLog, this, [](const char* ident) {
    if (Application* app = Application::instance()) app->onFilteredLogView(QByteArray(ident));
  });

  // Added last on purpose of position: lastAction must return this one.
  QAction* detach = toolPanel->addAction(nullptr, tt::Detach, nullptr, img::kDetach, true);
  connect(detach, &QAction::triggered, this, &TreeMonitorDialog::onDetach);

  // Comes after everything else is built, because loadState and loadLayout use the pages, the tab
  // bar and the "Detach" action.
  EState::loadState();
  // Sets the starting value for paintEvent, so the first paint signals only a hint that has
  // changed since.
  lastSizeHint = sizeHint();
}

TreeMonitorDialog::~TreeMonitorDialog() {
  // The requests of the pages belong to the pages: the worker lets go of them before the widgets go.
  syncWorker->stop();
  syncWorker.reset();
  SessionsPool::CloseSession(SessionMonitor);
}

// Adds one tab and one stack page together, which keeps their indexes equal.
void TreeMonitorDialog::addPage(QWidget* page, unsigned icon, const char* english, const char* russian) {
  toolPanel->tabBar->addTab(QIcon(ExtListView::pixmap(static_cast<int>(icon))),
                            QString::fromUtf8(mon_lang_str(english, russian)));
  pages->addWidget(page);
}

void TreeMonitorDialog::ShowPage(int index) {
  // Also stops the -1 that QTabBar reports when it has no current tab.
  if (index < 0 || index >= pages->count()) return;
  // Moving the tab emits currentChanged and so enters ShowPage again. ShowPage(2) from tab 1 runs
  // a nested ShowPage(2) that finds the tab already set and does the switch; the outer call then
  // repeats it with the same result.
  if (toolPanel->tabBar->currentIndex() != index) toolPanel->tabBar->setCurrentIndex(index);
  // Must run before the stack moves, while currentWidget is still the page being left.
  toolPanel->showPageActions(pages->currentWidget(), false);
  pages->setCurrentIndex(index);
  toolPanel->showPageActions(pages->widget(index), true);
  onMonitorTimer();
}

// Requests are committed first so that the summaries and pages below draw the newest records. The
// summaries are renewed on every tick, whichever page is shown; of the pages, just the visible one
// does any work.
void TreeMonitorDialog::onMonitorTimer() {
  statsPage->requestAll();
  statsPage->updateSummaries(statusBar);
  if (statsPage->isVisible())
    statsPage->updatePages();
  else if (treePage->isVisible())
    treePage->onTreeTimer();
  else if (filtersPage->isVisible())
    filtersPage->refresh();
}

void TreeMonitorDialog::onSaListShowModeChanged(const char* modestr) {
  QString text = QString::fromUtf8(mon_lang_str("SA list", "Список SA"));
  // A null or empty mode restores the plain title; otherwise the mode follows in parentheses.
  if (modestr && *modestr) text += QStringLiteral(" (") + QString::fromUtf8(modestr) + QStringLiteral(")");
  toolPanel->tabBar->setTabText(1, text);
}

// Switches on the parent alone: with one the window is freed, without one it is offered to the
// main panel's splitter. If there is no application or main panel, it stays free.
void TreeMonitorDialog::onDetach() {
  if (parentWidget()) {
    setParent(nullptr, Qt::Window);
    // Qt hides a widget when its parent changes, so it has to be shown again.
    show();
    EUtils::center(this, true);
  } else if (Application* app = Application::instance()) {
    if (auto* panel = qobject_cast<MainPanel*>(app->findWindowByType(trayapp::kWindowMainPanel)))
      (void)panel->addWidgetOnSplitter(this, 0);
  }
  // Runs even if docking did not happen: the click has already flipped the checkable action, and
  // this sets its mark back to the real state.
  syncDockState();
}

// The argument is ignored; the parent is the one source of the docked state.
void TreeMonitorDialog::setDocked(bool) { syncDockState(); }

QSize TreeMonitorDialog::minimumSizeHint() const {
  const QSize own = EStateWindow::minimumSizeHint();
  // Works on each dimension by itself: a docked window whose own hint is 400 by 500 reports 620 by
  // 500.
  return parentWidget() ? own.expandedTo(QSize(kDockedWidth, kDockedHeight)) : own;
}

QSize TreeMonitorDialog::sizeHint() const {
  const QSize own = EStateWindow::sizeHint();
  // The reverse of the minimum hint: the floor applies to the free window, and the docked one
  // gives its own hint.
  return parentWidget() ? own : own.expandedTo(QSize(kInitialWidth, kInitialHeight));
}

void TreeMonitorDialog::syncDockState() {
  const bool free = parentWidget() == nullptr;
  statusBar->setSizeGripEnabled(free);
  // Checked means detached, so the mark is on while there is no parent.
  if (QAction* last = toolPanel->lastAction()) last->setChecked(free);
}

void TreeMonitorDialog::setVisible(bool visible) {
  if (!visible) {
    // A hidden window does not poll; the requests are queued again when it is next shown.
    if (refreshTimer) refreshTimer->stop();
    EStateWindow::setVisible(false);
    return;
  }
  // The window is shown before the refresh below, since onMonitorTimer redraws only a page that is
  // visible.
  EStateWindow::setVisible(true);
  if (refreshTimer) {
    refreshTimer->start(kRefreshMs);
    // Fills the page at once rather than after the first 1000 ms interval.
    onMonitorTimer();
  }
}

void TreeMonitorDialog::paintEvent(QPaintEvent* event) {
  EStateWindow::paintEvent(event);
  const QSize hint = sizeHint();
  if (hint != lastSizeHint) {
    // Stored before the signal goes out, so a repaint caused by a receiver does not signal the
    // same hint again.
    lastSizeHint = hint;
    emit sizeHintChanged();
  }
}

void TreeMonitorDialog::saveLayout(QSettings& settings) {
  EState::saveLayout(settings, this);
  settings.setValue(QStringLiteral("OnSplitter"), parentWidget() != nullptr);
}

void TreeMonitorDialog::loadLayout(QSettings& settings) {
  EState::loadLayout(settings, this);
  // A missing key reads as false, so without a saved layout the window is not centred here.
  if (settings.value(QStringLiteral("OnSplitter"), false).toBool()) EUtils::center(this, true);
  syncDockState();
}

// The key names here must match those in loadState, or the saved values are not found again.
void TreeMonitorDialog::saveState(QSettings& settings) {
  settings.setValue(QStringLiteral("ActiveTab"), toolPanel->tabBar->currentIndex());
  ESettings::setList("Statistics", statsPage->columnWidths(), settings);
  ESettings::setList("Filters", filtersPage->list()->columnWidths(), settings);
  treePage->saveState(settings);
}

void TreeMonitorDialog::loadState(QSettings& settings) {
  bool ok = false;
  const int tab = settings.value(QStringLiteral("ActiveTab"), 0).toInt(&ok);
  // A value that is no number, or is outside the page range, leaves the constructor's page in
  // place. A missing key yields 0, which is valid, so the statistics page opens instead of page 1.
  if (ok && tab >= 0 && tab < pages->count()) ShowPage(tab);
  QList<int> widths;
  ESettings::getList("Statistics", widths, settings);
  statsPage->setColumnWidths(widths);
  // The list is used twice; emptying it keeps statistics widths from reaching the filters list.
  widths.clear();
  ESettings::getList("Filters", widths, settings);
  filtersPage->list()->setColumnWidths(widths);
  treePage->loadState(settings);
}

namespace trayapp {

void registerMonitorWindow() {
  // Nothing is built at registration; each call of the factory creates a new dialog and hands the
  // bare pointer to its caller.
  registerWindowFactory(kWindowMonitor, []() -> EStateWindow* { return new TreeMonitorDialog; });
}

}  // namespace trayapp
