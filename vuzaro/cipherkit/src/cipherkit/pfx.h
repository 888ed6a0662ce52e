// PKCS#12 (PFX v3) codec of the key container's parts and its password-based-encryption callback. The
// codec never interprets bag values; bags own copies of their bytes, so a read PFX does not depend on
// the buffer it came from. Encrypted-list values (private keys) are wiped when the object goes away.
#pragma once

#include <cipherkit/der.h>
#include <cipherkit/der_pkcs8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cipherkit {

// Digest kinds of pkcs12_mac_t.
enum : uint32_t { PFX_MAC_GOST94 = 0, PFX_MAC_STREEBOG = 1 };

struct pkcs12_mac_t {
  uint32_t digest_kind = PFX_MAC_GOST94;  // zero in a new, empty object
  asn_bytes algorithm;                    // raw content of the digest algorithm's SEQUENCE as read (not written)
  asn_bytes mac;
  asn_bytes salt;
  uint32_t iterations = 0;
};

// Bag kinds.
enum : uint32_t { PFX_BAG_SHROUDED = 0, PFX_BAG_KEY = 1, PFX_BAG_CERT = 2 };

struct pkcs12_bag_t {
  uint32_t kind = PFX_BAG_KEY;
  asn_bytes value;
  asn_bytes friendly_name;  // raw BMPString content, no character conversion
  asn_bytes local_key_id;
};

struct pkcs12_easy_t {
  std::vector<pkcs12_bag_t> plain;
  std::vector<pkcs12_bag_t> encrypted;
  pkcs12_mac_t mac;

  pkcs12_easy_t() = default;
  pkcs12_easy_t(const pkcs12_easy_t&) = default;
  pkcs12_easy_t& operator=(const pkcs12_easy_t&) = default;
  ~pkcs12_easy_t();
  // The shrouded key bags that stayed encrypted.
  std::vector<const pkcs12_bag_t*> shrouded() const;
};

// The password-based-encryption callback: four operations in this slot order. The MAC data and
// parameters that makeMac and encrypt fill may point into the object's own buffers; they stay valid
// until its next operation or its end.
class pbe_vuzaro_t {
public:
  virtual bool checkMac(const pkcs12_mac_t& mac, const uint8_t* bytes, size_t length) = 0;
  virtual bool makeMac(const uint8_t* bytes, size_t length, pkcs12_mac_t& out) = 0;
  virtual bool decrypt(const pkcs8_encrypted_pki_gost_t& params, const uint8_t* ciphertext, size_t length,
                       asn_bytes& plaintext) = 0;
  virtual bool encrypt(const uint8_t* plaintext, size_t length, pkcs8_encrypted_pki_gost_t& params,
                       asn_bytes& ciphertext) = 0;

protected:
  ~pbe_vuzaro_t() = default;
};

// Reads a PFX without any key: the MAC is accepted unchecked and encrypted contents stay unread.
class VuzaroPFXNull final : public pbe_vuzaro_t {
public:
  bool checkMac(const pkcs12_mac_t&, const uint8_t*, size_t) override { return true; }
  bool makeMac(const uint8_t*, size_t, pkcs12_mac_t&) override { return false; }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const uint8_t*, size_t, asn_bytes&) override { return false; }
  bool encrypt(const uint8_t* plaintext, size_t length, pkcs8_encrypted_pki_gost_t&, asn_bytes& out) override {
    out.assign(plaintext, plaintext + length);
    return true;
  }
};

bool asn_read_pkcs12_easy(const void* data, size_t length, pbe_vuzaro_t* pbe, pkcs12_easy_t& out);
// Replaces out with the encoding. The caller learns the outcome from its pbe object.
void asn_write_pkcs12_easy(const pkcs12_easy_t& in, pbe_vuzaro_t* pbe, asn_bytes& out);
// Reads the content of a MacData SEQUENCE.
bool asn_read_pkcs12_MacData(const void* content, size_t length, pkcs12_mac_t& out);

// Internal steps, visible for tests.
bool asn_read_pkcs12_auth_safe(const uint8_t* data, size_t length, pbe_vuzaro_t* pbe, pkcs12_easy_t& out);
bool asn_read_pkcs12_safe_contents(const uint8_t* data, size_t length, bool into_encrypted, pbe_vuzaro_t* pbe,
                                   pkcs12_easy_t& out);
bool asn_read_pkcs12_bag_attributes(const uint8_t* data, size_t length, pkcs12_bag_t& bag);
bool asn_read_pkcs12_cert_bag(const uint8_t* data, size_t length, asn_bytes& certificate);
// ContentInfo: the type OID and the [0] content.
bool asn_read_pkcs7_content_info(asn_cursor_t& cursor, asn_element_t& type, asn_element_t& content);
// The value of the OCTET STRING at the start of a data content.
bool asn_read_pkcs7_data(const uint8_t* data, size_t length, asn_element_t& value);
struct asn_pkcs7_encrypted_t {
  asn_element_t content_type;
  asn_element_t algorithm;  // content of the AlgorithmIdentifier SEQUENCE
  asn_element_t ciphertext;
};
bool asn_read_pkcs7_encrypted_data(const uint8_t* data, size_t length, asn_pkcs7_encrypted_t& out);
void asn_write_pkcs12_mac_data(const pkcs12_mac_t& mac, asn_tlv_t& parent);
void asn_write_pkcs12_safe_bag(const pkcs12_bag_t& bag, asn_tlv_t& parent);
void asn_write_pkcs12_safe_contents(const std::vector<pkcs12_bag_t>& bags, asn_bytes& out);
void asn_write_pkcs7_content_info(const uint8_t* type_oid, size_t type_length, const uint8_t* content,
                                  size_t content_length, asn_tlv_t& parent);

}  // namespace cipherkit
