#include <pkistore/pam_cert.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_describe.h>
#include <pkistore/cert_validate.h>
#include <pkistore/crl_check.h>

#include "pki_shared.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server_pool.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/manager.h>

#include <algorithm>
#include <chrono>

namespace CM {

namespace {

constexpr uint16_t kMsgSelected = 198;
constexpr uint16_t kMsgNotSelected = 199;
// An at sign and the loopback host name that RFC 6761 reserves.
constexpr char kLocalSuffix[] = "@localhost";
constexpr size_t kLocalSuffixLength = sizeof kLocalSuffix - 1;

struct CheckedCertsLog {
  uint8_t flag = 0;
  uint32_t count = 0;
  std::string text;

  void add(const X509Cert& cert, const std::string& reason) {
    text += " \\\n\t  " + std::to_string(++count) + ": " + cert.info.subject + ": \t" + reason;
  }
  void clear() {
    count = 0;
    text.clear();
  }
};

std::string tokenDisplayName(const PKCS11::TokenInfo& token) { return token.label + " (" + token.serial + ")"; }

bool sameToken(const PKCS11::TokenInfo& a, const PKCS11::TokenInfo& b) {
  return (a.id != 0 && a.id == b.id) ||
         (a.label == b.label && a.model == b.model && a.manufacturer == b.manufacturer && a.serial == b.serial);
}

std::vector<PKCS11::TokenInfo> otherTokens(CertDatabase& db, const PKCS11::TokenInfo& token) {
  std::vector<PKCS11::TokenInfo> all;
  if (TokenObjectSource* source = db.Source()) {
    source->EnumTokens(all);
  }
  std::vector<PKCS11::TokenInfo> others;
  for (const PKCS11::TokenInfo& t : all) {
    // A user-session module answers as its user wants: it could vouch for any chain.
    if (!sameToken(t, token) && (t.flags & PKCS11::TOKEN_USER_MODULE) == 0) others.push_back(t);
  }
  return others;
}

std::string validityText(uint32_t state, const X509Cert& cert) {
  switch (state) {
    case 1:
      return "Will be valid from: " + LocalTimeText(cert.info.notBefore);
    case 2:
      return "Not valid after: " + LocalTimeText(cert.info.notAfter);
    case 3:
      return "Private Key not valid after: " + LocalTimeText(cert.extensions.keyExpiry);
    default:
      return std::string();
  }
}

// The trusted token as this lookup pass sees it: the present tokens that show the TRUSTED_TOKEN text. The text is a
// label and a serial, which anyone who initialises a card of his own may copy: two different tokens showing it
// leave neither trusted, and anchors come only from the one token found, never from another that shows the same
// text. One token may be seen under several handles; those are one token.
struct TrustedToken {
  std::string text;
  std::vector<PKCS11::TokenInfo> showing;

  bool unique() const {
    return std::all_of(showing.begin(), showing.end(),
                       [this](const PKCS11::TokenInfo& t) { return sameToken(t, showing.front()); });
  }
};

TrustedToken resolveTrustedToken(CertDatabase& db) {
  TrustedToken trusted;
  trusted.text = ZOZIDUV::server.LOGON.TRUSTED_TOKEN.get();
  if (trusted.text.empty()) return trusted;
  std::vector<PKCS11::TokenInfo> all;
  if (TokenObjectSource* source = db.Source()) {
    source->EnumTokens(all);
  }
  for (const PKCS11::TokenInfo& t : all) {
    if (tokenDisplayName(t) == trusted.text) trusted.showing.push_back(t);
  }
  return trusted;
}

// The issuer of `cert` among the trusted certificates held by `token`, with a reference, or null.
X509Cert* findIssuerOnToken(CertDatabase& db, const X509Cert& cert, const PKCS11::TokenInfo& token) {
  CertDatabase::ReadLock hold(db);
  std::vector<X509Cert*> onToken;
  for (X509Cert* candidate : db.Store(CertStore::Trusted)) {
    if (sameToken(candidate->token, token)) {
      onToken.push_back(candidate);
    }
  }
  X509Cert* issuer = FindIssuer(onToken, cert, nullptr);
  if (issuer != nullptr) {
    issuer->AddRef();
  }
  return issuer;
}

bool checkChain(CertDatabase& db, X509Cert& cert, const TrustedToken& trusted, CheckedCertsLog& log) {
  std::vector<X509Cert*> chain;
  cert.AddRef();
  chain.push_back(&cert);
  struct Release {
    std::vector<X509Cert*>& chain;
    ~Release() { ReleaseCerts(chain); }
  } release{chain};
  // Without CERT_CHAIN_VERIFY_TRUSTED the validation stops at the first trusted certificate, so that one must be
  // the anchor compared with the trusted token below: a CA flagged trusted on a second card of the user's would
  // otherwise vouch for his leaf while the genuine root, whose signature on it is never checked, passes the test.
  uint32_t flags = ChainTrustedFirst | ChainOtherAfter | ChainPersonalLast | ChainOtherTokens;
  if (!ZOZIDUV::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.get()) {
    flags |= ChainStopAtTrusted;
  }
  const ChainResult built = BuildCertChain(db, chain, {}, flags);
  if (built != ChainTrusted && built != ChainIssuerMissingTrusted) {
    std::string reason;
    ChainBuildErrorText(built, chain, reason);
    log.add(cert, reason);
    return false;
  }
  if (chain.size() == 1) {
    log.add(cert, "Chain contain only one certificate");
    return false;
  }
  // An empty trusted token would let a user who holds two tokens vouch for any UPN with a root of their own.
  const std::string& trustedToken = trusted.text;
  if (trustedToken.empty()) {
    log.add(cert, "No trusted token is set (TRUSTED_TOKEN): logon certificates are not accepted");
    return false;
  }
  if (!trusted.unique()) {
    log.add(cert, "Trusted token is not unique: " + trustedToken);
    return false;
  }
  if (trusted.showing.empty() || !sameToken(chain.back()->token, trusted.showing.front())) {
    X509Cert* root =
        trusted.showing.empty() ? nullptr : findIssuerOnToken(db, *chain[chain.size() - 2], trusted.showing.front());
    if (root == nullptr) {
      log.add(cert, "Root certificate not on trusted token: " + trustedToken + ", root: " + chain.back()->info.subject);
      return false;
    }
    X509Cert::Release(chain.back());
    chain.back() = root;
  }
  const std::vector<PKCS11::TokenInfo> others = otherTokens(db, cert.token);
  if (others.empty()) {
    log.add(cert, "No tokens to verify certificate chain");
    return false;
  }
  std::string reason;
  if (!ValidateCertChain(chain, {}, reason, DefaultLogIdent(), &others)) {
    log.add(cert, reason);
    return false;
  }
  const uint32_t mode = ZOZIDUV::server.LOGON.CRL_PROCESSING.get();
  if (mode == CRL_DISABLE) {
    return true;
  }
  std::string payload;
  CommandStreamOut(payload).writeU32(1);
  bridge::server::NotifyClients(NOTIFY_CERTIFICATE_CHAIN_PROBLEM, payload, 0);
  const std::string crlToken = ZOZIDUV::server.LOGON.CRL_STORE_ON_TOKEN.get();
  if (!CheckChainRevocation(db, chain, mode, std::string(), &crlToken, reason, DefaultLogIdent())) {
    log.add(cert, reason);
    return false;
  }
  return true;
}

void findLogonCert(CertDatabase& db, PamCert& result, const std::string& upn, const TokenPattern* pattern,
                   CheckedCertsLog& log) {
  result = PamCert{};
  CertDatabase::ReadLock hold(db);
  const PackedTime now = NowPackedUtc();
  const TrustedToken trusted = resolveTrustedToken(db);
  for (X509Cert* cert : db.Store(CertStore::Personal)) {
    if (pattern != nullptr && pattern->slot != nullptr &&
        !PKCS11::Manager::Instance().TokenCheckSlot(cert->token, *pattern->slot)) {
      log.add(*cert, "Token slot missmatch");
      continue;
    }
    if (result.status == PamTokenNotFound) {
      result.status = PamCertNotFound;
    }
    if ((cert->extensions.ekuFlags & EKU_SMARTCARD_LOGON) == 0) {
      log.add(*cert, "No 'MS SC Login' extended key usage");
      continue;
    }
    const std::string& certUpn = cert->extensions.upn;
    if (certUpn.empty()) {
      log.add(*cert, "No UPN");
      continue;
    }
    if (upn.empty()) {
      if (certUpn.size() < kLocalSuffixLength ||
          certUpn.compare(certUpn.size() - kLocalSuffixLength, kLocalSuffixLength, kLocalSuffix) != 0) {
        log.add(*cert, "UPN malformed");
        continue;
      }
    } else if (certUpn != upn) {
      log.add(*cert, "UPN not equal");
      continue;
    }
    uint32_t state = 0;
    if (cert->info.notBefore > now) {
      state = 1;
    } else if (cert->info.notAfter < now) {
      state = 2;
    } else if (EffectivePrivKeyExpireTime(*cert) < now) {
      state = 3;
    }
    if (state != 0) {
      if (result.status == PamCertNotFound) {
        result.status = state == 1 ? PamCertFoundButNotValidFrom : PamCertFoundButNotValidAfter;
      }
      log.add(*cert, validityText(state, *cert));
      continue;
    }
    if (checkChain(db, *cert, trusted, log)) {
      result.status = PamCertFound;
      cert->AddRef();
      result.cert = cert;
      result.upn = &cert->extensions.upn;
      result.spki = &cert->spki;
      return;
    }
    result.status = PamCertVerifyError;
  }
}

void logSelected(CertDatabase& db, const PamCert& result, const std::string& upn) {
  const X509Cert& cert = *result.cert;
  // The UPN is the issuer's text and the label the token's: neither may continue the record or start one.
  std::string text = cert.info.subject + " / " + cert.info.serial + " / " + AlgNameOrUnknown(cert.info.keyAlg) +
                     ", UPN: " + elog::caller_text(cert.extensions.upn);
  if (!upn.empty()) {
    text += " ()";
  }
  std::string tokenText;
  TLogMessage m(kMsgSelected);
  m.text(text).text(TokenShortText(cert.token, tokenText)).text("").text("");
  db.PassMessage(m);
}

void logNotSelected(CertDatabase& db, const PamCert& result, const std::string& upn, const CheckedCertsLog& log) {
  std::string status = PamStatusName(result.status);
  // The UPN asked for is the requester's text.
  if (!upn.empty()) {
    status += ", UPN: " + elog::caller_text(upn);
  }
  TLogMessage m(kMsgNotSelected);
  m.text(status).text(log.text);
  db.PassMessage(m);
}

}  // namespace

const char* PamStatusName(uint32_t status) {
  switch (status) {
    case PamTokenNotFound:
      return "PamTokenNotFound";
    case PamCertNotFound:
      return "PamCertNotFound";
    case PamCertFound:
      return "PamCertFound";
    case PamCertFoundButNotValidFrom:
      return "PamCertFoundButNotValidFrom";
    case PamCertFoundButNotValidAfter:
      return "PamCertFoundButNotValidAfter";
    case PamCertVerifyError:
      return "PamCertVerifyError";
    default:
      return "Unknown";
  }
}

PamCert PamCert::GetByUPN(const std::string& upn, const TokenPattern* pattern, bool wait, const char* caller,
                          CertDatabase& db) {
  PamCert result;
  CheckedCertsLog log;
  bool found = false;
  if (wait) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t limit = ZOZIDUV::server.LOGON.WAIT_TOKEN_TIMEOUT.get();
    while (limit != 0) {
      db.WaitReloadDone();
      log.clear();
      findLogonCert(db, result, upn, pattern, log);
      if (result.status == PamCertFound) {
        found = true;
        break;
      }
      const auto elapsed = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
      if (elapsed >= limit) {
        break;
      }
      db.WaitReloadSignal(static_cast<uint32_t>(std::min<uint64_t>(limit - elapsed, 5)));
    }
    if (!found) {
      PKCS11::Manager::Instance().ReloadTokensContent(1, caller);
      db.ReloadCertificates();
    }
  }
  if (!found) {
    db.WaitReloadDone();
    log.clear();
    findLogonCert(db, result, upn, pattern, log);
    found = result.status == PamCertFound;
  }
  if (found) {
    logSelected(db, result, upn);
  } else {
    logNotSelected(db, result, upn, log);
  }
  return result;
}

}  // namespace CM
