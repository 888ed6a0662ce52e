#pragma once
// Bytes as lower-case hexadecimal, the form the tests' Python clients take binary arguments in.
#include <string>

#include <wire/hex.h>

namespace vt_test {

inline std::string hex(const std::string& bytes) { return wire::to_hex(bytes); }

}  // namespace vt_test
