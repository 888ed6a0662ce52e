// Two-namespace runs of the daemon against charon with a preshared key on a SoftHSM2 token. Needs the build paths of
// vt_test/tunneld_root.h and PSK_TOKEN_WRITER, KHOST_PROGRAM, ZPMINSTALL and INTLCRYPT_MOD.
#pragma once

#include "kernel_host.h"
#include <vt_test/tunneld_root.h>

#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>

#include <optional>
#include <utility>

namespace tunneld_test {

// The daemon's policy for the tests against charon: the preshared key's name, both identities, one tunnel rule and
// the filter that asks for it.
inline std::string writeCharonPskPolicy(Root& root, const std::string& bundles =
                                                        "( proto_esp( transforms = params_esp( "
                                                        "cipher = AES-GCM128-256 ) ) )") {
  const std::string policy = root.path + "/charon.lsp";
  std::ofstream(policy)
      << "# encoding: UTF-8\n"
         "header h ( title = \"charon\" )\n"
         "auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = \"tunneld.vt\" )\n"
         "  id_remote = ipsecid( name_host = \"charon.vt\" ) )\n"
         "rule_isakmp charon ( remote = ikepeer( ip = 192.0.2.2 ) keyman = proto_ike( auth_mm = office\n"
         "  transforms = params_ike( cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256 ) )\n"
         "  autopass = 1 )\n"
         "rule_ipsec inner ( keyman = charon\n"
         "  tunnels = tunnel( remote = netip( ip = 192.0.2.2 ) local = netip( ip = 192.0.2.1 ) )\n"
         "  bundles = " +
             bundles +
             " )\n"
             "filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) "
             "rules = ( inner ) )\n";
  return policy;
}

// The daemon in one namespace with the policy above (the key on the SoftHSM2 token, read with the saved PIN), charon
// with the same key in the other. `persistent` lets the daemon start the IKE SA itself once the policy is in force.
class CharonPsk {
public:
  std::string secret = "a preshared key of the policy";
  std::string pin = "1234";         // the token's user PIN
  bool pinSavedBeforeStart = true;  // else the daemon starts without a saved PIN
  bool extractableKey = false;      // the token's private key may be exported
  // A program (with its arguments) that runs the daemon inside the namespace, e.g. to mount files of its own.
  std::vector<std::string> inNamespace;
  Root root;
  vt_test::strongswan::Scratch dir{"tunneld_charon"};
  vt_test::strongswan::NetnsPair ns{"tdc"};
  std::optional<vt_test::strongswan::Charon> charon;
  std::string policy;
  // The real packet engine (khost capturing the namespace's packets, with intlcrypt_mod for the ESP algorithms)
  // instead of its stand-in; the policy's bundles and charon's ESP proposals for it.
  bool kernelHost = false;
  std::string bundles = "( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) )";
  // charon's children (name, ESP proposals), all for the same networks.
  std::vector<std::pair<std::string, std::string>> children = {{"c", "aes256gcm16"}};
  bool logKeys = false;
  // More lines for charon's connection, e.g. "  dpd_delay = 1s\n".
  std::string connExtra;

  void setUp(bool persistent) {
    ASSERT_NO_FATAL_FAILURE(makeTokenWithPersonalCertificate(root, "", pin, extractableKey));
    const RunResult written = root.runTool({PSK_TOKEN_WRITER, kSoftHsm, "daemon", pin, "k1", secret});
    ASSERT_EQ(exitCode(written.status), 0) << written.out;
    if (pinSavedBeforeStart) std::ofstream(root.path + "/etc/veltran/tokens.cfg", std::ios::binary) << written.out;
    policy = writeCharonPskPolicy(root, bundles);
    root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
    root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
    root.setSetting("IKE_CLIENT", "0");
    if (persistent) root.setSetting("PERSISTENT_SA", "1");

    ASSERT_TRUE(ns.ok());
    if (kernelHost) {
      ASSERT_NO_FATAL_FAILURE(startKernelHost());
    }
    charon.emplace(ns.b(), dir.path() + "/b");
    // cfg 2 prints the traffic selectors charon received and chose.
    charon->options.log = "default = 1\n    ike = 2\n    cfg = 2\n    enc = 1\n    flush_line = yes";
    // Level 4 of the Child SA group prints the ESP keys.
    if (logKeys) charon->options.log += "\n    chd = 4";
    charon->options.settings = "retransmit_tries = 3\n  retransmit_timeout = 1\n  retransmit_base = 1.4";
    charon->writeSwanctlConf(
        "connections { c { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
        "  proposals = aes256gcm16-prfsha256-ecp256\n  encap = yes\n" +
        connExtra +
        // No address pool: our side has its own inner network and asks for no inner address (charon would build
        // no Child SA for a CFG_REQUEST it cannot serve).
        "  local { auth = psk\n    id = charon.vt }\n  remote { auth = psk\n    id = tunneld.vt }\n"
        "  children {\n" +
        childrenConf() +
        "  } } }\n"
        "secrets { ike { id-a = charon.vt\n  id-b = tunneld.vt\n  secret = \"" +
        secret + "\" } }\n");
    ASSERT_TRUE(charon->start()) << charon->tail();
    ASSERT_TRUE(charon->loadAll()) << charon->tail();

    root.wrapper = {"ip", "netns", "exec", ns.a()};
    root.wrapper.insert(root.wrapper.end(), inNamespace.begin(), inNamespace.end());
    root.start();
    ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
    // The policy file becomes the machine's policy by the activation that hands its text over.
    vt_test::StagedFolder staged;
    const std::string client = staged.add(kListenersClient);
    staged.add(vt_test::bridgeClientScript());
    const RunResult activated = root.runTool({kPython, client, "activate", policy});
    ASSERT_EQ(exitCode(activated.status), 0) << activated.out << root.eventLog();
  }

  // Waits until charon lists an established IKE SA; `list` keeps its last listing.
  bool established(std::string& list, std::chrono::seconds limit) {
    const auto done = [&] {
      list.clear();
      charon->swanctl("--list-sas", &list);
      return list.find("ESTABLISHED") != std::string::npos;
    };
    return vt_test::waitUntil(done, limit, std::chrono::milliseconds(100));
  }

  void stop() {
    charon->stop();
    EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  }

  void startKernelHost() { startKernelHostIn(root, ns); }

  std::string childrenConf() const {
    std::string text;
    for (const auto& [name, proposals] : children)
      text += "    " + name + " { esp_proposals = " + proposals +
              "\n      local_ts = 10.7.0.0/24\n      remote_ts = 10.6.0.0/24 }\n";
    return text;
  }

  // The daemon's SA report over the bridge (listeners_client.py sa-report).
  std::string saReport() { return bridge({"sa-report"}); }

  // listeners_client.py with these arguments: what it printed.
  std::string bridge(const std::vector<std::string>& args) {
    vt_test::StagedFolder staged;
    const std::string client = staged.add(kListenersClient);
    staged.add(vt_test::bridgeClientScript());
    std::vector<std::string> command = {kPython, client};
    command.insert(command.end(), args.begin(), args.end());
    return root.runTool(command).out;
  }
};

}  // namespace tunneld_test
