// Known answers of the core: HMAC (RFC 2202, RFC 4231, RFC 7836), X25519 and X448 (RFC 7748), ECP
// (RFC 5903), ChaCha20-Poly1305 (RFC 8439), GCM and CCM in the framing of RFC 4106 and RFC 4309, MGM
// (RFC 9058), VKO (RFC 7836) and the ESP key tree (RFC 9227) against an independent implementation.
#include <cstring>
#include <string>
#include <vector>

#include <random>

#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <openssl/evp.h>

#include "../src/zp_internal.h"
#include "zp_test_util.h"

using zptest::descriptor;
using zptest::hex;
using zptest::unhex;

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// HMAC through a keyed context opened over key bytes.
std::string hmac(IkeAlgId id, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  ZPAlgRecord alg = descriptor(id, ZP_USE_MAC);
  ZPHandle context = 0;
  EXPECT_EQ(zp_vpn_app_open_str(0, &alg, key.data(), static_cast<uint32_t>(key.size()), 2, &context), ZP_OK);
  uint8_t out[64];
  uint32_t length = sizeof(out);
  EXPECT_EQ(ZP_Transform(context, data.data(), static_cast<uint32_t>(data.size()), nullptr, nullptr, 0), ZP_OK);
  EXPECT_EQ(ZP_Transform(context, nullptr, 0, out, &length, 0), ZP_OK);
  EXPECT_EQ(zp_vpn_app_close(context), ZP_OK);
  return hex(out, length);
}

struct HmacCase {
  IkeAlgId id;
  std::string key_hex;
  std::string data;
  std::string expected;
};

TEST(ZpKnownAnswers, HmacRfc2202AndRfc4231) {
  const std::string k0b16(32, 'b'), k0b20(40, 'b');
  auto fill = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "0b";
    return s;
  };
  const std::string jefe = "4a656665";
  const std::string what = "what do ya want for nothing?";
  const std::vector<HmacCase> cases = {
      {0x07001200, fill(16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {0x07001200, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
      {0x07001400, fill(20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {0x07001400, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {0x07005000, fill(20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {0x07005000, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {0x07005100, fill(20), "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {0x07005100, jefe, what,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {0x07005200, fill(20), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61"
       "f1702e696c203a126854"},
      {0x07005200, jefe, what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
       "6b4b636e070a38bce737"},
      // RFC 7836 section 7.
      {0x07013200, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       std::string("\x01\x26\xbd\xb8\x78\x00\xaf\x21\x43\x41\x45\x65\x63\x78\x01\x00", 16),
       "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"},
      {0x07013300, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       std::string("\x01\x26\xbd\xb8\x78\x00\xaf\x21\x43\x41\x45\x65\x63\x78\x01\x00", 16),
       "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2814f"
       "79f5000ffc0366c251e6"},
  };
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hmac(c.id, unhex(c.key_hex), bytes_of(c.data)), c.expected) << std::hex << c.id;
  }
}

// The SHA-3 HMACs against libcrypto's own one-shot HMAC.
TEST(ZpKnownAnswers, Sha3HmacMatchesLibcrypto) {
  const struct {
    IkeAlgId id;
    const char* name;
  } rows[] = {{0x07005300, "SHA3-224"}, {0x07005400, "SHA3-256"}, {0x07005500, "SHA3-384"}, {0x07005600, "SHA3-512"}};
  const std::vector<uint8_t> key = unhex("00112233445566778899aabbccddeeff0011223344");
  const std::vector<uint8_t> data = bytes_of("The quick brown fox jumps over the lazy dog");
  for (const auto& row : rows) {
    uint8_t expected[64];
    size_t length = 0;
    ASSERT_EQ(EVP_Q_mac(nullptr, "HMAC", nullptr, row.name, nullptr, key.data(), key.size(), data.data(), data.size(),
                        expected, sizeof(expected), &length),
              expected);
    EXPECT_EQ(hmac(row.id, key, data), hex(expected, length)) << row.name;
  }
}

// Opens a key-exchange context with a fixed private value.
ZPHandle exchange_with(IkeAlgId id, const std::vector<uint8_t>& priv) {
  ZPAlgRecord alg = descriptor(id, ZP_USE_KEYEXCHANGE);
  ZPHandle provider = 0, context = 0;
  EXPECT_EQ(zp_vpn_app_open_provider(&alg, 1, &provider, 0), ZP_OK);
  EXPECT_EQ(zp_vpn_app_open_dh(provider, &alg, &context, ZP_DH_INITIATOR), ZP_OK);
  EXPECT_EQ(zp_vpn_app_set_dh_param(context, ZP_DH_PARAM_PRIVATE, priv.data(), static_cast<uint32_t>(priv.size())),
            ZP_OK);
  EXPECT_EQ(zp_vpn_app_close_provider(provider), ZP_OK);
  return context;
}

std::vector<uint8_t> public_of(ZPHandle context) {
  uint32_t length = 0;
  EXPECT_EQ(zp_vpn_app_get_public_dh(context, nullptr, &length), ZP_OK);
  std::vector<uint8_t> out(length);
  EXPECT_EQ(zp_vpn_app_get_public_dh(context, out.data(), &length), ZP_OK);
  return out;
}

std::vector<uint8_t> key_bytes(ZPHandle key) {
  uint32_t length = 0;
  EXPECT_EQ(zp_vpn_app_export_keyblob(key, nullptr, &length), ZP_OK);
  std::vector<uint8_t> blob(length);
  EXPECT_EQ(zp_vpn_app_export_keyblob(key, blob.data(), &length), ZP_OK);
  return std::vector<uint8_t>(blob.begin() + 24, blob.end());
}

std::string shared(ZPHandle context, const std::vector<uint8_t>& peer) {
  ZPHandle key = 0;
  EXPECT_EQ(zp_vpn_app_derive_dh(context, peer.data(), static_cast<uint32_t>(peer.size()), &key), ZP_OK);
  const std::string out = hex(key_bytes(key));
  EXPECT_EQ(zp_vpn_app_close(key), ZP_OK);
  return out;
}

struct ExchangeCase {
  IkeAlgId id;
  std::string priv_a, pub_a, priv_b, pub_b, secret;
};

TEST(ZpKnownAnswers, Rfc7748AndRfc5903Exchanges) {
  const std::vector<ExchangeCase> cases = {
      {0x0100A000, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {0x0100A100,
       "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a598726"
       "b",
       "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e532c41fa"
       "0",
       "1c306a7ac2a0e2e0990b294470cba339e6453772b075811d8fad0d1d6927c120bb5ee8972b0d3e21374c9c921b09d1b0366f10b65173992"
       "d",
       "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57aec3dae07bdc1c67bf3360"
       "9",
       "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449a5037514a879"
       "d"},
      {0x01007400, "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
       "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
       "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3",
       "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53",
       "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
       "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab",
       "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
      // RFC 5903 sections 8.2 and 8.3: public values are x || y.
      {0x01007500, "099f3c7034d4a2c699884d73a375a67f7624ef7c6b3c0f160647b67414dce655e35b538041e649ee3faef896783ab194",
       "667842d7d180ac2cde6f74f37551f55755c7645c20ef73e31634fe72b4c55ee6de3ac808acb4bdb4c88732aee95f41aa"
       "9482ed1fc0eeb9cafc4984625ccfc23f65032149e0e144ada024181535a0f38eeb9fcff3c2c947dae69b4c634573a81c",
       "41cb0779b4bdb85d47846725fbec3c9430fab46cc8dc5060855cc9bda0aa2942e0308312916b8ed2960e4bd55a7448fc",
       "e558dbef53eecde3d3fccfc1aea08a89a987475d12fd950d83cfa41732bc509d0d1ac43a0336def96fda41d0774a3571"
       "dcfbec7aacf3196472169e838430367f66eebe3c6e70c416dd5f0c68759dd1fff83fa40142209dff5eaad96db9e6386c",
       "11187331c279962d93d604243fd592cb9d0a926f422e47187521287e7156c5c4d603135569b9e9d09cf5d4a270f59746"},
      {0x01007600,
       "0037ade9319a89f4dabdb3ef411aaccca5123c61acab57b5393dce47608172a0"
       "95aa85a30fe1c2952c6771d937ba9777f5957b2639bab072462f68c27a57382d4a52",
       "0015417e84dbf28c0ad3c278713349dc7df153c897a1891bd98bab4357c9ecbe"
       "e1e3bf42e00b8e380aeae57c2d107564941885942af5a7f4601723c4195d176ced3e"
       "017cae20b6641d2eeb695786d8c946146239d099e18e1d5a514c739d7cb4a10a"
       "d8a788015ac405d7799dc75e7b7d5b6cf2261a6a7f1507438bf01beb6ca3926f9582",
       "0145ba99a847af43793fdd0e872e7cdfa16be30fdc780f97bccc3f078380201e"
       "9c677d600b343757a3bdbf2a3163e4c2f869cca7458aa4a4effc311f5cb151685eb9",
       "00d0b3975ac4b799f5bea16d5e13e9af971d5e9b984c9f39728b5e5739735a21"
       "9b97c356436adc6e95bb0352f6be64a6c2912d4ef2d0433ced2b6171640012d9460f"
       "015c68226383956e3bd066e797b623c27ce0eac2f551a10c2c724d9852077b87"
       "220b6536c5c408a1d2aebb8e86d678ae49cb57091f4732296579ab44fcd17f0fc56a",
       "01144c7d79ae6956bc8edb8e7c787c4521cb086fa64407f97894e5e6b2d79b04"
       "d1427e73ca4baa240a34786859810c06b3c715a3a8cc3151f2bee417996d19f3ddea"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    const ZPHandle a = exchange_with(c.id, unhex(c.priv_a));
    const ZPHandle b = exchange_with(c.id, unhex(c.priv_b));
    EXPECT_EQ(hex(public_of(a)), c.pub_a);
    EXPECT_EQ(hex(public_of(b)), c.pub_b);
    EXPECT_EQ(shared(a, unhex(c.pub_b)), c.secret);
    EXPECT_EQ(shared(b, unhex(c.pub_a)), c.secret);
    EXPECT_EQ(zp_vpn_app_close(a), ZP_OK);
    EXPECT_EQ(zp_vpn_app_close(b), ZP_OK);
  }
}

// Every method: two generated pairs agree, and a damaged or short peer value is refused.
TEST(ZpKnownAnswers, GeneratedPairsAgree) {
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.family != IKE_FAMILY_KE || row.id == 1) continue;
    SCOPED_TRACE(row.name);
    ZPAlgRecord alg = descriptor(row.id, ZP_USE_KEYEXCHANGE);
    ZPHandle a = 0, b = 0;
    ASSERT_EQ(zp_vpn_app_open_dh(0, &alg, &a, ZP_DH_INITIATOR), ZP_OK);
    ASSERT_EQ(zp_vpn_app_open_dh(0, &alg, &b, ZP_DH_RESPONDER), ZP_OK);
    uint32_t length = 0;
    EXPECT_EQ(zp_vpn_app_get_public_dh(a, nullptr, &length), ZP_ERR_CANT_GET_VALUE);
    ASSERT_EQ(zp_vpn_app_generate_dh(a), ZP_OK);
    ASSERT_EQ(zp_vpn_app_generate_dh(b), ZP_OK);
    const std::vector<uint8_t> pa = public_of(a), pb = public_of(b);
    const std::string s1 = shared(a, pb), s2 = shared(b, pa);
    EXPECT_EQ(s1, s2);
    EXPECT_FALSE(s1.empty());
    ZPHandle key = 0;
    std::vector<uint8_t> shorter(pb.begin(), pb.end() - 1);
    EXPECT_NE(zp_vpn_app_derive_dh(a, shorter.data(), static_cast<uint32_t>(shorter.size()), &key), ZP_OK);
    std::vector<uint8_t> zero(pb.size(), 0);
    EXPECT_NE(zp_vpn_app_derive_dh(a, zero.data(), static_cast<uint32_t>(zero.size()), &key), ZP_OK);
    if (ike_alg_type(row.id) >= IKE_TYPE_ECP192 && ike_alg_type(row.id) <= IKE_TYPE_ECP521) {
      // A point off the curve (y changed).
      std::vector<uint8_t> off = pb;
      off.back() ^= 1;
      EXPECT_NE(zp_vpn_app_derive_dh(a, off.data(), static_cast<uint32_t>(off.size()), &key), ZP_OK);
    }
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(zp_vpn_app_close(a), ZP_OK);
    EXPECT_EQ(zp_vpn_app_close(b), ZP_OK);
  }
}

// RFC 7836 section A.2 (VKO GOST R 34.10-2012 on id-tc26-gost-3410-12-512-paramSetA).
TEST(ZpKnownAnswers, VkoRfc7836) {
  const std::vector<uint8_t> ukm = unhex("1d80603c8544c727");
  const std::vector<uint8_t> priv_a = unhex(
      "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8c2db41cef22c90b102f2968404f9b9be6d47c79692d81826"
      "b32b8daca43cb667");
  const std::vector<uint8_t> priv_b = unhex(
      "48c859f7b6f11585887cc05ec6ef1390cfea739b1a18c0d4662293ef63b79e3b8014070b44918590b4b996acfea4edfbbbcccc8c06edd8"
      "bf5bda92a51392d0db");
  const struct {
    IkeAlgId id;
    const char* expected;
  } rows[] = {
      {0x01014200, "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221"},
      {0x01014300,
       "79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc3"
       "5a8ec0dd5e242d3bdf"},
  };
  const uint32_t curve = 6;
  for (const auto& row : rows) {
    ZPAlgRecord alg = descriptor(row.id, ZP_USE_KEYEXCHANGE);
    ZPHandle a = 0, b = 0;
    ASSERT_EQ(zp_vpn_app_open_dh(0, &alg, &a, 0), ZP_OK);
    ASSERT_EQ(zp_vpn_app_open_dh(0, &alg, &b, 0), ZP_OK);
    for (ZPHandle h : {a, b}) {
      ASSERT_EQ(zp_vpn_app_set_dh_param(h, ZP_DH_PARAM_CURVE, &curve, 4), ZP_OK);
      ASSERT_EQ(zp_vpn_app_set_dh_param(h, ZP_DH_PARAM_UKM, ukm.data(), static_cast<uint32_t>(ukm.size())), ZP_OK);
    }
    ASSERT_EQ(zp_vpn_app_set_dh_param(a, ZP_DH_PARAM_PRIVATE, priv_a.data(), 64), ZP_OK);
    ASSERT_EQ(zp_vpn_app_set_dh_param(b, ZP_DH_PARAM_PRIVATE, priv_b.data(), 64), ZP_OK);
    EXPECT_EQ(shared(a, public_of(b)), row.expected);
    EXPECT_EQ(shared(b, public_of(a)), row.expected);
    EXPECT_EQ(zp_vpn_app_close(a), ZP_OK);
    EXPECT_EQ(zp_vpn_app_close(b), ZP_OK);
  }
}

// The cofactor-4 curves: peer values outside the subgroup of order q, T of order 4 and Q_B + T (Q_B the
// key of B, whose private value is the bytes 01 02 .. L), lie on the curve and are refused.
TEST(ZpKnownAnswers, GostPeerValuesOutsideTheSubgroupAreRefused) {
  const struct {
    IkeAlgId id;
    uint32_t curve;
    const char* qb;
    const char* t;
    const char* qb_t;
  } rows[] = {
      {0x01013400, 5,
       "000ad8811b8280e56a2c9b37b7170a3de04039df9151482097e3cc0669ecb7a0"
       "623f29508cc68b124c3d15a4e2a26e3e71dc391fb2c62d558071878e6814f9a3",
       "77592f8c11c5e7acc09d6af3d1805dbc5393c3955d5ab43875003505c6807f7f"
       "cd0e8ea4344fb70642d93fda75821835fbb94ac1180f1daa5f019f0f52827e7e",
       "83eae19a554323f77a7da5d658ce1fc1e7c918f5b1a48727cb4abad9a5666aab"
       "d92777d8a6acda12cc3a3708fd1066ded317ddc746e71da8671098c8babc67d0"},
      {0x01014300, 8,
       "9ab35dee00980d74b1f691b22602f36026ba9b03fcdc73b87112db383638bee27ffd315667a38fad62d153f7361c0f4af30b36a3ea2c0c"
       "80611cd3e88971eace334865cf43844bfad83b8b3493bae548619066fbf78a3e15845147b3de49dfbe9210ed3def241c57eb394f4abb3e"
       "f7fc7a6b88e3bd77e9ad04b288dc3524a513",
       "8f740111dba626ef70d251705a9932c9727b5d577a19ed1471ffe2237f5dc69c5dfaa37ea2f2d102d77b89a8e3a6ba31240063edba2eb2"
       "138889355534b8ceb21e62043391f473cd5277f5500fcc975b587218066f4cc73e53fea86b7d1853d618efeb7be7d7750885739cf9aaf4"
       "2f956c0029c8308c163b989ca0ff9c286c18",
       "fff30c2254a07103b7998885a8af023374c966b8e0ff93fce0c2904f52e4f1b2966920220df4da9999f8445fd317ca4296e448cb9eadc6"
       "c807edb86e8f107e41a3fe266327488fac2c0b77f11f7269ae89bf3990ec3c338ae4d2aa49f4f97e0cd3347d0ea5083d00c4f8130a7b59"
       "c76998bf5c63233da5db9ca3cc9388d98481"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.id);
    ZPAlgRecord alg = descriptor(row.id, ZP_USE_KEYEXCHANGE);
    ZPHandle a = 0, b = 0;
    ASSERT_EQ(zp_vpn_app_open_dh(0, &alg, &a, ZP_DH_INITIATOR), ZP_OK);
    ASSERT_EQ(zp_vpn_app_open_dh(0, &alg, &b, ZP_DH_RESPONDER), ZP_OK);
    for (ZPHandle h : {a, b}) ASSERT_EQ(zp_vpn_app_set_dh_param(h, ZP_DH_PARAM_CURVE, &row.curve, 4), ZP_OK);
    std::vector<uint8_t> priv(std::strlen(row.qb) / 4);
    for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(zp_vpn_app_set_dh_param(b, ZP_DH_PARAM_PRIVATE, priv.data(), static_cast<uint32_t>(priv.size())), ZP_OK);
    ASSERT_EQ(zp_vpn_app_generate_dh(a), ZP_OK);
    EXPECT_EQ(hex(public_of(b)), row.qb);
    EXPECT_EQ(shared(a, unhex(row.qb)), shared(b, public_of(a)));
    for (const char* bad : {row.t, row.qb_t}) {
      const std::vector<uint8_t> value = unhex(bad);
      ZPHandle key = 0;
      EXPECT_NE(zp_vpn_app_derive_dh(a, value.data(), static_cast<uint32_t>(value.size()), &key), ZP_OK);
      EXPECT_EQ(key, 0u);
    }
    EXPECT_EQ(zp_vpn_app_close(a), ZP_OK);
    EXPECT_EQ(zp_vpn_app_close(b), ZP_OK);
  }
}

// Seals text with a combined-mode context: buffer 0 = associated data || IV || text, buffer 1 = ICV.
struct Sealed {
  std::vector<uint8_t> text;
  std::vector<uint8_t> icv;
};

ZPHandle open_cipher(IkeAlgId id, uint32_t usage, const std::vector<uint8_t>& key, uint32_t key_length, uint32_t icv,
                     uint32_t salt) {
  ZPAlgRecord alg = descriptor(id, usage, key_length, icv, salt);
  ZPHandle prf = 0, keymat = 0, context = 0;
  ZPAlgRecord raw = descriptor(0x07005000, ZP_USE_PRF);
  EXPECT_EQ(zp_vpn_app_open_str(0, &raw, "k", 1, 0, &prf), ZP_OK);
  EXPECT_EQ(zp_vpn_app_open_keymat(prf, &keymat), ZP_OK);
  ZPHandle material = 0;
  EXPECT_EQ(zp_vpn_app_open_str(0, &raw, key.data(), static_cast<uint32_t>(key.size()), 0, &material), ZP_OK);
  EXPECT_EQ(zp_vpn_app_keymat_append_key(keymat, material), ZP_OK);
  EXPECT_EQ(zp_vpn_app_open_hndl(0, &alg, keymat, 0, &context), ZP_OK);
  EXPECT_EQ(zp_vpn_app_keymat_len(keymat), key.size());
  zp_vpn_app_close(material);
  zp_vpn_app_close(keymat);
  zp_vpn_app_close(prf);
  return context;
}

Sealed seal(ZPHandle context, const std::vector<uint8_t>& aad, const std::vector<uint8_t>& iv,
            const std::vector<uint8_t>& text, uint32_t icv_length) {
  std::vector<uint8_t> message = aad;
  message.insert(message.end(), iv.begin(), iv.end());
  message.insert(message.end(), text.begin(), text.end());
  Sealed out;
  out.icv.assign(icv_length, 0);
  ZPBuffer buffers[2] = {{message.data(), static_cast<uint32_t>(message.size())}, {out.icv.data(), icv_length}};
  uint32_t control = static_cast<uint32_t>(aad.size() + iv.size()) << 16 | (icv_length & ~3u) << 6;
  EXPECT_EQ(zp_vpn_app_encrypt(context, buffers, 2, iv.data(), &control, nullptr), ZP_OK);
  out.text.assign(message.begin() + static_cast<long>(aad.size() + iv.size()), message.end());
  return out;
}

int32_t open_sealed(ZPHandle context, const std::vector<uint8_t>& aad, const std::vector<uint8_t>& iv,
                    std::vector<uint8_t>& text, std::vector<uint8_t> icv) {
  std::vector<uint8_t> message = aad;
  message.insert(message.end(), iv.begin(), iv.end());
  message.insert(message.end(), text.begin(), text.end());
  ZPBuffer buffers[2] = {{message.data(), static_cast<uint32_t>(message.size())},
                         {icv.data(), static_cast<uint32_t>(icv.size())}};
  uint32_t control = static_cast<uint32_t>(aad.size() + iv.size()) << 16 | (static_cast<uint32_t>(icv.size()) & ~3u)
                                                                               << 6;
  const int32_t status = zp_vpn_app_decrypt(context, buffers, 2, iv.data(), &control, nullptr);
  text.assign(message.begin() + static_cast<long>(aad.size() + iv.size()), message.end());
  return status;
}

TEST(ZpKnownAnswers, ChaCha20Poly1305Rfc8439) {
  const std::vector<uint8_t> key = unhex(
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
      "07000000");
  const std::vector<uint8_t> iv = unhex("4041424344454647");
  const std::vector<uint8_t> aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<uint8_t> text = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  const ZPHandle context = open_cipher(0x6800F020, ZP_USE_AEAD, key, 32, 16, 4);
  Sealed sealed = seal(context, aad, iv, text, 16);
  EXPECT_EQ(hex(sealed.text).substr(0, 64), "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6");
  EXPECT_EQ(hex(sealed.icv), "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back = sealed.text;
  EXPECT_EQ(open_sealed(context, aad, iv, back, sealed.icv), ZP_OK);
  EXPECT_EQ(back, text);
  // A damaged ICV: the integrity failure code, and the ciphertext stays as it was.
  std::vector<uint8_t> damaged = sealed.icv;
  damaged[5] ^= 1;
  back = sealed.text;
  EXPECT_EQ(open_sealed(context, aad, iv, back, damaged), ZP_ERR_NOT_EQUAL);
  EXPECT_EQ(back, sealed.text);
  EXPECT_EQ(zp_vpn_app_close(context), ZP_OK);
}

// GCM test case 4 of the GCM specification; RFC 4106 takes the first 4 bytes of its IV as the salt.
TEST(ZpKnownAnswers, AesGcmInRfc4106Framing) {
  const std::vector<uint8_t> key = unhex(
      "feffe9928665731c6d6a8f9467308308"
      "cafebabe");
  const std::vector<uint8_t> iv = unhex("facedbaddecaf888");
  const std::vector<uint8_t> aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::vector<uint8_t> text = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const ZPHandle context = open_cipher(0x64002F10, ZP_USE_AEAD, key, 16, 16, 4);
  const Sealed sealed = seal(context, aad, iv, text, 16);
  EXPECT_EQ(hex(sealed.text),
            "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
            "0aac973d58e091");
  EXPECT_EQ(hex(sealed.icv), "5bc94fbc3221a5db94fae95ae7121a47");
  std::vector<uint8_t> back = sealed.text;
  EXPECT_EQ(open_sealed(context, aad, iv, back, sealed.icv), ZP_OK);
  EXPECT_EQ(back, text);
  EXPECT_EQ(zp_vpn_app_close(context), ZP_OK);
}

// RFC 4309 framing (nonce = 3-byte salt || 8-byte IV) against libcrypto's CCM for each ICV length.
TEST(ZpKnownAnswers, AesCcmInRfc4309Framing) {
  const std::vector<uint8_t> key = unhex(
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      "a0a1a2");
  const std::vector<uint8_t> iv = unhex("0011223344556677");
  const std::vector<uint8_t> aad = unhex("0102030405060708090a0b0c");
  const std::vector<uint8_t> text = bytes_of("CCM text of thirty-seven bytes long!!");
  for (uint32_t icv : {8u, 12u, 16u}) {
    const IkeAlgId id = (icv == 8 ? 0x25002F20u : icv == 12 ? 0x45002F20u : 0x65002F20u);
    const ZPHandle context = open_cipher(id, ZP_USE_AEAD, key, 32, icv, 3);
    const Sealed sealed = seal(context, aad, iv, text, icv);
    // libcrypto one-shot.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> nonce = {0xa0, 0xa1, 0xa2};
    nonce.insert(nonce.end(), iv.begin(), iv.end());
    std::vector<uint8_t> expected(text.size());
    std::vector<uint8_t> tag(icv);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ccm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 11, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(icv), nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(text.size())), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, text.data(), static_cast<int>(text.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data(), &n), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(icv), tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(hex(sealed.text), hex(expected));
    EXPECT_EQ(hex(sealed.icv), hex(tag));
    std::vector<uint8_t> back = sealed.text;
    EXPECT_EQ(open_sealed(context, aad, iv, back, sealed.icv), ZP_OK);
    EXPECT_EQ(back, text);
    std::vector<uint8_t> damaged = sealed.icv;
    damaged[0] ^= 0x80;
    back = sealed.text;
    EXPECT_EQ(open_sealed(context, aad, iv, back, damaged), ZP_ERR_NOT_EQUAL);
    EXPECT_EQ(zp_vpn_app_close(context), ZP_OK);
  }
}

// RFC 9058 section A.1 (Kuznyechik).
TEST(ZpKnownAnswers, MgmRfc9058) {
  const std::vector<uint8_t> key = unhex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
  const std::vector<uint8_t> nonce = unhex("1122334455667700ffeeddccbbaa9988");
  const std::vector<uint8_t> aad = unhex(
      "0202020202020202010101010101010104040404040404040303030303030303ea05050505050505"
      "05");
  std::vector<uint8_t> text = unhex(
      "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a002233445566778899"
      "aabbcceeff0a0011aabbcc");
  const std::vector<uint8_t> plain = text;
  uint8_t tag[16];
  ASSERT_TRUE(
      zp::gost_mgm(true, true, key.data(), nonce.data(), aad.data(), aad.size(), text.data(), text.size(), tag, 16));
  EXPECT_EQ(hex(text),
            "a9757b8147956e9055b8a33de89f42fc8075d2212bf9fd5bd3f7069aadc16b39497ab15915a6ba85936b5d0ea9f6851cc60c14d4d3"
            "f883d0ab94420695c76deb2c7552");
  EXPECT_EQ(hex(tag, 16), "cf5d656f40c34f5c46e8bb0e29fcdb4c");
  ASSERT_TRUE(
      zp::gost_mgm(false, true, key.data(), nonce.data(), aad.data(), aad.size(), text.data(), text.size(), tag, 16));
  EXPECT_EQ(text, plain);
}

}  // namespace

namespace {

// KDF_GOSTR3411_2012_256 of RFC 7836 section 4.5 (label 26bdb878, seed af21434145656378), and the three
// levels of the ESP key tree built from it.
TEST(ZpKnownAnswers, KdfAndKeyTree) {
  const std::vector<uint8_t> key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::vector<uint8_t> label = unhex("26bdb878");
  const std::vector<uint8_t> seed = unhex("af21434145656378");
  uint8_t out[32];
  zp::kdf_gost_256(key.data(), label.data(), label.size(), seed.data(), seed.size(), out);
  EXPECT_EQ(hex(out, 32), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");

  const uint8_t iv[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x07};
  uint8_t k1[32], k2[32], k3[32], leaf[32];
  const uint8_t i1[2] = {0, iv[0]};
  zp::kdf_gost_256(key.data(), reinterpret_cast<const uint8_t*>("level1"), 6, i1, 2, k1);
  zp::kdf_gost_256(k1, reinterpret_cast<const uint8_t*>("level2"), 6, iv + 1, 2, k2);
  zp::kdf_gost_256(k2, reinterpret_cast<const uint8_t*>("level3"), 6, iv + 3, 2, k3);
  zp::gost_tree_leaf(key.data(), iv, leaf);
  EXPECT_EQ(hex(leaf, 32), hex(k3, 32));
  // The message number does not change the leaf; any of i1, i2, i3 does.
  uint8_t other_iv[8];
  std::memcpy(other_iv, iv, 8);
  other_iv[7] = 9;
  zp::gost_tree_leaf(key.data(), other_iv, out);
  EXPECT_EQ(hex(out, 32), hex(leaf, 32));
  other_iv[4] ^= 1;
  zp::gost_tree_leaf(key.data(), other_iv, out);
  EXPECT_NE(hex(out, 32), hex(leaf, 32));
}

// Stale, forged and wrong-kind handles are refused; nothing crashes on bad arguments.
TEST(ZpKnownAnswers, HandleMisuse) {
  ZPAlgRecord alg = descriptor(0x07005000, ZP_USE_MAC);
  ZPHandle key = 0;
  ASSERT_EQ(zp_vpn_app_open_str(0, &alg, "k", 1, 0, &key), ZP_OK);
  ZPHandle keymat = 0;
  EXPECT_EQ(zp_vpn_app_open_keymat(key + 1000000, &keymat), ZP_ERR_INVALID_HANDLE);
  EXPECT_EQ(zp_vpn_app_generate_dh(key), ZP_ERR_INVALID_HANDLE);
  EXPECT_EQ(zp_vpn_app_close_provider(key), ZP_ERR_INVALID_HANDLE);
  EXPECT_EQ(zp_vpn_app_keymat_len(key), 0u);
  EXPECT_EQ(ZP_Transform(key, nullptr, 5, nullptr, nullptr, 0), ZP_ERR_BAD_PARAMETERS);
  uint8_t small[4];
  uint32_t length = sizeof(small);
  EXPECT_EQ(ZP_Transform(key, "x", 1, small, &length, 0), ZP_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(zp_vpn_app_open_str(0, nullptr, "k", 1, 0, &key), ZP_ERR_BAD_PARAMETERS);
  ZPAlgRecord bad_usage = alg;
  bad_usage.Type = 77;
  ZPHandle other = 0;
  EXPECT_EQ(zp_vpn_app_open_str(0, &bad_usage, "k", 1, 0, &other), ZP_ERR_BAD_PARAMETERS);
  EXPECT_EQ(zp_vpn_app_open_str(12345, &alg, "k", 1, 0, &other), ZP_ERR_INVALID_HANDLE);
  uint32_t control = 0;
  EXPECT_EQ(zp_vpn_app_encrypt(key, nullptr, 1, nullptr, &control, nullptr), ZP_ERR_NOT_SUPPORTED);
  EXPECT_EQ(zp_vpn_app_close(key), ZP_OK);
  EXPECT_EQ(zp_vpn_app_close(key), ZP_ERR_INVALID_HANDLE);
  EXPECT_EQ(ZP_Transform(key, "x", 1, nullptr, nullptr, 0), ZP_ERR_INVALID_HANDLE);
  EXPECT_STREQ(zp_status_text(55), "Key not found");
  EXPECT_STREQ(zp_status_text(15), "Value not equal");
  EXPECT_EQ(zp_status_text(0), nullptr);
  EXPECT_EQ(zp_status_text(56), nullptr);
}

}  // namespace

namespace {

// The CCM built over ECB (Camellia's) against libcrypto's own AES-CCM on the same key, nonce and data.
TEST(ZpKnownAnswers, CcmOverEcbMatchesLibcrypto) {
  std::mt19937 rng(3610);
  const size_t rounds = vt_test::cases(300, 20);
  for (size_t round = 0; round < rounds; ++round) {
    const size_t icv = round % 3 == 0 ? 8 : round % 3 == 1 ? 12 : 16;
    std::vector<uint8_t> key(16), salt(3), iv(8), aad(rng() % 40), text(rng() % 100);
    for (auto* v : {&key, &salt, &iv, &aad, &text}) {
      for (auto& b : *v) b = static_cast<uint8_t>(rng());
    }
    auto ccm = zp::make_ccm_over_ecb_for_tests("AES-128-ECB", key.data(), salt.data(), icv);
    ASSERT_TRUE(ccm);
    std::vector<uint8_t> ours = text, tag(icv);
    ASSERT_EQ(ccm->encrypt(aad.data(), aad.size(), ours.data(), ours.size(), iv.data(), tag.data(), icv), ZP_OK);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> nonce = salt;
    nonce.insert(nonce.end(), iv.begin(), iv.end());
    std::vector<uint8_t> expected(text.size() + 1), expected_tag(icv);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 11, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(icv), nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(text.size())), 1);
    if (!aad.empty()) {
      ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    }
    // Non-null input even for an empty text: null input would read as a length call.
    const uint8_t none = 0;
    ASSERT_EQ(
        EVP_EncryptUpdate(ctx, expected.data(), &n, text.empty() ? &none : text.data(), static_cast<int>(text.size())),
        1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data(), &n), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(icv), expected_tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(text.size());
    EXPECT_EQ(hex(ours), hex(expected)) << round;
    EXPECT_EQ(hex(tag), hex(expected_tag)) << round;
    ASSERT_EQ(ccm->decrypt(aad.data(), aad.size(), ours.data(), ours.size(), iv.data(), tag.data(), icv), ZP_OK);
    EXPECT_EQ(ours, text);
    tag[0] ^= 1;
    std::vector<uint8_t> sealed = expected;
    EXPECT_EQ(ccm->decrypt(aad.data(), aad.size(), sealed.data(), sealed.size(), iv.data(), tag.data(), icv),
              ZP_ERR_NOT_EQUAL);
    EXPECT_EQ(sealed, expected);
  }
}

}  // namespace

namespace {

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// GOST 28147-89 CBC and counter mode (VuzaroPro-A parameters) against the OpenSSL GOST engine's gost89-cbc
// and gost89-cnt, on messages below the engine's 1024-byte key-meshing interval.
TEST(ZpKnownAnswers, Gost89ModesMatchGostEngine) {
  if (command_output("printf x | openssl enc -engine gost -gost89-cnt -K " + std::string(64, '0') + " -iv " +
                     std::string(16, '0') + " 2>/dev/null | wc -c")
          .find('1') == std::string::npos)
    GTEST_SKIP() << "no GOST engine for the OpenSSL command line";
  std::mt19937 rng(28147);
  char path[] = "/tmp/zp-gost89-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The engine's CBC defaults to the tc26 param-Z S-box; name the VuzaroPro-A set (by its OID) for both modes.
  const std::string config = std::string(path) + ".cnf";
  {
    FILE* c = fopen(config.c_str(), "w");
    ASSERT_NE(c, nullptr);
    fputs(
        "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\n"
        "gost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"
        "CRYPT_PARAMS = 1.2.643.2.2.31.1\n",
        c);
    fclose(c);
  }
  const size_t rounds = vt_test::cases(40, 4);
  for (size_t round = 0; round < rounds; ++round) {
    const bool cbc = round % 2 == 0;
    std::vector<uint8_t> key(32), iv(8), text(cbc ? 8 * (1 + rng() % 32) : 1 + rng() % 1000);
    for (auto* v : {&key, &iv, &text}) {
      for (auto& b : *v) b = static_cast<uint8_t>(rng());
    }
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
    const std::string expected = command_output(
        "OPENSSL_CONF=" + config + " openssl enc " + (cbc ? "-gost89-cbc -nopad" : "-gost89-cnt") + " -K " + hex(key) +
        " -iv " + hex(iv) + " -in " + path + " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    const ZPHandle context = open_cipher(cbc ? 0x02004020 : 0x03004020, ZP_USE_CIPHER, key, 32, 0, 0);
    std::vector<uint8_t> message = iv;
    message.insert(message.end(), text.begin(), text.end());
    ZPBuffer buffers[1] = {{message.data(), static_cast<uint32_t>(message.size())}};
    uint32_t control = 8u << 16;
    ASSERT_EQ(zp_vpn_app_encrypt(context, buffers, 1, iv.data(), &control, nullptr), ZP_OK);
    EXPECT_EQ(hex(std::vector<uint8_t>(message.begin() + 8, message.end())), expected)
        << (cbc ? "CBC " : "CTR ") << text.size();
    control = 8u << 16;
    ASSERT_EQ(zp_vpn_app_decrypt(context, buffers, 1, iv.data(), &control, nullptr), ZP_OK);
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 8, message.end()), text);
    EXPECT_EQ(zp_vpn_app_close(context), ZP_OK);
  }
  unlink(path);
  unlink(config.c_str());
}

}  // namespace

namespace {

// The MACs of GOST R 34.13-2015 (its examples A.1.6 and A.2.6, OMAC over four blocks), through keyed
// contexts: KUZNECHIK-IMIT gives 16 bytes, MAGMA-IMIT 8.
TEST(ZpKnownAnswers, GostOmacExamples) {
  const struct {
    IkeAlgId id;
    const char *key, *data, *prefix;
  } rows[] = {
      {0x09034600, "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
       "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
       "2233445566778899aabbcceeff0a0011",
       "336f4d296059fbe3"},
      {0x09034500, "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41", "154e7210"},
  };
  for (const auto& row : rows) {
    const std::string mac = hmac(row.id, unhex(row.key), unhex(row.data));
    EXPECT_EQ(mac.substr(0, std::strlen(row.prefix)), row.prefix) << std::hex << row.id << " " << mac;
  }
}

}  // namespace

namespace {

// GOST28147.89-IMIT against the OpenSSL GOST engine's gost-mac (messages of two blocks or more: the
// engine adds a block to shorter ones).
TEST(ZpKnownAnswers, Gost89ImitMatchesGostEngine) {
  if (command_output("openssl dgst -engine gost -mac gost-mac -macopt hexkey:" + std::string(64, '0') +
                     " /dev/null 2>/dev/null")
          .find("gost-mac") == std::string::npos)
    GTEST_SKIP() << "no GOST engine for the OpenSSL command line";
  std::mt19937 rng(1989);
  char path[] = "/tmp/zp-imit-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (size_t round = 0; round < vt_test::cases(20, 3); ++round) {
    std::vector<uint8_t> key(32), data(16 + rng() % 200);
    for (auto* v : {&key, &data}) {
      for (auto& b : *v) b = static_cast<uint8_t>(rng());
    }
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
    std::string line = command_output("openssl dgst -engine gost -mac gost-mac -macopt hexkey:" + hex(key) + " " +
                                      path + " 2>/dev/null");
    const size_t eq = line.rfind("= ");
    ASSERT_NE(eq, std::string::npos);
    line = line.substr(eq + 2, 8);
    EXPECT_EQ(hmac(0x09004000, key, data), line) << data.size();
  }
  unlink(path);
}

}  // namespace

namespace {

// The ESP transforms over the key tree (RFC 9227): the message key of an independent implementation of the
// tree (keytree.py, over the OpenSSL GOST engine's Streebog), used with MGM directly, gives the ciphertext
// and ICV that the transform gives from the root key. The published examples of RFC 9227 Appendix A are not
// at hand offline; this checks the same derivation against an oracle that shares no code with the core.
TEST(ZpKnownAnswers, EspKeyTreeMatchesIndependentImplementation) {
  if (command_output("printf x | openssl dgst -engine gost -md_gost12_256 -binary 2>/dev/null | wc -c") != "32\n")
    GTEST_SKIP() << "no GOST engine for the OpenSSL command line";
  const struct {
    IkeAlgId id;
    bool is128;
    uint32_t salt, icv;
  } transforms[] = {{0x46034420, true, 12, 12}, {0x26034120, false, 4, 8}};
  struct Case {
    std::vector<uint8_t> root, salt, iv, aad, text;
    size_t transform;
  };
  std::mt19937 rng(9227);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  std::vector<Case> cases;
  std::string input;
  for (size_t i = 0; i < vt_test::cases(40, 4); ++i) {
    const size_t t = i % std::size(transforms);
    Case c{random_bytes(32), random_bytes(transforms[t].salt), random_bytes(8),
           random_bytes(8),  random_bytes(1 + rng() % 100),    t};
    if (i < 2) c.iv = unhex("0102030405000007");  // the IV of the tree test above
    input += hex(c.root) + " " + hex(c.iv) + "\n";
    cases.push_back(std::move(c));
  }
  char path[] = "/tmp/zp-keytree-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string output =
      command_output("python3 " + std::string(VT_SOURCE_DIR) + "/vuzaro/zp/tests/keytree.py < " + path);
  unlink(path);
  ASSERT_EQ(output.size(), cases.size() * 65) << output;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& t = transforms[c.transform];
    SCOPED_TRACE(testing::Message() << "case " << i << " id " << std::hex << t.id);
    const std::vector<uint8_t> leaf = unhex(output.substr(i * 65, 64));
    std::vector<uint8_t> material = c.root;
    material.insert(material.end(), c.salt.begin(), c.salt.end());
    const ZPHandle context = open_cipher(t.id, ZP_USE_AEAD, material, 32, t.icv, t.salt);
    const Sealed sealed = seal(context, c.aad, c.iv, c.text, t.icv);
    // MGM nonce: a zero byte, the message number, the salt.
    std::vector<uint8_t> nonce = {0, c.iv[5], c.iv[6], c.iv[7]};
    nonce.insert(nonce.end(), c.salt.begin(), c.salt.end());
    std::vector<uint8_t> expected = c.text;
    std::vector<uint8_t> tag(t.icv);
    ASSERT_TRUE(zp::gost_mgm(true, t.is128, leaf.data(), nonce.data(), c.aad.data(), c.aad.size(), expected.data(),
                             expected.size(), tag.data(), t.icv));
    EXPECT_EQ(hex(sealed.text), hex(expected));
    EXPECT_EQ(hex(sealed.icv), hex(tag));
    EXPECT_EQ(zp_vpn_app_close(context), ZP_OK);
  }
}

}  // namespace
