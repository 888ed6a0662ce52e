// IKE log records: the 16-byte SA reference and its text, log events with typed attributes, and the text
// record in which parts of the IKE code collect log text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include <lpcfg/idref.h>

class TLogMessage;

struct IkeSaRef {
  uint64_t spi;         // the SA's own SPI, bytes as stored
  uint32_t message_id;  // network byte order
  uint16_t log_level;
  uint8_t kind;  // 0 none, 1 bare reference, 2 IKEv2 SA with message ID and role
  uint8_t role;  // 1 initiator side, 2 responder side
};
static_assert(sizeof(IkeSaRef) == 16);

// The reference of an IKEv2 SA's exchange (role bit 0 initiator, 1 responder); the empty reference for
// any other version.
IkeSaRef ike_make_sa_ref(uint64_t spi, uint32_t major_version, uint32_t message_id, uint16_t log_level,
                         uint32_t role_bit);
std::string ike_sa_ref_text(const IkeSaRef& ref);
// The same reference as the policy layer's owner reference: its queries and log lines then name the exchange
// exactly as the engine's own records do (the message ID in network byte order).
idref ike_sa_idref(const IkeSaRef& ref);

void lp_log_message_init(TLogMessage& message, uint16_t message_id, const IkeSaRef& ref);

// Attribute codes of a type signature, one per nibble from the lowest, ending at the first 0.
enum : uint32_t {
  IKE_ATTR_U32 = 1,         // uint32_t, attribute type 4
  IKE_ATTR_I32 = 2,         // uint32_t, attribute type 3
  IKE_ATTR_U64 = 3,         // uint64_t, attribute type 5
  IKE_ATTR_TEXT = 4,        // const char*
  IKE_ATTR_IKE_RULE = 5,    // const void* rule reference: the IKE rule's name
  IKE_ATTR_IPSEC_RULE = 6,  // the IPsec rule's name
  IKE_ATTR_FILTER = 7,      // the filter's name
};

// Builds the message (not yet written) from the reference, the signature and the values.
void ike_log_build(TLogMessage& message, const IkeSaRef& ref, uint32_t signature, uint16_t message_id, va_list args);
// Builds and writes it. The id is 16 bits; it is passed as an unsigned int because the values follow it.
void ike_log_event(const IkeSaRef& ref, uint32_t signature, unsigned message_id, ...);

struct IkeTextRecord {
  uint32_t log_level = 0;
  uint32_t reserved = 0;
  std::string text;
};

void ike_report_append(IkeTextRecord& record, const char* text);
// For an IKEv2 Notify payload type (41): ":" and the notification's name, or its number when it has none.
// With a payload (size bytes, generic header first) the type is read from it; one too short to hold the
// type appends nothing. Other payload types append nothing.
void ike_append_notify_suffix(uint32_t payload_type, uint32_t version, const uint8_t* payload, size_t size,
                              uint32_t notify_type, uint32_t features, IkeTextRecord& record);
