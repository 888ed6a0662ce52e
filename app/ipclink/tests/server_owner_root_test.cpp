// A client keeps a connection only to a server of the daemon's own user: root, or in a private root the owner of
// its runtime folder (root only: the server runs as another user).
#include "bridge_fixture.h"

#include <vt_test/foreign_server.h>

#include <sys/stat.h>
#include <unistd.h>

namespace bridge_test {
namespace {

constexpr uid_t kNobody = 65534;

class ServerOwner : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    run_ = root_.path() + "/run/veltran";
    ASSERT_EQ(mkdir((root_.path() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_.c_str(), 0755), 0);
    // Open to the other user, so that it can bind the socket where the daemon's would be.
    ASSERT_EQ(mkdir((run_ + "/pipe").c_str(), 0777), 0);
    ASSERT_EQ(chmod((run_ + "/pipe").c_str(), 0777), 0);
    bridge::tuning::setConnectWaitMs(300);
  }
  void TearDown() override { bridge::tuning::setConnectWaitMs(10000); }

  TempRoot root_;
  std::string run_;
};

TEST_F(ServerOwner, ServerOfAnotherUserIsRefused) {
  vt_test::ForeignServer server(root_.socketPath(), kNobody);
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed), nullptr);
  EXPECT_EQ(server.received(), 0u);

  // The same server once the private root is that user's own: its runtime folder's owner is the daemon's user.
  ASSERT_EQ(chown(run_.c_str(), kNobody, kNobody), 0);
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->errorState(), 0u);
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "x", 1, nullptr));
  CommandSender::CloseSession(s);
}

TEST_F(ServerOwner, RuntimeFolderThroughALinkRefusesEveryServer) {
  vt_test::ForeignServer server(root_.socketPath(), 0);
  ASSERT_TRUE(server.ready());
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  CommandSender::CloseSession(s);
  // The socket's folder is still reachable, but the runtime folder is a link now: no owner to trust.
  ASSERT_EQ(rename(run_.c_str(), (run_ + ".real").c_str()), 0);
  ASSERT_EQ(symlink((run_ + ".real").c_str(), run_.c_str()), 0);
  EXPECT_EQ(CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed), nullptr);
}

}  // namespace
}  // namespace bridge_test
