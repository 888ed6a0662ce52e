// Algorithm codes and tables, the DER toolkit and the IKEv2 signature AlgorithmIdentifier.
#include <derkit/der.h>
#include <derkit/oid_map.h>
#include <derkit/pki_alg.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

using derkit_test::hex;
using derkit_test::to_hex;

namespace {

std::string oid_bytes(const char* dotted) {
  unsigned char b[512];
  size_t n = oid_str_to_asn_(dotted, dotted + std::strlen(dotted), b);
  return std::string(reinterpret_cast<char*>(b), n);
}

TEST(DerkitAlg, NamesAndCodes) {
  EXPECT_STREQ(PKI_ALG_TO_STR(0x9010E, "Unknown"), "GOST R 34.11/34.10-2001");
  EXPECT_STREQ(PKI_ALG_TO_STR(0x209010E, nullptr), "GOST R 34.11/34.10-2001 (VuzaroPro)");
  EXPECT_STREQ(PKI_ALG_TO_STR(0x200010E, nullptr), "GOST R 34.10-2001 (VADI)");
  EXPECT_EQ(PKI_ALG_TO_STR(0x30003, nullptr), nullptr);
  const char* def = "unknown";
  EXPECT_EQ(PKI_ALG_TO_STR(0xFFFFFFFF, def), def);
  EXPECT_EQ(PKI_STR_TO_ALG("sha256RSA"), 0x40001u);
  EXPECT_EQ(PKI_STR_TO_ALG("SHA-256"), 0u);
  EXPECT_EQ(PKI_STR_TO_ALG(""), 0u);
  EXPECT_EQ(PKI_STR_TO_ALG(nullptr), 0u);
  // Every name maps back to its own code (the table has no duplicate names).
  for (pki_alg_t c : {0x1u, 0x2u, 0xEu, 0x10Eu, 0x10Fu, 0x110u, 0x10000u, 0xB0000u, 0x4090000u, 0x20001u, 0x60002u,
                      0x2000Du, 0x9000Eu, 0xA010Fu, 0xB0110u, 0x409010Eu, 0x11u, 0x40011u, 0xC0012u})
    EXPECT_EQ(PKI_STR_TO_ALG(PKI_ALG_TO_STR(c, "")), c) << std::hex << c;
}

TEST(DerkitAlg, OidLookups) {
  std::string pss = oid_bytes("1.2.840.113549.1.1.10");
  EXPECT_EQ(PKI_OID_TO_CERT_SIGN_ALG(pss.data(), pss.size()), 0x2u);
  std::string g94 = oid_bytes("1.2.643.2.2.9");
  EXPECT_EQ(PKI_OID_TO_HASH_ALG(g94.data(), g94.size()), 0x90000u);
  std::string g01 = oid_bytes("1.2.643.2.2.3");
  EXPECT_EQ(PKI_OID_TO_CERT_SIGN_ALG(g01.data(), g01.size()), 0x9010Eu);
  std::string k94 = oid_bytes("1.2.643.2.2.20");
  EXPECT_EQ(PKI_OID_TO_KEY_ALG(k94.data(), k94.size()), 0xEu);
  std::string sha1rsa_alt = oid_bytes("1.3.14.3.2.29");
  EXPECT_EQ(PKI_OID_TO_CERT_SIGN_ALG(sha1rsa_alt.data(), sha1rsa_alt.size()), 0x20001u);
  EXPECT_EQ(to_hex(PKI_CERT_SIGN_ALG_TO_OID(0x20001).data, PKI_CERT_SIGN_ALG_TO_OID(0x20001).size),
            to_hex(oid_bytes("1.2.840.113549.1.1.5")));
  EXPECT_EQ(PKI_KEY_ALG_TO_OID(0x2).data, nullptr);
  EXPECT_EQ(PKI_KEY_ALG_TO_OID(0x2).size, 0u);
  EXPECT_EQ(PKI_HASH_ALG_TO_OID(0x20001).size, 0u);
  EXPECT_EQ(&PKI_HASH_ALG_TO_OID(0x20001), &PKI_KEY_ALG_TO_OID(0x2));  // one shared empty record
  // A prefix or an extension of an entry never matches it.
  std::string sha256 = oid_bytes("2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(PKI_OID_TO_HASH_ALG(sha256.data(), sha256.size() - 1), 0u);
  std::string longer = sha256 + '\x01';
  EXPECT_EQ(PKI_OID_TO_HASH_ALG(longer.data(), longer.size()), 0u);
  EXPECT_EQ(PKI_OID_TO_HASH_ALG(sha256.data(), 0), 0u);
  // Combined lookup: hash table first, then key, then signature.
  EXPECT_EQ(PKI_OID_TO_ALG(sha256.data(), sha256.size()), 0x40000u);
  std::string rsa = oid_bytes("1.2.840.113549.1.1.1");
  EXPECT_EQ(PKI_OID_TO_ALG(rsa.data(), rsa.size()), 0x1u);
  std::string g12 = oid_bytes("1.2.643.7.1.1.3.2");
  EXPECT_EQ(PKI_OID_TO_ALG(g12.data(), g12.size()), 0xA010Fu);
  // EC and Edwards-curve keys for the token manager.
  std::string ec = oid_bytes("1.2.840.10045.2.1");
  EXPECT_EQ(to_hex(PKI_KEY_ALG_TO_OID(17).data, PKI_KEY_ALG_TO_OID(17).size), to_hex(ec));
  std::string ed = oid_bytes("1.3.101.112");
  EXPECT_EQ(PKI_OID_TO_KEY_ALG(ed.data(), ed.size()), 0xC0012u);
}

TEST(DerkitDer, ReadTagLengths) {
  size_t len = 0;
  std::string e = hex("04 84 00 00 01 00") + std::string(256, 'x');
  ASSERT_NE(asn1_read_tag_(asn_tag_t::OCTET_STRING, e.data(), e.size(), &len), nullptr);
  EXPECT_EQ(len, 256u);
  std::string five = hex("04 85 00 00 00 01 00") + std::string(256, 'x');
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::ANY, five.data(), five.size(), &len), nullptr);
  std::string indefinite = hex("30 80 00 00");
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::ANY, indefinite.data(), indefinite.size(), &len), nullptr);
  std::string past = hex("04 03 01 02");
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::OCTET_STRING, past.data(), past.size(), &len), nullptr);
  std::string trailing = hex("04 02 01 02 FF FF");
  EXPECT_NE(asn1_read_tag_(asn_tag_t::OCTET_STRING, trailing.data(), trailing.size(), &len), nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::INTEGER, trailing.data(), trailing.size(), &len), nullptr);
  std::string short_len = hex("04 82 01");
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::ANY, short_len.data(), short_len.size(), &len), nullptr);
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::ANY, "\x04", 1, &len), nullptr);
}

TEST(DerkitDer, CursorLeavesPositionOnFailure) {
  std::string s = hex("02 01 05 A1 03 02 01 07");
  asn_der_cursor_t c(s.data(), s.size());
  asn_der_element_t e;
  EXPECT_FALSE(c.next(asn_tag_t::OCTET_STRING, e));
  EXPECT_EQ(c.left, s.size());
  EXPECT_TRUE(c.next(asn_tag_t::INTEGER, e));
  EXPECT_FALSE(c.next_context(0, e));
  EXPECT_TRUE(c.next_context(1, e));
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(e.size(), 5u);
}

TEST(DerkitDer, BuilderHeaders) {
  struct {
    size_t n;
    const char* header;
  } rows[] = {{0, "04 00"},      {127, "04 7F"},       {128, "04 81 80"},
              {200, "04 81 C8"}, {256, "04 82 01 00"}, {65536, "04 83 01 00 00"}};
  for (const auto& r : rows) {
    asn_der_builder<16> b(asn_tag_t::OCTET_STRING);
    std::string content(r.n, '\x5A');
    // Append in chunks so the block grows more than once.
    for (size_t off = 0; off < r.n; off += 100) b.append(content.data() + off, std::min<size_t>(100, r.n - off));
    b.finish();
    std::string h = hex(r.header);
    ASSERT_EQ(b.size(), h.size() + r.n);
    EXPECT_EQ(to_hex(b.data(), h.size()), to_hex(h)) << r.n;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + h.size(), r.n), content);
  }
  asn_der_builder<8> null_el(asn_tag_t::NULL_VALUE);
  null_el.finish();
  EXPECT_EQ(to_hex(null_el.data(), null_el.size()), "05 00");
}

TEST(DerkitDer, SmallIntegers) {
  struct {
    uint32_t v;
    const char* content;
  } rows[] = {{0, "00"},
              {1, "01"},
              {127, "7F"},
              {128, "00 80"},
              {256, "01 00"},
              {2000, "07 D0"},
              {2048, "08 00"},
              {65536, "01 00 00"},
              {2147483648u, "00 80 00 00 00"},
              {4294967295u, "00 FF FF FF FF"}};
  for (const auto& r : rows) {
    std::string out;
    asn_append_uint32(out, r.v);
    EXPECT_EQ(to_hex(out), to_hex(hex(r.content))) << r.v;
    uint32_t back = 12345;
    ASSERT_TRUE(asn_read_uint32(reinterpret_cast<const unsigned char*>(out.data()), out.size(), back));
    EXPECT_EQ(back, r.v);
  }
  uint32_t t = 77;
  EXPECT_TRUE(asn_read_uint32(nullptr, 0, t));
  EXPECT_EQ(t, 77u);
  std::string big = hex("01 00 00 00 00"), neg = hex("80"), padded = hex("00 00 00 00 00 01");
  EXPECT_FALSE(asn_read_uint32(reinterpret_cast<const unsigned char*>(big.data()), big.size(), t));
  EXPECT_FALSE(asn_read_uint32(reinterpret_cast<const unsigned char*>(neg.data()), neg.size(), t));
  EXPECT_TRUE(asn_read_uint32(reinterpret_cast<const unsigned char*>(padded.data()), padded.size(), t));
  EXPECT_EQ(t, 1u);
}

TEST(DerkitDer, DigestInfo) {
  std::string d(20, '\x11');
  asn_add_alg_to_digest(d, 0x20000);
  EXPECT_EQ(to_hex(d), to_hex(hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14") + std::string(20, '\x11')));
  asn_algorid_t a;
  ASSERT_TRUE(asn_read_alg_from_digest(&a, d));
  EXPECT_EQ(PKI_OID_TO_HASH_ALG(a.oid, a.oid_len), 0x20000u);
  std::string no_null = hex("30 1F 30 07 06 05 2B 0E 03 02 1A 04 14") + std::string(20, '\x11');
  EXPECT_FALSE(asn_read_alg_from_digest(&a, no_null));
  EXPECT_EQ(a.oid, nullptr);
  std::string no_digest = hex("30 0B 30 09 06 05 2B 0E 03 02 1A 05 00");
  EXPECT_FALSE(asn_read_alg_from_digest(&a, no_digest));
}

// The key of a certificate OpenSSL made, found by the outline alone: with and without the version field, for an EC
// and an RSA-PSS key; a cut or extended outline does not read.
TEST(DerkitDer, CertificatePublicKey) {
  struct Case {
    const char* name;
    int type;
    long version;  // 0: v1, written without the [0] field
  } cases[] = {{"EC v3", EVP_PKEY_EC, 2}, {"EC v1", EVP_PKEY_EC, 0}, {"RSA-PSS v3", EVP_PKEY_RSA_PSS, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(c.type, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    if (c.type == EVP_PKEY_EC) {
      ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1), 1);
    } else {
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024), 1);
    }
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASSERT_EQ(X509_set_version(cert, c.version), 1);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("key"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    ASSERT_GT(len, 0);
    const std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    unsigned char* spki = nullptr;
    const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    ASSERT_GT(spki_len, 0);
    const std::string expected(reinterpret_cast<char*>(spki), static_cast<size_t>(spki_len));
    OPENSSL_free(spki);
    X509_free(cert);
    EVP_PKEY_free(key);

    const unsigned char* found = nullptr;
    size_t found_len = 0;
    ASSERT_TRUE(asn_read_cert_pubkey(bytes.data(), bytes.size(), found, found_len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found), found_len), expected);
    asn_pubkey_t pk;
    ASSERT_TRUE(asn_read_pubkey(found, found_len, pk));
    if (c.type == EVP_PKEY_EC) {
      EXPECT_EQ(PKI_OID_TO_KEY_ALG(pk.alg, pk.alg_len), 0x11u);
    }
    // Cut inside the key, the outline no longer reads.
    const size_t cut = static_cast<size_t>(found - reinterpret_cast<const unsigned char*>(bytes.data())) + 4;
    EXPECT_FALSE(asn_read_cert_pubkey(bytes.data(), cut, found, found_len));
  }
  const std::string not_a_cert = hex("30 03 02 01 00");
  const unsigned char* found = nullptr;
  size_t found_len = 0;
  EXPECT_FALSE(asn_read_cert_pubkey(not_a_cert.data(), not_a_cert.size(), found, found_len));
  EXPECT_FALSE(asn_read_cert_pubkey(nullptr, 0, found, found_len));
}

TEST(DerkitDer, PublicKeys) {
  // RSA: modulus 00 C3 01, exponent 01 00 01.
  std::string rsa = hex("30 1A 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 09 00 30 06 02 01 00 02 01 03");
  asn_pubkey_t pk;
  ASSERT_TRUE(asn_read_pubkey(rsa.data(), rsa.size(), pk));
  EXPECT_EQ(PKI_OID_TO_KEY_ALG(pk.alg, pk.alg_len), 1u);
  EXPECT_EQ(to_hex(pk.params, pk.params_len), "05 00");
  asn_rsa_pubkey_t r;
  ASSERT_TRUE(asn_read_rsa_pubkey(pk, r));
  EXPECT_EQ(to_hex(r.modulus, r.modulus_len), "00");  // a lone zero octet stays
  std::string rsa2 =
      hex("30 1E 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0D 00 30 0A 02 03 00 C3 01 02 03 01 00 01");
  ASSERT_TRUE(asn_read_pubkey(rsa2.data(), rsa2.size(), pk));
  ASSERT_TRUE(asn_read_rsa_pubkey(pk, r));
  EXPECT_EQ(to_hex(r.modulus, r.modulus_len), "C3 01");
  EXPECT_EQ(to_hex(r.exponent, r.exponent_len), "01 00 01");
  std::string empty_bits = hex("30 0D 30 09 06 05 2B 0E 03 02 1A 05 00 03 00");
  EXPECT_FALSE(asn_read_pubkey(empty_bits.data(), empty_bits.size(), pk));

  // GOST 2012-256 with paramset and digest set, and the TC26 form with the paramset alone.
  std::string key(32, '\x42');
  std::string gost =
      hex("30 5E 30 17 06 08 2A 85 03 07 01 01 01 01 30 0B 06 07 2A 85 03 02 02 23 01 06 00 03 43 00 04 40") + key +
      key;
  gost[27] = 0x06;
  gost = hex("30 66 30 1F 06 08 2A 85 03 07 01 01 01 01 30 13 06 07 2A 85 03 02 02 23 01 06 08 2A 85 03 07 01 01 02 02 "
             "03 43 00 04 40") +
         key + key;
  ASSERT_TRUE(asn_read_pubkey(gost.data(), gost.size(), pk));
  asn_gost_pubkey_t g;
  ASSERT_TRUE(asn_read_gost_pubkey(pk, g));
  EXPECT_EQ(to_hex(g.pubkey_params, g.pubkey_params_len), "06 07 2A 85 03 02 02 23 01");
  EXPECT_EQ(to_hex(g.digest_params, g.digest_params_len), "06 08 2A 85 03 07 01 01 02 02");
  EXPECT_EQ(g.cipher_params_len, 0u);
  EXPECT_EQ(g.key_len, 64u);
  std::string tc26 =
      hex("30 5F 30 18 06 08 2A 85 03 07 01 01 01 01 30 0C 06 0A 2A 85 03 07 01 02 01 01 01 01 03 43 00 04 40") + key +
      key;
  tc26[1] = static_cast<char>(tc26.size() - 2);
  ASSERT_TRUE(asn_read_pubkey(tc26.data(), tc26.size(), pk));
  ASSERT_TRUE(asn_read_gost_pubkey(pk, g));
  EXPECT_EQ(g.digest_params_len, 0u);
  EXPECT_EQ(g.digest_params, nullptr);
  EXPECT_EQ(g.pubkey_params_len, 12u);

  // EC: curve is the parameters element, point the key bits.
  std::string ec = hex("30 19 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 02 00 04");
  ASSERT_TRUE(asn_read_pubkey(ec.data(), ec.size(), pk));
  asn_ecdsa_pubkey_t e;
  ASSERT_TRUE(asn_read_ecdsa_pubkey(pk, e));
  EXPECT_EQ(to_hex(e.curve, e.curve_len), "06 08 2A 86 48 CE 3D 03 01 07");
  EXPECT_EQ(to_hex(e.point, e.point_len), "04");

  std::string dsa = hex("30 08 02 02 00 81 02 02 00 FF");
  asn_dsa_certsign_t s;
  ASSERT_TRUE(asn_read_dsa_certsign(dsa.data(), dsa.size(), s));
  EXPECT_EQ(to_hex(s.r, s.r_len), "00 81");
  EXPECT_EQ(to_hex(s.s, s.s_len), "00 FF");
}

// RFC 7427 Appendix A (A.1, A.2.1, A.3, A.4) and the GOST form of the signature table.
TEST(DerkitIke, FormMatchesRfc7427AndRoundTrips) {
  struct {
    pki_alg_t alg;
    const char* der;
  } rows[] = {
      {0x20001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 05 05 00"},
      {0x40001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0b 05 00"},
      {0x50001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0c 05 00"},
      {0x60001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0d 05 00"},
      {0x20003, "30 09 06 07 2a 86 48 ce 38 04 03"},
      {0x40011, "30 0a 06 08 2a 86 48 ce 3d 04 03 02"},
      {0x50011, "30 0a 06 08 2a 86 48 ce 3d 04 03 03"},
      {0x60011, "30 0a 06 08 2a 86 48 ce 3d 04 03 04"},
      {0x2, "30 0b 06 09 2a 86 48 86 f7 0d 01 01 0a"},
      {0x20002, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0a 30 00"},
      {0x40002,
       "30 46 06 09 2a 86 48 86 f7 0d 01 01 0a 30 39 a0 0f 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00"
       " a1 1c 30 1a 06 09 2a 86 48 86 f7 0d 01 01 08 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00"
       " a2 03 02 01 20 a3 03 02 01 01"},
      {0xA010F, "30 0A 06 08 2A 85 03 07 01 01 03 02"},
      {0xC0012, "30 05 06 03 2b 65 70"},
  };
  for (const auto& r : rows) {
    const PKI_OID& o = asn_form_ike_signalg(r.alg);
    EXPECT_EQ(to_hex(o.data, o.size), to_hex(hex(r.der))) << std::hex << r.alg;
  }
  EXPECT_EQ(asn_form_ike_signalg(0x30003).size, 0u);
  EXPECT_EQ(asn_form_ike_signalg(0x30003).data, nullptr);
  // Every code of the signature table forms an identifier that reads back to itself.
  for (pki_alg_t c :
       {0x20001u,   0x30001u, 0x40001u, 0x50001u, 0x60001u, 0x70001u,   0x80001u,   0x20003u,   0x2u,     0x20002u,
        0x30002u,   0x40002u, 0x50002u, 0x60002u, 0x9000Eu, 0x209000Eu, 0x109000Eu, 0x409000Eu, 0x9010Eu, 0x209010Eu,
        0x409010Eu, 0xA010Fu, 0xB0110u, 0x20011u, 0x30011u, 0x40011u,   0x50011u,   0x60011u,   0xC0012u, 0xC0013u}) {
    const PKI_OID& o = asn_form_ike_signalg(c);
    ASSERT_NE(o.size, 0u) << std::hex << c;
    asn_ike_signalg_t s;
    ASSERT_TRUE(asn_read_ike_signalg(o.data, o.size, s)) << std::hex << c;
    pki_alg_t expect = c;
    if (c == 0x209000E) expect = 0x9000E;  // aliases read back as the first row
    if (c == 0x209010E) expect = 0x9010E;
    if (c == 0x2) expect = 0x20002;  // bare RSASSA-PSS means its SHA-1 defaults
    EXPECT_EQ(s.to_pki_alg(), expect) << std::hex << c;
  }
}

TEST(DerkitIke, PssParameters) {
  struct {
    const char* der;
    pki_alg_t alg;
  } rows[] = {
      {"30 0b 06 09 2a 86 48 86 f7 0d 01 01 0a", 0x20002},
      {"30 0d 06 09 2a 86 48 86 f7 0d 01 01 0a 30 00", 0x20002},
      // Only [0] hash (the short form), SHA384.
      {"30 1E 06 09 2A 86 48 86 F7 0D 01 01 0A 30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00", 0x50002},
      // Hash without its NULL; salt only.
      {"30 1C 06 09 2A 86 48 86 F7 0D 01 01 0A 30 0F A0 0D 30 0B 06 09 60 86 48 01 65 03 04 02 03", 0x60002},
      {"30 13 06 09 2A 86 48 86 F7 0D 01 01 0A 30 06 A2 04 02 02 00 80", 0x20002},
      // Parameters that are not a SEQUENCE, a [0] without a SEQUENCE, an unknown hash, an unknown OID.
      {"30 0D 06 09 2A 86 48 86 F7 0D 01 01 0A 05 00", 0},
      {"30 12 06 09 2A 86 48 86 F7 0D 01 01 0A 30 05 A0 03 02 01 01", 0},
      {"30 1E 06 09 2A 86 48 86 F7 0D 01 01 0A 30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 09 05 00", 0},
      {"30 07 06 05 2B 0E 03 02 99", 0},
      // An unexpected tag ends the parse successfully.
      {"30 12 06 09 2A 86 48 86 F7 0D 01 01 0A 30 05 04 03 02 01 01", 0x20002},
  };
  for (const auto& r : rows) {
    std::string d = hex(r.der);
    asn_ike_signalg_t s;
    ASSERT_TRUE(asn_read_ike_signalg(d.data(), d.size(), s)) << r.der;
    EXPECT_EQ(s.to_pki_alg(), r.alg) << r.der;
  }
  std::string not_seq = hex("06 03 2B 65 70");
  asn_ike_signalg_t s;
  EXPECT_FALSE(asn_read_ike_signalg(not_seq.data(), not_seq.size(), s));
}

}  // namespace
