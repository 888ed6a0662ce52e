// The AUTH of a named preshared key that the certificate manager does not hold, with the event log running: the
// missing key's name is logged (message 197) when the SA logs at all, and nothing is written at log level 0.
#include "test_support.h"

#include <logsink/elog.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cm_services_table.h"
#include "ike/crypto_adapter.h"
#include "ikev2/ike2_vuzaro.h"

using namespace logsink_test;

namespace {

class Ike2KeysEventLog : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::remove_all(logDir());
    std::filesystem::create_directories(logDir());
    auto& log = ZOZIDUV::server.LOG;
    log.LOG_LEVEL.set(3);
    log.FILELOG_ON.set(true);
    log.SYSLOG_ON.set(false);
    log.LANGUAGE.set(0);
    log.SNMP_ON.set(false);
    DaemonTimers::instance().startThread();
    DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
  }
  void TearDown() override {
    DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
    DaemonTimers::instance().stopThread();
    CM::ClearPresharedKeys();
  }
  static std::string logText() { return readFile(logDir() + "bin_log.txt"); }
};

TEST_F(Ike2KeysEventLog, MissingPresharedKeyIsLoggedByName) {
  Ike2Vuzaro keys;
  Ike2VuzaroAlgs algs;
  algs.encryption = 0x02002F10;
  algs.integrity = 0x67005000;
  algs.prf = 0x07005000;
  ASSERT_EQ(keys.openProviders(algs), 0);
  CM::SetPresharedKey("present", "a shared secret");
  const std::string octets = "the octets that the AUTH covers";
  Ike2AuthInput input;
  input.octets = {{reinterpret_cast<const uint8_t*>(octets.data()), static_cast<uint32_t>(octets.size())}};
  input.logRef.kind = 2;
  const struct {
    const char* name;
    uint32_t logLevel;
    int32_t status;
    bool logged;
  } cases[] = {
      {"absent-at-level-1", 1, ZP_ERR_KEY_NOT_FOUND, true},
      {"absent-at-level-3", 3, ZP_ERR_KEY_NOT_FOUND, true},
      {"absent-at-level-0", 0, ZP_ERR_KEY_NOT_FOUND, false},
      {"present", 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.logLevel = c.logLevel;
    uint8_t auth[32];
    EXPECT_EQ(keys.computeAuth({IKE2_CRED_NAMED_PSK, c.name, 0}, input, 0, auth, sizeof auth), c.status);
    bool matches = true;
    EXPECT_EQ(keys.verifyAuth({IKE2_CRED_NAMED_PSK, c.name, 0}, input, 0, auth, sizeof auth, &matches), c.status);
  }
  // The last line names a key that every case before it passed: once it is there, all are written.
  const std::string marker = "Preshared key 'absent-at-level-3' not found";
  ASSERT_TRUE(waitFor([&] { return logText().find(marker) != std::string::npos; }, 5000)) << logText();
  const std::string text = logText();
  for (const auto& c : cases) {
    const std::string line = std::string("Preshared key '") + c.name + "' not found";
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    // computeAuth and verifyAuth each log it.
    EXPECT_EQ(count, c.logged ? 2u : 0u) << c.name << "\n" << text;
  }
}

}  // namespace
