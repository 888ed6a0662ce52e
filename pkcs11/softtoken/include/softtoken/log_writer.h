// The soft tokens' log: lines go to a registered callback, or else are appended to a shared log file.
#pragma once

#include <p11vendor/vendor.h>

#include <atomic>
#include <mutex>
#include <string>

namespace softtoken {

enum LogLevel { kLogError = 1, kLogWarning = 2, kLogDebug = 3 };
enum LogSeverity { kSeverityInfo = 10, kSeverityWarning = 20, kSeverityError = 30 };

class LogWriter {
public:
  explicit LogWriter(std::string section) : section_(std::move(section)) {}
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The section name handed to the callback; a module started for a user names the user in it.
  void set_section(std::string section);
  // The file used while no callback is registered; opened at the first line.
  void set_path(std::string path);
  // Closes the file and keeps its path: the next line opens it afresh, so a file rotated or removed meanwhile is
  // not written through the old descriptor.
  void close();
  void set_callback(CK_VENDOR_LOG_CALLBACK callback) { callback_.store(callback); }
  void set_debug(bool debug) { debug_.store(debug); }
  bool debug() const { return debug_.load(); }

  void write(int level, int severity, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
  std::string section_;  // under mutex_
  std::atomic<CK_VENDOR_LOG_CALLBACK> callback_{nullptr};
  std::atomic<bool> debug_{false};
  std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace softtoken
