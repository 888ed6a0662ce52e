// derkit's PFX reader, with password work that accepts every MAC and "decrypts" by copying, so encrypted
// contents are parsed as well. A PFX that reads must write and read back to the same items.
#include "bounds.h"

#include <derkit/pkcs12.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class CopyingPbe final : public pbe_vuzaro_t {
public:
  bool checkMac(const pkcs12_mac_t&, const unsigned char*, size_t) override { return true; }
  bool makeMac(const unsigned char*, size_t, pkcs12_mac_t& mac) override {
    mac.kind = 1;
    mac.digest = digest_;
    mac.digest_len = sizeof digest_;
    mac.salt = salt_;
    mac.salt_len = sizeof salt_;
    mac.iterations = 2000;
    return true;
  }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const unsigned char* data, size_t len, std::string& plain) override {
    plain.assign(reinterpret_cast<const char*>(data), len);
    return true;
  }
  bool encrypt(const unsigned char* data, size_t len, pkcs8_encrypted_pki_gost_t& params,
               std::string& cipher) override {
    params.cipher = 3;
    params.prf = 1;
    params.salt = salt_;
    params.salt_len = sizeof salt_;
    params.iterations = 2000;
    params.iv = salt_;
    params.iv_len = 8;
    cipher.assign(reinterpret_cast<const char*>(data), len);
    return true;
  }

private:
  unsigned char digest_[64] = {1, 2, 3};
  unsigned char salt_[32] = {4, 5, 6};
};

std::string describe(const std::list<pkcs12_item_t>& items) {
  std::string out;
  for (const pkcs12_item_t& i : items) {
    out += std::to_string(i.kind) + ":";
    out.append(reinterpret_cast<const char*>(i.data), i.data_len);
    out += "|";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const fuzz_bounds::Input in{bytes.data(), bytes.data() + bytes.size()};
  CopyingPbe pbe;

  pkcs12_easy_t pfx;
  if (asn_read_pkcs12_easy(bytes.data(), bytes.size(), &pbe, pfx)) {
    for (const pkcs12_item_t& i : pfx.items) {
      in.slice(i.data, i.data_len);
      in.slice(i.friendly_name, i.friendly_name_len);
      in.slice(i.local_key_id, i.local_key_id_len);
    }
    std::string written;
    if (asn_write_pkcs12_easy(pfx, &pbe, written)) {
      pkcs12_easy_t again;
      FUZZ_REQUIRE(asn_read_pkcs12_easy(written.data(), written.size(), &pbe, again));
      FUZZ_REQUIRE(describe(again.items) == describe(pfx.items));
      FUZZ_REQUIRE(again.protected_items.size() == pfx.protected_items.size());
    }
  }
  pkcs12_mac_t mac;
  if (asn_read_pkcs12_MacData(bytes.data(), bytes.size(), mac)) {
    in.slice(mac.alg, mac.alg_len);
    in.slice(mac.digest, mac.digest_len);
    in.slice(mac.salt, mac.salt_len);
  }
  asn_is_tk26_pkcs12_mac_alg(bytes.data(), bytes.size());
  return 0;
}
