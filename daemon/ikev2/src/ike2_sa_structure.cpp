#include <ikev2/ike2_sa_structure.h>

#include <ikev2/payloads/ike2_sa_payload.h>
#include <ike/in_message.h>
#include <ike/log_text.h>

#include <array>

namespace {

std::array<uint8_t, IKE_HEADER_LENGTH> scratch_header(bool responder) {
  std::array<uint8_t, IKE_HEADER_LENGTH> header{};
  header[17] = 0x20;
  header[19] = responder ? 0x08 : 0x20;
  return header;
}

// A message of its own around a payload taken out of another: the checks read the header's version and direction.
struct Scratch {
  explicit Scratch(bool responder)
      : header(scratch_header(responder)),
        message(IkeEndpointRecord{}, IkeEndpointRecord{}, header.data(), IKE_HEADER_LENGTH) {
    message.conditionA |= IKE_MSG_HANDED_OVER;  // the header is not the message's to free
  }
  std::array<uint8_t, IKE_HEADER_LENGTH> header;
  IkeInMessage message;
};

}  // namespace

std::string ike2_message_error_text(uint32_t code, uint32_t detail) {
  Scratch s(false);
  s.message.setError(code, 0, detail);
  IkeLogText text;
  return s.message.errorText(text);
}

uint32_t ike2_check_sa_structure(std::span<const uint8_t> whole, bool responder, std::string* error_text) {
  if (whole.size() < 4 || whole.size() > UINT16_MAX) return IKE_MSG_BAD_PAYLOAD_LENGTH;
  Scratch s(responder);
  IkeInMessage& scratch = s.message;
  if (ike2_check_sa_payload(scratch, whole.data(), static_cast<uint32_t>(whole.size()))) return 0;
  if (error_text != nullptr) {
    IkeLogText text;
    *error_text = scratch.errorText(text);
  }
  return scratch.errorCode() != 0 ? scratch.errorCode() : IKE_MSG_BAD_PAYLOAD_LENGTH;
}
