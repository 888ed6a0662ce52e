// Key wrap, export and import through the interface: RFC 4357 wrap round trips and tampering, the
// 272-byte export blob across key-encryption-key classes, and the public-key forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "gp_ops_util.h"

using namespace cktest;
using gpops::Bytes;

namespace {

class CipherkitGpOpsWrap : public gpops::Ops {
protected:
  std::string ctr(GPKeyHandle* k, const std::string& iv_hex, const Bytes& msg) {
    set_iv(k, iv_hex);
    Bytes d = msg;
    uint32_t n = static_cast<uint32_t>(d.size());
    EXPECT_EQ(GPEncrypt(k, 0, d.data(), &n), GP_OK);
    return to_hex(d);
  }
  Bytes export_key(GPKeyHandle* key, GPKeyHandle* kek) {
    Bytes blob(272);
    uint32_t n = 272;
    EXPECT_EQ(GPExportKey(key, kek, blob.data(), &n), GP_OK);
    return blob;
  }
  GPStatus import_key(const Bytes& blob, GPKeyHandle* kek, GPKeyHandle** out) {
    const GPStatus s = GPImportKey(prov, blob.data(), static_cast<int32_t>(blob.size()), kek, out);
    if (s == GP_OK) own(*out);
    return s;
  }
};

TEST_F(CipherkitGpOpsWrap, Rfc4357WrapRoundTripAndTampering) {
  const Bytes cek = random_bytes(32), ukm = random_bytes(8);
  for (uint32_t sbox : {1u, 2u}) {
    GPKeyHandle* kek = key_from(GP_CIPHER_GOST28147, random_bytes(32));
    ASSERT_EQ(GPSetKeyParam(kek, KP_Sbox, &sbox), GP_OK);
    GPKeyHandle* key = key_from(GP_CIPHER_GOST28147, cek);
    uint32_t n = 0;
    ASSERT_EQ(GPWrapKey(kek, key, ukm.data(), 8, nullptr, &n), GP_OK);
    EXPECT_EQ(n, 44u);
    EXPECT_EQ(GPWrapKey(kek, key, ukm.data(), 7, nullptr, &n), GP_ERR_INVALID_ARG);
    Bytes wrapped(44);
    n = 43;
    EXPECT_EQ(GPWrapKey(kek, key, ukm.data(), 8, wrapped.data(), &n), GP_ERR_MORE_DATA);
    EXPECT_EQ(n, 44u);
    ASSERT_EQ(GPWrapKey(kek, key, ukm.data(), 8, wrapped.data(), &n), GP_OK);
    EXPECT_EQ(to_hex(wrapped.data(), 8), to_hex(ukm));

    GPKeyHandle* back = nullptr;
    ASSERT_EQ(GPUnwrapKey(kek, wrapped.data(), 44, &back), GP_OK);
    own(back);
    EXPECT_EQ(value_of(back), to_hex(cek));
    // The unwrapped key encrypts like the wrapped bytes used as a GOST 28147-89 key.
    const uint32_t mode = GP_KEYMODE_CTR;
    ASSERT_EQ(GPSetKeyParam(back, KP_Mode, &mode), GP_OK);
    GPKeyHandle* direct = key_from(GP_CIPHER_GOST28147, cek, GP_KEYMODE_CTR);
    const Bytes msg = random_bytes(64);
    EXPECT_EQ(ctr(back, "0011223344556677", msg), ctr(direct, "0011223344556677", msg));

    // Any changed byte of the 44 is refused.
    for (size_t i : {size_t(0), size_t(7), size_t(8), size_t(39), size_t(40), size_t(43)}) {
      Bytes bad = wrapped;
      bad[i] ^= 0x40;
      GPKeyHandle* none = nullptr;
      EXPECT_EQ(GPUnwrapKey(kek, bad.data(), 44, &none), GP_ERR_FAILED) << i;
      EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(GPUnwrapKey(kek, wrapped.data(), 43, &back), GP_ERR_INVALID_ARG);
  }
  // Only a GOST 28147-89 key-encryption key has the S-box table the wrap runs on.
  GPKeyHandle* magma = key_from(GP_CIPHER_MAGMA, random_bytes(32));
  GPKeyHandle* key = key_from(GP_CIPHER_GOST28147, cek);
  Bytes out(44);
  uint32_t n = 44;
  EXPECT_EQ(GPWrapKey(magma, key, ukm.data(), 8, out.data(), &n), GP_ERR_UNSUPPORTED);
  GPKeyHandle* x = nullptr;
  EXPECT_EQ(GPUnwrapKey(magma, out.data(), 44, &x), GP_ERR_UNSUPPORTED);
}

TEST_F(CipherkitGpOpsWrap, ExportBlobAcrossKeyClasses) {
  const Bytes msg = random_bytes(96);
  for (uint32_t kek_class : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    for (uint32_t key_class : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
      SCOPED_TRACE(std::to_string(kek_class) + " " + std::to_string(key_class));
      GPKeyHandle* kek = key_from(kek_class, random_bytes(32));
      GPKeyHandle* key = key_from(key_class, random_bytes(32), GP_KEYMODE_CTR);
      set_iv(key, "0102030405060708");
      if (key_class != GP_CIPHER_GOST28147) {
        const uint32_t section = 24;
        ASSERT_EQ(GPSetKeyParam(key, KP_SectionSize, &section),
                  key_class == GP_CIPHER_MAGMA ? GP_OK : GP_ERR_INVALID_ARG);
      }
      // Exported in the middle of a counter-mode stream, the imported key carries it on.
      Bytes first(msg.begin(), msg.begin() + 32), rest(msg.begin() + 32, msg.end());
      uint32_t n = 32;
      ASSERT_EQ(GPEncrypt(key, 0, first.data(), &n), GP_OK);
      const Bytes blob = export_key(key, kek);
      GPKeyHandle* copy = nullptr;
      ASSERT_EQ(import_key(blob, kek, &copy), GP_OK);
      Bytes a = rest, b = rest;
      n = static_cast<uint32_t>(rest.size());
      ASSERT_EQ(GPEncrypt(key, 0, a.data(), &n), GP_OK);
      ASSERT_EQ(GPEncrypt(copy, 0, b.data(), &n), GP_OK);
      EXPECT_EQ(a, b);
      for (uint32_t param : {uint32_t(KP_Alg), uint32_t(KP_Mode)}) {
        uint32_t v1 = 0, v2 = 0, l = 4;
        ASSERT_EQ(GPGetKeyParam(key, param, &v1, &l), GP_OK);
        ASSERT_EQ(GPGetKeyParam(copy, param, &v2, &l), GP_OK);
        EXPECT_EQ(v1, v2);
      }
      EXPECT_EQ(value_of(copy), value_of(key));
      // Another key-encryption key, or one changed byte: refused.
      GPKeyHandle* other = key_from(kek_class, random_bytes(32));
      GPKeyHandle* none = nullptr;
      EXPECT_EQ(import_key(blob, other, &none), GP_ERR_FAILED);
      Bytes bad = blob;
      bad[100] ^= 1;
      EXPECT_EQ(import_key(bad, kek, &none), GP_ERR_FAILED);
    }
  }
  // A 64-byte secret travels whole; it cannot serve as key-encryption key.
  GPKeyHandle* kek = key_from(GP_CIPHER_KUZNYECHIK, random_bytes(32));
  const Bytes secret_value = random_bytes(64);
  GPKeyHandle* secret = key_from(GP_CIPHER_SECRET64, secret_value);
  GPKeyHandle* copy = nullptr;
  ASSERT_EQ(import_key(export_key(secret, kek), kek, &copy), GP_OK);
  EXPECT_EQ(value_of(copy, 64), to_hex(secret_value));
  Bytes blob(272);
  uint32_t n = 272;
  EXPECT_EQ(GPExportKey(kek, secret, blob.data(), &n), GP_ERR_UNSUPPORTED);
  n = 271;
  EXPECT_EQ(GPExportKey(kek, kek, blob.data(), &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 272u);
  EXPECT_EQ(GPImportKey(prov, blob.data(), 271, kek, &copy), GP_ERR_INVALID_ARG);
}

TEST_F(CipherkitGpOpsWrap, PublicKeyForms) {
  GPKeyHandle* pair = nullptr;
  ASSERT_EQ(GPGenKeyPair(prov, GP_KEYPAIR_GOST2012_256, 0, &pair), GP_OK);
  own(pair);
  uint32_t n = 0;
  ASSERT_EQ(GPExportPublicKey(pair, 8, nullptr, &n), GP_OK);
  EXPECT_EQ(n, 103u);  // 18 + 11 + 10 + 64
  Bytes blob(n);
  ASSERT_EQ(GPExportPublicKey(pair, 8, blob.data(), &n), GP_OK);
  EXPECT_EQ(blob[0], 6);
  EXPECT_EQ(blob[1], 0x20);
  EXPECT_EQ(blob[17], 21);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.data()) + 8, 4), "MAG1");
  EXPECT_EQ(wire::load_le32(blob.data() + 4), 0x2E49u);
  EXPECT_EQ(wire::load_le32(blob.data() + 12), 512u);
  Bytes raw(64);
  n = 63;
  EXPECT_EQ(GPExportPublicKey(pair, 0, raw.data(), &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(GPExportPublicKey(pair, 0, raw.data(), &n), GP_OK);
  EXPECT_EQ(to_hex(raw), to_hex(blob.data() + 39, 64));
  // KP_public keeps X and Y big-endian: each half is the raw form reversed.
  Bytes kept(64);
  n = 64;
  ASSERT_EQ(GPGetKeyParam(pair, KP_public, kept.data(), &n), GP_OK);
  std::reverse(kept.begin(), kept.begin() + 32);
  std::reverse(kept.begin() + 32, kept.end());
  EXPECT_EQ(kept, raw);

  // The raw form imported with the same algorithm gives the same public key.
  GPKeyHandle* imported = nullptr;
  ASSERT_EQ(GPImportPublicKey(prov, GP_KEYPAIR_GOST2012_256, 5, 0, raw.data(), 64, &imported), GP_OK);
  own(imported);
  Bytes again(64);
  n = 64;
  ASSERT_EQ(GPExportPublicKey(imported, 0, again.data(), &n), GP_OK);
  EXPECT_EQ(again, raw);

  // 63 bytes, or a point off the curve: refused, no handle.
  GPKeyHandle* none = nullptr;
  EXPECT_EQ(GPImportPublicKey(prov, GP_KEYPAIR_GOST2012_256, 5, 0, raw.data(), 63, &none), GP_ERR_INVALID_ARG);
  Bytes off = raw;
  off[40] ^= 1;
  EXPECT_EQ(GPImportPublicKey(prov, GP_KEYPAIR_GOST2012_256, 5, 0, off.data(), 64, &none), GP_ERR_INVALID_ARG);
  EXPECT_EQ(none, nullptr);

  // A 512-bit pair: 128-byte raw form; an empty pair has nothing to export.
  GPKeyHandle* big = nullptr;
  ASSERT_EQ(GPGenKeyPair(prov, GP_KEYPAIR_GOST2012_512, 0, &big), GP_OK);
  own(big);
  n = 0;
  ASSERT_EQ(GPExportPublicKey(big, 0, nullptr, &n), GP_OK);
  EXPECT_EQ(n, 128u);
  GPKeyHandle* empty = nullptr;
  ASSERT_EQ(GPGenKeyPair(prov, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_PUBLIC_ONLY, &empty), GP_OK);
  own(empty);
  EXPECT_EQ(GPExportPublicKey(empty, 0, nullptr, &n), GP_ERR_INVALID_HANDLE);
  GPKeyHandle* secret = key_from(GP_CIPHER_KUZNYECHIK, random_bytes(32));
  EXPECT_EQ(GPExportPublicKey(secret, 0, nullptr, &n), GP_ERR_INVALID_HANDLE);
}

}  // namespace
