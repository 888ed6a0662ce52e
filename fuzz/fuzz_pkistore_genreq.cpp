// "cert-genreq" descriptions of certificate requests, as a front end or a policy server sends them. A description
// that reads has a key code, a key size, a pure hash code and a subject; one that does not names its fault.
#include "bounds.h"

#include <pkistore/cert_request_make.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  CM::CertRequestInfo info;
  std::string error;
  if (CM::ParseCertGenReq(xml, info, error, CM::DefaultLogIdent())) {
    FUZZ_REQUIRE((info.keyAlg & 0xFF) != 0 && (info.keyAlg & 0xFF0000) == 0 && info.keyBits != 0);
    FUZZ_REQUIRE((info.hashAlg & 0xFF) == 0 && (info.hashAlg & 0xFF0000) != 0);
    FUZZ_REQUIRE(!info.subject.empty());
    FUZZ_REQUIRE(info.outFormat <= 1);
  } else {
    FUZZ_REQUIRE(!error.empty());
  }
  return 0;
}
