/*
 * Shows the daemon's live log or a log file in a table, with the message of the current line below
 * it. Opening a source, changing the filter and growth of the log meet in reload, which fills the
 * model directly for the unfiltered live log and otherwise starts a loading thread that ends in
 * onLoadingFinished. Work that needs the model for itself calls stopLoading first; a thread that
 * does not stop in time keeps the model, which loadAbandoned_ records until it ends. searchState_
 * carries a search hit through the selection change it causes.
 */
#include "log_viewer.h"
#include <widgetlib/plain_text.h>

#include "catalogue.h"
#include "certs/cert_texts.h"
#include "images.h"
#include "log_settings.h"
#include "src/main_panel.h"

#include <dirmap/dirmap.h>
#include <textconv/textconv.h>
#include <trayapp/application.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/edialog.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emenu.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/esplitter.h>
#include <widgetlib/etoolbar.h>
#include <widgetlib/resource.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCompleter>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

// Sets the pace of onFileCheck, which looks at the source twice a second.
constexpr int kCheckIntervalMs = 500;
constexpr int kInitialWidth = 900;
constexpr int kInitialHeight = 500;
// A cancelled load stops at its next line; this only bounds a reader stuck in the file system.
constexpr int kStopLimitMs = 10000;
constexpr int kEncodingWidth = 100;
constexpr int kDockedWidth = 760;
constexpr int kDockedHeight = 380;
constexpr const char* kHelpTopic = "agent.chm::/11.htm";
constexpr const char* kHelpBook = "agent.chm";

// The code pages the encoding box offers, in its order.
constexpr int kCodePages[] = {65001, 1251, 20866, 866};

// The numbers do double duty: the toolbar calls name their buttons by them, and buildMenus passes
// them to icon() as picture numbers. A changed value has to suit both uses.
enum ToolButton { kToolClear = 9, kToolFilter = 10, kToolShowAll = 12, kToolOpen = 13, kToolLive = 14 };

QPixmap* icon(int number) { return Resource::getPixmap(number); }

}  // namespace

// While this is false, loadLayout ignores the saved source and the viewer keeps the one it has.
bool ELogViewer::restoreSource = true;

// The first four columns are sized from sample texts measured in a bold font, so that a bold style
// has room too. Column 4 holds the message and is the wide one.
ELogPanel::ELogPanel(QWidget* parent) : ETable(new ELogPanelModel(), true, parent) {
  model_ = static_cast<ELogPanelModel*>(model());
  setShowGrid(false);
  QFont bold = font();
  bold.setWeight(75);
  const QFontMetrics metrics(bold);
  const char* samples[] = {"8888.00.00 00:00:00  ", "AC1D1F03D08EA56E", "ERROR  ", "SYSTEM  "};
  for (int column = 0; column < 4; ++column)
    setColumnWidth(column, metrics.horizontalAdvance(QString::fromLatin1(samples[column])));
  setWideColumn(4, true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
}

// A row outside the table means the last one: with 10 rows, both -1 and 12 select row 9. The first
// and last rows scroll to the very edge of the table, any other row to the middle. An empty table
// is left alone.
void ELogPanel::selectCell(int row, int column) {
  const int rows = model_->rowCount();
  if (rows == 0) return;
  if (row < 0 || row >= rows) row = rows - 1;
  const QModelIndex index = model_->index(row, column);
  selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current | QItemSelectionModel::Rows);
  if (row == 0)
    scrollToTop();
  else if (row == rows - 1)
    scrollToBottom();
  else
    scrollTo(index, QAbstractItemView::PositionAtCenter);
}

// Plain Home and End go to the first and last row instead of the first and last column, which is
// what a Qt table does with them. With a modifier they keep the base class's meaning. Copy is only
// announced, because the viewer decides what is copied.
void ELogPanel::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier && (event->key() == Qt::Key_End || event->key() == Qt::Key_Home)) {
    selectCell(event->key() == Qt::Key_End ? -1 : 0, 0);
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::Copy)) {
    emit copyToClipboardActivated();
    event->accept();
    return;
  }
  ETable::keyPressEvent(event);
}

// The base class handles the press first, so the row under the mouse can become the current one
// before the menu that acts on it is requested.
void ELogPanel::mousePressEvent(QMouseEvent* event) {
  ETable::mousePressEvent(event);
  if (event->button() == Qt::RightButton) emit contextMenuActivated(event->globalPos());
}

void ELogPanel::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  ETable::currentChanged(current, previous);
  // Row colours depend on the current row: both rows are drawn again across the whole width.
  for (const QModelIndex& index : {previous, current}) {
    if (index.isValid())
      viewport()->update(QRect(0, rowViewportPosition(index.row()), viewport()->width(), rowHeight(index.row())));
  }
}

// The order matters: updateActions and updateSourceButtons use the menu actions, the side panel
// and the table's model, so they run once all three exist.
ELogViewer::ELogViewer()
    : EStateWindow(nullptr, "ELogViewer", tt::P1Log.arg(QString::fromUtf8(productName())), img::kTbLog16, img::kTbLog) {
  EBrowser::setHelp(this, agentHelpDir(), kHelpTopic);
  appearance_.load();
  buildMenus();

  auto* central = new QWidget(this);
  auto* root = new EHRootBoxLayout(central);
  auto* left = new EVRootBoxLayout;
  left->setContentsMargins(0, 0, 0, 0);
  auto* labels = new QGridLayout;
  labels->setVerticalSpacing(5);
  labels->setContentsMargins(0, 5, 0, 5);
  currentFilterLabel_ = new QLabel(tt::SpCurrentFilterSp, central);
  currentFilterLabel_->setFixedSize(currentFilterLabel_->sizeHint());
  filterDescriptionLabel_ = new QLabel(central);
  // An explicit minimum overrides the label's own, so a long filter description is cut off instead
  // of forcing the window wider.
  filterDescriptionLabel_->setMinimumWidth(1);
  filterDescriptionLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The description may hold text taken from the log, which must appear as written and not be read
  // as markup.
  filterDescriptionLabel_->setTextFormat(Qt::PlainText);
  progressBar_ = new QProgressBar(central);
  progressBar_->setRange(0, 100);
  progressBar_->setMinimumWidth(200);
  labels->addWidget(currentFilterLabel_, 0, 0);
  labels->addWidget(filterDescriptionLabel_, 0, 1);
  labels->addWidget(progressBar_, 1, 0, 1, 2);
  currentFilterLabel_->hide();
  filterDescriptionLabel_->hide();
  progressBar_->hide();
  left->addLayout(labels);

  splitter_ = new ESplitter(Qt::Vertical, central);
  panel_ = new ELogPanel(splitter_);
  // The model is given a pointer to appearance_, not a set of values, so later changes to that
  // member need only a repaint.
  panel_->logModel()->setStyles(&appearance_);
  details_ = new QTextEdit(splitter_);
  details_->setReadOnly(true);
  details_->setFocusPolicy(Qt::ClickFocus);
  splitter_->addWidget(panel_);
  splitter_->addWidget(details_);
  splitter_->setStretchFactor(0, 3);
  splitter_->setStretchFactor(1, 1);
  // This gives 375 pixels to the table and 125 to the details.
  splitter_->setSizes({3 * kInitialHeight / 4, kInitialHeight / 4});
  left->addWidget(splitter_, 1);
  root->addLayout(left, 1);
  root->addWidget(buildSidePanel(), 0, Qt::AlignTop);
  setCentralWidget(central);

  updateSourceButtons();
  updateActions();
  // Until a saved layout says otherwise: room for the columns and a screenful of rows.
  resize(kInitialWidth, kInitialHeight);
  // Restoring the state touches the table, the splitter and the side grid, so it waits until they
  // are built.
  EState::loadState();
  panel_->setFocus();

  connect(panel_, &ELogPanel::contextMenuActivated, this, &ELogViewer::onContextMenu);
  connect(panel_, &ELogPanel::copyToClipboardActivated, this, &ELogViewer::onCopyToClipboard);
  connect(panel_->selectionModel(), &QItemSelectionModel::currentChanged, this, &ELogViewer::onCurrentChanged);
  // Queued, so logBackedUp returns at once and the log is reopened later from the viewer's event
  // loop.
  connect(this, &ELogViewer::onLogBackupSignal, this, &ELogViewer::onLogBackupSlot, Qt::QueuedConnection);
  auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
  // The shortcut works only while the focus is inside the viewer, which matters when it is docked
  // in another window.
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, &ELogViewer::onEditFilter);
  // Recorded now so that the first paint does not report a change of the hint.
  lastSizeHint_ = sizeHint();

  auto* timer = new QTimer(this);
  timer->setInterval(kCheckIntervalMs);
  connect(timer, &QTimer::timeout, this, &ELogViewer::onFileCheck);
  timer->start();
}

// When the load stops in time there is nothing more to do here. Otherwise the thread outlives the
// window, so it is cut off from the window and its progress bar and made responsible for the
// model.
ELogViewer::~ELogViewer() {
  (void)stopLoading();
  ELogLoadingThread* thread = loadingThread_;
  if (!thread) return;
  // Still in a read: the model goes with the thread when the read ends, not with the table.
  loadingThread_ = nullptr;
  thread->disconnect(this);
  thread->disconnect(progressBar_);
  ELogPanelModel* model = panel_->logModel();
  panel_->setModel(model, false);
  // The thread object is the context, so the lambda runs in the thread that created it, not in the
  // loading one.
  connect(thread, &ELogLoadingThread::finished, thread, [thread, model] {
    delete model;
    thread->deleteLater();
  });
  if (thread->isFinished()) {
    // It ended meanwhile, perhaps before the connection: the table keeps the model after all.
    panel_->setModel(model, true);
    // Deleting the thread object also removes a call of the lambda that is still queued to it, so
    // the model is not deleted a second time.
    delete thread;
  }
}

// The actions kept in filterActions_ are shared: updateActions enables them and the context menu
// triggers them, so both menus follow the same state. An icon number of -1 means no icon.
void ELogViewer::buildMenus() {
  const auto add = [this](QMenu* menu, int iconNumber, const QString& text, void (ELogViewer::*slot)()) {
    QAction* action = menu->addAction(text);
    if (iconNumber >= 0)
      if (QPixmap* p = icon(iconNumber)) action->setIcon(QIcon(*p));
    connect(action, &QAction::triggered, this, slot);
    return action;
  };
  QMenu* file = menuBar()->addMenu(tt::File);
  add(file, kToolOpen, tt::OpenDots, &ELogViewer::onOpenButtonPressed);
  liveAction_ = add(file, kToolLive, tt::OpenLiveLog, &ELogViewer::onOpenLiveLog);
  add(file, img::kTbLog, tt::OpenNewLogPanel, &ELogViewer::onOpenNewLog);

  QMenu* filters = menuBar()->addMenu(tt::Filters);
  filterActions_[BySession] = add(filters, kToolFilter, tt::FilterByIKESession, &ELogViewer::onFilterBySession);
  filterActions_[ByExchange] = add(filters, kToolFilter, tt::FilterByIKEExchange, &ELogViewer::onFilterByFullSession);
  filterActions_[ByPreviousSession] =
      add(filters, kToolFilter, tt::FilterByPreviousSession, &ELogViewer::onFilterByPrevSession);
  filterActions_[ByNextSession] =
      add(filters, kToolFilter, tt::FilterByNextSession, &ELogViewer::onFilterByNextSession);
  filterActions_[ByLinkedSessions] =
      add(filters, kToolFilter, tt::FilterByLinkedSessions, &ELogViewer::onFilterByLinkedSessions);
  filterActions_[ByLevel] = add(filters, kToolFilter, tt::FilterByLevel, &ELogViewer::onFilterByLevel);
  filterActions_[BySource] = add(filters, kToolFilter, tt::FilterBySource, &ELogViewer::onFilterBySource);
  filters->addSeparator();
  filterActions_[ShowAll] = add(filters, kToolShowAll, tt::ShowAll, &ELogViewer::onShowAll);

  QMenu* tools = menuBar()->addMenu(tt::Tools);
  filterActions_[CopyToClipboard] = add(tools, -1, tt::CopyToClipboard2, &ELogViewer::onCopyToClipboard);
  filterActions_[CopyToFilter] = add(tools, -1, tt::CopyToFilter, &ELogViewer::onCopyToFilter);
  clearAction_ = add(tools, kToolClear, tt::Clear, &ELogViewer::onClearButtonPressed);
  add(tools, img::kTbSettings, tt::Settings, &ELogViewer::onSettings);

  QMenu* help = menuBar()->addMenu(tt::Help);
  add(help, img::kTbHelp, tt::WorkingWithLog, &ELogViewer::onHelp);
  help->addSeparator();
  add(help, img::kTbHelp, tt::Help, &ELogViewer::onContents);
}

// Lays the panel out in a grid of four columns: the toolbar takes the left two from row 3 down,
// the filter and search buttons the right two. applyMenuHidden moves the toolbar and the toggle
// button within this grid, so it repeats the row and span numbers used here.
QWidget* ELogViewer::buildSidePanel() {
  auto* side = new QWidget(this);
  side->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  auto* grid = sideGrid_ = new QGridLayout(side);
  grid->setColumnStretch(1, 1);

  menuToggleButton_ = new QToolButton(side);
  menuToggleButton_->setFixedSize(25, 25);
  grid->addWidget(menuToggleButton_, 0, 3, Qt::AlignVCenter | Qt::AlignRight);
  auto* filterLabel = filterLabel_ = new QLabel(tt::SpFilterSp, side);
  grid->addWidget(filterLabel, 1, 0);
  auto* filterRow = new EHBoxLayout;
  filterBox_ = new EComboState(side, QStringLiteral("Filter"));
  filterBox_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // The completer of an editable combo box ignores case by default, which could turn typed text
  // into an older entry that differs in case.
  if (filterBox_->completer()) filterBox_->completer()->setCaseSensitivity(Qt::CaseSensitive);
  clearFilterButton_ = new QPushButton(side);
  if (QPixmap* p = icon(img::kClear16)) clearFilterButton_->setIcon(QIcon(*p));
  clearFilterButton_->setFixedWidth(clearFilterButton_->sizeHint().height());
  filterRow->addWidget(filterBox_);
  filterRow->addWidget(clearFilterButton_);
  grid->addLayout(filterRow, 1, 1, 1, 3);

  caseBox_ = new ECheckBox(tt::CaseSensitive2, side);
  grid->addWidget(caseBox_, 2, 0, 1, 2);
  encodingBox_ = new EComboPair(tt::EncodingSp, side);
  for (const int page : kCodePages) encodingBox_->add(QString::fromUtf8(textconv::get_codepage_name(page)), page);
  encodingBox_->setCurrentId(LogTextCodec::kUtf8);
  encodingBox_->getWidget()->setFixedWidth(kEncodingWidth);
  encodingBox_->getWidget()->setFocusPolicy(Qt::NoFocus);
  grid->addWidget(encodingBox_, 2, 2, 1, 2);

  toolBar_ = new EToolBar(side, EToolBar::MainStyle);
  toolBar_->setOrientation(Qt::Vertical);
  static const EToolBarItemData items[] = {
      {kToolOpen, kToolOpen, &tt::Open, SLOT(onOpenButtonPressed()), nullptr, nullptr},
      {kToolLive, kToolLive, &tt::Live, SLOT(onOpenLiveLog()), nullptr, nullptr},
      {kToolFilter, kToolFilter, &tt::FilterByIKESession, SLOT(onFilterBySession()), nullptr, nullptr},
      {kToolShowAll, kToolShowAll, &tt::ShowAll, SLOT(onShowAll()), nullptr, nullptr},
      {kToolClear, kToolClear, &tt::Clear, SLOT(onClearButtonPressed()), nullptr, nullptr},
      {img::kTbSettings, img::kTbSettings, &tt::Settings, SLOT(onSettings()), nullptr, nullptr},
      {img::kTbHelp, img::kTbHelp, &tt::Help, SLOT(onHelp()), nullptr, nullptr},
      {img::kDetach, img::kDetach, &tt::Detach, SLOT(onDetach()), nullptr, nullptr},
  };
  // The slots are given by name and looked up at run time, so renaming one of them without
  // changing this table compiles but leaves its button dead.
  toolBar_->fill(this, items, int(sizeof items / sizeof items[0]));
  toolBar_->enableButton(kToolShowAll, false);
  // The button is checked while the viewer floats and unchecked while it is docked.
  toolBar_->checkButton(img::kDetach, true);
  grid->addWidget(toolBar_, 3, 0, 7, 2, Qt::AlignTop | Qt::AlignHCenter);

  activateButton_ = new EButton(tt::ActivateFilter, side);
  grid->addWidget(activateButton_, 3, 2, 1, 2);
  // The holder keeps the height of the button even while the button is hidden, so the search
  // buttons below do not jump when a filter is set or removed.
  auto* removeHolder = removeHolder_ = new QWidget(side);
  auto* removeColumn = new EVBoxLayout(removeHolder);
  removeFilterButton_ = new EButton(tt::RemoveFiltration, removeHolder);
  removeColumn->addWidget(removeFilterButton_);
  removeHolder->setFixedHeight(removeFilterButton_->sizeHint().height());
  removeFilterButton_->hide();
  grid->addWidget(removeHolder, 4, 2, 1, 2);
  previousButton_ = new EButton(tt::Previous, side);
  nextButton_ = new EButton(tt::Next, side);
  firstButton_ = new EButton(tt::First, side);
  lastButton_ = new EButton(tt::Last, side);
  int row = 5;
  for (EButton* b : {previousButton_, nextButton_, firstButton_, lastButton_}) grid->addWidget(b, row++, 2, 1, 2);
  grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 9, 2, 1, 2);

  // The filter box gets what the panel's width leaves after the margins, the label, the clear
  // button and the gaps, kept within 120 to 200 pixels: a remainder of 90 becomes 120, one of 260
  // becomes 200.
  const int filterWidth = side->sizeHint().width() - 2 * grid->contentsMargins().left() - clearFilterButton_->width() -
                          filterLabel->sizeHint().width() - filterRow->spacing() - grid->horizontalSpacing();
  filterBox_->setFixedWidth(std::clamp(filterWidth, 120, 200));

  connect(menuToggleButton_, &QToolButton::pressed, this, &ELogViewer::onMenuHide);
  connect(caseBox_, &QCheckBox::stateChanged, this, &ELogViewer::onCaseSensitiveButtonPressed);
  connect(previousButton_, &QPushButton::pressed, this, &ELogViewer::onFindPrevButtonPressed);
  connect(nextButton_, &QPushButton::pressed, this, &ELogViewer::onFindNextButtonPressed);
  connect(activateButton_, &QPushButton::pressed, this, &ELogViewer::onFilterButtonPressed);
  connect(firstButton_, &QPushButton::pressed, this, &ELogViewer::onFindFirstButtonPressed);
  connect(lastButton_, &QPushButton::pressed, this, &ELogViewer::onFindLastButtonPressed);
  connect(removeFilterButton_, &QPushButton::pressed, this, &ELogViewer::onShowAll);
  // The activated signal comes only from a choice by the user, so setting the box from code does
  // not reread the log.
  connect(encodingBox_->getWidget(), QOverload<int>::of(&QComboBox::activated), this,
          &ELogViewer::onLogEncodingChanged);
  connect(filterBox_, &QComboBox::editTextChanged, this, &ELogViewer::onFilterTextChanged);
  connect(filterBox_, &EComboState::activateText, this, &ELogViewer::onFilterButtonPressed);
  connect(clearFilterButton_, &QPushButton::clicked, this, &ELogViewer::onClearFilterText);
  return side;
}

// The order is first, previous, next, last; any other number gives null.
EButton* ELogViewer::findButton(int which) const {
  EButton* const buttons[] = {firstButton_, previousButton_, nextButton_, lastButton_};
  return which >= 0 && which < 4 ? buttons[which] : nullptr;
}

// Asks a running load to stop and waits for it. True means that a source is open and the model
// belongs to the viewer again; false means that no source is open or that a thread still holds the
// model. Callers that go on after false must look at loadingThread_ themselves before they touch
// the model.
bool ELogViewer::stopLoading() {
  ELogPanelModel* model = panel_->logModel();
  ELogLoadingThread* thread = loadingThread_;
  if (!thread) return model->mode() != ELogPanelModel::None;
  if (loadAbandoned_) return false;  // given up before: it is not waited for again
  model->cancel();
  if (!thread->isFinished()) {
    // A local event loop keeps the window painting and delivers the thread's queued signals while
    // this waits. User input is held back, so no command can start in the middle.
    QEventLoop loop;
    connect(thread, &ELogLoadingThread::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kStopLimitMs, &loop, &QEventLoop::quit);
    // Checked again after the connection, since a thread that ended just before it would not wake
    // the loop until the time limit.
    if (!thread->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop may have run the end of the load already.
    if (loadingThread_ != thread) return model->mode() != ELogPanelModel::None;
  }
  progressBar_->hide();
  if (!thread->isFinished()) {
    // Still in a read (a stalled disk or daemon): the thread keeps the model until it ends; onLoadingFinished then
    // gives the model back.
    loadAbandoned_ = true;
    // Only the progress bar is disconnected; the connection to onLoadingFinished has to stay,
    // because that method later clears loadAbandoned_.
    thread->disconnect(progressBar_);
    updateActions();
    return false;
  }
  // From here on the load is over: the rows read before the stop are taken over and stay in the
  // table.
  loadingThread_ = nullptr;
  model->takeLoadedRows();
  delete thread;
  model->reset(ELogPanelModel::Continue);  // clears the cancel request
  return model->mode() != ELogPanelModel::None;
}

// Stops the old load, drops the old filter, opens the source and starts a full reload. An empty
// name stands for the live log. With silent set a failure shows no message box, but the table is
// still disabled. A filter text given here ignores case.
bool ELogViewer::openFile(const QString& fileName, const QString& filterText, bool silent) {
  // Events handled while stopLoading waits may fail on the source that is about to be replaced,
  // and such errors are not worth a message box.
  reportErrors_ = false;
  (void)stopLoading();  // opening replaces whatever was loading
  reportErrors_ = true;
  if (loadingThread_) {
    // A load given up is still reading with the model.
    if (!silent) reportReadError("openFile");
    return false;
  }
  searchState_ = SearchNone;
  setFilter(nullptr);
  if (!filterText.isEmpty()) setFilter(new ELogFilterText(filterText, Qt::CaseInsensitive));
  updateActions();
  ELogPanelModel* model = panel_->logModel();
  // With "*" nothing is opened and the model keeps its present source. saveLayout writes this name
  // for a viewer without a source.
  if (fileName != QLatin1String("*")) {
    if (!model->open(fileName)) {
      if (!silent) reportReadError("openFile");
      panel_->setEnabled(false);
      updateSourceButtons();
      return false;
    }
  }
  panel_->setEnabled(true);
  updateSourceButtons();
  // A provisional title; updateTitle sets the final one when rows have been loaded.
  setWindowTitle(tt::P1Log.arg(QString::fromUtf8(productName())) + QStringLiteral("..."));
  reload(ELogPanelModel::FullReload, GotoFirst, false, nullptr);
  return true;
}

// Switches to the live log, whatever was shown before, and filters it by the text.
void ELogViewer::applyLogFilter(const QString& filter) { (void)openFile(QString(), filter, false); }

// Rereads the source (FullReload) or reads on from where it stopped (Continue), then moves the
// selection as gotoMode says. The filter argument counts only with replaceFilter set, and then
// belongs to this call: it is installed, or deleted when the model cannot take it.
void ELogViewer::reload(ELogPanelModel::ResetMode resetMode, int gotoMode, bool replaceFilter, ELogFilter* filter) {
  ELogPanelModel* model = panel_->logModel();
  if (loadingThread_) {
    // Only a load given up can still run here; it keeps the model.
    if (replaceFilter && filter != model->filter()) delete filter;
    return;
  }
  if (!panel_->isEnabled()) {
    panel_->setEnabled(true);
    panel_->setFocus();
  }
  const QModelIndex current = panel_->currentIndex();
  const int column = current.isValid() ? current.column() : 0;
  const int line = current.isValid() ? model->sourceLine(current.row()) : -1;
  if (replaceFilter) setFilter(filter);

  // The live log without a filter needs no thread: its rows are added here and the whole update is
  // finished on return.
  if (model->mode() == ELogPanelModel::Live && !model->filter()) {
    const int before = model->rowCount();
    model->reset(resetMode);
    model->appendLiveRows();
    // Nothing new arrived, so the selection and the details stay untouched.
    if (resetMode == ELogPanelModel::Continue && model->rowCount() == before) return;
    updateTitle();
    goTo(gotoMode, line, column);
    updateDetails(true);
    return;
  }
  // This comes after setFilter on purpose, so that a new filter has an owner even when there is
  // nothing to load.
  if (model->mode() == ELogPanelModel::None) return;
  loadingThread_ = new ELogLoadingThread(model);
  loadingThread_->resetMode = resetMode;
  loadGoto_ = gotoMode;
  loadLine_ = line;
  loadColumn_ = column;
  // The thread's signals are queued, so their slots run in the GUI thread, which owns the table
  // and the progress bar.
  connect(loadingThread_, &ELogLoadingThread::signalShowLoadingContent, this, &ELogViewer::onLoadingContent,
          Qt::QueuedConnection);
  connect(loadingThread_, &ELogLoadingThread::finished, this, &ELogViewer::onLoadingFinished, Qt::QueuedConnection);
  connect(loadingThread_, &ELogLoadingThread::signalFileProgress, progressBar_, &QProgressBar::setValue,
          Qt::QueuedConnection);
  // A full reload shows the bar at once; when only new lines are read, it appears only if the
  // thread asks for it.
  if (resetMode == ELogPanelModel::FullReload)
    progressBar_->show();
  else
    connect(loadingThread_, &ELogLoadingThread::signalShowProgress, progressBar_, &QWidget::show, Qt::QueuedConnection);
  model->reset(resetMode);
  // Runs with loadingThread_ set but before the start, so the actions that need the model are
  // disabled before the thread uses it.
  updateActions();
  loadingThread_->start();
}

// GotoNowhere falls to the default branch and leaves the selection alone.
void ELogViewer::goTo(int gotoMode, int line, int column) {
  ELogPanelModel* model = panel_->logModel();
  if (model->rowCount() == 0) return;
  switch (gotoMode) {
    case GotoFirst:
      panel_->selectCell(0, 0);
      break;
    case GotoLast:
      panel_->selectCell(-1, 0);
      break;
    case GotoSameLine: {
      const int row = model->viewRow(line);
      // A line that the filter hides has no row, and the selection then stays where it is.
      if (row >= 0) panel_->selectCell(row, column);
      break;
    }
    default:
      break;
  }
}

// Takes over the rows read so far, so that the table fills while the load is still running. After
// a load was given up its rows wait for onLoadingFinished.
void ELogViewer::onLoadingContent() {
  if (!loadingThread_ || loadAbandoned_) return;
  panel_->logModel()->takeLoadedRows();
}

void ELogViewer::onLoadingFinished() {
  ELogLoadingThread* thread = loadingThread_;
  // The signal is queued and may arrive after stopLoading has dealt with its thread; there may
  // then be no thread, or a newer one that is still running.
  if (!thread || !thread->isFinished()) return;
  // isFinished() holds while the thread still emits its finished signal: it is joined before it is deleted.
  if (!thread->wait(5000)) return;
  loadingThread_ = nullptr;
  progressBar_->hide();
  ELogPanelModel* model = panel_->logModel();
  if (loadAbandoned_) {
    // The load given up has ended: the model is the viewer's again, as after a stop in time.
    loadAbandoned_ = false;
    delete thread;
    model->takeLoadedRows();
    model->reset(ELogPanelModel::Continue);  // clears the cancel request
    updateActions();
    return;
  }
  bool refresh = true;
  if (thread->result()) {
    updateTitle();
    const int before = model->rowCount();
    model->takeLoadedRows();
    // An empty table that gained rows selects the last one.
    const int gotoMode = loadGoto_ == GotoNowhere && !panel_->currentIndex().isValid() ? GotoLast : loadGoto_;
    goTo(gotoMode, loadLine_, loadColumn_);
    refresh = thread->resetMode == ELogPanelModel::FullReload || model->rowCount() != before;
  }
  delete thread;
  updateDetails(refresh);
}

void ELogViewer::updateTitle() {
  const QString base = tt::P1Log.arg(QString::fromUtf8(productName()));
  ELogPanelModel* model = panel_->logModel();
  if (model->mode() == ELogPanelModel::Live)
    setWindowTitle(base + tt::SpLive);
  else if (model->mode() == ELogPanelModel::File)
    setWindowTitle(base + QStringLiteral(" [ ") + model->path() + QStringLiteral(" ]"));
  else
    setWindowTitle(base);
}

// Does nothing during a load, since the model is then in use by the thread. New lines are
// appended, a replaced source is reopened and read from the start, and for a source that is gone
// the table is only disabled.
void ELogViewer::onFileCheck() {
  if (loadingThread_) return;
  ELogPanelModel* model = panel_->logModel();
  if (model->mode() == ELogPanelModel::None) return;
  switch (model->checkSource()) {
    case ELogPanelModel::Unchanged:
      break;
    case ELogPanelModel::Grown: {
      // The view follows the log while its last row is current and in sight.
      const int rows = model->rowCount();
      const QModelIndex current = panel_->currentIndex();
      bool follow = false;
      // With 100 rows, row 99 current, its lower edge at 380 and a view 400 high, the view follows
      // the log. Once the user scrolls that row out below the edge or selects another one, new
      // lines no longer move the selection.
      if (current.isValid() && current.row() == rows - 1) {
        const int bottom = panel_->rowViewportPosition(current.row()) + panel_->rowHeight(current.row());
        follow = bottom <= panel_->viewport()->height();
      }
      reload(ELogPanelModel::Continue, follow ? GotoLast : GotoNowhere, false, nullptr);
      break;
    }
    case ELogPanelModel::Replaced:
      if (model->reopen())
        reload(ELogPanelModel::FullReload, GotoFirst, false, nullptr);
      else
        reportReadError("onFileCheck");
      break;
    case ELogPanelModel::Gone:
      panel_->setEnabled(false);
      break;
  }
}

// Only the live log is affected; a viewer that shows a file ignores the notice.
void ELogViewer::logBackedUp() {
  if (panel_->logModel()->mode() == ELogPanelModel::Live) emit onLogBackupSignal();
}

// Reads the log from the start after a backup, because the lines shown before it are no longer the
// current log.
void ELogViewer::onLogBackupSlot() {
  if (loadingThread_) return;
  if (!panel_->logModel()->reopen()) {
    reportReadError("onLogBackupSlot");
    return;
  }
  reload(ELogPanelModel::FullReload, GotoFirst, false, nullptr);
}

// Puts the viewer into the state without a source: plain title, disabled table, closed model and
// no filter. The model is closed before updateSourceButtons, which derives the buttons from its
// mode. The name in where is added to the message.
void ELogViewer::reportReadError(const char* where) {
  setWindowTitle(tt::P1Log.arg(QString::fromUtf8(productName())));
  searchState_ = SearchNone;
  panel_->setEnabled(false);
  if (!loadingThread_) panel_->logModel()->close();  // a load given up still reads with it
  updateSourceButtons();
  if (reportErrors_)
    EMessage::erro(this, tt::LogFileReadingError + tt::SpFunctionSp + QString::fromLatin1(where) + QStringLiteral(")"));
  setFilter(nullptr);
}

// Takes ownership of the filter, and null removes the one in force. While a thread holds the model
// the new filter is deleted instead of installed, so callers must not use the pointer afterwards.
// The labels, the remove button and the toolbar button follow whether there is a filter.
void ELogViewer::setFilter(ELogFilter* filter) {
  ELogPanelModel* model = panel_->logModel();
  if (loadingThread_) {
    // A load given up still asks the filter in force.
    if (filter != model->filter()) delete filter;
    return;
  }
  model->setFilter(filter);
  const bool on = filter != nullptr;
  currentFilterLabel_->setVisible(on);
  filterDescriptionLabel_->setVisible(on);
  removeFilterButton_->setVisible(on);
  removeFilterButton_->setEnabled(on);
  toolBar_->enableButton(kToolShowAll, on);
  if (!on) return;
  filterDescriptionLabel_->setText(filter->description());
  addFilterHistory(filter->historyText());
}

// Skips a text that is already the newest entry, so applying the same filter twice does not enter
// it again.
void ELogViewer::addFilterHistory(const QString& text) {
  if (filterBox_->count() > 0 && filterBox_->itemText(0) == text) return;
  filterBox_->setEditText(text);
}

// Hands the filter over to reload and keeps the current line selected if the new filter lets it
// through.
void ELogViewer::applyFilter(ELogFilter* filter) {
  if (!filter) return;
  reload(ELogPanelModel::FullReload, GotoSameLine, true, filter);
}

// Gives the part of the session cell before its first dot, so "A1B2.7" becomes "A1B2". The result
// is empty without a current row or when the row cannot be read. readRow has to come first,
// because cellText answers for the row that was read last.
QString ELogViewer::currentSession() {
  const QModelIndex current = panel_->currentIndex();
  if (!current.isValid()) return QString();
  ELogPanelModel* model = panel_->logModel();
  if (!model->readRow(current.row())) return QString();
  return model->cellText(1).section(QLatin1Char('.'), 0, 0);
}

// Builds a filter from the current row's cell in the given column. The current index is fetched
// after stopLoading, because the end of a load can move the selection. cutAtDot keeps only the
// part before the first dot.
void ELogViewer::filterByColumn(int column, bool cutAtDot, bool prefix) {
  if (!stopLoading()) return;
  const QModelIndex current = panel_->currentIndex();
  ELogPanelModel* model = panel_->logModel();
  if (!current.isValid() || !model->readRow(current.row())) return;
  QString value = model->cellText(column);
  if (cutAtDot) value = value.section(QLatin1Char('.'), 0, 0);
  applyFilter(new ELogFilterColumn(value, column, prefix, model->getHeader(column)));
}

// Looks up the session linked before or after the current one and filters by its ID. Without a
// current session or a known link the table is not reloaded.
void ELogViewer::filterByLink(bool next) {
  if (!stopLoading()) return;
  const QString session = currentSession();
  if (session.isEmpty()) return;
  SessionLinks& links = panel_->logModel()->sessionLinks();
  const QString other = next ? links.next(session) : links.previous(session);
  if (other.isEmpty()) return;
  applyFilter(new ELogFilterColumn(other, 1, true, panel_->logModel()->getHeader(1)));
}

// The session filter cuts the cell at the dot and matches the rest as a prefix, so it takes in the
// exchanges of one session; the exchange filter compares the whole cell.
void ELogViewer::onFilterBySession() { filterByColumn(1, true, true); }
void ELogViewer::onFilterByFullSession() { filterByColumn(1, false, false); }
void ELogViewer::onFilterByLevel() { filterByColumn(2, false, false); }
void ELogViewer::onFilterBySource() { filterByColumn(3, false, false); }
void ELogViewer::onFilterByPrevSession() { filterByLink(false); }
void ELogViewer::onFilterByNextSession() { filterByLink(true); }

void ELogViewer::onFilterByLinkedSessions() {
  // Its action is disabled while a load runs.
  if (loadingThread_) return;
  const QString session = currentSession();
  if (session.isEmpty()) return;
  SessionLinks& links = panel_->logModel()->sessionLinks();
  if (!links.hasPrevious(session) && !links.hasNext(session)) return;
  applyFilter(new ELogFilterSessionList(session, &links));
}

// A null filter with replaceFilter set removes the one in force, and the line that was current
// stays selected in the longer list.
void ELogViewer::onShowAll() {
  if (!stopLoading()) return;
  reload(ELogPanelModel::FullReload, GotoSameLine, true, nullptr);
}

// The case box is read at this moment; changing it later affects the highlighting and the search,
// not a filter already applied.
void ELogViewer::onFilterButtonPressed() {
  if (!stopLoading()) return;
  const QString text = filterBox_->currentText();
  if (text.isEmpty()) return;
  applyFilter(new ELogFilterText(text, caseBox_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive));
}

// The typed text is also the text that findCell looks for, by way of the model's highlight.
// updateActions turns on again a search button that a failed search had switched off.
void ELogViewer::onFilterTextChanged(const QString& text) {
  updateActions();
  panel_->logModel()->setHighlight(text, panel_->logModel()->highlightCase());
  panel_->afterUpdateAll();
}

void ELogViewer::onCaseSensitiveButtonPressed() {
  ELogPanelModel* model = panel_->logModel();
  model->setHighlight(model->highlightText(), caseBox_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive);
  panel_->afterUpdateAll();
}

// The qualified call runs QComboBox's own version, whatever EComboState adds to it.
void ELogViewer::onClearFilterText() { filterBox_->QComboBox::setEditText(QString()); }

void ELogViewer::onEditFilter() {
  filterBox_->setFocus();
  if (filterBox_->lineEdit()) filterBox_->lineEdit()->selectAll();
}

// Two conditions apply. The search buttons need only a source and a text, since findCell stops a
// load by itself. The filter and copy actions need a model that no thread is using, and the link
// actions also need a current session with a known neighbour.
void ELogViewer::updateActions() {
  ELogPanelModel* model = panel_->logModel();
  const bool open = model->mode() != ELogPanelModel::None;
  const bool idle = open && !loadingThread_;
  const bool text = !filterBox_->currentText().isEmpty() && open;
  for (EButton* b : {activateButton_, previousButton_, nextButton_, firstButton_, lastButton_}) b->setEnabled(text);
  for (int a : {BySession, ByExchange, ByLevel, BySource, ShowAll, CopyToClipboard, CopyToFilter})
    filterActions_[a]->setEnabled(idle);
  bool previous = false;
  bool next = false;
  if (idle) {
    const QString session = currentSession();
    if (!session.isEmpty()) {
      previous = model->sessionLinks().hasPrevious(session);
      next = model->sessionLinks().hasNext(session);
    }
  }
  filterActions_[ByPreviousSession]->setEnabled(previous);
  filterActions_[ByNextSession]->setEnabled(next);
  filterActions_[ByLinkedSessions]->setEnabled(previous || next);
}

// Only the live log can be cleared, and opening it is offered only while something else, or
// nothing, is shown.
void ELogViewer::updateSourceButtons() {
  const bool live = panel_->logModel()->mode() == ELogPanelModel::Live;
  toolBar_->enableButton(kToolClear, live);
  clearAction_->setEnabled(live);
  toolBar_->enableButton(kToolLive, !live);
  liveAction_->setEnabled(!live);
}

// During a load only the current cell is passed on; the details follow from onLoadingFinished.
void ELogViewer::onCurrentChanged() {
  const QModelIndex current = panel_->currentIndex();
  panel_->logModel()->setCurrent(current.isValid() ? current.row() : -1, current.isValid() ? current.column() : -1,
                                 searchState_ != SearchNone);
  if (loadingThread_) return;
  updateDetails(true);
}

// Shows the current row's message below the table, or nothing if there is none, and tells the
// model which cell is current. The actions are refreshed only on request, because that reads the
// row's session.
void ELogViewer::updateDetails(bool refreshActions) {
  const QModelIndex current = panel_->currentIndex();
  QString text;
  if (current.isValid() && panel_->logModel()->messageText(current.row(), text)) {
    // Kept when equal, so that marks and the scroll position survive a repaint of the same row.
    if (details_->toPlainText() != text) details_->setPlainText(text);
    // A hit lasts until the next update. While findCell is still selecting the state is
    // SearchSelecting, so the selection change it causes does not end the hit too early.
    if (searchState_ == SearchHit) searchState_ = SearchNone;
  } else {
    details_->clear();
  }
  panel_->logModel()->setCurrent(current.isValid() ? current.row() : -1, current.isValid() ? current.column() : -1,
                                 searchState_ != SearchNone);
  if (refreshActions) updateActions();
}

// Applies appearance_ to the widgets that do not read it by themselves. The model reaches the
// styles through its pointer, so a repaint is enough for them.
void ELogViewer::applyAppearance() {
  details_->setTabStopDistance(appearance_.tabSize);
  panel_->setAlternatingRowColors(appearance_.alternateBackground);
  panel_->setShowGrid(appearance_.drawGrid);
  // The rows share one height, that of the tallest of the four level fonts plus 4 pixels: fonts 15
  // and 18 pixels high give rows of 22.
  int height = 0;
  for (const LogViewStyle* s : {&appearance_.info, &appearance_.warn, &appearance_.error, &appearance_.notice})
    height = std::max(height, QFontMetrics(s->font).height());
  panel_->verticalHeader()->setDefaultSectionSize(height + 4);
  QPalette palette = panel_->palette();
  // An invalid focus colour is not set, so the palette then keeps the one it had.
  if (appearance_.focus.bkColor.isValid()) palette.setColor(QPalette::Highlight, appearance_.focus.bkColor);
  if (appearance_.focus.textColor.isValid()) palette.setColor(QPalette::HighlightedText, appearance_.focus.textColor);
  panel_->setPalette(palette);
  details_->setFont(appearance_.text.font);
  ELogPanelModel* model = panel_->logModel();
  // After a load was given up its thread may still be using the prefixes, so they are left
  // unchanged.
  if (!loadAbandoned_) model->setSessionPrefixes(appearance_.nextPrefixes, appearance_.prevPrefixes);
  panel_->viewport()->update();
}

void ELogViewer::onSettings() {
  (void)stopLoading();  // the settings apply to whatever is shown
  // On OK the dialog assigns its copy to appearance_ directly; the widgets pick it up when the
  // window's state is loaded.
  LogSettings dialog(this, &appearance_);
  if (dialog.exec() == QDialog::Accepted && !Application::instance()) {
    // Without the application (tests) this window reloads itself; otherwise the dialog asked for every viewer.
    EState::loadState();
  }
}

void ELogViewer::onLogEncodingChanged() {
  (void)stopLoading();  // the rows are read again in the new code page
  const int page = encodingBox_->getCurrentId();
  ELogPanelModel* model = panel_->logModel();
  if (loadingThread_) return;  // a load given up still decodes with the model's code page
  if (page < 0 || page == model->codec().codePage()) return;
  model->codec().setCodePage(page);
  // The cached row was decoded with the old code page and would otherwise be shown again.
  model->dropCachedRow();
  panel_->afterUpdateAll();
  panel_->viewport()->update();
  // Cleared first so that updateDetails sets the text anew.
  details_->clear();
  updateDetails(false);
}

void ELogViewer::onOpenButtonPressed() {
  (void)stopLoading();  // another source replaces this one
  // Static, so the file type chosen last is offered again the next time, in other viewer windows
  // too.
  static QString chosenFilter;
  const QString path = EFileDialog::open(this, tt::OpenLogFileDots, tt::LogFilesTxtLogArchivesBakAllFilesAllFile,
                                         QString::fromUtf8(agentBinDir()), &chosenFilter, nullptr, nullptr);
  if (!path.isEmpty()) (void)openFile(path, QString(), false);
}

void ELogViewer::onOpenLiveLog() {
  (void)stopLoading();  // the live log replaces this source
  (void)openFile(QString(), QString(), false);
}

// Goes through the factory set up by registerLogViewer; without an application nothing happens.
void ELogViewer::onOpenNewLog() {
  Application* app = Application::instance();
  EStateWindow* window = app ? app->createWindow(trayapp::kWindowLogViewer) : nullptr;
  if (window) window->show();
}

// The table is not reloaded here; only a refusal is reported.
void ELogViewer::onClearButtonPressed() {
  (void)stopLoading();         // the live log is not loaded on the thread without a filter
  if (loadingThread_) return;  // a load given up may hold the reader in a request
  if (!panel_->logModel()->clearLog()) EMessage::erro(this, tt::CouldNotClearLogCheckDaemon);
}

void ELogViewer::onHelp() { EBrowser::help(QString::fromUtf8(agentHelpDir()), QString::fromLatin1(kHelpTopic)); }

void ELogViewer::onContents() { EBrowser::help(QString::fromUtf8(agentHelpDir()), QString::fromLatin1(kHelpBook)); }

void ELogViewer::onCopyToClipboard() {
  if (!stopLoading()) return;
  copySelection(true);
}

void ELogViewer::onCopyToFilter() {
  if (!stopLoading()) return;
  copySelection(false);
}

// The details pane goes first while it has the focus, and its marked text is taken. Otherwise the
// clipboard gets the selected rows and the filter box gets only the current cell. With no row
// selected the clipboard keeps its content.
void ELogViewer::copySelection(bool toClipboard) {
  ELogPanelModel* model = panel_->logModel();
  if (details_->hasFocus()) {
    if (toClipboard)
      details_->copy();
    else
      filterBox_->QComboBox::setEditText(details_->textCursor().selectedText());
    return;
  }
  if (!toClipboard) {
    const QModelIndex current = panel_->currentIndex();
    if (current.isValid() && model->readRow(current.row()))
      filterBox_->QComboBox::setEditText(model->cellText(current.column()));
    return;
  }
  QList<int> rows;
  for (const QModelIndex& index : panel_->selectedRows(0)) rows.append(index.row());
  if (rows.isEmpty() || model->mode() == ELogPanelModel::None) return;
  QApplication::clipboard()->setText(model->copyRows(rows));
}

// Searches cell by cell from the given position, forwards with a step of 1 and backwards with -1.
// The position itself is not examined, so pressing Next moves on from the current hit. The button
// is the one that was pressed, and it is switched off when nothing is found.
void ELogViewer::findCell(int row, int column, int step, EButton* button) {
  if (!stopLoading()) return;
  ELogPanelModel* model = panel_->logModel();
  const int rows = model->rowCount();
  if (rows == 0) return;
  // Switches the search buttons on again first, so that one disabled by an earlier search in the
  // other direction becomes usable.
  updateActions();
  const QString text = model->highlightText();
  const Qt::CaseSensitivity sensitivity = model->highlightCase();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool found = false;
  bool end = false;
  while (true) {
    // Past the edge of a row the search goes on in the neighbouring one: forwards from the last
    // column of row 3 it reaches column 0 of row 4, backwards from column 0 of row 3 the last
    // column of row 2.
    column += step;
    if (column < 0 || column >= ELogPanelModel::kColumns) {
      column = step > 0 ? 0 : ELogPanelModel::kColumns - 1;
      row += step;
    }
    if (row < 0 || row >= rows) {
      end = true;
      break;
    }
    // A row that cannot be read ends the search without the message, since the end of the log was
    // not reached.
    if (!model->loadRow(row)) break;
    if (!text.isEmpty() && model->cellText(column).contains(text, sensitivity)) {
      found = true;
      break;
    }
  }
  QApplication::restoreOverrideCursor();
  if (!found) {
    if (end && appearance_.searchErrorBox) {
      QString message = tt::StringNotFound;
      // The searched text may come from the log itself (copied to the filter): shown as written, not as markup.
      EMessage::erro(this,
                     widgetlib_detail::shownAsWritten(message.replace(QLatin1Char('$'), text), Qt::WhiteSpaceNormal));
    }
    button->setEnabled(false);
    return;
  }
  panel_->unsetCursor();
  // selectCell makes updateDetails run through onCurrentChanged. This state keeps that call from
  // dropping the hit; afterwards SearchHit lets the next selection end it.
  searchState_ = SearchSelecting;
  panel_->clearSelection();
  panel_->selectCell(row, column);
  searchState_ = SearchHit;
  model->setCurrent(row, column, true);
  // Marks are needed only for a hit in the message column, the one whose text the details pane
  // shows.
  if (column != 4) return;
  QList<QTextEdit::ExtraSelection> marks;
  details_->moveCursor(QTextCursor::Start);
  const QTextDocument::FindFlags flags =
      sensitivity == Qt::CaseSensitive ? QTextDocument::FindCaseSensitively : QTextDocument::FindFlags();
  // Each find continues after the previous hit and does not wrap, so the loop ends after the last
  // one. The text cannot be empty here, because an empty one is never found above.
  while (details_->find(text, flags)) {
    QTextEdit::ExtraSelection mark;
    mark.cursor = details_->textCursor();
    mark.format.setBackground(QBrush(appearance_.focus.bkColor));
    mark.format.setForeground(QBrush(appearance_.focus.textColor));
    marks.append(mark);
  }
  details_->setExtraSelections(marks);
  details_->moveCursor(QTextCursor::Start);
  // A second search brings the first occurrence into view. Moving the cursor afterwards drops the
  // selection that find made, so the mark's own colours show.
  if (details_->find(text, flags)) {
    details_->ensureCursorVisible();
    details_->moveCursor(QTextCursor::StartOfBlock);
  }
}

// Column -1 is one step before the first cell, so the search begins with column 0 of row 0.
// onFindLastButtonPressed mirrors this from one step behind the last cell.
void ELogViewer::onFindFirstButtonPressed() { findCell(0, -1, 1, firstButton_); }

void ELogViewer::onFindLastButtonPressed() {
  findCell(panel_->logModel()->rowCount() - 1, ELogPanelModel::kColumns, -1, lastButton_);
}

// Without a current cell this does the same as a search for the first hit; the previous button
// likewise starts from the end.
void ELogViewer::onFindNextButtonPressed() {
  const QModelIndex current = panel_->currentIndex();
  if (current.isValid())
    findCell(current.row(), current.column(), 1, nextButton_);
  else
    findCell(0, -1, 1, nextButton_);
}

void ELogViewer::onFindPrevButtonPressed() {
  const QModelIndex current = panel_->currentIndex();
  if (current.isValid())
    findCell(current.row(), current.column(), -1, previousButton_);
  else
    findCell(panel_->logModel()->rowCount() - 1, ELogPanelModel::kColumns, -1, previousButton_);
}

// Offers the menu bar's filter and copy actions for the clicked row and triggers the chosen one.
// An answer that matches none of the ids triggers nothing.
void ELogViewer::onContextMenu(const QPoint& position) {
  if (loadingThread_) return;
  EPopupMenu menu;
  const struct {
    int id;
    FilterAction action;
    const QString* text;
  } items[] = {{1, BySession, &tt::FilterByIKESession},
               {2, ByExchange, &tt::FilterByIKEExchange},
               {3, ByPreviousSession, &tt::FilterByPreviousSession},
               {4, ByNextSession, &tt::FilterByNextSession},
               {5, ByLinkedSessions, &tt::FilterByLinkedSessions},
               {6, ByLevel, &tt::FilterByLevel},
               {7, BySource, &tt::FilterBySource},
               {8, CopyToClipboard, &tt::CopyToClipboard2},
               {9, CopyToFilter, &tt::CopyToFilter}};
  for (const auto& item : items) {
    // The link entries are left out while their actions are disabled; the other entries are listed
    // in any case.
    const bool optional =
        item.action == ByPreviousSession || item.action == ByNextSession || item.action == ByLinkedSessions;
    if (optional && !filterActions_[item.action]->isEnabled()) continue;
    menu.insertItem(new EMenuItem(&menu, item.id, nullptr, *item.text, QString()));
  }
  const int chosen = menu.exec(position);
  (void)stopLoading();  // the menu ran an event loop
  for (const auto& item : items) {
    if (item.id == chosen) filterActions_[item.action]->trigger();
  }
}

// Switches between docked and floating: with a parent the viewer becomes a window of its own in
// the middle of the screen, without one it asks the main panel to take it in.
void ELogViewer::onDetach() {
  if (parentWidget()) {
    setParent(nullptr, Qt::Window);
    // Changing the parent hides a widget, so it has to be shown again.
    show();
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  } else if (Application* app = Application::instance()) {
    if (auto* panel = dynamic_cast<MainPanel*>(app->findWindowByType(trayapp::kWindowMainPanel)))
      (void)panel->addWidgetOnSplitter(this, 1);  // a refused dock leaves the window floating
  }
  // Set from the actual parent, because the click has changed the button even when docking did not
  // succeed.
  toolBar_->checkButton(img::kDetach, parentWidget() == nullptr);
}

void ELogViewer::onMenuHide() {
  menuHidden_ = !menuHidden_;
  applyMenuHidden(menuHidden_);
}

// Hides or shows the filter and search controls and leaves a narrow strip of icons when hidden.
// removeHolder_ is hidden instead of the button in it, so the button keeps the visibility that
// setFilter gave it.
void ELogViewer::applyMenuHidden(bool hidden) {
  for (QWidget* w : std::initializer_list<QWidget*>{filterLabel_, filterBox_, clearFilterButton_, caseBox_,
                                                    encodingBox_, activateButton_, removeHolder_, previousButton_,
                                                    nextButton_, firstButton_, lastButton_})
    w->setVisible(!hidden);
  toolBar_->setToolButtonStyle(hidden ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon);
  // Taken out and added again to change its cell: column 1 alone when hidden, columns 0 and 1 when
  // shown.
  sideGrid_->removeWidget(toolBar_);
  sideGrid_->addWidget(toolBar_, 3, hidden ? 1 : 0, 7, hidden ? 1 : 2, Qt::AlignTop | Qt::AlignHCenter);
  sideGrid_->removeWidget(menuToggleButton_);
  sideGrid_->addWidget(menuToggleButton_, 0, hidden ? 1 : 3,
                       Qt::AlignVCenter | (hidden ? Qt::AlignHCenter : Qt::AlignRight));
  if (QPixmap* p = icon(hidden ? img::kMenuOpen : img::kMenuClose)) menuToggleButton_->setIcon(QIcon(*p));
  toolBar_->adjustSize();
}

void ELogViewer::setDocked(bool docked) { toolBar_->checkButton(img::kDetach, !docked); }

// When docked the viewer asks for at least 760 by 380, each dimension on its own: a hint of 400 by
// 500 becomes 760 by 500.
QSize ELogViewer::minimumSizeHint() const {
  const QSize own = EStateWindow::minimumSizeHint();
  return parentWidget() ? own.expandedTo(QSize(kDockedWidth, kDockedHeight)) : own;
}

// Only a floating window is raised to the initial size; a docked one reports its own hint.
QSize ELogViewer::sizeHint() const {
  const QSize own = EStateWindow::sizeHint();
  return parentWidget() ? own : own.expandedTo(QSize(kInitialWidth, kInitialHeight));
}

void ELogViewer::closeEvent(QCloseEvent* event) {
  (void)stopLoading();  // the window goes whatever the load does
  EStateWindow::closeEvent(event);
}

// Compares the hint at each paint and emits the signal only when it differs from the last one, so
// ordinary repaints stay silent.
void ELogViewer::paintEvent(QPaintEvent* event) {
  EStateWindow::paintEvent(event);
  const QSize hint = sizeHint();
  if (hint != lastSizeHint_) {
    lastSizeHint_ = hint;
    emit sizeHintChanged();
  }
}

void ELogViewer::saveState(QSettings& settings) {
  panel_->saveState(settings, "TableLog");
  splitter_->saveState(settings, "Splitter");
  settings.setValue("isMenuHidden", menuHidden_);
}

// Also the way changed settings reach an open viewer: the look is read from the settings again and
// applied before the saved table and splitter state. Without a stored value the side panel starts
// hidden.
void ELogViewer::loadState(QSettings& settings) {
  appearance_.load();
  applyAppearance();
  panel_->loadState(settings, "TableLog");
  splitter_->loadState(settings, "Splitter");
  menuHidden_ = settings.value("isMenuHidden", true).toBool();
  applyMenuHidden(menuHidden_);
}

void ELogViewer::saveLayout(QSettings& settings) {
  EStateWindow::saveLayout(settings);
  settings.setValue("OnSplitter", parentWidget() != nullptr);
  ELogPanelModel* model = panel_->logModel();
  // Three cases share one key: "*" for no source, an empty text for the live log, and otherwise
  // the path of the file. loadLayout relies on the same coding.
  settings.setValue("LogFile", model->mode() == ELogPanelModel::None
                                   ? QStringLiteral("*")
                                   : (model->mode() == ELogPanelModel::Live ? QString() : model->path()));
}

void ELogViewer::loadLayout(QSettings& settings) {
  EStateWindow::loadLayout(settings);
  // A viewer that was docked when its layout was saved is centred on the primary screen.
  if (settings.value("OnSplitter", false).toBool()) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
  toolBar_->checkButton(img::kDetach, parentWidget() == nullptr);
  if (restoreSource) {
    const QString source = settings.value("LogFile", QString()).toString();
    // A missing key reads as an empty text and so opens the live log. The call is silent, so a
    // file that has since disappeared brings up no message box.
    if (source != QLatin1String("*")) (void)openFile(source, QString(), true);
  }
}

namespace trayapp {

// Has to run before a viewer is requested through createWindow with this window type. The caller
// of the factory receives the new window.
void registerLogViewer() {
  registerWindowFactory(kWindowLogViewer, [] {
    auto* viewer = new ELogViewer();
    // The live log until a saved layout names another source; a missing daemon leaves the table disabled.
    (void)viewer->openFile(QString(), QString(), true);
    return viewer;
  });
}

}  // namespace trayapp
