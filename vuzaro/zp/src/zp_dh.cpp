// Key-exchange methods: MODP and ECP groups, X25519 and X448 through libcrypto; GOST R 34.10-2012 and the
// VKO agreements through cipherkit's curves.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include <cipherkit/ec.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost94.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <zp/alg_vocabulary.h>

#include "zp_internal.h"

namespace zp {

namespace {

// The deleters below let unique_ptr own libcrypto objects, so each early return in the methods
// frees what was made so far. unique_ptr skips its deleter for a null pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
// BN_clear_free zeroes the number before it frees it. The same Bn type holds private exponents as
// well as public values, so the clearing form serves both.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Bld = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// The primes of the two smallest MODP groups (RFC 2409), which libcrypto does not name.
const char* const kModp768 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A43"
    "1B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF";
const char* const kModp1024 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A43"
    "1B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B"
    "1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// Shared by the libcrypto methods: the local key and the derivation against a peer key.
class OpensslExchange : public KeyExchange {
public:
  // Runs the steps shared by the subclasses, which supply public_size() and peer_from_bytes(). A
  // local key must exist first, from generate() or set_param(). The peer value must have exactly
  // the wire length, such as 256 bytes for modp_2048, 64 for the 256-bit curve or 32 for X25519. A
  // refused peer gives ZP_ERR_BAD_PARAMETERS, a failed library setup ZP_ERR_INTERNAL.
  int32_t derive(const uint8_t* peer, size_t length, SecretBytes& secret) override {
    if (!key_) return ZP_ERR_BAD_PARAMETERS;
    if (peer == nullptr || length != public_size()) return ZP_ERR_BAD_PARAMETERS;
    Pkey peer_key = peer_from_bytes(peer, length);
    if (!peer_key) return ZP_ERR_BAD_PARAMETERS;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return ZP_ERR_INTERNAL;
    // Plain DH derivation drops leading zero bytes of the secret. With padding the secret keeps
    // the length of the prime, so both sides feed the same bytes onward even when the number is
    // short.
    if (pad_dh_ && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1) return ZP_ERR_INTERNAL;
    // The last argument asks libcrypto to validate the peer key. It is 0 just where
    // peer_from_bytes() has already done so, which saves repeating the work.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), peer_checked_ ? 0 : 1) != 1)
      return ZP_ERR_BAD_PARAMETERS;
    // The first call with a null buffer reports the largest size needed. The second writes the
    // secret and sets n to the true length, hence the second resize below.
    size_t n = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) return ZP_ERR_INTERNAL;
    secret.resize(n);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1) {
      secret.wipe();
      return ZP_ERR_BAD_PARAMETERS;
    }
    secret.resize(n);
    // X25519 and X448 refuse an all-zero result (RFC 7748 section 6).
    bool zero = true;
    // The loop goes over all n bytes and applies to each method of this class, not just the X
    // curves. An empty result would also leave the flag true and be refused.
    for (size_t i = 0; i < n; ++i) zero = zero && secret.data()[i] == 0;
    if (zero) {
      secret.wipe();
      return ZP_ERR_BAD_PARAMETERS;
    }
    return ZP_OK;
  }

protected:
  // The exact length in bytes of a public value on the wire, for the peer's as for our own.
  virtual size_t public_size() const = 0;
  // Builds a public key object from wire bytes, or returns null to refuse them. derive() has
  // checked the pointer and the length before it calls this.
  virtual Pkey peer_from_bytes(const uint8_t* peer, size_t length) = 0;
  // The local key pair, empty until generate() or set_param() succeeds. Both replace it only after
  // the new key is complete, so a failed call leaves the former key in use.
  Pkey key_;
  // Set by the MODP class alone, since the padding option belongs to DH contexts.
  bool pad_dh_ = false;
  bool peer_checked_ = false;  // peer_from_bytes refuses an invalid peer value: the derivation need not check again
};

// Finite-field groups with generator 2. A group is described either by a libcrypto name or by a
// hexadecimal prime: exactly one of group_ and prime_hex_ is set, and prime() and build() branch
// on which.
class ModpExchange : public OpensslExchange {
public:
  explicit ModpExchange(uint32_t type) {
    pad_dh_ = true;
    switch (type) {
      case IKE_TYPE_MODP768:
        prime_hex_ = kModp768;
        bits_ = 768;
        break;
      case IKE_TYPE_MODP1024:
        prime_hex_ = kModp1024;
        bits_ = 1024;
        break;
      case IKE_TYPE_MODP1536:
        group_ = "modp_1536";
        bits_ = 1536;
        break;
      case IKE_TYPE_MODP2048:
        group_ = "modp_2048";
        bits_ = 2048;
        break;
      case IKE_TYPE_MODP3072:
        group_ = "modp_3072";
        bits_ = 3072;
        break;
      case IKE_TYPE_MODP4096:
        group_ = "modp_4096";
        bits_ = 4096;
        break;
      case IKE_TYPE_MODP6144:
        group_ = "modp_6144";
        bits_ = 6144;
        break;
      // make_key_exchange() passes only MODP types, so this branch stands for IKE_TYPE_MODP8192. A
      // new group needs its own case here as well as in the factory.
      default:
        group_ = "modp_8192";
        bits_ = 8192;
        break;
    }
  }
  // Key generation starts from a key object that holds just the group parameters. libcrypto picks
  // the private exponent and computes the public value.
  int32_t generate() override {
    Pkey params = build(nullptr, nullptr, EVP_PKEY_KEY_PARAMETERS);
    if (!params) return ZP_ERR_INTERNAL;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) return ZP_ERR_INTERNAL;
    key_.reset(key);
    return ZP_OK;
  }
  // Installs a given private exponent, read as a big-endian number of at most the prime's length,
  // and computes the matching public value. Zero is refused, because it would give the public
  // value 1.
  int32_t set_param(uint32_t param, const uint8_t* data, size_t length) override {
    if (param != ZP_DH_PARAM_PRIVATE || data == nullptr || length == 0 || length > bits_ / 8)
      return ZP_ERR_BAD_PARAMETERS;
    Bn priv(BN_bin2bn(data, static_cast<int>(length), nullptr));
    Bn p = prime();
    if (!priv || !p) return ZP_ERR_NO_MEMORY;
    // y = 2^x mod p.
    Bn g(BN_new()), pub(BN_new());
    BN_CTX* bn_ctx = BN_CTX_new();
    // The order of the terms matters: the allocations are tested before BN_set_word and BN_mod_exp
    // use them.
    const bool ok = g && pub && bn_ctx && BN_set_word(g.get(), 2) && !BN_is_zero(priv.get()) &&
                    BN_mod_exp(pub.get(), g.get(), priv.get(), p.get(), bn_ctx) == 1;
    BN_CTX_free(bn_ctx);
    if (!ok) return ZP_ERR_BAD_PARAMETERS;
    Pkey key = build(pub.get(), priv.get(), EVP_PKEY_KEYPAIR);
    if (!key) return ZP_ERR_BAD_PARAMETERS;
    key_ = std::move(key);
    return ZP_OK;
  }
  int32_t public_value(std::vector<uint8_t>& out) override {
    if (!key_) return ZP_ERR_BAD_PARAMETERS;
    BIGNUM* pub = nullptr;
    // libcrypto allocates the number returned here, so it has to be freed after the copy below.
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return ZP_ERR_INTERNAL;
    out.assign(bits_ / 8, 0);
    // Writes the number big-endian and left-padded to the full length. In a 2048-bit group a
    // public value with 255 significant bytes goes out as one zero byte followed by those 255, as
    // the peer's length check demands.
    const int n = BN_bn2binpad(pub, out.data(), static_cast<int>(out.size()));
    BN_free(pub);
    return n == static_cast<int>(out.size()) ? ZP_OK : ZP_ERR_INTERNAL;
  }

protected:
  size_t public_size() const override { return bits_ / 8; }
  Pkey peer_from_bytes(const uint8_t* peer, size_t length) override {
    Bn pub(BN_bin2bn(peer, static_cast<int>(length), nullptr));
    Bn p = prime();
    if (!pub || !p) return nullptr;
    // 1 < y < p - 1 (RFC 6989 section 2.1); libcrypto's own check follows in the derivation.
    Bn limit(BN_dup(p.get()));
    if (!limit || BN_sub_word(limit.get(), 1) != 1) return nullptr;
    // The limit is p - 1 and both ends are excluded. With p = 23 the limit is 22, so 2 to 21 pass,
    // while 0, 1, 22 and anything larger are refused. The values 1 and p - 1 would confine the
    // secret to 1 or p - 1.
    if (BN_cmp(pub.get(), BN_value_one()) <= 0 || BN_cmp(pub.get(), limit.get()) >= 0) return nullptr;
    return build(pub.get(), nullptr, EVP_PKEY_PUBLIC_KEY);
  }

private:
  // Returns a fresh copy of the prime that the caller owns, or null on failure.
  Bn prime() const {
    if (prime_hex_ != nullptr) {
      BIGNUM* p = nullptr;
      if (BN_hex2bn(&p, prime_hex_) == 0) return nullptr;
      return Bn(p);
    }
    // The named groups carry their prime; read it from a parameter object.
    Pkey params = build(nullptr, nullptr, EVP_PKEY_KEY_PARAMETERS);
    BIGNUM* p = nullptr;
    if (!params || EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_P, &p) != 1) return nullptr;
    return Bn(p);
  }
  // Makes a DH key object from the group and whichever of the two values is given. The selection
  // must agree with them: parameters only for neither, public key for pub, key pair for both.
  Pkey build(const BIGNUM* pub, const BIGNUM* priv, int selection) const {
    Bld bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // Declared outside the branch because the builder keeps pointers to pushed numbers and reads
    // them only in OSSL_PARAM_BLD_to_param. Numbers scoped to the branch would be gone by then.
    Bn p, g;
    if (group_ != nullptr) {
      if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_, 0) != 1) return nullptr;
    } else {
      BIGNUM* raw = nullptr;
      if (BN_hex2bn(&raw, prime_hex_) == 0) return nullptr;
      p.reset(raw);
      g.reset(BN_new());
      if (!g || BN_set_word(g.get(), 2) != 1) return nullptr;
      if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1)
        return nullptr;
    }
    if (pub != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1) return nullptr;
    if (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
      return nullptr;
    return Pkey(key);
  }

  const char* group_ = nullptr;
  const char* prime_hex_ = nullptr;
  // Size of the prime in bits. Divided by 8, it gives the length of public values and the upper
  // bound for a private one.
  size_t bits_ = 0;
};

// The NIST prime curves of the ECP groups (RFC 5903, RFC 5114): all of cofactor 1.
struct EcpCurve {
  const char* name;
  // Bytes of one coordinate, rounded up: 521 bits need (521 + 7) / 8 = 66 bytes.
  size_t field;
};
// The row order is fixed by the indexes in EcpExchange's constructor, and curve_parameters()
// caches one key per row. Moving a row means changing the constructor too.
constexpr EcpCurve kEcpCurves[] = {
    {"prime192v1", 24}, {"secp224r1", 28}, {"prime256v1", 32}, {"secp384r1", 48}, {"secp521r1", 66}};

// A parameters-only key of each curve, made once: keys generated and peer values read from it copy its group,
// where naming the curve builds the group anew each time (a third of a key generation's cost).
const EVP_PKEY* curve_parameters(size_t index) {
  static Pkey keys[std::size(kEcpCurves)];
  static std::once_flag made[std::size(kEcpCurves)];
  // Concurrent first callers for one curve wait here until its key is made, while other curves
  // have flags of their own. A lambda that returns without a key still completes the flag, so the
  // slot stays null and callers must test the result.
  std::call_once(made[index], [index] {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kEcpCurves[index].name), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_paramgen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_params(ctx.get(), params) == 1 &&
        EVP_PKEY_paramgen(ctx.get(), &key) == 1)
      keys[index].reset(key);
  });
  // The pointer is borrowed from the static array: callers neither free nor modify the key, which
  // all exchanges on that curve share.
  return keys[index].get();
}

// Elliptic-curve groups whose wire values are x || y, while libcrypto's uncompressed points carry
// a leading 4. The format byte is stripped in public_value() and put back in peer_from_bytes().
class EcpExchange : public OpensslExchange {
public:
  explicit EcpExchange(uint32_t type) {
    switch (type) {
      case IKE_TYPE_ECP192:
        curve_index_ = 0;
        break;
      case IKE_TYPE_ECP224:
        curve_index_ = 1;
        break;
      case IKE_TYPE_ECP256:
        curve_index_ = 2;
        break;
      case IKE_TYPE_ECP384:
        curve_index_ = 3;
        break;
      // With the types the factory passes, this is IKE_TYPE_ECP521.
      default:
        curve_index_ = 4;
        break;
    }
    curve_ = kEcpCurves[curve_index_].name;
    field_ = kEcpCurves[curve_index_].field;
    // peer_from_bytes() ends with a point check of its own, so derive() tells libcrypto not to
    // validate again. If that check is ever removed, this must go back to false.
    peer_checked_ = true;
  }
  int32_t generate() override {
    const EVP_PKEY* params = curve_parameters(curve_index_);
    if (params == nullptr) return ZP_ERR_INTERNAL;
    // The cast only satisfies the library's signature. The shared key serves as a template for the
    // curve, and the new pair is a separate object.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(params), nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) return ZP_ERR_INTERNAL;
    key_.reset(key);
    return ZP_OK;
  }
  // Takes the private scalar as a big-endian number of 1 to field_ bytes. It has to lie between 1
  // and the curve order minus 1; the length test alone does not ensure that, so the order is
  // compared below.
  int32_t set_param(uint32_t param, const uint8_t* data, size_t length) override {
    if (param != ZP_DH_PARAM_PRIVATE || data == nullptr || length == 0 || length > field_) return ZP_ERR_BAD_PARAMETERS;
    Bn priv(BN_bin2bn(data, static_cast<int>(length), nullptr));
    if (!priv || BN_is_zero(priv.get())) return ZP_ERR_BAD_PARAMETERS;
    // The public point d G, computed through a key object of the curve.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve_));
    if (group == nullptr) return ZP_ERR_INTERNAL;
    EC_POINT* point = EC_POINT_new(group);
    // One format byte and two coordinates, which makes 65 bytes for the 256-bit curve.
    std::vector<uint8_t> pub(1 + 2 * field_);
    // The null test and the range test come before the multiplication. With no second point given,
    // EC_POINT_mul multiplies the generator by the scalar. EC_POINT_point2oct returns the bytes
    // written, or 0 on failure, so comparing with the full size covers both.
    const bool ok =
        point != nullptr && BN_cmp(priv.get(), EC_GROUP_get0_order(group)) < 0 &&
        EC_POINT_mul(group, point, priv.get(), nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) == pub.size();
    EC_POINT_free(point);
    EC_GROUP_free(group);
    if (!ok) return ZP_ERR_BAD_PARAMETERS;
    Pkey key = build(pub.data(), pub.size(), priv.get());
    if (!key) return ZP_ERR_BAD_PARAMETERS;
    key_ = std::move(key);
    return ZP_OK;
  }
  int32_t public_value(std::vector<uint8_t>& out) override {
    if (!key_) return ZP_ERR_BAD_PARAMETERS;
    std::vector<uint8_t> point(1 + 2 * field_);
    size_t n = 0;
    // A length other than 1 + 2 * field_ or a first byte other than 4 means the point is not in
    // uncompressed form, and cutting off one byte would not leave x || y.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1 ||
        n != point.size() || point[0] != 4)
      return ZP_ERR_INTERNAL;
    // RFC 5903: x || y without the point-format byte.
    out.assign(point.begin() + 1, point.end());
    return ZP_OK;
  }

protected:
  size_t public_size() const override { return 2 * field_; }
  Pkey peer_from_bytes(const uint8_t* peer, size_t length) override {
    std::vector<uint8_t> point(1 + length);
    point[0] = 4;
    std::memcpy(point.data() + 1, peer, length);
    const EVP_PKEY* params = curve_parameters(curve_index_);
    if (params == nullptr) return nullptr;
    // The peer's point is set on a duplicate, since writing it into the cached key would change it
    // for the other exchanges on this curve.
    Pkey key(EVP_PKEY_dup(const_cast<EVP_PKEY*>(params)));
    if (!key || EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1) return nullptr;
    // The peer's point must lie on the curve, not at infinity, its coordinates below the prime (the quick check);
    // with cofactor 1 every such point has the group's order, so the full check's multiplication by the order
    // proves nothing more.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    return key;
  }

private:
  // Makes an EC key object from an encoded point and, if priv is given, its scalar. The presence
  // of priv also decides whether libcrypto imports a key pair or a public key.
  Pkey build(const uint8_t* pub, size_t pub_length, const BIGNUM* priv) const {
    Bld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pub_length) != 1)
      return nullptr;
    if (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
      return nullptr;
    return Pkey(key);
  }

  // Picks both the row of kEcpCurves and the cached key in curve_parameters(). The name and
  // coordinate size below are copied from that row.
  size_t curve_index_ = 0;
  const char* curve_;
  size_t field_;
};

// X25519 and X448 keys travel as raw strings of one fixed size, so no format bytes or padding are
// needed. Low-order peer values show up as an all-zero secret, which derive() refuses.
class XExchange : public OpensslExchange {
public:
  // Any type other than X25519 is taken as X448, which holds for the two types the factory sends
  // here.
  explicit XExchange(uint32_t type)
      : nid_(type == IKE_TYPE_X25519 ? EVP_PKEY_X25519 : EVP_PKEY_X448), size_(type == IKE_TYPE_X25519 ? 32 : 56) {}
  int32_t generate() override {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid_, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) return ZP_ERR_INTERNAL;
    key_.reset(key);
    return ZP_OK;
  }
  // Unlike the MODP and ECP methods, which accept shorter numbers, this takes exactly 32 or 56
  // bytes, because a raw key is a string of fixed length.
  int32_t set_param(uint32_t param, const uint8_t* data, size_t length) override {
    if (param != ZP_DH_PARAM_PRIVATE || data == nullptr || length != size_) return ZP_ERR_BAD_PARAMETERS;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(nid_, nullptr, data, length);
    if (key == nullptr) return ZP_ERR_BAD_PARAMETERS;
    key_.reset(key);
    return ZP_OK;
  }
  int32_t public_value(std::vector<uint8_t>& out) override {
    if (!key_) return ZP_ERR_BAD_PARAMETERS;
    out.assign(size_, 0);
    size_t n = out.size();
    return EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n) == 1 && n == size_ ? ZP_OK : ZP_ERR_INTERNAL;
  }

protected:
  size_t public_size() const override { return size_; }
  Pkey peer_from_bytes(const uint8_t* peer, size_t length) override {
    return Pkey(EVP_PKEY_new_raw_public_key(nid_, nullptr, peer, length));
  }

private:
  int nid_;
  size_t size_;
};

// GOST R 34.10 agreements. Public values on the wire are x || y, each coordinate little-endian.
// VKO methods (RFC 7836 section 4.3; VKO GOST R 34.10-2001 of RFC 4357 section 5.2): the shared secret
// is the hash of the point K = (cofactor * UKM * d) Q written as little-endian x || y. The plain
// GOST R 34.10-2012 methods use UKM 1 and the hash of the matching size.
class GostExchange : public KeyExchange {
public:
  // The type sets the starting curve and, later in derive(), the hash. The default branch serves
  // the two 512-bit types. ZP_DH_PARAM_CURVE may replace the curve before a key exists.
  explicit GostExchange(uint32_t type) : type_(type) {
    switch (type) {
      case IKE_TYPE_VKO2001:
        curve_ = 0;
        break;  // VuzaroPro-A
      case IKE_TYPE_GOST2012_256:
      case IKE_TYPE_VKO2012_256:
        curve_ = 5;
        break;  // tc26 256 A
      default:
        curve_ = 6;
        break;  // tc26 512 A
    }
    // The number 1 leaves the product in the key agreement unchanged. It stays in force until
    // ZP_DH_PARAM_UKM sets another value.
    ukm_.assign(1, 1);
  }
  // The private key sits in a plain array, so nothing else would clear it when the object goes
  // away.
  ~GostExchange() override { OPENSSL_cleanse(d_, sizeof(d_)); }
  int32_t generate() override {
    const ec_context_t* ctx = context();
    if (ctx == nullptr) return ZP_ERR_NOT_INITIALIZED;
    uint8_t random[64];
    const size_t L = field();
    int rc = 2;
    // A return code of 2 asks for another draw, and rc starts at 2 so that the first one happens.
    // After eight such results rc is still 2 and the call ends with ZP_ERR_INTERNAL.
    for (int attempt = 0; attempt < 8 && rc == 2; ++attempt) {
      if (!random_bytes(random, L)) return ZP_ERR_FAILURE;
      rc = ec_make_key(ctx, random, d_, q_);
    }
    OPENSSL_cleanse(random, sizeof(random));
    if (rc != 0) return ZP_ERR_INTERNAL;
    have_key_ = true;
    return ZP_OK;
  }
  int32_t set_param(uint32_t param, const uint8_t* data, size_t length) override {
    if (data == nullptr) return ZP_ERR_BAD_PARAMETERS;
    switch (param) {
      case ZP_DH_PARAM_PRIVATE: {
        const ec_context_t* ctx = context();
        if (ctx == nullptr) return ZP_ERR_NOT_INITIALIZED;
        if (length != field()) return ZP_ERR_BAD_PARAMETERS;
        // GOST private keys travel little-endian, the curve code takes them big-endian.
        for (size_t i = 0; i < length; ++i) d_[i] = data[length - 1 - i];
        // No random bytes are passed here, in contrast to generate(): the private key just stored
        // in d_ is the input, and q_ receives its public point.
        if (ec_make_key(ctx, nullptr, d_, q_) != 0) return ZP_ERR_BAD_PARAMETERS;
        have_key_ = true;
        return ZP_OK;
      }
      case ZP_DH_PARAM_UKM:
        // The bytes are a little-endian number. The limit of 32 keeps the padded form in derive()
        // within its buffer and within the field size of every curve.
        if (length == 0 || length > 32) return ZP_ERR_BAD_PARAMETERS;
        ukm_.assign(data, data + length);
        return ZP_OK;
      case ZP_DH_PARAM_CURVE: {
        // The curve is locked once a key exists, because d_ and q_ have meaning only on the curve
        // they were made for. The index arrives as four bytes in the machine's own byte order.
        if (length != 4 || have_key_) return ZP_ERR_BAD_PARAMETERS;
        uint32_t index;
        std::memcpy(&index, data, 4);
        if (index >= kEcCurveCount) return ZP_ERR_BAD_PARAMETERS;
        curve_ = static_cast<int>(index);
        return context() != nullptr ? ZP_OK : ZP_ERR_BAD_PARAMETERS;
      }
      default:
        return ZP_ERR_BAD_PARAMETERS;
    }
  }
  int32_t public_value(std::vector<uint8_t>& out) override {
    if (!have_key_) return ZP_ERR_BAD_PARAMETERS;
    const size_t L = field();
    out.resize(2 * L);
    // q_ holds big-endian x || y. Each coordinate is reversed on its own and x stays first: with L
    // = 32, out[0] is q_[31] and out[32] is q_[63].
    for (size_t i = 0; i < L; ++i) {
      out[i] = q_[L - 1 - i];
      out[L + i] = q_[2 * L - 1 - i];
    }
    return ZP_OK;
  }
  // Turns the peer's point big-endian, lets ec_vko compute the shared point, turns that back to
  // little-endian and hashes it. The secret is 32 or 64 bytes, depending on the type.
  int32_t derive(const uint8_t* peer, size_t length, SecretBytes& secret) override {
    const ec_context_t* ctx = context();
    if (ctx == nullptr) return ZP_ERR_NOT_INITIALIZED;
    const size_t L = field();
    if (!have_key_ || peer == nullptr || length != 2 * L) return ZP_ERR_BAD_PARAMETERS;
    // Room for two coordinates of the largest field, 64 bytes each. On a 32-byte curve only the
    // first 64 bytes are used.
    uint8_t peer_be[128];
    for (size_t i = 0; i < L; ++i) {
      peer_be[i] = peer[L - 1 - i];
      peer_be[L + i] = peer[2 * L - 1 - i];
    }
    // UKM as a big-endian number of a whole count of 32-bit words, as the curve code takes it; the
    // bytes are the little-endian number RFC 7836 prints.
    const size_t ukm_len = (ukm_.size() + 3) / 4 * 4;
    // Rounding up to whole words turns 1 byte into 4 and 5 bytes into 8. Since set_param() admits
    // 1 to 32 bytes, the result lies between 4 and 32.
    if (ukm_len > L) return ZP_ERR_BAD_PARAMETERS;
    uint8_t ukm_be[64] = {};
    // Reverses the bytes against the end of the padded number, so the zeros stay in front. The
    // starting value 1 becomes 00 00 00 01, and 01 02 03 04 05 becomes 00 00 00 05 04 03 02 01.
    for (size_t i = 0; i < ukm_.size(); ++i) ukm_be[ukm_len - 1 - i] = ukm_[i];
    uint8_t point[128];
    if (ec_vko(ctx, d_, peer_be, ukm_be, static_cast<uint32_t>(ukm_len), point) != 0) return ZP_ERR_BAD_PARAMETERS;
    uint8_t point_le[128];
    for (size_t i = 0; i < L; ++i) {
      point_le[i] = point[L - 1 - i];
      point_le[L + i] = point[2 * L - 1 - i];
    }
    OPENSSL_cleanse(point, sizeof(point));
    uint8_t digest[64];
    size_t digest_size = 32;
    // The hash follows the type and not the curve, so choosing another curve by parameter leaves
    // the length of the secret as it was.
    if (type_ == IKE_TYPE_VKO2001) {
      // The expanded table is built on first use, under the language's guarantee for static
      // locals, and is then shared read-only by all threads.
      static const Gost89SboxTable table = [] {
        Gost89SboxTable t;
        gost28147_expand_sbox(&t, &gost94_sbox_vuzaropro);
        return t;
      }();
      Gost94Context c;
      gost94_init(&c, &table);
      gost94_update(&c, point_le, 2 * L);
      gost94_final(&c, digest);
      gost94_release(&c);
    } else if (type_ == IKE_TYPE_VKO2012_512 || type_ == IKE_TYPE_GOST2012_512) {
      streebog(512, point_le, 2 * L, digest);
      digest_size = 64;
    } else {
      streebog(256, point_le, 2 * L, digest);
    }
    OPENSSL_cleanse(point_le, sizeof(point_le));
    secret = SecretBytes(digest, digest_size);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ZP_OK;
  }

private:
  // Null means the curve's context is not available, so callers test it before they use the curve.
  const ec_context_t* context() const { return gp_curve_context(curve_); }
  // Coordinate size in bytes: 32 for curve indexes 0 to 5 and 9, otherwise 64. This has to match
  // the curves behind gp_curve_context(), since the buffer offsets and length checks of this class
  // rest on it.
  size_t field() const { return (curve_ <= 5 || curve_ == 9) ? 32 : 64; }

  uint32_t type_;
  int curve_;
  bool have_key_ = false;
  // Big-endian private key in the first field() bytes, valid only while have_key_ is set.
  uint8_t d_[64] = {};
  // Public point as big-endian x || y. y starts at offset field(), not at a fixed 64.
  uint8_t q_[128] = {};
  std::vector<uint8_t> ukm_;
};

}  // namespace

// Maps a method type to a new object owned by the caller, or null for a type it does not know. The
// constructors treat their default branch as one particular remaining type, so a type added here
// without a case there would silently get that group.
std::unique_ptr<KeyExchange> make_key_exchange(uint32_t type) {
  switch (type) {
    case IKE_TYPE_MODP768:
    case IKE_TYPE_MODP1024:
    case IKE_TYPE_MODP1536:
    case IKE_TYPE_MODP2048:
    case IKE_TYPE_MODP3072:
    case IKE_TYPE_MODP4096:
    case IKE_TYPE_MODP6144:
    case IKE_TYPE_MODP8192:
      return std::make_unique<ModpExchange>(type);
    case IKE_TYPE_ECP192:
    case IKE_TYPE_ECP224:
    case IKE_TYPE_ECP256:
    case IKE_TYPE_ECP384:
    case IKE_TYPE_ECP521:
      return std::make_unique<EcpExchange>(type);
    case IKE_TYPE_X25519:
    case IKE_TYPE_X448:
      return std::make_unique<XExchange>(type);
    case IKE_TYPE_VKO2001:
    case IKE_TYPE_GOST2012_256:
    case IKE_TYPE_GOST2012_512:
    case IKE_TYPE_VKO2012_256:
    case IKE_TYPE_VKO2012_512:
      return std::make_unique<GostExchange>(type);
    default:
      return nullptr;
  }
}

}  // namespace zp
