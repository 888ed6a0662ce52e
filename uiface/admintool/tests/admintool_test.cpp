// The machine's policy put in force by the console tool as an administrator would: the policy file named in the
// settings is read as it is now, and what the daemon refuses comes back with its reason.
#include "tunneld_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace tunneld_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kValid =
    "# encoding: UTF-8\n"
    "header header( title = \"admintool first\" )\n";

// The tool under another user: the bridge serves it, the activation wants an administrator.
std::vector<std::string> asNobody(const std::string& arg) {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ADMINTOOL_PROGRAM, arg};
}

}  // namespace

TEST(Admintool, ActivatesTheConfiguredPolicyFile) {
  Root root;
  const std::string policy = root.path + "/etc-policy.lsp";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  std::ofstream(policy) << kValid;
  root.startEngine();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();

  RunResult r = root.runTool({ADMINTOOL_PROGRAM, "activate"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out << root.eventLog();
  EXPECT_NE(r.out.find("activated the policy file " + policy), std::string::npos) << r.out;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return root.eventLog().find("Title: admintool first") != std::string::npos; }, 20s))
      << root.eventLog();

  // The file as it is now: an edit takes effect at the next activation, without a restart.
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"admintool second\" )\n";
  r = root.runTool({ADMINTOOL_PROGRAM, "activate", "system"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return root.eventLog().find("Title: admintool second") != std::string::npos; }, 20s))
      << root.eventLog();

  struct Case {
    const char* what;
    std::string text;  // the policy file's new content; empty: the file is removed
    bool nobody;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a text that does not parse", "header header( title = \"broken\" \n filter f ( nonsense", false, 1,
       "the policy was not activated"},
      {"a missing file", "", false, 1, "cannot read the policy file"},
      {"another user", kValid, true, 1, "administrator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text.empty())
      std::remove(policy.c_str());
    else
      std::ofstream(policy) << c.text;
    r = root.runTool(c.nobody ? asNobody("activate") : std::vector<std::string>{ADMINTOOL_PROGRAM, "activate"});
    EXPECT_EQ(exitCode(r.status), c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // What was refused left the last good policy in force.
  EXPECT_EQ(root.eventLog().find("Title: broken"), std::string::npos);
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  // No daemon: its own status, at once.
  r = root.runTool({ADMINTOOL_PROGRAM, "activate"});
  EXPECT_EQ(exitCode(r.status), 3) << r.out;
  EXPECT_NE(r.out.find("cannot be reached"), std::string::npos) << r.out;
}
