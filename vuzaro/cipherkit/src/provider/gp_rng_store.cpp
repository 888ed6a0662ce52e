// The saved global generator: a 420-byte file (magic 0x13579BDF, state A, state B, little-endian)
// named "RandomValue". A root process keeps it in the system's variable-data folder, any other process
// in its user's own data folder; the file is 0600 and replaced through a temporary file and rename.
//
// The library links nothing but the C and C++ runtimes, so the folder comes from the same environment
// the installation-paths library reads: VELTRAN_ROOT prefixes the system folder, XDG_DATA_HOME (else
// ~/.local/share) is the user's.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/bytes.h"
#include "gp_internal.h"

#ifndef CIPHERKIT_KERNEL_BUILD

namespace {

constexpr const char* kProductWord = "veltran";
constexpr const char* kStateFileName = "RandomValue";

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string trimmed(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The folder of the saved state, or empty when a user process has no home to put it in.
std::string state_folder() {
  if (geteuid() == 0) {
    const char* root = std::getenv("VELTRAN_ROOT");
    std::string prefix = root != nullptr && root[0] != '\0' ? trimmed(root) : "";
    if (prefix == "/") prefix.clear();
    return prefix + "/var/lib/" + kProductWord;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (absolute(xdg)) return trimmed(xdg) + "/" + kProductWord;
  const char* home = std::getenv("HOME");
  std::string base;
  if (absolute(home)) {
    base = home;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && absolute(pw.pw_dir)) base = pw.pw_dir;
  }
  if (base.empty()) return {};
  return trimmed(base) + "/.local/share/" + kProductWord;
}

// Creates the folder and its missing parents; the product folder itself is private (0700).
bool make_folder(const std::string& folder) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    const mode_t mode = pos == folder.size() ? 0700 : 0755;
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_exact(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string& cached_path() {
  static std::string path;
  return path;
}

}  // namespace

std::string gp_rng_make_state_folder() {
  const std::string folder = state_folder();
  return !folder.empty() && make_folder(folder) ? folder : std::string();
}

const char* gp_rng_state_path() {
  std::string folder = state_folder();
  cached_path() = folder.empty() ? std::string() : folder + "/" + kStateFileName;
  return cached_path().c_str();
}

int gp_rng_load(GPGlobalContext* global) {
  const std::string path = gp_rng_state_path();
  if (path.empty()) return 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t value[GP_RANDOM_FILE_SIZE];
  struct stat st {};
  // A state that someone else owns or could have written would make every key predictable to them.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == GP_RANDOM_FILE_SIZE && read_exact(fd, value, sizeof value);
  close(fd);
  ok = ok && cipherkit::load_le32(value) == GP_RANDOM_FILE_MAGIC;
  if (ok) {
    std::memcpy(&global->rng_a, value + 4, GP_RANDOM_STATE_SIZE);
    std::memcpy(&global->rng_b, value + 4 + GP_RANDOM_STATE_SIZE, GP_RANDOM_STATE_SIZE);
  }
  cipherkit::secure_wipe(value, sizeof value);
  return ok ? 1 : 0;
}

int gp_rng_save(GPGlobalContext* global) {
  const std::string folder = gp_rng_make_state_folder();
  if (folder.empty()) return 0;
  const std::string path = folder + "/" + kStateFileName;
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return 0;
  uint8_t value[GP_RANDOM_FILE_SIZE];
  cipherkit::store_le32(value, GP_RANDOM_FILE_MAGIC);
  std::memcpy(value + 4, &global->rng_a, GP_RANDOM_STATE_SIZE);
  std::memcpy(value + 4 + GP_RANDOM_STATE_SIZE, &global->rng_b, GP_RANDOM_STATE_SIZE);
  // A state's last output may be what a provider was just keyed with, and nothing reads it back (a draw
  // overwrites it first): the file holds zeros in its place, so that neither it nor a copy of it gives
  // away the keys of a provider seeded earlier.
  std::memset(value + 4 + offsetof(GPRandomState, output), 0, sizeof global->rng_a.output);
  std::memset(value + 4 + GP_RANDOM_STATE_SIZE + offsetof(GPRandomState, output), 0, sizeof global->rng_b.output);
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, value, sizeof value) && fsync(fd) == 0;
  cipherkit::secure_wipe(value, sizeof value);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return 0;
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 1;
}

#else

// The kernel build keeps no state between runs: every start draws a fresh state from getrandom, and the
// holder of the plug-in hands its own state in through PP_Random.
std::string gp_rng_make_state_folder() { return std::string(); }
const char* gp_rng_state_path() { return ""; }
int gp_rng_load(GPGlobalContext*) { return 0; }
int gp_rng_save(GPGlobalContext*) { return 1; }

#endif

namespace {

// n bytes of the kernel's random source; false (and nothing left in out) when it fails.
bool fresh_bytes(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = getrandom(out + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      cipherkit::secure_wipe(out, n);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// The state's next output, XORed with fresh bytes, becomes its key; the counter goes on. Whoever knew
// the state before knows nothing of it afterwards.
int gp_rng_mix_state_fresh(GPRandomState* state) {
  uint8_t fresh[32];
  if (!fresh_bytes(fresh, sizeof fresh)) return 0;
  const int ok = gp_rng_draw(state, 0);
  uint8_t key[32];
  for (int j = 0; j < 32; ++j) key[j] = static_cast<uint8_t>(state->output[j] ^ fresh[j]);
  gp_rng_set_key(state, key);
  cipherkit::secure_wipe(key, sizeof key);
  cipherkit::secure_wipe(fresh, sizeof fresh);
  cipherkit::secure_wipe(state->output, sizeof state->output);
  return ok;
}

// A stored state is re-keyed with the kernel's generator before use: processes that start from the same
// stored state (two started together, or a copied state file) would otherwise draw the same keys.
int gp_rng_mix_fresh(GPGlobalContext* global) {
  return gp_rng_mix_state_fresh(&global->rng_a) && gp_rng_mix_state_fresh(&global->rng_b);
}

// A library without a saved state starts from the kernel's generator, never from a fixed state.
int gp_rng_seed_fresh(GPGlobalContext* global) {
  uint8_t seed[64];
  if (!fresh_bytes(seed, sizeof seed)) return 0;
  gp_rng_set_key(&global->rng_a, seed);
  gp_rng_set_key(&global->rng_b, seed + 32);
  cipherkit::secure_wipe(seed, sizeof seed);
  std::memset(global->rng_a.counter, 0, 16);
  std::memset(global->rng_b.counter, 0, 16);
  return gp_rng_check_state(&global->rng_a) && gp_rng_check_state(&global->rng_b) && gp_rng_save(global);
}
