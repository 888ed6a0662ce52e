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
// The same for scrypt's N * r * p: a second or two of work, 32 times the usual 16384 * 8 * 1.
constexpr uint64_t kPkcs12MaxScryptWork = uint64_t(1) << 22;
// A GOST MAC iteration costs two PBKDF2 blocks over GOST R 34.11-2012-512, some 40 times one over SHA-256, and the
// MAC is derived before any password is known to be right: its count has a bound of its own, about a second of
// work (files are written with 2000).
constexpr uint64_t kPkcs12MaxGostMacIterations = 100000;
// Each count above is bounded alone, but a file may hold any number of encrypted safes and shrouded keys: all the
// key derivations of one reading together (the MAC, every safe, every key, in PBKDF2-HMAC-SHA-256 iterations) stay
// within this, some seconds of work, or the file is unreadable.
constexpr uint64_t kPkcs12MaxWork = 20000000;

// The key-derivation work spent on a file, in PBKDF2-HMAC-SHA-256 iterations. Every derivation is paid for before it
// runs; once kPkcs12MaxWork would be passed nothing more is derived and the file is unreadable. An import that tries
// more than one reader hands each the same record, so that together they stay within one file's work.
struct Pkcs12Work {
  uint64_t spent = 0;
  bool exhausted = false;

  bool spend(uint64_t units) {
    if (exhausted || units > kPkcs12MaxWork - spent) {
      exhausted = true;
      return false;
    }
    spent += units;
    return true;
  }
};

PKISTORE_API bool CertEngine_IsPkcs12(const void* data, size_t len);

// True when the file is PKCS#12 with a TC26 GOST MAC (which OpenSSL alone may not verify).
PKISTORE_API bool CertEngine_Pkcs12HasGostMac(const void* data, size_t len);

// True when the file's MAC verifies under the password (null: the empty text); a TC26 GOST MAC is computed here,
// any other by OpenSSL, retried without a password when the password is empty.
PKISTORE_API bool CertEngine_VerifyPkcs12Mac(PKCS12* p12, const char* password);

// OpenSSL's own reading: the certificate and key (owned by the caller, either may stay null) and the chain,
// appended last first. 0 read, 1 unreadable, 2 wrong password. work: what earlier readings of the same file spent
// (null: this reading alone).
PKISTORE_API uint32_t CertEngine_ReadPkcs12Plain(const void* data, size_t len, const char* password, X509** cert,
                                                 EVP_PKEY** key, std::vector<X509*>& chain, Pkcs12Work* work = nullptr);

// Writes the first certificate with the rest as its chain and, when keyPkcs8 is not empty, the PKCS#8 private key.
// A key is never written under an empty password.
PKISTORE_API uint32_t CertEngine_ExportPkcs12(const std::vector<X509*>& certs, const std::string& keyPkcs8,
                                              const char* password, std::string& out);

// A certificate of a PKCS#12 file with what belongs to it: the key OpenSSL could read, or else the bytes of the
// key as the file holds it (EncryptedPrivateKeyInfo DER), left for the token to unwrap.
struct KeyedCert {
  X509* cert = nullptr;      // owned
  EVP_PKEY* key = nullptr;   // owned, may be null
  std::string encryptedKey;  // empty when key is set
};

// Frees the certificates and keys of the list and empties it.
PKISTORE_API void CertEngine_FreeKeyedCerts(std::vector<KeyedCert>& list);

// The complete reader: the GOST profile through derkit first (its MAC computed here), then OpenSSL's bags, keys
// paired with certificates by local key identifier. keyed may be null (keys are then dropped); the certificates
// without key are appended to others. 0 read, 1 unreadable, 2 wrong password. work as for CertEngine_ReadPkcs12Plain.
PKISTORE_API uint32_t CertEngine_ReadPkcs12(const void* data, size_t len, const char* password,
                                            std::vector<KeyedCert>* keyed, std::vector<X509*>& others,
                                            Pkcs12Work* work = nullptr);
// The derkit path of CertEngine_ReadPkcs12 alone.
PKISTORE_API uint32_t CertEngine_ReadPkcs12Gost(const void* data, size_t len, const char* password,
                                                std::vector<KeyedCert>* keyed, std::vector<X509*>& others,
                                                Pkcs12Work* work = nullptr);

// Writes a GOST-profile file: every certificate as a certificate bag (the first with the SHA-1 of its DER as local
// key identifier and the friendly name), and the key bytes, as given, as a shrouded key bag with the same
// attributes. The MAC is HMAC-GOST R 34.11-2012-512 over 2000 PBKDF2 iterations. False (out unchanged) when the
// name cannot be converted, the random generator or the writer fails, or a key would go under an empty password.
PKISTORE_API bool CertEngine_ExportPkcs12Gost(const std::vector<X509*>& certs, const std::string& keyBytes,
                                              const std::string& friendlyName, const char* password, std::string& out);

}  // namespace CM
