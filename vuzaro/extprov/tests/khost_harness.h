// A running kernel host for the plug-in's tests, knowing one service that is never loaded: the twin's own comes with
// the plug-in's installation.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <svc/svc.h>

namespace extprov_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KhostFixture : public ::testing::Test {
protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(svc::defaultPath()).parent_path());
    std::vector<svc::Service> services = {
        {"OTHERDRV", svc::Type::driver, svc::Start::demand, "/nonexistent/otherdrv.so"}};
    for (const auto& s : extra_services()) services.push_back(s);
    ASSERT_TRUE(svc::save(svc::defaultPath(), services, nullptr));
    launch();
  }
  // Stops the host and starts it again from the service list as it now stands.
  void restart_host() {
    ASSERT_GT(pid_, 0);
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(out_);
    launch();
  }
  void launch() {
    namespace fs = std::filesystem;
    out_ = vt_test::privateRoot() + "/khost.out";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(KHOST_PROGRAM, KHOST_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string ctl = std::string(systemTmpDir()) + "dev/KHOST";
    for (int i = 0; i < 600 && !fs::exists(ctl); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ctl)) << read_file(out_);
  }
  // Services the host loads at its start besides (a fixture adds the kernel-mode CSP here).
  virtual std::vector<svc::Service> extra_services() const { return {}; }
  // Called by the fixture's TearDown after the test's own clean-up.
  void stop_host() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(out_);
      pid_ = -1;
    }
    ::unlink(svc::defaultPath().c_str());
  }

  std::string out_;
  pid_t pid_ = -1;
};

}  // namespace extprov_test
