// Payload tables: the static description of an exchange's messages that the engine walks to build outgoing
// messages (writers), to process received ones (readers, with mandatory, optional, repeated and unexpected
// payloads) and to run the exchange's control functions between messages.
#pragma once

#include <cstdint>
#include <vector>

class IkeExchange;
class IkeInMessage;
class IkeOutMessage;
class IkeEvent;
struct IkePayloadEntry;

// Appends the entry's payload(s) (insertion UINT32_MAX) or inserts them at the offset; false defers the entry.
using IkePayloadWriter = bool (*)(IkeExchange& exchange, IkeOutMessage& message, uint32_t insertion, IkeEvent* event,
                                  uint16_t parameter, uint32_t resume);
// Claims the payload (from its generic header; null: no payload matched and the entry asks to be told).
using IkePayloadReader = bool (*)(IkeExchange& exchange, IkeInMessage& message, const uint8_t* payload,
                                  uint16_t parameter);
// A section's control function for one side (role 0 initiator, 1 responder); `entry` is set for the call after
// the section's message is built.
using IkeControlFunction = void (*)(IkeExchange& exchange, IkeEvent* event, uint32_t resume, uint32_t role,
                                    const IkePayloadEntry* entry);

// Entry flags.
inline constexpr uint16_t IKE_PT_PASS_MASK = 0x0007;
inline constexpr uint16_t IKE_PT_NEGATE = 0x0008;
inline constexpr uint16_t IKE_PT_MANDATORY = 0x0000;
inline constexpr uint16_t IKE_PT_PRESENCE_SETS = 0x0010;
inline constexpr uint16_t IKE_PT_ABSENCE_CLEARS = 0x0020;
inline constexpr uint16_t IKE_PT_OPTIONAL = 0x0030;
inline constexpr uint16_t IKE_PT_PRESENCE_MASK = 0x0030;
inline constexpr uint16_t IKE_PT_CALL_WHEN_ABSENT = 0x0040;
inline constexpr uint16_t IKE_PT_CRITICAL = 0x0080;  // control entry: call after the message is built
inline constexpr uint16_t IKE_PT_ORDER_CHECK = 0x0100;
inline constexpr uint16_t IKE_PT_REPEATED = 0x0200;
inline constexpr uint16_t IKE_PT_REPEATED_IF_SA = 0x0400;
inline constexpr uint16_t IKE_PT_STAGE_MASK = 0xF000;
inline constexpr uint16_t ike_pt_stage(uint32_t stage) { return static_cast<uint16_t>((1u << (stage - 1)) << 12); }

// Resume codes.
inline constexpr uint32_t IKE_RESUME_MESSAGE = 0;
inline constexpr uint32_t IKE_RESUME_START = 1;
inline constexpr uint32_t IKE_RESUME_CONTINUE = 3;
inline constexpr uint32_t IKE_RESUME_BUILD = 0xE000;
inline constexpr uint32_t IKE_RESUME_SEND = 0xF000;

// Feature value of the control entry that ends a table.
inline constexpr uint8_t IKE_PT_END = 255;

struct IkePayloadEntry {
  uint8_t type;  // 0: a control entry
  uint8_t feature;
  uint16_t flags;
  uint16_t condition;
  uint16_t parameter;
  IkePayloadWriter writer;
  IkePayloadReader reader;
  IkeControlFunction initiatorControl;
  IkeControlFunction responderControl;
};

// The payloads of the message's chain in order (the inner ones of a decrypted SK payload after it), as many as its
// claims block holds: claims[i] belongs to out[i].
void ike_message_payloads(const IkeInMessage& message, std::vector<const uint8_t*>& out);
// From the position on, the first control entry matching the exchange's stage, or the entry before the end entry.
uint32_t ike_table_next_section(const IkeExchange& exchange, uint32_t position);
// Only control entries remain from the position to the end, and no query is pending.
[[nodiscard]] bool ike_table_at_end(const IkeExchange& exchange);
// The first payload entry or the end entry from the position on.
uint32_t ike_item_list_first(const IkePayloadEntry* table, uint32_t position);
// Whether the entry applies to the exchange's stage.
[[nodiscard]] bool ike_table_stage_matches(const IkePayloadEntry& entry, uint32_t stage);
