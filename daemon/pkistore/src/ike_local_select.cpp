/*
 * Chooses the certificate the daemon authenticates with in IKE. collect gathers the matching
 * certificates of the Personal store and gives each a status; choices picks those with a wanted
 * status, and askUser puts the question to the console user when several remain.
 * IkeSelectLocalCertificate drives these steps and logs the outcome, while
 * IkeSelectLocalCertificateAlgs uses the same collection to list key algorithms. Candidates hold
 * counted references, so they outlive the read lock and must be released on every way out.
 */
#include <pkistore/ike_local_select.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_describe.h>
#include <pkistore/cert_validate.h>

#include "pki_shared.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server_pool.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/wire.h>

#include <session/session.h>

#include <mutex>

namespace CM {

namespace {

constexpr uint16_t kMsgSelected = 143;
constexpr uint16_t kMsgNotSelected = 144;
constexpr uint16_t kMsgAlgs = 146;
constexpr uint16_t kMsgNoAlgs = 147;
constexpr char kItem[] = " \\\n\t  ";
// As long as a PIN request waits for its answer.
constexpr int kAskSeconds = 120;

// A matching certificate with the reason it can or cannot be used. cert is a counted reference
// that releaseAll gives back. entry and idNumber count from 1; 0 means that no rule entry or no
// identity was matched.
struct LocalCandidate {
  X509Cert* cert = nullptr;
  uint64_t entry = 0;
  uint32_t idNumber = 0;
  uint32_t status = LocalNothing;
};

// Guards the two replaceable functions below, which may be set while another thread is selecting.
std::mutex g_askerLock;
LocalCertAsker g_asker;
std::function<std::optional<uid_t>()> g_consoleUser;

// Only the console user's front ends: another client's answer would choose the daemon's authentication key.
bool askConsoleUser(std::string& payload, const std::function<std::optional<uid_t>()>& consoleUser) {
  std::optional<uid_t> uid;
  if (consoleUser) {
    uid = consoleUser();
  } else if (const std::optional<session::ConsoleUser> user = session::activeConsoleUser()) {
    uid = user->uid;
  }
  // With nobody at the console there is no one to ask; askUser then marks the candidates
  // LocalAskFailed.
  if (!uid) {
    return false;
  }
  return bridge::server::NotifyUserClientAndWaitResponse(NOTIFY_SELECT_USER_CERTIFICATE, payload, kAskSeconds, *uid);
}

// Carries the question in and the answer out in the same string. The functions are copied under
// the lock and called after it, so a setter does not have to wait while a user thinks about the
// answer.
bool ask(std::string& payload) {
  LocalCertAsker asker;
  std::function<std::optional<uid_t>()> consoleUser;
  {
    std::lock_guard<std::mutex> hold(g_askerLock);
    asker = g_asker;
    consoleUser = g_consoleUser;
  }
  return asker ? asker(payload) : askConsoleUser(payload, consoleUser);
}

void releaseAll(std::vector<LocalCandidate>& list) {
  for (LocalCandidate& c : list) {
    X509Cert::Release(c.cert);
  }
  list.clear();
}

// The certificate's own value for an identity type: alternative-name address, DNS name, e-mail, or DER subject.
const std::string* identityValue(const X509Cert& cert, uint32_t type) {
  // The result points into the certificate and is valid only as long as the certificate is. An
  // unknown type gives null, an absent value an empty string; MatchCertIdentity skips both.
  switch (type) {
    case 0:
      return &cert.extensions.ipAddress;
    case 1:
      return &cert.extensions.dnsName;
    case 2:
      return &cert.extensions.email;
    case 3:
      return &cert.subjectDer;
    default:
      return nullptr;
  }
}

std::string ip4Text(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    // The cast keeps bytes above 127 positive, so 0xC0 prints as 192. Missing bytes print as 0: a
    // value with the two bytes 10 and 1 gives 10.1.0.0.
    text += std::to_string(i < value.size() ? static_cast<unsigned char>(value[i]) : 0);
  }
  return text;
}

// The texts that end in a colon and a blank are completed by appendStatusDate, so the two
// functions have to agree on which statuses carry a date.
const char* statusText(uint32_t status) {
  switch (status) {
    case LocalNotYetValid:
      return "Will be valid from: ";
    case LocalExpired:
      return "Not valid after: ";
    case LocalKeyExpired:
      return "Private Key not valid after: ";
    case LocalIdMismatch:
      return "Not matched to 'id_local'";
    case LocalAskFailed:
      return "multiple matches, but failed to send notification to choose one";
    case LocalCancelled:
      return "multiple matches, but user don't choose any one (cancel pressed)";
    case LocalOtherChosen:
      return "multiple matches, but user choose another";
    case LocalNoIkeUsage:
      return "Missing IKE/IPsec Extended Key Usage";
    case LocalNotRequested:
      return "Not matched to CR";
    default:
      return "";
  }
}

void appendStatusDate(uint32_t status, const X509Cert& cert, std::string& text) {
  if (status == LocalNotYetValid) {
    text += LocalTimeText(cert.info.notBefore);
  } else if (status == LocalExpired) {
    text += LocalTimeText(cert.info.notAfter);
  } else if (status == LocalKeyExpired) {
    text += LocalTimeText(cert.extensions.keyExpiry);
  }
}

// Describes the rule for a log record. A single 'cert_local' entry is spelled out with its subject
// and key algorithm; with several, only the number of the matched one is shown, and an entry of 0
// leaves that out too.
std::string describeSearch(const LocalAuthSection& section, bool prefix, const std::string* excluded, uint64_t entry) {
  std::string text = prefix ? std::string(kItem) + "LSP rule: " : std::string();
  text += "'" + section.name + "'";
  if (section.authAlg != 0) {
    text += std::string(" (") + AlgNameOrUnknown(section.authAlg) + ")";
  }
  if (section.certLocal.empty()) {
    text += " - 'cert_local' is empty";
  } else if (section.certLocal.size() == 1) {
    const CertSearchPattern& only = section.certLocal.front();
    text += ", cert subject: " + (only.subject.empty() ? std::string("<any>") : only.subject);
    if (only.keyAlg != 0) {
      text += std::string(", key alg: ") + AlgNameOrUnknown(only.keyAlg);
    }
  } else if (entry != 0) {
    text += "->cert_local[" + std::to_string(entry) + "]";
  }
  if (excluded != nullptr) {
    text += ", exclude subject name: " + *excluded;
  }
  return text;
}

std::string describeCandidate(const LocalCandidate& c, size_t entries, size_t number) {
  std::string text = kItem + std::to_string(number);
  // collect gives entry 1 even when 'cert_local' is empty, because it searches with a substitute
  // pattern; the number is shown only if the rule really has entries.
  if (entries != 0) {
    text += ": cert_local[" + std::to_string(c.entry) + "]";
  }
  text += ": \t";
  text += statusText(c.status);
  appendStatusDate(c.status, *c.cert, text);
  text += ": \t" + c.cert->info.subject + " / " + AlgNameOrUnknown(c.cert->info.keyAlg);
  return text;
}

uint64_t personalCount(CertDatabase& db) {
  CertDatabase::ReadLock hold(db);
  return db.Store(CertStore::Personal).size();
}

void logNotSelected(CertDatabase& db, uint16_t id, const LocalAuthSection& section, const std::string* excluded,
                    const std::vector<LocalCandidate>& candidates, const TLogIdent& ident) {
  std::string list;
  for (size_t i = 0; i < candidates.size(); ++i) {
    list += describeCandidate(candidates[i], section.certLocal.size(), i + 1);
  }
  TLogMessage m(id);
  ApplyLogIdent(m, ident);
  m.text(describeSearch(section, true, excluded, 0)).u64(candidates.size()).u64(personalCount(db)).text(list);
  db.PassMessage(m);
}

// Turns the validity result into a candidate status; a value other than 0, 1 or 2 counts as an
// expired private key.
uint32_t candidateValidity(const X509Cert& cert) {
  switch (LocalCertValidity(cert)) {
    case 0:
      return LocalSelected;
    case 1:
      return LocalNotYetValid;
    case 2:
      return LocalExpired;
    default:
      return LocalKeyExpired;
  }
}

// Fills candidates with a reference to each match, and with the first reason found against it.
// False means only that the rule's handle is not in the Personal store; a search without matches
// returns true with an empty list.
bool collect(std::vector<LocalCandidate>& candidates, const LocalAuthSection& section, uint32_t mode,
             const std::string* excluded, const CertRequestFilter* requests, CertDatabase& db) {
  // A rule with a handle names its certificate directly, so patterns, identities, key usage and
  // requests are not checked, only validity. If the handle is null, these modes go on to the
  // pattern search.
  if ((mode == SelectHandleFirst || mode == SelectHandleAll) && section.handle != nullptr) {
    CertDatabase::ReadLock hold(db);
    for (X509Cert* cert : db.Store(CertStore::Personal)) {
      if (cert == section.handle) {
        cert->AddRef();
        candidates.push_back({cert, 0, 1, candidateValidity(*cert)});
        return true;
      }
    }
    return false;
  }
  std::vector<CertSearchPattern> entries = section.certLocal;
  pki_alg_t required = 0;
  if (entries.empty()) {
    entries.emplace_back();
    // The rule's own algorithm limits the search only when there are no entries; otherwise the
    // patterns alone decide.
    required = section.authAlg;
  }
  const bool ignoreEku = ZOZIDUV::server.IKE.CERT_IGNORE_EXT_KEY_USAGE.get();
  for (size_t e = 0; e < entries.size(); ++e) {
    CertDatabase::ReadLock hold(db);
    for (X509Cert* cert : db.Store(CertStore::Personal)) {
      if (cert->x509 == nullptr) {
        continue;
      }
      bool seen = false;
      for (const LocalCandidate& c : candidates) {
        // Two entries can match the same certificate, and the store can hold it twice. The first
        // match wins: if entries 1 and 3 both fit, it is listed once, with entry 1.
        if (c.cert == cert || c.cert->der == cert->der) {
          seen = true;
          break;
        }
      }
      if (seen || !MatchCertPattern(*cert, entries[e], required)) {
        continue;
      }
      if (excluded != nullptr && !excluded->empty() && *excluded == cert->info.subject) {
        continue;
      }
      cert->AddRef();
      candidates.push_back({cert, e + 1, 0, LocalNothing});
      // The reference holds only until the next push_back, which may move the vector's elements.
      LocalCandidate& c = candidates.back();
      if (!section.idLocal.empty()) {
        // With noMapIdLocal the configured identity is sent as it stands, so the certificate need
        // not contain it and number 1 is recorded. Otherwise one of the listed identities has to
        // match.
        c.idNumber = section.noMapIdLocal ? 1 : MatchCertIdentity(nullptr, *cert, section.idLocal);
        if (c.idNumber == 0) {
          c.status = LocalIdMismatch;
          continue;
        }
      }
      c.status = candidateValidity(*cert);
      if (c.status != LocalSelected) {
        continue;
      }
      // A certificate without the extended key usage extension is not restricted and passes. One
      // that has it must include the IKE usage, unless the setting turns this check off.
      if (!cert->extensions.extKeyUsageOids.empty() && (cert->extensions.ekuFlags & EKU_IPSEC_IKE) == 0 && !ignoreEku) {
        c.status = LocalNoIkeUsage;
        continue;
      }
      // This check comes last on purpose: LocalNotRequested then means that everything else
      // fitted, which lets IkeSelectLocalCertificate fall back to such candidates.
      if (requests != nullptr && !CertMatchesCertRequest(*cert, *requests, db)) {
        c.status = LocalNotRequested;
        continue;
      }
      // These modes need one usable certificate, so the search ends here; the others go on and may
      // leave a choice to the user.
      if (mode == SelectFirst || mode == SelectHandleFirst) {
        return true;
      }
    }
  }
  return true;
}

// The candidates with the status, the latest valid-from in front.
std::vector<LocalCandidate*> choices(std::vector<LocalCandidate>& candidates, uint32_t status) {
  std::vector<LocalCandidate*> list;
  for (LocalCandidate& c : candidates) {
    if (c.status != status) {
      continue;
    }
    // Only the front is ordered. Start times 10, 30, 20 give 30, 10, 20, and with equal times the
    // one found first stays in front. The pointers lead into candidates, which must not grow while
    // the list is in use.
    if (!list.empty() && c.cert->info.notBefore > list.front()->cert->info.notBefore) {
      list.insert(list.begin(), &c);
    } else {
      list.push_back(&c);
    }
  }
  return list;
}

// Sends the certificates, then their tokens in the same order, each list with its count in front.
// Returns the candidate the user chose, or null after giving all of them the status that explains
// why there is none.
LocalCandidate* askUser(const std::vector<LocalCandidate*>& list) {
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU32(static_cast<uint32_t>(list.size()));
  for (const LocalCandidate* c : list) {
    WriteCertInfoWire(out, c->cert->info);
  }
  out.writeU32(static_cast<uint32_t>(list.size()));
  for (const LocalCandidate* c : list) {
    PKCS11::WriteWire(out, c->cert->token);
  }
  auto setAll = [&list](uint32_t status) {
    for (LocalCandidate* c : list) c->status = status;
  };
  if (!ask(payload)) {
    setAll(LocalAskFailed);
    return nullptr;
  }
  // A short or malformed reply is a failed question, not an error of the caller.
  try {
    CommandStreamIn in(payload);
    // The answer starts with one byte; 1 means that the description of the chosen certificate
    // follows, and other values count as a cancel.
    if (in.readU8() != 1) {
      setAll(LocalCancelled);
      return nullptr;
    }
    CertInfo chosen;
    ReadCertInfoWire(in, chosen);
    for (LocalCandidate* c : list) {
      const CertInfo& info = c->cert->info;
      // The reply is matched by content because it carries a description, not a position. Labels
      // are compared only when both sides have one.
      const bool same = info.serial == chosen.serial && info.subject == chosen.subject &&
                        info.issuer == chosen.issuer &&
                        (info.label.empty() || chosen.label.empty() || info.label == chosen.label);
      if (same) {
        return c;
      }
      // Marks the candidates passed over before the match. If nothing matches, the loop has marked
      // them all and the result is null; a match keeps its status, which the caller still reads.
      c->status = LocalOtherChosen;
    }
    return nullptr;
  } catch (const char*) {
    setAll(LocalAskFailed);
    return nullptr;
  }
}

// The names come from the policy (a policy server's too) or the certificate: as text, so that they cannot continue
// the record.
std::string identityText(const PeerIdentity& id, const LocalAuthSection& section, uint32_t idNumber) {
  // Also the case when the caller asked for no identity or the rule lists none.
  if (id.value.empty()) {
    return "empty - any local IP address will be used";
  }
  std::string text;
  // The number is of use only if the rule lists several identities: the second of three is shown
  // as "[2] ".
  if (idNumber != 0 && section.idLocal.size() > 1) {
    text += "[" + std::to_string(idNumber) + "] ";
  }
  if (section.noMapIdLocal) {
    switch (id.type) {
      case 0:
        text += "IP: " + ip4Text(id.value);
        break;
      case 1:
        text += "DNS: " + elog::caller_text(id.value);
        break;
      case 2:
        text += "E-Mail: " + elog::caller_text(id.value);
        break;
      case 3:
        text += "DN: " + id.dnText;
        break;
      default:
        return text;
    }
    return text + " (explicit - 'no_map_id_local' is set in LSP rule)";
  }
  switch (id.type) {
    case 0:
      text += "IP - alt-subject from certificate: " + ip4Text(id.value);
      break;
    case 1:
      text += "DNS - alt-subject from certificate: " + elog::caller_text(id.value);
      break;
    case 2:
      text += "E-Mail - alt-subject from certificate: " + elog::caller_text(id.value);
      break;
    case 3:
      text += "DN from certificate";
      break;
    default:
      break;
  }
  return text;
}

}  // namespace

// Appends the date that belongs to the result's code to the caller's text. Other codes, and a
// result without a certificate, leave the text as it was.
void LocalSelection::GetInfo(const LocalSelection& result, std::string* text) {
  if (text != nullptr && result.cert != nullptr) {
    appendStatusDate(result.code, *result.cert, *text);
  }
}

// An empty function brings back the default way, which asks the console user.
void SetLocalCertAsker(LocalCertAsker asker) {
  std::lock_guard<std::mutex> hold(g_askerLock);
  g_asker = std::move(asker);
}

void SetConsoleUserSource(std::function<std::optional<uid_t>()> source) {
  std::lock_guard<std::mutex> hold(g_askerLock);
  g_consoleUser = std::move(source);
}

// The order and width of the fields are the wire format. ReadCertInfoWire must read them in the
// same order, so a change here has to be made there and at the other end too.
void WriteCertInfoWire(CommandStreamOut& out, const CertInfo& info) {
  out.writeString(info.label);
  out.writeString(info.serial);
  out.writeString(info.subject);
  out.writeString(info.issuer);
  out.writeU64(info.notBefore);
  out.writeU64(info.notAfter);
  out.writeU32(info.keyAlg);
  out.writeU32(info.signAlg);
  out.writeBool(info.isCA);
  out.writeU32(info.version);
  out.writeU32(info.keyBits);
  out.writeU32(info.state);
}

void ReadCertInfoWire(CommandStreamIn& in, CertInfo& info) {
  in.readString(info.label);
  in.readString(info.serial);
  in.readString(info.subject);
  in.readString(info.issuer);
  info.notBefore = in.readU64();
  info.notAfter = in.readU64();
  info.keyAlg = in.readU32();
  info.signAlg = in.readU32();
  info.isCA = in.readBool();
  info.version = in.readU32();
  info.keyBits = in.readU32();
  info.state = in.readU32();
}

// Returns the number, from 1, of the first identity the certificate satisfies, or 0. With a DNS
// name and an e-mail listed and only the e-mail present and equal, the result is 2. filled may be
// null, and is left alone when nothing matches.
uint32_t MatchCertIdentity(PeerIdentity* filled, const X509Cert& cert, const std::vector<PeerIdentity>& identities) {
  for (size_t i = 0; i < identities.size(); ++i) {
    const PeerIdentity& id = identities[i];
    const std::string* value = identityValue(cert, id.type);
    if (value == nullptr || value->empty()) {
      continue;
    }
    // takeFromCert accepts whatever value the certificate has of that type. A subject is compared
    // as text, though the value handed out in filled is its DER form.
    const bool match = id.takeFromCert || (id.type == 3 ? id.dnText == cert.info.subject : id.value == *value);
    if (!match) {
      continue;
    }
    if (filled != nullptr) {
      filled->type = id.type;
      filled->value = *value;
      if (id.type == 3) filled->dnText = cert.info.subject;
    }
    return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

// Tests the certificate itself and then its issuers upward, until one is accepted, a self-signed
// one has been tested, or no issuer is found. A request that names only a root therefore also fits
// certificates issued through intermediates.
bool CertMatchesCertRequest(const X509Cert& cert, const CertRequestFilter& requests, CertDatabase& db) {
  if (requests.accepts == nullptr) {
    return false;
  }
  const X509Cert* current = &cert;
  X509Cert* held = nullptr;
  bool found = false;
  // A chain is short; the bound only stops a loop of issuers.
  for (int depth = 0; depth < 32; ++depth) {
    const std::string* data = requests.format == 0   ? &current->subjectDer
                              : requests.format == 1 ? &current->spkiSha1
                                                     : nullptr;
    if (data != nullptr && requests.accepts(*data, requests.context)) {
      found = true;
      break;
    }
    if (current->selfSigned) {
      break;
    }
    X509Cert* issuer = nullptr;
    {
      CertDatabase::ReadLock hold(db);
      for (CertStore store : {CertStore::Trusted, CertStore::Other, CertStore::Personal}) {
        issuer = FindIssuer(db.Store(store), *current, nullptr);
        if (issuer != nullptr) break;
      }
      // The reference is taken before the lock goes, since the issuer is used in the next round
      // without it.
      if (issuer != nullptr) issuer->AddRef();
    }
    // The previous issuer is released only now because FindIssuer was still reading it through
    // current. The first certificate is not counted here; the caller keeps it alive.
    X509Cert::Release(held);
    held = issuer;
    if (issuer == nullptr) {
      break;
    }
    current = issuer;
  }
  X509Cert::Release(held);
  return found;
}

LocalSelection IkeSelectLocalCertificate(PeerIdentity* identity, const LocalAuthSection& section, uint32_t mode,
                                         const std::string* excluded, const CertRequestFilter* requests,
                                         const TLogIdent& ident, CertDatabase& db) {
  // The wait flag is taken out so that the comparisons in collect see a plain mode, and so that
  // the repeated call below cannot wait again.
  const uint32_t baseMode = mode & ~static_cast<uint32_t>(kSelectWaitReload);
  std::vector<LocalCandidate> candidates;
  LocalSelection result;
  if (!collect(candidates, section, baseMode, excluded, requests, db)) {
    result.code = LocalHandleUnknown;
    return result;
  }
  std::vector<LocalCandidate*> list = choices(candidates, LocalSelected);
  if (list.empty() && requests != nullptr) {
    // Reached when no candidate answers the peer's request: the ones that failed on that point
    // alone are offered instead, and the log line says so.
    list = choices(candidates, LocalNotRequested);
  }
  if (list.empty()) {
    // A store that is being reloaded may lack the certificate for the moment. The candidates are
    // released first, and the search is repeated once from the start after the reload.
    if ((mode & kSelectWaitReload) != 0 && (db.ReloadMask() & ReloadAllBits) != 0) {
      releaseAll(candidates);
      db.WaitReloadDone();
      return IkeSelectLocalCertificate(identity, section, baseMode, excluded, requests, ident, db);
    }
    logNotSelected(db, kMsgNotSelected, section, excluded, candidates, ident);
    // With exactly one candidate its status is the reason, so the caller gets that and the
    // certificate. With none or several the result keeps its default values.
    if (candidates.size() == 1) {
      result.code = candidates.front().status;
      result.cert = candidates.front().cert;
      result.cert->AddRef();
    }
    releaseAll(candidates);
    return result;
  }
  LocalCandidate* chosen = list.front();
  if (list.size() > 1) {
    chosen = askUser(list);
    if (chosen == nullptr) {
      logNotSelected(db, kMsgNotSelected, section, excluded, candidates, ident);
      // askUser has replaced the statuses, so the front one now tells why the question brought no
      // certificate.
      result.code = list.front()->status;
      result.cert = list.front()->cert;
      result.cert->AddRef();
      releaseAll(candidates);
      return result;
    }
  }
  // Read from the status, which askUser leaves unchanged on the chosen candidate.
  const bool notRequested = chosen->status == LocalNotRequested;
  if (identity != nullptr && !section.idLocal.empty()) {
    if (section.noMapIdLocal) {
      *identity = section.idLocal.front();
    } else {
      MatchCertIdentity(identity, *chosen->cert, section.idLocal);
    }
  }
  std::string certText = chosen->cert->info.subject + " / " + chosen->cert->info.serial + " / " +
                         AlgNameOrUnknown(chosen->cert->info.keyAlg);
  if (notRequested) {
    certText += " (Not matched to CR)";
  }
  const PeerIdentity shown = identity != nullptr ? *identity : PeerIdentity{};
  TLogMessage m(kMsgSelected);
  ApplyLogIdent(m, ident);
  m.text(certText)
      .text(describeSearch(section, false, excluded, chosen->entry))
      .text(identityText(shown, section, chosen->idNumber));
  db.PassMessage(m);
  result.code = LocalSelected;
  result.cert = chosen->cert;
  // The result takes its own reference before releaseAll drops the one held by the list; the
  // caller has to release it.
  result.cert->AddRef();
  releaseAll(candidates);
  return result;
}

// Adds the key algorithms of the usable certificates to algs without clearing it, and skips those
// already there. Two RSA certificates and one EC certificate with an empty list give two entries.
// An unknown handle returns without a log record.
void IkeSelectLocalCertificateAlgs(std::vector<pki_alg_t>* algs, const LocalAuthSection& section,
                                   const TLogIdent& ident, CertDatabase& db) {
  std::vector<LocalCandidate> candidates;
  if (algs == nullptr || !collect(candidates, section, SelectHandleAll, nullptr, nullptr, db)) {
    releaseAll(candidates);
    return;
  }
  for (const LocalCandidate& c : candidates) {
    if (c.status != LocalSelected) continue;
    bool held = false;
    for (pki_alg_t a : *algs) held = held || a == c.cert->info.keyAlg;
    if (!held) algs->push_back(c.cert->info.keyAlg);
  }
  if (algs->empty()) {
    logNotSelected(db, kMsgNoAlgs, section, nullptr, candidates, ident);
    releaseAll(candidates);
    return;
  }
  std::string names;
  for (pki_alg_t a : *algs) {
    if (!names.empty()) names += ", ";
    names += AlgNameOrUnknown(a);
  }
  std::string used;
  std::string others;
  uint32_t usable = 0;
  size_t number = 0;
  for (const LocalCandidate& c : candidates) {
    if (c.status != LocalSelected) continue;
    ++usable;
    // number runs on into the list of unusable candidates: after two usable ones, the first under
    // "Not matched" is number 3.
    used += kItem + std::to_string(++number);
    if (!section.certLocal.empty()) used += ": cert_local[" + std::to_string(c.entry) + "]";
    used += ": \t" + c.cert->info.subject + " / " + AlgNameOrUnknown(c.cert->info.keyAlg);
  }
  if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get() && usable != candidates.size()) {
    used += "\\\n\tNot matched:";
    for (const LocalCandidate& c : candidates) {
      if (c.status != LocalSelected) used += describeCandidate(c, section.certLocal.size(), ++number);
    }
  }
  TLogMessage m(kMsgAlgs);
  ApplyLogIdent(m, ident);
  m.text(names).text(describeSearch(section, false, nullptr, 0)).u32(usable).u64(personalCount(db)).text(used);
  db.PassMessage(m);
  releaseAll(candidates);
}

// Only the pointer is compared until it is found in the store, so a handle whose certificate has
// since been removed is not dereferenced.
bool IsValidLocalCertificateHandle(const X509Cert* cert, CertDatabase& db) {
  if (cert == nullptr) return false;
  CertDatabase::ReadLock hold(db);
  for (const X509Cert* c : db.Store(CertStore::Personal)) {
    if (c == cert) return LocalCertValidity(*c) == 0;
  }
  return false;
}

// Appends to out without clearing it. Each certificate added carries a reference that the caller
// has to release.
void GetLocalCertificatesBySubject(std::vector<X509Cert*>& out, const std::string& subject, CertDatabase& db) {
  CertDatabase::ReadLock hold(db);
  for (X509Cert* c : db.Store(CertStore::Personal)) {
    if (c->info.subject == subject) {
      c->AddRef();
      out.push_back(c);
    }
  }
}

}  // namespace CM
