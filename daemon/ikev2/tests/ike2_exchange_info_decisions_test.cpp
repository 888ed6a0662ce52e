#include <arpa/inet.h>
#include <ikev2/ike2_exchange_info_decisions.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

using Bytes = std::vector<uint8_t>;

// The body excludes the 4-byte generic header, which chain() adds once it knows the payload that
// follows.
struct Payload {
  uint8_t type;
  Bytes body;
};

// The inner payload chain of a request: the first type and the bytes.
std::pair<uint8_t, Bytes> chain(const std::vector<Payload>& payloads) {
  Bytes out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // The length counts the header too: a notification with 4 data bytes has a body of 8 and a
    // length of 12.
    const uint32_t length = static_cast<uint32_t>(4 + payloads[i].body.size());
    // Each header names the type of the payload after it, and 0 ends the chain. The first
    // payload's type has no header before it, so it is returned separately.
    out.push_back(i + 1 < payloads.size() ? payloads[i + 1].type : 0);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), payloads[i].body.begin(), payloads[i].body.end());
  }
  // An empty list gives type 0 and no bytes, which is the empty liveness request.
  return {payloads.empty() ? uint8_t{0} : payloads[0].type, out};
}

// The body starts with protocol, an SPI size of 0 and the type with its high byte first: 16407
// becomes 0x40, 0x17.
Payload notify(uint16_t type, const Bytes& data, uint8_t protocol = 0) {
  Bytes body{protocol, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  body.insert(body.end(), data.begin(), data.end());
  return {41, body};
}

// A delete for protocol 1 has SPI size 0 and is used with an empty list; other protocols use
// 4-byte SPIs. Only the low byte of the count is written, so the list must stay below 256 entries.
Payload del(uint8_t protocol, const std::vector<uint32_t>& spis) {
  Bytes body{protocol, static_cast<uint8_t>(protocol == 1 ? 0 : 4), 0, static_cast<uint8_t>(spis.size())};
  for (uint32_t spi : spis) {
    // Writes the high byte first whatever the host's order: 0x11223344 becomes 11 22 33 44. SPIs
    // passed here must therefore not go through htonl() first.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(spi >> shift));
  }
  return {42, body};
}

// After the type and three zero bytes, each attribute is a 2-byte type, a 2-byte length and its
// value. An empty value leaves just the 4-byte attribute header.
Payload cp(uint8_t cfg_type, const std::vector<std::pair<uint16_t, Bytes>>& attributes) {
  Bytes body{cfg_type, 0, 0, 0};
  for (const auto& [type, value] : attributes) {
    body.push_back(static_cast<uint8_t>(type >> 8));
    body.push_back(static_cast<uint8_t>(type));
    body.push_back(static_cast<uint8_t>(value.size() >> 8));
    body.push_back(static_cast<uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
  }
  return {47, body};
}

// Returns 0 when the request was accepted, otherwise the error code. Redirect support is off
// unless a test asks for it.
uint32_t read(const std::vector<Payload>& payloads, Ike2InfoReceived& out, bool redirect = false) {
  const auto [first, bytes] = chain(payloads);
  Ike2InfoContext context;
  context.redirectNegotiated = redirect;
  return ike2_info_read_request(first, bytes.data(), static_cast<uint32_t>(bytes.size()), context, out);
}

TEST(Ike2Info, ReceivedRequestsAndTheirPurpose) {
  struct Case {
    const char* name;
    std::vector<Payload> payloads;
    uint8_t mode;
    uint8_t purpose;
    bool deletesIkeSa;
  };
  // Mode and purpose are separate results: a liveness check, an address switch and a COOKIE2
  // request all read as IKE2_INFO_LIVENESS but give purposes 10, 24 and 23. Attribute 0x0FFF makes
  // a CFG_REQUEST a liveness check even among other attributes, but has no such effect in a
  // CFG_SET. Of the errors here, 24 and 7 end the IKE SA and 14 does not.
  const Case cases[] = {
      {"empty request", {}, IKE2_INFO_LIVENESS, 10, false},
      {"CFG_REQUEST with 0x0FFF", {cp(1, {{0x0FFF, {}}})}, IKE2_INFO_LIVENESS, 10, false},
      {"CFG_REQUEST with 0x0FFF among others", {cp(1, {{1, {}}, {0x0FFF, {1, 2}}})}, IKE2_INFO_LIVENESS, 10, false},
      {"CFG_REQUEST without 0x0FFF", {cp(1, {{1, {}}})}, IKE2_INFO_CONFIG, 7, false},
      {"CFG_SET with 0x0FFF", {cp(3, {{0x0FFF, {}}})}, IKE2_INFO_CONFIG, 7, false},
      {"IPsec delete", {del(3, {0x11223344})}, IKE2_INFO_DELETE, 13, false},
      {"IKE SA delete", {del(1, {})}, IKE2_INFO_DELETE, 12, true},
      {"AUTHENTICATION_FAILED", {notify(24, {})}, IKE2_INFO_ERROR, 11, true},
      {"INVALID_SYNTAX", {notify(7, {})}, IKE2_INFO_ERROR, 11, true},
      {"other error", {notify(14, {})}, IKE2_INFO_ERROR, 11, false},
      {"SET_WINDOW_SIZE", {notify(16385, {0, 0, 0, 5})}, IKE2_INFO_WINDOW, 16, false},
      {"switch", {notify(50100, {10, 0, 0, 9})}, IKE2_INFO_LIVENESS, 24, false},
      {"COOKIE2", {notify(16401, Bytes(8, 7))}, IKE2_INFO_LIVENESS, 23, false},
      {"unknown status notification", {notify(40000, {})}, IKE2_INFO_LIVENESS, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ike2InfoReceived got;
    ASSERT_EQ(read(c.payloads, got), 0u);
    EXPECT_EQ(got.mode, c.mode);
    // The third argument is 0 because a received request has only its override and flags2 to
    // refine the mode.
    EXPECT_EQ(ike2_info_purpose(got.mode, got.purposeOverride, 0, got.flags2), c.purpose);
    EXPECT_EQ(got.deletesIkeSa, c.deletesIkeSa);
  }
  EXPECT_STREQ(ike2_purpose_name(10), "Check liveness");
  EXPECT_STREQ(ike2_purpose_name(24), "Switch address");
  // 0 and 25 lie just outside the known purposes and must give a name rather than read past them.
  EXPECT_STREQ(ike2_purpose_name(0), "Unknown");
  EXPECT_STREQ(ike2_purpose_name(25), "Unknown");
}

TEST(Ike2Info, RedirectNeedsNegotiatedSupport) {
  const Payload redirect = notify(16407, {1, 4, 192, 0, 2, 7});
  Ike2InfoReceived got;
  // The same bytes are refused or accepted depending only on whether redirect support was
  // negotiated.
  EXPECT_EQ(read({redirect}, got, false), IKE2_INFO_BAD_NOTIFY);
  ASSERT_EQ(read({redirect}, got, true), 0u);
  EXPECT_EQ(got.mode, IKE2_INFO_REDIRECT);
  // Stands in for name lookup, with 0 meaning that the name has no address. Addresses are
  // host-order numbers, so 0xC0000208 is 192.0.2.8.
  EXPECT_EQ(ike2_info_purpose(got.mode, got.purposeOverride, 0, 0), 18);
  // The identity as the REDIRECT carries it, then the gateway it leads to (names through a resolver of the test).
  const auto resolver = [](const std::string& name) -> uint32_t { return name == "gw.org" ? 0xC0000208 : 0; };
  struct Case {
    Bytes data;
    bool ok;
    uint32_t gateway;
    const char* target;
  };
  // The data is a kind byte, a length byte and the identity, and the length must match what
  // follows exactly. Kind 1 needs 4 bytes, so lengths 3 and 5 fail, as does a trailing byte. A
  // well-formed name that does not resolve is still accepted; it just gives gateway 0 and an empty
  // target. The 16-byte address of kind 2 is refused.
  const Case cases[] = {
      {{1, 4, 192, 0, 2, 7}, true, 0xC0000207, "192.0.2.7"},
      {{3, 6, 'g', 'w', '.', 'o', 'r', 'g'}, true, 0xC0000208, "gw.org"},
      {{3, 7, 'g', 'w', '.', 'l', 'o', 's', 't'}, true, 0, ""},
      {{2, 16, 0x20, 1, 0xD, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0, ""},
      {{1, 3, 192, 0, 2}, false, 0, ""},
      {{1, 5, 192, 0, 2, 7}, false, 0, ""},
      {{1, 4, 192, 0, 2, 7, 1}, false, 0, ""},
      {{9, 1, 1}, false, 0, ""},
      {{1}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    const Payload p = notify(16407, c.data);
    // The whole notification with its generic header; 0x40, 0x17 is type 16407. The length byte is
    // filled in afterwards, 14 for the first row.
    Bytes n = {0, 0, 0, 0, 0, 0, 0x40, 0x17};
    n.insert(n.end(), c.data.begin(), c.data.end());
    n[3] = static_cast<uint8_t>(n.size());
    uint8_t kind = 1;
    Bytes identity = {1};
    ASSERT_EQ(ike2_info_redirect_identity(true, n.data(), static_cast<uint32_t>(n.size()), kind, identity), c.ok);
    Ike2InfoReceived read_back;
    EXPECT_EQ(read({p}, read_back, true), c.ok ? 0u : IKE2_INFO_BAD_NOTIFY);
    if (!c.ok) continue;
    // The direct call and the request reader must agree on the same identity.
    EXPECT_EQ(read_back.redirectKind, kind);
    EXPECT_EQ(read_back.redirectIdentity, identity);
    // Starts non-empty so that the unresolved name shows the target being cleared.
    std::string target = "x";
    EXPECT_EQ(ike2_info_redirect_gateway(kind, identity, resolver, target), c.gateway);
    EXPECT_EQ(target, c.target);
  }
}

TEST(Ike2Info, SwitchToIpAddressOfTwelveAndFourteenBytes) {
  // Our own 14-byte form: address and port.
  EXPECT_EQ(ike2_info_switch_data({0x0A000001, 4500, 17}), (Bytes{10, 0, 0, 1, 0x11, 0x94}));
  struct Case {
    Bytes data;
    uint32_t messageId;
    Ike2InfoSwitch result;
  };
  // With 3 as the next expected ID, 2 is stale and 3 itself is still good. The data must be 4 or 6
  // bytes, so 3 and 5 are invalid. The port 0x01F4 (500) in the second row is ignored.
  const Case cases[] = {
      {{10, 0, 0, 9}, 5, Ike2InfoSwitch::APPLY},
      {{10, 0, 0, 9, 0x01, 0xF4}, 5, Ike2InfoSwitch::APPLY},
      {{10, 0, 0, 9}, 2, Ike2InfoSwitch::STALE},
      {{10, 0, 0, 9}, 3, Ike2InfoSwitch::APPLY},
      {{10, 0, 0}, 5, Ike2InfoSwitch::INVALID},
      {{10, 0, 0, 9, 1}, 5, Ike2InfoSwitch::INVALID},
      {{0, 0, 0, 0}, 5, Ike2InfoSwitch::INVALID},
      // Multicast, reserved and broadcast: no peer is there.
      {{224, 0, 0, 1}, 5, Ike2InfoSwitch::INVALID},
      {{240, 0, 0, 1}, 5, Ike2InfoSwitch::INVALID},
      {{255, 255, 255, 255}, 5, Ike2InfoSwitch::INVALID},
  };
  const IkeEndpoint peer{0x0A000002, 4500, 17};
  for (const Case& c : cases) {
    // Reset for every row, because an applied switch moves it on: message ID 5 leaves 6.
    uint32_t next = 3;
    IkeEndpoint switched{};
    EXPECT_EQ(ike2_info_switch_received(c.data.data(), static_cast<uint32_t>(c.data.size()), c.messageId, next, peer,
                                        switched),
              c.result);
    if (c.result == Ike2InfoSwitch::APPLY) {
      EXPECT_EQ(switched.address, 0x0A000009u);
      EXPECT_EQ(switched.port, 4500) << "the peer keeps its port";
      EXPECT_EQ(next, c.messageId + 1);
    } else {
      // A refused switch must not use up an ID, or a later valid one could be taken for stale.
      EXPECT_EQ(next, 3u);
    }
  }
  // Both lengths pass the request reader; a 13-byte notification does not.
  for (const Bytes& data : {Bytes{10, 0, 0, 9}, Bytes{10, 0, 0, 9, 0x11, 0x94}}) {
    Ike2InfoReceived got;
    ASSERT_EQ(read({notify(IKE2_N_SWITCH_TO_IP_ADDRESS, data)}, got), 0u);
    // The reader keeps the data as received, including a port that is ignored later.
    EXPECT_EQ(got.switchNotify, data);
    EXPECT_EQ(ike2_info_purpose(got.mode, 0, 0, got.flags2), 24);
  }
  Ike2InfoReceived got;
  EXPECT_EQ(read({notify(IKE2_N_SWITCH_TO_IP_ADDRESS, {10, 0, 0, 9, 1})}, got), IKE2_INFO_BAD_NOTIFY);
}

// Puts an SPI in the network order that the delete functions and their reports expect, so 0xA1 is
// reported as 000000a1.
uint32_t n(uint32_t spi) { return htonl(spi); }

// SA pairs by protocol index: peer's outbound SPI <-> own inbound SPI.
class FakeSadb : public Ike2InfoSadb {
public:
  void add(uint32_t index, uint32_t own_in, uint32_t peer_out) {
    out[index][peer_out] = own_in;
    in[index][own_in] = peer_out;
  }
  // Removes the outbound SA and returns the own SPI paired with it, which a response needs. Unless
  // single is set, the inbound half goes as well. 0 means there was no such SA.
  uint32_t deleteOutSa(uint32_t index, uint32_t peer_spi, bool single) override {
    auto found = out[index].find(peer_spi);
    if (found == out[index].end()) return 0;
    const uint32_t own = found->second;
    out[index].erase(found);
    deletedOut.insert(peer_spi);
    if (!single && in[index].erase(own) != 0) deletedIn.insert(own);
    return own;
  }
  // Removes the inbound half alone and returns the peer's SPI; the outbound half stays until
  // deleteOutSa() takes it.
  uint32_t deleteInSa(uint32_t index, uint32_t own_spi) override {
    auto found = in[index].find(own_spi);
    if (found == in[index].end()) return 0;
    const uint32_t peer = found->second;
    in[index].erase(found);
    deletedIn.insert(own_spi);
    return peer;
  }
  std::map<uint32_t, uint32_t> out[2], in[2];
  // These hold only SPIs that were found and removed. An unknown SPI leaves no trace here, so the
  // tests can compare the sets exactly.
  std::set<uint32_t> deletedOut, deletedIn;
};

// A delete of our own counts as running as soon as one SPI is set, and covers index 1 (ESP) only.
class OwnDeletes : public Ike2InfoOwnDeletes {
public:
  bool running() const override { return !spis.empty(); }
  bool lists(uint32_t index, uint32_t spi) const override { return index == 1 && spis.count(spi) != 0; }
  std::set<uint32_t> spis;
};

TEST(Ike2Info, DeleteOfUnknownSpiReportsDashAndLeavesItOut) {
  FakeSadb sadb;
  sadb.add(1, n(0xA0000001), n(0xB0000001));
  Ike2DeleteLists peer;
  // The second SPI is not in the table: the report shows it with a dash for the own side, and the
  // response omits it.
  peer.esp = {n(0xB0000001), n(0xDEAD0001)};
  OwnDeletes none;
  const Ike2InfoDeleteOutcome got = ike2_info_respond_delete(peer, sadb, none);
  EXPECT_EQ(got.report,
            "IPsec SA(s) deleted (request from peer): \\\n\t\tESP with SPI (in/out):\ta0000001/b0000001, -/dead0001");
  EXPECT_EQ(got.response.esp, (std::vector<uint32_t>{n(0xA0000001)}));
  EXPECT_TRUE(got.response.ah.empty());
  EXPECT_TRUE(got.logs.empty());
  // Both halves of the known pair are gone after one peer request.
  EXPECT_EQ(sadb.deletedIn, (std::set<uint32_t>{n(0xA0000001)}));
  EXPECT_EQ(sadb.deletedOut, (std::set<uint32_t>{n(0xB0000001)}));
  // From the wire: the report shows the SPI as the peer sent it.
  Ike2InfoReceived wire;
  ASSERT_EQ(read({del(3, {0x11223344})}, wire), 0u);
  FakeSadb empty;
  const Ike2InfoDeleteOutcome unknown = ike2_info_respond_delete(wire.deletes, empty, none);
  // del() wrote the bytes 11 22 33 44, and the report must show them in that order, not swapped
  // for the host.
  EXPECT_NE(unknown.report.find("\tESP with SPI (in/out):\t-/11223344"), std::string::npos) << unknown.report;
  EXPECT_TRUE(unknown.response.esp.empty());
}

TEST(Ike2Info, CrossingDeletesLogCollisionOnce) {
  FakeSadb sadb;
  sadb.add(1, n(0xA1), n(0xB1));
  sadb.add(1, n(0xA2), n(0xB2));
  sadb.add(1, n(0xA3), n(0xB3));
  sadb.add(0, n(0xA4), n(0xB4));
  OwnDeletes own;
  own.spis = {n(0xA1), n(0xA2)};  // our own delete of these runs
  Ike2DeleteLists peer;
  // The AH pair shares the request with the crossing ESP pairs, but our own delete does not list
  // it, so it is deleted and answered as usual.
  peer.ah = {n(0xB4)};
  peer.esp = {n(0xB1), n(0xB2), n(0xB3)};
  const Ike2InfoDeleteOutcome got = ike2_info_respond_delete(peer, sadb, own);
  ASSERT_EQ(got.logs.size(), 1u);
  EXPECT_EQ(got.logs[0], "IKE\tCollision detected: simultaneous IPsec SA(s) deleting");
  // Parentheses mark an own SPI that our own delete already covers; A3 and A4 stand without them.
  EXPECT_EQ(got.report,
            "IPsec SA(s) deleted (request from peer): \\\n\t\tAH with SPI (in/out):\t000000a4/000000b4"
            " \\\n\t\tESP with SPI (in/out):\t(000000a1)/000000b1, (000000a2)/000000b2, 000000a3/000000b3");
  // The crossing SPIs are not answered; our own exchange's response removes their inbound SAs.
  EXPECT_EQ(got.response.esp, (std::vector<uint32_t>{n(0xA3)}));
  EXPECT_EQ(got.response.ah, (std::vector<uint32_t>{n(0xA4)}));
  EXPECT_EQ(sadb.deletedIn, (std::set<uint32_t>{n(0xA3), n(0xA4)}));
  // The inbound half of a crossing pair has to survive here, because our own exchange still has to
  // finish with it.
  EXPECT_EQ(sadb.in[1].count(n(0xA1)), 1u);
}

TEST(Ike2Info, InitiatorFinishesItsDelete) {
  struct Case {
    std::vector<uint32_t> response;
    uint32_t reason;
    const char* report;
    std::set<uint32_t> out;
  };
  // The request names our inbound SPI A1 and the response should name its partner B1. If the
  // response leaves B1 out, reason 8 keeps the outbound SA and reports a dash, while reason 2
  // removes it anyway and marks it as forced. An extra B9 in the response is removed too, with a
  // dash for the own SPI that was not requested.
  const Case cases[] = {
      {{n(0xB1)}, 8, "000000a1/000000b1", {n(0xB1)}},
      {{}, 8, "000000a1/-", {}},
      {{}, 2, "000000a1/000000b1 (forced)", {n(0xB1)}},
      {{n(0xB1), n(0xB9)}, 8, "000000a1/000000b1, -/000000b9", {n(0xB1), n(0xB9)}},
  };
  for (const Case& c : cases) {
    FakeSadb sadb;
    sadb.add(1, n(0xA1), n(0xB1));
    // A second pair that the request does not mention, so that the unexpected B9 has something to
    // remove.
    sadb.add(1, n(0xA9), n(0xB9));
    Ike2DeleteLists request, response;
    request.esp = {n(0xA1)};
    response.esp = c.response;
    EXPECT_EQ(ike2_info_finish_delete(request, response, c.reason, sadb),
              std::string("IPsec SA(s) deleted (request from system): \\\n\t\tESP with SPI (in/out):\t") + c.report);
    EXPECT_EQ(sadb.deletedOut, c.out);
  }
}

TEST(Ike2Info, PeerDeletesIkeSaDuringOurOwn) {
  struct Case {
    uint8_t phase;
    bool ownDelete;
    bool ownRekey;
    Ike2InfoIkeDelete result;
    const char* log;
  };
  // A collision needs both the phase and the matching exchange of our own. A running delete in the
  // rekeying phase is plain, and so is another phase even with both flags set.
  const Case cases[] = {
      {IKE2_PHASE_DELETING, true, false, Ike2InfoIkeDelete::CANCEL_DELETE,
       "IKE\tCollision detected: simultaneous IKE SA deleting, let peer do it"},
      {IKE2_PHASE_REKEYING, false, true, Ike2InfoIkeDelete::CANCEL_REKEY,
       "IKE\tCollision detected: peer tries to delete IKE SA that is being rekeyed, let peer do it"},
      {IKE2_PHASE_DELETING, false, false, Ike2InfoIkeDelete::PLAIN, ""},
      {IKE2_PHASE_REKEYING, true, false, Ike2InfoIkeDelete::PLAIN, ""},
      {0x40, true, true, Ike2InfoIkeDelete::PLAIN, ""},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(ike2_info_peer_deletes_ike_sa(c.phase, c.ownDelete, c.ownRekey, log), c.result);
    EXPECT_EQ(log, c.log);
  }
}

TEST(Ike2Info, RequestsOfTheEngine) {
  struct Case {
    uint32_t kind;
    uint32_t error;
    bool closing;
    uint8_t mode;
    uint8_t purpose;
    bool deletesIkeSa;
  };
  // The first two rows differ only in closing: error 24 is sent as an error notification when it
  // is false and gives way to an ordinary delete when it is true. The IKE SA ends either way.
  // Switch, routability check and token requests share the liveness mode and differ only in
  // purpose.
  const Case cases[] = {
      {IKE_REQ_DELETE_IKE_SA, 24, false, IKE2_INFO_ERROR, 11, true},
      {IKE_REQ_DELETE_IKE_SA, 24, true, IKE2_INFO_DELETE, 12, true},
      {IKE_REQ_DELETE_IKE_SA, 0, false, IKE2_INFO_DELETE, 12, true},
      {IKE_REQ_DELETE_IPSEC_SA, 0, false, IKE2_INFO_DELETE, 13, false},
      {IKE_REQ_CHECK_LIVENESS, 0, false, IKE2_INFO_LIVENESS, 10, false},
      {IKE_REQ_SET_WINDOW_SIZE, 0, false, IKE2_INFO_WINDOW, 16, false},
      {IKE_REQ_SWITCH_IP, 0, false, IKE2_INFO_LIVENESS, 24, false},
      {IKE_REQ_RR_CHECK, 0, false, IKE2_INFO_LIVENESS, 23, false},
      {IKE_REQ_SEND_QCD_TOKEN, 0, false, IKE2_INFO_LIVENESS, 19, false},
      {IKE_REQ_INITIATE_PMP_SESSION, 0, false, IKE2_INFO_CONFIG, 14, false},
      {IKE_REQ_ADDITIONAL_ADDRESSES, 0, false, IKE2_INFO_ADDRESS, 22, false},
  };
  for (const Case& c : cases) {
    Ike2InfoSetup setup;
    ASSERT_TRUE(ike2_info_setup(c.kind, c.error, 0, c.closing, false, false, false, setup));
    EXPECT_EQ(setup.mode, c.mode) << c.kind;
    EXPECT_EQ(ike2_info_purpose(setup.mode, setup.purposeOverride, setup.flags, setup.flags2), c.purpose) << c.kind;
    EXPECT_EQ(setup.deletesIkeSa, c.deletesIkeSa) << c.kind;
  }
  Ike2InfoSetup setup;
  // Creating an IPsec SA is not done by an INFORMATIONAL exchange, so the setup refuses the
  // request.
  EXPECT_FALSE(ike2_info_setup(IKE_REQ_CREATE_IPSEC_SA, 0, 0, false, false, false, false, setup));
  std::vector<uint16_t> errors;
  // The list takes no duplicates and holds four entries. The second 2 is skipped, 1 to 4 fill it,
  // and 5 then pushes out the oldest, which leaves 2, 3, 4, 5.
  for (uint16_t e : {1, 2, 2, 3, 4, 5}) ike2_info_add_error(errors, e);
  EXPECT_EQ(errors, (std::vector<uint16_t>{2, 3, 4, 5}));
}

TEST(Ike2Info, MutatedRequestsAreReadSafely) {
  // A fixed seed makes every run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(230);
  const auto seeds = {chain({del(3, {1, 2, 3}), cp(1, {{0x0FFF, {1}}})}),
                      chain({notify(16407, {1, 4, 1, 2, 3, 4}), notify(50100, {1, 2, 3, 4})}),
                      chain({notify(16401, Bytes(16, 1)), notify(24, {})})};
  const size_t count = vt_test::cases(20000);
  for (size_t k = 0; k < count; ++k) {
    // Copies the seed, so the changes below do not build up from one round to the next.
    auto [first, bytes] = *(seeds.begin() + static_cast<long>(k % seeds.size()));
    // Overwrites one to four random bytes. The check for empty data keeps the modulo from dividing
    // by zero.
    for (uint32_t flips = 1 + rng() % 4; flips > 0 && !bytes.empty(); --flips)
      bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    // About one request in four is also cut at a random point, possibly down to nothing, to reach
    // the checks for truncated payloads.
    if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
    Ike2InfoReceived got;
    Ike2InfoContext context;
    context.redirectNegotiated = (rng() & 1) != 0;
    Bytes copy(bytes);  // exact size, so the sanitizer sees any overrun
    ike2_info_read_request(first, copy.data(), static_cast<uint32_t>(copy.size()), context, got);
    // The result itself is open, since a mutation may still be valid. What must hold is the limit
    // of four collected errors.
    EXPECT_LE(got.errors.size(), 4u);
  }
}

}  // namespace

namespace {

TEST(Ike2Info, ResponseChecksAndTexts) {
  const Bytes cookie(12, 0x5A);
  Bytes other = cookie;
  other[11] ^= 1;
  // The arguments are the cookie sent, whether one came back, and the one received. With none sent
  // there is nothing to check; otherwise a missing cookie, a changed last byte or a cookie one
  // byte short must fail.
  EXPECT_TRUE(ike2_info_cookie2_echoed({}, false, {}));
  EXPECT_TRUE(ike2_info_cookie2_echoed(cookie, true, cookie));
  EXPECT_FALSE(ike2_info_cookie2_echoed(cookie, false, {}));
  EXPECT_FALSE(ike2_info_cookie2_echoed(cookie, true, other));
  EXPECT_FALSE(ike2_info_cookie2_echoed(cookie, true, Bytes(cookie.begin(), cookie.end() - 1)));

  // Returns the size to announce, or 0 for nothing to announce, as when the first value equals the
  // second or is below it.
  EXPECT_EQ(ike2_info_window_to_announce(8, 1), 8u);
  EXPECT_EQ(ike2_info_window_to_announce(1, 1), 0u);
  EXPECT_EQ(ike2_info_window_to_announce(1, 4), 0u);

  // Starts at 9 to show that an accepted type resets it to 0, while a refused type such as 2 is
  // stored in it.
  uint32_t detail = 9;
  EXPECT_EQ(ike2_info_response_cfg_status(1, detail), 0u);
  EXPECT_EQ(ike2_info_response_cfg_status(3, detail), 0u);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(ike2_info_response_cfg_status(2, detail), IKE2_INFO_STATUS_INTERNAL);
  EXPECT_EQ(detail, 2u);

  struct ErrorCase {
    std::vector<uint16_t> errors;
    bool fatal;
    size_t logs;
  };
  // One fatal error is enough: 1 makes the list with 14 fatal, while 14 and 34 together are not.
  // Only 24 adds a log line here; 16 is fatal without one.
  const ErrorCase errors[] = {{{24}, true, 1}, {{16}, true, 0}, {{1, 14}, true, 0}, {{14, 34}, false, 0}};
  for (const ErrorCase& c : errors) {
    std::vector<std::string> logs;
    EXPECT_EQ(ike2_info_peer_errors(c.errors, logs), c.fatal);
    ASSERT_EQ(logs.size(), c.logs);
    if (c.logs) {
      EXPECT_EQ(logs[0], "IKE\tPeer reported authentication failed");
    }
  }

  struct TextCase {
    uint8_t mode;
    bool deletes;
    bool responder;
    const char* text;
  };
  // The same event reads differently on the two sides, so the responder flag picks the wording. A
  // delete that leaves the IKE SA alone gives no text, nor does a liveness check.
  const TextCase texts[] = {
      {IKE2_INFO_ERROR, true, false, "Peer informed about fatal error, IKE SA deleted"},
      {IKE2_INFO_ERROR, true, true, "Peer reported fatal error, IKE SA deleted"},
      {IKE2_INFO_DELETE, true, false, "IKE SA deleted (request from system)"},
      {IKE2_INFO_DELETE, true, true, "IKE SA deleted (request from peer)"},
      {IKE2_INFO_DELETE, false, true, ""},
      {IKE2_INFO_REDIRECT, false, true, "Redirected by peer to 192.0.2.7"},
      {IKE2_INFO_LIVENESS, false, true, ""},
  };
  // The gateway is passed in every row, but only the redirect text may use it.
  for (const TextCase& c : texts) EXPECT_EQ(ike2_info_result_text(c.mode, c.deletes, c.responder, "192.0.2.7"), c.text);
  // A redirect that led to no address was not followed.
  EXPECT_EQ(ike2_info_result_text(IKE2_INFO_REDIRECT, false, true, ""), "");
}

}  // namespace
