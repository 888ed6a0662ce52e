// Reception checks of received IKE messages: the header check, the payload-chain walk and the checks run on the
// message's IKE SA, against datagrams that scapy builds, and the flaws and error texts they report.
#include "msg_test_sa.h"

#include <ike/ike_receive.h>
#include <ike/in_message.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>
#include <vt_test/tree.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service_doubles.h"

using namespace ike_msg_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte and drops an odd last digit, so "0A1" gives the single byte 0x0A.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

IkeEndpointRecord endpoint(uint32_t address, uint16_t port, uint8_t protocol = 17) {
  return IkeEndpointRecord{address, port, protocol, 0};
}

// A message over bytes the test owns: it never frees them.
struct Borrowed {
  // Has to be declared before message, whose constructor takes the vector's pointer and size.
  // Members are initialised in declaration order, so swapping them would read a vector that
  // doesn't exist yet.
  Bytes bytes;
  IkeInMessage message;
  Borrowed(Bytes data, uint16_t local_port, uint8_t protocol = 17)
      : bytes(std::move(data)),
        message(endpoint(0xC0A80002, 500), endpoint(0xC0A80001, local_port, protocol), bytes.data(),
                static_cast<uint32_t>(bytes.size())) {
    // Marks the buffer as no longer the message's to release; the vector frees it.
    message.conditionA |= IKE_MSG_HANDED_OVER;
  }
};

// The reception checks the engine runs before a message reaches an SA, then the chain walk in a mode.
bool check(IkeInMessage& m, uint32_t mode) {
  // Has to pass before the header is read below, since a datagram may be shorter than the 28 bytes
  // those reads rely on.
  if (!m.checkHeader()) return false;
  const uint8_t* h = m.header();
  // The total length is stored big-endian in bytes 24 to 27 and includes the header: 48 leaves 20
  // bytes of payloads. The subtraction is unsigned, so it relies on a declared length of at least
  // 28.
  const uint32_t declared = uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | h[27];
  return m.parsePayloadChain(h[16], h + IKE_HEADER_LENGTH, declared - IKE_HEADER_LENGTH, mode, nullptr);
}

// The error codes of the message error table.
const std::set<uint32_t>& table_codes() {
  static const std::set<uint32_t> codes = [] {
    std::set<uint32_t> c;
    // The whole range counts, including codes such as 128 and 159 that have only the generic
    // "Error N" text.
    for (uint32_t code = 120; code <= 194; ++code) c.insert(code);
    return c;
  }();
  return codes;
}

// One line of the script's output, with fields in the order name, port, mode, message in hex,
// code, notification, flaws and text in hex. The mode is either a number for the chain walk or
// "sa" for rows that run on an SA. A code of 0 means the message is accepted.
struct Row {
  std::string name;
  uint16_t port;
  std::string mode;
  Bytes bytes;
  uint32_t code, notification, flaws;
  std::string text;
};

std::vector<Row> read_scapy_rows() {
  std::vector<Row> rows;
  const std::string py = vt_test::python();
  // Tries the import first, so a machine without python or scapy gives no rows and the tests skip
  // instead of failing.
  if (py.empty() || std::system((py + " -c 'import scapy.contrib.ikev2' 2>/dev/null").c_str()) != 0) return rows;
  FILE* pipe = popen((py + " " + vt_source_path("daemon/ike/tests/ike_malformed.py")).c_str(), "r");
  if (pipe == nullptr) return rows;
  std::string all;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) all.append(buffer, n);
  pclose(pipe);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) f.push_back(field);
    // getline yields no field after a trailing separator, so a row with an empty text splits into
    // seven fields and gets its eighth here. Lines with another count are skipped.
    if (f.size() == 7) f.push_back("");
    if (f.size() != 8) continue;
    // The text travels as hex because it may hold line breaks, which would otherwise split the
    // row.
    const Bytes text = from_hex(f[7]);
    rows.push_back(Row{f[0], static_cast<uint16_t>(std::stoul(f[1])), f[2], from_hex(f[3]),
                       static_cast<uint32_t>(std::stoul(f[4])), static_cast<uint32_t>(std::stoul(f[5])),
                       static_cast<uint32_t>(std::stoul(f[6])), std::string(text.begin(), text.end())});
  }
  return rows;
}

// scapy starts slowly: the rows are made once.
const std::vector<Row>& scapy_rows() {
  static const std::vector<Row> rows = read_scapy_rows();
  return rows;
}

class InMessageSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    // A counter stands in for random numbers, so runs repeat and draws differ from each other. At
    // most 8 bytes are written; the rest of a longer buffer stays as it was.
    engine.random = [this](void* out, uint32_t length) {
      uint64_t value = ++draw;
      std::memcpy(out, &value, length < 8 ? length : 8);
    };
    quiet_sadb(engine);
    engine.log = [this](uint32_t id, const std::string& text) { logged.push_back(std::to_string(id) + " " + text); };
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, 500, 17};
    setup.local = IkeEndpoint{0xC0A80001, 500, 17};
    // The peer's SPI is known from the start here, unlike in the test that teaches it to a fresh
    // SA.
    setup.peer_spi = 0xfedcba9876543210ull;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed, so the SA can be null. It is
    // killed and given back here, while the engine still exists.
    if (sa != nullptr) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
  }

  uint64_t draw = 0x5000;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::vector<std::string> logged;
  std::vector<std::string> notes;
};

}  // namespace

// Runs the rows that need no SA. A refused row is compared through errorText, an accepted row with
// flaws through flawsText, so the text column has two meanings that depend on the code.
TEST(InMessage, ScapyRowsGiveTheirCodeNotificationAndText) {
  const std::vector<Row> rows = scapy_rows();
  if (rows.empty()) GTEST_SKIP() << "python3 with scapy is missing";
  size_t checked = 0;
  for (const Row& row : rows) {
    if (row.mode == "sa") continue;
    SCOPED_TRACE(row.name);
    Borrowed b(row.bytes, row.port);
    const bool ok = check(b.message, static_cast<uint32_t>(std::stoul(row.mode)));
    EXPECT_EQ(ok, row.code == 0);
    EXPECT_EQ(b.message.errorCode(), row.code);
    EXPECT_EQ(b.message.notification(), row.notification);
    EXPECT_EQ(b.message.flaws(), row.flaws);
    if (row.code != 0) {
      IkeLogText record;
      record.verbosity = 3;
      // The text is both returned and written to the record, and the two must agree.
      EXPECT_EQ(b.message.errorText(record), row.text);
      EXPECT_EQ(record.text, row.text);
    } else if (row.flaws != 0) {
      EXPECT_TRUE(b.message.flawsText(nullptr));
      EXPECT_EQ(b.message.text.text, row.text);
      EXPECT_EQ(b.message.flaws(), 0u);  // reported bits are cleared
    }
    ++checked;
  }
  // Guards against a script that yields few usable rows, which would let the loop pass with little
  // tested.
  EXPECT_GE(checked, 20u);
}

TEST_F(InMessageSaTest, ScapyRowsOnTheSa) {
  const std::vector<Row> rows = scapy_rows();
  if (rows.empty()) GTEST_SKIP() << "python3 with scapy is missing";
  for (const Row& row : rows) {
    if (row.mode != "sa") continue;
    SCOPED_TRACE(row.name);
    notes.clear();
    auto* exchange = new NoteExchange(sa, nullptr, 11, 37, &notes);
    // The SA reaches the exchange through next, and the branches below depend on who owns it
    // afterwards.
    sa->next = exchange;
    // The SA and its counters are shared by all rows, so the check is for a rise of one and not
    // for a fixed total.
    const uint32_t invalid_before = sa->statistics().invalid_messages;
    Borrowed b(row.bytes, row.port);
    ASSERT_TRUE(b.message.checkHeader());
    b.message.execute(sa);
    EXPECT_EQ(b.message.errorCode(), row.code);
    EXPECT_EQ(b.message.notification(), row.notification);
    EXPECT_EQ(sa->statistics().invalid_messages, invalid_before + (row.code != 0 ? 1 : 0));
    if (row.code != 0) {
      IkeLogText record;
      EXPECT_EQ(b.message.errorText(record), row.text);
      ASSERT_FALSE(logged.empty());
      EXPECT_NE(logged.back().find("Reason: " + row.text), std::string::npos) << logged.back();
    }
    if (row.code == IKE_MSG_ZERO_RESPONDER_SPI) {
      // Refused before any exchange is looked up.
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(sa->next, exchange);
      // The SA never took this exchange over, so the test frees it. Clearing next keeps the
      // following row and TearDown away from the freed object.
      delete exchange;
      sa->next = nullptr;
    } else if (row.code != 0) {
      // For the other errors the exchange hears the code once and processes nothing; the message
      // never gets as far as a "process" note.
      EXPECT_EQ(notes, (std::vector<std::string>{"invalid " + std::to_string(row.code)}));
      EXPECT_EQ(sa->next, nullptr);  // handed back and destroyed
    } else {
      EXPECT_EQ(notes, (std::vector<std::string>{"process 1", "step message", "processed"}));
      EXPECT_EQ(b.message.state(), IKE_MSG_STATE_PARSED);
    }
  }
}

TEST(InMessage, HeaderEdgeCases) {
  // The smallest header that passes: a nonzero initiator SPI, version 2.0, exchange type 34
  // (IKE_SA_INIT), the initiator flag and a declared length of 28, with no payloads.
  Bytes header(28, 0);
  header[0] = 0x01;
  header[17] = 0x20;
  header[18] = 34;
  header[19] = 0x08;
  header[27] = 28;
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t port;
    uint8_t protocol;
    uint32_t code;
  };
  // On port 4500 four zero bytes come before the header to tell IKE from ESP, so this copy is 32
  // bytes long.
  Bytes marked = Bytes(4, 0);
  marked.insert(marked.end(), header.begin(), header.end());
  Bytes marked_short(marked.begin(), marked.end() - 1);
  // Same length as the marked message, but the first byte breaks the marker.
  Bytes dirty = marked;
  dirty[0] = 1;
  // The marker's bytes don't count towards the header: 31 bytes less 4 leave 27, one too few,
  // hence 120. The same length with a broken marker gives 127 instead, as does a plain header on
  // 4500, whose first byte is 1. Over TCP (protocol 6) the marker is accepted on port 443 too.
  const Case cases[] = {
      {"one zero byte", Bytes{0}, 500, 17, 120},
      {"header alone on 500", header, 500, 17, 0},
      {"header alone on 4500", header, 4500, 17, 127},
      {"marked header on 4500", marked, 4500, 17, 0},
      {"marked header over TCP", marked, 443, 6, 0},
      {"31 bytes with the marker", marked_short, 4500, 17, 120},
      {"31 bytes without it", Bytes(dirty.begin(), dirty.end() - 1), 4500, 17, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Borrowed b(c.bytes, c.port, c.protocol);
    EXPECT_EQ(b.message.checkHeader(), c.code == 0);
    EXPECT_EQ(b.message.errorCode(), c.code);
    if (c.code == 0) {
      // Shows that the marker was skipped: read four bytes too early, the exchange type would be 0
      // and not 34.
      EXPECT_NE(std::string(b.message.summary).find("IKE SA Init"), std::string::npos);
    }
  }
}

TEST(InMessage, FirstErrorStays) {
  Bytes bytes(28, 0);
  Borrowed b(bytes, 500);
  b.message.setError(IKE_MSG_SHORTER_THAN_DECLARED, 0);
  // The later error must change neither value, so its notification 5 is dropped along with its
  // code 130. Otherwise a follow-on failure would hide the first cause.
  b.message.setError(IKE_MSG_BAD_MAJOR_VERSION, 5, 1);
  EXPECT_EQ(b.message.errorCode(), 122u);
  EXPECT_EQ(b.message.notification(), 0u);
}

TEST(InMessage, ErrorTextsByCode) {
  // Codes without a text of their own, here 128, 159 and 195, fall back to "Error" and the number.
  // The wording is compared exactly, spelling included.
  const std::pair<uint32_t, const char*> cases[] = {
      {125, "Multiple violations of Message structure after decryption"},
      {128, "Error 128"},
      {142, "Invalid R (Responce) Flag"},
      {145, "Invalid payload length"},
      {159, "Error 159"},
      {160, "Payload is unexpected"},
      {180, "Old synchronization message (received \"Expected Send Message ID\" less or equal than seen from peer)"},
      {194, "Missing Next AKE indicator"},
      {195, "Error 195"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ike_message_error_text(code), text) << code;
}

TEST(InMessage, FlawsListedFromTheLowestBit) {
  Bytes bytes(40, 0);
  // Sets up the figures in the text below: version 0x21 has minor version 1, and 40 bytes against
  // a declared 36 leave 4 too many.
  bytes[17] = 0x21;
  bytes[27] = 36;
  Borrowed b(bytes, 500);
  // The flaws are added by hand, without a header check. 0x4000 has no text, so it must appear as
  // the decimal 16384 at the end.
  b.message.addFlaws(IKE_FLAW_MINOR_VERSION | IKE_FLAW_LONGER_THAN_DECLARED | 0x4000 | IKE_FLAW_UNEXPECTED_PAYLOADS);
  // Entry 1 stays zero and is left out of the list; types 43 and 41 are printed as V and N, in
  // entry order.
  b.message.claims.grow(3);
  b.message.claims[0] = 43;
  b.message.claims[2] = 41;
  ASSERT_TRUE(b.message.flawsText(nullptr));
  EXPECT_EQ(b.message.text.text,
            " \\\n\tInvalid IKE minor version (1) \\\n\tMessage is 4 bytes longer than indicated in IKE Header"
            " \\\n\tUnexpected Payload(s) (V, N) \\\n\t16384");
  // The first call cleared the bits it reported, so nothing is left to tell.
  EXPECT_FALSE(b.message.flawsText(nullptr));
}

TEST(InMessage, ClaimsGrowPastTheInlineBlockAndCopy) {
  IkePayloadClaims claims;
  claims.grow(30);
  claims[29] = 7;
  // grow adds entries and doesn't set a total: 30 and 300 make 330. Entries already written must
  // survive the move to a larger block, and new ones start at zero.
  claims.grow(300);
  EXPECT_EQ(claims.size(), 330);
  EXPECT_EQ(claims[29], 7);
  EXPECT_EQ(claims[329], 0);
  IkePayloadClaims copy(claims);
  EXPECT_EQ(copy.size(), 330);
  EXPECT_EQ(copy[29], 7);
}

// Received datagrams: the buffer always reaches EM_FreeData once, keep-alives are released unread.
TEST(InMessage, ReceiveReleasesEveryBuffer) {
  // The recorded calls are shared by the whole program, so those of earlier tests are cleared
  // before this test counts its own.
  ike_doubles::reset();
  std::vector<std::string> logged;
  IkeEngine engine;
  engine.logLevel = 2;
  engine.log = [&](uint32_t id, const std::string& text) { logged.push_back(std::to_string(id) + " " + text); };
  // Keeps the buffers alive and frees them at the end; the EM_FreeData double only has to record
  // the call.
  std::vector<std::unique_ptr<uint8_t[]>> owned;
  auto send = [&](Bytes data) {
    owned.emplace_back(new uint8_t[data.size() + 1]);
    std::memcpy(owned.back().get(), data.data(), data.size());
    ike_receive_datagram(engine, endpoint(0xC0A80002, 500), endpoint(0xC0A80001, 500), owned.back().get(),
                         static_cast<uint32_t>(data.size()));
  };
  // A single 0xFF is a NAT keep-alive: released without a log line. The single 0x00 goes through
  // the header check and fails there, which gives the one line expected below.
  send(Bytes{0xFF});
  send(Bytes{0x00});
  Bytes header(28, 0);
  header[17] = 0x20;
  header[27] = 28;
  send(header);  // passes, no SA lookup installed
  ASSERT_EQ(ike_doubles::calls().size(), 3u);
  // rfind with position 0 tests for a prefix, so the arguments after the bracket don't matter.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ike_doubles::calls()[i].rfind("EM_FreeData(", 0), 0u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("48 IKE\tRcvd invalid message: ", 0), 0u);
  EXPECT_NE(logged[0].find("Reason: Message length (1) is insufficient to hold IKE Header"), std::string::npos);
}

// Random and mutated datagrams: the checks never read outside the datagram (ASan) and every refusal carries a
// code of the error table.
TEST(InMessage, RandomDatagramsGiveTableCodes) {
  // A copy, because a row is added. With scapy missing the list is empty, and the seed below still
  // gives the test something to mutate.
  std::vector<Row> rows = scapy_rows();
  // A well-formed message to start from: 28 bytes of header and one payload of type 40 whose
  // length, 32, fills the remaining bytes to 60.
  Bytes seed(60, 0);
  seed[16] = 40;
  seed[17] = 0x20;
  seed[27] = 60;
  seed[30] = 0;
  seed[31] = 32;
  rows.push_back(Row{"seed", 500, "0", seed, 0, 0, 0, ""});
  // The fixed seed makes a failing datagram come up again on the next run.
  std::mt19937 random(42);
  const size_t count = vt_test::cases(200000, 1000);
  for (size_t i = 0; i < count; ++i) {
    const Row& base = rows[random() % rows.size()];
    Bytes data = base.bytes;
    const uint32_t edits = 1 + random() % 4;
    for (uint32_t e = 0; e < edits; ++e) {
      // Four kinds of edit: overwrite a byte, cut the end, append a byte, or change a header byte.
      // The emptiness tests are needed because a cut can leave zero bytes, and a remainder by zero
      // is undefined.
      switch (random() % 4) {
        case 0:
          if (!data.empty()) data[random() % data.size()] = static_cast<uint8_t>(random());
          break;
        case 1:
          if (!data.empty()) data.resize(random() % data.size());
          break;
        case 2:
          data.push_back(static_cast<uint8_t>(random()));
          break;
        default:
          // Offsets 16 to 27 run from the first payload type to the length field, the bytes that
          // steer the chain walk. Random edits alone would seldom hit them.
          if (data.size() > 28) data[16 + random() % 12] = static_cast<uint8_t>(random());
          break;
      }
    }
    // Exact-size heap copies so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + 1]);
    std::memcpy(exact.get(), data.data(), data.size());
    // Half the messages arrive on 4500, so the marker path is exercised as well.
    IkeInMessage m(endpoint(1, 2), endpoint(3, (random() & 1) != 0 ? 4500 : 500), exact.get(),
                   static_cast<uint32_t>(data.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    // About one message in five is walked in mode 4, the others in modes 0 to 2.
    const bool ok = check(m, random() % 5 == 3 ? 4 : random() % 3);
    if (!ok) {
      // A refusal that sets no code fails here too, because 0 is not in the table.
      ASSERT_EQ(table_codes().count(m.errorCode()), 1u) << m.errorCode();
      IkeLogText record;
      EXPECT_FALSE(m.errorText(record).empty());
    }
    // The result doesn't matter; the call is made so that formatting the flaws is also run on
    // broken input.
    m.flawsText(nullptr);
  }
}

// A response to this side's IKE_SA_INIT teaches the SA its peer's SPI; a message that the exchange then ignores
// takes the lesson back.
TEST_F(InMessageSaTest, InitResponseTeachesThePeerSpiAndIgnoringUnlearnsIt) {
  // Without a peer_spi the SA starts with 0, meaning the peer's SPI is not known yet.
  IkeSaSetup setup;
  setup.peer = IkeEndpoint{0xC0A80003, 500, 17};
  setup.local = IkeEndpoint{0xC0A80001, 500, 17};
  auto* fresh = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
  ASSERT_NE(fresh, nullptr);
  struct Case {
    bool ignore;
    uint64_t peer_spi_after;
  };
  for (const Case& c : {Case{false, 0x0102030405060708ull}, Case{true, 0}}) {
    SCOPED_TRACE(c.ignore ? "ignored" : "processed");
    // The first case leaves a learned SPI behind, so it is cleared to let the second start
    // untaught as well. This goes through the engine instead of writing to the SA directly.
    if (fresh->peerSpi() != 0) ike_engine_set_peer_spi(engine, fresh, 0);
    auto* exchange = new NoteExchange(fresh, nullptr, 8, 34, &notes);
    // The exchange sets this state while it processes the message, after the SPI has been taught,
    // so the lesson has to be undone afterwards.
    if (c.ignore) exchange->onProcess = [](IkeInMessage& m) { m.setState(IKE_MSG_STATE_IGNORE); };
    fresh->next = exchange;
    Bytes m(28 + 20, 0);
    m[0] = 0xAA;
    // Bytes 8 to 15 hold the responder SPI. Filled with 1 to 8 and read big-endian, they give
    // 0x0102030405060708.
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(i + 1);
    m[16] = 40;
    m[17] = 0x20;
    m[18] = 34;
    // Only the response flag is set: the sender is the responder, whose SPI this side lacks.
    m[19] = 0x20;
    m[27] = 48;
    m[31] = 20;
    Borrowed b(m, 500);
    ASSERT_TRUE(b.message.checkHeader());
    b.message.execute(fresh);
    EXPECT_FALSE(b.message.hasError());
    // Stays true in the ignored case as well: it records that the message taught an SPI, not that
    // the SA still has it.
    EXPECT_EQ(b.message.taughtPeerSpi, true);
    EXPECT_EQ(fresh->peerSpi(), c.peer_spi_after);
    if (c.ignore) {
      IkeExchange::destroy(fresh->next);  // handed back on an SA that keeps it in the test
      fresh->next = nullptr;
    }
  }
  // TearDown looks after only the fixture's own SA, so this one is killed and given back here.
  ike_engine_kill_sa(engine, fresh, 1u << 16);
  ike_engine_put_sa(engine, fresh);
}

namespace {
int g_answers = 0;
void count_answer(IkeInMessage&) { ++g_answers; }
bool ike2_on() { return true; }
}  // namespace

// Versions other than 2 fail with 130; only a request of version 3 or more is answered.
TEST(InMessage, MajorVersionAnswers) {
  IkeReceiveHooks hooks;
  hooks.answerMajorVersion = &count_answer;
  hooks.ike2Enabled = &ike2_on;
  // The hooks outlive this test, so they are put back to an empty set at the end; otherwise later
  // messages would still reach count_answer.
  ike_receive_set_hooks(hooks);
  struct Case {
    uint8_t version;
    uint8_t flags;
    int answers;
  };
  // The high half of the version byte is the major version. 0x30 as a request is answered, but
  // with the response flag 0x20 it is not, or two peers could answer each other without end. 0x40
  // with no flags is still a request, so the initiator flag plays no part.
  for (const Case& c :
       {Case{0x10, 0x08, 0}, Case{0x00, 0x08, 0}, Case{0x30, 0x08, 1}, Case{0x30, 0x20, 0}, Case{0x40, 0x00, 1}}) {
    g_answers = 0;
    Bytes m(28, 0);
    m[0] = 1;
    m[17] = c.version;
    m[19] = c.flags;
    m[27] = 28;
    Borrowed b(m, 500);
    EXPECT_FALSE(b.message.checkHeader());
    EXPECT_EQ(b.message.errorCode(), 130u);
    // The notification is recorded even when no answer goes out; the answer count is what tells
    // the cases apart.
    EXPECT_EQ(b.message.notification(), 5u);
    EXPECT_EQ(g_answers, c.answers) << int(c.version) << " " << int(c.flags);
  }
  ike_receive_set_hooks(IkeReceiveHooks{});
}
