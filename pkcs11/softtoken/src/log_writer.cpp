#include <softtoken/log_writer.h>

#include <textutil/textutil.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace softtoken {

LogWriter::~LogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void LogWriter::set_section(std::string section) {
  std::lock_guard<std::mutex> lock(mutex_);
  section_ = std::move(section);
}

void LogWriter::set_path(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path == path_) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = std::move(path);
}

void LogWriter::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogWriter::write(int level, int severity, const char* format, ...) {
  // A callback gets every line, debug ones too; the file gets debug lines only when asked for.
  const CK_VENDOR_LOG_CALLBACK callback = callback_.load();
  if (callback == nullptr && level == kLogDebug && !debug_.load()) return;

  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  if (callback != nullptr) {
    std::string section;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      section = section_;
    }
    // Called without the lock: the callback may log through the module again.
    callback(level, severity, section.c_str(), message);
    return;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    if (path_.empty()) return;
    // A lost line is better than a failed call: an unopenable file is tried again at the next line.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
  }
  time_text_t stamp;
  std::string line = level == kLogDebug ? "<dbg> " : "";
  line += "[";
  line += time_format_local(std::time(nullptr), stamp);
  line += "] ";
  line += message;
  line += "\n";
  // Other processes append to the same file; the lock keeps each line whole.
  ::flock(fd_, LOCK_EX);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::flock(fd_, LOCK_UN);
}

}  // namespace softtoken
