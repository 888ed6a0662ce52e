// The policy-server mode between two daemons in network namespaces: the client takes its policy from the far end
// (tunneld_pmp_server, the daemon with a policy server behind its policy-server neighbour), both authenticating
// with RSA certificates on their soft tokens; the downloaded policy's tunnel to the far end carries pings, each
// side with the real packet engine.
#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "charon_certs.h"
#include "kernel_host.h"
#include <vt_test/tunneld_root.h>

#include <wire/hex.h>

using namespace tunneld_test;

namespace {

constexpr const char* kSuites = "cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256";

// The far end's own policy: it answers the client's IKE SAs (the policy-server session's, through the header's
// smc_ask, and the tunnel's) under the client's subject and carries the far network 10.7.0.0/24 to it.
std::string farEndPolicy() {
  return std::string(
             "# encoding: UTF-8\nheader h ( title = \"far end\" smc_ask = client )\n"
             "auth_ike_sign_rsa client_cert ( id_local = ipsecid( name_host = \"rsa.charon.vt\" )\n"
             "  id_remote = ipsecid( name_dn = cert( x509s_dn = \"CN=rsa.tunneld.vt\" ) )\n"
             "  cert_local = cert( x509s_dn = \"CN=rsa.charon.vt\" ) )\n"
             "rule_isakmp client ( remote = ikepeer( ip = 192.0.2.1 ) autopass = TRUE\n"
             "  keyman = proto_ike( auth_mm = client_cert transforms = params_ike( ") +
         kSuites +
         " ) ) )\n"
         "rule_ipsec inner ( keyman = client\n"
         "  tunnels = tunnel( remote = netip( ip = 192.0.2.1 ) local = netip( ip = 192.0.2.2 ) )\n"
         "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )\n"
         "filter f ( local = netobj( ip = 10.7.0.0/24 ) rules = ( inner ) )\n";
}

// The policy the far end serves: a tunnel between the two hosts' inner networks, authenticated with the client's
// certificate under its subject. The comment lines make the compressed body span several chunks.
std::string servedPolicy() {
  std::string text =
      std::string("# encoding: UTF-8\nheader h ( title = \"Served by the far end\" )\n") +
      "auth_ike_sign_rsa far_cert ( id_local = ipsecid( name_dn = cert( x509s_dn = \"CN=rsa.tunneld.vt\" ) "
      ")\n"
      "  id_remote = ipsecid( name_host = \"rsa.charon.vt\" )\n"
      "  cert_local = cert( x509s_dn = \"CN=rsa.tunneld.vt\" ) )\n"
      "rule_isakmp far ( remote = ikepeer( ip = 192.0.2.2 ) autopass = TRUE\n"
      "  keyman = proto_ike( auth_mm = far_cert transforms = params_ike( " +
      kSuites +
      " ) ) )\n"
      "rule_ipsec inner ( keyman = far\n"
      "  tunnels = tunnel( remote = netip( ip = 192.0.2.2 ) local = netip( ip = 192.0.2.1 ) )\n"
      "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )\n"
      "filter f ( local = netobj( ip = 10.6.0.0/24 ) rules = ( inner ) )\n";
  for (int i = 0; i < 12; ++i) text += "# office " + std::to_string(i * 7919 % 1000) + " of the served network\n";
  return text;
}

// The client's policy-server session: the suites the far end's rule takes.
constexpr const char* kServerSuites =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy_server_algs>\n"
    "  <ike cipher=\"AES-GCM128-256\" prf=\"SHA2.256-HMAC\" group=\"ECDH-ECP-256\"/>\n"
    "  <ipsec>\n    <esp>cipher = AES-GCM128-256</esp>\n  </ipsec>\n</policy_server_algs>\n";

// Copies the far end's certificate and key out of the client's folder (where both authorities were made) as a
// PKCS#12 file for the import.
std::string farEndKeyScript(const std::string& from) {
  return "cp " + from + "/rsa.charon.pem " + from + "/rsa.charon.key " + from + "/tunneld-ca.pem .\n" +
         "openssl pkcs12 -export -inkey rsa.charon.key -in rsa.charon.pem -passout pass:pw -out rsa.charon.p12\n"
         "rm -f rsa.charon.key\n";
}

class PmpPair : public ::testing::Test {
protected:
  void SetUp() override {
    if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
    ASSERT_TRUE(ns.ok());
    client = staged.add(kListenersClient);
    staged.add(vt_test::bridgeClientScript());
    far.useProgram(TUNNELD_PMP_SERVER);
    ASSERT_NO_FATAL_FAILURE(certToken(near, kCertScript, "charon-ca.pem"));
    ASSERT_NO_FATAL_FAILURE(certToken(far, farEndKeyScript(near.path + "/hsm"), "tunneld-ca.pem"));
    for (Root* root : {&near, &far}) {
      root->setSetting("IKE_CLIENT", "0");
      root->setSetting("PERSISTENT_SA", "1");
    }
    // The far end's policy is activated once its certificate is on the token.
    std::ofstream(far.path + "/far.lsp") << farEndPolicy();
    far.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
    far.setSetting("SYSTEM_LSP_FROM_FILE", far.path + "/far.lsp");
    far.extraEnv["VT_PMP_SERVER_CONFIG"] = far.path + "/pmp.json";
    far.extraEnv["VT_SOURCE_DIR"] = VT_SOURCE_DIR;
    far.extraEnv["VT_BINARY_DIR"] = VT_BINARY_DIR;

    near.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_PMP");
    near.setSetting("PMP_SERVERS", "192.0.2.2");
    near.setSetting("PMP_AUTH", "PMPAUTH_SIG");
    near.setSetting("PMP_IDTYPE", "PMPID_DN");
    near.setSetting("LOCAL_CERT_SUBJECT", "CN=rsa.tunneld.vt");
    near.setSetting("PMP_TIMEOUT", "5");
    fs::create_directories(near.path + "/etc/veltran");
    std::ofstream(near.path + "/etc/veltran/policy_server_algs.xml") << kServerSuites;
  }

  // Both kernel hosts, then the far end with its policy in force, then the client with its certificates.
  void start(const std::string& serverConfig) {
    std::ofstream(far.path + "/pmp.json") << serverConfig;
    ASSERT_NO_FATAL_FAILURE(startKernelHostOn(near, ns, 'a'));
    ASSERT_NO_FATAL_FAILURE(startKernelHostOn(far, ns, 'b'));
    far.wrapper = {"ip", "netns", "exec", ns.b()};
    far.start();
    ASSERT_TRUE(far.waitStarted()) << far.daemonOut() << far.initLog();
    ASSERT_NO_FATAL_FAILURE(import(far, {"rsa.charon.p12"}, "CN=rsa.charon.vt"));
    const RunResult activated = far.runTool({kPython, client, "activate", far.path + "/far.lsp"});
    ASSERT_EQ(exitCode(activated.status), 0) << activated.out << far.eventLog();

    near.wrapper = {"ip", "netns", "exec", ns.a()};
    near.start();
    ASSERT_TRUE(near.waitStarted()) << near.daemonOut() << near.initLog();
    // The activation waits for the subject's certificate; the import wakes it.
    ASSERT_NO_FATAL_FAILURE(import(near, {"ec.tunneld.p12", "rsa.tunneld.p12"}, "CN=rsa.tunneld.vt"));
  }

  void import(Root& root, const std::vector<std::string>& files, const std::string& subject) {
    std::vector<std::string> argv = {kPython, client, "cert-import", "daemon", "1234"};
    for (const std::string& f : files) argv.push_back(root.path + "/hsm/" + f);
    const RunResult imported = root.runTool(argv);
    ASSERT_EQ(exitCode(imported.status), 0) << imported.out << root.eventLog();
    EXPECT_NE(imported.out.find(subject), std::string::npos) << imported.out;
  }

  std::string everything() const {
    return "\n--- client events:\n" + near.eventLog() + "\n--- client out:\n" + near.daemonOut() +
           "\n--- far end events:\n" + far.eventLog() + "\n--- far end out:\n" + far.daemonOut();
  }

  vt_test::strongswan::NetnsPair ns{"tpp"};
  Root near, far;
  vt_test::StagedFolder staged;
  std::string client;
};

// The far end serves the policy in chunks of 96 bytes over the client's policy-server IKE SA: the client verifies
// it by its hash and activates it (the server as its source, the event log's lines), and the policy's tunnel to the
// far end carries pings between the inner networks.
// Both daemons then stop in order.
TEST_F(PmpPair, PolicyFromTheFarEndCarriesTraffic) {
  const std::string policy = servedPolicy();
  std::ofstream(far.path + "/served.lsp") << policy;
  ASSERT_NO_FATAL_FAILURE(start("{\"policy_file\": \"" + far.path + "/served.lsp\", \"chunk\": 96}"));

  std::string info;
  const auto inForce = [&] {
    info = near.runTool({kPython, client, "policy-info"}).out;
    return info.find("\"title\": \"Served by the far end\"") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(inForce, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << info << everything();
  // The active policy is the server's (kind 3) from the far end's address.
  const std::string active = jsonField(info, "active");
  EXPECT_EQ(jsonField(active, "kind"), "3") << info;
  EXPECT_NE(active.find("192.0.2.2"), std::string::npos) << info;
  const RunResult md5 = near.runTool(
      {kPython, "-c", "import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest().upper())",
       far.path + "/served.lsp"});
  const std::string hash = md5.out.substr(0, md5.out.find('\n'));
  EXPECT_EQ(jsonField(jsonField(info, "state"), "hash"), "\"" + hash + "\"") << info;

  // Several messages, each after the first at the length already held.
  const std::string received = readFile(far.path + "/pmp.json.received");
  EXPECT_GE(count(received, "\n"), 3u) << received;
  EXPECT_NE(received.find("[30002, \"00000060\"]"), std::string::npos) << received;

  std::string events;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        events = near.eventLog();
        return events.find("Received: from Policy Management Server, address 192.0.2.2") != std::string::npos &&
               events.find("Hash: " + hash) != std::string::npos &&
               events.find("Connected to Policy Management Server: 192.0.2.2") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << events;

  // The first packets open the tunnel's SAs; then the pings pass.
  std::string out;
  const auto pings = [&] { return ns.runIn(ns.a(), near.path, "ping -c 1 -W 1 -I 10.6.0.1 10.7.0.1", &out) == 0; };
  ASSERT_TRUE(vt_test::waitUntil(pings, std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << out << everything();
  EXPECT_EQ(ns.runIn(ns.a(), near.path, "ping -c 3 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0) << out;
  EXPECT_NE(near.eventLog().find("filter: f, ipsec rule: inner"), std::string::npos) << near.eventLog();

  EXPECT_EQ(exitCode(near.stop(SIGINT)), 0) << near.daemonOut();
  EXPECT_EQ(exitCode(far.stop(SIGINT)), 0) << far.daemonOut();
}

// What the client posted for a command (its record in the far end's ".posted" lines, chosen by the command header),
// its inflated body written to a file.
std::string postedBody(Root& root, const std::string& posted, const std::string& header, const std::string& file) {
  const RunResult r =
      root.runTool({kPython, "-c",
                    "import json,sys\n"
                    "for r in map(json.loads, open(sys.argv[1])):\n"
                    "  if sys.argv[2] in r['headers'] and r['text']:\n"
                    "    open(sys.argv[3], 'wb').write(bytes.fromhex(r['text'])); print(r['message'])\n",
                    posted, header, file});
  return r.out;
}

std::string hexOf(const std::string& text) { return wire::to_hex(text); }

// Instead of a policy the far end answers the client's requests with commands: a certificate request made on the
// client's token for the configured subject, then an update check (which the update service refuses and reports),
// then the personal certificates. Each reply goes back inflatable and whole without waiting for the next request;
// the request after the update check reports the new update state.
TEST_F(PmpPair, CommandsFromTheFarEndAreAnswered) {
  const std::string script =
      R"({"skip_posts": true, "script": [)"
      R"([[29996, "pmp-cmd=cert-genreq"], [29996, "pmp-cmd-id=g1"], [30001, "<cert-genreq><key alg=\"RSA\" )"
      R"(len=\"2048\"/><digest alg=\"SHA256\"/><subject dn=\"CN=rsa.tunneld.vt\"/></cert-genreq>", "deflate"]],)"
      R"([[29996, "update_cmd=0"], [29996, "update_uri=https://192.0.2.2/update"]],)"
      R"([[29996, "pmp-cmd=cert-get-personal"], [29996, "pmp-cmd-id=p1"]]]})";
  ASSERT_NO_FATAL_FAILURE(start(script));

  const std::string posted = far.path + "/pmp.json.received.posted";
  std::string replies;
  const auto answered = [&] {
    replies = readFile(posted);
    return replies.find("\"pmp-cmd=cert-genreq\"") != std::string::npos &&
           replies.find("\"pmp-cmd=update-status\"") != std::string::npos &&
           replies.find("\"pmp-cmd=cert-get-personal\"") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(answered, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << replies << everything();

  // The request is signed by the new key on the token and names the subject asked for; no error came with it.
  const std::string request = far.path + "/request.pem";
  EXPECT_EQ(postedBody(far, posted, "pmp-cmd=cert-genreq", request), "[]\n") << replies;
  std::string out;
  EXPECT_EQ(ns.runIn(ns.b(), far.path, "openssl req -in " + request + " -verify -noout -subject 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("CN = rsa.tunneld.vt"), std::string::npos) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;

  const std::string bag = far.path + "/personal.p7b";
  EXPECT_EQ(postedBody(far, posted, "pmp-cmd=cert-get-personal", bag), "[]\n") << replies;
  EXPECT_EQ(ns.runIn(ns.b(), far.path, "openssl pkcs7 -inform DER -in " + bag + " -print_certs -noout 2>&1", &out), 0)
      << out;
  EXPECT_NE(out.find("CN = rsa.tunneld.vt"), std::string::npos) << out;

  // The update service reported the refused check at once, and the first message of the request after it carries
  // the state and its reason; that request's command was answered in the same session, right behind it.
  const std::string status = far.path + "/status.xml";
  EXPECT_EQ(postedBody(far, posted, "pmp-cmd=update-status", status), "[]\n") << replies;
  EXPECT_NE(readFile(status).find("state=\"refused\""), std::string::npos) << readFile(status);
  const std::string received = readFile(far.path + "/pmp.json.received");
  const size_t state = received.find(hexOf("update_state=refused"));
  ASSERT_NE(state, std::string::npos) << received;
  EXPECT_NE(received.find(hexOf("update_msg=refused: no verifiable update format")), std::string::npos) << received;
  const size_t next = received.find('\n', state) + 1;
  const std::string following = received.substr(next, received.find('\n', next) - next);
  EXPECT_NE(following.find(hexOf("pmp-cmd=cert-get-personal")), std::string::npos) << received;

  EXPECT_EQ(exitCode(near.stop(SIGINT)), 0) << near.daemonOut();
  EXPECT_EQ(exitCode(far.stop(SIGINT)), 0) << far.daemonOut();
}

}  // namespace
