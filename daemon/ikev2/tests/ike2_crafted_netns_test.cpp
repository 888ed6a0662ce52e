// Crafted IKEv2 datagrams (python3-scapy) against our responder over real sockets: in a network namespace of its
// own the test runs the transport on 127.0.0.1 with the IKEv2 layer enabled on the daemon's engine, a script sends
// each row's datagrams from 127.0.0.2:500 and prints what came back, and the engine's state and log say the rest
// (root, python3 with scapy).
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/transport.h>
#include <ike/crypto_adapter.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ike2_test_services.h"
#include "ike2_test_support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The engine the suite's transport delivers to.
IkeEngine g_engine;
void deliver(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, void* datagram, uint32_t length) {
  ike_receive_datagram(g_engine, peer, local, datagram, length);
}

constexpr uint32_t kLocal = 0x7F000001;
constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kX25519 = 0x0100A000;
constexpr uint16_t kInvalidMajorVersion = 5, kInvalidIkeSpi = 4, kInvalidMessageId = 9;
// The script's shared key and identities.
const std::string kPsk = "vt-crafted-key", kOwnId = "gw.vt", kPeerId = "client.vt";
uint64_t g_psk = 0;
bool own_credential(Ike2Sa&, IkeIdentity& own, Ike2AuthCredential& credential) {
  ike_id_assign(own, 5, reinterpret_cast<const uint8_t*>(kOwnId.data()), static_cast<uint16_t>(kOwnId.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}
bool peer_credential(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length != kPeerId.size() || std::memcmp(peer.data, kPeerId.data(), peer.length) != 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    if (output != nullptr) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kX25519, false);
  return true;
}

// What the script printed for a row: the answers it received and the number of datagrams it sent.
struct Outcome {
  std::vector<Bytes> answers;
  std::vector<uint16_t> notifies;  // the first payload inside each protected answer, when the script decrypts them
  std::map<std::string, size_t> phases;  // answers by phase of the row
  size_t sent = 0;
};
using Outcomes = std::map<std::string, Outcome>;

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

uint16_t notify_type_of(const Bytes& answer) {
  // The first payload right behind the header, when it is a Notify.
  if (answer.size() < 36 || answer[16] != 41) return 0;
  return static_cast<uint16_t>(answer[34] << 8 | answer[35]);
}

class Ike2CraftedNetnsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    python = vt_test::python();
    if (geteuid() != 0 || python.empty() || run("command -v ip >/dev/null 2>&1") != 0 ||
        run(python + " -c 'import scapy.contrib.ikev2' >/dev/null 2>&1") != 0) {
      skip = "root, ip and python3 with scapy are needed";
      return;
    }
    if (unshare(CLONE_NEWNET) != 0 || run("ip link set lo up") != 0) {
      skip = "no network namespace of its own";
      return;
    }
    auto& ike = ZOZIDUV::server.IKE;
    ike.IKE_CLIENT.set(false);
    ike.IKE_PORT.set(500);
    ike.NATT_PORT.set(4500);
    ike.IKETCP_ENABLED.set(0);
    ike.EXCHANGE_TIMEOUT.set(60);
    ike.IKE2_STATUS.set(1);
    ike.MAX_HALFOPEN.set(100);
    ike.ERRNTF_POLICY.set(kErrorsPerSecond);
    ike2_test::enable(g_engine);
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    ike2_init_set_policy(g_engine, policy);
    ASSERT_EQ(
        ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, kPsk.data(), static_cast<uint32_t>(kPsk.size()), &g_psk),
        0);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.peerCredential = &peer_credential;
    ike2_auth_set_policy(g_engine, auth);
    ike2_test::quiet_engine(g_engine);
    g_engine.logLevel = 3;
    g_engine.log = [](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logged.emplace_back(id, text);
    };
    ASSERT_EQ(InitNotifyhub(), 0);
    IkeTransportConfig config;
    config.addresses = [](std::vector<uint32_t>& out) { out = {kLocal}; };
    config.deliver = &deliver;
    ike_transport_start(std::move(config));
    ASSERT_TRUE(vt_test::waitUntil([] { return ike_transport_udp_endpoints().size() == 2; }, 5s));
    // The engine clock moves a second at a time, as the module's tick moves it.
    ticking = true;
    ticker = std::thread([] {
      while (ticking) {
        std::this_thread::sleep_for(1s);
        g_engine.timers.runTick();
      }
    });
    started = true;
  }
  static void TearDownTestSuite() {
    if (!started) return;
    ticking = false;
    ticker.join();
    ike_transport_stop();
    FreeNotifyhub();
    g_engine.log = nullptr;
    ike2_init_set_policy(g_engine, Ike2InitPolicy{});
    ike2_auth_set_policy(g_engine, Ike2AuthPolicy{});
    ike_zp_close(&g_psk);
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(10);
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(started);
    std::lock_guard<std::mutex> guard(lock);
    logged.clear();
  }

  // The rows in one run of the script.
  static Outcomes send(const std::vector<std::string>& rows, double seconds = 0) {
    std::string command = python + " " + VT_CRAFTED_DATAGRAMS + " " + std::to_string(seconds), out;
    for (const std::string& row : rows) command += " " + row;
    run(command + " 2>&1", &out);
    Outcomes outcomes;
    Outcome* current = nullptr;
    std::istringstream lines(out);
    std::string word, value;
    while (lines >> word >> value) {
      if (word == "ROW") current = &outcomes[value];
      if (current == nullptr) continue;
      if (word == "R") current->answers.push_back(from_hex(value));
      if (word == "SENT") current->sent = std::stoul(value);
      if (word == "NOTIFY") current->notifies.push_back(static_cast<uint16_t>(std::stoul(value)));
      if (const size_t colon = value.find(':'); word == "PHASE" && colon != std::string::npos)
        current->phases[value.substr(0, colon)] = std::stoul(value.substr(colon + 1));
    }
    EXPECT_EQ(outcomes.size(), rows.size()) << out;
    return outcomes;
  }
  static bool loggedText(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [id, line] : logged)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string logs() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (const auto& [id, line] : logged) out += std::to_string(id) + " " + line + "\n";
    return out;
  }

  static constexpr int32_t kErrorsPerSecond = 2;
  static inline std::string python, skip;
  static inline bool started = false;
  static inline std::atomic<bool> ticking{false};
  static inline std::thread ticker;
  static inline std::mutex lock;
  static inline std::vector<std::pair<uint32_t, std::string>> logged;
};

}  // namespace

// The rows that each draw at most one answer: what the answer is, what was logged, and how many responder SAs the
// rows made together (the client's row runs on its own).
TEST_F(Ike2CraftedNetnsTest, Table) {
  struct Row {
    const char* row;
    size_t answers;   // answers expected
    uint16_t notify;  // the first payload of the answer when it is a Notify (0: not checked)
    size_t length;    // the answer's length (0: not checked)
    const char* log;  // logged text (null: not checked)
  };
  const Row rows[] = {
      // A byte-identical retransmission gets the same reply and makes no second SA.
      {"retransmit", 2, 0, 0, nullptr},
      // A responder SPI nobody knows: INVALID_IKE_SPI alone (header and an empty Notify).
      {"invalid_spi", 1, kInvalidIkeSpi, 36, "Rcvd message outside any existing IKE SA"},
      // A request of a later major version: INVALID_MAJOR_VERSION outside any SA, and no SA.
      {"major_version", 1, kInvalidMajorVersion, 0, nullptr},
      {"cookie27", 0, 0, 0, "Message contains malformed COOKIE"},
      {"cookie29", 0, 0, 0, "Message contains malformed COOKIE"},
      {"create_child_sa", 0, 0, 0, "Invalid Exchange Type"},
  };
  std::vector<std::string> names;
  for (const Row& r : rows) names.emplace_back(r.row);
  const uint32_t half_open = ike_engine_half_open_ike2_count(g_engine);
  Outcomes outcomes = send(names);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.row);
    const Outcome& o = outcomes[r.row];
    EXPECT_EQ(o.sent, r.row == std::string("retransmit") ? 2u : 1u);
    ASSERT_EQ(o.answers.size(), r.answers) << logs();
    if (r.answers == 2) {
      EXPECT_EQ(o.answers[0], o.answers[1]);
    }
    if (r.answers != 0 && r.notify != 0) {
      EXPECT_EQ(notify_type_of(o.answers[0]), r.notify);
    }
    if (r.answers != 0 && r.length != 0) {
      EXPECT_EQ(o.answers[0].size(), r.length);
    }
    if (r.log != nullptr) {
      EXPECT_TRUE(loggedText(r.log)) << logs();
    }
  }
  // The first IKE_SA_INIT made a responder SA and the retransmission found it; CREATE_CHILD_SA made one that only
  // answers errors.
  EXPECT_EQ(ike_engine_half_open_ike2_count(g_engine), half_open + 2) << logs();

  // A client takes no new SA from a peer.
  ZOZIDUV::server.IKE.IKE_CLIENT.set(true);
  outcomes = send({"new_sa"});
  ZOZIDUV::server.IKE.IKE_CLIENT.set(false);
  EXPECT_TRUE(outcomes["new_sa"].answers.empty());
  EXPECT_EQ(ike_engine_half_open_ike2_count(g_engine), half_open + 2);
  EXPECT_TRUE(loggedText("Client mode is on")) << logs();
}

// A flood of requests with unknown responder SPIs: INVALID_IKE_SPI answers at most ERRNTF_POLICY a second.
TEST_F(Ike2CraftedNetnsTest, InvalidIkeSpiFloodIsRateLimited) {
  const auto started_at = std::chrono::steady_clock::now();
  const Outcome o = send({"invalid_spi_flood"}, 2.0)["invalid_spi_flood"];
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  // Many times the budget (a loaded machine sends fewer than the 400 a free one does in 2 s).
  EXPECT_GT(o.sent, 30u);
  EXPECT_GE(o.answers.size(), 1u);
  // One budget per engine second: the flood spans at most elapsed + 1 of them.
  EXPECT_LE(o.answers.size(), static_cast<size_t>(kErrorsPerSecond * (elapsed + 2))) << o.sent << " in " << elapsed;
  for (const Bytes& a : o.answers) EXPECT_EQ(notify_type_of(a), kInvalidIkeSpi);
}

// On an IKE SA the script set up through IKE_AUTH, requests two windows ahead of the next message ID: each draws
// INVALID_MESSAGE_ID (protected), at most ERRNTF_POLICY a second.
TEST_F(Ike2CraftedNetnsTest, RequestTwoWindowsAheadIsRateLimited) {
  // The script's side of the keys needs python3-cryptography.
  if (run(python + " -c 'import cryptography' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with cryptography";
  const uint32_t window = std::max<uint32_t>(ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.get(), 1);
  setenv("VT_AHEAD_ID", std::to_string(2 + 2 * window).c_str(), 1);
  const auto started_at = std::chrono::steady_clock::now();
  const Outcome o = send({"window_flood"}, 2.0)["window_flood"];
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  EXPECT_TRUE(loggedText("IKEv2 SA created")) << logs();
  // Many times the budget (a loaded machine sends fewer than the 400 a free one does in 2 s).
  EXPECT_GT(o.sent, 30u);
  EXPECT_GE(o.answers.size(), 1u) << logs();
  EXPECT_LE(o.answers.size(), static_cast<size_t>(kErrorsPerSecond * (elapsed + 2))) << o.sent << " in " << elapsed;
  ASSERT_EQ(o.notifies.size(), o.answers.size());
  for (uint16_t type : o.notifies) EXPECT_EQ(type, kInvalidMessageId);
}

// On an IKE SA the script set up with IKE_AUTH in two fragments (RFC 7383), the request repeated after its answer,
// each time in a second of its own: the later fragment draws nothing, the first draws the reply once (RFC 7383
// 2.6.1), and a true copy of the first sent from another address draws nothing (the reply never goes there).
TEST_F(Ike2CraftedNetnsTest, RepeatedFragmentsDrawTheReplyOnceAndOnlyToThePeer) {
  if (run(python + " -c 'import cryptography' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with cryptography";
  const Outcome o = send({"fragments"})["fragments"];
  EXPECT_TRUE(loggedText("IKEv2 SA created")) << logs();
  EXPECT_TRUE(loggedText("Peer activated IKE Fragmentation")) << logs();
  const std::map<std::string, size_t> expected = {{"later", 0}, {"first", 1}, {"elsewhere", 0}};
  EXPECT_EQ(o.phases, expected) << logs();
  EXPECT_TRUE(loggedText("Retransmission from another address than the request's")) << logs();
}

// On an IKE SA the script set up through IKE_AUTH, requests under its next message ID that nothing protects (a
// Delete in the clear, an SK payload of 8 octets): anyone on the path can send them, so they draw no answer and end
// nothing; the genuine request under that ID is answered under SK. Before IKE_AUTH, the IKE_AUTH payloads in the
// clear leave the SA being set up to the genuine IKE_AUTH.
TEST_F(Ike2CraftedNetnsTest, UnprotectedRequestsNeitherAnswerNorEndTheSa) {
  if (run(python + " -c 'import cryptography' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with cryptography";
  Outcomes outcomes = send({"unprotected_requests", "clear_auth"});
  const Outcome& o = outcomes["unprotected_requests"];
  const std::map<std::string, size_t> expected = {{"clear_delete", 0}, {"short_sk", 0}, {"protected", 1}};
  EXPECT_EQ(o.phases, expected) << logs();
  ASSERT_EQ(o.answers.size(), 1u) << logs();
  const Bytes& answer = o.answers[0];
  ASSERT_GE(answer.size(), 28u);
  EXPECT_EQ(answer[16], 46) << "the answer is protected";
  EXPECT_EQ(answer[18], 37);
  EXPECT_EQ(answer[19], 0x20);
  EXPECT_EQ(answer[23], 2) << "message ID";
  EXPECT_FALSE(loggedText("IKEv2 SA deleted")) << logs();
  EXPECT_FALSE(loggedText("INVALID_SYNTAX")) << logs();

  const Outcome& auth = outcomes["clear_auth"];
  const std::map<std::string, size_t> set_up = {{"clear", 0}, {"auth", 1}};
  EXPECT_EQ(auth.phases, set_up) << logs();
  ASSERT_EQ(auth.answers.size(), 1u) << logs();
  EXPECT_EQ(auth.answers[0][16], 46) << "the IKE_AUTH answer is protected";
  EXPECT_FALSE(loggedText("AUTHENTICATION_FAILED")) << logs();
  EXPECT_FALSE(loggedText("IKEv2 SA deleted")) << logs();
}

// QCD on: a copy of a live SA's request with the Initiator flag cleared misses that SA and draws INVALID_IKE_SPI, but
// no QCD token, which would let its holder end the live SA with one unprotected answer; a lost SA's pair draws them.
TEST_F(Ike2CraftedNetnsTest, FlippedInitiatorFlagDrawsNoQcdToken) {
  if (run(python + " -c 'import cryptography' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with cryptography";
  const std::string saved = ZOZIDUV::server.IKE.QCD_SECRET.get();
  ZOZIDUV::server.IKE.QCD_SECRET.set("0123456789abcdef:a1b2c3d4e5f60718293a4b5c6d7e8f9001122334");
  const Outcome o = send({"flipped_initiator"})["flipped_initiator"];
  ZOZIDUV::server.IKE.QCD_SECRET.set(saved);
  const std::map<std::string, size_t> expected = {{"flipped", 1}, {"flipped_qcd", 0}, {"lost", 1}, {"lost_qcd", 2}};
  EXPECT_EQ(o.phases, expected) << logs();
  EXPECT_FALSE(loggedText("IKEv2 SA deleted")) << logs();
}
