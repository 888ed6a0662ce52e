// Gate policies: the generated text of one gate against a golden file and through the policy reader, several gates
// with several endpoints, the checks of subjects, suites, addresses and destinations, and the peer value readings.
#include <policy/gate_policy.h>
#include <policy/server_address.h>

#include "lp_services_double.h"
#include "test_util.h"

#include <dirmap/dirmap.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/pmp.h>
#include <optstore/groups.h>
#include <textutil/textutil.h>

#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace policy_test;

namespace {

constexpr const char* kSuites =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy_server_algs>\n"
    "  <ike cipher=\"AES-CBC-256\" prf=\"SHA1-HMAC\" group=\"DH-MODP-2048\"/>\n"
    "  <ipsec>\n    <esp>cipher = AES-CBC-256 integrity = SHA1-HMAC96</esp>\n"
    "    <ah>integrity = SHA1-HMAC96</ah>\n  </ipsec>\n</policy_server_algs>\n";

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

bool fakeResolver(const std::string& host, std::vector<uint32_t>& out) {
  if (host == "gw.test") {
    out = {ip(10, 0, 0, 1), ip(10, 0, 0, 2)};
    return true;
  }
  if (const uint32_t a = ip4_from_str(host.c_str())) {
    out = {a};
    return true;
  }
  return false;
}

struct Selection {
  std::string subject;
  uint32_t mode;
  uint32_t requestedType;
  uint32_t idType;
  uint8_t userSpecific;
};
std::vector<Selection> g_selections;

// Finds a certificate for every subject but "CN=missing"; the key algorithm is RSA's.
bool selectorDouble(const LPCFG::ipsecid_t& requested, const LPCFG::auth_ike_t& auth, uint32_t mode, const idref*,
                    uint32_t* keyAlg) {
  g_selections.push_back({auth.cert_local.at(0).x509s_dn, mode, requested.type, auth.id_local.at(0).type,
                          auth.id_local.at(0).user_specific});
  if (auth.cert_local[0].x509s_dn == "CN=missing") return false;
  *keyAlg = 1;
  return true;
}

class GatePolicy : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(systemEtcDir());
    writeFile(pmpalgs_path(), kSuites);
    credentials_.gateCert = selectorDouble;
    g_selections.clear();
  }
  void TearDown() override { std::filesystem::remove(pmpalgs_path()); }
  policy_test::CredentialsDouble credentials_;
  policy_test::ResolverDouble resolver_{fakeResolver};
};

bool readerAccepts(const std::string& text, std::string* messages = nullptr) {
  std::string collector;
  const bool ok = lpcfg_check_text(text.data(), text.size(), &collector, nullptr, nullptr);
  if (messages) *messages = collector;
  return ok;
}

TEST_F(GatePolicy, OneGateMatchesTheGoldenTextAndParses) {
  std::string text;
  ASSERT_TRUE(gate_policy_generate({{"127.0.0.2", "", ""}}, credentials_, resolver_, text, nullptr)) << text;
  EXPECT_EQ(text, readFile(std::string(VT_SOURCE_DIR) + "/daemon/policy/tests/golden/gate_one.lsp"));
  std::string messages;
  EXPECT_TRUE(readerAccepts(text, &messages)) << messages << "\n" << text;
  ASSERT_EQ(g_selections.size(), 1u);
  EXPECT_EQ(g_selections[0].mode, 0x8003u);
  EXPECT_EQ(g_selections[0].requestedType, 3u);
  EXPECT_EQ(g_selections[0].idType, 3u);
  EXPECT_EQ(g_selections[0].userSpecific, 1);
}

TEST_F(GatePolicy, TwoGatesWithSeveralEndpointsAndEscapedSubjects) {
  std::string text;
  ASSERT_TRUE(gate_policy_generate(
      {{"gw.test", "CN=a\\\"b, O=Test", "10.8.0.0/16"}, {"10.9.9.9:4501 natt_port = 4600", "", "(ip = 10.7.7.7)"}},
      credentials_, resolver_, text, nullptr))
      << text;
  std::string messages;
  EXPECT_TRUE(readerAccepts(text, &messages)) << messages << "\n" << text;
  ASSERT_EQ(g_selections.size(), 2u);
  const std::string subject = g_selections[0].subject;
  EXPECT_NE(subject.find('"'), std::string::npos) << subject;
  std::string escaped;
  for (char c : subject) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  const std::string expected[] = {
      "\t\tid_local = (name_dn = cert(x509s_dn = \"" + escaped + "\"))\n",
      "\t\tcert_local = (x509s_dn = \"" + escaped + "\")\n",
      "\t\tremote = ikepeer(ip = 10.0.0.1), ikepeer(ip = 10.0.0.2)\n",
      "\t\ttunnels = ( remote = (ip = 10.0.0.1) ), ( remote = (ip = 10.0.0.2) )\n",
      "\t\tpeer = ( ip = 10.8.0.0/16 )\n",
      "auth_ike_sign auth_2\n(\n\t\tid_local = (name_dn = USER_SPECIFIC_DATA)\n)\n",
      "\t\tremote = ikepeer(ip = 10.9.9.9 udp_port = 4501 natt_port = 4600)\n",
      "\t\tbundles = (ah_2, esp_2)\n",
      "filter filt_2\n(\n\t\trules = (ipsec_2)\n\t\tpeer = (ip = 10.7.7.7)\n)\n",
  };
  for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}

TEST_F(GatePolicy, Failures) {
  const struct {
    std::vector<gate_params_t> gates;
    const char* suites;  // null: the default suites
    std::string error;
  } cases[] = {
      {{}, nullptr, "Internal error: no params"},
      {{{"127.0.0.2", "not a name", ""}}, nullptr, "Local certificate subject name malformed"},
      {{{"127.0.0.2", "CN=a\nb", ""}}, nullptr, "Local certificate subject name malformed"},
      {{{"127.0.0.2", "CN=missing", ""}}, nullptr, "Local certificate not found"},
      {{{"127.0.0.2", "", ""}}, "<policy_server_algs", "Can't get params from policy_server_algs.xml"},
      {{{"127.0.0.2", "", ""}},
       "<policy_server_algs><ipsec><esp>cipher = AES-CBC-256</esp></ipsec></policy_server_algs>",
       "Can't get IKE params from policy_server_algs.xml"},
      {{{"127.0.0.2", "", ""}},
       "<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"G\"/><ipsec><ah>integrity = SHA1-HMAC96</ah>"
       "</ipsec></policy_server_algs>",
       "Can't get ESP params from policy_server_algs.xml"},
      {{{"", "", ""}}, nullptr, "Gate address not specified"},
      {{{",x", "", ""}}, nullptr, "Server address empty"},
      {{{"nowhere.test", "", ""}}, nullptr, "Can't resolve server IP address"},
      {{{"127.0.0.2", "", ")10.0.0.1("}}, nullptr, "Destination malformed: )10.0.0.1("},
      {{{"127.0.0.2", "", "10.0.0.1\""}}, nullptr, "Destination malformed: 10.0.0.1\""},
      {{{"127.0.0.2", "", "10.0.0.1 # x"}}, nullptr, "Destination malformed: 10.0.0.1 # x"},
      {{{"127.0.0.2", "", "10.0.0.1; x"}}, nullptr, "Destination malformed: 10.0.0.1; x"},
      {{{"127.0.0.2", "", "10.0.0.1\n)\nfilter x(\n"}}, nullptr, "Destination malformed: 10.0.0.1\n)\nfilter x(\n"},
      {{{"127.0.0.2", "", "10.0.0.1 ) filter x ( rules = ( ipsec_1 )"}},
       nullptr,
       "Destination malformed: 10.0.0.1 ) filter x ( rules = ( ipsec_1 )"},
      {{{"127.0.0.2", "", "no such field"}}, nullptr, "Destination malformed: no such field"},
      {{{"127.0.0.2", "", "(ip = 10.0.0.0/8) peer = (ip = 0.0.0.0/0)"}},
       nullptr,
       "Destination malformed: (ip = 10.0.0.0/8) peer = (ip = 0.0.0.0/0)"},
      {{{"127.0.0.2", "", ""}, {"127.0.0.3", "CN=missing", ""}}, nullptr, "Local certificate not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.suites) writeFile(pmpalgs_path(), c.suites);
    std::string text = "left over";
    EXPECT_FALSE(gate_policy_generate(c.gates, credentials_, resolver_, text, nullptr));
    EXPECT_EQ(text, c.error);
    writeFile(pmpalgs_path(), kSuites);
  }
}

TEST(GateSettings, CollectedInOrder) {
  ZOZIDUV::Server::USER_t user;
  std::vector<gate_params_t> gates{{"stale", "", ""}};
  EXPECT_FALSE(settings_collect_user_gates(user, gates));
  EXPECT_TRUE(gates.empty());
  const char* rows[][3] = {{"10.0.0.1", "CN=a", "10.8.0.0/16"}, {"gw.test:4501", "", ""}};
  for (const auto& row : rows) {
    auto* g = user.LSP_GATES.add();
    g->GATE_ADDRESS.set(row[0]);
    g->CERT_SUBJECT.set(row[1]);
    g->DST_SELECTOR.set(row[2]);
  }
  ASSERT_TRUE(settings_collect_user_gates(user, gates));
  ASSERT_EQ(gates.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(gates[i].address, rows[i][0]);
    EXPECT_EQ(gates[i].subject, rows[i][1]);
    EXPECT_EQ(gates[i].destination, rows[i][2]);
  }
}

TEST(GatePeerValue, Readings) {
  const struct {
    const char* destination;
    bool ok;
    const char* value;
  } cases[] = {
      {"", true, ""},
      {" \t\r\n", true, ""},
      {"10.0.0.0/8", true, "( ip = 10.0.0.0/8 )"},
      {"  10.1.1.1", true, "( ip = 10.1.1.1 )"},
      {"ip = 10.1.1.1", true, "( ip = 10.1.1.1 )"},
      {"(ip = 10.1.1.1)", true, "(ip = 10.1.1.1)"},
      {"(ip = 10.0.0.0/8), (ip = 192.168.0.0/16) ", true, "(ip = 10.0.0.0/8), (ip = 192.168.0.0/16) "},
      // Fields after the parenthesised value would land in the filter itself.
      {"(ip = 10.0.0.0/8) peer = (ip = 0.0.0.0/0)", false, ""},
      {"(ip = 10.0.0.0/8) local = (ip = 192.0.2.1)", false, ""},
      {"(ip = 10.0.0.0/8) refuse_tcp = 1", false, ""},
      {"(ip = 10.0.0.0/8) multi_bundle_count = 255", false, ""},
      {"(ip = 10.0.0.0/8) rules = (PASS)", false, ""},
      {"(ip = 10.0.0.0/8), (ip = 10.1.1.1) peer = (ip = 0.0.0.0/0)", false, ""},
      // The same after an inline section taken as it stands.
      {"netobj(ip = 10.0.0.0/8)", true, "netobj(ip = 10.0.0.0/8)"},
      {"netobj(ip = 10.0.0.0/8) peer = netobj(ip = 0.0.0.0/0)", false, ""},
      {"netobj(ip = 10.0.0.0/8) local = netobj(ip = 192.0.2.1)", false, ""},
      {"netobj(ip = 10.0.0.0/8) refuse_tcp = 1", false, ""},
      {"((ip = 10.1.1.1)", false, ""},
      {")(", false, ""},
      {"(ip = 10.1.1.1", false, ""},
      {"10.0.0.1\"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string value = "x";
    EXPECT_EQ(gate_peer_value(value, c.destination), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
