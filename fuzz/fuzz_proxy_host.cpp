// The proxy's reading of a Host value: a destination, when one is read, keeps a name inside the value and a port,
// and a name is a numeric alias exactly when the resolver would take it for an IPv4 address that is not written as a
// plain dotted quad (the one spelling host rules are written in); a port called plain is the one spelling of the
// port read. The same text as a request target: the path the path rules see lies in it (or is "/"), its server's
// reading is a path again and settled, with no empty segment and no escape a server would decode, and an authority
// that agrees with a Host value holds nothing a server could read another host from. A target of a form the proxy
// takes has a path, unless it is the "*" of OPTIONS or the authority of CONNECT.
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
  const std::optional<ProxyHostPort> host = proxy_host_destination(text);
  if (host) {
    FUZZ_REQUIRE(host->name.size() <= text.size());
    (void)proxy_host_is_numeric_alias(host->name);
  }
  if (proxy_host_port_is_plain(text)) {
    const size_t colon = text.rfind(':');
    FUZZ_REQUIRE(host.has_value());
    FUZZ_REQUIRE(colon == std::string::npos ? host->port == 80 : std::to_string(host->port) == text.substr(colon + 1));
  }
  const std::string_view path = proxy_rule_path(text);
  FUZZ_REQUIRE(path == text || path == "/" ||
               (path.front() == '/' && std::string_view(text).substr(text.size() - path.size()) == path));
  // The path as a server reads it: no longer, still a path, and read again it stays as it is.
  if (const std::optional<std::string> normal = proxy_normal_rule_path(path); normal && !path.empty()) {
    FUZZ_REQUIRE(normal->size() <= path.size());
    FUZZ_REQUIRE(path.front() != '/' || (!normal->empty() && normal->front() == '/'));
    FUZZ_REQUIRE(proxy_normal_rule_path(*normal) == normal);
    if (normal->front() == '/') {
      const std::string_view served = std::string_view(*normal).substr(0, normal->find_first_of("?#"));
      FUZZ_REQUIRE(served.find("//") == std::string_view::npos);
      // What stays escaped is ASCII that a server does not decode.
      for (size_t at = served.find('%'); at != std::string_view::npos; at = served.find('%', at + 1)) {
        FUZZ_REQUIRE(at + 2 < served.size() && served[at + 1] >= '0' && served[at + 1] <= '7');
        FUZZ_REQUIRE(served.substr(at, 3) != "%2F");
      }
    }
  }
  if (proxy_target_form_is_known("GET", text)) FUZZ_REQUIRE(path.front() == '/');
  if (proxy_target_form_is_known("CONNECT", text) && path.front() != '/')
    FUZZ_REQUIRE(text.find_first_of("/?#") == std::string::npos);
  FUZZ_REQUIRE(proxy_target_form_is_known("OPTIONS", text) == (proxy_target_form_is_known("GET", text) || text == "*"));
  if (proxy_target_agrees_with_host("http://" + text + "/x", text))
    FUZZ_REQUIRE(text.find_first_of("/?#\\%\" \t\r\n") == std::string::npos);
  in_addr a{}, b{};
  const bool resolver_reads_it = inet_aton(text.c_str(), &a) != 0;
  const bool dotted_quad = inet_pton(AF_INET, text.c_str(), &b) == 1;
  FUZZ_REQUIRE(proxy_host_is_numeric_alias(text) == (resolver_reads_it && !dotted_quad));
  return 0;
}
