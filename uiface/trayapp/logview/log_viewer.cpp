#include "log_viewer.h"

#include "catalogue.h"
#include "images.h"

#include <dirmap/dirmap.h>
#include <widgetlib/emessage.h>

#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTimer>

namespace {

constexpr int kCheckIntervalMs = 500;
constexpr int kInitialWidth = 900;
constexpr int kInitialHeight = 500;
// A cancelled load stops at its next line; this only bounds a reader stuck in the file system.
constexpr int kStopLimitMs = 10000;

}  // namespace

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

ELogViewer::ELogViewer()
    : EStateWindow(nullptr, "ELogViewer", tt::P1Log.arg(QString::fromUtf8(productName())), img::kTbLog16, img::kTbLog),
      panel_(new ELogPanel(this)) {
  setCentralWidget(panel_);
  // Until a saved layout says otherwise: room for the columns and a screenful of rows.
  resize(kInitialWidth, kInitialHeight);
  connect(this, &ELogViewer::onLogBackupSignal, this, &ELogViewer::onLogBackupSlot, Qt::QueuedConnection);
  auto* timer = new QTimer(this);
  timer->setInterval(kCheckIntervalMs);
  connect(timer, &QTimer::timeout, this, &ELogViewer::onFileCheck);
  timer->start();
}

ELogViewer::~ELogViewer() { stopLoading(); }

void ELogViewer::stopLoading() {
  ELogLoadingThread* thread = loadingThread_;
  if (!thread) return;
  panel_->logModel()->cancel();
  if (!thread->isFinished()) {
    QEventLoop loop;
    connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kStopLimitMs, &loop, &QEventLoop::quit);
    if (!thread->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  loadingThread_ = nullptr;
  if (!thread->isFinished()) {
    // Still in a read: it ends on its own and is deleted then; its rows are dropped.
    thread->disconnect(this);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    return;
  }
  panel_->logModel()->takeLoadedRows();
  delete thread;
}

bool ELogViewer::openFile(const QString& fileName, bool silent) {
  stopLoading();
  ELogPanelModel* model = panel_->logModel();
  if (!model->open(fileName)) {
    if (!silent) reportReadingError("openFile");
    panel_->setEnabled(false);
    return false;
  }
  panel_->setEnabled(true);
  setWindowTitle(tt::P1Log.arg(QString::fromUtf8(productName())) + QStringLiteral("..."));
  reload(ELogPanelModel::FullReload, false);
  return true;
}

void ELogViewer::reload(ELogPanelModel::ResetMode resetMode, bool toEnd) {
  stopLoading();
  ELogPanelModel* model = panel_->logModel();
  model->reset(resetMode);
  followEnd_ = toEnd;
  if (model->mode() == ELogPanelModel::Live) {
    model->appendLiveRows();
    if (followEnd_) panel_->selectCell(-1, 0);
    return;
  }
  if (model->mode() != ELogPanelModel::File) return;
  loadingThread_ = new ELogLoadingThread(model);
  loadingThread_->resetMode = resetMode;
  connect(loadingThread_, &ELogLoadingThread::signalShowLoadingContent, this, &ELogViewer::onLoadingContent,
          Qt::QueuedConnection);
  connect(loadingThread_, &QThread::finished, this, &ELogViewer::onLoadingFinished, Qt::QueuedConnection);
  loadingThread_->start();
}

void ELogViewer::onLoadingContent() {
  if (!loadingThread_) return;
  ELogPanelModel* model = panel_->logModel();
  QMutexLocker hold(&model->lock());
  model->takeLoadedRows();
}

void ELogViewer::onLoadingFinished() {
  ELogLoadingThread* thread = loadingThread_;
  if (!thread || !thread->isFinished()) return;
  loadingThread_ = nullptr;
  panel_->logModel()->takeLoadedRows();
  delete thread;
  if (followEnd_) panel_->selectCell(-1, 0);
}

void ELogViewer::onFileCheck() {
  if (loadingThread_) return;
  ELogPanelModel* model = panel_->logModel();
  if (model->mode() == ELogPanelModel::None) return;
  // The view follows the log while its last row is current.
  const int rows = model->rowCount();
  const bool atEnd = rows == 0 || panel_->currentIndex().row() == rows - 1;
  switch (model->checkSource()) {
    case ELogPanelModel::Unchanged:
      panel_->setEnabled(true);
      break;
    case ELogPanelModel::Grown:
      panel_->setEnabled(true);
      reload(ELogPanelModel::Continue, atEnd);
      break;
    case ELogPanelModel::Replaced:
      panel_->setEnabled(true);
      if (model->reopen())
        reload(ELogPanelModel::FullReload, atEnd);
      else
        panel_->setEnabled(false);
      break;
    case ELogPanelModel::Gone:
      panel_->setEnabled(false);
      break;
  }
}

void ELogViewer::logBackedUp() {
  if (panel_->logModel()->mode() == ELogPanelModel::Live) emit onLogBackupSignal();
}

void ELogViewer::onLogBackupSlot() {
  if (loadingThread_) return;
  if (!panel_->logModel()->reopen()) {
    reportReadingError("onLogBackupSlot");
    return;
  }
  reload(ELogPanelModel::FullReload, false);
  panel_->selectCell(0, 0);
}

void ELogViewer::reportReadingError(const char* where) {
  EMessage::erro(this, tt::LogFileReadingError + QStringLiteral(" (") + QString::fromLatin1(where) + ")");
}

namespace trayapp {

void registerLogViewer() {
  registerWindowFactory(kWindowLogViewer, [] {
    auto* viewer = new ELogViewer();
    (void)viewer->openFile(QString(), true);  // the live log; a missing daemon leaves the table disabled
    return viewer;
  });
}

}  // namespace trayapp
