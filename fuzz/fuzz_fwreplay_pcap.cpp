// The fwreplay tool's capture-file reader over any bytes: it either takes the header and hands out packets (each an
// IPv4 packet of at most 256 KiB, or empty for a frame without one) until the end or a clear error, or refuses the
// file with a reason; nothing it reads lies beyond the file.
#include "pcap_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int g_file = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = memfd_create("fuzz_fwreplay_pcap", MFD_CLOEXEC);
  if (g_file < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_file < 0) LLVMFuzzerInitialize(nullptr, nullptr);
  if (ftruncate(g_file, 0) != 0 || pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  fwreplay::PcapReader reader;
  std::string error;
  if (!reader.open(g_path, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  fwreplay::CapturedPacket packet;
  size_t taken = 0;
  while (reader.next(&packet, &error)) {
    if (packet.ip.size() > 256 * 1024 || packet.ip.size() > size) std::abort();
    if (++taken > size) std::abort();  // every record costs at least one byte of the file
  }
  return 0;
}
