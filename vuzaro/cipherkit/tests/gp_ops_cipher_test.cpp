// Cipher operations through the exported interface: RFC 8645 through GPEncrypt in CTR-ACPKM mode, RFC
// 9058 through GPCombinedEncrypt and the streamed calls, the counter-mode pair, CBC, IV renewal and the
// argument rules.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "gp_ops_util.h"

using namespace cktest;
using gpops::Bytes;

namespace {

const char* kAcpkmKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char* kAcpkmPlain =
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
    "2233445566778899aabbcceeff0a001133445566778899aabbcceeff0a0011224455667788"
    "99aabbcceeff0a0011223355667788"
    "99aabbcceeff0a0011223344";

struct MgmVector {
  uint32_t cipher_class;
  const char *key, *nonce, *aad, *plain, *cipher, *tag;
};

const MgmVector kRfc9058[] = {
    {GP_CIPHER_KUZNYECHIK, "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
     "1122334455667700ffeeddccbbaa9988",
     "0202020202020202010101010101010104040404040404040303030303030303ea0505050505050505",
     "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
     "2233445566778899aabbcceeff0a0011aabbcc",
     "a9757b8147956e9055b8a33de89f42fc8075d2212bf9fd5bd3f7069aadc16b39497ab15915a6ba85936b5d0ea9f6851c"
     "c60c14d4d3f883d0ab94420695c76deb2c7552",
     "cf5d656f40c34f5c46e8bb0e29fcdb4c"},
    {GP_CIPHER_MAGMA, "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "12def06b3c130a59",
     "0101010101010101020202020202020203030303030303030404040404040404"
     "0505050505050505ea",
     "ffeeddccbbaa998811223344556677008899aabbcceeff0a001122334455667799aabbcceeff0a00112233445566778"
     "8aabbcceeff0a00112233445566778899aabbcc",
     "c795066c5f9ea03b85113342459185ae1f2e00d6bf2b785d940470b8bb9c8e7d9a5dd3731f7ddc70ec27cb0ace6fa576"
     "70f65c646abb75d547aa37c3bcb5c34e03bb9c",
     "a7928069aa10fd10"},
};

class CipherkitGpOpsCipher : public gpops::Ops {
protected:
  std::string encrypt(GPKeyHandle* k, Bytes data, uint32_t final_part = 0) {
    uint32_t n = static_cast<uint32_t>(data.size());
    EXPECT_EQ(GPEncrypt(k, final_part, data.data(), &n), GP_OK);
    return to_hex(data);
  }
};

TEST_F(CipherkitGpOpsCipher, Rfc8645ThroughCtrAcpkmMode) {
  GPKeyHandle* kuz = key_from(GP_CIPHER_KUZNYECHIK, kAcpkmKey, GP_KEYMODE_CTR_ACPKM);
  set_iv(kuz, "1234567890abcef0");
  EXPECT_EQ(encrypt(kuz, hex(kAcpkmPlain)),
            "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee44bceeb8f646f4c55001706275e85e800"
            "587c4df568d094393e4834afd0805046cf30f57686aeece11cfc6c316b8a896edffd07ec813636460c4f3b743423163e"
            "6409a9c282fac8d469d221e7fbd6de5d");

  GPKeyHandle* magma = key_from(GP_CIPHER_MAGMA, kAcpkmKey, GP_KEYMODE_CTR_ACPKM);
  set_iv(magma, "12345678");
  const Bytes plain = hex(kAcpkmPlain);
  EXPECT_EQ(encrypt(magma, Bytes(plain.begin(), plain.begin() + 56)),
            "2ab81deeeb1e4cab68e104c4bd6b94eac72c67af6c2e5b6b0eafb61770f1b32ea1ae71149eed1382abd467180672ec6f"
            "84a2f15b3fca72c1");

  // Decryption from the same IV gives the plaintext back; the key object keeps its own key.
  set_iv(kuz, "1234567890abcef0");
  Bytes data = hex("f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee44bceeb8f646f4c55001706275e85e800");
  uint32_t n = static_cast<uint32_t>(data.size());
  ASSERT_EQ(GPDecrypt(kuz, data.data(), &n), GP_OK);
  EXPECT_EQ(to_hex(data), std::string(kAcpkmPlain).substr(0, 96));

  // Sent as two calls of 32 bytes, both halves use the key itself.
  GPKeyHandle* split = key_from(GP_CIPHER_KUZNYECHIK, kAcpkmKey, GP_KEYMODE_CTR_ACPKM);
  set_iv(split, "1234567890abcef0");
  const std::string first = encrypt(split, Bytes(32, 0)), second = encrypt(split, Bytes(32, 0));
  set_iv(split, "1234567890abcef0");
  const std::string whole = encrypt(split, Bytes(64, 0));
  EXPECT_EQ(whole.substr(0, 64), first);
  EXPECT_NE(whole.substr(64), second);
}

TEST_F(CipherkitGpOpsCipher, Rfc9058OneShotStreamedAndTamperedTag) {
  for (const MgmVector& v : kRfc9058) {
    SCOPED_TRACE(v.cipher_class);
    GPKeyHandle* k = key_from(v.cipher_class, v.key, GP_KEYMODE_MGM);
    const Bytes nonce = hex(v.nonce), aad = hex(v.aad);
    const uint32_t tag_length = static_cast<uint32_t>(hex(v.tag).size());
    Bytes data = hex(v.plain), tag(tag_length);
    ASSERT_EQ(GPCombinedEncrypt(k, nonce.data(), static_cast<uint32_t>(nonce.size()), aad.data(),
                                static_cast<uint32_t>(aad.size()), data.data(), static_cast<uint32_t>(data.size()),
                                tag.data(), tag_length),
              GP_OK);
    EXPECT_EQ(to_hex(data), v.cipher);
    EXPECT_EQ(to_hex(tag), v.tag);

    // One changed tag bit: no plaintext, the ciphertext stays.
    Bytes bad = tag;
    bad[tag_length - 1] ^= 1;
    EXPECT_EQ(GPCombinedDecrypt(k, nonce.data(), static_cast<uint32_t>(nonce.size()), aad.data(),
                                static_cast<uint32_t>(aad.size()), data.data(), static_cast<uint32_t>(data.size()),
                                bad.data(), tag_length),
              GP_ERR_NOT_EQUAL);
    EXPECT_EQ(to_hex(data), v.cipher);
    ASSERT_EQ(GPCombinedDecrypt(k, nonce.data(), static_cast<uint32_t>(nonce.size()), aad.data(),
                                static_cast<uint32_t>(aad.size()), data.data(), static_cast<uint32_t>(data.size()),
                                tag.data(), tag_length),
              GP_OK);
    EXPECT_EQ(to_hex(data), v.plain);

    // Streamed in whole blocks plus a last piece, the same bytes and tag; a one-shot call in between
    // leaves the streamed operation alone.
    const uint32_t block = v.cipher_class == GP_CIPHER_KUZNYECHIK ? 16 : 8;
    ASSERT_EQ(GPCombinedInit(k, nonce.data(), static_cast<uint32_t>(nonce.size())), GP_OK);
    ASSERT_EQ(GPCombinedAuthUpdate(k, aad.data(), 2 * block), GP_OK);
    Bytes other = hex(v.plain), other_tag(tag_length);
    ASSERT_EQ(GPCombinedEncrypt(k, nonce.data(), 1, nullptr, 0, other.data(), static_cast<uint32_t>(other.size()),
                                other_tag.data(), tag_length),
              GP_OK);
    ASSERT_EQ(GPCombinedAuthUpdate(k, aad.data() + 2 * block, static_cast<uint32_t>(aad.size()) - 2 * block), GP_OK);
    ASSERT_EQ(GPCombinedAuthAadDone(k), GP_OK);
    Bytes streamed = hex(v.plain);
    ASSERT_EQ(GPCombinedEncryptUpdate(k, streamed.data(), 3 * block), GP_OK);
    ASSERT_EQ(
        GPCombinedEncryptUpdate(k, streamed.data() + 3 * block, static_cast<uint32_t>(streamed.size()) - 3 * block),
        GP_OK);
    Bytes streamed_tag(tag_length);
    ASSERT_EQ(GPCombinedFinal(k, streamed_tag.data(), tag_length), GP_OK);
    EXPECT_EQ(to_hex(streamed), v.cipher);
    EXPECT_EQ(to_hex(streamed_tag), v.tag);

    // And back, streamed.
    ASSERT_EQ(GPCombinedInit(k, nonce.data(), static_cast<uint32_t>(nonce.size())), GP_OK);
    ASSERT_EQ(GPCombinedAuthUpdate(k, aad.data(), static_cast<uint32_t>(aad.size())), GP_OK);
    ASSERT_EQ(GPCombinedAuthAadDone(k), GP_OK);
    ASSERT_EQ(GPCombinedDecryptUpdate(k, streamed.data(), static_cast<uint32_t>(streamed.size())), GP_OK);
    ASSERT_EQ(GPCombinedFinal(k, streamed_tag.data(), tag_length), GP_OK);
    EXPECT_EQ(to_hex(streamed), v.plain);
    EXPECT_EQ(to_hex(streamed_tag), v.tag);
  }
}

TEST_F(CipherkitGpOpsCipher, MgmArgumentRules) {
  GPKeyHandle* kuz = key_from(GP_CIPHER_KUZNYECHIK, kAcpkmKey, GP_KEYMODE_MGM);
  GPKeyHandle* magma = key_from(GP_CIPHER_MAGMA, kAcpkmKey, GP_KEYMODE_MGM);
  GPKeyHandle* ctr = key_from(GP_CIPHER_KUZNYECHIK, kAcpkmKey, GP_KEYMODE_CTR);
  GPKeyHandle* gost = key_from(GP_CIPHER_GOST28147, kAcpkmKey, GP_KEYMODE_CTR);
  Bytes nonce(17, 1), data(32, 0), tag(16);
  struct Case {
    const char* what;
    GPStatus got, want;
  };
  const Case cases[] = {
      {"17-byte nonce on Kuznyechik",
       GPCombinedEncrypt(kuz, nonce.data(), 17, nullptr, 0, data.data(), 32, tag.data(), 16), GP_ERR_INVALID_ARG},
      {"9-byte tag on Magma", GPCombinedEncrypt(magma, nonce.data(), 8, nullptr, 0, data.data(), 32, tag.data(), 9),
       GP_ERR_INVALID_ARG},
      {"no associated data and no data",
       GPCombinedEncrypt(kuz, nonce.data(), 16, nullptr, 0, nullptr, 0, tag.data(), 16), GP_ERR_INVALID_ARG},
      {"a length without bytes", GPCombinedEncrypt(kuz, nonce.data(), 16, nullptr, 5, data.data(), 32, tag.data(), 16),
       GP_ERR_INVALID_ARG},
      {"null nonce", GPCombinedInit(kuz, nullptr, 16), GP_ERR_INVALID_ARG},
      {"empty associated-data piece", GPCombinedAuthUpdate(kuz, data.data(), 0), GP_ERR_INVALID_ARG},
      {"null key", GPCombinedInit(nullptr, nonce.data(), 16), GP_ERR_INVALID_ARG},
      {"key in counter mode", GPCombinedInit(ctr, nonce.data(), 16), GP_ERR_INVALID_HANDLE},
      {"GOST 28147-89 key", GPCombinedInit(gost, nonce.data(), 8), GP_ERR_INVALID_HANDLE},
      {"counter-mode pair on an MGM key", GPEncryptCtr(kuz, nonce.data(), data.data(), 32, 0), GP_ERR_INVALID_HANDLE},
      {"GPEncrypt on an MGM key",
       [&] {
         uint32_t n = 32;
         return GPEncrypt(kuz, 0, data.data(), &n);
       }(),
       GP_ERR_INVALID_HANDLE},
      {"data update before init", GPCombinedEncryptUpdate(magma, data.data(), 8), GP_ERR_FAILED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(CipherkitGpOpsCipher, CounterModeCbcAndIvRenewal) {
  const Bytes value = random_bytes(32);
  // Two calls in mode 1 without final equal one call over the concatenation (whole first blocks).
  for (uint32_t cls : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    GPKeyHandle* a = key_from(cls, value, GP_KEYMODE_CTR);
    set_iv(a, "0102030405060708");
    const Bytes msg = random_bytes(80);
    const std::string whole = encrypt(a, msg);
    set_iv(a, "0102030405060708");
    const std::string first = encrypt(a, Bytes(msg.begin(), msg.begin() + 32));
    const std::string second = encrypt(a, Bytes(msg.begin() + 32, msg.end()));
    EXPECT_EQ(first + second, whole) << cls;
  }

  // CBC: 12 bytes are refused; two calls on the same 8 bytes give the same ciphertext.
  GPKeyHandle* cbc = key_from(GP_CIPHER_GOST28147, value, GP_KEYMODE_CBC);
  Bytes twelve(12);
  uint32_t n = 12;
  EXPECT_EQ(GPEncrypt(cbc, 0, twelve.data(), &n), GP_ERR_INVALID_ARG);
  const std::string once = encrypt(cbc, Bytes(8, 7));
  EXPECT_EQ(encrypt(cbc, Bytes(8, 7)), once);

  // A key without IV starts a random one on encryption; decryption without IV uses the zero block.
  GPKeyHandle* fresh = key_from(GP_CIPHER_KUZNYECHIK, value, GP_KEYMODE_CTR);
  GPKeyHandle* zero_iv = key_from(GP_CIPHER_KUZNYECHIK, value, GP_KEYMODE_CTR);
  set_iv(zero_iv, "0000000000000000");
  Bytes z(32, 0);
  n = 32;
  ASSERT_EQ(GPDecrypt(fresh, z.data(), &n), GP_OK);
  EXPECT_EQ(to_hex(z), encrypt(zero_iv, Bytes(32, 0)));

  // That IV is public: it comes from the key's own IV generator, seeded from state A, and leaves state B
  // (secret values only) untouched; duplicates of the key then go on with the same IVs.
  {
    GPKeyHandle* k = nullptr;
    ASSERT_EQ(GPGenKey(prov, GP_CIPHER_KUZNYECHIK, &k), GP_OK);
    own(k);
    uint32_t mode = GP_KEYMODE_CTR;
    ASSERT_EQ(GPSetKeyParam(k, KP_Mode, &mode), GP_OK);
    uint8_t before[2 * GP_RANDOM_STATE_SIZE], after[2 * GP_RANDOM_STATE_SIZE];
    uint32_t size = sizeof before;
    ASSERT_EQ(GPGetProvParam(prov, PP_Random, before, &size), GP_OK);
    encrypt(k, Bytes(32, 0));
    size = sizeof after;
    ASSERT_EQ(GPGetProvParam(prov, PP_Random, after, &size), GP_OK);
    EXPECT_NE(std::memcmp(before, after, GP_RANDOM_STATE_SIZE), 0);
    EXPECT_EQ(std::memcmp(before + GP_RANDOM_STATE_SIZE, after + GP_RANDOM_STATE_SIZE, GP_RANDOM_STATE_SIZE), 0);
    GPKeyHandle *d1 = nullptr, *d2 = nullptr;
    ASSERT_EQ(GPDuplicateKey(k, &d1), GP_OK);
    own(d1);
    ASSERT_EQ(GPDuplicateKey(k, &d2), GP_OK);
    own(d2);
    encrypt(d1, Bytes(16, 0), 1);
    encrypt(d2, Bytes(16, 0), 1);
    uint8_t iv1[8], iv2[8];
    uint32_t l1 = 8, l2 = 8;
    ASSERT_EQ(GPGetKeyParam(d1, KP_IV, iv1, &l1), GP_OK);
    ASSERT_EQ(GPGetKeyParam(d2, KP_IV, iv2, &l2), GP_OK);
    EXPECT_EQ(to_hex(iv1, l1), to_hex(iv2, l2));
  }

  // With final set the next message gets a new IV, and two messages share no keystream block.
  for (uint32_t cls : {GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    GPKeyHandle* k = key_from(cls, value, GP_KEYMODE_CTR);
    uint8_t iv0[8], iv1[8], iv2[8];
    uint32_t l0 = 8, l1 = 8, l2 = 8;
    // A fresh key's IV: reading it starts it.
    ASSERT_EQ(GPGetKeyParam(k, KP_IV, iv0, &l0), GP_OK);
    const std::string m1 = encrypt(k, Bytes(256, 0), 1);
    ASSERT_EQ(GPGetKeyParam(k, KP_IV, iv1, &l1), GP_OK);
    const std::string m2 = encrypt(k, Bytes(256, 0), 1);
    ASSERT_EQ(GPGetKeyParam(k, KP_IV, iv2, &l2), GP_OK);
    EXPECT_NE(to_hex(iv1, l1), to_hex(iv2, l2));
    const size_t block = cls == GP_CIPHER_MAGMA ? 16 : 32;  // hex digits per block
    for (size_t i = 0; i < m1.size(); i += block)
      for (size_t j = 0; j < m2.size(); j += block) ASSERT_NE(m1.substr(i, block), m2.substr(j, block)) << cls;
    // A receiver given the IV the sender reports reads the message, for a fresh IV and a renewed one (the IV
    // read after a final call is the next message's).
    for (const auto& [iv, length, message] : {std::tuple{iv0, l0, m1}, std::tuple{iv1, l1, m2}}) {
      GPKeyHandle* receiver = key_from(cls, value, GP_KEYMODE_CTR);
      set_iv(receiver, to_hex(iv, length));
      Bytes data = cktest::hex(message);
      uint32_t size = static_cast<uint32_t>(data.size());
      ASSERT_EQ(GPDecrypt(receiver, data.data(), &size), GP_OK);
      EXPECT_EQ(to_hex(data), to_hex(Bytes(256, 0))) << cls;
    }
  }
}

TEST_F(CipherkitGpOpsCipher, CounterPairWithCallerIv) {
  const Bytes value = random_bytes(32), msg = random_bytes(32);
  for (uint32_t cls : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    SCOPED_TRACE(cls);
    GPKeyHandle* k = key_from(cls, value, GP_KEYMODE_CTR);
    const uint32_t iv_length = cls == GP_CIPHER_MAGMA ? 4 : 8;
    Bytes iv(iv_length, 0x5a);
    // The same as GPEncrypt from the same IV.
    set_iv(k, to_hex(iv));
    const std::string expect = encrypt(k, msg);
    Bytes one = msg;
    Bytes iv_one = iv;
    ASSERT_EQ(GPEncryptCtr(k, iv_one.data(), one.data(), 32, 0), GP_OK);
    EXPECT_EQ(to_hex(one), expect);
    EXPECT_EQ(iv_one, iv);  // not updated without the flag
    // Decryption is the same transformation; an unaligned buffer gives the same bytes.
    Bytes shifted(33);
    std::memcpy(shifted.data() + 1, one.data(), 32);
    Bytes iv_two = iv;
    ASSERT_EQ(GPDecryptCtr(k, iv_two.data(), shifted.data() + 1, 32, 0), GP_OK);
    EXPECT_EQ(Bytes(shifted.begin() + 1, shifted.end()), msg);
  }
  // GOST 28147-89: 16 bytes with the IV updated, then 16 more from the returned IV, equal 32 at once.
  GPKeyHandle* g = key_from(GP_CIPHER_GOST28147, value, GP_KEYMODE_CTR);
  Bytes iv(8, 0x11), whole = msg, parts = msg;
  Bytes iv_whole = iv;
  ASSERT_EQ(GPEncryptCtr(g, iv_whole.data(), whole.data(), 32, 0), GP_OK);
  ASSERT_EQ(GPEncryptCtr(g, iv.data(), parts.data(), 16, 1), GP_OK);
  EXPECT_NE(to_hex(iv), "1111111111111111");
  ASSERT_EQ(GPEncryptCtr(g, iv.data(), parts.data() + 16, 16, 1), GP_OK);
  EXPECT_EQ(to_hex(parts), to_hex(whole));

  GPKeyHandle* acpkm = key_from(GP_CIPHER_KUZNYECHIK, value, GP_KEYMODE_CTR_ACPKM);
  Bytes d(16);
  EXPECT_EQ(GPEncryptCtr(acpkm, iv.data(), d.data(), 16, 0), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPEncryptCtr(g, nullptr, d.data(), 16, 0), GP_ERR_INVALID_ARG);
  GPKeyHandle* secret = key_from(GP_CIPHER_SECRET64, random_bytes(64));
  uint32_t n = 16;
  EXPECT_EQ(GPEncrypt(secret, 0, d.data(), &n), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPEncrypt(g, 0, d.data(), nullptr), GP_ERR_INVALID_ARG);
}

}  // namespace
