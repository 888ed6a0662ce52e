#pragma once
// The daemon against strongSwan's charon in network namespaces with certificates: our keys on a SoftHSM2 token,
// imported through the daemon's certificate manager over the bridge, charon's authority trusted on the token.
#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kernel_host.h"
#include <vt_test/tunneld_root.h>

namespace tunneld_test {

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

// A SoftHSM2 store in the root's folder hsm with the token "daemon" (user PIN 1234, SO PIN 12345678) and the
// provider list naming the module; the shell script runs in that folder (making or copying certificates), then its
// authority `trustedCa` (a PEM file there) becomes a trusted certificate on the token and the root's TRUSTED_TOKEN.
inline void certToken(Root& root, const std::string& script, const std::string& trustedCa) {
  const std::string hsm = root.path + "/hsm";
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
  std::ofstream(hsm + "/make.sh") << script;
  const RunResult made = root.runTool(
      {"sh", "-c",
       "cd " + hsm +
           " && softhsm2-util --init-token --free --label daemon --so-pin 12345678 --pin 1234 && sh -e make.sh"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;
  const RunResult trusted = root.runTool({TRUSTED_CERT_WRITER, kSoftHsm, "daemon", "12345678", hsm + "/" + trustedCa});
  ASSERT_EQ(exitCode(trusted.status), 0) << trusted.out;
  fs::create_directories(root.path + "/etc/veltran");
  std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
      << "[PROVIDER]\r\nname=softhsm2\r\npath=" << kSoftHsm << "\r\n";
  root.setSetting("TRUSTED_TOKEN", trusted.out.substr(0, trusted.out.find('\n')));
}

// The daemon in one namespace, charon in the other, both with certificates: our keys go onto the SoftHSM2 token
// "daemon" through the daemon's certificate manager (PKCS#12 import over the bridge, after a login that saves the
// PIN), charon's authority onto it as a trusted certificate. Each test names its own scratch folder and namespaces.
class CharonCerts {
public:
  CharonCerts(const char* scratch, const char* netns) : dir(scratch), ns(netns) {}
  Root root;
  vt_test::strongswan::Scratch dir;
  vt_test::strongswan::NetnsPair ns;
  std::optional<vt_test::strongswan::Charon> charon;
  vt_test::StagedFolder staged;
  std::string client, hsm;
  // The real packet engine (with the ESP algorithms) instead of its stand-in.
  bool kernelHost = false;

  // The policy source is the caller's settings; charon runs the swanctl connections given.
  void setUp(const std::string& swanctlConnections) {
    hsm = root.path + "/hsm";
    ASSERT_NO_FATAL_FAILURE(certToken(root, kCertScript, "charon-ca.pem"));
    root.setSetting("IKE_CLIENT", "0");
    root.setSetting("PERSISTENT_SA", "1");

    ASSERT_TRUE(ns.ok());
    if (kernelHost) {
      ASSERT_NO_FATAL_FAILURE(startKernelHostIn(root, ns));
    }
    charon.emplace(ns.b(), dir.path() + "/b");
    charon->options.plugins =
        "random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey constraints openssl kernel-libipsec "
        "kernel-netlink socket-default vici";
    charon->options.swanctlPlugins = "random pem pkcs1 pkcs8 x509 pubkey openssl";
    charon->options.log = "default = 1\n    ike = 2\n    cfg = 2\n    enc = 1\n    flush_line = yes";
    // charon signs with RSASSA-PSS, which our RSA entry takes as an RSA signature.
    charon->options.settings =
        "retransmit_tries = 3\n  retransmit_timeout = 1\n  retransmit_base = 1.4\n  rsa_pss = yes";
    charon->writeSwanctlConf(swanctlConnections);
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

}  // namespace tunneld_test
