#include <pkistore/pkcs12_gost_mac.h>

#include <pkistore/cert_engine.h>
#include <pkistore/pkcs12_file.h>

#include <cipherutil/gost34_11_2012.h>

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

namespace CM {
namespace {

constexpr size_t kBlock = 64;

// HMAC state: the hash fed in whole 64-byte blocks, the rest buffered until the end.
struct GostHmac {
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

bool opensslMac(PKCS12* p12, const char* password) {
  const char* pass = password ? password : "";
  bool ok = PKCS12_verify_mac(p12, pass, -1) == 1;
  if (!ok && *pass == '\0') {
    ok = PKCS12_verify_mac(p12, nullptr, 0) == 1;
  }
  ERR_clear_error();
  return ok;
}

bool gostMac(PKCS12* p12, const char* password) {
  const ASN1_OCTET_STRING* stored = nullptr;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  PKCS12_get0_mac(&stored, &alg, &salt, nullptr, p12);
  uint64_t iterations = macIterations(p12);
  if (!isTc26MacAlg(alg) || stored == nullptr || salt == nullptr || iterations == 0 ||
      iterations > kPkcs12MaxIterations) {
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
  uint8_t mac[64];
  Pkcs12GostMac(der, static_cast<size_t>(n), password ? password : "", salt->data, static_cast<size_t>(salt->length),
                static_cast<uint32_t>(iterations), mac);
  OPENSSL_free(der);
  return stored->length == 64 && CRYPTO_memcmp(stored->data, mac, sizeof mac) == 0;
}

// The iteration count of a password-based encryption algorithm (PKCS#5 v1, PKCS#12 or PBES2 with PBKDF2) is within
// bounds; algorithms without one pass.
bool pbeIterationsOk(const X509_ALGOR* alg) {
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
    if (pbe2 != nullptr && pbe2->keyfunc != nullptr && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
      PBKDF2PARAM* kdf =
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
      uint64_t iter = 0;
      ok = kdf != nullptr && kdf->iter != nullptr && ASN1_INTEGER_get_uint64(&iter, kdf->iter) == 1 && iter > 0 &&
           iter <= kPkcs12MaxIterations;
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
  } else {
    const unsigned char* p = params->data;
    PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, params->length);
    if (pbe != nullptr) {
      uint64_t iter = 0;
      ok = pbe->iter != nullptr && ASN1_INTEGER_get_uint64(&iter, pbe->iter) == 1 && iter > 0 &&
           iter <= kPkcs12MaxIterations;
    }
    PBEPARAM_free(pbe);
  }
  ERR_clear_error();
  return ok;
}

bool bagsIterationsOk(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
  if (depth > 8) {
    return false;
  }
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      if (!pbeIterationsOk(alg)) {
        return false;
      }
    } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag &&
               !bagsIterationsOk(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) {
      return false;
    }
  }
  return true;
}

// Every key-derivation count of the file (encrypted safes, and the shrouded keys inside them) is within bounds.
// Safes are decrypted only after their own count was checked.
bool pbeCountsOk(PKCS12* p12, const char* pass) {
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) {
    ERR_clear_error();
    return true;  // the parse that follows refuses it
  }
  bool ok = true;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted) {
      if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr ||
          !pbeIterationsOk(p7->d.encrypted->enc_data->algorithm)) {
        ok = false;
        break;
      }
      bags = PKCS12_unpack_p7encdata(p7, pass, -1);
    }
    ok = bags == nullptr || bagsIterationsOk(bags, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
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

}  // namespace

bool CertEngine_IsPkcs12(const void* data, size_t len) {
  PKCS12* p12 = decodePkcs12(data, len);
  PKCS12_free(p12);
  return p12 != nullptr;
}

bool CertEngine_VerifyPkcs12Mac(PKCS12* p12, const char* password) {
  if (p12 == nullptr) {
    return false;
  }
  uint64_t iterations = macIterations(p12);
  if (PKCS12_mac_present(p12) && (iterations == 0 || iterations > kPkcs12MaxIterations)) {
    return false;
  }
  return gostMac(p12, password) || opensslMac(p12, password);
}

uint32_t CertEngine_ReadPkcs12Plain(const void* data, size_t len, const char* password, X509** cert, EVP_PKEY** key,
                                    std::vector<X509*>& chain) {
  if (cert == nullptr || key == nullptr) {
    return PKCS12_READ_UNREADABLE;
  }
  *cert = nullptr;
  *key = nullptr;
  PKCS12* p12 = decodePkcs12(data, len);
  if (p12 == nullptr) {
    return PKCS12_READ_UNREADABLE;
  }
  uint64_t iterations = macIterations(p12);
  if (PKCS12_mac_present(p12) && (iterations == 0 || iterations > kPkcs12MaxIterations)) {
    PKCS12_free(p12);
    return PKCS12_READ_UNREADABLE;
  }
  const char* pass = nullptr;
  if (PKCS12_verify_mac(p12, password ? password : "", -1) == 1) {
    pass = password ? password : "";
  } else if (password != nullptr && *password == '\0' && PKCS12_verify_mac(p12, nullptr, 0) == 1) {
    pass = "";
  } else {
    ERR_clear_error();
    PKCS12_free(p12);
    return PKCS12_READ_WRONG_PASSWORD;
  }
  if (!pbeCountsOk(p12, pass)) {
    PKCS12_free(p12);
    return PKCS12_READ_UNREADABLE;
  }
  STACK_OF(X509)* ca = nullptr;
  X509* c = nullptr;
  EVP_PKEY* k = nullptr;
  int ok = PKCS12_parse(p12, pass, &k, &c, &ca);
  PKCS12_free(p12);
  ERR_clear_error();
  if (ok != 1) {
    return PKCS12_READ_UNREADABLE;
  }
  if (c != nullptr) {
    *cert = c;
    *key = k;
  } else {
    EVP_PKEY_free(k);
  }
  while (ca != nullptr && sk_X509_num(ca) > 0) {
    X509* x = sk_X509_pop(ca);
    try {
      chain.push_back(x);
    } catch (...) {
      X509_free(x);
      sk_X509_pop_free(ca, X509_free);
      throw;
    }
  }
  sk_X509_free(ca);
  return PKCS12_READ_OK;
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
      // GOST keys are written in the GOST profile only, which this build does not write.
      return PKCS12_EXPORT_FAILED;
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
