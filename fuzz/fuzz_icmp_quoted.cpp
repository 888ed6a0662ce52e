// The packet quoted in an ICMP error, read from the bytes a peer sent: the selector builds only from a quoted
// header that fits, a short one asks for bytes that then suffice, and the whole-packet read agrees with the
// contiguous one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/pkt.h"
#include "pcap/workers.h"
#include "core/pkt_helpers.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + 60 + 8 + 60 + 16) return 0;
  const bool received = data[0] & 1;
  const uint8_t* icmp = data + 1;
  const uint32_t held = uint32_t(size - 1);
  sm::pkt_selector sel{};
  const int need = sm::icmp_quoted_selector(icmp, held, received, &sel);
  if (need > 0) {
    // More bytes of the same packet build it or break on the quoted header within two asks.
    uint8_t more[8 + 60 + 8] = {};
    std::memcpy(more, icmp, held < sizeof(more) ? held : sizeof(more));
    uint32_t now = held;
    int again = need;
    for (int ask = 0; ask < 2 && again > 0; ++ask) {
      now += uint32_t(again);
      if (now > sizeof(more)) std::abort();
      sm::pkt_selector s{};
      again = sm::icmp_quoted_selector(more, now, received, &s);
    }
    if (again > 0) std::abort();
  } else if (need == 0) {
    if (held < 36 || held < 8 + (icmp[8] & 0x0F) * 4u + 8) std::abort();
  } else if (held < 36 || (icmp[8] & 0x0F) >= 5) {
    std::abort();
  }
  // The same bytes behind a 20-byte IPv4 header, read through the packet.
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 20 + held, 0);
  if (!ip) return 0;
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  std::memcpy(ip + 20, icmp, held);
  sm::pkt_desc* d = sm::pkt_desc_alloc(seg, received ? sm::kPktReceived : 0);
  if (!d) return 0;
  sm::pkt_selector whole{};
  const int whole_need = sm::icmp_error_inner_selector_need(d, ip, &whole);
  if (whole_need != need || (need == 0 && std::memcmp(&whole, &sel, sizeof(sel)) != 0)) std::abort();
  sm::pkt_release(d);
  return 0;
}
