// The INFORMATIONAL exchange between two IKEv2 SAs of this process with keys of one SKEYSEED: real protected
// messages go from one SA's send path into the other's reception, and the SA tables of each side are a small
// table of SPI pairs.
#include "cm_services_table.h"
#include "ike2_test_support.h"

#include <arpa/inet.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/log_text.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_requests.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/tickets.h>
#include <ike/vendor_ids.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_tcp_connected.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_mid_sync_sa.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_work.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  IkeEndpointRecord remote;
  IkeEndpointRecord local;
  Bytes bytes;
};
std::vector<Sent>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                 uint16_t length) {
  if (g_sent != nullptr) g_sent->push_back(Sent{remote, local, Bytes(bytes, bytes + length)});
  return true;
}

// One side's ESP SAs: own inbound SPI -> the peer's outbound SPI, with what still exists.
struct SpiTable {
  std::map<uint32_t, uint32_t> pairs;
  std::map<uint32_t, bool> inbound;   // own SPI -> exists
  std::map<uint32_t, bool> outbound;  // peer SPI -> exists
  void add(uint32_t own, uint32_t peer) {
    pairs[htonl(own)] = htonl(peer);
    inbound[htonl(own)] = true;
    outbound[htonl(peer)] = true;
  }
  size_t alive() const {
    size_t n = 0;
    for (const auto& [spi, on] : inbound) n += on ? 1 : 0;
    for (const auto& [spi, on] : outbound) n += on ? 1 : 0;
    return n;
  }
};
std::map<IkeSa*, SpiTable>* g_tables = nullptr;

class TableSadb final : public Ike2InfoSadb {
public:
  explicit TableSadb(SpiTable& table) : table_(table) {}
  uint32_t deleteOutSa(uint32_t index, uint32_t peer_spi, bool single) override {
    if (index != 1 || !table_.outbound[peer_spi]) return 0;
    table_.outbound[peer_spi] = false;
    for (const auto& [own, peer] : table_.pairs) {
      if (peer != peer_spi) continue;
      if (!single) table_.inbound[own] = false;
      return own;
    }
    return 0;
  }
  uint32_t deleteInSa(uint32_t index, uint32_t own_spi) override {
    if (index != 1 || !table_.inbound[own_spi]) return 0;
    table_.inbound[own_spi] = false;
    return table_.pairs[own_spi];
  }

private:
  SpiTable& table_;
};

std::unique_ptr<Ike2InfoSadb> table_source(IkeSa& sa, uint32_t) {
  return std::make_unique<TableSadb>((*g_tables)[&sa]);
}

Ike2SkCipher* sa_cipher(IkeSa& sa) { return ike2_sa_sk_cipher(sa); }

struct Secret {
  explicit Secret(const Bytes& bytes) {
    EXPECT_EQ(ike_zp_open_key_bytes(0, 0x07005000, IKE2_CTX_PRF, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                    &handle),
              0);
  }
  ~Secret() { ike_zp_close(&handle); }
  uint64_t handle = 0;
};

// The inner payloads of a protected message opened with a side's keys.
struct Opened {
  uint8_t exchange = 0;
  uint8_t flags = 0;
  uint8_t first = 0;
  Bytes inner;
  bool ok = false;
};

// A Notify payload body (protocol 0, no SPI) with its header; next payload 0.
Bytes notify(uint16_t type, const Bytes& data = {}) {
  const auto length = static_cast<uint16_t>(8 + data.size());
  Bytes p = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
             0, 0, static_cast<uint8_t>(type >> 8),   static_cast<uint8_t>(type)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Bytes delete_esp(const std::vector<uint32_t>& spis) {
  const auto length = static_cast<uint16_t>(8 + 4 * spis.size());
  Bytes p = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 3,
             4, 0, static_cast<uint8_t>(spis.size())};
  for (uint32_t spi : spis)
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(spi >> s));
  return p;
}

Bytes cfg_request(const std::vector<uint16_t>& attributes) {
  Bytes p = {0, 0, 0, 0, 1, 0, 0, 0};
  for (uint16_t a : attributes) {
    p.push_back(static_cast<uint8_t>(a >> 8));
    p.push_back(static_cast<uint8_t>(a));
    p.push_back(0);
    p.push_back(0);
  }
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

class Ike2ExchangeInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    ike_doubles::reset();
    quiet_engine(engine);
    engine.logLevel = 4;
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    g_sent = &sent;
    g_tables = &tables;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    IkeReceiveHooks receive;
    receive.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(receive);
    ike2_register_info_exchange();
    ike2_info_set_sadb_source(engine, &table_source);
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    added.clear();
    ike2_unregister_info_exchange();
    ike2_info_set_sadb_source(engine, nullptr);
    ike_receive_set_hooks(IkeReceiveHooks{});
    ike_send_release_hooks();
    g_sent = nullptr;
    g_tables = nullptr;
    ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.set(4);
    ike_doubles::real_data_blocks() = false;
  }

  Ike2Sa* add(bool responder, uint64_t peer_spi, uint32_t sa_flags) {
    IkeSaSetup setup = initiator_setup();
    if (responder) {
      setup.flags = 0x07;
      std::swap(setup.local, setup.peer);
    }
    setup.peer_spi = peer_spi;
    setup.sa_flags = sa_flags;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0xF7);
    added.push_back(sa);
    return sa;
  }

  // The initiator `a` and the responder `b` of one IKE SA, keyed from one SKEYSEED (AES-GCM-16).
  void pair(uint32_t sa_flags = IKE_VID_OWN_PRODUCT) {
    a = add(false, 0, sa_flags);
    b = add(true, a->localSpi(), sa_flags);
    ike_engine_set_peer_spi(engine, a, b->localSpi());
    Ike2VuzaroAlgs algs;
    algs.encryption = 0x64002F10;
    algs.prf = 0x07005000;
    Bytes nonces(64);
    for (size_t i = 0; i < nonces.size(); ++i) nonces[i] = static_cast<uint8_t>(i * 7 + 1);
    const Ike2Nonces n{nonces.data(), 64, 32};
    Secret gir(Bytes(256, 0x5A));
    for (Ike2Sa* sa : {a, b}) {
      Ike2Vuzaro& keys = sa->vuzaro();
      ASSERT_EQ(keys.openProviders(algs), 0);
      uint64_t skeyseed = 0;
      ASSERT_EQ(keys.computeSkeyseed(gir.handle, n, &skeyseed), 0);
      Ike2IkeKeyInput input;
      input.responder = sa == b;
      input.localSpi = sa->localSpi();
      input.remoteSpi = sa->peerSpi();
      ASSERT_EQ(keys.deriveIkeKeys(skeyseed, input, n), 0);
      ike_zp_close(&skeyseed);
    }
    ASSERT_NE(a->skCipher(), nullptr);
    ASSERT_NE(b->skCipher(), nullptr);
  }

  // Hands a sent datagram to the SA it is addressed to, as the reception would.
  void deliver(Ike2Sa* to, const Sent& s) {
    Bytes bytes = s.bytes;
    IkeInMessage message(s.local, s.remote, bytes.data(), static_cast<uint32_t>(bytes.size()));
    message.conditionA |= IKE_MSG_HANDED_OVER;
    run_on(to, [&](IkeSa* sa) { message.execute(sa); });
  }
  // Delivers everything sent from `from` on: requests of a to b and of b to a by their initiator flag.
  void deliverFrom(size_t from) {
    for (size_t i = from; i < sent.size(); ++i) {
      const bool by_initiator_of_sa = (sent[i].bytes[19] & 0x08) != 0;
      deliver(by_initiator_of_sa ? b : a, sent[i]);
    }
  }

  // A message of `a` (a request) or of `b` (a response, or with `by_gateway` a request of its own) with the inner
  // payloads, protected with the sender's keys.
  Sent request(uint32_t message_id, uint8_t first, const Bytes& inner, bool response = false, bool by_gateway = false) {
    Ike2Sa* from = response || by_gateway ? b : a;
    Bytes m = header(message_id, response ? 0x20 : by_gateway ? 0x00 : 0x08);
    const uint32_t sk = ike2_sk_start(m, 16, *from->skCipher());
    m[sk] = first;
    m.insert(m.end(), inner.begin(), inner.end());
    EXPECT_EQ(ike2_sk_close(m, sk, *from->skCipher()), 0u);
    return sentBy(from, m);
  }
  // A request of `a` in the fragments its sender makes for a path of 548 octets.
  std::vector<Sent> fragments(uint32_t message_id, uint8_t first, const Bytes& inner) {
    Bytes m = header(message_id, 0x08);
    const uint32_t sk = ike2_sk_start(m, 16, *a->skCipher());
    m[sk] = first;
    m.insert(m.end(), inner.begin(), inner.end());
    std::vector<Bytes> pieces;
    EXPECT_EQ(ike2_fragment_message(m.data(), static_cast<uint32_t>(m.size()), sk, *a->skCipher(), 548, pieces), 0u);
    std::vector<Sent> out;
    for (const Bytes& piece : pieces) out.push_back(sentBy(a, piece));
    return out;
  }
  // The IKE header of an INFORMATIONAL message of the SA, for the SK payload to follow.
  Bytes header(uint32_t message_id, uint8_t flags) const {
    Bytes m(28, 0);
    for (int i = 0; i < 8; ++i) {
      m[i] = static_cast<uint8_t>(a->localSpi() >> (56 - 8 * i));
      m[8 + i] = static_cast<uint8_t>(b->localSpi() >> (56 - 8 * i));
    }
    m[17] = 0x20;
    m[18] = IKE2_TYPE_INFORMATIONAL;
    m[19] = flags;
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(message_id >> (24 - 8 * i));
    return m;
  }
  // A message sent over TCP as the peer's transport hands it on: without the non-ESP marker.
  static Sent unframed(Sent s) {
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + 4);
    return s;
  }
  static Sent sentBy(Ike2Sa* from, const Bytes& bytes) {
    const IkeEndpoint local = from->localEndpoint(), peer = from->peerEndpoint();
    return Sent{IkeEndpointRecord{peer.address, peer.port, 17, 0}, IkeEndpointRecord{local.address, local.port, 17, 0},
                bytes};
  }
  // A message opened with the keys of the side it is for (a's by default).
  Opened open(const Sent& s, Ike2Sa* reader = nullptr) {
    Opened o;
    Bytes m = s.bytes;
    if (m.size() < 32 || m[16] != 46) return o;
    o.exchange = m[18];
    o.flags = m[19];
    const Ike2SkOpened opened =
        ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, *(reader != nullptr ? reader : a)->skCipher());
    if (opened.error != 0 || opened.status != 0) return o;
    o.first = opened.firstType;
    o.inner.assign(m.begin() + opened.innerOffset, m.begin() + opened.innerOffset + opened.innerLength);
    o.ok = true;
    return o;
  }

  std::vector<std::string> lines(uint32_t id) const {
    std::vector<std::string> out;
    for (const auto& [n, text] : logged)
      if (n == id) out.push_back(text);
    return out;
  }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  bool logHas(uint32_t id, const std::string& part) const {
    for (const std::string& line : lines(id))
      if (contains(line, part)) return true;
    return false;
  }

  IkeEngine engine;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::vector<Sent> sent;
  std::map<IkeSa*, SpiTable> tables;
  std::vector<Ike2Sa*> added;
  Ike2Sa* a = nullptr;
  Ike2Sa* b = nullptr;
};

// A ticket request of an SA that negotiated resumption (RFC 5723 4.3.1): TICKET_REQUEST inside SK; the answer,
// whichever it is, goes to the engine's ticket keeper as the exchange ends. Our own gateway issues no tickets and
// answers nothing, which the keeper sees as the request left open; a gateway's TICKET_LT_OPAQUE comes with its
// lifetime and ticket, a TICKET_ACK alone.
TEST_F(Ike2ExchangeInfoTest, TicketRequestAndItsAnswers) {
  CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption key of this client");
  struct Kept {
    uint16_t state;
    Bytes ticket;
  };
  std::vector<Kept> kept;
  ike2_auth_set_ticket_keeper(engine, [&kept](Ike2Exchange& x, Ike2Sa&) {
    kept.push_back({x.ticketState, Bytes(x.ticketData, x.ticketData + (x.ticketData ? x.ticketLength : 0))});
    x.ticketState = 0;
  });
  const Bytes lt_opaque = {0, 0, 0x0E, 0x10, 0x71, 0x72, 0x73, 0x74, 0x75};
  struct Case {
    const char* name;
    Bytes answer;  // empty: our own gateway answers
    uint16_t state;
  };
  for (const Case& c : {Case{"own gateway", {}, IKE2_N_TICKET_REQUEST},
                        Case{"ticket", notify(IKE2_N_TICKET_LT_OPAQUE, lt_opaque), IKE2_N_TICKET_LT_OPAQUE},
                        Case{"acknowledged", notify(IKE2_N_TICKET_ACK), IKE2_N_TICKET_ACK}}) {
    SCOPED_TRACE(c.name);
    sent.clear();
    kept.clear();
    pair();
    a->setSaFlags(a->saFlags() | IKE2_SA_RESUMPTION);
    CountRequest ask(IKE_REQ_REQUEST_TICKET);
    a->runEvents(&ask, 0);
    ASSERT_EQ(sent.size(), 1u);
    const Opened asked = open(sent[0], b);
    ASSERT_TRUE(asked.ok);
    EXPECT_EQ(asked.inner, notify(IKE2_N_TICKET_REQUEST));
    if (c.answer.empty()) {
      deliverFrom(0);
      ASSERT_EQ(sent.size(), 2u);
      deliverFrom(1);
    } else {
      const Bytes& asked_bytes = sent[0].bytes;
      const uint32_t id = uint32_t{asked_bytes[20]} << 24 | uint32_t{asked_bytes[21]} << 16 |
                          uint32_t{asked_bytes[22]} << 8 | asked_bytes[23];
      deliver(a, request(id, IKE2_PAYLOAD_NOTIFY, c.answer, true));
    }
    EXPECT_EQ(a->exchangeCount(), 0u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, c.state);
    EXPECT_EQ(kept[0].ticket, c.state == IKE2_N_TICKET_LT_OPAQUE ? lt_opaque : Bytes{});
    EXPECT_EQ(a->ticketReceived, c.state == IKE2_N_TICKET_LT_OPAQUE);
  }
  // Without the resumption key, which would protect the ticket's record, nothing is asked.
  CM::ClearPresharedKeys();
  sent.clear();
  pair();
  a->setSaFlags(a->saFlags() | IKE2_SA_RESUMPTION);
  CountRequest ask(IKE_REQ_REQUEST_TICKET);
  a->runEvents(&ask, 0);
  ASSERT_EQ(sent.size(), 1u);
  const Opened unasked = open(sent[0], b);
  ASSERT_TRUE(unasked.ok);
  EXPECT_TRUE(unasked.inner.empty());
  ike2_auth_set_ticket_keeper(engine, nullptr);
}

// The responder's answers to requests by their inner payloads: requests of the client `a` to its gateway `b`, and
// the gateway's REDIRECT to its client, which only the client follows.
TEST_F(Ike2ExchangeInfoTest, ResponderTable) {
  const Bytes sw12 = notify(IKE2_N_SWITCH_TO_IP_ADDRESS, {10, 9, 8, 7});
  const Bytes sw14 = notify(IKE2_N_SWITCH_TO_IP_ADDRESS, {10, 9, 8, 7, 0x11, 0x94});
  const Bytes redirect = notify(IKE2_N_REDIRECT, {1, 4, 10, 0, 0, 9});
  const Bytes by_name = notify(IKE2_N_REDIRECT, {3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'});
  Bytes ipv6 = {2, 16};
  for (uint8_t k = 1; k <= 16; ++k) ipv6.push_back(k);
  const Bytes to_ipv6 = notify(IKE2_N_REDIRECT, ipv6);
  struct Case {
    const char* name;
    uint8_t first;
    Bytes inner;
    uint32_t saFlags;
    bool toClient;        // the gateway b asks its client a (else a asks b)
    bool answered;        // an empty protected response came back (else one with INVALID_SYNTAX)
    const char* report;   // in the responder's exchange report
    uint32_t switchedTo;  // the responder's peer address afterwards (0: unchanged)
    uint32_t redirectAddress;
  };
  const Case cases[] = {
      {"empty", 0, {}, 0, false, true, "Purpose:\tCheck liveness", 0, 0},
      {"cfg liveness", 47, cfg_request({0x0FFF}), 0, false, true, "Purpose:\tCheck liveness", 0, 0},
      {"unknown SPI", 42, delete_esp({0xA1}), 0, false, true, "ESP with SPI (in/out):\t-/000000a1", 0, 0},
      // Peers move at once by the setting below; the check a switch otherwise waits for has a test of its own.
      {"switch 12", 41, sw12, IKE_VID_OWN_PRODUCT, false, true, "Purpose:\tSwitch address", 0x0A090807, 0},
      {"switch 14", 41, sw14, IKE_VID_OWN_PRODUCT, false, true, "Purpose:\tSwitch address", 0x0A090807, 0},
      {"switch foreign", 41, sw12, 0, false, true, "Purpose:\tSwitch address", 0, 0},
      {"redirect of the gateway", 41, redirect, IKE2_SA_REDIRECT, true, true, "Redirected by peer to 10.0.0.9", 0,
       0x0A000009},
      {"redirect to a name", 41, by_name, IKE2_SA_REDIRECT, true, true, "Redirected by peer to localhost", 0,
       0x7F000001},
      {"redirect to IPv6", 41, to_ipv6, IKE2_SA_REDIRECT, true, false, "", 0, 0},
      {"redirect not negotiated", 41, redirect, 0, true, false, "", 0, 0},
      {"redirect of the client", 41, redirect, IKE2_SA_REDIRECT, false, false, "", 0, 0},
  };
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logged.clear();
    pair(c.saFlags);
    Ike2Sa* to = c.toClient ? a : b;
    Ike2Sa* from = c.toClient ? b : a;
    const uint32_t redirects = ike_redirect_count(engine);
    const IkeEndpoint before = to->peerEndpoint();
    deliver(to, request(0, c.first, c.inner, false, c.toClient));
    ASSERT_EQ(sent.size(), 1u);
    const Opened response = open(sent[0], from);
    ASSERT_TRUE(response.ok);
    if (c.answered) {
      EXPECT_EQ(response.exchange, IKE2_TYPE_INFORMATIONAL);
      EXPECT_EQ(response.flags, c.toClient ? 0x28 : 0x20);  // a response, by the SA's initiator or responder
      EXPECT_EQ(response.first, 0);
      EXPECT_TRUE(response.inner.empty());
      EXPECT_TRUE(logHas(84, c.report)) << (lines(84).empty() ? "" : lines(84)[0]);
    } else {
      // Refused: the answer carries INVALID_SYNTAX, and the SA ends.
      EXPECT_EQ(response.inner, notify(IKE2_N_INVALID_SYNTAX));
      EXPECT_FALSE(logHas(84, "Exchange completed"));
      EXPECT_TRUE(to->isDying());
    }
    EXPECT_EQ(to->peerEndpoint().address, c.switchedTo != 0 ? c.switchedTo : before.address);
    EXPECT_EQ(to->peerEndpoint().port, before.port);
    EXPECT_EQ(to->redirectAddress(), c.redirectAddress);
    // A followed redirect counts; nothing else does.
    EXPECT_EQ(ike_redirect_count(engine), redirects + (c.redirectAddress != 0 ? 1 : 0));
  }
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(1);
}

// A liveness request of the engine goes out protected, is answered and completes the request.
TEST_F(Ike2ExchangeInfoTest, LivenessBetweenTheSides) {
  pair();
  std::atomic<int> completions{0};
  CountRequest liveness(IKE_REQ_CHECK_LIVENESS, &completions);
  a->runEvents(&liveness, 0);
  ASSERT_EQ(sent.size(), 1u);
  const Opened request = open(sent[0], b);
  ASSERT_TRUE(request.ok);
  EXPECT_TRUE(request.inner.empty());
  EXPECT_EQ(request.flags, 0x08);
  // The request and its answer each prove the other side alive.
  a->setLastCheckTime(1);
  b->setLastCheckTime(1);
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(a->lastCheckTime(), static_cast<uint32_t>(engine.now()));
  EXPECT_EQ(b->lastCheckTime(), static_cast<uint32_t>(engine.now()));
  EXPECT_TRUE(logHas(84, "Initiator"));
  EXPECT_TRUE(logHas(84, "Peer alive"));
  EXPECT_TRUE(logHas(84, "Responder"));
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_EQ(b->exchangeCount(), 0u);
  EXPECT_FALSE(a->isDying());
  EXPECT_FALSE(b->isDying());
}

// A liveness check that times out ends the IKE SA: the peer is dead.
TEST_F(Ike2ExchangeInfoTest, UnansweredLivenessCheckEndsTheSa) {
  pair();
  CountRequest liveness(IKE_REQ_CHECK_LIVENESS);
  a->runEvents(&liveness, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(a->isDying());
  Ike2WindowSlot* slot = a->ownWindow.slotForId(a->ownWindow.next - 1);
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(slot->exchange(), nullptr);
  run_on(a, [&](IkeSa*) {
    slot->exchange()->shortenDeadline(0);
    slot->onTimer();
  });
  EXPECT_TRUE(a->isDying());
  EXPECT_EQ(a->deleteReason() >> 16, 62u);
}

// The successor of a rekey hands out its QCD token in an INFORMATIONAL request: SHA-1 over the first secret and
// the SPI pair of the header; the peer keeps it.
TEST_F(Ike2ExchangeInfoTest, QcdTokenOfARekeyedSa) {
  pair();
  const std::string before = ZOZIDUV::server.IKE.QCD_SECRET.get();
  ZOZIDUV::server.IKE.QCD_SECRET.set("0123456789abcdef:a1b2c3d4e5f60718");
  CountRequest request(IKE_REQ_SEND_QCD_TOKEN);
  a->runEvents(&request, 0);
  ASSERT_EQ(sent.size(), 1u);
  Bytes input{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  input.insert(input.end(), sent[0].bytes.begin(), sent[0].bytes.begin() + 16);
  Bytes token(20);
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), token.data(), &length, EVP_sha1(), nullptr), 1);
  const Opened opened = open(sent[0], b);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.inner, notify(IKE2_N_QCD_TOKEN, token));
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(b->peerQcdToken, token);
  deliverFrom(1);
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_FALSE(b->isDying());
  ZOZIDUV::server.IKE.QCD_SECRET.set(before);
}

// Both sides delete the same Child SA at once: each answers without the SPI, logs the collision once, and no SA
// of the pair is left on either side.
TEST_F(Ike2ExchangeInfoTest, DeletesThatCross) {
  pair();
  tables[a].add(0xA1, 0xB1);
  tables[b].add(0xB1, 0xA1);
  tables[a].add(0xA2, 0xB2);
  tables[b].add(0xB2, 0xA2);
  IkeSpiLists own_a, own_b;
  own_a.spis[1] = {htonl(0xA1)};
  own_b.spis[1] = {htonl(0xB1)};
  IkeRequestDeleteIPsecSa delete_a(1, own_a), delete_b(1, own_b);
  a->runEvents(&delete_a, 0);
  b->runEvents(&delete_b, 0);
  ASSERT_EQ(sent.size(), 2u);
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 4u);
  deliverFrom(2);
  size_t collisions = 0;
  for (const std::string& line : lines(IKE2_INFO_LOG_COLLISION))
    collisions += contains(line, "simultaneous IPsec SA(s) deleting") ? 1 : 0;
  EXPECT_EQ(collisions, 2u);
  EXPECT_TRUE(logHas(84, "(000000b1)/000000a1"));
  EXPECT_TRUE(logHas(84, "(000000a1)/000000b1"));
  // Only the other pair stays.
  EXPECT_EQ(tables[a].alive(), 2u);
  EXPECT_EQ(tables[b].alive(), 2u);
  EXPECT_TRUE(tables[a].inbound[htonl(0xA2)]);
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_EQ(b->exchangeCount(), 0u);
}

// A plain delete: the peer deletes both of its SAs and names its own SPI, which the initiator's answer removes.
TEST_F(Ike2ExchangeInfoTest, DeleteAnswered) {
  pair();
  tables[a].add(0xA1, 0xB1);
  tables[b].add(0xB1, 0xA1);
  IkeSpiLists own;
  own.spis[1] = {htonl(0xA1)};
  IkeRequestDeleteIPsecSa request(1, own);
  a->runEvents(&request, 0);
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  deliverFrom(1);
  EXPECT_EQ(tables[a].alive(), 0u);
  EXPECT_EQ(tables[b].alive(), 0u);
  EXPECT_TRUE(logHas(84, "IPsec SA(s) deleted (request from peer): \\\n\t\tESP with SPI (in/out):\t000000b1/000000a1"));
  EXPECT_TRUE(
      logHas(84, "IPsec SA(s) deleted (request from system): \\\n\t\tESP with SPI (in/out):\t000000a1/000000b1"));
  EXPECT_TRUE(lines(IKE2_INFO_LOG_COLLISION).empty());
}

// The peer's IKE SA delete while our own runs: ours ends with 108, the SA goes with the peer's reason.
TEST_F(Ike2ExchangeInfoTest, IkeSaDeletesThatCross) {
  pair();
  IkeRequestDeleteIkeSa delete_a(ike_xchg_status(40)), delete_b(ike_xchg_status(40));
  a->runEvents(&delete_a, 0);
  b->runEvents(&delete_b, 0);
  ASSERT_EQ(sent.size(), 2u);
  const uint32_t cancelled_before = engine.exchangeCounters.byStatus[IKE2_INFO_STATUS_CANCELLED - 94].load();
  deliver(b, sent[0]);
  EXPECT_TRUE(logHas(IKE2_INFO_LOG_COLLISION, "simultaneous IKE SA deleting, let peer do it"));
  EXPECT_EQ(engine.exchangeCounters.byStatus[IKE2_INFO_STATUS_CANCELLED - 94].load(), cancelled_before + 1);
  EXPECT_TRUE(b->isDying());
  EXPECT_EQ(b->deleteReason() >> 16, IKE2_INFO_REASON_PEER_DELETE);
  EXPECT_TRUE(logHas(84, "IKE SA deleted (request from peer)"));
  ASSERT_EQ(sent.size(), 3u);
  // Our delete, answered, ends a as well.
  deliver(a, sent[2]);
  EXPECT_TRUE(a->isDying());
  EXPECT_TRUE(logHas(84, "IKE SA deleted (request from system)"));
}

// A fatal error notification from the peer ends the SA with 86; AUTHENTICATION_FAILED is logged.
TEST_F(Ike2ExchangeInfoTest, PeerFatalError) {
  pair();
  deliver(b, request(0, 41, notify(24)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(open(sent[0]).ok);
  EXPECT_TRUE(logHas(IKE2_INFO_LOG_PEER_AUTH_FAILED, "Peer reported authentication failed"));
  EXPECT_TRUE(b->isDying());
  EXPECT_EQ(b->deleteReason() >> 16, IKE2_INFO_REASON_PEER_FATAL);
}

// Our own fatal error goes to the peer as an error notification; both SAs end.
TEST_F(Ike2ExchangeInfoTest, OwnFatalError) {
  pair();
  IkeRequestDeleteIkeSa request(ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED));
  a->runEvents(&request, 0);
  ASSERT_EQ(sent.size(), 1u);
  const Opened sent_request = open(sent[0], b);
  ASSERT_TRUE(sent_request.ok);
  EXPECT_EQ(sent_request.first, IKE2_PAYLOAD_NOTIFY);
  EXPECT_EQ(sent_request.inner, notify(24));
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(b->isDying());
  EXPECT_EQ(b->deleteReason() >> 16, IKE2_INFO_REASON_PEER_FATAL);
  EXPECT_TRUE(logHas(84, "Peer reported fatal error, IKE SA deleted"));
  deliverFrom(1);
  EXPECT_TRUE(a->isDying());
  EXPECT_EQ(a->deleteReason() >> 16, 115u);
  EXPECT_TRUE(logHas(84, "Peer informed about fatal error, IKE SA deleted"));
  EXPECT_TRUE(logHas(84, "Error notification sent to peer:\tAUTHENTICATION_FAILED"));
}

// An error notification in the answer fails our exchange with 105 and no completion work runs.
TEST_F(Ike2ExchangeInfoTest, ErrorInResponse) {
  pair();
  tables[a].add(0xA1, 0xB1);
  IkeSpiLists own;
  own.spis[1] = {htonl(0xA1)};
  IkeRequestDeleteIPsecSa own_delete(1, own);
  a->runEvents(&own_delete, 0);
  ASSERT_EQ(sent.size(), 1u);
  const uint32_t failed = engine.exchangeCounters.byStatus[IKE2_INFO_STATUS_PEER_ERROR - 94].load();
  deliver(a, request(0, IKE2_PAYLOAD_NOTIFY, notify(IKE2_N_INVALID_SYNTAX), true));
  EXPECT_EQ(engine.exchangeCounters.byStatus[IKE2_INFO_STATUS_PEER_ERROR - 94].load(), failed + 1);
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_TRUE(tables[a].inbound[htonl(0xA1)]);  // nothing deleted
  EXPECT_FALSE(a->isDying());
}

// SET_WINDOW_SIZE: each side grows the window the other announced.
TEST_F(Ike2ExchangeInfoTest, WindowSize) {
  pair();
  ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.set(8);
  CountRequest request(IKE_REQ_SET_WINDOW_SIZE);
  a->runEvents(&request, 0);
  ASSERT_EQ(sent.size(), 1u);
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(a->peerWindow.size(), 8u);
  EXPECT_EQ(b->ownWindow.size(), 8u);
  const Opened answer = open(sent[1]);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.inner, notify(IKE2_N_SET_WINDOW_SIZE, {0, 0, 0, 1}));
  deliverFrom(1);
  EXPECT_EQ(a->exchangeCount(), 0u);
}

// The notifier of the dispatch sends through the exchange: the peer receives the notification protected.
TEST_F(Ike2ExchangeInfoTest, PeerNotification) {
  pair();
  Ike2RequestNotifyPeer request(IKE2_N_INVALID_SYNTAX, {});
  a->runEvents(&request, 0);
  ASSERT_EQ(sent.size(), 1u);
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(b->isDying());  // INVALID_SYNTAX is fatal to the SA
  EXPECT_EQ(b->deleteReason() >> 16, IKE2_INFO_REASON_PEER_FATAL);
}

// This host no longer holds a Child SA whose SPI the peer still sends to: told inside the IKE SA (the SPI as the
// ESP header carries it), the peer deletes that outbound SA and its inbound partner at once and keeps the others
// and the IKE SA. INVALID_SELECTORS names the Child SA in the payload's own protocol and SPI fields.
TEST_F(Ike2ExchangeInfoTest, AProtectedInvalidSpiDeletesThePeersSaOfThatSpi) {
  pair();
  tables[b].add(0xB1, 0xA1);
  tables[b].add(0xB2, 0xA2);
  // An SPI the SA tables learnt after the engine missed it is not reported.
  engine.sadb.inSaStatus = [](uint32_t, uint32_t spi) { return spi == htonl(0xA2) ? 2u : 0u; };
  EXPECT_TRUE(ike2_post_child_notify(*a, IKE2_N_INVALID_SPI, IKE2_KIND_ESP, htonl(0xA2), 1000));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(ike2_post_child_notify(*a, IKE2_N_INVALID_SPI, IKE2_KIND_ESP, htonl(0xA1), 1000));
  ASSERT_EQ(sent.size(), 1u);
  Opened opened = open(sent[0], b);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.inner, notify(IKE2_N_INVALID_SPI, {0, 0, 0, 0xA1}));
  deliverFrom(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(tables[b].outbound[htonl(0xA1)]);
  EXPECT_FALSE(tables[b].inbound[htonl(0xB1)]);
  EXPECT_EQ(tables[b].alive(), 2u);
  EXPECT_FALSE(b->isDying());
  EXPECT_TRUE(logHas(84,
                     "Received protected Notification INVALID_SPI for ESP with SPI 000000a1 \\\n\tSA(s) "
                     "deleted:\tESP with SPI (in/out): 000000b1/000000a1"));
  deliverFrom(1);
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_FALSE(a->isDying());
  // An SPI the peer has no outbound SA for deletes nothing.
  EXPECT_TRUE(ike2_post_child_notify(*a, IKE2_N_INVALID_SPI, IKE2_KIND_ESP, htonl(0xA9), 1000));
  deliverFrom(2);
  deliverFrom(3);
  EXPECT_EQ(tables[b].alive(), 2u);
  EXPECT_FALSE(b->isDying());

  EXPECT_TRUE(ike2_post_child_notify(*a, IKE2_N_INVALID_SELECTORS, IKE2_KIND_ESP, htonl(0xB2), 1000));
  ASSERT_EQ(sent.size(), 5u);
  opened = open(sent[4], b);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.inner, (Bytes{0, 0, 0, 12, 3, 4, 0, 39, 0, 0, 0, 0xB2}));
  deliverFrom(4);
  deliverFrom(5);
  EXPECT_EQ(tables[b].alive(), 2u);
  // Other types and protocols are not posted, nor any past the allowance.
  EXPECT_FALSE(ike2_post_child_notify(*a, IKE2_N_INVALID_SYNTAX, IKE2_KIND_ESP, htonl(0xA2), 1000));
  EXPECT_FALSE(ike2_post_child_notify(*a, IKE2_N_INVALID_SPI, 2, htonl(0xA2), 1000));
  EXPECT_FALSE(ike2_post_child_notify(*a, IKE2_N_INVALID_SPI, IKE2_KIND_ESP, htonl(0xA2), 0));
  EXPECT_EQ(sent.size(), 6u);
}

// A protected request the responder refuses is answered with its error notification inside SK; the errors that
// make the request unreadable end the SA afterwards.
TEST_F(Ike2ExchangeInfoTest, RefusedRequestGetsItsErrorInsideSk) {
  struct Case {
    const char* name;
    uint8_t first;
    Bytes inner;
    uint16_t answer;  // the notification in the response
  };
  const Case cases[] = {
      // A Nonce has no place in INFORMATIONAL: critical and unclaimed.
      {"critical nonce", 40, {0, 0x80, 0, 8, 1, 2, 3, 4}, IKE2_N_INVALID_SYNTAX},
      {"critical unknown type", 200, {0, 0x80, 0, 8, 1, 2, 3, 4}, 1},
      {"critical nonce behind a delete", 42,
       [] {
         Bytes payload = delete_esp({0xA1});
         payload[0] = 40;
         payload.insert(payload.end(), {0, 0x80, 0, 6, 9, 9});
         return payload;
       }(),
       IKE2_N_INVALID_SYNTAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logged.clear();
    pair();
    tables[b].add(0xB1, 0xA1);
    deliver(b, request(0, c.first, c.inner));
    ASSERT_EQ(sent.size(), 1u);
    const Opened answer = open(sent[0]);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.exchange, IKE2_TYPE_INFORMATIONAL);
    EXPECT_EQ(answer.flags, 0x20);
    EXPECT_EQ(Bytes(sent[0].bytes.begin() + 20, sent[0].bytes.begin() + 24), Bytes(4, 0));  // message ID 0
    EXPECT_EQ(answer.first, IKE2_PAYLOAD_NOTIFY);
    EXPECT_EQ(answer.inner, notify(c.answer));
    // Nothing of the refused request ran.
    EXPECT_TRUE(tables[b].inbound[htonl(0xB1)]);
    EXPECT_EQ(b->exchangeCount(), 0u);
    EXPECT_TRUE(b->isDying());
    EXPECT_TRUE(logHas(87, "Responder"));
    // A response to no request of a's: dropped without an answer.
    deliver(a, sent[0]);
    EXPECT_EQ(sent.size(), 1u);
  }
}

// Each authenticated request completes its ID in the responder's window: the window moves on, and a repetition is
// answered from the stored reply without running again. Widths 0 (one request at a time) and 4.
TEST_F(Ike2ExchangeInfoTest, RequestIdsCompleteInTheResponderWindow) {
  struct Step {
    uint32_t id;
    bool repeated;    // the request was answered before
    uint32_t lowest;  // of b's peer window afterwards
    uint32_t next;
  };
  struct Case {
    uint32_t width;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Width 0 keeps the last reply only.
      {0, {{0, false, 1, 1}, {0, true, 1, 1}, {1, false, 2, 2}, {2, false, 3, 3}, {2, true, 3, 3}}},
      {4, {{0, false, 1, 1}, {2, false, 1, 3}, {1, false, 3, 3}, {2, true, 3, 3}, {3, false, 4, 4}, {0, true, 4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    sent.clear();
    logged.clear();
    pair();
    b->peerWindow.resizeWindow(c.width, true);
    std::map<uint32_t, Bytes> answers;
    // A retransmission is the request as it went out, byte for byte.
    std::map<uint32_t, Sent> requests;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.id);
      // Each new request deletes an SPI of its own, which only a request that runs can remove.
      const uint32_t spi = 0xB0 + s.id;
      if (!s.repeated) tables[b].add(spi, 0xA0 + s.id);
      const size_t before = sent.size();
      const size_t reports = lines(84).size();
      if (s.repeated) {
        // The stored reply, found by the ID; sends of one slot are one a second, so its clock goes back.
        Ike2WindowSlot* slot = b->peerWindow.slotForId(s.id);
        ASSERT_NE(slot, nullptr);
        slot->out.lastSendTime = 0;
      }
      if (!s.repeated) requests.insert_or_assign(s.id, request(s.id, 42, delete_esp({0xA0 + s.id})));
      deliver(b, requests.at(s.id));
      ASSERT_EQ(sent.size(), before + 1);
      if (s.repeated) {
        EXPECT_EQ(sent.back().bytes, answers[s.id]);  // the same bytes again
        EXPECT_EQ(lines(84).size(), reports);         // and nothing ran
      } else {
        answers[s.id] = sent.back().bytes;
        EXPECT_FALSE(tables[b].inbound[htonl(spi)]);
      }
      EXPECT_EQ(b->peerWindow.lowest, s.lowest);
      EXPECT_EQ(b->peerWindow.next, s.next);
      EXPECT_FALSE(b->isDying());
    }
    EXPECT_EQ(b->exchangeCount(), 0u);
    EXPECT_EQ(tables[b].alive(), 0u);
  }
}

// A request under the next ID that does not open under the SA's keys is nobody's, whoever knows the SPIs: its
// exchange goes without a trace and, however long the peer has been quiet, neither stops the SA database's
// dead-peer detection nor counts as activity. The genuine request of that ID is answered after it and does both.
TEST_F(Ike2ExchangeInfoTest, ForgedRequestIsNoSignOfThePeersLife) {
  enum Form { HEADER_ALONE, UNPROTECTED_NOTIFY, SPOILT_ICV, SPOILT_CIPHERTEXT };
  const std::pair<const char*, Form> forms[] = {{"header alone", HEADER_ALONE},
                                                {"unprotected Notify", UNPROTECTED_NOTIFY},
                                                {"spoilt ICV", SPOILT_ICV},
                                                {"spoilt ciphertext", SPOILT_CIPHERTEXT}};
  const uint32_t idle = ZOZIDUV::server.IKE.DPD_IDLE_TIME.get();
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(30);
  const auto stops = [] {
    const std::vector<std::string>& calls = ike_doubles::calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& line) { return line.rfind("sadbStopDpd", 0) == 0; });
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    sent.clear();
    pair();
    deliver(b, request(0, 0, {}));
    ASSERT_EQ(sent.size(), 1u);
    Sent forged;
    if (form == HEADER_ALONE || form == UNPROTECTED_NOTIFY) {
      Bytes m = header(1, 0x08);
      if (form == UNPROTECTED_NOTIFY) {
        m[16] = IKE2_PAYLOAD_NOTIFY;
        const Bytes n = notify(40000);
        m.insert(m.end(), n.begin(), n.end());
      }
      m[27] = static_cast<uint8_t>(m.size());
      forged = sentBy(a, m);
    } else {
      forged = request(1, 0, {});
      // The ICV itself, or the last octet of the ciphertext before it.
      forged.bytes[forged.bytes.size() - 1 - (form == SPOILT_ICV ? 0 : a->skCipher()->icvLength())] ^= 0x01;
    }
    b->setState(0xF9);
    const auto quiet = static_cast<uint32_t>(engine.now() - 100);
    b->setLastCheckTime(quiet);
    ike_doubles::calls().clear();
    deliver(b, forged);
    EXPECT_EQ(b->lastCheckTime(), quiet);
    EXPECT_EQ(stops(), 0);
    EXPECT_EQ(b->exchangeCount(), 0u);
    EXPECT_EQ(b->peerWindow.lowest, 1u);
    EXPECT_EQ(b->peerWindow.next, 1u);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(b->isDying());

    deliver(b, request(1, 0, {}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(open(sent[1]).ok);
    EXPECT_EQ(Bytes(sent[1].bytes.begin() + 20, sent[1].bytes.begin() + 24), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(b->lastCheckTime(), static_cast<uint32_t>(engine.now()));
    EXPECT_EQ(stops(), 1);
    EXPECT_EQ(b->peerWindow.next, 2u);
    EXPECT_EQ(b->exchangeCount(), 0u);
  }
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(idle);
}

// A repeated request from another address is answered only where the peer may be: from an address it announced
// for MOBIKE (it moved there before our reply reached it, RFC 4555 3.5) the reply goes there; from any other
// address it draws nothing, and without MOBIKE an announced address counts for nothing either.
TEST_F(Ike2ExchangeInfoTest, RepeatedRequestFromAnAnnouncedAddress) {
  const uint32_t moved = 0xC0000204;
  const uint32_t stranger = 0xC0000209;
  for (const bool mobike : {true, false}) {
    SCOPED_TRACE(mobike);
    sent.clear();
    pair(IKE_VID_OWN_PRODUCT | (mobike ? IKE2_SA_MOBIKE : 0));
    b->peerExtraAddresses.resize(4);
    std::memcpy(b->peerExtraAddresses.data(), &moved, 4);
    const Sent first = request(0, 0, {});
    deliver(b, first);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes reply = sent.back().bytes;
    for (const uint32_t from : {stranger, moved}) {
      Ike2WindowSlot* slot = b->peerWindow.slotForId(0);
      ASSERT_NE(slot, nullptr);
      slot->out.lastSendTime = 0;
      Sent copy = first;
      copy.local.address = from;
      const size_t before = sent.size();
      deliver(b, copy);
      const bool answered = mobike && from == moved;
      ASSERT_EQ(sent.size(), before + (answered ? 1 : 0)) << std::hex << from;
      if (answered) {
        EXPECT_EQ(sent.back().bytes, reply);
        EXPECT_EQ(sent.back().remote.address, moved);
      }
    }
  }
}

// The message IDs of the two sides drift apart (our request was lost and our IDs jumped ahead); our
// synchronisation request brings them together on both sides, the lost request runs again under a new ID and
// exchanges go on in both directions.
TEST_F(Ike2ExchangeInfoTest, MessageIdsSynchronized) {
  pair(IKE2_SA_MID_SYNC);
  a->ownWindow.restartAt(7);
  std::atomic<int> completions{0};
  CountRequest lost(IKE_REQ_CHECK_LIVENESS, &completions);
  a->runEvents(&lost, 0);
  ASSERT_EQ(sent.size(), 1u);
  sent.clear();

  bool started = false;
  run_on(a, [&](IkeSa*) { started = ike2_start_mid_sync(*a); });
  ASSERT_TRUE(started);
  ASSERT_EQ(sent.size(), 1u);
  const Opened request = open(sent[0], b);
  ASSERT_TRUE(request.ok);
  EXPECT_EQ(request.first, IKE2_PAYLOAD_NOTIFY);
  ASSERT_EQ(request.inner.size(), IKE2_MID_SYNC_NOTIFY_LENGTH);
  EXPECT_EQ(request.inner[6] << 8 | request.inner[7], IKE2_N_IKEV2_MESSAGE_ID_SYNC);
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + 20, sent[0].bytes.begin() + 24), Bytes(4, 0));
  deliver(b, sent[0]);
  ASSERT_EQ(sent.size(), 2u);
  const Opened response = open(sent[1]);
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(response.flags, 0x20);
  ASSERT_EQ(response.inner.size(), IKE2_MID_SYNC_NOTIFY_LENGTH);
  // The nonce comes back.
  EXPECT_EQ(Bytes(response.inner.begin() + 8, response.inner.begin() + 12),
            Bytes(request.inner.begin() + 8, request.inner.begin() + 12));
  deliver(a, sent[1]);
  EXPECT_TRUE(logHas(84, "Message IDs synchronized"));
  EXPECT_TRUE(logHas(84, "Synchronize MID/SeqN after failover"));
  EXPECT_EQ(a->ownWindow.next - (sent.size() > 2 ? 1 : 0), b->peerWindow.next);
  EXPECT_EQ(b->ownWindow.next, a->peerWindow.next);
  EXPECT_GE(b->peerWindow.next, 7u + IKE2_MID_SYNC_JUMP);

  // The lost request runs again under the new IDs and is answered.
  ASSERT_EQ(sent.size(), 3u);
  deliver(b, sent[2]);
  ASSERT_EQ(sent.size(), 4u);
  deliver(a, sent[3]);
  EXPECT_EQ(completions.load(), 1);

  // And the peer's requests are taken too.
  std::atomic<int> from_b{0};
  CountRequest check_b(IKE_REQ_CHECK_LIVENESS, &from_b);
  b->runEvents(&check_b, 0);
  ASSERT_EQ(sent.size(), 5u);
  deliver(a, sent[4]);
  ASSERT_EQ(sent.size(), 6u);
  deliver(b, sent[5]);
  EXPECT_EQ(from_b.load(), 1);
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_EQ(b->exchangeCount(), 0u);
  EXPECT_FALSE(a->isDying());
  EXPECT_FALSE(b->isDying());
}

// Our initiator's IKE-over-TCP connection comes back after its message IDs drifted from the peer's: it
// synchronises them over the new connection, and both sides agree on the IDs.
TEST_F(Ike2ExchangeInfoTest, TcpReconnectionSynchronisesMessageIds) {
  pair(IKE2_SA_MID_SYNC);
  a->ownWindow.restartAt(7);
  const IkeEndpoint local{a->localEndpoint().address, 40100, 6};
  const IkeEndpoint remote{a->peerEndpoint().address, 4500, 6};
  const uint8_t established = a->state();
  a->setState(0x10);  // a send found the connection gone
  IkeRequestTcpConnected connected(local, remote);
  a->runEvents(&connected, 0);
  EXPECT_EQ(a->state(), established);
  EXPECT_EQ(a->localEndpoint(), local);
  EXPECT_EQ(a->peerEndpoint(), remote);
  // Besides the liveness check that the new endpoints ask for, the synchronisation request (message ID 0); over
  // TCP each message goes behind the non-ESP marker.
  size_t sync = 0;
  while (sync < sent.size() && Bytes(sent[sync].bytes.begin() + 24, sent[sync].bytes.begin() + 28) != Bytes(4, 0))
    ++sync;
  ASSERT_LT(sync, sent.size());
  const size_t before = sent.size();
  deliver(b, unframed(sent[sync]));
  ASSERT_EQ(sent.size(), before + 1);
  deliver(a, unframed(sent.back()));
  EXPECT_TRUE(logHas(84, "Message IDs synchronized"));
  EXPECT_GE(b->peerWindow.next, 7u + IKE2_MID_SYNC_JUMP);
  // The synchronisation's answer proves the peer alive: the liveness check it cut short does not run again.
  EXPECT_EQ(a->ownWindow.next, b->peerWindow.next);
  EXPECT_EQ(a->exchangeCount(), 0u);
  EXPECT_EQ(a->exchangesRunning(0), 0u);
  EXPECT_EQ(b->ownWindow.next, a->peerWindow.next);
  EXPECT_FALSE(a->isDying());
  EXPECT_FALSE(b->isDying());
}

// A gateway's own request after the client's IKE-over-TCP connection went: the gateway never connects itself, so
// the request waits for the client to connect again and goes out over the new connection; a client that never does
// is found dead at the request's deadline, as over UDP.
TEST_F(Ike2ExchangeInfoTest, GatewayRequestWithoutItsTcpConnection) {
  for (const bool client_returns : {false, true}) {
    SCOPED_TRACE(client_returns ? "the client connects again" : "the client is gone");
    sent.clear();
    pair();
    b->setState(0xF9);
    const IkeEndpoint local = b->localEndpoint(), peer = b->peerEndpoint();
    // As the loss of its connection leaves a gateway's SA: TCP endpoints without a local port.
    b->updateAddresses(IkeEndpoint{local.address, 0, 6}, IkeEndpoint{peer.address, 40100, 6}, nullptr);
    CountRequest liveness(IKE_REQ_CHECK_LIVENESS);
    b->runEvents(&liveness, 0);
    EXPECT_TRUE(sent.empty());
    if (!client_returns) {
      for (int t = 0; t <= 60 && !b->isDying(); ++t) engine.timers.runTick();
      EXPECT_TRUE(b->isDying());
      EXPECT_EQ(b->deleteReason() >> 16, 62u);
      continue;
    }
    // The client's next message comes over its new connection and the SA takes its endpoints.
    b->updateAddresses(IkeEndpoint{local.address, 4500, 6}, IkeEndpoint{peer.address, 40200, 6}, nullptr);
    for (int t = 0; t < 3 && sent.empty(); ++t) engine.timers.runTick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].remote.protocol, 6);
    EXPECT_EQ(sent[0].remote.port, 40200);
    deliver(a, unframed(sent[0]));
    // a's answer (behind its own requests that the new endpoints ask for).
    const auto answer = std::find_if(sent.begin() + 1, sent.end(), [](const Sent& s) { return s.bytes[23] == 0x28; });
    ASSERT_NE(answer, sent.end());
    deliver(b, unframed(*answer));
    EXPECT_EQ(b->exchangeCount(), 0u);
    EXPECT_FALSE(b->isDying());
  }
}

// Our client's own request finds its IKE-over-TCP connection gone and asks for a new one: once that is up the
// request goes out over it and is answered; when every attempt failed the request still ends at its deadline.
TEST_F(Ike2ExchangeInfoTest, ClientRequestWaitingForItsTcpConnection) {
  for (const bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "connected" : "every attempt failed");
    sent.clear();
    pair();
    a->setState(0xF9);
    const IkeEndpoint local = a->localEndpoint();
    const IkeEndpoint tcp_peer{a->peerEndpoint().address, 4500, 6};
    // As the loss of its connection leaves a client's SA without MOBIKE.
    a->updateAddresses(IkeEndpoint{local.address, 0, 6}, tcp_peer, nullptr);
    ike_doubles::calls().clear();
    CountRequest liveness(IKE_REQ_CHECK_LIVENESS);
    a->runEvents(&liveness, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(a->state() & 0xF0, 0x10);
    EXPECT_EQ(std::count_if(ike_doubles::calls().begin(), ike_doubles::calls().end(),
                            [](const std::string& call) { return call.rfind("connect ", 0) == 0; }),
              1);
    if (!connects) {
      // Each failed attempt is tried again a little later (the retry's own connect is the transport's); the
      // fourth failure gives up.
      for (int attempt = 0; attempt < 4; ++attempt) {
        IkeRequestTcpConnected failed(IkeEndpoint{0, 0, 6}, tcp_peer);
        a->runEvents(&failed, 0);
        for (int t = 0; t < 4; ++t) engine.timers.runTick();
      }
      EXPECT_FALSE(a->isDying());
      for (int t = 16; t <= 60 && !a->isDying(); ++t) engine.timers.runTick();
      EXPECT_TRUE(a->isDying());
      EXPECT_EQ(a->deleteReason() >> 16, 62u);
      continue;
    }
    IkeRequestTcpConnected connected(IkeEndpoint{local.address, 40100, 6}, tcp_peer);
    a->runEvents(&connected, 0);
    ASSERT_FALSE(sent.empty());
    // Each request of a over the connection reaches b, and b's answer comes back.
    for (size_t i = 0; i < sent.size() && i < 8; ++i) {
      ASSERT_EQ(sent[i].remote.protocol, 6);
      deliver((sent[i].bytes[23] & 0x20) != 0 ? a : b, unframed(sent[i]));
    }
    EXPECT_TRUE(logHas(84, "Peer alive"));
    EXPECT_EQ(a->exchangeCount(), 0u);
    EXPECT_FALSE(a->isDying());
  }
}

// Arbitrary protected requests (chains of Notify, Delete and CP payloads with random bodies and lengths) never
// crash the responder, and every one either gets its answer or leaves the SA invalid.
TEST_F(Ike2ExchangeInfoTest, RandomRequests) {
  std::mt19937 rng(48);
  const int n = vt_test::cases(300, 30);
  const uint8_t types[] = {41, 42, 47, 0, static_cast<uint8_t>(rng())};
  const uint16_t notifies[] = {1,     7,     24,    16385, 16401, 16407, 16400, 16410,
                               16422, 50100, 16388, 9,     16384, 40000, 0,     65535};
  for (int i = 0; i < n; ++i) {
    sent.clear();
    pair(rng() % 2 != 0 ? IKE_VID_OWN_PRODUCT | IKE2_SA_REDIRECT : 0);
    Bytes inner;
    std::vector<size_t> heads;
    const size_t count = rng() % 4;
    uint8_t first = 0;
    for (size_t k = 0; k < count; ++k) {
      const uint8_t type = types[rng() % 5];
      Bytes body(rng() % 24);
      for (auto& byte : body) byte = static_cast<uint8_t>(rng());
      if (type == 41 && body.size() >= 4) {
        body[0] = 0;
        body[1] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 5 : 0);
        const uint16_t t = notifies[rng() % 16];
        body[2] = static_cast<uint8_t>(t >> 8);
        body[3] = static_cast<uint8_t>(t);
      }
      if (k == 0) first = type;
      if (!heads.empty()) inner[heads.back()] = type;
      heads.push_back(inner.size());
      auto length = static_cast<uint16_t>(4 + body.size() + (rng() % 8 == 0 ? rng() % 5 : 0));
      inner.insert(inner.end(), {0, static_cast<uint8_t>(rng() % 6 == 0 ? 0x80 : 0), static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length)});
      inner.insert(inner.end(), body.begin(), body.end());
    }
    deliver(b, request(0, first, inner));
    EXPECT_TRUE(sent.size() == 1 || b->statistics().invalid_messages != 0 || b->isDying()) << i;
    if (sent.size() == 1) {
      EXPECT_TRUE(open(sent[0]).ok) << i;
    }
  }
}

}  // namespace

// The peer's address update as the responder takes it, by MOBIKE, return routability and NO_NATS_ALLOWED; then a
// return-routability check answered from the new address, or from the old one.
TEST_F(Ike2ExchangeInfoTest, AddressUpdates) {
  constexpr uint32_t kMoved = 0x0A000009;
  const Bytes update = notify(IKE2_N_UPDATE_SA_ADDRESSES);
  // NO_NATS_ALLOWED as the peer a sees the pair: its address, b's, its port, b's.
  const auto no_nats = [](uint32_t from, uint32_t to) {
    Bytes data;
    for (uint32_t v : {from, to})
      for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<uint8_t>(v >> s));
    for (uint16_t port : {500, 500}) {
      data.push_back(static_cast<uint8_t>(port >> 8));
      data.push_back(static_cast<uint8_t>(port));
    }
    return notify(IKE2_N_NO_NATS_ALLOWED, data);
  };
  struct Case {
    const char* name;
    uint32_t saFlags;
    uint32_t returnRoutability;
    uint32_t from;     // the request's source address
    Bytes inner;       // UPDATE_SA_ADDRESSES first, with next payload set by the row
    uint16_t error;    // the response's error notification (0: an empty response)
    uint32_t movedTo;  // b's peer address afterwards
    bool checkSent;    // b sent a COOKIE2 check to the new address
  };
  const uint32_t old = 0x0A000001;
  Bytes update_no_nats = update;
  update_no_nats[0] = 41;
  const Bytes matching = no_nats(kMoved, 0x0A000002), mismatching = no_nats(old, 0x0A000002);
  Bytes with_matching = update_no_nats, with_mismatching = update_no_nats;
  with_matching.insert(with_matching.end(), matching.begin(), matching.end());
  with_mismatching.insert(with_mismatching.end(), mismatching.begin(), mismatching.end());
  const Case cases[] = {
      {"same endpoint", IKE2_SA_MOBIKE, 1, old, update, 0, old, false},
      {"no MOBIKE", 0, 0, kMoved, update, 0, old, false},
      {"return routability 0", IKE2_SA_MOBIKE, 0, kMoved, update, 0, kMoved, false},
      {"return routability 1", IKE2_SA_MOBIKE, 1, kMoved, update, 0, old, true},
      {"return routability 2", IKE2_SA_MOBIKE, 2, kMoved, update, 0, old, true},
      {"NO_NATS_ALLOWED matches", IKE2_SA_MOBIKE, 0, kMoved, with_matching, 0, kMoved, false},
      {"NO_NATS_ALLOWED differs", IKE2_SA_MOBIKE, 0, kMoved, with_mismatching, IKE2_N_UNEXPECTED_NAT_DETECTED, old,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logged.clear();
    pair(c.saFlags);
    ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(c.returnRoutability);
    Sent in = request(0, 41, c.inner);
    in.local.address = c.from;
    deliver(b, in);
    ASSERT_GE(sent.size(), 1u);
    // The response goes back to where the request came from.
    EXPECT_EQ(sent[0].remote.address, c.from);
    const Opened response = open(sent[0]);
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.inner, c.error != 0 ? notify(c.error) : Bytes{});
    EXPECT_EQ(b->peerEndpoint().address, c.movedTo);
    ASSERT_EQ(sent.size(), c.checkSent ? 2u : 1u);
    if (!c.checkSent) continue;
    const Sent& check = sent[1];
    EXPECT_EQ(check.remote.address, kMoved);
    const Opened opened = open(check, a);
    ASSERT_TRUE(opened.ok);
    ASSERT_EQ(opened.first, 41);
    ASSERT_GE(opened.inner.size(), 8u + 8);
    EXPECT_EQ(opened.inner[6] << 8 | opened.inner[7], IKE2_N_COOKIE2);
  }
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(1);
}

// The peer's additional addresses: two in one request are both kept; a later NO_ADDITIONAL_ADDRESSES empties the
// list, and a list of an older request changes nothing.
TEST_F(Ike2ExchangeInfoTest, AdditionalAddresses) {
  pair(IKE2_SA_MOBIKE);
  const auto chain = [](const std::vector<Bytes>& notifications) {
    Bytes inner;
    for (size_t i = 0; i < notifications.size(); ++i) {
      Bytes n = notifications[i];
      n[0] = i + 1 < notifications.size() ? 41 : 0;
      inner.insert(inner.end(), n.begin(), n.end());
    }
    return inner;
  };
  const Bytes two = chain(
      {notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {10, 0, 0, 7}), notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {10, 0, 0, 8})});
  const Bytes none = notify(IKE2_N_NO_ADDITIONAL_ADDRESSES);
  const Bytes one = notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {10, 0, 0, 9});
  const auto addresses = [this] {
    std::vector<uint32_t> out(b->peerExtraAddresses.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), b->peerExtraAddresses.data(), b->peerExtraAddresses.size());
    return out;
  };
  deliver(b, request(0, 41, two));
  EXPECT_EQ(addresses(), (std::vector<uint32_t>{0x0A000007, 0x0A000008}));
  deliver(b, request(1, 41, none));
  EXPECT_TRUE(addresses().empty());
  deliver(b, request(2, 41, one));
  EXPECT_EQ(addresses(), std::vector<uint32_t>{0x0A000009});
  // An address list of an exchange before the last one that set it.
  b->lastAddressListId = 10;
  deliver(b, request(3, 41, two));
  EXPECT_EQ(addresses(), std::vector<uint32_t>{0x0A000009});
  // Every request was answered.
  EXPECT_EQ(sent.size(), 4u);
  // 0.0.0.0 is no NO_ADDITIONAL_ADDRESSES: it empties nothing, and it, a multicast and the broadcast address are no
  // addresses of the peer's.
  pair(IKE2_SA_MOBIKE);
  deliver(b, request(0, 41,
                     chain({notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {10, 0, 0, 7}),
                            notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {0, 0, 0, 0}),
                            notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {224, 0, 0, 1}),
                            notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {239, 255, 255, 255}),
                            notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {255, 255, 255, 255}),
                            notify(IKE2_N_ADDITIONAL_IP4_ADDRESS, {10, 0, 0, 8})})));
  EXPECT_EQ(addresses(), (std::vector<uint32_t>{0x0A000007, 0x0A000008}));
  EXPECT_EQ(sent.size(), 5u);
}

// b's return-routability check at a new address gets no answer there: at its deadline it goes once more, the same
// message, between the SA's current endpoints, with a new deadline and no failure; answered there, it ends without
// moving the SA, also when the answer's source was rewritten on the way to an address nothing checked (else anyone
// who can rewrite the peer's packets would point the SA and its ESP at a third party). Unanswered there too, it
// fails at the second deadline.
TEST_F(Ike2ExchangeInfoTest, ReturnRoutabilityRetriedAtTheCurrentAddress) {
  constexpr uint32_t kMoved = 0x0A000009, kThird = 0x0A0000EE;
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(4);
  enum class Answer { Current, Rewritten, None };
  for (const Answer answer : {Answer::Current, Answer::Rewritten, Answer::None}) {
    SCOPED_TRACE(static_cast<int>(answer));
    sent.clear();
    logged.clear();
    pair(IKE2_SA_MOBIKE);
    const IkeEndpoint before = b->peerEndpoint();
    Ike2RequestRrCheck check(b->localEndpoint(), IkeEndpoint{kMoved, 500, 17});
    run_on(b, [&](IkeSa* sa) { sa->postEvent(check.clone(), 0); });
    ASSERT_EQ(sent.size(), 1u);
    const auto to_current = [&] {
      size_t n = 0;
      for (const Sent& s : sent) n += s.remote.address == before.address;
      return n;
    };
    uint32_t ticks = 0;
    for (; ticks < 10 && to_current() == 0; ++ticks) engine.timers.runTick();
    ASSERT_EQ(to_current(), 1u);
    EXPECT_GE(ticks, 4u);
    const Sent retry = sent.back();
    EXPECT_EQ(retry.remote.port, before.port);
    EXPECT_EQ(retry.bytes, sent[0].bytes);
    EXPECT_TRUE(lines(87).empty());
    EXPECT_FALSE(b->isDying());
    if (answer != Answer::None) {
      Sent request = retry;
      deliver(a, request);
      Sent back = sent.back();
      back.local = answer == Answer::Current ? IkeEndpointRecord{before.address, before.port, 17, 0}
                                             : IkeEndpointRecord{kThird, 500, 17, 0};
      deliver(b, back);
      EXPECT_EQ(b->peerEndpoint(), before);
      EXPECT_TRUE(logHas(84, "New peer address not verified"));
      EXPECT_FALSE(logHas(84, "New peer address verified"));
      continue;
    }
    // No second retry: the check fails at its new deadline.
    ticks = 0;
    for (; ticks < 10 && lines(87).empty(); ++ticks) engine.timers.runTick();
    EXPECT_EQ(lines(87).size(), 1u);
    EXPECT_GE(ticks, 4u);
    // The retransmissions after the retry went to the current address as well.
    EXPECT_EQ(sent.back().remote.address, before.address);
    EXPECT_EQ(b->peerEndpoint(), before);
  }
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
}

// b's return-routability check is answered with the echoed cookie: from the checked address (its port as the answer
// came) the SA moves there ("New peer address verified"); from the current one, or from a third one the check never
// went to, it stays.
TEST_F(Ike2ExchangeInfoTest, ReturnRoutabilityAnswered) {
  constexpr uint32_t kMoved = 0x0A000009, kThird = 0x0A0000EE;
  struct Case {
    const char* name;
    uint32_t from;  // the answer's source address (0: the current peer endpoint)
    bool moves;
  };
  for (const Case& c : {Case{"checked address", kMoved, true}, Case{"current address", 0, false},
                        Case{"third address", kThird, false}}) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logged.clear();
    pair(IKE2_SA_MOBIKE);
    const IkeEndpoint before = b->peerEndpoint();
    Ike2RequestRrCheck check(b->localEndpoint(), IkeEndpoint{kMoved, 500, 17});
    run_on(b, [&](IkeSa* sa) { sa->postEvent(check.clone(), 0); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].remote.address, kMoved);
    EXPECT_EQ(sent[0].remote.port, 500);
    // a answers the check; the answer comes from the new address or the old one.
    const Opened request = open(sent[0], a);
    ASSERT_TRUE(request.ok);
    Sent answered = sent[0];
    deliver(a, answered);
    ASSERT_EQ(sent.size(), 2u);
    const Opened response = open(sent[1], b);
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.inner, request.inner);  // the cookie echoed
    Sent back = sent[1];
    back.local =
        c.from != 0 ? IkeEndpointRecord{c.from, 4500, 17, 0} : IkeEndpointRecord{before.address, before.port, 17, 0};
    deliver(b, back);
    const IkeEndpoint moved{kMoved, 4500, 17};
    EXPECT_EQ(b->peerEndpoint(), c.moves ? moved : before);
    EXPECT_EQ(logHas(84, "New peer address verified"), c.moves);
    EXPECT_EQ(logHas(84, "New peer address not verified"), !c.moves);
  }
}

// NAT detection in INFORMATIONAL exchanges: a check between sides that talk directly clears the NAT the SA still
// believed in; an address update from behind a new NAT finds it, before the SA database hears how ESP goes.
TEST_F(Ike2ExchangeInfoTest, NatDetectionOfTheExchanges) {
  constexpr uint8_t kNatIkev2 = 0x02, kPeerBehindNat = 0x40, kSelfBehindNat = 0x80;
  {
    SCOPED_TRACE("check");
    pair(IKE2_SA_MOBIKE);
    a->setNatState(kSelfBehindNat | kPeerBehindNat | kNatIkev2);
    CountRequest check(IKE_REQ_CHECK_NAT);
    a->runEvents(&check, 0);
    ASSERT_EQ(sent.size(), 1u);
    deliverFrom(0);
    ASSERT_EQ(sent.size(), 2u);
    deliverFrom(1);
    EXPECT_TRUE(logHas(84, "Exchange completed"));
    EXPECT_EQ(a->natState(), kNatIkev2);
    EXPECT_EQ(b->natState() & (kSelfBehindNat | kPeerBehindNat), 0);
  }
  SCOPED_TRACE("update from behind a NAT");
  sent.clear();
  logged.clear();
  pair(IKE2_SA_MOBIKE);
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(0);
  b->setState(0xF9);
  b->setNatState(kNatIkev2);
  std::vector<uint32_t> encaps;
  engine.sadb.updateEncap = [&encaps](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t nat, uint32_t) {
    encaps.push_back(nat);
  };
  // The hashes over the SPIs and the endpoints a sends from and to; the NAT rewrites the source on the way.
  uint8_t spis[16];
  for (int i = 0; i < 8; ++i) {
    spis[i] = static_cast<uint8_t>(a->localSpi() >> (56 - 8 * i));
    spis[8 + i] = static_cast<uint8_t>(b->localSpi() >> (56 - 8 * i));
  }
  uint8_t source[20], destination[20];
  ASSERT_TRUE(ike2_natd_hash(spis, a->localEndpoint().address, a->localEndpoint().port, source));
  ASSERT_TRUE(ike2_natd_hash(spis, b->localEndpoint().address, b->localEndpoint().port, destination));
  Bytes inner = notify(IKE2_N_UPDATE_SA_ADDRESSES);
  inner[0] = 41;
  Bytes s = notify(IKE2_N_NAT_DETECTION_SOURCE_IP, Bytes(source, source + 20));
  s[0] = 41;
  const Bytes d = notify(IKE2_N_NAT_DETECTION_DESTINATION_IP, Bytes(destination, destination + 20));
  inner.insert(inner.end(), s.begin(), s.end());
  inner.insert(inner.end(), d.begin(), d.end());
  Sent in = request(0, 41, inner);
  in.local = IkeEndpointRecord{0xC6336401, 4500, 17, 0};  // 198.51.100.1:4500, the NAT's side
  deliver(b, in);
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(b->peerEndpoint().address, 0xC6336401u);
  EXPECT_EQ(b->natState() & (kPeerBehindNat | kSelfBehindNat), kPeerBehindNat);
  // ESP in UDP towards the NAT.
  ASSERT_FALSE(encaps.empty());
  EXPECT_EQ(encaps.back(), 16u);
  EXPECT_TRUE(logHas(70, "Presence of NAT detected"));
  engine.sadb.updateEncap = nullptr;
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(1);
}

// A MOBIKE client that moves from a public address to one behind a NAT learns of the NAT from its address update's
// answer: from then on its keep-alives hold the NAT's mapping. Back on a public address they stop.
TEST_F(Ike2ExchangeInfoTest, AMoveBehindANatStartsTheKeepAlives) {
  constexpr uint8_t kNatIkev2 = 0x02;
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(0);
  ZOZIDUV::server.IKE.NATKA_INTERVAL.set(20);
  std::vector<IkeEndpoint> keep_alives;
  engine.addressPairs.send = [&keep_alives](const IkeEndpoint& local, const IkeEndpoint&, const uint8_t* data,
                                            size_t length) {
    if (length == 1 && data[0] == 0xFF) keep_alives.push_back(local);
  };
  pair(IKE2_SA_MOBIKE);
  a->setState(0xF9);
  b->setState(0xF9);
  a->setNatState(kNatIkev2);
  b->setNatState(kNatIkev2);
  ASSERT_EQ(a->addressPair(), nullptr);
  const IkeEndpoint public_local = a->localEndpoint(), peer = a->peerEndpoint();
  // One address update of a from its local endpoint, seen by b from `seen_from`, and b's answer.
  const auto move = [&](const IkeEndpoint& to, uint32_t seen_from) {
    const size_t before = sent.size();
    a->updateAddresses(to, peer, nullptr);
    CountRequest update(IKE_REQ_UPDATE_SA_ADDRESSES);
    a->runEvents(&update, 0);
    ASSERT_EQ(sent.size(), before + 1);
    Sent request = sent.back();
    request.local = IkeEndpointRecord{seen_from, to.port, 17, 0};
    deliver(b, request);
    ASSERT_EQ(sent.size(), before + 2);
    Sent answer = sent.back();
    answer.remote = IkeEndpointRecord{to.address, to.port, 17, 0};
    deliver(a, answer);
    EXPECT_EQ(a->exchangeCount(), 0u);
  };
  const IkeEndpoint behind_nat{0x0A000009, public_local.port, 17};
  move(behind_nat, 0xC6336401);  // the NAT's side, 198.51.100.1
  EXPECT_EQ(a->natState() & 0x80, 0x80);
  IkeAddressPair* held = a->addressPair();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(engine.addressPairs.size(), 1u);
  for (int t = 0; t < 21; ++t) engine.timers.runTick();
  ASSERT_FALSE(keep_alives.empty());
  EXPECT_EQ(keep_alives.back(), behind_nat);
  SCOPED_TRACE("back on a public address");
  move(public_local, public_local.address);
  EXPECT_EQ(a->natState() & 0x80, 0);
  EXPECT_EQ(a->addressPair(), nullptr);
  EXPECT_EQ(held->bindings.load(), 0u);
  engine.addressPairs.send = nullptr;
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(1);
}

// A MOBIKE client behind a NAT whose mapping changed sees it only in the hash the gateway computed: the first hash
// differing from its own is kept, and when a later one differs from it the SA moves (UPDATE_SA_ADDRESSES).
TEST_F(Ike2ExchangeInfoTest, ANatThatMapsTheClientAnewMovesItsSa) {
  constexpr uint8_t kNatIkev2 = 0x02, kSelfBehindNat = 0x80;
  pair(IKE2_SA_MOBIKE);
  a->setNatState(kSelfBehindNat | kNatIkev2);
  // Whether the inner payloads carry a notification of the type.
  const auto carries = [](const Opened& o, uint16_t type) {
    const auto be16 = [&o](size_t at) { return static_cast<uint16_t>(o.inner[at] << 8 | o.inner[at + 1]); };
    size_t at = 0;
    for (uint8_t kind = o.first; kind != 0 && at + 8 <= o.inner.size() && be16(at + 2) >= 8; at += be16(at + 2)) {
      if (kind == 41 && be16(at + 6) == type) return true;
      kind = o.inner[at];
    }
    return false;
  };
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = sent.size();
    CountRequest check(IKE_REQ_CHECK_NAT);
    a->runEvents(&check, 0);
    ASSERT_EQ(sent.size(), before + 1);
    // The hash the gateway saw: never a's own, and another one each time.
    Bytes answer = notify(IKE2_N_NAT_DETECTION_SOURCE_IP, Bytes(20, 0x11));
    answer[0] = 41;
    const Bytes seen = notify(IKE2_N_NAT_DETECTION_DESTINATION_IP, Bytes(20, static_cast<uint8_t>(0x30 + round)));
    answer.insert(answer.end(), seen.begin(), seen.end());
    deliver(a, request(round, 41, answer, true));
    EXPECT_EQ(a->lastNatHash, Bytes(20, static_cast<uint8_t>(0x30 + round)));
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(carries(open(sent[1], b), IKE2_N_UPDATE_SA_ADDRESSES));
  const Opened update = open(sent[2], b);
  ASSERT_TRUE(update.ok);
  EXPECT_EQ(update.flags & 0x20, 0);  // a request of a
  EXPECT_TRUE(carries(update, IKE2_N_UPDATE_SA_ADDRESSES));
}

// A status notification nobody knows is logged once as such (and ignored).
TEST_F(Ike2ExchangeInfoTest, AnUnknownStatusNotificationIsLogged) {
  pair();
  deliver(b, request(0, 41, notify(40000)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(open(sent[0]).ok);
  EXPECT_EQ(lines(59), std::vector<std::string>{"IKE\tReceived unknown Status Notification (40000), ignored"});
}

// An address update over UDP with IKE over TCP allowed waits only the short time; unanswered, it goes on over a
// TCP connection to the peer's IKE port, with the short time again, and is sent there once the connection is up.
TEST_F(Ike2ExchangeInfoTest, AddressUpdateFallsBackToTcp) {
  pair(IKE2_SA_MOBIKE);
  ZOZIDUV::server.IKE.IKETCP_ENABLED.set(1);
  ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.set(5);
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(30);
  CountRequest update(IKE_REQ_UPDATE_SA_ADDRESSES);
  a->runEvents(&update, 0);
  ASSERT_EQ(sent.size(), 1u);
  Ike2WindowSlot* slot = a->ownWindow.slotForId(a->ownWindow.next - 1);
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(slot->exchange(), nullptr);
  EXPECT_EQ(slot->exchange()->deadline(), engine.now() + 5);
  ike_doubles::calls().clear();
  for (int t = 0; t < 10 && lines(IKE2_INFO_LOG_TCP_FALLBACK).empty(); ++t) engine.timers.runTick();
  ASSERT_EQ(lines(IKE2_INFO_LOG_TCP_FALLBACK),
            std::vector<std::string>{"IKE\tNo reply from peer, attempting to use TCP"});
  EXPECT_FALSE(a->isDying());
  EXPECT_EQ(a->state() & 0xF0, 0x10);
  ASSERT_EQ(slot->exchange() != nullptr, true);
  EXPECT_EQ(slot->exchange()->deadline(), engine.now() + 5);
  const IkeEndpoint udp_local = a->localEndpoint(), udp_peer = a->peerEndpoint();
  const std::string connect = "connect T " + std::to_string(a->localSpi()) + " " + ike_ipv4_text(udp_peer.address) +
                              ":4500/6 " + ike_ipv4_text(udp_local.address);
  EXPECT_EQ(std::count(ike_doubles::calls().begin(), ike_doubles::calls().end(), connect), 1)
      << testing::PrintToString(ike_doubles::calls());
  // The connection is up: the same request goes out over it (behind the 4-byte marker of IKE over TCP).
  const IkeEndpoint tcp_local{udp_local.address, 40100, 6}, tcp_peer{udp_peer.address, 4500, 6};
  IkeRequestTcpConnected connected(tcp_local, tcp_peer);
  a->runEvents(&connected, 0);
  const auto over_tcp = [&] {
    for (const Sent& s : sent)
      if (s.remote.protocol == 6 && s.bytes.size() == sent[0].bytes.size() + 4 &&
          std::equal(sent[0].bytes.begin(), sent[0].bytes.end(), s.bytes.begin() + 4))
        return true;
    return false;
  };
  for (int t = 0; t < 3 && !over_tcp(); ++t) engine.timers.runTick();
  EXPECT_TRUE(over_tcp());
  EXPECT_FALSE(a->isDying());
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
}

// A request of the peer in fragments, after a first whole one: each verified fragment waits in the exchange of its
// message ID, and the last one missing completes the request, which is walked and answered once. A copy of a
// fragment that fails its check is dropped without a trace, whether it comes first or among the others; a repeated
// first fragment of the answered request draws the stored reply.
TEST_F(Ike2ExchangeInfoTest, FragmentedRequestIsReassembledAndAnswered) {
  struct Case {
    const char* name;
    // Fragment numbers; a negative one is a copy of that fragment with a spoilt ICV, 0 a whole request of the same
    // ID with a spoilt ICV.
    std::vector<int> order;
  };
  // A message put together from fragments lives in the event manager's data blocks.
  ike_doubles::real_data_blocks() = true;
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}},
      {"reversed", {4, 3, 2, 1}},
      {"spoilt copies", {-1, 1, -3, 3, 0, -2, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logged.clear();
    const uint32_t fragmenting = IKE2_SA_FRAGMENTATION | IKE2_SA_FRAGMENTING;
    pair(IKE_VID_OWN_PRODUCT | fragmenting);
    for (Ike2Sa* sa : {a, b}) sa->setSaFlags(sa->saFlags() | fragmenting);
    deliver(b, request(0, 0, {}));
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<Sent> pieces = fragments(1, IKE2_PAYLOAD_NOTIFY, notify(40000, Bytes(1500, 0x33)));
    ASSERT_EQ(pieces.size(), 4u);
    for (const int n : c.order) {
      SCOPED_TRACE(n);
      Sent piece = n != 0 ? pieces[static_cast<size_t>(std::abs(n) - 1)] : request(1, 0, {});
      if (n <= 0) piece.bytes.back() ^= 0x01;
      // A forgery proves nothing of the peer: the liveness checks still count from before it.
      b->setLastCheckTime(1);
      const uint32_t held = b->exchangeCount(), lowest = b->peerWindow.lowest, next = b->peerWindow.next;
      deliver(b, piece);
      if (n <= 0) {
        EXPECT_EQ(b->exchangeCount(), held);
        EXPECT_EQ(b->peerWindow.lowest, lowest);
        EXPECT_EQ(b->peerWindow.next, next);
        EXPECT_EQ(b->lastCheckTime(), 1u);
      }
    }
    ASSERT_EQ(sent.size(), 2u);
    const Opened answer = open(sent[1]);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.exchange, IKE2_TYPE_INFORMATIONAL);
    EXPECT_EQ(answer.flags, 0x20);
    EXPECT_EQ(Bytes(sent[1].bytes.begin() + 20, sent[1].bytes.begin() + 24), (Bytes{0, 0, 0, 1}));
    ASSERT_EQ(lines(42).size(), 1u);
    EXPECT_TRUE(contains(lines(42)[0], "Rcvd message fragment #" + std::to_string(c.order.back()) + " (final)"));
    EXPECT_EQ(lines(59), std::vector<std::string>{"IKE\tReceived unknown Status Notification (40000), ignored"});
    EXPECT_EQ(b->exchangeCount(), 0u);
    EXPECT_FALSE(b->isDying());
    Ike2WindowSlot* slot = b->peerWindow.slotForId(1);
    ASSERT_NE(slot, nullptr);
    slot->out.lastSendTime = 0;
    deliver(b, pieces[0]);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].bytes, sent[1].bytes);
  }
}

// Requests whose fragments stop coming hold no more than the window has room for, each until its exchange's
// deadline; then nothing of them is left.
TEST_F(Ike2ExchangeInfoTest, PartialRequestsFillTheWindowOnlyAndEndAtTheirDeadline) {
  const uint32_t fragmenting = IKE2_SA_FRAGMENTATION | IKE2_SA_FRAGMENTING;
  pair(IKE_VID_OWN_PRODUCT | fragmenting);
  for (Ike2Sa* sa : {a, b}) sa->setSaFlags(sa->saFlags() | fragmenting);
  b->peerWindow.resizeWindow(4, true);
  deliver(b, request(0, 0, {}));
  ASSERT_EQ(sent.size(), 1u);
  for (uint32_t id = 1; id <= 5; ++id)
    deliver(b, fragments(id, IKE2_PAYLOAD_NOTIFY, notify(40000, Bytes(1500, id)))[0]);
  EXPECT_EQ(b->peerWindow.count, 4u);
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_NE(b->peerWindow.slotForId(id), nullptr) << id;
  EXPECT_EQ(b->peerWindow.slotForId(5), nullptr);
  EXPECT_EQ(lines(41).size(), 4u);
  // The exchange timeout is 60 seconds.
  for (int t = 0; t < 58; ++t) engine.timers.runTick();
  EXPECT_EQ(b->peerWindow.count, 4u);
  for (int t = 0; t < 3; ++t) engine.timers.runTick();
  EXPECT_EQ(b->peerWindow.count, 0u);
  const std::vector<std::string> failed = lines(87);
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(),
                          [](const std::string& line) {
                            return contains(line, "Informational, Responder") && contains(line, "Exchange timeout");
                          }),
            4);
  // Nothing was answered but the whole request (b's own requests are its notice of the refused ID).
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return (s.bytes[19] & 0x20) != 0; }), 1);
}

// SWITCH_TO_IP_ADDRESS from a peer of our own product (a vendor ID anyone may send) names its new address inside
// the protected message. Unless peers move at once by the setting, the responder moves the SA, and its ESP, only
// once the named address answers a return-routability check: else one authenticated peer points them at any third
// party. No peer is reached at a multicast or broadcast address: such a switch moves nothing.
TEST_F(Ike2ExchangeInfoTest, ASwitchMovesOnceTheNamedAddressAnswers) {
  const uint32_t named = 0x0A090807;
  struct Case {
    const char* name;
    uint32_t returnRoutability;
    Bytes data;          // the notification's data
    bool checked;        // a return-routability check goes to the named address
    bool answerFromOld;  // the check's answer comes from the old address (else from the named one)
    bool moves;
  };
  const Case cases[] = {
      {"at once by the setting", 0, {10, 9, 8, 7}, false, false, true},
      {"answered from the named address", 1, {10, 9, 8, 7}, true, false, true},
      {"14-byte form, answered from the named address", 2, {10, 9, 8, 7, 0x01, 0xF4}, true, false, true},
      {"answered from the old address", 1, {10, 9, 8, 7}, true, true, false},
      {"multicast", 0, {224, 0, 0, 5}, false, false, false},
      {"broadcast", 1, {255, 255, 255, 255}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    logged.clear();
    pair(IKE_VID_OWN_PRODUCT);
    // Up with its Child SAs: a move of the peer moves their ESP too.
    b->setState(0xF9);
    const IkeEndpoint before = b->peerEndpoint();
    std::vector<uint32_t> esp_to;
    engine.sadb.updateEncap = [&esp_to](uint64_t, const IkeEndpoint&, const IkeEndpoint& remote, uint32_t, uint32_t) {
      esp_to.push_back(remote.address);
    };
    ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(c.returnRoutability);
    deliver(b, request(0, IKE2_PAYLOAD_NOTIFY, notify(IKE2_N_SWITCH_TO_IP_ADDRESS, c.data)));
    ASSERT_GE(sent.size(), 1u);
    ASSERT_TRUE(open(sent[0]).ok);
    if (c.checked) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(b->peerEndpoint(), before);  // nothing moves before the answer
      EXPECT_TRUE(esp_to.empty());
      EXPECT_EQ(sent[1].remote.address, named);
      Sent check = sent[1];
      deliver(a, check);
      ASSERT_EQ(sent.size(), 3u);
      Sent back = sent[2];
      back.local = c.answerFromOld ? IkeEndpointRecord{before.address, before.port, 17, 0}
                                   : IkeEndpointRecord{named, before.port, 17, 0};
      deliver(b, back);
    } else {
      EXPECT_EQ(sent.size(), 1u);
    }
    EXPECT_EQ(b->peerEndpoint().address, c.moves ? named : before.address);
    EXPECT_EQ(esp_to.empty() ? 0u : esp_to.back(), c.moves ? named : 0u);
    engine.sadb.updateEncap = nullptr;
  }
  ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.set(1);
}
