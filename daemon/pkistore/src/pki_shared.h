// Helpers the certificate manager's sources share; not part of the library's interface.
#pragma once

namespace CM {

// libcurl's process-wide set-up, done once whichever transfer (CRL download, expiry mail) comes first.
void CurlGlobalInit();

}  // namespace CM
