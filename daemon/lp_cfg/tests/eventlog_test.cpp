// The parse and the event log together, inside the event log's daemon double: a header's SNMP settings parsed
// from text reach snmptrapd through elog::SetSnmpParams, and a syntax check writes nothing to the log while a
// failed activation parse does.
#include "test_support.h"

#include <lp_cfg/lp_cfg.h>

#include <logsink/elog.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace logsink_test;

namespace {

class LpcfgEventLog : public ::testing::Test {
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
    log.SNMP_ON.set(true);
    log.SNMP_VERBOSE.set(true);
    log.SNMP_COMMUNITY.set("policy-community");
    DaemonTimers::instance().startThread();
    DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
  }
  void TearDown() override {
    DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
    DaemonTimers::instance().stopThread();
  }
  static std::string logText() { return readFile(logDir() + "bin_log.txt"); }
};

}  // namespace

TEST_F(LpcfgEventLog, HeaderSnmpSettingsReachSnmptrapd) {
  if (access("/usr/sbin/snmptrapd", X_OK) != 0) GTEST_SKIP() << "snmptrapd is not installed";
  const uint16_t port = freePort(SOCK_DGRAM);
  char dir[] = "/tmp/lpcfg_snmp_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string conf = std::string(dir) + "/t.conf", out = std::string(dir) + "/out.txt";
  std::ofstream(conf) << "authCommunity log policy-community\n";
  const pid_t trapd = spawn({"/usr/sbin/snmptrapd", "-f", "-Lo", "-On", "-C", "-c", conf, "-M", "/dev/null", "-p",
                             std::string(dir) + "/pid", "udp:127.0.0.1:" + std::to_string(port)},
                            out);
  ASSERT_TRUE(waitFor([&] { return readFile(out).find("NET-SNMP version") != std::string::npos; }, 10000))
      << readFile(out);

  const std::string text =
      "# encoding: UTF-8\nheader h (\n  snmp_local = netpeer ( ip = 127.0.0.1 )\n"
      "  snmp_remote = manager\n  snmp_traps = VPNSERVICE_LOADED\n)\n"
      "netpeer manager ( ip = 127.0.0.1 port = " +
      std::to_string(port) + " protocol = udp )\n";
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  ASSERT_NE(lsp, nullptr) << collector;
  const LPCFG::header_t& h = lsp->header();
  ASSERT_EQ(h.snmp_remote.size(), 1u);
  EXPECT_EQ(h.snmp_remote[0].port, port);
  EXPECT_TRUE(elog::SetSnmpParams(h.snmp_local, h.snmp_remote, h.snmp_traps));
  lsp->release();

  add_log_message("policy-ctx", 14, "not listed");
  add_log_message("policy-ctx", 13, "listed service");
  EXPECT_TRUE(waitFor([&] { return readFile(out).find("listed service") != std::string::npos; }, 5000))
      << readFile(out);
  stop(trapd);
  const std::string received = readFile(out);
  EXPECT_EQ(received.find("not listed"), std::string::npos) << received;
  elog::ClearSnmpParams();
  std::filesystem::remove_all(dir);
}

TEST_F(LpcfgEventLog, CheckModeWritesNothingButActivationParseDoes) {
  const std::string broken = "header h ( title = \"first\" )\nnetpeer p ( ip = 1.2.3 )\nheader h ( )\n";
  std::string collector;
  EXPECT_FALSE(lpcfg_check_text(broken.data(), broken.size(), &collector, nullptr, nullptr));
  EXPECT_NE(collector.find("already exist"), std::string::npos);
  add_log_message(nullptr, 0, "marker after the check");
  ASSERT_TRUE(waitFor([&] { return logText().find("marker after the check") != std::string::npos; }, 5000));
  EXPECT_EQ(logText().find("Local Policy"), std::string::npos) << logText();

  LPCFG::lsp_t* lsp = lpcfg_load_lsp(broken.data(), broken.size(), nullptr, &collector);
  EXPECT_EQ(lsp, nullptr);
  EXPECT_TRUE(waitFor([&] { return logText().find("already exist") != std::string::npos; }, 5000)) << logText();
  EXPECT_NE(logText().find("Local Policy encoding: windows-1251 (Windows-1251), size: " +
                           std::to_string(broken.size()) + " bytes"),
            std::string::npos)
      << logText();
}
