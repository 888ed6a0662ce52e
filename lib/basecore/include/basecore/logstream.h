// LogCharStream: reads text files that another process keeps appending to, line by line through a
// window buffer. A newline right after a backslash does not end a line. Sizes and offsets are
// 64-bit. Nothing throws: failures give false (or -1).
#pragma once

#include <basecore/export.h>
#include <basecore/utf8file.h>

#include <cstdint>
#include <string>

class LogCharStream : public UTF8File {
public:
  LogCharStream() noexcept = default;
  LogCharStream(const LogCharStream&) = delete;
  LogCharStream& operator=(const LogCharStream&) = delete;
  BASECORE_API ~LogCharStream();

  // bufferSize 0: no window (only readFirstLine and the size operations work).
  BASECORE_API bool open(const char* path, int bufferSize, UTF8File::Mode mode);
  BASECORE_API void close();

  BASECORE_API int64_t getStreamSize();
  int64_t getLastKnownStreamSize() const noexcept { return m_knownSize; }
  BASECORE_API bool setStreamPosition(int64_t offset);

  // The next line with its CR, LF and continuation bytes, cut to n - 1 bytes and terminated.
  // false at the last known size before the line's LF (count bytes were consumed and stored,
  // unterminated): go back to the line's start and try again once the file has grown.
  BASECORE_API bool readLineStream(char* buffer, int n, int& count, int64_t& endOffset);
  BASECORE_API bool scanLineStream(int64_t& endOffset);
  BASECORE_API void readFirstLine(std::string& line);

  // Splits the line in place into n fields: TAB ends a field (except the last), LF or NUL ends
  // the line, a backslash before an LF becomes that LF, CR bytes are dropped. fields receives
  // the fields whose keep entry is true (all of them when keep is null).
  BASECORE_API static bool parseLine(int n, const bool* keep, char** fields, char* line);

protected:
  bool isStreamReady() const noexcept { return m_buffer != nullptr; }
  int64_t getStreamPosition() const noexcept { return m_windowOffset + (m_cursor - m_buffer); }
  bool getChar(char& c) {
    if (m_cursor == m_windowEnd && !readNextPiece()) return false;
    c = *m_cursor++;
    return true;
  }
  bool readNextPiece();

private:
  void dropWindow() noexcept;

  int64_t m_windowOffset = 0;
  int m_bufferSize = 0;
  char* m_buffer = nullptr;
  char* m_cursor = nullptr;
  char* m_windowEnd = nullptr;
  int64_t m_knownSize = 0;
};
