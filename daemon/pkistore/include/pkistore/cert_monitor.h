// The expiry monitor: once a day at the configured time, and for personal certificates that newly appear, reports
// local certificates whose validity or private key ends within the configured number of days.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_objects.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace CM {

// Sends one notice mail with this body; false when it could not be sent.
using ExpiryMailSender = std::function<bool(const std::string& body)>;
PKISTORE_API void SetExpiryMailSender(ExpiryMailSender sender);
// Sees every message of the monitor before it goes out.
PKISTORE_API void SetExpiryMessageHook(CertMessageHook hook);

// Seconds from `now` (local time) to the next CHECKING_TIME: 1 to 86400.
PKISTORE_API uint64_t SecondsToCheckingTime(std::time_t now);

PKISTORE_API std::string FillMailTemplate(const std::string& text, const std::string& subject,
                                          const std::string& serial, const std::string& validity, uint32_t days);

// Reports the due certificates of the list as of `now`.
PKISTORE_API void CertExpiryScan(const std::vector<X509Cert*>& certs, std::time_t now);
PKISTORE_API void CertExpiryScan(const std::vector<X509Cert*>& certs);

PKISTORE_API void CertMonitorInit();
PKISTORE_API void CertMonitorFinit();
PKISTORE_API void OnCertmonChanged(bool before);

}  // namespace CM
