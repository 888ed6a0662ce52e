// Helpers the certificate manager's sources share; not part of the library's interface.
#pragma once

#include <pkistore/cert_objects.h>

#include <logsink/message.h>
#include <textutil/textutil.h>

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

}  // namespace CM
