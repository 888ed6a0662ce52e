// The local certificate for an IKE rule: the personal certificates that its entries, identities, validity, IKE key
// usage and the peer's certificate requests allow; when several fit, the console user chooses through notification 5.
// Every decision is one report (messages 143, 144, 146, 147).
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_objects.h>
#include <pkistore/ike_peer_verify.h>
#include <pkistore/log_ident.h>

#include <bridge/command_stream.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace CM {

// What the selection reads of the rule's authentication section.
struct LocalAuthSection {
  std::string name;
  pki_alg_t authAlg = 0;
  std::vector<PeerIdentity> idLocal;
  std::vector<CertSearchPattern> certLocal;
  bool noMapIdLocal = false;
  X509Cert* handle = nullptr;  // the certificate the daemon keeps in the section, not owned
};

// How the search starts: 0 entries, first usable; 1 the section's handle, else as 0; 2 the handle, else all usable;
// 3 all usable. kSelectWaitReload added: when nothing is found while a reload runs, wait for it and search again.
enum LocalSelectMode : uint32_t {
  SelectFirst = 0,
  SelectHandleFirst = 1,
  SelectHandleAll = 2,
  SelectAll = 3,
  kSelectWaitReload = 0x8000,
};

// The authorities the peer asked for; accepts answers whether the data (the DER subject for format 0, the SHA-1 of
// the SubjectPublicKeyInfo for format 1) names one.
struct CertRequestFilter {
  uint32_t format = 1;
  bool (*accepts)(const std::string& data, void* context) = nullptr;
  void* context = nullptr;
};

enum SelectLocalStatus : uint32_t {
  LocalHandleUnknown = 0,
  LocalSelected = 1,
  LocalNotYetValid = 2,
  LocalExpired = 3,
  LocalKeyExpired = 4,
  LocalIdMismatch = 5,
  LocalAskFailed = 6,
  LocalCancelled = 7,
  LocalOtherChosen = 8,
  LocalNoIkeUsage = 9,
  LocalNotRequested = 10,
  LocalNothing = 11,
};

struct PKISTORE_API LocalSelection {
  uint32_t code = LocalNothing;
  X509Cert* cert = nullptr;  // with a reference for the caller whatever the code
  // Appends the date that belongs to the code: valid-from for 2, valid-to for 3, the private key's end for 4.
  static void GetInfo(const LocalSelection& result, std::string* text);
};

// Sends notification 5 with the payload and waits for the reply, which replaces it; false when nobody answered.
using LocalCertAsker = std::function<bool(std::string& payload)>;
// Empty: the default, which asks only the front ends of the user at the console and waits at most 120 s.
PKISTORE_API void SetLocalCertAsker(LocalCertAsker asker);
// Who is at the console, as the daemon core finds that user (its utmp file); empty: the system's utmp file.
PKISTORE_API void SetConsoleUserSource(std::function<std::optional<uid_t>()> source);

// The identity is written only when a certificate is selected and idLocal is not empty.
PKISTORE_API LocalSelection IkeSelectLocalCertificate(PeerIdentity* identity, const LocalAuthSection& section,
                                                      uint32_t mode, const std::string* excludedSubject,
                                                      const CertRequestFilter* requests, const TLogIdent& ident,
                                                      CertDatabase& db = CertDatabase::instance());
// Appends the key algorithms of the usable certificates that algs does not hold yet.
PKISTORE_API void IkeSelectLocalCertificateAlgs(std::vector<pki_alg_t>* algs, const LocalAuthSection& section,
                                                const TLogIdent& ident, CertDatabase& db = CertDatabase::instance());
PKISTORE_API bool IsValidLocalCertificateHandle(const X509Cert* cert, CertDatabase& db = CertDatabase::instance());
PKISTORE_API void GetLocalCertificatesBySubject(std::vector<X509Cert*>& out, const std::string& subject,
                                                CertDatabase& db = CertDatabase::instance());

// The number (from 1) of the first identity the certificate carries, 0 when none; fills `filled` with the identity's
// type and the certificate's own value on a match.
PKISTORE_API uint32_t MatchCertIdentity(PeerIdentity* filled, const X509Cert& cert,
                                        const std::vector<PeerIdentity>& identities);
// Whether the certificate or one of its issuers is among the requested authorities.
PKISTORE_API bool CertMatchesCertRequest(const X509Cert& cert, const CertRequestFilter& requests,
                                         CertDatabase& db = CertDatabase::instance());

// The wire form of a certificate's description in notification 5 and its reply.
PKISTORE_API void WriteCertInfoWire(CommandStreamOut& out, const CertInfo& info);
// Throws CommandStreamError when the payload ends early.
PKISTORE_API void ReadCertInfoWire(CommandStreamIn& in, CertInfo& info);

}  // namespace CM
