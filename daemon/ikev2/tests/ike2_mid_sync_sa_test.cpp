// Message-ID synchronisation on the IKEv2 SA: requests recognised by opening their SK payload with the SA's keys
// (AES-GCM, both sides), their dispatch to the peer window's last-reply slot, and the values taken on both sides,
// with the sender moving the SA only once its request was accepted.
#include "ike2_test_support.h"

#include <ike/bindings.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ikev2/ike2_dispatch.h>
#include <ikev2/ike2_mid_sync_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <tuple>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

// AES-256-GCM with a 16-octet ICV: 32 key octets and a 4-octet salt per direction.
constexpr IkeAlgId kGcm256 = 0x64002F00 | 32;
constexpr IkeEndpointRecord kPeerHome{0x0A000002, 4500, 6, 0};
constexpr IkeEndpointRecord kPeerMoved{0x0A0000C8, 4600, 6, 0};
constexpr IkeEndpointRecord kLocal{0x0A000001, 4500, 6, 0};

Ike2SkCipher* g_cipher = nullptr;
Ike2SkCipher* sa_cipher(IkeSa&) { return g_cipher; }

struct Sent {
  IkeEndpointRecord remote;
  Bytes bytes;
};
std::vector<Sent>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->push_back(Sent{remote, Bytes(bytes, bytes + length)});
  return true;
}

std::vector<TestExchange*>* g_made = nullptr;
Ike2Exchange* make_info(Ike2Sa& sa, IkeRequest* request) {
  auto* exchange = new TestExchange(&sa, request, IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO);
  if (g_made != nullptr) g_made->push_back(exchange);
  return exchange;
}

Bytes mid_sync(uint32_t nonce, uint32_t expected_send, uint32_t expected_recv) {
  Bytes payload = {0, 0, 0, 20, 0, 0, 0x40, 0x26};  // IKEV2_MESSAGE_ID_SYNC
  uint8_t data[IKE2_MID_SYNC_DATA_LENGTH];
  ike2_mid_sync_encode(Ike2MidSyncValues{nonce, expected_send, expected_recv}, data);
  payload.insert(payload.end(), data, data + sizeof data);
  return payload;
}
Bytes replay_counter() { return {0, 0, 0, 12, 0, 0, 0x40, 0x27, 0, 0, 0, 9}; }  // IPSEC_REPLAY_COUNTER_SYNC
Bytes other_notify() { return {0, 0, 0, 8, 0, 0, 0x40, 0x10}; }

// Notify payloads chained in order.
Bytes chain(std::vector<Bytes> payloads) {
  Bytes out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    payloads[i][0] = i + 1 < payloads.size() ? 41 : 0;
    out.insert(out.end(), payloads[i].begin(), payloads[i].end());
  }
  return out;
}

class Ike2MidSyncSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::mt19937 rng(49);
    for (uint8_t& b : keyA) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : keyB) b = static_cast<uint8_t>(rng());
    ours = Ike2ZpSkCipher::open(kGcm256, keyA, keyB, sizeof keyA);
    peer = Ike2ZpSkCipher::open(kGcm256, keyB, keyA, sizeof keyA);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(peer, nullptr);
    g_cipher = ours.get();
    IkeReceiveHooks hooks;
    hooks.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(hooks);
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    g_sent = &sent;
    g_made = &made;
    quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, &make_info);
    ike_doubles::reset();
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
    ike_receive_set_hooks(IkeReceiveHooks{});
    ike_send_release_hooks();
    g_cipher = nullptr;
    g_sent = nullptr;
    g_made = nullptr;
    engine.paused = 0;
  }
  // An established SA over TCP with MID Sync negotiated; the peer created it unless `initiator`.
  Ike2Sa* add(bool initiator = false, uint32_t features = IKE2_SA_MID_SYNC, uint8_t state = 0xF9) {
    IkeSaSetup setup = initiator_setup();
    setup.flags = initiator ? 0x16 : 0x07;
    setup.local = IkeEndpoint{kLocal.address, kLocal.port, 6};
    setup.peer = IkeEndpoint{kPeerHome.address, kPeerHome.port, 6};
    // Each SA its own peer SPI: the engine knows an SA by it.
    setup.peer_spi = 0x1122334455667788ull + added.size();
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(state);
    sa->setSaFlags(sa->saFlags() | features);
    sa->ownWindow.next = sa->ownWindow.lowest = 7;
    sa->peerWindow.next = sa->peerWindow.lowest = 12;
    added.push_back(sa);
    return sa;
  }
  // An INFORMATIONAL (or another type) with message ID `mid` whose SK payload holds `inner`, sealed by `by`.
  Bytes seal(const Bytes& inner, bool response = false, uint32_t mid = 0, uint8_t type = IKE2_TYPE_INFORMATIONAL,
             Ike2SkCipher* by = nullptr) {
    Bytes m(28, 0);
    for (int i = 0; i < 8; ++i) {
      m[static_cast<size_t>(i)] = static_cast<uint8_t>(initiatorSpi >> (56 - 8 * i));
      m[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(responderSpi >> (56 - 8 * i));
    }
    m[17] = 0x20;
    m[18] = type;
    m[19] = response ? 0x20 : 0x08;
    for (int i = 0; i < 4; ++i) m[static_cast<size_t>(20 + i)] = static_cast<uint8_t>(mid >> (24 - 8 * i));
    Ike2SkCipher& cipher = by != nullptr ? *by : *peer;
    const uint32_t sk = ike2_sk_start(m, 16, cipher);
    m[sk] = inner.empty() ? 0 : 41;
    m.insert(m.end(), inner.begin(), inner.end());
    EXPECT_EQ(ike2_sk_close(m, sk, cipher), 0u);
    return m;
  }
  // A received message over bytes the test keeps (behind the zero marker of IKE over TCP).
  IkeInMessage& receive(const Bytes& datagram, const IkeEndpointRecord& from = kPeerHome) {
    buffers.push_back(Bytes(4, 0));
    Bytes& bytes = buffers.back();
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    messages.push_back(std::make_unique<IkeInMessage>(from, kLocal, bytes.data(), static_cast<uint32_t>(bytes.size())));
    IkeInMessage& message = *messages.back();
    message.conditionA |= IKE_MSG_HANDED_OVER;
    EXPECT_TRUE(message.checkHeader());
    return message;
  }
  // The IKEV2_MESSAGE_ID_SYNC payload inside a decrypted message.
  static std::pair<const uint8_t*, uint32_t> syncNotify(const IkeInMessage& message) {
    const uint8_t* h = message.header();
    const uint32_t inner = 28 + 4 + 8;  // SK header and GCM IV
    uint32_t at = inner;
    uint8_t type = h[28];
    while (type != 0) {
      const uint32_t length = static_cast<uint32_t>(h[at + 2]) << 8 | h[at + 3];
      if ((h[at + 6] << 8 | h[at + 7]) == 16422) return {h + at, length};
      type = h[at];
      at += length;
    }
    return {nullptr, 0};
  }
  size_t linesOf(uint32_t id, const std::string& part) const {
    size_t n = 0;
    for (const auto& [line_id, text] : logged) n += line_id == id && text.find(part) != std::string::npos;
    return n;
  }

  // The header's SPIs (the dispatch does not look at them; the engine's reception does).
  uint64_t initiatorSpi = 0x1112131415161718ull;
  uint64_t responderSpi = 0x292A2B2C2D2E2F30ull;
  uint8_t keyA[36] = {};
  uint8_t keyB[36] = {};
  std::unique_ptr<Ike2ZpSkCipher> ours;
  std::unique_ptr<Ike2ZpSkCipher> peer;
  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  std::vector<TestExchange*> made;
  std::vector<Sent> sent;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::deque<Bytes> buffers;
  std::vector<std::unique_ptr<IkeInMessage>> messages;
};

TEST_F(Ike2MidSyncSaTest, RecognisedRequestsTable) {
  struct Case {
    const char* name;
    Bytes inner;
    uint32_t mid;
    uint8_t type;
    bool recognised;
  };
  const Case cases[] = {
      {"message ID sync alone", chain({mid_sync(5, 40, 9)}), 0, IKE2_TYPE_INFORMATIONAL, true},
      {"message ID sync then replay counter", chain({mid_sync(5, 40, 9), replay_counter()}), 0, IKE2_TYPE_INFORMATIONAL,
       true},
      {"replay counter then message ID sync", chain({replay_counter(), mid_sync(5, 40, 9)}), 0, IKE2_TYPE_INFORMATIONAL,
       true},
      {"two message ID syncs", chain({mid_sync(5, 40, 9), mid_sync(6, 40, 9)}), 0, IKE2_TYPE_INFORMATIONAL, false},
      {"replay counter alone", chain({replay_counter()}), 0, IKE2_TYPE_INFORMATIONAL, false},
      {"another notify after it", chain({mid_sync(5, 40, 9), other_notify()}), 0, IKE2_TYPE_INFORMATIONAL, false},
      {"message ID 1", chain({mid_sync(5, 40, 9)}), 1, IKE2_TYPE_INFORMATIONAL, false},
      {"CREATE_CHILD_SA", chain({mid_sync(5, 40, 9)}), 0, IKE2_TYPE_CREATE_CHILD_SA, false},
  };
  Ike2Sa* sa = add();
  for (const Case& c : cases) {
    IkeInMessage& message = receive(seal(c.inner, false, c.mid, c.type));
    uint32_t nonce = 0;
    EXPECT_EQ(ike2_is_mid_sync_request(*sa, message, false, &nonce), c.recognised) << c.name;
    EXPECT_EQ(nonce, c.recognised ? 5u : 0u) << c.name;
    // An accepted request alone may move the SA: the sender is held, never taken here.
    EXPECT_EQ(sa->heldSender.pending, c.recognised) << c.name;
    sa->heldSender.pending = false;
  }
  // A message another key sealed does not open, and the candidate test runs before any decryption.
  IkeInMessage& forged = receive(seal(chain({mid_sync(5, 40, 9)}), false, 0, IKE2_TYPE_INFORMATIONAL, ours.get()));
  EXPECT_FALSE(ike2_is_mid_sync_request(*sa, forged, false));
  EXPECT_FALSE(forged.skDecrypted);
  EXPECT_EQ(sa->peerEndpoint().address, kPeerHome.address);
}

TEST_F(Ike2MidSyncSaTest, ResponderTakesTheRequestAndFollowsItsSender) {
  struct Case {
    const char* name;
    int replayCounterAt;  // -1: none, 0: before the message-ID notification, 1: behind it
    uint32_t expectedSend, expectedRecv;
    uint32_t error;  // message error code
    uint32_t ownNext, peerNext;
  };
  const Case cases[] = {
      // Our next ID 7: the peer's EXPECTED_RECV 30 is above it; its EXPECTED_SEND 40 is above our next peer ID 12.
      {"alone", -1, 40, 30, 0, 30, 40},
      // EXPECTED_RECV not above our next ID: we go on one further.
      {"replay counter first", 0, 13, 2, 0, 8, 13},
      {"replay counter second", 1, 41, 7, 0, 8, 41},
      // EXPECTED_SEND not above the peer window's next ID: an old request (180).
      {"old request", -1, 12, 30, 180, 7, 12},
      // Values so high that a window could not work there (153): neither window moves.
      {"our IDs to the top", -1, 40, 0xFFFFFFFF, 153, 7, 12},
      {"peer IDs to the top", -1, 0xFFFFFFFF, 30, 153, 7, 12},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add();
    std::vector<Bytes> payloads = {mid_sync(0xA5A5, c.expectedSend, c.expectedRecv)};
    if (c.replayCounterAt >= 0) payloads.insert(payloads.begin() + c.replayCounterAt, replay_counter());
    made.clear();
    IkeInMessage& message = receive(seal(chain(payloads)), kPeerMoved);
    IkeExchange* exchange = sa->messageInput(message);
    ASSERT_EQ(made.size(), 1u) << c.name;
    ASSERT_EQ(exchange, made[0]) << c.name;
    EXPECT_EQ(exchange->slot(), &sa->peerWindow.lastReplySlot()) << c.name;
    EXPECT_EQ(exchange->messageId(), 0u) << c.name;
    EXPECT_TRUE(message.skDecrypted) << c.name;
    // Nothing moved before the values were taken.
    EXPECT_EQ(sa->peerEndpoint().address, kPeerHome.address) << c.name;

    const auto [notify, length] = syncNotify(message);
    ASSERT_NE(notify, nullptr) << c.name;
    Ike2MidSyncValues kept;
    std::string report;
    const uint32_t error =
        ike2_take_mid_sync_notify(*static_cast<Ike2Exchange*>(exchange), message, notify, length, kept, &report);
    EXPECT_EQ(error >> 16, c.error) << c.name;
    EXPECT_EQ(message.errorCode(), c.error) << c.name;
    EXPECT_EQ(sa->ownWindow.next, c.ownNext) << c.name;
    EXPECT_EQ(sa->peerWindow.next, c.peerNext) << c.name;
    const bool accepted = c.error == 0;
    // The peer created the SA over TCP: an accepted request brings both endpoints along.
    EXPECT_EQ(sa->peerEndpoint().address, accepted ? kPeerMoved.address : kPeerHome.address) << c.name;
    EXPECT_EQ(sa->peerEndpoint().port, accepted ? kPeerMoved.port : kPeerHome.port) << c.name;
    EXPECT_FALSE(sa->heldSender.pending) << c.name;
    if (accepted) {
      EXPECT_EQ(kept.nonce, 0xA5A5u) << c.name;
      EXPECT_EQ(kept.expectedSend, c.ownNext) << c.name;
      EXPECT_EQ(kept.expectedRecv, c.peerNext) << c.name;
      EXPECT_EQ(sa->lastSyncNonce, 0xA5A5u) << c.name;
      EXPECT_EQ(report.rfind("Message IDs synchronized", 0), 0u) << c.name;
      uint8_t reply[IKE2_MID_SYNC_DATA_LENGTH];
      ike2_build_mid_sync_data(*static_cast<Ike2Exchange*>(exchange), kept, reply);
      Ike2MidSyncValues sent_back;
      ASSERT_TRUE(ike2_mid_sync_decode(reply, sizeof reply, sent_back));
      EXPECT_EQ(sent_back.expectedSend, c.ownNext) << c.name;
    } else {
      EXPECT_TRUE(report.empty()) << c.name;
    }
  }
}

TEST_F(Ike2MidSyncSaTest, ReplayFromAnotherAddressLeavesTheSaWhereItIs) {
  Ike2Sa* sa = add();
  // The first request is accepted: the windows jump and the SA follows the peer's new address.
  const Bytes first = seal(chain({mid_sync(0x1111, 40, 30)}));
  IkeInMessage& accepted = receive(first, kPeerMoved);
  auto* exchange = static_cast<Ike2Exchange*>(sa->messageInput(accepted));
  ASSERT_NE(exchange, nullptr);
  auto [notify, length] = syncNotify(accepted);
  Ike2MidSyncValues kept;
  ASSERT_EQ(ike2_take_mid_sync_notify(*exchange, accepted, notify, length, kept), 0u);
  EXPECT_EQ(sa->peerEndpoint().address, kPeerMoved.address);

  // An older request of the peer (before the jump), replayed from a forged source, is refused with 180.
  const Bytes older = seal(chain({mid_sync(0x0F0F, 20, 10)}));
  constexpr IkeEndpointRecord forged{0xC6336401, 4700, 6, 0};
  IkeInMessage& replayed = receive(older, forged);
  auto* second = static_cast<Ike2Exchange*>(sa->messageInput(replayed));
  ASSERT_NE(second, nullptr);
  std::tie(notify, length) = syncNotify(replayed);
  Ike2MidSyncValues kept_again;
  EXPECT_EQ(ike2_take_mid_sync_notify(*second, replayed, notify, length, kept_again), IKE2_MID_SYNC_OLD_REQUEST);
  EXPECT_EQ(replayed.errorCode(), 180u);
  EXPECT_EQ(sa->peerEndpoint().address, kPeerMoved.address);
  EXPECT_EQ(sa->peerEndpoint().port, kPeerMoved.port);
  EXPECT_EQ(sa->peerWindow.next, 40u);
  // The engine's processing of its SK payload does not move it either.
  EXPECT_TRUE(replayed.holdSender);
}

TEST_F(Ike2MidSyncSaTest, EngineWalksTheOpenedRequestWithoutMovingTheSa) {
  Ike2Sa* sa = add();
  initiatorSpi = sa->peerSpi();
  responderSpi = sa->localSpi();
  constexpr IkeEndpointRecord forged{0xC6336401, 4700, 6, 0};
  for (const Bytes& inner : {chain({mid_sync(0x4444, 40, 30)}), chain({replay_counter(), mid_sync(0x4444, 40, 30)})}) {
    made.clear();
    IkeInMessage& message = receive(seal(inner), forged);
    message.execute(sa);
    ASSERT_EQ(made.size(), 1u);
    // Opened once: the engine walked the inner payloads of the decrypted SK payload.
    EXPECT_FALSE(message.hasError()) << message.errorCode();
    EXPECT_EQ(message.state(), IKE_MSG_STATE_PROTECTED);
    EXPECT_TRUE(message.skDecrypted);
    // Over TCP the processing of an SK payload brings the SA along, but not for a request whose values are
    // still to be taken.
    EXPECT_EQ(sa->peerEndpoint().address, kPeerHome.address);
    EXPECT_TRUE(sa->heldSender.pending);
    sa->heldSender.pending = false;
  }
}

TEST_F(Ike2MidSyncSaTest, RepeatedRequestIsAnsweredFromTheStoredReply) {
  Ike2Sa* sa = add();
  const Bytes request = seal(chain({mid_sync(0x2222, 40, 30)}));
  IkeInMessage& first = receive(request);
  auto* exchange = static_cast<Ike2Exchange*>(sa->messageInput(first));
  ASSERT_NE(exchange, nullptr);
  auto [notify, length] = syncNotify(first);
  Ike2MidSyncValues kept;
  ASSERT_EQ(ike2_take_mid_sync_notify(*exchange, first, notify, length, kept), 0u);
  exchange->messageAuthenticated(first);
  // The exchange answered and went; its reply stays in the slot.
  Ike2WindowSlot& slot = sa->peerWindow.lastReplySlot();
  ASSERT_TRUE(slot.out.reset(*exchange, exchange->cursor));
  slot.out.flags |= IkeOutMessage::SENT;
  IkeExchange::destroy(exchange);
  made.clear();
  sent.clear();

  IkeInMessage& again = receive(request, kPeerMoved);
  EXPECT_EQ(sa->messageInput(again), nullptr);
  EXPECT_TRUE(made.empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].remote.address, kPeerMoved.address);
  EXPECT_EQ(linesOf(IKE2_LOG_RCVD_OLD, "Rcvd old message"), 1u);
  EXPECT_FALSE(sa->heldSender.pending);

  // Another nonce is another synchronisation.
  IkeInMessage& next = receive(seal(chain({mid_sync(0x3333, 50, 30)})));
  EXPECT_NE(sa->messageInput(next), nullptr);
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(Ike2MidSyncSaTest, DispatchRefusalsTable) {
  struct Case {
    const char* name;
    uint32_t features;
    uint8_t state;
    bool response;
    bool paused;
    uint32_t logId;
    const char* reason;
  };
  const Case cases[] = {
      {"not negotiated", IKE2_SA_SN_SYNC, 0xF9, false, false, IKE2_LOG_RCVD_INAPPROPRIATE,
       "IKE SA is not suited for MID sync"},
      {"not established", IKE2_SA_MID_SYNC, 0x23, false, false, IKE2_LOG_RCVD_INAPPROPRIATE,
       "IKE SA is not suited for MID sync"},
      {"response without own request", IKE2_SA_MID_SYNC, 0xF9, true, false, IKE2_LOG_RCVD_INAPPROPRIATE,
       "IKE SA MID sync message is either old or erroneous"},
      {"paused", IKE2_SA_MID_SYNC, 0xF9, false, true, IKE2_LOG_IGNORED, "IKE is paused"},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add(false, c.features, c.state);
    engine.paused = c.paused ? 1 : 0;
    logged.clear();
    made.clear();
    IkeInMessage& message = receive(seal(chain({mid_sync(7, 40, 30)}), c.response), kPeerMoved);
    EXPECT_EQ(sa->messageInput(message), nullptr) << c.name;
    EXPECT_TRUE(made.empty()) << c.name;
    EXPECT_EQ(linesOf(c.logId, c.reason), 1u) << c.name;
    EXPECT_EQ(sa->peerEndpoint().address, kPeerHome.address) << c.name;
    EXPECT_EQ(sa->peerWindow.lastReplySlot().exchange(), nullptr) << c.name;
    EXPECT_FALSE(sa->heldSender.pending) << c.name;
  }
  engine.paused = 0;
}

TEST_F(Ike2MidSyncSaTest, InitiatorTakesTheResponse) {
  struct Case {
    const char* name;
    int32_t nonceDelta;
    int32_t recvDelta, sendDelta;  // the peer's EXPECTED_RECV and EXPECTED_SEND against what we sent
    uint32_t error;
  };
  const Case cases[] = {
      {"as sent", 0, 0, 0, 0},
      {"peer is further on", 0, 5, 9, 0},
      {"another nonce", 1, 0, 0, 179},
      {"peer expects less", 0, -1, 0, 153},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add(true);
    sa->ownWindow.resizeWindow(4, true);
    auto* exchange = new TestExchange(sa, &IkeRequestCheckLiveness::instance());
    sa->ownWindow.bindSyncSlot(exchange);
    Ike2MidSyncValues kept;
    uint8_t data[IKE2_MID_SYNC_DATA_LENGTH];
    ike2_build_mid_sync_data(*exchange, kept, data);
    // Ours: next 7 + 1024 + width 4; theirs: 12 + 1024 + width 0.
    EXPECT_EQ(kept.expectedSend, 7u + 1024 + 4) << c.name;
    EXPECT_EQ(kept.expectedRecv, 12u + 1024) << c.name;
    EXPECT_EQ(sa->ownWindow.next, kept.expectedSend) << c.name;
    EXPECT_EQ(sa->peerWindow.next, kept.expectedRecv) << c.name;

    const uint32_t peer_recv = kept.expectedSend + static_cast<uint32_t>(c.recvDelta);
    const uint32_t peer_send = kept.expectedRecv + static_cast<uint32_t>(c.sendDelta);
    IkeInMessage& response =
        receive(seal(chain({mid_sync(kept.nonce + static_cast<uint32_t>(c.nonceDelta), peer_send, peer_recv)}), true),
                kPeerMoved);
    // The running own synchronisation takes the response.
    ASSERT_EQ(sa->messageInput(response), exchange) << c.name;
    auto [notify, length] = syncNotify(response);
    std::string report;
    const uint32_t error = ike2_take_mid_sync_notify(*exchange, response, notify, length, kept, &report);
    EXPECT_EQ(error >> 16, c.error) << c.name;
    EXPECT_EQ(response.errorCode(), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(sa->ownWindow.next, peer_recv) << c.name;
      EXPECT_EQ(sa->peerWindow.next, peer_send) << c.name;
      EXPECT_NE(report.find("Initiator:\t"), std::string::npos) << c.name;
    }
    // This side created the SA over TCP: its endpoints stay.
    EXPECT_EQ(sa->peerEndpoint().address, kPeerHome.address) << c.name;
    IkeExchange::destroy(sa->ownWindow.lastReplySlot().unbind());
  }
}

TEST_F(Ike2MidSyncSaTest, SyncWithoutRoomLeftEndsTheSa) {
  Ike2Sa* sa = add(true);
  sa->ownWindow.next = sa->ownWindow.lowest = 0xFFFFFD00;
  auto* exchange = new TestExchange(sa, &IkeRequestCheckLiveness::instance());
  sa->ownWindow.bindSyncSlot(exchange);
  Ike2MidSyncValues kept;
  uint8_t data[IKE2_MID_SYNC_DATA_LENGTH];
  ike2_build_mid_sync_data(*exchange, kept, data);
  // Our jump would wrap to IDs used before: our window goes to the top instead; the peer's jumps as usual.
  EXPECT_EQ(kept.expectedSend, IKE2_NO_MESSAGE_ID);
  EXPECT_EQ(kept.expectedRecv, 12u + 1024);
  EXPECT_EQ(sa->ownWindow.next, IKE2_NO_MESSAGE_ID);
  IkeExchange::destroy(sa->ownWindow.lastReplySlot().unbind());
  // No request can go out of the SA any more: the next handler on it ends it.
  sa->runEvents(&IkeRequestCheckLiveness::instance(), 0);
  EXPECT_TRUE(sa->isDying());
  EXPECT_EQ(sa->deleteReason() >> 16, IKE2_REASON_VOLUME);
}

TEST_F(Ike2MidSyncSaTest, NotifyChecksTable) {
  Ike2Sa* sa = add();
  IkeInMessage& message = receive(seal(chain({mid_sync(7, 40, 30)})));
  // An exchange outside the last-reply slots may not take it.
  auto* outside = new TestExchange(sa, nullptr);
  ASSERT_EQ(sa->peerWindow.acceptRequestId(outside, 12), Ike2MessageWindow::ACCEPTED);
  const Bytes good = mid_sync(7, 40, 30);
  Ike2MidSyncValues kept;
  EXPECT_EQ(ike2_take_mid_sync_notify(*outside, message, good.data(), 20, kept), IKE2_MID_SYNC_BAD_STATE);
  EXPECT_EQ(message.errorCode(), 153u);

  auto* inside = new TestExchange(sa, nullptr);
  sa->peerWindow.bindSyncSlot(inside);
  // A Notify that fails the generic check is ignored; a wrong length is refused.
  Bytes bad_spi_size = good;
  bad_spi_size[5] = 9;
  IkeInMessage& second = receive(seal(chain({mid_sync(7, 40, 30)})));
  EXPECT_EQ(ike2_take_mid_sync_notify(*inside, second, bad_spi_size.data(), 20, kept), 0u);
  EXPECT_FALSE(second.hasError());
  Bytes longer = good;
  longer.push_back(0);
  longer[3] = 21;
  EXPECT_EQ(ike2_take_mid_sync_notify(*inside, second, longer.data(), 21, kept), IKE2_MID_SYNC_BAD_LENGTH);
  EXPECT_EQ(second.errorCode(), 144u);
  EXPECT_EQ(sa->peerWindow.next, 12u);
}

}  // namespace
