// Key operations of token sessions: signing with a key on the token, verifying with a temporary public-key object,
// digests, stored public keys, random data and seeds.
#include "provider_entry.h"
#include "session_internal.h"

#include <derkit/pki_alg.h>
#include <derkit/pubkey.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace PKCS11 {

namespace {

// Callers pass the bare key kind, without the digest bits: a combined code such as 0xA010F would
// not match until masked with 0xFFFF, as Verify does.
bool IsGostKey(uint32_t key) {
  return key == kKeyGost94 || key == kKeyGost2001 || key == kKeyGost256 || key == kKeyGost512;
}

// One row maps an algorithm code to the mechanism a module is given. The low 16 bits of alg are
// the key kind and the bits above them the digest, so 0x40011 is digest 0x40000 with key kind 0x11
// and gives CKM_ECDSA_SHA256. The last three fields are read just for PSS rows.
struct SignatureRow {
  uint32_t alg;
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE pssHash;  // 0: no PSS parameter
  CK_RSA_PKCS_MGF_TYPE mgf;
  CK_ULONG hashLen;
};

// A code without digest bits maps to a mechanism that signs what the caller has already hashed or
// encoded; the others hash inside the module. PSS has no such row, so code 0x2 finds nothing and
// is refused. The lookup takes the first match, so a code must appear once.
constexpr SignatureRow kSignatures[] = {
    {0x1, CKM_RSA_PKCS, 0, 0, 0},
    {0x80001, CKM_MD5_RSA_PKCS, 0, 0, 0},
    {0x20001, CKM_SHA1_RSA_PKCS, 0, 0, 0},
    {0x30001, CKM_SHA224_RSA_PKCS, 0, 0, 0},
    {0x40001, CKM_SHA256_RSA_PKCS, 0, 0, 0},
    {0x50001, CKM_SHA384_RSA_PKCS, 0, 0, 0},
    {0x60001, CKM_SHA512_RSA_PKCS, 0, 0, 0},
    {0x20002, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20},
    {0x30002, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224, 28},
    {0x40002, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32},
    {0x50002, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, 48},
    {0x60002, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, 64},
    {0x3, CKM_DSA, 0, 0, 0},
    {0x20003, CKM_DSA_SHA1, 0, 0, 0},
    {0x11, CKM_ECDSA, 0, 0, 0},
    {0x20011, CKM_ECDSA_SHA1, 0, 0, 0},
    {0x30011, CKM_ECDSA_SHA224, 0, 0, 0},
    {0x40011, CKM_ECDSA_SHA256, 0, 0, 0},
    {0x50011, CKM_ECDSA_SHA384, 0, 0, 0},
    {0x60011, CKM_ECDSA_SHA512, 0, 0, 0},
    {0x10E, CKM_GOSTR3410, 0, 0, 0},
    {0x10F, CKM_GOSTR3410, 0, 0, 0},
    {0x110, CKM_GOSTR3410_512, 0, 0, 0},
    {0x9010E, CKM_GOSTR3410_WITH_GOSTR3411, 0, 0, 0},
    {0xA010F, CKM_GOSTR3410_WITH_GOSTR3411_12_256, 0, 0, 0},
    {0xB0110, CKM_GOSTR3410_WITH_GOSTR3411_12_512, 0, 0, 0},
    {0xC0012, CKM_EDDSA, 0, 0, 0},
    {0xC0013, CKM_EDDSA, 0, 0, 0},
};

// The name of an algorithm code in messages.
std::string Name(uint32_t alg) { return PKI_ALG_TO_STR(alg, "unknown"); }

// DER SEQUENCE {r, s} from r || s with halves of size half; empty when the input is not that.
std::string RawToDer(const std::string& raw, std::size_t half) {
  // The exact length is what tells r || s from other input. With half 32 a 64-byte value is
  // accepted and a 70-byte DER signature is turned away, which lets Sign keep the original bytes.
  if (half == 0 || raw.size() != 2 * half) return {};
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!sig) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // Both halves are read as unsigned big-endian numbers. Leading zeros vanish here, and the
  // encoder adds a zero byte back where the top bit of a number is set, so the DER length varies
  // from one signature to the next.
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed by hand just on
  // the failing path. BN_free accepts null, which covers the case where one of the two was not
  // made.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  // i2d_ECDSA_SIG moves the pointer it is given past the bytes it writes, so it gets a separate
  // variable and not the string's own pointer.
  auto* q = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_ECDSA_SIG(sig.get(), &q) != len) return {};
  return out;
}

// r || s with halves of size half from a DER SEQUENCE {r, s} that fills the input; empty when it is not one.
std::string DerToRaw(const std::string& der, std::size_t half) {
  // 0x30 is the SEQUENCE tag. A value in r || s form usually stops here; one whose first byte
  // happens to be 0x30 still has to parse and fill the input exactly.
  if (half == 0 || der.empty() || der[0] != 0x30) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            ECDSA_SIG_free);
  // d2i_ECDSA_SIG leaves p after the last byte it read. Comparing it with the end rejects trailing
  // bytes, which the parser itself would accept.
  if (!sig || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return {};
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // A number longer than half cannot be placed in its fixed field. The check comes before the
  // padded writes, whose results are not examined.
  if (static_cast<std::size_t>(BN_num_bytes(r)) > half || static_cast<std::size_t>(BN_num_bytes(s)) > half) return {};
  std::string out(2 * half, '\0');
  auto* q = reinterpret_cast<unsigned char*>(out.data());
  // Padding on the left keeps s at a fixed offset: with half 32, an r of 31 bytes gets one leading
  // zero and s still starts at byte 32.
  BN_bn2binpad(r, q, static_cast<int>(half));
  BN_bn2binpad(s, q + half, static_cast<int>(half));
  return out;
}

// The content of an RSASSA-PKCS1-v1_5 signature, recovered with the public key.
bool RecoverRsaPkcs1(const std::string& publicKeyInfo, const std::string& signature, std::string& out) {
  // OpenSSL does the public-key operation in software and strips the PKCS#1 padding. No digest is
  // set on the context, so the whole padded content comes back, usually a DigestInfo, and
  // comparing it with a hash is left to the caller.
  const auto* p = reinterpret_cast<const unsigned char*>(publicKeyInfo.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())), EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  std::size_t len = 0;
  // With a null buffer the call gives an upper bound, the modulus size. The second call sets the
  // real length, so the string is shortened after it: for a 2048-bit key from 256 bytes to 51 for
  // a SHA-256 DigestInfo.
  if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &len, sig, signature.size()) != 1) return false;
  out.assign(len, '\0');
  if (EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, sig, signature.size()) !=
      1) {
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

}  // namespace

namespace {
// Declared ahead because CurveOrderSize calls it and its body comes later in the same unnamed
// namespace.
std::size_t CurveOrderSizeUncached(const void* params, std::size_t len);
}  // namespace

// The group-order size in bytes of a named curve given as its DER OID element; 0 when unknown.
std::size_t CurveOrderSize(const void* params, std::size_t len) {
  // The limit also bounds the size of the cache keys made below. An empty input returns before
  // params is touched, so it may be null then.
  if (len == 0 || len > 64) return 0;
  for (const NamedCurve& curve : kNamedCurves) {
    if (curve.oidSize == len && std::memcmp(curve.oid, params, len) == 0) return curve.orderSize;
  }
  // Making a group is slow next to a signature; the few other curves in use are remembered.
  static std::mutex cacheLock;
  // Shared by all sessions and threads of the process; each access is made under cacheLock. The
  // table of known curves above is searched first and needs no lock.
  static std::map<std::string, std::size_t> cache;
  const std::string key(static_cast<const char*>(params), len);
  {
    std::lock_guard<std::mutex> lock(cacheLock);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  // The group is made without the lock, so one slow curve does not hold up other threads. Two
  // threads may compute the same curve at once; both get the same size and emplace keeps the first
  // entry.
  const std::size_t size = CurveOrderSizeUncached(params, len);
  std::lock_guard<std::mutex> lock(cacheLock);
  // The keys come from callers' public keys, so the map is capped at 64 entries. Later curves
  // still get a right answer, computed anew each time. A size of 0 for an unknown curve is
  // remembered too.
  if (cache.size() < 64) cache.emplace(key, size);
  return size;
}

namespace {

// Works for curves given by name. Parameters spelled out as a SEQUENCE do not parse as an OID and
// give 0, as does an OID that OpenSSL has no curve for.
std::size_t CurveOrderSizeUncached(const void* params, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(params);
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(len));
  if (oid == nullptr) return 0;
  const int nid = OBJ_obj2nid(oid);
  ASN1_OBJECT_free(oid);
  if (nid == NID_undef) return 0;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  if (!group) return 0;
  // Rounds up to whole bytes: an order of 521 bits gives (521 + 7) / 8 = 66, where plain division
  // would give 65 and cut each half short.
  return static_cast<std::size_t>((EC_GROUP_order_bits(group.get()) + 7) / 8);
}

}  // namespace

// The mechanism filled in here may point into out itself, so the record must stay in place while
// it is used: a copy would still point at the first record's parameters. A pssSalt of 0 asks for a
// salt as long as the hash. On false, out is left as it was.
bool SignatureMechanism(uint32_t alg, MechanismRecord& out, CK_ULONG pssSalt) {
  alg &= 0xFFFFFF;
  for (const SignatureRow& row : kSignatures) {
    if (row.alg != alg) continue;
    out.mechanism = CK_MECHANISM{row.mechanism, nullptr, 0};
    if (row.pssHash != 0) {
      // For 0x40002 a pssSalt of 0 gives a salt length of 32, the SHA-256 size, and a pssSalt of
      // 20 gives 20.
      out.pss = CK_RSA_PKCS_PSS_PARAMS{row.pssHash, row.mgf, pssSalt != 0 ? pssSalt : row.hashLen};
      out.mechanism.pParameter = &out.pss;
      out.mechanism.ulParameterLen = sizeof out.pss;
    } else if (alg == 0xC0013) {
      // 0xC0012 and 0xC0013 share CKM_EDDSA; what sets them apart for the module is that this one
      // carries a zeroed parameter block.
      std::memset(out.eddsa, 0, sizeof out.eddsa);
      out.mechanism.pParameter = out.eddsa;
      out.mechanism.ulParameterLen = sizeof out.eddsa;
    }
    return true;
  }
  return false;
}

// Matches bare digest codes: 0x40000 gives CKM_SHA256, while a signature code such as 0x40001
// keeps its key bits and ends in the default with 0.
CK_MECHANISM_TYPE DigestMechanism(uint32_t alg) {
  switch (alg & 0xFFFFFF) {
    case 0x20000:
      return CKM_SHA_1;
    case 0x30000:
      return CKM_SHA224;
    case 0x40000:
      return CKM_SHA256;
    case 0x50000:
      return CKM_SHA384;
    case 0x60000:
      return CKM_SHA512;
    case 0x70000:
      return CKM_MD2;
    case 0x80000:
      return CKM_MD5;
    case 0x90000:
      return CKM_GOSTR3411;
    case 0xA0000:
      return CKM_GOSTR3411_12_256;
    case 0xB0000:
      return CKM_GOSTR3411_12_512;
    default:
      return 0;
  }
}

// --- public-key objects -----------------------------------------------------------------------------------------

namespace {

// A null p compares unequal even at length zero, so a parameter set that is absent from a key does
// not select a default digest.
bool Equals(const unsigned char* p, std::size_t len, const unsigned char* q, std::size_t qlen) {
  return len == qlen && p != nullptr && std::memcmp(p, q, len) == 0;
}

}  // namespace

// Builds tag, length and content for a one-byte tag. A 65-byte point with tag 0x04 starts 04 41; a
// 133-byte point needs the long form and starts 04 81 85.
std::string DerElement(unsigned char tag, const void* data, std::size_t len) {
  std::string out(1, static_cast<char>(tag));
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    std::string n;
    // Each lower byte is taken first and the next one put in front of it, which gives big-endian
    // order with no leading zero: 300 becomes 01 2C, preceded by 82 for two length bytes.
    for (std::size_t v = len; v != 0; v >>= 8) n.insert(n.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | n.size());
    out += n;
  }
  out.append(static_cast<const char*>(data), len);
  return out;
}

// Runs under the stateLock its callers already hold and must not take it again, since locking a
// std::shared_mutex twice in one thread is undefined. keyAlg is the bare key kind. On CKR_OK the
// caller owns the object in out: session objects are to be destroyed after use, token objects
// stay. Key kinds without a branch, DSA among them, end in CKR_FUNCTION_FAILED.
CK_RV TokenSession::PrivateData::CreatePublicKey(uint32_t keyAlg, const std::string& publicKeyInfo,
                                                 const std::string& id, bool onToken, CK_OBJECT_HANDLE& out,
                                                 bool forDecrypt) {
  out = 0;
  asn_pubkey_t pk;
  if (!asn_read_pubkey(publicKeyInfo.data(), publicKeyInfo.size(), pk)) return CKR_FUNCTION_FAILED;
  Template t;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
  // PSS keys are stored as plain CKK_RSA too: the padding is chosen later by the mechanism and not
  // by the object.
  if (keyAlg == kKeyRsa || keyAlg == kKeyRsaPss) {
    asn_rsa_pubkey_t rsa;
    if (!asn_read_rsa_pubkey(pk, rsa)) return CKR_FUNCTION_FAILED;
    // CKA_DECRYPT only for the key that recovers a signature's content: modules that refuse it on public keys
    // may keep what the refused creation made, so a stored key or a verifying key does without it.
    t.Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, false).Text(CKA_ID, id);
    if (forDecrypt) t.Bool(CKA_DECRYPT, true);
    t.Bool(CKA_VERIFY, true)
        .Bytes(CKA_MODULUS, rsa.modulus, rsa.modulus_len)
        .Bytes(CKA_PUBLIC_EXPONENT, rsa.exponent, rsa.exponent_len);
    CK_RV rv = functions->C_CreateObject(hSession, t.Data(), t.Count(), &out);
    if (rv != CKR_OK) Failure("C_CreateObject", rv);
    return rv;
  }
  if (keyAlg == kKeyEc) {
    asn_ecdsa_pubkey_t ec;
    if (!asn_read_ecdsa_pubkey(pk, ec)) return CKR_FUNCTION_FAILED;
    // PKCS#11 defines CKA_EC_POINT as the DER OCTET STRING around the point, while the key
    // structure yields the bare point, hence the wrapping with tag 0x04.
    t.Ulong(CKA_KEY_TYPE, CKK_EC)
        .Bool(CKA_TOKEN, onToken)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_ID, id)
        .Bool(CKA_VERIFY, true)
        .Text(CKA_EC_POINT, DerElement(0x04, ec.point, ec.point_len))
        .Bytes(CKA_EC_PARAMS, ec.curve, ec.curve_len);
    CK_RV rv = functions->C_CreateObject(hSession, t.Data(), t.Count(), &out);
    // Just these two answers mean that the module objects to the form of the template. Other
    // errors are not retried, because the same key in another form would not cure them.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_TEMPLATE_INCOMPLETE) {
      // Modules that keep the bare point as the key's value.
      Template bare;
      bare.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
          .Ulong(CKA_KEY_TYPE, CKK_EC)
          .Bool(CKA_TOKEN, onToken)
          .Bool(CKA_PRIVATE, false)
          .Text(CKA_ID, id)
          .Bool(CKA_VERIFY, true)
          .Bytes(CKA_VALUE, ec.point, ec.point_len)
          .Bytes(CKA_EC_PARAMS, ec.curve, ec.curve_len);
      rv = functions->C_CreateObject(hSession, bare.Data(), bare.Count(), &out);
    }
    if (rv != CKR_OK) Failure("C_CreateObject", rv);
    return rv;
  }
  if (IsGostKey(keyAlg)) {
    asn_gost_pubkey_t gost;
    if (!asn_read_gost_pubkey(pk, gost)) {
      Failure("_create_gost_pubkey: public key structure malformed", CKR_FUNCTION_FAILED);
      return CKR_FUNCTION_FAILED;
    }
    // The 512-bit keys have a key type of their own; the other GOST kinds share CKK_GOSTR3410 and
    // are told apart by their parameter sets.
    t.Ulong(CKA_KEY_TYPE, keyAlg == kKeyGost512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
        .Bool(CKA_TOKEN, onToken)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_ID, id)
        .Bool(CKA_VERIFY, true)
        .Bytes(CKA_VALUE, gost.key, gost.key_len)
        .Bytes(CKA_GOSTR3410_PARAMS, gost.pubkey_params, gost.pubkey_params_len);
    // Digest parameters named in the key win. Without them a default is added just for the one
    // signature parameter set known for that key kind; in other cases the attribute is left out
    // and the module decides.
    if (gost.digest_params_len != 0) {
      t.Bytes(CKA_GOSTR3411_PARAMS, gost.digest_params, gost.digest_params_len);
    } else if (keyAlg == kKeyGost2001 && Equals(gost.pubkey_params, gost.pubkey_params_len, kGostA, sizeof kGostA)) {
      t.Bytes(CKA_GOSTR3411_PARAMS, kGost2001Digest, sizeof kGost2001Digest);
    } else if (keyAlg == kKeyGost256 && Equals(gost.pubkey_params, gost.pubkey_params_len, kGostA, sizeof kGostA)) {
      t.Bytes(CKA_GOSTR3411_PARAMS, kGost2012Digest256, sizeof kGost2012Digest256);
    } else if (keyAlg == kKeyGost512 &&
               Equals(gost.pubkey_params, gost.pubkey_params_len, kGost512A, sizeof kGost512A)) {
      t.Bytes(CKA_GOSTR3411_PARAMS, kGost2012Digest512, sizeof kGost2012Digest512);
    }
    CK_RV rv = functions->C_CreateObject(hSession, t.Data(), t.Count(), &out);
    if (rv != CKR_OK) Failure("C_CreateObject", rv);
    return rv;
  }
  return CKR_FUNCTION_FAILED;
}

bool TokenSession::CreatePubKeyObject(const std::string& id, const std::string& publicKeyInfo) {
  // Stores the key for good, as a token object under id. The structure is parsed before the lock
  // is taken, since that needs nothing from the token.
  PrivateData& d = *sp_;
  asn_pubkey_t pk;
  if (!asn_read_pubkey(publicKeyInfo.data(), publicKeyInfo.size(), pk)) {
    d.Failure("CreatePubKeyObject: public key structure malformed", CKR_FUNCTION_FAILED);
    return false;
  }
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  // The kind is read from the key itself, so there is no caller's value to disagree with it.
  // RSA-PSS and DSA keys are refused here before the module is asked.
  const uint32_t keyAlg = PKI_OID_TO_KEY_ALG(pk.alg, pk.alg_len) & 0xFFFFFF;
  if (keyAlg != kKeyRsa && keyAlg != kKeyEc && !IsGostKey(keyAlg)) {
    d.Failure("CreatePubKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = d.CreatePublicKey(keyAlg, publicKeyInfo, id, true, object);
  d.Record(rv);
  return rv == CKR_OK;
}

// --- signatures -------------------------------------------------------------------------------------------------

bool TokenSession::Sign(uint32_t alg, const std::string& id, const std::string& data, std::string& signature) {
  // Finds the private key, starts the operation, gets the signature in one or two calls and turns
  // DSA and ECDSA results into DER. An alg of 0 means the key's own algorithm, with the data
  // signed as it stands where that code has no digest bits.
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_OBJECT_HANDLE key = 0;
  // A kept handle spares the search; the length of the last signature spares the length query.
  TokenEntry::KeptKey kept;
  bool fromKept = false;
  bool keep = false;
  uint64_t generation = 0;
  // The session's own key pair comes first, then the handle kept by the token, then a search. A
  // key pair handle never reaches KeepKey, because keep is set just by the search.
  if (d.keyPair && d.keyPair->id == id) {
    key = d.keyPair->privateKey;
  } else if (d.token->FindKeptKey(id, kept)) {
    key = kept.handle;
    fromKept = true;
  }
  MechanismRecord mech;
  // alg is overwritten in the loop. The caller's value is kept so that after a new search an alg
  // of 0 is worked out again from the new key.
  const uint32_t asked = alg;
  // Runs at most twice: the one path that continues clears fromKept first, so a second bad handle
  // is reported as a failure.
  for (;;) {
    if (key == 0) {
      // Read before the search and handed to KeepKey with the handle. Read afterwards, it would
      // hide a change that happened while the search was running.
      generation = d.token->KeyGeneration();
      Template match;
      match.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, id);
      key = d.FindOne(match);
      CK_BBOOL onToken = CK_FALSE;
      // Session objects die with their session: only token objects are kept for others.
      keep = key != 0 && d.ReadFixed(key, CKA_TOKEN, &onToken, 1) && onToken == CK_TRUE;
    }
    if (key == 0) {
      d.Failure("Can't find private key (pkcs11 id: " + HexBytes(id) + ")", CKR_KEY_HANDLE_INVALID);
      return false;
    }
    alg = asked != 0 ? asked : d.KeyAlgorithm(key);
    if (!SignatureMechanism(alg, mech, 0)) {
      d.Failure("C_SignInit(" + Name(alg) + "): unsupported algorithm", CKR_MECHANISM_INVALID);
      return false;
    }
    CK_RV rv = d.functions->C_SignInit(d.hSession, &mech.mechanism, key);
    if (fromKept && (rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID)) {
      // The object went away behind us (another application, a reset): search again once.
      d.token->ForgetKeys();
      fromKept = false;
      // Clearing the record also drops the old signature length, so the key found next goes
      // through the length query.
      kept = TokenEntry::KeptKey{};
      key = 0;
      continue;
    }
    if (rv != CKR_OK) {
      d.Failure("C_SignInit(" + Name(alg) + ", mech=" + HexLe32(mech.mechanism.mechanism) + ")", rv);
      return false;
    }
    break;
  }
  // Only failures are told.
  const auto what = [&] { return Name(alg) + ", mech=" + HexLe32(mech.mechanism.mechanism); };
  auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
  const auto inLen = static_cast<CK_ULONG>(data.size());
  CK_ULONG len = kept.signatureLength;
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  if (len != 0) {
    // The expected length first: one call when it fits, the module's answer tells the length when not.
    signature.assign(len, '\0');
    rv = d.functions->C_Sign(d.hSession, in, inLen, reinterpret_cast<CK_BYTE_PTR>(signature.data()), &len);
  } else {
    rv = d.functions->C_Sign(d.hSession, in, inLen, nullptr, &len);
    // A successful length query is treated like a buffer that was too small, so both routes meet
    // in the block that allocates len bytes and signs.
    if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
  }
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
    d.Failure("C_Sign(" + what() + ", data size=" + std::to_string(data.size()) + ")", rv);
    return false;
  }
  // PKCS#11 keeps the operation active after a length query or CKR_BUFFER_TOO_SMALL, so C_Sign can
  // be repeated without another C_SignInit. If 64 bytes were expected and the module answers 72,
  // the second call is made with 72.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    if (len == 0) {
      // No signature is empty: a module answering 0 would hand back nothing as a success.
      d.Failure("C_Sign(" + what() + ", data size=" + std::to_string(data.size()) + "): no signature length",
                CKR_GENERAL_ERROR);
      return false;
    }
    // A module that answers a length it cannot fill is cut off at a sane size.
    if (len > (1u << 20)) len = 1u << 20;
    signature.assign(len, '\0');
    rv = d.functions->C_Sign(d.hSession, in, inLen, reinterpret_cast<CK_BYTE_PTR>(signature.data()), &len);
  }
  // The answer to a length query may be an upper bound; unused bytes at the end would become part
  // of the signature.
  if (len < signature.size()) signature.resize(len);
  if (rv != CKR_OK) {
    d.Failure("C_Sign(" + what() + ", data size=" + std::to_string(data.size()) +
                  ", signature size=" + std::to_string(len) + ")",
              rv);
    return false;
  }
  // Done after a success, so the length kept is one the module really produced. It is the module's
  // own length and not that of the DER form: 64 for a P-256 signature in r || s form, which is the
  // buffer the next call needs.
  if (keep) d.token->KeepKey(id, TokenEntry::KeptKey{key, len}, generation);
  // DSA and ECDSA leave as DER; a module that gives DER already is passed through.
  const uint32_t keyBits = alg & 0xFFFF;
  if (keyBits == kKeyEc || keyBits == kKeyDsa) {
    std::size_t half = 0;
    std::string attr;
    // 0x30 opens a DER SEQUENCE, but r can begin with that byte too. Such a signature is not taken
    // as raw here; the curve's size then decides: 64 bytes on P-256 are converted, 70 bytes fail
    // the length test in RawToDer and pass unchanged.
    const bool raw =
        signature.size() % 2 == 0 && !signature.empty() && static_cast<unsigned char>(signature[0]) != 0x30;
    if (keyBits == kKeyEc && raw) {
      // PKCS#11 gives r || s, each as long as the curve's order: the halves need no read of the curve.
      half = signature.size() / 2;
    } else if (keyBits == kKeyEc && d.ReadAttribute(key, CKA_EC_PARAMS, attr) == CKR_OK) {
      half = CurveOrderSize(attr.data(), attr.size());
    } else if (keyBits == kKeyDsa && d.ReadAttribute(key, CKA_SUBPRIME, attr) == CKR_OK) {
      // The halves are as long as the subprime without its leading zeros: a value of 21 bytes that
      // starts with one zero gives 20.
      half = attr.size();
      while (half > 0 && attr[attr.size() - half] == '\0') --half;
    }
    // Reached when the attribute could not be read or gave no size. An even split is then the best
    // guess, limited to short signatures that do not look like DER.
    if (half == 0 && signature.size() % 2 == 0 && signature.size() <= 132 && !signature.empty() &&
        static_cast<unsigned char>(signature[0]) != 0x30) {
      half = signature.size() / 2;
    }
    std::string der = RawToDer(signature, half);
    // An empty result means the signature was not r || s of the expected size, so the module's
    // bytes go out untouched.
    if (!der.empty()) signature = std::move(der);
  }
  return true;
}

// Puts the public key into the session as a temporary object and lets the module check the
// signature. False covers both a wrong signature and an error on the way; the failure records tell
// them apart. An alg of 0 takes the algorithm from the key.
bool TokenSession::Verify(uint32_t alg, const std::string& publicKeyInfo, const std::string& data,
                          const std::string& signature) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  asn_pubkey_t pk;
  if (!asn_read_pubkey(publicKeyInfo.data(), publicKeyInfo.size(), pk)) {
    d.Failure("Verify: public key structure malformed", CKR_FUNCTION_FAILED);
    return false;
  }
  if (alg == 0) alg = PKI_OID_TO_KEY_ALG(pk.alg, pk.alg_len) & 0xFFFFFF;
  const uint32_t keyBits = alg & 0xFFFF;
  if (keyBits != kKeyRsa && keyBits != kKeyRsaPss && keyBits != kKeyEc && !IsGostKey(keyBits)) {
    d.Failure("Verify(" + Name(alg) + "): unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  CK_OBJECT_HANDLE key = 0;
  // The bare key kind is passed and not alg, because CreatePublicKey compares whole values and
  // would not know a code with digest bits.
  CK_RV rv = d.CreatePublicKey(keyBits, publicKeyInfo, kSessionKeyId, false, key);
  if (rv != CKR_OK) {
    d.Record(rv);
    return false;
  }
  // Removes the object on every return below. It is declared after the lock, so it is destroyed
  // first and the removal still runs under the lock.
  struct Temporary {
    PrivateData& d;
    CK_OBJECT_HANDLE key;
    ~Temporary() { d.Destroy(key); }
  } temporary{d, key};

  std::string sig = signature;
  if (keyBits == kKeyEc) {
    // Tokens take r || s.
    asn_ecdsa_pubkey_t ec;
    std::size_t half = 0;
    if (asn_read_ecdsa_pubkey(pk, ec)) {
      half = CurveOrderSize(ec.curve, ec.curve_len);
      // For a curve that is not known the size is taken from the point: an uncompressed one is 04
      // || x || y, so 65 bytes give (65 - 1) / 2 = 32.
      if (half == 0 && ec.point_len > 1) half = (ec.point_len - 1) / 2;
    }
    // Input that is not DER gives an empty result and is passed on as it came, so callers may
    // supply r || s directly.
    std::string raw = DerToRaw(signature, half);
    if (!raw.empty()) sig = std::move(raw);
  }

  MechanismRecord mech;
  if (!SignatureMechanism(alg, mech, 0)) {
    d.Failure("C_VerifyInit(" + Name(alg) + "): unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  // Only failures are told.
  const auto what = [&] { return Name(alg) + ", mech=" + HexLe32(mech.mechanism.mechanism); };
  // C_Verify ends the operation whatever its result, so each try needs its own C_VerifyInit. The
  // record is taken by reference because its parameter pointer refers to itself. report keeps a
  // first try that may be followed by another out of the failure records.
  auto attempt = [&](MechanismRecord& m, bool report) {
    CK_RV r = d.functions->C_VerifyInit(d.hSession, &m.mechanism, key);
    if (r != CKR_OK) {
      if (report) d.Failure("C_VerifyInit(" + what() + ")", r);
      return r;
    }
    r = d.functions->C_Verify(
        d.hSession, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), static_cast<CK_ULONG>(data.size()),
        reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(sig.data())), static_cast<CK_ULONG>(sig.size()));
    if (r != CKR_OK && report) {
      d.Failure("C_Verify(" + what() + ", data size=" + std::to_string(data.size()) +
                    ", signature size=" + std::to_string(sig.size()) + ")",
                r);
    }
    return r;
  };
  // SignatureMechanism points the parameter at the record's own pss field just for PSS rows, so
  // the address alone tells the case.
  const bool pss = mech.mechanism.pParameter == &mech.pss;
  // A SHA-1 row already has a 20-byte salt and gets a single try. For 0x40002 the first try uses
  // 32 and the second 20; if both fail, the second one is reported.
  if (pss && mech.pss.sLen != 20) {
    // Peers that sign with a 20-byte salt whatever the hash get one more try.
    if (attempt(mech, false) == CKR_OK) return true;
    MechanismRecord salt20;
    SignatureMechanism(alg, salt20, 20);
    return attempt(salt20, true) == CKR_OK;
  }
  return attempt(mech, true) == CKR_OK;
}

// Gives back what the signature contains without comparing it with anything; that is for the
// caller to do. The digest bits of alg are ignored, so 0x40001 and 0x1 act alike. decrypted may be
// null when just the success of the recovery matters.
bool TokenSession::VerifyDecrypt(uint32_t alg, const std::string& publicKeyInfo, const std::string& signature,
                                 std::string* decrypted) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  if ((alg & 0xFFFF) != kKeyRsa) {
    d.Failure("VerifyDecrypt: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  asn_pubkey_t pk;
  if (!asn_read_pubkey(publicKeyInfo.data(), publicKeyInfo.size(), pk)) {
    d.Failure("VerifyDecrypt: public key structure malformed", CKR_FUNCTION_FAILED);
    return false;
  }
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = d.CreatePublicKey(kKeyRsa, publicKeyInfo, kSessionKeyId, false, key, true);
  // These answers mean that the module refuses CKA_DECRYPT on a public key. They are turned into
  // the code C_DecryptInit gives for a key that may not decrypt, so both refusals reach the
  // OpenSSL route below.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT) {
    key = 0;
    rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  } else if (rv != CKR_OK) {
    d.Record(rv);
    return false;
  }
  struct Temporary {
    PrivateData& d;
    CK_OBJECT_HANDLE key;
    ~Temporary() { d.Destroy(key); }
  } temporary{d, key};
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  // Without an object there is nothing to start, and rv keeps the code set above.
  if (key != 0) rv = d.functions->C_DecryptInit(d.hSession, &mech, key);
  if (rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_KEY_TYPE_INCONSISTENT) {
    // Modules that decrypt with private keys only: the public operation needs no secret, OpenSSL does it.
    std::string out;
    if (!RecoverRsaPkcs1(publicKeyInfo, signature, out)) {
      d.Failure("C_Decrypt", CKR_ENCRYPTED_DATA_INVALID);
      return false;
    }
    if (decrypted != nullptr) *decrypted = std::move(out);
    return true;
  }
  if (rv != CKR_OK) {
    d.Failure("C_DecryptInit", rv);
    return false;
  }
  auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(signature.data()));
  const auto inLen = static_cast<CK_ULONG>(signature.size());
  CK_ULONG len = 0;
  rv = d.functions->C_Decrypt(d.hSession, in, inLen, nullptr, &len);
  if (rv != CKR_OK) {
    d.Failure("C_Decrypt", rv);
    return false;
  }
  // The length comes from the module and decides an allocation, so it is capped at 1 MiB.
  if (len > (1u << 20)) len = 1u << 20;
  std::string out(len, '\0');
  rv = d.functions->C_Decrypt(d.hSession, in, inLen, len != 0 ? reinterpret_cast<CK_BYTE_PTR>(out.data()) : nullptr,
                              &len);
  if (rv != CKR_OK) {
    d.Failure("C_Decrypt", rv);
    return false;
  }
  // The queried length may be the modulus size, while the content without its padding is shorter,
  // so the string is cut to what the second call reports.
  if (len < out.size()) out.resize(len);
  if (decrypted != nullptr) *decrypted = std::move(out);
  return true;
}

bool TokenSession::Digest(uint32_t alg, const std::string& data, std::string& digest) {
  // Hashes in one piece: start, length query, then the real call. The query leaves the operation
  // active, so C_DigestInit is called once.
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_MECHANISM mech{DigestMechanism(alg), nullptr, 0};
  CK_RV rv = d.functions->C_DigestInit(d.hSession, &mech);
  if (rv != CKR_OK) {
    d.Failure("C_DigestInit", rv);
    return false;
  }
  auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
  const auto inLen = static_cast<CK_ULONG>(data.size());
  CK_ULONG len = 0;
  rv = d.functions->C_Digest(d.hSession, in, inLen, nullptr, &len);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
    d.Failure("C_Digest", rv);
    return false;
  }
  // A module may answer the length query for this mechanism with 0. Its digest is 256 bits, so 32
  // bytes are provided; with a null buffer the second call would be just another query.
  if (mech.mechanism == CKM_GOSTR3411 && len == 0) len = 32;
  if (len > 1024) len = 1024;
  digest.assign(len, '\0');
  rv = d.functions->C_Digest(d.hSession, in, inLen, len != 0 ? reinterpret_cast<CK_BYTE_PTR>(digest.data()) : nullptr,
                             &len);
  if (rv != CKR_OK) {
    d.Failure("C_Digest", rv);
    return false;
  }
  if (len < digest.size()) digest.resize(len);
  return true;
}

// --- random data ------------------------------------------------------------------------------------------------

bool TokenSession::GenerateRandom(std::string& out, uint64_t count) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  // CK_ULONG has 32 bits on some platforms. A larger count would be cut by the cast below, and
  // fewer bytes would be filled than the caller asked for.
  if (count > 0xFFFFFFFFu) {
    d.Failure("C_GenerateRandom", CKR_ARGUMENTS_BAD);
    return false;
  }
  // The string has its full size before the module is called and is not cleared on failure, so its
  // length says nothing about success: callers must check the result.
  out.assign(count, '\0');
  CK_RV rv = d.functions->C_GenerateRandom(d.hSession, count != 0 ? reinterpret_cast<CK_BYTE_PTR>(out.data()) : nullptr,
                                           static_cast<CK_ULONG>(count));
  // A token without a generator is noted and not recorded as a failure, yet the result is still
  // false, since no random bytes were delivered.
  switch (rv) {
    case CKR_OK:
      return true;
    case CKR_RANDOM_NO_RNG:
      d.Note(1, "C_GenerateRandom no RNG");
      return false;
    case CKR_FUNCTION_NOT_SUPPORTED:
      d.Note(2, "C_GenerateRandom not supported");
      return false;
    default:
      d.Failure("C_GenerateRandom", rv);
      return false;
  }
}

// A module that does not take seeds counts as success, because the caller can do nothing more.
// TOKEN_RNG_NEEDS_SEED is cleared just when the module accepted the seed.
bool TokenSession::SeedRandom(const std::string& seed) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_RV rv = d.functions->C_SeedRandom(d.hSession, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(seed.data())),
                                       static_cast<CK_ULONG>(seed.size()));
  switch (rv) {
    case CKR_OK:
      d.token->SetFlags(TOKEN_RNG_NEEDS_SEED, false);
      return true;
    case CKR_RANDOM_NO_RNG:
      d.Note(1, "C_SeedRandom no RNG");
      return false;
    case CKR_FUNCTION_NOT_SUPPORTED:
    case CKR_RANDOM_SEED_NOT_SUPPORTED:
      d.Note(2, "C_SeedRandom function not supported");
      return true;
    default:
      d.Failure("C_SeedRandom", rv);
      return false;
  }
}

bool TokenSession::SetRandomSeed(const std::string& seed) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  // The call belongs to an optional set of extensions. When the provider has none, rv gets the
  // code of an unsupported function, so both cases share one branch and return true.
  ProviderFunctionsExt* ext = d.token->Provider()->Extensions();
  CK_RV rv = ext != nullptr
                 ? ext->C_SetRandomSeed(d.hSession, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(seed.data())),
                                        static_cast<CK_ULONG>(seed.size()))
                 : CKR_FUNCTION_NOT_SUPPORTED;
  switch (rv) {
    case CKR_OK:
      d.token->SetFlags(TOKEN_RNG_NEEDS_SEED, false);
      return true;
    case CKR_FUNCTION_NOT_SUPPORTED:
      d.Note(2, "C_SetRandomSeed not supported");
      return true;
    default:
      d.Failure("C_SetRandomSeed", rv);
      return false;
  }
}

bool TokenSession::GetRandomSeed(std::string& seed) {
  // Here a missing extension is a failure, unlike in SetRandomSeed: the caller expects bytes and
  // there are none to give.
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  ProviderFunctionsExt* ext = d.token->Provider()->Extensions();
  CK_ULONG len = 0;
  CK_RV rv = ext != nullptr ? ext->C_GetRandomSeed(d.hSession, nullptr, &len) : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) {
    d.Failure("C_GetRandomSeed", rv);
    return false;
  }
  if (len > (1u << 20)) len = 1u << 20;
  seed.assign(len, '\0');
  // ext cannot be null at this point, since without it rv would not have been CKR_OK above. The
  // second call may report a shorter length, and the seed is then cut to it.
  rv = ext->C_GetRandomSeed(d.hSession, len != 0 ? reinterpret_cast<CK_BYTE_PTR>(seed.data()) : nullptr, &len);
  if (rv == CKR_OK && len < seed.size()) seed.resize(len);
  return rv == CKR_OK;
}

}  // namespace PKCS11
