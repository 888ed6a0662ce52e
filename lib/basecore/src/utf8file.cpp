// UTF8File: opening, state, typed reads and writes, line reading, positions and the reporting step.
// Paths go to the kernel as UTF-8 bytes, unchanged; a path the kernel cannot take fails with its
// errno (ENAMETOOLONG past PATH_MAX) instead of being cut.
#include <basecore/utf8file.h>

#include <basecore/bag.h>
#include <basecore/charr.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte streams without newline translation whose descriptor is not inherited ("e": O_CLOEXEC).
const char* const kModes[] = {"rbe", "wbe", "rb+e"};

}  // namespace

UTF8File::UTF8File(const char* path, bool report) : m_path(path), m_report(report) {}
UTF8File::UTF8File(const std::string& path, bool report) : m_path(path), m_report(report) {}

UTF8File::~UTF8File() { clear(); }

void UTF8File::clear() noexcept {
  m_report = false;
  close();
}

// ---- reporting ----

void UTF8File::erro(LocDictionaryId dictionary, int id, const char* path, int err) const {
  if (!m_report) return;
  erro(TTT(dictionary, id), path, err);
}

void UTF8File::erro(const TTT& message, const char* path, int err) const {
  if (!m_report) return;
  TTT composed(message);
  const char* shown = path ? path : m_path.asCharPtr();
  if (shown && *shown) {
    composed <= TTP(LOCDICT_BASECORE, LCA__Path_s);
    composed < shown;
  }
  if (err > 0) {
    ChArr text;
    text.winerror(uint32_t(err));
    if (!text.empty()) {
      composed <= TTP(LOCDICT_BASECORE, LCA__System_diagnostic_s);
      composed < text;
    } else {
      composed <= TTP(LOCDICT_BASECORE, LCA__Error_code_d);
      composed < err;
    }
  }
  throw composed;
}

// ---- open and close ----

bool UTF8File::openStream(Mode mode) {
  if (m_path.empty() || unsigned(mode) > UPDATE) {
    if (!m_path.empty()) erro(LOCDICT_BASECORE, LCA__Cannot_open_file, nullptr, EINVAL);
    return false;
  }
  errno = 0;
  m_stream = fopen(m_path.asCharPtr(), kModes[mode]);
  if (!m_stream) {
    erro(LOCDICT_BASECORE, LCA__Cannot_open_file, nullptr, errno);
    return false;
  }
  m_lastOp = 2;
  return true;
}

bool UTF8File::open(const char* path, Mode mode) {
  close();
  if (!path) {
    m_path.del();
    return false;
  }
  m_path = path;
  return openStream(mode);
}

bool UTF8File::open(const std::string& path, Mode mode) {
  // A NUL inside the string would silently name another file.
  if (path.find('\0') != std::string::npos) {
    close();
    m_path = path.c_str();
    erro(LOCDICT_BASECORE, LCA__Cannot_open_file, nullptr, EINVAL);
    return false;
  }
  return open(path.c_str(), mode);
}

bool UTF8File::open(Mode mode) {
  close();
  return openStream(mode);
}

bool UTF8File::close() {
  if (!m_stream) return true;
  FILE* stream = m_stream;
  m_stream = nullptr;  // closed even when fclose fails
  m_lastOp = 2;
  errno = 0;
  if (fclose(stream) != 0) {
    erro(LOCDICT_BASECORE, LCA__Cannot_close_file, nullptr, errno);
    return false;
  }
  return true;
}

int UTF8File::handle() const noexcept { return m_stream ? fileno(m_stream) : -1; }

void UTF8File::stealFrom(UTF8File& other) noexcept {
  if (&other == this) return;
  m_report = false;
  close();
  m_path.stealFrom(other.m_path);
  m_report = other.m_report;
  m_lastOp = other.m_lastOp;
  m_stream = other.m_stream;
  other.m_stream = nullptr;
  other.m_lastOp = 2;
}

// ---- direction changes ----

bool UTF8File::beforeRead() {
  if (!m_stream) return false;
  if (m_lastOp == 1) {
    errno = 0;
    if (fflush(m_stream) != 0) {
      erro(LOCDICT_BASECORE, LCA__Could_not_flush_file, nullptr, errno);
      return false;
    }
    m_lastOp = 2;
  }
  return true;
}

bool UTF8File::beforeWrite() {
  if (!m_stream) return false;
  if (m_lastOp == 0) {
    errno = 0;
    if (fseeko(m_stream, 0, SEEK_CUR) != 0) {
      erro(LOCDICT_BASECORE, LCA__Seek_file_error, nullptr, errno);
      return false;
    }
    m_lastOp = 2;
  }
  return true;
}

void UTF8File::reportShortRead(int err) {
  if (ferror(m_stream) && err > 0)
    erro(LOCDICT_BASECORE, LCA__Read_file_error, nullptr, err);
  else
    erro(LOCDICT_BASECORE, LCA__Unexpected_end_of_file, nullptr, 0);
}

// ---- reading and writing ----

bool UTF8File::read(void* buffer, int n) {
  if (n < 0 || !beforeRead()) return false;
  m_lastOp = 0;
  if (n == 0) return true;
  errno = 0;
  if (fread(buffer, 1, size_t(n), m_stream) != size_t(n)) {
    const int err = errno;
    reportShortRead(err);
    clearerr(m_stream);
    return false;
  }
  return true;
}

bool UTF8File::read(bool& v) {
  char c;
  if (!read(&c, 1)) return false;
  v = c != 0;
  return true;
}

bool UTF8File::write(const void* data, int n) {
  if (n < 0 || !beforeWrite()) return false;
  m_lastOp = 1;
  if (n == 0) return true;
  errno = 0;
  if (fwrite(data, 1, size_t(n), m_stream) != size_t(n)) {
    const int err = errno;
    clearerr(m_stream);
    if (err > 0)
      erro(LOCDICT_BASECORE, LCA__Write_file_error, nullptr, err);
    else
      erro(LOCDICT_BASECORE, LCA__Disk_full, nullptr, 0);
    return false;
  }
  return true;
}

bool UTF8File::write(bool v) {
  const char c = v ? 1 : 0;
  return write(&c, 1);
}

bool UTF8File::write(const char* text) { return write(text ? text : "", text ? int(strlen(text)) : 0); }

bool UTF8File::write(const ChPair& text) { return write(text.begin, text.begin ? text.len() : 0); }

bool UTF8File::writef(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (n > int(sizeof buffer) - 1) n = int(sizeof buffer) - 1;
  return write(buffer, n);
}

bool UTF8File::readLine(char* buffer, int size, bool* eof) {
  if (!beforeRead()) return false;
  m_lastOp = 0;
  const int room = (buffer && size > 0) ? size - 1 : -1;  // -1: nothing may be stored
  int stored = 0;
  for (;;) {
    errno = 0;
    const int c = getc(m_stream);
    if (c == EOF) {
      if (ferror(m_stream)) {
        const int err = errno;
        clearerr(m_stream);
        if (room >= 0) buffer[stored] = 0;
        erro(LOCDICT_BASECORE, LCA__Read_file_error, nullptr, err);
        return false;
      }
      clearerr(m_stream);
      if (eof) *eof = true;
      break;
    }
    if (c == '\r') continue;
    if (c == '\n') break;
    if (stored < room) buffer[stored++] = char(c);
  }
  if (room >= 0) buffer[stored] = 0;
  return true;
}

// ---- positions ----

int64_t UTF8File::pos() {
  if (!m_stream) return -1;
  return int64_t(ftello(m_stream));
}

bool UTF8File::seek(int64_t offset, int origin) {
  if (!m_stream) return false;
  static const int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  errno = 0;
  if (origin < 0 || origin > 2 || fseeko(m_stream, off_t(offset), kOrigins[origin]) != 0) {
    erro(LOCDICT_BASECORE, LCA__Seek_file_error, nullptr, errno ? errno : EINVAL);
    return false;
  }
  m_lastOp = 2;
  return true;
}

int64_t UTF8File::size() {
  if (!m_stream) return -1;
  errno = 0;
  const off_t here = ftello(m_stream);
  if (here < 0 || fseeko(m_stream, 0, SEEK_END) != 0) {
    erro(LOCDICT_BASECORE, LCA__Seek_file_error, nullptr, errno);
    return -1;
  }
  const off_t end = ftello(m_stream);
  if (end < 0 || fseeko(m_stream, here, SEEK_SET) != 0) {
    erro(LOCDICT_BASECORE, LCA__Seek_file_error, nullptr, errno);
    return -1;
  }
  m_lastOp = 2;
  return int64_t(end);
}

int64_t UTF8File::checkSize(int64_t limit) {
  const int64_t n = size();
  if (n < 0) return -1;
  if (n > limit) {
    erro(LOCDICT_BASECORE, LCA__Too_big_file, nullptr, 0);
    return -1;
  }
  return n;
}

bool UTF8File::flush() {
  if (!m_stream) return false;
  errno = 0;
  if (fflush(m_stream) != 0) {
    erro(LOCDICT_BASECORE, LCA__Could_not_flush_file, nullptr, errno);
    return false;
  }
  m_lastOp = 2;
  return true;
}

// ---- blocks and copies ----

bool UTF8File::push(Bag& block) {
  const int n = block.getSize();
  return write(n) && write(block.getData(), n);
}

bool UTF8File::pop(Bag& block) {
  uint32_t length;
  if (!read(&length, sizeof length)) return false;
  if (length == 0) {
    block.clear();
    return true;
  }
  // The length comes from the file: never allocate more than the file can still deliver.
  const int64_t here = pos();
  const int64_t total = size();
  if (length > uint32_t(INT32_MAX) || (here >= 0 && total >= 0 && int64_t(length) > total - here)) {
    erro(LOCDICT_BASECORE, length > uint32_t(INT32_MAX) ? LCA__Too_big_file : LCA__Unexpected_end_of_file, nullptr, 0);
    return false;
  }
  char* data = new (std::nothrow) char[length];
  if (!data) {
    erro(LOCDICT_BASECORE, LCA__Not_enough_memory_to_load_file, nullptr, 0);
    return false;
  }
  ArrayHolder<char> holder(data);
  if (!read(data, int(length))) return false;
  block.stealFrom(holder.release(), int(length), int(length));
  return true;
}

bool UTF8File::copy(UTF8File& target, int64_t n) {
  char buffer[4096];
  while (n > 0) {
    const int chunk = n < int64_t(sizeof buffer) ? int(n) : int(sizeof buffer);
    if (!read(buffer, chunk) || !target.write(buffer, chunk)) return false;
    n -= chunk;
  }
  return true;
}

// ---- operations on the stored path ----

bool UTF8File::mkdir() {
  errno = 0;
  if (m_path.empty() || (::mkdir(m_path.asCharPtr(), 0777) != 0 && errno != EEXIST)) {
    erro(LOCDICT_BASECORE, LCA__Could_not_create_folder, nullptr, m_path.empty() ? EINVAL : errno);
    return false;
  }
  return true;
}

bool UTF8File::rmdir() {
  errno = 0;
  if (m_path.empty() || (::rmdir(m_path.asCharPtr()) != 0 && errno != ENOENT)) {
    erro(LOCDICT_BASECORE, LCA__Could_not_delete_folder, nullptr, m_path.empty() ? EINVAL : errno);
    return false;
  }
  return true;
}

bool UTF8File::remove() {
  errno = 0;
  if (m_path.empty() || (::unlink(m_path.asCharPtr()) != 0 && errno != ENOENT)) {
    erro(LOCDICT_BASECORE, LCA__Could_not_delete_file, nullptr, m_path.empty() ? EINVAL : errno);
    return false;
  }
  return true;
}

bool UTF8File::rename(const char* newPath) {
  errno = 0;
  if (m_path.empty() || !newPath || !*newPath || ::rename(m_path.asCharPtr(), newPath) != 0) {
    erro(LOCDICT_BASECORE, LCA__Could_not_rename_file, nullptr, errno ? errno : EINVAL);
    return false;
  }
  m_path = newPath;
  return true;
}

namespace {

bool statPath(const char* path, UTF8File::Info& record) {
  struct stat st;
  if (!path || !*path || ::stat(path, &st) != 0) return false;
  record.dev = st.st_dev;
  record.ino = st.st_ino;
  record.mode = st.st_mode;
  record.nlink = st.st_nlink;
  record.uid = st.st_uid;
  record.gid = st.st_gid;
  record.rdev = st.st_rdev;
  record.size = st.st_size;
  record.atime = st.st_atim.tv_sec;
  record.mtime = st.st_mtim.tv_sec;
  record.ctime = st.st_ctim.tv_sec;
  return true;
}

}  // namespace

bool UTF8File::info(Info& record) {
  errno = 0;
  if (!statPath(m_path.asCharPtr(), record)) {
    TTT message(LOCDICT_BASECORE, LCA__Could_not_get_information_for);
    message < m_path.asCharPtr();
    erro(message, "", errno ? errno : EINVAL);
    return false;
  }
  return true;
}

bool UTF8File::exist(const char* path) {
  Info record;
  return statPath(path, record);
}

bool UTF8File::info(const char* path, Info& record, bool report) {
  if (!path || !*path) return false;
  errno = 0;
  if (statPath(path, record)) return true;
  const int err = errno;
  UTF8File reporter(report);
  TTT message(LOCDICT_BASECORE, LCA__Could_not_get_information_for);
  message < path;
  reporter.erro(message, "", err);
  return false;
}
