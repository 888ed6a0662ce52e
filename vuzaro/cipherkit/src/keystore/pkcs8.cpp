// Password-protected PKCS#8 export and import of GOST R 34.10-2012 private keys.
//
// The envelope is PBES2: PBKDF2 with HMAC-Streebog-512 and Kuznyechik (or, on import, Magma) in
// CTR-ACPKM mode. Inside, the private key is kept masked as in the GOST key transport formats: octets
// K || M1 || ... || Mn, each L bytes and little-endian, with the key d = K * M1 * ... * Mn mod q. The
// AlgorithmIdentifier names the curve's parameter set, so that every curve comes back as it left;
// keys written unmasked (an OCTET STRING holding the little-endian key) are accepted as well.
#include <cipherkit/der_pkcs8.h>
#include <cipherkit/ec.h>

#include <cstring>

#include "../engine/bytes.h"
#include "keystore_internal.h"

using namespace cipherkit;

namespace {

constexpr uint32_t kExportIterations = 2000;
constexpr uint32_t kMasks = 5;
constexpr uint32_t kKuzSection = 262144;
constexpr uint32_t kMagmaSection = 8192;

// Parameter sets by curve context; contexts 9 and 10 (test sets) have none.
struct ParamSet {
  uint8_t oid[9];
  uint8_t length;
  int curve;
};
const ParamSet kParamSets[] = {
    {{0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 7, 0},              // VuzaroPro-A
    {{0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 7, 1},              // VuzaroPro-B
    {{0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 7, 2},              // VuzaroPro-C
    {{0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 7, 3},              // VuzaroPro-XchA
    {{0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 7, 4},              // VuzaroPro-XchB
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, 9, 5},  // tc26 256 A
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 9, 6},  // tc26 512 A
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 9, 7},  // tc26 512 B
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, 9, 8},  // tc26 512 C
    // Read only: the tc26 256-bit sets B, C and D carry the numbers of VuzaroPro-A, -B and -C.
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02}, 9, 0},
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x03}, 9, 1},
    {{0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04}, 9, 2},
};
const uint8_t kStreebog256Digest[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};

const ParamSet* param_set_of_curve(uint32_t curve) {
  for (const auto& ps : kParamSets) {
    if (ps.curve == static_cast<int>(curve)) return &ps;
  }
  return nullptr;
}

const ParamSet* param_set_of_oid(const asn_element_t& e) {
  for (const auto& ps : kParamSets) {
    if (asn_content_equals(e, ps.oid, ps.length)) return &ps;
  }
  return nullptr;
}

// Little-endian bytes <-> little-endian words.
void words_from_le(uint32_t* w, const uint8_t* bytes, uint32_t len) {
  std::memset(w, 0, kBnMaxWords * 4);
  for (uint32_t i = 0; i < len / 4; ++i) w[i] = load_le32(bytes + 4 * i);
}
void words_to_le(uint8_t* bytes, const uint32_t* w, uint32_t len) {
  for (uint32_t i = 0; i < len / 4; ++i) store_le32(bytes + 4 * i, w[i]);
}

// A provider buffer wiped before it is freed.
struct ProviderBuffer {
  GPProviderObject* p;
  uint8_t* data;
  size_t size;
  ProviderBuffer(GPProviderObject* provider, size_t n)
      : p(provider), data(static_cast<uint8_t*>(gp_prov_alloc(provider, n ? n : 1))), size(n) {}
  ~ProviderBuffer() {
    if (data) {
      secure_wipe(data, size);
      gp_prov_free(p, data);
    }
  }
  ProviderBuffer(const ProviderBuffer&) = delete;
  ProviderBuffer& operator=(const ProviderBuffer&) = delete;
};

struct KeyGuard {
  GPKeyHandle* key = nullptr;
  ~KeyGuard() {
    if (key) GPDestroyKey(key);
  }
};

GPStatus protection_key(GPProvHandle provider, uint32_t cipher_class, const uint8_t* passphrase, uint32_t length,
                        const pkcs8_encrypted_pki_gost_t& params, KeyGuard& out) {
  GPStatus st = GPDeriveKeyPBKDF2(provider, cipher_class, passphrase, length, params.salt,
                                  static_cast<uint32_t>(params.salt_length), params.iterations, 32, 0, &out.key);
  if (st != GP_OK) return st;
  uint32_t mode = GP_KEYMODE_CTR_ACPKM;
  uint32_t section = cipher_class == GP_CIPHER_MAGMA ? kMagmaSection : kKuzSection;
  if ((st = GPSetKeyParam(out.key, KP_Mode, &mode)) != GP_OK) return st;
  if ((st = GPSetKeyParam(out.key, KP_IV, params.iv)) != GP_OK) return st;
  return GPSetKeyParam(out.key, KP_SectionSize, &section);
}

// The PrivateKeyInfo around the masked octets.
void write_private_key_info(uint32_t curve, uint32_t L, const uint8_t* masked, size_t masked_length, asn_bytes& out) {
  const ParamSet* ps = param_set_of_curve(curve);
  asn_tlv<32> params(asn_tag_t::SEQUENCE);
  params.append(asn_tlv<16>(asn_tag_t::OID, ps->oid, ps->length));
  // 256-bit keys on the older parameter sets name their digest as well.
  if (L == 32 && curve != 5) params.append(asn_tlv<16>(asn_tag_t::OID, kStreebog256Digest, sizeof kStreebog256Digest));
  asn_tlv<64> alg(asn_tag_t::SEQUENCE);
  alg.append(
      asn_tlv<16>(asn_tag_t::OID, L == 32 ? oid::kGost2012Key256 : oid::kGost2012Key512, sizeof oid::kGost2012Key256));
  alg.append(params);
  static const uint8_t kVersion0[] = {0x02, 0x01, 0x00};
  asn_tlv<512> pki(asn_tag_t::SEQUENCE);
  pki.append(kVersion0, sizeof kVersion0);
  pki.append(alg);
  pki.append(asn_tlv<400>(asn_tag_t::OCTET_STRING, masked, masked_length));
  pki.append_to(out);
}

// The key's plain big-endian scalar, curve and hash id.
struct PrivateKey {
  uint8_t scalar[64];
  uint32_t length = 0;
  uint32_t curve = 0;
  uint32_t hash_id = 0;
  ~PrivateKey() { secure_wipe(scalar, sizeof scalar); }
};

GPStatus key_private(GPKeyHandle* key, PrivateKey& out) {
  GPProviderObject* p = gp_key_provider(key);
  if (key->kind == GP_KIND_PAIR) {
    GPKeyPairObject* pair = gp_pair(key);
    if (pair == nullptr || pair->private_length == 0 || pair->private_length > 64) return GP_ERR_INVALID_HANDLE;
    gp_pair_plain_private(pair, out.scalar);
    out.length = pair->private_length;
    out.curve = pair->curve;
    out.hash_id = pair->hash_id;
    return GP_OK;
  }
  if (key->kind != GP_KIND_STORED) return GP_ERR_INVALID_HANDLE;
  if (!gp_storage_check_key(p, GP_ROLE_USER, p->session_keys[0])) return GP_ERR_NOT_LOGGED_IN;
  GPStoredPairRef* ref = gp_stored(key);
  if (ref == nullptr) return GP_ERR_INVALID_HANDLE;
  if (ref->record != nullptr && ref->record->private_key == nullptr) {
    gp_stored_record_free(p, ref->record);
    ref->record = nullptr;
  }
  GPStoredKeyPair* r = gp_stored_load(p, ref);
  if (r == nullptr) return GP_ERR_INVALID_HANDLE;
  if (r->private_key == nullptr || r->mask == nullptr || r->private_length == 0 || r->private_length > 64 ||
      r->private_length % 4 != 0) {
    return GP_ERR_INVALID_HANDLE;
  }
  for (uint32_t i = 0; i < r->private_length; i += 4) {
    store_le32(out.scalar + i, load_le32(r->private_key + i) - load_le32(r->mask + i));
  }
  out.length = r->private_length;
  out.curve = r->curve;
  out.hash_id = r->hash_alg;
  return GP_OK;
}

}  // namespace

GPStatus GPExportKeyPkcs8(GPKeyHandle* key, const uint8_t* passphrase, uint32_t passphrase_length, uint8_t* out,
                          uint32_t* out_length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (out_length == nullptr || (passphrase == nullptr && passphrase_length != 0)) return GP_ERR_INVALID_ARG;
  GPProviderObject* p = gp_key_provider(key);
  PrivateKey priv;
  GPStatus st = key_private(key, priv);
  if (st != GP_OK) return st;
  const ec_context_t* X = gp_curve_context(static_cast<int>(priv.curve));
  if ((priv.hash_id != GP_HASH_STREEBOG256 && priv.hash_id != GP_HASH_STREEBOG512) || X == nullptr ||
      param_set_of_curve(priv.curve) == nullptr) {
    return GP_ERR_INVALID_HANDLE;
  }
  const uint32_t L = 4 * X->q.n;
  if (priv.length != L) return GP_ERR_INVALID_HANDLE;

  uint8_t salt[32], ukm[16];
  if (GPGenRandom(key->provider, sizeof salt, salt) != GP_OK || GPGenRandom(key->provider, sizeof ukm, ukm) != GP_OK) {
    return GP_ERR_FAILED;
  }
  ProviderBuffer work(p, 6 * L);
  if (work.data == nullptr) return GP_ERR_FAILED;
  std::memset(work.data, 0, work.size);

  pkcs8_encrypted_pki_gost_t env;
  env.cipher = PBES2_KUZ_CTR_ACPKM;
  env.prf = PBES2_PRF_HMAC_STREEBOG512;
  env.salt = salt;
  env.salt_length = sizeof salt;
  env.iterations = kExportIterations;
  env.iv = ukm;
  env.iv_length = sizeof ukm;

  KeyGuard protection;
  if (out != nullptr) {
    if ((st = protection_key(key->provider, GP_CIPHER_KUZNYECHIK, passphrase, passphrase_length, env, protection)) !=
        GP_OK) {
      return st;
    }
    // K = d * M1^-1 * ... * M5^-1 mod q, every number little-endian.
    uint32_t v[kBnMaxWords], m[kBnMaxWords], inv[kBnMaxWords], t[kBnMaxWords];
    uint8_t le[64];
    bn_reverse_bytes(le, priv.scalar, L);
    words_from_le(t, le, L);
    bn_mod_reduce(v, t, &X->q, X->q.n);
    for (uint32_t i = 1; i <= kMasks; ++i) {
      do {
        if (GPGenRandom(key->provider, L, work.data + i * L) != GP_OK) return GP_ERR_FAILED;
        words_from_le(t, work.data + i * L, L);
        bn_mod_reduce(m, t, &X->q, X->q.n);
      } while (bn_is_zero(m, static_cast<int>(X->q.n)));
      bn_mod_inv_ct(inv, m, &X->q);
      bn_mod_mul(t, v, inv, &X->q);
      bn_copy(v, t, X->q.n);
    }
    words_to_le(work.data, v, L);
    secure_wipe(v, sizeof v);
    secure_wipe(t, sizeof t);
    secure_wipe(le, sizeof le);
  }

  asn_bytes pki;
  write_private_key_info(priv.curve, L, work.data, work.size, pki);
  ProviderBuffer info(p, pki.size());
  if (info.data == nullptr) {
    secure_wipe(pki.data(), pki.size());
    return GP_ERR_FAILED;
  }
  std::memcpy(info.data, pki.data(), pki.size());
  secure_wipe(pki.data(), pki.size());
  if (out != nullptr) {
    uint32_t n = static_cast<uint32_t>(info.size);
    if ((st = GPEncrypt(protection.key, 1, info.data, &n)) != GP_OK) return st;
  }
  env.data = info.data;
  env.data_length = info.size;
  asn_bytes envelope;
  asn_write_pkcs8_encrypted_pki_gost(env, envelope);
  const auto size = static_cast<uint32_t>(envelope.size());
  if (out != nullptr) {
    if (*out_length < size) {
      *out_length = size;
      return GP_ERR_MORE_DATA;
    }
    std::memcpy(out, envelope.data(), size);
  }
  *out_length = size;
  return GP_OK;
}

namespace cipherkit {

GPStatus pkcs8_read_key_info(const uint8_t* data, size_t length, uint8_t d[64], uint32_t& curve, uint32_t& hash_id) {
  asn_cursor_t top(data, length);
  asn_element_t seq, version, alg, key_oid, params, key;
  if (!asn_read_next(asn_tag_t::SEQUENCE, top, seq)) return GP_ERR_INVALID_ARG;
  asn_cursor_t in = seq.inside();
  uint32_t v = 0;
  if (!asn_read_next(asn_tag_t::INTEGER, in, version) || !asn_read_uint(version.content, version.length, &v) || v > 1) {
    return GP_ERR_INVALID_ARG;
  }
  if (!asn_read_next(asn_tag_t::SEQUENCE, in, alg)) return GP_ERR_INVALID_ARG;
  asn_cursor_t a = alg.inside();
  if (!asn_read_next(asn_tag_t::OID, a, key_oid)) return GP_ERR_INVALID_ARG;
  bool has_params = !a.at_end();
  if (has_params && !asn_read_next(asn_tag_t::ANY, a, params)) return GP_ERR_INVALID_ARG;
  if (!asn_read_next(asn_tag_t::OCTET_STRING, in, key)) return GP_ERR_INVALID_ARG;
  uint32_t L;
  if (asn_content_equals(key_oid, oid::kGost2012Key256)) {
    curve = 3;
    hash_id = GP_HASH_STREEBOG256;
    L = 32;
  } else if (asn_content_equals(key_oid, oid::kGost2012Key512)) {
    curve = 6;
    hash_id = GP_HASH_STREEBOG512;
    L = 64;
  } else {
    return GP_ERR_INVALID_ARG;
  }
  // The named parameter set decides the curve; a set this library does not have is refused rather than
  // putting the key on another curve.
  asn_element_t set_oid;
  if (has_params && params.start[0] == asn_tag_t::SEQUENCE) {
    asn_cursor_t ps = params.inside();
    if (!asn_read_next(asn_tag_t::OID, ps, set_oid)) return GP_ERR_INVALID_ARG;
    const ParamSet* found = param_set_of_oid(set_oid);
    if (found == nullptr || gp_curve_scalar_length(static_cast<uint32_t>(found->curve)) != L) return GP_ERR_INVALID_ARG;
    curve = static_cast<uint32_t>(found->curve);
  }
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr || 4 * X->q.n != L) return GP_ERR_FAILED;

  // Unmasked form: an OCTET STRING holding the L-byte little-endian key.
  asn_cursor_t k = key.inside();
  asn_element_t plain;
  if (asn_read_next(asn_tag_t::OCTET_STRING, k, plain) && k.at_end() && plain.length == L) {
    std::memcpy(d, plain.content, L);
  } else {
    if (key.length == 0 || key.length % L != 0) return GP_ERR_INVALID_ARG;
    uint32_t value[kBnMaxWords], m[kBnMaxWords], t[kBnMaxWords];
    words_from_le(t, key.content, L);
    bn_mod_reduce(value, t, &X->q, X->q.n);
    for (size_t i = key.length / L - 1; i >= 1; --i) {
      words_from_le(t, key.content + i * L, L);
      bn_mod_reduce(m, t, &X->q, X->q.n);
      bn_mod_mul(t, value, m, &X->q);
      bn_copy(value, t, X->q.n);
    }
    words_to_le(d, value, L);
    secure_wipe(value, sizeof value);
    secure_wipe(t, sizeof t);
    secure_wipe(m, sizeof m);
  }
  // The unmasked form comes unreduced, and either form may be 0 modulo q: no key at all.
  if (!gp_private_scalar_is_valid(curve, d)) {
    secure_wipe(d, 64);
    return GP_ERR_INVALID_ARG;
  }
  return GP_OK;
}

}  // namespace cipherkit

GPStatus GPImportPkcs8Key(GPProvHandle provider, const uint8_t* data, uint32_t data_length, uint32_t stored,
                          uint32_t extractable, const uint8_t* passphrase, uint32_t passphrase_length,
                          GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (data == nullptr || (passphrase == nullptr && passphrase_length != 0)) return GP_ERR_INVALID_ARG;
  GPStatus st = gp_ensure_seeded(provider);
  if (st != GP_OK) return st;

  pkcs8_encrypted_pki_gost_t env;
  if (!asn_read_pkcs8_encrypted_pki_gost(data, data_length, env)) return GP_ERR_INVALID_ARG;
  uint32_t cipher_class;
  if (env.cipher == PBES2_MAGMA_CTR_ACPKM && env.iv_length == 12) {
    cipher_class = GP_CIPHER_MAGMA;
  } else if (env.cipher == PBES2_KUZ_CTR_ACPKM && env.iv_length == 16) {
    cipher_class = GP_CIPHER_KUZNYECHIK;
  } else {
    return GP_ERR_INVALID_ARG;
  }
  // Only the Streebog-512 PRF is implemented; deriving with it under another PRF's name would give a
  // wrong key.
  if (env.prf != PBES2_PRF_HMAC_STREEBOG512) return GP_ERR_UNSUPPORTED;

  GPProviderObject* p = gp_prov(provider);
  ProviderBuffer copy(p, env.data_length);
  if (copy.data == nullptr || env.data_length > 0xFFFFFFFFu) return GP_ERR_FAILED;
  std::memcpy(copy.data, env.data, env.data_length);
  KeyGuard protection;
  if ((st = protection_key(provider, cipher_class, passphrase, passphrase_length, env, protection)) != GP_OK) return st;
  uint32_t n = static_cast<uint32_t>(copy.size);
  if ((st = GPDecrypt(protection.key, copy.data, &n)) != GP_OK) return st;

  uint8_t d[64];
  uint32_t curve = 0, hash_id = 0;
  st = pkcs8_read_key_info(copy.data, copy.size, d, curve, hash_id);
  const uint32_t L = gp_curve_scalar_length(curve);
  if (st == GP_OK && out == nullptr) st = GP_ERR_INVALID_ARG;
  if (st != GP_OK) {
    secure_wipe(d, sizeof d);
    return st;
  }
  uint32_t flags = GP_KEYPAIR_PUBLIC_ONLY | (extractable ? GP_KEYPAIR_EXPORTABLE : 0);
  GPKeyHandle* key =
      stored ? gp_keypair_new_stored(provider, curve, hash_id, flags) : gp_keypair_new(provider, curve, hash_id, flags);
  if (key == nullptr) {
    secure_wipe(d, sizeof d);
    return GP_ERR_FAILED;
  }
  GPBlob blob{d, L};
  st = GPSetKeyParam(key, KP_private, &blob);
  secure_wipe(d, sizeof d);
  if (st != GP_OK) {
    // A failed import leaves nothing behind, in memory or in the container.
    if (stored) gp_storage_delete_pair(p, gp_stored(key)->id);
    GPDestroyKey(key);
    return st;
  }
  *out = key;
  return GP_OK;
}
