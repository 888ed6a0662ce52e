// SCChecker across processes. Each holder is this test program started again as a "driver" that
// takes commands on stdin, with VELTRAN_ROOT pointing at a private tree: dirmap reads it at load.
#include <basekit/scchecker.h>

#include <dirmap/dirmap.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Commands: "lock NAME", "second NAME" (a second object of the same process), "unlock", "copy"
// (a copy of the holder is made and destroyed), "exit". Each answers one line.
void runDriver() {
  SCChecker holder;
  std::unique_ptr<SCChecker> second;
  char line[512];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string cmd(line);
    if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    std::string arg = cmd.find(' ') != std::string::npos ? cmd.substr(cmd.find(' ') + 1) : "";
    if (cmd.rfind("lock ", 0) == 0) {
      bool ok = holder.lock(arg.c_str());
      std::printf("%d %d\n", ok, holder.closedOK());
    } else if (cmd.rfind("second ", 0) == 0) {
      second = std::make_unique<SCChecker>();
      bool ok = second->lock(arg.c_str());
      std::printf("%d %d\n", ok, second->closedOK());
      second.reset();
    } else if (cmd == "unlock") {
      holder.unlock();
      holder.unlock();
      std::printf("unlocked\n");
    } else if (cmd == "copy") {
      {
        SCChecker copy(holder);
        SCChecker assigned;
        assigned = holder;
      }
      std::printf("copied\n");
    } else {
      break;
    }
    std::fflush(stdout);
  }
  holder.unlock();  // a clean end; a crash is a SIGKILL from the test
  std::fflush(stdout);
  _exit(0);  // no test framework run in the driver
}

const bool g_driver = [] {
  const char* role = std::getenv("VT_SCCHECKER_ROLE");
  if (role != nullptr && std::strcmp(role, "driver") == 0) runDriver();
  return false;
}();

class Driver {
public:
  Driver(const std::string& root) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string rootEnv = "VELTRAN_ROOT=" + root, roleEnv = "VT_SCCHECKER_ROLE=driver";
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    char* argv[] = {self.data(), nullptr};
    char* envp[] = {rootEnv.data(), roleEnv.data(), asan.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = fdopen(in[1], "w");
    fromChild_ = fdopen(out[0], "r");
  }
  ~Driver() {
    if (toChild_ != nullptr) std::fclose(toChild_);
    if (fromChild_ != nullptr) std::fclose(fromChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string ask(const std::string& cmd) {
    if (toChild_ == nullptr || fromChild_ == nullptr) return "<no driver>";
    std::fprintf(toChild_, "%s\n", cmd.c_str());
    std::fflush(toChild_);
    char line[256];
    if (std::fgets(line, sizeof line, fromChild_) == nullptr) return "<eof>";
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  void killHard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

class SccheckerProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "scchecker-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root + "/run");
    marker = root + "/run/veltran/run_marker";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, marker;
};

TEST_F(SccheckerProcesses, CleanRunDeletesTheMarker) {
  Driver a(root);
  EXPECT_EQ(a.ask("lock run_marker"), "1 1");
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  struct stat st {};
  ASSERT_EQ(stat((root + "/run/veltran").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(a.ask("copy"), "copied");
  EXPECT_TRUE(fs::exists(marker)) << "a copy never releases the marker";
  EXPECT_EQ(a.ask("unlock"), "unlocked");
  EXPECT_FALSE(fs::exists(marker));
  Driver b(root);
  EXPECT_EQ(b.ask("lock run_marker"), "1 1");
}

TEST_F(SccheckerProcesses, KilledHolderLeavesTheMarkerForTheNextRun) {
  Driver a(root);
  ASSERT_EQ(a.ask("lock run_marker"), "1 1");
  a.killHard();
  EXPECT_TRUE(fs::exists(marker));
  Driver b(root);
  EXPECT_EQ(b.ask("lock run_marker"), "1 0") << "held again, and the last run did not close cleanly";
  Driver c(root);
  EXPECT_EQ(c.ask("lock run_marker"), "0 0");
}

TEST_F(SccheckerProcesses, LiveHolderKeepsItsMarker) {
  Driver a(root), b(root);
  ASSERT_EQ(a.ask("lock run_marker"), "1 1");
  EXPECT_EQ(b.ask("lock run_marker"), "0 0");
  EXPECT_EQ(b.ask("unlock"), "unlocked");
  EXPECT_TRUE(fs::exists(marker)) << "a failed lock leaves the holder's file alone";
  EXPECT_EQ(a.ask("second run_marker"), "0 0") << "another object of the holder's process is refused too";
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(a.ask("unlock"), "unlocked");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SccheckerProcesses, UnsafePlacesAreRefused) {
  Driver a(root);
  EXPECT_EQ(a.ask("lock ../escape"), "0 0");
  fs::create_directories(root + "/run/veltran");
  fs::permissions(root + "/run/veltran", fs::perms::owner_all);
  fs::create_symlink(root + "/target", marker);
  EXPECT_EQ(a.ask("lock run_marker"), "0 1");
  EXPECT_FALSE(fs::exists(root + "/target")) << "nothing is created through a symlink";
  fs::remove(marker);
  fs::permissions(root + "/run/veltran", fs::perms::owner_all | fs::perms::others_all);
  EXPECT_EQ(a.ask("lock run_marker"), "0 0") << "a runtime folder others may write is refused";
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SccheckerObject, IdleObjectsDoNothing) {
  SCChecker idle;
  EXPECT_FALSE(idle.closedOK());
  idle.unlock();
  idle.unlock();
  SCChecker copy(idle);
  EXPECT_FALSE(copy.closedOK());
}

}  // namespace
