// The identity of a log source (an IKE exchange, a policy-server request) that callers hand to every message the
// certificate manager writes for them.
#pragma once

#include <pkistore/export.h>

#include <cstdint>

class TLogMessage;

struct TLogIdent {
  uint8_t spi[8] = {};  // an IKE SPI
  uint8_t id[4] = {};   // a further identifier (a message id)
  int16_t level = -1;   // -1: the configured level
  uint8_t kind = 0;     // 0 no context, 1 the SPI, 2 the SPI and the identifier with the role
  uint8_t role = 0;     // 1 initiator, 2 responder
};

namespace CM {

// The identity of callers without an IKE context: all zero, level -1, kind 0.
PKISTORE_API const TLogIdent& DefaultLogIdent();

// Sets the message's level (the identity's, sign-extended) and its context text: empty for kind 0 and unknown
// kinds; the SPI as 16 upper-case hex digits for kind 1; for kind 2 those digits, ".", the identifier as 8 digits,
// and ",I" or ",R" for roles 1 and 2.
PKISTORE_API void ApplyLogIdent(TLogMessage& message, const TLogIdent& ident);

}  // namespace CM
