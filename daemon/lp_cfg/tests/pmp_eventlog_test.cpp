// The policy-server suites and rules with the event log running inside its daemon double: their messages reach
// the log file with the catalogue texts, and the owner reference of a rule creation is the context of message 628.
#include "test_support.h"

#include <lp_cfg/pmp.h>

#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

using namespace logsink_test;

namespace {

class PmpEventLog : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::remove_all(logDir());
    std::filesystem::create_directories(logDir());
    std::filesystem::create_directories(std::filesystem::path(pmpalgs_path()).parent_path());
    auto& log = ZOZIDUV::server.LOG;
    log.LOG_LEVEL.set(3);
    log.FILELOG_ON.set(true);
    log.SYSLOG_ON.set(false);
    log.LANGUAGE.set(0);
    DaemonTimers::instance().startThread();
    DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
  }
  void TearDown() override {
    lsp_pmp_rules_free();
    DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
    DaemonTimers::instance().stopThread();
    std::filesystem::remove(pmpalgs_path());
  }
  static std::string logText() { return readFile(logDir() + "bin_log.txt"); }
  static bool logged(const std::string& text) {
    return waitFor([&] { return logText().find(text) != std::string::npos; }, 5000);
  }
  static void writeAlgs(const std::string& text) { std::ofstream(pmpalgs_path(), std::ios::trunc) << text; }
  // The whole line of the log that holds the text.
  static std::string lineOf(const std::string& text) {
    const std::string log = logText();
    const size_t at = log.find(text);
    if (at == std::string::npos) return {};
    const size_t begin = log.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(from, log.find('\n', at) - from);
  }
};

}  // namespace

TEST_F(PmpEventLog, MessagesReachTheLogFile) {
  LPCFG::auth_ike_t key;
  key.secret = "psk";
  LPCFG::ikepeer_t server;
  server.ip = 0xC0000201;

  writeAlgs("<policy_server_algs><crl_processing>on</crl_processing></policy_server_algs>");
  EXPECT_EQ(pmpalgs_make_pmp_rules({server}, key, true, 0, nullptr), 0u);
  EXPECT_TRUE(
      logged("policy_server_algs.xml loading error: invalid value for crl_processing, must be "
             "DISABLE|ENABLE. CRL processing will be disabled for PMP"))
      << logText();
  EXPECT_TRUE(
      logged("policy_server_algs.xml loading error: missing <ike> transforms sections with auth method: "
             "auth_ike_key"))
      << logText();

  writeAlgs(
      "<policy_server_algs><ike cipher=\"NOSUCH-CIPHER\" hash=\"SHA1\" group=\"DH-MODP-2048\"/>"
      "</policy_server_algs>");
  // Tag 0xFFFF: the global level.
  const idref context{0x00000000feedbeefull, 0, 0xFFFF, 1, 0};
  EXPECT_EQ(pmpalgs_make_pmp_rules({server}, key, true, 0, &context), 0xFFFFFFFFu);
  const std::string undefined = "Undefined alg names are used in policy_server_algs.xml: NOSUCH-CIPHER(user,cipher)";
  EXPECT_TRUE(logged(undefined)) << logText();
  EXPECT_NE(lineOf(undefined).find("EFBEEDFE00000000"), std::string::npos) << logText();

  // A refresh that still finds the name undefined says so, with no context.
  {
    std::unique_lock guard(LPCFG::lsp_installed_lock());
    EXPECT_EQ(lsp_pmp_algorithms_refresh().message, 630);
  }
  const std::string changed = "Settings of Vuzaro Plugins were changed. " + undefined;
  EXPECT_TRUE(logged(changed)) << logText();
  EXPECT_EQ(lineOf(changed).find("EFBEEDFE"), std::string::npos) << lineOf(changed);
}
