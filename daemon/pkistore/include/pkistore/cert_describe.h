// The texts the certificate manager's event-log messages carry about certificates, CRLs, tokens, key pairs and
// who started an operation, and the messages of deletion and key-pair creation.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_engine.h>
#include <pkistore/cert_objects.h>
#include <pkistore/cert_request.h>
#include <pkistore/log_ident.h>

#include <bridge/app_info.h>
#include <tokenhub/types.h>

#include <string>

class BridgeSession;
class TLogMessage;

namespace CM {

// Every labelled line of a description starts with blank, backslash, line feed and two tabs.
inline constexpr char kFieldPrefix[] = " \\\n\t\t";

// Clears out, then subject, issuer, serial, key algorithm and validity.
PKISTORE_API std::string& DescribeCertInfo(const CertInfo& info, std::string& out);
// Appends the same fields of the handle's record, with its UPN after the subject.
PKISTORE_API std::string& DescribeCert(const X509Cert& cert, std::string& out);
// Clears out, then issuer, CRL number, signature algorithm and next update.
PKISTORE_API std::string& DescribeCrlInfo(const CRLInfo& info, std::string& out);
PKISTORE_API std::string& DescribeCrlObject(const X509Crl& crl, std::string& out);
// A token's label and serial number are what the token reports of itself (a user-session module reports its own),
// so the records show them escaped (elog::caller_text): they can neither continue a record nor start one.
// The label alone, escaped.
PKISTORE_API std::string TokenLabelText(const PKCS11::TokenInfo& token);
// Clears out, then the token's label and serial, escaped.
PKISTORE_API std::string& DescribeToken(const PKCS11::TokenInfo& token, std::string& out);
// Appends label / serial, escaped.
PKISTORE_API std::string& TokenShortText(const PKCS11::TokenInfo& token, std::string& out);
// Appends who started the operation: the session as the log names it (elog::session_text); "PMP command" for none
// (the daemon itself, for the policy server).
PKISTORE_API std::string& InitiatorText(const BridgeSession* session, std::string& out);
// Appends the SHA-1 of the raw public key as 40 hex digits, then " (pkcs11 id: #", the object id in hex and ")".
PKISTORE_API std::string& KeyPairIdText(const std::string& publicKey, const std::string& objectId, std::string& out);
PKISTORE_API const char* AlgNameOrUnknown(pki_alg_t alg);

// The message id of a deletion, by the record's state.
PKISTORE_API uint16_t CertDeletedMessageId(uint32_t state, bool deleted, bool keyPairDeleted);

// Builders: fill a message (its id, level, context and attributes) that the caller then lets go.
PKISTORE_API void BuildCertDeleted(TLogMessage& message, const TLogIdent& ident, const X509Cert* cert,
                                   const CertInfo& info, const PKCS11::TokenInfo& token, bool keyPairDeleted,
                                   const std::string& initiator);
PKISTORE_API void BuildCertNotDeleted(TLogMessage& message, const TLogIdent& ident, const X509Cert* cert,
                                      const CertInfo& info, const PKCS11::TokenInfo& token,
                                      const std::string& initiator);
PKISTORE_API void BuildKeyPairCreated(TLogMessage& message, const TLogIdent& ident, const CertRequestInfo& request,
                                      const PKCS11::TokenInfo& token, const std::string& publicKey,
                                      const std::string& objectId, const std::string& initiator);
PKISTORE_API void BuildKeyPairFailed(TLogMessage& message, const TLogIdent& ident, const std::string& error,
                                     const CertRequestInfo* request, const PKCS11::TokenInfo* token,
                                     const std::string& initiator);

// The messages written.
PKISTORE_API void LogCertDeleted(const TLogIdent& ident, const X509Cert* cert, const CertInfo& info,
                                 const PKCS11::TokenInfo& token, bool keyPairDeleted, const BridgeSession* session);
PKISTORE_API void LogCertNotDeleted(const TLogIdent& ident, const X509Cert* cert, const CertInfo& info,
                                    const PKCS11::TokenInfo& token, const BridgeSession* session);
PKISTORE_API void LogKeyPairCreated(const TLogIdent& ident, const CertRequestInfo& request,
                                    const PKCS11::TokenInfo& token, const std::string& publicKey,
                                    const std::string& objectId, const BridgeSession* session);
PKISTORE_API void LogKeyPairFailed(const TLogIdent& ident, const std::string& error, const CertRequestInfo* request,
                                   const PKCS11::TokenInfo* token, const BridgeSession* session);

}  // namespace CM
