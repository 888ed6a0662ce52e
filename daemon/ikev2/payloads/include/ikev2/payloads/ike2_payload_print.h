// The body printers of the IKEv2 payloads for the message log, which the engine's dispatcher reaches through
// ike2_payload_printer once the IKEv2 message codec is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ike/payload_print.h"

// The body printer of an IKEv2 payload type the engine does not print itself, or null.
IkePayloadPrinter ike2_payload_printer(uint32_t type);

void ike2_print_sa_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_ke_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_id_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                           const IkePayloadContext* context);
void ike2_print_auth_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                             const IkePayloadContext* context);
void ike2_print_notify_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
                               const IkePayloadContext* context);
void ike2_print_delete_payload(const uint8_t* payload, size_t size, IkeLogText& log, uint32_t flags,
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
// owns (answering false leaves them to the generic form) and the signature AlgorithmIdentifier of an AUTH
// payload.
using IkeNotifyDataPrinter = bool (*)(uint32_t type, const uint8_t* data, size_t length, IkeLogText& log,
                                      uint32_t flags);
void ike_set_notify_data_printer(IkeNotifyDataPrinter printer);
void ike_set_signature_alg_printer(IkeBytesPrinter printer);
