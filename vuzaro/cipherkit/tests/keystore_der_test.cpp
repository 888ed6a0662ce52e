// DER builder, reader, INTEGER codec and the PKCS#8 / PBES2 structure codecs.
#include <cipherkit/der.h>
#include <cipherkit/der_pkcs8.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "test_util.h"

using namespace cipherkit;
using cktest::hex;
using cktest::to_hex;

namespace {

asn_bytes encode(uint8_t tag, size_t content_length) {
  asn_bytes content(content_length, 0xAB);
  asn_tlv<8> e(tag);
  e.append(content);
  return asn_bytes(e.encoding(), e.encoding() + e.total());
}

asn_bytes uint_content(uint64_t v) {
  asn_bytes out;
  asn_write_uint(v, out);
  return out;
}

}  // namespace

TEST(KeystoreDer, LengthForms) {
  struct Case {
    size_t length;
    const char* header;
  } cases[] = {
      {0, "0400"},         {1, "0401"},           {127, "047f"},
      {128, "048180"},     {255, "0481ff"},       {256, "04820100"},
      {65535, "0482ffff"}, {65536, "0483010000"}, {16777216, "048401000000"},
  };
  for (const auto& c : cases) {
    asn_bytes der = encode(asn_tag_t::OCTET_STRING, c.length);
    std::string h = hex(c.header).size() <= der.size() ? to_hex(der.data(), hex(c.header).size()) : "";
    EXPECT_EQ(h, c.header) << c.length;
    EXPECT_EQ(der.size(), hex(c.header).size() + c.length) << c.length;
    size_t len = 0;
    const uint8_t* content = asn1_read_tag_(asn_tag_t::OCTET_STRING, der.data(), der.size(), &len);
    ASSERT_NE(content, nullptr) << c.length;
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(content, der.data() + hex(c.header).size());
  }
}

TEST(KeystoreDer, InlineStoreGrowsAcrossAppends) {
  // Appending children one by one equals appending their concatenation once, whatever the inline size.
  asn_tlv<0> a(asn_tag_t::SEQUENCE);
  asn_tlv<512> b(asn_tag_t::SEQUENCE);
  asn_bytes all;
  for (int i = 0; i < 40; ++i) {
    asn_tlv<3> child(asn_tag_t::OCTET_STRING, asn_bytes(static_cast<size_t>(i * 7), static_cast<uint8_t>(i)));
    a.append(child);
    child.append_to(all);
  }
  b.append(all);
  ASSERT_EQ(a.total(), b.total());
  EXPECT_EQ(0, std::memcmp(a.encoding(), b.encoding(), a.total()));
}

// Elements carry private keys and their masks on the stack: no piece of a content may stay in an
// element's own store once it has gone, or once the content has moved to the heap.
TEST(KeystoreDer, InlineStoreIsWiped) {
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xC0 + i);
  // Any 4 bytes of the secret in a row (the element's pointers cannot hold such a run by chance).
  auto left_in = [&secret](const unsigned char* raw, size_t n) {
    for (size_t i = 0; i + 4 <= n; ++i)
      for (size_t j = 0; j + 4 <= sizeof secret; ++j)
        if (std::memcmp(raw + i, secret + j, 4) == 0) return true;
    return false;
  };
  alignas(asn_tlv<64>) unsigned char raw[sizeof(asn_tlv<64>)];
  auto* e = new (raw) asn_tlv<64>(asn_tag_t::OCTET_STRING, secret, sizeof secret);
  ASSERT_TRUE(left_in(raw, sizeof raw));
  e->~asn_tlv<64>();
  EXPECT_FALSE(left_in(raw, sizeof raw));

  auto* g = new (raw) asn_tlv<64>(asn_tag_t::OCTET_STRING, secret, sizeof secret);
  const asn_bytes more(100, 0);
  g->append(more);  // past the inline store: the content moves to the heap
  EXPECT_FALSE(left_in(raw, sizeof raw));
  ASSERT_EQ(g->total(), 135u);
  EXPECT_EQ(0, std::memcmp(g->encoding() + 3, secret, sizeof secret));
  g->~asn_tlv<64>();
  EXPECT_FALSE(left_in(raw, sizeof raw));
}

TEST(KeystoreDer, ReaderRefusesMalformedLengths) {
  struct Case {
    const char* der;
    bool ok;
  } cases[] = {
      {"3080", false},              // indefinite
      {"04850000000001aa", false},  // five length bytes
      {"0403aabb", false},          // past the end
      {"04", false},                // short
      {"0481050102030405", true},   // non-minimal long form is accepted
      {"0484ffffffff00", false},    // huge length past the end
      {"0400", true},
  };
  for (const auto& c : cases) {
    asn_bytes der = hex(c.der);
    size_t len = 0;
    EXPECT_EQ(asn1_read_tag_(asn_tag_t::ANY, der.data(), der.size(), &len) != nullptr, c.ok) << c.der;
  }
  asn_bytes octets = hex("0400");
  size_t len;
  EXPECT_EQ(asn1_read_tag_(asn_tag_t::INTEGER, octets.data(), octets.size(), &len), nullptr);
}

TEST(KeystoreDer, CursorAdvancesOnlyOnSuccess) {
  asn_bytes der =
      hex("020105"
          "0400");
  asn_cursor_t c(der.data(), der.size());
  asn_element_t e;
  EXPECT_FALSE(asn_read_next(asn_tag_t::OCTET_STRING, c, e));
  EXPECT_EQ(c.left, der.size());
  ASSERT_TRUE(asn_read_next(asn_tag_t::INTEGER, c, e));
  EXPECT_EQ(e.size(), 3u);
  EXPECT_EQ(c.left, 2u);
}

TEST(KeystoreDer, UnsignedIntegers) {
  struct Case {
    uint64_t value;
    const char* content;
  } cases[] = {{0, "00"},     {7, "07"},      {127, "7f"},       {128, "0080"},
               {256, "0100"}, {2000, "07d0"}, {65536, "010000"}, {0xFFFFFFFFull, "00ffffffff"}};
  for (const auto& c : cases) {
    asn_bytes got = uint_content(c.value);
    EXPECT_EQ(to_hex(got), c.content);
    uint32_t back = 12345;
    EXPECT_TRUE(asn_read_uint(got.data(), got.size(), &back));
    EXPECT_EQ(back, c.value);
  }
  struct Bad {
    const char* content;
  } bad[] = {{"ff"}, {"80"}, {"0100000000"}, {""}};
  for (const auto& b : bad) {
    asn_bytes v = hex(b.content);
    uint32_t value = 77;
    EXPECT_FALSE(asn_read_uint(v.data(), v.size(), &value)) << b.content;
    EXPECT_EQ(value, 77u);
  }
  uint32_t value = 0;
  asn_bytes big = hex("03e9");
  EXPECT_FALSE(asn_read_uint(big.data(), big.size(), &value, 1000));
}

TEST(KeystoreDer, OversizedContentIsRefused) {
  asn_tlv<0> e(asn_tag_t::OCTET_STRING);
  uint8_t byte = 0;
  // The size check comes before any copy: the pointer is never read for a refused length.
  EXPECT_THROW(e.append(&byte, size_t{1} << 32), std::length_error);
  EXPECT_EQ(e.total(), 2u);
}

TEST(KeystoreDer, GostPrivateKeyInfo) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const char* key_oids[] = {"2a85030202 13", "2a85030701010101", "2a85030701010102"};
  for (uint32_t kind = 0; kind <= 2; ++kind) {
    pkcs8_pki_gost_t in{kind, sizeof key, key};
    asn_bytes der;
    asn_write_pkcs8_pki_gost(in, der);
    pkcs8_pki_gost_t out;
    ASSERT_TRUE(asn_read_pkcs8_pki_gost(der.data(), der.size(), out));
    EXPECT_EQ(out.kind, kind);
    ASSERT_EQ(out.key_length, sizeof key);
    EXPECT_EQ(0, std::memcmp(out.key, key, sizeof key));
    std::string oid = key_oids[kind];
    oid.erase(std::remove(oid.begin(), oid.end(), ' '), oid.end());
    EXPECT_NE(to_hex(der).find(oid), std::string::npos);
  }
  // A kind above 2 writes empty OIDs, which the reader refuses.
  pkcs8_pki_gost_t odd{7, sizeof key, key};
  asn_bytes der;
  asn_write_pkcs8_pki_gost(odd, der);
  EXPECT_NE(to_hex(der).find("0600"), std::string::npos);
  pkcs8_pki_gost_t out;
  EXPECT_FALSE(asn_read_pkcs8_pki_gost(der.data(), der.size(), out));

  // No parameters element; bare key octets instead of an OCTET STRING.
  asn_bytes no_params =
      hex("3016"
          "020100"
          "300a"
          "06082a85030701010101"
          "0405"
          "0403010203");
  EXPECT_FALSE(asn_read_pkcs8_pki_gost(no_params.data(), no_params.size(), out));
  asn_bytes bare =
      hex("301a"
          "020100"
          "300e"
          "06082a85030701010101"
          "0500"
          "0500"
          "0403010203");
  EXPECT_FALSE(asn_read_pkcs8_pki_gost(bare.data(), bare.size(), out));
}

TEST(KeystoreDer, Pbes2RoundTripAndRefusals) {
  uint8_t salt[32], ukm[16], data[40];
  std::memset(salt, 0x11, sizeof salt);
  std::memset(ukm, 0x22, sizeof ukm);
  std::memset(data, 0x33, sizeof data);
  for (uint32_t cipher = 0; cipher <= 4; ++cipher) {
    for (uint32_t prf = 0; prf <= 1; ++prf) {
      pkcs8_encrypted_pki_gost_t in;
      in.cipher = cipher;
      in.prf = prf;
      in.salt = salt;
      in.salt_length = sizeof salt;
      in.iterations = 2000;
      in.iv = ukm;
      in.iv_length = cipher == 1 ? 12 : 16;
      in.data = data;
      in.data_length = sizeof data;
      asn_bytes der;
      asn_write_pkcs8_encrypted_pki_gost(in, der);
      pkcs8_encrypted_pki_gost_t out;
      ASSERT_TRUE(asn_read_pkcs8_encrypted_pki_gost(der.data(), der.size(), out)) << cipher << prf;
      EXPECT_EQ(out.cipher, cipher);
      EXPECT_EQ(out.prf, prf);
      EXPECT_EQ(out.iterations, 2000u);
      EXPECT_EQ(out.salt_length, sizeof salt);
      EXPECT_EQ(out.iv_length, in.iv_length);
      EXPECT_EQ(out.data_length, sizeof data);
      EXPECT_EQ(0, std::memcmp(out.data, data, sizeof data));
    }
  }
}

TEST(KeystoreDer, Pbkdf2ParamsRefusals) {
  // keyDerivationFunc content: OID PBKDF2, SEQUENCE { salt, count, [keylen], prf }.
  struct Case {
    const char* content;
    bool ok;
  } cases[] = {
      {"06092a864886f70d01050c"
       "3016"
       "0402aabb"
       "020207d0"
       "300c06082a850307010104020500",
       true},
      {"06092a864886f70d01050c"
       "3019"
       "0402aabb"
       "020207d0"
       "020120"
       "300c06082a850307010104020500",
       true},
      {"06092a864886f70d01050c"
       "3014"
       "0402aabb"
       "020207d0"
       "300a06062a850302020a0500",
       true},  // PRF 0
      {"06092a864886f70d01050c"
       "3012"
       "0402aabb"
       "020207d0"
       "300806062a850302020a",
       false},  // no params element
      {"06092a864886f70d01050c"
       "3008"
       "0402aabb"
       "020207d0",
       false},  // SHA-1 default PRF
      {"06092a864886f70d01050c"
       "3018"
       "0402aabb"
       "020207d0"
       "300e060a2a864886f70d010201070500"
       "",
       false},  // SHA-256
      {"06092a864886f70d01050c"
       "3015"
       "0402aabb"
       "020100"
       "300c06082a850307010104020500",
       false},  // count 0
      {"06092a864886f70d01050c"
       "3014"
       "0402aabb"
       "0200"
       "300c06082a850307010104020500",
       false},  // empty INTEGER
      {"06092a864886f70d01050c"
       "3018"
       "0402aabb"
       "020405f5e100"
       "300c06082a850307010104020500",
       false},  // 10^8
      {"06092a864886f70d01050d"
       "3016"
       "0402aabb"
       "020207d0"
       "300c06082a850307010104020500",
       false},  // not PBKDF2
  };
  for (const auto& c : cases) {
    asn_bytes v = hex(c.content);
    pkcs8_encrypted_pki_gost_t out;
    EXPECT_EQ(asn_read_pbkdf2_params(v.data(), v.size(), out), c.ok) << c.content;
  }
}

TEST(KeystoreDer, AttributesAndHelpers) {
  static const uint8_t kOid[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x15};
  asn_tlv<64> set(asn_tag_t::SET);
  uint8_t id[3] = {1, 2, 3};
  asn_write_attribute(kOid, asn_tag_t::OCTET_STRING, id, 0, set);
  EXPECT_EQ(set.content_length(), 0u);
  asn_write_attribute(kOid, asn_tag_t::OCTET_STRING, id, sizeof id, set);
  EXPECT_EQ(to_hex(set.encoding(), set.total()),
            "3114"
            "3012"
            "06092a864886f70d010915"
            "3105"
            "0403010203");

  asn_bytes ao =
      hex("3012"
          "300a"
          "06022a03"
          "0404deadbeef"
          "0404cafebabe");
  asn_cursor_t c(ao.data(), ao.size());
  asn_alg_octets_t alg;
  ASSERT_TRUE(asn_read_alg_octets(c, alg));
  EXPECT_EQ(alg.params_length, 6u);
  EXPECT_EQ(alg.octets.length, 4u);
  EXPECT_TRUE(c.at_end());

  asn_bytes si =
      hex("3008"
          "0402aabb"
          "020207d0");
  asn_cursor_t s(si.data(), si.size());
  asn_element_t salt;
  uint32_t count = 0;
  ASSERT_TRUE(asn_read_salt_iter(s, salt, count));
  EXPECT_EQ(count, 2000u);
  asn_bytes bad =
      hex("3006"
          "0402aabb"
          "0200");
  asn_cursor_t b(bad.data(), bad.size());
  EXPECT_FALSE(asn_read_salt_iter(b, salt, count));
  EXPECT_EQ(b.left, bad.size());
}
