// Values of the layer itself: the seed-transport key and the daemon's crypt key file.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirmap/dirmap.h>
#include <extcsp/extcsp.h>

#include "primitives.h"

using namespace extcsp;

namespace {

struct SeedTransport {
  uint8_t key[32];
  uint8_t ukm[8];
};

// Made once per load of the layer; it never leaves the process.
const SeedTransport& seed_transport() {
  static const SeedTransport* s = [] {
    auto* made = new SeedTransport;
    if (!random_bytes(made->key, sizeof made->key) || !random_bytes(made->ukm, sizeof made->ukm)) {
      // Without the generator no seed can be wrapped or taken: a key nobody knows keeps it so.
      int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || read(fd, made, sizeof *made) != static_cast<ssize_t>(sizeof *made)) std::abort();
      close(fd);
    }
    return made;
  }();
  return *s;
}

bool read_all(int fd, uint8_t* out, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

int load_key(const std::string& path, uint8_t out[32]) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  uint8_t extra;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
                  st.st_size == 32 && read_all(fd, out, 32) && read(fd, &extra, 1) == 0;
  close(fd);
  if (!ok) wipe(out, 32);
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

void extcsp_seed_transport(uint8_t key[32], uint8_t ukm[8]) {
  const SeedTransport& s = seed_transport();
  std::memcpy(key, s.key, 32);
  std::memcpy(ukm, s.ukm, 8);
}

int extcsp_crypt_key(const char* path, uint8_t out[32]) {
  if (out == nullptr) return 0;
  const std::string file = path ? std::string(path) : std::string(systemVarDir()) + "zp_crypt.key";
  const int loaded = load_key(file, out);
  if (loaded >= 0) return loaded;
  if (errno != ENOENT) return 0;
  // First start: the key is written to a private temporary file and linked into place, so a reader never sees
  // a short key and two starting processes end with one key.
  uint8_t key[32];
  if (!random_bytes(key, sizeof key)) return 0;
  const std::string dir = file.substr(0, file.find_last_of('/') + 1);
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write_all(fd, key, sizeof key) && fsync(fd) == 0;
  if (ok) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ok = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!ok && errno == EEXIST) ok = true;  // another process made it first: read that one
  }
  if (fd >= 0) close(fd);
  wipe(key, sizeof key);
  if (!ok) return 0;
  return load_key(file, out) == 1 ? 1 : 0;
}

}  // extern "C"
