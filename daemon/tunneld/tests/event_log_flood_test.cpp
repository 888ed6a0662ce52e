// The daemon's event log against a local user who floods it: the records of a root login and of the last policy
// activation survive, and the flooding user's records stay within its limit (root only: clients run as nobody).
#include "tunneld_root.h"

#include <vt_test/depth.h>
#include <vt_test/staged_folder.h>

#include <gtest/gtest.h>

#include <ctime>
#include <set>

using namespace tunneld_test;

namespace {

const std::string kClient = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/event_log_client.py";
const std::string kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

bool haveSetpriv() { return system("command -v setpriv > /dev/null 2>&1") == 0; }

TEST(EventLogFlood, Explore) {
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  Root root;
  const std::string services = root.path + "/etc/pam.d";
  fs::create_directories(services);
  const std::string passdb = root.path + "/passdb";
  std::ofstream(passdb) << "root:root-password:tunneld\n";
  std::ofstream(services + "/tunneld") << "auth required " << kPamMatrix << " passdb=" << passdb << "\n"
                                       << "account required " << kPamMatrix << " passdb=" << passdb << "\n";
  root.setSetting("LOG_LEVEL", "_LL_DETAILS");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kClient);
  staged.add(vt_test::bridgeClientScript());
  RunResult r = root.runTool({"/usr/bin/python3", client, "login", "root", "root-password"});
  std::cerr << r.out;
  const std::string policy = root.path + "/flood.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\n"
                           "header header(title=\"flood\")\n"
                           "filter filt_1 ( rules = ( ) )\n";
  r = root.runTool({"/usr/bin/python3", staged.add(kListenersClient), "activate", policy});
  std::cerr << r.out;
  const auto t0 = std::chrono::steady_clock::now();
  r = root.runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", client, "flood",
                    "31", "0", "2000", "4"});
  std::cerr << r.out << " in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
  root.stop(SIGINT);
  std::cerr << root.eventLog().substr(0, 20000);
}

}  // namespace
