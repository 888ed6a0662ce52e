// SCChecker: the marker sits in the private runtime folder (never a shared world-writable
// one), is opened without following symlinks, and is held with an open-file-description lock, which
// excludes other objects of the same process as well as other processes.
#include <basekit/scchecker.h>

#include <dirmap/dirmap.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

bool lockFirstByte(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A holder deletes the file before it lets go, so a lock won on an inode that is no longer the one
// at the path is stale: the caller tries again on the new file.
bool stillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

SCChecker::SCChecker() : fd_(-1), closedOK_(false) {}

SCChecker::SCChecker(const SCChecker& other) : fd_(-1), path_(other.path_), closedOK_(other.closedOK_) {}

SCChecker& SCChecker::operator=(const SCChecker& other) {
  if (this != &other) {
    unlock();
    path_ = other.path_;
    closedOK_ = other.closedOK_;
  }
  return *this;
}

SCChecker::~SCChecker() { unlock(); }

bool SCChecker::lock(const char* name) {
  fd_ = -1;
  closedOK_ = false;
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return false;
  std::string folder = systemTmpDir();
  path_ = folder + name;
  // The runtime folder must be ours alone, or another user could plant the marker.
  if (folder.size() > 1) folder.pop_back();
  if (!agent_fs_private_dir(folder.c_str())) return false;

  int probe = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  closedOK_ = probe < 0;
  if (probe >= 0) close(probe);

  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!lockFirstByte(fd)) {
      close(fd);  // held elsewhere: its file stays
      return false;
    }
    if (stillAtPath(fd, path_)) {
      fd_ = fd;
      return true;
    }
    close(fd);
  }
  return false;
}

void SCChecker::unlock() {
  if (fd_ == -1) return;
  // Delete while still holding the lock, so nobody takes the old file in between.
  remove(path_.c_str());
  close(fd_);
  fd_ = -1;
}

bool SCChecker::closedOK() const { return closedOK_; }
