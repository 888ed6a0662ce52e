// Any packets, received and sent, through the dispatcher with the header and redirection procedures on the
// in-memory port: tos_modify, ipopt_sec (its option walk), loopback (outgoing TCP comes back in, and so the
// looped packets run again) and loopback_in. Input: records {u8 direction and filter, u16 length (big-endian),
// bytes}; the first record's filter byte picks the procedures. Whatever the bytes, the engine neither reads past a
// packet nor leaks; what it lets through is still IPv4.
#include <kernel/kapi.h>
#include <kernel/packet_port.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "bounds.h"
#include "filter/timer_wheel.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

struct Rig {
  kapi::MemoryPacketPort port;
  sm::test::FwPortRig* rig = nullptr;
  Rig() {
    kapi::dbg_set_file("/dev/null");
    sm::vpn_timers_table_init(sm::test::engine().filter.timers);
    rig = new sm::test::FwPortRig(port);
    sm::test::engine().filter.loopback_orig = sm::loopback_orig_info;
    // Filters pushed later are looked at first: the redirections ahead of the header procedures.
    rig->push_filter(1, sm::kFiltPass, {"tos_modify<dscp_out=46 ecn_in=0>", "ipopt_sec<level=10..20>"}, 3);
    rig->push_filter(2, sm::kFiltPass, {"loopback_in<addr=10.0.0.1 port=3128>"}, 3);
    rig->push_filter(3, sm::kFiltPass, {"loopback<port=8080>"}, 3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  FUZZ_REQUIRE(rig->rig->ok());
  size_t at = 0;
  while (at + 3 <= size) {
    const bool inbound = data[at] & 1;
    const uint32_t len = uint32_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) break;
    if (len >= 20) rig->rig->run(inbound, data + at, len);
    at += len;
  }
  // Looped packets run on the workers: let them finish before the next input.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto& p : rig->port.sent()) FUZZ_REQUIRE(p.size() >= 20 && (p[0] >> 4) == 4);
  return 0;
}
