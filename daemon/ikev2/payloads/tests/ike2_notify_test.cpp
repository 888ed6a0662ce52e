// Notify and Delete payloads: the NAT detection hash against openssl, the protocol check, the structural checks
// cut at every length, Delete building and reading, and the unprotected answers under the rate limits.
#include <ikev2/payloads/ike2_notify.h>

#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <ike/log_fields.h>
#include <ike/out_message.h>
#include <logsink/catalogue.h>
#include <logsink/network_limit.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vt_test/private_root.h>

#include "event_log_watch.h"
#include "msg_test_sa.h"

using namespace ike_msg_test;

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

IkeEndpointRecord endpoint(uint32_t address, uint16_t port, uint8_t protocol = 17) {
  return IkeEndpointRecord{address, port, protocol, 0};
}

// An IKE_SA_INIT request (version 2 or another major version) with one Nonce-like payload.
Bytes request(uint8_t version, bool marker) {
  Bytes m;
  if (marker) m.assign(4, 0);
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(0x10 + i));
  m.resize(m.size() + 8, 0);
  const uint8_t rest[12] = {40, version, 34, 0x08, 0, 0, 0, 0, 0, 0, 0, 36};
  m.insert(m.end(), rest, rest + 12);
  const uint8_t nonce[8] = {0, 0, 0, 8, 1, 2, 3, 4};
  m.insert(m.end(), nonce, nonce + 8);
  return m;
}

// Whether the event log can write a line the engine logged ("id text"): its text must split under the catalogue's
// format of the id, or the line is lost.
bool writable(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  elog::catalogue_reader reader;
  const elog::catalogue_entry_t* entry = reader.find(static_cast<uint32_t>(std::stoul(line.substr(0, space))));
  std::vector<IkeLogField> fields;
  return entry != nullptr && ike_log_fields(entry->text, line.substr(space + 1), fields);
}

struct SentDatagram {
  IkeEndpointRecord remote, local;
  Bytes bytes;
};
std::vector<SentDatagram>* g_sent = nullptr;

bool record(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes, uint16_t length) {
  g_sent->push_back(SentDatagram{remote, local, Bytes(bytes, bytes + length)});
  return true;
}

class Ike2NotifyTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    engine.random = [](void* out, uint32_t length) { std::memset(out, 0x5A, length); };
    engine.log = [this](uint32_t id, const std::string& text) { logged.push_back(std::to_string(id) + " " + text); };
    quiet_sadb(engine);
    g_sent = &sent;
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, 500, 17};
    setup.local = IkeEndpoint{0xC0A80001, 500, 17};
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    exchange = std::make_unique<NoteExchange>(sa, nullptr, 11, 37, nullptr);
  }
  void TearDown() override {
    exchange.reset();
    ike_engine_kill_sa(engine, sa, 1u << 16);
    ike_engine_put_sa(engine, sa);
    g_sent = nullptr;
  }
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::unique_ptr<NoteExchange> exchange;
  std::vector<SentDatagram> sent;
  std::vector<std::string> logged;
};

}  // namespace

// The hash equals openssl's SHA-1 over the same 22 octets.
TEST(Ike2Notify, NatDetectionHashEqualsOpenssl) {
  const std::string dir = vt_test::privateRoot();
  struct Case {
    uint64_t ispi, rspi;
    uint32_t address;
    uint16_t port;
  } cases[] = {{0x0102030405060708ull, 0, 0xC0A80001, 500},
               {0x8877665544332211ull, 0xAABBCCDDEEFF0011ull, 0x0A000002, 4500},
               {1, 2, 0xFFFFFFFF, 65535},
               {0, 0, 0, 0}};
  for (const Case& c : cases) {
    uint8_t spis[16];
    for (int i = 0; i < 8; ++i) {
      spis[i] = static_cast<uint8_t>(c.ispi >> (56 - 8 * i));
      spis[8 + i] = static_cast<uint8_t>(c.rspi >> (56 - 8 * i));
    }
    uint8_t digest[20];
    ASSERT_TRUE(ike2_natd_hash(spis, c.address, c.port, digest));
    uint8_t input[22];
    std::memcpy(input, spis, 16);
    const uint32_t a = htonl(c.address);
    const uint16_t p = htons(c.port);
    std::memcpy(input + 16, &a, 4);
    std::memcpy(input + 20, &p, 2);
    const std::string file = dir + "/natd.bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(input, 1, sizeof(input), f);
    std::fclose(f);
    const std::string out = run("openssl dgst -sha1 -r " + file);
    EXPECT_EQ(out.substr(0, 40), hex(digest, 20));
    std::remove(file.c_str());
  }
}

// The protocol check, and the plain checks of a notification whose value is taken: no SPI for AH or ESP either.
TEST(Ike2Notify, ProtocolKinds) {
  struct Case {
    uint8_t protocol, spi_size;
    uint32_t kind, error, detail;
    uint32_t valueError, valueDetail;
  } cases[] = {
      {0, 0, IKE2_KIND_IKE, 0, 0, 0, 0},         {1, 0, IKE2_KIND_IKE, 0, 0, 0, 0},
      {2, 4, IKE2_KIND_AH, 0, 0, 147, 4},        {3, 4, IKE2_KIND_ESP, 0, 0, 147, 4},
      {1, 8, IKE2_KIND_REFUSED, 147, 8, 147, 8}, {0, 4, IKE2_KIND_REFUSED, 147, 4, 147, 4},
      {3, 0, IKE2_KIND_REFUSED, 147, 0, 147, 0}, {2, 2, IKE2_KIND_REFUSED, 147, 2, 147, 2},
      {4, 0, IKE2_KIND_REFUSED, 154, 4, 154, 4}, {255, 4, IKE2_KIND_REFUSED, 154, 255, 154, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + "/" + std::to_string(c.spi_size));
    uint32_t error = 99, detail = 99;
    EXPECT_EQ(ike2_protocol_kind(c.protocol, c.spi_size, error, detail), c.kind);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(detail, c.detail);
    detail = 99;
    EXPECT_EQ(ike2_check_notify_value(c.protocol, c.spi_size, detail), c.valueError);
    if (c.valueError != 0) {
      EXPECT_EQ(detail, c.valueDetail);
    }
  }
}

// Every well-formed payload cut at each length and with its length field off by one is refused with 144.
TEST(Ike2Notify, StructuralChecksCutAndOffByOne) {
  const Bytes notifies[] = {
      {0, 0, 0, 8, 0, 0, 0x40, 0x04},
      {0, 0, 0, 28, 0, 0, 0x40, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
      {0, 0, 0, 12, 3, 4, 0, 11, 0xAA, 0xBB, 0xCC, 0xDD},
  };
  for (const Bytes& n : notifies) {
    EXPECT_EQ(ike2_check_notify_payload(n.data(), static_cast<uint32_t>(n.size())), 0u);
    for (uint32_t cut = 0; cut < n.size(); ++cut) {
      if (cut >= 8u + n[5]) continue;  // a longer notification may carry fewer data octets
      Bytes copy(n.begin(), n.begin() + cut);
      copy.resize(8, 0);  // the checker reads the header fields of an 8-octet minimum only
      EXPECT_EQ(ike2_check_notify_payload(copy.data(), cut), IKE_MSG_BAD_PAYLOAD_LENGTH) << cut;
    }
  }
  const Bytes deletes[] = {
      {0, 0, 0, 8, 1, 0, 0, 0},
      {0, 0, 0, 16, 3, 4, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8},
      {0, 0, 0, 12, 2, 4, 0, 1, 9, 9, 9, 9},
  };
  for (const Bytes& d : deletes) {
    const uint32_t n = static_cast<uint32_t>(d.size());
    EXPECT_EQ(ike2_check_delete_payload(d.data(), n), 0u);
    Bytes padded = d;
    padded.resize(n + 1, 0);
    EXPECT_EQ(ike2_check_delete_payload(padded.data(), n + 1), IKE_MSG_BAD_PAYLOAD_LENGTH);
    if (n > 8) {
      EXPECT_EQ(ike2_check_delete_payload(d.data(), n - 1), IKE_MSG_BAD_PAYLOAD_LENGTH);
    }
    if (d[5] == 0) continue;  // without SPIs the count does not change the length
    Bytes count_off = d;
    count_off[7] = static_cast<uint8_t>(count_off[7] + 1);
    EXPECT_EQ(ike2_check_delete_payload(count_off.data(), n), IKE_MSG_BAD_PAYLOAD_LENGTH);
  }
  const Bytes big_spi = {0, 0, 0, 13, 3, 5, 0, 1, 1, 2, 3, 4, 5};
  EXPECT_EQ(ike2_check_delete_payload(big_spi.data(), 13), IKE_MSG_BAD_PAYLOAD_LENGTH);
  EXPECT_EQ(ike2_check_notify_payload(big_spi.data(), 13), IKE_MSG_BAD_PAYLOAD_LENGTH);
}

TEST_F(Ike2NotifyTest, DeletePayloadsBuilt) {
  struct Case {
    bool responder;
    bool lists;
    std::vector<uint32_t> ah, esp;
    std::string expected;  // payloads as hex
  } cases[] = {
      {false, false, {}, {}, "0000000801000000"},
      {true, false, {}, {}, ""},
      {true, true, {}, {0, htonl(5)}, "0000000c0304000100000005"},
      {false,
       true,
       {},
       {0, htonl(5)},
       "000000100304000200000000"
       "00000005"},
      {false,
       true,
       {htonl(7)},
       {htonl(9)},
       "2a00000c0204000100000007"
       "0000000c0304000100000009"},
      {true, true, {0}, {0}, ""},
  };
  for (const Case& c : cases) {
    IkeOutMessage m;
    ASSERT_TRUE(m.reset(*exchange, exchange->cursor));
    const uint32_t before = m.length();
    Ike2DeleteLists lists;
    lists.ah = c.ah;
    lists.esp = c.esp;
    ASSERT_TRUE(ike2_build_delete_payloads(m, c.responder, c.lists ? &lists : nullptr));
    EXPECT_EQ(hex(m.data() + before, m.length() - before), c.expected);
  }
}

TEST(Ike2Notify, DeletePayloadsRead) {
  const Bytes ike = {0, 0, 0, 8, 1, 0, 0, 0};
  const Bytes esp = {0, 0, 0, 16, 3, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5};
  const Bytes ah = {0, 0, 0, 12, 2, 4, 0, 1, 0, 0, 0, 7};
  const Bytes bad = {0, 0, 0, 12, 9, 4, 0, 1, 0, 0, 0, 7};
  {
    Ike2DeleteLists lists;
    uint32_t error = 0;
    ike2_process_delete_payload(esp.data(), lists, error);
    ike2_process_delete_payload(ah.data(), lists, error);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(lists.esp.size(), 1u);  // the zero SPI is skipped
    EXPECT_EQ(lists.esp[0], htonl(5));
    ASSERT_EQ(lists.ah.size(), 1u);
    EXPECT_EQ(lists.ah[0], htonl(7));
    EXPECT_FALSE(lists.ikeSeen);
  }
  {
    // The IKE SA first: the ESP payload behind it collects nothing.
    Ike2DeleteLists lists;
    uint32_t error = 0;
    ike2_process_delete_payload(ike.data(), lists, error);
    ike2_process_delete_payload(esp.data(), lists, error);
    EXPECT_TRUE(lists.ikeSeen);
    EXPECT_TRUE(lists.esp.empty());
  }
  {
    Ike2DeleteLists lists;
    uint32_t error = 0;
    ike2_process_delete_payload(bad.data(), lists, error);
    EXPECT_EQ(error, IKE2_ERR_PROTOCOL);
    EXPECT_TRUE(lists.ah.empty() && lists.esp.empty() && !lists.ikeSeen);
  }
}

// The answers' shapes: the received header with the flags turned, one notification, the marker kept on 4500.
TEST(Ike2Notify, UnprotectedAnswerShapes) {
  for (const bool marker : {false, true}) {
    const Bytes r = request(0x30, marker);
    const uint32_t off = marker ? 4 : 0;
    const Bytes crit = ike2_unprotected_error_datagram(r.data(), static_cast<uint32_t>(r.size()), off, 1, 47);
    ASSERT_EQ(crit.size(), off + 37);
    EXPECT_EQ(hex(crit.data() + off + 16, 21),
              "2930"
              "22"
              "20"
              "00000000"
              "00000025"
              "00000009"
              "00000001"
              "2f");
    for (uint32_t type : {4u, 5u}) {
      const Bytes a = ike2_unprotected_error_datagram(r.data(), static_cast<uint32_t>(r.size()), off, type, 0);
      ASSERT_EQ(a.size(), off + 36);
      EXPECT_TRUE(std::equal(r.begin(), r.begin() + off + 16, a.begin()));
      EXPECT_EQ(a[off + 16], 41);
      EXPECT_EQ(a[off + 19], 0x20);  // initiator flag off, response on
      EXPECT_EQ(hex(a.data() + off + 28, 8), "000000080000000" + std::to_string(type));
    }
    EXPECT_TRUE(ike2_unprotected_error_datagram(r.data(), static_cast<uint32_t>(r.size()), off, 7, 0).empty());
    EXPECT_TRUE(ike2_unprotected_error_datagram(r.data(), off + 27, off, 5, 0).empty());
  }
  // The SPI as the tables hold it (the ESP header's bytes 01 02 03 04) is written in the same order.
  const Bytes spi = ike2_invalid_spi_datagram(htonl(0x01020304), false);
  EXPECT_EQ(hex(spi.data(), spi.size()),
            "ffffffffffffffffffffffffffffffff"
            "2920"
            "2508"
            "00000000"
            "00000028"
            "0000000c0000000b01020304");
  EXPECT_EQ(ike2_invalid_spi_datagram(1, true).size(), 44u);
}

// A peer may draw as many answers as ERRNTF_POLICY allows: each is sent, but only a burst of them is logged.
TEST_F(Ike2NotifyTest, AFloodOfAnswersLogsOnlyABurst) {
  logsink_test::EventLogWatch watch;
  Bytes r = request(0x30, false);
  IkeInMessage m(endpoint(0xC0A80002, 500), endpoint(0xC0A80001, 500), r.data(), static_cast<uint32_t>(r.size()));
  m.conditionA |= IKE_MSG_HANDED_OVER;
  (void)m.checkHeader();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(ike2_send_unprotected_error(engine, m, 5, 0, 4294967295u, &record));
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(ike2_send_invalid_spi_outside_sa(engine, endpoint(1, 0), endpoint(2, 0), IKE2_KIND_ESP, 5, 4294967295u,
                                                 500, &record));
  EXPECT_EQ(sent.size(), 100u);
  EXPECT_GE(logged.size(), 2u);
  EXPECT_LE(logged.size(), 2u * elog::network::kBurst);
}

// ERRNTF_POLICY 0 sends nothing, 1 at most one per second per class, 4294967295 every time.
TEST_F(Ike2NotifyTest, UnprotectedAnswersAreRateLimited) {
  Bytes r = request(0x30, false);
  IkeInMessage m(endpoint(0xC0A80002, 500), endpoint(0xC0A80001, 500), r.data(), static_cast<uint32_t>(r.size()));
  m.conditionA |= IKE_MSG_HANDED_OVER;
  (void)m.checkHeader();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(ike2_send_unprotected_error(engine, m, 5, 0, 0, &record));
  EXPECT_TRUE(sent.empty());
  size_t allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += ike2_send_unprotected_error(engine, m, 5, 0, 1, &record) ? 1 : 0;
  EXPECT_EQ(allowed, 1u);
  // Another class is counted apart.
  EXPECT_TRUE(ike2_send_unprotected_error(engine, m, 4, 0, 1, &record));
  EXPECT_FALSE(ike2_send_unprotected_error(engine, m, 4, 0, 1, &record));
  engine.timers.runTick();
  EXPECT_TRUE(ike2_send_unprotected_error(engine, m, 5, 0, 1, &record));
  EXPECT_FALSE(ike2_send_unprotected_error(engine, m, 5, 0, 1, &record));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(ike2_send_unprotected_error(engine, m, 5, 0, 4294967295u, &record));
  ASSERT_EQ(sent.size(), 53u);
  EXPECT_EQ(sent[0].remote.address, 0xC0A80002u);
  EXPECT_EQ(sent[0].local.address, 0xC0A80001u);
  EXPECT_EQ(sent[0].bytes.size(), 36u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].substr(0, 21), "61 IKE\tSent message: ");
  EXPECT_TRUE(writable(logged[0])) << logged[0];

  // INVALID_SPI outside an SA: only AH and ESP, class 1, the IKE port for portless endpoints.
  sent.clear();
  EXPECT_FALSE(
      ike2_send_invalid_spi_outside_sa(engine, endpoint(1, 0), endpoint(2, 0), IKE2_KIND_IKE, 5, 100, 500, &record));
  EXPECT_FALSE(
      ike2_send_invalid_spi_outside_sa(engine, endpoint(1, 0), endpoint(2, 0), IKE2_KIND_ESP, 5, 0, 500, &record));
  EXPECT_TRUE(
      ike2_send_invalid_spi_outside_sa(engine, endpoint(1, 0), endpoint(2, 0), IKE2_KIND_ESP, 5, 100, 500, &record));
  EXPECT_TRUE(ike2_send_invalid_spi_outside_sa(engine, endpoint(1, 4500), endpoint(2, 4500), IKE2_KIND_AH, 5, 100, 500,
                                               &record));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].local.port, 500);
  EXPECT_EQ(sent[0].remote.port, 500);
  EXPECT_EQ(sent[0].bytes.size(), 40u);
  EXPECT_EQ(sent[1].bytes.size(), 44u);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find(" N(INVALID_SPI)"), std::string::npos) << logged.back();
  // Described as the engine's other sent messages: from the local endpoint to the peer's, an initiator's request.
  EXPECT_NE(logged.back().find("0.0.0.1:4500->0.0.0.2:4500  FFFFFFFFFFFFFFFF.FFFFFFFFFFFFFFFF.00000000 IKEv2 I->R"),
            std::string::npos)
      << logged.back();
  EXPECT_TRUE(writable(logged.back())) << logged.back();
}
