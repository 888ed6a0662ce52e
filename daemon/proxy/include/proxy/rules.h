#pragma once
// The compiled HTTP rules of one http_filter section: what a listener carries for the connections it accepts.
// Nothing of the policy model is referenced after the conversion: texts are copied, value specs compiled.
#include <proxy/value_matcher.h>

#include <ike/neighbour_types.h>
#include <lp_cfg/model.h>

#include <cstdint>
#include <string>
#include <vector>

enum class HttpActionKind : uint32_t { Pass = 0, Drop = 1, Redirect = 2, Ipsec = 3 };

struct HttpAction {
  HttpActionKind kind = HttpActionKind::Pass;
  uint32_t redirectAddress = 0;  // host order
  uint16_t redirectPort = 0;     // 0 keeps the request's destination port
  uint32_t ipsecRuleId = 0;
};

struct ResponseRule {
  std::vector<HeaderRule> headers;
  bool pass = true;
};

struct ProxyRule {
  std::vector<std::string> methods;  // compared byte for byte; empty admits every method
  std::vector<ValueMatcher> host;
  std::vector<ValueMatcher> path;
  std::vector<HeaderRule> headers;
  std::vector<ResponseRule> responses;
  HttpAction action;
};

struct ProxyRuleSet {
  std::string name;
  lpsadb_filter_ref owner;  // the filter's id, second part 0
  std::vector<ProxyRule> rules;
  uint32_t logLevel = 0;  // 0 DISABLED, 1 EVENTS, 2 DETAILS, 3 VERBOSE
};

HeaderRule proxy_compile_header_rule(const LPCFG::http_header_t& header);
ProxyRule proxy_compile_rule(const LPCFG::http_rule_t& rule);
ProxyRuleSet proxy_compile_rules(const LPCFG::http_filter_t& filter);
