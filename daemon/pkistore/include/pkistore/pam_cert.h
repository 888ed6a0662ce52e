// The smart-card logon lookup: the personal certificate that carries the smart-card logon key usage and the user's
// UPN, valid now, whose chain ends at a root on the trusted token and verifies on tokens other than the user's own.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_objects.h>

#include <tokenhub/types.h>

#include <cstdint>
#include <string>

namespace CM {

enum PamCertStatus : uint32_t {
  PamTokenNotFound = 0,
  PamCertNotFound = 1,
  PamCertFound = 2,
  PamCertFoundButNotValidFrom = 3,
  PamCertFoundButNotValidAfter = 4,
  PamCertVerifyError = 5,
};

PKISTORE_API const char* PamStatusName(uint32_t status);

// A selector of the tokens the lookup may use; null, or one without a slot selector, takes every token.
struct TokenPattern {
  const PKCS11::SlotInfo* slot = nullptr;
};

struct PKISTORE_API PamCert {
  uint32_t status = PamTokenNotFound;
  X509Cert* cert = nullptr;           // with a reference for the caller when found
  const std::string* upn = nullptr;   // into the certificate, while it is held
  const std::string* spki = nullptr;  // the DER SubjectPublicKeyInfo, likewise

  // wait: let the token appear within the LOGON group's WAIT_TOKEN_TIMEOUT. caller names the command served.
  static PamCert GetByUPN(const std::string& upn, const TokenPattern* pattern, bool wait, const char* caller,
                          CertDatabase& db = CertDatabase::instance());
};

}  // namespace CM
