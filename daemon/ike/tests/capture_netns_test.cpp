// Real IKEv2 traffic through the reception checks: two strongSwan charons in network namespaces negotiate with RSA
// certificates (so IKE_AUTH is fragmented) and a NAT-T remote port (so IKE_SA_INIT carries the non-ESP marker);
// every captured datagram must pass the header check, and its chain, walked before decryption, must show the
// payload types and lengths that tshark shows, with no flaw.
#include <ike/in_message.h>
#include <ike/vendor_ids.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <vt_test/strongswan.h>

#include "service_doubles.h"

namespace {

namespace ss = vt_test::strongswan;
using Bytes = std::vector<uint8_t>;

// Both charons authenticate with RSA certificates; the initiator talks from and to the NAT-T port.
std::string connection(const std::string& me, const std::string& peer, const std::string& name, bool initiator) {
  return "connections { c { remote_addrs = " + peer + "\n  local_addrs = " + me + "\n  version = 2\n" +
         (initiator ? "  local_port = 4500\n  remote_port = 4500\n" : "") +
         "  fragmentation = yes\n  send_cert = always\n  local { auth = pubkey\n    certs = " + name +
         ".pem\n    id = " + name +
         " }\n  remote { auth = pubkey }\n"
         "  children { c { esp_proposals = aes128gcm16 } } } }\n";
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, separator);) parts.push_back(part);
  return parts;
}

}  // namespace

TEST(IkeCapture, StrongSwanDatagramsPassTheChecksAndMatchTshark) {
  if (const std::string why = ss::missing({"tshark", "tcpdump", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  ss::Scratch scratch("ike_capture");
  const std::string dir = scratch.path();
  ss::NetnsPair ns("im");
  ASSERT_TRUE(ns.ok());
  ss::Charon a(ns.a(), dir + "/a"), b(ns.b(), dir + "/b");
  for (ss::Charon* c : {&a, &b}) {
    c->options.plugins =
        "random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey openssl kernel-libipsec kernel-netlink "
        "socket-default vici";
    c->options.settings =
        "send_vendor_id = yes\n  retransmit_tries = 2\n  retransmit_timeout = 1\n  retransmit_base = 1.4";
    c->options.swanctlPlugins = "random pem pkcs1 pkcs8 x509 pubkey openssl";
  }
  const ss::TestCa ca(dir, {{&a, "a.vt"}, {&b, "b.vt"}});
  ASSERT_TRUE(ca.ok());
  a.writeSwanctlConf(connection("192.0.2.1", "192.0.2.2", "a.vt", true));
  b.writeSwanctlConf(connection("192.0.2.2", "192.0.2.1", "b.vt", false));
  {
    ss::Capture capture(ns.b(), "vb", dir + "/cap.pcap");
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(ss::startAll({&a, &b})) << a.tail() << b.tail();
    ASSERT_TRUE(b.loadAll()) << b.tail();
    ASSERT_TRUE(a.loadAll()) << a.tail();
    EXPECT_EQ(a.swanctl("--initiate --ike c --timeout 8", nullptr, 10), 0) << a.tail();
  }
  std::vector<ss::UdpDatagram> datagrams = ss::readPcapUdp(dir + "/cap.pcap");
  // Per packet: payload types and their lengths; types below 33 are proposals and transforms inside SA.
  std::string fields;
  ASSERT_EQ(ss::shell("tshark -r " + dir +
                          "/cap.pcap -T fields -E separator='|' -E occurrence=a -E aggregator=','"
                          " -e isakmp.typepayload -e isakmp.payloadlength 2>/dev/null",
                      &fields),
            0);
  const std::string logs = a.tail();
  const std::vector<std::string> lines = split(fields, '\n');
  ASSERT_GE(datagrams.size(), 6u) << logs;
  ASSERT_EQ(lines.size(), datagrams.size());

  size_t fragments = 0, marked = 0, charon_vids = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i + 1));
    const ss::UdpDatagram& d = datagrams[i];
    // A datagram sent from or to the NAT-T socket carries the marker, as the receiving socket there expects.
    const uint16_t local_port = d.sourcePort == 4500 || d.destinationPort == 4500 ? 4500 : d.destinationPort;
    Bytes bytes = d.payload;
    IkeInMessage m(IkeEndpointRecord{0xC0000201, d.sourcePort, 17, 0}, IkeEndpointRecord{0xC0000202, local_port, 17, 0},
                   bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader()) << m.errorCode();
    if (m.headerOffset() == 4) ++marked;
    const uint8_t* h = m.header();
    const uint32_t declared = uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | h[27];
    ASSERT_TRUE(m.parsePayloadChain(h[16], h + 28, declared - 28, IKE_CHAIN_OUTER, nullptr)) << m.errorCode();
    EXPECT_EQ(m.flaws(), 0u);
    // Our chain.
    std::vector<std::pair<uint32_t, uint32_t>> ours;
    for (uint32_t next = h[16], at = 28; next != 0 && at + 4 <= declared;) {
      const uint32_t length = uint32_t(h[at + 2]) << 8 | h[at + 3];
      ours.emplace_back(next, length);
      if (next == 53) ++fragments;
      if (next == 46 || next == 53) break;
      next = h[at];
      at += length;
    }
    // tshark's.
    const std::vector<std::string> columns = split(lines[i], '|');
    ASSERT_EQ(columns.size(), 2u) << lines[i];
    const std::vector<std::string> types = split(columns[0], ','), lengths = split(columns[1], ',');
    ASSERT_EQ(types.size(), lengths.size());
    std::vector<std::pair<uint32_t, uint32_t>> theirs;
    for (size_t k = 0; k < types.size(); ++k) {
      const uint32_t type = static_cast<uint32_t>(std::stoul(types[k]));
      if (type >= 33) theirs.emplace_back(type, static_cast<uint32_t>(std::stoul(lengths[k])));
    }
    EXPECT_EQ(ours, theirs) << lines[i];
    // The printed chain names the payloads in order.
    size_t from = 0;
    for (const auto& [type, length] : ours) {
      const std::string name = ike_payload_short_name(type, 2, "?");
      const size_t found = m.text.text.find(name, from);
      EXPECT_NE(found, std::string::npos) << name << " in " << m.text.text;
      if (found != std::string::npos) from = found + name.size();
    }
    if ((m.peerVendorFlags & (1u << (IKE_VID_STRONGSWAN - 1))) != 0) ++charon_vids;
  }
  EXPECT_GE(fragments, 4u);             // both IKE_AUTH messages in fragments
  EXPECT_EQ(marked, datagrams.size());  // on the NAT-T port from the first request on
  EXPECT_EQ(charon_vids, 2u);           // send_vendor_id: in both IKE_SA_INIT messages
}
