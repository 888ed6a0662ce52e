// ZFindFile: the entries of one folder, filtered by kind.
#include <basecore/utf8file.h>

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

ZFindFile::ZFindFile(const char* folder) : m_kind(0x80000000u) {
  if (!folder || !*folder) return;
  std::string path(folder);
  // The last part is a name pattern when it holds a wildcard ("dir/*", "dir/*.log"). '*', '?' and
  // '[' are valid in folder names too, so a path that names a folder lists it unless it ends in '*'.
  const size_t slash = path.rfind('/');
  const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat st;
  if (last.find_first_of("*?[") != std::string::npos &&
      (path.back() == '*' || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    if (last != "*") m_pattern = last;
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  }
  m_dir = opendir(path.c_str());
}

ZFindFile::~ZFindFile() { release(); }

void ZFindFile::release() noexcept {
  if (m_dir) {
    closedir(static_cast<DIR*>(m_dir));
    m_dir = nullptr;
  }
}

void ZFindFile::allowDirs(bool allow) noexcept {
  if (allow)
    m_rejected &= ~0x10;
  else
    m_rejected |= 0x10;
}

void ZFindFile::allowFiles(bool allow) noexcept {
  if (allow)
    m_rejected &= ~0x20;
  else
    m_rejected |= 0x20;
}

bool ZFindFile::next() {
  if (!m_dir) return false;
  m_name.del();
  DIR* dir = static_cast<DIR*>(m_dir);
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (!m_pattern.empty() && fnmatch(m_pattern.c_str(), name, FNM_PERIOD) != 0) continue;
    struct stat st;
    // A link counts as what it points to; a dangling one as itself.
    if (fstatat(dirfd(dir), name, &st, 0) != 0 && fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // vanished meanwhile
    uint32_t kind = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if ((st.st_mode & 0222) == 0) kind |= 0x01;
    if (name[0] == '.') kind |= 0x02;
    if ((kind & uint32_t(m_wanted)) == 0 || (kind & uint32_t(m_rejected)) != 0) continue;
    m_kind = kind;
    m_name = name;
    m_size = st.st_size;
    m_time = st.st_mtim.tv_sec;
    return true;
  }
  release();
  return false;
}
