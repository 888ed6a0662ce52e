// Crash-safe storage of the key container in its folder, and the folder itself.
#include <cipherkit/key_container.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../provider/gp_internal.h"

namespace cipherkit {

namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;

enum class ReadResult { Read, Missing, Failed };

// Missing only when the file does not exist: any other failure (no descriptor, no memory, an I/O error)
// may pass, and must not make a good container look damaged.
ReadResult read_file(const std::string& path, asn_bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::Failed;
  }
  out.clear();
  uint8_t chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return ReadResult::Read;
}

// Writes the whole file (created 0600, truncated) and syncs it to disk.
bool write_synced(const std::string& path, const asn_bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

}  // namespace

ContainerStore::ContainerStore(std::string folder) : folder_(std::move(folder)) {}

std::string ContainerStore::path(const char* name) const { return folder_ + "/" + name; }

ContainerStore::Hold::Hold(ContainerStore& store) : guard_(store.mutex_) {
  int fd = ::open(store.path(kContainerLockFile).c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
  if (fd < 0) return;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ContainerStore::Hold::~Hold() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

bool ContainerStore::install(const asn_bytes& file) {
  std::string copy = path(kContainerCopy);
  if (!write_synced(copy, file)) {
    ::unlink(copy.c_str());
    return false;
  }
  if (::rename(copy.c_str(), path(kContainerFile).c_str()) != 0) {
    ::unlink(copy.c_str());
    return false;
  }
  sync_folder(folder_);
  return true;
}

bool ContainerStore::commit(const asn_bytes& file, bool keep_backup) {
  std::string container = path(kContainerFile);
  std::string backup = path(kContainerBackup);
  if (keep_backup && ::access(container.c_str(), F_OK) == 0) {
    // The previous version stays reachable at every moment: as the container until the rename below,
    // and as ".bak" from here on.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return false;
    if (::link(container.c_str(), backup.c_str()) != 0) {
      asn_bytes previous;
      if (read_file(container, previous) != ReadResult::Read || !write_synced(backup, previous)) return false;
    }
  }
  return install(file);
}

bool ContainerStore::load(const Hold& hold, GPContainerContents& out, const DefaultMaker& make_default) {
  if (!hold.ok()) return false;
  std::string container = path(kContainerFile);
  // Read under the lock every time: (device, inode, size, time) cannot tell two versions apart when a freed
  // inode number is reused within one tick of the file-system clock and the sizes agree, and a cache trusting it
  // lost a pair another process had just stored.

  asn_bytes file;
  const ReadResult current = read_file(container, file);
  if (current == ReadResult::Failed) return false;
  if (current == ReadResult::Read && container_is_valid(file)) return container_split(file, out);
  // Missing, or read whole and invalid: the replacement is chosen before anything is touched, so that a
  // failure to read ".bak" leaves the folder as it was.
  asn_bytes replacement;
  const ReadResult backup = read_file(path(kContainerBackup), replacement);
  if (backup == ReadResult::Failed) return false;
  if (backup == ReadResult::Missing || !container_is_valid(replacement)) {
    replacement.clear();
    if (!make_default || !make_default(replacement) || !container_is_valid(replacement)) return false;
  }
  if (current == ReadResult::Read) {
    // Keep a damaged container for inspection; never write over it.
    std::string aside = container + ".damaged-" + std::to_string(now_seconds());
    if (::rename(container.c_str(), aside.c_str()) != 0) return false;
    sync_folder(folder_);
  }
  if (!install(replacement)) return false;
  return container_split(replacement, out);
}

bool ContainerStore::save(const Hold& hold, const GPContainerContents& contents) {
  return hold.ok() && commit_contents(contents, true);
}

bool ContainerStore::commit_contents(const GPContainerContents& contents, bool keep_backup) {
  if (contents.user.size() > 0xFFFFFFFFu || contents.so.size() > 0xFFFFFFFFu) return false;
  return commit(container_join(contents), keep_backup);
}

bool ContainerStore::save_rekeyed(const Hold& hold, const GPContainerContents& contents) {
  if (!hold.ok() || !commit_contents(contents, false)) return false;
  if (::unlink(path(kContainerBackup).c_str()) == 0) sync_folder(folder_);
  return true;
}

bool ContainerStore::read_header(GPContainerHeader& out) const {
  int fd = ::open(path(kContainerFile).c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return false;
  uint8_t head[kContainerHeaderSize];
  size_t done = 0;
  while (done < sizeof head) {
    ssize_t n = ::read(fd, head + done, sizeof head - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == sizeof head && container_header_parse(head, done, out);
}

// ---- The process's folder ----------------------------------------------------------------------

namespace {

std::string user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (absolute(xdg)) return xdg;
  const char* home = std::getenv("HOME");
  std::string base;
  if (absolute(home)) {
    base = home;
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && absolute(found->pw_dir)) {
      base = found->pw_dir;
    }
  }
  if (base.empty()) return {};
  std::string share = base + "/.local";
  ::mkdir(share.c_str(), 0700);
  share += "/share";
  ::mkdir(share.c_str(), 0700);
  return share;
}

std::string compute_folder() {
  GPGlobalContext* g = gp_global_context();
  if (g != nullptr && g->mode == 2) {
    // The machine's container sits beside the saved generator state, so every program that opens the
    // machine token (the daemon, a command-line tool) sees the same one.
    return gp_rng_make_state_folder();
  }
  std::string data = user_data_folder();
  if (data.empty()) return {};
  ::mkdir(data.c_str(), 0700);  // the user's data folder may not exist yet
  std::string product = data + "/ORMEK+";
  if (::mkdir(product.c_str(), 0700) != 0 && errno != EEXIST) return {};
  std::string common = product + "/Common";
  if (::mkdir(common.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return common;
}

std::once_flag g_folder_once;
std::string g_folder;
ContainerStore* g_store = nullptr;

void init_folder() {
  g_folder = compute_folder();
  if (!g_folder.empty()) g_store = new ContainerStore(g_folder);  // lives for the process
}

}  // namespace

std::string gp_storage_folder() {
  std::call_once(g_folder_once, init_folder);
  return g_folder;
}

std::string gp_storage_path(const char* name) {
  std::string folder = gp_storage_folder();
  return folder.empty() ? folder : folder + "/" + name;
}

ContainerStore* gp_container_store() {
  std::call_once(g_folder_once, init_folder);
  return g_store;
}

}  // namespace cipherkit
