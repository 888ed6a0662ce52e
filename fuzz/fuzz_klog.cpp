// The packet engine's log records and packet dumps: the first two bytes choose the interface and method, the rest
// is the record.
#include <kernel_link/klog.h>
#include <sievedrv/wrap.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* record = data + 2;
  const size_t length = size - 2;
  switch (data[0] % 6) {
    case 0:
    case 1:
    case 2:
    case 3: {
      auto ev = kernel_link::klog_decode(kernel_link::KlogInterface(data[0] % 4), data[1] % 64, record, length);
      if (ev) (void)kernel_link::klog_event_text(*ev);
      break;
    }
    case 4:
      (void)kernel_link::klog_packet_dump(record, length, data[1] & 1);
      break;
    default:
      (void)sievedrv::decode_interface_info(record, length);
      if (length >= 32) (void)kernel_link::klog_selector_pair_text(record, int(data[1] % 3) - 1);
      break;
  }
  return 0;
}
