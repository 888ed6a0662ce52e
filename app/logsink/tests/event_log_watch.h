#pragma once
// What a test process writes to its event log, read back as the product writes it: while a watch lives the event
// log runs (file output, every level) on the test daemon's service thread, and the watch reads the log file's
// records through the log's own reader. The file holds no message ids: a record's id is that of the catalogue text
// (its conversions standing for any text) and severity it fits.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace logsink_test {

class EventLogWatch {
public:
  // The first watch of the process starts the event log on a new log file; watches may nest.
  EventLogWatch();
  // The last one stops it.
  ~EventLogWatch();
  EventLogWatch(const EventLogWatch&) = delete;
  EventLogWatch& operator=(const EventLogWatch&) = delete;

  // The records written since the watch began or was cleared, once everything queued is written, in order: the id
  // whose catalogue text the record fits most closely (the most literal text) and the record's text as the file
  // holds it (the tag, a TAB and the message; a continuation line follows a backslash and a line feed and starts
  // with a TAB). The event log's reports about itself (its levels, losses and backups) are left out.
  std::vector<std::pair<uint16_t, std::string>> messages();
  std::vector<uint16_t> ids();
  // The texts of those records that fit the catalogue text of the id.
  std::vector<std::string> texts(uint16_t id);
  // The first of them, "" when there is none.
  std::string text(uint16_t id);
  bool has(uint16_t id);
  // Forgets what was written so far.
  void clear();

private:
  struct Record {
    uint16_t id;
    std::string level, text;
  };
  std::vector<Record> records();

  int64_t from_ = 0;  // the file offset where the records still seen begin
};

}  // namespace logsink_test
