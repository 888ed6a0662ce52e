// The engine's class of the exchange that resumes an IKE SA, shared by the exchanges and the gateway selection.
#pragma once

#include <cstdint>

inline constexpr uint8_t IKE2_CLASS_RESUME = 6;
