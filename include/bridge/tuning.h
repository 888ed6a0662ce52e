// Fixed limits of the command bridge that both ends and every module's listener may rely on.
#pragma once

#include <cstdint>

namespace bridge::tuning {

// The largest request payload a command of the system takes: a policy text sent for activation (module 5), which
// the policy editor holds up to 100000000 bytes, with its reason text and length fields. A request announcing more
// ends the session that sent it.
inline constexpr uint32_t kMaxRequestPayload = 100000000u + (1u << 20);

}  // namespace bridge::tuning
