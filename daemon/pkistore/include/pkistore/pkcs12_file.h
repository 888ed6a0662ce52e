// PKCS#12 files through OpenSSL, with the GOST password MAC computed here for files of the GOST profile.
#pragma once

#include <pkistore/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace CM {

// Results of reading a PKCS#12 file.
enum Pkcs12ReadResult : uint32_t { PKCS12_READ_OK = 0, PKCS12_READ_UNREADABLE = 1, PKCS12_READ_WRONG_PASSWORD = 2 };

// Results of CertEngine_ExportPkcs12.
enum Pkcs12ExportResult : uint32_t {
  PKCS12_EXPORT_WITH_KEY = 0,
  PKCS12_EXPORT_WITHOUT_KEY = 1,
  PKCS12_EXPORT_FAILED = 3,
  PKCS12_EXPORT_BAD_KEY = 5,
};

// Iteration counts read from a file above this (or 0) make it unreadable: a crafted file would keep us busy.
constexpr uint64_t kPkcs12MaxIterations = 10000000;

PKISTORE_API bool CertEngine_IsPkcs12(const void* data, size_t len);

// True when the file's MAC verifies under the password (null: the empty text); a TC26 GOST MAC is computed here,
// any other by OpenSSL, retried without a password when the password is empty.
PKISTORE_API bool CertEngine_VerifyPkcs12Mac(PKCS12* p12, const char* password);

// OpenSSL's own reading: the certificate and key (owned by the caller, either may stay null) and the chain,
// appended last first. 0 read, 1 unreadable, 2 wrong password.
PKISTORE_API uint32_t CertEngine_ReadPkcs12Plain(const void* data, size_t len, const char* password, X509** cert,
                                                 EVP_PKEY** key, std::vector<X509*>& chain);

// Writes the first certificate with the rest as its chain and, when keyPkcs8 is not empty, the PKCS#8 private key.
// A key is never written under an empty password.
PKISTORE_API uint32_t CertEngine_ExportPkcs12(const std::vector<X509*>& certs, const std::string& keyPkcs8,
                                              const char* password, std::string& out);

}  // namespace CM
