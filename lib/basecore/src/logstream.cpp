// LogCharStream: the window buffer, line reading and indexing, and the field splitter.
#include <basecore/logstream.h>

#include <new>

LogCharStream::~LogCharStream() { close(); }

void LogCharStream::dropWindow() noexcept {
  delete[] m_buffer;
  m_buffer = m_cursor = m_windowEnd = nullptr;
  m_windowOffset = 0;
  m_bufferSize = 0;
}

void LogCharStream::close() {
  dropWindow();
  setReport(false);
  UTF8File::close();
}

bool LogCharStream::open(const char* path, int bufferSize, UTF8File::Mode mode) {
  close();
  m_knownSize = 0;
  if (!path || !*path || bufferSize < 0) return false;
  if (!UTF8File::open(path, mode)) return false;
  const int64_t n = size();
  if (n < 0 || !seek(0, 0)) {
    UTF8File::close();
    return false;
  }
  m_knownSize = n;
  if (bufferSize == 0) return true;
  m_buffer = new (std::nothrow) char[size_t(bufferSize)];
  if (!m_buffer) {
    UTF8File::close();
    return false;
  }
  m_bufferSize = bufferSize;
  m_cursor = m_windowEnd = m_buffer;
  return true;
}

int64_t LogCharStream::getStreamSize() {
  if (!isOpened()) return 0;
  const int64_t n = size();
  if (n < 0) return -1;
  m_knownSize = n;
  return n;
}

bool LogCharStream::readNextPiece() {
  if (!m_buffer) return false;
  const int64_t position = getStreamPosition();
  if (position >= m_knownSize) return false;
  const int64_t aligned = position - position % m_bufferSize;
  if (!seek(aligned, 0)) return false;
  const int64_t left = m_knownSize - aligned;
  const int n = left < m_bufferSize ? int(left) : m_bufferSize;
  if (!read(m_buffer, n)) return false;
  m_windowOffset = aligned;
  m_cursor = m_buffer + (position - aligned);
  m_windowEnd = m_buffer + n;
  return true;
}

bool LogCharStream::setStreamPosition(int64_t offset) {
  if (!isOpened() || offset < 0) return false;
  const int64_t inWindow = offset - m_windowOffset;
  if (m_buffer && inWindow >= 0 && inWindow < m_windowEnd - m_buffer) {
    m_cursor = m_buffer + inWindow;
    return true;
  }
  if (!seek(offset, 0)) return false;
  m_cursor = m_windowEnd = m_buffer;
  m_windowOffset = offset;
  return true;
}

bool LogCharStream::readLineStream(char* buffer, int n, int& count, int64_t& endOffset) {
  count = 0;
  if (!isOpened() || !m_buffer || !buffer || n < 1) return false;
  const int room = n - 1;
  char prev = 0;
  char c;
  while (getChar(c)) {
    if (count < room) buffer[count++] = c;
    if (c == '\r') continue;
    if (c == '\n' && prev != '\\') {
      endOffset = getStreamPosition();
      buffer[count] = 0;
      return true;
    }
    prev = c;
  }
  return false;
}

bool LogCharStream::scanLineStream(int64_t& endOffset) {
  if (!isOpened() || !m_buffer) return false;
  char prev = 0;
  char c;
  while (getChar(c)) {
    if (c == '\r') continue;
    if (c == '\n' && prev != '\\') {
      endOffset = getStreamPosition();
      return true;
    }
    prev = c;
  }
  return false;
}

void LogCharStream::readFirstLine(std::string& line) {
  line.clear();
  if (!isOpened() || !seek(0, 0)) return;
  char buffer[1024];
  const int n = m_knownSize < 1023 ? int(m_knownSize) : 1023;
  if (!read(buffer, n)) return;
  int length = 0;
  while (length < n && buffer[length] != '\r' && buffer[length] != '\n') ++length;
  line.assign(buffer, size_t(length));
}

bool LogCharStream::parseLine(int n, const bool* keep, char** fields, char* line) {
  // The fields of a missing line point here; one per thread, since lines are split on several threads at once.
  thread_local char emptyField[1];
  emptyField[0] = 0;
  char* r = line ? line : emptyField;
  char* empty = r;  // a terminator inside the line, for the fields after its end
  bool ended = !line;
  int slot = 0;
  for (int i = 0; i < n; ++i) {
    char* start = empty;
    if (!ended) {
      start = r;
      char* w = r;
      char prev = 0;
      for (;;) {
        const char c = *r;
        if (c == 0) {
          ended = true;
          break;
        }
        ++r;
        if (c == '\r') continue;
        if (c == '\n') {
          if (prev == '\\') {
            w[-1] = '\n';  // the escaped newline stays, its backslash goes
            prev = '\n';
            continue;
          }
          ended = true;
          break;
        }
        if (c == '\t' && i < n - 1) break;
        *w++ = c;
        prev = c;
      }
      *w = 0;
      empty = w;
    }
    if (!keep || keep[i]) fields[slot++] = start;
  }
  return true;
}
