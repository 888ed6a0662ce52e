// The settings client against the daemon in a private root: every store group loads and goes back unchanged, an
// edit reaches the settings file, a front end of another user sees the secrets masked and its save keeps them, and
// with the daemon stopped every call fails.
#include <uilogic/client_groups.h>
#include <uilogic/sessions_pool.h>

#include <ipclink/tuning.h>
#include <vt_test/tunneld_root.h>

#include <memory>

using namespace tunneld_test;
using namespace ZOZIDUV::Client;

namespace {

std::vector<std::unique_ptr<ParamGroup>> storeGroups() {
  std::vector<std::unique_ptr<ParamGroup>> groups;
  groups.push_back(std::make_unique<ADMIN>());
  groups.push_back(std::make_unique<CERTMON>());
  groups.push_back(std::make_unique<IKE>());
  groups.push_back(std::make_unique<LOG>());
  groups.push_back(std::make_unique<LOGON>());
  groups.push_back(std::make_unique<PCAP>());
  groups.push_back(std::make_unique<POLICY>());
  groups.push_back(std::make_unique<PRIVKEY>());
  groups.push_back(std::make_unique<PROXY>());
  groups.push_back(std::make_unique<UPDATE>());
  return groups;
}

// The group's values as they stand, sent whether or not they changed.
bool sendAsTheyStand(const ParamGroup& group) {
  std::string payload;
  CommandStreamOut out(payload);
  out.writeCString(group.name);
  group.save(out);
  BridgeSession* session = SessionsPool::GetSession(SessionCommon);
  return session && session->__SendCommand(MODULE_LOCAL_SETTINGS, 0, payload.data(),
                                           static_cast<uint32_t>(payload.size()), nullptr);
}

// "KEY=value" as a whole line of the settings file (indented inside its block, CR LF or LF at its end).
bool hasLine(const std::string& file, const std::string& line) {
  for (const char* end : {"\r\n", "\n"})
    if (file.find(" " + line + end) != std::string::npos) return true;
  return false;
}

class SettingsDaemon : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new Root;
    // Administrator logins of the probe: any password of root's.
    std::ofstream(root_->path + "/etc/pam.d/tunneld")
        << "auth required pam_permit.so\naccount required pam_permit.so\n";
    // This process is the front end: its bridge looks for the daemon in the same root.
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    root_->start();
    started_ = root_->waitStarted();
  }
  static void TearDownTestSuite() {
    SessionsPool::CloseSession(SessionCommon);
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    ASSERT_TRUE(started_) << root_->daemonOut();
  }

  static std::string settingsFile() { return readFile(root_->path + "/var/lib/veltran/localsettings.ini"); }

  static Root* root_;
  static bool started_;
};

Root* SettingsDaemon::root_ = nullptr;
bool SettingsDaemon::started_ = false;

TEST_F(SettingsDaemon, EveryStoreGroupLoadsAndGoesBackUnchanged) {
  // The file of a fresh installation, as the daemon read it at its start.
  const std::string before = settingsFile();
  ASSERT_FALSE(before.empty());

  auto groups = storeGroups();
  TraceChanges_t tracer;
  for (auto& group : groups) {
    ASSERT_TRUE(group->load()) << group->name;
    EXPECT_FALSE(group->snapshot.empty()) << group->name;
  }
  // Unedited: nothing is sent.
  for (auto& group : groups) EXPECT_TRUE(group->save()) << group->name;
  EXPECT_FALSE(tracer.changed);
  // Every value read and written back by the client as it stands: the daemon takes each group, and its file stays.
  for (auto& group : groups) EXPECT_TRUE(sendAsTheyStand(*group)) << group->name;
  ASSERT_TRUE(writeToDisk());
  EXPECT_EQ(settingsFile(), before);

  const auto& ike = static_cast<const IKE&>(*groups[2]);
  EXPECT_EQ(ike.EXCHANGE_TIMEOUT.value, 60u);
  EXPECT_EQ(ike.NATT_POLICY.value, 1);
  const auto& pcap = static_cast<const PCAP&>(*groups[5]);
  EXPECT_EQ(pcap.THREADS_MASK.value, "ALL");
  EXPECT_FALSE(pcap.constraints.front()->isViolated());
  const auto& certmon = static_cast<const CERTMON&>(*groups[1]);
  EXPECT_EQ(certmon.CHECKING_TIME.value, 36000u);
  EXPECT_EQ(certmon.SMTP_SERVER_PORT.value, 465);

  // The settings ids share the one "Common" session that the groups used.
  BridgeSession* common = SessionsPool::GetSession(SessionCommon);
  ASSERT_NE(common, nullptr);
  for (SessionId_t id : {SessionLSP, SessionNetInterfaces, SessionUpdate})
    EXPECT_EQ(SessionsPool::GetSession(id), common);

  // A group the store does not have is refused, and the record type cannot be addressed alone.
  USER user;
  EXPECT_FALSE(user.load());
  LSP_GATE gate;
  EXPECT_FALSE(gate.load());
}

TEST_F(SettingsDaemon, AnEditReachesTheFileAfterTheWrite) {
  LOG log;
  ASSERT_TRUE(log.load());
  const unsigned depth = log.BACKUP_DEPTH.value == 7 ? 8 : 7;
  log.BACKUP_DEPTH.value = depth;
  TraceChanges_t tracer;
  ASSERT_TRUE(log.save());
  EXPECT_TRUE(tracer.changed);
  EXPECT_FALSE(hasLine(settingsFile(), "BACKUP_DEPTH=" + std::to_string(depth)));
  ASSERT_TRUE(writeToDisk());
  const std::string file = settingsFile();
  EXPECT_TRUE(hasLine(file, "BACKUP_DEPTH=" + std::to_string(depth))) << file;

  LOG reread;
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.BACKUP_DEPTH.value, depth);
}

TEST_F(SettingsDaemon, AnotherUserSeesSecretsMaskedAndItsSaveKeepsThem) {
  IKE ike;
  CERTMON certmon;
  ASSERT_TRUE(ike.load());
  ASSERT_TRUE(certmon.load());
  std::string secret;
  QcdSParam::genAuto(secret);
  ASSERT_TRUE(QcdSParam::checkFormat(secret));
  ike.QCD_SECRET.value = secret;
  certmon.SMTP_PASSWORD.value = "smtp password";
  ASSERT_TRUE(ike.save());
  ASSERT_TRUE(certmon.save());
  ASSERT_TRUE(ike.load());
  EXPECT_EQ(ike.QCD_SECRET.value, secret);
  const std::string history = ike.QCD_SECRET.history;

  const RunResult probe = root_->runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SETTINGS_PROBE,
                                          "root", "any password", "45", "probe@example.org"});
  ASSERT_EQ(exitCode(probe.status), 0) << probe.out;
  for (const char* line : {"ike_loaded=1", "certmon_loaded=1", "qcd_masked=1", "smtp_masked=1",
                           "refused_without_login=1", "ike_saved=1", "certmon_saved=1"})
    EXPECT_NE(probe.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << probe.out;
  EXPECT_EQ(probe.out.find(secret), std::string::npos);

  // The other user's edits arrived; the secrets are as they were.
  IKE after;
  CERTMON certmonAfter;
  ASSERT_TRUE(after.load());
  ASSERT_TRUE(certmonAfter.load());
  EXPECT_EQ(after.DPD_IDLE_TIME.value, 45u);
  EXPECT_EQ(after.QCD_SECRET.value, secret);
  EXPECT_EQ(after.QCD_SECRET.history, history);
  EXPECT_EQ(certmonAfter.EMAIL_FROM.value, "probe@example.org");
  EXPECT_EQ(certmonAfter.SMTP_PASSWORD.value, "smtp password");
  ASSERT_TRUE(writeToDisk());
  const std::string file = settingsFile();
  EXPECT_TRUE(hasLine(file, "QCD_SECRET=" + history));
  EXPECT_TRUE(hasLine(file, "SMTP_PASSWORD=smtp password"));
  EXPECT_TRUE(hasLine(file, "DPD_IDLE_TIME=45"));
}

// Last: the daemon goes away.
TEST_F(SettingsDaemon, WithTheDaemonStoppedEveryCallFails) {
  LOG log;
  ASSERT_TRUE(log.load());
  log.FACILITY.value = log.FACILITY.value == 3 ? 4 : 3;
  const std::string snapshot = log.snapshot;
  root_->stop();
  bridge::tuning::setConnectWaitMs(300);
  TraceChanges_t tracer;
  EXPECT_FALSE(log.save());
  EXPECT_FALSE(log.load());
  EXPECT_EQ(log.snapshot, snapshot);
  EXPECT_FALSE(writeToDisk());
  EXPECT_FALSE(tracer.changed);
  LOG fresh;
  EXPECT_FALSE(fresh.load());
  EXPECT_TRUE(fresh.snapshot.empty());
  bridge::tuning::setConnectWaitMs(10000);
}

}  // namespace
