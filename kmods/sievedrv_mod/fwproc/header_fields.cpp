/*
 * Turns the text values of the IPv4 and TCP header options into the packed low and high words that
 * the packet tests compare with. Numeric values go through read_range, which takes one number or
 * a..b and checks each end against a RangeSpec; flag values go through read_flags as mask:flags.
 * iph_parse_options collects its results in locals and fills the record after the last check,
 * while tcph_parse_options writes the record as it goes, so that record is usable only when null
 * comes back.
 */
#include "fwproc/header_fields.h"

#include <cstdio>
#include <cstring>

#include "fwproc/options.h"
#include "fwproc/selector_lang.h"

namespace sievedrv_mod {

namespace {

// How an option's ends are limited, and the words of its texts.
enum class Limit { None, Max, Min, Between };

// `outside` compares with both min and max, so a Max or Min spec must also fill the end its error
// text does not mention.
struct RangeSpec {
  const char* name;
  Limit limit;
  uint32_t min;
  uint32_t max;
};

const char* limit_text(char* err, const RangeSpec& s, bool upper_end) {
  const char* which = upper_end ? " max" : "";
  switch (s.limit) {
    case Limit::Max:
      std::snprintf(err, kSelErrorSize, "bad '%s'%s value, maximum allowed %u", s.name, which, s.max);
      break;
    case Limit::Min:
      std::snprintf(err, kSelErrorSize, "bad '%s'%s value, minimum allowed %u", s.name, which, s.min);
      break;
    default:
      std::snprintf(err, kSelErrorSize, "bad '%s'%s value, must be in range [%u..%u]", s.name, which, s.min, s.max);
      break;
  }
  return err;
}

// Specs with None carry 0 for both ends, so without the first test every value but 0 would be
// refused.
bool outside(const RangeSpec& s, uint32_t v) { return s.limit != Limit::None && (v < s.min || v > s.max); }

// a[..b] read by `parse` (8- or 16-bit), each end checked against the field's limits.
template <typename T, typename Parse>
const char* read_range(const char* value, const RangeSpec& s, T* lo, T* hi, char* err, Parse parse) {
  // The results are written only on success, so a failed value leaves the caller's defaults. A
  // single number sets both ends: ttl=64 gives 64..64. ihl=5..16 fails on its second end, with the
  // "max" wording.
  T a{}, b{};
  const char* p = parse(value, &a);
  if (!p) {
    std::snprintf(err, kSelErrorSize, "failed to parse '%s' value", s.name);
    return err;
  }
  if (outside(s, a)) return limit_text(err, s, false);
  b = a;
  if (p[0] == '.' && p[1] == '.') {
    if (!parse(p + 2, &b)) {
      std::snprintf(err, kSelErrorSize, "failed to parse '%s' max value", s.name);
      return err;
    }
    if (outside(s, b)) return limit_text(err, s, true);
    if (a > b) {
      std::snprintf(err, kSelErrorSize, "bad '%s' range: min > max", s.name);
      return err;
    }
  }
  *lo = a;
  *hi = b;
  return nullptr;
}

const char* read_u8_range(const char* value, const RangeSpec& s, uint8_t* lo, uint8_t* hi, char* err) {
  return read_range(value, s, lo, hi, err, fwproc_parse_u8);
}

const char* read_u16_range(const char* value, const RangeSpec& s, uint16_t* lo, uint16_t* hi, char* err) {
  return read_range(value, s, lo, hi, err, fwproc_parse_port);
}

struct FlagName {
  const char* name;
  uint16_t bit;
};

// A ","-separated list of flag names from *cur; stops at the first character that does not continue it.
uint16_t read_flag_list(const char** cur, const FlagName* names, size_t count) {
  // No name in either table is the beginning of another, so the first prefix hit is the right one;
  // a new name has to keep that. Without a hit the cursor stays put, which is how the empty mask
  // in ":SYN" reads as 0.
  uint16_t bits = 0;
  const char* p = *cur;
  for (;;) {
    const FlagName* hit = nullptr;
    for (size_t i = 0; i < count && !hit; ++i) {
      if (std::strncmp(p, names[i].name, std::strlen(names[i].name)) == 0) hit = &names[i];
    }
    if (!hit) break;
    bits |= hit->bit;
    p += std::strlen(hit->name);
    if (*p != ',') break;
    ++p;
  }
  *cur = p;
  return bits;
}

// mask ":" flags; an empty mask stands for every flag. False with the failing part's text.
const char* read_flags(const char* value, const FlagName* names, size_t count, uint16_t all, uint16_t* mask,
                       uint16_t* flags, const char* mask_error, const char* flags_error) {
  // Null means success, otherwise one of the two given texts comes back. "SYN:" wants SYN clear
  // and ignores the rest; ":SYN" wants SYN set and the other flags clear. The value ends at a NUL
  // or a blank.
  const char* p = value;
  uint16_t m = read_flag_list(&p, names, count);
  if (*p != ':') return mask_error;
  ++p;
  const uint16_t f = read_flag_list(&p, names, count);
  if (*p != '\0' && *p != ' ') return flags_error;
  *mask = m ? m : all;
  *flags = f;
  return nullptr;
}

constexpr FlagName kIpFlags[] = {{"RS", kIpFlagRS}, {"DF", kIpFlagDF}, {"MF", kIpFlagMF}};
constexpr FlagName kTcpFlags[] = {{"FIN", kTcpFlagFIN}, {"SYN", kTcpFlagSYN}, {"RST", kTcpFlagRST},
                                  {"PSH", kTcpFlagPSH}, {"ACK", kTcpFlagACK}, {"URG", kTcpFlagURG},
                                  {"ECE", kTcpFlagECE}, {"CWR", kTcpFlagCWR}, {"NS", kTcpFlagNS}};

constexpr RangeSpec kOptionLength{"option_length", Limit::Between, 2, 40};

}  // namespace

const char* iph_parse_options(const iph_option_values& v, iph_match* out, char* err) {
  // Each default is the field's full accepted range, so an omitted option does not narrow the
  // match; fmask 0 likewise selects no flag.
  uint8_t ihl_lo = 5, ihl_hi = 15, dscp_lo = 0, dscp_hi = 63, ecn_lo = 0, ecn_hi = 3, ttl_lo = 0, ttl_hi = 255;
  uint8_t num_lo = 0, num_hi = 31, class_lo = 0, class_hi = 3, len_lo8 = 2, len_hi8 = 40, tos = 0, type = 0;
  uint16_t len_lo = 20, len_hi = 65535, id_lo = 0, id_hi = 65535, offs_lo = 0, offs_hi = 8191, fmask = 0, fwant = 0;

  if (v.ihl) {
    if (auto e = read_u8_range(v.ihl, {"ihl", Limit::Between, 5, 15}, &ihl_lo, &ihl_hi, err)) return e;
  }
  if (v.dscp) {
    if (auto e = read_u8_range(v.dscp, {"dscp", Limit::Max, 0, 63}, &dscp_lo, &dscp_hi, err)) return e;
  }
  if (v.ecn) {
    if (auto e = read_u8_range(v.ecn, {"ecn", Limit::Max, 0, 3}, &ecn_lo, &ecn_hi, err)) return e;
  }
  if (v.tos && !fwproc_parse_u8(v.tos, &tos)) return "failed to parse 'tos' value";
  if (v.len) {
    if (auto e = read_u16_range(v.len, {"len", Limit::Min, 20, 65535}, &len_lo, &len_hi, err)) return e;
  }
  if (v.id) {
    if (auto e = read_u16_range(v.id, {"id", Limit::None, 0, 0}, &id_lo, &id_hi, err)) return e;
  }
  if (v.offs) {
    if (auto e = read_u16_range(v.offs, {"offs", Limit::Max, 0, 8191}, &offs_lo, &offs_hi, err)) return e;
  }
  if (v.flags) {
    if (auto e = read_flags(v.flags, kIpFlags, 3, kIpFlagRS | kIpFlagDF | kIpFlagMF, &fmask, &fwant,
                            "failed to parse IP packet flags mask value", "failed to parse IP packet flags value")) {
      return e;
    }
  }
  if (v.ttl) {
    if (auto e = read_u8_range(v.ttl, {"ttl", Limit::None, 0, 0}, &ttl_lo, &ttl_hi, err)) return e;
  }
  if (v.option_number) {
    if (auto e = read_u8_range(v.option_number, {"option_number", Limit::Max, 0, 31}, &num_lo, &num_hi, err)) {
      return e;
    }
  }
  if (v.option_class) {
    if (auto e = read_u8_range(v.option_class, {"option_class", Limit::Max, 0, 3}, &class_lo, &class_hi, err)) {
      return e;
    }
  }
  // The second character is looked at only after the first proved to be 0 or 1, so an empty value
  // is not read past its end.
  if (v.option_copy &&
      ((v.option_copy[0] != '0' && v.option_copy[0] != '1') || (v.option_copy[1] != '\0' && v.option_copy[1] != ' '))) {
    return "bad option_copy value: expecting 0 or 1";
  }
  if (v.option_type && !fwproc_parse_u8(v.option_type, &type)) return "failed to parse 'option_type' value";
  if (v.option_length) {
    if (auto e = read_u8_range(v.option_length, kOptionLength, &len_lo8, &len_hi8, err)) return e;
  }

  out->ver_ihl_lo = uint8_t(0x40 | ihl_lo);
  out->ver_ihl_hi = uint8_t(0x40 | ihl_hi);
  out->tos_lo = uint8_t(dscp_lo << 2);
  out->tos_hi = uint8_t(dscp_hi << 2);
  if (v.ecn) {
    out->tos_lo |= ecn_lo;
    out->tos_hi |= ecn_hi;
  } else {
    out->tos_hi |= 3;
  }
  // A whole tos byte replaces what dscp and ecn set, though their values were still checked above.
  if (v.tos) out->tos_lo = out->tos_hi = tos;
  out->len_lo = len_lo;
  out->len_hi = len_hi;
  out->id_lo = id_lo;
  out->id_hi = id_hi;
  // Offsets are at most 8191 and fill bits 0-12, leaving bits 13-15 to the flags: offs=0 with
  // flags=MF:MF stores 0x2000 in both words.
  out->frag_lo = uint16_t(offs_lo | fmask);
  out->frag_hi = uint16_t(offs_hi | fwant);
  out->ttl_lo = ttl_lo;
  out->ttl_hi = ttl_hi;
  out->opt_type_lo = num_lo;
  out->opt_type_hi = num_hi;
  if (v.option_class) {
    out->opt_type_lo |= uint8_t(class_lo << 5);
    out->opt_type_hi |= uint8_t(class_hi << 5);
  } else {
    out->opt_type_hi |= 0x60;
  }
  // Without option_copy either copy bit passes; 0 keeps it clear in both ends, 1 sets it in both.
  // option_number=3 with option_copy=1 gives 0x83..0xE3, and no type option at all gives
  // 0x00..0xFF, which iph_option_test_set takes as no type test.
  if (!v.option_copy) {
    out->opt_type_hi |= 0x80;
  } else if (v.option_copy[0] == '1') {
    out->opt_type_lo |= 0x80;
    out->opt_type_hi |= 0x80;
  }
  // A full type replaces number, class and copy together, so it has to come after them.
  if (v.option_type) out->opt_type_lo = out->opt_type_hi = type;
  out->opt_len_lo = len_lo8;
  out->opt_len_hi = len_hi8;
  return nullptr;
}

const char* fw_parse_tcp_flags(const char* value, uint16_t* lo, uint16_t* hi) {
  // Bits already in *lo and *hi are kept, so the caller must hand over words whose flag bits are
  // 0. Over the default offsets, SYN,ACK:SYN gives 0x4805 and 0x400F.
  uint16_t mask = 0, flags = 0;
  if (auto e = read_flags(value, kTcpFlags, 9, kTcpFlagsAll, &mask, &flags, "failed to parse tcp_flags mask value",
                          "failed to parse tcp_flags flags value")) {
    return e;
  }
  *lo |= mask;
  *hi |= flags;
  return nullptr;
}

const char* tcph_parse_options(const tcph_option_values& v, tcph_match* out, char* err) {
  uint16_t off_lo = 5, off_hi = 15;
  if (v.th_off) {
    if (auto e = read_u16_range(v.th_off, {"th_off", Limit::Between, 5, 15}, &off_lo, &off_hi, err)) return e;
  }
  // Assigned before the flags are read, as this clears the flag bits that fw_parse_tcp_flags only
  // ORs into.
  out->lo = off_lo;
  out->hi = off_hi;
  if (v.tcp_flags) {
    if (auto e = fw_parse_tcp_flags(v.tcp_flags, &out->lo, &out->hi)) return e;
  }
  out->kind_lo = 0;
  out->kind_hi = 255;
  if (v.option_kind) {
    if (auto e = read_u8_range(v.option_kind, {"option_kind", Limit::None, 0, 0}, &out->kind_lo, &out->kind_hi, err)) {
      return e;
    }
  }
  out->opt_len_lo = 2;
  out->opt_len_hi = 40;
  if (v.option_length) {
    if (auto e = read_u8_range(v.option_length, kOptionLength, &out->opt_len_lo, &out->opt_len_hi, err)) return e;
  }
  return nullptr;
}

}  // namespace sievedrv_mod
