// IKEv2 payloads from a peer through the message log's printers: the first byte picks the payload type,
// the second the verbosity, the feature flags and whether the IKE SA's transforms are known; the rest is
// the payload as received, copied to an exact-size buffer so that a read past its end is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ikev2/payloads/ike2_payload_print.h"
#include "ike/payload_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool printers_given = (ike_set_payload_printers(ike2_payload_printer), true);
  (void)printers_given;
  if (size < 2 || size > 0x10002) return 0;
  static const uint32_t kTypes[] = {33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 53, 54};
  const uint32_t type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const uint8_t mode = data[1];
  std::vector<uint8_t> payload(data + 2, data + size);
  IkePayloadContext context;
  context.has_transforms = true;
  context.iv_length = (mode >> 4) & 0x0F;
  context.icv_length = 16;
  context.fragments = (mode & 0x40) ? 2 : 0;
  context.reassembled_length = static_cast<uint32_t>(payload.size());
  IkeLogText log;
  log.verbosity = 1 + (mode & 3);
  const uint32_t flags = ((mode & 4) ? 0x1u : 0u) | ((mode & 8) ? 0x8000u : 0u);
  ike_log_append_payload(payload.empty() ? nullptr : payload.data(), payload.size(), type, log, 2, flags,
                         (mode & 0x80) ? &context : nullptr, true);
  return 0;
}
