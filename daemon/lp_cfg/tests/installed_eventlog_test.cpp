// The installed policy's messages in the event log (inside the event log's daemon double): undefined algorithms at
// installation with the requester's reference, the refresh messages after plug-in changes, the consistency
// findings of an activation parse and the transform log.
#include "plugin_db_double.h"
#include "test_support.h"

#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <logsink/elog.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace logsink_test;

namespace {

// Installs policies with the event log running and checks the text it writes to bin_log.txt. The
// fixture starts the log on the timers' service thread with an empty directory and tears down in
// reverse: policy, log, thread. Each test loads a policy, installs it, changes what the kernel
// plug-in offers and refreshes the algorithm table. The log is written apart from the test's own
// thread, so a test first writes a marker and waits for it, then counts exact message texts in
// everything logged so far.
class LpcfgInstalledLog : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::remove_all(logDir());
    std::filesystem::create_directories(logDir());
    auto& log = ZOZIDUV::server.LOG;
    log.LOG_LEVEL.set(3);
    log.FILELOG_ON.set(true);
    log.SYSLOG_ON.set(false);
    log.LANGUAGE.set(0);
    log.VERBOSE_MODE_ON.set(true);
    DaemonTimers::instance().startThread();
    // Needs the service thread started just above, because the log is initialised on that thread
    // and takes its timer callbacks there.
    DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
  }
  void TearDown() override {
    // Clearing comes first, while the log still runs; fini then needs the service thread, so the
    // thread stops last.
    LPCFG::lsp_clear();
    DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
    DaemonTimers::instance().stopThread();
  }
  static std::string logText() { return readFile(logDir() + "bin_log.txt"); }
  // Waits for a marker written after everything before it, then gives the log.
  static std::string logUpTo(const std::string& marker) {
    // The marker must be new within the test: a repeated one would be found at its old place and
    // end the wait too early.
    add_log_message(nullptr, 0, marker.c_str());
    EXPECT_TRUE(waitFor([&] { return logText().find(marker) != std::string::npos; }, 5000)) << logText();
    return logText();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, not by the length of the match, so overlapping matches
    // would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The policy holds one cipher name that no plug-in offers (NOSUCH), kernel algorithms in the ESP
// transforms, and two auth_am entries of which the first has no id_remote and the second is
// USER_SPECIFIC_DATA.
const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "logged" )
filter f1 ( peer = netobj( ip = 10.0.0.1 ) rules = ( r1 ) )
rule_ipsec r1 ( keyman = ike1 bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ike1 ( remote = ikepeer( ip = 192.0.2.1 )
  keyman = proto_ike( auth_am = auth_ike_key( secret = k ), auth_ike_key( secret = k id_remote = ipsecid( name_host = USER_SPECIFIC_DATA ) )
                      transforms = params_ike( cipher = AES-CBC-128, NOSUCH hash = SHA2.256 group = DH-MODP-2048 ) ) )
)";

}  // namespace

TEST_F(LpcfgInstalledLog, InstallationAndRefreshMessages) {
  lpcfg_test::PluginDb db;
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &collector);
  ASSERT_NE(lsp, nullptr) << collector;
  // The overlap of an entry without id_remote by a USER_SPECIFIC_DATA entry is only logged.
  EXPECT_EQ(collector.find("overlaps"), std::string::npos) << collector;
  // The log prints the first member lowest byte first: 0x1234abcd becomes CDAB3412, followed by
  // eight zeros in the text expected below.
  const idref owner{0x1234abcd, 0, 0xFFFF, 1, 0};
  LPCFG::lsp_install(lsp, &owner);
  std::string log = logUpTo("marker one");
  EXPECT_EQ(count(log,
                  "Rules with empty 'id_remote': ike1::keyman::auth_am overlaps by rules with USER_SPECIFIC_DATA: "
                  "ike1::keyman::auth_am"),
            1u)
      << log;
  const std::string undefined =
      "Undefined alg names are used in security policy: NOSUCH(user,cipher), AES-CBC-256(kernel,cipher), "
      "SHA2.256-HMAC128(kernel,mac)";
  ASSERT_EQ(count(log, undefined), 1u) << log;
  // The requester's reference is the message's context.
  const std::string line = log.substr(log.rfind('\n', log.find(undefined)) + 1);
  EXPECT_NE(line.substr(0, line.find('\n')).find("CDAB341200000000"), std::string::npos) << line;

  // A kernel plug-in appears: the refresh lists only the name nothing offers; the plug-in goes again: its
  // algorithms are listed once more.
  db.addKernel(0x02002F20, 1);
  db.addKernel(0x67005000, 64);
  EXPECT_EQ(LPCFG::lsp_algorithms_refresh().undefined, "NOSUCH(user,cipher)");
  db.setKernelPluginEnabled(false);
  LPCFG::lsp_algorithms_refresh();
  log = logUpTo("marker two");
  // The newline at the end of the expected text matters: without it the longer list of the second
  // refresh, which starts with the same words, would match too and give 2.
  EXPECT_EQ(count(log,
                  "Settings of Vuzaro Plugins were changed. Undefined alg names are used in security policy: "
                  "NOSUCH(user,cipher)\n"),
            1u)
      << log;
  EXPECT_EQ(count(log,
                  "Settings of Vuzaro Plugins were changed. Undefined alg names are used in security policy: "
                  "NOSUCH(user,cipher), AES-CBC-256(kernel,cipher), SHA2.256-HMAC128(kernel,mac)"),
            1u)
      << log;
  EXPECT_EQ(count(log, "All alg names used in security policy were defined"), 0u);
}

TEST_F(LpcfgInstalledLog, AllDefinedAfterThePluginComesBack) {
  lpcfg_test::PluginDb db;
  db.addKernel(0x02002F20, 1);
  db.addKernel(0x67005000, 64);
  // The text ", NOSUCH" is 8 characters long; cutting it leaves AES-CBC-128 as the only IKE
  // cipher, so with the kernel plug-in on every name resolves.
  const std::string text = std::string(kPolicy).replace(std::string(kPolicy).find(", NOSUCH"), 8, "");
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  ASSERT_NE(lsp, nullptr) << collector;
  LPCFG::lsp_install(lsp, nullptr);
  db.setKernelPluginEnabled(false);
  EXPECT_EQ(LPCFG::lsp_algorithms_refresh().message, LPCFG::LPLOG_ALGS_CHANGED_UNDEFINED);
  db.setKernelPluginEnabled(true);
  EXPECT_EQ(LPCFG::lsp_algorithms_refresh().message, LPCFG::LPLOG_ALGS_CHANGED_DEFINED);
  // Nothing changed since the refresh before, so this one has no message to give.
  EXPECT_EQ(LPCFG::lsp_algorithms_refresh().message, LPCFG::kNoAlgMessage);
  const std::string written = LPCFG::lsp_log_rule_transforms(nullptr);
  const std::string log = logUpTo("marker three");
  // The refresh message contains this phrase as well, so a count of 1 means the refresh wrote it
  // and the installation wrote none.
  EXPECT_EQ(count(log, "Undefined alg names are used in security policy"), 1u) << log;
  EXPECT_EQ(count(log,
                  "Undefined alg names are used in security policy: AES-CBC-256(kernel,cipher), "
                  "SHA2.256-HMAC128(kernel,mac)"),
            1u)
      << log;
  EXPECT_EQ(count(log, "Settings of Vuzaro Plugins were changed. All alg names used in security policy were defined"),
            1u)
      << log;
  EXPECT_EQ(count(log, "NONE"), 0u);
  EXPECT_EQ(count(log, "To select IKEv2 peer proposals will be used a combinations of parameters:"), 1u) << log;
  EXPECT_NE(written.find("cipher = AES-CBC-128  integrity = SHA2.256(MAC)  prf = SHA2.256(KDF)  ke = DH-MODP-2048"),
            std::string::npos)
      << written;
}
