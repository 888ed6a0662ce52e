// Decrypted packets a peer sent, joined into large TCP segments on their way to the TUN device: the joining never
// reads past what was given, and every packet goes up once, alone or inside a joined segment.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kernel/tun_join.h>
#include <wire/bytes.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0 || size < 2) return 0;
  // A segment size, then packets as a 2-byte length and the bytes each.
  const uint32_t mss = wire::load_be16(data);
  std::vector<kapi::KPacketOut> packets;
  for (size_t at = 2; at + 2 <= size;) {
    const size_t n = wire::load_be16(data + at);
    at += 2;
    if (n > size - at) break;
    packets.push_back({data + at, uint32_t(n)});
    at += n;
  }
  for (size_t i = 1; i < packets.size(); ++i) kapi::tun_segment_continues(packets[i - 1], packets[i], mss);
  kapi::TunWriteCount counted;
  kapi::tun_write_joined(sink, packets.data(), uint32_t(packets.size()), &counted);
  if (counted.packets != packets.size() || counted.writes > packets.size()) std::abort();
  return 0;
}
