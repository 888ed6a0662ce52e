// The log file: lines, line index, rotation into numbered backups.
#include "log_file.h"

#include "backup_names.h"
#include "security_records.h"
#include "text_helpers.h"

#include <basecore/logstream.h>
#include <dirmap/dirmap.h>
#include <logsink/catalogue.h>
#include <logsink/message.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace elog {

namespace {

int64_t now_seconds_and_micros(uint32_t& micros) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  micros = static_cast<uint32_t>(ts.tv_nsec / 1000);
  return ts.tv_sec;
}

// Copies the file byte for byte (the fallback when it cannot be renamed); an existing target is overwritten.
bool copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  ::unlink(to.c_str());  // never write through a link planted under the backup's name
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

log_file_t& log_file() {
  static log_file_t file;
  return file;
}

bool log_file_t::check_path(const std::string& path, path_parts_t& parts) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const size_t dot = path.rfind('.');
  parts.stem_length = dot == std::string::npos ? path.size() : dot;
  const size_t slash = path.rfind('/');
  parts.name_offset = slash == std::string::npos ? 0 : slash + 1;
  return parts.stem_length >= 1 && parts.stem_length <= 4085 && parts.name_offset < parts.stem_length;
}

bool log_file_t::open_writer(const std::string& path, bool truncate) {
  agent_fs_chmod_rw_usr(path.c_str());
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  writer_ = fdopen(fd, "a");
  if (!writer_) {
    ::close(fd);
    return false;
  }
  return true;
}

void log_file_t::index_existing_locked() {
  index_.clear();
  published_ = 0;
  reader_.close();
  reader_position_ = 0;
  LogCharStream stream;
  if (!stream.open(path_.c_str(), 4096, UTF8File::READ)) return;
  int64_t end = 0;
  while (stream.scanLineStream(end)) index_.push_back(static_cast<uint64_t>(end));
  published_ = static_cast<uint32_t>(index_.size());
  reader_.stealFrom(stream);
  reader_.seek(0, SEEK_SET);
}

bool log_file_t::open(uint32_t depth, uint32_t max_size, const std::string& path) {
  close();
  path_parts_t parts;
  if (!check_path(path, parts)) return false;
  if (!open_writer(path, false)) return false;
  path_ = path;
  parts_ = parts;
  {
    std::lock_guard<std::mutex> g(lock_);
    index_existing_locked();
  }
  struct stat st;
  size_ = fstat(fileno(writer_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  depth_ = static_cast<uint16_t>(depth > 1000 ? 1000 : depth);
  max_size_ = max_size;
  retry_after_ = {};
  load_keep_state();
  open_ = true;
  return true;
}

bool log_file_t::reconfigure(uint32_t depth, uint32_t max_size, const std::string& path) {
  if (path != path_) {
    path_parts_t parts;
    if (!check_path(path, parts)) return false;
    if (open_) rotate(path);
    path_ = path;
    parts_ = parts;
    load_keep_state();  // the backups of the new path are its own
  }
  depth_ = static_cast<uint16_t>(depth > 1000 ? 1000 : depth);
  max_size_ = max_size;
  return true;
}

void log_file_t::close() {
  {
    std::lock_guard<std::mutex> g(lock_);
    reader_.close();
    index_.clear();
    published_ = 0;
    reader_position_ = 0;
  }
  if (writer_) {
    fclose(writer_);
    writer_ = nullptr;
  }
  open_ = false;
  path_.clear();
}

namespace {

// Appends the message text so that the line scanner reads it back as exactly one record. An LF after a backslash
// continues the record and is followed by a TAB, so no physical line but a record's first starts without one; a
// bare LF, a CR (the scanner looks through it for the backslash) and a NUL (it ends a parsed line) are shown as
// text, though escaping leaves none of them in a message; a final backslash is shown as "\x5C", since the record's
// own LF after it would join the next record to this one.
void append_record_text(std::string& line, const char* text, size_t length) {
  const size_t start = line.size();
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (line.size() > start && line.back() == '\\') {
        line += '\n';
        if (i + 1 == length || text[i + 1] != '\t') line += '\t';
      } else {
        line += "\\n";
      }
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\0') {
      line += "\\x00";
    } else {
      line += c;
    }
  }
  if (line.size() > start && line.back() == '\\') {
    line.pop_back();
    line += "\\x5C";
  }
}

}  // namespace

bool log_file_t::write_line(int64_t seconds, uint32_t micros, const char* context, uint32_t flags, const char* text,
                            size_t length) {
  time_text_t when;
  time_format_local(seconds, when);
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%s.%06u\t", when.text, micros);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof prefix) return false;
  line_.assign(prefix, static_cast<size_t>(n));
  line_ += context;
  line_ += "\t\t";
  line_ += severity_name(flags);
  line_ += '\t';
  append_record_text(line_, text, length);
  line_ += '\n';
  // Straight to the file, line by line: a full disk fails this very line, which is then counted as lost, instead
  // of a buffer of lines already indexed failing later.
  const int fd = fileno(writer_);
  for (size_t done = 0; done < line_.size();) {
    const ssize_t put = ::write(fd, line_.data() + done, line_.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // Whatever part went out is taken back, so that the file keeps whole lines only.
    if (done) (void)::ftruncate(fd, static_cast<off_t>(size_));  // a failure leaves a cut line, nothing worse
    return false;
  }
  size_ += line_.size();
  if (line_.capacity() > 65536) std::string().swap(line_);  // a rare long message does not stay in memory
  std::lock_guard<std::mutex> g(lock_);
  index_.push_back(size_);
  return true;
}

std::string log_file_t::keep_state_path() const { return path_.substr(0, parts_.stem_length) + ".keep"; }

// "current <0|1>\nbackup <number|none>\n". Without a readable state the file is taken to hold security records
// when it holds anything, and no backup is known to: a restart keeps at most one backup too many.
void log_file_t::load_keep_state() {
  holds_security_ = size_ > 0;
  has_kept_ = false;
  kept_number_ = 0;
  const int fd = ::open(keep_state_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return;
  buffer[n] = 0;
  unsigned current = 0;
  char backup[16] = {};
  char end = 0;
  if (std::sscanf(buffer, "current %1u\nbackup %15[0-9a-z]%c", &current, backup, &end) != 3 || end != '\n' ||
      current > 1)
    return;
  holds_security_ = current == 1;
  if (std::strcmp(backup, "none") == 0) return;
  uint32_t number = 0;
  if (!parse_backup_name("x_" + std::string(backup) + ".bak", "x", number)) return;
  has_kept_ = true;
  kept_number_ = number;
}

// Written whole under another name, then renamed: a crash leaves the old state or the new one.
void log_file_t::save_keep_state(bool current, bool has_kept, uint32_t kept) {
  char text[64];
  if (has_kept)
    std::snprintf(text, sizeof text, "current %u\nbackup %010u\n", current ? 1u : 0u, kept);
  else
    std::snprintf(text, sizeof text, "current %u\nbackup none\n", current ? 1u : 0u);
  const std::string target = keep_state_path();
  const std::string temporary = target + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const size_t length = std::strlen(text);
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

void log_file_t::write_message(uint32_t flags, uint64_t time_us, const char* context, const char* text, size_t length,
                               bool by_client) {
  if (!open_) return;
  if (!writer_) {
    // The file could not be re-created after a rotation: try again now.
    if (!open_writer(path_, true)) {
      ++lost_;
      return;
    }
    std::lock_guard<std::mutex> g(lock_);
    index_.clear();
    published_ = 0;
    reader_.open(path_, UTF8File::READ);
    reader_position_ = 0;
    size_ = 0;
  }
  // Lines lost while the file could not be written are told of before the first line that can be.
  if (lost_ && write_lost_notice()) lost_ = 0;
  const bool written = !lost_ && write_line(static_cast<int64_t>(time_us / 1000000u),
                                            static_cast<uint32_t>(time_us % 1000000u), context, flags, text, length);
  if (!written) ++lost_;
  if (written && !holds_security_ && is_security_record(flags_id(flags), by_client)) {
    holds_security_ = true;
    save_keep_state(true, has_kept_, kept_number_);
  }
  if (size_ >= max_size_ && std::chrono::steady_clock::now() >= retry_after_) rotate(path_);
}

void log_file_t::flush() {
  if (!open_ || !writer_) return;
  fflush(writer_);
  std::lock_guard<std::mutex> g(lock_);
  published_ = static_cast<uint32_t>(index_.size());
}

bool log_file_t::write_lost_notice() {
  const catalogue_entry_t* entry = catalogue_lookup(kLostLinesMessage);
  std::string text;
  if (entry) {
    const unsigned count = lost_ > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(lost_);
    char line[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the catalogue's text of this id takes one %u
    const int n = std::snprintf(line, sizeof line, entry->text, count);
#pragma GCC diagnostic pop
    if (n > 0) text.assign(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  }
  const uint32_t flags = entry ? entry->flags : 0;
  catalogue_release();
  if (text.empty()) return true;  // no catalogue: nothing to tell with
  uint32_t micros;
  const int64_t seconds = now_seconds_and_micros(micros);
  return write_line(seconds, micros, "", flags, text.data(), text.size());
}

bool log_file_t::rotate_if_not_empty() {
  if (!open_) return false;
  if (writer_) fflush(writer_);
  if (size_ == 0) return false;
  return rotate(path_);
}

void log_file_t::write_direct(uint32_t id, const char* first, const char* second, const char* third,
                              const char* fourth) {
  if (!writer_) return;
  const catalogue_entry_t* entry = catalogue_lookup_unlocked(id);
  if (!entry) return;
  std::string text;
  const char* line = entry->text;
  size_t length = std::strlen(line);
  if (first) {
    // These texts take only %s (and %%): each is filled in place, as printf would, with a line limit of 1023.
    const char* const args[] = {first, second, third, fourth};
    size_t next = 0;
    for (const char* p = entry->text; *p; ++p) {
      if (p[0] == '%' && p[1] == '%') {
        text += *++p;
      } else if (p[0] == '%' && p[1] == 's' && next < 4) {
        const char* arg = args[next++];
        text += arg ? arg : "(null)";
        ++p;
      } else {
        text += *p;
      }
    }
    if (text.empty() || text.size() >= 1024) return;
    line = text.c_str();
    length = text.size();
  }
  uint32_t micros;
  const int64_t seconds = now_seconds_and_micros(micros);
  write_line(seconds, micros, "", entry->flags, line, length);
}

bool log_file_t::rotate(const std::string& new_path) {
  const int32_t level = global_log_level();
  if (depth_ != 0 && level > 1) write_direct(32);
  if (writer_) {
    fclose(writer_);
    writer_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    reader_.close();
    index_.clear();
    published_ = 0;
    reader_position_ = 0;
  }

  const std::string folder = path_.substr(0, parts_.name_offset);
  const std::string stem = path_.substr(parts_.name_offset, parts_.stem_length - parts_.name_offset);
  const std::string stem_path = path_.substr(0, parts_.stem_length);
  backup_plan_t plan = plan_backups(list_backups(folder, stem), depth_);
  if (depth_ != 0 && has_kept_) {
    // The newest backup with security records stays, even beyond the depth: a flood of records must not take
    // the evidence of what administrators did with it.
    std::erase_if(plan.remove, [&](const std::string& name) {
      uint32_t number;
      return parse_backup_name(name, stem, number) && number == kept_number_;
    });
  }
  const bool keep_new = depth_ != 0 && holds_security_;
  // Noted before anything moves: a crash in between leaves the file and its backup both kept.
  if (keep_new) save_keep_state(true, true, plan.next);
  for (const std::string& name : plan.remove) ::unlink((folder + name).c_str());

  std::string backup;
  if (depth_ != 0) {
    backup = backup_path(stem_path, plan.next);
    if (::rename(path_.c_str(), backup.c_str()) != 0 && !copy_file(path_, backup)) {
      // Neither renamed nor copied: keep appending to the same file rather than lose it, and retry later.
      retry_after_ = std::chrono::steady_clock::now() + kRotationRetry;
      if (open_writer(path_, false)) {
        std::lock_guard<std::mutex> g(lock_);
        index_existing_locked();
        struct stat st;
        size_ = fstat(fileno(writer_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : size_;
      }
      return false;
    }
  } else {
    ::unlink(path_.c_str());
  }
  if (depth_ == 0) {
    has_kept_ = false;  // no backups at all
  } else if (keep_new) {
    has_kept_ = true;
    kept_number_ = plan.next;
  }
  holds_security_ = false;
  save_keep_state(false, has_kept_, kept_number_);

  size_ = 0;
  retry_after_ = {};
  const bool created = open_writer(new_path, true);
  {
    std::lock_guard<std::mutex> g(lock_);
    index_.clear();
    published_ = 0;
    reader_position_ = 0;
    if (created) reader_.open(new_path, UTF8File::READ);
  }
  if (!created) return true;  // the backup exists; the next line retries the new file
  if (depth_ != 0 && level > 0) write_direct(33, backup.c_str(), productSpecs());
  if (level > 0 && level_names_) {
    const level_names_t names = level_names_();
    write_direct(25, names.application, names.application_verbose, names.kernel, names.kernel_verbose);
  }
  flush();  // a backup request is not followed by a queue flush: put the new file's first lines on disk now
  return true;
}

log_file_t::fetch_t log_file_t::fetch_line_locked(uint32_t number, std::string& line) {
  line.clear();
  if (number >= published_) return FETCH_BEYOND;
  if (!reader_.isOpened()) return FETCH_FAILED;
  const uint64_t start = number == 0 ? 0 : index_[number - 1];
  const uint64_t end = index_[number];
  if (end < start || end - start > static_cast<uint64_t>(INT32_MAX)) return FETCH_FAILED;
  if (start != reader_position_ && !reader_.seek(static_cast<int64_t>(start), SEEK_SET)) return FETCH_FAILED;
  line.resize(static_cast<size_t>(end - start));
  if (!reader_.read(line.data(), static_cast<int>(line.size()))) {
    line.clear();
    reader_position_ = UINT64_MAX;  // unknown: the next read seeks
    return FETCH_FAILED;
  }
  reader_position_ = end;
  return FETCH_OK;
}

}  // namespace elog
