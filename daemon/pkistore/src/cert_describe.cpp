/*
 * Turns certificates, CRLs, tokens and key pairs into text and fills the log messages about
 * deleted certificates and about key pairs created or failed. A Log function resolves the
 * initiator from the session and hands a message to its Build counterpart, which sets the id and
 * ident through start and appends the arguments in a fixed order. Token labels and serials, UPNs
 * and requesters' subjects pass through elog::caller_text first. Some describers clear their
 * output string and others append to it, which matters when a string is reused.
 */
#include <pkistore/cert_describe.h>

#include <derkit/pki_alg.h>
#include <ipclink/bridge_session.h>
#include <logsink/message.h>
#include <logsink/session_text.h>
#include <textutil/textutil.h>

#include <cstring>

namespace CM {
namespace {

void field(std::string& out, const char* label, const std::string& value) {
  out += kFieldPrefix;
  out += label;
  out += value;
}

// A null upn means that the caller has only a CertInfo; an empty one is left out in the same way.
void certFields(const CertInfo& info, const std::string* upn, std::string& out) {
  field(out, "Subject: ", info.subject);
  if (upn != nullptr && !upn->empty()) {
    out += "    / UPN: ";
    out += elog::caller_text(*upn);  // the certificate's own bytes, before any check of who made it
  }
  field(out, "Issuer: ", info.issuer);
  field(out, "Sn: ", info.serial);
  field(out, "KeyAlg: ", AlgNameOrUnknown(info.keyAlg));
  out += ", \tValid from: ";
  packed_time_append_local(info.notBefore, out);
  out += " to: ";
  packed_time_append_local(info.notAfter, out);
}

// Kind 3 of the catalogue: a 32-bit number.
void number(TLogMessage& message, uint32_t value) {
  // Passes the four bytes of the value itself, so the parameter has to stay 32 bits wide to match
  // TYPE_INT32.
  message.append_attr(elog::message_t::attr_t::TYPE_INT32, &value, sizeof value);
}

// Replaces the id the message was made with; the Log functions below start from 0.
void start(TLogMessage& message, uint16_t id, const TLogIdent& ident) {
  message.id = id;
  ApplyLogIdent(message, ident);
}

std::string initiatorOf(const BridgeSession* session) {
  std::string out;
  InitiatorText(session, out);
  return out;
}

}  // namespace

const char* AlgNameOrUnknown(pki_alg_t alg) { return PKI_ALG_TO_STR(alg, "Unknown"); }

std::string& DescribeCertInfo(const CertInfo& info, std::string& out) {
  out.clear();
  certFields(info, nullptr, out);
  return out;
}

// Appends without clearing, unlike DescribeCertInfo, so text already in out stays in front of the
// description.
std::string& DescribeCert(const X509Cert& cert, std::string& out) {
  certFields(cert.info, &cert.extensions.upn, out);
  return out;
}

std::string& DescribeCrlInfo(const CRLInfo& info, std::string& out) {
  out.clear();
  field(out, "Issuer: ", info.issuer);
  field(out, "Number: ", info.crlNumber);
  field(out, "SignAlg: ", AlgNameOrUnknown(info.signAlg));
  out += ", \tNext Update: ";
  packed_time_append_local(info.nextUpdate, out);
  return out;
}

std::string& DescribeCrlObject(const X509Crl& crl, std::string& out) { return DescribeCrlInfo(crl.info, out); }

std::string TokenLabelText(const PKCS11::TokenInfo& token) { return elog::caller_text(token.label); }

std::string& DescribeToken(const PKCS11::TokenInfo& token, std::string& out) {
  out.clear();
  field(out, "label: ", TokenLabelText(token));
  out += ",\t serial: ";
  out += elog::caller_text(token.serial);
  return out;
}

// Appends to out. Label and serial are joined first and escaped as one text.
std::string& TokenShortText(const PKCS11::TokenInfo& token, std::string& out) {
  out += elog::caller_text(token.label + " / " + token.serial);
  return out;
}

std::string& InitiatorText(const BridgeSession* session, std::string& out) {
  // A null session is a valid input and stands for a command that came without one.
  if (session == nullptr) {
    out += "PMP command";
    return out;
  }
  out += elog::session_text(*session);
  return out;
}

// The object identifier is raw bytes, so it is written in hex and needs no escaping.
std::string& KeyPairIdText(const std::string& publicKey, const std::string& objectId, std::string& out) {
  CertEngine_Sha1Hex(publicKey, out, '\0');
  out += " (pkcs11 id: #";
  hex_append_upper(objectId.data(), objectId.size(), out, '\0');
  out += ")";
  return out;
}

// Success and failure ids lie four apart: state 2 gives 182 or 186, state 3 gives 181 or 185.
// State 5 counts as deleted only when the key pair went as well, so deleted without keyPairDeleted
// gives 187.
uint16_t CertDeletedMessageId(uint32_t state, bool deleted, bool keyPairDeleted) {
  switch (state) {
    case 2:
      return deleted ? 182 : 186;
    case 3:
      return deleted ? 181 : 185;
    case 5:
      return deleted && keyPairDeleted ? 183 : 187;
    default:
      return deleted ? 180 : 184;
  }
}

namespace {

// Serves both outcomes. The arguments are the optional key remark, the description of the object,
// the token and the initiator, in this order.
void buildDeletion(TLogMessage& message, const TLogIdent& ident, bool deleted, const X509Cert* cert,
                   const CertInfo& requested, const PKCS11::TokenInfo& token, bool keyPairDeleted,
                   const std::string& initiator) {
  // Without a certificate of the store the object is the client's description alone: its texts are escaped. A found
  // certificate has the same subject, issuer and serial as the store's own texts.
  CertInfo escaped;
  if (cert == nullptr) {
    escaped = requested;
    escaped.subject = elog::caller_text(requested.subject);
    escaped.issuer = elog::caller_text(requested.issuer);
    escaped.serial = elog::caller_text(requested.serial);
  }
  // Binds to one of the two objects without a copy, so escaped has to live as long as info is
  // used.
  const CertInfo& info = cert == nullptr ? escaped : requested;
  start(message, CertDeletedMessageId(info.state, deleted, keyPairDeleted), ident);
  // Message 181 takes this extra text first. It is appended even when empty, so that the arguments
  // after it keep their positions.
  if (info.state == 3 && deleted) {
    message.text(keyPairDeleted ? "" : " (without key)");
  }
  if (info.state == 5) {
    message.alg(info.keyAlg);
    number(message, info.keyBits);
    // The fingerprint is known only from a certificate of the store; without one the text begins
    // with the identifier part. For this state the serial field is what is printed as the PKCS#11
    // identifier.
    std::string id = cert ? cert->extensions.sha1Fingerprint : std::string();
    id += " (pkcs11 id: ";
    id += info.serial;
    id += ")";
    message.text(id);
  } else {
    std::string description;
    message.text(DescribeCertInfo(info, description));
  }
  std::string tokenText;
  message.text(TokenShortText(token, tokenText));
  message.text(initiator);
}

}  // namespace

void BuildCertDeleted(TLogMessage& message, const TLogIdent& ident, const X509Cert* cert, const CertInfo& info,
                      const PKCS11::TokenInfo& token, bool keyPairDeleted, const std::string& initiator) {
  buildDeletion(message, ident, true, cert, info, token, keyPairDeleted, initiator);
}

void BuildCertNotDeleted(TLogMessage& message, const TLogIdent& ident, const X509Cert* cert, const CertInfo& info,
                         const PKCS11::TokenInfo& token, const std::string& initiator) {
  // With keyPairDeleted false as well, state 5 gives 187 here, the same id as a deletion that left
  // the key pair.
  buildDeletion(message, ident, false, cert, info, token, false, initiator);
}

void BuildKeyPairCreated(TLogMessage& message, const TLogIdent& ident, const CertRequestInfo& request,
                         const PKCS11::TokenInfo& token, const std::string& publicKey, const std::string& objectId,
                         const std::string& initiator) {
  start(message, 188, ident);
  message.alg(request.keyAlg);
  number(message, request.keyBits);
  std::string id;
  message.text(KeyPairIdText(publicKey, objectId, id));
  message.text(elog::caller_text(request.subject));  // the requester's text as sent
  std::string tokenText;
  message.text(TokenShortText(token, tokenText));
  message.text(initiator);
}

// Both request and token may be null, for a failure that came before they were known.
void BuildKeyPairFailed(TLogMessage& message, const TLogIdent& ident, const std::string& error,
                        const CertRequestInfo* request, const PKCS11::TokenInfo* token, const std::string& initiator) {
  start(message, 189, ident);
  message.text(error);
  if (request != nullptr) {
    message.alg(request->keyAlg);
    number(message, request->keyBits);
    message.text(elog::caller_text(request->subject));
  } else {
    // Stand in for the algorithm, the key size and the subject, so the token and the initiator
    // remain the fifth and sixth arguments with or without a request.
    message.text("");
    number(message, 0);
    message.text("");
  }
  std::string tokenText;
  if (token != nullptr) {
    TokenShortText(*token, tokenText);
  }
  // Appended even when there is no token, as an empty text that holds the place.
  message.text(tokenText);
  message.text(initiator);
}

// cert may be null when the store has no such certificate; the description then comes from info
// alone, with its texts escaped.
void LogCertDeleted(const TLogIdent& ident, const X509Cert* cert, const CertInfo& info, const PKCS11::TokenInfo& token,
                    bool keyPairDeleted, const BridgeSession* session) {
  TLogMessage message(0);
  BuildCertDeleted(message, ident, cert, info, token, keyPairDeleted, initiatorOf(session));
}

void LogCertNotDeleted(const TLogIdent& ident, const X509Cert* cert, const CertInfo& info,
                       const PKCS11::TokenInfo& token, const BridgeSession* session) {
  TLogMessage message(0);
  BuildCertNotDeleted(message, ident, cert, info, token, initiatorOf(session));
}

void LogKeyPairCreated(const TLogIdent& ident, const CertRequestInfo& request, const PKCS11::TokenInfo& token,
                       const std::string& publicKey, const std::string& objectId, const BridgeSession* session) {
  TLogMessage message(0);
  BuildKeyPairCreated(message, ident, request, token, publicKey, objectId, initiatorOf(session));
}

void LogKeyPairFailed(const TLogIdent& ident, const std::string& error, const CertRequestInfo* request,
                      const PKCS11::TokenInfo* token, const BridgeSession* session) {
  TLogMessage message(0);
  BuildKeyPairFailed(message, ident, error, request, token, initiatorOf(session));
}

}  // namespace CM
