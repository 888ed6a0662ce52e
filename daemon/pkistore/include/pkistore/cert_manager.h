// Start and stop of the certificate manager's database side: token event handlers, the IKE settings hook of the
// CRL download cache, the downloads of the revocation checks and the expiry monitor.
#pragma once

#include <pkistore/export.h>

namespace CM {

// Registers the token handlers, hooks the IKE settings, points the revocation checks at the download cache and
// starts the expiry monitor. The bridge listener is registered by its own module.
PKISTORE_API void DatabaseInit();
// A full synchronous reload.
PKISTORE_API void Reload();
// Stops the monitor, removes the handlers and the settings hook, stops the database, empties the download cache.
PKISTORE_API void DatabaseFinit();

}  // namespace CM
