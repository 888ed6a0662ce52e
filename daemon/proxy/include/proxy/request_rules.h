#pragma once
// What the proxy decides for a request at the end of its header section and for each final response: the rule
// that applies, where the request goes, the event it writes and the proxy's own answers.
#include <proxy/http_parser.h>
#include <proxy/proxy_log.h>
#include <proxy/rules.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kAnswerNotAllowed = "403 Not Allowed";
inline constexpr std::string_view kAnswerUnknownHost = "504 Unknown Host";
inline constexpr std::string_view kAnswerConnectError = "504 Connect error";
inline constexpr std::string_view kAnswerTunnelError = "504 Connect Error";
inline constexpr std::string_view kAnswerTunnelOpen = "200 Ok";

// "HTTP/1.1 <status>\r\nContent-Length: <n>\r\n\r\n" and, without the no-body flag, the status text as the body.
std::string proxy_answer_bytes(std::string_view status, bool noBody);
// The answer to a message the parser refused, by the parser's errorStatus: "400 Bad Request" and so on.
std::string_view proxy_refusal_status_text(uint32_t status);

// A direct client's (requestedAddress 0) absolute "http://host[:port]/path" target becomes "/path", in the bytes
// to forward and in the parsed target. False (nothing changed) for a redirected connection or without a '/' after
// the authority.
bool proxy_cut_absolute_uri(std::string& requestBytes, HttpRequestParser& request, uint32_t requestedAddress);

// The text the path conditions judge: the URI; of a target written scheme "://" authority [path] (any scheme, any
// case), its path from the first '/' after the authority, "/" without one.
std::string_view proxy_rule_path(std::string_view uri);
// A rule path (of proxy_rule_path) as a server reads it: in the path before a '?' or '#', escapes of unreserved
// characters (ALPHA DIGIT - . _ ~), of '/' and of bytes 0x80 to 0xFF decoded, the hex digits of the other escapes in
// upper case, runs of '/' merged into one and the dot segments removed; the query is kept as received. A text not
// beginning with '/' is no path and stays as it is.
// Nullopt when the path holds an escape no server reads as the rules would: '%' without two hex digits, or %00.
std::optional<std::string> proxy_normal_rule_path(std::string_view path);
// Whether the request target has a form whose path the rules read: a path beginning with '/', scheme "://"
// authority [path], "*" of OPTIONS, or a CONNECT's host and port (any text without '/', '?' or '#').
bool proxy_target_form_is_known(std::string_view method, std::string_view uri);
// False when the URI is written scheme "://" authority [path] and its authority, without userinfo, does not name the
// Host value's host (names compared without regard to ASCII case, a port left out taken as the scheme's own), or
// holds characters other than those of a name, an address and a port. True for any other form of the URI.
bool proxy_target_agrees_with_host(std::string_view uri, std::string_view host);
// Whether a CONNECT's target names the Host value's host and port (names compared without regard to ASCII case, a
// port left out taken as 80) and names it with only the characters of a name or an address.
bool proxy_connect_target_agrees_with_host(std::string_view uri, std::string_view host);

// Methods, host, path (the given reading of the target's path) and header conditions of one rule, in that order;
// nullopt when a condition that could not be evaluated decides it.
std::optional<bool> proxy_rule_admits(const ProxyRule& rule, const HttpRequestParser& request, std::string_view path);
// The rule that decides the request; null when none does. The rules are read twice, with the path as received and
// in its normal form (proxy_normal_rule_path): a refusal of either reading (a DROP rule or none) decides, so what
// was refused as received stays refused and what a server would read as a refused path is refused too; when both
// readings are admitted, the earlier of their two rules decides. `undecided` is set (and null returned) when a rule
// before the first admitting one of either reading could not be decided: the request is then refused.
const ProxyRule* proxy_find_rule(const ProxyRuleSet& rules, const HttpRequestParser& request,
                                 bool* undecided = nullptr);

// The name and port a Host value names (port 80 without one); nullopt for an empty, zero, negative or too large
// port.
struct ProxyHostPort {
  std::string name;
  uint16_t port = 0;
  bool operator==(const ProxyHostPort&) const = default;
};
std::optional<ProxyHostPort> proxy_host_destination(std::string_view host);
// Whether the text after a Host value's last ':' (if it has one) is the one spelling of its port that host rules are
// written in: 1 to 5 decimal digits without a leading zero, 1 to 65535. proxy_host_destination also reads "081",
// "+81", " 81" and "81x" as 81; the decision treats such a host as unknown.
bool proxy_host_port_is_plain(std::string_view host);
// A name the resolver takes for an IPv4 address although it is not a plain dotted quad (decimal, octal or hex
// parts, fewer than four parts, leading zeros): the proxy treats it as an unknown host.
bool proxy_host_is_numeric_alias(const std::string& name);

enum class ProxyRequestVerdict : uint8_t {
  Refuse,       // answer "403 Not Allowed" (no rule, or the rule drops it)
  Forward,      // to address:port, through ipsecRuleId when not 0
  Resolve,      // the destination is the Host header's name: resolve `host`, then forward (or open a tunnel)
  UnknownHost,  // the Host header names no usable destination: answer "504 Unknown Host"
  BadRequest,   // the request target has no form proxy_target_form_is_known knows, names another host than the
                // Host header (a CONNECT's target too), or its path holds an escape that proxy_normal_rule_path
                // refuses: answer "400 Bad Request"
};

struct ProxyRequestDecision {
  ProxyRequestVerdict verdict = ProxyRequestVerdict::Refuse;
  const ProxyRule* rule = nullptr;
  ProxyEvent event = ProxyEvent::ClientRequestDrop;
  std::string detail;
  uint32_t address = 0;
  uint16_t port = 0;
  uint32_t ipsecRuleId = 0;
  ProxyHostPort host;   // Resolve
  bool tunnel = false;  // Resolve of a CONNECT request: a tunnel instead of a forwarded request
};

// The decision for a request whose header section is complete; requestedAddress and requestedPort are the
// destination the client addressed (0 for a client that addresses the proxy itself), size the request's bytes.
ProxyRequestDecision proxy_decide_request(const ProxyRuleSet& rules, const HttpRequestParser& request,
                                          uint32_t requestedAddress, uint16_t requestedPort, uint64_t size);

enum class ProxyResponseVerdict : uint8_t { MissingRule, Drop, Pass };

// The verdict of the rule that passed the request on a final response; null rule: MissingRule.
ProxyResponseVerdict proxy_response_verdict(const ProxyRule* rule, const HttpResponseParser& response);
// The event and detail of a response verdict.
ProxyEvent proxy_response_event(ProxyResponseVerdict verdict);
std::string proxy_response_detail(ProxyResponseVerdict verdict, uint64_t size, const HttpResponseParser& response);
