// Key pairs and private keys of token sessions: generation, deletion, storing and exporting private keys, and public
// keys as SubjectPublicKeyInfo.
#include "provider_entry.h"
#include "session_internal.h"

#include <derkit/pki_alg.h>
#include <secret/secret_string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace PKCS11 {

namespace {

bool IsGost(uint32_t alg) { return alg == kKeyGost2001 || alg == kKeyGost256 || alg == kKeyGost512; }

struct Element {
  const unsigned char* data;
  std::size_t size;
};

Element Curve(uint32_t bits) {
  for (const NamedCurve& curve : kNamedCurves) {
    if (curve.bits == bits) return {curve.oid, curve.oidSize};
  }
  return {nullptr, 0};
}

Element GostKeyParams(uint32_t alg) {
  return alg == kKeyGost512 ? Element{kGost512A, sizeof kGost512A} : Element{kGostA, sizeof kGostA};
}

Element GostDigestParams(uint32_t alg) {
  if (alg == kKeyGost2001) return {kGost2001Digest, sizeof kGost2001Digest};
  if (alg == kKeyGost512) return {kGost2012Digest512, sizeof kGost2012Digest512};
  return {kGost2012Digest256, sizeof kGost2012Digest256};
}

// An unsigned big-endian number as INTEGER content: modules give magnitudes, DER wants a sign bit.
std::string Unsigned(const std::string& magnitude) {
  if (magnitude.empty() || (static_cast<unsigned char>(magnitude[0]) & 0x80) != 0) return '\0' + magnitude;
  return magnitude;
}

std::string Oid(const PKI_OID& oid) {
  return DerElement(0x06, std::string(reinterpret_cast<const char*>(oid.data), oid.size));
}

// The password parameter of the vendor mechanism that wraps a key as password-encrypted PKCS#8.
struct PasswordParams {
  const void* password;
  uint32_t passwordLen;
  uint32_t pad0;
  const void* reserved1;
  uint32_t reserved2;
  uint32_t iterations;
  uint32_t value;
  uint32_t pad1;
  const void* reserved3;
  uint32_t reserved4;
  uint32_t pad2;
};
static_assert(sizeof(PasswordParams) == 56, "the module expects 56 bytes");

// RFC 5649 with a key we hold: the other half of the token's CKM_AES_KEY_WRAP_PAD.
bool AesWrapPad(const unsigned char* key, bool encrypt, const std::string& in, std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || in.size() > (1u << 24)) return false;
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap_pad(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) return false;
  out.assign(in.size() + 16, '\0');
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return true;
}

// The size of the DER element at the start of data; 0 when the header is not whole.
std::size_t DerEnd(const std::string& data) {
  if (data.size() < 2) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = p[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || data.size() < 2 + n) return 0;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    header += n;
  }
  return header + len <= data.size() ? header + len : 0;
}

}  // namespace

// --- generation and deletion ------------------------------------------------------------------------------------

bool TokenSession::GenerateKeyPair(uint32_t alg, uint32_t bits, const std::string& id, bool extractable) {
  PrivateData& d = *sp_;
  const KeyChange change{d.token};
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  Template pub, priv;
  CK_MECHANISM mech{0, nullptr, 0};
  static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
  if (alg == kKeyRsa) {
    mech.mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
    pub.Bool(CKA_TOKEN, true)
        .Text(CKA_ID, id)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_VERIFY, true)
        .Bool(CKA_WRAP, true)
        .Ulong(CKA_MODULUS_BITS, bits)
        .Bytes(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent);
    priv.Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_ID, id)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_UNWRAP, true)
        .Bool(CKA_EXTRACTABLE, extractable);
  } else if (alg == kKeyDsa || alg == kKeyEc) {
    mech.mechanism = alg == kKeyDsa ? CKM_DSA_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
    pub.Bool(CKA_TOKEN, true).Text(CKA_ID, id).Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true).Bool(CKA_WRAP, true);
    if (alg == kKeyDsa) {
      pub.Ulong(CKA_MODULUS_BITS, bits);
    } else {
      // The curve says the size; modules refuse CKA_MODULUS_BITS beside it.
      const Element curve = Curve(bits);
      pub.Bytes(CKA_EC_PARAMS, curve.data, curve.size);
    }
    priv.Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_ID, id)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_UNWRAP, true)
        .Bool(CKA_EXTRACTABLE, extractable);
  } else if (IsGost(alg)) {
    mech.mechanism = alg == kKeyGost512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN;
    const CK_KEY_TYPE type = alg == kKeyGost512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    const Element keyParams = GostKeyParams(alg);
    const Element digestParams = GostDigestParams(alg);
    pub.Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Ulong(CKA_KEY_TYPE, type)
        .Bool(CKA_VERIFY, true)
        .Text(CKA_ID, id)
        .Bytes(CKA_GOSTR3410_PARAMS, keyParams.data, keyParams.size)
        .Bytes(CKA_GOSTR3411_PARAMS, digestParams.data, digestParams.size);
    priv.Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Ulong(CKA_KEY_TYPE, type)
        .Bool(CKA_SIGN, true)
        .Text(CKA_ID, id)
        .Bytes(CKA_GOSTR3410_PARAMS, keyParams.data, keyParams.size)
        .Bytes(CKA_GOSTR3411_PARAMS, digestParams.data, digestParams.size)
        .Bool(CKA_EXTRACTABLE, extractable);
  } else {
    d.Failure("GenerateKeyPair: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  CK_RV rv = d.functions->C_GenerateKeyPair(d.hSession, &mech, pub.Data(), pub.Count(), priv.Data(), priv.Count(),
                                            &pubKey, &privKey);
  if (rv != CKR_OK) {
    d.Failure("C_GenerateKeyPair", rv);
    return false;
  }
  if (!d.keyPair) d.keyPair = std::make_unique<GeneratedKeyPair>();
  *d.keyPair = GeneratedKeyPair{id, pubKey, privKey};
  return true;
}

bool TokenSession::DeleteKeyPairObject(const std::string& id) {
  PrivateData& d = *sp_;
  const KeyChange change{d.token};
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  if (d.keyPair && d.keyPair->id == id) {
    CK_RV rv = d.functions->C_DestroyObject(d.hSession, d.keyPair->privateKey);
    const bool ok = rv == CKR_OK;
    if (!ok) d.Error("C_DestroyObject", rv, "id: " + HexBytes(id) + ", hPrivKey: " + HexLe32(d.keyPair->privateKey));
    rv = d.functions->C_DestroyObject(d.hSession, d.keyPair->publicKey);
    if (rv != CKR_OK) {
      d.Error("C_DestroyObject", rv, "id: " + HexBytes(id) + ", hPubKey: " + HexLe32(d.keyPair->publicKey));
    }
    d.keyPair.reset();
    return ok;
  }
  const bool ok = d.DeleteByClass(CKO_PRIVATE_KEY, id, nullptr);
  d.DeleteByClass(CKO_PUBLIC_KEY, id, nullptr);
  return ok;
}

// --- private keys in the clear ----------------------------------------------------------------------------------

namespace {

// A transport key for one call, destroyed with the object.
struct TransportKey {
  TokenSession::PrivateData& d;
  CK_OBJECT_HANDLE handle = 0;
  unsigned char value[32] = {};  // the AES key's value, which we hold
  bool aes = false;

  explicit TransportKey(TokenSession::PrivateData& session) : d(session) {}
  ~TransportKey() {
    OPENSSL_cleanse(value, sizeof value);
    if (handle == 0) return;
    CK_RV rv = d.functions->C_DestroyObject(d.hSession, handle);
    if (rv != CKR_OK) d.Failure("C_DestroyObject", rv);
  }
  TransportKey(const TransportKey&) = delete;
  TransportKey& operator=(const TransportKey&) = delete;

  // An AES key of our own when the token wraps with AES key wrap, else a DES key the token generates.
  bool Make(CK_FLAGS use) {
    CK_MECHANISM_INFO info{};
    aes = d.functions->C_GetMechanismInfo(d.token->SlotId(), CKM_AES_KEY_WRAP_PAD, &info) == CKR_OK &&
          (info.flags & use) != 0;
    if (aes) {
      if (RAND_bytes(value, sizeof value) != 1) {
        d.Failure("RAND_bytes", CKR_FUNCTION_FAILED);
        return false;
      }
      Template t;
      t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
          .Ulong(CKA_KEY_TYPE, CKK_AES)
          .Bool(CKA_TOKEN, false)
          .Bytes(CKA_VALUE, value, sizeof value)
          .Bool(CKA_WRAP, true)
          .Bool(CKA_UNWRAP, true);
      CK_RV rv = d.functions->C_CreateObject(d.hSession, t.Data(), t.Count(), &handle);
      if (rv != CKR_OK) {
        handle = 0;
        d.Failure("C_CreateObject", rv);
        return false;
      }
      return true;
    }
    Template t;
    t.Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
    CK_MECHANISM gen{CKM_DES_KEY_GEN, nullptr, 0};
    CK_RV rv = d.functions->C_GenerateKey(d.hSession, &gen, t.Data(), t.Count(), &handle);
    if (rv != CKR_OK) {
      handle = 0;
      d.Failure("C_GenerateKey", rv);
      return false;
    }
    return true;
  }
};

// The IV of the DES transport; the key is fresh for every call.
unsigned char kDesIv[8] = {0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0};

}  // namespace

bool TokenSession::CreatePrivKeyObject(uint32_t alg, const std::string& id, const std::string& keyData,
                                       bool extractable) {
  PrivateData& d = *sp_;
  const KeyChange change{d.token};
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_KEY_TYPE type;
  if (alg == kKeyRsa) {
    type = CKK_RSA;
  } else if (alg == kKeyDsa) {
    type = CKK_DSA;
  } else if (alg == kKeyEc) {
    type = CKK_EC;
  } else {
    d.Failure("CreatePrivKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Ulong(CKA_KEY_TYPE, type)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, true)
      .Bool(CKA_MODIFIABLE, false)
      .Text(CKA_LABEL, kLabelPrivateKey)
      .Text(CKA_ID, id)
      .Bool(CKA_SIGN, true)
      .Bool(CKA_DECRYPT, true)
      .Bool(CKA_UNWRAP, true)
      .Bool(CKA_SENSITIVE, true)
      .Bool(CKA_EXTRACTABLE, extractable);

  TransportKey transport(d);
  if (!transport.Make(CKF_UNWRAP)) return false;
  secret::SecretString wrapped;  // the key under a transport key that is gone when the call ends: wiped all the same
  CK_MECHANISM mech{CKM_AES_KEY_WRAP_PAD, nullptr, 0};
  if (transport.aes) {
    if (!AesWrapPad(transport.value, true, keyData, wrapped.str())) {
      d.Failure("CreatePrivKeyObject: key wrap", CKR_FUNCTION_FAILED);
      return false;
    }
  } else {
    mech = CK_MECHANISM{CKM_DES_CBC_PAD, kDesIv, sizeof kDesIv};
    CK_RV rv = d.functions->C_EncryptInit(d.hSession, &mech, transport.handle);
    if (rv != CKR_OK) {
      d.Failure("C_EncryptInit", rv);
      return false;
    }
    auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(keyData.data()));
    CK_ULONG len = 0;
    rv = d.functions->C_Encrypt(d.hSession, in, static_cast<CK_ULONG>(keyData.size()), nullptr, &len);
    if (rv == CKR_OK) {
      if (len > keyData.size() + 64) len = static_cast<CK_ULONG>(keyData.size() + 64);
      wrapped.str().assign(len, '\0');
      rv = d.functions->C_Encrypt(d.hSession, in, static_cast<CK_ULONG>(keyData.size()),
                                  reinterpret_cast<CK_BYTE_PTR>(wrapped.str().data()), &len);
      if (len < wrapped.size()) wrapped.str().resize(len);
    }
    if (rv != CKR_OK) {
      d.Failure("C_Encrypt", rv);
      return false;
    }
  }
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv =
      d.functions->C_UnwrapKey(d.hSession, &mech, transport.handle, reinterpret_cast<CK_BYTE_PTR>(wrapped.str().data()),
                               static_cast<CK_ULONG>(wrapped.size()), t.Data(), t.Count(), &key);
  if (rv == CKR_ATTRIBUTE_READ_ONLY) {
    // Modules that will not take CKA_MODIFIABLE in an unwrap template.
    t.Remove(CKA_MODIFIABLE);
    rv = d.functions->C_UnwrapKey(d.hSession, &mech, transport.handle,
                                  reinterpret_cast<CK_BYTE_PTR>(wrapped.str().data()),
                                  static_cast<CK_ULONG>(wrapped.size()), t.Data(), t.Count(), &key);
  }
  if (rv != CKR_OK) {
    d.Failure("C_UnwrapKey", rv);
    return false;
  }
  return true;
}

bool TokenSession::ExportPrivateKey(uint32_t alg, const std::string& id, const std::string& password,
                                    std::string& out) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  Template match;
  match.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, id);
  CK_OBJECT_HANDLE key = d.FindOne(match);
  if (key == 0) return false;
  if (alg == 0) alg = d.KeyAlgorithm(key);
  if (IsGost(alg & 0xFFFFFF)) {
    PasswordParams params{
        password.data(), static_cast<uint32_t>(password.size()), 0, nullptr, 0, 2000, 0xD4321004u, 0, nullptr, 0, 0};
    CK_MECHANISM mech{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, &params, sizeof params};
    std::string buf(4096, '\0');
    CK_ULONG len = 4096;
    CK_RV rv = d.functions->C_WrapKey(d.hSession, &mech, 0, key, reinterpret_cast<CK_BYTE_PTR>(buf.data()), &len);
    if (rv != CKR_OK) {
      d.Failure("C_WrapKey", rv);
      return false;
    }
    buf.resize(len < buf.size() ? len : buf.size());
    out = std::move(buf);
    return true;
  }

  TransportKey transport(d);
  if (!transport.Make(CKF_WRAP)) return false;
  CK_MECHANISM mech{CKM_AES_KEY_WRAP_PAD, nullptr, 0};
  if (!transport.aes) mech = CK_MECHANISM{CKM_DES_CBC_PAD, kDesIv, sizeof kDesIv};
  CK_ULONG len = 0;
  CK_RV rv = d.functions->C_WrapKey(d.hSession, &mech, transport.handle, key, nullptr, &len);
  secret::SecretString wrapped;
  if (rv == CKR_OK) {
    if (len > (1u << 20)) len = 1u << 20;
    wrapped.str().assign(len, '\0');
    rv = d.functions->C_WrapKey(d.hSession, &mech, transport.handle, key,
                                len != 0 ? reinterpret_cast<CK_BYTE_PTR>(wrapped.str().data()) : nullptr, &len);
    if (len < wrapped.size()) wrapped.str().resize(len);
  }
  if (rv != CKR_OK) {
    d.Failure("C_WrapKey", rv);
    return false;
  }
  if (transport.aes) {
    std::string clear;
    if (!AesWrapPad(transport.value, false, wrapped, clear)) {
      d.Failure("ExportPrivateKey: key unwrap", CKR_FUNCTION_FAILED);
      return false;
    }
    // Some modules pad the key to whole blocks before wrapping; the DER element ends where its encoding ends.
    std::size_t end = DerEnd(clear);
    if (end != 0 && end < clear.size() && clear.find_first_not_of('\0', end) == std::string::npos) clear.resize(end);
    out = std::move(clear);
    return true;
  }
  rv = d.functions->C_DecryptInit(d.hSession, &mech, transport.handle);
  if (rv != CKR_OK) {
    d.Failure("C_DecryptInit", rv);
    return false;
  }
  auto* in = reinterpret_cast<CK_BYTE_PTR>(wrapped.str().data());
  len = 0;
  rv = d.functions->C_Decrypt(d.hSession, in, static_cast<CK_ULONG>(wrapped.size()), nullptr, &len);
  if (rv == CKR_OK) {
    if (len > wrapped.size() + 64) len = static_cast<CK_ULONG>(wrapped.size() + 64);
    secret::wipe(out);
    out.assign(len, '\0');
    rv = d.functions->C_Decrypt(d.hSession, in, static_cast<CK_ULONG>(wrapped.size()),
                                len != 0 ? reinterpret_cast<CK_BYTE_PTR>(out.data()) : nullptr, &len);
    if (len < out.size()) out.resize(len);
  }
  if (rv != CKR_OK) {
    secret::wipe(out);  // what a failed decryption left may be part of the key
    d.Failure("C_Decrypt", rv);
    return false;
  }
  return true;
}

// --- password-encrypted GOST keys ---------------------------------------------------------------------------------

bool TokenSession::ImportPrivKeyObject(uint32_t alg, const std::string& id, const std::string& encryptedKey,
                                       const std::string& password, bool extractable) {
  PrivateData& d = *sp_;
  const KeyChange change{d.token};
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  if (!IsGost(alg)) {
    d.Failure("ImportPrivKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  // EncryptedPrivateKeyInfo has the shape of X509_SIG: an AlgorithmIdentifier and an OCTET STRING.
  const auto* p = reinterpret_cast<const unsigned char*>(encryptedKey.data());
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> epki(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(encryptedKey.size())), X509_SIG_free);
  if (!epki || p != reinterpret_cast<const unsigned char*>(encryptedKey.data()) + encryptedKey.size()) return false;
  const X509_ALGOR* algor = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(epki.get(), &algor, &data);
  const ASN1_OBJECT* oid = nullptr;
  int paramType = 0;
  const void* paramValue = nullptr;
  X509_ALGOR_get0(&oid, &paramType, &paramValue, algor);
  static const unsigned char kPbeGost[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x50};
  const bool pbeGost =
      OBJ_length(oid) == sizeof kPbeGost && std::memcmp(OBJ_get0_data(oid), kPbeGost, sizeof kPbeGost) == 0;

  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Ulong(CKA_KEY_TYPE, alg == kKeyGost512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, true)
      .Bool(CKA_MODIFIABLE, false)
      .Text(CKA_LABEL, kLabelPrivateKey)
      .Text(CKA_ID, id)
      .Bool(CKA_SIGN, true)
      .Bool(CKA_SENSITIVE, true)
      .Bool(CKA_EXTRACTABLE, extractable);

  CK_OBJECT_HANDLE derived = 0;
  CK_RV rv;
  CK_OBJECT_HANDLE key = 0;
  if (pbeGost) {
    if (paramType != V_ASN1_SEQUENCE || paramValue == nullptr) return false;
    const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(paramValue);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(seq)),
                                                            PBEPARAM_free);
    if (!pbe || pbe->salt == nullptr || pbe->iter == nullptr) return false;
    const std::string salt(reinterpret_cast<const char*>(ASN1_STRING_get0_data(pbe->salt)),
                           static_cast<std::size_t>(ASN1_STRING_length(pbe->salt)));
    long iterations = ASN1_INTEGER_get(pbe->iter);
    if (salt.size() < 8) {
      d.Failure("cretae_vadi_pkcs12_pbe_keyiv_", CKR_FUNCTION_FAILED);
      return false;
    }
    // Without an iteration no key is derived; nothing undefined reaches the token.
    if (iterations <= 0 || iterations > 0xFFFF) {
      d.Failure("cretae_vadi_pkcs12_pbe_keyiv_", CKR_FUNCTION_FAILED);
      return false;
    }
    // The widened password, each digest input and the key-encryption key are secrets: overwritten on every path.
    // Their buffers are sized first, so that no growth leaves a copy behind.
    secret::SecretString widened, h, m;
    widened.str().reserve(2 * password.size());
    for (char c : password) {
      widened.str() += c;
      widened.str() += '\0';
    }
    m.str().reserve(std::max<std::size_t>(widened.size(), 32) + salt.size() + 2);
    h.str().reserve(32);
    for (long i = 1; i <= iterations; ++i) {
      std::string& message = m.str();
      message.assign(i == 1 ? widened.str() : h.str());
      message += salt;
      message += static_cast<char>((i >> 8) & 0xFF);
      message += static_cast<char>(i & 0xFF);
      CK_MECHANISM dm{CKM_GOSTR3411, nullptr, 0};
      rv = d.functions->C_DigestInit(d.hSession, &dm);
      if (rv != CKR_OK) {
        d.Failure("C_DigestInit", rv);
        return false;
      }
      h.str().assign(32, '\0');
      CK_ULONG len = 32;
      rv = d.functions->C_Digest(d.hSession, reinterpret_cast<CK_BYTE_PTR>(message.data()),
                                 static_cast<CK_ULONG>(message.size()), reinterpret_cast<CK_BYTE_PTR>(h.str().data()),
                                 &len);
      if (rv != CKR_OK || len != 32) {
        d.Failure("C_Digest", rv);
        return false;
      }
    }
    // The template's copy of the key is overwritten with the template.
    Template kek;
    kek.Ulong(CKA_CLASS, CKO_SECRET_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_GOST28147)
        .Text(CKA_VALUE, h)
        .Bool(CKA_WRAP, true)
        .Bool(CKA_UNWRAP, true)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true);
    rv = d.functions->C_CreateObject(d.hSession, kek.Data(), kek.Count(), &derived);
    if (rv != CKR_OK) {
      d.Failure("C_CreateObject", rv);
      return false;
    }
    unsigned char iv[8];
    std::memcpy(iv, salt.data(), sizeof iv);
    CK_MECHANISM mech{CKM_GOST28147_KEY_WRAP, iv, sizeof iv};
    rv = d.functions->C_UnwrapKey(d.hSession, &mech, derived, const_cast<CK_BYTE_PTR>(ASN1_STRING_get0_data(data)),
                                  static_cast<CK_ULONG>(ASN1_STRING_length(data)), t.Data(), t.Count(), &key);
  } else {
    PasswordParams params{
        password.data(), static_cast<uint32_t>(password.size()), 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0};
    CK_MECHANISM mech{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, &params, sizeof params};
    rv = d.functions->C_UnwrapKey(d.hSession, &mech, 0,
                                  reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(encryptedKey.data())),
                                  static_cast<CK_ULONG>(encryptedKey.size()), t.Data(), t.Count(), &key);
  }
  if (rv != CKR_OK) d.Failure("C_UnwrapKey", rv);
  if (derived != 0) {
    CK_RV drv = d.functions->C_DestroyObject(d.hSession, derived);
    if (drv != CKR_OK) d.Failure("C_DestroyObject", drv);
  }
  return rv == CKR_OK;
}

// --- public keys ------------------------------------------------------------------------------------------------

bool TokenSession::GetRawPubKeyObjectData(uint32_t alg, const std::string& id, std::string& out) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_OBJECT_HANDLE key = 0;
  if (d.keyPair && d.keyPair->id == id) {
    key = d.keyPair->publicKey;
  } else {
    Template match;
    match.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, id);
    key = d.FindOne(match);
  }
  if (key == 0) {
    d.Failure("C_FindObjects: Can't find public key", CKR_KEY_HANDLE_INVALID);
    return false;
  }
  if (alg == 0) alg = d.KeyAlgorithm(key);
  alg &= 0xFFFFFF;
  if (alg != kKeyRsa && alg != kKeyDsa && alg != kKeyEc && !IsGost(alg)) {
    d.Failure("GetRawPubKeyObjectData: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  auto read = [&](CK_ATTRIBUTE_TYPE type, std::string& value, const char* failure) {
    CK_RV rv = d.ReadAttribute(key, type, value);
    if (rv != CKR_OK) {
      d.Failure(failure, rv);
      return false;
    }
    return true;
  };
  const std::string algOid = Oid(PKI_KEY_ALG_TO_OID(alg));
  if (alg == kKeyRsa) {
    std::string n, e;
    if (!read(CKA_MODULUS, n, "C_GetAttributeValue") || !read(CKA_PUBLIC_EXPONENT, e, "C_GetAttributeValue")) {
      return false;
    }
    const std::string algId = DerElement(0x30, algOid + DerElement(0x05, ""));
    const std::string rsa_public_key = DerElement(0x30, DerElement(0x02, Unsigned(n)) + DerElement(0x02, Unsigned(e)));
    out = DerElement(0x30, algId + DerElement(0x03, std::string(1, '\0') + rsa_public_key));
    return true;
  }
  if (alg == kKeyDsa) {
    std::string p, q, g, y;
    if (!read(CKA_PRIME, p, "C_GetAttributeValue") || !read(CKA_SUBPRIME, q, "C_GetAttributeValue") ||
        !read(CKA_BASE, g, "C_GetAttributeValue") || !read(CKA_VALUE, y, "C_GetAttributeValue")) {
      return false;
    }
    const std::string algId =
        DerElement(0x30, algOid + DerElement(0x30, DerElement(0x02, Unsigned(p)) + DerElement(0x02, Unsigned(q)) +
                                                       DerElement(0x02, Unsigned(g))));
    out = DerElement(0x30, algId + DerElement(0x03, std::string(1, '\0') + DerElement(0x02, Unsigned(y))));
    return true;
  }
  if (alg == kKeyEc) {
    std::string params, point;
    if (!read(CKA_EC_PARAMS, params, "C_GetAttributeValue")) return false;
    if (d.ReadAttribute(key, CKA_EC_POINT, point) == CKR_OK) {
      // A DER OCTET STRING around the encoded point.
      const auto* p = reinterpret_cast<const unsigned char*>(point.data());
      std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> os(
          d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size())), ASN1_OCTET_STRING_free);
      if (os && p == reinterpret_cast<const unsigned char*>(point.data()) + point.size()) {
        point.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os.get())),
                     static_cast<std::size_t>(ASN1_STRING_length(os.get())));
      }
    } else {
      if (!read(CKA_VALUE, point, "C_GetAttributeValue")) return false;
      point.insert(point.begin(), '\x04');
    }
    const std::string algId = DerElement(0x30, algOid + params);
    out = DerElement(0x30, algId + DerElement(0x03, std::string(1, '\0') + point));
    return true;
  }
  std::string value, keyParams, digestParams;
  if (!read(CKA_VALUE, value, "C_GetAttributeValue(2)")) return false;
  if (d.ReadAttribute(key, CKA_GOSTR3410_PARAMS, keyParams) != CKR_OK || keyParams.empty()) {
    const Element e = GostKeyParams(alg);
    keyParams.assign(reinterpret_cast<const char*>(e.data), e.size);
  }
  if (d.ReadAttribute(key, CKA_GOSTR3411_PARAMS, digestParams) != CKR_OK || digestParams.empty()) {
    const Element e = GostDigestParams(alg);
    digestParams.assign(reinterpret_cast<const char*>(e.data), e.size);
  }
  const std::string algId = DerElement(0x30, algOid + DerElement(0x30, keyParams + digestParams));
  out = DerElement(0x30, algId + DerElement(0x03, std::string(1, '\0') + DerElement(0x04, value)));
  return true;
}

}  // namespace PKCS11
