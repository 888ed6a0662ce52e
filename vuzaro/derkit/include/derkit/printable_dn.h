// Distinguished names between DER and text (CN=Ivanov,O=Org,C=RU), and operations on DN texts.
#pragma once
#include <derkit/export.h>

#include <derkit/oid_map.h>

#include <cstdint>
#include <string>
#include <vector>

// One attribute of a DN text; pointers into the caller's text.
struct RDNdescr_t {
  const char* type;
  const char* type_end;
  const char* value;
  const char* value_end;
  bool plus;  // joined to the previous attribute by "+" (same RDN)
};

enum asn_dn_code : uint16_t {
  ASN_DN_OK = 0,
  ASN_DN_ERROR_RDN_TYPE = 1,
  ASN_DN_ERROR_RDN_TYPE_OID = 2,
  ASN_DN_ERROR_RDN_VALUE = 3,
  ASN_DN_ERROR_HEXSTR_SIZE = 4,
  ASN_DN_ERROR_HEXSTR_CHAR = 5,
  ASN_DN_ERROR_HEXSTR_ASN = 6,
  ASN_DN_ERROR_ESC_END = 7,
  ASN_DN_ERROR_ESC_HEXPAIR = 8,
  ASN_DN_ERROR_ESC_NOT_SPEC = 9,
  ASN_DN_ERROR_SPEC_CHAR = 10,
  ASN_DN_ERROR_ASN_SEQ = 11,
  ASN_DN_ERROR_ASN_RDN_SET = 12,
  ASN_DN_ERROR_ASN_SUBRDN_SEQ = 13,
  ASN_DN_ERROR_ASN_SUBRDN_OID = 14,
  ASN_DN_ERROR_ASN_SUBRDN_OID_UNKNOWN = 15,
  ASN_DN_ERROR_ASN_SUBRDN_VALUE = 16,
  ASN_DN_ERROR_ASN_SUBRDN_VALUE_T61 = 17,
  ASN_DN_ERROR_ASN_SUBRDN_VALUE_TEXTCONV = 18,
  ASN_DN_ERROR_ASN_SUBRDN_VALUE_NUMERIC = 19,
};

// Result of a DN conversion: the code in the low 16 bits, the offset of the offending character or
// octet in the high 16 bits (clamped to 0xFFFF). Converts to true exactly on success.
struct asn_dn_result_t {
  uint32_t value = 0;

  asn_dn_result_t() = default;
  asn_dn_result_t(asn_dn_code code, size_t offset)
      : value(static_cast<uint32_t>(code) | (static_cast<uint32_t>(offset > 0xFFFF ? 0xFFFF : offset) << 16)) {}
  uint16_t code() const { return static_cast<uint16_t>(value & 0xFFFF); }
  uint16_t offset() const { return static_cast<uint16_t>(value >> 16); }
  explicit operator bool() const { return code() == ASN_DN_OK; }
};

enum PrintableDnOrder { PRINTABLE_DN_ORDER_DIRECT = 0, PRINTABLE_DN_ORDER_REVERSE = 1 };
enum PrintableDnGetAttr { PRINTABLE_DN_GET_ATTR = 0, PRINTABLE_DN_GET_VALUE = 1 };

// Appends one record per attribute; on failure the records read so far stay.
bool printable_dn_parse(const char* dn, std::vector<RDNdescr_t>& out);

// Text to a DER Name replacing der (unchanged on failure). Types are short names of the map or
// dotted OIDs; a "#" value must be exactly one DER element, which is written as it is.
DERKIT_API asn_dn_result_t printable_to_asn_dn(const char* dn, std::string& der, oid_map_handle_t map);

// DER Name to text appended to out; on failure out is left as it was. The input must be exactly one
// DER Name (shortest lengths, no octets behind it, no empty RDN); a value that is no string, or whose
// octets are no characters of its string type, prints as "#" and the hex of its element. The text
// reads back as the same name: control characters and specials are escaped.
DERKIT_API asn_dn_result_t asn_dn_to_printable(const void* der, size_t len, std::string& out, PrintableDnOrder order,
                                               oid_map_handle_t map);

// Text to DER and back, so that two spellings of one name compare equal; in and out may be the
// same string. der, when given, receives the DER form.
DERKIT_API asn_dn_result_t printable_dn_normalize_r(const std::string& in, std::string& out, std::string* der,
                                                    oid_map_handle_t map);
bool printable_dn_normalize(const std::string& in, std::string& out, std::string* der, oid_map_handle_t map);

// Reverses the RDN order in place; nullptr when the text does not parse.
char* printable_dn_reverse(char* dn);

// Whether every comma-separated item of the pattern equals a whole RDN of the DN, in the same order
// (for normalised texts).
DERKIT_API bool printable_dn_contain_attrs(const char* dn, const char* pattern);

// Appends the first attribute of that type (exact match): the value alone, or type=value.
DERKIT_API bool printable_dn_get_attr(const char* dn, const char* type, std::string& out, PrintableDnGetAttr what);

// False when a "CN" attribute comes before the first "C" attribute, or when the text does not parse.
bool printable_dn_C_before_CN(const char* dn);

// Prints an OID element (tag and length included): the map's short name, else the algorithm name
// (with "(dotted)" when with_oid is set), else the dotted text.
bool asn_oid_to_printable(const void* oid_element, uint32_t len, std::string& out, bool with_oid, oid_map_handle_t map);
