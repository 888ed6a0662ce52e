// Helpers the certificate manager's sources share; not part of the library's interface.
#pragma once

#include <pkistore/cert_objects.h>

#include <logsink/message.h>
#include <textutil/textutil.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <string>

namespace CM {

// libcurl's process-wide set-up, done once whichever transfer (CRL download, expiry mail) comes first.
void CurlGlobalInit();

// s without leading and trailing blanks and tabs.
std::string TrimBlanks(const std::string& s);

// The subject, serial and key algorithm of a certificate, as three text arguments of a log message.
void CertTexts(TLogMessage& m, const X509Cert& cert);

// A packed UTC time in local time, "%d.%m.%Y %H:%M:%S".
std::string LocalTimeText(PackedTime t);

// Whose a token is, judged by the token a session on the record would open as the token manager describes it: the
// system's, or the session module of one user (whose front end answers every call as it likes).
struct TokenHolder {
  uint64_t id = 0;  // of the token reached; the record's own when the manager knows none
  bool userSession = false;
  std::string user;  // the session module's user; empty for a system token or when not known
};
TokenHolder HolderOf(const PKCS11::TokenInfo& token);

}  // namespace CM
