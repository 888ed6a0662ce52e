// The SA payloads of a real IKEv2 initiator rated against installed rules: strongSwan's charon, in a network
// namespace of its own, starts IKE_SA_INIT towards a second namespace where tcpdump captures the first request;
// tshark decodes its transforms, which go through the engine's IANA correspondence into the ids the policy rates.
#include "ike_test_util.h"
#include "test_util.h"

#include <ike/alg_vocab.h>
#include <policy/ike_proposals.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace ike_policy_test;
using policy_test::have;
using policy_test::quote;
using policy_test::run;
using policy_test::writeFile;

namespace {

const char* const kCharon = "/usr/lib/ipsec/charon";

// Two namespaces joined by a veth pair, 192.0.2.1 (charon's) and 192.0.2.2; removed with the object.
class NamespacePair {
public:
  NamespacePair() : a_("vtpolA" + std::to_string(getpid())), b_("vtpolB" + std::to_string(getpid())) {
    down();
    ok_ = run("ip netns add " + a_ + " && ip netns add " + b_ + " && ip -n " + a_ +
              " link add va type veth peer name vb netns " + b_ + " && ip -n " + a_ +
              " addr add 192.0.2.1/24 dev va && ip -n " + b_ + " addr add 192.0.2.2/24 dev vb && ip -n " + a_ +
              " link set va up && ip -n " + b_ + " link set vb up && ip -n " + a_ + " link set lo up && ip -n " + b_ +
              " link set lo up") == 0;
  }
  ~NamespacePair() { down(); }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

private:
  void down() { run("ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null"); }
  std::string a_, b_;
  bool ok_ = false;
};

struct Captured {
  uint32_t encr = 0, prf = 0, integ = 0, dh = 0, keyBits = 0;
  std::string raw;
};

// Runs charon with one IKE proposal until its first IKE_SA_INIT request is captured; the transforms tshark reads.
bool captureProposal(const NamespacePair& ns, const std::string& dir, const std::string& proposal, Captured& out,
                     std::string& why) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/run");
  writeFile(dir + "/strongswan.conf",
            "charon {\n  load = random nonce aes sha1 sha2 hmac gcm openssl kernel-netlink socket-default vici\n"
            "  retransmit_tries = 2\n  retransmit_timeout = 1\n  retransmit_base = 1.4\n"
            "  plugins { vici { socket = unix://" +
                dir + "/charon.vici } }\n  filelog { log { path = " + dir +
                "/charon.log\n    default = 1 } }\n}\nswanctl { socket = unix://" + dir + "/charon.vici }\n");
  writeFile(
      dir + "/swanctl.conf",
      "connections { c { remote_addrs = 192.0.2.2\n local_addrs = 192.0.2.1\n version = 2\n proposals = " + proposal +
          "\n local { auth = psk\n id = a }\n remote { auth = psk\n id = b }\n"
          " children { c { esp_proposals = aes128-sha256 } } } }\n"
          "secrets { ike { secret = 0123456789abcdef } }\n");
  const std::string env = "env STRONGSWAN_CONF=" + quote(dir + "/strongswan.conf") + " ";
  // tcpdump stops after the first packet, or after 15 seconds; charon gets its own /run for its pid file.
  const std::string script =
      "cd " + quote(dir) + " || exit 1\n" + "ip netns exec " + ns.b() +
      " timeout 15 tcpdump --immediate-mode -i vb -c 1 -w cap.pcap udp port 500 >tcpdump.log 2>&1 &\n"
      "TD=$!\n" +
      "ip netns exec " + ns.a() + " unshare --mount --propagation private sh -c " +
      quote("mount --bind " + dir + "/run /run && exec " + env + kCharon) + " >charon.out 2>&1 &\n" +
      "CH=$!\n"
      "i=0; while [ ! -S charon.vici ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
      "sleep 0.5\n"
      "ip netns exec " +
      ns.a() + " " + env + "swanctl --load-all --file swanctl.conf >swanctl.log 2>&1\n" + "ip netns exec " + ns.a() +
      " " + env + "timeout 8 swanctl --initiate --ike c --timeout 3 >>swanctl.log 2>&1 &\n" +
      "SW=$!\n"
      "wait $TD; RC=$?\n"
      "kill $CH 2>/dev/null; wait $CH\n"
      "kill $SW 2>/dev/null; wait $SW\n"
      "exit $RC\n";
  writeFile(dir + "/capture.sh", script);
  std::string output;
  if (run("timeout 40 sh " + quote(dir + "/capture.sh") + " 2>&1", &output) != 0) {
    why = "no capture: " + output + policy_test::readFile(dir + "/tcpdump.log") +
          policy_test::readFile(dir + "/swanctl.log");
    return false;
  }
  std::string fields;
  if (run("tshark -r " + quote(dir + "/cap.pcap") +
              " -T fields -E separator='|' -E aggregator=';' -E occurrence=a -e isakmp.tf.id.encr -e isakmp.tf.id.prf"
              " -e isakmp.tf.id.integ -e isakmp.tf.id.dh -e isakmp.ike2.attr.key_length 2>/dev/null",
          &fields) != 0) {
    why = "tshark failed";
    return false;
  }
  out.raw = fields;
  std::vector<std::string> parts;
  std::stringstream s(fields.substr(0, fields.find('\n')));
  for (std::string p; std::getline(s, p, '|');) parts.push_back(p);
  parts.resize(5);
  auto first = [](const std::string& v) {
    return v.empty() ? 0u : static_cast<uint32_t>(std::stoul(v.substr(0, v.find(';'))));
  };
  out.encr = first(parts[0]);
  out.prf = first(parts[1]);
  out.integ = first(parts[2]);
  out.dh = first(parts[3]);
  out.keyBits = first(parts[4]);
  return out.encr != 0;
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
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (access(kCharon, X_OK) != 0 || !have("swanctl") || !have("tshark") || !have("tcpdump"))
    GTEST_SKIP() << "strongSwan's charon and swanctl, tcpdump and tshark are needed";
  NamespacePair ns;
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

  const std::string dir = ::testing::TempDir() + "vt_ike_interop_" + std::to_string(getpid());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(proposals[i]);
    Captured c;
    std::string why;
    ASSERT_TRUE(captureProposal(ns, dir, proposals[i], c, why)) << why;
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
  std::filesystem::remove_all(dir);
}
