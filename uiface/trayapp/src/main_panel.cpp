/*
 * Builds the control panel and keeps its policy display current. updateStatus asks LSPController
 * and spreads the answer over the label, the browser below it and the icon of the first tool
 * button. Changed texts, docked windows and splitter moves lead to updSize, which works out the
 * panel's size from its parts. Menus and links are passed on to the Application object. Closing
 * sets bar to null, and the methods that test it then do nothing more.
 */
#include "main_panel.h"

#include "catalogue.h"
#include "images.h"

#include <trayapp/application.h>

#include <dirmap/dirmap.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/lsp_records.h>
#include <widgetlib/emenu.h>
#include <widgetlib/esplitter.h>
#include <widgetlib/eutils.h>
#include <widgetlib/resource.h>

#include <QAction>
#include <QBitmap>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kStatusPeriodMs = 2000;
constexpr int kMarkupLimit = 300;  // characters of diagnostics shown before the log link
constexpr int kIconSide = 25;
// Serves as background and as transparency key at once: a picture pixel of exactly this grey
// becomes transparent too.
const QColor kIconGround(192, 192, 192);

// The values index the table in key, so a new tool needs its shortcut at the same place there.
enum ToolId : int { kOnOff = 0, kLog, kMonitor, kCertificates, kPolicy, kTokens, kPlugins, kOptions, kHelp, kExit };

// The sequences are static because fillToolBar passes their addresses on; they are built at the
// first call. The id is not checked and must be a ToolId: kOnOff, 0, gives Ctrl+A and kExit, 9,
// gives Alt+X.
const QKeySequence& key(int id) {
  static const QKeySequence keys[] = {QKeySequence("Ctrl+A"), QKeySequence("Ctrl+L"), QKeySequence("Ctrl+M"),
                                      QKeySequence("Ctrl+C"), QKeySequence("Ctrl+P"), QKeySequence("Ctrl+T"),
                                      QKeySequence("Ctrl+U"), QKeySequence("Ctrl+S"), QKeySequence("F1"),
                                      QKeySequence("Alt+X")};
  return keys[id];
}

// SLOT turns the slot names into texts that Qt looks up at run time, so renaming a slot of
// Application still compiles here and merely leaves the button without effect.
void fillToolBar(EToolBar* bar) {
  const EToolBarItemData items[] = {
      {kOnOff, img::kLock, &tt::OnOff, SLOT(onLogOnOff()), &tt::UserPolicyOnOffCtrlA, &key(kOnOff)},
      {kLog, img::kTbLog, &tt::Log, SLOT(onLogViewer()), &tt::ViewLogCtrlL, &key(kLog)},
      {kMonitor, img::kTbMonitor, &tt::Monitor, SLOT(onMonitor()), &tt::MonitorCtrlM, &key(kMonitor)},
      {kCertificates, img::kTbCertificates, &tt::Certificates, SLOT(onCertBrowser()), &tt::CertificatesCtrlC,
       &key(kCertificates)},
      {kPolicy, img::kTbPolicy, &tt::Policy, SLOT(onLSPSettings()), &tt::PolicyCtrlP, &key(kPolicy)},
      {kTokens, img::kTbToken, &tt::Tokens, SLOT(onTokenSettings()), &tt::TokensCtrlT, &key(kTokens)},
      {kPlugins, img::kTbPlugin, &tt::Plugins, SLOT(onPluginSettings()), &tt::PluginsCtrlU, &key(kPlugins)},
      {kOptions, img::kTbSettings, &tt::Options, SLOT(onOtherSettings()), &tt::OtherSettingsCtrlS, &key(kOptions)},
      {kHelp, img::kTbHelp, &tt::Help, SLOT(onHelp()), &tt::HelpF1, &key(kHelp)},
      {kExit, img::kTbDelete, &tt::Exit, SLOT(onExit()), &tt::ExitAltX, &key(kExit)},
  };
  bar->fill(Application::instance(), items, static_cast<int>(std::size(items)));
}

// A picture that is missing or empty is left out, and the rest of the icon is still drawn.
void drawPixmap(QPainter& painter, int x, int y, int image) {
  if (const QPixmap* p = Resource::getPixmap(image); p && !p->isNull()) painter.drawPixmap(x, y, *p);
}

}  // namespace

EToolBarMain::EToolBarMain(QWidget* parent) : EToolBar(parent, MainStyle) {}

// Paints the lock first and lays the small marks over it. State 12, for example, is 4 + 8: the
// user mark at the lower right and the certificate at the lower left. The unreachable bit draws
// nothing.
QPixmap EToolBarMain::stateIcon(int state) {
  QPixmap picture(kIconSide, kIconSide);
  picture.fill(kIconGround);
  {
    // The painter lives in its own block because it must have finished with the pixmap before the
    // mask is set.
    QPainter painter(&picture);
    drawPixmap(painter, 3, 0, img::kLock);
    if (state & kSystem) drawPixmap(painter, 13, 14, img::kSys);
    if (state & kUser) drawPixmap(painter, 13, 14, img::kUser);
    if (state & kCert) drawPixmap(painter, 0, 15, img::kCert);
    if (state & kNoCert) drawPixmap(painter, 0, 15, img::kCertCross);
  }
  picture.setMask(picture.createMaskFromColor(kIconGround));
  return picture;
}

// The state is remembered before the button is looked up, so a call without a button still changes
// what state() returns. A state with neither policy bit, such as 0, leaves the button's check mark
// as it was.
void EToolBarMain::setState(int state) {
  if (state == current) return;
  current = state;
  QAction* first = find(kOnOff);
  if (!first) return;
  if (state & kSystem) first->setChecked(false);
  if (state & kUser) first->setChecked(true);
  first->setIcon(QIcon(stateIcon(state)));
}

// The parent takes its size from the bar, so it has to be adjusted after the bar has settled its
// own.
void EToolBarMain::adjustGeometry() {
  EToolBar::adjustGeometry();
  if (QWidget* parent = parentWidget()) parent->adjustSize();
}

MainPanel::MainPanel()
    : EStateWindow(nullptr, "Bar",
                   tt::P1ControlPanel.arg(QString::fromUtf8(productName())) + tt::SpUserSp +
                       QString::fromUtf8(curproc_userName()) + ")",
                   img::kAgent16, img::kAgent32) {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  bar = new EToolBarMain(central);
  fillToolBar(bar);
  if (QAction* first = bar->find(kOnOff)) {
    first->setCheckable(true);
    first->setChecked(false);
  }
  column->addWidget(bar);

  splitter = new ESplitter(Qt::Vertical, central);
  splitter->setHandleWidth(7);
  splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
  connect(splitter, &QSplitter::splitterMoved, this, &MainPanel::updSize);
  column->addWidget(splitter);

  auto* frame = new QFrame(central);
  frame->setFrameShape(QFrame::Panel);
  frame->setFrameShadow(QFrame::Sunken);
  auto* statusColumn = new QVBoxLayout(frame);
  // Taken after the bar has been filled, since the tools determine its width. It limits the label
  // and the browser, so long texts wrap instead of widening the panel.
  const int width = bar->sizeHint().width();
  label = new QLabel(frame);
  label->setIndent(4);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setOpenExternalLinks(false);
  label->setMaximumWidth(width);
  statusColumn->addWidget(label);

  browser = new QTextBrowser(frame);
  browser->setBackgroundRole(label->backgroundRole());
  browser->viewport()->setBackgroundRole(label->backgroundRole());
  // The links carry a log filter and not an address: following one would replace the text, so a
  // click just raises anchorClicked.
  browser->setOpenLinks(false);
  browser->setOpenExternalLinks(false);
  browser->setFrameStyle(QFrame::NoFrame);
  browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  browser->setUndoRedoEnabled(false);
  browser->setReadOnly(true);
  browser->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  browser->setMinimumHeight(0);
  browser->setAlignment(Qt::AlignLeft);
  browser->document()->setTextWidth(width);
  browser->setMaximumWidth(width);
  browser->setFixedWidth(std::max(0, width - 2 * frame->frameWidth()));
  connect(browser, &QTextBrowser::anchorClicked, this, &MainPanel::onStatusUrlActivated);
  statusColumn->addWidget(browser);
  column->addWidget(frame);
  setCentralWidget(central);

  adjustSize();
  timer.setInterval(kStatusPeriodMs);
  connect(&timer, &QTimer::timeout, this, &MainPanel::onTimer);
  timer.start();
  // Comes after the widgets are built, because it writes to the label and the browser and may call
  // updSize.
  updateStatus();
  loadState();
}

QString MainPanel::statusText() const { return label ? label->text() : QString(); }

// Builds an opening tag, the escaped text and, with a log filter, a link whose target is that
// filter. An empty diagnosis gives empty markup even when there is a filter.
QString MainPanel::diagnosticsMarkup(const std::string& diagnosis, uint32_t infoType, const std::string& logFilter) {
  if (diagnosis.empty()) return {};
  const QString open =
      tt::Diagnostics + ": " +
      (infoType == LSPController::InfoActive ? "<span style=\"white-space:pre-wrap;font-weight:bold;\">"
                                             : "<span style=\"white-space:pre-wrap;color:#ee0000;\">");
  // The daemon's text is counted as it came and escaped afterwards, so markup characters never count twice and a
  // cut never splits an entity.
  QString text = QString::fromUtf8(diagnosis.data(), static_cast<int>(diagnosis.size()));
  bool cut = false;
  // The limit covers the opening tag and heading as well as the text. If they take 63 characters,
  // a text of 400 is cut to 237 and followed by three dots. Without a filter there is no link to
  // the rest, so the text stays whole.
  if (!logFilter.empty() && open.size() + text.size() > kMarkupLimit) {
    text.truncate(std::max(0, kMarkupLimit - open.size()));
    cut = true;
  }
  QString markup = open + text.toHtmlEscaped();
  if (cut) markup += "... ";
  markup += "</span>";
  if (!logFilter.empty()) {
    // Escaped because it goes into quoted attributes, where a quotation mark would end the value
    // early.
    const QString filter = QString::fromUtf8(logFilter.data(), static_cast<int>(logFilter.size())).toHtmlEscaped();
    markup += "<span>  </span><a href=\"" + filter + "\" title=\"" + tt::FilterSp.toHtmlEscaped() + filter + "\">" +
              tt::ViewLog.toHtmlEscaped() + "</a>";
  }
  return markup;
}

// Runs on the timer, so it touches the widgets only where something differs from what they show. A
// failed request clears the diagnostics, keeps the last description if no new text came, and marks
// the state as unreachable.
void MainPanel::updateStatus() {
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string text;
  LSPController::InfoType type = LSPController::InfoNoService;
  bool ok = false;
  try {
    // The controller can throw a text; that counts the same as a false result.
    ok = LSPController().cmdGetPolicyInfo(info, request, &text, &type, true);
  } catch (const char*) {
    ok = false;
  }
  const QString description = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  bool changed = false;
  if (!description.isEmpty() && description != label->text()) {
    label->setText(description);
    label->setToolTip(description);
    changed = true;
  }
  const QString markup = ok ? diagnosticsMarkup(info.errorText, type, info.serverSession) : QString();
  // Setting the same markup again would rebuild the document every two seconds and lose the
  // person's selection.
  if (markup != lastMarkup) {
    lastMarkup = markup;
    browser->setHtml(markup);
    changed = true;
  }
  if (changed) updSize();
  if (!bar) return;
  // Exactly one policy bit is set, so the sum is never 0 and the bits added below cannot collide.
  // A user policy from a server with info.applied set gives 4 + 8 = 12; an unreachable system
  // policy gives 2 + 1 = 3.
  int state = LSPController::requestIsUser() ? EToolBarMain::kUser : EToolBarMain::kSystem;
  if (!ok) {
    state += EToolBarMain::kUnreachable;
  } else if (request.kind == LSPcmd::kKindSystemServer || request.kind == LSPcmd::kKindUserServer) {
    state += info.applied ? EToolBarMain::kCert : EToolBarMain::kNoCert;
  }
  bar->setState(state);
}

void MainPanel::resetStatus() {
  // updateStatus never produces 0, so going through 0 makes its setState draw the icon again even
  // if the state has not changed.
  if (bar) bar->setState(0);
  updateStatus();
}

void MainPanel::onTimer() { updateStatus(); }

void MainPanel::onStatusUrlActivated(const QUrl& url) { onStatusLinkActivated(url.toString()); }

void MainPanel::onStatusLinkActivated(const QString& link) {
  if (Application* app = Application::instance()) app->onFilteredLogView(link.toUtf8());
}

// The menu lives on the stack and exec returns only when it has closed, so its actions and their
// connections end with this call.
void MainPanel::popupBelowToolBar(bool help) {
  EPopupMenu menu;
  const QRect r = bar->geometry();
  // The menu's corner goes one bar height to the left of the bar's right edge, level with its
  // bottom.
  const QPoint at = mapToGlobal(QPoint(r.right() - r.height(), r.bottom()));
  Application* app = Application::instance();
  if (help) {
    QAction* contents = menu.addAction(tt::Help);
    menu.addSeparator();
    QAction* about = menu.addAction(tt::AboutP1Dots.arg(QString::fromUtf8(productName())));
    connect(contents, &QAction::triggered, app, &Application::onContents);
    connect(about, &QAction::triggered, app, &Application::onAbout);
  } else {
    connect(menu.addAction(tt::Policies), &QAction::triggered, app, &Application::onLSPSettings);
    connect(menu.addAction(tt::TokenModules), &QAction::triggered, app, &Application::onTokenSettings);
    connect(menu.addAction(tt::Plugins), &QAction::triggered, app, &Application::onPluginSettings);
    connect(menu.addAction(tt::Options), &QAction::triggered, app, &Application::onOtherSettings);
  }
  menu.exec(at);
}

void MainPanel::onHelp() {
  if (bar) popupBelowToolBar(true);
}

void MainPanel::onSettings() {
  if (bar) popupBelowToolBar(false);
}

// Takes a window into the splitter and returns false if there is none or the place is not free.
bool MainPanel::addWidgetOnSplitter(EStateWindow* window, int position) {
  if (!window || position < 0) return false;
  // Position 0 is accepted even when occupied, and the present window moves down. A higher one is
  // refused when occupied; beyond the end, the splitter appends the window.
  if (position != 0 && position < splitter->count() && splitter->widget(position)) return false;
  // The plain widget flag turns the top-level window into a child. Changing the parent hides a
  // widget, hence the show further down.
  window->setParent(centralWidget(), Qt::Widget);
  splitter->insertWidget(position, window);
  // The unique connection keeps a window that is docked again from triggering updSize twice for
  // one change.
  connect(window, &EStateWindow::sizeHintChanged, this, &MainPanel::updSize, Qt::UniqueConnection);
  window->show();
  updSize();
  return true;
}

void MainPanel::restoreDocked() {
  Application* app = Application::instance();
  if (!app) return;
  const struct {
    uint32_t bit;
    int type;
    int position;
  } docks[] = {{1, trayapp::kWindowMonitor, 0}, {2, trayapp::kWindowLogViewer, 1}};
  for (const auto& d : docks) {
    if (!(dockedMask & d.bit)) continue;
    // A window that is already open is moved into the panel; one is created only if none of that
    // type exists.
    EStateWindow* w = app->findWindowByType(d.type);
    if (!w) w = app->createWindow(d.type);
    if (w && addWidgetOnSplitter(w, d.position)) {
      if (auto* hooks = dynamic_cast<trayapp::AppWindowHooks*>(w)) hooks->setDocked(true);
    }
  }
}

// Takes the widest part as the width and adds up the heights. With nothing docked the panel is
// fixed at that size; otherwise the size is a lower bound and the person may enlarge it.
void MainPanel::updSize() {
  // Signals can arrive while parts are not built yet or after closing has cleared bar.
  if (!bar || !label || !splitter || !browser) return;
  int width = bar->sizeHint().width();
  int docked = 0;
  for (int i = 0; i < splitter->count(); ++i) {
    QWidget* w = splitter->widget(i);
    width = std::max(width, w->minimumSizeHint().width());
    docked += w->minimumSizeHint().height();
  }
  // The status frame's border, its layout's margins and the space between the label and the browser are the
  // style's: they join the sum, and the label's lines are counted at the width it has inside them.
  int statusExtra = 0;
  // With a width of 600, a border of 1, margins of 9 and a spacing of 6, the label gets 600 - 2 -
  // 18 = 580 and the extra height is 2 + 18 + 6 = 26.
  int labelWidth = width;
  if (auto* frame = qobject_cast<QFrame*>(label->parentWidget())) {
    statusExtra += 2 * frame->frameWidth();
    labelWidth -= 2 * frame->frameWidth();
    if (QLayout* statusColumn = frame->layout()) {
      const QMargins margins = statusColumn->contentsMargins();
      statusExtra += margins.top() + margins.bottom() + std::max(0, statusColumn->spacing());
      labelWidth -= margins.left() + margins.right();
    }
  }
  // A docked window can make the panel wider than the bar, yet the label stays at its maximum.
  // With a bar of 600 and a window of 800, its lines must be counted at 600, or the height would
  // come out too small.
  labelWidth = std::min(std::max(1, labelWidth), label->maximumWidth());
  const int labelHeight = label->hasHeightForWidth() ? label->heightForWidth(labelWidth) : label->sizeHint().height();
  // An empty browser keeps a strip of 8 pixels; otherwise its document decides, as the scroll bars
  // are switched off.
  int browserHeight = 8;
  if (!lastMarkup.isEmpty()) {
    browserHeight = static_cast<int>(browser->document()->size().height());
    if (browserHeight < 1) browserHeight = browser->minimumHeight();
  }
  if (!splitter->isHidden()) browser->setFixedHeight(browserHeight);
  // For example, browser 8, bar 50, label 20, extra 26 and nothing docked give 8 + 50 + 20 + 26 +
  // 0 + 4 = 108.
  const QSize total(width, browserHeight + bar->minimumSizeHint().height() + labelHeight + statusExtra + docked + 4);
  const bool nothingDocked = splitter->count() == 0;
  if (nothingDocked) {
    setFixedSize(total);
  } else {
    // The total leaves out the splitter's handles and the status frame's margins: the layout's own minimum keeps
    // each docked window at its minimum height (a squeezed log viewer hides its tools).
    setMinimumSize(total.expandedTo(minimumSizeHint()));
    // This is Qt's largest widget size; it lifts the upper bound that setFixedSize set while
    // nothing was docked.
    setMaximumSize(16777215, 16777215);
    keepOnScreen();
  }
}

void MainPanel::keepOnScreen() {
  if (!isWindow() || !isVisible()) return;
  const QRect frame = frameGeometry();
  const QScreen* shown = QGuiApplication::screenAt(frame.center());
  if (!shown) shown = QGuiApplication::primaryScreen();
  if (!shown) return;
  const QRect area = shown->availableGeometry();
  // Moves left by the overhang, but not past the left edge. With the area from 0 to 1279, a frame
  // from 200 to 1300 moves by -21. One from 10 to 1400 moves by just -10 and still sticks out on
  // the right.
  const int dx = frame.right() > area.right() ? std::max(area.left() - frame.left(), area.right() - frame.right()) : 0;
  const int dy =
      frame.bottom() > area.bottom() ? std::max(area.top() - frame.top(), area.bottom() - frame.bottom()) : 0;
  if (dx != 0 || dy != 0) move(pos() + QPoint(dx, dy));
}

void MainPanel::saveLayout(QSettings& settings) { EState::saveLayout(settings, this); }

void MainPanel::loadLayout(QSettings& settings) {
  EState::loadLayout(settings, this);
  dockedMask = 0;
  updSize();
  EUtils::center(this, false);
}

void MainPanel::setVisible(bool visible) {
  // Showing the panel returns it to its preferred size, within the limits set by updSize; hiding
  // leaves the size alone.
  if (visible) resize(sizeHint());
  EStateWindow::setVisible(visible);
}

void MainPanel::closeEvent(QCloseEvent* event) {
  // Closes at most two docked windows, the higher index first, so that a window leaving the
  // splitter does not shift the one still to be closed. An empty splitter starts at -1 and skips
  // the loop.
  for (int i = std::min(1, splitter->count() - 1); i >= 0; --i) {
    if (QWidget* w = splitter->widget(i)) w->close();
  }
  // From here on updSize, the menus and the icon update do nothing, even if a late signal still
  // reaches the panel.
  bar = nullptr;
  timer.stop();
  EStateWindow::closeEvent(event);
}
