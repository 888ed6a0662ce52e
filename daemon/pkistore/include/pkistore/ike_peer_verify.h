// The IKE peer's certificate: the certificates of its CERT payloads parsed, the peer's certificate found among them
// and in the stores, matched against the rule's entries and the peer's identity, and accepted only with a chain
// that validates and passes the revocation check. Every decision is one report (messages 148, 149, 176 to 179).
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_objects.h>
#include <pkistore/log_ident.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CM {

// The peer's identity as its ID payload gives it.
struct PeerIdentity {
  uint32_t type = 0;  // 0 IPv4 address, 1 DNS name, 2 e-mail address, 3 distinguished name, 4 key identifier
  bool takeFromCert = false;
  std::string value;   // the four address bytes in network order, or the text
  std::string dnText;  // for type 3
};

// What the verification reads of the rule's authentication section.
struct PeerAuthSection {
  std::string name;
  pki_alg_t authAlg = 0;
  std::vector<CertSearchPattern> certRemote;
  std::vector<CertSearchPattern> certTrust;
  bool noMapIdRemote = false;
};

// Append the certificates of a PKCS#7 bag (in bag order) or one DER certificate, each with a reference for the
// list's owner, marked received; certificates that fail the content check, and those beyond the first 16 of a
// peer, are left out. False when the data does not parse (and, for one certificate, when it is left out).
PKISTORE_API bool VCertsListAddRawPKCS7(std::vector<X509Cert*>& list, const void* data, uint64_t length,
                                        const TLogIdent& ident);
PKISTORE_API bool VCertsListAddRawX509(std::vector<X509Cert*>& list, const void* data, uint64_t length,
                                       const TLogIdent& ident);

// The accepted peer certificate with a new reference, or null.
PKISTORE_API X509Cert* IkeVerifyPeerCertificate(const PeerAuthSection& section, const PeerIdentity& identity,
                                                const std::vector<X509Cert*>& received, uint32_t crlMode,
                                                const std::string& defaultServer, const TLogIdent& ident,
                                                CertDatabase& db = CertDatabase::instance());

// The report texts, for the tests and the daemon's own reports.
PKISTORE_API std::string DescribePeerSearch(const PeerAuthSection& section, const PeerIdentity& identity,
                                            uint32_t crlMode, const std::string& defaultServer, uint64_t entry);
PKISTORE_API std::string DescribeCertInChain(const X509Cert& cert, pki_alg_t firstAlg, bool showSerial,
                                             bool showValidity, bool isLast);

}  // namespace CM
