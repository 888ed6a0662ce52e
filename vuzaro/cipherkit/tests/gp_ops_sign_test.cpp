// Signatures and shared keys through the interface: the GPSignHash/GPVerifySignature rules, VKO
// symmetry and point forms, and both directions against nettle's gostdsa on gc256b and gc512a.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <algorithm>

#include "gp_ops_util.h"

#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif
#ifdef CIPHERKIT_HAVE_NETTLE
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#endif

using namespace cktest;
using gpops::Bytes;

namespace {

class CipherkitGpOpsSign : public gpops::Ops {
protected:
  GPKeyHandle* pair(int32_t alg, uint32_t flags = 0) {
    GPKeyHandle* k = nullptr;
    EXPECT_EQ(GPGenKeyPair(prov, alg, flags, &k), GP_OK);
    return own(k);
  }
  GPHashHandle value_object(uint32_t alg, const Bytes& value) {
    GPHashHandle h = hash(alg);
    EXPECT_EQ(GPSetHash(h, value.data(), static_cast<uint32_t>(value.size())), GP_OK);
    return h;
  }
  Bytes sign(GPKeyHandle* k, uint32_t alg, const Bytes& value) {
    Bytes sig(128);
    uint32_t n = 128;
    EXPECT_EQ(GPSignHash(value_object(alg, value), k, sig.data(), &n), GP_OK);
    sig.resize(n);
    return sig;
  }
  GPStatus verify(GPKeyHandle* k, uint32_t alg, const Bytes& value, const Bytes& sig) {
    return GPVerifySignature(value_object(alg, value), k, sig.data(), static_cast<uint32_t>(sig.size()));
  }
  Bytes public_raw(GPKeyHandle* k, int32_t flags = 0) {
    uint32_t n = 0;
    EXPECT_EQ(GPExportPublicKey(k, flags, nullptr, &n), GP_OK);
    Bytes out(n);
    EXPECT_EQ(GPExportPublicKey(k, flags, out.data(), &n), GP_OK);
    return out;
  }
  GPStatus agree(GPKeyHandle* own_pair, uint32_t flags, const Bytes& peer, const Bytes* ukm, GPKeyHandle** out) {
    const GPStatus s =
        GPDeriveDHSharedKey(own_pair, flags, peer.data(), static_cast<uint32_t>(peer.size()),
                            ukm ? ukm->data() : nullptr, ukm ? static_cast<uint32_t>(ukm->size()) : 0, out);
    if (s == GP_OK) own(*out);
    return s;
  }
};

TEST_F(CipherkitGpOpsSign, SignAndVerifyRules) {
  GPKeyHandle* p256 = pair(GP_KEYPAIR_GOST2012_256);
  GPKeyHandle* p512 = pair(GP_KEYPAIR_GOST2012_512);
  const Bytes v32 = random_bytes(32), v64 = random_bytes(64);

  // Size query: 64 and 128, the object stays open.
  for (auto [k, size] : {std::pair{p256, 64u}, std::pair{p512, 128u}}) {
    GPHashHandle h = hash(GP_HASH_STREEBOG256);
    uint32_t n = 0;
    ASSERT_EQ(GPSignHash(h, k, nullptr, &n), GP_OK);
    EXPECT_EQ(n, size);
    EXPECT_EQ(GPHashData(h, v32.data(), 32), GP_OK);
  }
  // Two signatures of one value differ and both verify; a changed byte of r or s does not.
  const Bytes s1 = sign(p256, GP_HASH_STREEBOG256, v32), s2 = sign(p256, GP_HASH_GOST94, v32);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(verify(p256, GP_HASH_STREEBOG256, v32, s1), GP_OK);
  EXPECT_EQ(verify(p256, GP_HASH_STREEBOG256, v32, s2), GP_OK);
  for (size_t i : {size_t(5), size_t(40)}) {
    Bytes bad = s1;
    bad[i] ^= 1;
    EXPECT_EQ(verify(p256, GP_HASH_STREEBOG256, v32, bad), GP_ERR_BAD_SIGNATURE) << i;
  }
  EXPECT_EQ(verify(p256, GP_HASH_STREEBOG256, v32, Bytes(s1.begin(), s1.end() - 1)), GP_ERR_INVALID_ARG);
  // A value of the other length than the key's order is refused on both sides.
  EXPECT_EQ(verify(p512, GP_HASH_STREEBOG256, v32, Bytes(128, 1)), GP_ERR_INVALID_ARG);
  Bytes big(128);
  uint32_t n = 128;
  EXPECT_EQ(GPSignHash(value_object(GP_HASH_STREEBOG512, v64), p256, big.data(), &n), GP_ERR_FAILED);
  EXPECT_EQ(verify(p512, GP_HASH_STREEBOG512, v64, sign(p512, GP_HASH_STREEBOG512, v64)), GP_OK);

  // Raw data gives 64 bytes: only a 512-bit pair signs it.
  GPHashHandle raw = hash(GP_HASH_RAW);
  ASSERT_EQ(GPHashData(raw, v64.data(), 64), GP_OK);
  n = 128;
  ASSERT_EQ(GPSignHash(raw, p512, big.data(), &n), GP_OK);
  EXPECT_EQ(verify(p512, GP_HASH_STREEBOG512, v64, Bytes(big.begin(), big.begin() + n)), GP_OK);

  // A digest set into an object verifies against an object that hashed the data itself.
  const Bytes data = random_bytes(500);
  GPHashHandle hashed = hash(GP_HASH_STREEBOG256);
  ASSERT_EQ(GPHashData(hashed, data.data(), 500), GP_OK);
  GPHashHandle copy = nullptr;
  ASSERT_EQ(GPDuplicateHash(hashed, &copy), GP_OK);
  own(copy);
  const std::string value = digest(copy);
  const Bytes sig = sign(p256, GP_HASH_STREEBOG256, hex(value));
  EXPECT_EQ(GPVerifySignature(hashed, p256, sig.data(), 64), GP_OK);

  // A short buffer: GP_ERR_MORE_DATA, then the same value signs.
  GPHashHandle h = value_object(GP_HASH_STREEBOG256, v32);
  n = 63;
  EXPECT_EQ(GPSignHash(h, p256, big.data(), &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(GPSignHash(h, p256, big.data(), &n), GP_OK);
  EXPECT_EQ(verify(p256, GP_HASH_STREEBOG256, v32, Bytes(big.begin(), big.begin() + 64)), GP_OK);

  // Handles: an IMIT object, a secret key, a key of another provider, no length.
  GPKeyHandle* mac_key = key_from(GP_CIPHER_GOST28147, random_bytes(32));
  n = 128;
  EXPECT_EQ(GPSignHash(hash(GP_HASH_IMIT, mac_key), p256, big.data(), &n), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPSignHash(value_object(GP_HASH_STREEBOG256, v32), mac_key, big.data(), &n), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPSignHash(value_object(GP_HASH_STREEBOG256, v32), p256, big.data(), nullptr), GP_ERR_INVALID_ARG);
  GPProvHandle other = nullptr;
  ASSERT_EQ(GPOpenProvider(nullptr, &other), GP_OK);
  GPKeyHandle* foreign = nullptr;
  ASSERT_EQ(GPGenKeyPair(other, GP_KEYPAIR_GOST2012_256, 0, &foreign), GP_OK);
  EXPECT_EQ(GPSignHash(value_object(GP_HASH_STREEBOG256, v32), foreign, big.data(), &n), GP_ERR_INVALID_HANDLE);
  GPDestroyKey(foreign);
  GPCloseProvider(other);
  // A pair without private key cannot sign.
  GPKeyHandle* public_only = nullptr;
  ASSERT_EQ(GPImportPublicKey(prov, GP_KEYPAIR_GOST2012_256, 5, 0, public_raw(p256).data(), 64, &public_only), GP_OK);
  own(public_only);
  EXPECT_EQ(verify(public_only, GP_HASH_STREEBOG256, v32, s1), GP_OK);
  n = 128;
  EXPECT_EQ(GPSignHash(value_object(GP_HASH_STREEBOG256, v32), public_only, big.data(), &n), GP_ERR_INVALID_HANDLE);
}

TEST_F(CipherkitGpOpsSign, SharedKeysAreSymmetricInEveryForm) {
  struct Case {
    int32_t alg;
    uint32_t pair_flags, flags;
    uint32_t value_size;
  };
  const Case cases[] = {
      {GP_KEYPAIR_GOST2001, 0, GP_DH_HASH_XY, 32},
      {GP_KEYPAIR_GOST2001, 0, 0, 32},
      {GP_KEYPAIR_GOST2012_256, 0, GP_DH_HASH_XY, 32},
      {GP_KEYPAIR_GOST2012_256, 0, 0, 32},
      {GP_KEYPAIR_GOST2012_512, 0, GP_DH_HASH_XY, 32},
      {GP_KEYPAIR_GOST2012_512, 0, 0, 64},
      {GP_KEYPAIR_GOST2012_512, GP_KEYPAIR_ALT_PARAMSET, 0, 64},
  };
  const Bytes ukm = random_bytes(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alg) + " " + std::to_string(c.flags));
    GPKeyHandle* a = pair(c.alg, c.pair_flags);
    GPKeyHandle* b = pair(c.alg, c.pair_flags);
    GPKeyHandle *ab = nullptr, *ba = nullptr, *blob_form = nullptr, *no_ukm = nullptr, *one = nullptr;
    ASSERT_EQ(agree(a, c.flags, public_raw(b), &ukm, &ab), GP_OK);
    ASSERT_EQ(agree(b, c.flags, public_raw(a), &ukm, &ba), GP_OK);
    ASSERT_EQ(agree(a, c.flags, public_raw(b, 8), &ukm, &blob_form), GP_OK);
    EXPECT_EQ(value_of(ab, c.value_size), value_of(ba, c.value_size));
    EXPECT_EQ(value_of(ab, c.value_size), value_of(blob_form, c.value_size));
    uint32_t cls = 0, n = 4;
    ASSERT_EQ(GPGetKeyParam(ab, KP_Alg, &cls, &n), GP_OK);
    EXPECT_EQ(cls, c.value_size == 64 ? 4u : 1u);
    // No UKM is the UKM 00 00 00 01.
    const Bytes ukm_one = hex("00000001");
    ASSERT_EQ(agree(a, c.flags, public_raw(b), nullptr, &no_ukm), GP_OK);
    ASSERT_EQ(agree(a, c.flags, public_raw(b), &ukm_one, &one), GP_OK);
    EXPECT_EQ(value_of(no_ukm, c.value_size), value_of(one, c.value_size));
    EXPECT_NE(value_of(no_ukm, c.value_size), value_of(ab, c.value_size));
  }

  GPKeyHandle* a = pair(GP_KEYPAIR_GOST2012_256);
  GPKeyHandle* b = pair(GP_KEYPAIR_GOST2012_256);
  GPKeyHandle* other_curve = pair(GP_KEYPAIR_GOST2001);
  GPKeyHandle* x = nullptr;
  const Bytes six = random_bytes(6);
  EXPECT_EQ(agree(a, 0, public_raw(b), &six, &x), GP_ERR_FAILED);
  // A point off the curve, the wrong length, and a blob naming another curve are refused.
  Bytes off = public_raw(b);
  off[10] ^= 1;
  EXPECT_EQ(agree(a, 0, off, &ukm, &x), GP_ERR_FAILED);
  EXPECT_EQ(agree(a, 0, Bytes(off.begin(), off.end() - 1), &ukm, &x), GP_ERR_INVALID_ARG);
  EXPECT_EQ(agree(a, 0, public_raw(other_curve, 8), &ukm, &x), GP_ERR_INVALID_ARG);
  EXPECT_EQ(agree(a, 0, Bytes(), &ukm, &x), GP_ERR_INVALID_ARG);
  GPKeyHandle* secret = key_from(GP_CIPHER_GOST28147, random_bytes(32));
  EXPECT_EQ(agree(secret, 0, public_raw(b), &ukm, &x), GP_ERR_INVALID_HANDLE);
}

#ifdef CIPHERKIT_HAVE_GCRYPT

// Points of the cofactor-4 curves outside the prime-order subgroup: k G plus a point T of small order
// (T = q P for a random curve point P), built with libgcrypt. They lie on the curve, and are refused.
TEST_F(CipherkitGpOpsSign, PointsOutsideTheSubgroupAreRefused) {
  struct Curve {
    int32_t alg;
    const char* name;
    size_t L;
  };
  gcry_check_version(nullptr);
  for (const Curve& c : {Curve{GP_KEYPAIR_GOST2012_256, "GOST2012-256-A", 32},
                         Curve{GP_KEYPAIR_GOST2012_512, "GOST2012-512-tc26-C", 64}}) {
    SCOPED_TRACE(c.name);
    gcry_ctx_t ctx;
    ASSERT_EQ(gcry_mpi_ec_new(&ctx, nullptr, c.name), 0u);
    gcry_mpi_t p = gcry_mpi_ec_get_mpi("p", ctx, 1), a = gcry_mpi_ec_get_mpi("a", ctx, 1),
               b = gcry_mpi_ec_get_mpi("b", ctx, 1), q = gcry_mpi_ec_get_mpi("n", ctx, 1);
    // p = 3 (mod 4): a square root is a power.
    gcry_mpi_t e = gcry_mpi_new(0), x = gcry_mpi_new(0), y = gcry_mpi_new(0), rhs = gcry_mpi_new(0),
               t = gcry_mpi_new(0), three = gcry_mpi_set_ui(nullptr, 3), two = gcry_mpi_set_ui(nullptr, 2),
               one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_add_ui(e, p, 1);
    gcry_mpi_rshift(e, e, 2);
    gcry_mpi_point_t P = gcry_mpi_point_new(0), T = gcry_mpi_point_new(0), G = gcry_mpi_ec_get_point("g", ctx, 1),
                     K = gcry_mpi_point_new(0), bad = gcry_mpi_point_new(0);
    int found = 0;
    for (uint32_t xi = 2; found < 3 && xi < 2000; ++xi) {
      gcry_mpi_set_ui(x, xi);
      gcry_mpi_powm(rhs, x, three, p);
      gcry_mpi_mulm(t, a, x, p);
      gcry_mpi_addm(rhs, rhs, t, p);
      gcry_mpi_addm(rhs, rhs, b, p);
      gcry_mpi_powm(y, rhs, e, p);
      gcry_mpi_powm(t, y, two, p);
      if (gcry_mpi_cmp(t, rhs) != 0) continue;
      gcry_mpi_point_set(P, x, y, one);
      gcry_mpi_ec_mul(T, q, P, ctx);
      gcry_mpi_t tx = gcry_mpi_new(0), ty = gcry_mpi_new(0);
      const bool small_part = gcry_mpi_ec_get_affine(tx, ty, T, ctx) == 0;  // not the neutral point
      gcry_mpi_release(tx);
      gcry_mpi_release(ty);
      if (!small_part) continue;
      ++found;
      const Bytes k = random_bytes(16);
      gcry_mpi_t km;
      gcry_mpi_scan(&km, GCRYMPI_FMT_USG, k.data(), k.size(), nullptr);
      gcry_mpi_ec_mul(K, km, G, ctx);
      gcry_mpi_ec_add(bad, K, T, ctx);
      gcry_mpi_release(km);
      auto encode = [&](gcry_mpi_point_t point) {
        gcry_mpi_t px = gcry_mpi_new(0), py = gcry_mpi_new(0);
        gcry_mpi_ec_get_affine(px, py, point, ctx);
        Bytes out;
        for (gcry_mpi_t m : {px, py}) {
          Bytes be(c.L + 1);
          size_t n = 0;
          gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &n, m);
          Bytes le(be.rend() - static_cast<long>(n), be.rend());
          le.resize(c.L, 0);
          out.insert(out.end(), le.begin(), le.end());
        }
        gcry_mpi_release(px);
        gcry_mpi_release(py);
        return out;
      };
      const Bytes good_le = encode(K), bad_le = encode(bad);
      GPKeyHandle* own_pair = pair(c.alg);
      GPKeyHandle *ok = nullptr, *refused = nullptr;
      EXPECT_EQ(agree(own_pair, 0, good_le, nullptr, &ok), GP_OK);
      EXPECT_EQ(agree(own_pair, 0, bad_le, nullptr, &refused), GP_ERR_FAILED);
      EXPECT_EQ(GPImportPublicKey(prov, c.alg, c.L == 32 ? 5 : 6, 0, bad_le.data(),
                                  static_cast<uint32_t>(bad_le.size()), &refused),
                GP_ERR_INVALID_ARG);
      EXPECT_EQ(refused, nullptr);
    }
    EXPECT_EQ(found, 3);
    for (gcry_mpi_t m : {p, a, b, q, e, x, y, rhs, t, three, two, one}) gcry_mpi_release(m);
    for (gcry_mpi_point_t m : {P, T, G, K, bad}) gcry_mpi_point_release(m);
    gcry_ctx_release(ctx);
  }
}

#endif

#ifdef CIPHERKIT_HAVE_NETTLE

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const Bytes& be) {
    mpz_init(v);
    mpz_import(v, be.size(), 1, 1, 1, 0, be.data());
  }
  ~Mpz() { mpz_clear(v); }
  Bytes be(size_t len) const {
    Bytes out(len + 8, 0);
    size_t count = 0;
    mpz_export(out.data(), &count, 1, 1, 1, 0, v);
    Bytes r(len - count, 0);
    r.insert(r.end(), out.begin(), out.begin() + static_cast<long>(count));
    return r;
  }
};

void nettle_random(void*, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng()());
}

Bytes reversed(Bytes v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// A nettle key pair and the same pair inside the provider (KP_private and KP_public take little-endian).
struct SharedPair {
  ecc_scalar key;
  ecc_point pub;
  GPKeyHandle* ours = nullptr;
  Bytes public_le;
};

TEST_F(CipherkitGpOpsSign, SignaturesAndVkoAgainstNettle) {
  struct Curve {
    int32_t alg;
    uint32_t flags;
    const ecc_curve* curve;
    size_t L;
  };
  const Curve curves[] = {{GP_KEYPAIR_GOST2001, 0, nettle_get_gost_gc256b(), 32},
                          {GP_KEYPAIR_GOST2012_512, GP_KEYPAIR_ALT_PARAMSET, nettle_get_gost_gc512a(), 64}};
  for (const Curve& c : curves) {
    SCOPED_TRACE(c.L);
    const uint32_t digest_alg = c.L == 32 ? GP_HASH_STREEBOG256 : GP_HASH_STREEBOG512;
    auto make = [&](SharedPair& p) {
      ecc_scalar_init(&p.key, c.curve);
      ecc_point_init(&p.pub, c.curve);
      Bytes d = random_bytes(c.L);
      d[0] &= 0x3f;
      Mpz dz(d);
      ASSERT_EQ(ecc_scalar_set(&p.key, dz.v), 1);
      ecc_point_mul_g(&p.pub, &p.key);
      Mpz x, y;
      ecc_point_get(&p.pub, x.v, y.v);
      p.public_le = reversed(x.be(c.L));
      const Bytes y_le = reversed(y.be(c.L));
      p.public_le.insert(p.public_le.end(), y_le.begin(), y_le.end());
      ASSERT_EQ(GPGenKeyPair(prov, c.alg, c.flags | GP_KEYPAIR_PUBLIC_ONLY, &p.ours), GP_OK);
      own(p.ours);
      const Bytes d_le = reversed(d);
      const GPBlob priv = {d_le.data(), static_cast<uint32_t>(c.L)};
      const GPBlob pub = {p.public_le.data(), static_cast<uint32_t>(2 * c.L)};
      ASSERT_EQ(GPSetKeyParam(p.ours, KP_private, &priv), GP_OK);
      ASSERT_EQ(GPSetKeyParam(p.ours, KP_public, &pub), GP_OK);
    };
    SharedPair a, b;
    make(a);
    make(b);
    for (int i = 0; i < static_cast<int>(vt_test::cases(40)); ++i) {
      // nettle reads the digest least significant byte first, as the hash objects hold it.
      const Bytes value = random_bytes(c.L);
      const Bytes sig = sign(a.ours, digest_alg, value);
      dsa_signature ns;
      dsa_signature_init(&ns);
      mpz_import(ns.r, c.L, 1, 1, 1, 0, sig.data());
      mpz_import(ns.s, c.L, 1, 1, 1, 0, sig.data() + c.L);
      EXPECT_EQ(gostdsa_verify(&a.pub, c.L, value.data(), &ns), 1) << i;
      gostdsa_sign(&a.key, nullptr, nettle_random, c.L, value.data(), &ns);
      Mpz r, s;
      mpz_set(r.v, ns.r);
      mpz_set(s.v, ns.s);
      Bytes theirs = r.be(c.L);
      const Bytes sb = s.be(c.L);
      theirs.insert(theirs.end(), sb.begin(), sb.end());
      EXPECT_EQ(verify(a.ours, digest_alg, value, theirs), GP_OK) << i;
      dsa_signature_clear(&ns);
    }
    // VKO without hashing: the key is x of the shared point, which nettle writes little-endian.
    const Bytes ukm = random_bytes(8);
    Bytes point(2 * c.L);
    const Bytes ukm_le = reversed(ukm);
    gostdsa_vko(&a.key, &b.pub, ukm_le.size(), ukm_le.data(), point.data());
    GPKeyHandle* k = nullptr;
    ASSERT_EQ(agree(a.ours, 0, b.public_le, &ukm, &k), GP_OK);
    EXPECT_EQ(value_of(k, static_cast<uint32_t>(c.L)), to_hex(point.data(), c.L));
    for (SharedPair* p : {&a, &b}) {
      ecc_scalar_clear(&p->key);
      ecc_point_clear(&p->pub);
    }
  }
}

#endif

}  // namespace
