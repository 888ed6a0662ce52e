// RunDetector across processes: running, abandoned after SIGKILL, and activation of the running
// instance by a second start.
#include "docs_child.h"

#include <basecore/rundetector.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Child roles: "hold:<folder>" locks and sleeps until killed; "probe:<folder>" exits with the
// state it sees (with a callback, so a running holder gets activated).
const bool kRunDetectorChild = [] {
  const char* role = getenv("BC_DOCS_CHILD");
  if (!role) return false;
  if (!strncmp(role, "hold:", 5)) {
    RunDetector d(role + 5, "\\trayapp_is_running");
    if (!d.lock()) _exit(3);
    for (;;) pause();
  }
  if (!strncmp(role, "probe:", 6)) {
    RunDetector d(role + 6, "\\trayapp_is_running", [] {});
    _exit(int(d.getState()));
  }
  return false;
}();

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/rundetector-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunDetector, RunningThenAbandonedAfterSigkill) {
  TempDir dir;
  RunDetector local(dir.path.c_str(), "\\trayapp_is_running");
  EXPECT_EQ(RunDetector::NOT_RUNNING, local.getState());
  const pid_t holder = spawnChild("hold:" + dir.path);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(waitFor([&] { return local.getState() == RunDetector::RUNNING; }));
  EXPECT_FALSE(local.lock());
  const pid_t probe = spawnChild("probe:" + dir.path);
  const int status = waitChild(probe);
  EXPECT_EQ(int(RunDetector::RUNNING), WEXITSTATUS(status));

  kill(holder, SIGKILL);
  waitChild(holder);
  EXPECT_EQ(RunDetector::ABANDONED, local.getState());
  EXPECT_TRUE(local.lock());
  EXPECT_EQ(RunDetector::RUNNING, local.getState());
  local.unlock();
  local.unlock();
  EXPECT_EQ(RunDetector::NOT_RUNNING, local.getState());
}

TEST(RunDetector, SecondStartActivatesTheFirst) {
  TempDir dir;
  std::atomic<int> activations{0};
  RunDetector first(dir.path.c_str(), "trayapp_is_running", [&] { ++activations; });
  ASSERT_TRUE(first.lock());
  for (int start = 0; start < 2; ++start) {
    const pid_t probe = spawnChild("probe:" + dir.path);
    EXPECT_EQ(int(RunDetector::RUNNING), WEXITSTATUS(waitChild(probe)));
  }
  EXPECT_TRUE(waitFor([&] { return activations == 2; }));
  first.unlock();
  EXPECT_NE(0, access((dir.path + "/trayapp_is_running").c_str(), F_OK));
}

TEST(RunDetector, RuntimeFolders) {
  setenv("VELTRAN_ROOT", "/tmp/vt-root", 1);
  EXPECT_EQ("/tmp/vt-root/run/veltran", RunDetector::runtimeFolder(true));
  setenv("XDG_RUNTIME_DIR", "/tmp/xdg", 1);
  EXPECT_EQ("/tmp/xdg", RunDetector::runtimeFolder(false));
  unsetenv("VELTRAN_ROOT");
  EXPECT_EQ("/run/veltran", RunDetector::runtimeFolder(true));
  RunDetector d(nullptr, "\\x");
  EXPECT_EQ("/tmp/xdg/x", d.path());
}

}  // namespace
