// The http_filter section: proxy endpoint from the policy and the settings, the loopback procedure, HTTP rules and
// actions, and the proxy listener asked for only outside a syntax check.
#include "test_util.h"

#include <lp_cfg/http_filter.h>

#include <gtest/gtest.h>

using namespace lpcfg_test;

namespace {

// Replaces the settings and the proxy listener; records the listener requests.
struct ProxyDouble {
  ProxyDouble(std::string proxy_addr, uint16_t setting_port, uint16_t listener_port) {
    current() = this;
    this->addr = std::move(proxy_addr);
    this->settingPort = setting_port;
    this->listenerPort = listener_port;
    lpcfg_proxy_settings = [] { return std::make_pair(current()->addr, current()->settingPort); };
    lpcfg_proxy_listener_port = [](uint32_t a) {
      current()->calls.push_back(a);
      return current()->listenerPort;
    };
  }
  ~ProxyDouble() {
    lpcfg_proxy_settings = savedSettings;
    lpcfg_proxy_listener_port = savedListener;
    current() = nullptr;
  }
  static ProxyDouble*& current() {
    static ProxyDouble* p = nullptr;
    return p;
  }
  std::string addr;
  uint16_t settingPort;
  uint16_t listenerPort;
  std::vector<uint32_t> calls;
  decltype(lpcfg_proxy_settings) savedSettings = lpcfg_proxy_settings;
  decltype(lpcfg_proxy_listener_port) savedListener = lpcfg_proxy_listener_port;
};

struct Loaded {
  explicit Loaded(std::string_view text) { model = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector); }
  ~Loaded() {
    if (model) model->release();
  }
  const LPCFG::http_filter_t& filter(size_t i = 0) const { return *model->httpFilters().at(i); }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
};

std::string loopbackArgs(const LPCFG::http_filter_t& f) {
  for (const LPCFG::fwproc_t& p : f.firewall)
    if (p.name == "loopback") return p.args;
  return "(none)";
}

}  // namespace

TEST(LpcfgHttpFilter, ProxyEndpoint) {
  struct Row {
    const char* settingAddr;
    uint16_t settingPort;
    uint16_t listener;
    const char* fields;
    const char* args;
    size_t calls;
  } rows[] = {
      {"", 0, 0, "", "<port=80>", 1},
      {"", 0, 41000, "", "<port=41000>", 1},
      {"10.1.1.1", 0, 41001, "", "<port=41001 addr=10.1.1.1>", 1},
      {"10.1.1.1", 3129, 41001, "", "<port=3129 addr=10.1.1.1>", 0},
      {"0.0.0.0", 0, 0, "proxy = ( port = 8080 )", "<port=8080>", 0},
      {"0", 0, 0, "proxy = ( port = 8080 )", "<port=8080>", 0},
      {"192.168.0.1", 0, 0, "proxy = p", "<port=3128 addr=10.0.0.1 fake_addr=10.0.0.2>", 0},
      {"10.1.1", 0, 0, "proxy = ( port = 1 )", "<port=1>", 0},
      {"", 0, 0, "proxy = ( fake_addr = 1.2.3.4 )", "<port=80 fake_addr=1.2.3.4>", 1},
      // A later proxy replaces the earlier one whole: its missing address comes from the setting.
      {"10.1.1.1", 0, 0, "proxy = p proxy = ( port = 8080 )", "<port=8080 addr=10.1.1.1>", 0},
  };
  for (const Row& row : rows) {
    ProxyDouble proxy(row.settingAddr, row.settingPort, row.listener);
    Loaded l(std::string("header h ( )\nhttp_filter hf ( ") + row.fields +
             " )\nhttp_proxy p ( port = 3128 addr = 10.0.0.1 fake_addr = 10.0.0.2 )");
    ASSERT_NE(l.model, nullptr) << row.fields << l.collector;
    const LPCFG::http_filter_t& f = l.filter();
    EXPECT_EQ(loopbackArgs(f), row.args) << row.settingAddr << " " << row.fields;
    EXPECT_EQ(f.action, 1u);
    EXPECT_EQ(f.firewall.size(), 1u);
    EXPECT_EQ(proxy.calls.size(), row.calls) << row.settingAddr << " " << row.fields;
    EXPECT_EQ(l.model->filters().at(0), &f);
  }
}

TEST(LpcfgHttpFilter, CheckModeAsksNoListener) {
  ProxyDouble proxy("", 0, 41000);
  const std::string text = "header h ( )\nhttp_filter a ( )\nhttp_filter b ( proxy = ( addr = 10.0.0.1 ) )";
  std::vector<std::string> args;
  auto cb = [](LPCFG::lsp_t& m, void* ctx) {
    for (const LPCFG::http_filter_t* f : m.httpFilters())
      static_cast<std::vector<std::string>*>(ctx)->push_back(f->firewall.back().args);
    return true;
  };
  std::string collector;
  ASSERT_TRUE(lpcfg_check_text(text.data(), text.size(), &collector, cb, &args)) << collector;
  EXPECT_TRUE(proxy.calls.empty());
  EXPECT_EQ(args, (std::vector<std::string>{"<port=80>", "<port=80 addr=10.0.0.1>"}));
  // Activation asks once per filter, with the filter's address.
  Loaded l(text);
  ASSERT_NE(l.model, nullptr) << l.collector;
  EXPECT_EQ(proxy.calls, (std::vector<uint32_t>{0, 0x0A000001u}));
  EXPECT_EQ(loopbackArgs(l.filter(1)), "<port=41000 addr=10.0.0.1>");
}

TEST(LpcfgHttpFilter, RulesAndActions) {
  ProxyDouble proxy("", 8080, 0);
  Loaded l(
      "header h ( )\n"
      "# about hf\n"
      "http_filter hf ( peer = ( ip = 10.0.0.1 ) local = ( ip = 10.0.0.2 ) interfaces = lan log_level = EVENTS\n"
      "  rules = ( method = GET, POST host = \"a.example\", \"b\" path = \"/x\" header = hd, ( name = \"H\" )\n"
      "            response = ( action = DROP header = hd ), ( action = PASS ) action = DROP ),\n"
      "          ( action = PASS ), ( action = redirect( ip = 1.2.3.4 port = 8081 ) ), ( action = redirect( ) ),\n"
      "          ( action = ipsec( rule = ri ) ) )\n"
      "http_header hd ( name = \"X-A\" value = \"1\", \"2\" )\n"
      "rule_ipsec ri ( keyman = k )\nrule_isakmp k ( )\n");
  ASSERT_NE(l.model, nullptr) << l.collector;
  const LPCFG::http_filter_t& f = l.filter();
  EXPECT_EQ(f.comment.find("about hf") != std::string::npos, true) << f.comment;
  EXPECT_EQ(f.peer.size(), 1u);
  EXPECT_EQ(f.local.size(), 1u);
  EXPECT_EQ(f.interfaces, std::vector<uint32_t>{0});
  EXPECT_EQ(f.log_level, 1u);
  ASSERT_EQ(f.http_rules.size(), 5u);
  auto it = f.http_rules.begin();
  EXPECT_EQ(it->method, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(it->host, (std::vector<std::string>{"a.example", "b"}));
  EXPECT_EQ(it->path, std::vector<std::string>{"/x"});
  ASSERT_EQ(it->header.size(), 2u);
  EXPECT_EQ(it->header[0].name, "X-A");
  EXPECT_EQ(it->header[0].value, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(it->header[1].name, "H");
  ASSERT_EQ(it->response.size(), 2u);
  EXPECT_EQ(it->response[0].action, 0);
  EXPECT_EQ(it->response[0].header.size(), 1u);
  EXPECT_EQ(it->response[1].action, 1);
  EXPECT_EQ(it->action.kind, 1u);
  ++it;
  EXPECT_EQ(it->action.kind, 0u);
  ++it;
  EXPECT_EQ(it->action.kind, 2u);
  EXPECT_EQ(it->action.ip, 0x01020304u);
  EXPECT_EQ(it->action.port, 8081);
  ++it;
  EXPECT_EQ(it->action.kind, 2u);
  EXPECT_EQ(it->action.ip, 0u);
  EXPECT_EQ(it->action.port, 0);
  ++it;
  EXPECT_EQ(it->action.kind, 3u);
  const LPCFG::rule_ipsec_t* rule = l.model->ipsecRules().at(0);
  EXPECT_EQ(it->action.rule, rule->id);
  EXPECT_EQ(rule->filters, std::vector<LPCFG::cfg_filter_t*>{l.model->filters().at(0)});
  EXPECT_EQ(l.model->isakmpRules().at(0)->usage, 2u);
  EXPECT_EQ(loopbackArgs(f), "<port=8080>");
}

TEST(LpcfgHttpFilter, Errors) {
  ProxyDouble proxy("", 0, 0);
  struct Row {
    const char* fields;
    const char* expect;
  } rows[] = {
      {"rules = ( method = GET )", "required field not found: action"},
      {"rules = ( action = PASS header = ( value = \"v\" ) )", "required field not found: name"},
      {"rules = ( action = PASS response = ( ) )", "required field not found: action"},
      {"rules = ( action = ipsec( ) )", "required field not found: rule"},
      {"rules = ( action = PASS response = ( action = MAYBE ) )", "wrong rule ipsec chain"},
      {"rules = ( action = ( ) )", "unexpected section type: HTTP_ACTION"},
      {"rules = ( action = redirect( rule = x ) )", "field unknown"},
      {"rules = ( action = PASS method = \"GET\" )", "extref expected"},
      {"rules = ( action = PASS host = a )", "string expected"},
      {"proxy = ( port = 70000 )", "IP port expected"},
      {"proxy = ( addr = 1.2.3 )", "IPv4 addr expected"},
      {"proxy = ( port = 1 ), ( port = 2 )", "field must have single value"},
      {"schedule = ( )", "field unknown"},
      {"rules = ( action = PASS, DROP )", "field must have single value"},
  };
  for (const Row& row : rows) {
    Loaded l(std::string("header h ( )\nhttp_filter hf ( ") + row.fields + " )");
    EXPECT_EQ(l.model, nullptr) << row.fields;
    EXPECT_NE(l.collector.find(row.expect), std::string::npos) << row.fields << "\n" << l.collector;
  }
}
