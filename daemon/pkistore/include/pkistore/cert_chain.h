// Chains of certificates built from the database's stores.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CM {

enum ChainFlags : uint32_t {
  ChainTrustedFirst = 1,    // search the trusted store before the extra list
  ChainOtherAfter = 2,      // search the other store after the extra list
  ChainPersonalLast = 4,    // search the personal store last
  ChainStopAtTrusted = 16,  // a trusted certificate ends the chain
  ChainOtherTokens = 32,    // issuers only from tokens other than the start certificate's
};

enum ChainResult : uint32_t {
  ChainIssuerMissing = 0,         // and the last certificate is not trusted
  ChainLoop = 1,                  // an issuer is already in the chain
  ChainUntrustedRoot = 2,         // ends at a self-signed certificate without a trusted tail
  ChainTrusted = 3,               // ends at a self-signed (or trusted) certificate with a trusted tail
  ChainIssuerMissingTrusted = 4,  // an issuer is missing but the last certificate is trusted
};

// The most certificates a chain holds, the start certificate included. Real hierarchies are a few levels deep; the
// bound keeps a peer's list of certificates that each name the next as issuer from making one chain, and one
// signature check a link, per certificate it sends.
constexpr size_t kMaxChainLength = 10;

// The current time in the packed form of certificate validity (UTC).
PKISTORE_API PackedTime PackedTimeNow();

// Whether `issuer` issued `cert`: by authority key identifier when the certificate has one, else by issuer name.
PKISTORE_API bool IsIssuerOf(const X509Cert& issuer, const X509Cert& cert);

// The issuer of `cert` in `list`, borrowed (the caller holds the database lock), or null. Only keys of the
// algorithm that signed the certificate count (RSA for RSASSA-PSS), and none on `skipToken` when given. Of several,
// those valid now and at the certificate's valid-from come first, then those valid now, then those valid at its
// valid-from, each the latest valid-from first; else the first found.
PKISTORE_API X509Cert* FindIssuer(const std::vector<X509Cert*>& list, const X509Cert& cert,
                                  const PKCS11::TokenInfo* skipToken);

// Appends to `chain` (which holds the start certificate) its issuers, each with a reference, until a self-signed
// or, with ChainStopAtTrusted, a trusted certificate is reached; each list is searched with FindIssuer. A chain that
// would grow past kMaxChainLength ends as one whose issuer is missing.
PKISTORE_API ChainResult BuildCertChain(const CertDatabase& db, std::vector<X509Cert*>& chain,
                                        const std::vector<X509Cert*>& extra, uint32_t flags);

// Releases every certificate of the list and empties it.
PKISTORE_API void ReleaseCerts(std::vector<X509Cert*>& certs);

}  // namespace CM
