// The Encrypted payload and IKE fragmentation in the engine's message paths: received messages executed on a test
// SA whose keys come through the reception hook (SK decrypted and walked, fragments collected and reassembled, the
// refusals of fragment collection), and outgoing messages closed, encrypted and fragmented through the real send
// path, read back with the peer's keys and by tshark.
#include "msg_test_sa.h"

#include <wire/bytes.h>
#include <ike/bindings.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_receive.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/neighbours.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service_doubles.h"

using namespace ike_msg_test;

namespace {

using Bytes = std::vector<uint8_t>;

// AES-256-GCM with a 16-octet ICV: 32 key octets and a 4-octet salt per direction.
constexpr IkeAlgId kGcm256 = 0x64002F00 | 32;

Ike2SkCipher* g_cipher = nullptr;
Ike2SkCipher* sa_cipher(IkeSa&) { return g_cipher; }

struct Sent {
  Bytes bytes;
};
std::vector<Sent>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  g_sent->push_back(Sent{Bytes(bytes, bytes + length)});
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char t[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof(t), "%02x", p[i]);
    out += t;
  }
  return out;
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

// Inner payloads: Notify payloads of the given body sizes with a recognisable body.
Bytes notify_chain(const std::vector<uint32_t>& sizes) {
  Bytes out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint32_t length = 8 + sizes[i];
    const Bytes head = {static_cast<uint8_t>(i + 1 < sizes.size() ? 41 : 0),
                        0,
                        static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length),
                        1,
                        0,
                        0x40,
                        0x10};  // protocol IKE, status type 16400
    out.insert(out.end(), head.begin(), head.end());
    for (uint32_t k = 0; k < sizes[i]; ++k) out.push_back(static_cast<uint8_t>(k * 7 + i));
  }
  return out;
}

class KeepingSa;
class SkWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::mt19937 rng(45);
    for (uint8_t& b : ei) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : er) b = static_cast<uint8_t>(rng());
    // This side created the SA: it sends with SK_ei, the peer with SK_er.
    ours = Ike2ZpSkCipher::open(kGcm256, ei, er, sizeof(ei));
    peer = Ike2ZpSkCipher::open(kGcm256, er, ei, sizeof(ei));
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(peer, nullptr);
    g_cipher = ours.get();
    ike_doubles::real_data_blocks() = true;
    IkeReceiveHooks hooks;
    hooks.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(hooks);
    g_sent = &sent;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});

    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    engine.random = [this](void* out, uint32_t length) {
      uint64_t value = ++draw;
      std::memcpy(out, &value, length < 8 ? length : 8);
    };
    quiet_sadb(engine);
    engine.log = [this](uint32_t id, const std::string& text) { logged.push_back(std::to_string(id) + " " + text); };
  }
  void TearDown() override {
    if (slot) slot->cancel(true);
    slot.reset();
    if (sa != nullptr) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
    ike_receive_set_hooks(IkeReceiveHooks{});
    ike_send_release_hooks();
    g_cipher = nullptr;
    ike_doubles::real_data_blocks() = false;
    ike_doubles::reset();
  }
  void makeSa(uint32_t sa_flags, uint16_t local_port = 500, uint8_t transport = 17) {
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, local_port, transport};
    setup.local = IkeEndpoint{0xC0A80001, local_port, transport};
    setup.peer_spi = 0x1122334455667788ull;
    setup.sa_flags = sa_flags;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, newSa(setup), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    sa->setState(0xF7);
    slot = std::make_unique<IkeExchangeSlot>(sa);
  }
  // A response of the peer to this side's request: header, SK around `inner`, encrypted with the peer's keys.
  Bytes peerMessage(const Bytes& inner, uint32_t& sk) {
    Bytes m(28, 0);
    for (int i = 0; i < 8; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(sa->localSpi() >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) m[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(sa->peerSpi() >> (56 - 8 * i));
    m[17] = 0x20;
    m[18] = 37;
    m[19] = 0x20;
    m[23] = 1;
    sk = ike2_sk_start(m, 16, *peer);
    m[sk] = inner.empty() ? 0 : 41;
    m.insert(m.end(), inner.begin(), inner.end());
    return m;
  }
  // Executes the datagram on the SA with a fresh exchange that notes what it saw; returns its notes.
  std::vector<std::string> deliver(const Bytes& datagram, uint16_t local_port, IkeExchange* exchange,
                                   uint32_t* error = nullptr, size_t* payloads = nullptr) {
    notes.clear();
    ike_doubles::reset();
    auto* bytes = ike_neighbours().dataBlocks.EM_AllocateData(static_cast<uint32_t>(datagram.size()));
    std::memcpy(bytes, datagram.data(), datagram.size());
    IkeInMessage m(IkeEndpointRecord{0xC0A80002, local_port, 17, 0}, IkeEndpointRecord{0xC0A80001, local_port, 17, 0},
                   bytes, static_cast<uint32_t>(datagram.size()));
    EXPECT_TRUE(m.checkHeader());
    if (sa->next != exchange) {
      IkeExchange::destroy(sa->next);
      sa->next = exchange;
    }
    static_cast<NoteExchange*>(exchange)->onProcess = [payloads](IkeInMessage& message) {
      if (payloads == nullptr) return;
      // The chain the payload table sees: outer payloads, the SK payload, then the inner ones.
      *payloads = 0;
      const uint8_t* h = message.header();
      uint32_t next = h[16], at = 28;
      while (next != 0 && at + 4 <= message.length() - message.headerOffset()) {
        ++*payloads;
        next = h[at];
        at += wire::load_be16(h + at + 2);
      }
    };
    m.execute(sa);
    if (error != nullptr) *error = m.errorCode();
    return notes;
  }
  NoteExchange* exchangeFor() { return new NoteExchange(sa, nullptr, 11, 37, &notes); }
  MsgTestSa* newSa(const IkeSaSetup& setup);

  uint8_t ei[36] = {};
  uint8_t er[36] = {};
  std::unique_ptr<Ike2ZpSkCipher> ours;
  std::unique_ptr<Ike2ZpSkCipher> peer;
  uint64_t draw = 0x9000;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::unique_ptr<IkeExchangeSlot> slot;
  StaticTestRequest request;
  std::vector<std::string> logged;
  std::vector<std::string> notes;
  std::vector<Sent> sent;
};

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// The SA keeps the exchange that receives the messages across deliveries (fragments go to one exchange).
class KeepingSa : public MsgTestSa {
public:
  using MsgTestSa::MsgTestSa;
  bool settleExchange(IkeExchange* exchange) override {
    if (exchange == next) return false;
    return MsgTestSa::settleExchange(exchange);
  }
};

// An exchange whose slot purpose decides whether its messages may be fragmented.
class PurposeExchange : public NoteExchange {
public:
  PurposeExchange(IkeSa* sa, IkeRequest* request, uint8_t purpose, std::vector<std::string>* notes)
      : NoteExchange(sa, request, 11, 37, notes), purpose_(purpose) {}
  uint8_t purpose() const override { return purpose_; }

private:
  uint8_t purpose_;
};

MsgTestSa* SkWireTest::newSa(const IkeSaSetup& setup) { return new KeepingSa(setup, &engine); }

}  // namespace

// An SK payload is verified and decrypted during execution; the payload table then sees its inner payloads, and
// a flipped octet anywhere in the ICV is an integrity failure (message 93, error 129) that reaches no table.
TEST_F(SkWireTest, ReceivedSkPayloadIsDecryptedAndWalked) {
  makeSa(0);
  struct Case {
    std::string name;
    int flip;  // octet from the end to flip, -1 none
    uint16_t port;
  };
  for (const Case& c : {Case{"intact", -1, 500}, Case{"intact on 4500", -1, 4500}, Case{"last ICV octet", 1, 500},
                        Case{"first ICV octet", 16, 500}, Case{"inside the data", 40, 4500}}) {
    SCOPED_TRACE(c.name);
    uint32_t sk = 0;
    Bytes m = peerMessage(notify_chain({12, 300, 0}), sk);
    ASSERT_EQ(ike2_sk_close(m, sk, *peer), 0u);
    if (c.flip > 0) m[m.size() - static_cast<size_t>(c.flip)] ^= 0x01;
    if (c.port == 4500) m.insert(m.begin(), 4, 0);
    logged.clear();
    uint32_t error = 0;
    size_t payloads = 0;
    const std::vector<std::string> seen = deliver(m, c.port, exchangeFor(), &error, &payloads);
    if (c.flip < 0) {
      EXPECT_EQ(error, 0u);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0], "process 4");  // the SK payload and three Notify payloads
      EXPECT_EQ(payloads, 4u);
      EXPECT_NE(sa->saFlags() & 0x10000, 0u);
    } else {
      EXPECT_EQ(error, IKE2_ERR_INTEGRITY);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0], "invalid 129");
      EXPECT_TRUE(has_line(logged, "93 IKE\tRcvd tampered message (integrity check failed): "));
    }
  }
}

// Without keys (no hook answer) the SK payload stays as it came: the table sees it alone, undecrypted.
TEST_F(SkWireTest, WithoutKeysNothingIsDecrypted) {
  makeSa(0);
  g_cipher = nullptr;
  uint32_t sk = 0;
  Bytes m = peerMessage(notify_chain({12}), sk);
  ASSERT_EQ(ike2_sk_close(m, sk, *peer), 0u);
  uint32_t error = 0;
  const std::vector<std::string> seen = deliver(m, 500, exchangeFor(), &error);
  EXPECT_EQ(error, 0u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "process 1");
}

// Fragments of one message go to the exchange until the last completes it; the reassembled message is executed
// once with every inner payload. A repeated fragment counts as a duplicate; a total that changes (182), a message
// without fragments while collecting (183) and more plain data than 65280 octets (184) are refused.
TEST_F(SkWireTest, FragmentsReassembleDuringExecution) {
  for (uint16_t port : {uint16_t{500}, uint16_t{4500}}) {
    SCOPED_TRACE(port);
    makeSa(0x200, port);
    uint32_t sk = 0;
    const Bytes inner = notify_chain({400, 500, 300});
    const Bytes plain = peerMessage(inner, sk);
    std::vector<Bytes> fragments;
    ASSERT_EQ(ike2_fragment_message(plain.data(), static_cast<uint32_t>(plain.size()), sk, *peer, 548, fragments), 0u);
    ASSERT_EQ(fragments.size(), 3u);
    if (port == 4500)
      for (Bytes& f : fragments) f.insert(f.begin(), 4, 0);
    NoteExchange* exchange = exchangeFor();
    const uint32_t duplicates_before = ike2_duplicate_fragments.load();
    logged.clear();
    EXPECT_TRUE(deliver(fragments[0], port, exchange).empty());
    EXPECT_TRUE(deliver(fragments[1], port, exchange).empty());
    EXPECT_TRUE(deliver(fragments[1], port, exchange).empty());
    EXPECT_EQ(ike2_duplicate_fragments.load(), duplicates_before + 1);
    EXPECT_TRUE(has_line(logged, "47 IKE\tRcvd old message fragment #2: "));
    EXPECT_TRUE(has_line(logged, "69 IKE\tPeer activated IKE Fragmentation"));
    EXPECT_NE(sa->saFlags() & 0x200000, 0u);
    size_t payloads = 0;
    uint32_t error = 0;
    const std::vector<std::string> seen = deliver(fragments[2], port, exchange, &error, &payloads);
    EXPECT_EQ(error, 0u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "process 4");
    EXPECT_EQ(payloads, 4u);
    EXPECT_TRUE(has_line(logged, "42 IKE\tRcvd message fragment #3 (final): "));
    EXPECT_FALSE(exchange->reassembly);

    // Totals 4 against 3.
    Bytes other = fragments[1];
    const size_t skf = (port == 4500 ? 4 : 0) + 28;
    other[skf + 7] = 4;
    EXPECT_TRUE(deliver(fragments[0], port, exchange).empty());
    deliver(other, port, exchange, &error);
    EXPECT_EQ(error, IKE2_ERR_FRAGMENT_TOTAL);
    // A whole message while fragments are being collected.
    Bytes whole = peerMessage(notify_chain({8}), sk);
    ASSERT_EQ(ike2_sk_close(whole, sk, *peer), 0u);
    if (port == 4500) whole.insert(whole.begin(), 4, 0);
    deliver(whole, port, exchange, &error);
    EXPECT_EQ(error, IKE2_ERR_UNFRAGMENTED);
    slot.reset();
    ike_engine_kill_sa(engine, sa, 1u << 16);
    ike_engine_put_sa(engine, sa);
    sa = nullptr;
  }
}

// A fragment of a request that was answered already (RFC 7383 2.6.1): only the first, and only when the SA's keys
// protect it, may draw the reply again; it turns fragmentation on (not over TCP). Malformed fragment numbers are
// the message's error (145, 181).
TEST_F(SkWireTest, OldFragmentsOfAnAnsweredRequest) {
  struct Case {
    const char* what;
    size_t fragment;  // which of the three
    int change;       // 0 none, 1 a flipped ICV octet, 2 number 0, 3 number above the total, 4 SKF length 7
    uint8_t transport;
    Ike2OldFragment outcome;
    uint32_t error;
    bool fragmenting;  // fragmentation in use afterwards
  };
  const Case cases[] = {
      {"the first", 0, 0, 17, Ike2OldFragment::FIRST, 0, true},
      {"the first over TCP", 0, 0, 6, Ike2OldFragment::FIRST, 0, false},
      {"the second", 1, 0, 17, Ike2OldFragment::IGNORED, 0, false},
      {"the last", 2, 0, 17, Ike2OldFragment::IGNORED, 0, false},
      {"the first, tampered", 0, 1, 17, Ike2OldFragment::INVALID, 0, false},
      {"number 0", 0, 2, 17, Ike2OldFragment::INVALID, IKE2_ERR_FRAGMENT_NUMBER, false},
      {"number above the total", 1, 3, 17, Ike2OldFragment::INVALID, IKE2_ERR_FRAGMENT_NUMBER, false},
      {"SKF payload of 7 octets", 0, 4, 17, Ike2OldFragment::INVALID, IKE2_ERR_PAYLOAD_LENGTH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeSa(0x200, 500, c.transport);
    uint32_t sk = 0;
    const Bytes plain = peerMessage(notify_chain({400, 500, 300}), sk);
    std::vector<Bytes> fragments;
    ASSERT_EQ(ike2_fragment_message(plain.data(), static_cast<uint32_t>(plain.size()), sk, *peer, 548, fragments), 0u);
    ASSERT_EQ(fragments.size(), 3u);
    Bytes f = fragments[c.fragment];
    const size_t skf = 28;
    if (c.change == 1) f[f.size() - 2] ^= 0x01;
    if (c.change == 2) f[skf + 5] = 0;
    if (c.change == 3) f[skf + 5] = 4;
    if (c.change == 4) {
      f[skf + 2] = 0;
      f[skf + 3] = 7;
    }
    const Bytes before = f;
    IkeInMessage m(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, f.data(),
                   static_cast<uint32_t>(f.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    logged.clear();
    EXPECT_EQ(ike2_process_old_fragment(*sa, m, skf), c.outcome);
    EXPECT_EQ(m.errorCode(), c.error);
    EXPECT_EQ((sa->saFlags() & 0x200000) != 0, c.fragmenting);
    EXPECT_EQ(has_line(logged, "69 IKE\tPeer activated IKE Fragmentation"), c.fragmenting);
    if (c.error == 0) {
      EXPECT_TRUE(has_line(logged, "47 IKE\tRcvd old message fragment #" + std::to_string(c.fragment + 1) + ": "));
    }
    // The message stays as it came: the first fragment is checked on a copy.
    EXPECT_EQ(f, before);
    slot.reset();
    ike_engine_kill_sa(engine, sa, 1u << 16);
    ike_engine_put_sa(engine, sa);
    sa = nullptr;
  }
}

// Reassembled plain data is limited to 65280 octets, unless the SA takes large messages: then a message beyond
// 65535 octets, whose Encrypted payload's length field says 0, is executed like any other.
TEST_F(SkWireTest, ReassemblyLimitOf65280Octets) {
  struct Case {
    uint32_t saFlags;
    uint32_t plain;
    uint32_t error;
  };
  for (const Case& c :
       {Case{0x200, 65280, 0}, Case{0x200, 65281, IKE2_ERR_TOO_LARGE}, Case{0x200 | 0x4000000, 70000, 0}}) {
    SCOPED_TRACE(c.plain);
    makeSa(c.saFlags);
    // Inner data of exactly that size: Notify payloads of at most 65535 octets.
    std::vector<uint32_t> sizes;
    for (uint32_t left = c.plain; left > 0;) {
      const uint32_t take = std::min<uint32_t>(left, 60000);
      sizes.push_back(take - 8);
      left -= take;
    }
    uint32_t sk = 0;
    const Bytes plain = peerMessage(notify_chain(sizes), sk);
    std::vector<Bytes> fragments;
    ASSERT_EQ(ike2_fragment_message(plain.data(), static_cast<uint32_t>(plain.size()), sk, *peer, 65000, fragments),
              0u);
    NoteExchange* exchange = exchangeFor();
    uint32_t error = 0;
    std::vector<std::string> seen;
    for (const Bytes& f : fragments) {
      seen = deliver(f, 500, exchange, &error);
      if (error != 0) break;
    }
    EXPECT_EQ(error, c.error);
    if (c.error == 0) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0], "process " + std::to_string(1 + sizes.size()));
    }
    slot.reset();
    ike_engine_kill_sa(engine, sa, 1u << 16);
    ike_engine_put_sa(engine, sa);
    sa = nullptr;
  }
}

// Sending: with fragmentation active a 1500-octet message of a purpose that may be fragmented leaves as SKF
// payloads of at most 548 octets (marker room counted), numbered from 1 with one total, that the peer's keys
// reassemble to the inner payloads; a Delete (purpose 12) leaves whole. tshark decrypts and reassembles them.
TEST_F(SkWireTest, SendPathEncryptsAndFragments) {
  makeSa(0x200 | 0x200000);
  const Bytes inner = notify_chain({700, 760});
  struct Case {
    uint8_t purpose;
    bool fragmented;
  };
  for (const Case& c : {Case{2, true}, Case{12, false}}) {
    SCOPED_TRACE(int(c.purpose));
    sent.clear();
    auto* exchange = new PurposeExchange(sa, &request, c.purpose, &notes);
    slot->purpose = c.purpose;
    slot->bind(exchange);
    exchange->markStarted();
    ASSERT_TRUE(slot->out.reset(*exchange, exchange->cursor));
    IkeOutMessage& out = slot->out;
    out.header()[19] = 0x08;  // the original initiator's request
    const uint32_t sk = ike2_start_sk_payload(*exchange, out);
    ASSERT_NE(sk, UINT32_MAX);
    const uint32_t at = out.reserve(static_cast<uint32_t>(inner.size()));
    ASSERT_NE(at, UINT32_MAX);
    std::memcpy(out.data() + at, inner.data(), inner.size());
    out.data()[sk] = 41;
    const uint32_t plain_length = out.length() - IkeOutMessage::MARKER_ROOM;
    EXPECT_GE(plain_length, 1500u);
    ASSERT_TRUE(ike2_close_sk_payload(*exchange, out, sk));
    ASSERT_FALSE(exchange->sendMessage(out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), false));
    if (!c.fragmented) {
      ASSERT_EQ(sent.size(), 1u);
      Bytes m = sent[0].bytes;
      EXPECT_EQ(m[16], 46);
      const Ike2SkOpened opened = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, *peer);
      ASSERT_EQ(opened.error, 0u);
      EXPECT_EQ(Bytes(m.begin() + opened.innerOffset, m.begin() + opened.innerOffset + opened.innerLength), inner);
      slot->cancel(true);
      continue;
    }
    ASSERT_GE(sent.size(), 3u);
    Ike2Reassembly r;
    for (size_t i = 0; i < sent.size(); ++i) {
      Bytes f = sent[i].bytes;
      EXPECT_LE(f.size() + IkeOutMessage::MARKER_ROOM, 548u);
      EXPECT_EQ(f[16], 53);
      EXPECT_EQ(wire::load_be16(&f[28 + 4]), i + 1);
      EXPECT_EQ(wire::load_be16(&f[28 + 6]), sent.size());
      const auto outcome = r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *peer);
      EXPECT_EQ(outcome, i + 1 == sent.size() ? Ike2Reassembly::COMPLETE : Ike2Reassembly::STORED);
    }
    const Bytes& whole = r.message();
    EXPECT_EQ(Bytes(whole.begin() + r.innerOffset(), whole.begin() + r.innerOffset() + r.innerLength()), inner);

    // tshark with the same keys.
    std::string where;
    if (run("command -v tshark >/dev/null 2>&1") == 0) {
      const std::string dir = "/tmp/ike2_sk_wire_" + std::to_string(getpid());
      std::filesystem::create_directories(dir);
      Bytes pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};
      for (size_t i = 0; i < sent.size(); ++i) {
        const Bytes& f = sent[i].bytes;
        const uint32_t udp_length = static_cast<uint32_t>(f.size()) + 8, ip_length = udp_length + 20;
        const uint8_t record[16] = {static_cast<uint8_t>(i + 1),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint8_t>(ip_length),
                                    static_cast<uint8_t>(ip_length >> 8),
                                    0,
                                    0,
                                    static_cast<uint8_t>(ip_length),
                                    static_cast<uint8_t>(ip_length >> 8),
                                    0,
                                    0};
        pcap.insert(pcap.end(), record, record + 16);
        const uint8_t ip[28] = {0x45,
                                0,
                                static_cast<uint8_t>(ip_length >> 8),
                                static_cast<uint8_t>(ip_length),
                                0,
                                static_cast<uint8_t>(i + 1),
                                0,
                                0,
                                64,
                                17,
                                0,
                                0,
                                192,
                                168,
                                0,
                                1,
                                192,
                                168,
                                0,
                                2,
                                0x01,
                                0xF4,
                                0x01,
                                0xF4,
                                static_cast<uint8_t>(udp_length >> 8),
                                static_cast<uint8_t>(udp_length),
                                0,
                                0};
        pcap.insert(pcap.end(), ip, ip + 28);
        pcap.insert(pcap.end(), f.begin(), f.end());
      }
      {
        std::ofstream file(dir + "/ours.pcap", std::ios::binary);
        file.write(reinterpret_cast<const char*>(pcap.data()), static_cast<std::streamsize>(pcap.size()));
      }
      const Bytes& h = sent[0].bytes;
      const std::string table = "uat:ikev2_decryption_table:" + hex(h.data(), 8) + "," + hex(h.data() + 8, 8) + "," +
                                hex(ei, sizeof(ei)) + "," + hex(er, sizeof(er)) +
                                ",\"AES-GCM-256 with 16 octet ICV [RFC5282]\",,,\"NONE [RFC4306]\"";
      std::string shown;
      run("tshark -r " + dir + "/ours.pcap -o '" + table + "' -V 2>&1", &shown);
      std::filesystem::remove_all(dir);
      EXPECT_NE(shown.find("[" + std::to_string(sent.size()) + " Message fragments"), std::string::npos)
          << shown.substr(0, 6000);
      EXPECT_NE(shown.find("[Reassembled ISAKMP length: " + std::to_string(inner.size()) + "]"), std::string::npos);
      size_t notifies = 0;
      for (size_t notify_at = shown.find("Payload: Notify (41)"); notify_at != std::string::npos;
           notify_at = shown.find("Payload: Notify (41)", notify_at + 1))
        ++notifies;
      EXPECT_EQ(notifies, 2u);
      EXPECT_NE(shown.find("Notification DATA: 00070e151c232a31"), std::string::npos);
    }
    slot->cancel(true);
  }
}

// A request without an answer is sent whole three times and then, from the saved unencrypted copy, in fragments.
TEST_F(SkWireTest, RetransmissionGoesOutInFragments) {
  makeSa(0x200);
  auto* exchange = new PurposeExchange(sa, &request, 2, &notes);
  slot->purpose = 2;
  slot->bind(exchange);
  exchange->markStarted();
  ASSERT_TRUE(slot->out.reset(*exchange, exchange->cursor));
  IkeOutMessage& out = slot->out;
  const uint32_t sk = ike2_start_sk_payload(*exchange, out);
  ASSERT_NE(sk, UINT32_MAX);
  const Bytes inner = notify_chain({900});
  const uint32_t at = out.reserve(static_cast<uint32_t>(inner.size()));
  std::memcpy(out.data() + at, inner.data(), inner.size());
  out.data()[sk] = 41;
  ASSERT_TRUE(ike2_close_sk_payload(*exchange, out, sk));
  EXPECT_FALSE(out.plainCopy.empty());
  ASSERT_FALSE(exchange->sendMessage(out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  for (int i = 0; i < 4; ++i) engine.timers.runTick();
  ASSERT_GE(sent.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].bytes[16], 46);
  Ike2Reassembly r;
  Ike2Reassembly::Outcome outcome = Ike2Reassembly::STORED;
  for (size_t i = 3; i < sent.size() && outcome == Ike2Reassembly::STORED; ++i) {
    Bytes f = sent[i].bytes;
    EXPECT_EQ(f[16], 53);
    outcome = r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *peer);
  }
  ASSERT_EQ(outcome, Ike2Reassembly::COMPLETE);
  EXPECT_EQ(Bytes(r.message().begin() + r.innerOffset(), r.message().begin() + r.innerOffset() + r.innerLength()),
            inner);
  EXPECT_NE(sa->saFlags() & 0x200000, 0u);
}

// Random damage to fragments and SK messages executed on the SA: every outcome is a table code or success.
TEST_F(SkWireTest, RandomDamageOnTheSa) {
  makeSa(0x200);
  std::mt19937 rng(4545);
  const int rounds = vt_test::cases(2000);
  for (int round = 0; round < rounds; ++round) {
    uint32_t sk = 0;
    const Bytes plain =
        peerMessage(notify_chain({static_cast<uint32_t>(rng() % 200), static_cast<uint32_t>(rng() % 900)}), sk);
    std::vector<Bytes> pieces;
    if (rng() % 2 == 0) {
      ASSERT_EQ(ike2_fragment_message(plain.data(), static_cast<uint32_t>(plain.size()), sk, *peer, 548, pieces), 0u);
    } else {
      Bytes whole = plain;
      ASSERT_EQ(ike2_sk_close(whole, sk, *peer), 0u);
      pieces.push_back(whole);
    }
    NoteExchange* exchange = exchangeFor();
    for (Bytes& p : pieces) {
      const uint32_t flips = rng() % 3;
      for (uint32_t f = 0; f < flips; ++f) p[28 + rng() % (p.size() - 28)] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (rng() % 5 == 0) p.resize(28 + rng() % (p.size() - 28));
      p[24] = static_cast<uint8_t>(p.size() >> 24);
      p[25] = static_cast<uint8_t>(p.size() >> 16);
      p[26] = static_cast<uint8_t>(p.size() >> 8);
      p[27] = static_cast<uint8_t>(p.size());
      uint32_t error = 0;
      deliver(p, 500, exchange, &error);
      EXPECT_TRUE(error == 0 || (error >= 120 && error <= 194)) << error;
    }
  }
}
