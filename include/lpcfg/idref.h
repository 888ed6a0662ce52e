#pragma once
// The owner reference of policy objects, also used as the log context of a parse: its tag sets the level of
// every message written under it (65534 = never written).
#include <cstdint>

class TLogMessage;

struct idref {
  uint64_t id = 0;  // id or SPI
  uint32_t value = 0;
  uint16_t tag = 0;  // sign-extended into a message's level
  uint8_t kind = 0;  // 0 no text, 1 id, 2 id.value with the role
  uint8_t role = 0;  // kind 2: 1 initiator, 2 responder, other values none
};
static_assert(sizeof(idref) == 16, "idref is a 16-byte record");

// The level a message takes under the reference: the tag, sign-extended.
inline int32_t idref_level(const idref& ref) { return static_cast<int16_t>(ref.tag); }

// Gives the message the reference's level and, for kinds 1 and 2, appends the reference's text to its context: the
// id's 8 bytes in memory order as upper-case hex; for kind 2 then ".", the value's 4 bytes and ",I" or ",R".
void lp_log_set_idref(TLogMessage& message, const idref& ref);
