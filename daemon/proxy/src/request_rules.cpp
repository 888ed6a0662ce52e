// Request and response rules: rule choice, destinations, own answers.
#include <proxy/request_rules.h>

#include <wire/hex.h>

#include <arpa/inet.h>

#include <algorithm>

namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kSchemeEnd = "://";
constexpr uint16_t kDefaultPort = 80;
constexpr std::string_view kTargetNamesAnotherHost = "Request target and Host name different hosts";
constexpr std::string_view kTargetPathAmbiguous = "Request target path with a bad or NUL escape";
constexpr std::string_view kTargetFormUnknown = "Request target neither a path nor an absolute URI";

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool unreserved(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool host_char(char c) { return unreserved(c) || c == ':' || c == '[' || c == ']'; }
bool userinfo_char(char c) {
  return unreserved(c) || c == ':' || c == '%' || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Kleene "and": a false part decides; otherwise an undecided part leaves the whole undecided.
std::optional<bool> both(std::optional<bool> a, std::optional<bool> b) {
  if (a == false || b == false) return false;
  if (!a || !b) return std::nullopt;
  return true;
}

std::string size_and_summary(uint64_t size, const std::string& summary) {
  return proxy_size_detail(size) + ", " + summary;
}

// Four decimal parts of 0 to 255 without leading zeros, and nothing else: the one spelling of an address that the
// host rules are written in.
bool plain_dotted_quad(std::string_view name) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= name.size() || name[at] != '.') return false;
      ++at;
    }
    const size_t first = at;
    uint32_t value = 0;
    while (at < name.size() && at - first < 3 && name[at] >= '0' && name[at] <= '9')
      value = value * 10 + static_cast<uint32_t>(name[at++] - '0');
    if (at == first || value > 255 || (at - first > 1 && name[first] == '0')) return false;
  }
  return at == name.size();
}

// A target written scheme "://" authority [path]: a server takes the request's host from its authority and its path
// from the rest, whatever the Host header says.
struct AbsoluteTarget {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
};

std::optional<AbsoluteTarget> absolute_target(std::string_view uri) {
  if (uri.empty() || !ascii_alpha(uri.front())) return std::nullopt;
  size_t at = 1;
  while (at < uri.size() &&
         (ascii_alpha(uri[at]) || ascii_digit(uri[at]) || uri[at] == '+' || uri[at] == '-' || uri[at] == '.'))
    ++at;
  if (uri.substr(at, kSchemeEnd.size()) != kSchemeEnd) return std::nullopt;
  const size_t start = at + kSchemeEnd.size();
  const size_t slash = uri.find('/', start);
  AbsoluteTarget target;
  target.scheme = uri.substr(0, at);
  if (slash == std::string_view::npos) {
    target.authority = uri.substr(start);
    target.path = "/";
  } else {
    target.authority = uri.substr(start, slash - start);
    target.path = uri.substr(slash);
  }
  return target;
}

struct NameAndPort {
  std::string_view name;
  std::string_view port;
};

NameAndPort split_name_and_port(std::string_view value) {
  const size_t colon = value.rfind(':');
  // The colons of an IPv6 literal lie inside its brackets.
  if (colon == std::string_view::npos || value.find(']', colon) != std::string_view::npos) return {value, {}};
  return {value.substr(0, colon), value.substr(colon + 1)};
}

// A port left out (or empty) stands for the scheme's own, so "http://h:80/" and "Host: h" agree.
std::string_view port_or_default(std::string_view port, std::string_view scheme) {
  if (!port.empty()) return port;
  if (ascii_iequal(scheme, "http")) return "80";
  if (ascii_iequal(scheme, "https")) return "443";
  return port;
}

// The destination a Host value names, only when its port is written the way host rules are.
std::optional<ProxyHostPort> rule_spelled_destination(std::string_view host) {
  if (!proxy_host_port_is_plain(host)) return std::nullopt;
  return proxy_host_destination(host);
}

// RFC 3986 5.2.4 on a path that begins with '/': what a server makes of "/./" and "/../" before it looks the path up.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      const size_t length = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, length));
      in.remove_prefix(length);
    }
  }
  return out;
}

struct RuleReading {
  const ProxyRule* rule = nullptr;
  bool undecided = false;
};

RuleReading first_admitting(const ProxyRuleSet& rules, const HttpRequestParser& request, std::string_view path) {
  for (const ProxyRule& rule : rules.rules) {
    const std::optional<bool> admits = proxy_rule_admits(rule, request, path);
    // Taking a later rule could pass what this one would refuse.
    if (!admits) return {nullptr, true};
    if (*admits) return {&rule, false};
  }
  return {};
}

bool refusal(const ProxyRule* rule) {
  if (rule == nullptr) return true;
  switch (rule->action.kind) {
    case HttpActionKind::Pass:
    case HttpActionKind::Redirect:
    case HttpActionKind::Ipsec:
      return false;
    case HttpActionKind::Drop:
    default:
      return true;
  }
}

}  // namespace

std::string_view proxy_rule_path(std::string_view uri) {
  const std::optional<AbsoluteTarget> target = absolute_target(uri);
  return target ? target->path : uri;
}

std::optional<std::string> proxy_normal_rule_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::string(target);
  const size_t pathEnd = std::min(target.find_first_of("?#"), target.size());
  const std::string_view path = target.substr(0, pathEnd);
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '%') {
      decoded += path[at];
      continue;
    }
    const int high = at + 2 < path.size() ? wire::hex_digit(path[at + 1]) : -1;
    const int low = at + 2 < path.size() ? wire::hex_digit(path[at + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    // A file system ends a name at a NUL: no reading of such a path is the one a server would use.
    if (c == '\0') return std::nullopt;
    // Servers that decode an escaped slash before they split the path into segments read it as one (the path
    // rules then see those segments, dot segments included); APIs that name things with one keep working. A byte
    // above ASCII has no meaning in the syntax: rules name such paths by their characters.
    if (unreserved(c) || c == '/' || static_cast<unsigned char>(c) >= 0x80) {
      decoded += c;
    } else {
      decoded += '%';
      wire::append_hex(decoded, std::string_view(&c, 1), wire::HexCase::Upper);
    }
    at += 2;
  }
  // Servers read an empty segment as none: "/a//../b" is "/b" to them, not "/a/b".
  decoded.erase(std::unique(decoded.begin(), decoded.end(), [](char a, char b) { return a == '/' && b == '/'; }),
                decoded.end());
  std::string normal = remove_dot_segments(decoded);
  normal.append(target.substr(pathEnd));
  return normal;
}

bool proxy_target_form_is_known(std::string_view method, std::string_view uri) {
  if (!uri.empty() && uri.front() == '/') return true;
  if (absolute_target(uri)) return true;
  if (method == "OPTIONS" && uri == "*") return true;
  // CONNECT names a host and a port; the destination's spelling is judged with the Host value, so only a path, a
  // query or a fragment is refused here.
  return method == "CONNECT" && !uri.empty() && uri.find_first_of("/?#") == std::string_view::npos;
}

bool proxy_target_agrees_with_host(std::string_view uri, std::string_view host) {
  const std::optional<AbsoluteTarget> target = absolute_target(uri);
  if (!target) return true;
  std::string_view authority = target->authority;
  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(), userinfo_char)) return false;
    authority.remove_prefix(at + 1);
  }
  // Only the characters of a name, an address and a port: a server that reads a '?', '#', a backslash, a second '@' or
  // an escape in an authority its own way could find another host in text that equals the Host value.
  if (!std::all_of(authority.begin(), authority.end(), host_char)) return false;
  const NameAndPort named = split_name_and_port(authority);
  const NameAndPort header = split_name_and_port(host);
  return ascii_iequal(named.name, header.name) &&
         port_or_default(named.port, target->scheme) == port_or_default(header.port, target->scheme);
}

bool proxy_connect_target_agrees_with_host(std::string_view uri, std::string_view host) {
  const NameAndPort named = split_name_and_port(uri);
  const NameAndPort header = split_name_and_port(host);
  // The characters of a name or an address only, as in an absolute target's authority; the port is the Host value's,
  // whose spelling the destination judges.
  if (!std::all_of(named.name.begin(), named.name.end(), host_char)) return false;
  // A port left out is read as 80, as the destination taken from a Host value is.
  return ascii_iequal(named.name, header.name) &&
         port_or_default(named.port, "http") == port_or_default(header.port, "http");
}

bool proxy_host_port_is_plain(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view text = host.substr(colon + 1);
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  uint32_t port = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port <= 65535;
}

bool proxy_host_is_numeric_alias(const std::string& name) {
  in_addr unused{};
  return inet_aton(name.c_str(), &unused) != 0 && !plain_dotted_quad(name);
}

std::string proxy_answer_bytes(std::string_view status, bool noBody) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Length: ";
  out += std::to_string(noBody ? 0 : status.size());
  out += "\r\n\r\n";
  if (!noBody) out += status;
  return out;
}

std::string_view proxy_refusal_status_text(uint32_t status) {
  switch (status) {
    case 414:
      return "414 URI Too Long";
    case 431:
      return "431 Request Header Fields Too Large";
    case 502:
      return "502 Bad Gateway";
    default:
      return "400 Bad Request";
  }
}

bool proxy_cut_absolute_uri(std::string& requestBytes, HttpRequestParser& request, uint32_t requestedAddress) {
  if (requestedAddress != 0) return false;
  const std::string& uri = request.uri();
  if (uri.size() <= kHttpScheme.size() ||
      !ascii_iequal(std::string_view(uri).substr(0, kHttpScheme.size()), kHttpScheme))
    return false;
  const size_t p = uri.find('/', kHttpScheme.size());
  if (p == std::string::npos) return false;
  const size_t at = request.method().size() + 1;
  // The bytes hold the request line as received; anything else is left alone.
  if (requestBytes.size() < at + p || requestBytes.compare(at, p, uri, 0, p) != 0) return false;
  requestBytes.erase(at, p);
  request.eraseUriPrefix(p);
  return true;
}

std::optional<bool> proxy_rule_admits(const ProxyRule& rule, const HttpRequestParser& request, std::string_view path) {
  if (!rule.methods.empty() &&
      std::find(rule.methods.begin(), rule.methods.end(), request.method()) == rule.methods.end())
    return false;
  std::optional<bool> admits = proxy_any_matches(rule.host, request.host());
  if (admits == false) return false;
  admits = both(admits, proxy_any_matches(rule.path, path));
  if (admits == false) return false;
  return both(admits, proxy_headers_check(request.headers(), rule.headers));
}

const ProxyRule* proxy_find_rule(const ProxyRuleSet& rules, const HttpRequestParser& request, bool* undecided) {
  if (undecided) *undecided = false;
  const std::string_view received = proxy_rule_path(request.uri());
  const RuleReading asReceived = first_admitting(rules, request, received);
  if (asReceived.undecided) {
    if (undecided) *undecided = true;
    return nullptr;
  }
  const std::optional<std::string> normal = proxy_normal_rule_path(received);
  // The normal form can only refuse the request or move it to an earlier admitting rule: what the rules refused as
  // received stays refused, so a PASS met only by the decoded path never overrides the DROP that refused it before.
  if (refusal(asReceived.rule) || !normal || *normal == received) return asReceived.rule;
  const RuleReading asServed = first_admitting(rules, request, *normal);
  if (asServed.undecided) {
    if (undecided) *undecided = true;
    return nullptr;
  }
  if (refusal(asServed.rule)) return asServed.rule;
  // Both readings are admitted: the first rule met by either, so a rule that routes the path a server reads (a
  // redirect, an IPsec rule) is not passed over for a later one met only by its spelling.
  return std::min(asReceived.rule, asServed.rule);
}

std::optional<ProxyHostPort> proxy_host_destination(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return ProxyHostPort{std::string(host), kDefaultPort};
  std::string_view text = host.substr(colon + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (negative || port == 0) return std::nullopt;
  return ProxyHostPort{std::string(host.substr(0, colon)), static_cast<uint16_t>(port)};
}

ProxyRequestDecision proxy_decide_request(const ProxyRuleSet& rules, const HttpRequestParser& request,
                                          uint32_t requestedAddress, uint16_t requestedPort, uint64_t size) {
  ProxyRequestDecision d;
  // A server reads some path into any other target ("secret.txt" as "/secret.txt"), which the path rules never saw.
  if (!proxy_target_form_is_known(request.method(), request.uri())) {
    d.verdict = ProxyRequestVerdict::BadRequest;
    d.event = ProxyEvent::ClientRequestError;
    d.detail = std::string(kTargetFormUnknown) + ", " + size_and_summary(size, proxy_describe_request(request));
    return d;
  }
  // The host rules judge the Host value; a server would go by the target's authority instead.
  if (!proxy_target_agrees_with_host(request.uri(), request.host())) {
    d.verdict = ProxyRequestVerdict::BadRequest;
    d.event = ProxyEvent::ClientRequestError;
    d.detail = std::string(kTargetNamesAnotherHost) + ", " + size_and_summary(size, proxy_describe_request(request));
    return d;
  }
  // A server that takes a CONNECT on (a redirected connection, a redirect) tunnels to the host and port of its target.
  if (request.method() == "CONNECT" && !proxy_connect_target_agrees_with_host(request.uri(), request.host())) {
    d.verdict = ProxyRequestVerdict::BadRequest;
    d.event = ProxyEvent::ClientRequestError;
    d.detail = std::string(kTargetNamesAnotherHost) + ", " + size_and_summary(size, proxy_describe_request(request));
    return d;
  }
  // The forwarded bytes keep the target as received; a path that a server could read in another structure than the
  // rules do is not forwarded at all.
  if (!proxy_normal_rule_path(proxy_rule_path(request.uri()))) {
    d.verdict = ProxyRequestVerdict::BadRequest;
    d.event = ProxyEvent::ClientRequestError;
    d.detail = std::string(kTargetPathAmbiguous) + ", " + size_and_summary(size, proxy_describe_request(request));
    return d;
  }
  bool undecided = false;
  d.rule = proxy_find_rule(rules, request, &undecided);
  if (d.rule == nullptr) {
    d.verdict = ProxyRequestVerdict::Refuse;
    d.event = ProxyEvent::ClientRequestDrop;
    d.detail = undecided ? "Not Allowed: value too long for a rule expression, " : "Not Allowed: default rule action, ";
    d.detail += size_and_summary(size, proxy_describe_request(request));
    return d;
  }
  d.address = requestedAddress;
  d.port = requestedPort;
  const HttpAction& action = d.rule->action;
  switch (action.kind) {
    case HttpActionKind::Pass:
      d.event = ProxyEvent::ClientRequestPass;
      d.detail = size_and_summary(size, proxy_describe_request(request));
      break;
    case HttpActionKind::Redirect:
      d.address = action.redirectAddress;
      d.port = action.redirectPort != 0 ? action.redirectPort : requestedPort;
      if (d.port == 0) {
        // A client that addresses the proxy itself requested no port: the Host header names it.
        const std::optional<ProxyHostPort> host = rule_spelled_destination(request.host());
        if (!host) {
          d.verdict = ProxyRequestVerdict::UnknownHost;
          d.event = ProxyEvent::ClientRequestRedirect;
          d.detail = proxy_describe_redirect(d.address, d.port, size, request);
          return d;
        }
        d.port = host->port;
      }
      d.event = ProxyEvent::ClientRequestRedirect;
      d.detail = proxy_describe_redirect(d.address, d.port, size, request);
      break;
    case HttpActionKind::Ipsec:
      d.ipsecRuleId = action.ipsecRuleId;
      d.event = ProxyEvent::ClientRequestIpsec;
      d.detail = proxy_describe_ipsec(action.ipsecRuleId, size, request);
      break;
    case HttpActionKind::Drop:
    default:
      d.verdict = ProxyRequestVerdict::Refuse;
      d.event = ProxyEvent::ClientRequestDrop;
      d.detail = "Not Allowed, " + size_and_summary(size, proxy_describe_request(request));
      return d;
  }
  if (d.address != 0) {
    d.verdict = ProxyRequestVerdict::Forward;
    return d;
  }
  std::optional<ProxyHostPort> host = rule_spelled_destination(request.host());
  // The resolver reads 2130706433, 0177.0.0.1, 127.1 and 0x7f000001 as 127.0.0.1 too: such a name would reach an
  // address that a host rule written as a dotted quad was meant to stop; a port spelled "08080", "+8080" or "8080x"
  // (no destination from rule_spelled_destination) would reach the port a rule written for "8080" was meant to stop;
  // and "example.com." is the name "example.com" to the resolver, but not to a rule written for that name.
  if (!host || proxy_host_is_numeric_alias(host->name) || host->name.ends_with('.')) {
    d.verdict = ProxyRequestVerdict::UnknownHost;
    return d;
  }
  d.verdict = ProxyRequestVerdict::Resolve;
  d.host = std::move(*host);
  d.port = d.host.port;
  d.tunnel = request.method() == "CONNECT";
  return d;
}

ProxyResponseVerdict proxy_response_verdict(const ProxyRule* rule, const HttpResponseParser& response) {
  if (rule == nullptr) return ProxyResponseVerdict::MissingRule;
  if (rule->responses.empty()) return ProxyResponseVerdict::Pass;
  for (const ResponseRule& r : rule->responses) {
    const std::optional<bool> met = proxy_headers_check(response.headers(), r.headers);
    // An undecided condition refuses the response rather than guess.
    if (!met) return ProxyResponseVerdict::Drop;
    if (*met) return r.pass ? ProxyResponseVerdict::Pass : ProxyResponseVerdict::Drop;
  }
  return ProxyResponseVerdict::Drop;
}

ProxyEvent proxy_response_event(ProxyResponseVerdict verdict) {
  return verdict == ProxyResponseVerdict::Pass ? ProxyEvent::ClientResponsePass : ProxyEvent::ClientResponseDrop;
}

std::string proxy_response_detail(ProxyResponseVerdict verdict, uint64_t size, const HttpResponseParser& response) {
  const std::string tail = size_and_summary(size, proxy_describe_response(response));
  switch (verdict) {
    case ProxyResponseVerdict::MissingRule:
      return "Missing Rule, " + tail;
    case ProxyResponseVerdict::Drop:
      return "Not Allowed, " + tail;
    case ProxyResponseVerdict::Pass:
      break;
  }
  return tail;
}
