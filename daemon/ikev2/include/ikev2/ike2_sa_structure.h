// The structural check of an SA payload that the exchanges creating Child SAs (and rekeying IKE SAs) run on a
// payload they took out of a protected message, outside the message walk, and the texts of such errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// 0 when the SA payload (generic header first) is well formed, else the message error; `error_text` (when given)
// gets the error's text. `responder`: the payload came in a request.
uint32_t ike2_check_sa_structure(std::span<const uint8_t> whole, bool responder, std::string* error_text = nullptr);

// The log text of a message error (IKE2_ERR_TS_WIDENED and the like) met outside the message walk, with the value
// the text shows (a TS type, a protocol number).
std::string ike2_message_error_text(uint32_t code, uint32_t detail = 0);
