// DN text to DER Name.
#include <derkit/der.h>
#include <derkit/printable_dn.h>

#include "dn_internal.h"

#include <cstring>

namespace {

constexpr uint8_t utf8_string = 12;
constexpr uint8_t printable_string = 19;
constexpr uint8_t ia5_string = 22;

bool in_printable_set(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr(" '()+,-./:=?", c) != nullptr && c != '\0';
}

bool is_special(char c) { return c != '\0' && std::strchr("\"#+,;<=>", c) != nullptr; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tracks the string type a value needs: PrintableString, then IA5String, UTF8String as soon as an
// octet is 0x80 or above.
struct type_chooser {
  uint8_t type = printable_string;
  void see(unsigned char c) {
    if (c >= 0x80)
      type = utf8_string;
    else if (type == printable_string && !in_printable_set(c))
      type = ia5_string;
  }
};

// One value in DER terms: content octets and the string type. Values without escapes stay in place.
// A # value is kept as the whole element it gave (element set), so it is written back octet for octet.
struct value_t {
  const unsigned char* data = nullptr;
  size_t len = 0;
  uint8_t type = printable_string;
  bool element = false;
  std::string copy;
};

// Converts the value text [v, e); error offsets are relative to v.
asn_dn_result_t convert_value(const char* v, const char* e, value_t& out) {
  size_t n = static_cast<size_t>(e - v);
  if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
    // Quoted: only \" is an escape; other backslashes stay with the character after them.
    type_chooser tc;
    bool copied = false;
    for (size_t i = 1; i + 1 < n; ++i) {
      if (v[i] == '\\') {
        if (i + 2 == n) return {ASN_DN_ERROR_ESC_END, i};
        if (v[i + 1] == '"') {
          if (!copied) out.copy.assign(v + 1, i - 1), copied = true;
          out.copy += '"';
          tc.see('"');
          ++i;
          continue;
        }
        // A kept backslash does not decide the string type.
        if (copied) out.copy += '\\';
        ++i;
      }
      tc.see(static_cast<unsigned char>(v[i]));
      if (copied) out.copy += v[i];
    }
    out.type = tc.type;
    if (copied) {
      out.data = reinterpret_cast<const unsigned char*>(out.copy.data());
      out.len = out.copy.size();
    } else {
      out.data = reinterpret_cast<const unsigned char*>(v + 1);
      out.len = n - 2;
    }
    return {};
  }
  if (n >= 2 && v[0] == '#') {
    // Hex: the octets of one DER element whose content is the value and identifier its type.
    size_t digits = n - 1;
    if (digits < 4 || digits % 2 != 0) return {ASN_DN_ERROR_HEXSTR_SIZE, 0};
    out.copy.resize(digits / 2);
    for (size_t i = 0; i < digits; i += 2) {
      int hi = hex_value(v[1 + i]);
      if (hi < 0) return {ASN_DN_ERROR_HEXSTR_CHAR, 1 + i};
      int lo = hex_value(v[2 + i]);
      if (lo < 0) return {ASN_DN_ERROR_HEXSTR_CHAR, 2 + i};
      out.copy[i / 2] = static_cast<char>(hi << 4 | lo);
    }
    // Exactly one element: octets behind it would otherwise vanish, and two texts would name one DER.
    const auto* octets = reinterpret_cast<const unsigned char*>(out.copy.data());
    size_t header = 0;
    size_t clen = 0;
    if (!derkit_detail::der_element(octets, out.copy.size(), header, clen) || header + clen != out.copy.size())
      return {ASN_DN_ERROR_HEXSTR_ASN, 0};
    out.type = octets[0];
    out.data = octets;
    out.len = out.copy.size();
    out.element = true;
    return {};
  }
  // Plain value: specials must be escaped; \XX is one octet.
  type_chooser tc;
  bool copied = false;
  for (size_t i = 0; i < n; ++i) {
    char c = v[i];
    if (c == '\\') {
      if (i + 1 == n) return {ASN_DN_ERROR_ESC_END, i};
      char next = v[i + 1];
      char octet;
      size_t used;
      int hi = hex_value(next);
      if (hi >= 0) {
        int lo = i + 2 < n ? hex_value(v[i + 2]) : -1;
        if (lo < 0) return {ASN_DN_ERROR_ESC_HEXPAIR, i + 2};
        octet = static_cast<char>(hi << 4 | lo);
        used = 3;
      } else if (is_special(next) || next == '\\') {
        octet = next;
        used = 2;
      } else {
        return {ASN_DN_ERROR_ESC_NOT_SPEC, i + 1};
      }
      if (!copied) out.copy.assign(v, i), copied = true;
      out.copy += octet;
      tc.see(static_cast<unsigned char>(octet));
      i += used - 1;
      continue;
    }
    if (is_special(c)) return {ASN_DN_ERROR_SPEC_CHAR, i};
    tc.see(static_cast<unsigned char>(c));
    if (copied) out.copy += c;
  }
  out.type = tc.type;
  if (copied) {
    out.data = reinterpret_cast<const unsigned char*>(out.copy.data());
    out.len = out.copy.size();
  } else {
    out.data = reinterpret_cast<const unsigned char*>(v);
    out.len = n;
  }
  return {};
}

asn_dn_result_t shifted(asn_dn_result_t r, size_t by) {
  return {static_cast<asn_dn_code>(r.code()), static_cast<size_t>(r.offset()) + by};
}

}  // namespace

namespace derkit_detail {

bool dn_type_oid(oid_map_handle_t map, const char* type, const char* type_end, unsigned char (&buf)[512],
                 const unsigned char*& oid, size_t& oid_len) {
  if (const OIDdescr_t* d = oid_map_find_sn(map, type, static_cast<size_t>(type_end - type))) {
    oid = d->asn;
    oid_len = static_cast<size_t>(d->asn_len);
    return true;
  }
  oid_len = oid_str_to_asn_(type, type_end, buf);
  oid = buf;
  return oid_len != 0;
}

}  // namespace derkit_detail

asn_dn_result_t printable_to_asn_dn(const char* dn, std::string& der, oid_map_handle_t map) {
  std::vector<RDNdescr_t> recs;
  asn_dn_result_t r = derkit_detail::dn_parse(dn, recs);
  if (!r) return r;
  asn_der_builder<1024> name(asn_tag_t::SEQUENCE);
  size_t i = 0;
  while (i < recs.size()) {
    asn_der_builder<256> set(asn_tag_t::SET);
    do {
      const RDNdescr_t& rec = recs[i];
      size_t type_at = static_cast<size_t>(rec.type - dn);
      const unsigned char* oid = nullptr;
      size_t oid_len = 0;
      unsigned char dotted[512];
      if (!derkit_detail::dn_type_oid(map, rec.type, rec.type_end, dotted, oid, oid_len))
        return {ASN_DN_ERROR_RDN_TYPE_OID, type_at};
      value_t value;
      asn_dn_result_t vr = convert_value(rec.value, rec.value_end, value);
      if (!vr) return shifted(vr, static_cast<size_t>(rec.value - dn));
      asn_der_builder<256> attr(asn_tag_t::SEQUENCE);
      attr.append_element(asn_tag_t::OID, oid, oid_len);
      if (value.element)
        attr.append(value.data, value.len);
      else
        attr.append_element(value.type, value.data, value.len);
      attr.finish();
      set.append(attr);
      ++i;
    } while (i < recs.size() && recs[i].plus);
    set.finish();
    name.append(set);
  }
  name.finish();
  name.assign_to(der);
  return {};
}

asn_dn_result_t printable_dn_normalize_r(const std::string& in, std::string& out, std::string* der,
                                         oid_map_handle_t map) {
  std::string local;
  std::string& target = der ? *der : local;
  asn_dn_result_t r = printable_to_asn_dn(in.c_str(), target, map);
  if (!r) return r;
  out.clear();
  return asn_dn_to_printable(target.data(), target.size(), out, PRINTABLE_DN_ORDER_DIRECT, map);
}

bool printable_dn_normalize(const std::string& in, std::string& out, std::string* der, oid_map_handle_t map) {
  return static_cast<bool>(printable_dn_normalize_r(in, out, der, map));
}
