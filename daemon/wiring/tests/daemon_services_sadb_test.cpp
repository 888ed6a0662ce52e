// The SA database's services as the engine reaches them through its bindings: partner SPIs by the peer's endpoint,
// bundle parameters, rekey proposals, outbound deletes and bundle creation, each against the real tables.
#include <wiring/daemon_neighbours.h>
#include <ike/helpers.h>
#include <ike/log_text.h>
#include <ike/sa_proposal.h>
#include <lpcfg/idref.h>
#include <sadb/sadb_bundle_create.h>
#include <sadb/sadb_tables.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "sadb_test_util.h"

namespace {

using namespace sadb_test;

constexpr uint32_t kPeer = 0x0A000002;

// A proposal that counts what is put into it: a refused request must leave it untouched.
class CountingProposal final : public IkeSaProposal {
public:
  bool addTransform(uint32_t, uint32_t, uint32_t, uint8_t) override {
    ++calls;
    return true;
  }
  void endProtocol(uint32_t) override { ++calls; }
  bool pfsNotApplicable() const override { return false; }
  uint32_t saKe() const override { return 0; }
  uint32_t saAke(uint32_t) const override { return 0; }
  int calls = 0;
};

class DaemonServicesSadb : public ::testing::Test {
protected:
  void SetUp() override { reset_tables(); }
  void TearDown() override { reset_tables(); }
};

TEST_F(DaemonServicesSadb, PartnerSpisByThePeersEndpoint) {
  insert(make_bundle(3, 1u << 1 | 1u << 2 | 1u << 3), owner_of(40, kPeer));
  const IkeEndpointRecord peer{kPeer, 500, 17, 0};
  const IkeEndpointRecord other{kPeer + 1, 500, 17, 0};
  // Table: protocol index, outbound SPI, peer, expected inbound SPI.
  struct Row {
    const char* name;
    uint32_t protocol;
    uint32_t out_spi;
    const IkeEndpointRecord* peer;
    uint32_t in_spi;
  } rows[] = {
      {"ah", 0, htonl(3 * 16 + 8 + 1), &peer, htonl(3 * 16 + 1)},
      {"esp", 1, htonl(3 * 16 + 8 + 2), &peer, htonl(3 * 16 + 2)},
      {"ipcomp", 2, htons(3 * 16 + 8 + 3), &peer, htons(3 * 16 + 3)},
      {"esp spi as ah", 0, htonl(3 * 16 + 8 + 2), &peer, 0},
      {"unknown spi", 1, htonl(0x7777), &peer, 0},
      {"other peer", 1, htonl(3 * 16 + 8 + 2), &other, 0},
      {"no peer", 1, htonl(3 * 16 + 8 + 2), nullptr, 0},
      {"bad protocol", 7, htonl(3 * 16 + 8 + 2), &peer, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ike_daemon_sadb().sadbGetInSa(40, r.peer, r.protocol, r.out_spi), r.in_spi);
  }
}

TEST_F(DaemonServicesSadb, OutboundDeleteFindsThePairByThePeer) {
  lpsadb_bundle* b = insert(make_bundle(4, 1u << 2), owner_of(41, kPeer));
  const IkeEndpointRecord peer{kPeer, 500, 17, 0};
  const IkeEndpointRecord other{kPeer + 1, 500, 17, 0};
  EXPECT_EQ(ike_daemon_sadb().sadbDeleteOutSa(41, nullptr, 1, htonl(4 * 16 + 8 + 2), 1, 8), 0u);
  EXPECT_EQ(ike_daemon_sadb().sadbDeleteOutSa(41, &other, 1, htonl(4 * 16 + 8 + 2), 1, 8), 0u);
  EXPECT_EQ(ike_daemon_sadb().sadbDeleteOutSa(41, &peer, 1, htonl(0x1234), 1, 8), 0u);
  EXPECT_EQ(b->esp->out_dead, 0u);
  // A single delete: the outbound SA dies, its inbound partner lives on.
  EXPECT_EQ(ike_daemon_sadb().sadbDeleteOutSa(41, &peer, 1, htonl(4 * 16 + 8 + 2), 0, 8), htonl(4 * 16 + 2));
  EXPECT_EQ(b->esp->out_dead, 1u);
  EXPECT_EQ(b->esp->in_dead, 0u);
  EXPECT_EQ(b->delete_reason, 8u);
  // The pair is no longer whole, so it has no partner to report.
  EXPECT_EQ(ike_daemon_sadb().sadbGetInSa(41, &peer, 1, htonl(4 * 16 + 8 + 2)), 0u);
}

TEST_F(DaemonServicesSadb, BundleParamsOfOneBundle) {
  lpsadb_bundle* b = insert(make_bundle(6, 1u << 2), owner_of(42, kPeer));
  b->filter = {9, 1, 0x55};
  b->ipsec_rule = 12;
  b->selectors.local.kind = 1;
  b->selectors.local.protocol = 6;
  b->selectors.local.first = b->selectors.local.second = 0x0A000001;
  b->selectors.local.ports.low = b->selectors.local.ports.high = 80;
  IkeSelectorPair selectors{};
  lpsadb_filter_ref filter;
  uint32_t rule = 0;
  ASSERT_TRUE(ike_daemon_sadb().sadbGetBundleParams(42, 6, &selectors, &filter, &rule));
  EXPECT_EQ(filter, (lpsadb_filter_ref{9, 1, 0x55}));
  EXPECT_EQ(rule, 12u);
  EXPECT_EQ(selectors.local.first, 0x0A000001u);
  EXPECT_EQ(selectors.local.ports.low, 80);
  rule = 77;
  EXPECT_FALSE(ike_daemon_sadb().sadbGetBundleParams(42, 8, &selectors, &filter, &rule));
  EXPECT_EQ(rule, 77u);
  EXPECT_FALSE(ike_daemon_sadb().sadbGetBundleParams(42, 6, nullptr, &filter, &rule));
  EXPECT_FALSE(ike_daemon_sadb().sadbGetBundleParams(42, 6, &selectors, nullptr, &rule));
  EXPECT_FALSE(ike_daemon_sadb().sadbGetBundleParams(42, 6, &selectors, &filter, nullptr));
}

TEST_F(DaemonServicesSadb, RekeyProposalOfAnUnknownBundleIsRefused) {
  insert(make_bundle(5, 1u << 2), owner_of(43, kPeer));
  const uint32_t rule = 1;
  CountingProposal proposal;
  const idref owner{};
  // Table: inbound SPIs {AH, ESP, IPcomp} that name no live bundle.
  const uint32_t unknown[][3] = {{0, htonl(0x4444), 0}, {htonl(0x4444), 0, 0}, {htonl(5 * 16 + 1), 0, 0}};
  for (const auto& spis : unknown) {
    EXPECT_FALSE(ike_daemon_sadb().sadbGetIPsecProposal(2, &rule, 0, spis, &proposal, const_cast<idref*>(&owner)));
  }
  const uint32_t known[3] = {0, htonl(5 * 16 + 2), 0};
  EXPECT_FALSE(ike_daemon_sadb().sadbGetIPsecProposal(2, nullptr, 0, known, &proposal, nullptr));
  EXPECT_FALSE(ike_daemon_sadb().sadbGetIPsecProposal(2, &rule, 0, nullptr, &proposal, nullptr));
  EXPECT_FALSE(ike_daemon_sadb().sadbGetIPsecProposal(2, &rule, 0, known, nullptr, nullptr));
  EXPECT_EQ(proposal.calls, 0);
}

TEST_F(DaemonServicesSadb, MissingRecordsCreateNothing) {
  const lpsadb_filter_ref filter{1, 0, 0};
  const lpsadb_peer_identity peer{};
  const lpsadb_mode mode{};
  const IkeSelectorPair selectors{};
  lpsadb_proposal proposal{};
  for (int missing = 0; missing < 5; ++missing) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(ike_daemon_sadb().sadbCreateSaBundle(
        missing == 0 ? nullptr : &filter, 1, nullptr, missing == 1 ? nullptr : &peer, 44,
        missing == 2 ? nullptr : &mode, missing == 3 ? nullptr : &selectors, missing == 4 ? nullptr : &proposal, 0,
        nullptr));
  }
  EXPECT_EQ(lpsadb_find_bundle(1), nullptr);
}

TEST_F(DaemonServicesSadb, SelectorPairReportTakesNullsQuietly) {
  const idref owner = lpsadb_filter_ref_to_idref(lpsadb_filter_ref{3, 0, 0});
  IkeSelectorPair pair{};
  IkeSadb& sadb = ike_daemon_sadb();
  sadb.lpsadb_log_selector_pair(nullptr, &pair, 0, 0, nullptr);
  sadb.lpsadb_log_selector_pair(&owner, nullptr, 0, 1, nullptr);
  // Not single flows: nothing to report.
  sadb.lpsadb_log_selector_pair(&owner, &pair, 0, 1, nullptr);
  EXPECT_EQ(lpsadb_find_bundle(3), nullptr);
}

}  // namespace
