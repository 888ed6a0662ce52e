// cipherkit's PKCS#8 readers. Slices stay inside the input; a GOST key or an encrypted GOST key that reads
// must write and read back to the same fields.
#include "bounds.h"

#include <cipherkit/der_pkcs8.h>

#include <cstring>
#include <vector>

using namespace cipherkit;

namespace {

bool same(const uint8_t* a, uint64_t an, const uint8_t* b, uint64_t bn) {
  return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const fuzz_bounds::Input in{bytes.data(), bytes.data() + bytes.size()};

  asn_pkcs8_priv_key_info_t info;
  if (asn_read_pkcs8_priv_key_info(bytes.data(), bytes.size(), info)) {
    in.slice(info.oid, info.oid_length);
    in.slice(info.key, info.key_length);
  }
  pkcs8_pki_gost_t key;
  if (asn_read_pkcs8_pki_gost(bytes.data(), bytes.size(), key)) {
    in.slice(key.key, key.key_length);
    asn_bytes written;
    asn_write_pkcs8_pki_gost(key, written);
    pkcs8_pki_gost_t again;
    FUZZ_REQUIRE(asn_read_pkcs8_pki_gost(written.data(), written.size(), again));
    FUZZ_REQUIRE(again.kind == key.kind && same(again.key, again.key_length, key.key, key.key_length));
  }
  pkcs8_encrypted_pki_gost_t enc;
  if (asn_read_pkcs8_encrypted_pki_gost(bytes.data(), bytes.size(), enc)) {
    in.slice(enc.salt, enc.salt_length);
    in.slice(enc.iv, enc.iv_length);
    in.slice(enc.data, enc.data_length);
    FUZZ_REQUIRE(enc.iterations > 0 && enc.iterations <= kMaxPbkdf2Iterations);
    asn_bytes written;
    asn_write_pkcs8_encrypted_pki_gost(enc, written);
    pkcs8_encrypted_pki_gost_t again;
    FUZZ_REQUIRE(asn_read_pkcs8_encrypted_pki_gost(written.data(), written.size(), again));
    FUZZ_REQUIRE(again.cipher == enc.cipher && again.prf == enc.prf && again.iterations == enc.iterations);
    FUZZ_REQUIRE(same(again.salt, again.salt_length, enc.salt, enc.salt_length));
    FUZZ_REQUIRE(same(again.iv, again.iv_length, enc.iv, enc.iv_length));
    FUZZ_REQUIRE(same(again.data, again.data_length, enc.data, enc.data_length));
  }
  pkcs8_encrypted_pki_gost_t alg;
  if (asn_read_pbes2_alg(bytes.data(), bytes.size(), alg)) {
    in.slice(alg.salt, alg.salt_length);
    in.slice(alg.iv, alg.iv_length);
  }
  pkcs8_encrypted_pki_gost_t kdf;
  if (asn_read_pbkdf2_params(bytes.data(), bytes.size(), kdf)) in.slice(kdf.salt, kdf.salt_length);
  return 0;
}
