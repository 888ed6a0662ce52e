/*
 * Runs an engine with scripted random numbers and an empty SA database, and checks what its
 * service does with requests that name an SA by its handle. The fixture starts the engine with
 * hooks that turn outgoing work into strings, and each test adds SAs in chosen states, calls the
 * service or the daemon's free functions, and compares the strings, the SA's journal or its
 * counters. An SA that a test adds or looks up stays held until ike_engine_put_sa gives it back.
 * Settings are global to the process, so tests that change them depend on their being restored
 * afterwards.
 */
#include "test_sa.h"

#include <ike/bindings.h>
#include <ike/engine_service.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/out_message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <vt_test/depth.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace ike_test;

namespace {

// The service holds a reference to the engine, and the hooks capture the fixture, so the order of
// the members and the stop in TearDown both matter. Texts collect in posted and encaps until a
// test clears them.
class EngineServiceTest : public ::testing::Test {
protected:
  // The hooks and database callbacks are in place before the engine starts, so nothing the start
  // or a later request triggers can go unrecorded.
  void SetUp() override {
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    // The owner is reduced to 0 or 1, so the expected texts need not contain a handle that differs
    // from SA to SA.
    engine.sadb.updateEncap = [this](uint64_t owner, const IkeEndpoint& local, const IkeEndpoint& peer, uint32_t nat,
                                     uint32_t flags) {
      encaps.push_back(std::to_string(owner == 0 ? 0 : 1) + " " + std::to_string(local.port) + ">" +
                       std::to_string(peer.port) + " nat " + std::to_string(nat) + " flags " + std::to_string(flags));
    };
    // The three SPIs are printed in array order. Their position tells which protocol is meant, so
    // a test sees a wrong slot as well as a wrong number.
    service.hooks.postDeleteIPsec = [this](IkeSa*, const uint32_t(&spis)[3], uint32_t reason) {
      posted.push_back("delete " + std::to_string(spis[0]) + "," + std::to_string(spis[1]) + "," +
                       std::to_string(spis[2]) + " reason " + std::to_string(reason));
    };
    service.hooks.postNotify = [this](IkeSa*, uint16_t type, uint32_t protocol, uint32_t spi) {
      posted.push_back("notify " + std::to_string(type) + " " + std::to_string(protocol) + " " + std::to_string(spi));
    };
    service.hooks.sendOutside = [this](const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t spi) {
      posted.push_back("outside " + std::to_string(spi));
    };
    service.hooks.postRekey = [this](IkeSa*, const IkeSelectorPair&, const IkeBundleKey&, uint32_t rule,
                                     const uint32_t(&)[3],
                                     uint32_t) { posted.push_back("rekey " + std::to_string(rule)); };
    ike_engine_start(engine, service);
  }
  // The engine is stopped before the settings go back, so restoring them cannot reach a running
  // engine. A test may already have stopped it, since a second stop does nothing.
  void TearDown() override {
    ike_engine_stop(engine, service);
    ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(dpd_idle_);
    ZOZIDUV::server.IKE.IKE2_STATUS.set(ike2_status_);
    ZOZIDUV::server.IKE.IKETCP_ESP.set(tcp_esp_);
  }
  // Returns the SA still held, so the caller has to give it back. A state of 0xF0 means that the
  // SA keeps the state it was created with. The journal is emptied at the end, so a test sees only
  // what its own calls cause.
  TestSa* add(uint8_t state, uint16_t flags = 0, uint32_t peer = 0x0A000002) {
    IkeSaSetup setup = setup_for(peer, 0, flags);
    setup.kind = IKE_SA_KIND_IPSEC;
    auto* sa = static_cast<TestSa*>(
        ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), IkeEndpoint{peer, 500, 17}, nullptr));
    if (sa != nullptr && state != 0xF0) sa->setState(state);
    journal.take();
    return sa;
  }

  // These initializers run when the fixture is constructed, before SetUp or a test body can change
  // a setting.
  uint32_t dpd_idle_ = ZOZIDUV::server.IKE.DPD_IDLE_TIME.get();
  uint32_t ike2_status_ = ZOZIDUV::server.IKE.IKE2_STATUS.get();
  bool tcp_esp_ = ZOZIDUV::server.IKE.IKETCP_ESP.get();
  // Declared before the engine, which keeps only a reference to it, so it is destroyed after the
  // engine.
  ScriptedRandom draws;
  IkeEngine engine;
  IkeEngineService service{engine};
  Journal journal;
  std::vector<std::string> posted;
  std::vector<std::string> encaps;
};

// Follows two SAs from entry to stop: one is deleted through a free function while held, the other
// is left for the stop to remove.
TEST_F(EngineServiceTest, StartRegistersAndStopEmptiesTheEngine) {
  EXPECT_EQ(engine.state.load(), IKE_ENGINE_ENABLED);
  EXPECT_EQ(ike_engine_requests(), &service);
  TestSa* held = add(0xF7);
  TestSa* idle = add(0xF9);
  // From here only the table keeps this SA, while held is still referenced by the test.
  ike_engine_put_sa(engine, idle);
  // A keep-alive record bound by an SA behind a NAT.
  held->setNatState(0x82);
  held->bindAddressPair(false);
  ASSERT_NE(held->addressPair(), nullptr);
  // The daemon's free functions reach this engine.
  EXPECT_TRUE(ike_delete_ike_sa(held->localSpi()));
  // The deletion does two things in this order: it shortens the SA's remaining time, then starts
  // the exchange that tells the peer. The SA is dying by then but still readable, because the test
  // holds it.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"shorten 5", "exchange 130 class 11"}));
  EXPECT_TRUE(held->isDying());
  EXPECT_EQ(held->deleteReason(), ike_reason(20));
  ike_engine_put_sa(engine, held);
  // Two SAs were added and the dying one has been given back, which leaves the idle one.
  EXPECT_EQ(ike_engine_table_size(engine), 1u);

  ike_engine_stop(engine, service);
  EXPECT_EQ(engine.state.load(), IKE_ENGINE_DISABLED);
  // With no service registered, the free functions have nothing to call, which is why the deletion
  // below returns false.
  EXPECT_EQ(ike_engine_requests(), nullptr);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
  EXPECT_EQ(engine.timers.pending(IKE_TIMER_KEEPALIVE), 0u);
  EXPECT_FALSE(ike_delete_ike_sa(1));
  // Stopping twice is harmless.
  ike_engine_stop(engine, service);
}

// Sends many requests to three SAs that differ only in flags or state, to show which SA qualifies
// for which request. A refused request must return false and post nothing.
TEST_F(EngineServiceTest, RequestsQualifyTheirSa) {
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(10);
  // Flag 0x0002 is what separates this SA from the plain one: it lets a deletion for reason 2
  // through, while the plain SA refuses one for reason 3.
  TestSa* active = add(0xF9, 0x0002);
  TestSa* plain = add(0xF9);
  TestSa* negotiating = add(0xF3);
  uint64_t a = active->localSpi(), p = plain->localSpi(), n = negotiating->localSpi();
  const uint32_t none[3] = {0, 0, 0};
  // The position in the array selects the protocol. With 77 in the middle, the posted text reads
  // "0,77,0".
  const uint32_t esp[3] = {0, 77, 0};
  const uint32_t rule = 9;
  IkeSelectorPair selectors{};
  IkeBundleKey key{};
  // Each call with its answer and what it posted.
  auto run = [&](const char* what, bool result) {
    std::string seen = posted.empty() ? "" : posted.back();
    posted.clear();
    return std::make_pair(std::string(what), std::make_pair(result, seen));
  };
  // Elements of a braced list are evaluated from left to right, so each text is credited to the
  // call that caused it.
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> got = {
      run("ipsec gone", service.deleteIPsecSa(12345, 1, 77, 1)),
      run("ipsec spi 0", service.deleteIPsecSa(a, 1, 0, 1)),
      run("ipsec kind 3", service.deleteIPsecSa(a, 3, 77, 1)),
      run("ipsec", service.deleteIPsecSa(a, 2, 77, 1)),
      run("ipsec expiry allowed", service.deleteIPsecSa(a, 1, 77, 2)),
      run("ipsec expiry refused", service.deleteIPsecSa(p, 1, 77, 3)),
      run("ipsec negotiating", service.deleteIPsecSa(n, 1, 77, 1)),
      run("bundle empty", service.deleteIPsecBundle(p, none, 1)),
      run("bundle", service.deleteIPsecBundle(p, esp, 1)),
      run("bundle negotiating", service.deleteIPsecBundle(n, esp, 1)),
      run("rekey none", service.rekeyIPsecSa(p, selectors, key, rule, none, 0)),
      run("rekey", service.rekeyIPsecSa(p, selectors, key, rule, esp, 0)),
      run("liveness 0", service.delayLivenessCheck(0)),
      run("liveness", service.delayLivenessCheck(p)),
      run("notify mode 3", service.notifyPeer(3, IkeEndpointRecord{0x0A000002, 500, 17, 0}, {}, 1, 5)),
      run("notify spi", service.notifyPeer(1, IkeEndpointRecord{0x0A000002, 500, 17, 0}, {}, 1, 5)),
      run("notify selectors", service.notifyPeer(2, IkeEndpointRecord{0x0A000002, 500, 17, 0}, {}, 1, 6)),
  };
  // Kind 2 places its SPI last ("0,0,77") and kind 1 in the middle ("0,77,0"); kind 3 is refused.
  // An empty bundle succeeds with nothing to post, whereas a rekey without SPIs fails. Notify mode
  // 1 becomes type 11 and mode 2 becomes type 39.
  const std::vector<std::pair<std::string, std::pair<bool, std::string>>> want = {
      {"ipsec gone", {false, ""}},
      {"ipsec spi 0", {false, ""}},
      {"ipsec kind 3", {false, ""}},
      {"ipsec", {true, "delete 0,0,77 reason 1"}},
      {"ipsec expiry allowed", {true, "delete 0,77,0 reason 2"}},
      {"ipsec expiry refused", {false, ""}},
      {"ipsec negotiating", {false, ""}},
      {"bundle empty", {true, ""}},
      {"bundle", {true, "delete 0,77,0 reason 1"}},
      {"bundle negotiating", {false, ""}},
      {"rekey none", {false, ""}},
      {"rekey", {true, "rekey 9"}},
      {"liveness 0", {false, ""}},
      {"liveness", {true, ""}},
      {"notify mode 3", {false, ""}},
      {"notify spi", {true, "notify 11 1 5"}},
      {"notify selectors", {true, "notify 39 1 6"}},
  };
  EXPECT_EQ(got, want);
  // Of all the calls above, just the liveness delay leaves a line in an SA's journal, and only
  // once, because handle 0 finds no SA.
  EXPECT_EQ(journal.take(), std::vector<std::string>{"delay liveness"});

  // Without a qualified SA: INVALID_SPI goes outside any SA only while IKEv2 is on; no liveness timer without
  // an idle time.
  ZOZIDUV::server.IKE.IKE2_STATUS.set(1);
  // No SA has the peer address 0x0A000009, so the notification cannot travel inside one and takes
  // the outside hook.
  EXPECT_TRUE(service.notifyPeer(1, IkeEndpointRecord{0x0A000009, 500, 17, 0}, {}, 1, 8));
  EXPECT_EQ(posted, std::vector<std::string>{"outside 8"});
  ZOZIDUV::server.IKE.IKE2_STATUS.set(0);
  EXPECT_FALSE(service.notifyPeer(1, IkeEndpointRecord{0x0A000009, 500, 17, 0}, {}, 1, 8));
  EXPECT_FALSE(service.notifyPeer(2, IkeEndpointRecord{0x0A000009, 500, 17, 0}, {}, 1, 8));
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(0);
  // With checks switched off the call still succeeds, but the SA is not asked to move a timer.
  EXPECT_TRUE(service.delayLivenessCheck(p));
  EXPECT_TRUE(journal.take().empty());

  // A paused engine refuses system requests.
  engine.paused = 1;
  // The same SA accepted a bundle deletion earlier, so the pause alone explains the refusal.
  EXPECT_FALSE(service.deleteIkeSa(p));
  EXPECT_FALSE(service.deleteIPsecBundle(p, esp, 1));
  engine.paused = 0;
  for (TestSa* sa : {active, plain, negotiating}) ike_engine_put_sa(engine, sa);
}

// The SA has the state and flag that let requests through in the previous test, so the refusals
// come from the empty hooks and not from the SA.
TEST_F(EngineServiceTest, WithoutTheExchangesChildRequestsAreRefused) {
  service.hooks = IkeEngineService::Hooks{};
  TestSa* sa = add(0xF9, 0x0002);
  const uint32_t esp[3] = {0, 77, 0};
  const uint32_t rule = 3;
  EXPECT_FALSE(ike_rekey_ipsec_sa(sa->localSpi(), IkeSelectorPair{}, IkeBundleKey{}, rule, esp, 0));
  EXPECT_FALSE(service.deleteIPsecBundle(sa->localSpi(), esp, 1));
  EXPECT_FALSE(ike_start_pmp_session(0, 4, 1, rule));
  // Returns nothing to check; it only has to cope with an empty hook.
  ike_schedule_reconfig_config_change();
  ike_engine_put_sa(engine, sa);
}

// Only an established SA may be rekeyed, and only once. The callback counts how often a rekey is
// really posted.
TEST_F(EngineServiceTest, RekeyOfTheIkeSaNeedsAnEstablishedIke2Sa) {
  TestSa* active = add(0xF7);
  TestSa* negotiating = add(0xF3);
  int rekeys = 0;
  auto post = [&](IkeSa*) { ++rekeys; };
  EXPECT_FALSE(service.rekeyIkeSa(negotiating->localSpi(), post));
  EXPECT_TRUE(service.rekeyIkeSa(active->localSpi(), post));
  // Accepting the rekey moves the state from 0xF7 to 0xE7. That new state makes the second request
  // below fail, so the count stays at 1.
  EXPECT_EQ(active->state(), 0xE7);
  EXPECT_FALSE(service.rekeyIkeSa(active->localSpi(), post));
  EXPECT_EQ(rekeys, 1);
  for (TestSa* sa : {active, negotiating}) ike_engine_put_sa(engine, sa);
}

// Reads an SA's data through a call that waits for the answer, first on a live SA, then on a dying
// one.
TEST_F(EngineServiceTest, SynchronousInformationRead) {
  TestSa* sa = add(0xF7);
  IkeSaInfoRecord record{};
  EXPECT_TRUE(service.readSaInfo(sa->localSpi(), record));
  EXPECT_EQ(record.local_spi, sa->localSpi());
  EXPECT_EQ(record.state_code, 8u);
  EXPECT_FALSE(service.readSaInfo(0, record));
  // A dying SA answers at once with nothing.
  sa->markDying(ike_reason(20));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.readSaInfo(sa->localSpi(), record));
  // The time limit matters as much as the result: a call that waited for an answer the dying SA
  // never gives would take longer than this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(service.refreshSaInfo(sa->localSpi()));
  ike_engine_put_sa(engine, sa);
}

// One row for a changed peer port. With force set, the SA is updated directly; otherwise the
// change arrives through the daemon's free function. The encap text is given only where the update
// is applied.
struct RemoteCase {
  uint8_t nat_state;
  uint32_t sa_flags;
  bool force;
  uint16_t new_port;
  bool applied;
  const char* encap;  // null: none
};

// Checks when a new peer port is accepted and that three things then agree: the SA's endpoint, the
// encapsulation given to the database, and the engine's lookup.
TEST_F(EngineServiceTest, PeerAddressUpdates) {
  // In the expected texts, flag 4 goes with a NAT state lacking bit 0x80 and flag 8 with SA flag
  // 0x2000. The last row has both conditions, hence 4 + 8 = 12. A NAT value of 16 goes with bit
  // 0x40.
  const RemoteCase cases[] = {
      {0x00, 0, false, 4501, false, nullptr},       // no NAT
      {0x02, 0, false, 4501, false, nullptr},       // NAT bits without detection
      {0x42, 0x2000, false, 4501, false, nullptr},  // MOBIKE moves addresses itself
      {0x42, 0, false, 500, false, nullptr},        // unchanged
      {0x42, 0, false, 4501, true, "1 500>4501 nat 16 flags 4"},
      {0x82, 0, false, 4501, false, nullptr},  // behind the NAT, not detected on the peer's side
      {0xC2, 0, false, 4501, true, "1 500>4501 nat 16 flags 0"},
      {0x00, 0x2000, true, 4501, true, "1 500>4501 nat 0 flags 12"},
  };
  for (const RemoteCase& c : cases) {
    // The values are printed in decimal, so NAT state 0x42 shows up as 66 and flag 0x2000 as 8192.
    SCOPED_TRACE(std::to_string(c.nat_state) + " " + std::to_string(c.sa_flags) + " " + std::to_string(c.new_port));
    TestSa* sa = add(0xF9);
    sa->setNatState(c.nat_state);
    sa->setSaFlags(c.sa_flags);
    // Adding the SA and setting its state may already have pushed an encapsulation, which must not
    // count for this row.
    encaps.clear();
    IkeEndpoint moved{0x0A000002, c.new_port, 17};
    if (c.force) {
      sa->updateRemoteAddress(moved, true);
    } else {
      // The driver's report arrives as a request on the SA.
      const IkeEndpointRecord record{moved.address, moved.port, moved.protocol, 0};
      ike_update_remote_ip_port(sa->localSpi(), record);
    }
    EXPECT_EQ(sa->peerEndpoint().port, c.applied ? c.new_port : 500);
    EXPECT_EQ(sa->peerAddressUpdates(), c.applied ? 1u : 0u);
    EXPECT_EQ(encaps, c.encap != nullptr ? std::vector<std::string>{c.encap} : std::vector<std::string>{});
    if (c.applied) {
      // The engine finds the SA under its new endpoint.
      IkePeerDescriptor peer;
      peer.peer = moved;
      // A successful lookup returns the SA with a hold of its own, so it is given back here in
      // addition to the hold from add().
      IkeSa* found = ike_engine_find_sa_for_peer(engine, peer, false, 3, 0, 0, nullptr);
      EXPECT_EQ(found, sa);
      if (found != nullptr) ike_engine_put_sa(engine, found);
    }
    // Every row uses the same peer address. Ending the SA now keeps a later lookup from finding
    // one left by an earlier row.
    ike_engine_kill_sa(engine, sa, ike_reason(20));
    ike_engine_put_sa(engine, sa);
  }
}

// One row for a direct push: the SA's transport, ports and NAT state go in, and the text recorded
// by the database callback comes out.
struct EncapCase {
  uint8_t state;
  uint8_t protocol;
  uint16_t local_port;
  uint8_t nat_state;
  uint32_t sa_flags;
  bool tcp_esp;
  std::string encap;  // empty: nothing pushed
};

// Covers how protocol, local port and NAT state decide whether ports are passed on, which NAT
// value goes with them and which flags are set.
TEST_F(EngineServiceTest, PushEncapChoosesKindAndNatValue) {
  // Read from the settings, so the row for the NAT-T port holds whatever port is configured.
  const uint16_t natt = ZOZIDUV::server.IKE.NATT_PORT.get();
  // Example: NAT state 0xC2 with SA flag 0x2000 gives NAT value 16 for bit 0x40, no flag 4 because
  // bit 0x80 is set, and flag 8 for 0x2000. The two TCP rows differ in the setting too: 48 with
  // ESP in TCP, 16 without.
  const EncapCase cases[] = {
      {0xF7, 17, 500, 0x00, 0, false, ""},                     // no IPsec SAs yet
      {0xF9, 17, 0, 0x00, 0, false, ""},                       // no local port
      {0xF9, 17, 500, 0x00, 0, false, "1 0>0 nat 0 flags 4"},  // no NAT: no ports
      {0xF9, 17, natt, 0x00, 0, false,
       "1 " + std::to_string(natt) + ">500 nat 0 flags 4"},              // the NAT-T port keeps its ports
      {0xF9, 17, 500, 0x42, 0, false, "1 500>500 nat 16 flags 4"},       // NAT on the peer's side
      {0xF9, 17, 500, 0x82, 0, false, "1 500>500 nat 0 flags 0"},        // behind the NAT
      {0xF9, 17, 500, 0xC2, 0x2000, false, "1 500>500 nat 16 flags 8"},  // MOBIKE
      {0xF9, 6, 500, 0x00, 0, true, "1 500>500 nat 48 flags 0"},         // IPsec over TCP
      {0xF9, 6, 500, 0x42, 0, false, "1 500>500 nat 16 flags 0"},        // TCP, ESP over UDP
  };
  for (const EncapCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.protocol) + " " + std::to_string(c.nat_state));
    ZOZIDUV::server.IKE.IKETCP_ESP.set(c.tcp_esp);
    // The SA is built by hand because add() offers no way to choose the local endpoint and the
    // protocol, which must be known before construction.
    IkeSaSetup setup = setup_for(0x0A000002);
    setup.local = IkeEndpoint{0x0A000001, c.local_port, c.protocol};
    setup.peer.protocol = c.protocol;
    auto* sa =
        static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup, &engine, nullptr), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    sa->setState(c.state);
    sa->setNatState(c.nat_state);
    sa->setSaFlags(c.sa_flags);
    // Dropped here, after the setters, so that the comparison sees the one explicit push.
    encaps.clear();
    sa->pushEncap();
    EXPECT_EQ(encaps, c.encap.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.encap});
    ike_engine_kill_sa(engine, sa, ike_reason(20));
    ike_engine_put_sa(engine, sa);
  }
}

// Moves the local address of a UDP SA and then of a TCP SA. The service doubles log each hold and
// release of a TCP connection, which makes the order of the steps visible.
TEST_F(EngineServiceTest, LocalAddressChanges) {
  ike_doubles::reset();
  TestSa* udp = add(0xF9);
  // Passing the SA its own endpoints is not a change and must not raise the counter.
  udp->updateAddresses(udp->localEndpoint(), udp->peerEndpoint(), nullptr);
  EXPECT_EQ(udp->localAddressChanges(), 0u);
  udp->updateAddresses(IkeEndpoint{0x0A000005, 4500, 17}, IkeEndpoint{0x0A000002, 4500, 17}, nullptr);
  EXPECT_EQ(udp->localAddressChanges(), 1u);
  EXPECT_EQ(udp->localEndpoint().address, 0x0A000005u);
  // A UDP SA has no connection to hold, so its move leaves the log empty.
  EXPECT_TRUE(ike_doubles::calls().empty());

  // On TCP the old connection is released and the new one held; with nothing to resend, an SA that resends on
  // address changes checks that the peer is alive. The hold of the SA, established, is marked so wherever it goes.
  IkeSaSetup setup = setup_for(0x0A000003, 0, 0x0010);
  setup.local = IkeEndpoint{0x0A000001, 4500, 6};
  setup.peer = IkeEndpoint{0x0A000003, 4500, 6};
  auto* tcp =
      static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), setup.peer, nullptr));
  ASSERT_NE(tcp, nullptr);
  // Entering the table the SA held its connection, and marked it when it became established.
  EXPECT_EQ(ike_doubles::calls(), std::vector<std::string>{"hold T 4500"});
  tcp->setState(0xF7);
  journal.take();
  tcp->updateAddresses(IkeEndpoint{0x0A000001, 4501, 6}, IkeEndpoint{0x0A000003, 4500, 6}, nullptr);
  // The log still contains the first hold and the mark from setState. The move adds the last three
  // entries: the old connection on port 4500 is released before the one on 4501 is held and
  // marked.
  EXPECT_EQ(ike_doubles::calls(),
            (std::vector<std::string>{"hold T 4500", "established-tcp T 4500 1", "release-tcp T 4500 established",
                                      "hold T 4501", "established-tcp T 4501 1"}));
  EXPECT_EQ(journal.take(), std::vector<std::string>{"exchange 144 class 11"});
  EXPECT_EQ(tcp->localAddressChanges(), 1u);
  // The same endpoints with another connection between them now (the peer came back from the same port): the hold
  // moves to it, once.
  ike_doubles::reset();
  ike_doubles::set_tcp_connection(7);
  // The second pass finds connection 7 already held and must log nothing. Here the new hold comes
  // before the old release, the reverse of the move between ports.
  for (int i = 0; i < 2; ++i)
    tcp->updateAddresses(IkeEndpoint{0x0A000001, 4501, 6}, IkeEndpoint{0x0A000003, 4500, 6}, nullptr);
  EXPECT_EQ(ike_doubles::calls(),
            (std::vector<std::string>{"hold T 4501", "established-tcp T 4501 7", "release-tcp T 4501 established"}));
  EXPECT_EQ(tcp->tcpConnection(), 7u);
  // The endpoints are equal, so a change of connection alone does not count as an address change.
  EXPECT_EQ(tcp->localAddressChanges(), 1u);
  // A local port of 0 only drops the old connection.
  ike_doubles::reset();
  tcp->updateAddresses(IkeEndpoint{0x0A000001, 0, 6}, IkeEndpoint{0x0A000003, 4500, 6}, nullptr);
  EXPECT_EQ(ike_doubles::calls(), std::vector<std::string>{"release-tcp T 4501 established"});
  EXPECT_EQ(tcp->localAddressChanges(), 1u);
  for (TestSa* sa : {udp, tcp}) ike_engine_put_sa(engine, sa);
}

}  // namespace

namespace {

// Service calls from many threads on SAs that move and die meanwhile; the engine's stop then empties the table.
TEST_F(EngineServiceTest, ConcurrentCallsWhileSasMoveAndDie) {
  // An idle time is needed for the liveness requests below to reach an SA at all.
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(10);
  // The fixture's recorders are not for threads: count instead.
  std::atomic<uint64_t> deletions{0}, encap_updates{0};
  // The lambdas capture locals of this test, which is one reason the engine is stopped before the
  // body ends. The SAs get no journal either, as several threads would write to it.
  service.hooks.postDeleteIPsec = [&](IkeSa*, const uint32_t(&)[3], uint32_t) { deletions.fetch_add(1); };
  engine.sadb.updateEncap = [&](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t, uint32_t) {
    encap_updates.fetch_add(1);
  };
  const size_t sa_count = 40;
  const size_t rounds = vt_test::cases(20000, 2000);
  std::vector<uint64_t> handles;
  for (size_t i = 0; i < sa_count; ++i) {
    IkeSaSetup setup = setup_for(0x0A000100 + static_cast<uint32_t>(i), 0, 0x0002);
    setup.kind = IKE_SA_KIND_IPSEC;
    auto* sa =
        static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup, &engine, nullptr), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    sa->setState(0xF9);
    // With this NAT state the SA accepts a changed peer port, so the address updates really move
    // it.
    sa->setNatState(0x42);
    handles.push_back(sa->localSpi());
    // The hold is given back at once: the threads know the SAs by handle only, and an SA can
    // disappear between two calls.
    ike_engine_put_sa(engine, sa);
  }
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator with a fixed seed, so its choice of calls repeats from
      // run to run even though the interleaving does not.
      std::mt19937 rng(t + 7);
      const uint32_t esp[3] = {0, 5, 0};
      for (size_t round = 0; round < rounds; ++round) {
        uint64_t handle = handles[rng() % handles.size()];
        switch (rng() % 7) {
          case 0: {
            IkeSaInfoRecord record{};
            if (service.readSaInfo(handle, record)) reads.fetch_add(1);
            break;
          }
          case 1:
            // Every SA is sent to the same address with one of four ports, 4500 to 4503, so many
            // of them meet on one endpoint in the engine's lookup.
            ike_update_remote_ip_port(handle, IkeEndpointRecord{0x0A000100, uint16_t(4500 + rng() % 4), 17, 0});
            break;
          case 2:
            service.delayLivenessCheck(handle);
            break;
          case 3:
            service.deleteIPsecBundle(handle, esp, 1);
            break;
          case 4:
            // Deletion is kept rare so that the other calls still find SAs. With 20000 rounds, 8
            // threads make 160000 calls, about 22900 land here and roughly 5 of them delete.
            if (rng() % 5000 == 0) service.deleteIkeSa(handle);
            break;
          case 5: {
            // Null once the SA has gone. Otherwise the hold keeps it alive during the push, even
            // if another thread deletes it meanwhile.
            IkeSa* sa = ike_engine_get_sa(engine, handle);
            if (sa != nullptr) {
              sa->pushEncap();
              ike_engine_put_sa(engine, sa);
            }
            break;
          }
          default:
            (void)service.refreshSaInfo(handle);  // the SA may be gone by now
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // These counters show that the calls did real work; a run in which every request was refused
  // would otherwise pass.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(deletions.load(), 0u);
  EXPECT_GT(encap_updates.load(), 0u);
  ike_engine_stop(engine, service);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

}  // namespace

namespace {

// One settings change and the reconfiguration mode expected from it. The change is a plain
// function pointer, so the lambdas cannot capture and name the global settings in full.
struct SettingsCase {
  const char* what;
  void (*change)();
  int mode;  // -1: nothing scheduled
};

// A change counts only when it is made between notifyChange(true) and notifyChange(false). Each
// row makes one change there and expects exactly one mode, or none.
TEST_F(EngineServiceTest, SettingsChangesScheduleTheTransportsReconfiguration) {
  std::vector<int> scheduled;
  service.hooks.scheduleReconfig = [&](uint32_t mode) { scheduled.push_back(static_cast<int>(mode)); };
  auto& ike = ZOZIDUV::server.IKE;
  const uint16_t natt = ike.NATT_PORT.get(), tcp_port = ike.IKETCP_PORT.get();
  const int32_t status = ike.IKE2_STATUS.get(), extip = ike.REDIRECT_EXTIP.get();
  const bool client = ike.IKE_CLIENT.get();
  // A host that also answers peers: port changes count.
  auto restore = [&] {
    ike.NATT_PORT.set(natt);
    ike.IKETCP_PORT.set(tcp_port);
    ike.IKE2_STATUS.set(status);
    ike.REDIRECT_EXTIP.set(extip);
    // Set to false and not to the saved value, because the rows need a host that is not
    // client-only. The saved value returns on the last line of the test.
    ike.IKE_CLIENT.set(false);
  };
  restore();
  const SettingsCase cases[] = {
      {"nothing", [] {}, -1},
      {"NAT-T port", [] { ZOZIDUV::server.IKE.NATT_PORT.set(4600); }, IKE_CLEAR_CHANGE_PORTS},
      {"TCP port", [] { ZOZIDUV::server.IKE.IKETCP_PORT.set(4601); }, IKE_CLEAR_CHANGE_PORTS},
      {"IKEv2 switched",
       [] { ZOZIDUV::server.IKE.IKE2_STATUS.set(ZOZIDUV::server.IKE.IKE2_STATUS.get() == 0 ? 1 : 0); },
       IKE_CLEAR_CHANGE_CONFIG},
      {"client only", [] { ZOZIDUV::server.IKE.IKE_CLIENT.set(!ZOZIDUV::server.IKE.IKE_CLIENT.get()); },
       IKE_CLEAR_CHANGE_PORTS},
  };
  for (const SettingsCase& c : cases) {
    ike.notifyChange(true);
    c.change();
    ike.notifyChange(false);
    // Restoring happens outside the bracket, so it schedules nothing and the check below sees the
    // row's change alone.
    restore();
    EXPECT_EQ(scheduled, c.mode < 0 ? std::vector<int>{} : std::vector<int>{c.mode}) << c.what;
    scheduled.clear();
  }
  // A client-only host ignores port changes.
  ike.IKE_CLIENT.set(true);
  ike.notifyChange(true);
  ike.NATT_PORT.set(4600);
  ike.notifyChange(false);
  restore();
  EXPECT_TRUE(scheduled.empty());
  // Stopped, the engine no longer listens.
  ike_engine_stop(engine, service);
  ike.notifyChange(true);
  ike.NATT_PORT.set(4600);
  ike.notifyChange(false);
  restore();
  EXPECT_TRUE(scheduled.empty());
  ike.IKE_CLIENT.set(client);
}

TEST_F(EngineServiceTest, PostedRequestsRunOnTheSa) {
  // After this call the outcome is read from the SA's journal, since accepted requests now run on
  // the SA instead of becoming texts in posted.
  ike_engine_service_post_requests(service);
  std::vector<uint32_t> known;
  // Stands in for the SA database: status 1 for an SPI in the list, 0 otherwise. The list is
  // captured by reference, so each row can change the answer.
  engine.sadb.inSaStatus = [&known](uint32_t, uint32_t spi) -> uint32_t {
    return std::find(known.begin(), known.end(), spi) != known.end() ? 1 : 0;
  };
  TestSa* sa = add(0xF9, 0x0002);
  const uint64_t handle = sa->localSpi();
  const std::string delete_exchange = "exchange " + std::to_string(IKE_REQ_DELETE_IPSEC_SA) + " class 11";
  // Table: protocol kind, SPI, reason, SPI known to the database, a delete exchange started.
  struct Row {
    const char* name;
    uint32_t kind;
    uint32_t spi;
    uint32_t reason;
    bool known;
    bool exchange;
  } rows[] = {
      {"forced", 1, 77, 1, false, true},
      {"expiry of a known SA", 1, 78, 2, true, true},
      {"expiry of an SA gone", 1, 79, 2, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    known = r.known ? std::vector<uint32_t>{r.spi} : std::vector<uint32_t>{};
    // True for the expired SA that is gone as well: the result says that the request was accepted,
    // not that an exchange followed.
    EXPECT_TRUE(service.deleteIPsecSa(handle, r.kind, r.spi, r.reason));
    const auto lines = journal.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), delete_exchange), r.exchange ? 1 : 0)
        << ::testing::PrintToString(lines);
  }
  // A rekey of SAs the database holds as rekeyed already starts nothing.
  known = {77};
  const uint32_t esp[3] = {0, 77, 0};
  EXPECT_TRUE(service.rekeyIPsecSa(handle, IkeSelectorPair{}, IkeBundleKey{}, 9, esp, 2));
  const auto lines = journal.take();
  // A search limited to position 0 tests for the prefix, so an exchange of whatever kind would be
  // counted.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("exchange", 0) == 0; }),
            0)
      << ::testing::PrintToString(lines);
}

}  // namespace

namespace {

// The driver's packets of a TCP-encapsulated SA, as the send hook saw them.
std::vector<std::string> raw_sends;
bool record_raw_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                     uint16_t length) {
  raw_sends.push_back(std::to_string(local.address & 0xFF) + ":" + std::to_string(local.port) + "/" +
                      std::to_string(local.protocol) + ">" + std::to_string(remote.address & 0xFF) + ":" +
                      std::to_string(remote.port) + "/" + std::to_string(remote.protocol) + " " +
                      std::string(reinterpret_cast<const char*>(bytes), length));
  return true;
}

// Sends raw packets through an SA and checks which pair of endpoints they use as the SA's
// alternate pair and flags change.
TEST_F(EngineServiceTest, DriverPacketsGoOutBetweenTheSasCurrentEndpoints) {
  // Only the raw send is replaced by the recorder. The hooks are global, so they are released
  // again at the end of the test.
  ike_send_set_hooks(IkeSendHooks{record_raw_send, ike2_fragment_saved, ike_transport_tcp_connect});
  raw_sends.clear();
  TestSa* sa = add(0xF9);
  const auto* esp = reinterpret_cast<const uint8_t*>("esp");
  EXPECT_TRUE(service.sendRawViaSa(sa->localSpi(), esp, 3));
  // The alternate pair once the SA uses it; TCP endpoints as they are.
  sa->setAltEndpoints(IkeEndpoint{0x0A000005, 41000, 6}, IkeEndpoint{0x0A000006, 4500, 6});
  // The alternate pair is set but flag 0x4000 is not, so the packet still leaves between the
  // ordinary endpoints.
  EXPECT_TRUE(service.sendRawViaSa(sa->localSpi(), esp, 3));
  sa->setSaFlags(0x4000);
  // A length of 0 is sent too and appears as an empty text after the space.
  EXPECT_TRUE(service.sendRawViaSa(sa->localSpi(), esp, 0));
  // No local address, no SA: nothing goes out.
  sa->setAltEndpoints(IkeEndpoint{0, 41000, 6}, IkeEndpoint{0x0A000006, 4500, 6});
  // The SA still uses its alternate pair here, so the zero address there is enough to refuse the
  // packet.
  EXPECT_FALSE(service.sendRawViaSa(sa->localSpi(), esp, 3));
  EXPECT_FALSE(service.sendRawViaSa(sa->localSpi() + 1, esp, 3));
  EXPECT_FALSE(service.sendRawViaSa(0, esp, 3));
  // Six calls leave three entries, because the refused ones never reach the hook.
  EXPECT_EQ(raw_sends,
            (std::vector<std::string>{"1:500/17>2:500/17 esp", "1:500/17>2:500/17 esp", "5:41000/6>6:4500/6 "}));
  ike_send_release_hooks();
  ike_engine_kill_sa(engine, sa, ike_reason(20));
  ike_engine_put_sa(engine, sa);
}

}  // namespace
