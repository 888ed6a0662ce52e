// Decrypted packets a peer sent, joined into one large TCP segment for the TUN device: runs never pass the end of
// what was given, and a joined head's lengths add up to what its parts carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <wire/bytes.h>

#include "tun_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Packets as a 2-byte length and the bytes each.
  std::vector<kapi::PacketView> packets;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t n = wire::load_be16(data + at);
    at += 2;
    if (n > size - at) break;
    packets.push_back({data + at, uint32_t(n)});
    at += n;
  }
  for (size_t at = 0; at < packets.size();) {
    const size_t n = kapi::tcp_run_length(packets.data(), packets.size(), at);
    if (n == 0 || at + n > packets.size() || n > kapi::kMaxJoined) std::abort();
    if (n > 1) {
      uint8_t head[kapi::kMaxJoinedHead];
      const size_t len = kapi::joined_head(packets.data() + at, n, head);
      if (len > sizeof(head)) std::abort();
      const size_t hdrs = len - sizeof(kapi::VnetHeader);
      size_t total = hdrs;
      for (size_t i = 0; i < n; ++i) {
        if (packets[at + i].length <= hdrs) std::abort();
        total += packets[at + i].length - hdrs;
      }
      if (total > 65535 || wire::load_be16(head + sizeof(kapi::VnetHeader) + 2) != total) std::abort();
    }
    at += n;
  }
  return 0;
}
