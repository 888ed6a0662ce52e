// The payload printers of the message log: golden texts per payload type, the configuration-attribute
// forms, the notification names, and random payloads that must print without reading past their bytes.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include "ike/cfg_attrs.h"
#include "ike/log_records.h"
#include "ike/notify_names.h"
#include "ikev2/payloads/ike2_payload_print.h"

namespace {

// The IKEv2 body printers, given to the engine as the IKEv2 message codec gives them.
[[maybe_unused]] const bool printers_given = (ike_set_payload_printers(ike2_payload_printer), true);

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// A payload: generic header (no next payload, the given flag byte, its length) and the body.
Bytes payload(const Bytes& body, uint8_t flags = 0) {
  return cat({{0, flags}, be16(static_cast<uint32_t>(body.size() + 4)), body});
}

Bytes transform(uint8_t type, uint32_t id, const Bytes& attributes = {}) {
  return cat({{3, 0}, be16(static_cast<uint32_t>(8 + attributes.size())), {type, 0}, be16(id), attributes});
}

Bytes proposal(uint8_t number, uint8_t protocol, const Bytes& spi, std::initializer_list<Bytes> transforms) {
  Bytes body = cat(transforms);
  return cat({{0, 0},
              be16(static_cast<uint32_t>(8 + spi.size() + body.size())),
              {number, protocol, static_cast<uint8_t>(spi.size()), static_cast<uint8_t>(transforms.size())},
              spi,
              body});
}

Bytes selector(uint8_t type, uint8_t protocol, uint32_t start, uint32_t end, const Bytes& addresses) {
  return cat({{type, protocol}, be16(static_cast<uint32_t>(8 + addresses.size())), be16(start), be16(end), addresses});
}

struct Print {
  uint32_t type;
  Bytes bytes;
  std::string expected;
  uint32_t verbosity = 1;
  uint32_t flags = 0;
  const IkePayloadContext* context = nullptr;
};

std::string show(uint32_t type, const Bytes& bytes, uint32_t verbosity = 1, uint32_t flags = 0,
                 const IkePayloadContext* context = nullptr) {
  IkeLogText log;
  log.verbosity = verbosity;
  ike_log_append_payload(bytes.data(), bytes.size(), type, log, 2, flags, context, true);
  return log.text;
}

void check(const std::vector<Print>& cases) {
  for (const Print& c : cases) {
    EXPECT_EQ(show(c.type, c.bytes, c.verbosity, c.flags, c.context), "\\\n\t" + c.expected)
        << "payload type " << c.type << " at verbosity " << c.verbosity;
  }
}

const Bytes kIkeSpi = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(IkePayloadPrint, SecurityAssociation) {
  const Bytes sa = payload(cat(
      {proposal(1, 1, kIkeSpi,
                {transform(1, 12, {0x80, 0x0E, 0x01, 0x00}), transform(2, 5), transform(3, 12), transform(4, 19),
                 transform(6, 28)}),
       proposal(2, 3, {0xAA, 0xBB, 0xCC, 0xDD},
                {transform(1, 20, {0x80, 0x0E, 0x00, 0x80}), transform(5, 0), transform(1, 65535), transform(9, 7)})}));
  EXPECT_EQ(show(33, sa),
            "\\\n\tSA[112]{"
            "\\\n\t\tP[60](#1:IKE:0102030405060708:5#){"
            "\\\n\t\t\tEncryption=AES-CBC {Key.Len=256}, "
            "\\\n\t\t\tPRF=SHA2.256-HMAC, "
            "\\\n\t\t\tIntegrity=SHA2.256-HMAC128, "
            "\\\n\t\t\tKE=ECDH-ECP-256, "
            "\\\n\t\t\tAKE1=<ECDH-brainpoolP256r1>}, "
            "\\\n\t\tP[48](#2:ESP:AABBCCDD:4#){"
            "\\\n\t\t\tEncryption=AES-GCM128 {Key.Len=128}, "
            "\\\n\t\t\tESN=0, "
            "\\\n\t\t\tEncryption=65535, "
            "\\\n\t\t\tAKE4=7}}");
  // Private transform ids are named for a peer that runs this system only.
  const Bytes own = payload(proposal(1, 3, {1, 2, 3, 4}, {transform(1, 65535), transform(3, 65342)}));
  std::string a, b;
  const std::string cipher = ike2_transform_id_name(1, 65535, 1, a), mac = ike2_transform_id_name(3, 65342, 1, b);
  EXPECT_EQ(show(33, own, 1, kIkeOwnProductFeature),
            "\\\n\tSA[32]{\\\n\t\tP[28](#1:ESP:01020304:2#){\\\n\t\t\tEncryption=" + cipher +
                ", \\\n\t\t\tIntegrity=" + mac + "}}");
  EXPECT_EQ(show(33, own),
            "\\\n\tSA[32]{\\\n\t\tP[28](#1:ESP:01020304:2#){\\\n\t\t\tEncryption=65535, "
            "\\\n\t\t\tIntegrity=65342}}");
}

TEST(IkePayloadPrint, TransformNames) {
  std::string scratch;
  const struct {
    uint32_t type, id, features;
    const char* expected;
  } cases[] = {
      {1, 12, 0, "AES-CBC"},
      {1, 1, 0, "<DES.IV64-CBC>"},
      {1, 65280, 0, nullptr},
      {1, 65280, 1, "<MAGMA-CTR>"},
      {1, 99, 0, nullptr},
      {2, 2, 0, "SHA1-HMAC"},
      {2, 3, 0, "<Tiger-HMAC>"},
      {3, 0, 0, "NONE"},
      {3, 2, 0, "SHA1-HMAC96"},
      {4, 0, 0, "NONE"},
      {4, 31, 0, "ECDH-X25519"},
      {4, 65342, 0, nullptr},
      {4, 65342, 1, "VKO-GOST3410.2012.256"},
      {12, 14, 0, "DH-MODP-2048"},
      {5, 1, 0, nullptr},
      {13, 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = ike2_transform_id_name(c.type, c.id, c.features, scratch);
    EXPECT_EQ(got != nullptr ? std::string(got) : "(null)", c.expected != nullptr ? c.expected : "(null)")
        << c.type << ":" << c.id;
  }
}

TEST(IkePayloadPrint, KeIdAuthCertNonce) {
  const Bytes hash(20, 0xAB);
  const std::string hash_hex(40, 'A');
  std::string hash_text;
  for (int i = 0; i < 20; ++i) hash_text += "AB";
  check({
      {34, payload(cat({be16(19), {0, 0}, {0xAA, 0xBB, 0xCC, 0xDD}})), "KE[12](ECDH-ECP-256)"},
      {34, payload(cat({be16(19), {0, 0}, {0xAA, 0xBB, 0xCC, 0xDD}})), "KE[12](ECDH-ECP-256){AABBCCDD}", 3},
      {34, payload(cat({be16(28), {0, 0}})), "KE[8](<ECDH-brainpoolP256r1>)"},
      {34, payload(cat({be16(65342), {0, 0}})), "KE[8](65342)"},
      {34, payload(cat({be16(0), {0, 0}})), "KE[8](NONE)"},
      {35, payload({1, 0, 0, 0, 10, 0, 0, 1}), "IDi[12](IP4){10.0.0.1}"},
      {36, payload(cat({{2, 0, 0, 0}, str("vpn.example")})), "IDr[19](FQDN){\"vpn.example\"}"},
      {35, payload(cat({{3, 0, 0, 0}, str("a b")})),
       "IDi[11](E-Mail){\"a\xC2\xB7"
       "b\"}"},
      {35, payload(cat({{11, 0, 0, 0}, str("k1")})), "IDi[10](KeyID){6B31 (\"k1\")}"},
      {35, payload(cat({{5, 0, 0, 0}, Bytes(15, 0), {1}})), "IDi[24](IP6){::1}"},
      {35, payload({4, 0, 0, 0, 1, 2}), "IDi[10](4)"},
      {39, payload({2, 0, 0, 0, 1, 2, 3, 4}), "AUTH[12](Preshared-Key)"},
      {39, payload({2, 0, 0, 0, 1, 2, 3, 4}), "AUTH[12](Preshared-Key){01020304}", 3},
      {39, payload({14, 0, 0, 0, 3, 0x30, 0x01, 0x00, 0xAA, 0xBB}), "AUTH[14](Sig){300100[3]:AABB}"},
      {39, payload({14, 0, 0, 0, 9, 0x30}), "AUTH[10](Sig)"},
      {39, payload({201, 0, 0, 0}), "AUTH[8](201)"},
      {39, payload({201, 0, 0, 0}), "AUTH[8](GOST3410.94-Sig)", 1, kIkeOwnProductFeature},
      {37, payload({4, 1, 2, 3}), "CERT[8](X.509 Cert){010203}"},
      {37, payload(cat({{12}, hash, str("http://x")})), "CERT[33](Cert Hash & URL){" + hash_text + ":\"http://x\"}"},
      {37, payload({13, 1, 2}), "CERT[7](Bundle Hash & URL){0102}"},
      {37, payload({99}), "CERT[5](99){}"},
      {38, payload(cat({{4}, hash})), "CERTREQ[25](X.509 Cert){ABABAB...ABABAB}"},
      {40, payload({1, 2, 3, 4, 5, 6, 7, 8}), "NONCE[12]010203...060708"},
      {54, payload({0xAA, 0xBB}), "PS[6]"},
      {54, payload({0xAA, 0xBB}), "PS[6]{AABB}", 3},
      {43, payload(str("abc")), "V[7]{Unknown: 616263 (\"abc\")}"},
      {43, payload({1, 0x20}), "V[6]{Unknown: 0120}"},
  });
}

TEST(IkePayloadPrint, NotifyAndDelete) {
  const Bytes cookie = {1, 2, 3, 4, 5, 6, 7, 8};
  auto notify = [](uint32_t type, const Bytes& data, uint8_t protocol = 0, const Bytes& spi = {}) {
    return payload(cat({{protocol, static_cast<uint8_t>(spi.size())}, be16(type), spi, data}));
  };
  check({
      {41, notify(16390, cookie), "N[16](COOKIE){...}"},
      {41, notify(16390, cookie), "N[16](COOKIE){0102030405060708}", 3},
      {41, notify(16388, Bytes(20, 0x11)), "N[28](NAT_DETECTION_SOURCE_IP){...}", 2},
      {41, notify(50100, {10, 0, 0, 1}), "N[12](50100){0A000001}"},
      {41, notify(50100, {10, 0, 0, 1}), "N[12](SWITCH_TO_IP_ADDRESS){10.0.0.1}", 1, kIkeOwnProductFeature},
      {41, notify(50206, {}), "N[8](IKE_OVER_TCP)"},
      {41, notify(16393, {}, 3, {1, 2, 3, 4}), "N[12](ESP:01020304:REKEY_SA)"},
      {41, notify(11, {0xAA, 0, 0, 1}, 2), "N[12](AH::INVALID_SPI){AA000001}"},
      {41, notify(1, {47}), "N[9](UNSUPPORTED_CRITICAL_PAYLOAD){CP}"},
      {41, notify(1, {200}), "N[9](UNSUPPORTED_CRITICAL_PAYLOAD){200}"},
      {41, notify(17, {0, 19}), "N[10](INVALID_KE_PAYLOAD){ECDH-ECP-256}"},
      {41, notify(17, {0, 28}), "N[10](INVALID_KE_PAYLOAD){28}"},
      {41, notify(17, be16(65345)), "N[10](INVALID_KE_PAYLOAD){VKO-GOST3410.2012.512}", 1, kIkeOwnProductFeature},
      {41, notify(17, {1, 2, 3}), "N[11](INVALID_KE_PAYLOAD){010203}"},
      {41, notify(16387, {0x12, 0x34, 2}), "N[11](IPCOMP_SUPPORTED){1234:Compression=DEFLATE}"},
      {41, notify(16387, {0x12, 0x34, 4, 9}), "N[12](IPCOMP_SUPPORTED){1234:Compression=<LZJH>:09}"},
      {41, notify(16387, {0x12}), "N[9](IPCOMP_SUPPORTED){12}"},
      {41, notify(16385, {0, 0, 0, 5}), "N[12](SET_WINDOW_SIZE){5}"},
      {41, notify(16397, {192, 0, 2, 7}), "N[12](ADDITIONAL_IP4_ADDRESS){192.0.2.7}"},
      {41, notify(16434, {0, 5, 20}), "N[11](PUZZLE){SHA2.256-HMAC:20}"},
      {41, notify(16434, {0xFF, 0x3E, 20}), "N[11](PUZZLE){65342:20}"},
      {41, notify(16434, {0xFF, 0x3E, 20}), "N[11](PUZZLE){STREEBOG256-HMAC:20}", 1, kIkeOwnProductFeature},
      {41, notify(16436, cat({{1}, str("ab")})), "N[11](PPK_IDENTITY){OPAQUE=6162 (\"ab\")}"},
      {41, notify(16436, {7, 1}), "N[10](PPK_IDENTITY){7=}"},
      {41, notify(16407, {1, 4, 10, 0, 0, 1}), "N[14](REDIRECT){01040A000001}"},
      {41, notify(60000, {1, 2, 3, 4, 5, 6, 7}), "N[15](60000){010203...050607}"},
      {42, payload({1, 0, 0, 0}), "D[8](IKE)"},
      {42, payload({3, 4, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}), "D[16](ESP:2#){01020304, 05060708}"},
      // A count beyond the payload prints the SPIs that are there.
      {42, payload({3, 4, 0, 9, 1, 2, 3, 4}), "D[12](ESP:9#){01020304}"},
  });
}

TEST(IkePayloadPrint, NotifyDataPrinterOfTheSaCode) {
  ike_set_notify_data_printer([](uint32_t type, const uint8_t*, size_t length, IkeLogText& log, uint32_t) {
    if (type != IKE2_N_REDIRECT) return false;
    ike_log_append_text(log, ("gw:" + std::to_string(length)).c_str());
    return true;
  });
  ike_set_signature_alg_printer([](const uint8_t*, size_t, IkeLogText& log) {
    ike_log_append_text(log, "sha256WithRSA");
    return true;
  });
  const Bytes redirect = payload(cat({{0, 0}, be16(16407), {1, 4, 10, 0, 0, 1}}));
  const Bytes sync = payload(cat({{0, 0}, be16(16422), {0, 0, 0, 1}}));
  const Bytes auth = payload({14, 0, 0, 0, 3, 0x30, 0x01, 0x00, 0xAA});
  EXPECT_EQ(show(41, redirect), "\\\n\tN[14](REDIRECT){gw:6}");
  EXPECT_EQ(show(41, sync), "\\\n\tN[12](IKEV2_MESSAGE_ID_SYNC){00000001}");
  EXPECT_EQ(show(39, auth), "\\\n\tAUTH[13](Sig){sha256WithRSA[3]:AA}");
  ike_set_notify_data_printer(nullptr);
  ike_set_signature_alg_printer(nullptr);
}

TEST(IkePayloadPrint, TrafficSelectors) {
  const Bytes a1 = {10, 0, 0, 1, 10, 0, 0, 1};
  const Bytes net = {10, 0, 0, 0, 10, 0, 0, 255};
  Bytes v6(32, 0);
  v6[15] = 1;
  v6[31] = 9;
  auto ts = [](std::initializer_list<Bytes> selectors) {
    return payload(cat({{static_cast<uint8_t>(selectors.size()), 0, 0, 0}, cat(selectors)}));
  };
  check({
      {44, ts({selector(7, 6, 443, 443, a1), selector(7, 17, 0, 65535, net)}),
       "TSi[40](2#){10.0.0.1:tcp:443, 10.0.0.0-10.0.0.255:udp}"},
      {45, ts({selector(7, 6, 65535, 0, a1)}), "TSr[24](1#){10.0.0.1:tcp:-}"},
      {45, ts({selector(7, 0, 0, 65535, a1)}), "TSr[24](1#){10.0.0.1}"},
      {45, ts({selector(7, 132, 1, 1024, a1)}), "TSr[24](1#){10.0.0.1:sctp:1-1024}"},
      {45, ts({selector(7, 1, 0x0800, 0x0800, a1)}), "TSr[24](1#){10.0.0.1:icmp:8.0}"},
      {45, ts({selector(7, 1, 0x0300, 0x03FF, a1)}), "TSr[24](1#){10.0.0.1:icmp:3.0-3.255}"},
      {45, ts({selector(7, 1, 0, 65535, a1)}), "TSr[24](1#){10.0.0.1:icmp}"},
      {45, ts({selector(7, 50, 0x0102, 0x0304, a1)}), "TSr[24](1#){10.0.0.1:50:01020304}"},
      {45, ts({selector(8, 17, 53, 53, v6)}), "TSr[48](1#){::1-::9:udp:53}"},
      {45, ts({selector(9, 6, 1, 2, {})}), "TSr[16](1#){(9:6)[8]}"},
      {45, ts({selector(9, 6, 1, 2, {})}), "TSr[16](1#){(9:6)[8]{00010002}}", 2},
      // A selector longer than the payload ends the list.
      {45, payload({1, 0, 0, 0, 7, 6, 0, 16, 0, 1}), "TSr[14](1#){}"},
  });
}

TEST(IkePayloadPrint, EncryptedAndFragments) {
  const Bytes sk = payload(cat({{1, 2, 3, 4, 5, 6, 7, 8}, {0xEE, 0xEE}, {0xC1, 0xC2, 0xC3, 0xC4}}));
  IkePayloadContext sa;
  sa.has_transforms = true;
  sa.iv_length = 8;
  sa.icv_length = 4;
  IkePayloadContext too_long = sa;
  too_long.iv_length = 32;
  IkePayloadContext reassembled = sa;
  reassembled.fragments = 3;
  reassembled.reassembled_length = 70000;
  IkePayloadContext small = reassembled;
  small.reassembled_length = 1200;
  const Bytes ef = payload(cat({be16(2), be16(3), {1, 2, 3, 4, 5, 6, 7, 8}, {0xEE}, {0xC1, 0xC2, 0xC3, 0xC4}}));
  check({
      {46, sk, "E[18]{...}"},
      {46, sk, "E[18]", 2, 0, &sa},
      {46, sk, "E[18](IV[8]=0102030405060708, ICV[4]=C1C2C3C4)", 3, 0, &sa},
      {46, sk, "E[18]", 3, 0, &too_long},
      {46, payload({}, 0x80), "3*EF![...]->E[(70000)]", 1, 0, &reassembled},
      {46, sk, "3*EF[...]->E[1200]", 1, 0, &small},
      {53, ef, "EF[21](#2:3#){...}"},
      {53, ef, "EF[21](#2:3#, IV[8]=0102030405060708, ICV[4]=C1C2C3C4){...}", 3, 0, &sa},
  });
}

TEST(IkePayloadPrint, ConfigurationAndEap) {
  const Bytes reply = payload(cat(
      {{2, 0, 0, 0}, {0, 1, 0, 4, 10, 0, 0, 5}, {0, 25, 0, 6}, str("ex.com"), {0x75, 0x30, 0, 2, 1, 2}, {0, 3, 0, 0}}));
  const Bytes identity = payload(cat({{2, 7, 0, 10, 1}, str("alice")}));
  // A gateway's backslash and line feed would otherwise continue the log record with a line of the gateway's own.
  const Bytes forged = payload(cat({{2, 0, 0, 0}, {0, 25, 0, 4}, str("a\\\nb")}));
  check({
      {47, reply, "CP[36](REPLY){IP4.Address=10.0.0.5, DNS.Domain=\"ex.com\", 30000=0102, IP4.DNS}"},
      {47, forged, "CP[16](REPLY){DNS.Domain=\"a\\x5C\\nb\"}"},
      {47, reply, "CP[36](REPLY){IP4.Address=10.0.0.5, DNS.Domain=\"ex.com\", LSP.Body=0102, IP4.DNS}", 1,
       kIkePolicyServerFeature},
      {47, payload({9, 0, 0, 0}), "CP[8](9){}"},
      {48, identity, "EAP[14]{Response:7[10]Identity=\"alice\"}"},
      {48, payload(cat({{1, 7, 0, 5, 1}})), "EAP[9]{Request:7[5]Identity}"},
      {48, payload({2, 1, 0, 7, 3, 4, 26}), "EAP[11]{Response:1[7]Nak=MD5-Challenge,MS-EAP}"},
      {48, payload({1, 2, 0, 6, 26, 2}), "EAP[10]{Request:2[6]MS-EAP=Response}"},
      {48, payload({1, 2, 0, 5, 99}), "EAP[9]{Request:2[5]99}"},
      {48, payload({3, 9, 0, 4}), "EAP[8]{Success:9[4]}"},
      {48, payload({9, 9, 0, 4}), "EAP[8]{9:9[4]}"},
  });
}

TEST(IkePayloadPrint, HeadsSeparatorsAndBounds) {
  IkeLogText log;
  log.verbosity = 1;
  const Bytes ke = payload(cat({be16(31), {0, 0}}));
  const Bytes nonce = payload({1, 2}, 0x81);
  ike_log_append_payload(ke.data(), ke.size(), 34, log, 2, 0, nullptr, true);
  ike_log_append_payload(nonce.data(), nonce.size(), 40, log, 2, 0, nullptr, true);
  EXPECT_EQ(log.text, "\\\n\tKE[8](ECDH-X25519), \\\n\tNONCE!.[6]0102");
  // Other versions, unknown types, an off text and a short buffer print nothing.
  EXPECT_EQ(show(34, ke, 0), "");
  IkeLogText v1;
  v1.verbosity = 1;
  ike_log_append_payload(ke.data(), ke.size(), 34, v1, 1, 0, nullptr, true);
  EXPECT_EQ(v1.text, "");
  EXPECT_EQ(show(49, ke), "");
  EXPECT_EQ(show(34, Bytes{0, 0, 0}), "");
  // A length field beyond the bytes held: only what is there is read.
  const Bytes cut = {0, 0, 0x10, 0, 1, 0, 0, 0, 10, 0};
  EXPECT_EQ(show(35, cut), "\\\n\tIDi[4096](IP4){0A00}");
}

TEST(IkeCfgAttrPrint, AttributeForms) {
  auto one = [](const Bytes& a, uint32_t flags, bool with_length) {
    IkeLogText log;
    log.verbosity = 1;
    ike_log_append_cfg_attr(a.data(), log, flags, with_length, nullptr);
    return log.text;
  };
  Bytes ip6 = {0, 8, 0, 17, 0xFE, 0x80};
  ip6.resize(4 + 15, 0);
  ip6.push_back(1);
  ip6.push_back(64);
  const uint32_t ps = kIkePolicyServerFeature;
  const struct {
    Bytes attribute;
    uint32_t flags;
    bool with_length;
    std::string expected;
  } cases[] = {
      {{0, 1, 0, 4, 10, 0, 0, 5}, 0, false, "IP4.Address=10.0.0.5"},
      {{0, 1, 0, 4, 10, 0, 0, 5}, 0, true, "IP4.Address[4]=10.0.0.5"},
      {{0, 1, 0, 0}, 0, true, "IP4.Address[0]"},
      {{0, 1, 0, 0}, 0, false, "IP4.Address"},
      {{0, 2, 0, 3, 1, 2, 3}, 0, false, "IP4.Netmask=010203"},
      {{0, 13, 0, 8, 10, 0, 0, 0, 255, 255, 255, 0}, 0, false, "IP4.Subnet=10.0.0.0:255.255.255.0"},
      {ip6, 0, false, "IP6.Address=FE80:0:0:0:0:0:0:1/64"},
      {{0, 7, 0, 3, 'v', ' ', '1'}, 0, false, "App.Version=\"v 1\""},
      {{0, 14, 0, 6, 0, 1, 0, 25, 0x75, 0x30}, 0, false, "Supported.Attrs=IP4.Address, DNS.Domain, 30000"},
      {{0, 14, 0, 6, 0, 1, 0, 25, 0x75, 0x30}, ps, false, "Supported.Attrs=IP4.Address, DNS.Domain, LSP.Body"},
      {{0, 14, 0, 3, 0, 1, 9}, 0, false, "Supported.Attrs=IP4.Address, 09"},
      {{0xF5, 0x2F, 0, 2}, ps, true, "PMP.Version=2"},
      {{0xF5, 0x2F, 0, 2}, 0, false, "29999=0002"},
      {{0x75, 0x32, 0, 4, 0, 0, 1, 0}, ps, false, "LSP.Position=256"},
      {{0x75, 0x33, 0, 2, 'h', 'i'}, ps, false, "LSP.Hash=\"hi\""},
      {{0x75, 0x36, 0, 7, 1, 2, 3, 4, 5, 6, 7}, ps, false, "Status=010203...050607"},
      {{0x75, 0x36, 0, 1, 1}, 0, false, "30006=01"},
      {{0, 99, 0, 1, 7}, 0, true, "99[1]=07"},
      {{0x80, 99, 0, 7}, 0, true, "99=0007"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.attribute, c.flags, c.with_length), c.expected);
}

TEST(IkeCfgAttrPrint, RequestReceivedAndVerdicts) {
  auto request = [](uint32_t kind, const Bytes& attributes) {
    IkeLogText log;
    log.verbosity = 1;
    ike_log_append_cfg_request(kind, attributes.data(), attributes.size(), log, 0);
    return log.text;
  };
  EXPECT_EQ(request(1, {0, 1, 0, 0, 0, 3, 0, 0, 0, 25, 0, 0}), "\tRequested:\tIP4.Address, IP4.DNS, DNS.Domain");
  EXPECT_EQ(request(1, {}), "\tRequested:\tNone");
  EXPECT_EQ(request(1, {0, 1, 0, 9}), "\tRequested:\tNone");  // runs past the end
  EXPECT_EQ(request(3, {0, 1, 0, 0}), "");

  IkeCfgReceived received;
  received.type = 2;
  received.attributes = {{1, 1, {10, 0, 0, 5}},    {0x8003, 1, {10, 0, 0, 53}},
                         {0x4000 | 255, 1, {'v'}}, {0x8003, 1, {10, 0, 0, 54}},
                         {9, 3, {0, 2}},           {1, 1, {}}};
  auto received_text = [&](uint32_t kind, uint32_t flags) {
    IkeLogText log;
    log.verbosity = 1;
    ike_log_append_cfg_received(log, kind, received, flags);
    return log.text;
  };
  EXPECT_EQ(received_text(2, 0), " \\\n\t\tReceived:\tIP4.Address=10.0.0.5, 29999=0002, IP4.Address");
  EXPECT_EQ(received_text(3, kIkePolicyServerFeature), "\tReceived:\tIP4.Address=10.0.0.5, PMP.Version=2, IP4.Address");
  EXPECT_EQ(received_text(1, 0), "");
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_cfg_verdicts(received, log, 0);
  EXPECT_EQ(log.text, " \\\n\t\tAccepted:\tIP4.DNS=10.0.0.53, IP4.DNS=10.0.0.54 \\\n\t\tRejected:\tApp.Version=\"v\"");
  IkeCfgReceived none;
  IkeLogText empty;
  empty.verbosity = 1;
  ike_log_append_cfg_verdicts(none, empty, 0);
  EXPECT_EQ(empty.text, " \\\n\t\tAccepted:\tNone \\\n\t\tRejected:\tNone");
  IkeLogText off;
  ike_log_append_cfg_verdicts(received, off, 0);
  ike_log_append_cfg_received(off, 2, received, 0);
  EXPECT_EQ(off.text, "");
}

TEST(IkeNotifyNames, TableAndSuffix) {
  const struct {
    uint32_t type, flags;
    const char* expected;
  } names[] = {
      {1, 0, "UNSUPPORTED_CRITICAL_PAYLOAD"},
      {7, 0, "INVALID_SYNTAX"},
      {47, 0, "STATE_NOT_FOUND"},
      {16384, 0, "INITIAL_CONTACT"},
      {16431, 0, "SIGNATURE_HASH_ALGORITHMS"},
      {16441, 0, "ADDITIONAL_KEY_EXCHANGE"},
      {50206, 0, "IKE_OVER_TCP"},
      {50100, 0, nullptr},
      {50100, 1, "SWITCH_TO_IP_ADDRESS"},
      {2, 0, nullptr},
      {16, 0, nullptr},
      {16414, 0, nullptr},
  };
  for (const auto& n : names) {
    const char* got = ike2_notify_name(n.type, n.flags);
    EXPECT_EQ(got != nullptr ? std::string(got) : "(null)", n.expected != nullptr ? n.expected : "(null)") << n.type;
  }
  auto suffix = [](uint32_t payload_type, uint32_t version, const Bytes* p, uint32_t type, uint32_t features,
                   uint32_t level = 1) {
    IkeTextRecord record;
    record.log_level = level;
    ike_append_notify_suffix(payload_type, version, p != nullptr ? p->data() : nullptr, p != nullptr ? p->size() : 0,
                             type, features, record);
    return record.text;
  };
  const Bytes n50100 = payload(cat({{0, 0}, be16(50100)}));
  const Bytes short_one = {0, 0, 0, 8, 0, 0, 0xC3};
  EXPECT_EQ(suffix(41, 2, nullptr, 16390, 0), ":COOKIE");
  EXPECT_EQ(suffix(41, 2, &n50100, 16390, 0), ":50100");
  EXPECT_EQ(suffix(41, 2, &n50100, 0, 1), ":SWITCH_TO_IP_ADDRESS");
  EXPECT_EQ(suffix(41, 2, &short_one, 16390, 0), "");
  EXPECT_EQ(suffix(41, 1, nullptr, 16390, 0), "");
  EXPECT_EQ(suffix(40, 2, nullptr, 16390, 0), "");
  EXPECT_EQ(suffix(41, 2, nullptr, 16390, 0, 0), "");
}

TEST(IkePayloadPrint, PpkIdentityForm) {
  uint8_t opaque[] = {'i', 'd'};
  const struct {
    uint16_t kind;
    std::string expected;
  } cases[] = {{10, "OPAQUE=6964 (\"id\")"}, {11, "FIXED=6964 (\"id\")"}, {3, "?=6964"}};
  for (const auto& c : cases) {
    IkeIdentity id;
    ike_id_init(id);
    ASSERT_TRUE(ike_id_assign(id, c.kind, opaque, sizeof(opaque)));
    IkeLogText log;
    log.verbosity = 1;
    ike_print_id(id, log, 1);
    EXPECT_EQ(log.text, c.expected);
    IkeLogText policy;
    policy.verbosity = 1;
    lp_print_ipsecid(id, policy, 1);
    EXPECT_EQ(policy.text, c.expected);
    ike_id_free(id);
  }
}

// Random payloads, and mutations of valid ones, for every type at every verbosity: each is printed from
// an exact-size copy so that a read past its bytes is caught.
TEST(IkePayloadPrint, RandomPayloadsStayInBounds) {
  const Bytes seeds[] = {
      payload(proposal(1, 1, kIkeSpi, {transform(1, 12, {0x80, 0x0E, 0x01, 0x00}), transform(4, 19)})),
      payload(cat({{2, 0, 0, 0}, {0, 1, 0, 4, 10, 0, 0, 5}, {0, 14, 0, 2, 0, 1}})),
      payload({2, 0, 0, 0, 7, 6, 0, 16, 0, 0, 255, 255, 10, 0, 0, 1, 10, 0, 0, 2}),
      payload({3, 4, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}),
      payload({2, 7, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'}),
      payload({0, 0, 0x40, 0x06, 1, 2, 3, 4}),
  };
  const uint32_t types[] = {33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 53, 54};
  IkePayloadContext context;
  context.has_transforms = true;
  context.iv_length = 8;
  context.icv_length = 12;
  std::mt19937 random(2302);
  const size_t runs = vt_test::cases(20000, 200);
  for (size_t i = 0; i < runs; ++i) {
    Bytes bytes;
    if (i % 2 == 0) {
      bytes.resize(random() % 64);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      if (bytes.size() >= 4 && random() % 2 == 0) {
        bytes[2] = static_cast<uint8_t>(bytes.size() >> 8);
        bytes[3] = static_cast<uint8_t>(bytes.size());
      }
    } else {
      bytes = seeds[random() % std::size(seeds)];
      const size_t flips = 1 + random() % 4;
      for (size_t f = 0; f < flips && !bytes.empty(); ++f)
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      if (random() % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
    }
    const uint8_t* copy = bytes.empty() ? nullptr : new uint8_t[bytes.size()];
    if (copy != nullptr) std::memcpy(const_cast<uint8_t*>(copy), bytes.data(), bytes.size());
    IkeLogText log;
    log.verbosity = 1 + static_cast<uint32_t>(random() % 3);
    const uint32_t flags = static_cast<uint32_t>(random() % 2) | (random() % 2 ? kIkePolicyServerFeature : 0);
    const uint32_t type = types[random() % std::size(types)];
    ike_log_append_payload(copy, bytes.size(), type, log, 2, flags, random() % 2 ? &context : nullptr, true);
    EXPECT_EQ(log.text.rfind("\\\n\t", 0) == 0, copy != nullptr && bytes.size() >= 4);
    delete[] copy;
  }
}

}  // namespace
