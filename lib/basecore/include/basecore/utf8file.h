// UTF8File: a buffered byte stream opened by UTF-8 path, with typed reads and writes, line reading,
// whole-file load and (crash-safe) save, and length-prefixed Bag blocks. ZFindFile lists a folder.
//
// Failures follow one rule: with the report flag on they throw a TTT naming the failure, the path
// and the system's reason; with it off they return false (or -1). The static helpers always report.
#pragma once

#include <basecore/export.h>
#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/ttt.h>

#include <cstdint>
#include <cstdio>
#include <string>

class Bag;
class CharVector;

// Owner of one heap byte array (released with delete[]).
template <class T>
class ArrayHolder {
public:
  ArrayHolder() noexcept = default;
  explicit ArrayHolder(T* p) noexcept : m_data(p) {}
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;
  ~ArrayHolder() { delete[] m_data; }

  void reset(T* p = nullptr) noexcept {
    if (p != m_data) delete[] m_data;
    m_data = p;
  }
  T* release() noexcept {
    T* p = m_data;
    m_data = nullptr;
    return p;
  }
  T* get() const noexcept { return m_data; }
  operator T*() const noexcept { return m_data; }

private:
  T* m_data = nullptr;
};

class UTF8File {
public:
  enum Mode { READ = 0, WRITE = 1, UPDATE = 2 };

  // Status of a path, as stat(2) reports it (times in seconds since 1970, UTC).
  struct Info {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint64_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t rdev = 0;
    int64_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
  };

  explicit UTF8File(bool report = false) noexcept : m_report(report) {}
  UTF8File(const char* path, bool report);
  UTF8File(const std::string& path, bool report);
  UTF8File(const UTF8File&) = delete;
  UTF8File& operator=(const UTF8File&) = delete;
  BASECORE_API ~UTF8File();

  void clear() noexcept;
  bool open(const char* path, Mode mode);
  BASECORE_API bool open(const std::string& path, Mode mode);
  bool open(Mode mode);
  BASECORE_API bool close();
  bool isOpened() const noexcept { return m_stream != nullptr; }
  int handle() const noexcept;
  // The open stream itself, for readers that take a C stream (the localization loaders).
  std::FILE* stream() const noexcept { return m_stream; }
  BASECORE_API void stealFrom(UTF8File& other) noexcept;

  const char* getPath() const noexcept { return m_path.asCharPtr(); }
  bool getReport() const noexcept { return m_report; }
  void setReport(bool report) noexcept { m_report = report; }

  BASECORE_API bool read(void* buffer, int n);
  bool read(int& v) { return read(&v, sizeof v); }
  bool read(unsigned& v) { return read(&v, sizeof v); }
  bool read(float& v) { return read(&v, sizeof v); }
  bool read(int64_t& v) { return read(&v, sizeof v); }
  bool read(uint64_t& v) { return read(&v, sizeof v); }
  bool read(double& v) { return read(&v, sizeof v); }
  bool read(char& v) { return read(&v, sizeof v); }
  bool read(bool& v);

  bool write(const void* data, int n);
  bool write(int v) { return write(&v, sizeof v); }
  bool write(unsigned v) { return write(&v, sizeof v); }
  bool write(float v) { return write(&v, sizeof v); }
  bool write(int64_t v) { return write(&v, sizeof v); }
  bool write(uint64_t v) { return write(&v, sizeof v); }
  bool write(double v) { return write(&v, sizeof v); }
  bool write(char v) { return write(&v, sizeof v); }
  bool write(bool v);
  bool write(const char* text);
  bool write(const ChPair& text);
  // printf formatting; at most 4095 bytes of output are written.
  bool writef(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // One line without its CR and LF bytes; longer lines are cut to size - 1 bytes and the rest is
  // dropped. At the end of the file *eof is set and the (possibly empty) last line is given.
  bool readLine(char* buffer, int size, bool* eof);

  int64_t size();
  int64_t checkSize(int64_t limit);
  int64_t pos();
  BASECORE_API bool seek(int64_t offset, int origin);
  bool flush();
  bool push(Bag& block);
  bool pop(Bag& block);
  bool copy(UTF8File& target, int64_t n);

  bool mkdir();
  bool rmdir();
  bool remove();
  bool rename(const char* newPath);
  bool rename(const std::string& newPath) { return rename(newPath.c_str()); }
  bool info(Info& record);

  static bool exist(const char* path);
  static bool exist(const std::string& path) { return exist(path.c_str()); }
  static bool info(const char* path, Info& record, bool report);
  static bool info(const std::string& path, Info& record, bool report) { return info(path.c_str(), record, report); }

  static uint64_t load(const char* path, ArrayHolder<char>& out, uint64_t limit, bool addNul);
  // The ChArr is always NUL-terminated (a text without its terminator would be read past its end).
  static uint64_t load(const char* path, ChArr& out, uint64_t limit, bool addNul);
  static uint64_t load(const char* path, Bag& out, uint64_t limit, bool addNul);
  BASECORE_API static uint64_t load(const char* path, std::string& out, uint64_t limit);
  static uint64_t load(const char* path, CharVector& out, uint64_t limit);

  static void save(const char* path, const void* data, uint64_t n);
  static void save(const char* path, const Bag& data);
  static void save(const char* path, const std::string& data);
  // Writes a temporary file beside the target, syncs it, renames it over the target and syncs
  // the folder: after a crash the target holds either its old or its new content.
  static void safe_save(const char* path, const void* data, uint64_t n);
  static void safe_save(const char* path, const Bag& data);
  BASECORE_API static void safe_save(const char* path, const std::string& data);
  // The same without exceptions, for callers with statuses of their own: the file gets `mode` whatever the
  // target had. `step` names the step that failed (none: saved), `err` the system's error (0 for a full disk)
  // and `temp` the temporary file used.
  enum class SaveStep { none, open, write, flush, close, rename, folder };
  struct SaveResult {
    SaveStep step = SaveStep::none;
    int err = 0;
    std::string temp;
    explicit operator bool() const { return step == SaveStep::none; }
  };
  BASECORE_API static SaveResult safe_save(const char* path, const void* data, uint64_t n, unsigned mode);

  // The reporting step: with reporting on, throws the message followed by the path (null: the
  // object's own path; empty: none) and the system's text for err (when err > 0).
  void erro(LocDictionaryId dictionary, int id, const char* path, int err) const;
  void erro(const TTT& message, const char* path, int err) const;

protected:
  bool beforeRead();
  bool beforeWrite();
  void reportShortRead(int err);

private:
  bool openStream(Mode mode);
  uint64_t loadWhole(ArrayHolder<char>& out, uint64_t limit, bool addNul, uint64_t maxSize);

  int m_lastOp = 2;  // 0 after a read, 1 after a write, 2 when neither is pending
  FILE* m_stream = nullptr;
  ChArr m_path;
  bool m_report = false;
};

// Entries of one folder, filtered by kind. Kind bits: 0x01 read-only (no write permission bit),
// 0x02 hidden (a dot name), 0x10 folder, 0x20 every entry that is not a folder.
class ZFindFile {
public:
  // The folder may end with a separator, with "*" or with a wildcard pattern for the names.
  explicit ZFindFile(const char* folder);
  ZFindFile(const ZFindFile&) = delete;
  ZFindFile& operator=(const ZFindFile&) = delete;
  ~ZFindFile();

  void setFilter(int wanted, int rejected) noexcept {
    m_wanted = wanted;
    m_rejected = rejected;
  }
  void allowDirs(bool allow) noexcept;
  void allowFiles(bool allow) noexcept;
  bool next();
  const char* getName() const noexcept { return m_name.asCharPtr(); }
  bool isDirectory() const noexcept { return (m_kind & 0x10) != 0; }
  int64_t getSize() const noexcept { return m_size; }
  int64_t getTime() const noexcept { return m_time; }
  void release() noexcept;

private:
  int m_wanted = -1;
  int m_rejected = 0x10;
  uint32_t m_kind = 0;
  ChArr m_name;
  int64_t m_size = 0;
  int64_t m_time = 0;
  std::string m_pattern;  // wildcard of the last path part; empty: every name
  void* m_dir = nullptr;  // DIR*
};
