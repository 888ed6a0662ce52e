// Helpers of the core's tests: hex texts and descriptors.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zp/alg_vocabulary.h>
#include <zp/zp.h>

namespace zptest {

inline std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// A descriptor as the IKE adapter writes it.
inline ZPAlgRecord descriptor(IkeAlgId id, uint32_t usage, uint32_t key_length = 0, uint32_t output = 0,
                              uint32_t extra = 0) {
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
