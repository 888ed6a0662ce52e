// Files and folders created with the system's restrictive permissions. "Administrators and SYSTEM
// only" is the owner alone (root for the daemon); a new file never follows a symlink, and an
// existing file keeps its own owner and mode.
#include <dirmap/dirmap.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

// True when the path names an existing regular file (a symlink does not count).
bool existingFile(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the file empty with exactly this mode (the umask does not narrow or widen it), and, when
// owner is given, that owner and group. An existing regular file is left alone.
bool createFile(const char* path, mode_t mode, const struct stat* owner) {
  if (path == nullptr || path[0] == '\0') return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST && existingFile(path);
  bool ok = true;
  if (owner != nullptr && (owner->st_uid != geteuid() || owner->st_gid != getegid()))
    ok = fchown(fd, owner->st_uid, owner->st_gid) == 0;
  // After a chown, since it may clear bits, and always against the umask.
  if (fchmod(fd, mode) != 0) ok = false;
  close(fd);
  return ok;
}

// Creates the folder when missing; with exact, the new folder gets the mode whatever the umask.
// An existing folder is left alone; a symlink or another kind of file there is a failure.
bool createFolder(const char* path, mode_t mode, bool exact) {
  if (path == nullptr || path[0] == '\0') return false;
  if (mkdir(path, mode) != 0) {
    struct stat st {};
    return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!exact) return true;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  close(fd);
  return ok;
}

}  // namespace

extern "C" {

bool agent_fs_chmod_rw_usr(const char* path) { return createFile(path, 0600, nullptr); }

bool agent_fs_chmod_rw_usr_r_oth(const char* path) { return createFile(path, 0644, nullptr); }

bool agent_fs_chmod_bak_rw_usr(const char* path, const char* model) {
  struct stat st {};
  if (model == nullptr || stat(model, &st) != 0) return agent_fs_chmod_rw_usr(path);
  // The permission bits only: a copy never becomes set-id.
  return createFile(path, st.st_mode & 0777, &st);
}

bool agent_fs_mkdir_if_not_exist_rwx_usr(const char* path) { return createFolder(path, 0700, true); }

bool agent_fs_mkdir_if_not_exist_inherit(const char* path) { return createFolder(path, 0755, false); }

bool agent_fs_mkdir_path(const char* path, unsigned mode) {
  if (path == nullptr || path[0] != '/') {
    errno = EINVAL;
    return false;
  }
  const std::string text = path;
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  size_t pos = 0;
  while (dir >= 0) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    if (pos >= text.size()) break;
    const size_t end = std::min(text.find('/', pos), text.size());
    const std::string name = text.substr(pos, end - pos);
    pos = end;
    size_t rest = pos;
    while (rest < text.size() && text[rest] == '/') ++rest;
    const bool last = rest >= text.size();
    const mode_t wanted = last ? static_cast<mode_t>(mode) : 0755;
    if (name == "..") {
      close(dir);
      errno = EINVAL;
      return false;
    }
    const bool made = mkdirat(dir, name.c_str(), wanted) == 0;
    if (!made && errno != EEXIST) {
      const int error = errno;
      close(dir);
      errno = error;
      return false;
    }
    // A level made here could have been swapped for a link since; the last one is ours whoever made it.
    const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (made || last ? O_NOFOLLOW : 0));
    const int error = errno;
    close(dir);
    if (next < 0) {
      errno = error;
      return false;
    }
    // The exact mode, whatever the umask.
    if (made && fchmod(next, wanted) != 0) {
      const int failed = errno;
      close(next);
      errno = failed;
      return false;
    }
    dir = next;
  }
  close(dir);
  return true;
}

bool agent_fs_private_dir(const char* path) {
  if (!createFolder(path, 0700, true)) return false;
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // extern "C"
