// The certification authorities that the IKE certificate requests name for a rule: the currently valid trusted
// certificates that match its trusted-certificate entries.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_objects.h>
#include <pkistore/log_ident.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CM {

// Named apart from the policy decisions' own format enumeration, which other programs link beside this one.
enum CertRequestDataFormat : uint32_t {
  CertDataSubjectDer = 0,  // the authority's DER subject name (IKEv1)
  CertDataSpkiSha1 = 1,    // SHA-1 of the authority's DER SubjectPublicKeyInfo (IKEv2)
};

// What the request list reads of a rule's authentication section.
struct CertTrustSection {
  std::string name;
  std::vector<CertSearchPattern> certTrust;
};

using CertRequestListCallback = void (*)(const std::string& data, void* context);

// Hands each currently valid trusted authority that matches the section (any, without a section or with an empty
// list) to the callback, under the database's reader lock; the callback must not reload the database. True when at
// least one was handed over. Messages 150 and 152, or 151, report the outcome.
PKISTORE_API bool IkeBuildCertRequestList(CertRequestListCallback callback, void* context, uint32_t format,
                                          const CertTrustSection* section, const TLogIdent& ident,
                                          CertDatabase& db = CertDatabase::instance());

}  // namespace CM
