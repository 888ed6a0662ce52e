#include "log_panel_model.h"

#include "catalogue.h"
#include "log_view_settings.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QTextDocument>
#include <QThread>

#include <cstring>
#include <new>

namespace {

// The line's six TAB-separated fields; the third (always empty) is not kept.
constexpr bool kKeepFields[6] = {true, true, false, true, true, true};
constexpr int kToolTipLimit = 1024;

}  // namespace

ELogPanelModel::ELogPanelModel() {
  lineBuffer_[0] = 0;
  (void)LogViewSettings::parsePrefixes(LogViewSettings::defaultNextPrefixText(), nextPrefixes_);  // they parse
  (void)LogViewSettings::parsePrefixes(LogViewSettings::defaultPrevPrefixText(), prevPrefixes_);
  loaderNextPrefixes_ = nextPrefixes_;
  loaderPrevPrefixes_ = prevPrefixes_;
}

ELogPanelModel::~ELogPanelModel() {
  close();
  delete filter_;
}

void ELogPanelModel::setFilter(ELogFilter* filter) {
  if (filter == filter_) return;
  delete filter_;
  filter_ = filter;
  if (filter_) filter_->setParent(nullptr);
}

void ELogPanelModel::setSessionPrefixes(const QList<QByteArray>& nextPrefixes, const QList<QByteArray>& prevPrefixes) {
  nextPrefixes_ = nextPrefixes;
  prevPrefixes_ = prevPrefixes;
}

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
  nextLine_ = 0;
  beforeChanges();
  pendingLines_.clear();
  sharedLines_.clear();
  lines_.clear();
  pendingMatches_.clear();
  sharedMatches_.clear();
  matches_.clear();
  cachedRow_ = -1;
  sourceReplaced_ = false;
  liveRows_ = 0;
  afterChanges();
}

void ELogPanelModel::reset(ResetMode resetMode) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    cancelLoading_ = false;
  }
  loaderNextPrefixes_ = nextPrefixes_;
  loaderPrevPrefixes_ = prevPrefixes_;
  if (resetMode == Continue) {
    dropUntakenRows();
    return;
  }
  sessionLinks_.clear();
  beforeChanges();
  pendingLines_.clear();
  sharedLines_.clear();
  lines_.clear();
  pendingMatches_.clear();
  sharedMatches_.clear();
  matches_.clear();
  cachedRow_ = -1;
  sourceReplaced_ = false;
  liveRows_ = 0;
  afterChanges();
  loadPosition_ = 0;
  nextLine_ = 0;
}

void ELogPanelModel::cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  cancelLoading_ = true;
}

bool ELogPanelModel::cancelled() {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelLoading_;
}

void ELogPanelModel::dropUntakenRows() {
  // Every element of lines_ stays the offset of its own line: a continued load indexes the dropped lines again.
  if (mode_ == File) {
    const LogIndexArray& first = !sharedLines_.empty() ? sharedLines_ : pendingLines_;
    if (!first.empty()) loadPosition_ = first[0];
    if (filter_) nextLine_ = uint32_t(lines_.count());
  } else if (mode_ == Live) {
    const LogIndexArray& first = !sharedMatches_.empty() ? sharedMatches_ : pendingMatches_;
    if (!first.empty()) nextLine_ = first[0];
  }
  pendingLines_.clear();
  sharedLines_.clear();
  pendingMatches_.clear();
  sharedMatches_.clear();
}

bool ELogPanelModel::loadLines(ELogLoadingThread* thread) {
  try {
    return indexLines(thread);
  } catch (const std::bad_alloc&) {
    // The index cannot grow (no memory, or more lines than its 32-bit count holds).
    std::lock_guard<std::mutex> hold(lock_);
    dropUntakenRows();
    return false;
  }
}

bool ELogPanelModel::indexLines(ELogLoadingThread* thread) {
  ELogFilter* filter = filter_;
  uint32_t total = 0;
  if (mode_ == Live) {
    // Without a filter the live log's rows are counted, not loaded.
    if (!filter) return false;
    const int32_t count = logReaderClient_.lineCount();
    if (count < 0) return false;
    liveLineCount_ = total = uint32_t(count);
  } else if (mode_ == File) {
    const int64_t size = loaderStream_.getStreamSize();
    if (size < 0 || size > kMaxFileSize) return false;
    fileSize_ = total = uint32_t(size);
    if (!loaderStream_.setStreamPosition(loadPosition_)) return false;
  } else {
    return false;
  }
  if (filter && filter->kind() == ELogFilter::SessionList)
    static_cast<ELogFilterSessionList*>(filter)->collectLinkedSessions();
  if (filter && mode_ == File && !loaderBuffer_) loaderBuffer_.reset(new char[kBufferSize]);
  const auto more = [&] { return mode_ == Live ? nextLine_ < total : loadPosition_ < total; };
  int batch = 0;
  int progress = 0;
  while (more()) {
    bool moved = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (cancelLoading_) {
        dropUntakenRows();
        return false;
      }
      if (++batch == kBatchLines) {
        batch = 0;
        pendingLines_.moveTo(sharedLines_);
        pendingMatches_.moveTo(sharedMatches_);
        moved = true;
      }
    }
    if (moved && thread) emit thread->signalShowLoadingContent();
    if (filter) {
      if (!matchNextLine(filter)) break;
    } else {
      int64_t end = 0;
      if (!loaderStream_.scanLineStream(end) || end > kMaxFileSize) break;
      pendingLines_.append(loadPosition_);
      loadPosition_ = uint32_t(end);
    }
    if (thread && (progress++ % kProgressLines) == 0) {
      const uint64_t done = mode_ == Live ? nextLine_ : loadPosition_;
      emit thread->signalFileProgress(total ? int(done * 100 / total) : 100);
      if (QDateTime::currentSecsSinceEpoch() - thread->startTime() >= 2) emit thread->signalShowProgress();
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  pendingLines_.moveTo(sharedLines_);
  pendingMatches_.moveTo(sharedMatches_);
  return true;
}

bool ELogPanelModel::matchNextLine(ELogFilter* filter) {
  char* line = nullptr;
  if (mode_ == Live) {
    if (!logReaderClient_.readLine(nextLine_, loaderLine_)) return false;
    line = loaderLine_.data();
  } else {
    int count = 0;
    int64_t end = 0;
    // A line still being written is left for the next load, which starts at its beginning.
    if (!loaderStream_.readLineStream(loaderBuffer_.get(), kBufferSize, count, end) || end > kMaxFileSize) {
      (void)loaderStream_.setStreamPosition(loadPosition_);  // the next load positions it again
      return false;
    }
    line = loaderBuffer_.get();
    pendingLines_.append(loadPosition_);
    loadPosition_ = uint32_t(end);
  }
  // A line that does not parse is matched on its error fields.
  if (splitFields(line, loaderFields_))
    sessionLinks_.learn(loaderFields_[1], loaderFields_[4], loaderNextPrefixes_, loaderPrevPrefixes_);
  if (filter->accepts(loaderFields_, codec_)) pendingMatches_.append(nextLine_);
  ++nextLine_;
  return true;
}

void ELogPanelModel::appendLiveRows() {
  if (mode_ != Live || filter_) return;
  const int32_t count = logReaderClient_.lineCount();
  if (count < 0) return;
  liveLineCount_ = uint32_t(count);
  if (liveLineCount_ <= liveRows_) return;
  beforeInsert(int(liveRows_), int(liveLineCount_ - liveRows_));
  liveRows_ = liveLineCount_;
  afterInsert();
}

void ELogPanelModel::takeLoadedRows() {
  std::lock_guard<std::mutex> hold(lock_);
  try {
    // Room first, so that the rows announced are the rows moved.
    lines_.reserveFor(sharedLines_.count());
    matches_.reserveFor(sharedMatches_.count());
  } catch (const std::bad_alloc&) {
    // The view's index cannot grow: the load stops and drops what it has not handed over.
    cancelLoading_ = true;
    return;
  }
  if (filter_) {
    if (sharedMatches_.empty()) {
      sharedLines_.moveTo(lines_);  // not shown: no rows change
      return;
    }
    beforeInsert(matches_.count(), sharedMatches_.count());
    sharedMatches_.moveTo(matches_);
    sharedLines_.moveTo(lines_);
    afterInsert();
    return;
  }
  if (mode_ != File || sharedLines_.empty()) return;
  beforeInsert(lines_.count(), sharedLines_.count());
  sharedLines_.moveTo(lines_);
  afterInsert();
}

bool ELogPanelModel::splitRow(char* line, char** fields) {
  if (!splitFields(line, fields)) return false;
  sessionLinks_.learn(fields[1], fields[4], nextPrefixes_, prevPrefixes_);
  return true;
}

bool ELogPanelModel::splitFields(char* line, char** fields) {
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
  const int line = sourceLine(row);
  if (mode_ == Live) {
    if (!logReaderClient_.readLine(uint32_t(line), liveLine_) || liveLine_.empty()) return false;
    const bool split = splitRow(liveLine_.data(), rowFields_);
    cachedRow_ = row;
    return split;
  }
  int count = 0;
  int64_t end = 0;
  // The reader stops at the size it last took; a row indexed since then lies past it.
  if (line < 0 || line >= lines_.count()) return false;
  bool read =
      rowStream_.setStreamPosition(lines_[line]) && rowStream_.readLineStream(lineBuffer_, kBufferSize, count, end);
  if (!read && rowStream_.getStreamSize() > 0)
    read =
        rowStream_.setStreamPosition(lines_[line]) && rowStream_.readLineStream(lineBuffer_, kBufferSize, count, end);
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
  return filter_ ? int(matches_[row]) : row;
}

int ELogPanelModel::viewRow(int line) const {
  if (mode_ == None || line < 0) return -1;
  if (!filter_) return line < getRowCount() ? line : -1;
  // The matches ascend.
  int low = 0;
  int high = matches_.count();
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (matches_[middle] < uint32_t(line))
      low = middle + 1;
    else
      high = middle;
  }
  return low < matches_.count() && matches_[low] == uint32_t(line) ? low : -1;
}

int ELogPanelModel::getRowCount() const {
  if (mode_ == None) return 0;
  if (filter_) return matches_.count();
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

void ELogPanelModel::setHighlight(const QString& text, Qt::CaseSensitivity sensitivity) {
  highlightText_ = text;
  highlightCase_ = sensitivity;
}

const LogViewStyle* ELogPanelModel::levelStyle(int) {
  const QString level = cellText(2);
  if (level == QLatin1String("WARN")) return &styles_->warn;
  if (level == QLatin1String("ERROR")) return &styles_->error;
  if (level == QLatin1String("NOTICE")) return &styles_->notice;
  return &styles_->info;
}

bool ELogPanelModel::cellHasHighlight(int column) {
  return !highlightText_.isEmpty() && cellText(column).contains(highlightText_, highlightCase_);
}

QVariant ELogPanelModel::data(const QModelIndex& index, int role) const {
  const bool text = role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::ToolTipRole;
  const bool look = styles_ && (role == Qt::FontRole || role == Qt::BackgroundRole || role == Qt::ForegroundRole);
  if (!index.isValid() || index.row() >= getRowCount() || !(text || look || role == Qt::ForegroundRole))
    return ETableModel::data(index, role);
  // Rows are read on demand; the cache and the reader belong to the model, not to its logical state.
  auto* self = const_cast<ELogPanelModel*>(this);
  const auto colour = [](const QColor& c) { return c.isValid() ? QVariant(c) : QVariant(); };
  if (sourceReplaced_) {
    if (text) return QString();
    return role == Qt::FontRole ? QVariant(styles_->info.font) : QVariant();
  }
  if (!self->readRow(index.row())) {
    if (self->checkSource() == Replaced) self->sourceReplaced_ = true;
    if (text) return tt::LogFileReadingError;
    if (role == Qt::FontRole) return styles_->error.font;
    if (role == Qt::BackgroundRole) return colour(styles_->error.bkColor);
    return QColor(Qt::red);
  }
  // A tool tip shows markup; the log's text is escaped to show as written.
  if (role == Qt::ToolTipRole) return Qt::convertFromPlainText(self->cellToolTip(index.column()), Qt::WhiteSpacePre);
  if (text) return self->cellText(index.column());
  if (!look) return ETableModel::data(index, role);
  const bool current = index.row() == currentRow_;
  const bool hit = self->cellHasHighlight(index.column());
  if (role == Qt::FontRole) return hit ? styles_->search.font : self->levelStyle(index.row())->font;
  if (role == Qt::BackgroundRole) {
    if (!searchHit_ && current) return colour(styles_->focus.bkColor);
    if (hit)
      return current && index.column() == currentColumn_ ? QVariant(QColor(Qt::red)) : colour(styles_->search.bkColor);
    return colour(self->levelStyle(index.row())->bkColor);
  }
  if (!searchHit_ && current) return colour(styles_->focus.textColor);
  if (hit) return colour(styles_->search.textColor);
  return colour(self->levelStyle(index.row())->textColor);
}

bool ELogPanelModel::messageText(int row, QString& text) {
  if (!loadRow(row)) return false;
  const char* field = rowFields_[4];
  text = field ? codec_.toQString(field, int(std::strlen(field)) + 1) : QString();
  return true;
}

QString ELogPanelModel::copyRows(const QList<int>& rows) {
  QString out;
  if (mode_ == None) return out;
  int previous = -2;
  for (const int row : rows) {
    const int line = sourceLine(row);
    if (line < 0) break;
    int count = 0;
    if (mode_ == Live) {
      if (!logReaderClient_.readLine(uint32_t(line), liveLine_)) break;
      out += codec_.toQString(liveLine_.data(), int(liveLine_.size()) + 1);
      continue;
    }
    int64_t end = 0;
    if (line >= lines_.count()) break;
    // The reader is already at the line that follows the one copied before.
    if (line != previous + 1 && !rowStream_.setStreamPosition(lines_[line])) break;
    if (!rowStream_.readLineStream(lineBuffer_, kBufferSize, count, end)) break;
    out += codec_.toQString(lineBuffer_, int(std::strlen(lineBuffer_)) + 1);
    previous = line;
  }
  // The line buffer no longer holds the cached row.
  cachedRow_ = -1;
  return out;
}

ELogLoadingThread::ELogLoadingThread(ELogPanelModel* model, QObject* parent) : QObject(parent), model_(model) {}

ELogLoadingThread::~ELogLoadingThread() {
  if (thread_.joinable()) thread_.join();
}

void ELogLoadingThread::start() {
  if (thread_.joinable()) return;
  finishing_.store(false, std::memory_order_release);
  ended_ = false;
  thread_ = std::thread([this] {
    run();
    finishing_.store(true, std::memory_order_release);
    emit finished();
    std::lock_guard<std::mutex> hold(endLock_);
    ended_ = true;
    endSignal_.notify_all();
  });
}

bool ELogLoadingThread::wait(unsigned long ms) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock<std::mutex> hold(endLock_);
    const auto ended = [this] { return ended_; };
    if (ms == ULONG_MAX)
      endSignal_.wait(hold, ended);
    else if (!endSignal_.wait_for(hold, std::chrono::milliseconds(ms), ended))
      return false;
  }
  thread_.join();
  return true;
}

bool ELogLoadingThread::result() const {
  std::lock_guard<std::mutex> hold(model_->lock());
  return result_;
}

void ELogLoadingThread::run() {
  startTime_ = QDateTime::currentSecsSinceEpoch();
  const bool loaded = model_->loadLines(this);
  std::lock_guard<std::mutex> hold(model_->lock());
  result_ = loaded;
}
