// The IKE autopass selector sets and their peer collectors.
#include "test_util.h"

#include <lp_cfg/autopass.h>
#include <lp_cfg/filter.h>
#include <lp_cfg/ike_services.h>

#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <stdexcept>

namespace {

std::string addressText(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

// One record as "ip=a-b,c proto=17 port=500,4500-4501"; an empty sequence is left out.
std::string text(const SelectorRecord& r) {
  std::string out = "{";
  auto item = [&](const char* name, const std::string& value) {
    if (out.size() > 1) out += " ";
    out += std::string(name) + "=" + value;
  };
  std::string v;
  for (const NetRange& x : r.ip) {
    if (!v.empty()) v += ",";
    v += x.min_addr == x.max_addr ? addressText(x.min_addr) : addressText(x.min_addr) + "-" + addressText(x.max_addr);
  }
  if (!v.empty()) item("ip", v);
  v.clear();
  for (uint8_t p : r.protocol) v += (v.empty() ? "" : ",") + std::to_string(p);
  if (!v.empty()) item("proto", v);
  v.clear();
  for (const PortRange& p : r.port) {
    if (!v.empty()) v += ",";
    v += std::to_string(p.min_port);
    if (p.max_port != p.min_port) v += "-" + std::to_string(p.max_port);
  }
  if (!v.empty()) item("port", v);
  return out + "}";
}

std::string text(const std::vector<SelectorRecord>& set) {
  std::string out;
  for (const SelectorRecord& r : set) out += (out.empty() ? "" : " ") + text(r);
  return out.empty() ? "-" : out;
}

struct Loaded {
  explicit Loaded(const std::string& body) {
    const std::string t = "header h ( )\n" + body;
    model = lpcfg_load_lsp(t.data(), t.size(), nullptr, &collector);
  }
  ~Loaded() {
    if (model) model->release();
  }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
  const LPCFG::rule_ipsec_t& ipsec(const std::string& name) const {
    for (const LPCFG::rule_ipsec_t* r : model->ipsecRules())
      if (r->name == name) return *r;
    throw std::runtime_error("no rule " + name);
  }
  const LPCFG::cfg_filter_t& filter(const std::string& name) const {
    // An expanded filter keeps its name with "_#1".
    for (const LPCFG::cfg_filter_t* f : model->filters())
      if (f->name == name || f->name == name + "_#1") return *f;
    throw std::runtime_error("no filter " + name);
  }
};

struct Expanding {
  explicit Expanding(bool on) {
    lpcfg_expand_filters_enabled = on ? +[] { return true; } : +[] { return false; };
  }
  ~Expanding() { lpcfg_expand_filters_enabled = saved; }
  bool (*saved)() = lpcfg_expand_filters_enabled;
};

constexpr const char* kProposal =
    "proto_ike ike ( transforms = params_ike( cipher = AES128 hash = SHA256 group = MODP2048 ) )\n";

// Two autopass rules and one that is not: peers by UDP, by TCP, by both, and one without an address (its own UDP
// port 600); the second rule names no peers. The transport rule's filter has two peers, which expansion puts into
// two filters.
const std::string kPolicy =
    std::string(kProposal) +
    "rule_isakmp a ( remote = ikepeer( ip = 10.0.0.1 protocol = UDP ),\n"
    "                         ikepeer( ip = 10.0.0.2 protocol = TCP ),\n"
    "                         ikepeer( ip = 10.0.0.3 ),\n"
    "                         ikepeer( udp_port = 600 )\n"
    "                keyman = ike autopass = TRUE )\n"
    "rule_isakmp b ( keyman = ike autopass = TRUE )\n"
    "rule_isakmp c ( remote = ikepeer( ip = 10.0.0.9 ) keyman = ike )\n"
    "filter fa ( peer = netobj( ip = 172.16.0.5, 172.16.0.1 protocol = 17 )\n"
    "            rules = ( rule_ipsec( keyman = a transport = ALLOWED\n"
    "                                  tunnel = tunnel( remote = netip( ip = 192.0.2.1 ) ) ) ) )\n"
    "filter fb ( peer = netobj( ip = 198.51.100.0/24 ) rules = ( rule_ipsec( keyman = b ) ) )\n"
    "filter fc ( rules = ( rule_ipsec( keyman = c ) ) )\n";

}  // namespace

// Golden sets over IKE_CLIENT, IKE over TCP and open redirects, the same with expansion off and on: the clones'
// peers are collected as the written filter's.
TEST(LpcfgAutopass, GoldenSets) {
  struct Golden {
    bool client;
    bool tcp;
    bool redirects;
    const char* udpPeers;
    const char* udpLocals;
    const char* tcpSet0;
    const char* tcpSet1;
    const char* tcpPeers;
    const char* tcpLocals;
  };
  const Golden table[] = {
      {false, false, false, "{proto=17}", "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "-", "-", "-", "-"},
      {false, false, true, "{proto=17}", "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "-", "-", "-", "-"},
      {false, true, false, "{proto=17}", "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "{proto=6}",
       "{ip=0.0.0.0-255.255.255.255 proto=6 port=4500}",
       "{ip=10.0.0.2 proto=6 port=4500} {ip=10.0.0.3 proto=6 port=4500} {ip=172.16.0.1,172.16.0.5,192.0.2.1 proto=6 "
       "port=4500} {ip=198.51.100.0-198.51.100.255 proto=6 port=4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=6}"},
      {false, true, true, "{proto=17}", "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "{proto=6}",
       "{ip=0.0.0.0-255.255.255.255 proto=6 port=4500}", "{proto=6 port=4500}", "{ip=0.0.0.0-255.255.255.255 proto=6}"},
      {true, false, false,
       "{ip=10.0.0.1 proto=17 port=500,4500} {ip=10.0.0.3 proto=17 port=500,4500} {ip=172.16.0.1,172.16.0.5,192.0.2.1 "
       "proto=17 port=600,4500} {ip=198.51.100.0-198.51.100.255 proto=17 port=500,4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "-", "-", "-", "-"},
      {true, false, true, "{proto=17 port=500,4500} {ip=172.16.0.1,172.16.0.5,192.0.2.1 proto=17 port=600,4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "-", "-", "-", "-"},
      {true, true, false,
       "{ip=10.0.0.1 proto=17 port=500,4500} {ip=10.0.0.3 proto=17 port=500,4500} {ip=172.16.0.1,172.16.0.5,192.0.2.1 "
       "proto=17 port=600,4500} {ip=198.51.100.0-198.51.100.255 proto=17 port=500,4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "-", "-",
       "{ip=10.0.0.2 proto=6 port=4500} {ip=10.0.0.3 proto=6 port=4500} {ip=172.16.0.1,172.16.0.5,192.0.2.1 proto=6 "
       "port=4500} {ip=198.51.100.0-198.51.100.255 proto=6 port=4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=6}"},
      {true, true, true, "{proto=17 port=500,4500} {ip=172.16.0.1,172.16.0.5,192.0.2.1 proto=17 port=600,4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=17 port=500,4500}", "-", "-", "{proto=6 port=4500}",
       "{ip=0.0.0.0-255.255.255.255 proto=6}"},
  };
  for (bool expand : {false, true}) {
    Expanding e(expand);
    Loaded p(kPolicy);
    ASSERT_NE(p.model, nullptr) << p.collector;
    ASSERT_EQ(p.model->filters().size(), expand ? 4u : 3u);
    for (const Golden& g : table) {
      SCOPED_TRACE(std::string("client ") + (g.client ? "on" : "off") + ", tcp " + (g.tcp ? "on" : "off") +
                   ", redirects " + (g.redirects ? "open" : "closed") + ", expansion " + (expand ? "on" : "off"));
      lpcfg_autopass_settings_t s;
      s.ikeClient = g.client;
      s.iketcpEnabled = g.tcp ? 1 : 0;
      s.redirectPolicy = g.redirects ? 2 : 0;
      s.redirectExtip = g.redirects ? 1 : 0;
      std::vector<SelectorRecord> P, L, S0, S1, TP, TL;
      EXPECT_TRUE(netset_build_ike_udp_autopass(p.model->isakmpRules(), s, P, L));
      EXPECT_EQ(netset_build_ike_tcp_autopass(p.model->isakmpRules(), s, S0, S1, TP, TL), g.tcp);
      EXPECT_EQ(text(P), g.udpPeers);
      EXPECT_EQ(text(L), g.udpLocals);
      EXPECT_EQ(text(S0), g.tcpSet0);
      EXPECT_EQ(text(S1), g.tcpSet1);
      EXPECT_EQ(text(TP), g.tcpPeers);
      EXPECT_EQ(text(TL), g.tcpLocals);
    }
  }
}

// Without an autopass rule, or with IKE over TCP off, the builders say so and leave the sets as they were.
TEST(LpcfgAutopass, NothingToOpen) {
  Loaded p(std::string(kProposal) + "rule_isakmp c ( remote = ikepeer( ip = 10.0.0.9 ) keyman = ike )\n" +
           "filter fc ( rules = ( rule_ipsec( keyman = c ) ) )\n");
  ASSERT_NE(p.model, nullptr) << p.collector;
  SelectorRecord sentinel;
  sentinel.protocol = {99};
  std::vector<SelectorRecord> P{sentinel}, L{sentinel}, S0{sentinel}, S1{sentinel};
  for (bool client : {false, true}) {
    lpcfg_autopass_settings_t s;
    s.ikeClient = client;
    EXPECT_FALSE(netset_build_ike_udp_autopass(p.model->isakmpRules(), s, P, L));
    EXPECT_FALSE(netset_build_ike_tcp_autopass(p.model->isakmpRules(), s, S0, S1, P, L));
  }
  Loaded q(kPolicy);
  ASSERT_NE(q.model, nullptr) << q.collector;
  lpcfg_autopass_settings_t s;
  s.iketcpEnabled = 0;
  EXPECT_FALSE(netset_build_ike_tcp_autopass(q.model->isakmpRules(), s, S0, S1, P, L));
  for (const auto* set : {&P, &L, &S0, &S1}) EXPECT_EQ(text(*set), "{proto=99}");
  // The installed policy is empty here: nothing is autopass.
  {
    std::shared_lock guard(LPCFG::lsp_installed_lock());
    EXPECT_FALSE(netset_build_ike_udp_autopass(P, L));
    EXPECT_FALSE(netset_build_ike_tcp_autopass(S0, S1, P, L));
  }
  EXPECT_EQ(text(P), "{proto=99}");
}

// The engine ports go to the local record once each; with IKE_CLIENT on the TCP builder leaves S0 and S1 alone.
TEST(LpcfgAutopass, PortsAndClientSets) {
  Loaded p(kPolicy);
  ASSERT_NE(p.model, nullptr) << p.collector;
  lpcfg_autopass_settings_t s;
  s.ikeClient = false;
  s.ikePort = s.nattPort = 4600;
  s.tcpPort = 8443;
  std::vector<SelectorRecord> P, L, S0(2), S1;
  S0[0].protocol = {6};
  S0[1].protocol = {17};
  ASSERT_TRUE(netset_build_ike_udp_autopass(p.model->isakmpRules(), s, P, L));
  EXPECT_EQ(text(L), "{ip=0.0.0.0-255.255.255.255 proto=17 port=4600}");
  P.clear();
  L.clear();
  // Resizing keeps S0's first record and drops the second.
  ASSERT_TRUE(netset_build_ike_tcp_autopass(p.model->isakmpRules(), s, S0, S1, P, L));
  EXPECT_EQ(text(S0), "{proto=6}");
  EXPECT_EQ(text(S1), "{ip=0.0.0.0-255.255.255.255 proto=6 port=8443}");
  s.ikeClient = true;
  std::vector<SelectorRecord> T0, T1;
  P.clear();
  L.clear();
  ASSERT_TRUE(netset_build_ike_tcp_autopass(p.model->isakmpRules(), s, T0, T1, P, L));
  EXPECT_TRUE(T0.empty());
  EXPECT_TRUE(T1.empty());
}

// The settings and engine values the builders read.
TEST(LpcfgAutopass, SettingsRead) {
  auto& ike = ZOZIDUV::server.IKE;
  const bool client = ike.IKE_CLIENT.get();
  const int32_t tcp = ike.IKETCP_ENABLED.get(), policy = ike.REDIRECT_POLICY.get(), extip = ike.REDIRECT_EXTIP.get();
  const uint16_t port = ike.IKE_PORT.get(), natt = ike.NATT_PORT.get(), tcpPort = ike.IKETCP_PORT.get();
  ike.IKE_CLIENT.set(false);
  ike.IKETCP_ENABLED.set(0);
  ike.REDIRECT_POLICY.set(1);
  ike.REDIRECT_EXTIP.set(2);
  ike.IKE_PORT.set(1500);
  ike.NATT_PORT.set(14500);
  ike.IKETCP_PORT.set(4610);
  const lpcfg_autopass_settings_t s = lpcfg_autopass_settings();
  const uint16_t tcpRead = ike_tcp_port();
  ike.IKE_CLIENT.set(client);
  ike.IKETCP_ENABLED.set(tcp);
  ike.REDIRECT_POLICY.set(policy);
  ike.REDIRECT_EXTIP.set(extip);
  ike.IKE_PORT.set(port);
  ike.NATT_PORT.set(natt);
  ike.IKETCP_PORT.set(tcpPort);
  EXPECT_FALSE(s.ikeClient);
  EXPECT_EQ(s.iketcpEnabled, 0);
  EXPECT_EQ(s.redirectPolicy, 1);
  EXPECT_EQ(s.redirectExtip, 2);
  EXPECT_EQ(s.ikePort, 1500);
  EXPECT_EQ(s.nattPort, 14500);
  EXPECT_EQ(s.tcpPort, 4610);
  EXPECT_EQ(tcpRead, 4610);
}

// The peer collectors: filter peers, tunnel far ends and transport filters, stopping once every address is in.
TEST(LpcfgAutopass, PeerCollectors) {
  for (bool expand : {false, true}) {
    SCOPED_TRACE(expand ? "expansion on" : "expansion off");
    Expanding e(expand);
    Loaded p(std::string(kProposal) +
             "rule_isakmp k ( keyman = ike )\n"
             "filter nopeer ( local = netobj( ip = 10.0.0.1 ) rules = ( open_tunnel ) )\n"
             "filter noip ( peer = netobj( protocol = 6 ) rules = ( two_tunnels ) )\n"
             "filter peers ( peer = netobj( ip = 10.1.0.1, 10.1.0.3 ), netobj( ip = 10.2.0.0/16 )\n"
             "               rules = ( tunnel_none ) )\n"
             "filter peers2 ( peer = netobj( ip = 10.3.0.1 protocol = 6, 17 ) rules = ( tunnel_allowed ) )\n"
             "filter everything ( peer = netobj( ip = 0.0.0.0/0 ), netobj( ip = 10.9.9.9 ) rules = ( transport ) )\n"
             "rule_ipsec open_tunnel ( keyman = k tunnel = tunnel( ) )\n"
             "rule_ipsec lone_tunnel ( keyman = k tunnel = tunnel( ) )\n"
             "rule_ipsec two_tunnels ( keyman = k tunnels = tunnel( remote = netip( ip = 192.0.2.1 ) ), tunnel( ) )\n"
             "rule_ipsec tunnel_none ( keyman = k tunnel = tunnel( remote = netip( ip = 192.0.2.7 ) ) )\n"
             "rule_ipsec tunnel_allowed ( keyman = k tunnel = tunnel( remote = netip( ip = 192.0.2.7 ) )\n"
             "                            transport = ALLOWED )\n"
             "rule_ipsec transport ( keyman = k )\n"
             "filter lone ( peer = netobj( ip = 10.8.0.1 ) rules = ( PASS ) )\n");
    ASSERT_NE(p.model, nullptr) << p.collector;
    struct Case {
      const char* rule;
      const char* filter;  // or the rule's collector when null
      bool full;
      const char* set;
    };
    const Case cases[] = {
        {nullptr, "nopeer", true, "0.0.0.0-255.255.255.255"},
        {nullptr, "noip", true, "0.0.0.0-255.255.255.255"},
        {nullptr, "peers", false, "10.1.0.1,10.1.0.3,10.2.0.0-10.2.255.255"},
        {nullptr, "everything", true, "0.0.0.0-255.255.255.255"},
        // One tunnel without a far end: the peers of its filters.
        {"open_tunnel", nullptr, true, "0.0.0.0-255.255.255.255"},
        {"two_tunnels", nullptr, true, "0.0.0.0-255.255.255.255"},
        {"tunnel_none", nullptr, false, "192.0.2.7"},
        {"tunnel_allowed", nullptr, false, "10.3.0.1,192.0.2.7"},
        {"transport", nullptr, true, "0.0.0.0-255.255.255.255"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rule ? c.rule : c.filter);
      NetRangeSet set;
      const bool full = c.rule ? netrange_set_add_rule_peers(p.ipsec(c.rule), set)
                               : netrange_set_add_filter_peers(p.filter(c.filter), set);
      EXPECT_EQ(full, c.full);
      SelectorRecord r;
      r.ip = set;
      EXPECT_EQ(text(r), std::string("{ip=") + c.set + "}");
    }
    // A lone tunnel without a far end and without filters adds nothing.
    LPCFG::rule_ipsec_t lone;
    lone.tunnels.emplace_back();
    NetRangeSet set;
    EXPECT_FALSE(netrange_set_add_rule_peers(lone, set));
    EXPECT_TRUE(set.empty());
  }
}
