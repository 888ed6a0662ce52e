// A kernel plug-in as a module of a running kernel host: installed through the configuration interface (which
// adds its driver service while the host runs), loaded, synchronised and removed again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <svc/svc.h>
#include <vt_test/private_root.h>

#include "kernel.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_messages;
void sink(const char*, int32_t, int32_t, const char* text) { g_messages.emplace_back(text); }
bool logged(const std::string& text) {
  for (const auto& m : g_messages)
    if (m == text) return true;
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ZPAlgInstance kernel_rec(uint32_t id, uint32_t type, uint32_t mode, const char* name) {
  ZPAlgInstance r{};
  r.Alg.Id = id;
  r.Alg.Type = type;
  r.Alg.Mode = mode;
  std::strcpy(r.Alg.Name, name);
  r.Alg.Flags = ZP_ALG_KERNEL | ZP_ALG_ACTIVE;
  return r;
}

class KhostTest : public ::testing::Test {
protected:
  void SetUp() override {
    etc_ = systemEtcDir();
    fs::create_directories(etc_);
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    // The host knows one service, never loaded: the plug-in's own comes with its installation.
    fs::create_directories(fs::path(svc::defaultPath()).parent_path());
    ASSERT_TRUE(svc::save(svc::defaultPath(),
                          {{"OTHERDRV", svc::Type::driver, svc::Start::demand, "/nonexistent/otherdrv.so"}}, nullptr));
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
    g_messages.clear();
    ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
    ZP_SetLogLevel(4);
    ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  }
  void TearDown() override {
    ZP_Conf_Finit();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(out_);
    }
    ::unlink(svc::defaultPath().c_str());
  }
  std::string description(const std::string& name, const std::string& service) {
    const std::string path = etc_ + name + ".cfg";
    std::ofstream(path) << "[plg]\nName=" << name
                        << "\nCompanyName=Kernel maker\nVersion=5.0\nDate=02.01.2025\nAlgs=2\nActiveAlgs=2\n"
                           "Flags=kernel, enable\nService="
                        << service << "\nPath=kgost.so\n";
    return path;
  }
  bool device_exists(const std::string& name) { return fs::exists(std::string(systemTmpDir()) + "dev/" + name); }

  std::string etc_, out_;
  pid_t pid_ = -1;
};

TEST_F(KhostTest, InstallLoadSynchroniseUninstall) {
  ASSERT_FALSE(device_exists("KGOSTK"));
  ASSERT_EQ(ZP_Conf_InstallPlugin(description("kgost", "KGOSTK").c_str(), PROVSET_TEST_KERNEL_PLUGIN, nullptr), 1)
      << read_file(out_);
  EXPECT_TRUE(device_exists("KGOSTK"));
  EXPECT_EQ(ZP_Conf_ChkDB((etc_ + "zpm.cfg").c_str()), 1);
  // A twin differing in case only is refused, and leaves the loaded one alone.
  EXPECT_EQ(ZP_Conf_InstallPlugin(description("KGOST", "KGOSTK2").c_str(), PROVSET_TEST_KERNEL_PLUGIN, nullptr), 18);
  EXPECT_FALSE(device_exists("KGOSTK2"));

  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.Header.AlgCount, 2u);
  ZPAlgEntry entry;
  ASSERT_EQ(ZP_Conf_GetAlgInfo(0, 1, &entry), 1);
  EXPECT_NE(entry.Ops.Owner, 0u);
  ZPAlgRecord r{};
  r.Id = 64;
  r.Type = 64;
  r.Mode = 9;
  r.Flags = ZP_ALG_KERNEL;
  ZPAlgInstance* inst = nullptr;
  // Slot 5 is an address inside the host: the instance is the driver's, and nothing here writes there.
  ASSERT_EQ(ZP_Conf_GetAlg(nullptr, &r, &inst), 1);
  EXPECT_EQ(inst->Alg.Flags & ZP_ALG_DRIVER_OWNED, uint32_t{ZP_ALG_DRIVER_OWNED});
  EXPECT_EQ(inst->Ops.Owner, entry.Ops.Owner);
  ZP_Conf_ReturnAlg(inst);
  delete inst;

  uint64_t device = ~uint64_t{0};
  ASSERT_EQ(provset::open_device("KGOSTK", device), 1);
  std::vector<ZPAlgInstance> recs = {kernel_rec(833, 65, 6, "K MGM"), kernel_rec(64, 64, 9, "IMIT")};
  uint64_t open_entry = 0;
  EXPECT_EQ(ZP_U2K_SyncPluginConf(device, recs.data(), 2, &open_entry), 1);
  EXPECT_NE(open_entry, 0u);
  EXPECT_EQ(recs[0].KernelIndex, 1u);
  EXPECT_EQ(recs[1].KernelIndex, 2u);
  recs = {kernel_rec(833, 65, 6, "K MGM"), kernel_rec(65, 64, 9, "OTHER")};
  EXPECT_EQ(ZP_U2K_SyncPluginConf(device, recs.data(), 2, nullptr), 37);
  EXPECT_EQ(recs[1].Alg.Flags & ZP_ALG_ACTIVE, 0u);
  provset::close_device(device);

  // A restart loads it from the database through the host.
  ZP_Conf_Finit();
  g_messages.clear();
  ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
  ZP_SetLogLevel(4);
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  EXPECT_TRUE(logged("Conf_LoadPlugins: OK. (all=1; active=1; success load=1)"));

  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("kgost", &in_use), 1);
  EXPECT_FALSE(device_exists("KGOSTK"));
  std::vector<svc::Service> list;
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  // The install put the packet driver at the head of the list; the uninstall keeps it.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], svc::packetDriver());
  EXPECT_EQ(list[1].name, "OTHERDRV");
}

// A module the host cannot stop: the uninstall waits nine half-second checks, answers 44 and keeps the plug-in (no
// longer reached) and its driver service; the module goes with the host.
TEST_F(KhostTest, ModuleIgnoringTheStopGives44) {
  ASSERT_EQ(ZP_Conf_InstallPlugin(description("kgost", "KSTUCK").c_str(), PROVSET_TEST_KERNEL_PLUGIN_STUCK, nullptr), 1)
      << read_file(out_);
  ASSERT_TRUE(device_exists("KSTUCK"));
  uint32_t in_use = 7;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZP_Conf_UninstallPlugin("kgost", &in_use), 44);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(4400));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  EXPECT_EQ(in_use, 0u);
  EXPECT_TRUE(device_exists("KSTUCK"));
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_STREQ(rec.Header.Name, "kgost");
  EXPECT_EQ(rec.Header.Flags & ZP_PLG_NOT_LOADED, uint32_t{ZP_PLG_NOT_LOADED});
  ZPAlgRecord r{};
  r.Id = 64;
  r.Type = 64;
  r.Mode = 9;
  r.Flags = ZP_ALG_KERNEL;
  EXPECT_EQ(ZP_Conf_GetAlg(nullptr, &r, nullptr), 12);
  std::vector<svc::Service> list;
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], svc::packetDriver());
  EXPECT_EQ(list[2].name, "KSTUCK");
  // The host still serves the module's device until it ends (the fixture's SIGTERM, which must end it cleanly).
  uint64_t device = ~uint64_t{0};
  ASSERT_EQ(provset::open_device("KSTUCK", device), 1);
  provset::close_device(device);
}

}  // namespace
