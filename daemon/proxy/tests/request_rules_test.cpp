// Rule sets from the policy model, rule choice, destinations and own answers, and response verdicts.
#include "parser_test_util.h"

#include <proxy/request_rules.h>

#include <lp_cfg/http_filter.h>
#include <lp_cfg/lp_cfg.h>

#include <gtest/gtest.h>

using namespace proxy_test;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Feeds the whole text and hands the finished parser back by value. The check is an EXPECT because
// gtest's ASSERT macros only work in functions returning void, so a text that stays incomplete
// marks the test failed and the caller still goes on with that parser.
HttpRequestParser request(const std::string& text) {
  HttpRequestParser parser;
  feed(parser, text);
  EXPECT_TRUE(parser.isComplete()) << text;
  return parser;
}

// The response counterpart of request(). The text must bring the message to its end by itself,
// through a Content-Length with its body or a status such as 204 that has none.
HttpResponseParser response(const std::string& text) {
  HttpResponseParser parser;
  feed(parser, text);
  EXPECT_TRUE(parser.isComplete()) << text;
  return parser;
}

// Builds one rule in the form of the policy model. In these tests kind 0 passes, 1 drops, 2
// redirects and 3 selects an IPsec rule. A list left empty sets no condition, so policy_rule(0)
// admits whatever reaches it.
LPCFG::http_rule_t policy_rule(uint32_t kind, std::vector<std::string> methods = {}, std::vector<std::string> host = {},
                               std::vector<std::string> path = {}) {
  LPCFG::http_rule_t rule;
  rule.method = std::move(methods);
  rule.host = std::move(host);
  rule.path = std::move(path);
  rule.action.kind = kind;
  return rule;
}

// Compiles the rules under a fixed name, id and log level, which FromPolicy checks. The filter is
// local and gone on return, so the compiled set must hold its own copies of names and operands.
ProxyRuleSet rule_set(std::list<LPCFG::http_rule_t> rules) {
  LPCFG::http_filter_t filter("web");
  filter.id = 0x42;
  filter.log_level = 2;
  filter.http_rules = std::move(rules);
  return proxy_compile_rules(filter);
}

TEST(ProxyRuleModel, FromPolicy) {
  // Values carry their operator as a prefix: "contain:example" must compile to the operand
  // "example", and the "not_" in front of "regexp:" must come out as negate().
  LPCFG::http_rule_t rule = policy_rule(2, {"GET"}, {"contain:example"}, {"not_regexp:^/admin.*"});
  rule.action.ip = ip(10, 0, 0, 9);
  rule.action.port = 8080;
  // One header condition with two values, the second without an operator prefix. Both must
  // survive, and the name must be lowered to "content-length".
  rule.header.push_back({"Content-Length", {"equal:0", "www"}});
  LPCFG::http_response_t drop;
  drop.header.push_back({"X-Block", {}});
  // Response actions count the other way round from rule kinds: here 0 is drop and 1 is pass,
  // while a rule of kind 0 passes.
  drop.action = 0;
  rule.response.push_back(drop);
  const ProxyRuleSet set = rule_set({rule});
  EXPECT_EQ(set.name, "web");
  EXPECT_EQ(set.owner.filter_id, 0x42u);
  EXPECT_EQ(set.owner.second, 0u);
  EXPECT_EQ(set.logLevel, 2u);
  // The size checks are ASSERTs because the lines after them index into the vectors, and a wrong
  // size would read past the end.
  ASSERT_EQ(set.rules.size(), 1u);
  const ProxyRule& r = set.rules[0];
  EXPECT_EQ(r.methods, std::vector<std::string>{"GET"});
  ASSERT_EQ(r.host.size(), 1u);
  EXPECT_EQ(r.host[0].operand(), "example");
  ASSERT_EQ(r.path.size(), 1u);
  EXPECT_TRUE(r.path[0].negate());
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "content-length");
  ASSERT_EQ(r.headers[0].values.size(), 2u);
  EXPECT_EQ(r.headers[0].values[1].operand(), "www");
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_FALSE(r.responses[0].pass);
  EXPECT_EQ(r.responses[0].headers[0].name, "x-block");
  EXPECT_EQ(r.action.kind, HttpActionKind::Redirect);
  EXPECT_EQ(r.action.redirectAddress, ip(10, 0, 0, 9));
  EXPECT_EQ(r.action.redirectPort, 8080);
}

TEST(ProxyRules, FirstRuleWhoseConditionsAllHold) {
  // No method, host or path, so this rule hangs on its Accept header alone and can be met by
  // requests of different methods.
  LPCFG::http_rule_t withHeader = policy_rule(0, {}, {}, {});
  withHeader.header.push_back({"Accept", {"contain:json"}});
  // The cases name rules by their position in this list, so inserting or moving a rule changes the
  // expected numbers.
  const ProxyRuleSet set = rule_set({
      policy_rule(1, {"GET"}, {"equal_cs:blocked.example"}),
      withHeader,
      policy_rule(3, {"POST", "PUT"}, {}, {"regexp:/api/.*"}),
      policy_rule(0, {"GET"}, {"contain:example"}),
  });
  struct Case {
    const char* name;
    std::string text;
    int rule;  // index, -1 none
  };
  // Host, path and header rules each get a request that meets them. "/API/v1" meets
  // "regexp:/api/.*", so that match ignores case, while "get" does not meet "GET", so methods are
  // compared exactly. A request without a Host value meets neither host rule and ends at -1. The
  // text/html cases keep the json rule from deciding first.
  const Case cases[] = {
      {"blocked host", "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n", 0},
      {"header rule", "DELETE / HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n\r\n", 1},
      {"path rule", "POST /API/v1 HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n", 2},
      {"path of an absolute target", "POST Https://x/API/v1 HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n", 2},
      {"method case", "get / HTTP/1.1\r\nHost: www.example\r\n\r\n", -1},
      {"host rule", "GET / HTTP/1.1\r\nHost: www.example\r\n\r\n", 3},
      {"no host", "GET / HTTP/1.1\r\n\r\n", -1},
      {"no fields", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", -1},
  };
  for (const Case& c : cases) {
    const ProxyRule* rule = proxy_find_rule(set, request(c.text));
    // The returned pointer points into set.rules, so subtracting the start of the vector gives the
    // index. A null pointer has to be sorted out first, since it cannot take part in that
    // subtraction.
    EXPECT_EQ(rule == nullptr ? -1 : static_cast<int>(rule - set.rules.data()), c.rule) << c.name;
  }
}

TEST(ProxyRules, UndecidedRuleRefusesTheRequest) {
  // A drop rule whose expression cannot run on a long path must not let the pass rule after it decide.
  const ProxyRuleSet set = rule_set({policy_rule(1, {}, {}, {"regexp:.*\\.exe"}), policy_rule(0)});
  // One slash, the limit's worth of 'a' and ".exe" make the path five characters longer than an
  // expression may read. It would match the drop rule if the expression could run.
  const std::string longPath = "/" + std::string(ValueMatcher::kExpressionTextLimit, 'a') + ".exe";
  bool undecided = false;
  // Null alone also means that no rule matched. The flag tells the two apart, and a caller who
  // ignores it would take an undecided request for an unmatched one.
  EXPECT_EQ(proxy_find_rule(set, request("GET " + longPath + " HTTP/1.1\r\nHost: h\r\n\r\n"), &undecided), nullptr);
  EXPECT_TRUE(undecided);
  const ProxyRequestDecision d =
      proxy_decide_request(set, request("GET " + longPath + " HTTP/1.1\r\nHost: h\r\n\r\n"), 0, 0, 9);
  EXPECT_EQ(d.verdict, ProxyRequestVerdict::Refuse);
  // rfind with position 0 only finds the text at the very start, so this is a prefix test. The
  // rest of the detail holds the long path and is left unchecked.
  EXPECT_EQ(d.detail.rfind("Not Allowed: value too long for a rule expression, size: 9, GET /aaa", 0), 0u) << d.detail;
  // Short paths show that the same rules do decide normally: "/a.exe" stops at the drop rule, and
  // "/a.txt" falls through to the pass rule.
  EXPECT_EQ(proxy_find_rule(set, request("GET /a.exe HTTP/1.1\r\nHost: h\r\n\r\n")), &set.rules[0]);
  EXPECT_EQ(proxy_find_rule(set, request("GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")), &set.rules[1]);
}

// A server decodes escapes of unreserved characters and of bytes above ASCII, merges runs of '/' and removes dot
// segments before it looks a path up: the path rules meet that reading too, and a path with a broken or NUL escape is
// refused. A refusal of either reading
// decides, so a rule met only by the decoded path never admits what the rules refused as received.
TEST(ProxyRules, PathAsAServerReadsIt) {
  // On paths, "equal:" is met by any path that begins with the operand: "/%73ecure/x" below meets
  // "/secure", just as "/public/a" meets "/public/".
  LPCFG::http_rule_t secure = policy_rule(3, {}, {}, {"equal:/secure"});
  secure.action.rule = 5;
  const ProxyRuleSet blocklist = rule_set(
      {policy_rule(1, {}, {}, {"equal:/secret"}), secure, policy_rule(1, {}, {}, {"contain_cs:%2A"}), policy_rule(0)});
  // There is no catch-all rule here, so a path that loses its match in either reading ends at -1.
  // "/public/../secret" meets the first rule as received but reads as "/secret", and "/%70ublic/a"
  // meets it only once decoded. Both are refused.
  const ProxyRuleSet allowlist =
      rule_set({policy_rule(0, {}, {}, {"equal:/public/"}), policy_rule(0, {}, {}, {"contain:%20"})});
  // The operand is UTF-8 beyond ASCII, so it is met by raw bytes, by escaped bytes in either hex
  // case, and by a mix of both. The capital letters in one case show that case is ignored for
  // Cyrillic too.
  const ProxyRuleSet named = rule_set({policy_rule(1, {}, {}, {"contain:/секрет"}), policy_rule(0)});
  struct Case {
    const ProxyRuleSet* set;
    const char* target;
    int rule;  // index, -1 none; -2 refused as a bad request
  };
  // Decoding runs once: "/%2573ecret" keeps its %25 and passes. An escaped slash counts as a
  // separator, so "/pub%2F..%2Fsecret" becomes "/secret", but an escaped backslash does not. "%2a"
  // stays escaped and is only rewritten as "%2A", which the case-sensitive rule then meets. The
  // query is left alone, so its broken and NUL escapes refuse nothing. "/%FF%80" passes, since
  // decoded bytes need not be valid UTF-8.
  const Case cases[] = {
      {&blocklist, "/secret", 0},
      {&blocklist, "/%73ecret", 0},
      {&blocklist, "/%53ECRET", 0},
      {&blocklist, "/pub/%2e%2e/secret", 0},
      {&blocklist, "/pub/./../secret", 0},
      {&blocklist, "/pub/%2E%2e/%73ecret?q=1", 0},
      {&blocklist, "http://h/%73ecret", 0},
      {&blocklist, "/%73ecure/x", 1},
      {&blocklist, "/a%2ab", 2},
      {&blocklist, "/%2573ecret", 3},
      {&blocklist, "/open?next=/../secret&x=%zz%2F%00", 3},
      {&blocklist, "/a%zz", -2},
      {&blocklist, "/a%4", -2},
      {&blocklist, "/a%", -2},
      {&blocklist, "/%00secret", -2},
      {&blocklist, "/pub%2F..%2Fsecret", 0},
      {&blocklist, "/pub%2fsecret", 3},
      {&blocklist, "/pub%5C..%5csecret", 3},
      {&allowlist, "/public/a", 0},
      {&allowlist, "/public/../secret", -1},
      {&allowlist, "/public/%2e%2E/secret", -1},
      {&allowlist, "/%70ublic/a", -1},
      {&allowlist, "/a%20b", 1},
      {&blocklist, "//secret", 0},
      {&blocklist, "///secret?q", 0},
      {&blocklist, "/%2F%2fsecret", 0},
      {&blocklist, "/pub//..//secret", 0},
      {&blocklist, "/pub/.//./../secret", 0},
      {&blocklist, "/pub//secret", 3},
      {&allowlist, "/public//../secret", -1},
      {&allowlist, "/public/%2F../secret", -1},
      {&allowlist, "/public//a", 0},
      {&named, "/секрет.txt", 0},
      {&named, "/%D1%81%D0%B5%D0%BA%D1%80%D0%B5%D1%82.txt", 0},
      {&named, "/%d1%81%d0%b5%d0%ba%d1%80%d0%b5%d1%82", 0},
      {&named, "/a/%D0%A1%D0%95%D0%9A%D0%A0%D0%95%D0%A2", 0},
      {&named, "/x/..//%D1%81ек%D1%80ет", 0},
      {&named, "/%D1%81%D0%B5%D0%BA", 1},
      {&named, "/%FF%80", 1},
      {&named, "/%D1%8", -2},
      {&named, "/%D1%81%00", -2},
  };
  for (const Case& c : cases) {
    const HttpRequestParser parsed = request("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The nonzero address stands for a redirected connection, so the destination is already known
    // and the Host value "h" cannot influence the verdict through its lookup.
    const ProxyRequestDecision d = proxy_decide_request(*c.set, parsed, ip(192, 0, 2, 1), 80, 9);
    // BadRequest is tested first because it must be told apart from a plain refusal without a
    // rule. Only after the null test is it valid to subtract pointers.
    const int rule = d.verdict == ProxyRequestVerdict::BadRequest ? -2
                     : d.rule == nullptr                          ? -1
                                                                  : static_cast<int>(d.rule - c.set->rules.data());
    EXPECT_EQ(rule, c.rule) << c.target << ": " << d.detail;
  }
  EXPECT_EQ(proxy_decide_request(blocklist, request("GET /a%00 HTTP/1.1\r\nHost: h\r\n\r\n"), 0, 0, 9).detail,
            "Request target path with a bad or NUL escape, size: 9, GET /a%00, Host: h");
  // "." goes, "b" goes with its "..", and "x" goes with the last one, leaving the final slash. %7e
  // and %41 decode to "~" and "A", %2a keeps its escape in capitals, and %c3%A9 becomes two raw
  // bytes.
  EXPECT_EQ(proxy_normal_rule_path("/a/./b/../%7e%41%2a%c3%A9/x/.."), "/a/~A%2A\xC3\xA9/");
  // A ".." at the root has nothing to remove and stays at the root.
  EXPECT_EQ(proxy_normal_rule_path("/.."), "/");
  // Slashes are merged only up to the '?', so the "//" in the query remains. A target that does
  // not begin as a path, like the next one, comes back unchanged.
  EXPECT_EQ(proxy_normal_rule_path("//a%2F/b//?x//y"), "/a/b/?x//y");
  EXPECT_EQ(proxy_normal_rule_path("h:443"), "h:443");
}

TEST(ProxyRules, AbsoluteUriCut) {
  struct Case {
    std::string text;
    bool cut;
    std::string bytes;
    std::string uri;
  };
  // The Host value stays the same for every case, also where the target names plain "h". The cut
  // looks at the target alone and leaves comparing the hosts to the decision.
  const std::string tail = " HTTP/1.1\r\nHost: h:8080\r\n\r\n";
  const Case cases[] = {
      {"GET http://h:8080/a/b" + tail, true, "GET /a/b" + tail, "/a/b"},
      {"GET HTTP://h/" + tail, true, "GET /" + tail, "/"},
      {"OPTIONS http://h:8080" + tail, false, "OPTIONS http://h:8080" + tail, "http://h:8080"},
      {"GET http:///x" + tail, true, "GET /x" + tail, "/x"},
      {"GET https://h/a" + tail, false, "GET https://h/a" + tail, "https://h/a"},
      {"GET /a" + tail, false, "GET /a" + tail, "/a"},
  };
  for (const Case& c : cases) {
    HttpRequestParser parser = request(c.text);
    // The cut changes the byte buffer and the parser together, so both are checked. If only one
    // changed, the forwarded bytes and the target seen by later steps would differ.
    std::string bytes = c.text;
    // The last argument is the address the client originally asked for. Zero means the client
    // spoke to the proxy directly, the one situation in which the target is cut.
    EXPECT_EQ(proxy_cut_absolute_uri(bytes, parser, 0), c.cut) << c.text;
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(parser.uri(), c.uri);
  }
  // On a redirected connection the request goes on unchanged.
  const std::string text = "GET http://h:8080/a/b" + tail;
  HttpRequestParser parser = request(text);
  std::string bytes = text;
  EXPECT_FALSE(proxy_cut_absolute_uri(bytes, parser, ip(192, 0, 2, 1)));
  EXPECT_EQ(bytes, text);
  EXPECT_EQ(parser.uri(), "http://h:8080/a/b");
}

// The authority of a target written scheme "://" authority is what a server goes by: it must name the Host value's
// host, and the path rules see the path after it.
TEST(ProxyRules, AbsoluteTargetAgainstHost) {
  struct Case {
    const char* uri;
    const char* host;
    bool agrees;
    const char* path;
  };
  const Case cases[] = {
      {"/a?b", "h", true, "/a?b"},
      {"h:443", "other", true, "h:443"},
      {"*", "h", true, "*"},
      {"http://h/a?b", "H", true, "/a?b"},
      {"HTTP://BLOCKED.TEST/", "allowed.test", false, "/"},
      {"https://u:p%41@h:443/x", "h", true, "/x"},
      {"https://h", "h:443", true, "/"},
      {"http://h:", "h:80", true, "/"},
      {"http://h:8080/", "h", false, "/"},
      {"https://h/", "h:80", false, "/"},
      {"ftp://h/", "h", true, "/"},
      {"ftp://h:21/", "h", false, "/"},
      {"http://[::1]:80/x", "[::1]", true, "/x"},
      {"http:///x", "h", false, "/x"},
      {"http://h?x/admin", "h?x", false, "/admin"},
      {"http://h\\x/", "h\\x", false, "/"},
      {"http://a@b@h/", "b@h", false, "/"},
      {"http://u@h%2e/", "h%2e", false, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_target_agrees_with_host(c.uri, c.host), c.agrees) << c.uri << " " << c.host;
    EXPECT_EQ(proxy_rule_path(c.uri), c.path) << c.uri;
  }
}

TEST(ProxyRules, HostDestination) {
  struct Case {
    const char* host;
    // Empty when the Host value yields no usable port. An empty Host value is no such case: it
    // gives an empty name with port 80.
    std::optional<ProxyHostPort> expected;
    // Whether the port is absent or spelled as bare digits without sign, blank, leading zero or
    // trailing text.
    bool plainPort;
  };
  // The destination is read leniently: " +81x" and "081" both give 81, and only the second
  // function rejects their spelling. A port out of range fails instead of wrapping, since 70000
  // cut to 16 bits would turn into 4464.
  const Case cases[] = {
      {"example.com", ProxyHostPort{"example.com", 80}, true},
      {"example.com:8080", ProxyHostPort{"example.com", 8080}, true},
      {"example.com: +81x", ProxyHostPort{"example.com", 81}, false},
      {"example.com:081", ProxyHostPort{"example.com", 81}, false},
      {"example.com:65535", ProxyHostPort{"example.com", 65535}, true},
      {"", ProxyHostPort{"", 80}, true},
      {"example.com:", std::nullopt, false},
      {"example.com:0", std::nullopt, false},
      {"example.com:70000", std::nullopt, false},
      {"example.com:-80", std::nullopt, false},
      {"example.com:99999999999999999999", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_host_destination(c.host), c.expected) << c.host;
    EXPECT_EQ(proxy_host_port_is_plain(c.host), c.plainPort) << c.host;
  }
}

TEST(ProxyRules, Decisions) {
  // The port stays 0, which means the redirect changes only the address. The request keeps port 81
  // from the connection, or takes the Host value's port when the client came directly.
  LPCFG::http_rule_t redirect0 = policy_rule(2, {"PATCH"});
  redirect0.action.ip = ip(10, 0, 0, 9);
  LPCFG::http_rule_t redirect8080 = policy_rule(2, {"PUT"});
  redirect8080.action.ip = ip(10, 0, 0, 9);
  redirect8080.action.port = 8080;
  LPCFG::http_rule_t ipsec = policy_rule(3, {"POST"});
  // No rule with this id is known by name here, which is why the detail reads "rule name:
  // unknown".
  ipsec.action.rule = 5;
  // This rule has to stand before the pass rule, which also takes CONNECT, or it would never be
  // reached.
  LPCFG::http_rule_t redirectConnect = policy_rule(2, {"CONNECT"}, {"contain:redirected"});
  redirectConnect.action.ip = ip(10, 0, 0, 7);
  const ProxyRuleSet set = rule_set({policy_rule(1, {"DELETE"}), redirect0, redirect8080, ipsec, redirectConnect,
                                     policy_rule(0, {"GET", "CONNECT"})});
  const uint32_t requested = ip(192, 0, 2, 1);
  struct Case {
    const char* name;
    std::string text;
    // Zero together with port 0 stands for a client that addressed the proxy itself, so the
    // destination has to come from the Host value.
    uint32_t requestedAddress;
    uint16_t requestedPort;
    ProxyRequestVerdict verdict;
    ProxyEvent event;
    std::string detail;
    // Zero with Resolve means the name must still be looked up, while the port is already final.
    // BadRequest and the default refusal leave both address and port at 0, but a drop by a rule
    // keeps the requested ones.
    uint32_t address;
    uint16_t port;
    // Set for a direct CONNECT that a rule passes. On a redirected connection or under a redirect
    // rule, CONNECT is forwarded like other requests.
    bool tunnel;
  };
  const Case cases[] = {
      {"no rule", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::Refuse,
       ProxyEvent::ClientRequestDrop, "Not Allowed: default rule action, size: 9, HEAD /, Host: h", 0, 0, false},
      {"drop", "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::Refuse,
       ProxyEvent::ClientRequestDrop, "Not Allowed, size: 9, DELETE /x, Host: h", requested, 80, false},
      {"pass", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::Forward,
       ProxyEvent::ClientRequestPass, "size: 9, GET /, Host: h", requested, 80, false},
      {"redirect keeps the port", "PATCH / HTTP/1.1\r\nHost: h\r\n\r\n", requested, 81, ProxyRequestVerdict::Forward,
       ProxyEvent::ClientRequestRedirect, "redirect to: 10.0.0.9:81, size: 9, PATCH /, Host: h", ip(10, 0, 0, 9), 81,
       false},
      {"redirect to a port", "PUT / HTTP/1.1\r\nHost: h\r\n\r\n", requested, 81, ProxyRequestVerdict::Forward,
       ProxyEvent::ClientRequestRedirect, "redirect to: 10.0.0.9:8080, size: 9, PUT /, Host: h", ip(10, 0, 0, 9), 8080,
       false},
      {"ipsec", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::Forward,
       ProxyEvent::ClientRequestIpsec, "rule name: unknown, size: 9, POST /, Host: h", requested, 80, false},
      {"direct pass", "GET / HTTP/1.1\r\nHost: h:8080\r\n\r\n", 0, 0, ProxyRequestVerdict::Resolve,
       ProxyEvent::ClientRequestPass, "size: 9, GET /, Host: h:8080", 0, 8080, false},
      {"direct unknown host", "GET / HTTP/1.1\r\nHost: h:0\r\n\r\n", 0, 0, ProxyRequestVerdict::UnknownHost,
       ProxyEvent::ClientRequestPass, "size: 9, GET /, Host: h:0", 0, 0, false},
      {"direct numeric alias", "GET / HTTP/1.1\r\nHost: 0x7f.1:8080\r\n\r\n", 0, 0, ProxyRequestVerdict::UnknownHost,
       ProxyEvent::ClientRequestPass, "size: 9, GET /, Host: 0x7f.1:8080", 0, 0, false},
      {"direct port spelled otherwise", "GET / HTTP/1.1\r\nHost: h:08080\r\n\r\n", 0, 0,
       ProxyRequestVerdict::UnknownHost, ProxyEvent::ClientRequestPass, "size: 9, GET /, Host: h:08080", 0, 0, false},
      {"redirect to the Host's port spelled otherwise", "PATCH / HTTP/1.1\r\nHost: h:+8080\r\n\r\n", 0, 0,
       ProxyRequestVerdict::UnknownHost, ProxyEvent::ClientRequestRedirect,
       "redirect to: 10.0.0.9:0, size: 9, PATCH /, Host: h:+8080", ip(10, 0, 0, 9), 0, false},
      {"target of another host", "GET http://other/ HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80,
       ProxyRequestVerdict::BadRequest, ProxyEvent::ClientRequestError,
       "Request target and Host name different hosts, size: 9, GET http://other/, Host: h", 0, 0, false},
      {"direct dotted quad", "GET / HTTP/1.1\r\nHost: 10.0.0.255\r\n\r\n", 0, 0, ProxyRequestVerdict::Resolve,
       ProxyEvent::ClientRequestPass, "size: 9, GET /, Host: 10.0.0.255", 0, 80, false},
      {"direct CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 0, 0, ProxyRequestVerdict::Resolve,
       ProxyEvent::ClientRequestPass, "size: 9, CONNECT h:443, Host: h:443", 0, 443, true},
      {"redirected CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", requested, 443,
       ProxyRequestVerdict::Forward, ProxyEvent::ClientRequestPass, "size: 9, CONNECT h:443, Host: h:443", requested,
       443, false},
      {"CONNECT under redirect", "CONNECT redirected:443 HTTP/1.1\r\nHost: redirected:443\r\n\r\n", 0, 0,
       ProxyRequestVerdict::Forward, ProxyEvent::ClientRequestRedirect,
       "redirect to: 10.0.0.7:443, size: 9, CONNECT redirected:443, Host: redirected:443", ip(10, 0, 0, 7), 443, false},
      {"CONNECT to another host", "CONNECT r:443 HTTP/1.1\r\nHost: redirected:443\r\n\r\n", 0, 0,
       ProxyRequestVerdict::BadRequest, ProxyEvent::ClientRequestError,
       "Request target and Host name different hosts, size: 9, CONNECT r:443, Host: redirected:443", 0, 0, false},
      {"OPTIONS of the server", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::Refuse,
       ProxyEvent::ClientRequestDrop, "Not Allowed: default rule action, size: 9, OPTIONS *, Host: h", 0, 0, false},
      {"relative target", "GET secret.txt HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::BadRequest,
       ProxyEvent::ClientRequestError,
       "Request target neither a path nor an absolute URI, size: 9, GET secret.txt, Host: h", 0, 0, false},
      {"authority of a GET", "GET h:80 HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, ProxyRequestVerdict::BadRequest,
       ProxyEvent::ClientRequestError, "Request target neither a path nor an absolute URI, size: 9, GET h:80, Host: h",
       0, 0, false},
      {"asterisk of a GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80, ProxyRequestVerdict::BadRequest,
       ProxyEvent::ClientRequestError, "Request target neither a path nor an absolute URI, size: 9, GET *, Host: h", 0,
       0, false},
      {"scheme without an authority", "GET http:secret HTTP/1.1\r\nHost: h\r\n\r\n", requested, 80,
       ProxyRequestVerdict::BadRequest, ProxyEvent::ClientRequestError,
       "Request target neither a path nor an absolute URI, size: 9, GET http:secret, Host: h", 0, 0, false},
      {"CONNECT to a path", "CONNECT h:443/x HTTP/1.1\r\nHost: h:443\r\n\r\n", 0, 0, ProxyRequestVerdict::BadRequest,
       ProxyEvent::ClientRequestError,
       "Request target neither a path nor an absolute URI, size: 9, CONNECT h:443/x, Host: h:443", 0, 0, false},
  };
  for (const Case& c : cases) {
    // The 9 is the message size as the caller counts it, not the length of the text, and it is
    // only echoed in the detail.
    const ProxyRequestDecision d = proxy_decide_request(set, request(c.text), c.requestedAddress, c.requestedPort, 9);
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    EXPECT_EQ(d.event, c.event) << c.name;
    EXPECT_EQ(d.detail, c.detail) << c.name;
    EXPECT_EQ(d.address, c.address) << c.name;
    EXPECT_EQ(d.port, c.port) << c.name;
    EXPECT_EQ(d.tunnel, c.tunnel) << c.name;
  }
  // An empty rule set refuses everything instead of passing it. Without a Host field the detail
  // still ends in "Host: " with nothing after it.
  const ProxyRequestDecision d = proxy_decide_request(rule_set({}), request("GET / HTTP/1.1\r\n\r\n"), 0, 0, 18);
  EXPECT_EQ(d.verdict, ProxyRequestVerdict::Refuse);
  EXPECT_EQ(d.detail, "Not Allowed: default rule action, size: 18, GET /, Host: ");
}

TEST(ProxyRules, OwnAnswers) {
  // The body repeats the status text, so its length must follow that text: "403 Not Allowed" has
  // 15 characters. With true the body is left out and the length is 0.
  EXPECT_EQ(proxy_answer_bytes(kAnswerNotAllowed, false),
            "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed");
  EXPECT_EQ(proxy_answer_bytes(kAnswerNotAllowed, true), "HTTP/1.1 403 Not Allowed\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(proxy_answer_bytes(kAnswerUnknownHost, false),
            "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host");
  EXPECT_EQ(proxy_answer_bytes(kAnswerTunnelOpen, true), "HTTP/1.1 200 Ok\r\nContent-Length: 0\r\n\r\n");
  // These texts cover the parser's own refusals, looked up by status number.
  EXPECT_EQ(proxy_refusal_status_text(400), "400 Bad Request");
  EXPECT_EQ(proxy_refusal_status_text(414), "414 URI Too Long");
  EXPECT_EQ(proxy_refusal_status_text(431), "431 Request Header Fields Too Large");
}

TEST(ProxyRules, ResponseVerdicts) {
  LPCFG::http_rule_t requireHeader = policy_rule(0);
  LPCFG::http_response_t needsMark;
  // An empty value list asks only that the header is present, whatever its value.
  needsMark.header.push_back({"X-Mark", {}});
  needsMark.action = 1;
  requireHeader.response.push_back(needsMark);
  LPCFG::http_rule_t blockHeader = policy_rule(0);
  LPCFG::http_response_t block;
  block.header.push_back({"X-Block", {"equal:1"}});
  block.action = 0;
  // Without header conditions this entry matches any response. It has to come after the block
  // entry because the first match decides.
  LPCFG::http_response_t rest;
  rest.action = 1;
  blockHeader.response = {block, rest};
  const ProxyRuleSet set = rule_set({policy_rule(0), requireHeader, blockHeader});
  // These pointers refer to elements of set.rules, so the set must neither change nor go away
  // while they are in use.
  const ProxyRule* passAll = &set.rules[0];
  const ProxyRule* needs = &set.rules[1];
  const ProxyRule* blocks = &set.rules[2];

  const HttpResponseParser marked = response("HTTP/1.1 200 OK\r\nX-Mark: y\r\nContent-Length: 0\r\n\r\n");
  const HttpResponseParser plain = response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const HttpResponseParser blocked = response("HTTP/1.1 200 OK\r\nX-Block: 1\r\nContent-Length: 2\r\n\r\nab");
  // A response with no header fields at all, to show that header conditions simply fail on it.
  const HttpResponseParser bare = response("HTTP/1.1 204 No Content\r\n\r\n");

  // Without a rule from the request there is nothing to judge by, which gets its own verdict
  // instead of Drop or Pass.
  EXPECT_EQ(proxy_response_verdict(nullptr, plain), ProxyResponseVerdict::MissingRule);
  EXPECT_EQ(proxy_response_verdict(passAll, plain), ProxyResponseVerdict::Pass);
  EXPECT_EQ(proxy_response_verdict(needs, marked), ProxyResponseVerdict::Pass);
  // A rule with response entries drops a response that meets none of them, while passAll, which
  // has no entries, lets the same response through.
  EXPECT_EQ(proxy_response_verdict(needs, plain), ProxyResponseVerdict::Drop);
  EXPECT_EQ(proxy_response_verdict(needs, bare), ProxyResponseVerdict::Drop);
  EXPECT_EQ(proxy_response_verdict(blocks, blocked), ProxyResponseVerdict::Drop);
  EXPECT_EQ(proxy_response_verdict(blocks, plain), ProxyResponseVerdict::Pass);
  EXPECT_EQ(proxy_response_verdict(blocks, bare), ProxyResponseVerdict::Pass);

  EXPECT_EQ(proxy_response_event(ProxyResponseVerdict::Pass), ProxyEvent::ClientResponsePass);
  // The detail takes verdict and size from its arguments, so a response that would be dropped can
  // be described as passed, and 70 is not its real size. A Content-Length of 0 is left out, as the
  // MissingRule line shows.
  EXPECT_EQ(proxy_response_detail(ProxyResponseVerdict::Pass, 70, blocked), "size: 70, 200 OK, Content-Length: 2");
  EXPECT_EQ(proxy_response_detail(ProxyResponseVerdict::Drop, 70, blocked),
            "Not Allowed, size: 70, 200 OK, Content-Length: 2");
  EXPECT_EQ(proxy_response_detail(ProxyResponseVerdict::MissingRule, 38, plain), "Missing Rule, size: 38, 200 OK");
}

}  // namespace

namespace {

// A policy text read by the policy language, as the activation hands it over.
struct LoadedPolicy {
  explicit LoadedPolicy(std::string_view text) {
    // The proxy port comes from the settings, so no listener is asked for.
    lpcfg_proxy_settings = [] { return std::make_pair(std::string(), uint16_t{8080}); };
    // Problems in the text are collected in the string, and a failed load is seen by the model
    // staying null.
    model = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  }
  ~LoadedPolicy() {
    // The release comes first and is skipped after a failed load. The hook is restored either way.
    if (model) model->release();
    lpcfg_proxy_settings = savedSettings;
  }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
  // Member initializers run before the constructor body, so this keeps the previous hook before
  // the body replaces it.
  decltype(lpcfg_proxy_settings) savedSettings = lpcfg_proxy_settings;
};

TEST(ProxyRuleModel, FromAPolicyText) {
  // The rules refer to hd, blk and ri before these are defined further down, so names must be
  // resolved after the whole text is read.
  LoadedPolicy policy(
      "header h ( )\n"
      "http_filter web ( peer = ( ip = 10.0.0.1 ) log_level = DETAILS\n"
      "  rules = ( method = GET host = \"contain:blocked\" action = DROP ),\n"
      "          ( method = GET header = hd response = ( action = DROP header = blk ), ( action = PASS )\n"
      "            action = redirect( ip = 10.9.9.9 ) ),\n"
      "          ( path = \"regexp:/secure/.*\" action = ipsec( rule = ri ) ) )\n"
      "http_header hd ( name = \"X-Client\" value = \"equal_cs:app\" )\n"
      "http_header blk ( name = \"X-Block\" )\n"
      "rule_ipsec ri ( keyman = k )\nrule_isakmp k ( )\n");
  // A failed load ends the test here with the collected messages, before the model is
  // dereferenced. The policy object is still destroyed, so the hook is restored.
  ASSERT_NE(policy.model, nullptr) << policy.collector;
  const LPCFG::http_filter_t& filter = *policy.model->httpFilters().at(0);
  const ProxyRuleSet set = proxy_compile_rules(filter);
  EXPECT_EQ(set.name, "web");
  EXPECT_EQ(set.owner.filter_id, filter.id);
  EXPECT_EQ(set.logLevel, 2u);
  ASSERT_EQ(set.rules.size(), 3u);
  EXPECT_EQ(set.rules[1].headers.at(0).name, "x-client");
  // The id is given out while loading, so it is compared with the model's own value and not with a
  // fixed number.
  EXPECT_EQ(set.rules[2].action.ipsecRuleId, policy.model->ipsecRules().at(0)->id);

  const uint32_t requested = ip(192, 0, 2, 1);
  EXPECT_EQ(
      proxy_decide_request(set, request("GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n"), requested, 80, 1).verdict,
      ProxyRequestVerdict::Refuse);
  // The host "a" does not meet the first rule, and the X-Client field meets the second. That
  // redirect names no port, so port 80 of the connection is kept.
  ProxyRequestDecision d =
      proxy_decide_request(set, request("GET / HTTP/1.1\r\nHost: a\r\nX-Client: app\r\n\r\n"), requested, 80, 1);
  EXPECT_EQ(d.verdict, ProxyRequestVerdict::Forward);
  EXPECT_EQ(d.address, ip(10, 9, 9, 9));
  EXPECT_EQ(d.port, 80);
  // The rule chosen for the request also judges its response. X-Block is present and the drop
  // entry comes first; without that field the pass entry decides.
  EXPECT_EQ(proxy_response_verdict(d.rule, response("HTTP/1.1 200 OK\r\nX-Block: 1\r\nContent-Length: 0\r\n\r\n")),
            ProxyResponseVerdict::Drop);
  EXPECT_EQ(proxy_response_verdict(d.rule, response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")),
            ProxyResponseVerdict::Pass);
  // POST fails both GET rules, so the path expression decides, and the IPsec id must travel from
  // the rule into the decision.
  d = proxy_decide_request(set, request("POST /secure/x HTTP/1.1\r\nHost: a\r\n\r\n"), requested, 80, 1);
  EXPECT_EQ(d.event, ProxyEvent::ClientRequestIpsec);
  EXPECT_EQ(d.ipsecRuleId, set.rules[2].action.ipsecRuleId);
  EXPECT_EQ(proxy_decide_request(set, request("POST /open HTTP/1.1\r\nHost: a\r\n\r\n"), requested, 80, 1).detail,
            "Not Allowed: default rule action, size: 1, POST /open, Host: a");
}

}  // namespace
