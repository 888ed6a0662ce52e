// emutoken1's operations over the CSP: digests, signatures, random numbers, key generation, object creation and
// destruction, and unwrapping.
#include <derkit/pkcs8.h>
#include <secret/secret_string.h>

#include <algorithm>
#include <cstring>

#include <wire/hex.h>

#include "module_state.h"
#include "providers.h"

#define EMUTOKEN1_EXPORT extern "C" __attribute__((visibility("default")))

using namespace emutoken1;
using softtoken::kLogDebug;
using softtoken::kLogError;
using softtoken::kLogWarning;
using softtoken::kSeverityError;
using softtoken::kSeverityInfo;
using softtoken::kSeverityWarning;

#define LOG(level, severity, ...) log().write(level, severity, __VA_ARGS__)

namespace {

constexpr int kLogMissingType = 10;

struct HashRow {
  CK_MECHANISM_TYPE mechanism;
  ALG_ID alg;
  DWORD length;
};
constexpr HashRow kHashes[] = {
    {CKM_GOSTR3411, CALG_GR3411, 32},
    {CKM_GOSTR3411_12_256, CALG_GR3411_2012_256, 32},
    {CKM_GOSTR3411_12_512, CALG_GR3411_2012_512, 64},
};

const HashRow* hash_row(CK_MECHANISM_TYPE mechanism) {
  for (const HashRow& row : kHashes)
    if (row.mechanism == mechanism) return &row;
  return nullptr;
}

std::optional<CK_MECHANISM_TYPE> hash_mech_of_oid(const std::string& text) {
  if (text == "1.2.643.2.2.30.1") return CKM_GOSTR3411;
  if (text == "1.2.643.7.1.1.2.2") return CKM_GOSTR3411_12_256;
  if (text == "1.2.643.7.1.1.2.3") return CKM_GOSTR3411_12_512;
  return std::nullopt;
}

std::optional<CK_MECHANISM_TYPE> hash_mech_of_params(const std::vector<uint8_t>& der) {
  static const uint8_t k94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
  static const uint8_t k256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  static const uint8_t k512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
  auto is = [&](const uint8_t* v, size_t n) { return der.size() == n && std::memcmp(der.data(), v, n) == 0; };
  if (is(k94, sizeof k94)) return CKM_GOSTR3411;
  if (is(k256, sizeof k256)) return CKM_GOSTR3411_12_256;
  if (is(k512, sizeof k512)) return CKM_GOSTR3411_12_512;
  return std::nullopt;
}

DWORD provider_type_of(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_GOSTR3411:
      return PROV_GOST_2001_DH;
    case CKM_GOSTR3411_12_256:
      return PROV_GOST_2012_256;
    default:
      return PROV_GOST_2012_512;
  }
}

// Signing mechanisms: the hash of the with-hash ones; raw ones take the key's hash.
bool signing_mechanism(CK_MECHANISM_TYPE m, bool& raw, CK_MECHANISM_TYPE& hash) {
  raw = false;
  switch (m) {
    case CKM_GOSTR3410:
    case CKM_GOSTR3410_512:
      raw = true;
      hash = 0;
      return true;
    case CKM_GOSTR3410_WITH_GOSTR3411:
      hash = CKM_GOSTR3411;
      return true;
    case CKM_GOSTR3410_WITH_GOSTR3411_12_256:
      hash = CKM_GOSTR3411_12_256;
      return true;
    case CKM_GOSTR3410_WITH_GOSTR3411_12_512:
      hash = CKM_GOSTR3411_12_512;
      return true;
    default:
      return false;
  }
}

bool key_text(KeyData* key, DWORD param, std::string& out, DWORD& error) {
  char buffer[260] = {};
  DWORD length = sizeof buffer;
  if (!CryptGetKeyParam(key->handle(), param, reinterpret_cast<BYTE*>(buffer), &length, 0)) {
    error = GetLastError();
    return false;
  }
  out.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

std::string label_of(const SlotData& slot) { return slot.label.empty() ? slot.reader_name : slot.label; }

std::string hex(const std::vector<uint8_t>* bytes) {
  if (bytes == nullptr) return "<nullptr>";
  return wire::to_hex(*bytes);
}

// A hash object destroyed when it goes out of scope.
struct HashHolder {
  HCRYPTHASH h = 0;
  ~HashHolder() {
    if (h) CryptDestroyHash(h);
  }
};
struct KeyHolder {
  HCRYPTKEY k = 0;
  ~KeyHolder() {
    if (k) CryptDestroyKey(k);
  }
};

// What make_hash's steps do, as the error lines of signing and verifying name them.
const char* const kHashSteps[] = {"failed to create VADI hash (CPCreateHash",
                                  "failed to set VADI hash parameter (CPSetHashParam",
                                  "failed to calculate (CPHashData"};

// Hashes the input (or takes it as the value); 0 or the CSP error with the step that failed.
DWORD make_hash(HCRYPTPROV prov, const HashRow& row, bool raw, const uint8_t* data, CK_ULONG length, HashHolder& h,
                int& step) {
  step = 0;
  if (!CryptCreateHash(prov, row.alg, 0, 0, &h.h)) return GetLastError();
  step = 1;
  if (raw) {
    if (!CryptSetHashParam(h.h, HP_HASHVAL, data, 0)) return GetLastError();
    return 0;
  }
  step = 2;
  // Data beyond 4 GiB is hashed in parts.
  while (length > 0) {
    const DWORD part = static_cast<DWORD>(std::min<CK_ULONG>(length, 0x40000000u));
    if (!CryptHashData(h.h, data, part, 0)) return GetLastError();
    data += part;
    length -= part;
  }
  return 0;
}

bool mechanism_ok(CK_MECHANISM_PTR m) { return m != nullptr; }

}  // namespace

// ---- Digest ----

EMUTOKEN1_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_DigestInit()", hSession, s, id)) return rv;
  if (!mechanism_ok(pMechanism)) return CKR_ARGUMENTS_BAD;
  if (hash_row(pMechanism->mechanism) == nullptr) {
    LOG(kLogWarning, kSeverityWarning, "C_DigestInit(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  std::lock_guard<std::mutex> op(s->op_lock);
  s->op_mechanism = pMechanism->mechanism;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                                CK_ULONG_PTR pulDigestLen) {
  ModuleData& m = module();
  CK_MECHANISM_TYPE mechanism = 0;
  ProviderRef provider;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionData* s = nullptr;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_Digest()", hSession, s, id)) return rv;
    std::lock_guard<std::mutex> op(s->op_lock);
    mechanism = s->op_mechanism;
    provider = m.module_provider;
  }
  if (pData == nullptr || ulDataLen == 0) {
    LOG(kLogDebug, kSeverityWarning, "C_Digest(): empty data to digest");
    return CKR_ARGUMENTS_BAD;
  }
  const HashRow* row = hash_row(mechanism);
  if (row == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Digest(): unsupported mechanism %lu", mechanism);
    return CKR_ARGUMENTS_BAD;
  }
  if (pulDigestLen == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Digest(): empty output buffer");
    return CKR_ARGUMENTS_BAD;
  }
  if (pDigest == nullptr) {
    *pulDigestLen = row->length;
    return CKR_OK;
  }
  if (*pulDigestLen < row->length) {
    *pulDigestLen = row->length;
    LOG(kLogWarning, kSeverityWarning, "C_Digest(): unsufficient buffer space to hold digest");
    return CKR_BUFFER_TOO_SMALL;
  }
  HashHolder h;
  int step = 0;
  if (DWORD error = make_hash(provider->handle(), *row, false, pData, ulDataLen, h, step)) {
    LOG(kLogError, kSeverityError,
        step == 0 ? "C_Digest(): failed to create hash (CPCreateHash returns 0x%x)"
                  : "C_Digest(): failed to hash data (CPHashData returns 0x%x)",
        error);
    return CKR_FUNCTION_FAILED;
  }
  DWORD length = row->length;
  if (!CryptGetHashParam(h.h, HP_HASHVAL, pDigest, &length, 0)) {
    LOG(kLogError, kSeverityError, "C_Digest(): failed to get hash (CPGetHashParam returns 0x%x)", GetLastError());
    return CKR_FUNCTION_FAILED;
  }
  *pulDigestLen = length;
  return CKR_OK;
}

// ---- Sign and verify ----

EMUTOKEN1_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  LOG(kLogDebug, kSeverityInfo, "C_SignInit(session = 0x%08lx, key = 0x%08lx)", hSession, hKey);
  ModuleData& m = module();
  if (!mechanism_ok(pMechanism)) return CKR_ARGUMENTS_BAD;
  bool raw = false;
  CK_MECHANISM_TYPE hash = 0;
  if (!signing_mechanism(pMechanism->mechanism, raw, hash)) {
    LOG(kLogWarning, kSeverityWarning, "C_SignInit(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  SessionData* s = nullptr;
  ProviderRef provider;
  KeyRef key;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_SignInit()", hSession, s, id)) return rv;
    ObjectData* o = find_object(hKey, *s, id);
    if (o == nullptr) {
      LOG(kLogDebug, kSeverityWarning, "C_SignInit(): invalid key 0x%08lx", hKey);
      return CKR_ARGUMENTS_BAD;
    }
    if (o->kind != kCertificate && o->kind != kPrivateKey) {
      LOG(kLogDebug, kSeverityWarning, "C_SignInit(): invalid key type");
      return CKR_KEY_TYPE_INCONSISTENT;
    }
    provider = session_provider(*m.slots[id], o->container, *s);
    if (!valid(provider.get())) {
      LOG(kLogError, kSeverityError, "C_SignInit(): failed to acquire provider");
      return CKR_GENERAL_ERROR;
    }
    key = AcquireKey(provider, o);
  }
  if (!valid(key.get())) {
    LOG(kLogError, kSeverityError, "C_SignInit(): failed to acquire VADI key (error 0x%x)", GetLastError());
    return CKR_GENERAL_ERROR;
  }
  {
    std::lock_guard<std::mutex> key_hold(key->key_lock());
    std::string oid;
    DWORD error = 0;
    if (!key_text(key.get(), KP_CIPHEROID, oid, error) && !key_text(key.get(), KP_SIGNATUREOID, oid, error)) {
      LOG(kLogError, kSeverityError, "C_SignInit(): failed to get signature OID (error 0x%x)", error);
      return CKR_MECHANISM_INVALID;
    }
    if ((oid.size() > 15 && (oid.rfind("1.2.643.2.2.32.", 0) == 0 || oid.rfind("1.2.643.2.2.33.", 0) == 0)) ||
        (oid.size() > 16 && oid.rfind("1.2.643.7.1.2.1.", 0) == 0)) {
      LOG(kLogWarning, kSeverityWarning, "C_SignInit(): unsupported VADI oid");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    if (raw) {
      std::string text;
      if (!key_text(key.get(), KP_HASHOID, text, error)) {
        LOG(kLogError, kSeverityError, "C_SignInit(): failed to get hash OID (error 0x%x)", error);
        return CKR_MECHANISM_INVALID;
      }
      hash = hash_mech_of_oid(text).value_or(0);
    }
  }
  if (hash == 0) {
    LOG(kLogWarning, kSeverityWarning, "C_SignInit(): unsupported hash");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  // The session may have closed while the lock was free.
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_SignInit()", hSession, s, id)) return rv;
  std::lock_guard<std::mutex> op(s->op_lock);
  s->op_key = hKey;
  s->op_mechanism = hash;
  s->raw = raw;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen) {
  LOG(kLogDebug, kSeverityInfo, "C_Sign(session = 0x%08lx)", hSession);
  ModuleData& m = module();
  ProviderRef provider;
  KeyRef key;
  CK_MECHANISM_TYPE mechanism = 0;
  bool raw = false;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionData* s = nullptr;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_Sign()", hSession, s, id)) return rv;
    CK_OBJECT_HANDLE handle;
    {
      std::lock_guard<std::mutex> op(s->op_lock);
      handle = s->op_key;
      mechanism = s->op_mechanism;
      raw = s->raw;
    }
    ObjectData* o = handle ? find_object(handle, *s, id) : nullptr;
    if (o == nullptr) {
      LOG(kLogDebug, kSeverityWarning, "C_Sign(): invalid sign handle 0x%08lx", handle);
      return CKR_ARGUMENTS_BAD;
    }
    SlotData& slot = *m.slots[id];
    if (!slot.logged_in) {
      LOG(kLogError, kSeverityWarning, "C_Sign(): not logged on token %s in slot %lu", label_of(slot).c_str(), id);
      return CKR_USER_NOT_LOGGED_IN;
    }
    if (o->kind != kCertificate && o->kind != kPrivateKey) return CKR_KEY_TYPE_INCONSISTENT;
    provider = session_provider(slot, o->container, *s);
    if (!valid(provider.get())) {
      LOG(kLogError, kSeverityError, "C_Sign(): failed to acquire provider");
      return CKR_GENERAL_ERROR;
    }
    key = AcquireKey(provider, o);
  }
  if (!valid(key.get())) {
    LOG(kLogError, kSeverityError, "C_Sign(): failed to acquire VADI key");
    return CKR_GENERAL_ERROR;
  }
  const HashRow* row = hash_row(mechanism);
  if (row == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  if (raw && ulDataLen != row->length) {
    LOG(kLogDebug, kSeverityWarning, "C_Sign(): invalid argument ulDataLen (%lu)", ulDataLen);
    return CKR_ARGUMENTS_BAD;
  }
  if (pulSignatureLen == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Sign(): argument pulSignatureLen is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  if (pData == nullptr && ulDataLen > 0) {
    LOG(kLogDebug, kSeverityWarning, "C_Sign(): argument pData is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  HashHolder h;
  int step = 0;
  if (DWORD error = make_hash(provider->handle(), *row, raw, pData, ulDataLen, h, step)) {
    LOG(kLogError, kSeverityError, "C_Sign(): %s returns 0x%x)", kHashSteps[step], error);
    return CKR_FUNCTION_FAILED;
  }
  std::lock_guard<std::mutex> key_hold(key->key_lock());
  ALG_ID alg = 0;
  DWORD length = sizeof alg;
  if (!CryptGetKeyParam(key->handle(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &length, 0))
    LOG(kLogError, kSeverityError, "C_Sign(): failed to get VADI key parameter (CPGetKeyParam returns 0x%x)",
        GetLastError());
  DWORD spec = 0;
  if ((alg & 0xE000) == 0x2000)
    spec = AT_SIGNATURE;
  else if ((alg & 0xE000) == 0xA000)
    spec = AT_KEYEXCHANGE;
  if (spec == 0) {
    LOG(kLogWarning, kSeverityWarning, "C_Sign(): unknown VADI keyspec %d", static_cast<int>(alg));
    return CKR_FUNCTION_FAILED;
  }
  DWORD size = static_cast<DWORD>(std::min<CK_ULONG>(*pulSignatureLen, 0xFFFFFFFFu));
  if (!CryptSignHashA(h.h, spec, nullptr, 0, pSignature, &size)) {
    if (pSignature != nullptr && GetLastError() == ERROR_MORE_DATA) {
      // The operation stays: the caller asks again with the size told.
      *pulSignatureLen = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    LOG(kLogError, kSeverityError, "C_Sign(): failed to sign VADI hash (CPSignHash returns 0x%x)", GetLastError());
    return CKR_FUNCTION_FAILED;
  }
  // The layer's signatures are already in PKCS#11's order (s || r, big-endian): they pass unchanged.
  *pulSignatureLen = size;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  LOG(kLogDebug, kSeverityInfo, "C_VerifyInit(session = 0x%08lx, key = 0x%08lx)", hSession, hKey);
  ModuleData& m = module();
  if (!mechanism_ok(pMechanism)) return CKR_ARGUMENTS_BAD;
  bool raw = false;
  CK_MECHANISM_TYPE hash = 0;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (!signing_mechanism(pMechanism->mechanism, raw, hash)) {
    LOG(kLogDebug, kSeverityWarning, "C_VerifyInit(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  SessionData* s = nullptr;
  ProviderRef provider;
  KeyRef key;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_VerifyInit()", hSession, s, id)) return rv;
    ObjectData* o = find_object(hKey, *s, id);
    if (o == nullptr) {
      LOG(kLogDebug, kSeverityWarning, "C_VerifyInit(): invalid key 0x%08lx", hKey);
      return CKR_ARGUMENTS_BAD;
    }
    if (o->kind != kPublicKey) {
      LOG(kLogError, kSeverityWarning, "C_VerifyInit(): key is not public");
      return CKR_KEY_TYPE_INCONSISTENT;
    }
    provider = session_provider(*m.slots[id], o->container, *s);
    if (raw) key = AcquireKey(provider, o);
  }
  if (raw) {
    if (!valid(key.get())) {
      LOG(kLogError, kSeverityError, "C_VerifyInit(): failed to acquire VADI key");
      return CKR_GENERAL_ERROR;
    }
    std::lock_guard<std::mutex> key_hold(key->key_lock());
    std::string text;
    DWORD error = 0;
    if (!key_text(key.get(), KP_HASHOID, text, error)) {
      LOG(kLogError, kSeverityError, "C_VerifyInit(): failed to get hash OID (error 0x%x)", error);
      return CKR_MECHANISM_INVALID;
    }
    hash = hash_mech_of_oid(text).value_or(0);
  }
  if (hash == 0) {
    LOG(kLogWarning, kSeverityWarning, "C_VerifyInit(): unsupported hash");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_VerifyInit()", hSession, s, id)) return rv;
  std::lock_guard<std::mutex> op(s->op_lock);
  s->op_key = hKey;
  s->op_mechanism = hash;
  s->raw = raw;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  LOG(kLogDebug, kSeverityInfo, "C_Verify(session = 0x%08lx)", hSession);
  ModuleData& m = module();
  ProviderRef provider;
  KeyRef key;
  CK_MECHANISM_TYPE mechanism = 0;
  bool raw = false;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionData* s = nullptr;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_Verify()", hSession, s, id)) return rv;
    CK_OBJECT_HANDLE handle;
    {
      std::lock_guard<std::mutex> op(s->op_lock);
      handle = s->op_key;
      mechanism = s->op_mechanism;
      raw = s->raw;
    }
    if (handle == 0) {
      LOG(kLogDebug, kSeverityWarning, "C_Verify(): invalid state");
      return CKR_ARGUMENTS_BAD;
    }
    ObjectData* o = find_object(handle, *s, id);
    if (o == nullptr) {
      LOG(kLogDebug, kSeverityWarning, "C_Verify(): invalid verify handle");
      return CKR_ARGUMENTS_BAD;
    }
    if (o->kind != kPublicKey) return CKR_KEY_TYPE_INCONSISTENT;
    provider = session_provider(*m.slots[id], o->container, *s);
    if (!valid(provider.get())) {
      LOG(kLogError, kSeverityError, "C_Verify(): failed to acquire VADI provider");
      return CKR_GENERAL_ERROR;
    }
    key = AcquireKey(provider, o);
  }
  if (!valid(key.get())) {
    LOG(kLogError, kSeverityError, "C_Verify(): failed to acquire VADI key");
    return CKR_GENERAL_ERROR;
  }
  const HashRow* row = hash_row(mechanism);
  if (row == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Verify(): unsupported mechanism %lu", mechanism);
    return CKR_ARGUMENTS_BAD;
  }
  if (raw && ulDataLen != row->length) {
    LOG(kLogDebug, kSeverityWarning, "C_Verify(): invalid argument ulDataLen (%lu)", ulDataLen);
    return CKR_ARGUMENTS_BAD;
  }
  if (pSignature == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Verify(): argument pulSignature is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  if (pData == nullptr && ulDataLen > 0) {
    LOG(kLogDebug, kSeverityWarning, "C_Verify(): argument pData is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  if (ulSignatureLen > 1024) return CKR_SIGNATURE_LEN_RANGE;
  HashHolder h;
  int step = 0;
  if (DWORD error = make_hash(provider->handle(), *row, raw, pData, ulDataLen, h, step)) {
    LOG(kLogError, kSeverityError, "C_Verify(): %s returns 0x%x)", kHashSteps[step], error);
    return CKR_FUNCTION_FAILED;
  }
  std::lock_guard<std::mutex> key_hold(key->key_lock());
  if (!CryptVerifySignatureA(h.h, pSignature, static_cast<DWORD>(ulSignatureLen), key->handle(), nullptr, 0)) {
    LOG(kLogError, kSeverityError, "C_Verify(): failed to verify VADI signature (CPVerifySignature returns 0x%x)",
        GetLastError());
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

// ---- Random numbers ----

EMUTOKEN1_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  ModuleData& m = module();
  ProviderRef provider;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionData* s = nullptr;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_GenerateRandom()", hSession, s, id)) return rv;
    provider = m.module_provider;
  }
  if (pRandomData == nullptr && ulRandomLen > 0) return CKR_ARGUMENTS_BAD;
  while (ulRandomLen > 0) {
    const DWORD part = static_cast<DWORD>(std::min<CK_ULONG>(ulRandomLen, 1u << 20));
    if (!CryptGenRandom(provider->handle(), part, pRandomData)) {
      LOG(kLogError, kSeverityError, "C_GenerateRandom(): failed to get VADI parameter (CPGenRandom returns 0x%x)",
          GetLastError());
      return CKR_FUNCTION_FAILED;
    }
    pRandomData += part;
    ulRandomLen -= part;
  }
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (ulSeedLen < 32 || pSeed == nullptr) return CKR_ARGUMENTS_BAD;
  ModuleData& m = module();
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionData* s = nullptr;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_SeedRandom()", hSession, s, id)) return rv;
  }
  ProviderRef p(new ProviderData(nullptr, CRYPT_VERIFYCONTEXT, PROV_GOST_2001_DH, kQuietOther));
  if (!valid(p.get())) {
    LOG(kLogError, kSeverityError, "C_SeedRandom(): failed to acquire provider (error 0x%x)", p->error());
    return CKR_FUNCTION_FAILED;
  }
  // The fixed value and start vector are the layer's seed-transport key and UKM.
  uint8_t transport[32], start[8];
  extcsp_seed_transport(transport, start);
  auto fail = [&](const char* step) {
    LOG(kLogError, kSeverityError, "C_SeedRandom(): %s returns 0x%x)", step, GetLastError());
    std::memset(transport, 0, sizeof transport);
    return CKR_FUNCTION_FAILED;
  };
  KeyHolder kek;
  {
    HashHolder h;
    if (!CryptCreateHash(p->handle(), CALG_GR3411, 0, 0, &h.h))
      return fail("failed to create hash CALG_GR3411 (CPCreateHash");
    if (!CryptSetHashParam(h.h, HP_HASHVAL, transport, 0))
      return fail("failed to set hash param HP_HASHVAL (CPSetHashParam");
    if (!CryptDeriveKey(p->handle(), CALG_G28147, h.h, 0, &kek.k)) return fail("failed to derive key (CPDeriveKey");
  }
  std::memset(transport, 0, sizeof transport);
  if (!CryptSetKeyParam(kek.k, KP_CIPHEROID, reinterpret_cast<const BYTE*>("1.2.643.2.2.31.1"), 0))
    return fail("failed to set key param KP_CIPHEROID (CPSetKeyParam");
  HashHolder mac;
  if (!CryptCreateHash(p->handle(), CALG_G28147_IMIT, kek.k, 0, &mac.h))
    return fail("failed to create hash CALG_G28147_IMIT (CPCreateHash");
  const DWORD ecb = CRYPT_MODE_ECB, zero_padding = ZERO_PADDING;
  if (!CryptSetKeyParam(kek.k, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0))
    return fail("failed to set key param KP_MODE (CPSetKeyParam");
  if (!CryptSetKeyParam(kek.k, KP_PADDING, reinterpret_cast<const BYTE*>(&zero_padding), 0))
    return fail("failed to set key param KP_PADDING (CPSetKeyParam");
  if (!CryptSetHashParam(mac.h, HP_HASHSTARTVECT, start, 0))
    return fail("failed to set hash param HP_HASHSTARTVECT (CPSetHashParam");
  uint8_t blob[115] = {};
  blob[0] = SIMPLEBLOB;
  blob[1] = 0x20;
  const uint32_t alg = CALG_G28147, magic = SIMPLEBLOB_MAGIC;
  std::memcpy(blob + 4, &alg, 4);
  std::memcpy(blob + 8, &magic, 4);
  std::memcpy(blob + 12, &alg, 4);
  std::memcpy(blob + 16, start, 8);
  std::memcpy(blob + 24, pSeed, 32);
  DWORD length = 32;
  if (!CryptEncrypt(kek.k, mac.h, 1, 0, blob + 24, &length, 32)) {
    std::memset(blob, 0, sizeof blob);
    return fail("failed to encrypt seed (CPEncrypt");
  }
  length = 4;
  if (!CryptGetHashParam(mac.h, HP_HASHVAL, blob + 56, &length, 0))
    return fail("failed to get hash param (CPGetHashParam");
  static const uint8_t kParams[11] = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
  std::memcpy(blob + 60, kParams, sizeof kParams);
  const CSP_DATA_DESC desc{sizeof blob, 0, reinterpret_cast<uint64_t>(blob)};
  if (!CryptSetProvParam(p->handle(), PP_RANDOM, reinterpret_cast<const BYTE*>(&desc), 0))
    return fail("failed to set prov param PP_RANDOM (CPSetProvParam");
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetRandomSeed(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG_PTR pulSeedLen) {
  ModuleData& m = module();
  ProviderRef provider;
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionData* s = nullptr;
    CK_SLOT_ID id = 0;
    if (CK_RV rv = find_session("C_GetRandomSeed()", hSession, s, id)) return rv;
    provider = m.module_provider;
  }
  if (pulSeedLen == nullptr) return CKR_ARGUMENTS_BAD;
  // The layer answers fresh generator output of the asked length; a size query gets a 32-byte seed.
  if (pSeed == nullptr) {
    *pulSeedLen = 32;
    return CKR_OK;
  }
  DWORD length = static_cast<DWORD>(std::min<CK_ULONG>(*pulSeedLen, 32));
  if (!CryptGetProvParam(provider->handle(), PP_RANDOM, pSeed, &length, 0)) {
    const DWORD error = GetLastError();
    *pulSeedLen = length;
    if (error == ERROR_MORE_DATA) return CKR_BUFFER_TOO_SMALL;
    LOG(kLogError, kSeverityError, "C_GetRandomSeed(): failed to get VADI parameter (CPGetProvParam returns 0x%x)",
        error);
    return CKR_FUNCTION_FAILED;
  }
  *pulSeedLen = length;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_SetRandomSeed(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  ModuleData& m = module();
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_SetRandomSeed()", hSession, s, id)) return rv;
  if (pSeed == nullptr || ulSeedLen == 0 || ulSeedLen > (1u << 20)) return CKR_ARGUMENTS_BAD;
  SlotData& slot = *m.slots[id];
  ProviderRef p;
  int temporary = -1;
  if (!slot.containers.empty()) p = container_provider(slot, slot.containers[0], 0);
  if (!valid(p.get())) {
    temporary = create_container(slot, PROV_GOST_2001_DH);
    if (temporary < 0) {
      LOG(kLogError, kSeverityError, "C_SetRandomSeed(): failed to create temp container");
      return CKR_FUNCTION_FAILED;
    }
    p = container_provider(slot, slot.containers[temporary], 0);
  }
  const CSP_DATA_DESC desc{static_cast<uint32_t>(ulSeedLen), 0, reinterpret_cast<uint64_t>(pSeed)};
  const bool ok = valid(p.get()) && CryptSetProvParam(p->handle(), PP_RANDOM, reinterpret_cast<const BYTE*>(&desc), 0);
  if (!ok) LOG(kLogError, kSeverityError, "C_SetRandomSeed(): failed to set VADI parameter");
  if (temporary >= 0) {
    const bool present = slot.present;
    remove_container(slot, temporary, true);
    // A temporary container leaves the token as it was.
    if (present && !slot.present) {
      slot.present = true;
      --slot.events;
      m.slot_events.try_acquire();
    }
  }
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- Key generation, objects, unwrapping ----

namespace {

struct TemplateValue {
  bool present = false;
  std::vector<uint8_t> bytes;
};

// The value of an attribute entry; false for a null pointer with a length.
bool entry_bytes(const CK_ATTRIBUTE& a, std::vector<uint8_t>& out) {
  if (a.pValue == nullptr) {
    out.clear();
    return a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION;
  }
  if (a.ulValueLen > (1u << 20)) return false;
  const auto* p = static_cast<const uint8_t*>(a.pValue);
  out.assign(p, p + a.ulValueLen);
  return true;
}

bool entry_ulong(const CK_ATTRIBUTE& a, CK_ULONG& out) {
  if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(&out, a.pValue, sizeof out);
  return true;
}

bool entry_first_byte(const CK_ATTRIBUTE& a, uint8_t& out) {
  if (a.pValue == nullptr || a.ulValueLen < 1) return false;
  out = *static_cast<const uint8_t*>(a.pValue);
  return true;
}

// Adds the public and private key objects of a container whose pair was just made.
void add_pair_objects(SlotData& slot, int container, const ProviderRef& p, const KeyRef& key,
                      const std::vector<uint8_t>* public_id, const std::vector<uint8_t>* private_id,
                      CK_OBJECT_HANDLE& pub_handle, CK_OBJECT_HANDLE& priv_handle) {
  const bool hold = !module().options.delayed;
  auto pub = std::make_unique<ObjectData>();
  pub->kind = kPublicKey;
  if (hold) pub->cached = key;
  set_id_attr(*pub, p.get(), public_id ? public_id->data() : nullptr, public_id ? public_id->size() : 0);
  auto priv = std::make_unique<ObjectData>();
  priv->kind = kPrivateKey;
  if (hold) priv->cached = key;
  set_id_attr(*priv, p.get(), private_id ? private_id->data() : nullptr, private_id ? private_id->size() : 0);
  pub_handle = add_object(slot, std::move(pub), container);
  priv_handle = add_object(slot, std::move(priv), container);
  add_pubkey_to_prov_extension(p.get(), key.get());
}

}  // namespace

EMUTOKEN1_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  ModuleData& m = module();
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN && pMechanism->mechanism != CKM_GOSTR3410_512_KEY_PAIR_GEN) {
    LOG(kLogDebug, kSeverityWarning, "C_GenerateKeyPair(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  if ((pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount > 0) ||
      (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount > 0) || phPublicKey == nullptr ||
      phPrivateKey == nullptr)
    return CKR_ARGUMENTS_BAD;
  std::optional<std::vector<uint8_t>> public_id, private_id, hash_params;
  bool exportable = false;
  for (CK_ULONG i = 0; i < ulPublicKeyAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pPublicKeyTemplate[i];
    std::vector<uint8_t> v;
    if (a.type != CKA_ID && a.type != CKA_GOSTR3411_PARAMS) continue;
    if (!entry_bytes(a, v)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (a.type == CKA_GOSTR3411_PARAMS) hash_params = v;
    if (a.type == CKA_ID) {
      public_id = v;
      break;
    }
  }
  std::optional<std::vector<uint8_t>> private_hash;
  for (CK_ULONG i = 0; i < ulPrivateKeyAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pPrivateKeyTemplate[i];
    std::vector<uint8_t> v;
    uint8_t first = 0;
    if (a.type == CKA_EXTRACTABLE) {
      exportable = entry_first_byte(a, first) && first == 1;
      continue;
    }
    if (a.type != CKA_ID && a.type != CKA_GOSTR3411_PARAMS) continue;
    if (!entry_bytes(a, v)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (a.type == CKA_ID) private_id = v;
    if (a.type == CKA_GOSTR3411_PARAMS) private_hash = v;
  }
  if (!hash_params) hash_params = private_hash;
  const auto hash = hash_params ? hash_mech_of_params(*hash_params) : std::nullopt;
  if (!hash) {
    LOG(kLogDebug, kSeverityWarning, "C_GenerateKeyPair(): invalid CKA_GOSTR3411_PARAMS");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  const DWORD type = provider_type_of(*hash);
  if (!ProviderRegistry::instance().name(type)) {
    LOG(kLogMissingType, kSeverityError, "C_GenerateKeyPair(): there is no appropriate provider of type %lu",
        static_cast<unsigned long>(type));
    return CKR_FUNCTION_FAILED;
  }
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID parent = 0;
  if (CK_RV rv = find_session("C_GenerateKeyPair()", hSession, s, parent)) return rv;
  const CK_SLOT_ID child_id = new_child_slot(parent);
  SlotData& child = *m.slots[child_id];
  const int container = create_container(child, type);
  if (container < 0) {
    child.present = false;
    clear_slot(child);
    LOG(kLogDebug, kSeverityError, "C_GenerateKeyPair(): failed to create container");
    return CKR_FUNCTION_FAILED;
  }
  ProviderRef p = container_provider(child, child.containers[container], 0, type);
  auto undo = [&] {
    remove_container(child, container, true);
    child.present = false;
    clear_slot(child);
  };
  if (!valid(p.get())) {
    undo();
    LOG(kLogDebug, kSeverityError, "C_GenerateKeyPair(): failed to acquire VADI provider");
    return CKR_GENERAL_ERROR;
  }
  HCRYPTKEY handle = 0;
  if (!CryptGenKey(p->handle(), AT_KEYEXCHANGE, exportable ? CRYPT_EXPORTABLE : 0, &handle)) {
    const DWORD error = GetLastError();
    LOG(kLogError, kSeverityError, "C_GenerateKeyPair(): failed to generate VADI key (CPGenKey returns 0x%x)", error);
    undo();
    return error == 0x80090022u ? CKR_FUNCTION_NOT_SUPPORTED : CKR_GENERAL_ERROR;
  }
  // The generated handle may be the pair before its private half is sealed: take the user key afresh.
  CryptDestroyKey(handle);
  KeyRef key(new KeyData(p.get(), 0));
  if (!valid(key.get())) {
    undo();
    return CKR_GENERAL_ERROR;
  }
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  add_pair_objects(child, container, p, key, public_id ? &*public_id : nullptr, private_id ? &*private_id : nullptr,
                   pub, priv);
  LOG(kLogDebug, kSeverityInfo, "C_GenerateKeyPair(): slot = %d, parent slot = %d, container index = %d",
      static_cast<int>(child_id), static_cast<int>(parent), container);
  LOG(kLogDebug, kSeverityInfo, "C_GenerateKeyPair(): public key id = %s",
      hex(public_id ? &*public_id : nullptr).c_str());
  LOG(kLogDebug, kSeverityInfo, "C_GenerateKeyPair(): private key id = %s",
      hex(private_id ? &*private_id : nullptr).c_str());
  *phPublicKey = pub;
  *phPrivateKey = priv;
  s->child_slots.push_back(child_id);
  child.parent = static_cast<int>(parent);
  child.containers[container].is_new = false;
  raise_event(child);
  return CKR_OK;
}

namespace {

CK_RV put_cert_on_token(SlotData& slot, const std::vector<uint8_t>& cert, const std::vector<uint8_t>& id,
                        CK_OBJECT_HANDLE& out) {
  if (cert.empty() || id.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (slot.containers.empty()) return CKR_DEVICE_ERROR;
  ObjectData* pub = find_object_by_id(slot, kPublicKey, id.data(), id.size());
  if (pub == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  const int container = pub->container;
  ProviderRef p = container_provider(slot, slot.containers[container], 0);
  KeyRef key = AcquireKey(p, pub);
  // The cached key may stem from before the login: the certificate is written through a fresh one.
  if (valid(p.get())) key = KeyRef(new KeyData(p.get(), 0));
  if (!valid(key.get())) return CKR_FUNCTION_FAILED;
  {
    std::lock_guard<std::mutex> hold(key->key_lock());
    if (!CryptSetKeyParam(key->handle(), KP_CERTIFICATE, cert.data(), 0)) {
      LOG(kLogError, kSeverityError,
          "put_cert_on_token(): failed to set VADI key parameter (CPSetKeyParam returns 0x%x)", GetLastError());
      return slot.logged_in ? CKR_FUNCTION_FAILED : CKR_USER_NOT_LOGGED_IN;
    }
  }
  for (auto& o : slot.objects)
    if (o && o->container == container && o->kind == kCertificate) o.reset();
  auto object = std::make_unique<ObjectData>();
  object->kind = kCertificate;
  if (!module().options.delayed) object->cached = key;
  set_id_attr(*object, p.get(), id.data(), id.size());
  out = add_object(slot, std::move(object), container);
  return CKR_OK;
}

CK_RV create_cipher_key(SlotData& slot, CK_ULONG key_type, const std::vector<uint8_t>& value, CK_OBJECT_HANDLE& out) {
  if (key_type != CKK_GOST28147) {
    LOG(kLogError, kSeverityError, "vadi_pkcs11_create_cipher_key_(): unsupported key alg: 0x%x",
        static_cast<unsigned>(key_type));
    return CKR_GENERAL_ERROR;
  }
  if (value.size() != 32) {
    LOG(kLogError, kSeverityError, "vadi_pkcs11_create_cipher_key_(): unsupported key len: %u",
        static_cast<unsigned>(value.size()));
    return CKR_GENERAL_ERROR;
  }
  ProviderRef p = module().module_provider;
  HashHolder h;
  if (!CryptCreateHash(p->handle(), CALG_GR3411, 0, 0, &h.h)) {
    LOG(kLogError, kSeverityError, "CPCreateHash(): error 0x%x", GetLastError());
    return CKR_GENERAL_ERROR;
  }
  if (!CryptSetHashParam(h.h, HP_HASHVAL, value.data(), 0)) {
    LOG(kLogError, kSeverityError, "CPSetHashParam(): error 0x%x", GetLastError());
    return CKR_GENERAL_ERROR;
  }
  HCRYPTKEY k = 0;
  if (!CryptDeriveKey(p->handle(), CALG_G28147, h.h, 0, &k)) {
    LOG(kLogError, kSeverityError, "LCPDeriveKey(): error 0x%x", GetLastError());
    return CKR_GENERAL_ERROR;
  }
  KeyRef key(new KeyData(p.get(), k));
  const DWORD cfb = CRYPT_MODE_CFB;
  if (!CryptSetKeyParam(key->handle(), KP_MODE, reinterpret_cast<const BYTE*>(&cfb), 0)) {
    LOG(kLogError, kSeverityError, "CPSetKeyParam(): KP_MODE error 0x%x", GetLastError());
    return CKR_GENERAL_ERROR;
  }
  if (!CryptSetKeyParam(key->handle(), KP_CIPHEROID, reinterpret_cast<const BYTE*>("1.2.643.2.2.31.1"), 0)) {
    LOG(kLogError, kSeverityError, "CPSetKeyParam(): KP_OID error 0x%x", GetLastError());
    return CKR_GENERAL_ERROR;
  }
  auto object = std::make_unique<ObjectData>();
  object->kind = kCipherKey;
  object->own = key;
  out = add_object(slot, std::move(object), -1);
  return CKR_OK;
}

}  // namespace

EMUTOKEN1_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                      CK_OBJECT_HANDLE_PTR phObject) {
  ModuleData& m = module();
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if ((pTemplate == nullptr && ulCount > 0) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG cls = CK_UNAVAILABLE_INFORMATION, category = 0, key_type = CK_UNAVAILABLE_INFORMATION;
  uint8_t token = CK_FALSE;
  std::optional<std::vector<uint8_t>> value, id, params3410, params3411;
  // CKA_VALUE may be key bytes (a 28147-89 key, a key-encryption key made from a password): overwritten on every
  // way out.
  struct WipeValue {
    std::optional<std::vector<uint8_t>>& bytes;
    ~WipeValue() {
      if (bytes) secret::wipe(*bytes);
    }
  } wipe_on_exit{value};
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    std::vector<uint8_t> v;
    switch (a.type) {
      case CKA_CLASS:
        if (!entry_ulong(a, cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_TOKEN:
        if (!entry_first_byte(a, token)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_CERTIFICATE_CATEGORY:
        if (!entry_ulong(a, category)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_KEY_TYPE:
        if (!entry_ulong(a, key_type)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_VALUE:
        if (!entry_bytes(a, v)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (value) secret::wipe(*value);  // a repeated entry: the copy it replaces goes too
        value = std::move(v);
        break;
      case CKA_ID:
      case CKA_GOSTR3410_PARAMS:
      case CKA_GOSTR3411_PARAMS:
        if (!entry_bytes(a, v)) return CKR_ATTRIBUTE_VALUE_INVALID;
        (a.type == CKA_ID ? id : a.type == CKA_GOSTR3410_PARAMS ? params3410 : params3411) = std::move(v);
        break;
      default:
        break;
    }
  }
  CK_SLOT_ID slot_id = 0;
  SessionData* s = nullptr;
  if (cls == CKO_CERTIFICATE) {
    if (category > 1 || token != CK_TRUE) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    if (CK_RV rv = find_session("C_CreateObject()", hSession, s, slot_id)) return rv;
    return put_cert_on_token(*m.slots[slot_id], value.value_or(std::vector<uint8_t>()),
                             id.value_or(std::vector<uint8_t>()), *phObject);
  }
  if (cls == CKO_SECRET_KEY) {
    if (category != 0 || token == CK_TRUE || !value) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    if (CK_RV rv = find_session("C_CreateObject()", hSession, s, slot_id)) return rv;
    return create_cipher_key(*m.slots[slot_id], key_type, *value, *phObject);
  }
  if (cls == CKO_PUBLIC_KEY && (key_type == CKK_GOSTR3410 || key_type == CKK_GOSTR3410_512)) {
    if (category != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (token == CK_TRUE) {
      std::unique_lock<std::shared_mutex> hold(m.slot_lock);
      if (CK_RV rv = find_session("C_CreateObject()", hSession, s, slot_id)) return rv;
      SlotData& slot = *m.slots[slot_id];
      if (!id || id->empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (slot.containers.empty()) return CKR_DEVICE_ERROR;
      if (find_object_by_id(slot, kPrivateKey, id->data(), id->size()) == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
      // The container's public key object stands for the new one.
      ObjectData* pub = find_object_by_id(slot, kPublicKey, id->data(), id->size());
      if (pub != nullptr) *phObject = pub->handle;
      return CKR_OK;
    }
    if (!value || !params3410) {
      LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_VALUE or CKA_GOST_PARAMS");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    auto oid_ok = [](const std::vector<uint8_t>& v) { return !v.empty() && v[0] == 0x06 && v.size() <= 62; };
    if (!oid_ok(*params3410) || (params3411 && !oid_ok(*params3411))) {
      LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_GOST_PARAMS");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (value->size() != 64 && value->size() != 128) return CKR_ATTRIBUTE_VALUE_INVALID;
    uint32_t alg = 0x2E49;
    if (key_type == CKK_GOSTR3410_512) {
      alg = 0x2E3D;
    } else if (params3411) {
      const auto h = hash_mech_of_params(*params3411);
      if (!h) return CKR_TEMPLATE_INCONSISTENT;
      alg = *h == CKM_GOSTR3411 ? 0x2E23 : *h == CKM_GOSTR3411_12_256 ? 0x2E49 : 0x2E3D;
    }
    const size_t p = params3410->size(), hlen = params3411 ? params3411->size() : 0;
    std::vector<uint8_t> blob(18);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = 0x20;
    const uint32_t magic = 0x3147414D, bits = static_cast<uint32_t>(8 * value->size());
    std::memcpy(blob.data() + 4, &alg, 4);
    std::memcpy(blob.data() + 8, &magic, 4);
    std::memcpy(blob.data() + 12, &bits, 4);
    blob[16] = 0x30;
    blob[17] = static_cast<uint8_t>(p + hlen);
    blob.insert(blob.end(), params3410->begin(), params3410->end());
    if (params3411) blob.insert(blob.end(), params3411->begin(), params3411->end());
    blob.insert(blob.end(), value->begin(), value->end());
    ProviderRef provider;
    {
      std::shared_lock<std::shared_mutex> hold(m.slot_lock);
      provider = m.module_provider;
    }
    HCRYPTKEY k = 0;
    // The layer takes no extra import flag for bare public keys.
    if (!valid(provider.get()) ||
        !CryptImportKey(provider->handle(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) {
      LOG(kLogError, kSeverityError, "C_CreateObject(): failed to import VADI key (error 0x%x)", GetLastError());
      return CKR_GENERAL_ERROR;
    }
    auto object = std::make_unique<ObjectData>();
    object->kind = kPublicKey;
    object->own = KeyRef(new KeyData(provider.get(), k));
    if (id) {
      object->has_id = true;
      object->id = *id;
    }
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    if (CK_RV rv = find_session("C_CreateObject()", hSession, s, slot_id)) return rv;
    *phObject = add_object(*m.slots[slot_id], std::move(object), -1);
    return CKR_OK;
  }
  LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_CLASS (0x%08lx) or CKA_KEY_TYPE (0x%08lx)", cls,
      key_type);
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

EMUTOKEN1_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  ModuleData& m = module();
  std::unique_ptr<ObjectData> released;
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_DestroyObject()", hSession, s, id)) return rv;
  ObjectData* o = find_object(hObject, *s, id);
  if (o == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_DestroyObject(): invalid object 0x%08lx", hObject);
    return CKR_ARGUMENTS_BAD;
  }
  SlotData& slot = *m.slots[id];
  if (o->container < 0 || o->kind == kCertificate) {
    if (o->kind == kCertificate && o->container >= 0) {
      // Only the certificate goes: the key stays in its container.
      ProviderRef p = container_provider(slot, slot.containers[o->container], 0);
      KeyRef key(new KeyData(p.get(), 0));
      static const BYTE kEmpty[2] = {0x30, 0x00};
      if (!valid(key.get()) || !CryptSetKeyParam(key->handle(), KP_CERTIFICATE, kEmpty, 0)) {
        LOG(kLogError, kSeverityError, "C_DestroyObject(): failed to remove the certificate (error 0x%x)",
            GetLastError());
        return slot.logged_in ? CKR_FUNCTION_FAILED : CKR_USER_NOT_LOGGED_IN;
      }
    }
    for (auto& entry : slot.objects)
      if (entry.get() == o) released = std::move(entry);
    return CKR_OK;
  }
  remove_container(slot, o->container, true);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  ModuleData& m = module();
  if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulAttributeCount > 0))
    return CKR_ARGUMENTS_BAD;
  if (pMechanism->mechanism != CKM_GOST28147_KEY_WRAP) {
    LOG(kLogDebug, kSeverityWarning, "C_UnwrapKey(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen < 8) return CKR_MECHANISM_PARAM_INVALID;
  if (pWrappedKey == nullptr || ulWrappedKeyLen == 0 || ulWrappedKeyLen > (1u << 16)) return CKR_ARGUMENTS_BAD;
  if (!ProviderRegistry::instance().name(PROV_GOST_2001_DH)) {
    LOG(kLogMissingType, kSeverityError, "C_UnwrapKey(): there is no appropriate provider for mechanism %lu",
        pMechanism->mechanism);
    return CKR_FUNCTION_FAILED;
  }
  std::optional<std::vector<uint8_t>> id;
  bool exportable = false;
  for (CK_ULONG i = 0; i < ulAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    std::vector<uint8_t> v;
    uint8_t first = 0;
    if (a.type == CKA_EXTRACTABLE) exportable = entry_first_byte(a, first) && first == 1;
    if (a.type == CKA_ID) {
      if (!entry_bytes(a, v)) return CKR_ATTRIBUTE_VALUE_INVALID;
      id = std::move(v);
    }
  }
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  SessionData* s = nullptr;
  CK_SLOT_ID slot_id = 0;
  if (CK_RV rv = find_session("C_UnwrapKey()", hSession, s, slot_id)) return rv;
  SlotData& slot = *m.slots[slot_id];
  ObjectData* wrapping = nullptr;
  for (auto& o : slot.objects)
    if (o && o->handle == hUnwrappingKey) wrapping = o.get();
  if (wrapping == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_UnwrapKey(): invalid object 0x%08lx", hUnwrappingKey);
    return CKR_ARGUMENTS_BAD;
  }
  if (wrapping->kind != kCipherKey || !valid(wrapping->own.get())) {
    LOG(kLogDebug, kSeverityWarning, "C_UnwrapKey(): invalid object type 0x%08lx", hUnwrappingKey);
    return CKR_GENERAL_ERROR;
  }
  KeyRef kek = wrapping->own;
  // The decrypted key and its copy are overwritten on every way out, a failed decryption's included.
  std::vector<BYTE> plain(pWrappedKey, pWrappedKey + ulWrappedKeyLen);
  std::vector<BYTE> private_key;
  struct Wipe {
    std::vector<BYTE>& a;
    std::vector<BYTE>& b;
    ~Wipe() {
      secret::wipe(a);
      secret::wipe(b);
    }
  } wipe_on_exit{plain, private_key};
  {
    std::lock_guard<std::mutex> key_hold(kek->key_lock());
    if (!CryptSetKeyParam(kek->handle(), KP_IV, static_cast<const BYTE*>(pMechanism->pParameter), 0)) {
      LOG(kLogError, kSeverityError, "CPSetKeyParam(): error 0x%x", GetLastError());
      return CKR_GENERAL_ERROR;
    }
    DWORD length = static_cast<DWORD>(plain.size());
    if (!CryptDecrypt(kek->handle(), 0, 1, 0, plain.data(), &length)) {
      LOG(kLogError, kSeverityError, "CPDecrypt(): error 0x%x", GetLastError());
      return CKR_GENERAL_ERROR;
    }
    plain.resize(std::min<size_t>(length, plain.size()));
  }
  {
    asn_pkcs8_priv_key_info_t info;
    if (!asn_read_pkcs8_priv_key_info(plain.data(), plain.size(), info) || info.key_len == 0) {
      LOG(kLogError, kSeverityError, "asn_read_pkcs8_priv_key_info() error");
      return CKR_GENERAL_ERROR;
    }
    // The layer takes the whole PrivateKeyInfo: the curve comes from its algorithm parameters.
    private_key = plain;
  }
  secret::wipe(plain);
  const int container = create_container(slot, PROV_GOST_2001_DH);
  if (container < 0) return CKR_FUNCTION_FAILED;
  ProviderRef p = container_provider(slot, slot.containers[container], 0);
  if (!valid(p.get())) {
    remove_container(slot, container, true);
    return CKR_GENERAL_ERROR;
  }
  HCRYPTKEY imported = 0;
  const BOOL done = CryptImportKey(p->handle(), private_key.data(), static_cast<DWORD>(private_key.size()),
                                   kek->handle(), exportable ? CRYPT_EXPORTABLE : 0, &imported);
  secret::wipe(private_key);
  if (!done) {
    LOG(kLogError, kSeverityError, "CPImportKey(): error 0x%x", GetLastError());
    remove_container(slot, container, true);
    return CKR_GENERAL_ERROR;
  }
  CryptDestroyKey(imported);
  KeyRef key(new KeyData(p.get(), 0));
  if (!valid(key.get())) {
    remove_container(slot, container, true);
    return CKR_GENERAL_ERROR;
  }
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  add_pair_objects(slot, container, p, key, id ? &*id : nullptr, id ? &*id : nullptr, pub, priv);
  *phKey = priv;
  return CKR_OK;
}
