#pragma once
// The log file "bin_log.txt": one line per message, an index of line ends for the bridge listener, rotation into
// numbered backups that keeps the newest one holding security records. Written only from the daemon's service
// thread; the file lock guards the index, the published count and the reader, which the bridge listener uses from
// its own threads.
#include <basecore/utf8file.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace elog {

// The record told once the file takes lines again after some could not be written (a full disk, a failed
// re-creation): how many were lost.
inline constexpr uint16_t kLostLinesMessage = 779;

// The names of the levels the event log applied, for message 25.
struct level_names_t {
  const char* application;
  const char* application_verbose;  // "on" or "off"
  const char* kernel;
  const char* kernel_verbose;
};

class log_file_t {
public:
  log_file_t() = default;
  log_file_t(const log_file_t&) = delete;
  log_file_t& operator=(const log_file_t&) = delete;
  ~log_file_t() { close(); }

  // Opens (creating when missing, owner-only) for appending and indexes the lines already there.
  bool open(uint32_t depth, uint32_t max_size, const std::string& path);
  // New depth and maximum size; a new path rotates the old file with the new path as the place of the new file.
  bool reconfigure(uint32_t depth, uint32_t max_size, const std::string& path);
  void close();
  bool is_open() const { return open_.load(); }

  // One line "%s.%06u\t%s\t\t%s\t%s\n"; rotates when the maximum size is reached. `by_client`: caused by a
  // client whose records are limited (see is_security_record).
  void write_message(uint32_t flags, uint64_t time_us, const char* context, const char* text, size_t length,
                     bool by_client = false);
  // Flushes the writer and publishes the line count to readers.
  void flush();
  // The backup request: rotates when the file holds anything. True when a backup was made.
  bool rotate_if_not_empty();

  // The source of the level names of message 25 (set by the event log's settings application).
  void set_level_names(level_names_t (*source)()) { level_names_ = source; }

  // For the bridge listener, with lock() held.
  std::mutex& lock() { return lock_; }
  uint32_t published_count_locked() const { return published_; }
  enum fetch_t { FETCH_OK, FETCH_BEYOND, FETCH_FAILED };
  fetch_t fetch_line_locked(uint32_t number, std::string& line);

  uint64_t size_written() const { return size_; }
  // Lines that could not be written and are not yet told of in the file.
  uint64_t lines_lost() const { return lost_; }
  // Whether the current file holds a security record; the newest backup that holds one (false: none known).
  bool holds_security_records() const { return holds_security_; }
  bool kept_backup(uint32_t& number) const {
    number = kept_number_;
    return has_kept_;
  }
  // The file beside the log that remembers both over a restart: "<path up to its last '.'>.keep".
  std::string keep_state_path() const;
  const std::string& path() const { return path_; }
  // Rotation that could neither rename nor copy the file is retried no sooner than this after the failure.
  static constexpr std::chrono::seconds kRotationRetry{1};

private:
  struct path_parts_t {
    size_t stem_length;  // up to the last '.'
    size_t name_offset;  // after the last '/'
  };
  static bool check_path(const std::string& path, path_parts_t& parts);
  bool open_writer(const std::string& path, bool truncate);
  void index_existing_locked();
  bool rotate(const std::string& new_path);
  bool write_line(int64_t seconds, uint32_t micros, const char* context, uint32_t flags, const char* text,
                  size_t length);
  bool write_lost_notice();
  void load_keep_state();
  void save_keep_state(bool current, bool has_kept, uint32_t kept);
  void write_direct(uint32_t id, const char* first = nullptr, const char* second = nullptr, const char* third = nullptr,
                    const char* fourth = nullptr);

  std::atomic<bool> open_{false};  // read by the bridge listener's threads too
  std::string path_;
  path_parts_t parts_{};
  FILE* writer_ = nullptr;
  uint64_t size_ = 0;
  uint32_t max_size_ = 0;
  uint16_t depth_ = 0;
  std::chrono::steady_clock::time_point retry_after_{};
  level_names_t (*level_names_)() = nullptr;
  std::string line_;   // the line being written
  uint64_t lost_ = 0;  // lines not written since the last notice
  // Security records (security_records.h): in the current file, and the newest backup holding them, which
  // rotation keeps even beyond the depth.
  bool holds_security_ = false;
  bool has_kept_ = false;
  uint32_t kept_number_ = 0;

  std::mutex lock_;
  std::vector<uint64_t> index_;  // offset just after each line
  uint32_t published_ = 0;
  UTF8File reader_{false};
  uint64_t reader_position_ = 0;
};

// The event log's one log file.
log_file_t& log_file();

}  // namespace elog
