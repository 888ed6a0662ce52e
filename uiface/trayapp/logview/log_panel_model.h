// ELogPanelModel: the table model of the log viewer over an event-log file or the daemon's live log. For a file it
// keeps only the byte offset of each line (4 bytes a line); a row's text is read from the source when the view asks
// for it (from the daemon by line number for the live log), split into the five columns and held as the one cached
// row. ELogLoadingThread indexes the file without blocking the GUI and hands the offsets
// over in batches.
#pragma once

#include "log_filter.h"
#include "log_index.h"
#include "log_reader_client.h"
#include "log_text_codec.h"

#include <basecore/logstream.h>
#include <widgetlib/etable.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ELogLoadingThread;
struct LogViewSettings;
struct LogViewStyle;

class ELogPanelModel : public ETableModel {
public:
  static constexpr int kColumns = 5;
  static constexpr int kBufferSize = 65536;
  static constexpr int kBatchLines = 30000;
  static constexpr int kProgressLines = 1000;
  // Offsets are 32-bit: a larger file is refused.
  static constexpr int64_t kMaxFileSize = int64_t(UINT32_MAX);

  enum Mode : uint32_t { None = 0, Live = 1, File = 2 };
  enum SourceChange { Unchanged = 0, Replaced = 1, Grown = 2, Gone = 3 };
  enum ResetMode { FullReload = 0, Continue = 1 };

  ELogPanelModel();
  ~ELogPanelModel() override;

  // Opens an event-log file for both readers; false when it cannot be opened or is 4 GiB or more. An empty path
  // opens the daemon's live log; false when the daemon does not give its line count.
  bool open(const QString& path);
  // The same source again, at most three tries a second apart.
  bool reopen();
  void close();
  void reset(ResetMode resetMode);
  // Indexes what is new in the source; runs on the loading thread. False, as for a failed read, when the index
  // cannot grow.
  bool loadLines(ELogLoadingThread* thread);
  // Hands the batches the loading thread has finished to the view; takes lock() itself.
  void takeLoadedRows();
  // Live log: rows for the lines the daemon's log has gained since the last count.
  void appendLiveRows();
  // Backs up and clears the daemon's log; true when the daemon did it.
  bool clearLog() { return logReaderClient_.clearLog(); }
  // Makes the cached row describe view row row; false when it cannot be read or is not in the log's format.
  bool readRow(int row);
  // Whether the row's fields are at hand (read, in the format or as the parse-error fields).
  bool loadRow(int row) { return readRow(row) || (row >= 0 && row == cachedRow_); }
  // The next request for a row reads it again (another code page, another use of the line buffer).
  void dropCachedRow() { cachedRow_ = -1; }
  // Splits one line in place into the five column fields and learns the session links its message names; false
  // (and the parse-error fields) when the line is not in the log's format.
  bool splitRow(char* line, char** fields);
  static bool splitFields(char* line, char** fields);
  SourceChange checkSource();
  QString cellText(int column);
  QString cellToolTip(int column);
  int sourceLine(int row) const;
  int viewRow(int sourceLine) const;

  // Replaces the filter in force (taking it; null for none). Only between loads: the loading thread asks it.
  void setFilter(ELogFilter* filter);
  ELogFilter* filter() const { return filter_; }
  SessionLinks& sessionLinks() { return sessionLinks_; }
  // The prefixes after which messages name a session's successor and predecessor (the viewer's settings; the
  // defaults until set). A load matches with those in force at its reset.
  void setSessionPrefixes(const QList<QByteArray>& nextPrefixes, const QList<QByteArray>& prevPrefixes);
  // The fonts and colours of the rows (the viewer's settings, which outlive the model's use of them); none: the
  // table's own.
  void setStyles(const LogViewSettings* styles) { styles_ = styles; }
  // The search text: cells that contain it are drawn in the search style.
  void setHighlight(const QString& text, Qt::CaseSensitivity sensitivity);
  const QString& highlightText() const { return highlightText_; }
  Qt::CaseSensitivity highlightCase() const { return highlightCase_; }
  // The view's current cell and whether a search hit is being shown (the current row is then not drawn in the focus
  // colours, so that the hit cell stands out).
  void setCurrent(int row, int column, bool searchHit) {
    currentRow_ = row;
    currentColumn_ = column;
    searchHit_ = searchHit;
  }
  // The raw lines of the rows (line breaks included), converted from the log's code page; a failed read ends the
  // copy with what was gathered.
  QString copyRows(const QList<int>& rows);
  // The message field of the row, line breaks kept; false when the row cannot be read.
  bool messageText(int row, QString& text);
  // Live log: the daemon's line count at the last load or refresh.
  uint32_t liveLineCount() const { return liveLineCount_; }

  // Stops a running load at its next line; taken under lock().
  void cancel();
  std::mutex& lock() { return lock_; }
  bool cancelled();
  Mode mode() const { return mode_; }
  QString path() const { return path_; }
  LogTextCodec& codec() { return codec_; }
  // True once a row could not be read because the file was replaced; every row shows empty until a full reset.
  bool sourceReplaced() const { return sourceReplaced_; }

  int getRowCount() const override;
  int getColumnCount() const override { return kColumns; }
  QString getCell(int row, int column) const override;
  QString getHeader(int column) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Display form of a field: TAB and LF become a space, CR goes, other control characters are shown escaped.
  static QString displayText(const QString& field);
  // Tool-tip form: TAB becomes four spaces; cut to 1024 characters or before the fifth line break of six or more.
  static QString toolTipText(const QString& field);

private:
  bool openFile(const QString& path);
  bool openLive();
  std::string liveFirstLine();
  const LogViewStyle* levelStyle(int row);
  bool cellHasHighlight(int column);
  bool indexLines(ELogLoadingThread* thread);
  // One line of a filtered load on the loading thread; false ends the load.
  bool matchNextLine(ELogFilter* filter);
  // Drops the batches the view has not taken and moves the load back to the first line they hold. Under lock_, or
  // with no load running.
  void dropUntakenRows();

  LogIndexArray pendingLines_;
  LogIndexArray sharedLines_;
  LogIndexArray lines_;
  LogCharStream loaderStream_;
  uint32_t loadPosition_ = 0;
  LogCharStream rowStream_;
  bool cancelLoading_ = false;
  std::mutex lock_;
  uint32_t fileSize_ = 0;
  std::string firstLine_;
  bool sourceReplaced_ = false;
  int cachedRow_ = -1;
  char lineBuffer_[kBufferSize];
  char* rowFields_[kColumns] = {};
  uint32_t liveLineCount_ = 0;
  uint32_t liveRows_ = 0;
  std::string liveLine_;
  Mode mode_ = None;
  QString path_;
  LogTextCodec codec_;
  LogIndexArray pendingMatches_;
  LogIndexArray sharedMatches_;
  LogIndexArray matches_;
  uint32_t nextLine_ = 0;
  ELogFilter* filter_ = nullptr;
  SessionLinks sessionLinks_;
  const LogViewSettings* styles_ = nullptr;
  QString highlightText_;
  Qt::CaseSensitivity highlightCase_ = Qt::CaseInsensitive;
  int currentRow_ = -1;
  int currentColumn_ = -1;
  bool searchHit_ = false;
  QList<QByteArray> nextPrefixes_;
  QList<QByteArray> prevPrefixes_;
  // The loading thread's copies, taken at reset: the viewer may set new prefixes while a load runs.
  QList<QByteArray> loaderNextPrefixes_;
  QList<QByteArray> loaderPrevPrefixes_;
  // The loading thread's line and fields for a filtered load.
  std::unique_ptr<char[]> loaderBuffer_;
  std::string loaderLine_;
  char* loaderFields_[kColumns] = {};
  LogReaderClient logReaderClient_;
};

// A thread of its own rather than a QThread: joining it orders everything it did, its last signal included, before
// it is deleted; a QThread's end is ordered only by Qt's own lock, which the race detector cannot see.
class ELogLoadingThread : public QObject {
  Q_OBJECT
public:
  explicit ELogLoadingThread(ELogPanelModel* model, QObject* parent = nullptr);
  // Joins a thread still running: the owner deletes it only after finished() or a wait() that returned true.
  ~ELogLoadingThread() override;

  void start();
  // True from the moment the thread emits finished().
  bool isFinished() const { return finishing_.load(std::memory_order_acquire); }
  // Waits up to ms for the thread to end and joins it; false when it still runs.
  bool wait(unsigned long ms = ULONG_MAX);

  // What the last run gave; kept under the model's lock, which orders it after the run for the reader.
  bool result() const;
  int64_t startTime() const { return startTime_; }
  // Where the load started relative to the viewer: 0 a full reload, 1 a continued one.
  int resetMode = ELogPanelModel::FullReload;

signals:
  void signalFileProgress(int percent);
  void signalShowProgress();
  void signalShowLoadingContent();
  void finished();

private:
  void run();

  friend class ELogPanelModel;
  ELogPanelModel* model_;
  bool result_ = false;
  int64_t startTime_ = 0;
  std::thread thread_;
  std::atomic<bool> finishing_{false};
  std::mutex endLock_;
  std::condition_variable endSignal_;
  bool ended_ = false;
};
