// DER codecs of the structures the provider exchanges with the outside: the GOST PrivateKeyInfo of
// PKCS#8, the password-protected EncryptedPrivateKeyInfo with PBES2 parameters (RFC 8018 structures
// with GOST algorithms) and PKCS#9-style attributes. Writers append complete encodings; readers return
// pointers into their input and, when they fail, leave the caller's cursor where it was.
#pragma once

#include <cipherkit/der.h>

#include <cstddef>
#include <cstdint>

namespace cipherkit {

// Object identifier contents.
namespace oid {
inline constexpr uint8_t kGost2001Key[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x13};
inline constexpr uint8_t kGost2012Key256[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
inline constexpr uint8_t kGost2012Key512[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};
inline constexpr uint8_t kVuzaroProA[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
inline constexpr uint8_t kTc26Set256A[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
inline constexpr uint8_t kTc26Set512A[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
inline constexpr uint8_t kGost94DigestParams[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
inline constexpr uint8_t kPbes2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0d};
inline constexpr uint8_t kPbkdf2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};
inline constexpr uint8_t kHmacGost94[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x0a};
inline constexpr uint8_t kHmacStreebog512[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x04, 0x02};
inline constexpr uint8_t kGost89Cipher[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x15};
inline constexpr uint8_t kGost89SboxA[] = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
inline constexpr uint8_t kMagmaCtrAcpkm[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x05, 0x01, 0x01};
inline constexpr uint8_t kMagmaCtrAcpkmOmac[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x05, 0x01, 0x02};
inline constexpr uint8_t kKuzCtrAcpkm[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x05, 0x02, 0x01};
inline constexpr uint8_t kKuzCtrAcpkmOmac[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x05, 0x02, 0x02};
}  // namespace oid

// Iteration counts read from outside input are bounded so that a crafted file cannot stall the caller.
inline constexpr uint32_t kMaxPbkdf2Iterations = 1000000;

// Encryption schemes of pkcs8_encrypted_pki_gost_t::cipher.
enum : uint32_t {
  PBES2_GOST89 = 0,
  PBES2_MAGMA_CTR_ACPKM = 1,
  PBES2_MAGMA_CTR_ACPKM_OMAC = 2,
  PBES2_KUZ_CTR_ACPKM = 3,
  PBES2_KUZ_CTR_ACPKM_OMAC = 4,
};
// PRFs of pkcs8_encrypted_pki_gost_t::prf.
enum : uint32_t { PBES2_PRF_HMAC_GOST94 = 0, PBES2_PRF_HMAC_STREEBOG512 = 1 };

// A GOST private key: kind 0 GOST R 34.10-2001, 1 GOST R 34.10-2012 256 bits, 2 512 bits.
struct pkcs8_pki_gost_t {
  uint32_t kind = 0;
  uint64_t key_length = 0;
  const uint8_t* key = nullptr;
};

// A password-protected key (PBES2 with PBKDF2).
struct pkcs8_encrypted_pki_gost_t {
  uint32_t cipher = 0;
  uint32_t prf = 0;
  uint64_t salt_length = 0;
  const uint8_t* salt = nullptr;
  uint32_t iterations = 0;
  uint64_t iv_length = 0;
  const uint8_t* iv = nullptr;  // the IV or UKM octets
  uint64_t data_length = 0;
  const uint8_t* data = nullptr;
};

// A PrivateKeyInfo as read.
struct asn_pkcs8_priv_key_info_t {
  uint64_t oid_length = 0;
  const uint8_t* oid = nullptr;
  uint64_t key_length = 0;
  const uint8_t* key = nullptr;  // content of the privateKey OCTET STRING
};

void asn_write_pkcs8_pki_gost(const pkcs8_pki_gost_t& in, asn_bytes& out);
bool asn_read_pkcs8_priv_key_info(const void* data, size_t length, asn_pkcs8_priv_key_info_t& out);
bool asn_read_pkcs8_pki_gost(const void* data, size_t length, pkcs8_pki_gost_t& out);

void asn_write_pbes2_alg(const pkcs8_encrypted_pki_gost_t& in, asn_bytes& out);
void asn_write_pkcs8_encrypted_pki_gost(const pkcs8_encrypted_pki_gost_t& in, asn_bytes& out);
// content: the content of a PBES2 AlgorithmIdentifier. Fills everything but the data.
bool asn_read_pbes2_alg(const void* content, size_t length, pkcs8_encrypted_pki_gost_t& out);
// content: the content of a keyDerivationFunc AlgorithmIdentifier.
bool asn_read_pbkdf2_params(const void* content, size_t length, pkcs8_encrypted_pki_gost_t& out);
bool asn_read_pkcs8_encrypted_pki_gost(const void* data, size_t length, pkcs8_encrypted_pki_gost_t& out);

// Appends SEQUENCE { OID (9 bytes), SET { value_tag value } } to the parent; nothing for an empty value.
void asn_write_attribute(const uint8_t (&oid9)[9], uint8_t value_tag, const uint8_t* value, size_t value_length,
                         asn_tlv_t& parent);

// SEQUENCE { SEQUENCE { OID, optional element }, OCTET STRING }.
struct asn_alg_octets_t {
  asn_element_t oid;
  const uint8_t* params = nullptr;  // the optional element's whole encoding, or null
  size_t params_length = 0;
  asn_element_t octets;
};
bool asn_read_alg_octets(asn_cursor_t& cursor, asn_alg_octets_t& out);
// SEQUENCE { OCTET STRING, INTEGER }.
bool asn_read_salt_iter(asn_cursor_t& cursor, asn_element_t& octets, uint32_t& count);

}  // namespace cipherkit
