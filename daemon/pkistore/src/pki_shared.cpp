/*
 * Small helpers for text, time, library set-up and token ownership.
 */
#include "pki_shared.h"

#include <pkistore/cert_describe.h>

#include <tokenhub/manager.h>

#include <curl/curl.h>

#include <mutex>

namespace CM {

void CurlGlobalInit() {
  static std::once_flag once;
  // A thread that arrives during the first call waits until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrimBlanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  // The end index is inclusive, hence the + 1: for " ab " b is 1 and e is 2, so two characters are
  // kept.
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

void CertTexts(TLogMessage& m, const X509Cert& cert) {
  m.text(cert.info.subject).text(cert.info.serial).text(AlgNameOrUnknown(cert.info.keyAlg));
}

std::string LocalTimeText(PackedTime t) {
  std::string out;
  packed_time_append_local(t, out);
  return out;
}

TokenHolder HolderOf(const PKCS11::TokenInfo& token) {
  TokenHolder holder;
  holder.id = token.id;
  // A record that says it is a user's is never believed for the system, whatever it reaches.
  holder.userSession = (token.flags & PKCS11::TOKEN_USER_MODULE) != 0;
  PKCS11::TokenInfo reached;
  std::string user;
  // The resolved token can only raise userSession, never clear it; user is filled only when that
  // token is itself a user module.
  if (PKCS11::Manager::Instance().ResolveToken(token, reached, user)) {
    holder.id = reached.id;
    if ((reached.flags & PKCS11::TOKEN_USER_MODULE) != 0) {
      holder.userSession = true;
      holder.user = user;
    }
  }
  return holder;
}

}  // namespace CM
