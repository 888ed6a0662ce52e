#include "checker_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace HashFileChecker {

namespace {

class LineReader {
public:
  LineReader(const char* fileName, const char* openMessage, const char* formatMessage)
      : m_name(fileName), m_formatMessage(formatMessage) {
    m_file = std::fopen(fileName, "rbe");
    if (m_file == nullptr) {
      throw FileIOException(fileName, openMessage, uint32_t(errno));
    }
  }
  ~LineReader() {
    std::free(m_line);
    std::fclose(m_file);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Next line without its LF or CRLF; false at the end of the file. A line longer than
  // maxChars, or one holding a NUL, fails the whole list: silently ending there would leave
  // files unchecked, and a NUL would cut the name.
  bool next(std::string& line, size_t maxChars) {
    errno = 0;
    const ssize_t n = ::getline(&m_line, &m_capacity, m_file);
    if (n < 0) {
      if (std::ferror(m_file)) {
        throw FileIOException(m_name, "File read error", uint32_t(errno));
      }
      return false;
    }
    size_t len = size_t(n);
    if (len > 0 && m_line[len - 1] == '\n') {
      --len;
    }
    if (len > 0 && m_line[len - 1] == '\r') {
      --len;
    }
    if (len > maxChars || std::memchr(m_line, '\0', len) != nullptr) {
      throw FileIOException(m_name, m_formatMessage, 0);
    }
    line.assign(m_line, len);
    return true;
  }

private:
  const char* m_name;
  const char* m_formatMessage;
  FILE* m_file;
  char* m_line = nullptr;
  size_t m_capacity = 0;
};

}  // namespace

void ReadHashList(const char* fileName, std::vector<FileHashPair>& list) {
  LineReader reader(fileName, "Can`t open HashList file for reading.", "HashList format error");
  std::string line;
  while (reader.next(line, kMaxHashListLine)) {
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
  LineReader reader(fileName, "Can`t open File List file for reading.", "File List format error");
  std::string line;
  while (reader.next(line, kMaxFileListLine)) {
    if (!line.empty()) {
      list.push_back(line);
    }
  }
}

}  // namespace HashFileChecker
