// derkit's DER element reader and the public-key, signature and algorithm readers built on it. Every slice
// they return must lie inside the input.
#include "bounds.h"

#include <derkit/der.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Walks every element of constructed values, as deep as they go.
void walk(const fuzz_bounds::Input& in, asn_der_cursor_t cursor, int depth) {
  asn_der_element_t e;
  while (!cursor.at_end() && cursor.next(asn_tag_t::ANY, e)) {
    in.slice(e.start, e.size());
    if ((e.tag() & 0x20) && depth < 64) walk(in, asn_der_cursor_t(e), depth + 1);
    uint32_t value = 0;
    if (e.tag() == asn_tag_t::INTEGER && asn_read_uint32(e.content, e.len, value)) {
      std::string again;
      asn_append_uint32(again, value);
      if (e.len > 0 && e.content[0] != 0 && again.size() == e.len)
        FUZZ_REQUIRE(std::memcmp(again.data(), e.content, e.len) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exact size: a read past the end is caught
  const fuzz_bounds::Input in{bytes.data(), bytes.data() + bytes.size()};
  walk(in, asn_der_cursor_t(bytes.data(), bytes.size()), 0);

  size_t length = 0;
  if (const unsigned char* content = asn1_read_tag_(asn_tag_t::ANY, bytes.data(), bytes.size(), &length))
    in.slice(content, length);

  const unsigned char* spki = nullptr;
  size_t spki_len = 0;
  if (asn_read_cert_pubkey(bytes.data(), bytes.size(), spki, spki_len)) in.slice(spki, spki_len);

  asn_pubkey_t pk;
  if (asn_read_pubkey(bytes.data(), bytes.size(), pk)) {
    in.slice(pk.alg, pk.alg_len);
    in.slice(pk.params, pk.params_len);
    in.slice(pk.key, pk.key_len);
    asn_rsa_pubkey_t rsa;
    if (asn_read_rsa_pubkey(pk, rsa)) {
      in.slice(rsa.modulus, rsa.modulus_len);
      in.slice(rsa.exponent, rsa.exponent_len);
    }
    asn_gost_pubkey_t gost;
    if (asn_read_gost_pubkey(pk, gost)) {
      in.slice(gost.pubkey_params, gost.pubkey_params_len);
      in.slice(gost.digest_params, gost.digest_params_len);
      in.slice(gost.cipher_params, gost.cipher_params_len);
      in.slice(gost.key, gost.key_len);
    }
    asn_ecdsa_pubkey_t ec;
    if (asn_read_ecdsa_pubkey(pk, ec)) {
      in.slice(ec.curve, ec.curve_len);
      in.slice(ec.point, ec.point_len);
    }
  }
  asn_dsa_certsign_t sig;
  if (asn_read_dsa_certsign(bytes.data(), bytes.size(), sig)) {
    in.slice(sig.r, sig.r_len);
    in.slice(sig.s, sig.s_len);
  }
  asn_ike_signalg_t alg;
  if (asn_read_ike_signalg(bytes.data(), bytes.size(), alg)) {
    in.slice(alg.oid, alg.oid_len);
    in.slice(alg.params, alg.params_len);
    alg.to_pki_alg();
  }
  const std::string digestInfo(bytes.begin(), bytes.end());
  asn_algorid_t id;
  if (asn_read_alg_from_digest(&id, digestInfo)) {
    const fuzz_bounds::Input din{reinterpret_cast<const uint8_t*>(digestInfo.data()),
                                 reinterpret_cast<const uint8_t*>(digestInfo.data()) + digestInfo.size()};
    din.slice(id.oid, id.oid_len);
  }
  return 0;
}
