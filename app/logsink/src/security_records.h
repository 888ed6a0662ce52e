#pragma once
// Records that are the evidence of what administrators did and what the policy became: administrator logins,
// logouts and refusals, policy activations and their outcomes, changes of the policy and the settings. The newest
// backup of the log that holds one is never rotated away.
#include <cstdint>

namespace elog {

// Whether a record of the message counts as evidence. `by_client`: it was caused by a client whose records are
// limited (not root); such a record counts only when the client could not have caused it without an
// administrator's rights, so that no user can move the evidence along by causing refusals.
bool is_security_record(uint32_t id, bool by_client);

}  // namespace elog
