// A client keeps a connection only to a server of the daemon's own user: root, or in a private root the owner of
// its runtime folder (root only: the server runs as another user).
#include "bridge_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace bridge_test {
namespace {

constexpr uid_t kNobody = 65534;

// A server listening on the bridge socket as `uid`, answering code 0 to every request it reads.
class ForeignServer {
public:
  ForeignServer(const std::string& socketPath, uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) _exit(3);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(4);
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        uint32_t header[3];
        while (read(c, header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
          std::string skip(header[2], '\0');
          if (header[2] && read(c, skip.data(), skip.size()) != static_cast<ssize_t>(skip.size())) break;
          const uint32_t answer[2] = {0, 0};
          if (write(c, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
        }
        close(c);
      }
    }
    close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~ForeignServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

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
  ForeignServer server(root_.socketPath(), kNobody);
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed), nullptr);

  // The same server once the private root is that user's own: its runtime folder's owner is the daemon's user.
  ASSERT_EQ(chown(run_.c_str(), kNobody, kNobody), 0);
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->errorState(), 0u);
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "x", 1, nullptr));
  CommandSender::CloseSession(s);
}

TEST_F(ServerOwner, RuntimeFolderThroughALinkRefusesEveryServer) {
  ForeignServer server(root_.socketPath(), 0);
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
