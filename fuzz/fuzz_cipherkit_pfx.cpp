// cipherkit's PFX codec, read with password work that accepts every MAC and "decrypts" by copying, so the
// encrypted contents are parsed too. A PFX that reads must write and read back to the same bags.
#include "bounds.h"

#include <cipherkit/pfx.h>

#include <cstdlib>
#include <vector>

using namespace cipherkit;

namespace {

class CopyingPbe final : public pbe_vuzaro_t {
public:
  bool checkMac(const pkcs12_mac_t&, const uint8_t*, size_t) override { return true; }
  bool makeMac(const uint8_t*, size_t, pkcs12_mac_t& out) override {
    out.digest_kind = PFX_MAC_STREEBOG;
    out.mac.assign(64, 0x11);
    out.salt.assign(32, 0x22);
    out.iterations = 2000;
    return true;
  }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const uint8_t* ciphertext, size_t length,
               asn_bytes& plaintext) override {
    plaintext.assign(ciphertext, ciphertext + length);
    return true;
  }
  bool encrypt(const uint8_t* plaintext, size_t length, pkcs8_encrypted_pki_gost_t& params,
               asn_bytes& ciphertext) override {
    params.cipher = PBES2_KUZ_CTR_ACPKM;
    params.prf = PBES2_PRF_HMAC_STREEBOG512;
    params.salt = salt_;
    params.salt_length = sizeof salt_;
    params.iterations = 2000;
    params.iv = salt_;
    params.iv_length = 8;
    ciphertext.assign(plaintext, plaintext + length);
    return true;
  }

private:
  uint8_t salt_[32] = {4, 5, 6};
};

bool sameBags(const std::vector<pkcs12_bag_t>& a, const std::vector<pkcs12_bag_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].value != b[i].value || a[i].friendly_name != b[i].friendly_name ||
        a[i].local_key_id != b[i].local_key_id)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  VuzaroPFXNull keyless;
  pkcs12_easy_t plain;
  asn_read_pkcs12_easy(bytes.data(), bytes.size(), &keyless, plain);

  CopyingPbe pbe;
  pkcs12_easy_t pfx;
  if (!asn_read_pkcs12_easy(bytes.data(), bytes.size(), &pbe, pfx)) return 0;
  pfx.shrouded();
  asn_bytes written;
  asn_write_pkcs12_easy(pfx, &pbe, written);
  pkcs12_easy_t again;
  FUZZ_REQUIRE(asn_read_pkcs12_easy(written.data(), written.size(), &pbe, again));
  FUZZ_REQUIRE(sameBags(again.plain, pfx.plain) && sameBags(again.encrypted, pfx.encrypted));
  return 0;
}
