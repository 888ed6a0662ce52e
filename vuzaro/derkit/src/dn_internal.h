// Helpers shared by the DN text and DER conversions.
#pragma once

#include <derkit/printable_dn.h>

#include <string>

namespace derkit_detail {

// Parses a DN text into records; on failure the code and offset of the fault.
asn_dn_result_t dn_parse(const char* dn, std::vector<RDNdescr_t>& out);

// Appends the UTF-8 form of a T61String; false for an octet outside the T.61 repertoire.
bool t61_to_utf8(const unsigned char* data, size_t len, std::string& out);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// Whether [p, p + len) starts with one complete DER element: an identifier other than 00 (the
// high-tag-number form with its number in at most four minimal octets), a definite length in its
// shortest form, and all the content. Gives the header size and the content length.
bool der_element(const unsigned char* p, size_t len, size_t& header, size_t& content_len);

// The OID a type text of a DN stands for: the map's short name, else a dotted OID. Points oid at
// the map's octets or at buf; false when the text is neither.
bool dn_type_oid(oid_map_handle_t map, const char* type, const char* type_end, unsigned char (&buf)[512],
                 const unsigned char*& oid, size_t& oid_len);

}  // namespace derkit_detail
