// DER Name to DN text, and OID elements to printable names.
#include <derkit/der.h>
#include <derkit/printable_dn.h>

#include "dn_internal.h"

#include <textconv/textconv.h>

#include <cstring>
#include <span>

#include <wire/bytes.h>
#include <wire/hex.h>

namespace {

constexpr uint8_t utf8_string = 12;
constexpr uint8_t numeric_string = 18;
constexpr uint8_t printable_string = 19;
constexpr uint8_t t61_string = 20;
constexpr uint8_t ia5_string = 22;
constexpr uint8_t universal_string = 28;
constexpr uint8_t bmp_string = 30;

// RFC 4514 escaping of a value's UTF-8 text: a backslash before each special character, and
// control characters (NUL included) as \XX, so that a value never ends a C string early nor breaks
// a line of a log or a settings file. The reader turns either form back into the same octet.
void append_escaped(std::string& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '\\';
      wire::append_hex(out, std::span<const uint8_t>(&c, 1), wire::HexCase::Upper);
      continue;
    }
    if (c != '\0' && std::strchr("\"#+,;<=>\\", c) != nullptr) out += '\\';
    out += static_cast<char>(c);
  }
}

bool is_ascii(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint32_t cp;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k) {
      unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// BMPString (page 2) or UniversalString (page 4) octets to UTF-8 through the code-page converter.
bool wide_to_utf8(uint32_t page, const unsigned char* p, size_t n, std::string& out) {
  if (n == 0) return true;
  textconv cv(page, 65001);
  size_t size = cv.get_outsize(p, n);
  if (size == 0) return false;
  std::string buf(size, '\0');
  size_t done = cv.convert_safe(p, n, buf.data(), buf.size());
  if (done == 0) return false;
  out.append(buf.data(), done);
  return true;
}

// Appends the type text of an attribute OID (content octets): the map's short name when it reads
// back as this OID, else the dotted text, which must read back too. A map whose names clash (one
// name for two OIDs, a name spelt like another OID) could otherwise make two names print alike.
bool print_type(const unsigned char* oid, size_t oid_len, std::string& out, oid_map_handle_t map) {
  auto reads_back = [&](const char* t, const char* e) {
    unsigned char buf[512];
    const unsigned char* o = nullptr;
    size_t n = 0;
    return derkit_detail::dn_type_oid(map, t, e, buf, o, n) && n == oid_len && std::memcmp(o, oid, n) == 0;
  };
  if (const OIDdescr_t* d = oid_map_find_asn(map, oid, oid_len)) {
    const char* sn = d->sn;
    size_t n = static_cast<size_t>(d->sn_len);
    // A short name must look like one (a letter, then letters, digits or hyphens).
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    bool usable = n > 0 && letter(sn[0]);
    for (size_t i = 1; usable && i < n; ++i) usable = letter(sn[i]) || (sn[i] >= '0' && sn[i] <= '9') || sn[i] == '-';
    if (usable && reads_back(sn, sn + n)) {
      out.append(sn, n);
      return true;
    }
  }
  std::string dotted;
  if (!oid_asn_to_str_(oid, oid + oid_len, dotted)) return false;
  if (!reads_back(dotted.data(), dotted.data() + dotted.size())) return false;
  out += dotted;
  return true;
}

// Appends "type=value" of one attribute (the content [p, end) of its SEQUENCE); error offsets are
// from base. The value must be exactly one DER element: what prints must encode back to it.
asn_dn_result_t print_attribute(const unsigned char* p, const unsigned char* end, const unsigned char* base,
                                std::string& out, oid_map_handle_t map) {
  auto at = [base](const unsigned char* q) { return static_cast<size_t>(q - base); };
  size_t header = 0;
  size_t clen = 0;
  if (!derkit_detail::der_element(p, static_cast<size_t>(end - p), header, clen) || *p != asn_tag_t::OID)
    return {ASN_DN_ERROR_ASN_SUBRDN_OID, at(p)};
  if (!print_type(p + header, clen, out, map)) return {ASN_DN_ERROR_ASN_SUBRDN_OID_UNKNOWN, at(p)};
  p += header + clen;
  out += '=';
  const unsigned char* value = p;
  if (!derkit_detail::der_element(p, static_cast<size_t>(end - p), header, clen))
    return {ASN_DN_ERROR_ASN_SUBRDN_VALUE, at(p)};
  const unsigned char* content = p + header;
  p = content + clen;
  if (p != end) return {ASN_DN_ERROR_ASN_SUBRDN_VALUE, at(p)};
  const char* s = reinterpret_cast<const char*>(content);
  std::string u;
  switch (*value) {
    case numeric_string:
      for (size_t i = 0; i < clen; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == ' ')) return {ASN_DN_ERROR_ASN_SUBRDN_VALUE_NUMERIC, at(content)};
      out.append(s, clen);
      return {};
    case printable_string:
    case ia5_string:
      // Octets above 0x7F are no characters of these types: such a value is shown as the element.
      if (!is_ascii(content, clen)) break;
      append_escaped(out, s, clen);
      return {};
    case utf8_string:
      if (!is_utf8(content, clen)) break;
      append_escaped(out, s, clen);
      return {};
    case t61_string:
      if (!derkit_detail::t61_to_utf8(content, clen, u) ||
          !is_utf8(reinterpret_cast<const unsigned char*>(u.data()), u.size()))
        return {ASN_DN_ERROR_ASN_SUBRDN_VALUE_T61, at(value)};
      append_escaped(out, u.data(), u.size());
      return {};
    case bmp_string:
    case universal_string:
      if (!wide_to_utf8(*value == bmp_string ? 2 : 4, content, clen, u) ||
          !is_utf8(reinterpret_cast<const unsigned char*>(u.data()), u.size()))
        return {ASN_DN_ERROR_ASN_SUBRDN_VALUE_TEXTCONV, at(value)};
      append_escaped(out, u.data(), u.size());
      return {};
    default:
      break;
  }
  // Any other value: "#" and the hex of the whole element.
  out += '#';
  wire::append_hex(out, std::span<const uint8_t>(value, static_cast<size_t>(end - value)), wire::HexCase::Upper);
  return {};
}

asn_dn_result_t print_name(const unsigned char* base, size_t len, std::string& out, PrintableDnOrder order,
                           oid_map_handle_t map) {
  auto at = [base](const unsigned char* q) { return static_cast<size_t>(q - base); };
  size_t header = 0;
  size_t clen = 0;
  // The input is one Name and nothing else; octets behind it would not show in the text.
  if (!derkit_detail::der_element(base, len, header, clen) || base[0] != asn_tag_t::SEQUENCE)
    return {ASN_DN_ERROR_ASN_SEQ, 0};
  if (header + clen != len) return {ASN_DN_ERROR_ASN_SEQ, header + clen};
  const size_t insert_at = out.size();
  const unsigned char* p = base + header;
  const unsigned char* end = p + clen;
  bool any = false;
  std::string rdn_text;
  while (p != end) {
    // An RDN is a SET of one attribute or more: an empty one has no text of its own.
    if (!derkit_detail::der_element(p, static_cast<size_t>(end - p), header, clen) || *p != asn_tag_t::SET || clen == 0)
      return {ASN_DN_ERROR_ASN_RDN_SET, at(p)};
    std::string& target = order == PRINTABLE_DN_ORDER_REVERSE ? rdn_text : out;
    rdn_text.clear();
    const unsigned char* a = p + header;
    const unsigned char* set_end = a + clen;
    bool first = true;
    while (a != set_end) {
      size_t ah = 0;
      size_t alen = 0;
      if (!derkit_detail::der_element(a, static_cast<size_t>(set_end - a), ah, alen) || *a != asn_tag_t::SEQUENCE)
        return {ASN_DN_ERROR_ASN_SUBRDN_SEQ, at(a)};
      if (!first) target += '+';
      first = false;
      asn_dn_result_t r = print_attribute(a + ah, a + ah + alen, base, target, map);
      if (!r) return r;
      a += ah + alen;
    }
    target += ',';
    if (order == PRINTABLE_DN_ORDER_REVERSE) out.insert(insert_at, rdn_text);
    any = true;
    p = set_end;
  }
  if (any) out.pop_back();  // the "," after the last RDN
  return {};
}

}  // namespace

namespace derkit_detail {

bool der_element(const unsigned char* p, size_t len, size_t& header, size_t& content_len) {
  if (p == nullptr || len < 2 || p[0] == 0x00) return false;
  wire::Reader r(p, len);
  uint8_t b = 0;
  (void)r.u8(b);  // the identifier: len is at least 2
  if ((b & 0x1F) == 0x1F) {
    // High tag number: base 128, no leading zero group, at least 31 (else the short form).
    if (p[1] == 0x80) return false;
    uint32_t number = 0;
    for (size_t k = 0;; ++k) {
      if (k == 4 || !r.u8(b)) return false;
      number = number << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (number < 0x1F) return false;
  }
  uint8_t l = 0;
  if (!r.u8(l)) return false;
  size_t n = l;
  if (l >= 0x80) {
    const size_t count = l & 0x7F;
    std::span<const uint8_t> octets;
    // Definite and shortest: no indefinite form, no leading zero octet, long form only from 128.
    if (count == 0 || count > 4 || !r.bytes(count, octets) || octets[0] == 0) return false;
    n = 0;
    for (uint8_t o : octets) n = n << 8 | o;
    if (n < 0x80) return false;
  }
  if (n > r.remaining()) return false;
  header = r.offset();
  content_len = n;
  return true;
}

}  // namespace derkit_detail

asn_dn_result_t asn_dn_to_printable(const void* der, size_t len, std::string& out, PrintableDnOrder order,
                                    oid_map_handle_t map) {
  out.reserve(out.size() + len);
  const size_t old_size = out.size();
  asn_dn_result_t r = print_name(static_cast<const unsigned char*>(der), len, out, order, map);
  // A failed name leaves nothing behind: a cut text could pass for a shorter name.
  if (!r) out.resize(old_size);
  return r;
}

bool asn_oid_to_printable(const void* oid_element, uint32_t len, std::string& out, bool with_oid,
                          oid_map_handle_t map) {
  size_t clen = 0;
  const unsigned char* c = asn1_read_tag_(asn_tag_t::OID, oid_element, len, &clen);
  if (c == nullptr) return false;
  if (const OIDdescr_t* d = oid_map_find_asn(map, c, clen)) {
    out.assign(d->sn, static_cast<size_t>(d->sn_len));
    return true;
  }
  pki_alg_t alg = PKI_OID_TO_HASH_ALG(c, clen);
  if (alg == 0) alg = PKI_OID_TO_KEY_ALG(c, clen);
  if (alg == 0) alg = PKI_OID_TO_CERT_SIGN_ALG(c, clen);
  if (alg != 0) {
    out = PKI_ALG_TO_STR(alg, "unknown");
    if (with_oid) {
      out += '(';
      if (!oid_asn_to_str_(c, c + clen, out)) return false;
      out += ')';
    }
    return true;
  }
  return oid_asn_to_str_(c, c + clen, out);
}
