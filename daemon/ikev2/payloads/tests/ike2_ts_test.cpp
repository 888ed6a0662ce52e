// TS and EAP payloads: writing (kinds, ports, counts) checked by tshark's decoding, reading with its refusals,
// the initiator's widening and initial-packet checks, and the structural checks cut at every length.
#include <ikev2/payloads/ike2_ts.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vt_test/private_root.h>
#include <vt_test/python.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Fields not given are zero. As the cases below show, kind 1 is a single address in first and
// leaves second unused, kind 2 is the range first to second, and kind 3 is an address with its
// mask in second. Ports left at 0 to 0 stand for all ports and go out as 0 to 65535.
IkeTrafficSelector sel(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t low = 0,
                       uint16_t high = 0) {
  IkeTrafficSelector s;
  std::memset(&s, 0, sizeof(s));
  s.kind = kind;
  s.protocol = protocol;
  s.first = first;
  s.second = second;
  s.ports.low = low;
  s.ports.high = high;
  return s;
}

// One wire TS of type 7.
Bytes ts7(uint8_t protocol, uint16_t low, uint16_t high, uint32_t start, uint32_t end) {
  // Numbers go out high octet first, so port 443 (0x01BB) becomes 1, 187. The length is fixed at
  // 16: 8 octets up to the ports, then two IPv4 addresses of 4.
  return {7,
          protocol,
          0,
          16,
          static_cast<uint8_t>(low >> 8),
          static_cast<uint8_t>(low),
          static_cast<uint8_t>(high >> 8),
          static_cast<uint8_t>(high),
          static_cast<uint8_t>(start >> 24),
          static_cast<uint8_t>(start >> 16),
          static_cast<uint8_t>(start >> 8),
          static_cast<uint8_t>(start),
          static_cast<uint8_t>(end >> 24),
          static_cast<uint8_t>(end >> 16),
          static_cast<uint8_t>(end >> 8),
          static_cast<uint8_t>(end)};
}

// One wire TS of type 8 with the right length for IPv6: 8 octets and two addresses of 16, all
// zero.
Bytes ts8() {
  Bytes t(40, 0);
  t[0] = 8;
  t[3] = 40;
  return t;
}

// A whole TS payload with the selectors in the given order. The length goes in last, once the size
// is known: two selectors of type 7 give 8 + 32 = 40. The count is a single octet, so at most 255
// selectors can be announced truthfully.
Bytes ts_payload(const std::vector<Bytes>& selectors) {
  Bytes p = {0, 0, 0, 0, static_cast<uint8_t>(selectors.size()), 0, 0, 0};
  for (const Bytes& s : selectors) p.insert(p.end(), s.begin(), s.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// Returns what the command prints to stdout and drops its exit status. A pipe that fails to open
// and a silent command both give an empty string, so callers judge by the text and add 2>&1 where
// errors must show.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

constexpr uint32_t A = 0x0A000001, B = 0x0A000002;

}  // namespace

TEST(Ike2Ts, WriteKindsAndPorts) {
  struct Case {
    IkeTrafficSelector selector;
    uint32_t list;
    bool ok;
    uint32_t status, detail;
    Bytes wire;
  } cases[] = {
      {sel(1, 6, A, 0, 443, 443), 0, true, 0, 0, ts7(6, 443, 443, A, A)},
      {sel(2, 17, A, B, 0, 65535), 0, true, 0, 0, ts7(17, 0, 65535, A, B)},
      {sel(3, 0, 0x0A010000, 0xFFFF0000), 1, true, 0, 0, ts7(0, 0, 65535, 0x0A010000, 0x0A01FFFF)},
      {sel(1, 47, A, 0), 0, true, 0, 0, ts7(47, 0, 65535, A, A)},
      {sel(1, 47, A, 0, 0, 80), 0, false, 708, 47, {}},
      {sel(0, 6, A, 0), 0, false, 702, 0, {}},
      {sel(4, 6, A, 0), 1, false, 703, 4, {}},
      {sel(1, 132, A, 0, 10, 20), 0, true, 0, 0, ts7(132, 10, 20, A, A)},
  };
  for (const Case& c : cases) {
    // A fresh buffer for each case, so a refused selector must leave it empty to match its empty
    // wire.
    Bytes out;
    Ike2TsResult status;
    EXPECT_EQ(ike2_build_ts(c.selector, c.list, out, status), c.ok);
    EXPECT_EQ(status.code, c.status);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(out, c.wire);
  }
  // ICMP has no ports; type and code take their place on the wire, type in the high octet. Type 8
  // with codes 0 to 255 becomes 0x0800 to 0x08FF.
  IkeTrafficSelector icmp = sel(1, 1, A, 0);
  icmp.icmp.low_type = 8;
  icmp.icmp.low_code = 0;
  icmp.icmp.high_type = 8;
  icmp.icmp.high_code = 255;
  Bytes out;
  Ike2TsResult status;
  ASSERT_TRUE(ike2_build_ts(icmp, 0, out, status));
  EXPECT_EQ(out, ts7(1, 0x0800, 0x08FF, A, A));
  IkeTrafficSelector back;
  ASSERT_TRUE(ike2_parse_ts(out.data(), 16, back, status));
  EXPECT_EQ(back.icmp.high_code, 255);

  // 255 selectors fit in a payload, 256 do not.
  IkeSelectorPair pair{};
  // The first selector counts too: 1 + 254 = 255, the largest number the count octet can hold. One
  // more makes 256, which is refused with that number as detail.
  pair.local = sel(1, 6, A, 0, 1, 1);
  pair.further_local.assign(254, sel(1, 6, B, 0, 2, 2));
  Bytes payload;
  EXPECT_TRUE(ike2_build_ts_payload(pair, 0, payload, status));
  EXPECT_EQ(payload.size(), 8u + 255 * 16);
  EXPECT_EQ(payload[4], 255);
  pair.further_local.push_back(sel(1, 6, B, 0, 2, 2));
  EXPECT_FALSE(ike2_build_ts_payload(pair, 0, payload, status));
  EXPECT_EQ(status.code, IKE2_TS_TOO_MANY);
  EXPECT_EQ(status.detail, 256u);
}

TEST(Ike2Ts, ParseRefusals) {
  // A selector can be unusable without being an error: the IPv6 one returns false with code 0, so
  // a caller has to look at both. Protocol 0 and protocol 47 accept only the full port range
  // (171). A length that doesn't fit the type gives 144, as with 15 for type 7 or 16 for type 8.
  struct Case {
    Bytes ts;
    bool usable;
    uint32_t error, detail;
  } cases[] = {
      {ts7(6, 1, 2, A, B), true, 0, 0},
      {ts7(47, 0, 65535, A, A), true, 0, 0},
      {ts7(47, 0, 80, A, A), false, 171, 47},
      {ts7(0, 1, 65535, A, A), false, 171, 0},
      {ts8(), false, 0, 0},
      {{9, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 168, 9},
      {{7, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 144, 15},
      {{8, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 144, 16},
  };
  for (const Case& c : cases) {
    IkeTrafficSelector s;
    Ike2TsResult error;
    EXPECT_EQ(ike2_parse_ts(c.ts.data(), static_cast<uint32_t>(c.ts.size()), s, error), c.usable);
    EXPECT_EQ(error.code, c.error);
    EXPECT_EQ(error.detail, c.detail);
  }
}

// The initiator's checks: widening (165) and the initial packet (166); IPv6 only (167).
TEST(Ike2Ts, InitiatorChecks) {
  // Each side offers the exact port 443 first and then all ports. An answer of 1000 to 2000 lies
  // inside the wide selector, so it isn't widening, but it leaves out port 443 of the first one
  // and gives 166, unless the exchange carries CP.
  Ike2TsExchange base;
  base.sent.local = sel(1, 6, A, 0, 443, 443);
  base.sent.further_local = {sel(1, 6, A, 0, 0, 65535)};
  base.sent.remote = sel(1, 6, B, 0, 443, 443);
  base.sent.further_remote = {sel(1, 6, B, 0, 0, 65535)};
  struct Case {
    const char* name;
    std::vector<Bytes> tsi, tsr;
    bool carries_cp;
    uint32_t error;
  } cases[] = {
      {"ports 1000-2000", {ts7(6, 1000, 2000, A, A)}, {ts7(6, 1000, 2000, B, B)}, false, 166},
      {"ports 1000-2000 with CP", {ts7(6, 1000, 2000, A, A)}, {ts7(6, 1000, 2000, B, B)}, true, 0},
      {"all ports", {ts7(6, 0, 65535, A, A)}, {ts7(6, 0, 65535, B, B)}, false, 0},
      {"udp", {ts7(17, 0, 65535, A, A)}, {ts7(17, 0, 65535, B, B)}, false, 165},
      {"one inside, one outside",
       {ts7(6, 443, 443, A, A), ts7(6, 0, 65535, A, B)},
       {ts7(6, 0, 65535, B, B)},
       false,
       165},
      {"ipv6 only", {ts7(6, 0, 65535, A, A)}, {ts8()}, false, 167},
      {"ipv4 and ipv6", {ts7(6, 0, 65535, A, A)}, {ts8(), ts7(6, 0, 65535, B, B)}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so selectors received in one don't count in the next.
    Ike2TsExchange x = base;
    x.carriesCp = c.carries_cp;
    const Bytes tsi = ts_payload(c.tsi), tsr = ts_payload(c.tsr);
    // TSi goes first and must pass by itself; the verdict on both comes with TSr. That is why the
    // case whose TSi reaches outside, A to B where only A was offered, still fails in the second
    // call.
    const Ike2TsResult first = ike2_process_ts_payload(x, tsi.data(), static_cast<uint32_t>(tsi.size()), false);
    ASSERT_EQ(first.code, 0u);
    const Ike2TsResult second = ike2_process_ts_payload(x, tsr.data(), static_cast<uint32_t>(tsr.size()), true);
    EXPECT_EQ(second.code, c.error);
  }
  // A responder files TSi under list 1 and checks nothing.
  Ike2TsExchange responder;
  // To a responder, TSi describes the peer, so it lands in remote. Local stays at kind 0 because
  // no TSr has been processed.
  responder.responder = true;
  const Bytes tsi = ts_payload({ts7(17, 0, 65535, A, B)});
  EXPECT_EQ(ike2_process_ts_payload(responder, tsi.data(), static_cast<uint32_t>(tsi.size()), false).code, 0u);
  EXPECT_EQ(responder.received.remote.kind, 2);
  EXPECT_EQ(responder.received.local.kind, 0);
  // Transport mode: the single addresses are remembered and the initiator checks against its endpoints.
  Ike2TsExchange transport;
  transport.transportMode = true;
  transport.localAddress = A;
  transport.remoteAddress = B;
  transport.sent.local = sel(1, 0, A, 0);
  transport.sent.remote = sel(1, 0, B, 0);
  const Bytes t1 = ts_payload({ts7(0, 0, 65535, 0x0B000001, 0x0B000001)});
  const Bytes t2 = ts_payload({ts7(0, 0, 65535, 0x0B000002, 0x0B000002)});
  ASSERT_EQ(ike2_process_ts_payload(transport, t1.data(), static_cast<uint32_t>(t1.size()), false).code, 0u);
  EXPECT_EQ(ike2_process_ts_payload(transport, t2.data(), static_cast<uint32_t>(t2.size()), true).code, 0u);
  EXPECT_EQ(transport.transportAddress[0], 0x0B000001u);
  EXPECT_EQ(transport.transportAddress[1], 0x0B000002u);
  EXPECT_EQ(transport.received.local.first, A);
}

TEST(Ike2Ts, StructuralChecksCutAndOffByOne) {
  // The payload is 40 octets: the header, then selectors at offsets 8 and 24. The changes below
  // rely on these offsets.
  const Bytes good = ts_payload({ts7(6, 1, 2, A, B), ts7(17, 0, 65535, A, A)});
  uint32_t flaws = 0;
  EXPECT_EQ(ike2_check_ts_payload(good.data(), static_cast<uint32_t>(good.size()), flaws), 0u);
  // The header still says 40 at each cut, so every shorter size must be refused, including 0.
  for (uint32_t cut = 0; cut < good.size(); ++cut)
    EXPECT_EQ(ike2_check_ts_payload(good.data(), cut, flaws), 144u) << cut;
  // The number of TSs: none announced, more announced than present, fewer (octets left over).
  for (uint8_t announced : {0, 1, 3}) {
    SCOPED_TRACE(int(announced));
    Bytes counted = good;
    counted[4] = announced;
    EXPECT_EQ(ike2_check_ts_payload(counted.data(), static_cast<uint32_t>(counted.size()), flaws), 144u);
    // Processing refuses the same payloads by itself and stores nothing: remote keeps kind 0.
    Ike2TsExchange x;
    x.responder = true;
    EXPECT_EQ(ike2_process_ts_payload(x, counted.data(), static_cast<uint32_t>(counted.size()), false).code, 144u);
    EXPECT_EQ(x.received.remote.kind, 0);
  }
  // Octets 11 and 27 are the low length octets of the two selectors (8 + 3 and 24 + 3). Adding one
  // makes 17, which fits neither type 7 nor the octets present.
  for (size_t at : {11u, 27u}) {
    Bytes longer = good;
    longer[at] = static_cast<uint8_t>(longer[at] + 1);
    EXPECT_EQ(ike2_check_ts_payload(longer.data(), static_cast<uint32_t>(longer.size()), flaws), 144u);
  }
  Bytes reserved = good;
  reserved[7] = 1;
  // Cleared so that the comparison sees only what this call reports. A reserved octet that isn't
  // zero is noted as a flaw, but the payload is still accepted.
  flaws = 0;
  EXPECT_EQ(ike2_check_ts_payload(reserved.data(), static_cast<uint32_t>(reserved.size()), flaws), 0u);
  EXPECT_EQ(flaws, 0x8u);

  // Two lengths have to agree: 13 for the payload and 9 for the EAP packet inside, which is 13
  // less the 4 octets of payload header. Setting the inner one to 10 claims an octet that isn't
  // there.
  const Bytes eap = {0, 0, 0, 13, 2, 7, 0, 9, 1, 'u', 's', 'e', 'r'};
  EXPECT_EQ(ike2_check_eap_payload(eap.data(), 13), 0u);
  for (uint32_t cut = 0; cut < 13; ++cut) EXPECT_EQ(ike2_check_eap_payload(eap.data(), cut), 144u) << cut;
  Bytes off = eap;
  off[7] = 10;
  EXPECT_EQ(ike2_check_eap_payload(off.data(), 13), 144u);
}

// tshark decodes our TSi and TSr as we meant them.
TEST(Ike2Ts, TsharkDecodesOurPayloads) {
  const std::string python = vt_test::python();
  if (python.empty() || run("command -v tshark").empty()) GTEST_SKIP() << "python3 or tshark is missing";
  IkeSelectorPair pair{};
  pair.local = sel(3, 0, 0x0A010000, 0xFFFF0000);
  pair.remote = sel(1, 6, 0xC0A80105, 0, 443, 443);
  pair.further_remote = {sel(2, 17, 0xC0A80100, 0xC0A801FF, 53, 53)};
  Bytes tsi, tsr;
  Ike2TsResult status;
  ASSERT_TRUE(ike2_build_ts_payload(pair, 0, tsi, status));
  ASSERT_TRUE(ike2_build_ts_payload(pair, 1, tsr, status));
  // Each payload names the type of the one after it, so TSi has to announce TSr or tshark would
  // not read on.
  tsi[0] = IKE2_PAYLOAD_TSR;
  // The 28 octets of the IKE header. Exchange type 34 is IKE_SA_INIT, whose payloads travel in the
  // clear, so tshark can decode them without keys.
  Bytes message(28, 0);
  for (int i = 0; i < 8; ++i) message[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  message[16] = IKE2_PAYLOAD_TSI;
  message[17] = 0x20;
  message[18] = 34;
  message[19] = 0x08;
  message.insert(message.end(), tsi.begin(), tsi.end());
  message.insert(message.end(), tsr.begin(), tsr.end());
  // The total is 28 + 24 + 40 = 92 here. The length field takes octets 24 to 27, and the upper two
  // stay zero for so small a message.
  const uint32_t total = static_cast<uint32_t>(message.size());
  message[26] = static_cast<uint8_t>(total >> 8);
  message[27] = static_cast<uint8_t>(total);
  std::string hex;
  // Two hex digits and the terminating null.
  char t[3];
  for (uint8_t b : message) {
    std::snprintf(t, sizeof(t), "%02x", b);
    hex += t;
  }
  const std::string dir = vt_test::privateRoot();
  const std::string script = dir + "/ts_pcap.py", pcap = dir + "/ts.pcap";
  {
    // The stream lives in its own block so that the script is flushed and closed before python
    // reads it.
    std::ofstream out(script);
    out << R"(import struct, sys
ike = bytes.fromhex(sys.argv[2])
udp = struct.pack('>HHHH', 500, 500, 8 + len(ike), 0) + ike
ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes([10,0,0,1]), bytes([10,0,0,2])) + udp
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))
    f.write(struct.pack('<IIII', 0, 0, len(ip), len(ip)) + ip)
)";
  }
  // With stderr folded in, empty output is the sign that the script ran without an error.
  ASSERT_EQ(run(python + " " + script + " " + pcap + " " + hex + " 2>&1"), "");
  const std::string text = run("tshark -r " + pcap + " -V -O isakmp 2>&1");
  for (const char* expected :
       {"Starting Addr: 10.1.0.0", "Ending Addr: 10.1.255.255", "Starting Addr: 192.168.1.5", "Start Port: 443",
        "End Port: 443", "Starting Addr: 192.168.1.0", "Ending Addr: 192.168.1.255", "Start Port: 53",
        "Protocol ID: TCP", "Protocol ID: UDP", "Number of Traffic Selectors: 2"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}
