// Files a user imports (a certificate, a CRL, a PKCS#7 bag or a PKCS#12 file) turned into certificate and CRL
// objects, the tokens an imported certificate can go to, and OpenSSL's start and stop for the engine.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_objects.h>

#include <tokenhub/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CM {

struct CertFileContents {
  uint32_t status = 0;           // 0 read, 1 not readable as any known form, 2 wrong password
  std::vector<X509Cert*> certs;  // one reference each
  std::vector<X509Crl*> crls;    // one reference each
  bool tooMany = false;          // status 1 because the file held more objects than the reader allowed

  CertFileContents() = default;
  CertFileContents(const CertFileContents&) = delete;
  CertFileContents& operator=(const CertFileContents&) = delete;
};

// Tries, in this order, a DER or text certificate, a DER or text CRL, a PKCS#7 bag, OpenSSL's PKCS#12 reading and
// the complete PKCS#12 reader; fills contents (whose lists are expected empty) and returns its status. A file of
// more than maxObjects certificates and CRLs together is unreadable, refused before any of its objects is built.
PKISTORE_API uint32_t CertEngine_ParseCertFile(CertFileContents& contents, const void* data, size_t len,
                                               const char* password, size_t maxObjects = SIZE_MAX);
// Drops the record's reference on every object and empties both lists.
PKISTORE_API void CertEngine_ReleaseFileContents(CertFileContents& contents);

// One importable certificate as proposed to the user.
struct CertImportOption {
  CertInfo info;
  uint32_t mode = 0;             // 1 to trusted tokens, 2 to tokens for its private key
  std::vector<uint32_t> tokens;  // indexes into the token list the proposal was made from
};

// What the proposal asks of the tokens; the default answers come from the token manager.
struct TokenQueries {
  // Whether the token can hold a key of the algorithm (PKCS11::Manager::IsTokenSupportMechanism, open type 0).
  std::function<bool(const PKCS11::TokenInfo&, pki_alg_t)> supportsKeyAlg;
  // Whether the token holds a public-key object for the SubjectPublicKeyInfo DER; a null function finds none.
  std::function<bool(const PKCS11::TokenInfo&, const std::string& spki)> holdsPublicKey;
};

// The token manager's answers: the algorithm check, and the public-key lookup in a session without login.
PKISTORE_API TokenQueries ManagerTokenQueries();

PKISTORE_API void CertEngine_ImportCandidates(const std::vector<PKCS11::TokenInfo>& tokens, const X509Cert& cert,
                                              CertImportOption& option, const TokenQueries& queries);

// OpenSSL's start through sslshim: the mask of the start steps that failed (0 all started).
PKISTORE_API uint32_t CertEngine_Start();
// The text of a failed start: "CM::CertEngine_Init: failed to " and the first failed step; empty for 0.
PKISTORE_API std::string CertEngineStartFailureText(uint32_t mask);
// Starts OpenSSL and writes message 7 with that text when a step failed.
PKISTORE_API void CertEngine_Init();
PKISTORE_API void CertEngine_Finit();

}  // namespace CM
