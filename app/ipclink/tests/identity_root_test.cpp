// Clients running as another user (root only): the kernel's word on identity wins over the hello's, one user
// cannot take every slot, and answers for a user's request, or for a question to one user, come only from that
// user's front ends.
#include "bridge_fixture.h"

#include "../src/server_internal.h"

#include <vt_test/staged_folder.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace bridge_test {
namespace {

constexpr char kNobody[] = "65534";

class OtherUser : public ServerTest {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (python().empty() || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "python3 or setpriv missing";
    // The client runs as nobody, who may not be able to enter the source tree.
    staged_ = std::make_unique<vt_test::StagedFolder>();
    script_ = staged_->add(clientScript());
    ServerTest::SetUp();
    logs_ = root_.path() + "/logs";
    mkdir(logs_.c_str(), 0777);
    chmod(logs_.c_str(), 0777);
  }
  void TearDown() override {
    for (pid_t p : children_) stop(p);
    if (started_) ServerTest::TearDown();
  }
  static std::vector<std::string> asNobody(std::vector<std::string> argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                                     std::string("--regid=") + kNobody, "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  std::unique_ptr<vt_test::StagedFolder> staged_;
  std::string script_;
  std::string logs_;
  std::vector<pid_t> children_;
};

TEST_F(OtherUser, ClaimedIdentityIsReplacedByTheVerifiedOne) {
  std::string out;
  ASSERT_EQ(run(asNobody({python(), script_, "claim", "root"}), &out), 0) << out;
  EXPECT_EQ(out.rfind("nobody ", 0), 0u) << out;
  EXPECT_NE(out.find("uid=65534"), std::string::npos) << out;
  EXPECT_EQ(out.find("/usr/sbin/claimed"), std::string::npos) << out;
  EXPECT_EQ(out.find(" 1 "), std::string::npos) << out;
  const auto opened = events_.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].userName, "nobody");
  EXPECT_NE(opened[0].processId, "1");
  EXPECT_TRUE(waitFor([this] { return events_.gone().size() == 1; }));
  EXPECT_EQ(events_.gone()[0], "nobody");
}

TEST_F(OtherUser, OneUserCannotTakeEverySlot) {
  bridge::tuning::setSessionsPerUser(3);
  std::string out;
  ASSERT_EQ(run(asNobody({python(), script_, "hold", "5"}), &out), 0) << out;
  EXPECT_NE(out.find("served 3"), std::string::npos) << out;
  ASSERT_EQ(run({python(), clientScript(), "hold", "5"}, &out), 0) << out;
  EXPECT_NE(out.find("served 5"), std::string::npos) << out << " (root is not limited)";
}

TEST_F(OtherUser, AnswersForAUsersRequestComeOnlyFromThatUser) {
  const std::string log = logs_ + "/nobody.log";
  children_.push_back(spawn(asNobody({python(), script_, "receiver", "1", "0", "from-nobody", "0", log})));
  ASSERT_TRUE(waitFor([] { return bridge::detail::poolCount() == 1; }));
  // Served for root's session: nobody's front end is not asked.
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Tokens", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 8, "pin?", 4, &reply));
  CommandSender::CloseSession(s);
  EXPECT_EQ(countLines(readFile(log), "req"), 0);
  // The daemon's own request keeps the any-client rule, and so do notifications to all.
  std::string text = "own";
  EXPECT_TRUE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_UPDATE_AVAILABLE, text, 5));
  EXPECT_EQ(text, "from-nobody");
  bridge::server::NotifyClients(NOTIFY_LOG_BACKUP, "", 5);
  // The receiver writes its line after the notification went out: wait for it.
  EXPECT_TRUE(waitFor([&] { return countLines(readFile(log), "req 25 8") == 1; })) << readFile(log);
}

// A question for one user (the console user's certificate choice) reaches only that user's front ends.
TEST_F(OtherUser, UserNotificationGoesToThatUserOnly) {
  const std::string nobodyLog = logs_ + "/nobody.log";
  const std::string rootLog = logs_ + "/root.log";
  children_.push_back(spawn(asNobody({python(), script_, "receiver", "1", "0", "from-nobody", "0", nobodyLog})));
  children_.push_back(spawn({python(), script_, "receiver", "1", "0", "from-root", "0", rootLog}));
  ASSERT_TRUE(waitFor([] { return bridge::detail::poolCount() == 2; }));
  const struct {
    uid_t uid;
    bool answered;
    const char* reply;
  } cases[] = {{65534, true, "from-nobody"}, {0, true, "from-root"}, {12345, false, "ask"}};
  for (const auto& c : cases) {
    std::string text = "ask";
    EXPECT_EQ(bridge::server::NotifyUserClientAndWaitResponse(NOTIFY_SELECT_USER_CERTIFICATE, text, 5, c.uid),
              c.answered)
        << c.uid;
    EXPECT_EQ(text, c.reply) << c.uid;
  }
  EXPECT_TRUE(waitFor([&] { return countLines(readFile(nobodyLog), "req 25 5") == 1; })) << readFile(nobodyLog);
  EXPECT_TRUE(waitFor([&] { return countLines(readFile(rootLog), "req 25 5") == 1; })) << readFile(rootLog);
}

}  // namespace
}  // namespace bridge_test
