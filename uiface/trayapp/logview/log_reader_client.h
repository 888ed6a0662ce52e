// LogReaderClient: the log viewer's reader of the daemon's current event log over the command bridge (event-log
// module): its line count, any line by number, and clearing. One client per viewer window, with a command session
// of its own that opens on the first request and reopens after a failed one. Used from the GUI thread and from the
// viewer's loading thread; every request holds the client's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class BridgeSession;

class LogReaderClient {
public:
  LogReaderClient() = default;
  ~LogReaderClient();
  LogReaderClient(const LogReaderClient&) = delete;
  LogReaderClient& operator=(const LogReaderClient&) = delete;

  // Lines in the daemon's current log, or -1 when the daemon cannot be asked.
  int32_t lineCount();
  // The bytes of line number (line break included); empty at or past the count. False when the request failed.
  bool readLine(uint32_t number, std::string& line);
  // Backs up and clears the daemon's log; true when the daemon did it.
  bool clearLog();
  void closeSession();

private:
  bool send(uint32_t command, const void* payload, uint32_t length, std::string* reply);

  std::recursive_mutex mutex_;
  BridgeSession* session_ = nullptr;
};
