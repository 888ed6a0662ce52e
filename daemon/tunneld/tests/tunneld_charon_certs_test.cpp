// The daemon against strongSwan's charon in network namespaces with certificates: the policy's certificate entries,
// one charon connection per key kind; charon sends its certificate only when asked, and so do we (the entries'
// default).
#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "charon_certs.h"
#include <vt_test/tunneld_root.h>

using namespace tunneld_test;

namespace {

// The daemon's certificate policy against charon: one entry per charon identity, each naming our certificate by
// subject and our identity in its subjectAltName; charon's certificates are accepted under the trusted authority.
std::string writeCharonCertPolicy(Root& root) {
  const std::string policy = root.path + "/charon-certs.lsp";
  std::ofstream(policy)
      << "# encoding: UTF-8\n"
         "header h ( title = \"charon certificates\" )\n"
         "auth_ike_sign ec ( id_local = ipsecid( name_host = \"ec.tunneld.vt\" )\n"
         "  id_remote = ipsecid( name_host = \"ec.charon.vt\" ) cert_local = cert( x509s_dn = \"CN=ec.tunneld.vt\" ) "
         ")\n"
         "auth_ike_sign_rsa rsa ( id_local = ipsecid( name_host = \"rsa.tunneld.vt\" )\n"
         "  id_remote = ipsecid( name_host = \"rsa.charon.vt\" ) cert_local = cert( x509s_dn = \"CN=rsa.tunneld.vt\" ) "
         ")\n"
         "rule_isakmp charon ( remote = ikepeer( ip = 192.0.2.2 ) keyman = proto_ike( auth_mm = ec, rsa\n"
         "  transforms = params_ike( cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256 ) ) )\n"
         "rule_ipsec inner ( keyman = charon\n"
         "  tunnels = tunnel( remote = netip( ip = 192.0.2.2 ) local = netip( ip = 192.0.2.1 ) )\n"
         "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )\n"
         "filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) "
         "rules = ( inner ) )\n";
  return policy;
}

// Both directions with certificates and RFC 7427 signatures: the policy's activation makes the daemon initiate
// (its first entry, ECDSA), then charon initiates its RSA connection and the daemon answers under the entry that
// names charon's identity. Each side sends its certificate because the other asked for it by CERTREQ. Once our
// RSA certificate is deleted on the token over the bridge, charon's next IKE_AUTH fails and the daemon's event log
// says why (message 144).
TEST(Tunneld, IkeSasWithCharonByCertificatesOnTheToken) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonCerts t("tunneld_charon_certs", "tdx");
  t.root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  t.root.setSetting("SYSTEM_LSP_FROM_FILE", writeCharonCertPolicy(t.root));
  std::string connections = "connections {\n";
  for (const char* key : {"ec", "rsa"})
    connections += std::string(" ") + key +
                   " { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
                   "  proposals = aes256gcm16-prfsha256-ecp256\n"
                   "  local { auth = pubkey\n    certs = " +
                   key + ".charon.pem\n    id = " + key + ".charon.vt }\n  remote { auth = pubkey\n    id = " + key +
                   ".tunneld.vt }\n  children { " + key +
                   " { esp_proposals = aes256gcm16\n    local_ts = 10.7.0.0/24\n    remote_ts = 10.6.0.0/24 } } }\n";
  ASSERT_NO_FATAL_FAILURE(t.setUp(connections + "}\n"));
  const RunResult activated = t.root.runTool({kPython, t.client, "activate", t.root.path + "/charon-certs.lsp"});
  ASSERT_EQ(exitCode(activated.status), 0) << activated.out << t.root.eventLog();
  std::string list;
  ASSERT_TRUE(t.established("ec", list, std::chrono::seconds(15))) << list << t.charon->tail(60) << t.root.eventLog();
  // The star marks charon's own SPI: the responder's.
  EXPECT_NE(list.find("_r*"), std::string::npos) << list;

  t.charon->swanctl("--initiate --child rsa --timeout 8", nullptr, 10);
  ASSERT_TRUE(t.established("rsa", list, std::chrono::seconds(10))) << list << t.charon->tail(60) << t.root.eventLog();
  EXPECT_NE(list.find("rsa.tunneld.vt"), std::string::npos) << list;
  const std::string log = t.charon->log();
  for (const char* text :
       {"authentication of 'ec.tunneld.vt' with ECDSA_WITH_SHA256_DER successful",
        "authentication of 'rsa.tunneld.vt' with RSA_EMSA_PKCS1_SHA2_256 successful",
        "authentication of 'rsa.charon.vt' (myself) with RSA_EMSA_PSS_SHA2_256_SALT_32 successful",
        "received cert request for \"CN=charon test CA\"", "received end entity cert \"CN=ec.tunneld.vt\"",
        "received end entity cert \"CN=rsa.tunneld.vt\"", "sending end entity cert \"CN=ec.charon.vt\"",
        "sending end entity cert \"CN=rsa.charon.vt\""})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;

  const RunResult deleted = t.root.runTool({kPython, t.client, "cert-delete", "CN=rsa.tunneld.vt"});
  ASSERT_EQ(exitCode(deleted.status), 0) << deleted.out << t.root.eventLog();
  t.charon->swanctl("--terminate --ike rsa --timeout 5", nullptr, 8);
  // swanctl returns once the exchange ended.
  t.charon->swanctl("--initiate --child rsa --timeout 8", nullptr, 10);
  list.clear();
  t.charon->swanctl("--list-sas --ike rsa", &list);
  EXPECT_EQ(list.find("ESTABLISHED"), std::string::npos) << list;
  // The daemon answers with AUTHENTICATION_FAILED alone.
  EXPECT_NE(t.charon->log().find("received AUTHENTICATION_FAILED notify error"), std::string::npos) << t.charon->log();
  // Message 144 names the entry's search and that none of the personal certificates fits it.
  const auto told = [&] {
    const std::string events = t.root.eventLog();
    const size_t at = events.find("Local certificate is not selected");
    return at != std::string::npos && events.find("cert subject: CN=rsa.tunneld.vt", at) != std::string::npos &&
           events.find("Found certificates: 0/1", at) != std::string::npos;
  };
  EXPECT_TRUE(vt_test::waitUntil(told, std::chrono::seconds(10), std::chrono::milliseconds(50))) << t.root.eventLog();
  t.charon->stop();
  EXPECT_EQ(exitCode(t.root.stop(SIGINT)), 0) << t.root.daemonOut();
}

}  // namespace
