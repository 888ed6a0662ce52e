// The message log's payload printers: the dispatcher that writes a payload's head and body, and the body
// printer of every IKEv2 payload type. Every printer reads at most size bytes and never past the
// payload's own length field, so it may be handed a peer's bytes as they came.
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
// Other pairs, and payloads shorter than their 4-byte header, print nothing.
void ike_log_append_payload(const uint8_t* payload, size_t size, uint32_t type, IkeLogText& log, uint32_t major_version,
                            uint32_t flags, const IkePayloadContext* context, bool close);

void ike2_print_sa_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_ke_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_id_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike_print_cert_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                            const IkePayloadContext* context);
void ike_print_certreq_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                               const IkePayloadContext* context);
void ike2_print_auth_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                             const IkePayloadContext* context);
void ike_print_nonce_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                             const IkePayloadContext* context);
void ike2_print_notify_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                               const IkePayloadContext* context);
void ike2_print_delete_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                               const IkePayloadContext* context);
void ike_vid_print_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_ts_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_sk_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_cp_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_eap_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                            const IkePayloadContext* context);
void ike2_print_skf_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                            const IkePayloadContext* context);
void ike2_print_ps_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);

// One transform (from its 8-byte header, size bytes of it) and one transform attribute.
void ike2_print_transform(const uint8_t* transform, size_t size, IkeLogText& log, uint32_t features,
                          bool with_kind_name);
void ike2_print_transform_attr(IkeLogText& log, const uint8_t* attribute, void* context);
// The name of a transform id of a transform type (1 to 12), as the SA and KE printers show it: the
// vocabulary's name, an unsupported id's name in angle brackets, or null (print the number). Private ids
// are named only with the own-product feature bit.
const char* ike2_transform_id_name(uint32_t type, uint32_t id, uint32_t features, std::string& scratch);

// The notification data of one type (data after the SPI) as the Notify printer shows it, without braces.
void ike2_print_notify_data(uint32_t type, const uint8_t* data, size_t length, IkeLogText& log, uint32_t flags);

// Printers that belong to the IKEv2 SA code, installed by it at start: the data of the notifications it
// owns (answering false leaves them to the generic form), the signature AlgorithmIdentifier of an AUTH
// payload and the recognised Vendor IDs (answering false prints the unrecognised form).
using IkeNotifyDataPrinter = bool (*)(uint32_t type, const uint8_t* data, size_t length, IkeLogText& log,
                                      uint32_t flags);
using IkeBytesPrinter = bool (*)(const uint8_t* data, size_t length, IkeLogText& log);
void ike_set_notify_data_printer(IkeNotifyDataPrinter printer);
void ike_set_signature_alg_printer(IkeBytesPrinter printer);
void ike_set_vid_printer(IkeBytesPrinter printer);
