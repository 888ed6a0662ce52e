// PKCS#8 private keys: PrivateKeyInfo, its GOST R 34.10 profile, and the password-protected
// EncryptedPrivateKeyInfo with PBES2 (PBKDF2 over HMAC GOST, GOST 28147-89 / Magma / Kuznyechik).
// Readers hand out parameters and ciphertext; nothing is encrypted or decrypted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <derkit/export.h>

// Iteration counts read from files above this are refused, as is 0: a crafted file must not make a
// key derivation run for hours.
constexpr uint32_t PKCS_MAX_ITERATIONS = 10000000;

struct asn_pkcs8_priv_key_info_t {
  uint32_t alg_len = 0;
  const unsigned char* alg = nullptr;  // private key algorithm OID content
  uint32_t key_len = 0;
  const unsigned char* key = nullptr;  // privateKey OCTET STRING content
};

struct pkcs8_pki_gost_t {
  uint32_t type = 0;  // 0 GOST R 34.10-2001, 1 GOST R 34.10-2012 256, 2 GOST R 34.10-2012 512
  size_t key_len = 0;
  const unsigned char* key = nullptr;
};

struct pkcs8_encrypted_pki_gost_t {
  // 0 GOST 28147-89, 1 Magma CTR-ACPKM, 2 Magma CTR-ACPKM-OMAC, 3 Kuznyechik CTR-ACPKM,
  // 4 Kuznyechik CTR-ACPKM-OMAC
  uint32_t cipher = 0;
  uint32_t prf = 0;  // 0 HMAC GOST R 34.11-94, 1 HMAC GOST R 34.11-2012 512
  size_t salt_len = 0;
  const unsigned char* salt = nullptr;
  uint32_t iterations = 0;
  size_t iv_len = 0;
  const unsigned char* iv = nullptr;  // IV, or the UKM of the CTR-ACPKM schemes
  size_t data_len = 0;
  const unsigned char* data = nullptr;  // ciphertext
};

struct EncryptedPrivateKeyInfo_t {
  size_t alg_len = 0;
  const unsigned char* alg = nullptr;  // encryption algorithm OID content
  size_t params_len = 0;
  const unsigned char* params = nullptr;  // the elements after the OID inside the AlgorithmIdentifier
  size_t data_len = 0;
  const unsigned char* data = nullptr;  // encryptedData content
};

struct pkcs5_pbe_params_t {
  size_t salt_len = 0;
  const unsigned char* salt = nullptr;
  uint32_t iterations = 0;
};

DERKIT_API bool asn_read_pkcs8_priv_key_info(const void* data, size_t len, asn_pkcs8_priv_key_info_t& out);
// The key value may be wrapped in its own OCTET STRING (as written here) or stand bare inside the
// privateKey (as OpenSSL's GOST engine writes it).
bool asn_read_pkcs8_pki_gost(const void* data, size_t len, pkcs8_pki_gost_t& out);
void asn_write_pkcs8_pki_gost(const pkcs8_pki_gost_t& key, std::string& out);
bool asn_read_pkcs8_encrypted_pki_gost(const void* data, size_t len, pkcs8_encrypted_pki_gost_t& out);
void asn_write_pkcs8_encrypted_pki_gost(const pkcs8_encrypted_pki_gost_t& key, std::string& out);
bool asn_read_EncryptedPrivateKeyInfo(const void* data, size_t len, EncryptedPrivateKeyInfo_t& out);
bool asn_read_pkcs5_pbe_params(const void* data, size_t len, pkcs5_pbe_params_t& out);

// PBES2 parameters (the content of the AlgorithmIdentifier: the OID and what follows) into the
// cipher, prf, salt, iterations and IV fields; also used for PKCS#12 contents.
bool asn_read_pbes2_params(const void* data, size_t len, pkcs8_encrypted_pki_gost_t& out);
// The PBES2 AlgorithmIdentifier of the record (a whole SEQUENCE element), appended to out.
void asn_append_pbes2_alg(const pkcs8_encrypted_pki_gost_t& key, std::string& out);
