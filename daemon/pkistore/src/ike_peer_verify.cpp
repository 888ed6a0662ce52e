/*
 * Turns the certificates an IKE peer sends into a bounded list, then looks for one that fits the
 * rule and the peer's identity and whose chain can be built, validated and, unless CRL processing
 * is off, checked for revocation. The list is filled first from raw X.509 or PKCS#7 payloads; the
 * search then gathers candidates from it and from the database, one rule entry at a time, and
 * stops at the first that passes. A rejected candidate keeps the reason beside its chain, so a
 * failed search can be reported in one message. Certificates are reference counted: a candidate
 * holds a reference until the search ends, and the winner gets one more for the caller.
 */
#include <pkistore/ike_peer_verify.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_describe.h>
#include <pkistore/cert_validate.h>
#include <pkistore/crl_check.h>

#include "decoded_cache.h"
#include "pki_shared.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <limits>

namespace CM {

namespace {

constexpr uint16_t kMsgSelected = 148;
constexpr uint16_t kMsgNotSelected = 149;
constexpr uint16_t kMsgKeyUsageMissing = 165;
constexpr uint16_t kMsgKeyUsageIgnored = 166;
constexpr uint16_t kMsgReceivedX509 = 176;
constexpr uint16_t kMsgBadX509 = 177;
constexpr uint16_t kMsgReceivedPkcs7 = 178;
constexpr uint16_t kMsgBadPkcs7 = 179;
constexpr uint8_t kDigitalSignatureBit = 0x80;
// The most certificates one peer's payloads bring into a verification, bag entries counted one by one: its own and
// a few issuers is all a real peer sends, and each one taken is a candidate to build and check a chain for.
constexpr size_t kMaxReceivedCerts = 16;
constexpr char kItem[] = " \\\n\t  ";
constexpr char kDeepItem[] = " \\\n\t    ";

// An empty reason means the candidate is still in the running; any text there rules it out and
// ends up in the failure report. The front of chain is the peer's own certificate and is present
// from the start, so it may be read without a check. entry counts from 1, as the reports print it.
struct PeerCandidate {
  std::vector<X509Cert*> chain;
  uint64_t entry = 0;
  std::string reason;
};

void write(CertDatabase& db, TLogMessage& m, const TLogIdent& ident) {
  ApplyLogIdent(m, ident);
  db.PassMessage(m);
}

// True when the list has no room left; the message for the certificate says it is left out.
bool receivedListFull(const std::vector<X509Cert*>& list, uint16_t messageId, const TLogIdent& ident) {
  if (list.size() < kMaxReceivedCerts) {
    return false;
  }
  TLogMessage m(messageId);
  m.text("left out, more than " + std::to_string(kMaxReceivedCerts) + " certificates received");
  write(CertDatabase::instance(), m, ident);
  return true;
}

// Takes the certificate into the list when its content may be used; false when it was left out.
bool takeReceived(std::vector<X509Cert*>& list, X509* parsed, uint16_t messageId, const TLogIdent& ident) {
  CertDatabase& db = CertDatabase::instance();
  if (receivedListFull(list, messageId, ident)) {
    // Ownership of parsed comes in with the call, so a refusal has to free it here; callers do
    // nothing more with it, whatever the result.
    CertEngine_FreeCert(parsed);
    return false;
  }
  X509Cert* cert = new X509Cert(parsed, nullptr);
  // The content check comes before the certificate is listed or described, so a refused one leaves
  // no trace in the list.
  if (CheckCertContent(*cert, db.MessageHook()) != ImportCertOk) {
    X509Cert::Release(cert);
    return false;
  }
  cert->info.state = CertKindIncome;
  list.push_back(cert);
  std::string text;
  DescribeCert(*cert, text);
  TLogMessage m(messageId);
  m.text(text);
  write(db, m, ident);
  return true;
}

// Matching is exact, and an empty certificate field never matches. Without that test, an empty
// identity value would fit each certificate that lacks the extension.
bool carriesIdentity(const X509Cert& cert, const PeerIdentity& identity) {
  switch (identity.type) {
    case 0:
      return !cert.extensions.ipAddress.empty() && cert.extensions.ipAddress == identity.value;
    case 1:
      return !cert.extensions.dnsName.empty() && cert.extensions.dnsName == identity.value;
    case 2:
      return !cert.extensions.email.empty() && cert.extensions.email == identity.value;
    case 3:
      return !cert.subjectDer.empty() && cert.info.subject == identity.dnText;
    default:
      return false;
  }
}

// Appends the certificates of one source that fit. Those failing the identity or the pattern are
// dropped silently, while those failing key usage or dates are still added, with a reason, so that
// the report can show them. Order of calls is order of preference, as candidates are tried in list
// order.
void collect(std::vector<PeerCandidate>& candidates, const std::vector<X509Cert*>& certs, uint64_t entryNumber,
             const CertSearchPattern& entry, pki_alg_t defaultAlg, const PeerIdentity& identity, const TLogIdent& ident,
             CertDatabase& db) {
  for (X509Cert* cert : certs) {
    if (cert->x509 == nullptr) {
      continue;
    }
    if (!identity.takeFromCert && !carriesIdentity(*cert, identity)) {
      continue;
    }
    if (!MatchCertPattern(*cert, entry, defaultAlg)) {
      continue;
    }
    bool seen = false;
    for (const PeerCandidate& c : candidates) {
      // The same certificate can come from the peer and from a store, or fit several entries. It
      // is kept once, under the entry that matched first; comparing the DER catches copies held in
      // different objects.
      if (c.chain.front() == cert || c.chain.front()->der == cert->der) {
        seen = true;
        break;
      }
    }
    if (seen) {
      continue;
    }
    PeerCandidate candidate;
    // This reference keeps the certificate alive after the store's read lock is dropped, when its
    // chain is built.
    cert->AddRef();
    candidate.chain.push_back(cert);
    candidate.entry = entryNumber;
    // Only a keyUsage extension restricts the key; a certificate without one may sign.
    if (cert->extensions.hasKeyUsage && (cert->extensions.keyUsageFlags & kDigitalSignatureBit) == 0) {
      std::string certText;
      DescribeCert(*cert, certText);
      // With the option on, the missing bit is only logged and the date check below still applies.
      if (ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.get()) {
        TLogMessage m(kMsgKeyUsageIgnored);
        m.text("Digital Signature").text(ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.name).text(certText);
        write(db, m, ident);
      } else {
        candidate.reason = "Does not contain required key usage: Digital Signature";
        candidates.push_back(std::move(candidate));
        TLogMessage m(kMsgKeyUsageMissing);
        m.text("Digital Signature").text(certText);
        write(db, m, ident);
        // The candidate has been moved into the list, so the rest of the body must not touch it;
        // the dates of such a certificate are not looked at.
        continue;
      }
    }
    const PackedTime now = NowPackedUtc();
    // Both ends of the period count as valid: a certificate whose notBefore or notAfter equals now
    // gets no reason.
    if (cert->info.notBefore > now) {
      candidate.reason = "Will be valid from: " + LocalTimeText(cert->info.notBefore);
    } else if (cert->info.notAfter < now) {
      candidate.reason = "Not valid after: " + LocalTimeText(cert->info.notAfter);
    }
    candidates.push_back(std::move(candidate));
  }
}

const char* kindName(uint32_t kind) {
  static const char* const names[] = {"", "other", "trusted", "personal", "income", "underdone", "malformed"};
  // Seven names cover kinds 0 to 6, so 2 gives "trusted" and 7 gives "undefined".
  return kind < sizeof names / sizeof names[0] ? names[kind] : "undefined";
}

// The chain, one certificate a line, each indented two blanks more than the one before.
std::string chainText(const std::vector<X509Cert*>& chain, const char* lineStart, bool showSerial) {
  std::string text;
  const pki_alg_t firstAlg = chain.empty() ? 0 : chain.front()->info.keyAlg;
  for (size_t i = 0; i < chain.size(); ++i) {
    text += lineStart;
    text.append(2 * i, ' ');
    // Passing 0 for the first certificate makes its algorithm print; later ones show theirs only
    // where it differs from the first. Dates are reported for the issuers alone, since collect has
    // already judged those of the first.
    text += DescribeCertInChain(*chain[i], i == 0 ? 0 : firstAlg, showSerial && i == 0, i != 0, i + 1 == chain.size());
  }
  return text;
}

}  // namespace

bool VCertsListAddRawPKCS7(std::vector<X509Cert*>& list, const void* data, uint64_t length, const TLogIdent& ident) {
  std::vector<X509*> certs;
  // The length is tested before the cast, which would otherwise cut a larger value down to 32
  // bits. On failure, whatever the engine had already put into certs is freed.
  if (data == nullptr || length == 0 || length > std::numeric_limits<uint32_t>::max() ||
      CertEngine_ParsePkcs7(data, static_cast<uint32_t>(length), certs, nullptr) != 0) {
    for (X509* c : certs) {
      CertEngine_FreeCert(c);
    }
    TLogMessage m(kMsgBadPkcs7);
    write(CertDatabase::instance(), m, ident);
    return false;
  }
  // The engine hands the bag's certificates last first.
  for (auto it = certs.rbegin(); it != certs.rend(); ++it) {
    // The result is ignored because takeReceived disposes of a refused certificate itself. The
    // function thus returns true for a bag that parsed, even if nothing was taken from it.
    takeReceived(list, *it, kMsgReceivedPkcs7, ident);
  }
  return true;
}

bool VCertsListAddRawX509(std::vector<X509Cert*>& list, const void* data, uint64_t length, const TLogIdent& ident) {
  // Beyond the bound the payload is not even decoded.
  if (receivedListFull(list, kMsgReceivedX509, ident)) {
    return false;
  }
  X509* parsed = nullptr;
  if (data != nullptr && length != 0 && length <= std::numeric_limits<uint32_t>::max()) {
    // The peer sends the same certificate with every handshake: its decoding is shared, each entry holds a reference.
    static auto* received = new DecodedCache<X509, X509_free>;  // used until the process ends, by any thread
    const std::shared_ptr<X509> shared = received->find(
        std::string(static_cast<const char*>(data), static_cast<size_t>(length)),
        [](const std::string& der) { return CertEngine_CertFromDer(der.data(), static_cast<uint32_t>(der.size())); });
    // The cache keeps its own reference and takeReceived consumes one, so another is taken here.
    // If that fails, parsed stays null and the payload is reported as bad.
    if (shared && X509_up_ref(shared.get()) == 1) parsed = shared.get();
  }
  if (parsed == nullptr) {
    TLogMessage m(kMsgBadX509);
    write(CertDatabase::instance(), m, ident);
    return false;
  }
  return takeReceived(list, parsed, kMsgReceivedX509, ident);
}

std::string DescribeCertInChain(const X509Cert& cert, pki_alg_t firstAlg, bool showSerial, bool showValidity,
                                bool isLast) {
  std::string text = "[";
  if (cert.info.isCA) {
    text += cert.selfSigned ? "Root CA, " : "CA, ";
  } else if (cert.selfSigned) {
    text += "self-signed, ";
  }
  text += kindName(cert.info.state);
  text += "] " + cert.info.subject;
  if (showSerial) {
    text += " / " + cert.info.serial;
  }
  if (firstAlg == 0 || cert.info.keyAlg != firstAlg) {
    text += std::string(" / ") + AlgNameOrUnknown(cert.info.keyAlg);
  }
  if (showValidity) {
    const PackedTime now = NowPackedUtc();
    if (cert.info.notBefore > now) {
      text += " - will be valid from: " + LocalTimeText(cert.info.notBefore);
    } else if (cert.info.notAfter < now) {
      text += " - not valid after: " + LocalTimeText(cert.info.notAfter);
    }
  }
  // A last certificate that is not self-signed means the chain stops short of a root, so the
  // issuer it still points to is named.
  if (isLast && !cert.selfSigned) {
    text += "\t (issuer: " + cert.info.issuer + ")";
  }
  return text;
}

std::string DescribePeerSearch(const PeerAuthSection& section, const PeerIdentity& identity, uint32_t crlMode,
                               const std::string& defaultServer, uint64_t entry) {
  std::string text = std::string(kItem) + "id_remote:\t ";
  if (section.noMapIdRemote) {
    text += "ignored, 'no_map_id_remote' is set in LSP rule";
  } else {
    switch (identity.type) {
      case 0:
        // The address bytes in the order they arrive.
        text += "(IP4) ";
        for (size_t i = 0; i < 4; ++i) {
          if (i != 0) text += '.';
          // The cast keeps bytes above 127 from printing as negative numbers, and missing bytes
          // print as 0: C0 A8 01 becomes 192.168.1.0.
          text += std::to_string(i < identity.value.size() ? static_cast<unsigned char>(identity.value[i]) : 0);
        }
        break;
      // The peer chose these bytes before it proved anything: a backslash and a line feed in them would read as
      // one more line of this report.
      case 1:
        text += "(FQDN) " + elog::caller_text(identity.value);
        break;
      case 2:
        text += "(E-Mail) " + elog::caller_text(identity.value);
        break;
      case 3:
        text += "(DN) " + identity.dnText;
        break;
      default:
        break;
    }
  }
  text += std::string(kItem) + "LSP rule:\t '" + section.name + "'";
  if (section.certRemote.empty()) {
    text += " - 'cert_remote' is empty";
  } else if (entry != 0 && section.certRemote.size() >= 2) {
    text += "->cert_remote[" + std::to_string(entry) + "]";
  }
  text += ",\t CRL processing: ";
  text += crlMode == CRL_DISABLE ? "disabled" : crlMode == CRL_ENABLE_SOFT ? "enabled(soft)" : "enabled";
  if (crlMode != CRL_DISABLE && !defaultServer.empty()) {
    text += ": " + defaultServer;
  }
  return text;
}

// Returns the chosen certificate with a reference the caller must release, or null when no
// candidate passed.
X509Cert* IkeVerifyPeerCertificate(const PeerAuthSection& section, const PeerIdentity& given,
                                   const std::vector<X509Cert*>& received, uint32_t crlMode,
                                   const std::string& defaultServer, const TLogIdent& ident, CertDatabase& db) {
  PeerIdentity identity = given;
  if (section.noMapIdRemote) {
    // The identity is replaced for matching only; the reports below are still given the peer's
    // own.
    identity = PeerIdentity{3, true, std::string(), std::string()};
  }
  std::vector<CertSearchPattern> entries = section.certRemote;
  pki_alg_t defaultAlg = 0;
  if (entries.empty()) {
    // An empty cert_remote becomes one default pattern, so the loop runs once, and the rule's own
    // algorithm serves as the default.
    entries.emplace_back();
    defaultAlg = section.authAlg;
  }
  // A list not made by the functions above is bounded here all the same.
  const std::vector<X509Cert*> considered(received.begin(),
                                          received.begin() + std::min(received.size(), kMaxReceivedCerts));
  std::vector<PeerCandidate> candidates;
  // Points into candidates, whose elements move when the vector grows. Both loops end once it is
  // set, so nothing is appended afterwards and it stays valid.
  PeerCandidate* accepted = nullptr;
  for (size_t e = 0; e < entries.size() && accepted == nullptr; ++e) {
    // Candidates of earlier entries have already been tried, so this round starts behind them.
    const size_t first = candidates.size();
    collect(candidates, considered, e + 1, entries[e], defaultAlg, identity, ident, db);
    {
      // The lock covers only the walk through the stores; chain building and revocation checks run
      // after it is released.
      CertDatabase::ReadLock hold(db);
      collect(candidates, db.Store(CertStore::Other), e + 1, entries[e], defaultAlg, identity, ident, db);
      // With no identity to narrow the search, each trusted certificate fitting the pattern would
      // become a candidate, so that store is then left out.
      if (!identity.takeFromCert) {
        collect(candidates, db.Store(CertStore::Trusted), e + 1, entries[e], defaultAlg, identity, ident, db);
      }
    }
    for (size_t i = first; i < candidates.size() && accepted == nullptr; ++i) {
      PeerCandidate& c = candidates[i];
      if (!c.reason.empty()) {
        continue;
      }
      const ChainResult built = BuildCertChain(db, c.chain, considered, ChainTrustedFirst | ChainOtherAfter);
      if (built != ChainTrusted && built != ChainIssuerMissingTrusted) {
        ChainBuildErrorText(built, c.chain, c.reason);
        continue;
      }
      if (!ValidateCertChain(c.chain, section.certTrust, c.reason, ident)) {
        continue;
      }
      if (crlMode == CRL_DISABLE ||
          CheckChainRevocation(db, c.chain, crlMode, defaultServer, nullptr, c.reason, ident)) {
        accepted = &c;
      }
    }
  }
  X509Cert* result = nullptr;
  if (accepted != nullptr) {
    result = accepted->chain.front();
    // Taken before the candidates are released below, which would otherwise drop the reference the
    // caller is to receive.
    result->AddRef();
    TLogMessage m(kMsgSelected);
    m.text(chainText(accepted->chain, kItem, true))
        .text(DescribePeerSearch(section, given, crlMode, defaultServer, accepted->entry));
    write(db, m, ident);
  } else {
    std::string list;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const PeerCandidate& c = candidates[i];
      list += std::string(kItem) + std::to_string(i + 1) + ": \t";
      if (!section.certRemote.empty()) {
        list += "cert_remote[" + std::to_string(c.entry) + "]: \t";
      }
      list += c.reason + chainText(c.chain, kDeepItem, false);
    }
    TLogMessage m(kMsgNotSelected);
    m.text(DescribePeerSearch(section, given, crlMode, defaultServer, 0)).u64(candidates.size()).text(list);
    write(db, m, ident);
  }
  for (PeerCandidate& c : candidates) {
    ReleaseCerts(c.chain);
  }
  return result;
}

}  // namespace CM
