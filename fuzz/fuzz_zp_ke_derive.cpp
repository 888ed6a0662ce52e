// The peer's key-exchange value as the crypto core derives the shared secret from it, for every method of the IKE
// key-exchange table: MODP, ECP, X25519 and X448 through libcrypto, the GOST agreements (with the peer's UKM)
// through cipherkit's curves. Input: byte 0 picks the method; byte 1, when its bit 7 is set, sets a UKM of
// (byte 1 & 0x7F) bytes taken from what follows; the rest is the peer's value. A value is accepted only at the
// method's public-value length and never when all zero; an accepted value gives a secret of the method's length
// that is not all zero. Each method's local key pair is made once, before the first input.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounds.h"
#include "crypto_core.h"
#include "private_root.h"
#include "zp/alg_vocabulary.h"
#include "zp/zp.h"

namespace {

// The longest value a derivation is asked for: one of MODP-2048, the longest of the other methods' values fitting too.
// A derivation in a larger group (with libcrypto's check of the peer's value, an exponentiation by the group's
// order) takes 10 to 150 ms, which left the target a few inputs a second; those groups share the code of the ones
// below, and their length check still meets every shorter value.
constexpr size_t kMaxPeerValue = 256;

struct Method {
  const char* name;
  bool gost;
  ZPHandle context;
  size_t public_size;
  size_t secret_size;
};

std::vector<Method>& methods() {
  static std::vector<Method> list;
  return list;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Derives against `peer`; on success checks the secret's length and content, then wipes its copy.
int32_t derive(const Method& m, const uint8_t* peer, size_t length) {
  ZPHandle key = 0;
  const int32_t status = zp_vpn_app_derive_dh(m.context, peer, static_cast<uint32_t>(length), &key);
  if (status != ZP_OK) return status;
  std::vector<uint8_t> blob(24 + m.secret_size + 1);
  uint32_t blob_length = static_cast<uint32_t>(blob.size());
  FUZZ_REQUIRE(zp_vpn_app_export_keyblob(key, blob.data(), &blob_length) == ZP_OK);
  FUZZ_REQUIRE(blob_length == 24 + m.secret_size);
  FUZZ_REQUIRE(!all_zero(blob.data() + 24, m.secret_size));
  OPENSSL_cleanse(blob.data(), blob.size());
  FUZZ_REQUIRE(zp_vpn_app_close(key) == ZP_OK);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  fuzz_crypto::start();
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.family != IKE_FAMILY_KE || row.id == 1) continue;  // NONE has no exchange
    const uint32_t type = ike_alg_type(row.id);
    ZPAlgRecord alg{};
    alg.Id = type;
    alg.Type = ZP_USE_KEYEXCHANGE;
    alg.Mode = ike_alg_mode(row.id);
    Method m{row.name, type == IKE_TYPE_VKO2001 || (type >= IKE_TYPE_GOST2012_256 && type <= IKE_TYPE_VKO2012_512), 0,
             0, 0};
    FUZZ_REQUIRE(zp_vpn_app_open_dh(0, &alg, &m.context, ZP_DH_INITIATOR) == ZP_OK);
    FUZZ_REQUIRE(zp_vpn_app_generate_dh(m.context) == ZP_OK);
    uint32_t length = 0;
    FUZZ_REQUIRE(zp_vpn_app_get_public_dh(m.context, nullptr, &length) == ZP_OK && length > 0);
    std::vector<uint8_t> own(length);
    FUZZ_REQUIRE(zp_vpn_app_get_public_dh(m.context, own.data(), &length) == ZP_OK && length == own.size());
    m.public_size = length;
    // The secret's length, from the exchange with the key's own public value.
    ZPHandle key = 0;
    uint32_t blob_length = 0;
    FUZZ_REQUIRE(zp_vpn_app_derive_dh(m.context, own.data(), length, &key) == ZP_OK);
    FUZZ_REQUIRE(zp_vpn_app_export_keyblob(key, nullptr, &blob_length) == ZP_OK && blob_length > 24);
    FUZZ_REQUIRE(zp_vpn_app_close(key) == ZP_OK);
    m.secret_size = blob_length - 24;
    methods().push_back(m);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Method& m = methods()[data[0] % methods().size()];
  const bool set_ukm = (data[1] & 0x80) != 0;
  const size_t ukm_length = set_ukm ? (data[1] & 0x7F) : 0;
  if (size - 2 < ukm_length) return 0;
  const uint8_t* ukm = data + 2;
  const uint8_t* peer = ukm + ukm_length;
  const size_t peer_length = size - 2 - ukm_length;
  if (peer_length > kMaxPeerValue) return 0;

  // The contexts outlive the inputs: a GOST one starts each input with the UKM it was made with, 1.
  static const uint8_t kDefaultUkm[] = {1};
  if (m.gost) FUZZ_REQUIRE(zp_vpn_app_set_dh_param(m.context, ZP_DH_PARAM_UKM, kDefaultUkm, 1) == ZP_OK);
  if (set_ukm) {
    const int32_t status = zp_vpn_app_set_dh_param(m.context, ZP_DH_PARAM_UKM, ukm, static_cast<uint32_t>(ukm_length));
    FUZZ_REQUIRE((status == ZP_OK) == (m.gost && ukm_length >= 1 && ukm_length <= 32));
  }

  const int32_t status = derive(m, peer, peer_length);
  if (status == ZP_OK) {
    FUZZ_REQUIRE(peer_length == m.public_size);
    FUZZ_REQUIRE(!all_zero(peer, peer_length));
  } else {
    // A peer's value is refused as a bad parameter, never taken for a failure of the core.
    FUZZ_REQUIRE(status == ZP_ERR_BAD_PARAMETERS);
  }
  return 0;
}
