// The replies of a kernel plug-in's control device as the plug-in manager reads them: the configuration reply
// (plug-in header, then its algorithms) and the synchronisation of the user side's kernel algorithms. The replies
// wait on the far end of a socket pair before the request is sent; any bytes give a status, never a read past
// the reply or a write past the room the caller has.
#include "bounds.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <kdev/frame.h>
#include <provset/provset.h>

#include "kernel.h"

namespace {

void drain(int fd) {
  static uint8_t sink[kdev::kMaxMessage];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {}
}

bool terminated(const char* s, size_t n) { return std::memchr(s, '\0', n) != nullptr; }

}  // namespace

// Input: mode (bit 0: with the algorithms, bit 1: synchronise instead), room or record count, the first reply's
// length (3 bytes, little-endian), the first reply, the second reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  const uint32_t room = data[1] % 8;
  size_t first = size_t(data[2]) | size_t(data[3]) << 8 | size_t(data[4]) << 16;
  data += 5;
  size -= 5;
  first = std::min({first, size, kdev::kMaxMessage});
  const size_t second = std::min(size - first, kdev::kMaxMessage);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int buffer = static_cast<int>(kdev::kSocketBuffer);
  for (int fd : sv) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  // Both replies always wait, so a second request never blocks.
  if (::send(sv[1], data, first, MSG_NOSIGNAL) != static_cast<ssize_t>(first) ||
      ::send(sv[1], data + first, second, MSG_NOSIGNAL) != static_cast<ssize_t>(second)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }

  if (mode & 2) {
    std::vector<ZPAlgInstance> records(room);
    for (uint32_t i = 0; i < room; ++i) {
      records[i] = ZPAlgInstance{};
      records[i].Alg.Id = i;
      records[i].Alg.Flags = (i & 1) ? ZP_ALG_KERNEL : ZP_ALG_KERNEL | ZP_ALG_ACTIVE;
      std::snprintf(records[i].Alg.Name, sizeof records[i].Alg.Name, "alg%u", i);
    }
    uint64_t open_entry = 0;
    ZP_U2K_SyncPluginConf(static_cast<uint64_t>(sv[0]), records.data(), room, &open_entry);
    for (const ZPAlgInstance& r : records) FUZZ_REQUIRE(r.KernelIndex <= room);
  } else {
    ZPPluginRecord rec{};
    rec.Device = static_cast<uint64_t>(sv[0]);
    // Never empty: a null pointer asks for the header alone, whatever the room.
    std::vector<ZPAlgEntry> entries(room + 1);
    const bool with_algs = mode & 1;
    if (provset::u2k_get_plugin_conf(rec, with_algs ? entries.data() : nullptr, room) == ZP_OK) {
      FUZZ_REQUIRE(terminated(rec.Header.Name, sizeof rec.Header.Name));
      FUZZ_REQUIRE(terminated(rec.Header.Company, sizeof rec.Header.Company));
      if (with_algs) {
        FUZZ_REQUIRE(rec.Header.AlgCount <= room);
        for (uint32_t i = 0; i < rec.Header.AlgCount; ++i)
          FUZZ_REQUIRE(terminated(entries[i].Alg.Name, sizeof entries[i].Alg.Name));
      }
    }
  }
  drain(sv[0]);
  drain(sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
