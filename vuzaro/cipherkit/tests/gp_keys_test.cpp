// Key objects: secret keys held masked, their parameters, copies and duplicates, the IV generator, the
// RFC 4357 key meshing (against libgcrypt), key pairs in memory and in the key container.
#include <algorithm>
#include <cstring>
#include <vector>

#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/ec.h>
#include <cipherkit/kuznyechik.h>

#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif

#include "gp_test_env.h"
#include "test_util.h"

namespace {

using cktest::hex;

struct LibraryStarted {
  LibraryStarted() { gptest::init(); }
};

struct GpKeys : ::testing::Test, LibraryStarted {
  gptest::Provider p;
  std::vector<GPKeyHandle*> made;
  void TearDown() override {
    for (GPKeyHandle* k : made) EXPECT_EQ(GPDestroyKey(k), GP_OK);
  }
  GPKeyHandle* gen(uint32_t cls) {
    GPKeyHandle* k = nullptr;
    EXPECT_EQ(GPGenKey(p, cls, &k), GP_OK) << cls;
    if (k) made.push_back(k);
    return k;
  }
  GPKeyHandle* from_value(uint32_t cls, const std::vector<uint8_t>& value) {
    GPKeyHandle* k = gp_key_new_secret(p, GP_KIND_SECRET, cls, 1, value.data());
    EXPECT_NE(k, nullptr);
    if (k && cls == GP_CLASS_KUZNYECHIK) {
      EXPECT_EQ(kuz_key_remask(p, k->key), 1);
    }
    if (k) made.push_back(k);
    return k;
  }
  GPKeyHandle* pair(int32_t alg, uint32_t flags) {
    GPKeyHandle* k = nullptr;
    EXPECT_EQ(GPGenKeyPair(p, alg, flags, &k), GP_OK) << alg << " flags " << flags;
    if (k) made.push_back(k);
    return k;
  }
};

uint32_t get_u32(GPKeyHandle* k, uint32_t param, GPStatus expect = GP_OK) {
  uint32_t v = 0xDEAD, n = 4;
  EXPECT_EQ(GPGetKeyParam(k, param, &v, &n), expect) << "param " << param;
  return v;
}

GPStatus set_u32(GPKeyHandle* k, uint32_t param, uint32_t v) { return GPSetKeyParam(k, param, &v); }

std::vector<uint8_t> get_bytes(GPKeyHandle* k, uint32_t param) {
  uint32_t n = 0;
  EXPECT_EQ(GPGetKeyParam(k, param, nullptr, &n), GP_OK);
  std::vector<uint8_t> v(n);
  EXPECT_EQ(GPGetKeyParam(k, param, v.data(), &n), GP_OK);
  v.resize(n);
  return v;
}

std::vector<uint8_t> plain(GPKeyHandle* k) {
  std::vector<uint8_t> v(gp_key_value_size(gp_secret(k)->core.cipher_class));
  gp_key_plain_value(gp_secret(k), v.data());
  return v;
}

TEST_F(GpKeys, GenKeyClassesAndDefaults) {
  GPKeyHandle* k = nullptr;
  EXPECT_EQ(GPGenKey(p, 4, &k), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPGenKey(p, 0, &k), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPGenKey(p, 5, &k), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPGenKey(p, 1, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPGenKey(nullptr, 1, &k), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(k, nullptr);
  struct Expect {
    uint32_t cls, sbox, section;
  };
  for (const Expect& e : {Expect{1, 1, 0}, Expect{2, 0, 16}, Expect{3, 0, 32}}) {
    GPKeyHandle* key = gen(e.cls);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(get_u32(key, KP_Alg), e.cls);
    EXPECT_EQ(get_u32(key, KP_Mode), 0u);
    EXPECT_EQ(get_u32(key, KP_MixMode), 32u);
    if (e.cls == 1) {
      EXPECT_EQ(get_u32(key, KP_Sbox), 1u);
      get_u32(key, KP_SectionSize, GP_ERR_INVALID_HANDLE);
    } else {
      get_u32(key, KP_Sbox, GP_ERR_INVALID_HANDLE);
      EXPECT_EQ(get_u32(key, KP_SectionSize), e.section);
    }
    get_u32(key, 5, GP_ERR_INVALID_ARG);
    // Held masked: the stored words are not the value, and the fingerprint covers the stored fields.
    const GPSecretKeyObject* o = gp_secret(key);
    EXPECT_NE(std::memcmp(o->core.key, plain(key).data(), 32), 0);
    uint8_t fields[128] = {}, fp[32];
    std::memcpy(fields, o->core.key, 32);
    std::memcpy(fields + 64, o->core.mask, 32);
    gp_streebog_digest(0, fields, 128, fp);
    EXPECT_EQ(std::memcmp(fp, o->fingerprint, 32), 0);
  }
  EXPECT_NE(plain(made[0]), plain(made[1]));
}

// GOST R 34.12-2015 example through a key made from its value: the masked round keys encrypt and
// decrypt, and two keys of one value carry different round-key masks.
TEST_F(GpKeys, KuznyechikRoundKeysAreMaskedFreshly) {
  const std::vector<uint8_t> value = hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
  GPKeyHandle* a = from_value(3, value);
  GPKeyHandle* b = from_value(3, value);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(plain(a), value);
  const GPSecretKeyObject* ka = gp_secret(a);
  const GPSecretKeyObject* kb = gp_secret(b);
  EXPECT_NE(std::memcmp(ka->core.round_key_mask, kb->core.round_key_mask, 160), 0);
  const std::vector<uint8_t> pt = hex("1122334455667700ffeeddccbbaa9988");
  uint8_t ct[16], ct2[16], back[16];
  kuz_ecb_encrypt(ka->core.round_keys, ka->core.round_key_mask, pt.data(), ct, 1);
  kuz_ecb_encrypt(kb->core.round_keys, kb->core.round_key_mask, pt.data(), ct2, 1);
  EXPECT_EQ(cktest::to_hex(ct, 16), "7f679d90bebc24305a468d42b9d4edcd");
  EXPECT_EQ(std::memcmp(ct, ct2, 16), 0);
  kuz_ecb_decrypt(ka->core.round_keys, ka->core.round_key_mask, ct, back, 1);
  EXPECT_EQ(std::memcmp(back, pt.data(), 16), 0);
  // A generated Kuznyechik key gets its round keys too.
  GPKeyHandle* g = gen(3);
  uint8_t rk[160];
  uint32_t words[8];
  const std::vector<uint8_t> gv = plain(g);
  for (int i = 0; i < 8; ++i) words[i] = wire::load_le32(gv.data() + 4 * i);
  kuz_expand_key(words, rk);
  for (int i = 0; i < 160; ++i) rk[i] ^= gp_secret(g)->core.round_key_mask[i];
  EXPECT_EQ(std::memcmp(rk, gp_secret(g)->core.round_keys, 160), 0);
}

// A Magma value is given as the standard prints it; the engine keeps its words big-endian.
TEST_F(GpKeys, MagmaValueWordsAreReversed) {
  const std::vector<uint8_t> value = hex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  GPKeyHandle* k = from_value(2, value);
  const std::vector<uint8_t> held = plain(k);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(held[i], value[(i & ~3) + 3 - (i & 3)]);
  // GOST R 34.12-2015 Magma example through the dispatch.
  const GPSecretKeyObject* o = gp_secret(k);
  const std::vector<uint8_t> pt = hex("fedcba9876543210");
  uint8_t ct[8];
  gp_block_encrypt(gp_key_context(o), o->core.key, o->core.mask, pt.data(), ct, 1);
  EXPECT_EQ(cktest::to_hex(ct, 8), "4ee901e5c2d8ca3d");
}

TEST_F(GpKeys, ModeTable) {
  struct Case {
    uint32_t cls, mode;
    GPStatus status;
  };
  const Case cases[] = {{1, 1, GP_OK},
                        {1, 2, GP_OK},
                        {1, 3, GP_ERR_UNSUPPORTED},
                        {1, 4, GP_ERR_UNSUPPORTED},
                        {2, 1, GP_OK},
                        {2, 2, GP_ERR_UNSUPPORTED},
                        {2, 3, GP_OK},
                        {2, 4, GP_OK},
                        {3, 1, GP_OK},
                        {3, 2, GP_ERR_UNSUPPORTED},
                        {3, 3, GP_OK},
                        {3, 4, GP_OK},
                        {1, 0, GP_ERR_UNSUPPORTED},
                        {3, 5, GP_ERR_UNSUPPORTED}};
  for (const Case& c : cases) {
    GPKeyHandle* k = gen(c.cls);
    EXPECT_EQ(set_u32(k, KP_Mode, c.mode), c.status) << c.cls << "/" << c.mode;
    if (c.status == GP_OK) {
      EXPECT_EQ(get_u32(k, KP_Mode), c.mode);
      EXPECT_EQ(set_u32(k, KP_Mode, c.mode), GP_ERR_INVALID_HANDLE) << "set once";
    }
  }
}

TEST_F(GpKeys, ParameterValues) {
  GPKeyHandle* gost = gen(1);
  GPKeyHandle* magma = gen(2);
  GPKeyHandle* kuz = gen(3);
  struct Case {
    GPKeyHandle* key;
    uint32_t param, value;
    GPStatus status;
  };
  const Case cases[] = {
      {kuz, KP_SectionSize, 24, GP_ERR_INVALID_ARG},
      {kuz, KP_SectionSize, 8, GP_ERR_INVALID_ARG},
      {kuz, KP_SectionSize, 48, GP_OK},
      {magma, KP_SectionSize, 48, GP_OK},
      {magma, KP_SectionSize, 4, GP_ERR_INVALID_ARG},
      {gost, KP_SectionSize, 64, GP_ERR_INVALID_HANDLE},
      {gost, KP_MixMode, 16, GP_OK},
      {gost, KP_MixMode, 20, GP_ERR_INVALID_ARG},
      {gost, KP_Sbox, 2, GP_OK},
      {gost, KP_Sbox, 3, GP_ERR_INVALID_ARG},
      {magma, KP_Sbox, 1, GP_ERR_INVALID_HANDLE},
      {gost, KP_Alg, 1, GP_ERR_INVALID_ARG},
      {gost, 99, 1, GP_ERR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_u32(c.key, c.param, c.value), c.status) << c.param << "=" << c.value;
    if (c.status == GP_OK) {
      EXPECT_EQ(get_u32(c.key, c.param), c.value);
    }
  }
  EXPECT_EQ(GPSetKeyParam(gost, KP_Mode, nullptr), GP_ERR_INVALID_ARG);
  const uint32_t one = 1;
  EXPECT_EQ(GPSetKeyParam(nullptr, KP_Mode, &one), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPGetKeyParam(gost, KP_Mode, nullptr, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPGetKeyParam(nullptr, KP_Mode, nullptr, nullptr), GP_ERR_INVALID_HANDLE);
  uint32_t v = 0, n = 3;
  EXPECT_EQ(GPGetKeyParam(gost, KP_Mode, &v, &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 4u);
  // The gost key now uses param-Z: its context is the second shared one.
  EXPECT_EQ(gp_key_context(gp_secret(gost)), gp_shared_cipher_context(1));
}

TEST_F(GpKeys, IvIsStartedOnceAndReadBack) {
  for (uint32_t cls : {1u, 2u, 3u}) {
    GPKeyHandle* k = gen(cls);
    const uint32_t size = cls == 2 ? 4 : 8;
    uint32_t n = 0;
    ASSERT_EQ(GPGetKeyParam(k, KP_IV, nullptr, &n), GP_OK);
    EXPECT_EQ(n, size);
    EXPECT_FALSE(gp_secret(k)->core.iv_set);  // asking for the size starts nothing
    const std::vector<uint8_t> first = get_bytes(k, KP_IV);
    ASSERT_EQ(first.size(), size);
    EXPECT_EQ(get_bytes(k, KP_IV), first);
    uint8_t small[2];
    n = 2;
    EXPECT_EQ(GPGetKeyParam(k, KP_IV, small, &n), GP_ERR_MORE_DATA);
    EXPECT_EQ(n, size);
    const std::vector<uint8_t> mine = hex("0102030405060708");
    ASSERT_EQ(GPSetKeyParam(k, KP_IV, mine.data()), GP_OK);
    EXPECT_EQ(get_bytes(k, KP_IV), std::vector<uint8_t>(mine.begin(), mine.begin() + size));
    const uint8_t* counter = gp_secret(k)->core.counter;
    EXPECT_EQ(std::vector<uint8_t>(counter + size, counter + 16), std::vector<uint8_t>(16 - size, 0));
  }
  // A started GOST 28147-89 counter reads back as the IV it came from.
  GPKeyHandle* g = gen(1);
  const std::vector<uint8_t> iv = get_bytes(g, KP_IV);
  GPSecretKeyObject* o = gp_secret(g);
  uint64_t reg;
  std::memcpy(&reg, o->core.counter, 8);
  gp_ctr_start_28147(gp_key_context(o), &reg, o->core.key, o->core.mask);
  std::memcpy(o->core.counter, &reg, 8);
  o->core.counter_started = 1;
  EXPECT_EQ(get_bytes(g, KP_IV), iv);
}

TEST_F(GpKeys, CopyAndDuplicate) {
  GPKeyHandle* a = gen(3);
  GPKeyHandle* b = gen(3);
  GPKeyHandle* g = gen(1);
  EXPECT_EQ(GPCopyKey(a, g), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPCopyKey(a, nullptr), GP_ERR_INVALID_HANDLE);
  const std::vector<uint8_t> iv_b = get_bytes(b, KP_IV);
  gp_secret(b)->byte_count = 77;
  ASSERT_EQ(GPCopyKey(a, b), GP_OK);
  EXPECT_EQ(plain(a), plain(b));
  EXPECT_EQ(gp_secret(b)->byte_count, 0u);
  EXPECT_EQ(get_bytes(b, KP_IV), iv_b);
  EXPECT_EQ(std::memcmp(gp_secret(a)->core.round_keys, gp_secret(b)->core.round_keys, 160), 0);

  GPKeyHandle* kp = pair(2, 0);
  GPKeyHandle* out = nullptr;
  EXPECT_EQ(GPDuplicateKey(kp, &out), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPCopyKey(kp, a), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPDuplicateKey(a, nullptr), GP_ERR_INVALID_ARG);
  ASSERT_EQ(set_u32(a, KP_Mode, 4), GP_OK);
  get_bytes(a, KP_IV);
  GPKeyHandle *d1 = nullptr, *d2 = nullptr;
  ASSERT_EQ(GPDuplicateKey(a, &d1), GP_OK);
  made.push_back(d1);
  ASSERT_EQ(GPDuplicateKey(a, &d2), GP_OK);
  made.push_back(d2);
  EXPECT_EQ(plain(d1), plain(a));
  EXPECT_EQ(get_u32(d1, KP_Mode), 4u);
  EXPECT_EQ(get_bytes(d1, KP_IV), get_bytes(a, KP_IV));
  // Independent objects whose IV generators start from the same state.
  EXPECT_NE(gp_secret(d1), gp_secret(d2));
  ASSERT_EQ(gp_rng_draw(&gp_secret(d1)->iv_gen, 1), 1);
  ASSERT_EQ(gp_rng_draw(&gp_secret(d2)->iv_gen, 1), 1);
  EXPECT_EQ(std::memcmp(gp_secret(d1)->iv_gen.output, gp_secret(d2)->iv_gen.output, 32), 0);
}

#ifdef CIPHERKIT_HAVE_GCRYPT
// ECB through libgcrypt's GOST 28147-89 with the VuzaroPro-A S-box (OID 1.2.643.2.2.31.1).
std::vector<uint8_t> gcrypt_ecb(const std::vector<uint8_t>& key, const uint8_t* in, size_t n, bool encrypt) {
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0), 0u);
  std::vector<uint8_t> out(n);
  if (encrypt)
    gcry_cipher_encrypt(h, out.data(), n, in, n);
  else
    gcry_cipher_decrypt(h, out.data(), n, in, n);
  gcry_cipher_close(h);
  return out;
}

// RFC 4357 key meshing: K' = D_K(C), IV' = E_K'(IV), under a fresh mask.
TEST_F(GpKeys, MeshingMatchesLibgcrypt) {
  const std::vector<uint8_t> C = hex("6900722264c904238d3adb9646e92ac418feac9400ed0712c086dcc2ef4ca92b");
  GPKeyHandle* k = gen(1);
  const std::vector<uint8_t> old_value = plain(k);
  const std::vector<uint8_t> iv = get_bytes(k, KP_IV);
  const std::vector<uint32_t> old_mask(gp_secret(k)->core.mask, gp_secret(k)->core.mask + 8);
  ASSERT_EQ(gp_key_mesh(k), 1);
  const std::vector<uint8_t> expected = gcrypt_ecb(old_value, C.data(), 32, false);
  EXPECT_EQ(plain(k), expected);
  EXPECT_NE(std::vector<uint32_t>(gp_secret(k)->core.mask, gp_secret(k)->core.mask + 8), old_mask);
  EXPECT_EQ(get_bytes(k, KP_IV), gcrypt_ecb(expected, iv.data(), 8, true));
  EXPECT_EQ(gp_key_mesh(gen(2)), 0);  // no meshing for other classes
  EXPECT_EQ(gp_key_mesh(nullptr), 0);
}
#endif

// Curve, hash id and lengths of every key-pair algorithm held in memory.
TEST_F(GpKeys, KeyPairsInMemory) {
  struct Case {
    int32_t alg;
    uint32_t flags, curve, hash, L;
  };
  const Case cases[] = {{1, 0, 3, 4, 32}, {1, 4, 3, 4, 32}, {2, 0, 5, 5, 32},
                        {2, 4, 3, 5, 32}, {3, 0, 8, 6, 64}, {3, 4, 6, 6, 64}};
  for (const Case& c : cases) {
    GPKeyHandle* k = pair(c.alg, c.flags);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, static_cast<uint32_t>(GP_KIND_PAIR));
    const GPKeyPairObject* o = gp_pair(k);
    EXPECT_EQ(o->curve, c.curve);
    EXPECT_EQ(get_u32(k, KP_hashalg), c.hash);
    EXPECT_EQ(get_u32(k, KP_Alg), c.curve == 5 ? 2u : c.curve >= 6 && c.curve <= 8 ? 3u : 1u);
    EXPECT_EQ(get_u32(k, KP_private), c.L);
    EXPECT_EQ(get_u32(k, KP_exportable), 1u);
    get_u32(k, KP_SectionSize, GP_ERR_INVALID_ARG);
    const std::vector<uint8_t> pub = get_bytes(k, KP_public);
    ASSERT_EQ(pub.size(), 2 * c.L);
    // The public key is d G of the unmasked private key.
    const ec_context_t* X = gp_curve_context(static_cast<int>(c.curve));
    uint8_t d[64], Q[128];
    gp_pair_plain_private(o, d);
    EXPECT_NE(std::memcmp(d, o->private_key, c.L), 0);  // held masked
    ASSERT_EQ(ec_make_key(X, nullptr, d, Q), 0);
    EXPECT_EQ(std::memcmp(Q, pub.data(), 2 * c.L), 0);
    EXPECT_EQ(ec_public_key_is_valid(X, pub.data()), 1);
  }
  GPKeyHandle* k = nullptr;
  EXPECT_EQ(GPGenKeyPair(p, 0, 0, &k), GP_ERR_FAILED);
  EXPECT_EQ(GPGenKeyPair(p, 7, 0, &k), GP_ERR_FAILED);
  EXPECT_EQ(GPGenKeyPair(nullptr, 1, 0, &k), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPGenKeyPair(p, 1, 0, nullptr), GP_ERR_INVALID_ARG);
}

// The subgroup order of a curve context, little-endian.
std::vector<uint8_t> order_le(uint32_t curve) {
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  std::vector<uint8_t> le(4 * X->q.n);
  for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(X->q.m[i / 4] >> (8 * (i % 4)));
  return le;
}

// An empty pair takes its keys little-endian; the public point must lie on the curve.
TEST_F(GpKeys, EmptyPairTakesKeys) {
  GPKeyHandle* src = pair(2, 0);
  GPKeyHandle* k = pair(2, GP_KEYPAIR_PUBLIC_ONLY);
  EXPECT_EQ(get_u32(k, KP_private), 0u);
  EXPECT_EQ(get_bytes(k, KP_public).size(), 0u);
  std::vector<uint8_t> pub = get_bytes(src, KP_public);
  std::vector<uint8_t> le = pub;
  std::reverse(le.begin(), le.begin() + 32);
  std::reverse(le.begin() + 32, le.end());
  GPBlob blob{le.data(), 63};
  EXPECT_EQ(GPSetKeyParam(k, KP_public, &blob), GP_ERR_INVALID_ARG);
  std::vector<uint8_t> off = le;
  off[0] ^= 1;
  blob = {off.data(), 64};
  EXPECT_EQ(GPSetKeyParam(k, KP_public, &blob), GP_ERR_INVALID_ARG);  // not a curve point
  blob = {le.data(), 64};
  ASSERT_EQ(GPSetKeyParam(k, KP_public, &blob), GP_OK);
  EXPECT_EQ(get_bytes(k, KP_public), pub);
  // Private key: 32 little-endian bytes, held big-endian under the pair's mask.
  uint8_t d[32];
  gp_pair_plain_private(gp_pair(src), d);
  std::vector<uint8_t> d_le(d, d + 32);
  std::reverse(d_le.begin(), d_le.end());
  blob = {d_le.data(), 31};
  EXPECT_EQ(GPSetKeyParam(k, KP_private, &blob), GP_ERR_INVALID_ARG);
  // Only 1..q-1 is a key: the order and zero are refused, q - 1 is taken.
  std::vector<uint8_t> q_le = order_le(gp_pair(k)->curve), zero(32, 0);
  for (const std::vector<uint8_t>* bad : {&q_le, &zero}) {
    blob = {bad->data(), 32};
    EXPECT_EQ(GPSetKeyParam(k, KP_private, &blob), GP_ERR_INVALID_ARG);
  }
  EXPECT_EQ(get_u32(k, KP_private), 0u);
  q_le[0] -= 1;  // q is odd
  blob = {q_le.data(), 32};
  EXPECT_EQ(GPSetKeyParam(k, KP_private, &blob), GP_OK);
  blob = {d_le.data(), 32};
  ASSERT_EQ(GPSetKeyParam(k, KP_private, &blob), GP_OK);
  EXPECT_EQ(get_u32(k, KP_private), 32u);
  uint8_t back[32];
  gp_pair_plain_private(gp_pair(k), back);
  EXPECT_EQ(std::memcmp(back, d, 32), 0);
  EXPECT_EQ(GPSetKeyParam(k, KP_hashalg, &blob), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPSetKeyParam(k, KP_exportable, &blob), GP_ERR_INVALID_ARG);
}

// Every object comes from the host's allocate entry and goes back through its free entry.
int g_allocs = 0, g_frees = 0;
void* count_alloc(size_t n, uint32_t) {
  ++g_allocs;
  return std::malloc(n);
}
void count_free(void* p) {
  ++g_frees;
  std::free(p);
}

TEST(GpKeysMemory, HostMemoryBalances) {
  gptest::init();
  GPOsServices s{count_alloc, count_free, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  {
    gptest::Provider p(&s);
    std::vector<GPKeyHandle*> keys(6);
    for (uint32_t c = 1; c <= 3; ++c) ASSERT_EQ(GPGenKey(p, c, &keys[c - 1]), GP_OK);
    ASSERT_EQ(GPGenKeyPair(p, 3, 0, &keys[3]), GP_OK);
    ASSERT_EQ(GPDuplicateKey(keys[2], &keys[4]), GP_OK);
    ASSERT_EQ(GPGenKeyPair(p, 1, 1, &keys[5]), GP_OK);
    EXPECT_GT(g_allocs, 12);
    for (GPKeyHandle* k : keys) EXPECT_EQ(GPDestroyKey(k), GP_OK);
    EXPECT_EQ(GPDestroyKey(nullptr), GP_ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(g_allocs, g_frees);
}

// Pairs in the key container, when the build has one (the user logged in to create them).
TEST(GpKeysStored, StoredPairParameters) {
  if (!gp_storage_put_pair) GTEST_SKIP() << "no key container in this build";
  gptest::init();
  gptest::Provider p;
  // A new container opens for the security officer with the default passphrase.
  const uint8_t so[] = "90817263", user[] = "user-secret";
  const GPStatus steps[3] = {GPStorageInit(p, so, 8), GPStorageInitUserPassphrase(p, user, sizeof user),
                             GPStorageLogin(p, GP_ROLE_USER, user, sizeof user)};
  for (GPStatus s : steps)
    ASSERT_EQ(s, GP_OK) << "the key container could not be prepared: " << GPStrStatus(int32_t(s));
  GPKeyHandle* k = nullptr;
  ASSERT_EQ(GPGenKeyPair(p, 5, GP_KEYPAIR_EXPORTABLE, &k), GP_OK);
  EXPECT_EQ(k->kind, static_cast<uint32_t>(GP_KIND_STORED));
  EXPECT_EQ(get_u32(k, KP_Alg), 5u);
  EXPECT_EQ(get_u32(k, KP_hashalg), 5u);
  EXPECT_EQ(get_u32(k, KP_exportable), 1u);
  EXPECT_EQ(get_u32(k, KP_trusted), 0u);
  EXPECT_EQ(get_u32(k, KP_private), 32u);
  EXPECT_EQ(get_bytes(k, KP_public).size(), 64u);
  get_u32(k, KP_SectionSize, GP_ERR_INVALID_ARG);
  const std::vector<uint8_t> q_le = order_le(gp_stored(k)->curve);
  GPBlob order{q_le.data(), static_cast<uint32_t>(q_le.size())};
  EXPECT_EQ(GPSetKeyParam(k, KP_private, &order), GP_ERR_INVALID_ARG);
  const uint32_t flags = 0x1234;
  GPBlob blob{reinterpret_cast<const uint8_t*>(&flags), 4};
  ASSERT_EQ(GPSetKeyParam(k, KP_flags, &blob), GP_OK);
  EXPECT_EQ(get_u32(k, KP_flags), flags);
  const std::vector<uint8_t> cert = hex("3082000130");
  blob = {cert.data(), static_cast<uint32_t>(cert.size())};
  ASSERT_EQ(GPSetKeyParam(k, KP_certificate, &blob), GP_OK);
  EXPECT_EQ(get_bytes(k, KP_certificate), cert);
  ASSERT_EQ(GPStorageLogout(p, GP_ROLE_USER), GP_OK);
  get_u32(k, KP_private, GP_ERR_NOT_LOGGED_IN);
  EXPECT_EQ(GPDestroyKey(k), GP_OK);
}

}  // namespace
