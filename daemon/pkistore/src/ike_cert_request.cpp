/*
 * Finds the certificates in the Trusted store that match a rule's 'cert_trust' entries and passes
 * the subject or key hash of those now valid to a callback, for the caller's certificate request.
 * Matching and callbacks run under the database read lock; the log record is written after it is
 * released, from two lists that hold a reference to each certificate. The result says whether a
 * valid match was found, not whether the callback was called.
 */
#include <pkistore/ike_cert_request.h>

#include <pkistore/cert_describe.h>
#include <pkistore/cert_validate.h>

#include "pki_shared.h"

#include <logsink/message.h>

#include <utility>

namespace CM {

namespace {

constexpr uint16_t kMsgSelected = 150;
constexpr uint16_t kMsgNotSelected = 151;
constexpr uint16_t kMsgExpired = 152;
constexpr char kItem[] = " \\\n\t  ";

using Listed = std::vector<std::pair<X509Cert*, size_t>>;

std::string ruleText(const CertTrustSection* section) {
  if (section == nullptr) {
    return " - not defined yet, empty 'cert_trust' will be used";
  }
  std::string text = "'" + section->name + "'";
  if (section->certTrust.empty()) {
    text += " - 'cert_trust' is empty";
  }
  return text;
}

// One line per certificate: its number, the entry it matched when asked, subject and algorithm, and its validity.
std::string itemsText(const Listed& list, bool withEntry, bool withValidity) {
  std::string text;
  size_t n = 0;
  for (const auto& [cert, entry] : list) {
    text += kItem + std::to_string(++n);
    if (withEntry) {
      text += ": cert_trust[" + std::to_string(entry) + "]";
    }
    text += ": \t" + cert->info.subject + " / " + AlgNameOrUnknown(cert->info.keyAlg);
    if (withValidity) {
      text += ",\t Valid from: " + LocalTimeText(cert->info.notBefore) + " to: " + LocalTimeText(cert->info.notAfter);
    }
  }
  return text;
}

void write(CertDatabase& db, uint16_t id, const TLogIdent& ident, std::initializer_list<std::string> texts) {
  TLogMessage m(id);
  ApplyLogIdent(m, ident);
  for (const std::string& t : texts) {
    m.text(t);
  }
  db.PassMessage(m);
}

// Gives back the references taken while the lists were filled, and empties the list so that no
// released pointer stays in it.
void release(Listed& list) {
  for (auto& item : list) {
    X509Cert::Release(item.first);
  }
  list.clear();
}

}  // namespace

bool IkeBuildCertRequestList(CertRequestListCallback callback, void* context, uint32_t format,
                             const CertTrustSection* section, const TLogIdent& ident, CertDatabase& db) {
  // One pattern with default fields stands in for a missing section or an empty 'cert_trust', so
  // the matching loop needs no special case.
  static const std::vector<CertSearchPattern> kAny{CertSearchPattern{}};
  const std::vector<CertSearchPattern>& entries =
      section != nullptr && !section->certTrust.empty() ? section->certTrust : kAny;
  Listed valid;
  Listed notValid;
  bool reported = false;
  bool storeEmpty = false;
  {
    CertDatabase::ReadLock hold(db);
    const std::vector<X509Cert*>& trusted = db.Store(CertStore::Trusted);
    // Noted under the lock because the reference to the store must not be used once the lock is
    // gone, while the log text needs the answer later.
    storeEmpty = trusted.empty();
    const PackedTime now = NowPackedUtc();
    for (X509Cert* cert : trusted) {
      size_t entry = 0;
      // The loop ends at the first match. entry counts from 1, so a match on entries[0] gives 1,
      // and 0 is left to mean no match.
      for (size_t i = 0; i < entries.size() && entry == 0; ++i) {
        if (MatchCertPattern(*cert, entries[i], 0)) {
          entry = i + 1;
        }
      }
      if (entry == 0) {
        continue;
      }
      cert->AddRef();
      // Both limits belong to the validity period: a certificate whose notAfter equals now still
      // counts as valid.
      if (cert->info.notBefore > now || now > cert->info.notAfter) {
        notValid.emplace_back(cert, entry);
        continue;
      }
      valid.emplace_back(cert, entry);
      reported = true;
      // Without a callback the search still counts and logs its matches, and the result is the
      // same.
      if (callback == nullptr) {
        continue;
      }
      if (format == CertDataSubjectDer) {
        callback(cert->subjectDer, context);
      } else if (format == CertDataSpkiSha1) {
        callback(cert->spkiSha1, context);
      }
    }
  }
  const bool withEntry = section != nullptr && !section->certTrust.empty();
  if (reported) {
    if (!notValid.empty()) {
      write(db, kMsgExpired, ident, {itemsText(notValid, false, true)});
    }
    write(db, kMsgSelected, ident, {ruleText(section), itemsText(valid, withEntry, false)});
  } else {
    std::string reason;
    if (storeEmpty) {
      reason = "Trusted Certificates DB is empty";
    } else if (!notValid.empty()) {
      reason = "Not currently valid Trusted Certificates matching to LSP rule were found:" +
               itemsText(notValid, withEntry, true);
    } else {
      reason = "No Trusted Certificates matching to LSP rule were found";
    }
    write(db, kMsgNotSelected, ident, {ruleText(section), reason});
  }
  release(valid);
  release(notValid);
  return reported;
}

}  // namespace CM
