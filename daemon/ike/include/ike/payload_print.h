// The message log's payload printers: the dispatcher that writes a payload's head and body, the body printers of
// the payloads every version shares, and the hook through which a protocol version gives the others. Every printer
// reads at most size bytes and never past the payload's own length field, so it may be handed a peer's bytes as
// they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ike/log_text.h"

// What a printer may know of the message or exchange being printed; null when nothing is known.
struct IkePayloadContext {
  bool has_transforms = false;  // the IKE SA's negotiated transforms give the IV and ICV lengths
  uint32_t iv_length = 0;
  uint32_t icv_length = 0;
  uint32_t fragments = 0;           // a reassembled message: the number of its fragments
  uint32_t reassembled_length = 0;  // and the length of its reassembled SK payload
};

// A body printer: the payload from its generic header, at most size bytes of it, the flags (the
// exchange's two feature words joined) and the context.
using IkePayloadPrinter = void (*)(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                                   const IkePayloadContext* context);

// The head of the payload (major version, type) and its body; with close the item is ended afterwards.
// Other pairs, and payloads shorter than their 4-byte header, print nothing; a payload whose version printer is
// not installed prints its head only.
void ike_log_append_payload(const uint8_t* payload, size_t size, uint32_t type, IkeLogText& log, uint32_t major_version,
                            uint32_t flags, const IkePayloadContext* context, bool close);

// The body printer of a payload type, or null; the protocol version installs it as it starts.
using IkePayloadPrinterLookup = IkePayloadPrinter (*)(uint32_t type);
void ike_set_payload_printers(IkePayloadPrinterLookup lookup);

// The bytes of a payload a printer may read: its length field, within the size bytes the caller holds.
size_t ike_payload_print_length(const uint8_t* payload, size_t size);

void ike_print_cert_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                            const IkePayloadContext* context);
void ike_print_certreq_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                               const IkePayloadContext* context);
void ike_print_nonce_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                             const IkePayloadContext* context);
void ike_vid_print_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);

// The recognised Vendor IDs, installed by the engine's vendor table (answering false prints the unrecognised form).
using IkeBytesPrinter = bool (*)(const uint8_t* data, size_t length, IkeLogText& log);
void ike_set_vid_printer(IkeBytesPrinter printer);
