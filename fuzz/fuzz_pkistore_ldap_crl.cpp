// The reader of LDAP answers and the completion of distribution points: any text, never a fault, and a value found
// is never longer than the answer.
#include "bounds.h"

#include <pkistore/crl_download.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (CM::ExtractLdapCrl(text, out)) {
    FUZZ_REQUIRE(!out.empty() && out.size() <= text.size());
  }
  const size_t half = size / 2;
  bool completed = false;
  const std::string url = CM::CompleteCdpUrl(text.substr(0, half), text.substr(half), &completed);
  FUZZ_REQUIRE(completed || url == text.substr(0, half));
  return 0;
}
