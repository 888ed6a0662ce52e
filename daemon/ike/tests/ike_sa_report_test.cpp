#include "test_sa.h"

#include <service_doubles.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace ike_test;

namespace {

// The sections of a golden file: "== name" starts one, "#" lines are comments.
std::map<std::string, std::string> golden_sections(const char* name) {
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/daemon/ike/tests/golden/" + name);
  std::map<std::string, std::string> sections;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) continue;
    if (line.rfind("== ", 0) == 0) {
      current = line.substr(3);
      sections[current];
      continue;
    }
    std::string& text = sections[current];
    text += (text.empty() ? "" : "\n") + line;
  }
  return sections;
}

// The rule's PPKs as the policy counts them; the rest as the recording doubles answer.
class PpkCount : public IkePpkPolicy {
public:
  uint32_t count = 0;
  int32_t lp_ike_rule_find_ppk(const uint32_t* rule, const IkeIdentity* id) override {
    return base().lp_ike_rule_find_ppk(rule, id);
  }
  bool lp_ike_rule_get_ppk_id(const uint32_t* rule, uint32_t index, IkeIdentity* id) override {
    return base().lp_ike_rule_get_ppk_id(rule, index, id);
  }
  uint32_t lp_ike_rule_ppk_count(const uint32_t*) override { return count; }
  bool lp_ike_rule_has_ppk(const uint32_t*) override { return count != 0; }
  bool lp_ike_rule_ppk_mandatory(const uint32_t*) override { return false; }
  bool lsp_find_ppk(const IkeIdentity* id, std::string* key) override { return base().lsp_find_ppk(id, key); }

private:
  static IkePpkPolicy& base() { return ike_doubles::neighbours().ppks; }
};

class IkeSaReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    const IkeNeighbours& given = ike_doubles::neighbours();
    ike_engine_init_neighbours(IkeNeighbours{given.rules, ppks, given.proposals, given.credentials, given.pmpClient,
                                             given.cfgClient, given.sadb, given.dataBlocks, given.transport});
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 1;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    engine.log = [this](uint32_t number, const std::string& text) {
      logged.push_back(std::to_string(number) + " " + text);
    };
    engine.ruleText = [](uint32_t rule) { return "rule-" + std::to_string(rule); };
  }
  void TearDown() override { ike_engine_init_neighbours(ike_doubles::neighbours()); }
  TestSa* add(const IkeSaSetup& setup) {
    return static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup, &engine, nullptr), setup.peer, nullptr));
  }
  static void identities(IkeSa* sa) {
    const std::string me = "gw.example", peer = "client@example", eap = "alice";
    sa->setIdentity(IkeSa::MY_ID, 1, reinterpret_cast<const uint8_t*>(me.data()), uint16_t(me.size()));
    sa->setIdentity(IkeSa::PEER_ID, 1, reinterpret_cast<const uint8_t*>(peer.data()), uint16_t(peer.size()));
    sa->setIdentity(IkeSa::PEER_EAP_ID, 1, reinterpret_cast<const uint8_t*>(eap.data()), uint16_t(eap.size()));
  }
  std::string take() {
    std::string out;
    for (const std::string& line : logged) out += (out.empty() ? "" : "\n") + line;
    logged.clear();
    return out;
  }

  PpkCount ppks;
  ScriptedRandom draws;
  IkeEngine engine;
  std::vector<std::string> logged;
  std::map<std::string, std::string> golden = golden_sections("sa_reports.txt");
};

TEST_F(IkeSaReportTest, StartCreationAndRemovalOfAnInitiator) {
  // The own SPI as a received header carries it: the report names it in that byte order.
  const uint8_t wire_spi[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  draws.script = {wire::load_be64(wire_spi)};
  IkeSaSetup setup = setup_for(0xC0A80102, 0);
  setup.kind = IKE_SA_KIND_IPSEC;
  TestSa* sa = add(setup);
  ASSERT_NE(sa, nullptr);
  sa->logKindAndOrigin(0, 0);
  ike_engine_set_peer_spi(engine, sa, 0x1100000000000022ull);
  IkeSa::Negotiated n;
  n.my_auth = 0x02000000;
  n.peer_auth = 0x03820000;
  n.peer_product_flags = 1;
  n.peer_version = 0x61;
  n.lifetime_seconds = 3600;
  n.child_sa_limit = 5;
  n.log_level = 1;
  n.cipher = 0x02002F20;  // AES-CBC, 256 bits
  n.integrity = 0x67005000;
  n.prf = 0x07005000;
  n.key_exchange[0] = 0x0100A000;
  n.key_exchange[1] = 0x01006300;
  n.key_exchange[2] = 0x0100FF00;  // no name
  sa->setNegotiated(n);
  identities(sa);
  sa->setNatState(0x83);
  IkeBitRequest::forBit(IKE_BIT_SA_CREATED)->execute(sa);
  IkeSa::Statistics traffic;
  traffic.bytes_sent = 1000;
  traffic.bytes_received = 2000;
  traffic.messages_sent = 4;
  traffic.messages_received = 5;
  traffic.exchanges[0] = 3;
  traffic.ipsec_exchanges[1] = 1;
  sa->setTraffic(traffic);
  sa->updateRemoteAddress(IkeEndpoint{0xC0A80102, 4501, 17}, true);
  ike_engine_kill_sa(engine, sa, ike_reason(20));
  ike_engine_put_sa(engine, sa);
  EXPECT_EQ(take(), golden["initiator"]);
}

TEST_F(IkeSaReportTest, ResponderReportsAtActivationAndFailuresPickTheirMessage) {
  draws.script = {0x1111111111111111ull, 0x2222222222222222ull, 0x3333333333333333ull, 0x4444444444444444ull};
  IkeSaSetup setup = setup_for(0x0A000002, 0x9900000000000099ull, IKE_SA_RESPONDER);
  TestSa* responder = add(setup);
  ASSERT_NE(responder, nullptr);
  responder->setState(0xF3);
  IkeSa::Negotiated gcm;
  gcm.cipher = 0x64002F10;  // AES-GCM128, 128 bits
  gcm.peer_auth = 0x0100001A;
  gcm.my_auth = 0x03FF0000;
  gcm.log_level = 1;
  responder->setNegotiated(gcm);
  responder->setState(0xF5);  // activation: the report, once
  responder->setState(0xF7);
  // Failed attempts: an initiator with two attempts running, one alone, and a responder that timed out.
  IkeSaSetup initiator = setup_for(0x0A000003, 0);
  TestSa* busy = add(initiator);
  TestSa* alone = add(initiator);
  TestSa* waiting = add(setup_for(0x0A000004, 0x77, IKE_SA_RESPONDER));
  // The creating request records its count once the attempt has ended.
  ike_engine_kill_sa(engine, busy, ike_reason(104));
  ike_engine_kill_sa(engine, alone, ike_reason(114));
  busy->recordAttempts(3);
  alone->recordAttempts(1);
  ike_engine_kill_sa(engine, waiting, ike_reason(74));
  for (TestSa* sa : {busy, alone, waiting, responder}) ike_engine_put_sa(engine, sa);
  EXPECT_EQ(take(), golden["responder and failures"]);
}

// The GOST suites and signatures by name in the creation report.
TEST_F(IkeSaReportTest, GostSuitesAndSignaturesAreNamed) {
  struct Case {
    uint32_t my_auth, peer_auth;
    uint32_t cipher, integrity, prf, ke;
    const char* auth;   // both method texts up to the identity
    const char* suite;  // the Vuzaro params line
  };
  const Case cases[] = {
      {0x03870000, 0x03880000, 0x46034420, 0, 0x07013300, 0x01013500,
       "Method=Signature, Algorithm=GOST3410.2012 (256)|Method=Signature, Algorithm=GOST3410.2012 (512)",
       "KE=GOST3410.2012.512, Authenticated Encryption=KUZNECHIK-MGM, PRF=STREEBOG512-HMAC"},
      {0x02000000, 0x03870000, 0x26034120, 0, 0x07013200, 0x01013400,
       "Method=Preshared Key|Method=Signature, Algorithm=GOST3410.2012 (256)",
       "KE=GOST3410.2012.256, Authenticated Encryption=MAGMA-MGM, PRF=STREEBOG256-HMAC"},
      {0x03860000, 0x03850000, 0x03034420, 0x09034600, 0x07003200, 0x01004200,
       "Method=Signature, Algorithm=GOST3410.2001|Method=Signature, Algorithm=GOST3410.94",
       "KE=VKO-GOST3410.2001, Encryption=KUZNECHIK.DIVER-CTR, Integrity=KUZNECHIK-IMIT, PRF=GOST3411.94-HMAC"},
      {0x02000000, 0x02000000, 0x03034120, 0xC7013300, 0x07013300, 0x01014300,
       "Method=Preshared Key|Method=Preshared Key",
       "KE=VKO-GOST3410.2012.512, Encryption=MAGMA.DIVER-CTR, Integrity=STREEBOG512-HMAC256, PRF=STREEBOG512-HMAC"},
  };
  uint64_t spi = 0x7100000000000000ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    draws.script = {++spi};
    TestSa* sa = add(setup_for(0x0A000009, spi, IKE_SA_RESPONDER));
    ASSERT_NE(sa, nullptr);
    IkeSa::Negotiated n;
    n.my_auth = c.my_auth;
    n.peer_auth = c.peer_auth;
    n.cipher = c.cipher;
    n.integrity = c.integrity;
    n.prf = c.prf;
    n.key_exchange[0] = c.ke;
    n.log_level = 1;
    sa->setNegotiated(n);
    identities(sa);
    logged.clear();
    sa->setState(0xF7);
    const std::string text = take();
    const std::string auth = c.auth, my = auth.substr(0, auth.find('|')), peer = auth.substr(auth.find('|') + 1);
    EXPECT_NE(text.find("\tPeer Auth:\t" + peer + ", ID="), std::string::npos) << text;
    EXPECT_NE(text.find("\tMy Auth:\t" + my + ", ID="), std::string::npos) << text;
    EXPECT_NE(text.find("\tVuzaro params:\t" + std::string(c.suite) + " \\\n"), std::string::npos) << text;
    ike_engine_kill_sa(engine, sa, ike_reason(20));
    ike_engine_put_sa(engine, sa);
  }
}

TEST_F(IkeSaReportTest, OptionalPpksTheSaWentWithoutAreCounted) {
  ppks.count = 2;
  for (int32_t level : {1, 0}) {
    SCOPED_TRACE(level);
    TestSa* sa = add(setup_for(0x0A000007));
    ASSERT_NE(sa, nullptr);
    IkeSa::Negotiated n;
    n.log_level = level;
    sa->setNegotiated(n);
    logged.clear();
    sa->logReport(0, 0);
    const std::vector<std::string> quiet;
    const std::vector<std::string> loud = {"129 IKE\tRule rule-0 has 2 optional PPK(s) not used in IKE SA"};
    std::vector<std::string> ppk_lines;
    for (const std::string& line : logged)
      if (line.rfind("89 ", 0) != 0) ppk_lines.push_back(line);
    EXPECT_EQ(ppk_lines, level > 0 ? loud : quiet);
    EXPECT_EQ(logged.size(), level > 0 ? 2u : 0u);
    ike_engine_put_sa(engine, sa);
  }
}

TEST_F(IkeSaReportTest, RekeySuccessorAndSilentSas) {
  draws.script = {0x5555555555555555ull, 0x6666666666666666ull};
  TestSa* old = add(setup_for(0x0A000005, 0xAA));
  ASSERT_NE(old, nullptr);
  old->setState(0xF7);
  logged.clear();
  auto* successor =
      static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(*old, 0xBB, nullptr), old->peerEndpoint(), nullptr));
  ASSERT_NE(successor, nullptr);
  successor->logKindAndOrigin(0, 0);
  successor->setState(0xF4);
  successor->setSuccessorSpi(0x0102030405060708ull);
  ike_engine_kill_sa(engine, successor, ike_reason(66));
  ike_engine_put_sa(engine, successor);
  // An SA whose log level is 0 says nothing.
  IkeSa::Negotiated quiet;
  old->setNegotiated(quiet);
  old->logKindAndOrigin(0, 0);
  ike_engine_kill_sa(engine, old, ike_reason(20));
  ike_engine_put_sa(engine, old);
  EXPECT_EQ(take(), golden["rekey"]);
}

struct ReasonCase {
  uint32_t code;
  const char* text;
};

TEST(IkeSaReportTexts, ReasonTexts) {
  const ReasonCase cases[] = {
      {3, "Exchange error"},          {4, "Internal error: no active exchanges"},
      {20, "Request from system"},    {66, "INITIAL-CONTACT Notification from peer (0102030405060708)"},
      {90, "Redirected to 10.1.2.3"}, {93, "Exchange error"},
      {116, "Authentication failed"}, {117, "Peer presented unusable ticket"},
      {118, "Exchange error"},
  };
  for (const ReasonCase& c : cases)
    EXPECT_EQ(IkeSa::reasonText(c.code, 0x0102030405060708ull, 0x0A010203), c.text) << c.code;
}

}  // namespace

namespace {

TEST_F(IkeSaReportTest, OthersAreToldOfSasEnteringAndLeaving) {
  std::vector<std::string> told;
  engine.notices.saAdded = [&](uint64_t spi) { told.push_back("added " + std::to_string(spi)); };
  engine.notices.saForgotten = [&](uint64_t spi) { told.push_back("forgotten " + std::to_string(spi)); };
  engine.notices.internalAddressReleased = [&](uint64_t spi, uint32_t address) {
    told.push_back("address " + std::to_string(spi) + " " + ike_ipv4_text(address));
  };
  draws.script = {7, 8};
  TestSa* plain = add(setup_for(0x0A000002));
  TestSa* configured = add(setup_for(0x0A000003));
  IkeSa::Negotiated n;
  n.internal_address = 0xC0A80005;
  configured->setNegotiated(n);
  for (TestSa* sa : {plain, configured}) {
    ike_engine_kill_sa(engine, sa, ike_reason(20));
    ike_engine_put_sa(engine, sa);
  }
  EXPECT_EQ(told,
            (std::vector<std::string>{"added 7", "added 8", "forgotten 7", "forgotten 8", "address 8 192.168.0.5"}));
}

TEST_F(IkeSaReportTest, LifetimeDueAtActivationEndsTheSaAtOnce) {
  Journal journal;
  struct Case {
    uint32_t timer;  // seconds; 0: none armed
    uint8_t target;
    bool fires;
  };
  const Case cases[] = {{10, 0xF9, true}, {9, 0xF9, false}, {0, 0xF9, false}, {10, 0xF7, false}};
  for (const Case& c : cases) {
    auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup_for(0x0A000002), &engine, &journal),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    ASSERT_NE(sa, nullptr);
    IkeSa::Negotiated n;
    n.lifetime_seconds = 10;
    sa->setNegotiated(n);
    if (c.timer != 0) sa->setTimer(c.timer);
    journal.take();
    sa->setState(c.target);
    std::vector<std::string> lines = journal.take();
    bool fired = std::find(lines.begin(), lines.end(), "lifetime ipsec") != lines.end();
    EXPECT_EQ(fired, c.fires) << c.timer << " " << int(c.target);
    ike_engine_kill_sa(engine, sa, ike_reason(20));
    ike_engine_put_sa(engine, sa);
  }
}

}  // namespace

namespace {

// An SA with a window of two entries and exchanges in progress.
class WindowSa : public TestSa {
public:
  using TestSa::TestSa;
  bool windowEntry(uint32_t index, WindowEntry& entry) override {
    if (index > 1) return false;
    entry.words[0] = 10 + index;
    entry.words[1] = 20 + index;
    entry.flags = 0x07;
    entry.next = 9;
    entry.has_exchange = index == 1;
    entry.pending_item = true;
    return true;
  }
  uint32_t exchangesInProgress(uint32_t side) override { return side == 0 ? 2 : 1; }
};

TEST_F(IkeSaReportTest, AccessorAndFullReadShowTheSa) {
  draws.script = {0x4242};
  auto* sa = static_cast<WindowSa*>(ike_engine_add_sa(engine, new WindowSa(setup_for(0x0A000002), &engine, nullptr),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
  ASSERT_NE(sa, nullptr);
  sa->setState(0xF7);
  identities(sa);
  IkeSa::Statistics traffic;
  traffic.bytes_sent = 77;
  sa->setTraffic(traffic);

  // The details request hands the accessor to the listener's writer.
  std::vector<std::string> seen;
  engine.notices.writeSaDetails = [&](IkeSaInfoAccess& access) {
    seen.push_back("record " + std::to_string(access.infoRecord().local_spi) + " state " +
                   std::to_string(access.infoRecord().state_code));
    const IkeIdentity& me = access.ikeIdentity(false);
    const IkeIdentity& eap = access.eapIdentity(true);
    seen.push_back(std::string(reinterpret_cast<const char*>(me.data), me.length) + " " +
                   std::string(reinterpret_cast<const char*>(eap.data), eap.length));
    seen.push_back("ppk " + std::to_string(access.ppkIdentity().kind) + " bytes " +
                   std::to_string(access.statistics().bytes_sent) + " in progress " +
                   std::to_string(access.exchangesInProgress(0)) + "/" + std::to_string(access.exchangesInProgress(1)));
    for (uint32_t index = 0; index < 3; ++index) {
      const uint32_t* window = access.windowEntry(index);
      std::string line = "window " + std::to_string(index);
      if (window == nullptr) line += " none";
      for (size_t i = 0; window != nullptr && i < 6; ++i) line += " " + std::to_string(window[i]);
      seen.push_back(line);
    }
    const uint32_t rule = 12;
    seen.push_back("rule " + std::to_string(access.setIkeRule(&rule)));
  };
  sa->runEvents(IkeBitRequest::forBit(IKE_BIT_ACCESS_SA_INFO), 0);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"record 16962 state 8", "gw.example alice", "ppk 0 bytes 77 in progress 2/1",
                                      "window 0 10 20 1 3 9 3", "window 1 11 21 1 3 9 2", "window 2 none", "rule 12"}));
  EXPECT_EQ(sa->ikeRule(), 12u);

  // A synchronous reader gets the record, copies of the identities and the counters.
  IkeSaFullInfo full;
  IkeRequestAccessSaInfo read(&full);
  sa->runEvents(&read, 0);
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(full.record.ike_rule, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(full.identities[IkeSa::PEER_ID].data),
                        full.identities[IkeSa::PEER_ID].length),
            "client@example");
  EXPECT_EQ(full.identities[IkeSa::MY_EAP_ID].length, 0u);
  EXPECT_EQ(full.statistics.bytes_sent, 77u);
  EXPECT_EQ(full.exchanges_in_progress[0], 2u);
  // A dying SA gives nothing.
  sa->markDying(ike_reason(20));
  IkeSaFullInfo none;
  IkeRequestAccessSaInfo late(&none);
  sa->runEvents(&late, 0);
  EXPECT_FALSE(late.wait());
  ike_engine_put_sa(engine, sa);
}

}  // namespace
