// The daemon against strongSwan's charon in network namespaces with certificates: our keys on a SoftHSM2 token,
// imported through the daemon's certificate manager over the bridge, and the policy's certificate entries.
#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tunneld_root.h"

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

// Two authorities made by openssl: ours issues our P-256 and RSA-2048 certificates (ec.tunneld.vt,
// rsa.tunneld.vt, as PKCS#12 files for the import), charon's issues charon's (ec.charon.vt, rsa.charon.vt).
const char* const kCertScript =
    "set -e; printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
    "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\nsubjectKeyIdentifier=hash\\n"
    "[leaf]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\nsubjectKeyIdentifier=hash\\n"
    "authorityKeyIdentifier=keyid\\nsubjectAltName=DNS:$ENV::NAME\\n' > x.cnf\n"
    "export NAME=none\n"
    "for side in tunneld charon; do\n"
    "  openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout $side-ca.key -out $side-ca.pem"
    " -subj \"/CN=$side test CA\" -days 30 -config x.cnf -extensions ca\n"
    "  for key in ec rsa; do\n"
    "    if [ $key = ec ]; then new='ec -pkeyopt ec_paramgen_curve:P-256'; else new=rsa:2048; fi\n"
    "    NAME=$key.$side.vt openssl req -x509 -nodes -newkey $new -keyout $key.$side.key -out $key.$side.pem"
    " -subj /CN=$key.$side.vt -days 10 -CA $side-ca.pem -CAkey $side-ca.key -config x.cnf -extensions leaf\n"
    "  done\n"
    "done\n"
    "for key in ec rsa; do openssl pkcs12 -export -inkey $key.tunneld.key -in $key.tunneld.pem -passout pass:pw"
    " -out $key.tunneld.p12; done\n";

// The daemon in one namespace, charon in the other, both with certificates: our keys go onto the SoftHSM2 token
// "daemon" through the daemon's certificate manager (PKCS#12 import over the bridge, after a login that saves the
// PIN), charon's authority onto it as a trusted certificate. charon has a connection per key kind; it sends its
// certificate only when asked, and so do we (the entries' default).
class CharonCerts {
public:
  Root root;
  vt_test::strongswan::Scratch dir{"tunneld_charon_certs"};
  vt_test::strongswan::NetnsPair ns{"tdx"};
  std::optional<vt_test::strongswan::Charon> charon;
  vt_test::StagedFolder staged;
  std::string client, hsm;

  void setUp() {
    hsm = root.path + "/hsm";
    fs::create_directories(hsm + "/tokens");
    std::ofstream(hsm + "/softhsm2.conf")
        << "directories.tokendir = " << hsm << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
    std::ofstream(hsm + "/make.sh") << kCertScript;
    const RunResult made = root.runTool(
        {"sh", "-c",
         "cd " + hsm +
             " && softhsm2-util --init-token --free --label daemon --so-pin 12345678 --pin 1234 && sh -e make.sh"});
    ASSERT_EQ(exitCode(made.status), 0) << made.out;
    const RunResult trusted =
        root.runTool({TRUSTED_CERT_WRITER, kSoftHsm, "daemon", "12345678", hsm + "/charon-ca.pem"});
    ASSERT_EQ(exitCode(trusted.status), 0) << trusted.out;
    fs::create_directories(root.path + "/etc/veltran");
    std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
        << "[PROVIDER]\r\nname=softhsm2\r\npath=" << kSoftHsm << "\r\n";
    root.setSetting("TRUSTED_TOKEN", trusted.out.substr(0, trusted.out.find('\n')));
    root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
    root.setSetting("SYSTEM_LSP_FROM_FILE", writeCharonCertPolicy(root));
    root.setSetting("IKE_CLIENT", "0");
    root.setSetting("PERSISTENT_SA", "1");

    ASSERT_TRUE(ns.ok());
    charon.emplace(ns.b(), dir.path() + "/b");
    charon->options.plugins =
        "random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey constraints openssl kernel-libipsec "
        "kernel-netlink socket-default vici";
    charon->options.swanctlPlugins = "random pem pkcs1 pkcs8 x509 pubkey openssl";
    charon->options.log = "default = 1\n    ike = 2\n    cfg = 2\n    enc = 1\n    flush_line = yes";
    // charon signs with RSASSA-PSS, which our RSA entry takes as an RSA signature.
    charon->options.settings =
        "retransmit_tries = 3\n  retransmit_timeout = 1\n  retransmit_base = 1.4\n  rsa_pss = yes";
    std::string connections = "connections {\n";
    for (const char* key : {"ec", "rsa"})
      connections += std::string(" ") + key +
                     " { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
                     "  proposals = aes256gcm16-prfsha256-ecp256\n"
                     "  local { auth = pubkey\n    certs = " +
                     key + ".charon.pem\n    id = " + key + ".charon.vt }\n  remote { auth = pubkey\n    id = " + key +
                     ".tunneld.vt }\n  children { " + key +
                     " { esp_proposals = aes256gcm16\n    local_ts = 10.7.0.0/24\n    remote_ts = 10.6.0.0/24 } } }\n";
    charon->writeSwanctlConf(connections + "}\n");
    const std::string swanctl = charon->dir() + "/swanctl/";
    for (const std::string sub : {"x509", "x509ca", "private"}) fs::create_directories(swanctl + sub);
    fs::copy_file(hsm + "/tunneld-ca.pem", swanctl + "x509ca/tunneld-ca.pem");
    fs::copy_file(hsm + "/charon-ca.pem", swanctl + "x509ca/charon-ca.pem");
    for (const char* key : {"ec", "rsa"}) {
      fs::copy_file(hsm + "/" + key + ".charon.pem", swanctl + "x509/" + key + ".charon.pem");
      fs::copy_file(hsm + "/" + key + ".charon.key", swanctl + "private/" + key + ".charon.key");
    }
    ASSERT_TRUE(charon->start()) << charon->tail();
    ASSERT_TRUE(charon->loadAll()) << charon->tail();

    root.wrapper = {"ip", "netns", "exec", ns.a()};
    root.start();
    ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
    client = staged.add(kListenersClient);
    staged.add(vt_test::bridgeClientScript());
    const RunResult imported = root.runTool(
        {kPython, client, "cert-import", "daemon", "1234", hsm + "/ec.tunneld.p12", hsm + "/rsa.tunneld.p12"});
    ASSERT_EQ(exitCode(imported.status), 0) << imported.out << root.eventLog();
    EXPECT_NE(imported.out.find("\"personal\": [\"CN=ec.tunneld.vt\", \"CN=rsa.tunneld.vt\"]"), std::string::npos)
        << imported.out;
  }

  // Waits until charon lists the IKE SA of connection `name` established; `list` keeps its last listing.
  bool established(const std::string& name, std::string& list, std::chrono::seconds limit) {
    const auto done = [&] {
      list.clear();
      charon->swanctl("--list-sas --ike " + name, &list);
      return list.find("ESTABLISHED") != std::string::npos;
    };
    return vt_test::waitUntil(done, limit, std::chrono::milliseconds(100));
  }
};

// Both directions with certificates and RFC 7427 signatures: the policy's activation makes the daemon initiate
// (its first entry, ECDSA), then charon initiates its RSA connection and the daemon answers under the entry that
// names charon's identity. Each side sends its certificate because the other asked for it by CERTREQ. Once our
// RSA certificate is deleted on the token over the bridge, charon's next IKE_AUTH fails and the daemon's event log
// says why (message 144).
TEST(Tunneld, IkeSasWithCharonByCertificatesOnTheToken) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonCerts t;
  ASSERT_NO_FATAL_FAILURE(t.setUp());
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
