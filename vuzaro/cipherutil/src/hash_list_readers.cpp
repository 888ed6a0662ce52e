#include "checker_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace HashFileChecker {

namespace {

class LineReader {
public:
  LineReader(const char* fileName, const char* openMessage, const char* formatMessage, size_t maxChars)
      : m_name(fileName), m_formatMessage(formatMessage), m_maxChars(maxChars) {
    // A list that is a FIFO, a device or a folder cannot be opened: it would hold the check without a limit, or
    // fail later as a read error.
    const int fd = OpenShared(fileName);
    if (fd < 0) {
      throw FileIOException(fileName, openMessage, uint32_t(errno));
    }
    m_file = ::fdopen(fd, "rb");
    if (m_file == nullptr) {
      const int err = errno;
      ::close(fd);
      throw FileIOException(fileName, openMessage, uint32_t(err));
    }
  }
  ~LineReader() { std::fclose(m_file); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Next line without its LF or CRLF; false at the end of the file. A line longer than
  // maxChars, or one holding a NUL, fails the whole list: silently ending there would leave
  // files unchecked, and a NUL would cut the name. No more than maxChars and a CR are kept,
  // so a huge line is refused without being read whole; a read that stops short of a line
  // end for any reason but a clean end of file is an error, never the end of the list.
  bool next(std::string& line) {
    line.clear();
    line.reserve(m_maxChars + 1);
    errno = 0;
    int c;
    while ((c = std::getc(m_file)) != EOF && c != '\n') {
      if (line.size() > m_maxChars) {
        throw FileIOException(m_name, m_formatMessage, 0);
      }
      line.push_back(char(c));
    }
    if (c == EOF) {
      if (std::ferror(m_file) || !std::feof(m_file)) {
        throw FileIOException(m_name, "File read error", uint32_t(errno != 0 ? errno : EIO));
      }
      if (line.empty()) {
        return false;
      }
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.size() > m_maxChars || line.find('\0') != std::string::npos) {
      throw FileIOException(m_name, m_formatMessage, 0);
    }
    return true;
  }

private:
  const char* m_name;
  const char* m_formatMessage;
  size_t m_maxChars;
  FILE* m_file;
};

}  // namespace

void ReadHashList(const char* fileName, std::vector<FileHashPair>& list) {
  LineReader reader(fileName, "Can`t open HashList file for reading.", "HashList format error", kMaxHashListLine);
  std::string line;
  while (reader.next(line)) {
    if (line.empty() || line[0] == '[') {
      continue;  // empty lines and section headers
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      throw FileIOException(fileName, "HashList format error", 0);
    }
    list.push_back(FileHashPair{line.substr(0, eq), line.substr(eq + 1), std::string()});
  }
}

void ReadFileList(const char* fileName, std::vector<std::string>& list) {
  LineReader reader(fileName, "Can`t open File List file for reading.", "File List format error", kMaxFileListLine);
  std::string line;
  while (reader.next(line)) {
    if (!line.empty()) {
      list.push_back(line);
    }
  }
}

}  // namespace HashFileChecker
