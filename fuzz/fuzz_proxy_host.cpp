// The proxy's reading of a Host value: a destination, when one is read, keeps a name inside the value and a port,
// and a name is a numeric alias exactly when the resolver would take it for an IPv4 address that is not written as a
// plain dotted quad (the one spelling host rules are written in).
#include "bounds.h"

#include <proxy/request_rules.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024 || std::memchr(data, 0, size) != nullptr) return 0;  // a header value carries no NUL
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<ProxyHostPort> host = proxy_host_destination(text)) {
    FUZZ_REQUIRE(host->name.size() <= text.size());
    (void)proxy_host_is_numeric_alias(host->name);
  }
  in_addr a{}, b{};
  const bool resolver_reads_it = inet_aton(text.c_str(), &a) != 0;
  const bool dotted_quad = inet_pton(AF_INET, text.c_str(), &b) == 1;
  FUZZ_REQUIRE(proxy_host_is_numeric_alias(text) == (resolver_reads_it && !dotted_quad));
  return 0;
}
