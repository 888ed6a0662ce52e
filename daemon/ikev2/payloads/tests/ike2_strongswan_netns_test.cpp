// strongSwan's IKE_SA_INIT offers, captured between two network namespaces, through the SA payload check, the
// validation and the choice: every offer passes with no error, the transforms we read are those tshark lists, and a
// policy that accepts one listed combination gets exactly that one.
#include <ike/alg_vocab.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ike/in_message.h>

#include <gtest/gtest.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

namespace ss = vt_test::strongswan;

// Connection `n` of charon A: an IKE SA to B with `proposals`, authenticated by a pre-shared key.
std::string offer(int n, const std::string& proposals) {
  return "c" + std::to_string(n) +
         " { remote_addrs = 192.0.2.2\n  local_addrs = 192.0.2.1\n  version = 2\n  proposals = " + proposals +
         "\n  local { auth = psk\n    id = a.vt }\n  remote { auth = psk\n    id = b.vt }\n"
         "  children { c { esp_proposals = aes256-sha256-esn } } }\n";
}

const char* const kSecrets = "secrets { ike { id-a = a.vt\n  id-b = b.vt\n  secret = 0sdnQtdGVzdC1rZXk= } }\n";

// The UDP payloads of a pcap file that go to port 500.
std::vector<Bytes> read_pcap(const std::string& path) {
  std::vector<Bytes> out;
  for (ss::UdpDatagram& d : ss::readPcapUdp(path))
    if (d.destinationPort == 500) out.push_back(std::move(d.payload));
  return out;
}

// How many different IKE_SA_INIT offers (SA payloads) the datagrams hold.
size_t offer_count(const std::vector<Bytes>& datagrams) {
  std::set<Bytes> seen;
  for (const Bytes& d : datagrams) {
    if (d.size() < 32 || d[18] != 34 || d[16] != 33) continue;
    const size_t sa_size = size_t(d[30]) << 8 | d[31];
    seen.insert(Bytes(d.begin() + 28, d.begin() + 28 + static_cast<long>(std::min(sa_size, d.size() - 28))));
  }
  return seen.size();
}

using Transform = std::tuple<int, int, int>;  // type, id, key length or -1

// Per proposal, the transforms of the SA payload as we read it.
std::vector<std::vector<Transform>> our_transforms(const uint8_t* sa, size_t size) {
  std::vector<std::vector<Transform>> out;
  size_t at = 4;
  while (at + 8 <= size) {
    std::vector<Transform> list;
    const size_t length = size_t(sa[at + 2]) << 8 | sa[at + 3];
    size_t t = at + 8 + sa[at + 6];
    while (t + 8 <= at + length) {
      const size_t t_size = size_t(sa[t + 2]) << 8 | sa[t + 3];
      const int keylen = t_size == 12 ? int(sa[t + 10]) << 8 | sa[t + 11] : -1;
      list.emplace_back(sa[t + 4], sa[t + 6] << 8 | sa[t + 7], keylen);
      t += t_size;
    }
    out.push_back(list);
    at += length;
  }
  return out;
}

// The same from tshark -V: "Transform Type: ... (n)", "Transform ID (...): ... (n)", "Key Length: n".
std::vector<std::vector<Transform>> tshark_transforms(const std::string& text) {
  std::vector<std::vector<Transform>> out;
  std::istringstream in(text);
  auto number_in_parens = [](const std::string& line) {
    const size_t open = line.rfind('('), close = line.rfind(')');
    return open != std::string::npos && close > open ? std::stoi(line.substr(open + 1, close - open - 1)) : -1;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.find("Proposal number:") != std::string::npos) out.emplace_back();
    if (out.empty()) continue;
    if (line.find("Transform Type:") != std::string::npos) out.back().emplace_back(number_in_parens(line), -1, -1);
    if (line.find("Transform ID (") != std::string::npos && !out.back().empty())
      std::get<1>(out.back().back()) = number_in_parens(line);
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 11, "Key Length:") == 0 && !out.back().empty())
      std::get<2>(out.back().back()) = std::stoi(line.substr(start + 11));
  }
  return out;
}

// A pcap file (raw IPv4) of one UDP datagram to port 500.
void write_pcap(const std::string& path, const Bytes& d) {
  std::ofstream f(path, std::ios::binary);
  auto le32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  le32(0xA1B2C3D4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(65535 + 64);
  le32(101);
  const uint32_t total = static_cast<uint32_t>(20 + 8 + d.size());
  Bytes ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  const uint32_t udp_length = static_cast<uint32_t>(8 + d.size());
  const Bytes udp = {0x01, 0xF4, 0x01, 0xF4, uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
  le32(1);
  le32(0);
  le32(total);
  le32(total);
  f.write(reinterpret_cast<const char*>(ip.data()), 20);
  f.write(reinterpret_cast<const char*>(udp.data()), 8);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

}  // namespace

TEST(Ike2StrongSwan, EspOfferOfTheEncryptedIkeAuthPassesAndIsChosen) {
  if (const std::string why = ss::missing(); !why.empty()) GTEST_SKIP() << why;
  ss::Scratch scratch("ike2_esp_offer");
  const std::string dir = scratch.path();
  ss::NetnsPair ns("ep");
  ASSERT_TRUE(ns.ok());
  // A initiates with the ESP offer aes256-sha256-esn; B logs its decryption of the IKE_AUTH request (enc level 4),
  // whose plaintext holds the offer's SA payload.
  ss::Charon a(ns.a(), dir + "/a"), b(ns.b(), dir + "/b");
  for (ss::Charon* c : {&a, &b}) {
    c->options.settings = "retransmit_tries = 2\n  retransmit_timeout = 1";
    c->options.log = "default = 1\n    enc = 4";
  }
  const auto connection = [](const std::string& me, const std::string& peer, const std::string& id,
                             const std::string& peer_id) {
    return "connections { c { remote_addrs = " + peer + "\n  local_addrs = " + me +
           "\n  version = 2\n  local { auth = psk\n    id = " + id + " }\n  remote { auth = psk\n    id = " + peer_id +
           " }\n  children { c { esp_proposals = aes256-sha256-esn } } } }\n" + kSecrets;
  };
  a.writeSwanctlConf(connection("192.0.2.1", "192.0.2.2", "a.vt", "b.vt"));
  b.writeSwanctlConf(connection("192.0.2.2", "192.0.2.1", "b.vt", "a.vt"));
  ASSERT_TRUE(ss::startAll({&a, &b})) << a.tail() << b.tail();
  ASSERT_TRUE(a.loadAll()) << a.tail();
  ASSERT_TRUE(b.loadAll()) << b.tail();
  a.swanctl("--initiate --child c --timeout 5", nullptr, 8);
  a.stop();
  b.stop();
  const std::string log = b.log(), output = a.tail() + b.tail();
  // The IKE_AUTH request's plaintext: strongSwan puts IDi first; the chain leads to the SA payload.
  const std::vector<Bytes> dumps = ss::loggedDumps(log, "[ENC] plain");
  ASSERT_FALSE(dumps.empty()) << output;
  const Bytes& plain = dumps.front();
  ASSERT_FALSE(plain.empty()) << output;
  uint32_t type = 35;
  size_t at = 0;
  while (type != 33 && type != 0 && at + 4 <= plain.size()) {
    const size_t length = size_t(plain[at + 2]) << 8 | plain[at + 3];
    ASSERT_GE(length, 4u);
    type = plain[at];
    at += length;
  }
  ASSERT_EQ(type, 33u);
  ASSERT_LE(at + 4, plain.size());
  const size_t sa_size = size_t(plain[at + 2]) << 8 | plain[at + 3];
  ASSERT_LE(at + sa_size, plain.size());
  Bytes sa(plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(at + sa_size));
  sa[0] = 0;  // the payload alone

  // The offer as we read it: one ESP proposal, AES-CBC-256, HMAC-SHA2-256-128 and ESN alone.
  const std::vector<std::vector<Transform>> ours = our_transforms(sa.data(), sa.size());
  EXPECT_EQ(ours, (std::vector<std::vector<Transform>>{{{1, 12, 256}, {3, 12, -1}, {5, 1, -1}}}));
  ASSERT_GE(sa.size(), 12u);
  EXPECT_EQ(sa[9], 3);  // ESP
  const uint32_t spi = uint32_t(sa[12]) << 24 | sa[13] << 16 | sa[14] << 8 | sa[15];

  // The structural check and the validation as a child SA responder: no error, and the listed transforms chosen.
  Bytes message(28, 0);
  message[16] = 33;
  message[17] = 0x20;
  message[18] = 35;
  message[19] = 0x08;
  message.insert(message.end(), sa.begin(), sa.end());
  const uint32_t total = static_cast<uint32_t>(message.size());
  for (int k = 0; k < 4; ++k) message[24 + k] = uint8_t(total >> (24 - 8 * k));
  message[0] = 1;
  IkeInMessage m(IkeEndpointRecord{0xC0000201, 500, 17, 0}, IkeEndpointRecord{0xC0000202, 500, 17, 0}, message.data(),
                 total);
  EXPECT_TRUE(ike2_check_sa_payload(m, sa.data(), static_cast<uint32_t>(sa.size()))) << m.errorCode();
  // tshark reads the same transforms from the payload in a plain IKE_AUTH-shaped message.
  if (ss::have("tshark")) {
    write_pcap(dir + "/esp.pcap", message);
    std::string text;
    ASSERT_EQ(ss::shell("tshark -r " + dir + "/esp.pcap -V 2>/dev/null", &text), 0);
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(tshark_transforms(text), ours) << text;
  }
  Ike2SaContext ctx;
  std::vector<std::string> errors;
  ctx.log = [&](uint32_t id, const std::string& text) {
    if (id == IKE2_MSG_PROPOSAL_IGNORED || id == IKE2_MSG_PROPOSAL_DETAILS) errors.push_back(text);
  };
  ctx.rateProtocolSet = [](uint32_t protocols) { return protocols == SA_PROTO_ESP ? 1u : 255u; };
  ctx.rateTransform = [](int32_t, uint32_t, IkeSaParams& p, uint32_t*) {
    return p.values[SLOT_ENCRYPTION] == (0x02002F00u | 0x20) && p.values[SLOT_INTEGRITY] == 0x67005000u &&
                   p.values[SLOT_ESN] == 2
               ? 0u
               : 5u;
  };
  IkeSaChoice choice;
  choice.expected = SA_PROTO_AH | SA_PROTO_ESP;
  std::string error;
  EXPECT_EQ(ike2_process_sa_payload(ctx, sa.data(), static_cast<uint32_t>(sa.size()), choice, error), 0u) << error;
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(choice.chosen, SA_PROTO_ESP);
  EXPECT_EQ(choice.block[1].values[SLOT_ENCRYPTION], 0x02002F00u | 0x20);
  EXPECT_EQ(choice.block[1].values[SLOT_INTEGRITY], 0x67005000u);
  EXPECT_EQ(choice.block[1].values[SLOT_ESN], 2u);
  EXPECT_EQ(ctx.childSpi[1], spi);
}

TEST(Ike2StrongSwan, OffersPassValidationMatchTsharkAndTheListedTransformsAreChosen) {
  if (const std::string why = ss::missing({"tshark", "tcpdump"}); !why.empty()) GTEST_SKIP() << why;
  ss::Scratch scratch("ike2_offers");
  const std::string dir = scratch.path();
  ss::NetnsPair ns("sp");
  ASSERT_TRUE(ns.ok());
  // charon in A offers one IKE SA per connection to an address in B where nothing answers; tcpdump in B keeps the
  // IKE_SA_INIT requests.
  ss::Charon a(ns.a(), dir + "/a");
  a.options.settings = "retransmit_tries = 0\n  retransmit_timeout = 1";
  a.options.log.clear();
  a.writeSwanctlConf("connections {\n" + offer(0, "default") + offer(1, "aes256gcm16-prfsha384-ecp384") +
                     offer(2, "aes128-sha256-modp2048") + offer(3, "chacha20poly1305-prfsha256-x25519") + "}\n" +
                     kSecrets);
  std::vector<Bytes> datagrams;
  {
    ss::Capture capture(ns.b(), "vb", dir + "/cap.pcap");
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(a.start()) << a.tail();
    ASSERT_TRUE(a.loadAll()) << a.tail();
    // One after the other, each once its offer is on the wire, so the capture holds them in this order; nothing
    // answers, so swanctl is left to give up in the background.
    for (int c = 0; c < 4; ++c) {
      ASSERT_EQ(ss::shell("cd " + dir + "/a && ip netns exec " + ns.a() + " env STRONGSWAN_CONF=" + dir +
                          "/a/strongswan.conf timeout 5 swanctl --initiate --ike c" + std::to_string(c) +
                          " --timeout 1 >>swanctl.log 2>&1 &"),
                0);
      ASSERT_TRUE(vt_test::waitUntil([&] { return offer_count(read_pcap(dir + "/cap.pcap")) > size_t(c); },
                                     std::chrono::seconds(10)))
          << a.tail();
    }
  }
  datagrams = read_pcap(dir + "/cap.pcap");
  const std::string logs = a.tail();
  // The first IKE_SA_INIT request of each connection (retransmissions and re-sends carry the same SA payload).
  std::vector<Bytes> offers;
  std::set<std::vector<uint8_t>> seen;
  for (const Bytes& d : datagrams) {
    if (d.size() < 32 || d[18] != 34 || d[16] != 33) continue;
    const size_t sa_size = size_t(d[30]) << 8 | d[31];
    Bytes sa(d.begin() + 28, d.begin() + 28 + static_cast<long>(std::min(sa_size, d.size() - 28)));
    if (seen.insert(sa).second) offers.push_back(d);
  }
  ASSERT_EQ(offers.size(), 4u) << logs;

  // tshark's view of each offer, from a pcap holding only that datagram: written back through tcpdump's file.
  std::string text;
  ASSERT_EQ(ss::shell("tshark -r " + dir + "/cap.pcap -Y 'udp.dstport == 500' -V 2>/dev/null", &text), 0);
  std::vector<std::vector<Transform>> theirs = tshark_transforms(text);

  // Proposals as tshark lists them, in capture order; ours must appear among them in order.
  std::vector<std::vector<Transform>> ours_all;
  for (const Bytes& d : datagrams) {
    if (d.size() < 32 || d[18] != 34 || d[16] != 33) continue;
    const size_t sa_size = size_t(d[30]) << 8 | d[31];
    for (const auto& p : our_transforms(d.data() + 28, std::min(sa_size, d.size() - 28))) ours_all.push_back(p);
  }
  EXPECT_EQ(ours_all, theirs);

  // Validation of each offer as a responder with a KE state: no error text, and a policy that lists one
  // combination gets exactly it.
  struct Listed {
    IkeAlgId encryption, prf, integrity, ke;
  };
  const std::vector<Listed> rules = {
      {0x02002F00 | 0x20, 0x07005000, 0x67005000, 0x01007400},  // default: AES-CBC-256, SHA2-256, ECP-256
      {0x64002F00 | 0x20, 0x07005100, 1, 0x01007500},           // AES-GCM-16-256, PRF SHA2-384, ECP-384
      {0x02002F00 | 0x10, 0x07005000, 0x67005000, 0x01006300},  // AES-CBC-128, SHA2-256, MODP-2048
      {0x6800F020, 0x07005000, 1, 0x0100A000},                  // ChaCha20-Poly1305, SHA2-256, X25519
  };
  for (size_t i = 0; i < offers.size(); ++i) {
    SCOPED_TRACE("offer " + std::to_string(i));
    Bytes d = offers[i];
    IkeInMessage m(IkeEndpointRecord{0xC0000201, 500, 17, 0}, IkeEndpointRecord{0xC0000202, 500, 17, 0}, d.data(),
                   static_cast<uint32_t>(d.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    ASSERT_TRUE(
        m.parsePayloadChain(d[16], d.data() + 28, static_cast<uint32_t>(d.size() - 28), IKE_CHAIN_OUTER, nullptr))
        << m.errorCode();
    EXPECT_EQ(m.flaws(), 0u);
    const uint32_t sa_size = uint32_t(d[30]) << 8 | d[31];
    Ike2SaContext ctx;
    ctx.hasKeState = true;
    ctx.message = &m;
    // strongSwan's default offer lists the Brainpool groups, which this system does not support: those
    // transforms are left out with their text; nothing else may be refused.
    std::vector<std::string> errors;
    ctx.log = [&](uint32_t id, const std::string& logged) {
      if (id != IKE2_MSG_PROPOSAL_IGNORED && id != IKE2_MSG_PROPOSAL_DETAILS) return;
      if (i == 0 && logged.find("Unsupported Transform ID <ECDH-brainpoolP") != std::string::npos) return;
      errors.push_back(logged);
    };
    // The offer's transforms are those of a rule of the policy at index i; each is recognised.
    const Listed rule = rules[i];
    ctx.rateTransform = [&](int32_t, uint32_t, IkeSaParams& p, uint32_t*) {
      const bool fits = p.values[SLOT_ENCRYPTION] == rule.encryption && p.values[SLOT_PRF] == rule.prf &&
                        (p.values[SLOT_INTEGRITY] == rule.integrity || (rule.integrity == 1 && p.values[1] == 0)) &&
                        p.values[SLOT_KE] == rule.ke;
      return fits ? 0u : 5u;
    };
    IkeSaChoice choice;
    choice.expected = SA_PROTO_IKE;
    std::string error;
    EXPECT_EQ(ike2_process_sa_payload(ctx, d.data() + 28, sa_size, choice, error), 0u);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(choice.block[0].values[SLOT_ENCRYPTION], rule.encryption);
    EXPECT_EQ(choice.block[0].values[SLOT_PRF], rule.prf);
    EXPECT_EQ(choice.block[0].values[SLOT_KE], rule.ke);
  }
}
