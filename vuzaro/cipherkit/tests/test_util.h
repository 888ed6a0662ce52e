// Helpers shared by the cipherkit tests.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <wire/bytes.h>
#include <wire/hex.h>

namespace cktest {

inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  wire::from_hex(s, out);
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }
inline std::string to_hex(const std::vector<uint8_t>& v) { return wire::to_hex(v); }

// Deterministic randomness: failures reproduce.
inline std::mt19937_64& rng() {
  static std::mt19937_64 g(0x9e3779b97f4a7c15ull);
  return g;
}
inline std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng()());
  return v;
}
inline uint32_t random_u32() { return static_cast<uint32_t>(rng()()); }

// Key words from 32 bytes (little-endian words) and a masked form of them.
struct MaskedKey {
  uint32_t plain[8];
  uint32_t stored[8];
  uint32_t mask[8];
};
inline MaskedKey masked_from_words(const uint32_t words[8], bool random_mask) {
  MaskedKey k{};
  for (int i = 0; i < 8; ++i) {
    k.plain[i] = words[i];
    k.mask[i] = random_mask ? random_u32() : 0;
    k.stored[i] = words[i] + k.mask[i];
  }
  return k;
}
inline MaskedKey masked_from_bytes_le(const uint8_t* key, bool random_mask) {
  uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = wire::load_le32(key + 4 * i);
  return masked_from_words(w, random_mask);
}

}  // namespace cktest
