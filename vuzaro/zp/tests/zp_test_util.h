// Helpers of the core's tests: hex texts and descriptors.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <span>
#include <vector>

#include <wire/hex.h>

#include <zp/alg_vocabulary.h>
#include <zp/zp.h>

namespace zptest {

inline std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    // Separators vanish, so "0a 1b" and "0a:1b" read alike, but a "0x" prefix leaves its zero
    // behind as a digit. The cast matters because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Clearing the low bit keeps whole pairs: "abc" has 3 digits, cut to 2, leaving "ab".
  digits.resize(digits.size() & ~size_t{1});
  wire::from_hex(digits, out);
  return out;
}

inline std::string hex(const uint8_t* data, size_t length) {
  return wire::to_hex(std::span<const uint8_t>(data, length));
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// A descriptor as the IKE adapter writes it.
inline ZPAlgRecord descriptor(IkeAlgId id, uint32_t usage, uint32_t key_length = 0, uint32_t output = 0,
                              uint32_t extra = 0) {
  // Zero-filled first, so a field not assigned below reads as 0.
  ZPAlgRecord r{};
  r.Id = ike_alg_type(id);
  r.Type = usage;
  r.Mode = ike_alg_mode(id);
  r.KeyLength = key_length;
  r.OutputLength = output;
  r.ExtraKeyLength = extra;
  r.Flags = 2;
  return r;
}

}  // namespace zptest
