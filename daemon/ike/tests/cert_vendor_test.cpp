// Vendor IDs (recognition, text, the payloads this side writes and their order), and the CERT, CERTREQ and Nonce
// helpers (reading, writing through a query, the nonces of both sides), with openssl as the oracle of the DER and
// hash bytes that a query delivers.
#include "msg_test_sa.h"

#include <ike/cert_payloads.h>
#include <ike/crypto_adapter.h>
#include <ike/exchange.h>
#include <ike/ike_query_impl.h>
#include <ike/own_vendor_ids.h>
#include <ike/vendor_ids.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service_doubles.h"

using namespace ike_msg_test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  // Digits are taken in pairs, so "4e45" gives 0x4E, 0x45, and a single digit left at the end is
  // dropped. A pair that doesn't begin like a number makes stoul throw.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A Vendor ID payload (generic header and data).
Bytes vid_payload(const Bytes& data) {
  // The length counts the 4 header bytes and is big-endian: 16 data bytes give 0x00 0x14. The
  // first byte, the type of the next payload, stays 0; a caller that chains payloads sets it
  // afterwards.
  Bytes p = {0, 0, static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Copies n bytes and appends the tail, for identifiers that are a fixed part followed by a version
// or capability bytes.
Bytes with(const uint8_t* bytes, size_t n, std::initializer_list<uint8_t> tail = {}) {
  Bytes b(bytes, bytes + n);
  b.insert(b.end(), tail);
  return b;
}

// Returns what the command printed, including the final newline. The exit status is dropped and a
// failed popen gives an empty string, so the caller has to check the text itself.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

TEST(VendorIds, RecognitionAndText) {
  const Bytes frag = hex("4048b7d56ebce88525e7de7f00d6c2d3");
  const Bytes unity = hex("12f5f28c457168a9702d9fe274cc0100");
  struct Case {
    const char* name;
    Bytes data;
    std::string text;
    // Counted from 1, with 0 for no flag: flag 15 is bit 14 of the mask.
    uint32_t flag;
  };
  // Length counts as much as content: the fragmentation identifier is known at 16 and 20 bytes but
  // not at 17, and the Nortel one at 8 but not at 4. Unknown data is printed as hex, with the
  // quoted text added for "abc" but not for "a c", where the space rules it out. The product's
  // version byte 0x68 reads as 6.8 and the byte after it as the number in brackets.
  const Case cases[] = {
      {"VIZ before Daro RE", with(ike_own_vid::kViz, 16), "VIZ", 15},
      {"Torvexa PMP", with(ike_own_vid::kTorvexaPmp, 16), "Torvexa PMP", 0},
      {"Cisco Unity before flag 25", unity, "Cisco Unity", 3},
      {"fragmentation, 16 bytes", frag, "IKE Fragmentation", 9},
      {"fragmentation, 20 bytes", with(frag.data(), 16, {0x80, 0, 0, 0}), "IKE Fragmentation (Cisco)", 9},
      {"fragmentation, 17 bytes", with(frag.data(), 16, {0}), "Unknown: 4048B7D56EBCE88525E7DE7F00D6C2D300", 0},
      {"charon", hex("882fe56d6fd20dbc2251613b2ebe5beb"), "StrongSwan 4.5.1", 19},
      {"Nortel VPN Router", hex("424e455300000000"), "Nortel VPN Router", 11},
      {"Nortel VPN Router, 4 bytes", hex("424e4553"), "Unknown: 424E4553 (\"BNES\")", 0},
      {"own product 20 bytes", with(ike_own_vid::kProduct, 20), "Veltran", 1},
      {"own product with version", with(ike_own_vid::kProduct, 20, {0x68, 3}), "Veltran 6.8 (3)", 1},
      {"Windows 7", hex("1e2b516905991c7d7c96fcbfb587e46100000007"), "Microsoft Windows 7", 4},
      {"CheckPoint NGX",
       hex("f4ed19e0c114eb516faaac0ee37daf2807b4381f"
           "00000001"
           "0000138d"
           "00000001"
           "00000000"
           "00000000"),
       "CheckPoint Firewall-1 NGX R60", 24},
      {"OpenSwan", Bytes{'O', 'E', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}, "OpenSwan (OEABCDEFGHIJ)", 13},
      {"printable unknown", Bytes{'a', 'b', 'c'}, "Unknown: 616263 (\"abc\")", 0},
      {"unprintable unknown", Bytes{'a', ' ', 'c'}, "Unknown: 612063", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text function takes the bare data, while lookup and match take the whole payload with
    // its header.
    const Bytes p = vid_payload(c.data);
    EXPECT_EQ(ike_vid_text(c.data.data(), c.data.size()), c.text);
    EXPECT_EQ(ike_vid_flag(ike_vid_lookup(p.data(), p.size())), c.flag);
    // A new match for each case, since flags set by one identifier would otherwise show up in the
    // next comparison.
    IkeVendorMatch match;
    uint8_t version = 0;
    match.productVersion = &version;
    EXPECT_TRUE(ike_vid_match(match, p.data(), p.size(), 0));
    // Only records with a flag and more than recognition set it.
    const bool sets = c.flag != 0 && std::string(c.name) != "Torvexa PMP";
    // Flag 0 must not reach the shift: 0u - 1 wraps to a huge count, for which a shift is
    // undefined.
    EXPECT_EQ(match.peerVendorFlags, sets ? 1u << (c.flag - 1) : 0u);
    if (std::string(c.name) == "own product with version") {
      EXPECT_EQ(version, 0x68);
    }
    // Payload and match are the ones accepted above; only the last argument differs, and 27 is
    // refused.
    EXPECT_EQ(ike_vid_match(match, p.data(), p.size(), 27), false);
  }
}

TEST(VendorIds, WrittenPayloadsInSendOrder) {
  // Flags 3 and 12: NAT-T RFC3947 (priority list) before Cisco Unity.
  const uint32_t mask = 1u << 2 | 1u << 11;
  // Two payloads of 4 header and 16 data bytes each. The buffer is sized from this answer, so it
  // has to agree with what the append function then writes.
  ASSERT_EQ(ike_vid_payloads_length(mask), 40u);
  Bytes out(ike_vid_payloads_length(mask));
  ASSERT_EQ(ike_vid_append_payloads(out.data(), mask), 40u);
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 20), hex("4a131c81070358455c5728f20e95452f"));
  // The second payload starts at byte 20, so its data runs from 24 to 40.
  EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 40), hex("12f5f28c457168a9702d9fe274cc0100"));
  uint32_t order[27], count = 0;
  // All 32 bits are set, yet 24 flags come back: 4, 13 and 24 are left out because they write
  // nothing, and bits above flag 27 name no identifier. The array has room for all 27.
  ike_vid_send_order(0xFFFFFFFF, order, count);
  const std::vector<uint32_t> expected = {1, 15, 16, 12, 18, 20, 22, 2,  3,  5,  6,  7,
                                          8, 9,  10, 11, 14, 17, 19, 21, 23, 25, 26, 27};
  EXPECT_EQ(std::vector<uint32_t>(order, order + count), expected);
  struct Case {
    uint32_t flag;
    uint32_t length;
  };
  // Nortel VPN Router pads to 8 bytes; fragmentation writes 16; the own product adds version and zero byte;
  // Windows, OpenSwan and CheckPoint write nothing.
  for (const Case& c :
       {Case{11, 12}, Case{9, 20}, Case{1, 26}, Case{26, 59}, Case{4, 0}, Case{13, 0}, Case{24, 0}, Case{28, 0}}) {
    // The lengths include the 4-byte header: 12 is 4 + 8, 20 is 4 + 16, and 26 is 4 + 20 + 2 for
    // the product with its version. A length of 0 means no payload at all, not an empty one; flag
    // 28, past the last, gets it too.
    EXPECT_EQ(ike_vid_payload_length(c.flag), c.length) << c.flag;
  }
  // What this side writes, it recognises again: the scrambled identifier and the own product's version.
  for (uint32_t flag : {1u, 9u, 11u, 15u, 16u, 26u, 27u}) {
    Bytes p(ike_vid_payload_length(flag));
    ASSERT_EQ(ike_vid_append_payloads(p.data(), 1u << (flag - 1)), p.size());
    const uint32_t found = ike_vid_flag(ike_vid_lookup(p.data(), p.size()));
    EXPECT_EQ(found, flag == 27 ? 15u : flag) << flag;  // Daro RE is sent with the VIZ bytes
  }
  Bytes own(26);
  ike_vid_append_payloads(own.data(), 1);
  // The 22 bytes after the header are the 20 of the identifier, the version and a zero byte; since
  // that last byte is zero, no number in brackets follows the version.
  EXPECT_EQ(ike_vid_text(own.data() + 4, 22), "Veltran 6.8");
}

TEST(VendorIds, HeaderCheckRecordsThePeersFlags) {
  Bytes m(28, 0);
  // Builds an IKEv2 header by hand: a non-zero initiator SPI, Vendor ID (43) as first payload,
  // version 2.0, exchange IKE_SA_INIT (34) and the initiator flag.
  m[0] = 1;
  m[16] = 43;
  m[17] = 0x20;
  m[18] = 34;
  m[19] = 0x08;
  const Bytes viz = vid_payload(with(ike_own_vid::kViz, 16));
  Bytes own = vid_payload(with(ike_own_vid::kProduct, 20, {0x57, 0}));
  own[0] = 0;
  Bytes first = viz;
  // Chains the second Vendor ID to the first; the 0 in the second ends the chain.
  first[0] = 43;
  m.insert(m.end(), first.begin(), first.end());
  m.insert(m.end(), own.begin(), own.end());
  // The total is 28 + 20 + 26 = 74, so the lowest byte of the length field is enough.
  m[27] = static_cast<uint8_t>(m.size());
  IkeInMessage message(IkeEndpointRecord{1, 500, 17, 0}, IkeEndpointRecord{2, 500, 17, 0}, m.data(),
                       static_cast<uint32_t>(m.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;
  ASSERT_TRUE(message.checkHeader());
  // VIZ is flag 15 and so bit 14; the own product is flag 1 and so bit 0. Both must be there, so
  // the second payload adds to the mask and doesn't replace it.
  EXPECT_EQ(message.peerVendorFlags, 1u << 14 | 1u);
  EXPECT_EQ(message.features & message.peerVendorFlags, message.peerVendorFlags);
  // The version is the byte right after the 20 of the product identifier.
  EXPECT_EQ(message.conditions[0], 0x57);
}

namespace {

// Gives each test an engine with countable random values and a captured log. A test calls
// makeExchange first, which creates the SA, the slot and an empty output message; the payload
// writers then append to that message, and written() reads it back.
class CertTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    engine.random = [this](void* out, uint32_t length) {
      // Each draw gives the next number, starting at 0xA001, so no two draws are equal. At most 8
      // bytes are written; the rest of a longer buffer keeps what it held.
      uint64_t value = ++draw;
      std::memcpy(out, &value, length < 8 ? length : 8);
    };
    quiet_sadb(engine);
    engine.log = [this](uint32_t id, const std::string& text) { logged.push_back(std::to_string(id) + " " + text); };
  }
  void TearDown() override {
    // Teardown goes against the order of creation: the exchange is cancelled and its slot freed
    // while the SA still exists, then the SA is killed and put. Both may be missing if a test was
    // skipped before makeExchange.
    if (slot) slot->cancel(true);
    slot.reset();
    if (sa != nullptr) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
  }
  // The message is reset last because it needs the exchange and its cursor. The checks are EXPECT,
  // since gtest's ASSERT can't be used in a function that returns a value.
  NoteExchange* makeExchange(uint16_t sa_flags = 0, bool responder = false) {
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, 500, 17};
    setup.local = IkeEndpoint{0xC0A80001, 500, 17};
    setup.flags = sa_flags;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    EXPECT_NE(sa, nullptr);
    slot = std::make_unique<IkeExchangeSlot>(sa);
    // The request tells the roles apart: an initiating exchange has one, a responding exchange
    // gets null.
    auto* exchange = new NoteExchange(sa, responder ? nullptr : &request, 9, 35, nullptr);
    slot->bind(exchange);
    EXPECT_TRUE(slot->out.reset(*exchange, exchange->cursor));
    return exchange;
  }
  // The payloads the message holds after its header: {encoding, data} of each.
  std::vector<std::pair<uint8_t, Bytes>> written() {
    std::vector<std::pair<uint8_t, Bytes>> out;
    // An output message without payloads is already 32 bytes long, so the first payload starts
    // there.
    uint32_t at = 32;
    while (at + 5 <= slot->out.length()) {
      const uint8_t* p = slot->out.data() + at;
      const uint32_t length = static_cast<uint32_t>(p[2] << 8 | p[3]);
      // The length covers the 4 header bytes and the encoding, so the data ends at p + length. The
      // walk relies on each payload being at least 5 bytes long; it suits CERT and CERTREQ, not
      // payloads without an encoding byte.
      out.emplace_back(p[4], Bytes(p + 5, p + length));
      at += length;
    }
    return out;
  }

  uint64_t draw = 0xA000;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::unique_ptr<IkeExchangeSlot> slot;
  StaticTestRequest request;
  std::vector<std::string> logged;
};

Bytes cert_payload(uint8_t encoding, size_t data) {
  // The length field is data + 5, for the header and the encoding byte: 40 data bytes give 45. The
  // data counts up from 0 and wraps after 255.
  Bytes p = {0, 0, static_cast<uint8_t>((data + 5) >> 8), static_cast<uint8_t>(data + 5), encoding};
  for (size_t i = 0; i < data; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

// Stands in for the policy layer: offers what the test gives it, as the certificate manager would.
std::vector<std::pair<uint32_t, Bytes>>* g_offers = nullptr;
// It is passed as a plain function and can't carry state, so a test has to point g_offers at its
// list before it starts a query. Completing the query comes after the last offer.
void offering_policy(IkeQuery& query) {
  for (const auto& [type, bytes] : *g_offers)
    query.offerTyped(17, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
  query.complete(IKE_QUERY_FORM_CERT_LIST, 0);
}

}  // namespace

TEST_F(CertTest, ReadingCertAndCertreqPayloads) {
  NoteExchange* exchange = makeExchange();
  struct Case {
    const char* name;
    Bytes payload;
    bool request;
    uint32_t items;
  };
  // A CERTREQ body must be a whole number of 20-byte hashes: 40 bytes give two items, 44 give none
  // and a log line. An encoding that isn't used is skipped without a log line.
  const Case cases[] = {
      {"CERTREQ of 41 data bytes", cert_payload(4, 40), true, 2},
      {"CERTREQ of 45 data bytes", cert_payload(4, 44), true, 0},
      {"X.509 CERT", cert_payload(4, 300), false, 1},
      {"PGP CERT", cert_payload(2, 30), false, 0},
      {"CERTREQ of an ignored encoding", cert_payload(3, 20), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    IkeReceivedItems items;
    // The result is true even when the payload is ignored; whether anything was taken shows only
    // in the list.
    EXPECT_TRUE(ike_exchange_take_cert_payload(*exchange, c.payload.data(), c.request, items));
    EXPECT_EQ(items.size(), c.items);
    if (c.items != 0) {
      // Items point into the received payload and hold no copy, so the payload has to live as long
      // as the list is used.
      EXPECT_EQ(items[0].data, c.payload.data() + 5);
      // Encoding 4 on the wire becomes index 2 in the list; the writing side below is offered
      // index 2 and writes 4.
      EXPECT_EQ(items[0].encoding, 2);
      EXPECT_EQ(items[0].length, c.request ? 20 : 300);
    }
    const bool invalid = std::string(c.name) == "CERTREQ of 45 data bytes";
    EXPECT_EQ(logged, invalid ? std::vector<std::string>{"80 IKE\tCERTREQ Payload ignored: invalid length"}
                              : std::vector<std::string>{});
  }
  // The list grows past its inline records.
  IkeReceivedItems many;
  const Bytes hashes = cert_payload(4, 20 * 9);
  EXPECT_TRUE(ike_exchange_take_cert_payload(*exchange, hashes.data(), true, many));
  EXPECT_EQ(many.size(), 9u);
  // The ninth hash starts after the 5 leading bytes and eight hashes of 20.
  EXPECT_EQ(many[8].data, hashes.data() + 5 + 160);
}

TEST_F(CertTest, ResumedSaNeitherReadsNorWrites) {
  NoteExchange* exchange = makeExchange(IKE_SA_RESUMED);
  IkeReceivedItems items;
  const Bytes p = cert_payload(4, 20);
  // For a resumed SA reading answers false and logs the reason, while writing below answers true
  // and leaves the message as it was.
  EXPECT_FALSE(ike_exchange_take_cert_payload(*exchange, p.data(), true, items));
  EXPECT_EQ(logged, (std::vector<std::string>{"80 IKE\tCERTREQ Payload ignored: resumed SA"}));
  std::vector<std::pair<uint32_t, Bytes>> offers = {{2, Bytes(20, 1)}};
  g_offers = &offers;
  EXPECT_TRUE(ike_exchange_query_cert_payloads(*exchange, 0xE001, offering_policy));
  EXPECT_TRUE(written().empty());
}

TEST_F(CertTest, HashesOfOneEncodingShareOnePayload) {
  NoteExchange* exchange = makeExchange();
  // The three offers of index 2 hold 20, 40 and 0 bytes and end up together as 60; the empty one
  // adds nothing. Index 4 differs and opens a second payload, with 12 as its wire encoding.
  std::vector<std::pair<uint32_t, Bytes>> offers = {
      {2, Bytes(20, 1)}, {2, Bytes(40, 2)}, {2, Bytes()}, {4, Bytes(20, 3)}};
  g_offers = &offers;
  EXPECT_TRUE(ike_exchange_query_certreq_payloads(*exchange, 1, 0xE002, offering_policy));
  const auto w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].first, 4);
  EXPECT_EQ(w[0].second.size(), 60u);  // three hashes, 61 data bytes with the encoding
  EXPECT_EQ(w[1].first, 12);
  // Resumed at its own entry (resume code 0) the writer asks nothing.
  EXPECT_TRUE(ike_exchange_query_certreq_payloads(*exchange, 1, 0, offering_policy));
  // Still two payloads: the call succeeded without appending the offers again.
  EXPECT_EQ(written().size(), 2u);
  // An encoding index above 6 is refused.
  EXPECT_FALSE(ike_cert_payload_deliver(*exchange, 18, 1, 7, Bytes(20).data(), 20));
}

// A certificate and its CA made with openssl: the CERT payload holds the certificate's DER as openssl writes it,
// the CERTREQ the SHA-1 of the CA's SubjectPublicKeyInfo as openssl computes it.
TEST_F(CertTest, CertAndCertreqBytesMatchOpenssl) {
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is missing";
  // The process id keeps test programs that run at the same time out of each other's directory.
  const std::string dir = "/tmp/ike_cert_test_" + std::to_string(getpid());
  const std::string setup =
      "mkdir -p " + dir + " && cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=ca -days 2 2>/dev/null"
      " && openssl req -newkey rsa:2048 -nodes -keyout ee.key -out ee.csr -subj /CN=ee 2>/dev/null"
      " && openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ee.pem -days 2 2>/dev/null"
      " && openssl x509 -in ee.pem -outform DER -out ee.der";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  std::ifstream der_file(dir + "/ee.der", std::ios::binary);
  const Bytes der((std::istreambuf_iterator<char>(der_file)), std::istreambuf_iterator<char>());
  // openssl prints a label and "= " before the digest, which sed cuts off; the first 40 characters
  // then leave out the newline.
  const std::string digest = run("openssl x509 -in " + dir +
                                 "/ca.pem -pubkey -noout | openssl pkey -pubin -outform DER"
                                 " | openssl dgst -sha1 -hex | sed 's/.*= //'");
  // Everything needed is in memory by now, and removing the directory before the checks means that
  // a failing one leaves nothing behind.
  std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(der.empty());
  const Bytes hash = hex(digest.substr(0, 40));
  ASSERT_EQ(hash.size(), 20u);

  // The "policy" reads the CA through OpenSSL's own API, the way the certificate manager does.
  NoteExchange* exchange = makeExchange();
  std::vector<std::pair<uint32_t, Bytes>> offers = {{2, der}};
  g_offers = &offers;
  EXPECT_TRUE(ike_exchange_query_cert_payloads(*exchange, 0xE001, offering_policy));
  auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].first, 4);
  EXPECT_EQ(w[0].second, der);
  const uint8_t* p = der.data();
  // d2i_X509 moves the pointer it is given past the certificate, so it gets p and not the vector's
  // own pointer.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  X509_free(cert);
  offers = {{2, hash}};
  EXPECT_TRUE(ike_exchange_query_certreq_payloads(*exchange, 1, 0xE002, offering_policy));
  w = written();
  // The same message is still open, so the CERTREQ stands behind the CERT and is the second entry.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].second, hash);
}

TEST_F(CertTest, NonceLengthsAndStores) {
  // 8 data bytes pass the chain walk; 7 and 257 are refused with 144.
  for (uint32_t n : {8u, 7u, 256u, 257u}) {
    Bytes m(28, 0);
    m[0] = 1;
    m[16] = 40;
    m[17] = 0x20;
    Bytes p = {0, 0, static_cast<uint8_t>((n + 4) >> 8), static_cast<uint8_t>(n + 4)};
    p.resize(n + 4, 0x4E);
    m.insert(m.end(), p.begin(), p.end());
    // Both length bytes are needed here: with a nonce of 256 bytes the message is 28 + 4 + 256 =
    // 288, or 0x0120.
    m[26] = static_cast<uint8_t>(m.size() >> 8);
    m[27] = static_cast<uint8_t>(m.size());
    IkeInMessage message(IkeEndpointRecord{1, 500, 17, 0}, IkeEndpointRecord{2, 500, 17, 0}, m.data(),
                         static_cast<uint32_t>(m.size()));
    message.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(message.checkHeader());
    const bool ok = message.parsePayloadChain(40, m.data() + 28, static_cast<uint32_t>(m.size() - 28), 1, nullptr);
    EXPECT_EQ(ok, n >= 8 && n <= 256) << n;
    EXPECT_EQ(message.errorCode(), ok ? 0u : 144u) << n;
  }
  NoteExchange* exchange = makeExchange();
  IkeNonceStore store;
  ASSERT_TRUE(ike_exchange_add_nonce(*exchange, slot->out, store, 0, ike_nonce_draw));
  EXPECT_EQ(store.initiatorLength(), 32u);
  // The nonce payload is 4 header bytes and 32 of nonce, so its data starts at 36.
  EXPECT_EQ(slot->out.length(), 32u + 36);
  EXPECT_EQ(std::memcmp(slot->out.data() + 36, store.initiator(), 32), 0);
  // The peer's 40-byte nonce goes after ours; the store then spills to the heap.
  const Bytes peer(40, 0x77);
  ike_nonce_store_put(store, true, peer.data(), 40);
  // Storing the peer's nonce must not disturb ours, even though the store moves to other memory.
  EXPECT_EQ(store.initiatorLength(), 32u);
  EXPECT_EQ(Bytes(store.responder(), store.responder() + store.responderLength()), peer);
  // A second payload reuses the nonce already made.
  const Bytes first(store.initiator(), store.initiator() + 32);
  // This program never starts the crypto core, whose generator gives nothing before it starts: random bytes all
  // the same.
  ASSERT_EQ(ZP_IsStarted(), 0);
  Bytes drawn(32, 0), again(32, 0);
  ike_random(drawn.data(), 32);
  ike_random(again.data(), 32);
  // Zeros would mean that nothing was written, and two equal buffers that the generator repeats
  // itself; by chance either is practically impossible with 32 bytes.
  EXPECT_NE(drawn, Bytes(32, 0));
  EXPECT_NE(drawn, again);
  ASSERT_TRUE(ike_exchange_add_nonce(*exchange, slot->out, store, 0, ike_nonce_draw));
  // The second payload begins at 32 + 36 = 68 and its data at 72.
  EXPECT_EQ(Bytes(slot->out.data() + 72, slot->out.data() + 104), first);
}

TEST_F(CertTest, ResponderNonceAndProviderFailure) {
  NoteExchange* exchange = makeExchange(0, true);
  IkeNonceStore store;
  const Bytes initiator(16, 0x11);
  // The initiator's 16 bytes are stored first, as received. Since the exchange has no request, the
  // nonce made next goes to the responder's side and leaves these alone.
  ike_nonce_store_put(store, false, initiator.data(), 16);
  ASSERT_TRUE(ike_exchange_add_nonce(*exchange, slot->out, store, 0, ike_nonce_draw));
  EXPECT_EQ(store.initiatorLength(), 16u);
  EXPECT_EQ(store.responderLength(), 32u);
  const IkeNonceSource failing = [](uint32_t, uint8_t*, uint32_t) { return int32_t{-7}; };
  NoteExchange second(sa, nullptr, 9, 35, nullptr);
  IkeNonceStore empty;
  IkeOutMessage m;
  ASSERT_TRUE(m.reset(second, second.cursor));
  // A failing source doesn't make the call return false: the failure is left in the exchange's
  // status, with the source's code as detail, so a caller has to look there.
  EXPECT_TRUE(ike_exchange_add_nonce(second, m, empty, 0, failing));
  EXPECT_EQ(second.status(), ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, 210));
  EXPECT_EQ(second.statusDetail(), static_cast<uint32_t>(-7));
  // Still the length of an empty message: no half-written nonce payload stays behind.
  EXPECT_EQ(m.length(), 32u);
}
