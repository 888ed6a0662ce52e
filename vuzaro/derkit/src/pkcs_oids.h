// Fixed OID content octets of the PKCS#8 and PKCS#12 layouts.
#pragma once

#include <cstddef>
#include <cstring>

namespace derkit_detail {

inline constexpr unsigned char oid_pbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                              0x0D, 0x01, 0x05, 0x0D};  // 1.2.840.113549.1.5.13
inline constexpr unsigned char oid_pbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                               0x0D, 0x01, 0x05, 0x0C};                   // 1.2.840.113549.1.5.12
inline constexpr unsigned char oid_hmac_gost94[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x0A};  // 1.2.643.2.2.10
inline constexpr unsigned char oid_hmac_gost12_512[] = {0x2A, 0x85, 0x03, 0x07,
                                                        0x01, 0x01, 0x04, 0x02};     // 1.2.643.7.1.1.4.2
inline constexpr unsigned char oid_gost89[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x15};  // 1.2.643.2.2.21
inline constexpr unsigned char oid_magma_ctr_acpkm[] = {0x2A, 0x85, 0x03, 0x07, 0x01,
                                                        0x01, 0x05, 0x01, 0x01};  // 1.2.643.7.1.1.5.1.1
inline constexpr unsigned char oid_magma_ctr_acpkm_omac[] = {0x2A, 0x85, 0x03, 0x07, 0x01,
                                                             0x01, 0x05, 0x01, 0x02};  // 1.2.643.7.1.1.5.1.2
inline constexpr unsigned char oid_kuznyechik_ctr_acpkm[] = {0x2A, 0x85, 0x03, 0x07, 0x01,
                                                             0x01, 0x05, 0x02, 0x01};  // 1.2.643.7.1.1.5.2.1
inline constexpr unsigned char oid_kuznyechik_ctr_acpkm_omac[] = {0x2A, 0x85, 0x03, 0x07, 0x01,
                                                                  0x01, 0x05, 0x02, 0x02};  // 1.2.643.7.1.1.5.2.2
inline constexpr unsigned char oid_gost89_paramset_a[] = {0x2A, 0x85, 0x03, 0x02,
                                                          0x02, 0x1F, 0x01};           // 1.2.643.2.2.31.1
inline constexpr unsigned char oid_gost2001[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};  // 1.2.643.2.2.19
inline constexpr unsigned char oid_gost2012_256[] = {0x2A, 0x85, 0x03, 0x07,
                                                     0x01, 0x01, 0x01, 0x01};  // 1.2.643.7.1.1.1.1
inline constexpr unsigned char oid_gost2012_512[] = {0x2A, 0x85, 0x03, 0x07,
                                                     0x01, 0x01, 0x01, 0x02};                       // 1.2.643.7.1.1.1.2
inline constexpr unsigned char oid_paramset_2001_a[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};  // 1.2.643.2.2.35.1
inline constexpr unsigned char oid_paramset_2012_256_a[] = {0x2A, 0x85, 0x03, 0x07, 0x01,
                                                            0x02, 0x01, 0x01, 0x01};  // 1.2.643.7.1.2.1.1.1
inline constexpr unsigned char oid_paramset_2012_512_a[] = {0x2A, 0x85, 0x03, 0x07, 0x01,
                                                            0x02, 0x01, 0x02, 0x01};  // 1.2.643.7.1.2.1.2.1
inline constexpr unsigned char oid_digest_paramset[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};  // 1.2.643.2.2.30.1
inline constexpr unsigned char oid_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                             0x0D, 0x01, 0x07, 0x01};  // 1.2.840.113549.1.7.1
inline constexpr unsigned char oid_encrypted_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                       0x0D, 0x01, 0x07, 0x06};  // 1.2.840.113549.1.7.6
inline constexpr unsigned char oid_key_bag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                0x01, 0x0C, 0x0A, 0x01, 0x01};  // 1.2.840.113549.1.12.10.1.1
inline constexpr unsigned char oid_shrouded_key_bag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                         0x01, 0x0C, 0x0A, 0x01, 0x02};  // 1.2.840.113549.1.12.10.1.2
inline constexpr unsigned char oid_cert_bag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                 0x01, 0x0C, 0x0A, 0x01, 0x03};  // 1.2.840.113549.1.12.10.1.3
inline constexpr unsigned char oid_x509_certificate[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                         0x0D, 0x01, 0x09, 0x16, 0x01};  // 1.2.840.113549.1.9.22.1
inline constexpr unsigned char oid_friendly_name[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x0D, 0x01, 0x09, 0x14};  // 1.2.840.113549.1.9.20
inline constexpr unsigned char oid_local_key_id[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                     0x0D, 0x01, 0x09, 0x15};               // 1.2.840.113549.1.9.21
inline constexpr unsigned char oid_gost94_digest[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};  // 1.2.643.2.2.9
inline constexpr unsigned char oid_gost12_512_digest[] = {0x2A, 0x85, 0x03, 0x07,
                                                          0x01, 0x01, 0x02, 0x03};  // 1.2.643.7.1.1.2.3

template <size_t N>
bool oid_is(const unsigned char (&oid)[N], const unsigned char* p, size_t len) {
  return len == N && std::memcmp(oid, p, N) == 0;
}

}  // namespace derkit_detail
