#include <ikev2/ike2_sa_structure.h>

#include <ike/ike2_sa_payload.h>
#include <ike/in_message.h>
#include <ike/log_text.h>

namespace {

inline constexpr uint32_t INVALID_LENGTH = 144;

}  // namespace

uint32_t ike2_check_sa_structure(std::span<const uint8_t> whole, bool responder, std::string* error_text) {
  if (whole.size() < 4 || whole.size() > UINT16_MAX) return INVALID_LENGTH;
  // A message of its own around the payload: the check reads the header's version and direction.
  uint8_t header[IKE_HEADER_LENGTH] = {};
  header[17] = 0x20;
  header[19] = responder ? 0x08 : 0x20;
  IkeInMessage scratch(IkeEndpointRecord{}, IkeEndpointRecord{}, header, sizeof header);
  scratch.conditionA |= IKE_MSG_HANDED_OVER;  // the header is not the message's to free
  if (ike2_check_sa_payload(scratch, whole.data(), static_cast<uint32_t>(whole.size()))) return 0;
  if (error_text != nullptr) {
    IkeLogText text;
    *error_text = scratch.errorText(text);
  }
  return scratch.errorCode() != 0 ? scratch.errorCode() : INVALID_LENGTH;
}
