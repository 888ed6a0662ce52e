// The plug-in log: a host's sink, or the file "zp_log.txt" with one flock'ed append per line.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <registry/registry.h>
#include <wire/hex.h>

#include "log_internal.h"

namespace {

// One instance per process, reached through state(). The lock covers opening, closing and writing
// the file, so fd and path change only while it is held.
struct LogState {
  ZPLogSink sink = nullptr;
  char prefix[128] = {};
  int32_t level = 1;
  int fd = -1;
  std::string path;
  std::mutex lock;  // the threads of this process; flock serialises processes
};

LogState& state() {
  static LogState s;
  return s;
}

ZPLogSink g_conf_sink = nullptr;

// A write may take only part of the bytes, so the loop goes on from where it stopped and retries
// after a signal. Other errors drop the rest of the line without a report.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The level filter sits here and not in vlog, so a host's own sink gets the lines of all levels
// together with the current level and decides for itself. With the current level 1, lines of level
// 0 and 1 are written and 2 is dropped; with -1 even level 0 is dropped.
void file_sink(const char* prefix, int32_t current, int32_t level, const char* text) {
  LogState& s = state();
  if (level > current) return;
  char when[32] = "";
  time_t now = ::time(nullptr);
  struct tm tm {};
  if (now != static_cast<time_t>(-1) && ::localtime_r(&now, &tm)) ::strftime(when, sizeof when, "%a %b %e %T %Y", &tm);
  char line[2400];
  int n = std::snprintf(line, sizeof line, "%s %d %s %s\n", when, level, prefix, text);
  if (n < 0) return;
  // snprintf returns the length it wanted, not the length it stored, so the count is held to the
  // 2399 characters the buffer can carry.
  std::size_t len = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  // The mutex is needed besides flock: a flock belongs to the open file, so two threads sharing
  // this descriptor would both be granted it.
  std::lock_guard<std::mutex> g(s.lock);
  if (s.fd < 0) return;
  if (::flock(s.fd, LOCK_EX) != 0) return;
  struct stat st {};
  // The size is checked under the flock, so two processes cannot both find the file too big and
  // cut away each other's first lines. The file is opened with O_APPEND, so the next write lands
  // at the new end, byte 0.
  if (::fstat(s.fd, &st) == 0 && st.st_size > provset::kLogMaxSize) {
    if (::ftruncate(s.fd, 0) == 0) {
      char cut[160];
      int m = std::snprintf(cut, sizeof cut, "%s %d %s %s\n", when, level, prefix, "logfile was truncated");
      if (m > 0) write_all(s.fd, cut, std::min(static_cast<std::size_t>(m), sizeof cut - 1));
    }
  }
  write_all(s.fd, line, len);
  ::flock(s.fd, LOCK_UN);
}

// The name is worked out once and kept in a static, so the returned pointer stays valid.
// "/usr/bin/app" gives "app"; an unreadable link gives an empty name.
const char* program_name() {
  static std::string name = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<std::size_t>(n));
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }();
  return name.c_str();
}

// Formats into 2048 bytes, cutting longer messages at 2047 characters, and passes the text on to
// the sink. Without a sink, before ZP_InitLog or after ZP_FinitLog, nothing is formatted and the
// caller gets ZP_ERR_INVALID_HANDLE.
int32_t vlog(int32_t level, const char* format, va_list ap) {
  LogState& s = state();
  ZPLogSink sink = s.sink;
  if (!sink) return ZP_ERR_INVALID_HANDLE;
  char text[2048];
  std::vsnprintf(text, sizeof text, format, ap);
  sink(s.prefix, s.level, level, text);
  return ZP_OK;
}

}  // namespace

namespace provset {

std::string log_file_path() { return state().fd >= 0 ? state().path : std::string(); }

int32_t log_level() { return state().level; }

ZPLogSink conf_log_sink() { return g_conf_sink; }

}  // namespace provset

extern "C" {

// The meaning of `name` depends on the sink: with one it becomes the bracketed prefix, without one
// it names the log file.
int32_t ZP_InitLog(ZPLogSink sink, const char* name) {
  LogState& s = state();
  s.sink = sink;
  if (sink) {
    if (name && *name)
      std::snprintf(s.prefix, sizeof s.prefix, "[%s] ", name);
    else
      s.prefix[0] = '\0';
    return ZP_OK;
  }
  const char* file = name && *name ? name : "zp_log.txt";
  {
    std::lock_guard<std::mutex> g(s.lock);
    // A file that is already open is kept with its path and level, even when this call names
    // another one.
    if (s.fd < 0) {
      // A name with a slash is used as a path as it stands. Otherwise directory and name are
      // joined without a separator, so the directory must end in a slash.
      std::string path = std::strchr(file, '/') ? std::string(file) : std::string(systemLogDir()) + file;
      int fd =
          path.size() <= 1023 ? ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
      if (fd < 0) {
        s.level = -1;
        return ZP_ERR_CANT_OPEN;
      }
      s.fd = fd;
      s.path = path;
      s.level = 1;
    }
  }
  std::snprintf(s.prefix, sizeof s.prefix, "[%s:%08x]", program_name(), static_cast<unsigned>(::getpid()));
  s.sink = file_sink;
  return ZP_OK;
}

// The sink is cleared first so that new messages stop in vlog; a line already inside file_sink
// then finds fd at -1 under the lock and is dropped.
void ZP_FinitLog(void) {
  LogState& s = state();
  s.sink = nullptr;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
    s.path.clear();
  }
}

int32_t ZP_Log(int32_t level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = vlog(level, format, ap);
  va_end(ap);
  return r;
}

int32_t ZP_SetLogLevel(int32_t level) {
  state().level = level;
  return ZP_OK;
}

// Logs 16 bytes a line, so 20 bytes give a line of 16 and a line of 4. Length 0 logs nothing and
// succeeds; the first line that fails ends the dump.
int32_t ZP_DumpBuffer(int32_t level, const void* data, uint32_t length) {
  if (!data) return ZP_Log(level, "%s", "<null pointer>");
  const auto* p = static_cast<const unsigned char*>(data);
  int32_t r = ZP_OK;
  for (uint32_t at = 0; at < length; at += 16) {
    char line[16 * 3 + 1] = {};
    wire::write_hex(std::span<const uint8_t>(p + at, std::min<uint32_t>(16, length - at)), line, wire::HexCase::Lower,
                    ' ');
    r = ZP_Log(level, "%s", line);
    if (r != ZP_OK) return r;
  }
  return r;
}

int32_t ZP_DebugLog(int32_t, const char*, ...) { return ZP_OK; }

int32_t ZP_DebugDumpBuffer(int32_t, const void*, uint32_t) { return ZP_OK; }

// Level 1 holds unless the registry gives a number from 0 to 3; when the log cannot be opened the
// level becomes -1.
int32_t ZP_Conf_InitLog(ZPLogSink sink) {
  g_conf_sink = sink;
  int32_t r = ZP_InitLog(sink, nullptr);
  int32_t level = -1;
  if (r == ZP_OK) {
    level = 1;
    registry::Store store(registry::defaultPath());
    std::string error;
    if (store.load(&error)) {
      const registry::Value* v = store.find(regKeyAgentParams(), "ZP_LOG_LEVEL");
      // The value is read as text into ten bytes, whatever its type: nine characters at most.
      if (v && v->data.size() <= 9) {
        std::string text = v->data;
        text = text.substr(0, text.find('\0'));
        long n = 0;
        std::size_t i = 0;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        // Reading stops at the first character that is no digit: "2x" gives 2, an empty value
        // gives 0, and "-1" or "7" falls outside the range and leaves level 1. Nine characters
        // cannot overflow the long.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
        if (neg) n = -n;
        if (n >= 0 && n <= 3) level = static_cast<int32_t>(n);
      }
    }
  }
  return ZP_SetLogLevel(level);
}

}  // extern "C"
