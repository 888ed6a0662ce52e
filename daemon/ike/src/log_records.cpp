// SA references and typed log events.
#include "ike/log_records.h"

#include <wire/hex.h>

#include <cstring>

#include <logsink/message.h>

#include "ike/notify_names.h"
#include "ike/neighbours.h"

IkeSaRef ike_make_sa_ref(uint64_t spi, uint32_t major_version, uint32_t message_id, uint16_t log_level,
                         uint32_t role_bit) {
  // A version other than 2 yields the zeroed reference, whose kind of 0 makes ike_sa_ref_text
  // return an empty string.
  IkeSaRef ref{};
  if (major_version != 2) return ref;
  ref.spi = spi;
  // Stored most significant byte first, because ike_sa_ref_text prints the bytes as they lie in
  // memory: message id 5 then reads 00000005 on a machine of either byte order.
  const uint8_t be[4] = {static_cast<uint8_t>(message_id >> 24), static_cast<uint8_t>(message_id >> 16),
                         static_cast<uint8_t>(message_id >> 8), static_cast<uint8_t>(message_id)};
  std::memcpy(&ref.message_id, be, 4);
  ref.log_level = log_level;
  ref.kind = 2;
  // The lowest bit selects the role: 0 becomes 1, printed as ",I", and 1 becomes 2, printed as
  // ",R".
  ref.role = static_cast<uint8_t>((role_bit & 1) + 1);
  return ref;
}

idref ike_sa_idref(const IkeSaRef& ref) {
  idref out;
  out.id = ref.spi;
  out.value = ref.message_id;
  out.tag = ref.log_level;
  out.kind = ref.kind;
  out.role = ref.role;
  return out;
}

std::string ike_sa_ref_text(const IkeSaRef& ref) {
  // The values' bytes as they are in memory.
  auto hex = [](std::string& out, const void* data, size_t n) {
    wire::append_hex(out, std::span<const uint8_t>(static_cast<const uint8_t*>(data), n), wire::HexCase::Upper);
  };
  std::string out;
  // Kind 1 prints the SPI alone, kind 2 adds the message id and the role, and other kinds print
  // nothing.
  if (ref.kind != 1 && ref.kind != 2) return out;
  hex(out, &ref.spi, 8);
  if (ref.kind == 2) {
    out += ".";
    hex(out, &ref.message_id, 4);
    out += ref.role == 1 ? ",I" : ref.role == 2 ? ",R" : "";
  }
  return out;
}

void lp_log_message_init(TLogMessage& message, uint16_t message_id, const IkeSaRef& ref) {
  message.id = message_id;
  message.level = ref.log_level;
  message.context = ike_sa_ref_text(ref);
}

void ike_log_build(TLogMessage& message, const IkeSaRef& ref, uint32_t signature, uint16_t message_id, va_list args) {
  lp_log_message_init(message, message_id, ref);
  // The signature holds one attribute code in every four bits, the first argument in the lowest,
  // and a zero code ends it, so 32 bits describe at most eight attributes. The codes must match
  // the passed arguments in type and order, since va_arg cannot check them.
  for (uint32_t s = signature; (s & 15) != 0; s >>= 4) {
    switch (s & 15) {
      case IKE_ATTR_U32:
        message.u32(va_arg(args, uint32_t));
        break;
      case IKE_ATTR_I32:
        message.i32(static_cast<int32_t>(va_arg(args, uint32_t)));
        break;
      case IKE_ATTR_U64:
        message.i64(static_cast<int64_t>(va_arg(args, uint64_t)));
        break;
      case IKE_ATTR_TEXT: {
        const char* text = va_arg(args, const char*);
        // A null text still adds an attribute, so the ones after it keep their positions.
        message.text(text != nullptr ? text : "");
        break;
      }
      case IKE_ATTR_IKE_RULE:
      case IKE_ATTR_IPSEC_RULE:
      case IKE_ATTR_FILTER: {
        // Rules are u32 ids, filters filter references.
        const void* rule = va_arg(args, const void*);
        std::string name;
        IkeRulePolicy& policy = ike_neighbours().rules;
        const bool found = (s & 15) == IKE_ATTR_IKE_RULE
                               ? policy.lsp_log_rule_isakmp_name(static_cast<const uint32_t*>(rule), &name)
                           : (s & 15) == IKE_ATTR_IPSEC_RULE
                               ? policy.lsp_log_rule_ipsec_name(static_cast<const uint32_t*>(rule), &name)
                               : policy.lsp_log_filter_name(static_cast<const lpsadb_filter_ref*>(rule), &name);
        // A rule or filter that the policy cannot name is logged as "unknown", which keeps the
        // number of attributes the same.
        message.text(found ? name : "unknown");
        break;
      }
      default:
        return;  // a code the signature does not know ends the attributes
    }
  }
}

// message_id is an unsigned int and is narrowed inside, because va_start must not be given a
// parameter of a type that default promotion would change, such as uint16_t.
void ike_log_event(const IkeSaRef& ref, uint32_t signature, unsigned message_id, ...) {
  const auto id = static_cast<uint16_t>(message_id);
  TLogMessage message(id);
  va_list args;
  va_start(args, message_id);
  ike_log_build(message, ref, signature, id, args);
  va_end(args);
}

void ike_report_append(IkeTextRecord& record, const char* text) {
  if (record.log_level != 0 && text != nullptr) record.text += text;
}

// Adds a colon and the notify type to the text of an IKEv2 notify payload (type 41). If the
// payload is given, its bytes 6 and 7 replace the notify_type argument: 0x40 0x04 is 16388. A
// payload shorter than 8 bytes adds nothing, and a type without a name is written as its number.
void ike_append_notify_suffix(uint32_t payload_type, uint32_t version, const uint8_t* payload, size_t size,
                              uint32_t notify_type, uint32_t features, IkeTextRecord& record) {
  if (record.log_level == 0 || payload_type != 41 || version != 2) return;
  if (payload != nullptr) {
    if (size < 8) return;
    notify_type = static_cast<uint32_t>(payload[6] << 8 | payload[7]);
  }
  const char* name = ike2_notify_name(notify_type, features);
  record.text += ":";
  record.text += name != nullptr ? name : std::to_string(notify_type);
}
