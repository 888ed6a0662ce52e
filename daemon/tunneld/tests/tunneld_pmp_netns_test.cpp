// The policy-server mode's certificates in the running daemon, against charon: the activation from the policy
// server finds its RSA certificate on the token through the certificate manager once the certificate is imported and
// opens the policy-server session with it; a user's gate list becomes a policy whose gate certificate is found the
// same way, and traffic passes the gate's tunnel under it.
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "charon_certs.h"
#include <vt_test/tunneld_root.h>

using namespace tunneld_test;

namespace {

// The policy server's suites that charon accepts.
constexpr const char* kServerSuites =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy_server_algs>\n"
    "  <ike cipher=\"AES-GCM128-256\" prf=\"SHA2.256-HMAC\" group=\"ECDH-ECP-256\"/>\n"
    "  <ipsec>\n    <esp>cipher = AES-GCM128-256</esp>\n  </ipsec>\n</policy_server_algs>\n";

// charon answers the policy-server session: our identity is the subject of our RSA certificate.
constexpr const char* kServerConnection =
    "connections {\n pmp { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
    "  proposals = aes256gcm16-prfsha256-ecp256\n"
    "  local { auth = pubkey\n    certs = rsa.charon.pem\n    id = rsa.charon.vt }\n"
    "  remote { auth = pubkey\n    id = \"CN=rsa.tunneld.vt\" } }\n}\n";

void writeServerSuites(Root& root) {
  fs::create_directories(root.path + "/etc/veltran");
  std::ofstream(root.path + "/etc/veltran/policy_server_algs.xml") << kServerSuites;
}

// At the start no certificate of the subject is on the token, so the activation waits for it; the import over the
// bridge wakes it, and the session's IKE SA comes up with the certificate the certificate manager selected.
TEST(Tunneld, PolicyServerSessionWithTheCertificateOnTheToken) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonCerts t("tunneld_pmp", "tpm");
  t.root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_PMP");
  t.root.setSetting("PMP_SERVERS", "192.0.2.2");
  t.root.setSetting("PMP_AUTH", "PMPAUTH_SIG");
  t.root.setSetting("PMP_IDTYPE", "PMPID_DN");
  t.root.setSetting("LOCAL_CERT_SUBJECT", "CN=rsa.tunneld.vt");
  t.root.setSetting("PMP_TIMEOUT", "5");
  writeServerSuites(t.root);
  ASSERT_NO_FATAL_FAILURE(t.setUp(kServerConnection));

  std::string list;
  ASSERT_TRUE(t.established("pmp", list, std::chrono::seconds(20))) << list << t.charon->tail(60) << t.root.eventLog();
  const std::string log = t.charon->log();
  for (const char* text : {"received end entity cert \"CN=rsa.tunneld.vt\"",
                           "authentication of 'CN=rsa.tunneld.vt' with RSA_EMSA_PKCS1_SHA2_256 successful"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  // The selection is the certificate manager's, logged as such (the event log is written behind).
  std::string events;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        events = t.root.eventLog();
        return events.find("Local certificate is selected: CN=rsa.tunneld.vt") != std::string::npos &&
               events.find("Purpose:\tDIZo2") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << events;
  t.charon->stop();
  // The session's request is still waiting for the server's attributes: the daemon is not asked to stop in order.
  t.root.stop(SIGKILL);
}

// charon is the gate: our identity is the subject of the gate's certificate, the traffic behind it 10.7.0.0/24.
constexpr const char* kGateConnection =
    "connections {\n gate { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
    "  proposals = aes256gcm16-prfsha256-ecp256\n"
    "  local { auth = pubkey\n    certs = rsa.charon.pem\n    id = rsa.charon.vt }\n"
    "  remote { auth = pubkey\n    id = \"CN=rsa.tunneld.vt\" }\n"
    "  children { gate { esp_proposals = aes256gcm16\n    local_ts = 10.7.0.0/24\n    remote_ts = 10.6.0.0/24 } } "
    "}\n}\n";

// root's gate list names charon, our RSA certificate's subject and the network behind charon: the activation
// answers once the gate is found, the generated policy becomes root's (kind 7) with the certificate the
// certificate manager selected, and the daemon opens the gate's IKE SA and Child SA with charon under it; pings to
// the network behind the gate pass the tunnel.
TEST(Tunneld, GatePolicyWithTheCertificateOnTheToken) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonCerts t("tunneld_gate", "tgt");
  // The real packet engine brings the ESP algorithms of the gate's Child SA.
  t.kernelHost = true;
  writeServerSuites(t.root);
  ASSERT_NO_FATAL_FAILURE(t.setUp(kGateConnection));
  // root keeps a session open, so that its user policy stays in force.
  const std::string held = t.root.path + "/holder.out";
  const pid_t holder = t.root.launch({kPython, t.client, "hold"}, held);
  struct Stop {
    pid_t pid;
    ~Stop() { kill(pid, SIGKILL); }
  } stopHolder{holder};
  ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(held) == "ready\n"; }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(50)))
      << readFile(held);
  const RunResult gate =
      t.root.runTool({kPython, t.client, "gate", "root", "192.0.2.2", "CN=rsa.tunneld.vt", "10.7.0.0/24"});
  ASSERT_EQ(exitCode(gate.status), 0) << gate.out << t.root.eventLog();

  std::string info;
  const auto inForce = [&] {
    info = t.root.runTool({kPython, t.client, "policy-info"}).out;
    // The asker is root itself, so the user field is empty.
    return info.find("\"active\": {\"kind\": 7, \"user\": \"\"") != std::string::npos &&
           info.find("\"title\": \"IPsec Gate\"") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(inForce, std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << info << t.root.eventLog();
  // The gate's filter asks for a bundle at once: its IKE SA comes up with the gate's certificate and its Child SA
  // carries our pings to the network behind the gate.
  std::string list;
  const auto childUp = [&] {
    list.clear();
    t.charon->swanctl("--list-sas --ike gate", &list);
    return list.find("ESTABLISHED") != std::string::npos && list.find("INSTALLED") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(childUp, std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << list << t.charon->tail(60) << t.root.eventLog();
  EXPECT_NE(t.charon->log().find("received end entity cert \"CN=rsa.tunneld.vt\""), std::string::npos)
      << t.charon->log();
  std::string out;
  EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.charon->tail(40) << t.root.eventLog();
  std::string events;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        events = t.root.eventLog();
        return events.find("filter: filt_1, ipsec rule: ipsec_1") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << events;
  t.charon->stop();
  EXPECT_EQ(exitCode(t.root.stop(SIGINT)), 0) << t.root.daemonOut();
}

}  // namespace
