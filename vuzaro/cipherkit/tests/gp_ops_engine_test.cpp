// Interoperation with OpenSSL's GOST engine (a test-only libcrypto harness): its GOST R 34.10-2012 key
// transport, which is the VKO key agreement followed by the RFC 4357 key wrap, opened by GPDeriveDHSharedKey
// and GPUnwrapKey and the reverse (GPWrapKey output opened by the engine); and signatures both ways.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <algorithm>

#include "gp_ops_util.h"

#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#endif

using namespace cktest;
using gpops::Bytes;

namespace {

#ifdef CIPHERKIT_HAVE_OPENSSL

ENGINE* gost_engine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g != nullptr && !ENGINE_init(g)) {
      ENGINE_free(g);
      g = nullptr;
    }
    // Key types are found through the registered engines only.
    if (g != nullptr) ENGINE_set_default(g, ENGINE_METHOD_ALL);
    return g;
  }();
  return e;
}

Bytes reversed(Bytes v) {
  std::reverse(v.begin(), v.end());
  return v;
}

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A bounded DER walk: the content of the element with the expected tag at the cursor.
struct Der {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  Der child(uint8_t tag) {
    size_t len = 0;
    if (!ok || end - p < 2 || p[0] != tag) return fail();
    size_t header = 2;
    if (p[1] < 0x80) {
      len = p[1];
    } else if (p[1] == 0x81 && end - p >= 3) {
      len = p[2];
      header = 3;
    } else {
      return fail();
    }
    if (static_cast<size_t>(end - p) < header + len) return fail();
    Der d{p + header, p + header + len};
    p += header + len;
    return d;
  }
  Bytes bytes(uint8_t tag) {
    Der d = child(tag);
    return d.ok ? Bytes(d.p, d.end) : Bytes();
  }
  Der fail() {
    ok = false;
    return Der{end, end, false};
  }
};

// An engine key of a parameter set and the same key inside the provider.
struct EngineKey {
  EVP_PKEY* pkey = nullptr;
  Bytes d_le, public_le;
};

class CipherkitGpOpsEngine : public gpops::Ops {
protected:
  void SetUp() override {
    gpops::Ops::SetUp();
    if (gost_engine() == nullptr) GTEST_SKIP() << "the OpenSSL GOST engine is not installed";
  }

  EngineKey engine_key(const char* paramset) {
    EngineKey k;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, gost_engine());
    EXPECT_TRUE(c && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_CTX_ctrl_str(c, "paramset", paramset) > 0 &&
                EVP_PKEY_keygen(c, &k.pkey) == 1);
    EVP_PKEY_CTX_free(c);
    if (k.pkey == nullptr) return k;
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(k.pkey));
    k.d_le.resize(32);
    BN_bn2lebinpad(EC_KEY_get0_private_key(ec), k.d_le.data(), 32);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
    k.public_le.resize(64);
    BN_bn2lebinpad(x, k.public_le.data(), 32);
    BN_bn2lebinpad(y, k.public_le.data() + 32, 32);
    BN_free(x);
    BN_free(y);
    return k;
  }

  // The engine's pair as a provider pair (alternative set: XA, else TCA).
  GPKeyHandle* ours(const EngineKey& k, uint32_t alt) {
    GPKeyHandle* p = nullptr;
    EXPECT_EQ(GPGenKeyPair(prov, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_PUBLIC_ONLY | alt, &p), GP_OK);
    const GPBlob priv = {k.d_le.data(), 32}, pub = {k.public_le.data(), 64};
    EXPECT_EQ(GPSetKeyParam(p, KP_private, &priv), GP_OK);
    EXPECT_EQ(GPSetKeyParam(p, KP_public, &pub), GP_OK);
    return own(p);
  }

  // The key-encryption key of the transport: VKO with the UKM (the engine reads it little-endian) and
  // Streebog-256 of the shared point, used with the S-box set that the transport names (param-Z for
  // GOST R 34.10-2012 keys).
  GPKeyHandle* transport_kek(GPKeyHandle* own_pair, const Bytes& peer_le, const Bytes& ukm, uint32_t sbox = 2) {
    const Bytes ukm_be = reversed(ukm);
    GPKeyHandle* kek = nullptr;
    EXPECT_EQ(GPDeriveDHSharedKey(own_pair, GP_DH_HASH_XY, peer_le.data(), 64, ukm_be.data(), 8, &kek), GP_OK);
    EXPECT_EQ(GPSetKeyParam(kek, KP_Sbox, &sbox), GP_OK);
    return own(kek);
  }
};

struct ParamSet {
  const char* name;
  uint32_t alt;
};
const ParamSet kParamSets[] = {{"TCA", 0}, {"XA", GP_KEYPAIR_ALT_PARAMSET}};

TEST_F(CipherkitGpOpsEngine, KeyTransportFromTheEngineUnwrapsHere) {
  for (const ParamSet& ps : kParamSets) {
    SCOPED_TRACE(ps.name);
    EngineKey recipient = engine_key(ps.name);
    ASSERT_NE(recipient.pkey, nullptr);
    GPKeyHandle* mine = ours(recipient, ps.alt);
    for (int i = 0; i < 8; ++i) {
      const Bytes session = random_bytes(32);
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(recipient.pkey, gost_engine());
      Bytes der(512);
      size_t n = der.size();
      ASSERT_TRUE(c && EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, der.data(), &n, session.data(), 32) == 1);
      EVP_PKEY_CTX_free(c);
      // GostR3410-KeyTransport: {{encrypted key, MAC}, [0] {cipher parameter set, [0] ephemeral key, UKM}}.
      Der top{der.data(), der.data() + n};
      Der transport = top.child(0x30);
      Der encrypted = transport.child(0x30);
      const Bytes enc = encrypted.bytes(0x04), mac = encrypted.bytes(0x04);
      Der params = transport.child(0xA0);
      const Bytes cipher_set = params.bytes(0x06);
      Der spki = params.child(0xA0);
      spki.child(0x30);
      const Bytes bits = spki.bytes(0x03);
      const Bytes ukm = params.bytes(0x04);
      ASSERT_TRUE(transport.ok && params.ok && spki.ok && enc.size() == 32 && mac.size() == 4 && ukm.size() == 8 &&
                  bits.size() == 67);
      const Bytes ephemeral(bits.begin() + 3, bits.end());  // unused-bits byte, OCTET STRING header

      const uint32_t sbox = to_hex(cipher_set) == "2a8503070102050101" ? 2
                            : to_hex(cipher_set) == "2a850302021f01"   ? 1
                                                                       : 0;
      ASSERT_NE(sbox, 0u) << to_hex(cipher_set);
      GPKeyHandle* kek = transport_kek(mine, ephemeral, ukm, sbox);
      const Bytes wrapped = cat({ukm, enc, mac});
      GPKeyHandle* key = nullptr;
      ASSERT_EQ(GPUnwrapKey(kek, wrapped.data(), 44, &key), GP_OK) << i;
      own(key);
      EXPECT_EQ(value_of(key), to_hex(session)) << i;
    }
    EVP_PKEY_free(recipient.pkey);
  }
}

TEST_F(CipherkitGpOpsEngine, KeyWrappedHereOpensInTheEngine) {
  const Bytes param_z = hex("06092a8503070102050101");
  const Bytes gost2012_256 = hex("06082a85030701010101");
  for (const ParamSet& ps : kParamSets) {
    SCOPED_TRACE(ps.name);
    EngineKey recipient = engine_key(ps.name);
    ASSERT_NE(recipient.pkey, nullptr);
    const Bytes curve_oid = ps.alt ? hex("06072a850302022400") : hex("06092a8503070102010101");
    for (int i = 0; i < 8; ++i) {
      GPKeyHandle* ephemeral = nullptr;
      ASSERT_EQ(GPGenKeyPair(prov, GP_KEYPAIR_GOST2012_256, ps.alt, &ephemeral), GP_OK);
      own(ephemeral);
      Bytes ephemeral_le(64);
      uint32_t len = 64;
      ASSERT_EQ(GPExportPublicKey(ephemeral, 0, ephemeral_le.data(), &len), GP_OK);
      const Bytes ukm = random_bytes(8), session = random_bytes(32);
      GPKeyHandle* kek = transport_kek(ephemeral, recipient.public_le, ukm);
      GPKeyHandle* key = key_from(GP_CIPHER_GOST28147, session);
      Bytes wrapped(44);
      len = 44;
      ASSERT_EQ(GPWrapKey(kek, key, ukm.data(), 8, wrapped.data(), &len), GP_OK);

      const Bytes spki = tlv(0x30, cat({tlv(0x30, cat({gost2012_256, tlv(0x30, curve_oid)})),
                                        tlv(0x03, cat({Bytes{0x00}, tlv(0x04, ephemeral_le)}))}));
      const Bytes der =
          tlv(0x30, cat({tlv(0x30, cat({tlv(0x04, Bytes(wrapped.begin() + 8, wrapped.begin() + 40)),
                                        tlv(0x04, Bytes(wrapped.begin() + 40, wrapped.end()))})),
                         tlv(0xA0, cat({param_z, tlv(0xA0, Bytes(spki.begin() + 2, spki.end())), tlv(0x04, ukm)}))}));
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(recipient.pkey, gost_engine());
      Bytes out(64);
      size_t n = out.size();
      ASSERT_TRUE(c && EVP_PKEY_decrypt_init(c) == 1);
      EXPECT_EQ(EVP_PKEY_decrypt(c, out.data(), &n, der.data(), der.size()), 1) << i;
      EVP_PKEY_CTX_free(c);
      out.resize(n);
      EXPECT_EQ(to_hex(out), to_hex(session)) << i;
    }
    EVP_PKEY_free(recipient.pkey);
  }
}

TEST_F(CipherkitGpOpsEngine, SignaturesBothWays) {
  for (const ParamSet& ps : kParamSets) {
    SCOPED_TRACE(ps.name);
    EngineKey k = engine_key(ps.name);
    ASSERT_NE(k.pkey, nullptr);
    GPKeyHandle* mine = ours(k, ps.alt);
    for (int i = 0; i < static_cast<int>(vt_test::cases(20)); ++i) {
      // The engine takes the digest least significant byte first, as the hash objects hold it, and
      // writes s before r.
      const Bytes value = random_bytes(32);
      GPHashHandle h = hash(GP_HASH_STREEBOG256);
      ASSERT_EQ(GPSetHash(h, value.data(), 32), GP_OK);
      Bytes sig(64);
      uint32_t len = 64;
      ASSERT_EQ(GPSignHash(h, mine, sig.data(), &len), GP_OK);
      const Bytes s_then_r = cat({Bytes(sig.begin() + 32, sig.end()), Bytes(sig.begin(), sig.begin() + 32)});
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.pkey, gost_engine());
      ASSERT_TRUE(c && EVP_PKEY_verify_init(c) == 1);
      EXPECT_EQ(EVP_PKEY_verify(c, s_then_r.data(), 64, value.data(), 32), 1) << i;
      ASSERT_EQ(EVP_PKEY_sign_init(c), 1);
      Bytes theirs(64);
      size_t n = 64;
      ASSERT_EQ(EVP_PKEY_sign(c, theirs.data(), &n, value.data(), 32), 1);
      EVP_PKEY_CTX_free(c);
      const Bytes r_then_s =
          cat({Bytes(theirs.begin() + 32, theirs.end()), Bytes(theirs.begin(), theirs.begin() + 32)});
      GPHashHandle v = hash(GP_HASH_STREEBOG256);
      ASSERT_EQ(GPSetHash(v, value.data(), 32), GP_OK);
      EXPECT_EQ(GPVerifySignature(v, mine, r_then_s.data(), 64), GP_OK) << i;
    }
    EVP_PKEY_free(k.pkey);
  }
}

#else

TEST(CipherkitGpOpsEngine, Skipped) { GTEST_SKIP() << "OpenSSL is not available"; }

#endif

}  // namespace
