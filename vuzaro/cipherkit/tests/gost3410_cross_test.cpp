// Signatures on every curve context against two independent implementations: libgcrypt (GOST signatures
// with (flags gost)) and the OpenSSL GOST engine (EVP_PKEY sign and verify with the engine's key
// methods). Each library's curve is picked by the standard parameter-set OID (in libgcrypt, which lacks
// some of these aliases, else by equal numbers) and its p, a, b, q and G must equal the context's. Per
// case: a random key pair from our key making, our signature verified there, the library's signature
// verified here, and now and then a damaged signature refused on both sides.
#include <gtest/gtest.h>

#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>
#include <cipherkit/pubkey_blob.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include <vt_test/depth.h>

#include "test_util.h"

#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif
#ifdef CIPHERKIT_HAVE_OPENSSL
// The GOST engine is reached through the ENGINE and EC_KEY interfaces, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#endif

using namespace cktest;

namespace {

using Bytes = std::vector<uint8_t>;

struct CurveCase {
  int context;
  const char* oid;  // the standard parameter set holding the context's numbers
  int cases;        // at full depth
};

// Contexts 9 and 10 have no OID of their own in the engine; the standards name their test sets so.
const CurveCase kCurves[] = {
    {0, "1.2.643.2.2.35.1", 1000},    {1, "1.2.643.2.2.35.2", 1000},     {2, "1.2.643.2.2.35.3", 1000},
    {3, "1.2.643.2.2.36.0", 1000},    {4, "1.2.643.2.2.36.1", 1000},     {5, "1.2.643.7.1.2.1.1.1", 1000},
    {6, "1.2.643.7.1.2.1.2.1", 1000}, {7, "1.2.643.7.1.2.1.2.2", 1000},  {8, "1.2.643.7.1.2.1.2.3", 1000},
    {9, "1.2.643.2.2.35.0", 1000},    {10, "1.2.643.7.1.2.1.2.0", 1000},
};

// Big-endian number without leading zero bytes, as text: numbers compare whatever their padding.
std::string num_hex(const uint8_t* p, size_t n) {
  while (n > 0 && *p == 0) ++p, --n;
  return to_hex(p, n);
}
std::string num_hex(const uint32_t* words, uint32_t n) {
  Bytes b(4 * n);
  bn_to_be_bytes(b.data(), words, n);
  return num_hex(b.data(), b.size());
}

Bytes pad_left(const uint8_t* p, size_t n, size_t len) {
  while (n > len && *p == 0) ++p, --n;
  Bytes out(len - std::min(n, len), 0);
  out.insert(out.end(), p, p + std::min(n, len));
  return out;
}

// A random scalar in 1 .. q-1, with every length of leading zeros now and then.
Bytes random_below_q(const ec_context_t* X) {
  const uint32_t L = 4 * X->q.n;
  Bytes d = random_bytes(L);
  const size_t zeros = rng()() % 8 == 0 ? rng()() % L : 0;
  std::fill(d.begin(), d.begin() + static_cast<long>(zeros), 0);
  uint32_t w[kBnMaxWords] = {};
  bn_from_be_bytes(w, d.data(), L);
  if (bn_cmp(w, X->q.m, X->q.n) >= 0) d[0] = 0;
  if (std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; })) d[L - 1] = 1;
  return d;
}

// What a library under test offers; a library that is absent or lacks the curve skips the test.
class SignaturePeer {
public:
  virtual ~SignaturePeer() = default;
  // Chooses the curve of the OID and returns "" when its numbers equal the context's, else why not.
  virtual std::string bind(const ec_context_t* X, const char* oid) = 0;
  // Prepares the key pair d (big-endian) and Q (x || y big-endian) for the next sign and verify.
  virtual void set_key(const Bytes& d, const Bytes& q) = 0;
  // Signature r || s (big-endian) of the hash value e (big-endian), or empty on failure.
  virtual Bytes sign(const Bytes& e) = 0;
  virtual bool verify(const Bytes& e, const Bytes& sig) = 0;
};

#ifdef CIPHERKIT_HAVE_GCRYPT

struct SexpDel {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDel>;

Bytes sexp_bytes(gcry_sexp_t s, const char* token) {
  Sexp t(gcry_sexp_find_token(s, token, 0));
  if (!t) return {};
  size_t n = 0;
  const char* p = gcry_sexp_nth_data(t.get(), 1, &n);
  return p ? Bytes(p, p + n) : Bytes{};
}

class GcryptPeer : public SignaturePeer {
public:
  GcryptPeer() {
    gcry_check_version(nullptr);
    // Signing draws k from the library's generator; the quick pool keeps the run short.
    gcry_control(GCRYCTL_ENABLE_QUICK_RANDOM, 0);
  }
  // By the OID where libgcrypt knows it as an alias, else the one of its curves with the same numbers.
  std::string bind(const ec_context_t* X, const char* oid) override {
    X_ = X;
    L_ = 4 * X->q.n;
    std::string why = same_numbers(oid);
    if (why.empty()) {
      curve_ = oid;
      return "";
    }
    const char* name;
    unsigned int bits;
    for (int i = 0; (name = gcry_pk_get_curve(nullptr, i, &bits)) != nullptr; ++i) {
      if (same_numbers(name).empty()) {
        curve_ = name;
        return "";
      }
    }
    return why;
  }
  void set_key(const Bytes& d, const Bytes& q) override {
    gcry_sexp_t s = nullptr;
    gcry_sexp_build(&s, nullptr, "(private-key(ecc(curve %s)(d %b)))", curve_.c_str(), static_cast<int>(d.size()),
                    d.data());
    priv_.reset(s);
    Bytes point = {4};
    point.insert(point.end(), q.begin(), q.end());
    gcry_sexp_build(&s, nullptr, "(public-key(ecc(curve %s)(q %b)))", curve_.c_str(), static_cast<int>(point.size()),
                    point.data());
    pub_.reset(s);
  }
  Bytes sign(const Bytes& e) override {
    gcry_sexp_t data = nullptr, sig = nullptr;
    gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", static_cast<int>(e.size()), e.data());
    Sexp hold(data);
    if (gcry_pk_sign(&sig, data, priv_.get()) != 0) return {};
    Sexp hold_sig(sig);
    const Bytes r = sexp_bytes(sig, "r"), s = sexp_bytes(sig, "s");
    Bytes out = pad_left(r.data(), r.size(), L_);
    const Bytes sp = pad_left(s.data(), s.size(), L_);
    out.insert(out.end(), sp.begin(), sp.end());
    return out;
  }
  bool verify(const Bytes& e, const Bytes& sig) override {
    gcry_sexp_t data = nullptr, sv = nullptr;
    gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", static_cast<int>(e.size()), e.data());
    gcry_sexp_build(&sv, nullptr, "(sig-val(gost(r %b)(s %b)))", static_cast<int>(L_), sig.data(), static_cast<int>(L_),
                    sig.data() + L_);
    Sexp hold_data(data), hold_sig(sv);
    return gcry_pk_verify(sv, data, pub_.get()) == 0;
  }

private:
  std::string same_numbers(const char* curve) const {
    const ec_context_t* X = X_;
    Sexp params(gcry_pk_get_param(GCRY_PK_ECC, curve));
    if (!params) return std::string("libgcrypt does not know ") + curve;
    const Bytes g = sexp_bytes(params.get(), "g");
    if (g.size() < 3 || g[0] != 4) return "no uncompressed generator";
    const size_t half = (g.size() - 1) / 2;
    const uint32_t F = 4 * X->curve.p.n;
    Bytes ours_g(2 * F);
    ec_point_to_bytes(ours_g.data(), &X->g, F);
    auto field = [&](const char* token) {
      const Bytes v = sexp_bytes(params.get(), token);
      return num_hex(v.data(), v.size());
    };
    const struct {
      const char* name;
      std::string theirs, ours;
    } fields[] = {
        {"p", field("p"), num_hex(X->curve.p.m, X->curve.p.n)},
        {"a", field("a"), num_hex(X->curve.a, X->curve.p.n)},
        {"b", field("b"), num_hex(X->curve.b, X->curve.p.n)},
        {"q", field("n"), num_hex(X->q.m, X->q.n)},
        {"x", num_hex(g.data() + 1, half), num_hex(ours_g.data(), F)},
        {"y", num_hex(g.data() + 1 + half, half), num_hex(ours_g.data() + F, F)},
    };
    for (const auto& f : fields)
      if (f.theirs != f.ours) return std::string(curve) + ": " + f.name + " differs";
    return "";
  }

  const ec_context_t* X_ = nullptr;
  uint32_t L_ = 0;
  std::string curve_;
  Sexp priv_, pub_;
};

#endif  // CIPHERKIT_HAVE_GCRYPT

#ifdef CIPHERKIT_HAVE_OPENSSL

struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

std::string bn_hex(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return num_hex(out.data(), out.size());
}

// The engine takes the digest as a little-endian number and writes the signature as s || r.
class GostEnginePeer : public SignaturePeer {
public:
  GostEnginePeer() {
    engine_ = ENGINE_by_id("gost");
    if (engine_ && ENGINE_init(engine_) != 1) {
      ENGINE_free(engine_);
      engine_ = nullptr;
    }
    // Key objects of the GOST types need the engine's key methods registered (for its own types only;
    // nothing becomes a default for other algorithms).
    if (engine_) {
      ENGINE_register_pkey_asn1_meths(engine_);
      ENGINE_register_pkey_meths(engine_);
    }
  }
  ~GostEnginePeer() override {
    EVP_PKEY_free(key_);
    if (engine_) {
      ENGINE_finish(engine_);
      ENGINE_free(engine_);
    }
  }
  std::string bind(const ec_context_t* X, const char* oid) override {
    if (!engine_) return "the OpenSSL GOST engine is not installed";
    X_ = X;
    L_ = 4 * X->q.n;
    // The DER of the context's own identifier equals the OID chosen here (contexts 9 and 10 have none).
    uint8_t der[11];
    uint32_t der_len = 0;
    gp_curve_oid(static_cast<uint32_t>(index_of(X)), der, &der_len);
    if (der_len > 0) {
      ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
      unsigned char buf[32];
      unsigned char* w = buf;
      const int n = obj ? i2d_ASN1_OBJECT(obj, &w) : 0;
      ASN1_OBJECT_free(obj);
      if (n != static_cast<int>(der_len) || !std::equal(der, der + der_len, buf)) return "OID table mismatch";
    }
    const int nid = L_ == 32 ? NID_id_GostR3410_2012_256 : NID_id_GostR3410_2012_512;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(nid, engine_);
    EVP_PKEY* k = nullptr;
    const bool made = c && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_CTX_ctrl_str(c, "paramset", oid) > 0 &&
                      EVP_PKEY_keygen(c, &k) == 1;
    EVP_PKEY_CTX_free(c);
    if (!made) return std::string("the engine has no key pairs on ") + oid;
    EVP_PKEY_free(key_);
    key_ = k;
    const EC_GROUP* group = EC_KEY_get0_group(ec());
    Bn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr);
    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x.get(), y.get(), nullptr);
    const uint32_t F = 4 * X->curve.p.n;
    Bytes ours_g(2 * F);
    ec_point_to_bytes(ours_g.data(), &X->g, F);
    const struct {
      const char* name;
      std::string theirs, ours;
    } fields[] = {
        {"p", bn_hex(p.get()), num_hex(X->curve.p.m, X->curve.p.n)},
        {"a", bn_hex(a.get()), num_hex(X->curve.a, X->curve.p.n)},
        {"b", bn_hex(b.get()), num_hex(X->curve.b, X->curve.p.n)},
        {"q", bn_hex(EC_GROUP_get0_order(group)), num_hex(X->q.m, X->q.n)},
        {"x", bn_hex(x.get()), num_hex(ours_g.data(), F)},
        {"y", bn_hex(y.get()), num_hex(ours_g.data() + F, F)},
    };
    for (const auto& f : fields)
      if (f.theirs != f.ours) return std::string(f.name) + " differs: " + f.theirs + " vs " + f.ours;
    return "";
  }
  // The private key goes in as given; the public key is OpenSSL's own d G, which must equal ours.
  void set_key(const Bytes& d, const Bytes& q) override {
    EC_KEY* k = ec();
    const EC_GROUP* group = EC_KEY_get0_group(k);
    Bn dn(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    EC_POINT* pub = EC_POINT_new(group);
    EC_POINT_mul(group, pub, dn.get(), nullptr, nullptr, nullptr);
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(group, pub, x.get(), y.get(), nullptr);
    const uint32_t F = 4 * X_->curve.p.n;
    EXPECT_EQ(bn_hex(x.get()), num_hex(q.data(), F)) << "public key x";
    EXPECT_EQ(bn_hex(y.get()), num_hex(q.data() + F, F)) << "public key y";
    EXPECT_EQ(EC_KEY_set_private_key(k, dn.get()), 1);
    EXPECT_EQ(EC_KEY_set_public_key(k, pub), 1);
    EC_POINT_free(pub);
  }
  Bytes sign(const Bytes& e) override {
    Bytes digest(e.rbegin(), e.rend());
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, engine_);
    Bytes sig(2 * L_);
    size_t len = sig.size();
    const bool ok =
        c && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, sig.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    if (!ok || len != 2 * L_) return {};
    Bytes rs(sig.begin() + L_, sig.end());
    rs.insert(rs.end(), sig.begin(), sig.begin() + L_);
    return rs;
  }
  bool verify(const Bytes& e, const Bytes& sig) override {
    Bytes digest(e.rbegin(), e.rend());
    Bytes sr(sig.begin() + L_, sig.end());
    sr.insert(sr.end(), sig.begin(), sig.begin() + L_);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, engine_);
    const bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_verify(c, sr.data(), sr.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
  }

private:
  EC_KEY* ec() const { return static_cast<EC_KEY*>(EVP_PKEY_get0(key_)); }
  static int index_of(const ec_context_t* X) {
    for (int i = 0; i < static_cast<int>(kEcCurveCount); ++i)
      if (gp_curve_context(i) == X) return i;
    return -1;
  }
  ENGINE* engine_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  const ec_context_t* X_ = nullptr;
  uint32_t L_ = 0;
};

#endif  // CIPHERKIT_HAVE_OPENSSL

enum class Library { Gcrypt, GostEngine };

struct CrossParam {
  Library lib;
  CurveCase curve;
};

std::unique_ptr<SignaturePeer> make_peer(Library lib) {
#ifdef CIPHERKIT_HAVE_GCRYPT
  if (lib == Library::Gcrypt) return std::make_unique<GcryptPeer>();
#endif
#ifdef CIPHERKIT_HAVE_OPENSSL
  if (lib == Library::GostEngine) return std::make_unique<GostEnginePeer>();
#endif
  return nullptr;
}

void PrintTo(const CrossParam& p, std::ostream* os) {
  *os << (p.lib == Library::Gcrypt ? "libgcrypt" : "GOST engine") << ", context " << p.curve.context;
}

class CipherkitGost3410Cross : public ::testing::TestWithParam<CrossParam> {
protected:
  void SetUp() override { ASSERT_EQ(ec_contexts_init(1), 0u); }
};

TEST_P(CipherkitGost3410Cross, SignHereVerifyThereAndBack) {
  const CurveCase& cc = GetParam().curve;
  auto peer = make_peer(GetParam().lib);
  if (!peer) GTEST_SKIP() << "the library is not installed";
  const ec_context_t* X = gp_curve_context(cc.context);
  ASSERT_NE(X, nullptr);
  const std::string why = peer->bind(X, cc.oid);
  if (why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
  ASSERT_EQ(why, "") << "context " << cc.context;
  const uint32_t L = 4 * X->q.n;
  // Cases 0 to 2 are the special hash values, 10 the first damaged signature.
  const int cases = static_cast<int>(vt_test::cases(static_cast<size_t>(cc.cases), 11));
  for (int i = 0; i < cases; ++i) {
    gp_code_level_init(i % 2);  // code level 0 and the processor's level, case by case
    const Bytes d = random_below_q(X);
    Bytes q(2 * L);
    ASSERT_EQ(ec_make_key(X, nullptr, const_cast<uint8_t*>(d.data()), q.data()), 0);
    peer->set_key(d, q);
    // Random hash values, now and then a tiny one, zero, or q itself (both of which sign as e = 1).
    Bytes e = random_bytes(L);
    if (i % 97 == 0 || i == 1 || i == 2) std::fill(e.begin(), e.end() - 1, 0);
    if (i % 194 == 0 || i == 1) e.back() = 0;
    if (i % 89 == 0) bn_to_be_bytes(e.data(), X->q.m, X->q.n);
    // Here -> there.
    Bytes ours(2 * L);
    int rc;
    do {
      const Bytes k = random_below_q(X);
      rc = ec_sign(X, d.data(), k.data(), e.data(), ours.data());
    } while (rc == 2);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(peer->verify(e, ours)) << "case " << i << " sig " << to_hex(ours);
    // There -> here.
    const Bytes theirs = peer->sign(e);
    ASSERT_EQ(theirs.size(), 2 * L) << "case " << i;
    ASSERT_EQ(ec_verify(X, q.data(), e.data(), theirs.data()), 0) << "case " << i << " sig " << to_hex(theirs);
    // A damaged signature is refused on both sides.
    if (i % 10 == 0) {
      Bytes bad = theirs;
      bad[rng()() % bad.size()] ^= static_cast<uint8_t>(1u << (rng()() % 8));
      EXPECT_NE(ec_verify(X, q.data(), e.data(), bad.data()), 0) << "case " << i;
      Bytes bad_ours = ours;
      bad_ours[rng()() % bad_ours.size()] ^= static_cast<uint8_t>(1u << (rng()() % 8));
      EXPECT_FALSE(peer->verify(e, bad_ours)) << "case " << i;
    }
  }
}

std::vector<CrossParam> all_params() {
  std::vector<CrossParam> v;
  for (Library lib : {Library::Gcrypt, Library::GostEngine})
    for (const auto& c : kCurves) v.push_back({lib, c});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Curves, CipherkitGost3410Cross, ::testing::ValuesIn(all_params()), [](const auto& param_info) {
  return std::string(param_info.param.lib == Library::Gcrypt ? "Gcrypt" : "GostEngine") + "Context" +
         std::to_string(param_info.param.curve.context);
});

}  // namespace
