#include "pki_shared.h"

#include <pkistore/cert_describe.h>

#include <curl/curl.h>

#include <mutex>

namespace CM {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrimBlanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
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

}  // namespace CM
