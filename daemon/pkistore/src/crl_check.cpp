#include <pkistore/crl_check.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_describe.h>
#include <pkistore/token_sign.h>
#include <pkistore/token_sources.h>

#include "pki_shared.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace CM {

namespace {

constexpr uint16_t kMsgRevoked = 158;
constexpr uint16_t kMsgNotRevoked = 159;
constexpr uint16_t kMsgNoCrl = 160;
constexpr uint16_t kMsgNoCrlSoft = 161;
constexpr uint16_t kMsgCrlExpired = 162;
constexpr uint16_t kMsgStoredCrlFound = 163;
constexpr uint16_t kMsgNoCdp = 164;
constexpr uint16_t kMsgKeyUsageMissing = 165;
constexpr uint16_t kMsgKeyUsageIgnored = 166;
constexpr uint8_t kCrlSignBit = 0x02;
constexpr char kContinued[] = "\\\n\t";
constexpr char kNotUsable[] = "CRL not usable: ";

bool verbose() { return ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get(); }

void start(TLogMessage& m, const TLogIdent& ident) { ApplyLogIdent(m, ident); }

// Where the CRL came from: the token's label or the distribution point a certificate named, neither of them ours,
// so escaped: it can neither continue a record nor start one.
std::string sourceText(const X509Crl& crl) {
  return crl.source.empty() ? TokenLabelText(crl.token) : elog::caller_text(crl.source);
}

std::string shortText(const X509Crl& crl) {
  std::string out = "[";
  out += sourceText(crl);
  out += "] ";
  out += crl.info.issuer;
  out += " / ";
  out += crl.info.crlNumber;
  return out;
}

void crlTexts(TLogMessage& m, const X509Crl& crl) {
  m.text(crl.info.issuer).text(crl.info.crlNumber).text(LocalTimeText(crl.info.nextUpdate));
  m.text(sourceText(crl)).time(crl.loadedAt);
}

void twoCerts(uint16_t id, const X509Cert& cert, const X509Cert& issuer, const std::string& report,
              const TLogIdent& ident) {
  TLogMessage m(id);
  start(m, ident);
  CertTexts(m, cert);
  CertTexts(m, issuer);
  m.text(report);
}

}  // namespace

const char* TokenVerifyResultText(uint32_t result) {
  switch (result) {
    case VerifyDigestError:
      return "Digest error";
    case VerifyBadSignature:
      return "Invalid signature";
    case VerifyNoToken:
      return "No token to verify signature";
    case VerifyNoSession:
      return "Can't open token to verify signature";
    default:
      return "Can't verify signature";
  }
}

namespace {
std::atomic<TokenCryptoSource*> g_verifySource{nullptr};
}  // namespace

void SetCrlVerifySource(TokenCryptoSource* source) { g_verifySource = source; }

TokenVerifyResult VerifyCrlSignature(const X509Crl& crl, const X509Cert& issuer) {
  if (TokenCryptoSource* source = g_verifySource.load()) {
    return TokenVerifyCrl(*source, crl, issuer);
  }
  // By default the token manager's tokens check it; OpenSSL does when none of them can give an answer.
  const TokenVerifyResult onTokens = TokenVerifyCrl(DefaultTokenCryptoSource(), crl, issuer);
  if (onTokens == VerifyOk || onTokens == VerifyBadSignature) {
    return onTokens;
  }
  if (crl.crl == nullptr || issuer.x509 == nullptr) {
    return VerifyNoSession;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer.x509);
  if (key == nullptr) {
    return VerifyNoToken;
  }
  const int rc = X509_CRL_verify(crl.crl, key);
  return rc == 1 ? VerifyOk : rc == 0 ? VerifyBadSignature : VerifyDigestError;
}

CrlSources& CrlSourcesInstance() {
  static CrlSources sources;
  return sources;
}

const char* RevocationReasonName(int32_t reason) {
  switch (reason) {
    case -1:
      return "None";
    case 0:
      return "Unspecified";
    case 1:
      return "KeyCompromise";
    case 2:
      return "CACompromise";
    case 3:
      return "AffiliationChanged";
    case 4:
      return "Superseded";
    case 5:
      return "CessationOfOperation";
    case 6:
      return "CertificateHold";
    case 8:
      return "RemoveFromCRL";
    case 9:
      return "PrivilegeWithDrawn";
    case 10:
      return "AA Compromise";
    default:
      return "Unknown";
  }
}

bool IsCrlOutdated(X509Crl& crl) {
  if (crl.refresh.exchange(false)) {
    return true;
  }
  return crl.info.nextUpdate <= PackedTimeNow();
}

std::string CrlUnusableFor(const X509Crl& crl, const X509Cert& cert) {
  // A delta lists only the changes since its base, and a partial CRL only what its scope holds: a serial missing
  // from either says nothing about the certificate.
  const CrlScope& scope = crl.scope;
  if (scope.nextUpdateUnreadable) {
    return "next update unreadable";
  }
  if (scope.delta) {
    return "delta CRL";
  }
  if (!scope.criticalUnhandled.empty()) {
    return "unknown critical extension " + scope.criticalUnhandled;
  }
  if (scope.idpUnreadable) {
    return "issuing distribution point unreadable";
  }
  if (scope.indirect) {
    return "indirect CRL";
  }
  if (scope.onlySomeReasons) {
    return "only some reasons";
  }
  if (scope.onlyAttributeCerts) {
    return "only attribute certificates";
  }
  if (scope.onlyCaCerts && !cert.info.isCA) {
    return "only CA certificates";
  }
  if (scope.onlyUserCerts && cert.info.isCA) {
    return "only end-entity certificates";
  }
  if (scope.pointNamed) {
    // A CRL of one distribution point lists only the revoked certificates that name that point. It answers for a
    // certificate one of whose points it names; a certificate without points stands for its issuer's name, which
    // no URI is, and a point we cannot compare is never taken for the certificate's.
    if (scope.pointUrls.empty()) {
      return "distribution point not comparable";
    }
    const std::vector<std::string>& points = cert.extensions.crlUrls;
    const bool named = std::any_of(scope.pointUrls.begin(), scope.pointUrls.end(), [&](const std::string& url) {
      return std::find(points.begin(), points.end(), url) != points.end();
    });
    if (!named) {
      return "another distribution point";
    }
  }
  return std::string();
}

bool LookupRevokedEntry(const X509Crl& crl, const X509Cert& cert, const TLogIdent& ident) {
  // The entries are sorted by serial text when the object is filled.
  const RevokedEntry* entry = nullptr;
  auto it = std::lower_bound(crl.revoked.begin(), crl.revoked.end(), cert.info.serial,
                             [](const RevokedEntry& e, const std::string& serial) { return e.serial < serial; });
  if (it != crl.revoked.end() && it->serial == cert.info.serial) {
    entry = &*it;
  }
  TLogMessage m(entry != nullptr ? kMsgRevoked : kMsgNotRevoked);
  start(m, ident);
  CertTexts(m, cert);
  if (entry != nullptr) {
    m.text(RevocationReasonName(entry->reason)).u32(static_cast<uint32_t>(entry->reason));
    m.text(LocalTimeText(entry->revocationDate));
  }
  crlTexts(m, crl);
  return entry == nullptr;
}

X509Crl* FindStoredCrl(CertDatabase& db, const X509Cert& cert, const X509Cert& issuer, std::string& report) {
  std::vector<X509Crl*> candidates;
  unsigned n = 0;
  {
    CertDatabase::ReadLock hold(db);
    const std::vector<X509Crl*>& crls = db.Crls();
    if (crls.empty()) {
      return nullptr;
    }
    report += kContinued;
    report += "Checked CRLs (" + std::to_string(crls.size()) + "):";
    const pki_alg_t issuerAlg = issuer.info.keyAlg & 0x00FFFFFFu;
    for (X509Crl* crl : crls) {
      if ((crl->info.signAlg & 0xFFFFu) != issuerAlg) {
        report += std::string(kContinued) + "  " + std::to_string(++n) + ": sign alg missmatch (" +
                  AlgNameOrUnknown(crl->info.signAlg) + "): " + shortText(*crl);
      } else if (crl->info.issuer == cert.info.issuer) {
        if (const std::string why = CrlUnusableFor(*crl, cert); !why.empty()) {
          report +=
              std::string(kContinued) + "  " + std::to_string(++n) + ": " + kNotUsable + why + ": " + shortText(*crl);
          continue;
        }
        crl->AddRef();
        candidates.push_back(crl);
      } else {
        report += std::string(kContinued) + "  " + std::to_string(++n) + ": issuer missmatch: " + shortText(*crl);
      }
    }
  }
  // The latest next update first; an unknown one before every known one.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const X509Crl* a, const X509Crl* b) { return a->info.nextUpdate > b->info.nextUpdate; });
  X509Crl* chosen = nullptr;
  for (X509Crl* crl : candidates) {
    const TokenVerifyResult result = VerifyCrlSignature(*crl, issuer);
    ++n;
    if (result == VerifyOk) {
      if (verbose()) {
        report += std::string(kContinued) + "  " + std::to_string(n) + ": ok: ";
      } else {
        report = std::string(kContinued) + "CRL: ";
      }
      time_text_t loaded;
      report += shortText(*crl) + ", imported at: " + time_format_local(crl->loadedAt, loaded);
      crl->AddRef();
      chosen = crl;
      break;
    }
    report += std::string(kContinued) + "  " + std::to_string(n) + ": " + TokenVerifyResultText(result) + ": " +
              shortText(*crl);
  }
  for (X509Crl* crl : candidates) {
    X509Crl::Release(crl);
  }
  return chosen;
}

bool CheckCertRevocation(CertDatabase& db, const X509Cert& cert, const X509Cert& issuer, uint32_t mode,
                         const std::string& defaultServer, const PKCS11::TokenInfo* crlToken, uint32_t timeoutSeconds,
                         const TLogIdent& ident) {
  CrlSources& sources = CrlSourcesInstance();
  std::string report;
  X509Crl* kept = sources.cacheFind ? sources.cacheFind(cert, defaultServer) : nullptr;
  // The cache knows a CRL by its point alone, and a point serves whatever its server chooses: the CRL may have been
  // cached for a certificate of another CA naming the same point (or of a CA of the same name with another key),
  // or for one of a kind this CRL does not cover. Only a CRL of this issuer that verifies with its key answers for
  // the certificate or is handed to the download as the one in hand; any other is passed over, and the download
  // reports what the point serves now.
  if (kept != nullptr && (kept->info.issuer != cert.info.issuer || !CrlUnusableFor(*kept, cert).empty() ||
                          VerifyCrlSignature(*kept, issuer) != VerifyOk)) {
    X509Crl::Release(kept);
    kept = nullptr;
  }
  bool outdated = kept == nullptr || IsCrlOutdated(*kept);
  if (outdated) {
    X509Crl* stored = FindStoredCrl(db, cert, issuer, report);
    if (stored != nullptr) {
      twoCerts(kMsgStoredCrlFound, cert, issuer, report, ident);
      if (kept != nullptr && kept->info.nextUpdate >= stored->info.nextUpdate) {
        X509Crl::Release(stored);
      } else {
        X509Crl::Release(kept);
        kept = stored;
      }
    }
    outdated = kept == nullptr || IsCrlOutdated(*kept);
  }
  if (outdated) {
    // An unchanged CRL comes back as `kept` itself, without a reference of its own: kept's is released below.
    X509Crl* fresh = sources.fetch ? sources.fetch(cert, issuer, defaultServer, kept, timeoutSeconds, ident) : nullptr;
    if (fresh != nullptr && fresh != kept) {
      if (crlToken != nullptr && sources.storeOnToken) {
        sources.storeOnToken(*crlToken, *fresh);
      }
      if (sources.cachePut) {
        sources.cachePut(kept, fresh);
      }
      X509Crl::Release(kept);
      kept = fresh;
    } else if (fresh == nullptr && kept == nullptr) {
      if (mode == CRL_ENABLE) {
        twoCerts(kMsgNoCrl, cert, issuer, report, ident);
        return false;
      }
      twoCerts(kMsgNoCrlSoft, cert, issuer, verbose() ? report : std::string(), ident);
      return true;
    }
  }
  if (mode == CRL_ENABLE && IsCrlOutdated(*kept)) {
    TLogMessage m(kMsgCrlExpired);
    start(m, ident);
    CertTexts(m, cert);
    crlTexts(m, *kept);
    X509Crl::Release(kept);
    return false;
  }
  const bool good = LookupRevokedEntry(*kept, cert, ident);
  X509Crl::Release(kept);
  return good;
}

bool CheckChainRevocation(CertDatabase& db, const std::vector<X509Cert*>& chain, uint32_t mode,
                          const std::string& defaultServer, const std::string* crlTokenLabel, std::string& reason,
                          const TLogIdent& ident) {
  if (mode == CRL_DISABLE) {
    return true;
  }
  PKCS11::TokenInfo crlToken;
  bool haveCrlToken = false;
  if (crlTokenLabel != nullptr && !crlTokenLabel->empty()) {
    if (TokenObjectSource* source = db.Source()) {
      std::vector<PKCS11::TokenInfo> tokens;
      source->EnumTokens(tokens);
      for (const PKCS11::TokenInfo& t : tokens) {
        if (t.label == *crlTokenLabel) {
          crlToken = t;
          haveCrlToken = true;
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const X509Cert& cert = *chain[i];
    const X509Cert& issuer = i + 1 < chain.size() ? *chain[i + 1] : cert;
    if (cert.extensions.crlUrls.empty()) {
      // Nowhere to download from, but a CRL of the issuer stored on a token (checked against its key) still
      // revokes the certificate.
      if (!cert.selfSigned && (issuer.extensions.keyUsageFlags & kCrlSignBit) != 0) {
        std::string report;
        if (X509Crl* stored = FindStoredCrl(db, cert, issuer, report)) {
          const bool good = LookupRevokedEntry(*stored, cert, ident);
          X509Crl::Release(stored);
          if (!good) {
            reason = "Revoked certificate(s) present in chain";
            return false;
          }
        }
      }
      if (mode == CRL_ENABLE && !cert.selfSigned && verbose()) {
        TLogMessage m(kMsgNoCdp);
        start(m, ident);
        CertTexts(m, cert);
      }
      continue;
    }
    if ((issuer.extensions.keyUsageFlags & kCrlSignBit) == 0) {
      std::string issuerText;
      DescribeCert(issuer, issuerText);
      if (ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.get()) {
        TLogMessage m(kMsgKeyUsageIgnored);
        start(m, ident);
        m.text("CRL Signing").text(ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.name).text(issuerText);
      } else {
        reason = "Revocation cannot be checked, issuer[" + std::to_string(i) +
                 "] does not contain required key usage: CRL Signing";
        reason.resize(std::min<size_t>(reason.size(), 255));
        TLogMessage m(kMsgKeyUsageMissing);
        start(m, ident);
        m.text("CRL Signing").text(issuerText);
        return false;
      }
    }
    uint32_t timeout = 0;
    if (crlTokenLabel != nullptr) {
      timeout = ZOZIDUV::server.LOGON.CRL_TIMEOUT.get();
    }
    if (timeout == 0) {
      timeout = ZOZIDUV::server.IKE.CRL_TIMEOUT.get();
    }
    if (timeout == 0) {
      timeout = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
    }
    if (!CheckCertRevocation(db, cert, issuer, mode, defaultServer, haveCrlToken ? &crlToken : nullptr, timeout,
                             ident)) {
      reason = "Revoked certificate(s) present in chain";
      return false;
    }
  }
  return true;
}

}  // namespace CM
