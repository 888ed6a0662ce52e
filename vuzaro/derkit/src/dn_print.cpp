// DER Name to DN text, and OID elements to printable names.
#include <derkit/der.h>
#include <derkit/printable_dn.h>

#include "dn_internal.h"

#include <textconv/textconv.h>

#include <cstring>

namespace {

constexpr uint8_t utf8_string = 12;
constexpr uint8_t numeric_string = 18;
constexpr uint8_t printable_string = 19;
constexpr uint8_t t61_string = 20;
constexpr uint8_t ia5_string = 22;
constexpr uint8_t universal_string = 28;
constexpr uint8_t bmp_string = 30;

bool is_string_type(uint8_t t) {
    return t == utf8_string || t == numeric_string || t == printable_string || t == t61_string || t == ia5_string ||
           t == universal_string || t == bmp_string;
}

void append_escaped(std::string& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        // A zero octet as a hex pair: the text is read up to its first NUL, which would cut the name short.
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        if (std::strchr("\"#+,;<=>\\", c) != nullptr) out += '\\';
        out += c;
    }
}

void append_hex_upper(std::string& out, const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0F];
    }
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

// Appends "type=value" of one attribute (a SEQUENCE element); error offsets are from base.
asn_dn_result_t print_attribute(const asn_der_element_t& attr, const unsigned char* base, std::string& out,
                                oid_map_handle_t map) {
    auto at = [base](const unsigned char* p) { return static_cast<size_t>(p - base); };
    asn_der_cursor_t in(attr);
    asn_der_element_t oid;
    if (!in.next(asn_tag_t::OID, oid)) return {ASN_DN_ERROR_ASN_SUBRDN_OID, at(attr.content)};
    if (const OIDdescr_t* d = oid_map_find_asn(map, oid.content, oid.len)) {
        out.append(d->sn, static_cast<size_t>(d->sn_len));
    } else if (!oid_asn_to_str_(oid.content, oid.content + oid.len, out)) {
        return {ASN_DN_ERROR_ASN_SUBRDN_OID_UNKNOWN, at(oid.start)};
    }
    out += '=';
    if (in.at_end()) return {ASN_DN_ERROR_ASN_SUBRDN_VALUE, at(in.pos)};
    uint8_t type = *in.pos;
    if (!is_string_type(type)) {
        // Any other value: "#" and the hex of its element, which must be whole and the last of the attribute,
        // so that the text reads back as the same element.
        asn_der_element_t v;
        const unsigned char* v_at = in.pos;
        if (!in.next(asn_tag_t::ANY, v) || !in.at_end()) return {ASN_DN_ERROR_ASN_SUBRDN_VALUE, at(v_at)};
        out += '#';
        append_hex_upper(out, v.start, v.size());
        return {};
    }
    asn_der_element_t v;
    if (!in.next(static_cast<asn_tag_t::Type>(type), v)) return {ASN_DN_ERROR_ASN_SUBRDN_VALUE, at(in.pos)};
    const char* s = reinterpret_cast<const char*>(v.content);
    switch (type) {
    case numeric_string:
        for (size_t i = 0; i < v.len; ++i)
            if (!((s[i] >= '0' && s[i] <= '9') || s[i] == ' '))
                return {ASN_DN_ERROR_ASN_SUBRDN_VALUE_NUMERIC, at(v.content)};
        out.append(s, v.len);
        return {};
    case t61_string: {
        std::string u;
        if (!derkit_detail::t61_to_utf8(v.content, v.len, u)) return {ASN_DN_ERROR_ASN_SUBRDN_VALUE_T61, at(v.start)};
        append_escaped(out, u.data(), u.size());
        return {};
    }
    case bmp_string:
    case universal_string: {
        std::string u;
        if (!wide_to_utf8(type == bmp_string ? 2 : 4, v.content, v.len, u))
            return {ASN_DN_ERROR_ASN_SUBRDN_VALUE_TEXTCONV, at(v.start)};
        append_escaped(out, u.data(), u.size());
        return {};
    }
    default:
        append_escaped(out, s, v.len);
        return {};
    }
}

} // namespace

asn_dn_result_t asn_dn_to_printable(const void* der, size_t len, std::string& out, PrintableDnOrder order,
                                    oid_map_handle_t map) {
    const unsigned char* base = static_cast<const unsigned char*>(der);
    out.reserve(out.size() + len);
    const size_t insert_at = out.size();
    asn_der_cursor_t top(der, len);
    asn_der_element_t name;
    if (!top.next(asn_tag_t::SEQUENCE, name)) return {ASN_DN_ERROR_ASN_SEQ, 0};
    asn_der_cursor_t rdns(name);
    bool any = false;
    std::string rdn_text;
    while (!rdns.at_end()) {
        asn_der_element_t set;
        const unsigned char* set_at = rdns.pos;
        if (!rdns.next(asn_tag_t::SET, set)) return {ASN_DN_ERROR_ASN_RDN_SET, static_cast<size_t>(set_at - base)};
        std::string& target = order == PRINTABLE_DN_ORDER_REVERSE ? rdn_text : out;
        rdn_text.clear();
        asn_der_cursor_t attrs(set);
        bool first = true;
        while (!attrs.at_end()) {
            asn_der_element_t attr;
            const unsigned char* attr_at = attrs.pos;
            if (!attrs.next(asn_tag_t::SEQUENCE, attr))
                return {ASN_DN_ERROR_ASN_SUBRDN_SEQ, static_cast<size_t>(attr_at - base)};
            if (!first) target += '+';
            first = false;
            asn_dn_result_t r = print_attribute(attr, base, target, map);
            if (!r) return r;
        }
        target += ',';
        if (order == PRINTABLE_DN_ORDER_REVERSE) out.insert(insert_at, rdn_text);
        any = true;
    }
    if (any) out.pop_back(); // the "," after the last RDN
    return {};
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
