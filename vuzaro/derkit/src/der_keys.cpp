// DigestInfo, SubjectPublicKeyInfo and the key and signature parts inside it.
#include <derkit/der.h>

void asn_add_alg_to_digest(std::string& d, pki_alg_t hash) {
  const PKI_OID& oid = PKI_HASH_ALG_TO_OID(hash);
  asn_der_builder<64> alg(asn_tag_t::SEQUENCE);
  alg.append_element(asn_tag_t::OID, oid.data, oid.size);
  alg.append_element(asn_tag_t::NULL_VALUE, nullptr, 0);
  alg.finish();
  asn_der_builder<128> info(asn_tag_t::SEQUENCE);
  info.append(alg);
  info.append_element(asn_tag_t::OCTET_STRING, d.data(), d.size());
  info.finish();
  info.assign_to(d);
}

bool asn_read_alg_from_digest(asn_algorid_t* out, const std::string& digest_info) {
  if (out == nullptr) return false;
  *out = asn_algorid_t{};
  asn_der_cursor_t top(digest_info.data(), digest_info.size());
  asn_der_element_t info, alg, oid, params, digest;
  if (!top.next(asn_tag_t::SEQUENCE, info)) return false;
  asn_der_cursor_t in(info);
  if (!in.next(asn_tag_t::SEQUENCE, alg)) return false;
  asn_der_cursor_t a(alg);
  if (!a.next(asn_tag_t::OID, oid) || !a.next(asn_tag_t::ANY, params)) return false;
  if (!in.next(asn_tag_t::OCTET_STRING, digest)) return false;
  if (oid.len > 0xFFFFFFFFu) return false;
  out->oid_len = static_cast<uint32_t>(oid.len);
  out->oid = oid.content;
  return true;
}

bool asn_read_pubkey(const void* data, size_t len, asn_pubkey_t& out) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t spki, alg, oid, bits;
  if (!top.next(asn_tag_t::SEQUENCE, spki)) return false;
  asn_der_cursor_t in(spki);
  if (!in.next(asn_tag_t::SEQUENCE, alg)) return false;
  asn_der_cursor_t a(alg);
  if (!a.next(asn_tag_t::OID, oid)) return false;
  out.alg_len = oid.len;
  out.alg = oid.content;
  out.params_len = a.left;
  out.params = a.left ? a.pos : nullptr;
  if (!in.next(asn_tag_t::BIT_STRING, bits) || bits.len == 0) return false;
  out.key_len = bits.len - 1;
  out.key = bits.content + 1;
  return true;
}

bool asn_read_cert_pubkey(const void* data, size_t len, const unsigned char*& spki, size_t& spki_len) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t cert, tbs, field, key;
  if (!top.next(asn_tag_t::SEQUENCE, cert)) return false;
  asn_der_cursor_t c(cert);
  if (!c.next(asn_tag_t::SEQUENCE, tbs)) return false;
  asn_der_cursor_t t(tbs);
  // [0] version (optional), serial number, signature, issuer, validity, subject.
  if (t.peek() == asn_tag_t::CONTEXT && !t.next_context(0, field)) return false;
  if (!t.next(asn_tag_t::INTEGER, field)) return false;
  for (int i = 0; i < 4; ++i)
    if (!t.next(asn_tag_t::SEQUENCE, field)) return false;
  if (!t.next(asn_tag_t::SEQUENCE, key)) return false;
  spki = key.start;
  spki_len = key.size();
  return true;
}

bool asn_read_rsa_pubkey(const asn_pubkey_t& pk, asn_rsa_pubkey_t& out) {
  asn_der_cursor_t top(pk.key, pk.key_len);
  asn_der_element_t seq, n, e;
  if (!top.next(asn_tag_t::SEQUENCE, seq)) return false;
  asn_der_cursor_t in(seq);
  if (!in.next(asn_tag_t::INTEGER, n) || !in.next(asn_tag_t::INTEGER, e)) return false;
  const unsigned char* m = n.content;
  size_t mlen = n.len;
  while (mlen > 1 && *m == 0) {
    ++m;
    --mlen;
  }
  out.modulus_len = mlen;
  out.modulus = m;
  out.exponent_len = e.len;
  out.exponent = e.content;
  return true;
}

bool asn_read_gost_pubkey(const asn_pubkey_t& pk, asn_gost_pubkey_t& out) {
  asn_der_cursor_t top(pk.params, pk.params_len);
  asn_der_element_t seq, pub, digest, cipher, key;
  if (!top.next(asn_tag_t::SEQUENCE, seq)) return false;
  asn_der_cursor_t in(seq);
  if (!in.next(asn_tag_t::OID, pub)) return false;
  out.pubkey_params_len = pub.size();
  out.pubkey_params = pub.start;
  // TC26 parameter sets stand alone in the SEQUENCE (the digest is implied by the key size).
  out.digest_params_len = 0;
  out.digest_params = nullptr;
  out.cipher_params_len = 0;
  out.cipher_params = nullptr;
  if (in.next(asn_tag_t::OID, digest)) {
    out.digest_params_len = digest.size();
    out.digest_params = digest.start;
    if (in.next(asn_tag_t::OID, cipher)) {
      out.cipher_params_len = cipher.size();
      out.cipher_params = cipher.start;
    }
  }
  asn_der_cursor_t bits(pk.key, pk.key_len);
  if (!bits.next(asn_tag_t::OCTET_STRING, key)) return false;
  out.key_len = key.len;
  out.key = key.content;
  return true;
}

bool asn_read_ecdsa_pubkey(const asn_pubkey_t& pk, asn_ecdsa_pubkey_t& out) {
  // The curve is the parameters element whole (named-curve OID or explicit parameters).
  asn_der_cursor_t params(pk.params, pk.params_len);
  asn_der_element_t curve;
  if (!params.next(asn_tag_t::ANY, curve)) return false;
  if (pk.key == nullptr || pk.key_len == 0) return false;
  out.curve_len = curve.size();
  out.curve = curve.start;
  out.point_len = pk.key_len;
  out.point = pk.key;
  return true;
}

bool asn_read_dsa_certsign(const void* data, size_t len, asn_dsa_certsign_t& out) {
  asn_der_cursor_t top(data, len);
  asn_der_element_t seq, r, s;
  if (!top.next(asn_tag_t::SEQUENCE, seq)) return false;
  asn_der_cursor_t in(seq);
  if (!in.next(asn_tag_t::INTEGER, r) || !in.next(asn_tag_t::INTEGER, s)) return false;
  out.r_len = r.len;
  out.r = r.content;
  out.s_len = s.len;
  out.s = s.content;
  return true;
}
