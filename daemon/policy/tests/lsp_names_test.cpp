// Names of policy objects for logs, the SA database's lookups, and readers on many threads while policies are
// installed.
#include "ike_test_util.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/ike_proposals.h>
#include <policy/lsp_names.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace LPCFG;
using namespace ike_policy_test;

namespace {

uint32_t addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

const char* const kNames = R"(
filter fOne ( peer = netobj( ip = 10.1.0.1 ) rules = ( rOne ) )
filter fPass ( peer = netobj( ip = 10.1.0.2 ) rules = ( PASS ) )
filter fTwo ( peer = netobj( ip = 10.1.0.3 ) rules = ( rTwo ) )
rule_ipsec rOne ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) df_bit = SET tos = 7 )
  bundles = ( proto_ah( transforms = params_ah( integrity = SHA2.256-HMAC128 ) log_level = DETAILS ),
              espOne ),
            ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ),
              ipcOne ) )
proto_esp espOne ( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) log_level = EVENTS )
proto_ipcomp ipcOne ( transforms = params_ipcomp( compression = DEFLATE ) )
rule_ipsec rTwo ( keyman = ikeB
  tunnels = tunnel( remote = netip( ip = 203.0.113.9 ) ), tunnel( local = netip( ip = 192.0.2.1 ) tos = COPY ),
            tunnel( df_bit = CLEAR )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 ) log_level = DISABLED
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
rule_isakmp ikeB ( remote = ikepeer( ip = 203.0.113.2 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";

uint32_t filterId(const std::string& name) {
  auto g = lsp_lock_shared();
  for (const cfg_filter_t* f : lsp_filters())
    if (f->name == name) return f->id;
  ADD_FAILURE() << "no filter " << name;
  return 0;
}

}  // namespace

TEST(LspNames, FilterRulesAndTunnels) {
  ASSERT_TRUE(install(kNames));
  EXPECT_EQ(lsp_filter_first_rule_id(filterId("fOne")), ipsecRule("rOne"));
  EXPECT_EQ(lsp_filter_first_rule_id(filterId("fPass")), 0u);
  EXPECT_EQ(lsp_filter_first_rule_id(0x7FFFFFF0u), 0u);

  const uint32_t one = ipsecRule("rOne"), two = ipsecRule("rTwo");
  struct {
    uint32_t rule;
    const char* local;
    const char* remote;
    uint32_t wantRemote, wantLocal, dfBit;
    uint8_t tos, tosCopy;
  } rows[] = {
      // A single tunnel whatever the addresses.
      {one, "192.0.2.77", "198.51.100.1", addr("203.0.113.1"), 0, 1, 7, 0},
      {two, "192.0.2.5", "203.0.113.9", addr("203.0.113.9"), 0, 0, 0, 1},
      {two, "192.0.2.1", "203.0.113.8", 0, addr("192.0.2.1"), 0, 0, 1},  // the first with remote 0 and its local
      {two, "192.0.2.2", "203.0.113.8", 0, 0, 2, 0, 1},                  // the third: both open
      {0x7FFFFFF0u, "192.0.2.1", "203.0.113.9", 0, 0, 0, 0, 1},          // gone: the default entry
  };
  for (const auto& r : rows) {
    const tunnel_t t = lsp_rule_ipsec_find_tunnel(r.rule, addr(r.local), addr(r.remote));
    EXPECT_EQ(t.remote, r.wantRemote) << r.local << " " << r.remote;
    EXPECT_EQ(t.local, r.wantLocal) << r.local << " " << r.remote;
    EXPECT_EQ(t.df_bit, r.dfBit) << r.local << " " << r.remote;
    EXPECT_EQ(t.tos, r.tos) << r.local << " " << r.remote;
    EXPECT_EQ(t.tos_copy, r.tosCopy) << r.local << " " << r.remote;
  }
}

TEST(LspNames, NamesAndLogLevels) {
  ASSERT_TRUE(install(kNames));
  std::string name = "x";
  lsp_filter_name(LpFilterRef{filterId("fOne"), 0, 0}, name);
  EXPECT_EQ(name, "fOne");
  lsp_filter_name(LpFilterRef{filterId("fOne"), 0, 0x12345678ABCDEF01ull}, name);
  EXPECT_EQ(name, "fOne(#abcdef01)");
  lsp_filter_name(LpFilterRef{0x7FFFFFF0u, 0, 0xBEEFull}, name);
  EXPECT_EQ(name, "unknown(#beef)");
  lsp_rule_ipsec_name(ipsecRule("rTwo"), name);
  EXPECT_EQ(name, "rTwo");
  lsp_rule_ipsec_name(0x7FFFFFF0u, name);
  EXPECT_EQ(name, "unknown");
  lsp_rule_isakmp_name(ikeRule("ikeB"), name);
  EXPECT_EQ(name, "ikeB");
  lsp_rule_isakmp_name(0, name);
  EXPECT_EQ(name, "unknown");

  const uint32_t one = ipsecRule("rOne");
  struct {
    uint32_t rule, mask, protocol;
    bool found;
    const char* name;
    uint32_t level;
  } rows[] = {
      {one, 3, 1, true, "", 2},  // the AH part of the AH+ESP bundle (name checked below)
      {one, 3, 2, true, "espOne", 1},
      {one, 2, 2, true, "", 0},
      {one, 6, 4, true, "ipcOne", 0},
      {one, 7, 2, false, "undefined", 0xFFFFFFFFu},  // no bundle holds all three
      {one, 1, 1, false, "undefined", 0xFFFFFFFFu},  // AH alone: none
      {one, 3, 3, false, "undefined", 0xFFFFFFFFu},  // not a protocol
      {0x7FFFFFF0u, 2, 2, false, "undefined", 0xFFFFFFFFu},
  };
  for (const auto& r : rows) {
    uint32_t level = 99;
    EXPECT_EQ(lsp_rule_ipsec_bundle_name(r.rule, r.mask, r.protocol, name, level), r.found) << r.mask;
    if (*r.name != 0) {
      EXPECT_EQ(name, r.name) << r.mask;
    } else {
      EXPECT_NE(name.find("rOne"), std::string::npos) << name;
    }
    EXPECT_EQ(level, r.level) << r.mask << "/" << r.protocol;
  }

  // One text attribute each.
  TLogMessage m(406, TLogMessage::kNeverWrite);
  lsp_log_filter_name(LpFilterRef{filterId("fTwo"), 0, 0}, m);
  lsp_log_rule_ipsec_name(0x7FFFFFF0u, m);
  lsp_log_rule_isakmp_name(ikeRule("ikeA"), m);
  ASSERT_EQ(m.attrs.size(), 3u);
  auto text = [&](size_t i) {
    return std::string(reinterpret_cast<const char*>(m.attrs[i]->bytes()), m.attrs[i]->size);
  };
  EXPECT_EQ(text(0), "fTwo");
  EXPECT_EQ(text(1), "unknown");
  EXPECT_EQ(text(2), "ikeA");
  m.id = TLogMessage::kConsumed;

  // Log levels: VERBOSE_MODE_ON wins; the global level for no rule, a gone rule or a rule without its own.
  auto& log = ZOZIDUV::server.LOG;
  const int32_t saved = log.LOG_LEVEL.get();
  log.LOG_LEVEL.set(2);
  EXPECT_EQ(lp_ike_rule_log_level(ikeRule("ikeA")), 0);
  EXPECT_EQ(lp_ike_rule_log_level(ikeRule("ikeB")), 2);
  EXPECT_EQ(lp_ike_rule_log_level(0u), 2);
  EXPECT_EQ(lp_ike_rule_log_level(0x7FFFFFF0u), 2);
  log.VERBOSE_MODE_ON.set(true);
  EXPECT_EQ(lp_ike_rule_log_level(ikeRule("ikeA")), 3);
  log.VERBOSE_MODE_ON.set(false);
  log.LOG_LEVEL.set(saved);
}

namespace {

// Policy "A" or "B": the same shapes under names that start with the letter. Policy A's IKE rule takes AES-CBC-128,
// B's AES-CBC-256; each IPsec rule's ESP bundle uses its IKE rule's cipher.
std::string alternating(char p) {
  const std::string x(1, p);
  const char* cipher = p == 'A' ? "AES-CBC-128" : "AES-CBC-256";
  return "filter f" + x + " ( peer = netobj( ip = 10.1.0.1 ) rules = ( r" + x + " ) )\n" + "rule_ipsec r" + x +
         " ( keyman = ike" + x + " tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )\n" + "  bundles = ( esp" + x +
         " ) )\n" + "proto_esp esp" + x + " ( transforms = params_esp( cipher = " + cipher +
         " integrity = SHA2.256-HMAC128 ) )\n" + "rule_isakmp ike" + x + " ( remote = ikepeer( ip = 203.0.113.1 )\n" +
         "  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )\n" +
         "    transforms = params_ike( cipher = " + cipher + " prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )\n";
}

}  // namespace

// Twelve readers ask every kind of question while two policies are installed in turn: each answer comes from one
// policy (names, ratings and proposals agree on the letter), and rules that vanished give 408-style answers.
TEST(LspNames, ReadersDuringInstallations) {
  ASSERT_TRUE(install(alternating('A')));
  enableKernelAlgs();
  const uint32_t cbc128 = 0x02002F10, cbc256 = 0x02002F20;
  const uint32_t hmac = algId("SHA2.256-HMAC128", 3);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answers{0}, gone{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 12; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        uint32_t ike = 0, ipsec = 0, filter = 0;
        {
          auto g = lsp_lock_shared();
          if (!lsp_isakmp_rules().empty()) ike = lsp_isakmp_rules().front()->id;
          if (!lsp_ipsec_rules().empty()) ipsec = lsp_ipsec_rules().front()->id;
          if (!lsp_filters().empty()) filter = lsp_filters().front()->id;
        }
        std::string name;
        switch (t % 4) {
          case 0: {
            lsp_rule_isakmp_name(ike, name);
            IkeSaTransform x;
            x.cipher = name == "ikeA" ? cbc128 : cbc256;
            x.prf = 0x07005000;
            x.ke = 0x01006300;
            const uint32_t r = lpValidateIke2SaTransform(ike, x, nullptr);
            if (name == "unknown") {
              ++gone;
            } else if (r != 0) {
              // The rule may have been replaced between the two calls: then the id is gone.
              std::string again;
              lsp_rule_isakmp_name(ike, again);
              if (again != "unknown") ++mixed;
            }
            break;
          }
          case 1: {
            RecordingProposal b;
            if (!lp_build_ike2_sa_proposals(ike, 0, b, nullptr)) {
              ++gone;
            } else {
              const std::vector<uint32_t> c = b.values(8, IKE_FIELD_ENCRYPTION);
              if (c.size() != 1 || (c[0] != cbc128 && c[0] != cbc256)) ++mixed;
            }
            break;
          }
          case 2: {
            IkeSaTransform x;
            x.protocol = 2;
            x.mode = 1;
            x.cipher = cbc256;
            x.integrity = hmac;
            const uint32_t r = lpRateIPsecSaTransform(2, ipsec, 2, x, true, nullptr);
            std::string bundle;
            uint32_t level = 0;
            const bool found = lsp_rule_ipsec_bundle_name(ipsec, 2, 2, bundle, level);
            if (r == LP_RULE_GONE || !found) {
              ++gone;
            } else if (r == 0 && bundle != "espB") {  // only policy B's bundle takes AES-CBC-256
              std::string again;
              lsp_rule_ipsec_name(ipsec, again);
              if (again != "unknown") ++mixed;
            }
            break;
          }
          default: {
            lsp_filter_name(LpFilterRef{filter, 0, 0}, name);
            const uint32_t rule = lsp_filter_first_rule_id(filter);
            std::string ruleName;
            lsp_rule_ipsec_name(rule, ruleName);
            if (name == "unknown" || ruleName == "unknown")
              ++gone;
            else if (name.substr(1) != ruleName.substr(1))
              ++mixed;
            break;
          }
        }
        ++answers;
      }
    });
  }
  const int installs = vt_test::cases(1000);
  for (int i = 0; i < installs; ++i) {
    ASSERT_TRUE(install(alternating(i % 2 ? 'A' : 'B')));
    enableKernelAlgs();
  }
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0u);
  EXPECT_GT(answers.load(), 0u);
  RecordProperty("answers", std::to_string(answers.load()));
  RecordProperty("gone", std::to_string(gone.load()));
}
