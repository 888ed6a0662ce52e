// The daemon's interface list as the driver's interface-id table parses it: any bytes either install a list or
// are refused, never read past the payload or allocate by a forged count.
#include <cstddef>
#include <cstdint>

#include "pcap/niid.h"
#include "pcap/workers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sievedrv_mod::WorkerState workers;
  static const bool ready = sievedrv_mod::pcap_wrap_init_(workers, 2, 16);
  (void)ready;
  static sievedrv_mod::NiidState ns;
  ns.workers = &workers;
  if (sievedrv_mod::niid_update(ns, data, size)) (void)sievedrv_mod::niid_id_by_key(ns, 0x0100000A);
  sievedrv_mod::niid_reset(ns, true);
  return 0;
}
