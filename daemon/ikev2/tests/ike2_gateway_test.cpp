// Gateway attempts: redirect limits and policy, the port order, and resumption followed by IKE_SA_INIT.
#include <ikev2/ike2_gateway.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder {
  std::vector<std::pair<uint32_t, std::string>> logs;
  std::vector<uint32_t> deletes;
  std::vector<uint8_t> prepared;
  bool allowTarget = false;
  bool resumable = true;
  bool localFound = true;
  Ike2AttemptHooks hooks() {
    Ike2AttemptHooks h;
    h.policyAllows = [this](uint32_t) { return allowTarget; };
    h.pickLocal = [this](const Ike2AttemptEndpoint&, Ike2AttemptEndpoint& local) {
      if (localFound) local.address = 0x0A000001;
      return localFound;
    };
    h.prepare = [this](uint8_t cls, const Ike2AttemptEndpoint&, const Ike2AttemptEndpoint&) {
      prepared.push_back(cls);
      return cls == IKE2_CLASS_SA_INIT || resumable;
    };
    h.deleteOld = [this](uint32_t reason) { deletes.push_back(reason); };
    h.log = [this](uint32_t message, const std::string& text) { logs.emplace_back(message, text); };
    return h;
  }
};

const uint32_t kTarget = 0x0A000302;

Ike2FinishedAttempt redirected(bool known) {
  Ike2FinishedAttempt f;
  f.status = IKE2_STATUS_REDIRECTED;
  f.creatingClass = IKE2_CLASS_SA_INIT;
  f.redirectAddress = kTarget;
  f.peerKnown = known;
  f.peerIdentity = "gw1";
  return f;
}

TEST(Ike2Gateway, FirstAttemptTakesTheIkePortAndResumes) {
  Recorder r;
  Ike2AttemptSettings s;
  Ike2GatewayAttempt a{500, 4500, 4500, 0};
  Ike2AttemptEndpoint remote{0x0A000002, 0, 0}, local;
  uint8_t cls = 0;
  ASSERT_TRUE(ike2_process_redirect(nullptr, a, remote, local, s, r.hooks(), cls));
  EXPECT_EQ(cls, IKE2_CLASS_RESUME);
  EXPECT_EQ(remote.port, 500);
  EXPECT_EQ(remote.transport, IKE2_TRANSPORT_UDP);
  EXPECT_EQ(local.port, 500);
  EXPECT_EQ(local.address, 0x0A000001u);
  EXPECT_EQ(a.ikePort, 0);

  // The resumption attempt failed: IKE_SA_INIT to the same gateway; a failed IKE_SA_INIT ends the request.
  Ike2FinishedAttempt failed;
  failed.status = 13;
  failed.creatingClass = IKE2_CLASS_RESUME;
  ASSERT_TRUE(ike2_process_redirect(&failed, a, remote, local, s, r.hooks(), cls));
  EXPECT_EQ(cls, IKE2_CLASS_SA_INIT);
  EXPECT_EQ(remote.address, 0x0A000002u);
  failed.creatingClass = IKE2_CLASS_SA_INIT;
  EXPECT_FALSE(ike2_process_redirect(&failed, a, remote, local, s, r.hooks(), cls));

  // Without a ticket the first attempt is IKE_SA_INIT.
  Recorder none;
  none.resumable = false;
  Ike2GatewayAttempt b{500, 4500, 4500, 0};
  Ike2AttemptEndpoint remote2{0x0A000002, 0, 0}, local2;
  ASSERT_TRUE(ike2_process_redirect(nullptr, b, remote2, local2, s, none.hooks(), cls));
  EXPECT_EQ(cls, IKE2_CLASS_SA_INIT);
  EXPECT_EQ(none.prepared, (std::vector<uint8_t>{IKE2_CLASS_RESUME, IKE2_CLASS_SA_INIT}));
}

TEST(Ike2Gateway, PortTable) {
  struct Case {
    const char* name;
    uint32_t nattPolicy;
    bool tcp;
    Ike2GatewayAttempt attempt;
    bool again;
    uint16_t remotePort;
    uint16_t localPort;
    uint8_t transport;
    size_t logs132;
  };
  const Case cases[] = {
      {"IKE port", 1, true, {500, 4500, 4500, 0}, true, 500, 500, IKE2_TRANSPORT_UDP, 0},
      {"bit 0x40: NAT-T port", 0x41, true, {500, 4500, 4500, 0}, true, 4500, 4500, IKE2_TRANSPORT_UDP, 1},
      {"bit 0x40 without NAT-T: TCP", 0x40, true, {500, 0, 4443, 0}, true, 4443, 0, IKE2_TRANSPORT_TCP, 1},
      {"bit 0x40, no NAT-T or TCP port", 0x41, true, {500, 0, 0, 0}, false, 0, 0, 0, 1},
      {"bit 0x40, TCP disabled", 0x40, false, {500, 0, 4443, 0}, false, 0, 0, 0, 2},
      {"NAT-T not allowed: TCP", 0, true, {0, 4500, 4443, 0}, true, 4443, 0, IKE2_TRANSPORT_TCP, 1},
      {"nothing left", 1, true, {0, 0, 0, 0}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Ike2AttemptSettings s;
    s.nattPolicy = c.nattPolicy;
    s.tcpEnabled = c.tcp;
    Ike2GatewayAttempt a = c.attempt;
    Ike2AttemptEndpoint remote{0x0A000002, 0, 0}, local;
    uint8_t cls = 0;
    EXPECT_EQ(ike2_process_redirect(nullptr, a, remote, local, s, r.hooks(), cls), c.again);
    EXPECT_EQ(remote.port, c.remotePort);
    EXPECT_EQ(local.port, c.localPort);
    EXPECT_EQ(remote.transport, c.transport);
    size_t n = 0;
    for (const auto& l : r.logs) n += l.first == 132;
    EXPECT_EQ(n, c.logs132);
  }
}

TEST(Ike2Gateway, RedirectTable) {
  struct Case {
    const char* name;
    uint32_t policy, chain, extip;
    bool known, listed;
    uint8_t redirects;
    bool again;
    const char* reason;  // of message 77
    bool defaults;
  };
  const Case cases[] = {
      {"listed target", 2, 5, 0, true, true, 0, true, nullptr, false},
      {"fifth redirect", 2, 5, 0, true, true, 4, true, nullptr, false},
      {"sixth redirect with chain 5", 2, 5, 0, true, true, 5, false, ": max allowed number of Redirects exceeded (5)",
       false},
      {"chain 1 refuses the next hop", 2, 1, 2, true, true, 1, false, ": max allowed number of Redirects exceeded (1)",
       false},
      {"unauthenticated with policy 1", 1, 5, 2, false, true, 0, false,
       ": redirects from unauthenticated servers disabled by local policy", false},
      {"unauthenticated with policy 2", 2, 5, 2, false, true, 0, true, nullptr, false},
      {"outside the policy, EXTIP 0", 2, 5, 0, true, false, 0, false, ": redirect IP not listed in local policy",
       false},
      {"outside the policy, EXTIP 1, authenticated", 2, 5, 1, true, false, 0, true, nullptr, true},
      {"outside the policy, EXTIP 1, unauthenticated", 2, 5, 1, false, false, 0, false,
       ": redirect IP not listed in local policy", false},
      {"outside the policy, EXTIP 2", 2, 5, 2, false, false, 0, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.allowTarget = c.listed;
    Ike2AttemptSettings s;
    s.redirectPolicy = c.policy;
    s.redirectChain = c.chain;
    s.redirectExtIp = c.extip;
    // The IKE port was used for the gateway that redirected.
    Ike2GatewayAttempt a{0, 4500, 4500, c.redirects};
    Ike2AttemptEndpoint remote{0x0A000002, 500, IKE2_TRANSPORT_UDP}, local{0x0A000001, 500, IKE2_TRANSPORT_UDP};
    Ike2FinishedAttempt f = redirected(c.known);
    uint8_t cls = 0;
    EXPECT_EQ(ike2_process_redirect(&f, a, remote, local, s, r.hooks(), cls), c.again);
    if (c.reason) {
      ASSERT_EQ(r.logs.size(), 1u);
      EXPECT_EQ(r.logs[0].first, 77u);
      EXPECT_EQ(r.logs[0].second, std::string("IKE\tRedirect to IP 10.0.3.2 issued by gw1 is rejected") + c.reason);
      EXPECT_TRUE(r.deletes.empty());
      EXPECT_EQ(a.redirects, c.redirects);
      continue;
    }
    EXPECT_EQ(cls, IKE2_CLASS_RESUME);
    EXPECT_EQ(remote.address, kTarget);
    EXPECT_EQ(a.redirects, c.redirects + 1);
    EXPECT_EQ(r.deletes, std::vector<uint32_t>{0x5A0000});
    // Default ports start over at the IKE port; otherwise the request goes on with the ports it has left.
    EXPECT_EQ(remote.port, c.defaults ? 500 : 4500);
  }
}

TEST(Ike2Gateway, PortChangeAndLocalAddress) {
  Recorder r;
  Ike2AttemptSettings s;
  // The SA moved to the NAT-T port and timed out there: the NAT-T port is used up and IKE over TCP is tried.
  Ike2GatewayAttempt a{0, 4500, 4500, 0};
  Ike2AttemptEndpoint remote{0x0A000002, 4500, IKE2_TRANSPORT_UDP}, local{0x0A000001, 4500, IKE2_TRANSPORT_UDP};
  Ike2FinishedAttempt f;
  f.status = IKE2_STATUS_PORT_CHANGE;
  f.creatingClass = IKE2_CLASS_SA_INIT;
  uint8_t cls = 0;
  ASSERT_TRUE(ike2_process_redirect(&f, a, remote, local, s, r.hooks(), cls));
  EXPECT_EQ(remote.port, 4500);
  EXPECT_EQ(remote.transport, IKE2_TRANSPORT_TCP);
  EXPECT_EQ(local.transport, IKE2_TRANSPORT_TCP);
  EXPECT_EQ(a.nattPort, 0);
  EXPECT_EQ(a.tcpPort, 0);
  EXPECT_EQ(cls, IKE2_CLASS_RESUME);
  // With no port left, that time-out ends the attempts.
  Ike2GatewayAttempt spent{0, 4500, 0, 0};
  remote = {0x0A000002, 4500, IKE2_TRANSPORT_UDP};
  local = {0x0A000001, 4500, IKE2_TRANSPORT_UDP};
  EXPECT_FALSE(ike2_process_redirect(&f, spent, remote, local, s, r.hooks(), cls));
  EXPECT_EQ(spent.nattPort, 0);
  // Before the SA got that far, the next candidate port is tried.
  Ike2GatewayAttempt early{0, 4500, 0, 0};
  f.belowEstablishing = true;
  remote.port = 500;
  ASSERT_TRUE(ike2_process_redirect(&f, early, remote, local, s, r.hooks(), cls));
  EXPECT_EQ(remote.port, 4500);
  EXPECT_EQ(early.nattPort, 0);
  f.belowEstablishing = false;
  // A port change to a port that was not the NAT-T port ends the attempts.
  Ike2GatewayAttempt b{0, 4500, 0, 0};
  remote.port = 500;
  EXPECT_FALSE(ike2_process_redirect(&f, b, remote, local, s, r.hooks(), cls));

  Recorder lost;
  lost.localFound = false;
  Ike2GatewayAttempt c{500, 0, 0, 0};
  Ike2AttemptEndpoint remote2{0x0A000002, 0, 0}, local2;
  EXPECT_FALSE(ike2_process_redirect(nullptr, c, remote2, local2, s, lost.hooks(), cls));
  ASSERT_EQ(lost.logs.size(), 1u);
  EXPECT_EQ(lost.logs[0].second, "IKE\tCannot gel local IP address for peer 10.0.0.2");
}

}  // namespace
