// The real packet engine for the two-namespace runs against charon. Needs the build paths of vt_test/tunneld_root.h and
// KHOST_PROGRAM, ZPMINSTALL and INTLCRYPT_MOD.
#pragma once

#include <vt_test/tunneld_root.h>

#include <vt_test/strongswan.h>

#include <string>

namespace tunneld_test {

// khost in namespace `side` of the pair ('a' or 'b') with the packet driver on the namespace's netfilter queue and
// intlcrypt_mod installed as a kernel plug-in; the side's inner network on lo (10.6.0.1 on a, 10.7.0.1 on b) and the
// other side's routed over the veth.
inline void startKernelHostOn(Root& root, vt_test::strongswan::NetnsPair& ns, char side) {
  const bool a = side == 'a';
  root.engineProgram = "ip";
  root.engineArgs = {"netns", "exec", a ? ns.a() : ns.b(), KHOST_PROGRAM, "--capture", "1"};
  root.startEngine();
  // The host's own device, which loads the plug-in, is made after the packet driver's: the host is ready then.
  const std::string host_device = root.path + "/run/veltran/dev/KHOST";
  ASSERT_TRUE(vt_test::waitUntil([&] { return std::filesystem::exists(host_device); }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(10)))
      << readFile(root.path + "/engine.out");
  const RunResult installed =
      root.runTool({ZPMINSTALL, std::string(VT_SOURCE_DIR) + "/kmods/intlcrypt_mod/intlcrypt.cfg", INTLCRYPT_MOD});
  ASSERT_EQ(exitCode(installed.status), 0) << installed.out << readFile(root.path + "/engine.out");
  const std::string own = a ? "10.6.0.1" : "10.7.0.1";
  const std::string command = "ip addr add " + own + "/32 dev lo && ip route add " +
                              (a ? "10.7.0.0/24 dev va" : "10.6.0.0/24 dev vb") + " src " + own;
  ASSERT_EQ(ns.runIn(a ? ns.a() : ns.b(), root.path, command), 0);
}

// khost in namespace a against charon in b, whose inner address is on its lo.
inline void startKernelHostIn(Root& root, vt_test::strongswan::NetnsPair& ns) {
  ASSERT_NO_FATAL_FAILURE(startKernelHostOn(root, ns, 'a'));
  ASSERT_EQ(ns.runIn(ns.b(), root.path, "ip addr add 10.7.0.1/32 dev lo"), 0);
}

}  // namespace tunneld_test
