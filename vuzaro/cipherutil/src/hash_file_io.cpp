#include "checker_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace HashFileChecker {

namespace {

constexpr size_t kChunk = 65536;

class FdGuard {
public:
  explicit FdGuard(int fd) : m_fd(fd) {}
  ~FdGuard() { ::close(m_fd); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

private:
  int m_fd;
};

[[noreturn]] void fail(const char* fileName, const char* message, int err) {
  throw FileIOException(fileName, message, uint32_t(err));
}

}  // namespace

int OpenShared(const char* fileName) {
  // Non-blocking so that a FIFO or a device cannot hold the open; only regular files are
  // read, since anything else either never ends or has no fixed contents to check.
  int fd;
  do {
    fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      err = errno;
    }
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void HashFile(const char* fileName, IHash_Calc& calc) {
  const int fd = OpenShared(fileName);
  if (fd < 0) {
    fail(fileName, "Can`t open File for reading.", errno);
  }
  FdGuard guard(fd);
  // Read exactly the size measured at the start, so a file that grows meanwhile is
  // hashed as it was; one that shrinks is a read error.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    fail(fileName, "File read error", errno);
  }
  if (size == 0) {
    return;
  }
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (off_t done = 0; done < size;) {
    const size_t want = size - done < off_t(kChunk) ? size_t(size - done) : kChunk;
    const ssize_t got = ::read(fd, buffer.get(), want);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      fail(fileName, "File read error", got < 0 ? errno : EIO);
    }
    calc.Update(buffer.get(), size_t(got));
    done += got;
  }
}

}  // namespace HashFileChecker
