// IKE SA creation, IPsec SA requests and address updates on the daemon's engine with IKEv2 SAs: a request without
// IKE SA makes one creation whose attempt sends IKE_SA_INIT through the transport; failures reach the SA database.
#include "cm_services_table.h"
#include "ike2_test_support.h"

#include <ike/bindings.h>
#include <ike/ike_creation.h>
#include <ike/ike_dispatch.h>
#include <ike/ike_requests.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa_requests.h>
#include <ike/ike_tcp_connected.h>
#include <ike/payload_table.h>
#include <ike/tickets.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace ike2_test;

namespace {

constexpr uint32_t IPSEC_RULE = 3;
constexpr uint32_t IKE_RULE = 7;

// What left through the transport binding: first bytes of each datagram.
std::vector<std::vector<uint8_t>> g_sent;
int g_exchanges = 0;

// IKE_SA_INIT as far as the creation sees it: started with the creation's request, it sends the SA's header
// (initiator SPI, exchange type 34, message ID 0) from the SA's local endpoint and waits for an answer.
class SendingInit : public TestExchange {
public:
  SendingInit(Ike2Sa* sa, IkeRequest* request) : TestExchange(sa, request, IKE2_TYPE_SA_INIT, IKE2_CLASS_INIT) {}
  void step(IkeEvent*, uint32_t resume) override {
    if (resume != IKE_RESUME_START) return;
    markStarted();
    uint8_t header[28] = {};
    const uint64_t spi = sa()->localSpi();
    for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
    header[17] = 0x20;
    header[18] = IKE2_TYPE_SA_INIT;
    header[19] = 0x08;
    header[27] = 28;
    const IkeEndpoint local = sa()->localEndpoint(), peer = sa()->peerEndpoint();
    g_sent.emplace_back(header, header + sizeof header);
    (void)ike_transport_send(IkeEndpointRecord{peer.address, peer.port, peer.protocol, 0},  // recorded in g_sent
                             IkeEndpointRecord{local.address, local.port, local.protocol, 0}, header, sizeof header);
  }
  bool hasWork() const override { return true; }
};

// Runs a function as a handler of the SA.
class RunOn : public IkeEvent {
public:
  explicit RunOn(std::function<void(IkeSa*)> work) : work_(std::move(work)) {}
  IkeEvent* clone() override { return this; }
  void dispose() override {}
  void execute(IkeSa* sa) override { work_(sa); }

private:
  std::function<void(IkeSa*)> work_;
};

struct Report {
  std::string owner;
  bool wide;
  uint8_t refKind;
  uint64_t spi;
};
std::vector<Report> g_reports;

class Ike2CreationTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    engine.logLevel = 2;
    engine.sadb.logSelectorPair = [](const void* owner, const IkeSelectorPair&, bool wide, const IkeSaRef& ref) {
      g_reports.push_back({std::string(static_cast<const char*>(owner), 4), wide, ref.kind, ref.spi});
    };
    engine.sadb.inSaStatus = [](uint32_t, uint32_t) { return 2u; };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
      ++g_exchanges;
      return new SendingInit(&s, r);
    });
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
      ++g_exchanges;
      return new TestExchange(&s, r);
    });
    ike_set_attempt_maker(ike2_attempt_maker);
    use_transport(engine);
    ike_doubles::reset();
    g_sent.clear();
    g_reports.clear();
    g_exchanges = 0;
  }
  void TearDown() override {
    for (IkeSa* sa : held) {
      sa->markDying(ike_reason(94));
      ike_engine_put_sa(engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
    ike_set_attempt_maker(nullptr);
    release_transport(engine);
    ike_address_update_release_link(engine);
    engine.sadb.logSelectorPair = nullptr;
  }
  // One tunnel per address, 10.0.1.1 upwards.
  IkeDispatchLink link(uint16_t tunnels) {
    IkeDispatchLink out = ike_dispatch_link(engine, IPSEC_RULE, 0, IKE_RULE, IKE_SA_KIND_IPSEC);
    out.serversPolicy = 1;
    out.findSa = [](IkeGetIkeSa&, IkeRequest&, IkeSa*) -> IkeSa* { return nullptr; };
    out.creation.tunnel = [tunnels](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      if (index >= tunnels) return false;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{static_cast<uint32_t>(0x0A000101 + index), 500, 17};
      return true;
    };
    return out;
  }
  IkeRequestCreateIPsecSa request(const char* owner) {
    IkeBundleKey key{};
    std::memcpy(key.bytes, owner, 4);
    IkeSelectorPair selectors{};
    return IkeRequestCreateIPsecSa(engine, IPSEC_RULE, key, selectors);
  }
  // The SAs of the engine towards the peer address, referenced.
  std::vector<IkeSa*> sasTo(uint32_t address) {
    std::vector<IkeSa*> all, out;
    engine.referenceSas(all);
    for (IkeSa* sa : all) {
      if (sa->peerEndpoint().address == address)
        out.push_back(sa);
      else
        ike_engine_put_sa(engine, sa);
    }
    return out;
  }
  Ike2Sa* established(uint16_t flags, uint32_t sa_flags, uint8_t state = 0xF7) {
    IkeSaSetup setup = initiator_setup();
    setup.flags = flags;
    setup.ike_rule = IKE_RULE;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(state);
    sa->setSaFlags(sa_flags);
    held.push_back(sa);
    return sa;
  }

  IkeEngine engine;
  std::vector<IkeSa*> held;
};

TEST_F(Ike2CreationTest, BundleRequestsMakeOneCreationWhoseAttemptSendsSaInitAndWhoseFailureIsReported) {
  IkeCreationTable& creations = ike_pending_creations(engine);
  const IkeGetIkeSa get{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};
  const IkeDispatchLink one_tunnel = link(1);
  auto first = request("AAAA");
  auto second = request("BBBB");
  EXPECT_TRUE(ike_dispatch_request(engine, creations, first, IPSEC_RULE, get, nullptr, one_tunnel));
  EXPECT_TRUE(ike_dispatch_request(engine, creations, second, IPSEC_RULE, get, nullptr, one_tunnel));
  EXPECT_EQ(creations.size(), 1u);
  EXPECT_EQ(g_exchanges, 1);

  // One IKEv2 initiator SA, whose IKE_SA_INIT left through the transport from its endpoint.
  std::vector<IkeSa*> attempts = sasTo(0x0A000101);
  ASSERT_EQ(attempts.size(), 1u);
  IkeSa* attempt = attempts[0];
  EXPECT_NE(dynamic_cast<Ike2Sa*>(attempt), nullptr);
  EXPECT_EQ(attempt->ikeRule(), IKE_RULE);
  EXPECT_EQ(attempt->flags() & IKE_SA_RESPONDER, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  uint64_t spi = 0;
  for (int i = 0; i < 8; ++i) spi = spi << 8 | g_sent[0][i];
  EXPECT_EQ(spi, attempt->localSpi());
  EXPECT_EQ(g_sent[0][18], IKE2_TYPE_SA_INIT);
  const auto& calls = ike_doubles::calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) {
                            return c.rfind("send T 10.0.1.1:500/17 10.0.0.1:500/17 ", 0) == 0 && c.size() > 3 &&
                                   c.substr(c.size() - 3) == " 28";
                          }),
            1);
  EXPECT_TRUE(g_reports.empty());

  // The peer never answers: the attempt dies (time-out); no tunnel is left, the creation ends and both requests
  // are reported to the SA database as failed without exchange (wide, message 423).
  IkeRequestDeleteIkeSa timeout(ike_reason(104));
  attempt->runEvents(&timeout, 0);
  ike_engine_put_sa(engine, attempt);
  EXPECT_EQ(creations.size(), 0u);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].owner, "AAAA");
  EXPECT_EQ(g_reports[1].owner, "BBBB");
  for (const Report& r : g_reports) {
    EXPECT_TRUE(r.wide);
    EXPECT_EQ(r.refKind, 1);
    EXPECT_EQ(r.spi, 0u);
  }
  EXPECT_TRUE(sasTo(0x0A000101).empty());
}

TEST_F(Ike2CreationTest, FailedAttemptGivesTheNextTunnelItsTurn) {
  IkeCreationTable& creations = ike_pending_creations(engine);
  const IkeGetIkeSa get{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};
  auto only = request("CCCC");
  ASSERT_TRUE(ike_dispatch_request(engine, creations, only, IPSEC_RULE, get, nullptr, link(2)));
  std::vector<IkeSa*> first = sasTo(0x0A000101);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(sasTo(0x0A000102).empty());
  IkeRequestDeleteIkeSa timeout(ike_reason(104));
  first[0]->runEvents(&timeout, 0);
  ike_engine_put_sa(engine, first[0]);
  std::vector<IkeSa*> second = sasTo(0x0A000102);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(creations.size(), 1u);
  EXPECT_EQ(g_sent.size(), 2u);
  EXPECT_TRUE(g_reports.empty());
  second[0]->runEvents(&timeout, 0);
  ike_engine_put_sa(engine, second[0]);
  EXPECT_EQ(creations.size(), 0u);
  EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(Ike2CreationTest, AnyVersionWhileThisSideMayNotInitiateMakesNoAttempt) {
  IkeCreationTable& creations = ike_pending_creations(engine);
  IkeDispatchLink disabled = link(1);
  disabled.initiatorEnabled = false;
  auto only = request("DDDD");
  EXPECT_FALSE(
      ike_dispatch_request(engine, creations, only, IPSEC_RULE, IkeGetIkeSa{IKE_RULE, 0, 1, 3}, nullptr, disabled));
  EXPECT_EQ(creations.size(), 0u);
  EXPECT_EQ(g_exchanges, 0);
}

TEST_F(Ike2CreationTest, FailedIPsecSaCreationReports422Or423) {
  struct Row {
    const char* name;
    uint8_t option1;
    bool exchange;
    uint32_t status;
    uint32_t stage;
    uint8_t state;
    int reports;
    bool wide;
  };
  const Row rows[] = {
      {"no exchange", 0, false, 0, 0, 0xF7, 1, true},
      {"failed before the IPsec SAs", 0, true, ike_xchg_status(IKE_XCHG_TIMEOUT), 1, 0xF7, 1, true},
      {"failed with IPsec SAs", 0, true, ike_xchg_status(IKE_XCHG_NO_PROPOSAL), 1, 0xF9, 1, false},
      {"succeeded", 0, true, 0, 1, 0xF9, 0, false},
      {"never started", 0, true, 0, 0, 0xF9, 1, false},
      {"first option set", 1, false, 0, 0, 0xF7, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_reports.clear();
    Ike2Sa* sa = established(0x16, 0, row.state);
    IkeBundleKey key{};
    std::memcpy(key.bytes, "EEEE", 4);
    IkeRequestCreateIPsecSa created(engine, IPSEC_RULE, key, IkeSelectorPair{}, row.option1);
    if (row.exchange) {
      TestExchange exchange(sa, nullptr);
      exchange.setStatus(row.status, 0);
      exchange.flags = (exchange.flags & ((1u << IKE_XCHG_STAGE_SHIFT) - 1)) | row.stage << IKE_XCHG_STAGE_SHIFT;
      created.onComplete(&exchange);
    } else {
      created.onComplete(nullptr);
    }
    ASSERT_EQ(g_reports.size(), static_cast<size_t>(row.reports));
    if (row.reports == 0) continue;
    EXPECT_EQ(g_reports[0].owner, "EEEE");
    EXPECT_EQ(g_reports[0].wide, row.wide);
    EXPECT_EQ(g_reports[0].refKind, row.exchange ? 2 : 1);
    EXPECT_EQ(g_reports[0].spi, row.exchange ? sa->localSpi() : 0u);
  }
}

TEST_F(Ike2CreationTest, AddressUpdateTable) {
  struct Row {
    const char* name;
    uint16_t flags;
    uint32_t sa_flags;
    uint8_t state;
    uint32_t picked;  // the new local address (0: none)
    bool allowed;
    uint8_t option1;
    bool dies;
    uint32_t local_after;
    int exchanges;
  };
  constexpr uint32_t OLD = 0x0A000001, NEW = 0x0A000009;
  const Row rows[] = {
      {"not established", 0x16, 0x2000, 0xF4, NEW, true, 0, true, OLD, 0},
      {"without MOBIKE", 0x16, 0, 0xF7, NEW, true, 0, true, OLD, 0},
      {"address unchanged", 0x16, 0x2000, 0xF7, OLD, true, 0, false, OLD, 0},
      {"address unchanged, asked to go on", 0x16, 0x2000, 0xF7, OLD, true, 1, false, OLD, 1},
      {"pair not allowed", 0x16, 0x2000, 0xF7, NEW, false, 0, true, OLD, 0},
      {"new address", 0x16, 0x2000, 0xF7, NEW, true, 0, false, NEW, 1},
      {"no address left", 0x16, 0x2000, 0xF7, 0, true, 0, false, 0, 0},
      {"may not switch", 0x06, 0x2000, 0xF7, NEW, true, 0, true, OLD, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IkeAddressUpdateLink update;
    // The SA's own port, so that an unchanged address gives the same endpoint.
    update.nattPort = [] { return static_cast<uint16_t>(500); };
    const uint32_t picked = row.picked;
    update.pickLocal = [picked](IkeEndpoint&, IkeEndpoint& local, bool& unreachable) {
      local.address = picked;
      unreachable = false;
      return picked != 0;
    };
    const bool allowed = row.allowed;
    update.allows = [allowed](uint32_t, const IkeEndpoint&, const IkeEndpoint&) { return allowed; };
    update.peerOverTcp = [](uint32_t, const IkeEndpoint&) { return false; };
    ike_address_update_set_link(engine, update);
    g_exchanges = 0;
    Ike2Sa* sa = established(row.flags, row.sa_flags, row.state);
    IkeRequestUpdateSaAddresses asked(row.option1, 0);
    asked.execute(sa);
    EXPECT_EQ(sa->isDying(), row.dies);
    if (row.dies) {
      EXPECT_EQ(sa->deleteReason() >> 16, 34u);
    }
    EXPECT_EQ(sa->localEndpoint().address, row.local_after);
    EXPECT_EQ(g_exchanges, row.exchanges);
  }
}

TEST_F(Ike2CreationTest, IPsecSaDeletionWaitsForARekeyOrDeletionInProgress) {
  struct Row {
    const char* name;
    uint32_t reason;
    bool rekey_parked;
    uint32_t status;
    int exchanges;
  };
  const Row rows[] = {
      {"expiry, nothing else under way", 2, false, 2, 1},
      {"expiry while a rekey of it waits", 2, true, 2, 0},
      {"expiry of an SA already gone", 2, false, 0, 0},
      {"IKE SA deletion batch of an SA already gone", 7, false, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t status = row.status;
    engine.sadb.inSaStatus = [status](uint32_t, uint32_t) { return status; };
    g_exchanges = 0;
    Ike2Sa* sa = established(0x16, 0, 0xF9);
    const uint32_t spis[3] = {0, 0x1234, 0};
    IkeRequestRekeyIPsecSa rekey(IPSEC_RULE, 2, spis, IkeBundleKey{}, IkeSelectorPair{});
    if (row.rekey_parked) sa->finishHandler(&rekey, false);
    EXPECT_EQ(sa->hasChildSaRequest(0xC00, 1, 0x1234), row.rekey_parked);
    EXPECT_FALSE(sa->hasChildSaRequest(0xC00, 1, 0x9999));
    EXPECT_FALSE(sa->hasChildSaRequest(0x400000, 1, 0x1234));
    IkeSpiLists lists;
    lists.spis[1].push_back(0x1234);
    IkeRequestDeleteIPsecSa deletion(row.reason, lists);
    deletion.execute(sa);
    EXPECT_EQ(g_exchanges, row.exchanges);
  }
}

TEST_F(Ike2CreationTest, FinishedIkeSaRekeyMovesTheRequestsAndDeletesTheOldSa) {
  Ike2Sa* old = established(0x16, 0, 0xF7);
  Ike2Sa* successor = established(0x16, 0, 0xF7);
  IkeRequestRekeyIkeSa rekey(old, ike_reason(20));
  // Only the SA being rekeyed waits for its rekeying phase.
  EXPECT_FALSE(rekey.isReadyFor(old));
  EXPECT_TRUE(rekey.isReadyFor(successor));
  const uint32_t spis[3] = {0, 0x1234, 0};
  IkeRequestRekeyIPsecSa waiting(IPSEC_RULE, 2, spis, IkeBundleKey{}, IkeSelectorPair{});
  old->finishHandler(&waiting, false);
  ASSERT_TRUE(old->hasChildSaRequest(0xC00, 1, 0x1234));
  // The end of that SA's lifetime, which waits for the rekey.
  IkeSpiLists lists;
  lists.spis[1].push_back(0x1234);
  IkeRequestDeleteIPsecSa expired(2, lists);
  expired.execute(old);
  ASSERT_FALSE(old->hasChildSaRequest(0x800, 1, 0x1234));

  // A failed exchange changes nothing.
  {
    TestExchange failed(old, nullptr);
    failed.setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
    rekey.setNewSpi(successor->localSpi());
    rekey.onComplete(&failed);
    EXPECT_EQ(old->successorSpi(), 0u);
    EXPECT_TRUE(old->hasChildSaRequest(0xC00, 1, 0x1234));
  }
  g_exchanges = 0;
  TestExchange done(old, nullptr);
  done.setStatus(0, 0);
  done.flags |= 1u << IKE_XCHG_STAGE_SHIFT;
  rekey.onComplete(&done);
  EXPECT_EQ(old->successorSpi(), successor->localSpi());
  EXPECT_FALSE(old->hasChildSaRequest(0xC00, 1, 0x1234));
  // The lifetime deletion went along with the rekey, to be asked again where the IPsec SAs go.
  EXPECT_TRUE(successor->hasChildSaRequest(0x800, 1, 0x1234));
  // The old SA goes with the request's reason: its delete exchange started.
  EXPECT_EQ(old->state() & 0xF0, 0x20);
}

TEST_F(Ike2CreationTest, FirstAuthenticatedAttemptGetsTheRequestsAndTheOtherIsDeleted) {
  int children = 0;
  static int* child_count = nullptr;
  child_count = &children;
  Ike2Sa::registerExchange(IKE2_CLASS_CHILD, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
    ++*child_count;
    return new TestExchange(&s, r, IKE2_TYPE_CREATE_CHILD_SA, IKE2_CLASS_CHILD);
  });
  IkeCreationTable& creations = ike_pending_creations(engine);
  IkeDispatchLink two = link(2);
  two.serversPolicy = 2;
  const IkeGetIkeSa get{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};
  auto first = request("FFFF");
  auto second = request("GGGG");
  ASSERT_TRUE(ike_dispatch_request(engine, creations, first, IPSEC_RULE, get, nullptr, two));
  ASSERT_TRUE(ike_dispatch_request(engine, creations, second, IPSEC_RULE, get, nullptr, two));
  std::vector<IkeSa*> a = sasTo(0x0A000101), b = sasTo(0x0A000102);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(g_sent.size(), 2u);
  const uint64_t loser_spi = b[0]->localSpi();
  ike_engine_put_sa(engine, b[0]);

  // The first attempt authenticates and its IKE_SA_INIT ends, as the end of its setup does, on its own thread.
  auto* winner = static_cast<Ike2Sa*>(a[0]);
  winner->setState(0xF7);
  RunOn authenticated([](IkeSa* sa) {
    auto* v2 = static_cast<Ike2Sa*>(sa);
    IkeExchange* init = v2->exchangeAt(0) != nullptr ? v2->exchangeAt(0)->exchange() : nullptr;
    ASSERT_NE(init, nullptr);
    init->setStatus(0, 0);
    IkeExchange::destroy(init);
  });
  winner->runEvents(&authenticated, 0);

  // The creation is over: the winner runs the requests, the other attempt was deleted as superfluous (38).
  EXPECT_EQ(creations.size(), 0u);
  EXPECT_GE(children, 1);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(ike_engine_get_sa(engine, loser_spi), nullptr);
  EXPECT_FALSE(winner->isDying());
  winner->markDying(ike_reason(94));
  ike_engine_put_sa(engine, winner);
  Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
}

TEST_F(Ike2CreationTest, AttemptThatCannotStartEndsTheCreation) {
  IkeCreationTable& creations = ike_pending_creations(engine);
  // The engine pauses once the attempt's SA exists: the new SA cannot start IKE_SA_INIT, parks the creation's
  // request and, with no exchange at all, dies; the parked request is refused and the creation ends.
  IkeDispatchLink pausing = link(1);
  pausing.creation.newAttempt = [this, make = pausing.creation.newAttempt](const IkeEndpoint& l, const IkeEndpoint& r) {
    IkeSa* sa = make(l, r);
    engine.paused = 1;
    return sa;
  };
  auto only = request("HHHH");
  EXPECT_FALSE(
      ike_dispatch_request(engine, creations, only, IPSEC_RULE, IkeGetIkeSa{IKE_RULE, 0, 1, 2}, nullptr, pausing));
  engine.paused = 0;
  EXPECT_EQ(creations.size(), 0u);
  EXPECT_TRUE(g_sent.empty());
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].owner, "HHHH");
  EXPECT_TRUE(g_reports[0].wide);
  EXPECT_TRUE(sasTo(0x0A000101).empty());
}

TEST_F(Ike2CreationTest, HeldTicketMakesTheFirstAttemptResumeAndAFailedResumptionFallsBackToSaInit) {
  IkeCreationTable& creations = ike_pending_creations(engine);
  char folder[] = "/tmp/ike2_resume_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  engine.ticketFolder.set(std::string(folder) + "/");
  CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption secret");
  static std::vector<size_t>* resumed = nullptr;
  std::vector<size_t> tickets;
  resumed = &tickets;
  ike_set_attempt_maker(ike2_attempt_maker, ike2_fallback_attempt_maker);
  const std::vector<uint8_t> ticket(40, 0xAB);
  constexpr uint32_t GATEWAY = 0x0A000101;
  struct Row {
    const char* name;
    bool ticket_held;
    bool resume_registered;
    std::vector<size_t> resumed;  // the ticket sizes the resumption attempts carried
    bool ticket_left;
  };
  const Row rows[] = {
      {"ticket held: resumption, then IKE_SA_INIT", true, true, {40}, false},
      {"no ticket: IKE_SA_INIT at once", false, true, {}, false},
      {"no resumption exchange: the ticket stays", true, false, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tickets.clear();
    g_sent.clear();
    g_reports.clear();
    Ike2Sa::registerExchange(IKE2_CLASS_RESUME, nullptr);
    if (row.resume_registered)
      Ike2Sa::registerExchange(IKE2_CLASS_RESUME, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
        resumed->push_back(s.resumptionTicket.size());
        // The gateway refuses the ticket: the exchange fails and the SA goes.
        auto* exchange = new TestExchange(&s, r, IKE2_TYPE_SESSION_RESUME, IKE2_CLASS_RESUME);
        exchange->setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR), 0);
        s.noteFailure(ike_reason(105));
        return exchange;
      });
    if (row.ticket_held) {
      ASSERT_TRUE(ike_ticket_save(engine.ticketFolder, GATEWAY, IKE_SA_KIND_IPSEC, 3600, ticket));
    }
    auto asking = request("RRRR");
    ASSERT_TRUE(
        ike_dispatch_request(engine, creations, asking, IPSEC_RULE, IkeGetIkeSa{IKE_RULE, 0, 1, 2}, nullptr, link(1)));
    EXPECT_EQ(tickets, row.resumed);
    std::vector<uint8_t> left;
    EXPECT_EQ(ike_ticket_load(engine.ticketFolder, GATEWAY, IKE_SA_KIND_IPSEC, left), row.ticket_left);

    // The one gateway now runs IKE_SA_INIT; the creation goes on with it.
    std::vector<IkeSa*> attempts = sasTo(GATEWAY);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]->creationExchange(), IKE2_CLASS_INIT);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(creations.size(), 1u);
    EXPECT_TRUE(g_reports.empty());

    // When that fails too, no further attempt follows and the request is reported.
    IkeRequestDeleteIkeSa timeout(ike_reason(104));
    attempts[0]->runEvents(&timeout, 0);
    ike_engine_put_sa(engine, attempts[0]);
    EXPECT_EQ(creations.size(), 0u);
    EXPECT_EQ(g_reports.size(), 1u);
    EXPECT_TRUE(sasTo(GATEWAY).empty());
  }
  Ike2Sa::registerExchange(IKE2_CLASS_RESUME, nullptr);
  CM::ClearPresharedKeys();
  engine.ticketFolder.set("");
  std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// The peer's REDIRECT ends the attempt's IKE_SA_INIT (status 90) and the SA with it.
void redirect_attempt(IkeSa* sa, uint32_t gateway) {
  RunOn answer([gateway](IkeSa* on) {
    auto* v2 = static_cast<Ike2Sa*>(on);
    v2->setRedirectAddress(gateway);
    IkeExchangeSlot* slot = v2->exchangeAt(0);
    if (slot != nullptr && slot->exchange() != nullptr) slot->exchange()->setStatus(ike_xchg_status(90), 0);
  });
  sa->runEvents(&answer, 0);
  IkeRequestDeleteIkeSa end(ike_reason(90));
  sa->runEvents(&end, 0);
}

// Redirects within REDIRECT_CHAIN take the attempt's slot to the new gateway, whose IKE_SA_INIT names the gateway
// it came from; one past the chain is refused with message 77 and the slot goes to the next tunnel.
TEST_F(Ike2CreationTest, RedirectedAttemptGoesToTheNewGatewayWithinTheChain) {
  ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(1);
  std::vector<std::pair<uint32_t, std::string>> logged;
  engine.log = [&logged](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
  IkeCreationTable& creations = ike_pending_creations(engine);
  const IkeGetIkeSa get{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};
  IkeDispatchLink redirecting = link(2);
  ike2_creation_redirects(engine, IPSEC_RULE, IKE_RULE, IKE_SA_KIND_IPSEC, redirecting.creation);
  auto only = request("RRRR");
  ASSERT_TRUE(ike_dispatch_request(engine, creations, only, IPSEC_RULE, get, nullptr, redirecting));
  std::vector<IkeSa*> first = sasTo(0x0A000101);
  ASSERT_EQ(first.size(), 1u);
  redirect_attempt(first[0], 0x0A000909);
  ike_engine_put_sa(engine, first[0]);

  std::vector<IkeSa*> second = sasTo(0x0A000909);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->redirectAddress(), 0x0A000101u);
  EXPECT_TRUE(sasTo(0x0A000102).empty()) << "the slot went to the new gateway, not to the next tunnel";
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(creations.size(), 1u);

  // A second redirect is one more than the chain allows.
  redirect_attempt(second[0], 0x0A000A0A);
  ike_engine_put_sa(engine, second[0]);
  EXPECT_TRUE(sasTo(0x0A000A0A).empty());
  std::vector<IkeSa*> third = sasTo(0x0A000102);
  ASSERT_EQ(third.size(), 1u);
  const auto refused = std::find_if(logged.begin(), logged.end(), [](const auto& entry) {
    return entry.first == 77 && entry.second.find("Redirect to IP 10.0.10.10") != std::string::npos &&
           entry.second.find("max allowed number of Redirects exceeded (1)") != std::string::npos;
  });
  EXPECT_NE(refused, logged.end());
  // Refused by the gateway (a time-out would try its next port).
  IkeRequestDeleteIkeSa refusal(ike_reason(105));
  third[0]->runEvents(&refusal, 0);
  ike_engine_put_sa(engine, third[0]);
  EXPECT_EQ(creations.size(), 0u);
  engine.log = nullptr;
  ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(5);
}

// The policy's tunnel names the local address but no local port: the first attempt takes the gateway's port and
// the engine's own IKE port (the NAT-T pair when the plain port is not allowed), and its IKE_SA_INIT leaves from
// that socket.
TEST_F(Ike2CreationTest, FirstAttemptSendsFromTheEnginesPortWhenTheTunnelNamesNone) {
  struct Case {
    int32_t nattPolicy;
    int32_t ikePort;
    uint16_t tunnelPort;
    const char* sent;
  };
  for (const Case& c : {Case{1, 500, 500, "send T 10.0.1.1:500/17 10.0.0.1:500/17 "},
                        Case{1, 1500, 0, "send T 10.0.1.1:1500/17 10.0.0.1:1500/17 "},
                        Case{1, 500, 7500, "send T 10.0.1.1:7500/17 10.0.0.1:500/17 "},
                        Case{65, 500, 500, "send T 10.0.1.1:4500/17 10.0.0.1:4500/17 "}}) {
    SCOPED_TRACE(c.sent);
    ZOZIDUV::server.IKE.NATT_POLICY.set(c.nattPolicy);
    ZOZIDUV::server.IKE.IKE_PORT.set(c.ikePort);
    ike_doubles::reset();
    IkeCreationTable& creations = ike_pending_creations(engine);
    const IkeGetIkeSa get{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};
    IkeDispatchLink portless = link(1);
    portless.creation.tunnel = [port = c.tunnelPort](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote,
                                                     IkeTunnelPorts&) {
      if (index != 0) return false;
      local = IkeEndpoint{0x0A000001, 0, 17};
      remote = IkeEndpoint{0x0A000101, port, 17};
      return true;
    };
    ike2_creation_redirects(engine, IPSEC_RULE, IKE_RULE, IKE_SA_KIND_IPSEC, portless.creation);
    auto only = request("PPPP");
    ASSERT_TRUE(ike_dispatch_request(engine, creations, only, IPSEC_RULE, get, nullptr, portless));
    const auto& calls = ike_doubles::calls();
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [&c](const std::string& call) { return call.rfind(c.sent, 0) == 0; }),
        1)
        << ::testing::PrintToString(calls);
    std::vector<IkeSa*> attempts = sasTo(0x0A000101);
    ASSERT_EQ(attempts.size(), 1u);
    // Refused by the gateway (a time-out would try its next port).
    IkeRequestDeleteIkeSa refusal(ike_reason(105));
    attempts[0]->runEvents(&refusal, 0);
    ike_engine_put_sa(engine, attempts[0]);
    EXPECT_EQ(creations.size(), 0u);
  }
  ZOZIDUV::server.IKE.NATT_POLICY.set(1);
  ZOZIDUV::server.IKE.IKE_PORT.set(500);
}

}  // namespace

// An attempt without a UDP endpoint goes over TCP: its SA waits in state 0x10 for the connection, whose arrival
// starts IKE_SA_INIT over it; a connection that fails ends the attempt and the next tunnel gets its turn.
TEST_F(Ike2CreationTest, AttemptsOverTcpWaitForTheirConnection) {
  IkeCreationTable& creations = ike_pending_creations(engine);
  const IkeGetIkeSa get{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};
  IkeDispatchLink over_tcp = link(2);
  over_tcp.creation.tunnel = [](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
    if (index >= 2) return false;
    local = IkeEndpoint{0x0A000001, 0, 6};
    remote = IkeEndpoint{static_cast<uint32_t>(0x0A000101 + index), 4500, 6};
    return true;
  };
  auto count = [](const std::string& prefix) {
    const auto& calls = ike_doubles::calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  auto only = request("EEEE");
  ASSERT_TRUE(ike_dispatch_request(engine, creations, only, IPSEC_RULE, get, nullptr, over_tcp));
  std::vector<IkeSa*> first = sasTo(0x0A000101);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->state(), 0x10);
  EXPECT_EQ(g_exchanges, 0);
  EXPECT_EQ(count("connect T " + std::to_string(first[0]->localSpi()) + " 10.0.1.1:4500/6 10.0.0.1"), 1);

  // Refused: the attempt ends at once and the second tunnel is tried the same way.
  ike_tcp_connected(engine, first[0]->localSpi(), IkeEndpoint{0, 0, 0}, IkeEndpoint{0x0A000101, 4500, 6});
  EXPECT_TRUE(first[0]->isDying());
  ike_engine_put_sa(engine, first[0]);
  EXPECT_TRUE(sasTo(0x0A000101).empty());
  std::vector<IkeSa*> second = sasTo(0x0A000102);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->state(), 0x10);
  EXPECT_EQ(creations.size(), 1u);
  EXPECT_EQ(g_exchanges, 0);
  EXPECT_EQ(count("connect T " + std::to_string(second[0]->localSpi()) + " 10.0.1.2:4500/6 10.0.0.1"), 1);

  // Connected: the SA takes the connection's endpoints and IKE_SA_INIT leaves over it.
  const IkeEndpoint local{0x0A000001, 40001, 6}, remote{0x0A000102, 4500, 6};
  ike_tcp_connected(engine, second[0]->localSpi(), local, remote);
  EXPECT_EQ(g_exchanges, 1);
  EXPECT_EQ(second[0]->localEndpoint(), local);
  EXPECT_EQ(second[0]->peerEndpoint(), remote);
  EXPECT_GE(second[0]->state(), 0xF0);
  EXPECT_EQ(count("hold T 40001"), 1);
  EXPECT_EQ(count("send T 10.0.1.2:4500/6 10.0.0.1:40001/6 "), 1);

  IkeRequestDeleteIkeSa timeout(ike_reason(104));
  second[0]->runEvents(&timeout, 0);
  ike_engine_put_sa(engine, second[0]);
  EXPECT_EQ(creations.size(), 0u);
}
