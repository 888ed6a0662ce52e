// The SA payloads of a real IKEv2 initiator rated against installed rules: strongSwan's charon, in a network
// namespace of its own, starts IKE_SA_INIT towards a second namespace where tcpdump captures the first request;
// tshark decodes its transforms, which go through the engine's IANA correspondence into the ids the policy rates.
#include "ike_test_util.h"
#include "test_util.h"

#include <ike/alg_vocab.h>
#include <policy/ike_proposals.h>

#include <gtest/gtest.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace ike_policy_test;
using policy_test::quote;
using policy_test::run;

namespace {

namespace ss = vt_test::strongswan;

struct Captured {
  uint32_t encr = 0, prf = 0, integ = 0, dh = 0, keyBits = 0;
  std::string raw;
};

// charon in A, with one connection per proposal towards B where nothing answers.
std::string connections(const char* const* proposals, int count) {
  std::string text = "connections {\n";
  for (int i = 0; i < count; ++i)
    text += " c" + std::to_string(i) +
            " { remote_addrs = 192.0.2.2\n local_addrs = 192.0.2.1\n version = 2\n proposals = " + proposals[i] +
            "\n local { auth = psk\n id = a }\n remote { auth = psk\n id = b }\n"
            " children { c { esp_proposals = aes128-sha256 } } }\n";
  return text + "}\nsecrets { ike { secret = 0123456789abcdef } }\n";
}

// Starts each connection in turn once the request of the one before is captured in B; the transforms tshark reads
// in each first IKE_SA_INIT request. charon retransmits nothing, so the capture holds one request per connection.
bool captureProposals(const ss::NetnsPair& ns, const ss::Charon& charon, int count, std::vector<Captured>& out,
                      std::string& why) {
  const std::string pcap = charon.dir() + "/cap.pcap";
  {
    ss::Capture capture(ns.b(), "vb", pcap, "udp port 500");
    if (!capture.ok()) {
      why = "tcpdump did not start";
      return false;
    }
    for (int n = 0; n < count; ++n) {
      // Nothing answers: swanctl is left to give up in the background.
      ss::shell("cd " + quote(charon.dir()) + " && ip netns exec " + ns.a() +
                " env STRONGSWAN_CONF=" + quote(charon.dir() + "/strongswan.conf") +
                " timeout 8 swanctl --initiate --ike c" + std::to_string(n) + " --timeout 3 >>swanctl.log 2>&1 &");
      if (!vt_test::waitUntil([&] { return ss::readPcapUdp(pcap).size() > size_t(n); }, std::chrono::seconds(15))) {
        why = "no capture of connection " + std::to_string(n) + ": " + charon.tail();
        return false;
      }
    }
  }
  std::string fields;
  if (run("tshark -r " + quote(pcap) +
              " -T fields -E separator='|' -E aggregator=';' -E occurrence=a -e isakmp.tf.id.encr"
              " -e isakmp.tf.id.prf -e isakmp.tf.id.integ -e isakmp.tf.id.dh -e isakmp.ike2.attr.key_length"
              " 2>/dev/null",
          &fields) != 0) {
    why = "tshark failed";
    return false;
  }
  std::stringstream lines(fields);
  for (std::string line; std::getline(lines, line) && out.size() < size_t(count);) {
    Captured c;
    c.raw = line;
    std::vector<std::string> parts;
    std::stringstream s(line);
    for (std::string p; std::getline(s, p, '|');) parts.push_back(p);
    parts.resize(5);
    auto first = [](const std::string& v) {
      return v.empty() ? 0u : static_cast<uint32_t>(std::stoul(v.substr(0, v.find(';'))));
    };
    c.encr = first(parts[0]);
    c.prf = first(parts[1]);
    c.integ = first(parts[2]);
    c.dh = first(parts[3]);
    c.keyBits = first(parts[4]);
    out.push_back(c);
  }
  if (out.size() != size_t(count)) why = "tshark read " + std::to_string(out.size()) + " requests: " + fields;
  return out.size() == size_t(count);
}

IkeSaTransform toTransform(const Captured& c) {
  IkeSaTransform x;
  x.protocol = IKE_PROPOSAL_IKE;
  x.cipher = ike_iana_to_alg(IKE_TRANSFORM_ENCR, c.encr, false) | (c.keyBits / 8);
  x.prf = ike_iana_to_alg(IKE_TRANSFORM_PRF, c.prf, false);
  x.integrity = c.integ != 0 ? ike_iana_to_alg(IKE_TRANSFORM_INTEG, c.integ, false) : 0;
  x.ke = ike_iana_to_alg(IKE_TRANSFORM_KE, c.dh, false);
  return x;
}

}  // namespace

TEST(IkeInterop, StrongSwanProposalsRateAgainstTheRules) {
  if (const std::string why = ss::missing({"tshark", "tcpdump"}); !why.empty()) GTEST_SKIP() << why;
  ss::NetnsPair ns("pol");
  ASSERT_TRUE(ns.ok());

  // One rule lists the three suites, one section each; the "others" rules each leave one suite out.
  const char* const sections[3] = {
      "params_ike( cipher = AES-CBC-256 prf = SHA2.256-HMAC integrity = SHA2.256-HMAC128 ke = DH-MODP-2048 )",
      "params_ike( cipher = AES-GCM128-128 prf = SHA2.256-HMAC ke = ECDH-ECP-256 )",
      "params_ike( cipher = AES-CBC-256 prf = SHA2.384-HMAC integrity = SHA2.384-HMAC192 ke = ECDH-X25519 )"};
  const char* const proposals[3] = {"aes256-sha256-modp2048", "aes128gcm16-prfsha256-ecp256", "aes256-sha384-x25519"};
  std::string policy;
  auto rule = [&](const std::string& name, const std::string& transforms, int n) {
    policy +=
        "filter f" + name + " ( peer = netobj( ip = 10.9.0." + std::to_string(n) + " ) rules = ( r" + name +
        " ) )\nrule_ipsec r" + name + " ( keyman = " + name +
        " bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ) )\n"
        "rule_isakmp " +
        name + " ( remote = ikepeer( ip = 192.0.2." + std::to_string(n) +
        " ) keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 ) transforms = " + transforms + " ) )\n";
  };
  rule("all", std::string(sections[0]) + ", " + sections[1] + ", " + sections[2], 10);
  for (int i = 0; i < 3; ++i)
    rule("without" + std::to_string(i), std::string(sections[(i + 1) % 3]) + ", " + sections[(i + 2) % 3], 11 + i);
  ASSERT_TRUE(install(policy));

  ss::Scratch dir("vt_ike_interop");
  ss::Charon charon(ns.a(), dir.path() + "/a");
  charon.options.plugins = "random nonce aes sha1 sha2 hmac gcm openssl kernel-netlink socket-default vici";
  // Only the first request of each connection is looked at, and none may stray into the next one's capture.
  charon.options.settings = "retransmit_tries = 0\n  retransmit_timeout = 1";
  charon.writeSwanctlConf(connections(proposals, 3));
  ASSERT_TRUE(charon.start()) << charon.tail();
  ASSERT_TRUE(charon.loadAll()) << charon.tail();
  std::vector<Captured> captured;
  std::string why;
  ASSERT_TRUE(captureProposals(ns, charon, 3, captured, why)) << why;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(proposals[i]);
    const Captured& c = captured[i];
    IkeSaTransform x = toTransform(c);
    ASSERT_NE(x.cipher & 0xFFFFFF00u, 0u) << c.raw;
    ASSERT_NE(x.prf, 0u) << c.raw;
    ASSERT_NE(x.ke, 0u) << c.raw;
    EXPECT_EQ(lpValidateIke2SaTransform(ikeRule("all"), x, nullptr), 0u) << c.raw;
    EXPECT_EQ(lp_check_params_ike_grouping(x, nullptr), 0u) << c.raw;
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(lpValidateIke2SaTransform(ikeRule("without" + std::to_string(j)), x, nullptr), i == j ? 255u : 0u)
          << "rule without suite " << j << ": " << c.raw;
  }
}
