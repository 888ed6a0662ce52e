// Conversion of the policy's http_filter sections into the proxy's rule sets.
#include <proxy/rules.h>

namespace {

// A spec that does not parse is not an error: ValueMatcher::compile then takes its whole text as
// the operand. An empty list stays empty, which proxy_any_matches reads as no condition.
std::vector<ValueMatcher> compile_all(const std::vector<std::string>& specs) {
  std::vector<ValueMatcher> out;
  out.reserve(specs.size());
  for (const std::string& spec : specs) out.push_back(ValueMatcher::compile(spec));
  return out;
}

std::vector<HeaderRule> header_rules(const std::vector<LPCFG::http_header_t>& headers) {
  std::vector<HeaderRule> out;
  out.reserve(headers.size());
  for (const LPCFG::http_header_t& header : headers) out.push_back(proxy_compile_header_rule(header));
  return out;
}

}  // namespace

HeaderRule proxy_compile_header_rule(const LPCFG::http_header_t& header) {
  HeaderRule out;
  out.name = header.name;
  // proxy_headers_check compares names with a plain ==, so "X-Token" must become "x-token" here.
  for (char& c : out.name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.values = compile_all(header.value);
  return out;
}

ProxyRule proxy_compile_rule(const LPCFG::http_rule_t& rule) {
  ProxyRule out;
  out.methods = rule.method;
  out.host = compile_all(rule.host);
  out.path = compile_all(rule.path);
  out.headers = header_rules(rule.header);
  // Order matters, as the first response rule met decides; an action other than 1 drops.
  for (const LPCFG::http_response_t& response : rule.response)
    out.responses.push_back({header_rules(response.header), response.action == 1});
  // The cast checks nothing; a number outside the known kinds ends in the default branches, which
  // refuse.
  out.action.kind = static_cast<HttpActionKind>(rule.action.kind);
  out.action.redirectAddress = rule.action.ip;
  out.action.redirectPort = rule.action.port;
  out.action.ipsecRuleId = rule.action.rule;
  return out;
}

ProxyRuleSet proxy_compile_rules(const LPCFG::http_filter_t& filter) {
  ProxyRuleSet out;
  out.name = filter.name;
  out.owner.filter_id = filter.id;
  out.logLevel = filter.log_level;
  // Policy order must survive: the first admitting rule wins, and proxy_find_rule picks the
  // earlier of two by address.
  for (const LPCFG::http_rule_t& rule : filter.http_rules) out.rules.push_back(proxy_compile_rule(rule));
  return out;
}
