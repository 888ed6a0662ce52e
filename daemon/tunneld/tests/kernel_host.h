// The real packet engine for the two-namespace runs against charon. Needs the build paths of tunneld_root.h and
// KHOST_PROGRAM, ZPMINSTALL and INTLCRYPT_MOD.
#pragma once

#include "tunneld_root.h"

#include <vt_test/strongswan.h>

#include <string>

namespace tunneld_test {

// khost in namespace a with the packet driver on the namespace's netfilter queue and intlcrypt_mod installed as a
// kernel plug-in; the inner networks on lo (10.6.0.1 here, 10.7.0.1 on charon's side), ours routed over the veth.
inline void startKernelHostIn(Root& root, vt_test::strongswan::NetnsPair& ns) {
  root.engineProgram = "ip";
  root.engineArgs = {"netns", "exec", ns.a(), KHOST_PROGRAM, "--capture", "1"};
  root.startEngine();
  const RunResult installed =
      root.runTool({ZPMINSTALL, std::string(VT_SOURCE_DIR) + "/kmods/intlcrypt_mod/intlcrypt.cfg", INTLCRYPT_MOD});
  ASSERT_EQ(exitCode(installed.status), 0) << installed.out << readFile(root.path + "/engine.out");
  ASSERT_EQ(
      ns.runIn(ns.a(), root.path, "ip addr add 10.6.0.1/32 dev lo && ip route add 10.7.0.0/24 dev va src 10.6.0.1"), 0);
  ASSERT_EQ(ns.runIn(ns.b(), root.path, "ip addr add 10.7.0.1/32 dev lo"), 0);
}

}  // namespace tunneld_test
