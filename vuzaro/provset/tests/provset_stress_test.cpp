// Robustness of the database under outside events: a writer killed at random points always leaves a "zpm.cfg"
// that passes the check with the old or the new content, and lookups on many threads run beside changes.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

namespace {

// Swallows the log. A null sink would select the log file instead, and the loops below would fill
// it.
void quiet(const char*, int32_t, int32_t, const char*) {}

// A missing file reads as an empty string, which matches neither expected content, so a vanished
// database fails the comparison in the kill test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StressTest : public ::testing::Test {
protected:
  // Starts from an empty database: files left by an earlier test are removed before the
  // configuration is started and the plug-in installed.
  void SetUp() override {
    etc_ = systemEtcDir();
    std::filesystem::create_directories(etc_);
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    desc_ = etc_ + "testplug.cfg";
    // The temporary stream is closed at the end of this statement, so the description is complete
    // on disk before the install reads it.
    std::ofstream(desc_) << "[plg]\nName=testplug\nCompanyName=Test maker\nVersion=3.7\nDate=31.01.2024\n"
                            "Algs=2\nActiveAlgs=2\nFlags=user, enable\nService=\nPath="
                         << PROVSET_TEST_PLUGIN << "\n";
    ASSERT_EQ(ZP_Conf_InitLog(quiet), 1);
    ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
    ASSERT_EQ(ZP_Conf_InstallPlugin(desc_.c_str(), nullptr, nullptr), 1);
  }
  void TearDown() override { ZP_Conf_Finit(); }
  std::string etc_, desc_;
};

// Records the two contents a toggling writer can produce, then kills such a writer again and
// again; whatever the moment, the file must equal one of them byte for byte.
TEST_F(StressTest, KilledWriterLeavesValidFile) {
  const std::string cfg = etc_ + "zpm.cfg";
  ASSERT_EQ(ZP_Conf_DisablePlugin("testplug"), 1);
  const std::string disabled = read_file(cfg);
  ASSERT_EQ(ZP_Conf_EnablePlugin("testplug"), 1);
  const std::string enabled = read_file(cfg);
  ASSERT_NE(disabled, enabled);
  // Ended before the first fork, so that no child inherits a running configuration and this
  // process holds none while the child writes.
  ZP_Conf_Finit();

  // The fixed seed repeats the same delays, 0 to 19999 microseconds, in each run; where in a write
  // the kill lands still depends on scheduling.
  std::mt19937 rng(4);
  const std::size_t rounds = vt_test::cases(1000);
  for (std::size_t i = 0; i < rounds; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ZP_Conf_InitLog(quiet);
      // The child must not return into the test framework, hence _exit. Code 2 shows up in the
      // parent as an exit without a signal and fails the round.
      if (ZP_Conf_Init(2, 0, nullptr, 0) != 1) ::_exit(2);
      for (;;) {
        ZP_Conf_DisablePlugin("testplug");
        ZP_Conf_EnablePlugin("testplug");
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The file is read only after the child is reaped: until then it might still be changing.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    const std::string now = read_file(cfg);
    ASSERT_TRUE(now == enabled || now == disabled) << "round " << i << ":\n" << now;
    ASSERT_EQ(ZP_Conf_ChkDB(cfg.c_str()), 1) << "round " << i;
  }
  // Shows that the surviving database loads, and gives TearDown a running configuration to end.
  ZP_Conf_InitLog(quiet);
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
}

TEST_F(StressTest, LookupsBesideChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        ZPAlgRecord r{};
        r.Id = 306;
        r.Type = 64;
        r.Mode = 7;
        r.Flags = ZP_ALG_USER;
        ZPAlgInstance* inst = nullptr;
        if (ZP_Conf_GetAlg(nullptr, &r, &inst) == 1) {
          ++found;
          // Gives up the hold on the plug-in before the record is freed; without it the uninstall
          // below would stay refused and the final count would not be 0.
          ZP_Conf_ReturnAlg(inst);
          delete inst;
        }
        // These answers are ignored because the plug-in may be disabled or absent at this instant;
        // the calls only have to survive the changes.
        ZPPluginRecord rec;
        ZP_Conf_GetPluginInfo(0, &rec);
        ZPAlgEntry e;
        ZP_Conf_GetAlgInfo(0, 0, &e);
        ZP_Conf_DMapLookTable("TEST_HMAC");
      }
    });
  ZPAlgRecord t{};
  t.Id = 306;
  const std::size_t cycles = vt_test::cases(200, 10);
  for (std::size_t i = 0; i < cycles; ++i) {
    ZP_Conf_DisableAlg("testplug", &t);
    ZP_Conf_EnableAlg("testplug", &t);
    ZP_Conf_DisablePlugin("testplug");
    ZP_Conf_EnablePlugin("testplug");
    uint32_t in_use = 0;
    // Refused while a reader holds an instance; then installed again when it went.
    if (ZP_Conf_UninstallPlugin("testplug", &in_use) == 1) {
      ASSERT_EQ(ZP_Conf_InstallPlugin(desc_.c_str(), nullptr, nullptr), 1);
    }
  }
  // The readers must be finished before the count of open instances is checked, since a running
  // one could still hold an instance. A find count above 0 shows that lookups really succeeded
  // during the run.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(found.load(), 0);
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.OpenInstances, 0u);
}

}  // namespace
