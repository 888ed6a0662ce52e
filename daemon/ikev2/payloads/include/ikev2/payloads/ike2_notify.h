// IKEv2 Notify (41) and Delete (42) payloads: building, structural checks, the protocol check, the NAT detection
// hash, the delete lists of an INFORMATIONAL exchange, and the unprotected error answers sent outside any
// exchange under the engine's rate limits.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/log_text.h>

#include <cstdint>
#include <vector>

class IkeEngine;
class IkeInMessage;
class IkeOutMessage;

// Message errors of the payload readers.
inline constexpr uint32_t IKE2_ERR_SPI_SIZE = 147;
inline constexpr uint32_t IKE2_ERR_PROTOCOL = 154;

// Protocol kinds of a payload's protocol id and SPI size.
enum Ike2ProtocolKind : uint32_t {
  IKE2_KIND_AH = 0,
  IKE2_KIND_ESP = 1,
  IKE2_KIND_IKE = 3,
  IKE2_KIND_REFUSED = 4,
};
// Protocol 0 or 1 without SPI: the IKE SA; 2 and 3 with a 4-octet SPI: AH and ESP. Refused kinds leave the message
// error (154 with the protocol id, 147 with the SPI size) in `error` and `detail`.
uint32_t ike2_protocol_kind(uint8_t protocol, uint8_t spi_size, uint32_t& error, uint32_t& detail);
// The same, recording the error on the message (the first error stays).
uint32_t ike2_protocol_kind(IkeInMessage& message, uint8_t protocol, uint8_t spi_size);
// The plain checks of a received Notify payload whose value a handler takes (the dispatcher's, and those of the
// exchanges that read their notifications themselves): the protocol check, then SPI size 0, since the value follows
// the header. 0, or the message error (147 with the SPI size, 154 with the protocol id) with its detail.
uint32_t ike2_check_notify_value(uint8_t protocol, uint8_t spi_size, uint32_t& detail);
// The same for a payload (generic header first), recording the error on the message; false when refused.
[[nodiscard]] bool ike2_check_notify_value(IkeInMessage& message, const uint8_t* payload);

// Structural checks for the message walk: 0 or IKE_MSG_BAD_PAYLOAD_LENGTH (144). `payload` starts with the
// generic header; `length` is the payload's length.
uint32_t ike2_check_notify_payload(const uint8_t* payload, uint32_t length);
uint32_t ike2_check_delete_payload(const uint8_t* payload, uint32_t length);

// Appends a Notify payload (protocol 0, SPI size 0, next payload 0: the message builder links it) with room for
// `data_length` octets of data; their address, or null when memory ran out.
uint8_t* ike2_build_notify(IkeOutMessage& message, uint16_t type, uint32_t data_length);

// SHA-1 over the SPIs (16 octets as in the IKE header), the IPv4 address and the UDP port, both in network order.
// The address is in host order here. False when the digest fails.
[[nodiscard]] bool ike2_natd_hash(const uint8_t spis[16], uint32_t ipv4, uint16_t port, uint8_t out[20]);

// The SPIs of an INFORMATIONAL exchange's Delete payloads.
struct Ike2DeleteLists {
  std::vector<uint32_t> ah;
  std::vector<uint32_t> esp;
  bool ikeSeen = false;
};

// Appends the Delete payloads: without lists (the IKE SA is deleted) the initiator writes one payload for the IKE
// SA and the responder none; with lists AH then ESP, the responder leaving out zero SPIs (SAs it did not find).
// An empty list writes no payload. The payloads are chained to each other; the last has next payload 0. False when
// memory ran out.
[[nodiscard]] bool ike2_build_delete_payloads(IkeOutMessage& message, bool responder, const Ike2DeleteLists* lists);

// Collects the SPIs of one received Delete payload (structurally checked). A payload for the IKE SA marks it
// seen; after it AH and ESP payloads are ignored; zero SPIs are skipped. A refused protocol changes nothing
// (the error goes to the message).
void ike2_process_delete_payload(IkeInMessage& message, const uint8_t* payload, Ike2DeleteLists& lists);
// The same without a message: the protocol error, when there is one, in `error`.
void ike2_process_delete_payload(const uint8_t* payload, Ike2DeleteLists& lists, uint32_t& error);

// The unprotected answer to a received request (whose bytes begin with `header_offset` octets of non-ESP marker
// before the IKE header): UNSUPPORTED_CRITICAL_PAYLOAD (1, with the refused payload type), INVALID_IKE_SPI (4) or
// INVALID_MAJOR_VERSION (5). Empty for another type or a message shorter than the header. `trailing` holds
// further Notify payloads chained behind the notification (the QCD tokens of an INVALID_IKE_SPI answer), whole.
std::vector<uint8_t> ike2_unprotected_error_datagram(const uint8_t* received, uint32_t received_length,
                                                     uint32_t header_offset, uint32_t type, uint8_t payload_type,
                                                     const std::vector<uint8_t>& trailing = {});
// INVALID_SPI to a peer without an IKE SA: all-ones SPIs, INFORMATIONAL, initiator, message ID 0; with the non-ESP
// marker in front when `marker`. `spi` as the SA tables hold it (the ESP header's bytes in memory order).
std::vector<uint8_t> ike2_invalid_spi_datagram(uint32_t spi, bool marker);

// Rate classes of the engine's limiter.
inline constexpr uint32_t IKE2_RATE_MAJOR_VERSION = 0;
inline constexpr uint32_t IKE2_RATE_INVALID_SPI = 1;
inline constexpr uint32_t IKE2_RATE_INVALID_IKE_SPI = 2;
inline constexpr uint32_t IKE2_RATE_UNSUPPORTED_CRITICAL = 4;

// How the answers leave; unset: the transport.
using Ike2DatagramSender = bool (*)(const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                                    const uint8_t* bytes, uint16_t length);

// Sends the unprotected answer back from the message's local endpoint when the limiter allows one more event of
// the type's class under `limit` (ERRNTF_POLICY: 0 never, 4294967295 always). True when it was sent.
bool ike2_send_unprotected_error(IkeEngine& engine, const IkeInMessage& message, uint32_t type, uint8_t payload_type,
                                 uint32_t limit, Ike2DatagramSender sender = nullptr,
                                 const std::vector<uint8_t>& trailing = {});
// INVALID_SPI outside any IKE SA for protocol kinds AH and ESP, under the limiter's class 1. Endpoints without
// ports use `ike_port` on both sides; otherwise the message carries the non-ESP marker.
[[nodiscard]] bool ike2_send_invalid_spi_outside_sa(IkeEngine& engine, IkeEndpointRecord local,
                                                    IkeEndpointRecord remote, uint32_t kind, uint32_t spi,
                                                    uint32_t limit, uint16_t ike_port,
                                                    Ike2DatagramSender sender = nullptr);
