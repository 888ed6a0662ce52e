// Algorithm names and the hash, key and certificate-signature OID tables.
#include <derkit/pki_alg.h>

#include "alg_tables.h"

#include <cstring>

namespace derkit_detail {

const oid_row* find_by_code(const oid_row* rows, size_t n, pki_alg_t code) {
  for (size_t i = 0; i < n; ++i)
    if (rows[i].code == code) return &rows[i];
  return nullptr;
}

const oid_row* find_by_octets(const oid_row* rows, size_t n, const void* octets, size_t len) {
  if (octets == nullptr && len != 0) return nullptr;
  for (size_t i = 0; i < n; ++i)
    if (rows[i].oid.size == len && (len == 0 || std::memcmp(rows[i].oid.data, octets, len) == 0)) return &rows[i];
  return nullptr;
}

}  // namespace derkit_detail

namespace {

using derkit_detail::oid_row;

struct name_row {
  pki_alg_t code;
  const char* name;
};

// The vendor is spelled "VADI" in key and hash names and "VuzaroPro" in signature names.
const name_row names[] = {
    {0x1, "RSA"},
    {0x3, "DSA"},
    {0x4, "DHKA"},
    {0x5, "OLD DSA"},
    {0x6, "DHPN"},
    {0x7, "RC2"},
    {0x8, "RC4"},
    {0x9, "RC5"},
    {0xA, "DES"},
    {0xB, "2KEY 3DES"},
    {0xC, "3KEY 3DES"},
    {0xE, "GOST R 34.10-94"},
    {0x10E, "GOST R 34.10-2001"},
    {0x10F, "GOST R 34.10-2012 256"},
    {0x110, "GOST R 34.10-2012 512"},
    {0x100000E, "GOST R 34.10-94 (TIK)"},
    {0x200000E, "GOST R 34.10-94 (VADI)"},
    {0x200010E, "GOST R 34.10-2001 (VADI)"},
    {0x400000E, "GOST R 34.10-94 (SignalCOM)"},
    {0x400010E, "GOST R 34.10-2001 (SignalCOM)"},
    {0x10000, "SHA"},
    {0x20000, "SHA1"},
    {0x30000, "SHA224"},
    {0x40000, "SHA256"},
    {0x50000, "SHA384"},
    {0x60000, "SHA512"},
    {0x70000, "MD2"},
    {0x80000, "MD5"},
    {0x90000, "GOST 34.11-94"},
    {0xA0000, "GOST 34.11-2012 256"},
    {0xB0000, "GOST 34.11-2012 512"},
    {0x1090000, "GOST 34.11-94 (TIK)"},
    {0x2090000, "GOST 34.11-94 (VADI)"},
    {0x4090000, "GOST 34.11-94 (SignalCOM)"},
    {0x10001, "shaRSA"},
    {0x20001, "sha1RSA"},
    {0x30001, "sha224RSA"},
    {0x40001, "sha256RSA"},
    {0x50001, "sha384RSA"},
    {0x60001, "sha512RSA"},
    {0x2, "RSASSA-PSS"},
    {0x20002, "sha1RSASSA-PSS"},
    {0x30002, "sha224RSASSA-PSS"},
    {0x40002, "sha256RSASSA-PSS"},
    {0x50002, "sha384RSASSA-PSS"},
    {0x60002, "sha512RSASSA-PSS"},
    {0x70001, "md2RSA"},
    {0x80001, "md5RSA"},
    {0x10003, "shaDSA"},
    {0x20003, "sha1DSA"},
    {0x2000B, "2KEY 3DES SHA1"},
    {0x2000C, "3KEY 3DES SHA1"},
    {0x2000D, "sha1HMAC"},
    {0x9000E, "GOST R 34.11/34.10-94"},
    {0x9010E, "GOST R 34.11/34.10-2001"},
    {0xA010F, "GOST R 34.11-2012/34.10-2012 256"},
    {0xB0110, "GOST R 34.11-2012/34.10-2012 512"},
    {0x109000E, "GOST R 34.11/34.10-94 (TIK)"},
    {0x209000E, "GOST R 34.11/34.10-94 (VuzaroPro)"},
    {0x209010E, "GOST R 34.11/34.10-2001 (VuzaroPro)"},
    {0x409000E, "GOST R 34.11/34.10-94 (SignalCOM)"},
    {0x409010E, "GOST R 34.11/34.10-2001 (SignalCOM)"},
    // Elliptic-curve keys (code 17) and Edwards curves, as the token manager maps their mechanisms.
    {0x11, "ECDSA"},
    {0x20011, "sha1ECDSA"},
    {0x30011, "sha224ECDSA"},
    {0x40011, "sha256ECDSA"},
    {0x50011, "sha384ECDSA"},
    {0x60011, "sha512ECDSA"},
    {0xC0012, "Ed25519"},
    {0xC0013, "Ed448"},
};

const unsigned char h0[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};         // 1.2.840.113549.2.2
const unsigned char h1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};         // 1.2.840.113549.2.5
const unsigned char h2[] = {0x2B, 0x0E, 0x03, 0x02, 0x12};                           // 1.3.14.3.2.18
const unsigned char h3[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};                           // 1.3.14.3.2.26
const unsigned char h4[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};   // 2.16.840.1.101.3.4.2.4
const unsigned char h5[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};   // 2.16.840.1.101.3.4.2.1
const unsigned char h6[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};   // 2.16.840.1.101.3.4.2.2
const unsigned char h7[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};   // 2.16.840.1.101.3.4.2.3
const unsigned char h8[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};                     // 1.2.643.2.2.9
const unsigned char h9[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};                     // 1.2.643.2.2.9
const unsigned char h10[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x9C, 0x56, 0x01, 0x05};  // 1.3.6.1.4.1.3670.1.5
const unsigned char h11[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};        // 1.2.643.7.1.1.2.2
const unsigned char h12[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};        // 1.2.643.7.1.1.2.3
// Searched in this order; rows sharing an OID are aliases and the first one wins from OID to code.
const oid_row hash_table[] = {
    {0x70000, {h0, sizeof h0}},   {0x80000, {h1, sizeof h1}},     {0x10000, {h2, sizeof h2}},
    {0x20000, {h3, sizeof h3}},   {0x30000, {h4, sizeof h4}},     {0x40000, {h5, sizeof h5}},
    {0x50000, {h6, sizeof h6}},   {0x60000, {h7, sizeof h7}},     {0x90000, {h8, sizeof h8}},
    {0x2090000, {h9, sizeof h9}}, {0x1090000, {h10, sizeof h10}}, {0xA0000, {h11, sizeof h11}},
    {0xB0000, {h12, sizeof h12}},
};

const unsigned char k0[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};        // 1.2.840.113549.1.1.1
const unsigned char k1[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};                    // 1.2.840.10040.4.1
const unsigned char k2[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x14};                          // 1.2.643.2.2.20
const unsigned char k3[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x14};                          // 1.2.643.2.2.20
const unsigned char k4[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x9C, 0x56, 0x01, 0x0A};        // 1.3.6.1.4.1.3670.1.10
const unsigned char k5[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xAD, 0x59, 0x01, 0x01, 0x05};  // 1.3.6.1.4.1.5849.1.1.5
const unsigned char k6[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};                          // 1.2.643.2.2.19
const unsigned char k7[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};                          // 1.2.643.2.2.19
const unsigned char k8[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xAD, 0x59, 0x01, 0x06, 0x02};  // 1.3.6.1.4.1.5849.1.6.2
const unsigned char k9[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};              // 1.2.643.7.1.1.1.1
const unsigned char k10[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};             // 1.2.643.7.1.1.1.2
const unsigned char k11[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};                   // 1.2.840.10045.2.1
const unsigned char k12[] = {0x2B, 0x65, 0x70};                                           // 1.3.101.112
const unsigned char k13[] = {0x2B, 0x65, 0x71};                                           // 1.3.101.113
// The last three rows: EC public keys and the Edwards curves Ed25519 and Ed448.
const oid_row key_table[] = {
    {0x1, {k0, sizeof k0}},       {0x3, {k1, sizeof k1}},       {0xE, {k2, sizeof k2}},
    {0x200000E, {k3, sizeof k3}}, {0x100000E, {k4, sizeof k4}}, {0x400000E, {k5, sizeof k5}},
    {0x10E, {k6, sizeof k6}},     {0x200010E, {k7, sizeof k7}}, {0x400010E, {k8, sizeof k8}},
    {0x10F, {k9, sizeof k9}},     {0x110, {k10, sizeof k10}},   {0x11, {k11, sizeof k11}},
    {0xC0012, {k12, sizeof k12}}, {0xC0013, {k13, sizeof k13}},
};

const unsigned char s0[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};         // 1.2.840.113549.1.1.5
const unsigned char s1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1D};                                 // 1.3.14.3.2.29
const unsigned char s2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E};         // 1.2.840.113549.1.1.14
const unsigned char s3[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};         // 1.2.840.113549.1.1.11
const unsigned char s4[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};         // 1.2.840.113549.1.1.12
const unsigned char s5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};         // 1.2.840.113549.1.1.13
const unsigned char s6[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02};         // 1.2.840.113549.1.1.2
const unsigned char s7[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};         // 1.2.840.113549.1.1.4
const unsigned char s8[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};                     // 1.2.840.10040.4.3
const unsigned char s9[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};         // 1.2.840.113549.1.1.10
const unsigned char s10[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};        // 1.2.840.113549.1.1.10
const unsigned char s11[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};        // 1.2.840.113549.1.1.10
const unsigned char s12[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};        // 1.2.840.113549.1.1.10
const unsigned char s13[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};        // 1.2.840.113549.1.1.10
const unsigned char s14[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};        // 1.2.840.113549.1.1.10
const unsigned char s15[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x04};                          // 1.2.643.2.2.4
const unsigned char s16[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x04};                          // 1.2.643.2.2.4
const unsigned char s17[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x9C, 0x56, 0x01, 0x06};        // 1.3.6.1.4.1.3670.1.6
const unsigned char s18[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xAD, 0x59, 0x01, 0x03, 0x01};  // 1.3.6.1.4.1.5849.1.3.1
const unsigned char s19[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x03};                          // 1.2.643.2.2.3
const unsigned char s20[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x03};                          // 1.2.643.2.2.3
const unsigned char s21[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xAD, 0x59, 0x01, 0x03, 0x02};  // 1.3.6.1.4.1.5849.1.3.2
const unsigned char s22[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x02};              // 1.2.643.7.1.1.3.2
const unsigned char s23[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x03};              // 1.2.643.7.1.1.3.3
const unsigned char s24[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01};                    // 1.2.840.10045.4.1
const unsigned char s25[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x01};              // 1.2.840.10045.4.3.1
const unsigned char s26[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};              // 1.2.840.10045.4.3.2
const unsigned char s27[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};              // 1.2.840.10045.4.3.3
const unsigned char s28[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};              // 1.2.840.10045.4.3.4
const unsigned char s29[] = {0x2B, 0x65, 0x70};                                            // 1.3.101.112
const unsigned char s30[] = {0x2B, 0x65, 0x71};                                            // 1.3.101.113
// The second sha1RSA row is reachable only from OID to code. ECDSA and EdDSA rows follow the GOST ones.
const oid_row cert_sign_table[] = {
    {0x20001, {s0, sizeof s0}},     {0x20001, {s1, sizeof s1}},     {0x30001, {s2, sizeof s2}},
    {0x40001, {s3, sizeof s3}},     {0x50001, {s4, sizeof s4}},     {0x60001, {s5, sizeof s5}},
    {0x70001, {s6, sizeof s6}},     {0x80001, {s7, sizeof s7}},     {0x20003, {s8, sizeof s8}},
    {0x2, {s9, sizeof s9}},         {0x20002, {s10, sizeof s10}},   {0x30002, {s11, sizeof s11}},
    {0x40002, {s12, sizeof s12}},   {0x50002, {s13, sizeof s13}},   {0x60002, {s14, sizeof s14}},
    {0x9000E, {s15, sizeof s15}},   {0x209000E, {s16, sizeof s16}}, {0x109000E, {s17, sizeof s17}},
    {0x409000E, {s18, sizeof s18}}, {0x9010E, {s19, sizeof s19}},   {0x209010E, {s20, sizeof s20}},
    {0x409010E, {s21, sizeof s21}}, {0xA010F, {s22, sizeof s22}},   {0xB0110, {s23, sizeof s23}},
    {0x20011, {s24, sizeof s24}},   {0x30011, {s25, sizeof s25}},   {0x40011, {s26, sizeof s26}},
    {0x50011, {s27, sizeof s27}},   {0x60011, {s28, sizeof s28}},   {0xC0012, {s29, sizeof s29}},
    {0xC0013, {s30, sizeof s30}},
};

const PKI_OID empty_oid = {nullptr, 0};

template <size_t N>
const PKI_OID& to_oid(const oid_row (&table)[N], pki_alg_t alg) {
  const oid_row* row = derkit_detail::find_by_code(table, N, alg);
  return row ? row->oid : empty_oid;
}

template <size_t N>
pki_alg_t to_alg(const oid_row (&table)[N], const void* oid, size_t len) {
  const oid_row* row = derkit_detail::find_by_octets(table, N, oid, len);
  return row ? row->code : 0;
}

}  // namespace

const char* PKI_ALG_TO_STR(pki_alg_t alg, const char* def) {
  for (const auto& r : names)
    if (r.code == alg) return r.name;
  return def;
}

pki_alg_t PKI_STR_TO_ALG(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  for (const auto& r : names)
    if (std::strcmp(r.name, name) == 0) return r.code;
  return 0;
}

const PKI_OID& PKI_HASH_ALG_TO_OID(pki_alg_t alg) { return to_oid(hash_table, alg); }
const PKI_OID& PKI_KEY_ALG_TO_OID(pki_alg_t alg) { return to_oid(key_table, alg); }
const PKI_OID& PKI_CERT_SIGN_ALG_TO_OID(pki_alg_t alg) { return to_oid(cert_sign_table, alg); }

pki_alg_t PKI_OID_TO_HASH_ALG(const void* oid, size_t len) { return to_alg(hash_table, oid, len); }
pki_alg_t PKI_OID_TO_KEY_ALG(const void* oid, size_t len) { return to_alg(key_table, oid, len); }
pki_alg_t PKI_OID_TO_CERT_SIGN_ALG(const void* oid, size_t len) { return to_alg(cert_sign_table, oid, len); }

pki_alg_t PKI_OID_TO_ALG(const void* oid, size_t len) {
  if (pki_alg_t a = PKI_OID_TO_HASH_ALG(oid, len)) return a;
  if (pki_alg_t a = PKI_OID_TO_KEY_ALG(oid, len)) return a;
  return PKI_OID_TO_CERT_SIGN_ALG(oid, len);
}
