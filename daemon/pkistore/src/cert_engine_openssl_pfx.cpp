#include <pkistore/pkcs12_gost_mac.h>

#include <pkistore/cert_engine.h>
#include <pkistore/pkcs12_file.h>

#include <cipherutil/gost34_11_2012.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

namespace CM {
namespace {

constexpr size_t kBlock = 64;

// HMAC state: the hash fed in whole 64-byte blocks, the rest buffered until the end.
struct GostHmac {
  GostHmac() = default;
  GostHmac(const GostHmac&) = default;
  GostHmac& operator=(const GostHmac&) = delete;
  // The outer pad is the key masked with a constant, and the buffer may hold key bytes: neither outlives the MAC.
  ~GostHmac() {
    OPENSSL_cleanse(buffer, sizeof buffer);
    OPENSSL_cleanse(outerPad, sizeof outerPad);
  }
  GOST34_11_2012 hash{512};
  uint32_t count = 0;
  uint8_t buffer[kBlock] = {};
  uint8_t outerPad[kBlock] = {};
};

void feed(GOST34_11_2012& hash, uint8_t (&buffer)[kBlock], uint32_t& count, const uint8_t* data, size_t len) {
  if (count > 0) {
    size_t take = std::min(len, kBlock - count);
    memcpy(buffer + count, data, take);
    count += static_cast<uint32_t>(take);
    data += take;
    len -= take;
    if (count < kBlock) {
      return;
    }
    hash.addPortion(buffer, kBlock);
    count = 0;
  }
  while (len >= kBlock) {
    hash.addPortion(data, kBlock);
    data += kBlock;
    len -= kBlock;
  }
  memcpy(buffer, data, len);
  count = static_cast<uint32_t>(len);
}

void GostHmacInit(GostHmac& h, const uint8_t* key, size_t keyLen) {
  h.hash = GOST34_11_2012(512);
  h.count = 0;
  uint8_t innerPad[kBlock];
  keyLen = std::min(keyLen, kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    uint8_t k = i < keyLen ? key[i] : 0;
    innerPad[i] = k ^ 0x36;
    h.outerPad[i] = k ^ 0x5C;
  }
  feed(h.hash, h.buffer, h.count, innerPad, kBlock);
  OPENSSL_cleanse(innerPad, sizeof innerPad);
}

void GostHmacUpdate(GostHmac& h, const uint8_t* data, size_t len) { feed(h.hash, h.buffer, h.count, data, len); }

// The inner digest, then the outer hash over the outer pad and that digest.
void GostHmacFinish(GostHmac& h, uint8_t out[64]) {
  h.hash.addPortion(h.buffer, h.count);
  uint8_t inner[kBlock];
  memcpy(inner, h.hash.getHash(), kBlock);
  GOST34_11_2012 outer(512);
  outer.addPortion(h.outerPad, kBlock);
  outer.addPortion(inner, kBlock);
  outer.addPortion(nullptr, 0);
  memcpy(out, outer.getHash(), kBlock);
}

// The outer pad hashed once; each PRF evaluation copies it and adds only the inner digest.
void finishFromOuter(GostHmac& inner, const GOST34_11_2012& outerStart, uint8_t out[64]) {
  inner.hash.addPortion(inner.buffer, inner.count);
  GOST34_11_2012 outer(outerStart);
  outer.addPortion(inner.hash.getHash(), kBlock);
  outer.addPortion(nullptr, 0);
  memcpy(out, outer.getHash(), kBlock);
}

}  // namespace

void Pkcs12GostHmac(const void* key, size_t keyLen, const void* data, size_t len, uint8_t out[64]) {
  GostHmac h;
  GostHmacInit(h, static_cast<const uint8_t*>(key), keyLen);
  GostHmacUpdate(h, static_cast<const uint8_t*>(data), len);
  GostHmacFinish(h, out);
}

void Pkcs12GostPbkdf2(const void* password, size_t passwordLen, const void* salt, size_t saltLen, uint32_t iterations,
                      size_t outLen, uint8_t* out) {
  uint8_t hashedKey[kBlock];
  const uint8_t* key = static_cast<const uint8_t*>(password);
  if (passwordLen > kBlock) {
    gost_34_11_2012(password, passwordLen, hashedKey, 512);
    key = hashedKey;
    passwordLen = kBlock;
  }
  // The states after the inner and the outer pad, computed once.
  GostHmac start;
  GostHmacInit(start, key, passwordLen);
  GOST34_11_2012 outerStart(512);
  outerStart.addPortion(start.outerPad, kBlock);

  uint8_t u[kBlock], t[kBlock];
  for (uint32_t block = 1; outLen > 0; ++block) {
    GostHmac h(start);
    GostHmacUpdate(h, static_cast<const uint8_t*>(salt), saltLen);
    const uint8_t index[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    GostHmacUpdate(h, index, sizeof index);
    finishFromOuter(h, outerStart, u);
    memcpy(t, u, kBlock);
    for (uint32_t i = 1; i < iterations; ++i) {
      GostHmac next(start);
      GostHmacUpdate(next, u, kBlock);
      finishFromOuter(next, outerStart, u);
      for (size_t j = 0; j < kBlock; ++j) {
        t[j] ^= u[j];
      }
    }
    size_t take = std::min(outLen, kBlock);
    memcpy(out, t, take);
    out += take;
    outLen -= take;
  }
  OPENSSL_cleanse(hashedKey, sizeof hashedKey);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
}

size_t Pkcs12GostMac(const void* data, size_t len, const char* password, const void* salt, size_t saltLen,
                     uint32_t iterations, uint8_t out[64]) {
  uint8_t k[96];
  const char* pass = password ? password : "";
  Pkcs12GostPbkdf2(pass, strlen(pass), salt, saltLen, iterations, sizeof k, k);
  Pkcs12GostHmac(k + 64, 32, data, len, out);
  OPENSSL_cleanse(k, sizeof k);
  return kBlock;
}

}  // namespace CM

// ---- PKCS#12 files through OpenSSL ----------------------------------------------------------------------------

namespace CM {
namespace {

// The TC26 MAC algorithms: HMAC-GOST R 34.11-2012-512 and GOST R 34.11-2012-512 itself.
bool isTc26MacAlg(const X509_ALGOR* alg) {
  static const unsigned char kHmac512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x04, 0x02};
  static const unsigned char kHash512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
  if (alg == nullptr) {
    return false;
  }
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (obj == nullptr) {
    return false;
  }
  const unsigned char* d = OBJ_get0_data(obj);
  size_t n = OBJ_length(obj);
  return (n == sizeof kHmac512 && memcmp(d, kHmac512, n) == 0) || (n == sizeof kHash512 && memcmp(d, kHash512, n) == 0);
}

// The MAC's iteration count (1 when absent); 0 when it is unusable.
uint64_t macIterations(const PKCS12* p12) {
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  if (iter == nullptr) {
    return 1;
  }
  uint64_t v = 0;
  if (ASN1_INTEGER_get_uint64(&v, iter) != 1) {
    ERR_clear_error();
    return 0;
  }
  return v;
}

// What a PBKDF2 iteration over GOST R 34.11-2012-512 costs in iterations over SHA-256 (about 11 against 0.5 us).
constexpr uint64_t kGostPrfWeight = 20;

// The MAC's count is within the bound of its kind; a file without MAC passes.
bool macCountOk(const PKCS12* p12) {
  if (!PKCS12_mac_present(p12)) {
    return true;
  }
  const X509_ALGOR* alg = nullptr;
  PKCS12_get0_mac(nullptr, &alg, nullptr, nullptr, p12);
  const uint64_t iterations = macIterations(p12);
  return iterations != 0 && iterations <= (isTc26MacAlg(alg) ? kPkcs12MaxGostMacIterations : kPkcs12MaxIterations);
}

bool isShaNid(int nid) {
  switch (nid) {
    case NID_md5:
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha512_224:
    case NID_sha512_256:
    case NID_hmacWithSHA1:
    case NID_hmacWithSHA224:
    case NID_hmacWithSHA256:
    case NID_hmacWithSHA384:
    case NID_hmacWithSHA512:
    case NID_hmacWithSHA512_224:
    case NID_hmacWithSHA512_256:
      return true;
    default:
      return false;
  }
}

// One computation of the file's MAC, of a file whose count macCountOk accepted. A digest we do not know is priced
// as GOST, the dearest an engine may bring.
uint64_t macCost(const PKCS12* p12) {
  if (!PKCS12_mac_present(p12) || !macCountOk(p12)) {
    return 0;
  }
  const X509_ALGOR* alg = nullptr;
  PKCS12_get0_mac(nullptr, &alg, nullptr, nullptr, p12);
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) {
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  }
  const uint64_t weight = isTc26MacAlg(alg) ? 2 * kGostPrfWeight : isShaNid(OBJ_obj2nid(obj)) ? 1 : kGostPrfWeight;
  return macIterations(p12) * weight;
}

// OpenSSL's MAC check, retried without a password when the password is empty; withoutPassword tells which matched.
bool opensslMac(PKCS12* p12, const char* password, Pkcs12Work& work, bool* withoutPassword = nullptr) {
  const char* pass = password ? password : "";
  const uint64_t cost = macCost(p12);
  bool ok = work.spend(cost) && PKCS12_verify_mac(p12, pass, -1) == 1;
  bool without = false;
  if (!ok && *pass == '\0' && work.spend(cost)) {
    ok = without = PKCS12_verify_mac(p12, nullptr, 0) == 1;
  }
  ERR_clear_error();
  if (withoutPassword != nullptr) {
    *withoutPassword = without;
  }
  return ok;
}

bool gostMac(PKCS12* p12, const char* password, Pkcs12Work& work) {
  const ASN1_OCTET_STRING* stored = nullptr;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  PKCS12_get0_mac(&stored, &alg, &salt, nullptr, p12);
  uint64_t iterations = macIterations(p12);
  if (!isTc26MacAlg(alg) || stored == nullptr || salt == nullptr || iterations == 0 ||
      iterations > kPkcs12MaxGostMacIterations) {
    return false;
  }
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) {
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(safes), &der, ASN1_ITEM_rptr(PKCS12_AUTHSAFES));
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (n <= 0 || der == nullptr) {
    ERR_clear_error();
    return false;
  }
  if (!work.spend(macCost(p12))) {
    OPENSSL_free(der);
    return false;
  }
  uint8_t mac[64];
  Pkcs12GostMac(der, static_cast<size_t>(n), password ? password : "", salt->data, static_cast<size_t>(salt->length),
                static_cast<uint32_t>(iterations), mac);
  OPENSSL_free(der);
  return stored->length == 64 && CRYPTO_memcmp(stored->data, mac, sizeof mac) == 0;
}

// The computed MAC of either kind; false once the work is spent.
bool verifyMac(PKCS12* p12, const char* password, Pkcs12Work& work) {
  return gostMac(p12, password, work) || (!work.exhausted && opensslMac(p12, password, work));
}

// N * r * p of scrypt parameters, when it is within the work bound. OpenSSL caps scrypt's memory but not its time,
// which grows with that product (16384 * 8 * 1 takes about as long as 100,000 SHA-256 iterations).
bool scryptWork(const ASN1_TYPE* parameter, uint64_t& work) {
  SCRYPT_PARAMS* sp = static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameter));
  uint64_t n = 0, r = 0, p = 0;
  bool ok = sp != nullptr && sp->costParameter != nullptr && sp->blockSize != nullptr &&
            sp->parallelizationParameter != nullptr && ASN1_INTEGER_get_uint64(&n, sp->costParameter) == 1 &&
            ASN1_INTEGER_get_uint64(&r, sp->blockSize) == 1 &&
            ASN1_INTEGER_get_uint64(&p, sp->parallelizationParameter) == 1 && n > 0 && r > 0 && p > 0 &&
            r <= kPkcs12MaxScryptWork / n && p <= kPkcs12MaxScryptWork / (n * r);
  SCRYPT_PARAMS_free(sp);
  work = ok ? n * r * p : 0;
  return ok;
}

// The cost of a password-based encryption algorithm, when it is within bounds: the iteration count of PKCS#5 v1 or
// PKCS#12 (twice: key and IV are derived apart), of PBES2 with PBKDF2 (weighted by its PRF), the work of PBES2 with
// scrypt; 0 for algorithms without one. PBES2 with a key derivation that does not decode or that we do not know is
// refused: its cost is unknown.
bool pbeCost(const X509_ALGOR* alg, uint64_t& cost) {
  cost = 0;
  if (alg == nullptr) {
    return true;
  }
  const ASN1_OBJECT* obj = nullptr;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) {
    return true;
  }
  const ASN1_STRING* params = static_cast<const ASN1_STRING*>(pval);
  bool ok = true;
  if (OBJ_obj2nid(obj) == NID_pbes2) {
    PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    const int kdfNid = pbe2 != nullptr && pbe2->keyfunc != nullptr ? OBJ_obj2nid(pbe2->keyfunc->algorithm) : NID_undef;
    if (kdfNid == NID_id_pbkdf2) {
      PBKDF2PARAM* kdf =
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
      uint64_t iter = 0;
      ok = kdf != nullptr && kdf->iter != nullptr && ASN1_INTEGER_get_uint64(&iter, kdf->iter) == 1 && iter > 0 &&
           iter <= kPkcs12MaxIterations;
      // Without a PRF the default is HMAC-SHA-1; one we do not know is priced as GOST.
      const bool sha = kdf == nullptr || kdf->prf == nullptr || isShaNid(OBJ_obj2nid(kdf->prf->algorithm));
      cost = ok ? iter * (sha ? 1 : kGostPrfWeight) : 0;
      PBKDF2PARAM_free(kdf);
    } else if (kdfNid == NID_id_scrypt) {
      ok = scryptWork(pbe2->keyfunc->parameter, cost);
    } else {
      ok = false;
    }
    PBE2PARAM_free(pbe2);
  } else {
    const unsigned char* p = params->data;
    PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, params->length);
    if (pbe != nullptr) {
      uint64_t iter = 0;
      ok = pbe->iter != nullptr && ASN1_INTEGER_get_uint64(&iter, pbe->iter) == 1 && iter > 0 &&
           iter <= kPkcs12MaxIterations;
      cost = ok ? 2 * iter : 0;
    }
    PBEPARAM_free(pbe);
  }
  ERR_clear_error();
  return ok;
}

// Pays for a derivation under the algorithm; false when its count is out of bounds or the work is spent.
bool payFor(const X509_ALGOR* alg, Pkcs12Work& work) {
  uint64_t cost = 0;
  return pbeCost(alg, cost) && work.spend(cost);
}

// Pays for every encrypted safe of the file up front, before the MAC: their counts are in the clear, so a file whose
// safes alone pass the budget is refused without deriving anything. True for a file whose safes do not decode (the
// reading refuses it).
bool payForSafes(PKCS12* p12, Pkcs12Work& work) {
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  bool ok = true;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    const PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
      const PKCS7_ENC_CONTENT* enc = p7->d.encrypted ? p7->d.encrypted->enc_data : nullptr;
      ok = enc != nullptr && payFor(enc->algorithm, work);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_clear_error();
  return ok;
}

PKCS12* decodePkcs12(const void* data, size_t len) {
  if (data == nullptr || len == 0 || len > static_cast<size_t>(INT32_MAX)) {
    return nullptr;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(len));
  ERR_clear_error();
  return p12;
}

// The file decoded, its counts judged and its encrypted safes paid for; null when it is unreadable (a count out of
// bounds makes it so, not a wrong password).
PKCS12* openPaidFor(const void* data, size_t len, Pkcs12Work& work) {
  PKCS12* p12 = decodePkcs12(data, len);
  if (p12 != nullptr && (!macCountOk(p12) || !payForSafes(p12, work))) {
    PKCS12_free(p12);
    return nullptr;
  }
  return p12;
}

}  // namespace

bool CertEngine_IsPkcs12(const void* data, size_t len) {
  PKCS12* p12 = decodePkcs12(data, len);
  PKCS12_free(p12);
  return p12 != nullptr;
}

bool CertEngine_Pkcs12HasGostMac(const void* data, size_t len) {
  PKCS12* p12 = decodePkcs12(data, len);
  if (p12 == nullptr) {
    return false;
  }
  const X509_ALGOR* alg = nullptr;
  PKCS12_get0_mac(nullptr, &alg, nullptr, nullptr, p12);
  bool gost = PKCS12_mac_present(p12) && isTc26MacAlg(alg);
  PKCS12_free(p12);
  return gost;
}

bool CertEngine_VerifyPkcs12Mac(PKCS12* p12, const char* password) {
  if (p12 == nullptr || !macCountOk(p12)) {
    return false;
  }
  Pkcs12Work work;
  return verifyMac(p12, password, work);
}

uint32_t CertEngine_ExportPkcs12(const std::vector<X509*>& certs, const std::string& keyPkcs8, const char* password,
                                 std::string& out) {
  if (certs.empty() || certs[0] == nullptr) {
    return PKCS12_EXPORT_FAILED;
  }
  const char* pass = password ? password : "";
  if (!keyPkcs8.empty() && *pass == '\0') {
    // The key would be stored in effect in the clear.
    return PKCS12_EXPORT_FAILED;
  }
  std::string friendly, cn;
  CertEngine_NameText(X509_get_subject_name(certs[0]), friendly, &cn);
  EVP_PKEY* key = nullptr;
  if (!keyPkcs8.empty()) {
    pki_alg_t alg = 0;
    if (X509_PUBKEY* pub = X509_get_X509_PUBKEY(certs[0])) {
      X509_ALGOR* palg = nullptr;
      if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &palg, pub) == 1) {
        alg = CertEngine_AlgOfAlgorithmId(palg);
      }
    }
    if (alg == 270 || alg == 271 || alg == 272) {
      // GOST keys come from the token already wrapped and go into a file of the GOST profile.
      return CertEngine_ExportPkcs12Gost(certs, keyPkcs8, cn, pass, out) ? PKCS12_EXPORT_WITH_KEY
                                                                         : PKCS12_EXPORT_FAILED;
    }
    if (keyPkcs8.size() > static_cast<size_t>(INT32_MAX)) {
      return PKCS12_EXPORT_BAD_KEY;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(keyPkcs8.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(keyPkcs8.size()));
    key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (key == nullptr) {
      ERR_clear_error();
      return PKCS12_EXPORT_BAD_KEY;
    }
  }
  STACK_OF(X509)* ca = sk_X509_new_null();
  bool ok = ca != nullptr;
  for (size_t i = 1; ok && i < certs.size(); ++i) {
    if (certs[i] != nullptr) {
      ok = sk_X509_push(ca, certs[i]) > 0;
    }
  }
  PKCS12* p12 =
      ok ? PKCS12_create(pass, cn.empty() ? nullptr : cn.c_str(), key, certs[0], ca, 0, 0, 0, 2000, 0) : nullptr;
  sk_X509_free(ca);  // the certificates stay the caller's
  bool withKey = key != nullptr;
  EVP_PKEY_free(key);
  std::string der;
  unsigned char* buf = nullptr;
  int n = p12 ? i2d_PKCS12(p12, &buf) : -1;
  if (n > 0 && buf != nullptr) {
    der.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  }
  PKCS12_free(p12);
  ERR_clear_error();
  if (der.empty()) {
    return PKCS12_EXPORT_FAILED;
  }
  out = std::move(der);
  return withKey ? PKCS12_EXPORT_WITH_KEY : PKCS12_EXPORT_WITHOUT_KEY;
}

}  // namespace CM

// ---- The GOST profile through derkit, and OpenSSL's bags -------------------------------------------------------

namespace CM {

bool pkcs12_check_pass_t::checkMac(const pkcs12_mac_t& mac, const unsigned char* data, size_t len) {
  uint8_t computed[64];
  if (mac.kind != 1 || mac.iterations == 0 || mac.iterations > kPkcs12MaxGostMacIterations ||
      mac.digest_len != sizeof computed || mac.digest == nullptr) {
    return false;
  }
  if (work != nullptr && !work->spend(uint64_t(mac.iterations) * 2 * kGostPrfWeight)) {
    return false;  // status stays "not checked": the file is unreadable
  }
  Pkcs12GostMac(data, len, password ? password : "", mac.salt, mac.salt_len, mac.iterations, computed);
  status = PKCS12_READ_WRONG_PASSWORD;
  if (CRYPTO_memcmp(mac.digest, computed, sizeof computed) != 0) {
    return false;
  }
  status = PKCS12_READ_OK;
  return true;
}

bool pkcs12_w_vuzaro_t::makeMac(const unsigned char* data, size_t len, pkcs12_mac_t& out) {
  if (RAND_bytes(salt, sizeof salt) != 1) {
    ERR_clear_error();
    return false;
  }
  Pkcs12GostMac(data, len, password ? password : "", salt, sizeof salt, kIterations, mac);
  out.kind = 1;
  out.salt = salt;
  out.salt_len = sizeof salt;
  out.iterations = kIterations;
  out.digest = mac;
  out.digest_len = sizeof mac;
  return true;
}

namespace {

struct Pkcs12KeyItem {
  EVP_PKEY* key = nullptr;
  std::string encryptedKey;
  std::string localKeyId;
};

// The working state of the OpenSSL reader; whatever it still holds is freed with it.
struct Pkcs12BagContext {
  const char* password = nullptr;
  int passwordLen = 0;
  Pkcs12Work* work = nullptr;
  // OpenSSL's own reading: the first key is decrypted (a failure ends the reading with false) and any other dropped.
  bool firstKeyOnly = false;
  std::vector<Pkcs12KeyItem> keys;
  std::vector<X509*> certs;

  Pkcs12BagContext() = default;
  Pkcs12BagContext(const Pkcs12BagContext&) = delete;
  Pkcs12BagContext& operator=(const Pkcs12BagContext&) = delete;
  ~Pkcs12BagContext() {
    for (Pkcs12KeyItem& k : keys) {
      EVP_PKEY_free(k.key);
    }
    for (X509* x : certs) {
      X509_free(x);
    }
  }
};

constexpr int kMaxBagDepth = 8;

std::string localKeyIdOf(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING || attr->value.octet_string == nullptr) {
    return {};
  }
  const ASN1_OCTET_STRING* os = attr->value.octet_string;
  return std::string(reinterpret_cast<const char*>(os->data), static_cast<size_t>(os->length));
}

std::string certKeyId(X509* cert) {
  int n = 0;
  const unsigned char* id = X509_keyid_get0(cert, &n);
  return id && n > 0 ? std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(n)) : std::string();
}

bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Pkcs12BagContext& ctx, int depth);

bool decryptFirstKey(const PKCS12_SAFEBAG* bag, Pkcs12BagContext& ctx) {
  PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, ctx.password, ctx.passwordLen);
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  if (key == nullptr) {
    return false;
  }
  Pkcs12KeyItem item;
  item.key = key;
  try {
    ctx.keys.push_back(std::move(item));
  } catch (...) {
    EVP_PKEY_free(key);
    throw;
  }
  return true;
}

bool readBag(const PKCS12_SAFEBAG* bag, Pkcs12BagContext& ctx, int depth) {
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag: {
      if (ctx.firstKeyOnly && !ctx.keys.empty()) {
        return true;
      }
      const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
      EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
      if (key == nullptr) {
        ERR_clear_error();
        return true;  // a key OpenSSL cannot hold is skipped
      }
      Pkcs12KeyItem item;
      item.key = key;
      try {
        item.localKeyId = localKeyIdOf(bag);
        ctx.keys.push_back(std::move(item));
      } catch (...) {
        EVP_PKEY_free(key);
        throw;
      }
      return true;
    }
    case NID_pkcs8ShroudedKeyBag: {
      // Every key is paid for, also those left wrapped for the token: it derives the same key later.
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      if (!payFor(alg, *ctx.work)) {
        return false;
      }
      if (ctx.firstKeyOnly) {
        return !ctx.keys.empty() || decryptFirstKey(bag, ctx);
      }
      unsigned char* der = nullptr;
      int n = i2d_X509_SIG(PKCS12_SAFEBAG_get0_pkcs8(bag), &der);
      if (n > 0 && der != nullptr) {
        Pkcs12KeyItem item;
        item.encryptedKey.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        item.localKeyId = localKeyIdOf(bag);
        ctx.keys.push_back(std::move(item));
      }
      ERR_clear_error();
      return true;
    }
    case NID_certBag: {
      if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
        return true;
      }
      X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
      if (cert == nullptr) {
        ERR_clear_error();
        return false;
      }
      std::string id = localKeyIdOf(bag);
      bool ok = id.empty() ||
                X509_keyid_set1(cert, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
      if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
        ok = ok && X509_alias_set1(cert, reinterpret_cast<unsigned char*>(name), -1) == 1;
        OPENSSL_free(name);
      }
      if (!ok) {
        X509_free(cert);
        ERR_clear_error();
        return false;
      }
      try {
        ctx.certs.push_back(cert);
      } catch (...) {
        X509_free(cert);
        throw;
      }
      return true;
    }
    case NID_safeContentsBag:
      return depth < kMaxBagDepth && readBags(PKCS12_SAFEBAG_get0_safes(bag), ctx, depth + 1);
    default:
      return true;
  }
}

bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Pkcs12BagContext& ctx, int depth) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    if (!readBag(sk_PKCS12_SAFEBAG_value(bags, i), ctx, depth)) {
      return false;
    }
  }
  return true;
}

using SafeBags =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG),
                    decltype([](STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); })>;

// Safes of type data are read as they are; encrypted safes are decrypted with the password (a failure ends the
// reading with false) and wiped after decoding; a safe whose bags do not decode ends the reading with what was read.
// Each safe is decrypted once (paid for by payForSafes), each shrouded key paid for from ctx.work when met.
bool readPkcs12Bags(PKCS12* p12, Pkcs12BagContext& ctx) {
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool ok = true;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    SafeBags bags;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (nid == NID_pkcs7_encrypted) {
      const PKCS7_ENC_CONTENT* enc = p7->d.encrypted ? p7->d.encrypted->enc_data : nullptr;
      if (enc == nullptr || enc->enc_data == nullptr) {
        ok = false;
        break;
      }
      unsigned char* plain = nullptr;
      int plainLen = 0;
      if (PKCS12_pbe_crypt(enc->algorithm, ctx.password, ctx.passwordLen, enc->enc_data->data, enc->enc_data->length,
                           &plain, &plainLen, 0) == nullptr) {
        ok = false;
        break;
      }
      const unsigned char* p = plain;
      bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
          static_cast<void*>(ASN1_item_d2i(nullptr, &p, plainLen, ASN1_ITEM_rptr(PKCS12_SAFEBAGS)))));
      OPENSSL_clear_free(plain, static_cast<size_t>(plainLen));
    } else {
      continue;
    }
    if (!bags) {
      break;
    }
    ok = readBags(bags.get(), ctx, 0);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_clear_error();
  return ok;
}

void freeAll(std::vector<X509*>& certs) {
  for (X509* x : certs) {
    X509_free(x);
  }
  certs.clear();
}

// Moves the certificates to the end of out; on an allocation failure the rest are freed.
void appendCerts(std::vector<X509*>& from, std::vector<X509*>& out) {
  try {
    out.reserve(out.size() + from.size());
  } catch (...) {
    freeAll(from);
    throw;
  }
  out.insert(out.end(), from.begin(), from.end());
  from.clear();
}

// macVerified: the caller has already checked the MAC under this password, paid from the same work (each check may
// cost up to the iteration limit, so it is done once).
uint32_t readPkcs12OpenSsl(const void* data, size_t len, const char* password, std::vector<KeyedCert>* keyed,
                           std::vector<X509*>& others, bool macVerified, Pkcs12Work& work) {
  PKCS12* p12 = openPaidFor(data, len, work);
  if (p12 == nullptr) {
    return PKCS12_READ_UNREADABLE;
  }
  if (!macVerified && !verifyMac(p12, password, work)) {
    PKCS12_free(p12);
    return work.exhausted ? PKCS12_READ_UNREADABLE : PKCS12_READ_WRONG_PASSWORD;
  }
  Pkcs12BagContext ctx;
  ctx.password = password ? password : "";
  ctx.passwordLen = static_cast<int>(strlen(ctx.password));
  ctx.work = &work;
  bool ok = readPkcs12Bags(p12, ctx);
  PKCS12_free(p12);
  if (!ok) {
    return PKCS12_READ_UNREADABLE;
  }
  if (keyed != nullptr) {
    for (Pkcs12KeyItem& item : ctx.keys) {
      if (item.localKeyId.empty() && (ctx.keys.size() > 1 || ctx.certs.size() > 1)) {
        continue;
      }
      for (auto it = ctx.certs.begin(); it != ctx.certs.end(); ++it) {
        if (certKeyId(*it) != item.localKeyId) {
          continue;
        }
        KeyedCert kc;
        kc.cert = *it;
        kc.key = item.key;
        kc.encryptedKey = std::move(item.encryptedKey);
        keyed->push_back(std::move(kc));
        item.key = nullptr;
        ctx.certs.erase(it);
        break;
      }
    }
  }
  appendCerts(ctx.certs, others);
  return PKCS12_READ_OK;
}

}  // namespace

uint32_t CertEngine_ReadPkcs12Plain(const void* data, size_t len, const char* password, X509** cert, EVP_PKEY** key,
                                    std::vector<X509*>& chain, Pkcs12Work* shared) {
  if (cert == nullptr || key == nullptr) {
    return PKCS12_READ_UNREADABLE;
  }
  *cert = nullptr;
  *key = nullptr;
  Pkcs12Work own;
  Pkcs12Work& work = shared != nullptr ? *shared : own;
  PKCS12* p12 = openPaidFor(data, len, work);
  if (p12 == nullptr) {
    return PKCS12_READ_UNREADABLE;
  }
  bool withoutPassword = false;
  if (!opensslMac(p12, password, work, &withoutPassword)) {
    PKCS12_free(p12);
    return work.exhausted ? PKCS12_READ_UNREADABLE : PKCS12_READ_WRONG_PASSWORD;
  }
  // The bags are read here rather than by PKCS12_parse, which would derive the MAC and every safe's key again.
  Pkcs12BagContext ctx;
  // The password the MAC matched under: an empty text and none at all derive different keys.
  ctx.password = withoutPassword ? nullptr : password ? password : "";
  ctx.passwordLen = ctx.password ? static_cast<int>(strlen(ctx.password)) : 0;
  ctx.work = &work;
  ctx.firstKeyOnly = true;
  bool ok = readPkcs12Bags(p12, ctx);
  PKCS12_free(p12);
  if (!ok) {
    return PKCS12_READ_UNREADABLE;
  }
  // As OpenSSL pairs them: the first certificate the key fits is the file's certificate, the others its chain, last
  // first; a key that fits none is dropped.
  EVP_PKEY* k = ctx.keys.empty() ? nullptr : std::exchange(ctx.keys.front().key, nullptr);
  size_t mine = ctx.certs.size();
  for (size_t i = 0; k != nullptr && i < ctx.certs.size(); ++i) {
    if (X509_check_private_key(ctx.certs[i], k) == 1) {
      mine = i;
      break;
    }
  }
  ERR_clear_error();
  if (mine == ctx.certs.size()) {
    EVP_PKEY_free(k);
    k = nullptr;
  }
  try {
    chain.reserve(chain.size() + ctx.certs.size());
  } catch (...) {
    EVP_PKEY_free(k);
    throw;
  }
  for (size_t i = ctx.certs.size(); i-- > 0;) {
    if (i == mine) {
      *cert = ctx.certs[i];
    } else {
      chain.push_back(ctx.certs[i]);
    }
  }
  ctx.certs.clear();
  *key = k;
  return PKCS12_READ_OK;
}

namespace {

// UTF-16 big-endian of a BMPString as UTF-8; empty when it does not convert.
std::string bmpToUtf8(const unsigned char* bmp, size_t len) {
  if (bmp == nullptr || len == 0 || len > 4096) {
    return {};
  }
  char* utf8 = OPENSSL_uni2utf8(bmp, static_cast<int>(len));
  std::string out = utf8 ? utf8 : "";
  OPENSSL_free(utf8);
  ERR_clear_error();
  return out;
}

}  // namespace

void CertEngine_FreeKeyedCerts(std::vector<KeyedCert>& list) {
  for (KeyedCert& k : list) {
    X509_free(k.cert);
    EVP_PKEY_free(k.key);
  }
  list.clear();
}

namespace {

// The derkit path; laidOut tells whether derkit could lay the file out (it may verify the MAC and then meet parts
// of the file it does not read, such as keys under another encryption).
uint32_t readPkcs12Gost(const void* data, size_t len, const char* password, std::vector<KeyedCert>* keyed,
                        std::vector<X509*>& others, bool& laidOut, Pkcs12Work& work) {
  laidOut = false;
  if (data == nullptr || len == 0) {
    return PKCS12_READ_UNREADABLE;
  }
  pkcs12_check_pass_t check(password ? password : "");
  check.work = &work;
  pkcs12_easy_t file;
  if (!asn_read_pkcs12_easy(data, len, &check, file)) {
    return check.status;
  }
  laidOut = true;
  struct Found {
    X509* cert;
    std::string keyId;
  };
  std::vector<Found> certs;
  auto freeFound = [&certs] {
    for (Found& f : certs) {
      X509_free(f.cert);
    }
    certs.clear();
  };
  try {
    for (const std::list<pkcs12_item_t>* items : {&file.items, &file.protected_items}) {
      for (const pkcs12_item_t& item : *items) {
        if (item.kind != 2) {
          continue;
        }
        X509* cert = CertEngine_CertFromDer(item.data, item.data_len > UINT32_MAX ? 0 : uint32_t(item.data_len));
        if (cert == nullptr) {
          freeFound();
          return PKCS12_READ_UNREADABLE;
        }
        certs.push_back({cert, {}});
        if (item.local_key_id_len > 0 && item.local_key_id_len <= INT32_MAX) {
          certs.back().keyId.assign(reinterpret_cast<const char*>(item.local_key_id), item.local_key_id_len);
          X509_keyid_set1(cert, item.local_key_id, static_cast<int>(item.local_key_id_len));
        }
        std::string name = bmpToUtf8(item.friendly_name, item.friendly_name_len);
        if (!name.empty()) {
          X509_alias_set1(cert, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
        }
        ERR_clear_error();
      }
    }
    if (certs.empty()) {
      return PKCS12_READ_UNREADABLE;
    }
    const size_t keyCount = file.encrypted_keys.size();
    for (const pkcs12_item_t* key : file.encrypted_keys) {
      std::string id(reinterpret_cast<const char*>(key->local_key_id), key->local_key_id ? key->local_key_id_len : 0);
      auto it = std::find_if(certs.begin(), certs.end(), [&id](const Found& f) { return f.keyId == id; });
      if (it == certs.end() && keyCount == 1 && certs.size() == 1) {
        it = certs.begin();
      }
      if (it == certs.end() || keyed == nullptr) {
        continue;  // the key is dropped
      }
      KeyedCert kc;
      kc.encryptedKey.assign(reinterpret_cast<const char*>(key->data), key->data_len);
      kc.cert = it->cert;
      keyed->push_back(std::move(kc));
      certs.erase(it);
    }
    others.reserve(others.size() + certs.size());
  } catch (...) {
    freeFound();
    throw;
  }
  for (Found& f : certs) {
    others.push_back(f.cert);
  }
  certs.clear();
  return PKCS12_READ_OK;
}

}  // namespace

uint32_t CertEngine_ReadPkcs12Gost(const void* data, size_t len, const char* password, std::vector<KeyedCert>* keyed,
                                   std::vector<X509*>& others, Pkcs12Work* shared) {
  // 0 with nothing read when the MAC matched but derkit could not lay the file out.
  bool laidOut = false;
  Pkcs12Work own;
  return readPkcs12Gost(data, len, password, keyed, others, laidOut, shared != nullptr ? *shared : own);
}

uint32_t CertEngine_ReadPkcs12(const void* data, size_t len, const char* password, std::vector<KeyedCert>* keyed,
                               std::vector<X509*>& others, Pkcs12Work* shared) {
  Pkcs12Work own;
  Pkcs12Work& work = shared != nullptr ? *shared : own;
  bool laidOut = false;
  uint32_t status = readPkcs12Gost(data, len, password, keyed, others, laidOut, work);
  if (status == PKCS12_READ_WRONG_PASSWORD || (status == PKCS12_READ_OK && laidOut)) {
    return status;
  }
  // The password is known right when the MAC matched; OpenSSL's bags read what derkit could not.
  return readPkcs12OpenSsl(data, len, password, keyed, others, status == PKCS12_READ_OK, work);
}

bool CertEngine_ExportPkcs12Gost(const std::vector<X509*>& certs, const std::string& keyBytes,
                                 const std::string& friendlyName, const char* password, std::string& out) {
  const char* pass = password ? password : "";
  if (certs.empty() || certs[0] == nullptr || (!keyBytes.empty() && *pass == '\0')) {
    return false;
  }
  std::string bmp;
  if (!friendlyName.empty()) {
    ASN1_STRING* s = nullptr;
    if (friendlyName.size() > 1024 ||
        ASN1_mbstring_copy(&s, reinterpret_cast<const unsigned char*>(friendlyName.data()),
                           static_cast<int>(friendlyName.size()), MBSTRING_UTF8, B_ASN1_BMPSTRING) <= 0) {
      ASN1_STRING_free(s);
      ERR_clear_error();
      return false;
    }
    bmp.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    ASN1_STRING_free(s);
  }
  std::vector<std::string> ders;
  for (X509* cert : certs) {
    std::string der;
    if (cert == nullptr || !CertEngine_CertDer(cert, der)) {
      return false;
    }
    ders.push_back(std::move(der));
  }
  unsigned char keyId[20];
  size_t keyIdLen = sizeof keyId;
  if (!CertEngine_Sha1(ders[0].data(), ders[0].size(), keyId)) {
    keyId[0] = 1;
    keyIdLen = 1;
  }
  pkcs12_easy_t file;
  for (size_t i = 0; i < ders.size(); ++i) {
    pkcs12_item_t item;
    item.kind = 2;
    item.data = reinterpret_cast<const unsigned char*>(ders[i].data());
    item.data_len = ders[i].size();
    if (i == 0) {
      item.local_key_id = keyId;
      item.local_key_id_len = keyIdLen;
      item.friendly_name = reinterpret_cast<const unsigned char*>(bmp.data());
      item.friendly_name_len = bmp.size();
    }
    file.items.push_back(item);
  }
  if (!keyBytes.empty()) {
    pkcs12_item_t item;
    item.kind = 0;
    item.data = reinterpret_cast<const unsigned char*>(keyBytes.data());
    item.data_len = keyBytes.size();
    item.local_key_id = keyId;
    item.local_key_id_len = keyIdLen;
    item.friendly_name = reinterpret_cast<const unsigned char*>(bmp.data());
    item.friendly_name_len = bmp.size();
    file.items.push_back(item);
  }
  pkcs12_w_vuzaro_t writer(pass);
  std::string pfx;
  bool ok = asn_write_pkcs12_easy(file, &writer, pfx);
  OPENSSL_cleanse(writer.mac, sizeof writer.mac);
  if (!ok) {
    return false;
  }
  out = std::move(pfx);
  return true;
}

}  // namespace CM
