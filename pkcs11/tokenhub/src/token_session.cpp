// Token sessions: opening with the login the caller asks for, the reporting that decides whether the pool keeps the
// handle, and the certificates, CRLs, preshared keys and public keys the system keeps on tokens.
#include "provider_entry.h"
#include "session_internal.h"

#include <tokenhub/manager.h>

#include <derkit/pki_alg.h>
#include <derkit/pubkey.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace PKCS11 {

namespace {

// The token manufacturer whose objects carry the end of their key's validity.
constexpr char kVendorTimeMaker[] = "ORMEK-SOFT";

}  // namespace

std::string HexLe32(unsigned long value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return HexBytes(bytes, 4);
}

// --- reporting -------------------------------------------------------------------------------------------------

std::string TokenSession::PrivateData::Prefix() const { return token->Text() + " [" + HexLe32(hSession) + "] "; }

void TokenSession::PrivateData::Record(CK_RV rv) {
  // After a broken answer the module's session state is unknown (an operation may still be active there): the
  // pool must not hand the handle out again. CKR_DEVICE_ERROR stays what it is, so that the pool closes the session
  // in the module as it retires it; a lost connection to a user's module leaves nobody to close it with, so that
  // handle is only forgotten.
  if (rv == CKR_USER_PROVIDER_CONNECTION_LOST) rv = CKR_SESSION_HANDLE_INVALID;
  if (rv == CKR_SESSION_HANDLE_INVALID) {
    lastResult = rv;
    return;
  }
  if (rv == CKR_OK || lastResult == CKR_SESSION_HANDLE_INVALID || lastResult == CKR_TOKEN_NOT_PRESENT ||
      lastResult == CKR_DEVICE_ERROR) {
    return;
  }
  lastResult = rv;
}

void TokenSession::PrivateData::Failure(const std::string& text, CK_RV rv) {
  logger->LogCallFailure((Prefix() + text).c_str(), rv);
  Record(rv);
}

void TokenSession::PrivateData::Error(const std::string& text, CK_RV rv, const std::string& details) {
  logger->LogCallError(0, (Prefix() + text).c_str(), rv, details.c_str());
  Record(rv);
}

void TokenSession::PrivateData::Note(Logger::Level_t level, const std::string& text) {
  logger->LogMessage(level, (Prefix() + text).c_str());
}

// --- searching and reading --------------------------------------------------------------------------------------

bool TokenSession::PrivateData::Search(Template& match, const std::function<void(CK_OBJECT_HANDLE)>& visit) {
  CK_RV rv = functions->C_FindObjectsInit(hSession, match.Data(), match.Count());
  if (rv != CKR_OK) {
    Failure("C_FindObjectsInit", rv);
    return false;
  }
  // The search ends on every way out, exceptions included.
  struct Final {
    PrivateData* self;
    ~Final() {
      if (self->functions->C_FindObjectsFinal(self->hSession) == CKR_DEVICE_ERROR) self->Record(CKR_DEVICE_ERROR);
    }
  } final{this};
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    rv = functions->C_FindObjects(hSession, &object, 1, &count);
    if (rv != CKR_OK) {
      Failure("C_FindObjects", rv);
      break;
    }
    if (count == 0 || object == 0) break;
    visit(object);
  }
  return true;
}

CK_OBJECT_HANDLE TokenSession::PrivateData::FindOne(Template& match) {
  CK_RV rv = functions->C_FindObjectsInit(hSession, match.Data(), match.Count());
  if (rv != CKR_OK) {
    Failure("C_FindObjectsInit", rv);
    return 0;
  }
  CK_OBJECT_HANDLE object = 0;
  CK_ULONG count = 0;
  rv = functions->C_FindObjects(hSession, &object, 1, &count);
  if (functions->C_FindObjectsFinal(hSession) == CKR_DEVICE_ERROR) Record(CKR_DEVICE_ERROR);
  if (rv != CKR_OK) {
    Failure("C_FindObjects", rv);
    return 0;
  }
  return count == 0 ? 0 : object;
}

CK_RV TokenSession::PrivateData::ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& out) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  CK_RV rv = functions->C_GetAttributeValue(hSession, object, &attr, 1);
  if (rv != CKR_OK) return rv;
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  out.assign(attr.ulValueLen, '\0');
  attr.pValue = out.empty() ? nullptr : out.data();
  rv = functions->C_GetAttributeValue(hSession, object, &attr, 1);
  if (rv == CKR_OK && attr.ulValueLen <= out.size()) out.resize(attr.ulValueLen);
  return rv;
}

bool TokenSession::PrivateData::ReadFixed(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value,
                                          std::size_t size) {
  CK_ATTRIBUTE attr{type, value, static_cast<CK_ULONG>(size)};
  return functions->C_GetAttributeValue(hSession, object, &attr, 1) == CKR_OK && attr.ulValueLen == size;
}

bool TokenSession::PrivateData::ReadUlong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value) {
  CK_ULONG v = 0;
  if (!ReadFixed(object, type, &v, sizeof v)) return false;
  value = v;
  return true;
}

uint32_t TokenSession::PrivateData::KeyAlgorithm(CK_OBJECT_HANDLE object) {
  CK_ULONG type = 0;
  if (!ReadUlong(object, CKA_KEY_TYPE, type)) return 0;
  switch (type) {
    case CKK_RSA:
      return kKeyRsa;
    case CKK_DSA:
      return kKeyDsa;
    case CKK_EC:
      return kKeyEc;
    case CKK_GOSTR3410: {
      unsigned char params[10];
      CK_ATTRIBUTE attr{CKA_GOSTR3411_PARAMS, params, sizeof params};
      CK_RV rv = functions->C_GetAttributeValue(hSession, object, &attr, 1);
      if (rv == CKR_OK && attr.ulValueLen == sizeof kGost2001Digest &&
          std::memcmp(params, kGost2001Digest, sizeof kGost2001Digest) == 0) {
        return kKeyGost2001;
      }
      return kKeyGost256;
    }
    case CKK_GOSTR3410_512:
      return kKeyGost512;
    default:
      return 0;
  }
}

uint64_t TokenSession::PrivateData::VendorTime(CK_OBJECT_HANDLE object) {
  if (token->Info().manufacturer != kVendorTimeMaker) return CertObject::NoTime;
  int32_t tm[9] = {};
  if (!ReadFixed(object, CKA_VENDOR_KEY_NOT_AFTER, tm, sizeof tm)) return CertObject::NoTime;
  const int32_t sec = tm[0], min = tm[1], hour = tm[2], mday = tm[3], mon = tm[4], years = tm[5];
  if (years <= 0 || int64_t{years} + 1900 >= (int64_t{1} << 24) || mon < 0 || mon > 11 || mday < 1 || mday > 31 ||
      hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60) {
    return CertObject::NoTime;
  }
  return (uint64_t(years + 1900) << 40) | (uint64_t(mon) << 32) | (uint64_t(mday) << 24) | (uint64_t(hour) << 16) |
         (uint64_t(min) << 8) | uint64_t(sec);
}

bool TokenSession::PrivateData::DeleteByClass(CK_OBJECT_CLASS cls, const std::string& id, const char* label) {
  const KeyChange change{cls == CKO_PRIVATE_KEY ? token : nullptr};
  std::vector<CK_OBJECT_HANDLE> found;
  for (CK_ATTRIBUTE_TYPE idType : {CKA_ID, CKA_OBJECT_ID}) {
    if (idType == CKA_OBJECT_ID && cls != CKO_DATA) break;
    Template match;
    match.Ulong(CKA_CLASS, cls).Text(idType, id);
    if (label != nullptr) match.Bytes(CKA_LABEL, label, std::strlen(label));
    if (!Search(match, [&](CK_OBJECT_HANDLE object) { found.push_back(object); })) return false;
  }
  bool ok = true;
  for (CK_OBJECT_HANDLE object : found) {
    CK_RV rv = functions->C_DestroyObject(hSession, object);
    if (rv != CKR_OK) {
      ok = false;
      std::string details = "object ";
      if (label != nullptr) details += std::string("label: ") + label + ", ";
      details += "id: " + HexBytes(id);
      Error("C_DestroyObject", rv, details);
    }
  }
  return ok;
}

CK_RV TokenSession::PrivateData::CreateDataObject(const std::function<void(Template&, CK_ATTRIBUTE_TYPE)>& fill,
                                                  CK_OBJECT_HANDLE& out) {
  CK_ATTRIBUTE_TYPE idType = token->dataObjectIdType.load();
  if (idType == ~CK_ATTRIBUTE_TYPE{0}) {
    // Asked with a session object: some modules keep what a refused creation left behind.
    static const char kProbe[] = "probe";
    Template probe;
    probe.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false).Bytes(CKA_ID, kProbe, 5);
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = functions->C_CreateObject(hSession, probe.Data(), probe.Count(), &object);
    if (rv == CKR_OK) {
      Destroy(object);
      idType = CKA_ID;
    } else if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
      idType = CKA_OBJECT_ID;
    } else {
      idType = CKA_ID;  // undecided: the creation itself reports
    }
    if (rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID) token->dataObjectIdType.store(idType);
  }
  Template t;
  fill(t, idType);
  return functions->C_CreateObject(hSession, t.Data(), t.Count(), &out);
}

CK_RV TokenSession::PrivateData::ReadDataId(CK_OBJECT_HANDLE object, std::string& id) {
  CK_RV rv = ReadAttribute(object, CKA_ID, id);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID) rv = ReadAttribute(object, CKA_OBJECT_ID, id);
  return rv;
}

CK_OBJECT_HANDLE TokenSession::PrivateData::FindData(const char* label, int isPrivate, const std::string& id) {
  for (CK_ATTRIBUTE_TYPE idType : {CKA_ID, CKA_OBJECT_ID}) {
    Template match;
    match.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, label);
    if (isPrivate >= 0) match.Bool(CKA_PRIVATE, isPrivate != 0);
    match.Text(idType, id);
    CK_OBJECT_HANDLE object = FindOne(match);
    if (object != 0) return object;
  }
  return 0;
}

// --- opening and closing ----------------------------------------------------------------------------------------

TokenSession::TokenSession(const TokenInfo& info, OpenType type, const std::string* pin, Logger* logger)
    : sp_(std::make_unique<PrivateData>()) {
  sp_->logger = logger != nullptr ? logger : Manager::GetDefaultLogger();
  TokenEntry* token = Manager::Instance().FindToken(info);
  if (token == nullptr) return;
  CK_SESSION_HANDLE handle = token->AcquireSession(sp_->logger);
  if (handle == 0) {
    ReleaseTokenRef(token);
    return;
  }
  if (type != NoLogin && (pin != nullptr || (token->Flags() & TOKEN_LOGIN_REQUIRED) != 0)) {
    std::unique_lock<std::mutex> sessionLogin(token->sessionLoginLock);
    TokenLoginContext context{&sessionLogin, token, handle};
    if (type == LogoutThenLogin) SessionLogout(context, sp_->logger);
    const bool ok =
        Manager::Instance().LoginOnDemand(context, type == LogoutThenLogin ? Login : type, false, pin, sp_->logger);
    sessionLogin.unlock();
    if (!ok) {
      loginError_ = true;
      token->ReleaseSessionHandle(handle, context.lastResult, sp_->logger);
      ReleaseTokenRef(token);
      return;
    }
  }
  sp_->functions = token->Provider()->Functions();
  sp_->token = token;
  sp_->hSession = handle;
  valid_ = true;
}

TokenSession::~TokenSession() {
  if (sp_->token == nullptr) return;
  sp_->keyPair.reset();
  sp_->token->ReleaseSessionHandle(sp_->hSession, sp_->lastResult, sp_->logger);
  ReleaseTokenRef(sp_->token);
}

// --- enumeration ------------------------------------------------------------------------------------------------

void TokenSession::EnumCertificates(std::vector<CertObject>& out) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  Template certs;
  certs.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  d.Search(certs, [&](CK_OBJECT_HANDLE object) {
    CK_ATTRIBUTE attrs[2] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    if (d.functions->C_GetAttributeValue(d.hSession, object, attrs, 2) != CKR_OK) return;
    if (attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION) return;
    CertObject cert;
    cert.id.resize(attrs[0].ulValueLen);
    cert.value.resize(attrs[1].ulValueLen);
    attrs[0].pValue = cert.id.empty() ? nullptr : cert.id.data();
    attrs[1].pValue = cert.value.empty() ? nullptr : cert.value.data();
    if (d.functions->C_GetAttributeValue(d.hSession, object, attrs, 2) != CKR_OK) return;
    if (attrs[0].ulValueLen > cert.id.size() || attrs[1].ulValueLen > cert.value.size()) return;
    cert.id.resize(attrs[0].ulValueLen);
    cert.value.resize(attrs[1].ulValueLen);
    CK_ULONG category = 0;
    if (!d.ReadUlong(object, CKA_CERTIFICATE_CATEGORY, category)) category = 0;
    cert.category = static_cast<uint32_t>(category);
    CK_BBOOL trusted = CK_FALSE;
    cert.trusted = d.ReadFixed(object, CKA_TRUSTED, &trusted, 1) && trusted == 1;
    cert.keyNotAfter = cert.category < 2 ? d.VendorTime(object) : CertObject::NoTime;
    out.push_back(std::move(cert));
  });

  // Public keys without a certificate of their own.
  const std::size_t known = out.size();
  Template keys;
  keys.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true);  // not the session's temporary keys
  d.Search(keys, [&](CK_OBJECT_HANDLE object) {
    std::string id;
    if (d.ReadAttribute(object, CKA_ID, id) != CKR_OK) id.clear();
    for (std::size_t i = 0; i < known; ++i) {
      if (out[i].id == id) return;
    }
    CertObject entry;
    entry.id = std::move(id);
    entry.category = CertObject::KeyOnlyCategory;
    entry.keyAlg = d.KeyAlgorithm(object);
    entry.keyNotAfter = d.VendorTime(object);
    out.push_back(std::move(entry));
  });
}

void TokenSession::EnumCRLs(std::vector<CRLObject>& out) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  Template match;
  match.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, kLabelCrl);
  d.Search(match, [&](CK_OBJECT_HANDLE object) {
    CRLObject crl;
    if (d.ReadDataId(object, crl.id) != CKR_OK || d.ReadAttribute(object, CKA_VALUE, crl.value) != CKR_OK) return;
    out.push_back(std::move(crl));
  });
}

void TokenSession::EnumPresharedKeys(std::vector<PresharedKeyObject>& out) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  Template match;
  match.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, kLabelPresharedKey).Bool(CKA_PRIVATE, false);
  d.Search(match, [&](CK_OBJECT_HANDLE object) {
    PresharedKeyObject key;
    if (d.ReadDataId(object, key.id) != CKR_OK) return;
    out.push_back(std::move(key));
  });
}

// --- creation ---------------------------------------------------------------------------------------------------

bool TokenSession::CreateCRLObject(const CRLObject& crl) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = d.CreateDataObject(
      [&](Template& t, CK_ATTRIBUTE_TYPE idType) {
        t.Ulong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Bool(CKA_MODIFIABLE, false)
            .Text(CKA_APPLICATION, kApplication)
            .Text(CKA_LABEL, kLabelCrl)
            .Text(idType, crl.id)
            .Text(CKA_VALUE, crl.value);
      },
      object);
  if (rv != CKR_OK) d.Failure("C_CreateObject", rv);
  return rv == CKR_OK;
}

bool TokenSession::CreatePresharedKeyObject(const PresharedKeyObject& key) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  auto part = [&](bool priv) {
    return [&key, priv](Template& t, CK_ATTRIBUTE_TYPE idType) {
      t.Ulong(CKA_CLASS, CKO_DATA)
          .Bool(CKA_TOKEN, true)
          .Bool(CKA_PRIVATE, priv)
          .Bool(CKA_MODIFIABLE, false)
          .Text(CKA_APPLICATION, kApplication)
          .Text(CKA_LABEL, kLabelPresharedKey)
          .Text(idType, key.id);
      if (priv) t.Text(CKA_VALUE, key.value);
    };
  };
  CK_OBJECT_HANDLE pubObject = 0;
  CK_RV rv = d.CreateDataObject(part(false), pubObject);
  if (rv != CKR_OK) {
    d.Failure("C_CreateObject", rv);
    return false;
  }
  CK_OBJECT_HANDLE privObject = 0;
  rv = d.CreateDataObject(part(true), privObject);
  if (rv != CKR_OK) {
    d.Failure("C_CreateObject", rv);
    d.Destroy(pubObject);
    return false;
  }
  return true;
}

bool TokenSession::CreateCertObject(const CertObject& cert, const std::string& subject, const std::string* pin) {
  PrivateData& d = *sp_;
  Template t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, false)
      .Bool(CKA_MODIFIABLE, false)
      .Text(CKA_LABEL, kLabelCertificate)
      .Text(CKA_ID, cert.id)
      .Text(CKA_SUBJECT, subject)
      .Text(CKA_VALUE, cert.value)
      .Ulong(CKA_CERTIFICATE_CATEGORY, cert.category);
  if (cert.trusted) t.Bool(CKA_TRUSTED, true);

  if (cert.trusted) {
    if ((d.token->Flags() & TOKEN_TRUSTED) == 0) {
      d.Failure("CreateCertObject(token not trusted)", CKR_ATTRIBUTE_TYPE_INVALID);
      return false;
    }
    std::unique_lock<std::mutex> sessionLogin(d.token->sessionLoginLock);
    TokenLoginContext context{&sessionLogin, d.token, d.hSession};
    if (!Manager::Instance().LoginOnDemand(context, Login, true, pin, d.logger)) {
      d.Record(context.lastResult);
      soLoginError_ = true;
      return false;
    }
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = d.functions->C_CreateObject(d.hSession, t.Data(), t.Count(), &object);
    if (rv != CKR_OK) d.Failure("C_CreateObject", rv);
    SessionLogout(context, d.logger);
    d.Record(context.lastResult);
    return rv == CKR_OK;
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    CK_RV rv;
    {
      std::shared_lock<std::shared_mutex> state(d.token->stateLock);
      CK_OBJECT_HANDLE object = 0;
      rv = d.functions->C_CreateObject(d.hSession, t.Data(), t.Count(), &object);
      if (rv != CKR_OK) d.Failure("C_CreateObject", rv);
    }
    if (rv != CKR_USER_NOT_LOGGED_IN) return rv == CKR_OK;
    std::unique_lock<std::mutex> sessionLogin(d.token->sessionLoginLock);
    TokenLoginContext context{&sessionLogin, d.token, d.hSession};
    if (!Manager::Instance().LoginOnDemand(context, Login, false, pin, d.logger)) {
      d.Record(context.lastResult);
      loginError_ = true;
      return false;
    }
  }
  return false;
}

// --- deletion and lookups ---------------------------------------------------------------------------------------

bool TokenSession::DeleteCertObject(const std::string& id) {
  std::shared_lock<std::shared_mutex> state(sp_->token->stateLock);
  return sp_->DeleteByClass(CKO_CERTIFICATE, id, nullptr);
}

bool TokenSession::DeleteCertObject(const std::string& id, const std::string& value, bool& othersLeft) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  othersLeft = false;
  Template match;
  match.Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_ID, id);
  std::vector<CK_OBJECT_HANDLE> found;
  if (!d.Search(match, [&](CK_OBJECT_HANDLE object) {
        std::string der;
        if (d.ReadAttribute(object, CKA_VALUE, der) == CKR_OK && der == value) {
          found.push_back(object);
        } else {
          othersLeft = true;
        }
      })) {
    return false;
  }
  bool ok = true;
  for (CK_OBJECT_HANDLE object : found) {
    const CK_RV rv = d.functions->C_DestroyObject(d.hSession, object);
    if (rv != CKR_OK) {
      ok = false;
      d.Error("C_DestroyObject", rv, "object id: " + HexBytes(id));
    }
  }
  return ok;
}

bool TokenSession::DeleteCRLObject(const std::string& id) {
  std::shared_lock<std::shared_mutex> state(sp_->token->stateLock);
  return sp_->DeleteByClass(CKO_DATA, id, kLabelCrl);
}

bool TokenSession::DeletePresharedKeyObject(const std::string& id) {
  std::shared_lock<std::shared_mutex> state(sp_->token->stateLock);
  return sp_->DeleteByClass(CKO_DATA, id, kLabelPresharedKey);
}

bool TokenSession::DeletePrivKeyObject(const std::string& id) {
  std::shared_lock<std::shared_mutex> state(sp_->token->stateLock);
  return sp_->DeleteByClass(CKO_PRIVATE_KEY, id, nullptr);
}

bool TokenSession::DeletePubKeyObject(const std::string& id) {
  std::shared_lock<std::shared_mutex> state(sp_->token->stateLock);
  return sp_->DeleteByClass(CKO_PUBLIC_KEY, id, nullptr);
}

bool TokenSession::GetPresharedKeyPrivateData(const std::string& id, std::string& value) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  CK_OBJECT_HANDLE object = d.FindData(kLabelPresharedKey, 1, id);
  if (object == 0) return false;
  CK_RV rv = d.ReadAttribute(object, CKA_VALUE, value);
  if (rv != CKR_OK) {
    secret::wipe(value);  // a read that failed half way may have left part of the key
    d.Failure("C_GetAttributeValue", rv);
    return false;
  }
  return true;
}

bool TokenSession::ContainPubKeyObject(const std::string& publicKeyInfo, std::string* idOut) {
  PrivateData& d = *sp_;
  std::shared_lock<std::shared_mutex> state(d.token->stateLock);
  asn_pubkey_t pk;
  if (!asn_read_pubkey(publicKeyInfo.data(), publicKeyInfo.size(), pk)) {
    d.Failure("ContainPubKeyObject: public key structure malformed", CKR_FUNCTION_FAILED);
    return false;
  }
  const uint32_t keyAlg = PKI_OID_TO_KEY_ALG(pk.alg, pk.alg_len) & 0xFFFFFF;
  Template match;
  match.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (keyAlg == kKeyRsa) {
    asn_rsa_pubkey_t rsa;
    if (!asn_read_rsa_pubkey(pk, rsa)) {
      d.Failure("ContainPubKeyObject: RSA public key structure malformed", CKR_FUNCTION_FAILED);
      return false;
    }
    match.Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bytes(CKA_MODULUS, rsa.modulus, rsa.modulus_len)
        .Bytes(CKA_PUBLIC_EXPONENT, rsa.exponent, rsa.exponent_len);
  } else if (keyAlg == kKeyEc) {
    asn_ecdsa_pubkey_t ec;
    if (!asn_read_ecdsa_pubkey(pk, ec)) {
      d.Failure("ContainPubKeyObject: ECDSA public key structure malformed", CKR_FUNCTION_FAILED);
      return false;
    }
    // PKCS#11 keeps the point as a DER OCTET STRING.
    std::string point;
    point += '\x04';
    if (ec.point_len < 128) {
      point += static_cast<char>(ec.point_len);
    } else if (ec.point_len < 256) {
      point += '\x81';
      point += static_cast<char>(ec.point_len);
    } else {
      point += '\x82';
      point += static_cast<char>(ec.point_len >> 8);
      point += static_cast<char>(ec.point_len & 0xFF);
    }
    point.append(reinterpret_cast<const char*>(ec.point), ec.point_len);
    match.Ulong(CKA_KEY_TYPE, CKK_EC).Text(CKA_EC_POINT, point);
    CK_OBJECT_HANDLE found = d.FindOne(match);
    if (found == 0) {
      // Modules that keep the bare point in CKA_VALUE.
      Template bare;
      bare.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Bytes(CKA_VALUE, ec.point, ec.point_len);
      found = d.FindOne(bare);
    }
    if (found == 0) return false;
    if (idOut != nullptr) {
      std::string id;
      if (d.ReadAttribute(found, CKA_ID, id) == CKR_OK) *idOut = std::move(id);
    }
    return true;
  } else if (keyAlg == kKeyGost94 || keyAlg == kKeyGost2001 || keyAlg == kKeyGost256 || keyAlg == kKeyGost512) {
    asn_gost_pubkey_t gost;
    if (!asn_read_gost_pubkey(pk, gost)) {
      d.Failure("ContainPubKeyObject: GOST public key structure malformed", CKR_FUNCTION_FAILED);
      return false;
    }
    match.Ulong(CKA_KEY_TYPE, keyAlg == kKeyGost512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410)
        .Bytes(CKA_VALUE, gost.key, gost.key_len);
  } else if (keyAlg == kKeyEd25519 || keyAlg == kKeyEd448) {
    match.Ulong(CKA_KEY_TYPE, CKK_EC_EDWARDS).Bytes(CKA_VALUE, pk.key, pk.key_len);
  } else {
    d.Failure("ContainPubKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
  }
  CK_OBJECT_HANDLE found = d.FindOne(match);
  if (found == 0) return false;
  if (idOut != nullptr) {
    std::string id;
    if (d.ReadAttribute(found, CKA_ID, id) == CKR_OK) *idOut = std::move(id);
  }
  return true;
}

bool TokenSession::TestCreatePresharedKeyObject() { return (sp_->token->ExtFlags() & CKF_EXT_NO_PRESHARED_KEYS) == 0; }

}  // namespace PKCS11
