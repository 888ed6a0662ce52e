// strongSwan's protected messages through our SK reader and reassembly: two charons in network namespaces
// negotiate with RSA certificates (so IKE_AUTH is fragmented) and AES-256-GCM, then the initiator deletes the IKE
// SA. The SK keys come from the initiator's level-4 IKE log; every IKE_AUTH and INFORMATIONAL message must verify
// and decrypt, the fragments reassemble to the IKE_AUTH payloads, the Delete reads as the IKE SA's, and a flipped
// ICV octet is an integrity failure. The NAT detection destination hashes of IKE_SA_INIT equal ours.
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk.h>

#include <gtest/gtest.h>
#include <vt_test/strongswan.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

namespace ss = vt_test::strongswan;

// Both charons authenticate with RSA certificates and offer AES-256-GCM; the initiator talks from and to the NAT-T
// port.
std::string connection(const std::string& me, const std::string& peer, const std::string& name, bool initiator) {
  return "connections { c { remote_addrs = " + peer + "\n  local_addrs = " + me + "\n  version = 2\n" +
         (initiator ? "  local_port = 4500\n  remote_port = 4500\n" : "") +
         "  fragmentation = yes\n  send_cert = always\n  local { auth = pubkey\n    certs = " + name +
         ".pem\n    id = " + name +
         " }\n  remote { auth = pubkey }\n  proposals = aes256gcm16-prfsha256-modp2048\n"
         "  children { c { esp_proposals = aes128gcm16 } } } }\n";
}

// The IKE messages of a pcap file, without the non-ESP marker.
std::vector<Bytes> read_pcap(const std::string& path) {
  std::vector<Bytes> out;
  for (const ss::UdpDatagram& d : ss::readPcapUdp(path)) {
    if (d.payload.size() < 4) continue;
    const uint8_t* payload = d.payload.data();
    size_t n = d.payload.size();
    if (payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0) {
      payload += 4;
      n -= 4;
    }
    if (n >= 28) out.emplace_back(payload, payload + n);
  }
  return out;
}

// Payload types of an inner chain.
std::vector<uint32_t> chain(const uint8_t* p, uint32_t length, uint8_t first) {
  std::vector<uint32_t> types;
  uint32_t at = 0;
  for (uint8_t next = first; next != 0 && length - at >= 4;) {
    const uint32_t n = uint32_t(p[at + 2]) << 8 | p[at + 3];
    if (n < 4 || n > length - at) return {};
    types.push_back(next);
    next = p[at];
    at += n;
  }
  return at == length ? types : std::vector<uint32_t>{};
}

}  // namespace

TEST(Ike2SkCapture, StrongSwanMessagesDecryptAndReassemble) {
  if (const std::string why = ss::missing({"tcpdump", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  ss::Scratch scratch("ike2_sk_capture");
  const std::string dir = scratch.path();
  ss::NetnsPair ns("sk");
  ASSERT_TRUE(ns.ok());
  ss::Charon a(ns.a(), dir + "/a"), b(ns.b(), dir + "/b");
  for (ss::Charon* c : {&a, &b}) {
    c->options.plugins =
        "random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey openssl kernel-libipsec kernel-netlink "
        "socket-default vici";
    c->options.settings =
        "send_vendor_id = yes\n  retransmit_tries = 2\n  retransmit_timeout = 1\n  retransmit_base = 1.4";
    c->options.log = "default = 1\n    ike = 4";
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
    // The IKE SA is what is looked at: its Child SA may be refused, by the responder's kernel interface here.
    a.swanctl("--initiate --child c --timeout 8", nullptr, 10);
    // --terminate returns once the Delete is answered.
    EXPECT_EQ(a.swanctl("--terminate --ike c --timeout 5", nullptr, 10), 0) << a.tail();
  }
  const std::string log = a.log();
  const Bytes sk_ei = ss::loggedBytes(log, "Sk_ei secret"), sk_er = ss::loggedBytes(log, "Sk_er secret");
  const IkeAlgId id = 0x64002F00 | 32;
  ASSERT_EQ(sk_ei.size(), ike_alg_key_size(id)) << log.substr(0, 2000);
  ASSERT_EQ(sk_er.size(), sk_ei.size());
  // Messages of the initiator are read with SK_ei, the responder's with SK_er.
  auto from_initiator = Ike2ZpSkCipher::open(id, sk_er.data(), sk_ei.data(), static_cast<uint32_t>(sk_ei.size()));
  auto from_responder = Ike2ZpSkCipher::open(id, sk_ei.data(), sk_er.data(), static_cast<uint32_t>(sk_ei.size()));
  ASSERT_NE(from_initiator, nullptr);
  ASSERT_NE(from_responder, nullptr);

  const std::vector<Bytes> datagrams = read_pcap(dir + "/cap.pcap");
  std::map<std::pair<bool, uint32_t>, Ike2Reassembly> collections;
  std::vector<std::vector<uint32_t>> auth_chains;
  size_t opened = 0, reassembled = 0, deletes = 0, tampered = 0, natd = 0;
  Bytes delete_request;  // the INFORMATIONAL request with the Delete: header and plain inner payloads
  uint8_t delete_first = 0;
  for (const Bytes& d : datagrams) {
    const bool initiator = (d[19] & 0x08) != 0;
    const uint32_t mid = uint32_t(d[20]) << 24 | uint32_t(d[21]) << 16 | uint32_t(d[22]) << 8 | d[23];
    Ike2SkCipher& cipher = initiator ? *from_initiator : *from_responder;
    if (d[18] == 34 && d[16] != 0) {
      // NAT_DETECTION_DESTINATION_IP in IKE_SA_INIT: the header's SPIs and the peer's endpoint (4500 on both sides).
      // The source hash is not compared: the charons here send one that matches none of their endpoints.
      const uint32_t peer = initiator ? 0xC0000202 : 0xC0000201;
      uint32_t at = 28;
      for (uint8_t next = d[16]; next != 0 && d.size() - at >= 4;) {
        const uint32_t n = uint32_t(d[at + 2]) << 8 | d[at + 3];
        if (n < 4 || n > d.size() - at) break;
        const uint32_t notify = n >= 8 ? uint32_t(d[at + 6]) << 8 | d[at + 7] : 0;
        if (next == IKE2_PAYLOAD_NOTIFY && notify == 16389 && n == 28) {
          uint8_t hash[20];
          ASSERT_TRUE(ike2_natd_hash(d.data(), peer, 4500, hash));
          EXPECT_TRUE(std::equal(hash, hash + 20, d.begin() + at + 8)) << notify;
          ++natd;
        }
        next = d[at];
        at += n;
      }
    }
    if (d[16] == IKE2_PAYLOAD_SK) {
      Bytes flipped = d;
      flipped.back() ^= 0x01;
      if (ike2_sk_open(flipped.data(), static_cast<uint32_t>(flipped.size()), 28, cipher).error == IKE2_ERR_INTEGRITY)
        ++tampered;
      Bytes m = d;
      const Ike2SkOpened o = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, cipher);
      ASSERT_EQ(o.error, 0u) << "exchange " << int(d[18]) << " mid " << mid;
      ASSERT_EQ(o.status, 0u);
      ++opened;
      const std::vector<uint32_t> types = chain(m.data() + o.innerOffset, o.innerLength, o.firstType);
      if (o.innerLength != 0) {
        EXPECT_FALSE(types.empty());
      }
      if (d[18] == 35) auth_chains.push_back(types);
      // The Delete of the IKE SA in the INFORMATIONAL request.
      uint32_t at = o.innerOffset;
      for (uint32_t type : types) {
        const uint32_t n = uint32_t(m[at + 2]) << 8 | m[at + 3];
        if (type == IKE2_PAYLOAD_DELETE) {
          EXPECT_EQ(ike2_check_delete_payload(m.data() + at, n), 0u);
          Ike2DeleteLists lists;
          uint32_t error = 0;
          ike2_process_delete_payload(m.data() + at, lists, error);
          EXPECT_EQ(error, 0u);
          EXPECT_TRUE(lists.ikeSeen);
          ++deletes;
          delete_request.assign(m.begin(), m.begin() + 28);
          delete_request.insert(delete_request.end(), m.begin() + o.innerOffset,
                                m.begin() + o.innerOffset + o.innerLength);
          delete_first = o.firstType;
        }
        at += n;
      }
    } else if (d[16] == IKE2_PAYLOAD_SKF) {
      Bytes m = d;
      Ike2Reassembly& r = collections[{initiator, mid}];
      const Ike2Reassembly::Outcome outcome = r.add(m.data(), static_cast<uint32_t>(m.size()), 28, cipher);
      ASSERT_TRUE(outcome == Ike2Reassembly::STORED || outcome == Ike2Reassembly::COMPLETE ||
                  outcome == Ike2Reassembly::DUPLICATE)
          << outcome << " " << r.error();
      if (outcome == Ike2Reassembly::COMPLETE) {
        ++reassembled;
        const std::vector<uint32_t> types = chain(r.message().data() + r.innerOffset(), r.innerLength(), r.firstType());
        auth_chains.push_back(types);
      }
    }
  }
  EXPECT_EQ(natd, 2u);         // in the request and in the answer
  EXPECT_EQ(reassembled, 2u);  // both IKE_AUTH messages came in fragments
  ASSERT_GE(auth_chains.size(), 2u);
  // IDi, CERT, AUTH, SA, TSi, TSr in the request; IDr, CERT and AUTH in the answer (whose Child SA part depends
  // on the responder's kernel interface).
  size_t requests = 0, answers = 0;
  for (const auto& types : auth_chains) {
    const std::set<uint32_t> present(types.begin(), types.end());
    std::string listed;
    for (uint32_t t : types) listed += std::to_string(t) + " ";
    const bool request = present.count(35) == 1;
    requests += request ? 1 : 0;
    answers += present.count(36) == 1 ? 1 : 0;
    for (uint32_t t : {37u, 39u}) EXPECT_EQ(present.count(t), 1u) << t << " in " << listed;
    if (request) {
      for (uint32_t t : {33u, 44u, 45u}) EXPECT_EQ(present.count(t), 1u) << t << " in " << listed;
    }
  }
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(answers, 1u);
  EXPECT_GE(opened, 2u);  // the INFORMATIONAL request and answer
  EXPECT_EQ(deletes, 1u);
  EXPECT_EQ(tampered, opened);

  // The same request encrypted by us with SK_ei decrypts in tshark, given the keys.
  ASSERT_FALSE(delete_request.empty());
  if (ss::have("tshark")) {
    Bytes ours(delete_request.begin(), delete_request.begin() + 28);
    const uint32_t sk = ike2_sk_start(ours, 16, *from_responder);
    ours[sk] = delete_first;
    ours.insert(ours.end(), delete_request.begin() + 28, delete_request.end());
    ASSERT_EQ(ike2_sk_close(ours, sk, *from_responder), 0u);
    Bytes pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};
    const uint32_t udp_length = 8 + static_cast<uint32_t>(ours.size()), ip_length = 20 + udp_length;
    const uint8_t record[16] = {0,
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
                            1,
                            0,
                            0,
                            64,
                            17,
                            0,
                            0,
                            192,
                            0,
                            2,
                            1,
                            192,
                            0,
                            2,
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
    pcap.insert(pcap.end(), ours.begin(), ours.end());
    {
      std::ofstream out(dir + "/ours.pcap", std::ios::binary);
      out.write(reinterpret_cast<const char*>(pcap.data()), static_cast<std::streamsize>(pcap.size()));
    }
    const auto hex = [](const uint8_t* p, size_t n) {
      std::string text;
      char t[3];
      for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof(t), "%02x", p[i]);
        text += t;
      }
      return text;
    };
    const std::string table = "uat:ikev2_decryption_table:" + hex(ours.data(), 8) + "," + hex(ours.data() + 8, 8) +
                              "," + hex(sk_ei.data(), sk_ei.size()) + "," + hex(sk_er.data(), sk_er.size()) +
                              ",\"AES-GCM-256 with 16 octet ICV [RFC5282]\",,,\"NONE [RFC4306]\"";
    std::string shown;
    ss::shell("tshark -r " + dir + "/ours.pcap -o '" + table + "' -V 2>&1", &shown);
    EXPECT_NE(shown.find("Payload: Delete (42)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Protocol ID: IKE (1)"), std::string::npos) << shown;
  }
}
