// The passphrase protection of the key container's parts: the MAC is HMAC-Streebog-512 under a key
// from PBKDF2-HMAC-Streebog-512 (96 bytes, the last 32 taken), contents are encrypted with Kuznyechik
// in CTR-ACPKM mode under a key from PBKDF2 (32 bytes); the PBKDF2 password is the 32-byte passphrase
// key. Every key, hash and random draw goes through the provider.
#pragma once

#include <cipherkit/gp.h>
#include <cipherkit/pfx.h>

#include <cstdint>

namespace cipherkit {

class VuzaroPFXCrypt final : public pbe_vuzaro_t {
public:
  static constexpr uint32_t kIterations = 2000;
  static constexpr uint32_t kSectionSize = 0x40000;

  // passphrase_key: 32 bytes, not owned; must outlive the object.
  VuzaroPFXCrypt(GPProvHandle provider, const uint8_t* passphrase_key);
  ~VuzaroPFXCrypt();
  VuzaroPFXCrypt(const VuzaroPFXCrypt&) = delete;
  VuzaroPFXCrypt& operator=(const VuzaroPFXCrypt&) = delete;

  bool checkMac(const pkcs12_mac_t& mac, const uint8_t* bytes, size_t length) override;
  bool makeMac(const uint8_t* bytes, size_t length, pkcs12_mac_t& out) override;
  bool decrypt(const pkcs8_encrypted_pki_gost_t& params, const uint8_t* ciphertext, size_t length,
               asn_bytes& plaintext) override;
  bool encrypt(const uint8_t* plaintext, size_t length, pkcs8_encrypted_pki_gost_t& params,
               asn_bytes& ciphertext) override;

  // 1 while every encrypt and makeMac so far succeeded.
  uint8_t success() const { return success_; }

private:
  GPKeyHandle* derive(const uint8_t* salt, size_t salt_length, uint32_t iterations, uint32_t output, uint32_t offset);
  GPKeyHandle* cipher_key(const pkcs8_encrypted_pki_gost_t& params);
  bool hmac(const uint8_t* salt, size_t salt_length, uint32_t iterations, const uint8_t* bytes, size_t length,
            uint8_t out[64]);

  GPProvHandle provider_;
  const uint8_t* passphrase_key_;
  uint8_t success_ = 1;
  uint8_t mac_[64];
  uint8_t enc_salt_[32];
  uint8_t ukm_[16];
  uint8_t mac_salt_[32];
};

}  // namespace cipherkit
