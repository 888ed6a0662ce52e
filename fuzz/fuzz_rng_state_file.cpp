// The saved generator state (the "RandomValue" file) as the library reads it when it starts: any bytes, with the
// file's mode chosen by the input. Only a private file of exactly the saved size with the magic is taken, and
// then byte for byte; a taken state is re-keyed and must still draw.
#include "bounds.h"
#include "private_root.h"

#include "engine/bytes.h"
#include "provider/gp_internal.h"

#include <cipherkit/gp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kFileSize = 4 + 2 * sizeof(GPRandomState);

bool writeState(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  while (ok && size > 0) {
    const ssize_t n = write(fd, data, size);
    ok = n > 0;
    if (ok) {
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  return close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  // The engine's tables; the start also leaves a state file, which every input replaces.
  if (GPInit(1, 0, nullptr) != GP_OK || gp_rng_make_state_folder().empty()) {
    std::fprintf(stderr, "fuzz_rng_state_file: the library did not start\n");
    std::abort();
  }
  return 0;
}

// Byte 0: bit 0 makes the file readable by others; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GPGlobalContext* global = new GPGlobalContext{};
  if (size < 1 || size > 4 * kFileSize) return 0;
  const bool shared = data[0] & 1;
  ++data;
  --size;
  const std::string path = gp_rng_state_path();
  FUZZ_REQUIRE(writeState(path, data, size, shared ? 0644 : 0600));
  std::memset(&global->rng_a, 0, sizeof global->rng_a);
  std::memset(&global->rng_b, 0, sizeof global->rng_b);
  const bool loaded = gp_rng_load(global) == 1;
  FUZZ_REQUIRE(loaded == (!shared && size == kFileSize && cipherkit::load_le32(data) == GP_RANDOM_FILE_MAGIC));
  if (!loaded) return 0;
  FUZZ_REQUIRE(std::memcmp(&global->rng_a, data + 4, sizeof(GPRandomState)) == 0);
  FUZZ_REQUIRE(std::memcmp(&global->rng_b, data + 4 + sizeof(GPRandomState), sizeof(GPRandomState)) == 0);
  // What the start does with a taken state before it keeps it (a state that fails its checks is dropped there).
  if (gp_rng_mix_fresh(global) == 1) {
    gp_rng_check_state(&global->rng_a);
    gp_rng_check_state(&global->rng_b);
  }
  return 0;
}
