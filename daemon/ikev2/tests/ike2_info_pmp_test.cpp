// A policy-server session over the INFORMATIONAL exchange between two IKEv2 SAs of this process keyed from one
// SKEYSEED: the initiator's side is the product's policy-server client, the responder's a policy server
// (pmp_server.py) behind a test client. The engine's work runs on the test thread; the client waits on its own.
#include "ike2_test_support.h"
#include "pmp_engine_double.h"

#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/crypto_adapter.h>
#include <wiring/daemon_neighbours.h>
#include <ike/engine_service.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ike/pmp_session_request.h>
#include <ike/transport.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_info_pmp.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/pmp_client.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kRule = 7;

struct Sent {
  IkeEndpointRecord remote;
  IkeEndpointRecord local;
  Bytes bytes;
};
std::mutex g_sent_lock;
std::vector<Sent>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                 uint16_t length) {
  std::lock_guard<std::mutex> guard(g_sent_lock);
  if (g_sent != nullptr) g_sent->push_back(Sent{remote, local, Bytes(bytes, bytes + length)});
  return true;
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

// The initiator's queries go to the product's client; the responder's to the policy server, whose answer the
// test client offers back. Session ends are recorded and handed on.
class ServerSideClient final : public IkePmpClient {
public:
  bool pmp_client_on_ike_attributes(IkeQuery* query) override {
    if (!query->isResponder()) return ike_daemon_pmp_client().pmp_client_on_ike_attributes(query);
    ++served;
    std::vector<pmp_test::Attr> received;
    for (uint32_t i = 0; i < query->receivedCount(22); ++i) {
      IkeQueryValue v;
      if (!query->receivedValue(22, i, v)) continue;
      received.push_back({v.type, std::string(reinterpret_cast<const char*>(v.data), v.length)});
    }
    std::vector<pmp_test::Attr> answer;
    std::string error;
    if (server == nullptr || !server->exchange(received, answer, error)) return true;
    for (const pmp_test::Attr& a : answer)
      query->offerTyped(22, a.code, reinterpret_cast<const uint8_t*>(a.bytes.data()),
                        static_cast<uint32_t>(a.bytes.size()));
    return true;
  }
  bool pmp_client_session_done(uint64_t context, uint32_t rule_word, uint32_t spi, const char* failure) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      notices.push_back(failure != nullptr ? failure : "");
    }
    return ike_daemon_pmp_client().pmp_client_session_done(context, rule_word, spi, failure);
  }

  pmp_test::Server* server = nullptr;
  int served = 0;
  std::mutex lock;
  std::vector<std::string> notices;
};

std::string random_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"rule", "filter", "<ipsec>", "esp", "aes256", "10.0.0.", "</ipsec>", "\n", "peer"};
  std::string out;
  while (out.size() < size) out += words[rng() % 9] + std::to_string(rng() % 1000) + " ";
  out.resize(size);
  return out;
}

class Ike2InfoPmpTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
    quiet_engine(engine);
    engine.logLevel = 4;
    engine.log = [this](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(logLock);
      logged.emplace_back(id, text);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    {
      std::lock_guard<std::mutex> guard(g_sent_lock);
      g_sent = &sent;
    }
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    IkeReceiveHooks receive;
    receive.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(receive);
    ike2_register_info_exchange();
    const IkeNeighbours& given = ike_neighbours();
    ike_engine_init_neighbours(IkeNeighbours{given.rules, given.ppks, given.proposals, given.credentials, client,
                                             given.cfgClient, given.sadb, given.dataBlocks, given.transport});
    // The client's session requests reach the engine through the test thread, as through the engine's worker.
    service.hooks.startPmp = [this](uint64_t, uint32_t kind, uint64_t context, uint32_t rule) {
      std::lock_guard<std::mutex> guard(mailLock);
      mail.push_back([this, kind, context, rule] {
        EXPECT_TRUE(ike_engine_start_pmp_session(engine, a->localSpi(), static_cast<uint8_t>(kind), context, rule));
      });
      return true;
    };
    ike_engine_register(&service);
    dir = vt_test::privateRoot() + "/ike2pmp" + std::to_string(++counter);
    ::mkdir(dir.c_str(), 0700);
    pair();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    ike_engine_register(nullptr);
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    ike_engine_init_neighbours(daemon_neighbours());
    ike2_unregister_info_exchange();
    ike_receive_set_hooks(IkeReceiveHooks{});
    ike_send_release_hooks();
    std::lock_guard<std::mutex> guard(g_sent_lock);
    g_sent = nullptr;
  }
  // The daemon's own neighbours, as the program started with them.
  static IkeNeighbours daemon_neighbours() {
    return IkeNeighbours{ike_daemon_rule_policy(),
                         ike_daemon_ppk_policy(),
                         ike_daemon_proposal_policy(),
                         ike_daemon_credential_policy(),
                         ike_daemon_pmp_client(),
                         ike_daemon_cfg_client(),
                         ike_daemon_sadb(),
                         ike_daemon_data_blocks(),
                         ike_transport_ops()};
  }

  Ike2Sa* add(bool responder, uint64_t peer_spi) {
    IkeSaSetup setup = initiator_setup();
    setup.kind = IKE_SA_KIND_DIZO2;
    if (responder) {
      setup.flags = 0x07;
      std::swap(setup.local, setup.peer);
    }
    setup.peer_spi = peer_spi;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0xF7);
    // Both ends announced the policy-server protocol in IKE_SA_INIT.
    sa->setSaFlags(sa->saFlags() | kIkePolicyServerFeature);
    added.push_back(sa);
    return sa;
  }
  // The initiator `a` and the responder `b` of one policy-server SA, keyed from one SKEYSEED (AES-GCM-16).
  void pair() {
    a = add(false, 0);
    b = add(true, a->localSpi());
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
  }

  void serve(const std::string& config) {
    policy_test::writeFile(dir + "/config.json", config);
    server = std::make_unique<pmp_test::Server>(dir + "/config.json", dir + "/received.log");
    client.server = server.get();
  }

  // Runs the client's request on a thread of its own while the test thread carries the engine's work: session
  // starts, and every datagram to the SA it is for (responses to a only while `answer` says so). `step` runs
  // after each round. Returns the request's result.
  uint32_t run(
      PMP::Request_t& request, const std::function<bool()>& answer = [] { return true; },
      const std::function<void()>& step = [] {}) {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
      result = PMP::client_execute(request, kRule);
      done = true;
    });
    size_t delivered = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < limit) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard<std::mutex> guard(mailLock);
        jobs.swap(mail);
      }
      for (auto& job : jobs) job();
      std::vector<Sent> fresh;
      {
        std::lock_guard<std::mutex> guard(g_sent_lock);
        fresh.assign(sent.begin() + static_cast<long>(delivered), sent.end());
        delivered = sent.size();
      }
      for (const Sent& s : fresh) {
        const bool to_responder = (s.bytes[19] & 0x08) != 0;
        if (!to_responder && !answer()) continue;
        deliver(to_responder ? b : a, s);
      }
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
      ADD_FAILURE() << "the request did not end";
      // Ends every waiting request, as a failed session does.
      pmp_client_session_done(1, "test gave up");
    }
    waiter.join();
    return result;
  }
  void deliver(Ike2Sa* to, const Sent& s) {
    Bytes bytes = s.bytes;
    IkeInMessage message(s.local, s.remote, bytes.data(), static_cast<uint32_t>(bytes.size()));
    message.conditionA |= IKE_MSG_HANDED_OVER;
    run_on(to, [&](IkeSa* sa) { message.execute(sa); });
  }
  std::vector<Sent> requests() {
    std::lock_guard<std::mutex> guard(g_sent_lock);
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if ((s.bytes[19] & 0x08) != 0) out.push_back(s);
    return out;
  }
  size_t logCount(const std::string& part) {
    std::lock_guard<std::mutex> guard(logLock);
    size_t n = 0;
    for (const auto& [id, text] : logged) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  static inline int counter = 0;
  IkeEngine engine;
  IkeEngineService service{engine};
  ServerSideClient client;
  std::unique_ptr<pmp_test::Server> server;
  std::string dir;
  std::mutex logLock;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::vector<Sent> sent;
  std::mutex mailLock;
  std::deque<std::function<void()>> mail;
  std::vector<Ike2Sa*> added;
  Ike2Sa* a = nullptr;
  Ike2Sa* b = nullptr;
};

// A policy in three chunks: one INFORMATIONAL exchange starts the session and two follow-up transactions fetch the
// rest; every request carries a CP payload, and the request ends done with the policy as its body.
TEST_F(Ike2InfoPmpTest, PolicyInChunksOverInformationalExchanges) {
  const std::string policy = random_text(20000, 3);
  policy_test::writeFile(dir + "/policy", policy);
  std::string compressed;
  ASSERT_TRUE(pmp_compress(policy, compressed));
  const size_t chunk = compressed.size() / 3 + 1;
  serve("{\"policy_file\": \"" + dir + "/policy\", \"chunk\": " + std::to_string(chunk) + "}");
  PMP::UpLspRequest_t request("uplsp");
  EXPECT_EQ(run(request), PMP::PMP_RESULT_DONE) << request.error;
  EXPECT_EQ(request.body, policy);
  EXPECT_EQ(client.served, 3);
  const std::vector<Sent> sent_requests = requests();
  ASSERT_EQ(sent_requests.size(), 3u);
  for (const Sent& s : sent_requests) {
    ASSERT_GT(s.bytes.size(), 29u);
    EXPECT_EQ(s.bytes[18], IKE2_TYPE_INFORMATIONAL);
    EXPECT_EQ(s.bytes[16], IKE2_PAYLOAD_SK);
    EXPECT_EQ(s.bytes[28], IKE2_PAYLOAD_CP);  // the first inner payload
  }
  // The initiator's reports: the session's start, then its follow-up transactions.
  std::vector<std::string> purposes;
  {
    std::lock_guard<std::mutex> guard(logLock);
    for (const auto& [id, text] : logged) {
      if (id != 84 || text.find("Initiator") == std::string::npos) continue;
      purposes.push_back(text.find("Purpose:\tGet LSP") != std::string::npos        ? "get"
                         : text.find("Purpose:\tTransfer LSP") != std::string::npos ? "transfer"
                                                                                    : "other");
    }
  }
  EXPECT_EQ(purposes, (std::vector<std::string>{"get", "transfer", "transfer"}));
  EXPECT_EQ(logCount("CP["), 12u);  // each message sent and received, in both sides' logs
  // Every exchange ended well: no failure reached the client.
  std::lock_guard<std::mutex> guard(client.lock);
  EXPECT_EQ(client.notices, std::vector<std::string>(3, ""));
}

// The server stops answering after the first chunk: the follow-up times out, the session ends with the failure
// text and the request with result 5.
TEST_F(Ike2InfoPmpTest, UnansweredTransactionEndsTheRequest) {
  const std::string policy = random_text(20000, 4);
  policy_test::writeFile(dir + "/policy", policy);
  std::string compressed;
  ASSERT_TRUE(pmp_compress(policy, compressed));
  serve("{\"policy_file\": \"" + dir + "/policy\", \"chunk\": " + std::to_string(compressed.size() / 3 + 1) + "}");
  PMP::UpLspRequest_t request("uplsp");
  int answers = 0;
  bool timed_out = false;
  const uint32_t result = run(
      request, [&] { return ++answers <= 1; },
      [&] {
        if (timed_out || requests().size() < 2) return;
        Ike2WindowSlot* slot = a->ownWindow.slotForId(a->ownWindow.next - 1);
        if (slot == nullptr || slot->exchange() == nullptr) return;
        timed_out = true;
        run_on(a, [&](IkeSa*) {
          slot->exchange()->shortenDeadline(0);
          slot->onTimer();
        });
      });
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(result, PMP::PMP_RESULT_FAILED);
  EXPECT_NE(request.error.find("IKE"), std::string::npos) << request.error;
  std::lock_guard<std::mutex> guard(client.lock);
  ASSERT_EQ(client.notices.size(), 2u);
  EXPECT_EQ(client.notices[0], "");
  EXPECT_EQ(client.notices[1], request.error);
}

// One answer of a server, with an error text, a cookie or a hash as long as its message can carry, leaves the
// request able to reach the next server: its next first message still fits and goes out.
TEST_F(Ike2InfoPmpTest, OverlongServerValuesDoNotStopLaterSessions) {
  const std::string policy = random_text(2000, 7);
  policy_test::writeFile(dir + "/policy", policy);
  policy_test::writeFile(dir + "/error",
                         "<?xml version=\"1.0\"?><response code=\"1\">" + std::string(65480, 'A') + "</response>");
  policy_test::writeFile(dir + "/tiny", "p");
  struct Case {
    const char* name;
    std::string config;
    uint32_t result;
  } cases[] = {
      {"error text", "{\"policy_file\": \"" + dir + "/error\"}", PMP::PMP_RESULT_BAD},
      {"cookie", "{\"script\": [[[29998, \"" + std::string(65420, 'C') + "\"]]]}", PMP::PMP_RESULT_DONE},
      {"hash", "{\"policy_file\": \"" + dir + "/tiny\", \"hash\": \"" + std::string(65390, 'F') + "\"}",
       PMP::PMP_RESULT_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.config);
    PMP::UpLspRequest_t request("uplsp");
    EXPECT_EQ(run(request), c.result) << request.error;
    serve("{\"policy_file\": \"" + dir + "/policy\"}");
    const int before = client.served;
    EXPECT_EQ(run(request), PMP::PMP_RESULT_DONE) << request.error;
    EXPECT_EQ(client.served, before + 1);
    EXPECT_EQ(request.body, policy);
  }
}

// The IKE SA goes while the first exchange waits for its answer: the request ends with result 5, no hang.
TEST_F(Ike2InfoPmpTest, DeletedSaEndsTheWaitingRequest) {
  policy_test::writeFile(dir + "/policy", random_text(2000, 5));
  serve("{\"policy_file\": \"" + dir + "/policy\"}");
  PMP::UpLspRequest_t request("uplsp");
  bool killed = false;
  const uint32_t result = run(
      request, [] { return false; },
      [&] {
        if (killed || requests().empty()) return;
        killed = true;
        // Marked dying, the SA goes with the last hold on it, as the engine's delete does.
        a->markDying(ike_reason(94));
        added.erase(added.begin());
        ike_engine_put_sa(engine, a);
      });
  EXPECT_TRUE(killed);
  EXPECT_EQ(result, PMP::PMP_RESULT_FAILED);
  EXPECT_FALSE(request.error.empty());
  EXPECT_EQ(client.served, 1);
}

// A peer that did not announce the policy-server protocol (any standard gateway) gets no private attributes: the
// session's start fails before anything is sent, and the request ends with result 5.
// A CP payload's attribute that the INFORMATIONAL exchange skips is logged (message 81).
TEST_F(Ike2InfoPmpTest, SkippedAttributeIsLogged) {
  auto* x = new Ike2ExchangeInfo(b, nullptr);
  // CFG_REQUEST with an IP4.Address of five octets.
  const Bytes request = {0, 0, 0, 17, IKE2_CFG_REQUEST, 0, 0, 0, 0, 1, 0, 5, 10, 0, 0, 5, 9};
  ReceivedMessage received;
  ike2_info_pmp_take(*x, received.m, request.data());
  EXPECT_EQ(received.m.errorCode(), 0u);
  EXPECT_EQ(logCount("IKE\tAttribute IP4.Address ignored: invalid data length (5, expected 4)"), 1u);
  IkeExchange::destroy(x);
}

TEST_F(Ike2InfoPmpTest, NoAttributesToAPeerWithoutTheProtocol) {
  for (Ike2Sa* sa : {a, b}) sa->setSaFlags(sa->saFlags() & ~kIkePolicyServerFeature);
  policy_test::writeFile(dir + "/policy", random_text(2000, 6));
  serve("{\"policy_file\": \"" + dir + "/policy\"}");
  PMP::UpLspRequest_t request("uplsp");
  EXPECT_EQ(run(request), PMP::PMP_RESULT_FAILED);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(client.served, 0);
}

}  // namespace
