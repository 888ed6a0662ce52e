// The packet engine's log records and packet dumps: the first two bytes choose the interface and method, the rest
// is the record.
#include <kernel_link/klog.h>
#include <sievedrv/log_layout.h>
#include <sievedrv/wrap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

const sievedrv::LogInterface* const kInterfaces[] = {&sievedrv::kDispInLogInterface, &sievedrv::kDispOutLogInterface,
                                                     &sievedrv::kDispLogInterface, &sievedrv::kFwLogInterface};

// Every field the reader hands out lies inside the record.
void check_fields(unsigned iface, unsigned method, const uint8_t* record, size_t length) {
  const auto records = kInterfaces[iface]->records;
  if (method >= records.size()) return;
  const auto fields = kernel_link::klog_read_fields(records[method], record, length);
  if (!fields) return;
  for (size_t i = 0; i < records[method].fields.size(); ++i) {
    const std::span<const uint8_t> b = fields->bytes[i];
    if (!b.empty() && (b.data() < record || b.data() + b.size() > record + length)) std::abort();
  }
}

}  // namespace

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
      check_fields(data[0] % 4, data[1] % 64, record, length);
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
