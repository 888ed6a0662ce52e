// Admission decisions over crafted datagrams with a recording host: checks, the half-open limit, COOKIE and puzzle
// replies, their return, the INVALID_SPI hint and the SA being set up.
#include <ikev2/ike2_admission.h>

#include "ike2_datagrams.h"

#include <ikev2/payloads/ike2_puzzle.h>
#include <ike/notify_names.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using namespace ike2_test;

struct Created {
  uint32_t cls;
  uint32_t puzzle;
  uint32_t status;
};

class FakeHost : public Ike2AdmissionHost {
public:
  Settings values;
  uint32_t halfOpen = 0;
  bool accepts = true;
  Pending pending = Pending::None;
  // Set by the chain check on request: error, notification, detail.
  uint32_t chainError = 0, chainNotify = 0, chainDetail = 0;

  std::vector<std::pair<uint32_t, std::string>> logs;
  std::vector<Bytes> sent;
  std::vector<std::pair<uint32_t, uint8_t>> errors;
  std::vector<uint32_t> liveness;
  std::vector<Created> created;
  uint32_t ignored = 0, cookieReplies = 0;

  Settings settings() override { return values; }
  Pending findBeingCreated(IkeInMessage&, uint64_t, uint64_t, IkeSa*& sa) override {
    if (pending == Pending::Found) sa = fakeSa(99);
    return pending;
  }
  void checkLivenessOfSpi(IkeInMessage&, uint32_t spi) override { liveness.push_back(spi); }
  bool accepting(IkeInMessage&) override { return accepts; }
  uint32_t halfOpenCount() override { return halfOpen; }
  bool checkPayloadChain(IkeInMessage& message) override {
    if (chainError == 0) return true;
    message.setError(chainError, chainNotify, chainDetail);
    return false;
  }
  bool sendUnprotectedError(IkeInMessage&, uint32_t type, uint8_t payload_type) override {
    errors.emplace_back(type, payload_type);
    return true;
  }
  bool send(IkeInMessage&, const uint8_t* bytes, uint32_t length) override {
    sent.emplace_back(bytes, bytes + length);
    return true;
  }
  IkeSa* createResponderSa(IkeInMessage& message, uint32_t cls, uint32_t puzzle) override {
    created.push_back({cls, puzzle, message.status()});
    ++halfOpen;
    return fakeSa(created.size());
  }
  void log(uint32_t id, const std::string& text) override { logs.emplace_back(id, text); }
  void countIgnored() override { ++ignored; }
  void countCookieReply() override { ++cookieReplies; }

  // Admission never looks into the SA; distinct addresses tell them apart.
  static IkeSa* fakeSa(size_t n) { return reinterpret_cast<IkeSa*>(static_cast<uintptr_t>(0x1000 * n)); }

  std::string lastReason() const {
    if (logs.empty()) return "";
    const std::string& text = logs.back().second;
    const size_t at = text.find("Reason: ");
    return at == std::string::npos ? "" : text.substr(at + 8);
  }
};

class Ike2AdmissionTest : public ::testing::Test {
protected:
  FakeHost host;
  uint64_t now = 5000;
  uint8_t next = 0x30;
  Ike2CookieSecrets secrets{[this] { return now; },
                            [this](uint8_t* out, size_t n) {
                              for (size_t i = 0; i < n; ++i) out[i] = next++;
                              return true;
                            },
                            [] { return 300u; }};
  Ike2Admission admission{host, secrets};

  IkeSa* accept(const Datagram& d, IkeEndpointRecord peer = {0xC0000201, 500, 17, 0}) {
    Received r(d.bytes(), peer);
    last_status = r->status();
    IkeSa* sa = admission.accept(*r);
    last_status = r->status();
    return sa;
  }
  uint32_t last_status = 0;
};

Datagram with_cookie(Datagram d, const Bytes& cookie) {
  d.payloads.insert(d.payloads.begin(), {41, notify_body(IKE2_N_COOKIE, cookie)});
  return d;
}

// The COOKIE data of a reply (N(COOKIE) first).
Bytes cookie_of(const Bytes& reply) {
  if (reply.size() < 64) return {};
  return Bytes(reply.begin() + 36, reply.begin() + 64);
}

// Refusals before any cookie: the status word, the log message and what is sent.
TEST_F(Ike2AdmissionTest, ChecksTable) {
  struct Row {
    const char* label;
    std::function<void(Datagram&, FakeHost&)> setup;
    uint32_t status;  // message status without the state bits
    uint32_t log;     // last log id, 0 for none
    uint32_t error;   // unprotected notification type sent, 0 for none
    uint32_t ignored;
  };
  const Row rows[] = {
      {"IKEv2 off", [](Datagram&, FakeHost& h) { h.values.ike2Enabled = false; }, 0x8300050, 48, 0, 0},
      {"client mode", [](Datagram&, FakeHost& h) { h.values.client = true; }, 0, 53, 0, 0},
      {"not accepting", [](Datagram&, FakeHost& h) { h.accepts = false; }, 0, 0, 0, 0},
      {"zero initiator SPI", [](Datagram& d, FakeHost&) { d.spi_i = 0; }, 0x8400040, 48, 0, 0},
      {"responder SPI in a request", [](Datagram& d, FakeHost&) { d.spi_r = 7; }, 0, 51, 4, 0},
      {"responder SPI in a response",
       [](Datagram& d, FakeHost&) {
         d.spi_r = 7;
         d.flags = 0x20;
       },
       0, 51, 0, 0},
      {"message ID 1", [](Datagram& d, FakeHost&) { d.message_id = 1; }, 0x8800090, 50, 0, 0},
      {"response flag", [](Datagram& d, FakeHost&) { d.flags = 0x28; }, 0x8E00000, 50, 0, 0},
      {"no initiator flag", [](Datagram& d, FakeHost&) { d.flags = 0x00; }, 0x8E00000, 50, 0, 0},
      {"unknown critical payload",
       [](Datagram&, FakeHost& h) {
         h.chainError = IKE_MSG_UNKNOWN_CRITICAL;
         h.chainNotify = 1;
         h.chainDetail = 200;
       },
       0x8F00010, 48, 1, 0},
      {"broken chain",
       [](Datagram&, FakeHost& h) {
         h.chainError = IKE_MSG_BAD_PAYLOAD_LENGTH;
         h.chainNotify = 16;
       },
       0x9000100, 48, 0, 0},
      {"no nonce", [](Datagram& d, FakeHost&) { d.payloads.pop_back(); }, 0x9F00100, 50, 0, 1},
      {"at the limit, no nonce",
       [](Datagram& d, FakeHost& h) {
         d.payloads.pop_back();
         h.values.maxHalfOpen = 0;
       },
       0x9F00100, 50, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    host = FakeHost();
    Datagram d = sa_init();
    row.setup(d, host);
    EXPECT_EQ(accept(d), nullptr);
    EXPECT_EQ(last_status & ~0xFu, row.status);
    EXPECT_EQ(host.logs.empty() ? 0u : host.logs.back().first, row.log);
    EXPECT_TRUE(host.created.empty());
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.ignored, row.ignored);
    if (row.error != 0) {
      ASSERT_EQ(host.errors.size(), 1u);
      EXPECT_EQ(host.errors[0].first, row.error);
      if (row.error == 1) {
        EXPECT_EQ(host.errors[0].second, 200);
      }
    } else {
      EXPECT_TRUE(host.errors.empty());
    }
  }
  EXPECT_EQ(FakeHost().lastReason(), "");
}

TEST_F(Ike2AdmissionTest, ClientModeReason) {
  host.values.client = true;
  EXPECT_EQ(accept(sa_init()), nullptr);
  EXPECT_EQ(host.lastReason(), "Client mode is on");
}

TEST_F(Ike2AdmissionTest, OtherExchangesGetAnSaThatAnswersWithItsError) {
  Datagram d = sa_init();
  d.exchange = 36;
  EXPECT_EQ(accept(d), FakeHost::fakeSa(1));
  ASSERT_EQ(host.created.size(), 1u);
  EXPECT_EQ(host.created[0].cls, IKE2_CLASS_ERROR_ONLY);
  EXPECT_EQ(host.created[0].status & ~0xFu, 0x8A00000u);
  // At the limit they are ignored.
  host.values.maxHalfOpen = host.halfOpen;
  EXPECT_EQ(accept(d), nullptr);
  EXPECT_EQ(host.logs.back().first, 55u);
  EXPECT_NE(host.logs.back().second.find("too many unacknowledged IKE SA requests (1)"), std::string::npos);
  EXPECT_EQ(host.ignored, 1u);
}

TEST_F(Ike2AdmissionTest, SaBeingSetUp) {
  host.pending = Ike2AdmissionHost::Pending::Found;
  EXPECT_EQ(accept(sa_init()), FakeHost::fakeSa(99));
  host.pending = Ike2AdmissionHost::Pending::Consumed;
  EXPECT_EQ(accept(sa_init()), nullptr);
  EXPECT_TRUE(host.logs.empty());
  host.pending = Ike2AdmissionHost::Pending::Outside;
  EXPECT_EQ(accept(sa_init()), nullptr);
  EXPECT_EQ(host.logs.back().first, 51u);
  EXPECT_TRUE(host.created.empty());
}

// Under the limit a request is admitted; at MAX_HALFOPEN it gets a 64-byte reply holding only N(COOKIE) of 28 bytes,
// and the request sent again with that COOKIE first is admitted whatever the count.
TEST_F(Ike2AdmissionTest, CookieUnderTheHalfOpenLimit) {
  host.values.maxHalfOpen = 2;
  const Datagram request = sa_init();
  EXPECT_EQ(accept(request), FakeHost::fakeSa(1));
  EXPECT_EQ(accept(request), FakeHost::fakeSa(2));
  EXPECT_EQ(host.created[0].cls, IKE2_CLASS_SA_INIT);
  EXPECT_EQ(accept(request), nullptr);
  ASSERT_EQ(host.sent.size(), 1u);
  const Bytes& reply = host.sent[0];
  ASSERT_EQ(reply.size(), 64u);
  const Bytes wire = request.bytes();
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16), Bytes(wire.begin(), wire.begin() + 16));  // SPIs
  EXPECT_EQ(reply[16], 41);
  EXPECT_EQ(reply[17], 0x20);
  EXPECT_EQ(reply[18], 34);
  EXPECT_EQ(reply[19], 0x20);
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.begin() + 28), Bytes({0, 0, 0, 0, 0, 0, 0, 64}));
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 36), Bytes({0, 0, 0, 36, 0, 0, 0x40, 0x06}));
  EXPECT_EQ(Bytes(reply.begin() + 40, reply.begin() + 44), Bytes({0, 0, 0, 0}));  // plain cookie
  EXPECT_EQ(host.cookieReplies, 1u);
  EXPECT_EQ(host.ignored, 0u);
  EXPECT_EQ(host.logs[host.logs.size() - 2].first, 56u);
  EXPECT_EQ(host.lastReason(), "");
  EXPECT_NE(host.logs[host.logs.size() - 2].second.find("message contains no COOKIE, request COOKIE"),
            std::string::npos);
  EXPECT_EQ(host.logs.back().first, 61u);

  const Bytes cookie = cookie_of(reply);
  host.halfOpen = 200;
  IkeSa* sa = accept(with_cookie(request, cookie));
  EXPECT_EQ(sa, FakeHost::fakeSa(3));
  EXPECT_EQ(last_status & 0xF, IKE2_MSG_COOKIE_VERIFIED);
  // From another port the same cookie is stale: a new one is asked for.
  EXPECT_EQ(accept(with_cookie(request, cookie), {0xC0000201, 4500, 17, 0}), nullptr);
  EXPECT_NE(host.logs[host.logs.size() - 2].second.find("message contains invalid or stale COOKIE, request new COOKIE"),
            std::string::npos);
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST_F(Ike2AdmissionTest, MalformedAndStaleCookies) {
  host.values.maxHalfOpen = 0;
  const Datagram request = sa_init();
  EXPECT_EQ(accept(request), nullptr);
  const Bytes cookie = cookie_of(host.sent.at(0));
  for (size_t length : {27u, 29u}) {
    Bytes bad = cookie;
    bad.resize(length, 0);
    EXPECT_EQ(accept(with_cookie(request, bad)), nullptr);
    EXPECT_EQ(host.logs.back().first, 50u);
    EXPECT_EQ(host.lastReason(), "Message contains malformed COOKIE");
    EXPECT_EQ(last_status & ~0xFu, 0x9000100u);
  }
  EXPECT_EQ(host.sent.size(), 1u);
  // Two rotations later the cookie is stale.
  now += 301;
  EXPECT_EQ(accept(request), nullptr);
  now += 301;
  EXPECT_EQ(accept(request), nullptr);
  EXPECT_EQ(accept(with_cookie(request, cookie)), nullptr);
  EXPECT_NE(host.logs[host.logs.size() - 2].second.find("message contains invalid or stale COOKIE, request new COOKIE"),
            std::string::npos);
  EXPECT_TRUE(host.created.empty());
  EXPECT_EQ(host.cookieReplies, 4u);
  EXPECT_EQ(host.ignored, 2u);
}

TEST_F(Ike2AdmissionTest, UnprotectedInvalidSpiHint) {
  Datagram hint;
  hint.exchange = 37;
  hint.flags = 0x08;
  hint.spi_r = 0x99;
  hint.payloads.push_back({41, notify_body(IKE2_N_INVALID_SPI, {}, 3, {0xC0, 0x01, 0x02, 0x03})});
  EXPECT_EQ(accept(hint), nullptr);
  // The SPI as the tables hold it: the notification's bytes in memory order.
  const uint8_t header_spi[4] = {0xC0, 0x01, 0x02, 0x03};
  uint32_t table_spi;
  std::memcpy(&table_spi, header_spi, 4);
  EXPECT_EQ(host.liveness, std::vector<uint32_t>{table_spi});
  EXPECT_EQ(host.logs.back().first, 58u);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_TRUE(host.created.empty());
  // A longer notification is malformed.
  hint.payloads[0].body.push_back(0);
  EXPECT_EQ(accept(hint), nullptr);
  EXPECT_EQ(host.liveness.size(), 1u);
  EXPECT_EQ(host.logs.back().first, 50u);
  EXPECT_EQ(last_status & ~0xFu, 0x9000100u);
  // As a response it is no hint; client mode still refuses it as a new SA.
  hint.payloads[0].body.pop_back();
  hint.flags = 0x28;
  host.values.client = true;
  EXPECT_EQ(accept(hint), nullptr);
  EXPECT_EQ(host.liveness.size(), 1u);
  EXPECT_EQ(host.logs.back().first, 53u);
}

// PS payload from a solution found by the initiator's search.
Datagram with_solution(const Datagram& request, const Bytes& cookie, const Bytes& ps_payload) {
  Datagram d = with_cookie(request, cookie);
  if (!ps_payload.empty()) d.payloads.push_back({IKE2_PAYLOAD_PS, Bytes(ps_payload.begin() + 4, ps_payload.end())});
  return d;
}

TEST_F(Ike2AdmissionTest, PuzzlesAtTheLimit) {
  host.values.maxHalfOpen = 0;
  host.values.puzzlesPolicy = IKE2_PUZZLES_ALWAYS;
  host.values.puzzlesDifficulty = 6;
  const Datagram request = sa_init();
  EXPECT_EQ(accept(request), nullptr);
  ASSERT_EQ(host.sent.size(), 1u);
  const Bytes reply = host.sent[0];
  ASSERT_EQ(reply.size(), 64u + 11u);
  EXPECT_EQ(reply[28], 41);  // N(COOKIE) is followed by N(PUZZLE)
  EXPECT_EQ(Bytes(reply.begin() + 64, reply.end()), Bytes({0, 0, 0, 11, 0, 0, 0x40, 0x32, 0, 5, 6}));
  EXPECT_EQ(reply[27], 75);
  const Bytes cookie = cookie_of(reply);
  EXPECT_EQ(Bytes(cookie.begin() + 4, cookie.begin() + 8), Bytes({6, 0, 5, 0}));
  EXPECT_NE(host.logs[host.logs.size() - 2].second.find("message contains no COOKIE, give PUZZLE"), std::string::npos);

  // Without a solution the peer ignored the puzzle.
  EXPECT_EQ(accept(with_solution(request, cookie, {})), nullptr);
  EXPECT_EQ(host.logs.back().first, 56u);
  EXPECT_EQ(host.lastReason(), "too many unacknowledged IKE SA requests (0): Peer ignored PUZZLE");
  EXPECT_EQ(host.ignored, 1u);

  // Equal keys are a wrong answer: a new puzzle with the count raised.
  Bytes equal_keys = {0, 0, 0, 20};
  equal_keys.resize(20, 0x11);
  EXPECT_EQ(accept(with_solution(request, cookie, equal_keys)), nullptr);
  ASSERT_EQ(host.sent.size(), 2u);
  const Bytes again = cookie_of(host.sent[1]);
  EXPECT_EQ(Bytes(again.begin() + 4, again.begin() + 8), Bytes({6, 0, 5, 1}));
  EXPECT_NE(host.logs[host.logs.size() - 2].second.find("message contains invalid or stale COOKIE, give new PUZZLE"),
            std::string::npos);

  // A real solution is admitted with the difficulty reached.
  int32_t crypto_error = 0;
  uint32_t bits[4] = {};
  const Bytes ps = ike2_puzzle_solve(
      5, 6, again.data(), static_cast<uint32_t>(again.size()), false, [] { return true; }, crypto_error, bits);
  ASSERT_FALSE(ps.empty());
  EXPECT_EQ(accept(with_solution(request, again, ps)), FakeHost::fakeSa(1));
  ASSERT_EQ(host.created.size(), 1u);
  EXPECT_EQ(host.created[0].puzzle >> 8, 0x060005u);
  EXPECT_GE(host.created[0].puzzle & 0xFF, 6u);
  EXPECT_EQ(host.created[0].status & 0xF, IKE2_MSG_PUZZLE_SOLVED);

  // Five wrong answers end the game.
  Bytes word_cookie = again;
  for (int i = 0; i < 8 && host.logs.back().second.find("Peer failed") == std::string::npos; ++i) {
    const size_t before = host.sent.size();
    EXPECT_EQ(accept(with_solution(request, word_cookie, equal_keys)), nullptr);
    if (host.sent.size() > before) word_cookie = cookie_of(host.sent.back());
  }
  EXPECT_EQ(host.lastReason(), "too many unacknowledged IKE SA requests (1): Peer failed to solve all given PUZZLEs");
}

TEST_F(Ike2AdmissionTest, PuzzleWithoutAUsablePrf) {
  host.values.maxHalfOpen = 0;
  host.values.puzzlesPolicy = IKE2_PUZZLES_ALWAYS;
  Datagram request = sa_init();
  request.payloads[0].body = sa_body({{1, 12}, {2, 4}, {4, 19}});  // PRF_AES128_CMAC only
  EXPECT_EQ(accept(request), nullptr);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(host.lastReason(), "Failed to give PUZZLE, no suitable PRF found");
  EXPECT_EQ(host.ignored, 1u);
}

// Random datagrams and mutations of good ones never crash the admission and never create an SA at the limit
// without a valid cookie.
TEST_F(Ike2AdmissionTest, RandomDatagrams) {
  std::mt19937 rng(4702);
  host.values.maxHalfOpen = 0;
  EXPECT_EQ(accept(sa_init()), nullptr);
  const Bytes cookie = cookie_of(host.sent.at(0));
  const Bytes good = with_cookie(sa_init(), cookie).bytes();
  const size_t rounds = vt_test::cases(20000, 500);
  for (size_t round = 0; round < rounds; ++round) {
    Bytes b;
    if (round % 2 == 0) {
      b = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 4 == 0) b.resize(rng() % b.size());
    } else {
      b.resize(rng() % 200);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    }
    const size_t created_before = host.created.size();
    Received r(b);
    if (r->hasError() || b.size() < 28) continue;  // the engine's header checks refuse these before admission
    IkeSa* sa = admission.accept(*r);
    if (sa != nullptr && host.created.size() > created_before) {
      const uint32_t cls = host.created.back().cls;
      EXPECT_TRUE(cls == IKE2_CLASS_ERROR_ONLY || (r->state() == IKE2_MSG_COOKIE_VERIFIED)) << round;
    }
    host.halfOpen = 0;
  }
}

}  // namespace
