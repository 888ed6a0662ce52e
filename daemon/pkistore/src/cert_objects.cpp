#include <pkistore/cert_objects.h>

#include <pkistore/cert_describe.h>

#include <derkit/printable_dn.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace CM {
namespace {

std::string hexId(const std::string& id) {
  std::string out = "#";
  hex_append_upper(id.data(), id.size(), out, '\0');
  return out;
}

}  // namespace

TokenCertRecord TokenCertRecordOf(const PKCS11::CertObject& object) {
  TokenCertRecord record;
  record.id = object.id;
  record.value = object.value;
  record.category = object.category;
  record.keyAlg = object.keyAlg;
  // Both pack the time the same way, with all ones for none.
  record.keyExpiry = object.keyNotAfter;
  return record;
}

TokenCrlRecord TokenCrlRecordOf(const PKCS11::CRLObject& object) { return TokenCrlRecord{object.id, object.value}; }

X509Cert::X509Cert(const PKCS11::TokenInfo& tokenInfo, const TokenCertRecord& object) : token(tokenInfo) {
  info.label = object.id;
  der = object.value;
  if (object.category == kKeyPairCategory) {
    info.subject = "Key Pair without Certificate";
    info.serial = hexId(object.id);
    info.keyAlg = object.keyAlg;
    extensions.keyExpiry = object.keyExpiry;
    return;
  }
  x509 = der.size() <= UINT32_MAX ? CertEngine_CertFromDer(der.data(), static_cast<uint32_t>(der.size())) : nullptr;
  if (x509 == nullptr) {
    info.subject = "Certificate object of unknown format";
    info.serial = hexId(object.id);
    return;
  }
  FillFromX509();
  extensions.keyExpiry = object.keyExpiry;
}

X509Cert::X509Cert(X509* cert, EVP_PKEY* key) : x509(cert), privateKey(key) {
  if (x509 != nullptr) {
    CertEngine_CertDer(x509, der);
    FillFromX509();
  }
}

X509Cert::X509Cert(X509* cert, std::unique_ptr<EncryptedKeyRecord> keyRecord)
    : x509(cert), rawKey(std::move(keyRecord)) {
  if (x509 != nullptr) {
    CertEngine_CertDer(x509, der);
    FillFromX509();
  }
}

X509Cert::~X509Cert() {
  CertEngine_FreeCert(x509);
  CertEngine_FreeKey(privateKey);
  if (rawKey) {
    OPENSSL_cleanse(rawKey->password.data(), rawKey->password.size());
  }
}

void X509Cert::FillFromX509() {
  CertEngine_ReadCertInfo(x509, info);
  CertEngine_CertSpki(x509, spki, spkiSha1);
  CertEngine_CertSubjectDer(x509, subjectDer);
  CertEngine_ReadExtensions(x509, extensions);
  selfSigned = info.subject == info.issuer;
}

void X509Cert::AddRef() const {
  std::lock_guard<std::mutex> g(lock);
  ++refCount;
}

void X509Cert::Release(const X509Cert* cert) {
  if (cert == nullptr) {
    return;
  }
  bool last;
  {
    std::lock_guard<std::mutex> g(cert->lock);
    last = --cert->refCount == 0;
  }
  if (last) {
    delete cert;
  }
}

uint32_t X509Cert::RefCount() const {
  std::lock_guard<std::mutex> g(lock);
  return refCount;
}

X509Crl::X509Crl(const PKCS11::TokenInfo& tokenInfo, const TokenCrlRecord& object)
    : token(tokenInfo), der(object.value), source(tokenInfo.label), loadedAt(static_cast<int64_t>(time(nullptr))) {
  info.label = object.id;
  crl = der.size() <= UINT32_MAX ? CertEngine_CrlFromDer(der.data(), static_cast<uint32_t>(der.size())) : nullptr;
  if (crl == nullptr) {
    info.issuer = "CRL object of unknown format";
    return;
  }
  Fill();
}

X509Crl::X509Crl(X509_CRL* parsed, bool keepDer) : crl(parsed) {
  if (crl == nullptr) {
    return;
  }
  if (keepDer) {
    CertEngine_CrlDer(crl, der);
  }
  Fill();
}

X509Crl::~X509Crl() { CertEngine_FreeCrl(crl); }

void X509Crl::Fill() {
  CertEngine_ReadCrlInfo(crl, info);
  CertEngine_ReadRevoked(crl, revoked);
  CertEngine_ReadCrlScope(crl, scope);
  // Sorted once for the lookups; stable, so that of entries with one serial the CRL's first still answers.
  std::stable_sort(revoked.begin(), revoked.end(),
                   [](const RevokedEntry& a, const RevokedEntry& b) { return a.serial < b.serial; });
}

void X509Crl::AddRef() const {
  std::lock_guard<std::mutex> g(lock);
  ++refCount;
}

void X509Crl::Release(const X509Crl* crl) {
  if (crl == nullptr) {
    return;
  }
  bool last;
  {
    std::lock_guard<std::mutex> g(crl->lock);
    last = --crl->refCount == 0;
  }
  if (last) {
    delete crl;
  }
}

uint32_t X509Crl::RefCount() const {
  std::lock_guard<std::mutex> g(lock);
  return refCount;
}

namespace {

// Writes one message of the check: the hook sees it first.
class CheckMessage {
public:
  CheckMessage(uint16_t id, const CertMessageHook& hook) : message_(id), hook_(hook) {}
  ~CheckMessage() {
    if (hook_) {
      hook_(message_);
    }
  }
  TLogMessage& operator*() { return message_; }

private:
  TLogMessage message_;
  const CertMessageHook& hook_;
};

std::string oidText(const X509Cert& cert, bool keyAlg) {
  std::string out;
  if (cert.x509 != nullptr) {
    if (keyAlg) {
      CertEngine_CertKeyAlgOid(cert.x509, out);
    } else {
      CertEngine_CertSignAlgOid(cert.x509, out);
    }
  }
  return out;
}

// A signature algorithm names a hash (or a vendor) and a key (or a vendor).
bool signAlgUsable(pki_alg_t alg) { return alg != 0 && (alg & 0xFFFF0000u) != 0 && (alg & ~0x00FF0000u) != 0; }

}  // namespace

ImportCertResult CheckCertContent(const X509Cert& cert, const CertMessageHook& hook) {
  std::string description;
  DescribeCert(cert, description);
  if (cert.info.keyAlg == 0) {
    CheckMessage m(169, hook);
    (*m).text(oidText(cert, true)).text(description);
    return ImportCertErrorUnknownKeyAlg;
  }
  if (!signAlgUsable(cert.info.signAlg)) {
    CheckMessage m(170, hook);
    (*m).text(oidText(cert, false)).text(description);
    return ImportCertErrorUnknownSignAlg;
  }
  if (!cert.extensions.firstCriticalOther.empty()) {
    const ZOZIDUV::Server::BoolParam& allow = ZOZIDUV::server.IKE.CERT_IMPORT_WITH_UNKNOWN_CRITICAL;
    if (!allow.get()) {
      CheckMessage m(167, hook);
      (*m).text(cert.extensions.firstCriticalOther).text(description);
      return ImportCertErrorUnknownCriticalExtension;
    }
    CheckMessage m(168, hook);
    (*m).text(cert.extensions.firstCriticalOther).text(allow.name).text(description);
  }
  const bool noFrom = cert.info.notBefore == kPackedTimeAbsent;
  const bool noTo = cert.info.notAfter == kPackedTimeAbsent;
  if (noFrom || noTo) {
    CheckMessage m(noFrom && noTo ? 171 : noFrom ? 172 : 173, hook);
    (*m).text(description);
    return noFrom && noTo ? ImportCertErrorInvalidTime
           : noFrom       ? ImportCertErrorInvalidValidFrom
                          : ImportCertErrorInvalidValidTo;
  }
  if (cert.info.subject.empty()) {
    return ImportCertErrorEmptySubject;
  }
  if (cert.info.issuer.empty()) {
    return ImportCertErrorEmptyIssuer;
  }
  return ImportCertOk;
}

namespace {

bool nameMatches(const std::string& pattern, bool exact, const std::string& name) {
  if (pattern.empty()) {
    return true;
  }
  return exact ? pattern == name : printable_dn_contain_attrs(name.c_str(), pattern.c_str());
}

}  // namespace

bool MatchCertPattern(const X509Cert& cert, const CertSearchPattern& pattern, pki_alg_t requiredAlg) {
  if (pattern.keyAlg != 0 ? pattern.keyAlg != cert.info.keyAlg : requiredAlg != 0 && requiredAlg != cert.info.keyAlg) {
    return false;
  }
  if (!pattern.serial.empty() && pattern.serial != cert.info.serial) {
    return false;
  }
  if (!pattern.md5.empty() && pattern.md5 != cert.extensions.md5Fingerprint) {
    return false;
  }
  if (!pattern.sha1.empty() && pattern.sha1 != cert.extensions.sha1Fingerprint) {
    return false;
  }
  return nameMatches(pattern.issuer, pattern.issuerExact, cert.info.issuer) &&
         nameMatches(pattern.subject, pattern.subjectExact, cert.info.subject);
}

PackedTime PackedTimeAddMonths(PackedTime from, uint32_t months) {
  if (from == kPackedTimeAbsent) {
    return kPackedTimeAbsent;
  }
  struct tm t = {};
  int64_t year = static_cast<int64_t>(from >> 40);
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = static_cast<int>((from >> 32) & 0xFF) + static_cast<int>(std::min<uint32_t>(months, 1200));
  t.tm_mday = static_cast<int>((from >> 24) & 0xFF);
  t.tm_hour = static_cast<int>((from >> 16) & 0xFF);
  t.tm_min = static_cast<int>((from >> 8) & 0xFF);
  t.tm_sec = static_cast<int>(from & 0xFF);
  // In UTC: local normalisation would move a time in a daylight-saving gap by an hour.
  errno = 0;
  time_t seconds = timegm(&t);
  if (seconds == static_cast<time_t>(-1) && errno != 0) {
    return kPackedTimeAbsent;
  }
  int64_t y = int64_t(t.tm_year) + 1900;
  if (y < 0 || y >= (int64_t(1) << 24)) {
    return kPackedTimeAbsent;
  }
  return PackedTime(y) << 40 | PackedTime(t.tm_mon) << 32 | PackedTime(t.tm_mday) << 24 | PackedTime(t.tm_hour) << 16 |
         PackedTime(t.tm_min) << 8 | PackedTime(t.tm_sec);
}

PackedTime EffectivePrivKeyExpireTime(const X509Cert& cert) {
  if (cert.extensions.keyExpiry != kPackedTimeAbsent) {
    return cert.extensions.keyExpiry;
  }
  if (cert.extensions.privateKeyNotAfter != kPackedTimeAbsent) {
    return cert.extensions.privateKeyNotAfter;
  }
  const uint32_t low = cert.info.keyAlg & 0xFF;
  if (low == 14 || low == 15 || low == 16) {
    const ZOZIDUV::Server::PRIVKEY_t& settings = ZOZIDUV::server.PRIVKEY;
    uint32_t months = (cert.token.flags & PKCS11::TOKEN_HW_SLOT) ? settings.LIFETIME_IMPORTED_HW.get()
                                                                 : settings.LIFETIME_IMPORTED_SW.get();
    if (months == 0 || cert.info.notBefore == kPackedTimeAbsent) {
      return cert.info.notAfter;
    }
    return PackedTimeAddMonths(cert.info.notBefore, months);
  }
  return cert.info.notAfter;
}

}  // namespace CM
