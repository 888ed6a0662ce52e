// PKCS#8 PrivateKeyInfo, the GOST R 34.10 key profile and PBES2-protected keys.
#include <derkit/der.h>
#include <derkit/pkcs8.h>

#include "pkcs_oids.h"

using namespace derkit_detail;

namespace {

template <size_t N>
void append_oid(asn_der_builder_t& b, const unsigned char (&oid)[N]) {
  b.append_element(asn_tag_t::OID, oid, N);
}

// Iteration counts from files: 0 and absurdly large counts are refused.
bool iterations_ok(uint32_t n) { return n != 0 && n <= PKCS_MAX_ITERATIONS; }

struct cipher_row {
  const unsigned char* oid;
  size_t len;
};
const cipher_row ciphers[] = {
    {oid_gost89, sizeof oid_gost89},
    {oid_magma_ctr_acpkm, sizeof oid_magma_ctr_acpkm},
    {oid_magma_ctr_acpkm_omac, sizeof oid_magma_ctr_acpkm_omac},
    {oid_kuznyechik_ctr_acpkm, sizeof oid_kuznyechik_ctr_acpkm},
    {oid_kuznyechik_ctr_acpkm_omac, sizeof oid_kuznyechik_ctr_acpkm_omac},
};
const cipher_row prfs[] = {
    {oid_hmac_gost94, sizeof oid_hmac_gost94},
    {oid_hmac_gost12_512, sizeof oid_hmac_gost12_512},
};

template <size_t N>
bool index_of(const cipher_row (&rows)[N], const asn_der_element_t& oid, uint32_t& out) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i].len == oid.len && std::memcmp(rows[i].oid, oid.content, oid.len) == 0) {
      out = static_cast<uint32_t>(i);
      return true;
    }
  return false;
}

const unsigned char* key_oid(uint32_t type, size_t& len) {
  switch (type) {
    case 0:
      len = sizeof oid_gost2001;
      return oid_gost2001;
    case 1:
      len = sizeof oid_gost2012_256;
      return oid_gost2012_256;
    case 2:
      len = sizeof oid_gost2012_512;
      return oid_gost2012_512;
    default:
      len = 0;
      return nullptr;
  }
}

const unsigned char* paramset_oid(uint32_t type, size_t& len) {
  switch (type) {
    case 0:
      len = sizeof oid_paramset_2001_a;
      return oid_paramset_2001_a;
    case 1:
      len = sizeof oid_paramset_2012_256_a;
      return oid_paramset_2012_256_a;
    case 2:
      len = sizeof oid_paramset_2012_512_a;
      return oid_paramset_2012_512_a;
    default:
      len = 0;
      return nullptr;
  }
}

// Key sizes of the GOST types, for telling a bare key value from a wrapped one.
size_t key_size(uint32_t type) { return type == 2 ? 64 : 32; }

}  // namespace

bool asn_read_pkcs8_priv_key_info(const void* data, size_t len, asn_pkcs8_priv_key_info_t& out) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t info, version, alg, oid, params, key;
  if (!top.next(asn_tag_t::SEQUENCE, info)) return false;
  asn_der_cursor_t in(info);
  if (!in.next(asn_tag_t::INTEGER, version) || !in.next(asn_tag_t::SEQUENCE, alg)) return false;
  asn_der_cursor_t a(alg);
  if (!a.next(asn_tag_t::OID, oid) || !a.next(asn_tag_t::ANY, params)) return false;
  if (!in.next(asn_tag_t::OCTET_STRING, key)) return false;
  if (oid.len > 0xFFFFFFFFu || key.len > 0xFFFFFFFFu) return false;
  out.alg_len = static_cast<uint32_t>(oid.len);
  out.alg = oid.content;
  out.key_len = static_cast<uint32_t>(key.len);
  out.key = key.content;
  return true;
}

bool asn_read_pkcs8_pki_gost(const void* data, size_t len, pkcs8_pki_gost_t& out) {
  asn_pkcs8_priv_key_info_t info;
  if (!asn_read_pkcs8_priv_key_info(data, len, info)) return false;
  if (oid_is(oid_gost2001, info.alg, info.alg_len))
    out.type = 0;
  else if (oid_is(oid_gost2012_256, info.alg, info.alg_len))
    out.type = 1;
  else if (oid_is(oid_gost2012_512, info.alg, info.alg_len))
    out.type = 2;
  else
    return false;
  if (info.key_len == key_size(out.type)) {
    // The bare key value, as OpenSSL's GOST engine writes it; a wrapped key is two octets longer.
    out.key_len = info.key_len;
    out.key = info.key;
    return true;
  }
  asn_der_cursor_t inner(info.key, info.key_len);
  asn_der_element_t key;
  if (!inner.next(asn_tag_t::OCTET_STRING, key)) return false;
  out.key_len = key.len;
  out.key = key.content;
  return true;
}

void asn_write_pkcs8_pki_gost(const pkcs8_pki_gost_t& key, std::string& out) {
  size_t alg_len = 0, set_len = 0;
  const unsigned char* alg = key_oid(key.type, alg_len);
  const unsigned char* set = paramset_oid(key.type, set_len);
  asn_der_builder<64> params(asn_tag_t::SEQUENCE);
  params.append_element(asn_tag_t::OID, set, set_len);
  append_oid(params, oid_digest_paramset);
  params.finish();
  asn_der_builder<96> algid(asn_tag_t::SEQUENCE);
  algid.append_element(asn_tag_t::OID, alg, alg_len);
  algid.append(params);
  algid.finish();
  asn_der_builder<96> inner(asn_tag_t::OCTET_STRING);
  inner.append(key.key, key.key_len);
  inner.finish();
  asn_der_builder<192> info(asn_tag_t::SEQUENCE);
  info.append_element(asn_tag_t::INTEGER, "\0", 1);
  info.append(algid);
  info.append_element(asn_tag_t::OCTET_STRING, inner.data(), inner.size());
  info.finish();
  info.assign_to(out);
}

bool asn_read_pbes2_params(const void* data, size_t len, pkcs8_encrypted_pki_gost_t& out) {
  asn_der_cursor_t in(data, len);
  asn_der_element_t pbes2, params, kdf, scheme;
  if (!in.next(asn_tag_t::OID, pbes2) || !in.next(asn_tag_t::SEQUENCE, params)) return false;
  asn_der_cursor_t p(params);
  if (!p.next(asn_tag_t::SEQUENCE, kdf) || !p.next(asn_tag_t::SEQUENCE, scheme)) return false;

  // keyDerivationFunc: PBKDF2 { salt, iterationCount, keyLength OPTIONAL, prf }
  asn_der_cursor_t k(kdf);
  asn_der_element_t pbkdf2, kparams, salt, iter, keylen, prf, prf_oid, prf_params;
  if (!k.next(asn_tag_t::OID, pbkdf2) || !k.next(asn_tag_t::SEQUENCE, kparams)) return false;
  asn_der_cursor_t kp(kparams);
  if (!kp.next(asn_tag_t::OCTET_STRING, salt) || !kp.next(asn_tag_t::INTEGER, iter)) return false;
  kp.next(asn_tag_t::INTEGER, keylen);
  if (!kp.next(asn_tag_t::SEQUENCE, prf)) return false;
  asn_der_cursor_t pr(prf);
  if (!pr.next(asn_tag_t::OID, prf_oid) || !pr.next(asn_tag_t::ANY, prf_params)) return false;

  // encryptionScheme { OID, SEQUENCE { iv [, parameter set for GOST 28147-89] } }
  asn_der_cursor_t s(scheme);
  asn_der_element_t cipher_oid, sparams, iv, paramset;
  if (!s.next(asn_tag_t::OID, cipher_oid) || !s.next(asn_tag_t::SEQUENCE, sparams)) return false;
  asn_der_cursor_t sp(sparams);
  if (!sp.next(asn_tag_t::OCTET_STRING, iv)) return false;

  if (!oid_is(oid_pbes2, pbes2.content, pbes2.len) || !oid_is(oid_pbkdf2, pbkdf2.content, pbkdf2.len)) return false;
  if (!index_of(ciphers, cipher_oid, out.cipher) || !index_of(prfs, prf_oid, out.prf)) return false;
  if (out.cipher == 0 && !sp.next(asn_tag_t::OID, paramset)) return false;
  out.salt_len = salt.len;
  out.salt = salt.content;
  out.iv_len = iv.len;
  out.iv = iv.content;
  uint32_t n = 0;
  if (!asn_read_uint32(iter.content, iter.len, n) || !iterations_ok(n)) return false;
  out.iterations = n;
  return true;
}

void asn_append_pbes2_alg(const pkcs8_encrypted_pki_gost_t& key, std::string& out) {
  const cipher_row none = {nullptr, 0};
  const cipher_row& prf = key.prf < 2 ? prfs[key.prf] : none;
  const cipher_row& cipher = key.cipher < 5 ? ciphers[key.cipher] : none;

  std::string count;
  asn_append_uint32(count, key.iterations);
  asn_der_builder<32> prf_alg(asn_tag_t::SEQUENCE);
  prf_alg.append_element(asn_tag_t::OID, prf.oid, prf.len);
  prf_alg.append_element(asn_tag_t::NULL_VALUE, nullptr, 0);
  prf_alg.finish();
  asn_der_builder<128> kparams(asn_tag_t::SEQUENCE);
  kparams.append_element(asn_tag_t::OCTET_STRING, key.salt, key.salt_len);
  kparams.append_element(asn_tag_t::INTEGER, count.data(), count.size());
  kparams.append(prf_alg);
  kparams.finish();
  asn_der_builder<160> kdf(asn_tag_t::SEQUENCE);
  append_oid(kdf, oid_pbkdf2);
  kdf.append(kparams);
  kdf.finish();

  asn_der_builder<96> sparams(asn_tag_t::SEQUENCE);
  sparams.append_element(asn_tag_t::OCTET_STRING, key.iv, key.iv_len);
  if (key.cipher == 0) append_oid(sparams, oid_gost89_paramset_a);
  sparams.finish();
  asn_der_builder<128> scheme(asn_tag_t::SEQUENCE);
  scheme.append_element(asn_tag_t::OID, cipher.oid, cipher.len);
  scheme.append(sparams);
  scheme.finish();

  asn_der_builder<256> params(asn_tag_t::SEQUENCE);
  params.append(kdf);
  params.append(scheme);
  params.finish();
  asn_der_builder<320> alg(asn_tag_t::SEQUENCE);
  append_oid(alg, oid_pbes2);
  alg.append(params);
  alg.finish();
  out.append(reinterpret_cast<const char*>(alg.data()), alg.size());
}

bool asn_read_pkcs8_encrypted_pki_gost(const void* data, size_t len, pkcs8_encrypted_pki_gost_t& out) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t info, alg, enc;
  if (!top.next(asn_tag_t::SEQUENCE, info)) return false;
  asn_der_cursor_t in(info);
  if (!in.next(asn_tag_t::SEQUENCE, alg) || !in.next(asn_tag_t::OCTET_STRING, enc)) return false;
  if (!asn_read_pbes2_params(alg.content, alg.len, out)) return false;
  out.data_len = enc.len;
  out.data = enc.content;
  return true;
}

void asn_write_pkcs8_encrypted_pki_gost(const pkcs8_encrypted_pki_gost_t& key, std::string& out) {
  std::string alg;
  asn_append_pbes2_alg(key, alg);
  asn_der_builder<512> info(asn_tag_t::SEQUENCE);
  info.append(alg);
  info.append_element(asn_tag_t::OCTET_STRING, key.data, key.data_len);
  info.finish();
  info.assign_to(out);
}

bool asn_read_EncryptedPrivateKeyInfo(const void* data, size_t len, EncryptedPrivateKeyInfo_t& out) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t info, alg, oid, enc;
  if (!top.next(asn_tag_t::SEQUENCE, info)) return false;
  asn_der_cursor_t in(info);
  if (!in.next(asn_tag_t::SEQUENCE, alg)) return false;
  asn_der_cursor_t a(alg);
  if (!a.next(asn_tag_t::OID, oid)) return false;
  if (!in.next(asn_tag_t::OCTET_STRING, enc)) return false;
  out.alg_len = oid.len;
  out.alg = oid.content;
  out.params_len = a.left;
  out.params = a.left ? a.pos : nullptr;
  out.data_len = enc.len;
  out.data = enc.content;
  return true;
}

bool asn_read_pkcs5_pbe_params(const void* data, size_t len, pkcs5_pbe_params_t& out) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t seq, salt, iter;
  if (!top.next(asn_tag_t::SEQUENCE, seq)) return false;
  asn_der_cursor_t in(seq);
  if (!in.next(asn_tag_t::OCTET_STRING, salt) || !in.next(asn_tag_t::INTEGER, iter)) return false;
  uint32_t n = 0;
  if (!asn_read_uint32(iter.content, iter.len, n) || !iterations_ok(n)) return false;
  out.salt_len = salt.len;
  out.salt = salt.content;
  out.iterations = n;
  return true;
}
