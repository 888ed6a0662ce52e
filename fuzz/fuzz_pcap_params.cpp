// The daemon's parameter record as the driver reads it: any bytes are either refused or give a mask within the
// processors that names at least one, and a log text of bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pcap/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t processors = uint32_t(data[0]) + 1;
  sievedrv_mod::PcapParams p;
  if (!sievedrv_mod::pcap_params_decode(data + 1, uint32_t(size - 1), processors, &p)) return 0;
  bool any = false;
  for (uint32_t i = 0; i < 256; ++i) {
    const bool on = (p.threads_mask[i / 32] >> (i % 32)) & 1;
    if (on && i >= processors) std::abort();
    any = any || on;
  }
  if (!any) std::abort();
  const sievedrv_mod::PcapParams stock;
  if (sievedrv_mod::pcap_params_text(stock, p, true).size() > 512) std::abort();
  if (!sievedrv_mod::pcap_params_text(p, p, false).empty()) std::abort();
  return 0;
}
