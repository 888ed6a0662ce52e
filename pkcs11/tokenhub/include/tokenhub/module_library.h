// Opening a PKCS#11 module's library, for the daemon's provider list and a user session's own modules alike.
#pragma once

#include <tokenhub/export.h>

namespace PKCS11 {

// dlopen with RTLD_NOW | RTLD_LOCAL; null for a path of 4096 bytes or more, and at once for a path that names
// anything but a regular file (a FIFO, a directory, a device). A bare name is the loader's own search.
TOKENHUB_API void* LoadModuleLibrary(const char* path);

}  // namespace PKCS11
