// Stand-ins for the certificate manager's services until it exists: SHA-1 through libcrypto. The preshared keys'
// stand-in is an object of its own (cm_services_psk.cpp), so that a program linking the certificate manager ahead
// of this library reads the keys from the manager, not from the tests' table.
#include "ike/cm_services.h"

#include <openssl/evp.h>

namespace CM {

bool IkeCalculateSHA1(const void* data, uint32_t length, uint8_t out[20]) {
  if (out == nullptr || (data == nullptr && length != 0)) return false;
  unsigned int written = 0;
  static const uint8_t empty = 0;
  return EVP_Digest(length != 0 ? data : &empty, length, out, &written, EVP_sha1(), nullptr) == 1 && written == 20;
}

}  // namespace CM
