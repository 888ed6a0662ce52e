// The TC26 PKCS#12 password MAC: PBKDF2 over HMAC with GOST R 34.11-2012 (512 bits).
#pragma once

#include <pkistore/export.h>

#include <derkit/pkcs12.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace CM {

// PBKDF2 (RFC 8018) with HMAC-GOST R 34.11-2012-512 as PRF; a password over 64 bytes is first replaced by its
// digest. Writes outLen bytes.
PKISTORE_API void Pkcs12GostPbkdf2(const void* password, size_t passwordLen, const void* salt, size_t saltLen,
                                   uint32_t iterations, size_t outLen, uint8_t* out);

// HMAC-GOST R 34.11-2012-512 of data under a key of at most 64 bytes (longer keys are cut to 64).
PKISTORE_API void Pkcs12GostHmac(const void* key, size_t keyLen, const void* data, size_t len, uint8_t out[64]);

// The MAC of a GOST-profile PKCS#12 file: HMAC under the last 32 of 96 PBKDF2 bytes of the password (no NUL).
// Returns the MAC's length, 64.
PKISTORE_API size_t Pkcs12GostMac(const void* data, size_t len, const char* password, const void* salt, size_t saltLen,
                                  uint32_t iterations, uint8_t out[64]);

struct Pkcs12Work;

// Checks a file's MAC against a password for derkit's reader; nothing else.
class PKISTORE_API pkcs12_check_pass_t final : public pbe_vuzaro_t {
public:
  explicit pkcs12_check_pass_t(const char* pass) : password(pass) {}

  // false and status unchanged for a MAC of another kind or length; status 2 on a mismatch, 0 on a match.
  bool checkMac(const pkcs12_mac_t& mac, const unsigned char* data, size_t len) override;
  bool makeMac(const unsigned char*, size_t, pkcs12_mac_t&) override { return false; }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const unsigned char*, size_t, std::string&) override { return false; }
  bool encrypt(const unsigned char*, size_t, pkcs8_encrypted_pki_gost_t&, std::string&) override { return false; }

  const char* password;        // not owned
  uint32_t status = 1;         // 1 not checked, 2 the MAC did not match, 0 it matched
  Pkcs12Work* work = nullptr;  // pays for the MAC's derivation when set; not owned
};

// Makes the MAC of a file being written by derkit; the MAC record points into this object, which must outlive the
// write.
class PKISTORE_API pkcs12_w_vuzaro_t final : public pbe_vuzaro_t {
public:
  static constexpr uint32_t kIterations = 2000;

  explicit pkcs12_w_vuzaro_t(const char* pass) : password(pass) {}

  bool checkMac(const pkcs12_mac_t&, const unsigned char*, size_t) override { return false; }
  // A fresh 8-byte salt each time; false when the random generator fails.
  bool makeMac(const unsigned char* data, size_t len, pkcs12_mac_t& out) override;
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const unsigned char*, size_t, std::string&) override { return false; }
  bool encrypt(const unsigned char*, size_t, pkcs8_encrypted_pki_gost_t&, std::string&) override { return false; }

  uint8_t mac[64] = {};
  uint8_t salt[8] = {};
  const char* password;  // not owned
};

}  // namespace CM
