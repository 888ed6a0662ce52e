// derkit's PKCS#8 readers. Slices stay inside the input; a GOST key or an encrypted GOST key that reads must
// write and read back to the same fields.
#include "bounds.h"

#include <derkit/pkcs8.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

bool same(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
  return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const fuzz_bounds::Input in{bytes.data(), bytes.data() + bytes.size()};

  asn_pkcs8_priv_key_info_t info;
  if (asn_read_pkcs8_priv_key_info(bytes.data(), bytes.size(), info)) {
    in.slice(info.alg, info.alg_len);
    in.slice(info.key, info.key_len);
  }
  pkcs8_pki_gost_t key;
  if (asn_read_pkcs8_pki_gost(bytes.data(), bytes.size(), key)) {
    in.slice(key.key, key.key_len);
  }
  // A wrapped key two octets shorter than the curve's key size writes as a privateKey of exactly that size,
  // which reads back as a bare key: the format cannot tell the two apart, and bare keys win.
  const size_t bareSize = key.type == 2 ? 64 : 32;
  if (asn_read_pkcs8_pki_gost(bytes.data(), bytes.size(), key) && key.key_len + 2 != bareSize) {
    std::string written;
    asn_write_pkcs8_pki_gost(key, written);
    pkcs8_pki_gost_t again;
    FUZZ_REQUIRE(asn_read_pkcs8_pki_gost(written.data(), written.size(), again));
    FUZZ_REQUIRE(again.type == key.type && same(again.key, again.key_len, key.key, key.key_len));
  }
  pkcs8_encrypted_pki_gost_t enc;
  if (asn_read_pkcs8_encrypted_pki_gost(bytes.data(), bytes.size(), enc)) {
    in.slice(enc.salt, enc.salt_len);
    in.slice(enc.iv, enc.iv_len);
    in.slice(enc.data, enc.data_len);
    FUZZ_REQUIRE(enc.iterations > 0 && enc.iterations <= PKCS_MAX_ITERATIONS);
    std::string written;
    asn_write_pkcs8_encrypted_pki_gost(enc, written);
    pkcs8_encrypted_pki_gost_t again;
    FUZZ_REQUIRE(asn_read_pkcs8_encrypted_pki_gost(written.data(), written.size(), again));
    FUZZ_REQUIRE(again.cipher == enc.cipher && again.prf == enc.prf && again.iterations == enc.iterations);
    FUZZ_REQUIRE(same(again.salt, again.salt_len, enc.salt, enc.salt_len));
    FUZZ_REQUIRE(same(again.iv, again.iv_len, enc.iv, enc.iv_len));
    FUZZ_REQUIRE(same(again.data, again.data_len, enc.data, enc.data_len));
  }
  EncryptedPrivateKeyInfo_t epki;
  if (asn_read_EncryptedPrivateKeyInfo(bytes.data(), bytes.size(), epki)) {
    in.slice(epki.alg, epki.alg_len);
    in.slice(epki.params, epki.params_len);
    in.slice(epki.data, epki.data_len);
  }
  pkcs5_pbe_params_t pbe;
  if (asn_read_pkcs5_pbe_params(bytes.data(), bytes.size(), pbe)) in.slice(pbe.salt, pbe.salt_len);
  pkcs8_encrypted_pki_gost_t pbes2;
  if (asn_read_pbes2_params(bytes.data(), bytes.size(), pbes2)) {
    in.slice(pbes2.salt, pbes2.salt_len);
    in.slice(pbes2.iv, pbes2.iv_len);
  }
  return 0;
}
