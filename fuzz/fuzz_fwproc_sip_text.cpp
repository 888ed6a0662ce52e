// The SIP text of a UDP datagram from any payload: the INVITE test and the SDP media-port reader never read past
// the packet, and a port they give stands behind its token in the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <wire/bytes.h>

#include "bounds.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "fwproc/sip_text.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1400) return 0;
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[9] = 17;
  p.insert(p.end(), data, data + size);
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 0, 0, uint32_t(p.size()), 0);
  if (!ip) return 0;
  std::memcpy(ip, p.data(), p.size());
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
  if (!d) {
    sm::pkt_free(s);
    return 0;
  }
  const uint32_t total = uint32_t(p.size());
  const bool invite = sm::sip_is_invite(d, 20, 8, total);
  FUZZ_REQUIRE(invite == (size >= 7 && std::memcmp(data, "INVITE ", 7) == 0));
  for (const char* token : {"m=audio", "m=video"}) {
    uint16_t port = 0;
    if (sm::sdp_find_media_port(token, d, 20, 8, total, &port)) {
      const void* at = memmem(data, size, token, 7);
      FUZZ_REQUIRE(at != nullptr && static_cast<const uint8_t*>(at) > data);
    }
  }
  // A length beyond the packet reads nothing.
  uint16_t port = 0;
  FUZZ_REQUIRE(!sm::sdp_find_media_port("m=audio", d, 20, 8, total + 100, &port));
  FUZZ_REQUIRE(!sm::sip_is_invite(d, 20, 8 + uint32_t(size), total));
  sm::pkt_release(d);
  return 0;
}
