#include "log_panel_model.h"

#include "catalogue.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QMutexLocker>

#include <cstring>
#include <new>

namespace {

// The line's six TAB-separated fields; the third (always empty) is not kept.
constexpr bool kKeepFields[6] = {true, true, false, true, true, true};
constexpr int kToolTipLimit = 1024;

}  // namespace

ELogPanelModel::ELogPanelModel() { lineBuffer_[0] = 0; }

ELogPanelModel::~ELogPanelModel() { close(); }

bool ELogPanelModel::openFile(const QString& path) {
  const QByteArray name = path.toUtf8();
  if (!rowStream_.open(name.constData(), kBufferSize, UTF8File::READ)) return false;
  if (!loaderStream_.open(name.constData(), kBufferSize, UTF8File::READ) ||
      rowStream_.getLastKnownStreamSize() > kMaxFileSize) {
    rowStream_.close();
    loaderStream_.close();
    return false;
  }
  mode_ = File;
  path_ = path;
  LogCharStream first;
  if (first.open(name.constData(), 0, UTF8File::READ)) first.readFirstLine(firstLine_);
  return true;
}

std::string ELogPanelModel::liveFirstLine() {
  std::string line;
  if (!logReaderClient_.readLine(0, line)) line.clear();
  return line;
}

bool ELogPanelModel::openLive() {
  const int32_t count = logReaderClient_.lineCount();
  if (count < 0) return false;
  liveRows_ = liveLineCount_ = uint32_t(count);
  mode_ = Live;
  path_.clear();
  firstLine_ = liveFirstLine();
  return true;
}

bool ELogPanelModel::open(const QString& path) {
  close();
  return path.isEmpty() ? openLive() : openFile(path);
}

bool ELogPanelModel::reopen() {
  const QString path = path_;
  for (int attempt = 0; attempt < 3; ++attempt) {
    close();
    if (path.isEmpty() ? openLive() : openFile(path)) return true;
    QThread::msleep(1000);
  }
  return false;
}

void ELogPanelModel::close() {
  rowStream_.close();
  loaderStream_.close();
  mode_ = None;
  loadPosition_ = 0;
  fileSize_ = 0;
  liveLineCount_ = 0;
  firstLine_.clear();
  beforeChanges();
  pendingLines_.clear();
  sharedLines_.clear();
  lines_.clear();
  cachedRow_ = -1;
  sourceReplaced_ = false;
  liveRows_ = 0;
  afterChanges();
}

void ELogPanelModel::reset(ResetMode resetMode) {
  {
    QMutexLocker hold(&lock_);
    cancelLoading_ = false;
  }
  if (resetMode == Continue) {
    pendingLines_.clear();
    sharedLines_.clear();
    return;
  }
  beforeChanges();
  pendingLines_.clear();
  sharedLines_.clear();
  lines_.clear();
  cachedRow_ = -1;
  sourceReplaced_ = false;
  liveRows_ = 0;
  afterChanges();
  loadPosition_ = 0;
}

void ELogPanelModel::cancel() {
  QMutexLocker hold(&lock_);
  cancelLoading_ = true;
}

bool ELogPanelModel::cancelled() {
  QMutexLocker hold(&lock_);
  return cancelLoading_;
}

bool ELogPanelModel::loadLines(ELogLoadingThread* thread) {
  if (mode_ != File) return false;
  const int64_t size = loaderStream_.getStreamSize();
  if (size < 0 || size > kMaxFileSize) return false;
  fileSize_ = uint32_t(size);
  if (!loaderStream_.setStreamPosition(loadPosition_)) return false;
  int batch = 0;
  int progress = 0;
  while (loadPosition_ < fileSize_) {
    bool moved = false;
    {
      QMutexLocker hold(&lock_);
      if (cancelLoading_) {
        pendingLines_.clear();
        sharedLines_.clear();
        return false;
      }
      if (++batch == kBatchLines) {
        batch = 0;
        pendingLines_.moveTo(sharedLines_);
        moved = true;
      }
    }
    if (moved && thread) emit thread->signalShowLoadingContent();
    int64_t end = 0;
    if (!loaderStream_.scanLineStream(end) || end > kMaxFileSize) break;
    pendingLines_.append(loadPosition_);
    loadPosition_ = uint32_t(end);
    if (thread && (progress++ % kProgressLines) == 0) {
      emit thread->signalFileProgress(int(uint64_t(loadPosition_) * 100 / fileSize_));
      if (QDateTime::currentSecsSinceEpoch() - thread->startTime() >= 2) emit thread->signalShowProgress();
    }
  }
  QMutexLocker hold(&lock_);
  pendingLines_.moveTo(sharedLines_);
  return true;
}

void ELogPanelModel::appendLiveRows() {
  if (mode_ != Live) return;
  const int32_t count = logReaderClient_.lineCount();
  if (count < 0) return;
  liveLineCount_ = uint32_t(count);
  if (liveLineCount_ <= liveRows_) return;
  beforeInsert(int(liveRows_), int(liveLineCount_ - liveRows_));
  liveRows_ = liveLineCount_;
  afterInsert();
}

void ELogPanelModel::takeLoadedRows() {
  if (mode_ != File || sharedLines_.empty()) return;
  beforeInsert(lines_.count(), sharedLines_.count());
  sharedLines_.moveTo(lines_);
  afterInsert();
}

bool ELogPanelModel::splitRow(char* line, char** fields) {
  if (!LogCharStream::parseLine(6, kKeepFields, fields, line)) {
    static char empty[] = "";
    static char level[] = "ERROR";
    static char source[] = "LOG";
    thread_local QByteArray message;
    message = tt::LogFileParseError.toUtf8();
    fields[0] = fields[1] = empty;
    fields[2] = level;
    fields[3] = source;
    fields[4] = message.data();
    return false;
  }
  return true;
}

bool ELogPanelModel::readRow(int row) {
  if (mode_ == None || row < 0 || row >= getRowCount()) return false;
  if (row == cachedRow_) return true;
  cachedRow_ = -1;
  if (mode_ == Live) {
    if (!logReaderClient_.readLine(uint32_t(row), liveLine_) || liveLine_.empty()) return false;
    const bool split = splitRow(liveLine_.data(), rowFields_);
    cachedRow_ = row;
    return split;
  }
  int count = 0;
  int64_t end = 0;
  // The reader stops at the size it last took; a row indexed since then lies past it.
  bool read =
      rowStream_.setStreamPosition(lines_[row]) && rowStream_.readLineStream(lineBuffer_, kBufferSize, count, end);
  if (!read && rowStream_.getStreamSize() > 0)
    read = rowStream_.setStreamPosition(lines_[row]) && rowStream_.readLineStream(lineBuffer_, kBufferSize, count, end);
  if (!read) return false;
  const bool split = splitRow(lineBuffer_, rowFields_);
  cachedRow_ = row;
  return split;
}

ELogPanelModel::SourceChange ELogPanelModel::checkSource() {
  if (mode_ == Live) {
    const std::string first = liveFirstLine();
    if (first != firstLine_) return first.empty() ? Gone : Replaced;
    const int32_t count = logReaderClient_.lineCount();
    if (count < 0) return Gone;
    if (uint32_t(count) > liveLineCount_) return Grown;
    if (uint32_t(count) < liveLineCount_) return Replaced;
    return Unchanged;
  }
  if (mode_ != File || !rowStream_.isOpened()) return Unchanged;
  std::string first;
  LogCharStream reader;
  if (reader.open(path_.toUtf8().constData(), 0, UTF8File::READ)) reader.readFirstLine(first);
  if (first != firstLine_) return first.empty() ? Gone : Replaced;
  const int64_t size = rowStream_.getStreamSize();
  if (size < 0 || size > kMaxFileSize) return Replaced;
  if (size > int64_t(fileSize_)) return Grown;
  if (size < int64_t(fileSize_)) return Replaced;
  return Unchanged;
}

QString ELogPanelModel::displayText(const QString& field) {
  QString text;
  text.reserve(field.size());
  for (const QChar c : field) {
    const ushort u = c.unicode();
    if (u == '\t' || u == '\n')
      text += QLatin1Char(' ');
    else if (u == '\r')
      continue;
    else if (u < 0x20 || u == 0x7f)
      text += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    else
      text += c;
  }
  return text;
}

QString ELogPanelModel::toolTipText(const QString& field) {
  QString text;
  text.reserve(field.size());
  for (const QChar c : field) {
    const ushort u = c.unicode();
    if (u == '\t')
      text += QStringLiteral("    ");
    else if (u == '\r')
      continue;
    else if ((u < 0x20 && u != '\n') || u == 0x7f)
      text += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    else
      text += c;
  }
  bool cut = false;
  if (text.size() > kToolTipLimit) {
    text.truncate(kToolTipLimit);
    cut = true;
  }
  if (text.count(QLatin1Char('\n')) >= 6) {
    int at = -1;
    for (int i = 0; i < 5; ++i) at = text.indexOf(QLatin1Char('\n'), at + 1);
    text.truncate(at);
    cut = true;
  }
  if (cut) text += QStringLiteral("\n[...]");
  return text;
}

QString ELogPanelModel::cellText(int column) {
  if (cachedRow_ < 0 || column < 0 || column >= kColumns || !rowFields_[column]) return QString();
  const char* field = rowFields_[column];
  return displayText(codec_.toQString(field, int(std::strlen(field)) + 1));
}

QString ELogPanelModel::cellToolTip(int column) {
  if (cachedRow_ < 0 || column < 0 || column >= kColumns || !rowFields_[column]) return QString();
  const char* field = rowFields_[column];
  return toolTipText(codec_.toQString(field, int(std::strlen(field)) + 1));
}

int ELogPanelModel::sourceLine(int row) const {
  if (mode_ == None || row < 0 || row >= getRowCount()) return -1;
  return row;
}

int ELogPanelModel::viewRow(int line) const {
  if (mode_ == None || line < 0 || line >= getRowCount()) return -1;
  return line;
}

int ELogPanelModel::getRowCount() const {
  if (mode_ == Live) return int(liveRows_);
  return mode_ == File ? lines_.count() : 0;
}

QString ELogPanelModel::getCell(int, int) const { return QString(); }

QString ELogPanelModel::getHeader(int column) const {
  switch (column) {
    case 0:
      return tt::DateTime;
    case 1:
      return tt::Session;
    case 2:
      return tt::Level;
    case 3:
      return tt::Source;
    case 4:
      return tt::Message;
    default:
      return QString();
  }
}

QVariant ELogPanelModel::data(const QModelIndex& index, int role) const {
  const bool text = role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::ToolTipRole;
  if (!index.isValid() || index.row() >= getRowCount() || !(text || role == Qt::ForegroundRole))
    return ETableModel::data(index, role);
  // Rows are read on demand; the cache and the reader belong to the model, not to its logical state.
  auto* self = const_cast<ELogPanelModel*>(this);
  if (sourceReplaced_) return text ? QVariant(QString()) : QVariant();
  if (!self->readRow(index.row())) {
    if (self->checkSource() == Replaced) self->sourceReplaced_ = true;
    if (text) return tt::LogFileReadingError;
    return QColor(Qt::red);
  }
  if (role == Qt::ToolTipRole) return self->cellToolTip(index.column());
  if (text) return self->cellText(index.column());
  return ETableModel::data(index, role);
}

ELogLoadingThread::ELogLoadingThread(ELogPanelModel* model, QObject* parent) : QThread(parent), model_(model) {}

void ELogLoadingThread::run() {
  startTime_ = QDateTime::currentSecsSinceEpoch();
  result_ = model_->loadLines(this);
}
