// PKCS#12 (PFX) files of the GOST profile, flattened into lists of items. All password work (MAC,
// decryption, encryption) is done by the caller's pbe_vuzaro_t; this code lays out and parses.
#pragma once

#include <derkit/export.h>
#include <derkit/pkcs8.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct pkcs12_item_t {
  uint32_t kind = 0;  // 0 encrypted private key, 1 private key (PrivateKeyInfo), 2 certificate (X.509 DER)
  size_t data_len = 0;
  const unsigned char* data = nullptr;
  size_t friendly_name_len = 0;
  const unsigned char* friendly_name = nullptr;  // BMPString content (UTF-16 big-endian)
  size_t local_key_id_len = 0;
  const unsigned char* local_key_id = nullptr;
};

struct pkcs12_mac_t {
  uint32_t kind = 0;  // 0 over GOST R 34.11-94, 1 over GOST R 34.11-2012 512
  size_t alg_len = 0;
  const unsigned char* alg = nullptr;  // content of the digestAlgorithm AlgorithmIdentifier
  size_t digest_len = 0;
  const unsigned char* digest = nullptr;
  size_t salt_len = 0;
  const unsigned char* salt = nullptr;
  uint32_t iterations = 0;
};

struct pkcs12_easy_t {
  std::list<pkcs12_item_t> items;            // items of unencrypted contents
  std::list<pkcs12_item_t> protected_items;  // items of encrypted contents and shrouded key bags
  pkcs12_mac_t mac_data;
  std::vector<pkcs12_item_t*> encrypted_keys;  // items of protected_items whose key stayed encrypted
  std::list<std::string> storage;              // decrypted plaintexts that items point into
};

// The caller's password work. Called synchronously on the caller's thread.
class pbe_vuzaro_t {
public:
  virtual bool checkMac(const pkcs12_mac_t& mac, const unsigned char* data, size_t len) = 0;
  // Fills kind, digest, salt and iterations for the data; digest and salt must stay valid until
  // the write returns.
  virtual bool makeMac(const unsigned char* data, size_t len, pkcs12_mac_t& mac) = 0;
  virtual bool decrypt(const pkcs8_encrypted_pki_gost_t& params, const unsigned char* data, size_t len,
                       std::string& plain) = 0;
  // Fills cipher, prf, salt, iterations and IV (valid until the write returns) and the ciphertext.
  virtual bool encrypt(const unsigned char* data, size_t len, pkcs8_encrypted_pki_gost_t& params,
                       std::string& cipher) = 0;

protected:
  ~pbe_vuzaro_t() = default;
};

// Reads a PFX into an empty container (the reader only appends). Unencrypted items point into data.
DERKIT_API bool asn_read_pkcs12_easy(const void* data, size_t len, pbe_vuzaro_t* pbe, pkcs12_easy_t& out);
// Replaces out with the PFX; false (out unchanged) when encryption or the MAC fails.
DERKIT_API bool asn_write_pkcs12_easy(const pkcs12_easy_t& in, pbe_vuzaro_t* pbe, std::string& out);
// Reads the content of a MacData (the elements inside its SEQUENCE).
DERKIT_API bool asn_read_pkcs12_MacData(const void* data, size_t len, pkcs12_mac_t& out);
// True for the TC26 MAC algorithms 1.2.643.7.1.1.4.2 and 1.2.643.7.1.1.2.3.
DERKIT_API bool asn_is_tk26_pkcs12_mac_alg(const void* oid, size_t len);
