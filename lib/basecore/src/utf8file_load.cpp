// Whole-file load and save, and the crash-safe save through a temporary file.
#include <basecore/utf8file.h>

#include <basecore/bag.h>
#include <basecore/charr.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The static helpers always report: a missing path fails like a missing file.
void openForLoad(UTF8File& file, const char* path) {
  if (!path || !*path) file.erro(LOCDICT_BASECORE, LCA__Cannot_open_file, "", ENOENT);
  file.open(path, UTF8File::READ);
}

}  // namespace

// Reads the whole open file into a new array; maxSize bounds what the target type can hold.
uint64_t UTF8File::loadWhole(ArrayHolder<char>& out, uint64_t limit, bool addNul, uint64_t maxSize) {
  out.reset();
  const int64_t n = size();
  if (n < 0) return 0;  // reported by size()
  if (int64_t(limit) < n || uint64_t(n) + (addNul ? 1 : 0) > maxSize)
    erro(LOCDICT_BASECORE, LCA__Too_big_file, nullptr, 0);
  const uint64_t total = uint64_t(n) + (addNul ? 1 : 0);
  if (total > 0) {
    char* data = new (std::nothrow) char[total];
    if (!data) erro(LOCDICT_BASECORE, LCA__Not_enough_memory_to_load_file, nullptr, 0);
    out.reset(data);
    for (int64_t done = 0; done < n;) {
      const int64_t chunk = n - done < (int64_t(1) << 30) ? n - done : (int64_t(1) << 30);
      read(data + done, int(chunk));
      done += chunk;
    }
    if (addNul) data[n] = 0;
  }
  close();
  return uint64_t(n);
}

uint64_t UTF8File::load(const char* path, ArrayHolder<char>& out, uint64_t limit, bool addNul) {
  UTF8File file(true);
  openForLoad(file, path);
  return file.loadWhole(out, limit, addNul, UINT64_MAX);
}

uint64_t UTF8File::load(const char* path, ChArr& out, uint64_t limit, bool /*addNul*/) {
  CharVector text;
  const uint64_t n = load(path, text, limit);
  out.stealFrom(text);
  return n;
}

uint64_t UTF8File::load(const char* path, Bag& out, uint64_t limit, bool addNul) {
  UTF8File file(true);
  openForLoad(file, path);
  ArrayHolder<char> data;
  const uint64_t n = file.loadWhole(data, limit, addNul, uint64_t(INT32_MAX));
  if (data)
    out.stealFrom(data.release(), int(n), int(n + (addNul ? 1 : 0)));
  else
    out.clear();
  return n;
}

uint64_t UTF8File::load(const char* path, std::string& out, uint64_t limit) {
  out.clear();
  UTF8File file(true);
  openForLoad(file, path);
  const int64_t n = file.size();
  if (int64_t(limit) < n || uint64_t(n) > out.max_size()) file.erro(LOCDICT_BASECORE, LCA__Too_big_file, nullptr, 0);
  try {
    out.resize(size_t(n));
  } catch (const std::bad_alloc&) {
    file.erro(LOCDICT_BASECORE, LCA__Not_enough_memory_to_load_file, nullptr, 0);
  }
  for (int64_t done = 0; done < n;) {
    const int64_t chunk = n - done < (int64_t(1) << 30) ? n - done : (int64_t(1) << 30);
    file.read(out.data() + done, int(chunk));
    done += chunk;
  }
  file.close();
  return uint64_t(n);
}

uint64_t UTF8File::load(const char* path, CharVector& out, uint64_t limit) {
  out.clear();
  UTF8File file(true);
  openForLoad(file, path);
  const int64_t n = file.size();
  if (int64_t(limit) < n || n >= int64_t(INT32_MAX)) file.erro(LOCDICT_BASECORE, LCA__Too_big_file, nullptr, 0);
  char* data = nullptr;
  try {
    data = out.prepare(int(n));
  } catch (const std::bad_alloc&) {
    file.erro(LOCDICT_BASECORE, LCA__Not_enough_memory_to_load_file, nullptr, 0);
  }
  if (n > 0) file.read(data, int(n));
  file.close();
  return uint64_t(n);
}

void UTF8File::save(const char* path, const void* data, uint64_t n) {
  UTF8File file(true);
  if (!path || !*path) file.erro(LOCDICT_BASECORE, LCA__Cannot_open_file, "", ENOENT);
  file.open(path, WRITE);
  const char* bytes = static_cast<const char*>(data);
  for (uint64_t done = 0; done < n;) {
    const uint64_t chunk = n - done < (uint64_t(1) << 30) ? n - done : (uint64_t(1) << 30);
    file.write(bytes + done, int(chunk));
    done += chunk;
  }
  file.close();
}

void UTF8File::save(const char* path, const Bag& data) { save(path, data.getData(), uint64_t(data.getSize())); }

void UTF8File::save(const char* path, const std::string& data) { save(path, data.data(), data.size()); }

namespace {

// The folder part of a path, for syncing the folder entry after a rename.
std::string folderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, size_t(slash - path));
}

// Temporary file beside the target, fsync, rename, fsync of the folder. A negative mode keeps an existing
// target's permissions.
UTF8File::SaveResult saveViaTemp(const char* path, const void* data, uint64_t n, int mode) {
  using Step = UTF8File::SaveStep;
  UTF8File::SaveResult r;
  // A fresh name per save (O_EXCL, no symlink followed), so concurrent saves never share a
  // temporary file and nothing planted under the name is written through.
  static std::atomic<unsigned> counter{0};
  r.temp = std::string(path) + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
  errno = 0;
  const int fd = ::open(r.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode < 0 ? 0666 : mode);
  if (fd < 0) {
    r.step = Step::open;
    r.err = errno;
    return r;
  }

  struct stat target;
  if (mode >= 0) {
    // Exactly the mode asked for, whatever the umask.
    if (fchmod(fd, mode_t(mode)) != 0) {
      r.step = Step::open;
      r.err = errno;
    }
  } else if (::stat(path, &target) == 0 && S_ISREG(target.st_mode)) {
    // An existing target keeps its permissions.
    (void)fchmod(fd, target.st_mode & 07777);
  }
  const char* bytes = static_cast<const char*>(data);
  for (uint64_t done = 0; done < n && r.step == Step::none;) {
    const ssize_t w = ::write(fd, bytes + done, n - done < (uint64_t(1) << 30) ? n - done : (uint64_t(1) << 30));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      r.step = Step::write;
      r.err = w < 0 ? errno : 0;
    } else {
      done += uint64_t(w);
    }
  }
  if (r.step == Step::none && fsync(fd) != 0) {
    r.step = Step::flush;
    r.err = errno;
  }
  if (::close(fd) != 0 && r.step == Step::none) {
    r.step = Step::close;
    r.err = errno;
  }
  if (r.step == Step::none && ::rename(r.temp.c_str(), path) != 0) {
    r.step = Step::rename;
    r.err = errno;
  }
  if (r.step != Step::none) {
    ::unlink(r.temp.c_str());
    return r;
  }

  // The rename is durable only once the folder entry is on disk.
  const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const int rc = fsync(dir);
    const int err = errno;
    ::close(dir);
    if (rc != 0 && err != EINVAL && err != EROFS) {
      r.step = Step::folder;
      r.err = err;
    }
  }
  return r;
}

}  // namespace

void UTF8File::safe_save(const char* path, const void* data, uint64_t n) {
  UTF8File reporter(path ? path : "", true);
  if (!path || !*path) reporter.erro(LOCDICT_BASECORE, LCA__Cannot_open_file, nullptr, EINVAL);
  const SaveResult r = saveViaTemp(path, data, n, -1);
  int failure = 0;
  switch (r.step) {
    case SaveStep::none:
      return;
    case SaveStep::open:
      reporter.erro(LOCDICT_BASECORE, LCA__Cannot_open_file, r.temp.c_str(), r.err);
      return;
    case SaveStep::write:
      failure = r.err ? LCA__Write_file_error : LCA__Disk_full;
      break;
    case SaveStep::flush:
    case SaveStep::folder:
      failure = LCA__Could_not_flush_file;
      break;
    case SaveStep::close:
      failure = LCA__Cannot_close_file;
      break;
    case SaveStep::rename:
      failure = LCA__Could_not_rename_file;
      break;
  }
  reporter.erro(LOCDICT_BASECORE, failure, nullptr, r.err);
}

UTF8File::SaveResult UTF8File::safe_save(const char* path, const void* data, uint64_t n, unsigned mode) {
  if (!path || !*path) {
    SaveResult r;
    r.step = SaveStep::open;
    r.err = EINVAL;
    return r;
  }
  return saveViaTemp(path, data, n, int(mode & 07777));
}

void UTF8File::safe_save(const char* path, const Bag& data) {
  safe_save(path, data.getData(), uint64_t(data.getSize()));
}

void UTF8File::safe_save(const char* path, const std::string& data) { safe_save(path, data.data(), data.size()); }
