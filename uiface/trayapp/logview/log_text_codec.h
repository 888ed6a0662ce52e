// LogTextCodec: turns the bytes of a log line into text, from the code page the user chose for the log viewer.
// One object is shared by the viewer's GUI thread and its loading thread; every call takes its lock, so a change of
// code page never overlaps a conversion.
#pragma once

#include <QString>

#include <memory>
#include <mutex>

class textconv;

class LogTextCodec {
public:
  static constexpr int kUtf8 = 65001;

  LogTextCodec();
  ~LogTextCodec();
  LogTextCodec(const LogTextCodec&) = delete;
  LogTextCodec& operator=(const LogTextCodec&) = delete;

  // The text up to its terminating NUL (or length bytes); bytes the code page cannot convert are shown as read.
  QString toQString(const char* text, int length);
  // Windows code-page number of the log's bytes; 65001 (UTF-8) takes them as they are.
  void setCodePage(int codePage);
  int codePage();

private:
  std::mutex lock_;
  std::unique_ptr<textconv> converter_;
  int codePage_ = kUtf8;
};
