// What IKE cryptography uses of the certificate manager.
#pragma once

#include <cstdint>
#include <string>

namespace CM {

// SHA-1 of the data into 20 bytes; false when it cannot be computed.
[[nodiscard]] bool IkeCalculateSHA1(const void* data, uint32_t length, uint8_t out[20]);
// The secret value of the preshared key of that name; false when there is none.
[[nodiscard]] bool GetPresharedKeyByName(const char* name, std::string& key);

}  // namespace CM
