// The INFORMATIONAL exchange on an IKEv2 SA: purposes from the engine's requests, and the simultaneous-delete
// rules seen through the SA's own window.
#include "ike2_test_support.h"

#include <arpa/inet.h>
#include <ike/ike_requests.h>
#include <ikev2/ike2_exchange_info_decisions.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <map>

using namespace ike2_test;

namespace {

// Every test gets a reset set of doubles, a quiet engine and the INFORMATIONAL maker registered
// for its class, so createExchange() builds the real exchange. The registration belongs to Ike2Sa
// and not to one SA, so TearDown() has to take it out again, after the SAs are gone.
class Ike2InfoSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    ike_doubles::reset();
    quiet_engine(engine);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, ike2_make_info_exchange);
  }
  void TearDown() override {
    release();
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
  }
  // Ends the SAs with their exchanges while the requests those hold still exist.
  void release() {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    // Emptying the list makes a second call harmless: tests call release() at their end and
    // TearDown() calls it again.
    added.clear();
  }
  // Puts an initiator SA into the engine and remembers it in added, which is how release() finds
  // it.
  Ike2Sa* add(uint8_t state = 0xF7) {
    IkeSaSetup setup = initiator_setup();
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(state);
    added.push_back(sa);
    return sa;
  }
  IkeEngine engine;
  std::vector<Ike2Sa*> added;
};

// Peer SPI -> own SPI, ESP only.
class Table : public Ike2InfoSadb {
public:
  // Returns the own SPI, or 0 for an unknown SPI or an index other than 1. Nothing is erased, so
  // one table can serve two responses in the same test.
  uint32_t deleteOutSa(uint32_t index, uint32_t peer_spi, bool) override {
    auto found = pairs.find(peer_spi);
    return index == 1 && found != pairs.end() ? found->second : 0;
  }
  uint32_t deleteInSa(uint32_t, uint32_t) override { return 0; }
  std::map<uint32_t, uint32_t> pairs;
};

TEST_F(Ike2InfoSaTest, RequestsGiveTypeClassAndPurpose) {
  struct Case {
    IkeRequest* request;
    uint8_t purpose;
  };
  IkeSpiLists spis;
  spis.spis[1] = {htonl(0xA1)};
  IkeRequestDeleteIPsecSa ipsec(8, spis);
  IkeRequestDeleteIkeSa ike(0);
  CountRequest liveness(IKE_REQ_CHECK_LIVENESS);
  const Case cases[] = {{&ipsec, 13}, {&ike, 12}, {&liveness, 10}};
  for (const Case& c : cases) {
    // A new SA for each request keeps a case independent of the exchange the previous one left
    // open.
    Ike2Sa* sa = add();
    IkeExchange* exchange = sa->createExchange(c.request, IKE2_CLASS_INFO);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->wireType(), IKE2_TYPE_INFORMATIONAL);
    EXPECT_EQ(exchange->kind(), IKE2_CLASS_INFO);
    EXPECT_EQ(exchange->purpose(), c.purpose);
  }
  // The three requests are locals of this test and would be gone by the time TearDown() runs.
  release();
}

TEST_F(Ike2InfoSaTest, DeleteCrossingOurOwnLogsOnce) {
  Ike2Sa* sa = add();
  IkeSpiLists spis;
  spis.spis[1] = {htonl(0xA1), htonl(0xA2)};
  IkeRequestDeleteIPsecSa own_request(8, spis);
  ASSERT_NE(sa->createExchange(&own_request, IKE2_CLASS_INFO), nullptr);
  // Reads the running delete from the SA itself. The exchange created above has had no response,
  // so it still counts.
  const Ike2InfoSaOwnDeletes own(*sa);
  EXPECT_TRUE(own.running());
  EXPECT_TRUE(own.lists(1, htonl(0xA2)));
  EXPECT_FALSE(own.lists(1, htonl(0xA3)));
  // The same SPI under index 0 does not match, because the own request listed it under index 1.
  EXPECT_FALSE(own.lists(0, htonl(0xA1)));

  Table table;
  // B1 and B2 lead to A1 and A2, which our own delete covers; B3 leads to A3, which it does not.
  // So two SPIs collide but one line is logged, and only A3 is answered.
  table.pairs = {{htonl(0xB1), htonl(0xA1)}, {htonl(0xB2), htonl(0xA2)}, {htonl(0xB3), htonl(0xA3)}};
  Ike2DeleteLists peer;
  peer.esp = {htonl(0xB1), htonl(0xB2), htonl(0xB3)};
  const Ike2InfoDeleteOutcome got = ike2_info_respond_delete(peer, table, own);
  EXPECT_EQ(got.logs, std::vector<std::string>{"IKE\tCollision detected: simultaneous IPsec SA(s) deleting"});
  EXPECT_EQ(got.response.esp, std::vector<uint32_t>{htonl(0xA3)});

  // Without an own delete nothing collides.
  Ike2Sa* quiet = add();
  const Ike2InfoSaOwnDeletes none(*quiet);
  EXPECT_FALSE(none.running());
  EXPECT_TRUE(ike2_info_respond_delete(peer, table, none).logs.empty());
  release();
}

TEST_F(Ike2InfoSaTest, PeerDeletesIkeSaDuringOurOwnDelete) {
  Ike2Sa* sa = add();
  IkeRequestDeleteIkeSa own_request(0);
  IkeExchange* own = sa->createExchange(&own_request, IKE2_CLASS_INFO);
  ASSERT_NE(own, nullptr);
  std::string log;
  EXPECT_EQ(ike2_info_peer_deletes_ike_sa(*sa, IKE2_PHASE_DELETING, log), Ike2InfoIkeDelete::CANCEL_DELETE);
  EXPECT_EQ(log, "IKE\tCollision detected: simultaneous IKE SA deleting, let peer do it");
  // The upper 16 bits of status() carry the status code, hence the shift.
  EXPECT_EQ(own->status() >> 16, IKE2_INFO_STATUS_CANCELLED);
  // Not deleting: the peer's delete simply goes through.
  Ike2Sa* other = add();
  EXPECT_EQ(ike2_info_peer_deletes_ike_sa(*other, IKE2_PHASE_DELETING, log), Ike2InfoIkeDelete::PLAIN);
  // log still held the collision text from the first call, so this also shows that a plain delete
  // clears it.
  EXPECT_TRUE(log.empty());
  release();
}

TEST_F(Ike2InfoSaTest, SwitchToIpAddressMovesThePeer) {
  Ike2Sa* sa = add();
  const IkeEndpoint before = sa->getPeerAddress();
  struct Case {
    std::vector<uint8_t> data;
    uint32_t messageId;
    Ike2InfoSwitch result;
    uint32_t address;  // the peer's address afterwards
  };
  // The rows build on each other on one SA: IDs 4 and 5 are applied, after which 5 is too old, and
  // the short data with ID 6 changes nothing.
  const Case cases[] = {
      {{10, 9, 0, 1}, 4, Ike2InfoSwitch::APPLY, 0x0A090001},              // 12-byte notification
      {{10, 9, 0, 2, 0x01, 0xF4}, 5, Ike2InfoSwitch::APPLY, 0x0A090002},  // 14 bytes: the port is not taken
      {{10, 9, 0, 3}, 5, Ike2InfoSwitch::STALE, 0x0A090002},              // older than the last switch
      {{10, 9, 0}, 6, Ike2InfoSwitch::INVALID, 0x0A090002},
  };
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(0);  // moves at once
  for (const Case& c : cases) {
    EXPECT_EQ(ike2_info_apply_switch(*sa, sa->localEndpoint(), c.data.data(), static_cast<uint32_t>(c.data.size()),
                                     c.messageId),
              c.result);
    const IkeEndpoint now = sa->getPeerAddress();
    EXPECT_EQ(now.address, c.address);
    EXPECT_EQ(now.port, before.port);
  }
  // The setting is global and outlives this test, so it must not stay at 0.
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(1);
  // Holds the lowest message ID still accepted, not the last one used: applying ID 5 leaves 6. The
  // stale and invalid rows move neither this nor the update count.
  EXPECT_EQ(sa->lastAddressUpdateId, 6u);
  EXPECT_EQ(sa->peerAddressUpdates(), 2u);
  release();
}

}  // namespace
