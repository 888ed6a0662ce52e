// The daemon whose policy source is the policy server, against charon in the server's place: the activation finds
// its RSA certificate on the token through the certificate manager once the certificate is imported, and opens the
// policy-server session with it.
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "charon_certs.h"
#include "tunneld_root.h"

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
  fs::create_directories(t.root.path + "/etc/veltran");
  std::ofstream(t.root.path + "/etc/veltran/policy_server_algs.xml") << kServerSuites;
  ASSERT_NO_FATAL_FAILURE(t.setUp(kServerConnection));

  std::string list;
  ASSERT_TRUE(t.established("pmp", list, std::chrono::seconds(20))) << list << t.charon->tail(60) << t.root.eventLog();
  const std::string log = t.charon->log();
  for (const char* text : {"received end entity cert \"CN=rsa.tunneld.vt\"",
                           "authentication of 'CN=rsa.tunneld.vt' with RSA_EMSA_PKCS1_SHA2_256 successful"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  // The selection is the certificate manager's, logged as such.
  const std::string events = t.root.eventLog();
  EXPECT_NE(events.find("Local certificate is selected: CN=rsa.tunneld.vt"), std::string::npos) << events;
  EXPECT_NE(events.find("Purpose:\tDIZo2"), std::string::npos) << events;
  t.charon->stop();
  // The session's request is still waiting for the server's attributes: the daemon is not asked to stop in order.
  t.root.stop(SIGKILL);
}

}  // namespace
