// The CP codec: attribute encodings and refusals, the CFG type by role and state, the structural check cut at
// every length, classification and collection of received attributes with their log texts.
#include <ikev2/payloads/ike2_cp.h>
#include <ikev2/payloads/ike2_sk_wire.h>

#include <ike/cfg_attrs.h>
#include <ike/payload_print.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) {
  std::string out;
  char t[3];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof(t), "%02x", x);
    out += t;
  }
  return out;
}

// A CP payload of a type over raw attribute octets.
Bytes cp(uint8_t type, const Bytes& attributes) {
  // Octets 0 to 3 are the generic header, octet 4 the CFG type and 5 to 7 are reserved. The length
  // stays 0 until the attributes are in, because it counts them too.
  Bytes p = {0, 0, 0, 0, type, 0, 0, 0};
  p.insert(p.end(), attributes.begin(), attributes.end());
  // Big-endian, with the 8 header octets included: 4081 empty attributes of 4 octets give 16332,
  // written as 0x3F 0xCC.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

}  // namespace

TEST(Ike2Cp, AttributeEncodings) {
  // A wrong value size for a listed attribute is refused with the status left at 0. An id and
  // class pair with no encoding, or class 3 without policy_server, gives 803 and the detail id *
  // 256 + cls, so 99/1 gives 25345. The ids are not the wire types: 7 goes out as 0x000d and 15 as
  // 0x0019. Id 9 of class 3 sets the top bit and carries its two value octets where the length
  // would be.
  struct Case {
    uint32_t id, cls;
    Bytes value;
    bool policy_server;
    bool ok;
    uint32_t status, detail;
    std::string wire;  // the attribute appended
  } cases[] = {
      {1, 1, {10, 0, 0, 1}, false, true, 0, 0, "000100040a000001"},
      {1, 1, {}, false, true, 0, 0, "00010000"},
      {1, 1, {1, 2, 3}, false, false, 0, 0, ""},
      {3, 1, {8, 8, 8, 8}, false, true, 0, 0, "0003000408080808"},
      {7, 1, {10, 0, 0, 0, 255, 0, 0, 0}, false, true, 0, 0, "000d00080a000000ff000000"},
      {7, 1, {10, 0, 0, 0}, false, false, 0, 0, ""},
      {15, 1, {'a', '.', 'b'}, false, true, 0, 0, "00190003612e62"},
      {9, 3, {0, 2}, true, true, 0, 0, "f52f0002"},
      {9, 3, {0, 2}, false, false, 803, 9 * 256 + 3, ""},
      {8, 3, {'c', 'k'}, true, true, 0, 0, "752e0002636b"},
      {99, 1, {}, false, false, 803, 99 * 256 + 1, ""},
      {1, 2, {}, false, false, 803, 1 * 256 + 2, ""},
  };
  for (const Case& c : cases) {
    Bytes p;
    ike2_cp_start(p);
    // Fresh for each case, so a refusal that should leave the status at 0 cannot inherit 803 from
    // an earlier one.
    Ike2CfgStatus status;
    EXPECT_EQ(ike2_cp_add_attribute(p, c.id, c.cls, c.value.data(), static_cast<uint32_t>(c.value.size()),
                                    c.policy_server, status),
              c.ok)
        << c.id << "/" << c.cls;
    EXPECT_EQ(status.code, c.status);
    EXPECT_EQ(status.detail, c.detail);
    // Everything after the 8-octet header is the attribute; a refused one must have appended
    // nothing, hence the empty wire string.
    EXPECT_EQ(hex(Bytes(p.begin() + 8, p.end())), c.wire);
    EXPECT_EQ(static_cast<size_t>(p[2] << 8 | p[3]), p.size());
  }
  // The payload stays below 65536 octets.
  Bytes p;
  ike2_cp_start(p);
  Ike2CfgStatus status;
  const Bytes big(30000, 'x');
  EXPECT_TRUE(ike2_cp_add_attribute(p, 15, 1, big.data(), 30000, false, status));
  EXPECT_TRUE(ike2_cp_add_attribute(p, 15, 1, big.data(), 30000, false, status));
  // Two attributes of 4 + 30000 octets after the header make 60016. Another 4 + 5516 would reach
  // 65536, one more than the 16-bit length can hold, while 5515 lands on 65535 exactly. The
  // refused call must leave the payload as it was for the next one to fit.
  EXPECT_FALSE(ike2_cp_add_attribute(p, 15, 1, big.data(), 5516, false, status));
  EXPECT_EQ(status.code, IKE2_CFG_TOO_LONG);
  EXPECT_EQ(status.detail, 1u);
  EXPECT_TRUE(ike2_cp_add_attribute(p, 15, 1, big.data(), 5515, false, status));
  EXPECT_EQ(p.size(), 65535u);
}

TEST(Ike2Cp, CfgTypeWritten) {
  // A sent type of 1 or 3 is written as it stands. With none set, class 1 starts a request (1) and
  // records it as sent, while class 3 answers what was received, 1 with 2 and 3 with 4, and
  // records nothing as sent. With nothing to answer, a received answer or an unknown sent type,
  // the write fails and sentType keeps its value.
  struct Case {
    uint8_t cls, sent, received;
    bool ok;
    uint8_t written, sent_after;
  } cases[] = {
      {1, 0, 0, true, 1, 1},  {1, 1, 0, true, 1, 1},  {3, 0, 1, true, 2, 0}, {3, 0, 3, true, 4, 0},
      {3, 0, 0, false, 0, 0}, {1, 0, 2, false, 0, 0}, {3, 3, 0, true, 3, 3}, {3, 7, 0, false, 0, 7},
  };
  for (const Case& c : cases) {
    Ike2CfgState state;
    state.cls = c.cls;
    state.sentType = c.sent;
    state.receivedType = c.received;
    Bytes p;
    ike2_cp_start(p);
    Ike2CfgStatus status;
    EXPECT_EQ(ike2_cp_write_type(state, p, status), c.ok) << int(c.cls) << int(c.sent) << int(c.received);
    EXPECT_EQ(p[4], c.written);
    EXPECT_EQ(state.sentType, c.sent_after);
    if (!c.ok) {
      EXPECT_EQ(status.code, IKE2_CFG_NO_TYPE);
    }
  }
}

// A well-formed payload cut at each length or with an attribute length off by one fails the check (144).
TEST(Ike2Cp, StructuralCheck) {
  // 29 octets, with attributes starting at 8, 16 and 24; the loops below depend on these offsets.
  const Bytes good = cp(2, {0, 1, 0, 4, 10, 0, 0, 1, 0, 3, 0, 4, 8, 8, 8, 8, 0, 25, 0, 1, 'x'});
  uint32_t flaws = 0;
  EXPECT_EQ(ike2_check_cp_payload(good.data(), static_cast<uint32_t>(good.size()), false, flaws), 0u);
  EXPECT_EQ(flaws, 0u);
  for (uint32_t cut = 0; cut < good.size(); ++cut) {
    if (cut == 8 || cut == 16 || cut == 24) continue;  // attribute boundaries: a shorter valid run
    Bytes copy(good.begin(), good.begin() + cut);
    // At cut 0 the vector is empty and data() may be null, so the refusal has to come from the
    // length alone.
    EXPECT_EQ(ike2_check_cp_payload(copy.data(), cut, false, flaws), 144u) << cut;
  }
  // The low octets of the three attribute lengths. Taking one from octet 11 makes the next
  // attribute start at 15, where the length reads 0x0300, far past the end. Taking one from octet
  // 27 leaves a single stray octet, and adding one there runs past the payload.
  for (size_t at : {11u, 19u, 27u}) {
    for (int delta : {-1, 1}) {
      Bytes copy = good;
      copy[at] = static_cast<uint8_t>(copy[at] + delta);
      EXPECT_EQ(ike2_check_cp_payload(copy.data(), static_cast<uint32_t>(copy.size()), false, flaws), 144u) << at;
    }
  }
  const Bytes fixed = cp(2, {0xF5, 0x2F, 0, 2});
  // Read as a length, the closing 2 asks for two octets beyond the 12 present. With the third
  // argument true it is the value itself, and the attribute ends exactly at the end of the
  // payload.
  EXPECT_EQ(ike2_check_cp_payload(fixed.data(), 12, false, flaws), 144u);
  EXPECT_EQ(ike2_check_cp_payload(fixed.data(), 12, true, flaws), 0u);
  Bytes reserved = good;
  reserved[6] = 1;
  // Zeroed so that the exact comparison below sees only what this call reports: a nonzero reserved
  // octet is a flaw, not an error.
  flaws = 0;
  EXPECT_EQ(ike2_check_cp_payload(reserved.data(), static_cast<uint32_t>(reserved.size()), false, flaws), 0u);
  EXPECT_EQ(flaws, 0x8u);
}

TEST(Ike2Cp, RoleAndState) {
  // A responder takes the opening types 1 and 3. An initiator takes 2 only after sending 1, and 4
  // only after sending 3. Other combinations give 153.
  struct Case {
    uint8_t type;
    bool responder;
    uint8_t sent;
    uint32_t error;
  } cases[] = {
      {1, true, 0, 0},   {3, true, 0, 0},  {1, false, 0, 153}, {2, false, 1, 0},  {2, false, 0, 153},
      {2, true, 1, 153}, {4, false, 3, 0}, {4, false, 1, 153}, {0, true, 0, 153}, {5, true, 0, 153},
  };
  for (const Case& c : cases) {
    Ike2CfgState state;
    state.sentType = c.sent;
    const Bytes p = cp(c.type, {});
    uint32_t purpose = 0;
    EXPECT_EQ(ike2_process_cp_payload(state, p.data(), 8, c.responder, false, true, purpose), c.error)
        << int(c.type) << c.responder << int(c.sent);
    if (c.error == 0 && (c.type == 2 || c.type == 4)) {
      // An accepted answer uses up the request: with sentType back at 0, a second answer of type 2
      // would meet the 153 case above.
      EXPECT_EQ(state.sentType, 0);
    }
  }
}

TEST(Ike2Cp, AttributesClassifiedAndCollected) {
  std::vector<std::string> logged;
  const auto log = [&](const std::string& line) { logged.push_back(line); };
  {
    Ike2CfgState state;
    // Without a request on record, an initiator would refuse the type 2 payload before any
    // attribute is looked at.
    state.sentType = 1;
    const Bytes p = cp(2, {0,    1,    0, 5, 1,   2,  3, 4, 5,  // IP4.Address of 5 octets: skipped
                           0,    1,    0, 0,                    // empty: accepted
                           0,    8,    0, 0,                    // IP6.Address: unsupported
                           0x12, 0x34, 0, 0,                    // unlisted
                           0,    3,    0, 4, 8,   8,  4, 4,     // IP4.DNS
                           0x75, 0x2E, 0, 2, 'c', 'k'});        // JK.Cookie without the policy-server bit
    uint32_t purpose = 0;
    ASSERT_EQ(
        ike2_process_cp_payload(state, p.data(), static_cast<uint32_t>(p.size()), false, false, true, purpose, log),
        0u);
    EXPECT_EQ(purpose, 7u);
    EXPECT_EQ(state.cls, 1);
    // Skipped attributes do not stop the walk: of six, the empty address and the DNS server are
    // kept, in wire order.
    ASSERT_EQ(state.received.attributes.size(), 2u);
    EXPECT_EQ(state.received.attributes[0].id, 1);
    EXPECT_TRUE(state.received.attributes[0].value.empty());
    EXPECT_EQ(state.received.attributes[1].id, 3);
    EXPECT_EQ(state.received.attributes[1].value, (Bytes{8, 8, 4, 4}));
    // One line per skipped attribute and none for the kept ones; the unlisted type 0x1234 appears
    // in decimal as 4660.
    const std::vector<std::string> expected = {"Attribute IP4.Address ignored: invalid data length (5, expected 4)",
                                               "Attribute IP6.Address ignored: unsupported",
                                               "Attribute <4660> ignored: unsupported",
                                               "Attribute JK.Cookie ignored: unsupported"};
    EXPECT_EQ(logged, expected);
  }
  {
    // Network parameters then a policy-server attribute: 153 at the second.
    Ike2CfgState state;
    const Bytes p = cp(1, {0, 1, 0, 0, 0x75, 0x30, 0, 1, 'x'});
    uint32_t purpose = 0;
    EXPECT_EQ(ike2_process_cp_payload(state, p.data(), static_cast<uint32_t>(p.size()), true, true, true, purpose),
              IKE2_ERR_PAYLOAD_MALFORMED);
    // The attribute taken before the refusal stays in the list, so a failed call does not leave
    // the state untouched.
    EXPECT_EQ(state.received.attributes.size(), 1u);
  }
  {
    // Policy server: PMP.Version fixed, purpose 14.
    Ike2CfgState state;
    // The first attribute has no length field, so the second starts right after its two value
    // octets, at offset 12.
    const Bytes p = cp(1, {0xF5, 0x2F, 0, 2, 0x75, 0x2E, 0, 2, 'c', 'k'});
    uint32_t purpose = 0;
    EXPECT_EQ(ike2_process_cp_payload(state, p.data(), static_cast<uint32_t>(p.size()), true, true, true, purpose), 0u);
    EXPECT_EQ(purpose, 14u);
    ASSERT_EQ(state.received.attributes.size(), 2u);
    EXPECT_EQ(state.received.attributes[0].value, (Bytes{0, 2}));
    EXPECT_EQ(state.received.attributes[1].id, 8);
  }
  {
    // The 4,081st accepted attribute is dropped without a message.
    Bytes attributes;
    for (int i = 0; i < 4081; ++i) attributes.insert(attributes.end(), {0, 3, 0, 0});
    Ike2CfgState state;
    const Bytes p = cp(1, attributes);
    uint32_t purpose = 0;
    // Drops the lines of the first block, which would otherwise fail the check that nothing was
    // logged.
    logged.clear();
    EXPECT_EQ(
        ike2_process_cp_payload(state, p.data(), static_cast<uint32_t>(p.size()), true, false, false, purpose, log),
        0u);
    EXPECT_EQ(state.received.attributes.size(), 4080u);
    EXPECT_TRUE(logged.empty());
    // The sixth argument is false here; the calls that expect purposes 7 and 14 pass true.
    EXPECT_EQ(purpose, 0u);
  }
}

// What our encoder writes reads back through the decoder.
TEST(Ike2Cp, EncodedRequestReadsBack) {
  Ike2CfgState out;
  // Class 1 with nothing sent or received makes ike2_cp_write_type choose a request.
  out.cls = 1;
  Bytes p;
  ike2_cp_start(p);
  Ike2CfgStatus status;
  const uint8_t address[4] = {192, 168, 7, 9};
  ASSERT_TRUE(ike2_cp_add_attribute(p, 1, 1, address, 4, false, status));
  ASSERT_TRUE(ike2_cp_add_attribute(p, 3, 1, nullptr, 0, false, status));
  ASSERT_TRUE(ike2_cp_add_attribute(p, 15, 1, reinterpret_cast<const uint8_t*>("corp"), 4, false, status));
  ASSERT_TRUE(ike2_cp_write_type(out, p, status));
  EXPECT_EQ(p[4], IKE2_CFG_REQUEST);
  uint32_t flaws = 0;
  ASSERT_EQ(ike2_check_cp_payload(p.data(), static_cast<uint32_t>(p.size()), false, flaws), 0u);
  Ike2CfgState in;
  uint32_t purpose = 0;
  // Read as the responder, the role that accepts type 1 with a fresh state. The id 15 travels as
  // wire type 25 and must come back as 15.
  ASSERT_EQ(ike2_process_cp_payload(in, p.data(), static_cast<uint32_t>(p.size()), true, false, true, purpose), 0u);
  ASSERT_EQ(in.received.attributes.size(), 3u);
  EXPECT_EQ(in.received.attributes[0].value, (Bytes{192, 168, 7, 9}));
  EXPECT_EQ(in.received.attributes[2].id, 15);
  EXPECT_EQ(in.received.attributes[2].value, (Bytes{'c', 'o', 'r', 'p'}));
}

// The policy server's session cookie prints as its length only, in the CP body and in the received list.
TEST(Ike2Cp, SessionCookiePrintsItsLengthOnly) {
  const Bytes p = cp(2, {0x75, 0x2E, 0, 13, 's', 'e', 'c', 'r', 'e', 't', '-', 'c', 'o', 'o', 'k', 'i', 'e'});
  // The CP body printer comes with the IKEv2 message codec, as the daemon sets it.
  ike2_set_message_codec();
  // The value has to stay hidden at the higher verbosity as well.
  for (uint32_t verbosity : {1u, 3u}) {
    IkeLogText log;
    log.verbosity = verbosity;
    ike_log_append_payload(p.data(), p.size(), IKE2_PAYLOAD_CP, log, 2, 0x8000, nullptr, true);
    EXPECT_NE(log.text.find("JK.Cookie=(13 octets)"), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find("secret"), std::string::npos) << log.text;
  }
  Ike2CfgState state;
  uint32_t purpose = 0;
  Bytes request = p;
  // As type 2 the payload would need a sent request in the state; as type 1 a responder takes it
  // at once. The policy-server argument is true because JK.Cookie is otherwise ignored and the
  // list printed below would lack it.
  request[4] = 1;
  ASSERT_EQ(
      ike2_process_cp_payload(state, request.data(), static_cast<uint32_t>(request.size()), true, true, true, purpose),
      0u);
  IkeLogText log;
  log.verbosity = 3;
  ike_log_append_cfg_received(log, 3, state.received, 0x8000);
  EXPECT_NE(log.text.find("JK.Cookie=(13 octets)"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("secret"), std::string::npos) << log.text;
}
