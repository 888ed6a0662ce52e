// The consistency pass: the peer map, the identity map and the transform list built from the rules' usage, and the
// unused-rule warning in the collector.
#include "test_util.h"

#include <lp_cfg/consistency.h>
#include <lp_cfg/lp_cfg.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>

using namespace LPCFG;
using lpcfg_test::warnText;

namespace {

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "C" smc_ask = hdr )
filter f1 ( peer = netobj( ip = 10.0.0.1 ) rules = ( r1 ) )
filter f2 ( peer = netobj( ip = 10.0.0.2 ) rules = ( r2 ) )
filter f3 ( peer = netobj( ip = 10.0.0.3 ) rules = ( r3 ) schedule = ( date = 2000.01.01-2000.12.31 ) )
rule_ipsec r1 ( keyman = ike1 bundles = ( esp ) )
rule_ipsec r2 ( keyman = ike2 bundles = ( esp ) )
rule_ipsec r3 ( keyman = ike3 bundles = ( esp ) )
proto_esp esp ( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA1-HMAC96 ) )
rule_isakmp ike1 ( remote = ikepeer( ip = 192.0.2.1 ), ikepeer( ip = 192.0.2.2 )
  keyman = proto_ike( auth_am = am1 auth_mm = mm1 transforms = p1, p2, p1copy ) )
rule_isakmp ike2 ( remote = ikepeer( ip = 192.0.2.1 ) keyman = proto_ike( auth_am = am2 transforms = p1, p3 ) )
rule_isakmp ike3 ( remote = ikepeer( ip = 192.0.2.3 ) keyman = proto_ike( auth_am = am3 transforms = p3 ) )
rule_isakmp hdr ( remote = ikepeer( ip = 192.0.2.9 ) keyman = proto_ike( auth_am = am3 transforms = p4 ) )
auth_ike_key am1 ( secret = k id_remote = ipsecid( name_host = "h1" ) )
auth_ike_key mm1 ( secret = k id_remote = ipsecid( name_host = "h1" name_user = USER_SPECIFIC_DATA ) )
auth_ike_key am2 ( secret = k )
auth_ike_key am3 ( secret = k id_remote = ipsecid( name_user = "u3" ) )
params_ike p1 ( cipher = AES-CBC-128 hash = SHA2.256 group = DH-MODP-2048 )
params_ike p1copy ( cipher = AES-CBC-128 hash = SHA2.256 group = DH-MODP-2048 expiry_time = 60 )
params_ike p2 ( cipher = AES-CBC-256 hash = SHA2.256 group = DH-MODP-2048 )
params_ike p3 ( cipher = AES-CBC-128 hash = SHA2.256 group = DH-MODP-2048 ake1 = DH-MODP-3072 )
params_ike p4 ( cipher = AES-CBC-128 hash = SHA1 group = DH-MODP-2048 )
)";

std::string refs_text(const std::vector<ident_ref_t>* refs) {
  if (!refs) return "null";
  std::string s;
  for (const ident_ref_t& r : *refs)
    s += r.rule->name + "/" + r.auth->name + "/" + std::to_string(r.userSpecific) + std::to_string(r.mainList) + " ";
  return s;
}

std::string peers_text(const lsp_t& m) {
  std::string s;
  for (const auto& [address, rules] : m.peers) {
    in_addr a{htonl(address)};
    s += inet_ntoa(a);
    s += ":";
    for (const rule_isakmp_t* r : rules) s += " " + r->name;
    s += "; ";
  }
  return s;
}

std::string transforms_text(const lsp_t& m) {
  std::string s;
  for (const transform_ref_t& t : m.transforms)
    s += t.rule->name + "/" + t.params->name + "/" + t.auth->name + "/" + std::to_string(t.position) +
         std::to_string(t.mainList) + " ";
  return s;
}

std::string identity_text(const lsp_t& m, uint32_t type, const std::string& value) {
  const ident_key_t key{type, reinterpret_cast<const uint8_t*>(value.data()), value.size()};
  return refs_text(ident_map_find(m.identities, key));
}

rule_isakmp_t* rule_named(lsp_t& m, const std::string& name) {
  for (rule_isakmp_t* r : m.isakmp.items)
    if (r->name == name) return r;
  return nullptr;
}

// Runs the pass again on the parsed model after `change`, with a fresh collector.
std::string reindex(lsp_t& m, const std::function<void(lsp_t&)>& change) {
  m.peers.clear();
  m.identities.clear();
  m.transforms.clear();
  for (LSPGenericBase* g = m.generics; g; g = g->next)
    if (auto* p = dynamic_cast<LSPGeneric<params_ike_t>*>(g)) p->value.listed = false;
  change(m);
  std::string collector;
  cfg::reader_t r;
  lpcfg_test::openReader(r, kPolicy, &collector, &m);
  EXPECT_TRUE(lsp_check_and_index(m, r));
  return collector;
}

// Parses the policy in check mode and hands the model to the body.
void with_model(const std::function<void(lsp_t&, const std::string&)>& body) {
  struct ctx_t {
    const std::function<void(lsp_t&, const std::string&)>* body;
    std::string* collector;
  };
  std::string collector;
  ctx_t ctx{&body, &collector};
  const bool ok = lpcfg_check_text(
      kPolicy, std::char_traits<char>::length(kPolicy), &collector,
      [](lsp_t& m, void* p) {
        auto* c = static_cast<ctx_t*>(p);
        (*c->body)(m, *c->collector);
        return true;
      },
      &ctx);
  EXPECT_TRUE(ok) << collector;
}

}  // namespace

TEST(LpcfgConsistency, IndexesFollowTheRulesUsage) {
  with_model([](lsp_t& m, const std::string& collector) {
    // No rule is unused: ike3 is kept by a filter its schedule set aside, hdr by the header.
    EXPECT_EQ(collector, "");
    // The header's rule has peers only; the set-aside filter's rule enters nothing.
    EXPECT_EQ(peers_text(m), "192.0.2.1: ike1 ike2; 192.0.2.2: ike1; 192.0.2.9: hdr; ");
    // auth_mm before auth_am; USER_SPECIFIC_DATA keyed by type alone; an entry without id_remote in the defaults.
    EXPECT_EQ(identity_text(m, 1, "h1"), "ike1/mm1/01 ike1/am1/00 ");
    EXPECT_EQ(identity_text(m, 2, ""), "ike1/mm1/11 ");
    EXPECT_EQ(identity_text(m, 2, "someone"), "ike1/mm1/11 ");
    EXPECT_EQ(identity_text(m, 2, "u3"), "ike1/mm1/11 ");  // am3 belongs to ike3 and hdr only
    EXPECT_EQ(identity_text(m, 1, "h2"), "ike2/am2/10 ");  // the defaults
    EXPECT_EQ(refs_text(&m.identities.defaults), "ike2/am2/10 ");
    // p1copy equals p1 and p2 is new; p1 again (ike2) is listed already; p3 first reached through ike2.
    EXPECT_EQ(transforms_text(m), "ike1/p1/mm1/01 ike1/p2/mm1/11 ike2/p3/am2/10 ");
  });
}

TEST(LpcfgConsistency, UnusedRuleWarningAndUnsetPeerAddresses) {
  with_model([](lsp_t& m, const std::string&) {
    std::string collector = reindex(m, [](lsp_t& x) {
      rule_named(x, "ike2")->usage = 0;
      rule_named(x, "ike1")->remote[0].ip = 0;
    });
    EXPECT_EQ(collector, warnText(LPLOG_RULE_ISAKMP_UNUSED, {"ike2"}));
    EXPECT_EQ(peers_text(m), "192.0.2.2: ike1; 192.0.2.9: hdr; ");
    EXPECT_EQ(transforms_text(m), "ike1/p1/mm1/01 ike1/p2/mm1/11 ");
    EXPECT_TRUE(m.identities.defaults.empty());

    // Two unused rules: two warnings, one per line after the one prefix.
    collector = reindex(m, [](lsp_t& x) {
      rule_named(x, "ike2")->usage = 0;
      rule_named(x, "hdr")->usage = 0;
      rule_named(x, "ike3")->usage = 0;
    });
    EXPECT_EQ(collector, warnText(LPLOG_RULE_ISAKMP_UNUSED, {"ike2"}) + "\n" +
                             lpcfg_test::messageText(LPLOG_RULE_ISAKMP_UNUSED, {"ike3"}) + "\n" +
                             lpcfg_test::messageText(LPLOG_RULE_ISAKMP_UNUSED, {"hdr"}));

    // A rule in use through an active filter and the header at once enters every index once.
    collector = reindex(m, [](lsp_t& x) {
      rule_named(x, "ike2")->usage = 2;
      rule_named(x, "ike3")->usage = 4;
      rule_named(x, "hdr")->usage = 3;
      rule_named(x, "ike1")->remote[0].ip = 0xC0000201;
    });
    EXPECT_EQ(collector, "");
    EXPECT_EQ(identity_text(m, 2, "u3"), "hdr/am3/00 ");
    EXPECT_EQ(peers_text(m), "192.0.2.1: ike1 ike2; 192.0.2.2: ike1; 192.0.2.9: hdr; ");
    EXPECT_EQ(transforms_text(m), "ike1/p1/mm1/01 ike1/p2/mm1/11 ike2/p3/am2/10 hdr/p4/am3/00 ");
  });
}

TEST(LpcfgConsistency, TransformListComparesEveryListButHash) {
  params_ike_t a, b, c;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  alg_t x, y;
  for (params_ike_t* p : {&a, &b, &c}) p->cipher.algs = {&x};
  b.hash.algs = {&y};  // the hash list is not compared
  c.ake[6].algs = {&y};
  rule_isakmp_t rule;
  std::vector<transform_ref_t> list;
  for (params_ike_t* p : {&a, &b, &c, &a})
    transform_list_add(list, transform_ref_t{&rule, &rule.keyman, p, nullptr, 0, 0});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].params, &a);
  EXPECT_EQ(list[1].params, &c);
  EXPECT_TRUE(a.listed && b.listed && c.listed);
}
