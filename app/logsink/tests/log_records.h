#pragma once
// The records of a log file as the event log's own line reader reads them back: LogCharStream cuts the file into
// records (a line feed after a backslash continues one), LogCharStream::parseLine splits each into the columns of
// the line format.
#include <basecore/logstream.h>

#include <cstdint>
#include <string>
#include <vector>

namespace logsink_test {

struct log_record_t {
  std::string raw;                                // the record's bytes, its final line feed included
  int64_t end = 0;                                // the offset after it
  std::string time, context, empty, level, text;  // text: the tag, a TAB and the message, continuations as LFs
};

// Every complete record of the file, in order. `rest`: bytes after the last complete record.
inline std::vector<log_record_t> read_log_records(const std::string& path, int64_t* rest = nullptr) {
  std::vector<log_record_t> records;
  LogCharStream stream;
  if (!stream.open(path.c_str(), 65536, UTF8File::READ)) return records;
  std::vector<char> buffer(1 << 20);
  int64_t start = 0;
  for (;;) {
    int count = 0;
    int64_t end = 0;
    if (!stream.readLineStream(buffer.data(), static_cast<int>(buffer.size()), count, end)) {
      if (rest) *rest = stream.getLastKnownStreamSize() - start;
      break;
    }
    log_record_t r;
    r.raw.assign(buffer.data(), static_cast<size_t>(count));
    r.end = end;
    char* fields[5] = {};
    LogCharStream::parseLine(5, nullptr, fields, buffer.data());
    r.time = fields[0];
    r.context = fields[1];
    r.empty = fields[2];
    r.level = fields[3];
    r.text = fields[4];
    records.push_back(std::move(r));
    start = end;
  }
  return records;
}

// The physical lines of a record after its first: each must start with a TAB, so a reader that takes lines one by
// one never sees a record start there.
inline std::vector<std::string> continuation_lines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t at = raw.find('\n');
  while (at != std::string::npos && at + 1 < raw.size()) {
    const size_t next = raw.find('\n', at + 1);
    lines.push_back(raw.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return lines;
}

}  // namespace logsink_test
