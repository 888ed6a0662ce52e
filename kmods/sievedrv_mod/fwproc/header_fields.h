#pragma once
// The IPv4 and TCP header-field options of the header-testing procedures: each value checked, defaults applied,
// and the records their runs compare packets with. Every reader returns null or an error text (fixed texts, or
// formatted into the caller's buffer of kSelErrorSize bytes).
#include <cstdint>

namespace sievedrv_mod {

// IPv4 fragment-word flag bits as they sit in the header's flags/offset field.
inline constexpr uint16_t kIpFlagRS = 0x8000;
inline constexpr uint16_t kIpFlagDF = 0x4000;
inline constexpr uint16_t kIpFlagMF = 0x2000;

// TCP flags laid out in the tcph_match words (bits 7-15).
inline constexpr uint16_t kTcpFlagFIN = 0x8000;
inline constexpr uint16_t kTcpFlagSYN = 0x4000;
inline constexpr uint16_t kTcpFlagRST = 0x2000;
inline constexpr uint16_t kTcpFlagPSH = 0x1000;
inline constexpr uint16_t kTcpFlagACK = 0x0800;
inline constexpr uint16_t kTcpFlagURG = 0x0400;
inline constexpr uint16_t kTcpFlagECE = 0x0200;
inline constexpr uint16_t kTcpFlagCWR = 0x0100;
inline constexpr uint16_t kTcpFlagNS = 0x0080;
inline constexpr uint16_t kTcpFlagsAll = 0xFF80;

// Closed ranges over the IPv4 header's fields, 16-bit values in host order.
struct iph_match {
  uint8_t ver_ihl_lo, ver_ihl_hi;  // 0x40 | ihl: the whole first byte, version 4
  uint8_t tos_lo, tos_hi;          // DSCP in bits 2-7, ECN in bits 0-1, each compared on its own
  uint16_t len_lo, len_hi;
  uint16_t id_lo, id_hi;
  uint16_t frag_lo, frag_hi;  // offset range in bits 0-12; bits 13-15: the flags mask (lo), the wanted flags (hi)
  uint8_t ttl_lo, ttl_hi;
  uint8_t opt_type_lo, opt_type_hi;  // copy bit 0x80, class bits 0x60, number bits 0x1F: three ranges at once
  uint8_t opt_len_lo, opt_len_hi;
};

// The TCP data offset range (bits 0-6) with the flags mask (lo) and the wanted flags (hi) in bits 7-15, and the
// first option's kind and length ranges.
struct tcph_match {
  uint16_t lo;
  uint16_t hi;
  uint8_t kind_lo, kind_hi;
  uint8_t opt_len_lo, opt_len_hi;
};

struct iph_option_values {
  const char* ihl = nullptr;
  const char* dscp = nullptr;
  const char* ecn = nullptr;
  const char* tos = nullptr;
  const char* len = nullptr;
  const char* id = nullptr;
  const char* offs = nullptr;
  const char* flags = nullptr;
  const char* ttl = nullptr;
  const char* option_number = nullptr;
  const char* option_class = nullptr;
  const char* option_copy = nullptr;
  const char* option_type = nullptr;
  const char* option_length = nullptr;
};

struct tcph_option_values {
  const char* th_off = nullptr;
  const char* tcp_flags = nullptr;
  const char* option_kind = nullptr;
  const char* option_length = nullptr;
};

const char* iph_parse_options(const iph_option_values& v, iph_match* out, char* err);
const char* tcph_parse_options(const tcph_option_values& v, tcph_match* out, char* err);
// mask ":" flags of the TCP flag names; the mask is ORed into *lo and the flags into *hi.
const char* fw_parse_tcp_flags(const char* value, uint16_t* lo, uint16_t* hi);

// True when the option test is set: a kind/type range other than 0..255 or a length range other than 2..40.
inline bool iph_option_test_set(const iph_match& m) {
  return m.opt_type_lo != 0 || m.opt_type_hi != 0xFF || m.opt_len_lo != 2 || m.opt_len_hi != 40;
}
inline bool tcph_option_test_set(const tcph_match& m) {
  return m.kind_lo != 0 || m.kind_hi != 0xFF || m.opt_len_lo != 2 || m.opt_len_hi != 40;
}

}  // namespace sievedrv_mod
