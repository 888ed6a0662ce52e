// Kernel plug-ins through their control devices: a device of the test answers the plug-in requests as a kernel
// plug-in would, or with the faults the calling side must catch.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <diagnose/callstack.h>
#include <dirmap/dirmap.h>
#include <kdev/frame.h>
#include <provset/provset.h>
#include <vt_test/private_root.h>

#include "kernel.h"
#include "service.h"

#include <svc/svc.h>
#include <chrono>

namespace {

std::vector<std::string> g_messages;
void sink(const char*, int32_t, int32_t, const char* text) { g_messages.emplace_back(text); }
bool logged(const std::string& text) {
  for (const auto& m : g_messages)
    if (m == text) return true;
  return false;
}

// Slot 5 of the plug-in's algorithms: an address nothing in this process may write.
constexpr uint64_t kForeignBlock = 0x10;

struct Alg {
  uint32_t id, type, mode;
  const char* name;
};

// A control device <run>/dev/NAME answering as a kernel plug-in with the given algorithms.
class FakePlugin {
public:
  FakePlugin(const std::string& name, std::vector<Alg> algs) : algs_(std::move(algs)) {
    const std::string dir = std::string(systemTmpDir()) + "dev/";
    std::filesystem::create_directories(dir);
    path_ = dir + name;
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePlugin() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::atomic<int> short_by{0};
  std::atomic<uint32_t> in_use{0};
  std::atomic<int> loads{0};
  std::atomic<uint32_t> claimed_algs{0};       // a count the header claims, when not 0
  std::atomic<uint32_t> claimed_with_algs{0};  // the same for the header sent with the algorithms only

private:
  std::vector<uint8_t> answer(uint32_t code, const uint8_t* in, size_t in_len) {
    std::vector<uint8_t> out(8);
    kdev::put_u32(out.data() + 4, ZP_OK);
    if (code == provset::kIoctlLoadPlugin) {
      ++loads;
    } else if (code == provset::kIoctlRemovePlugin) {
      kdev::put_u32(out.data() + 4, in_use.load());
    } else if (code == provset::kIoctlGetPluginConf && in_len >= 12) {
      const bool with_algs = kdev::get_u32(in + 8) == 1;
      out.resize(out.size() + 8);
      kdev::put_u64(out.data() + 8, 0xffff800012345678ull);
      ZPPluginHeader h{};
      std::strcpy(h.Name, "kgost");
      h.VersionMajor = 5;
      std::memcpy(h.Date, "20250102", 8);
      std::strcpy(h.Company, "Kernel maker");
      h.Flags = ZP_PLG_KERNEL;
      h.AlgCount = with_algs && claimed_with_algs ? claimed_with_algs.load()
                   : claimed_algs                 ? claimed_algs.load()
                                                  : static_cast<uint32_t>(algs_.size());
      const auto* hp = reinterpret_cast<const uint8_t*>(&h);
      out.insert(out.end(), hp, hp + sizeof h);
      if (with_algs) {
        for (size_t i = 0; i < algs_.size(); ++i) {
          ZPAlgRecord a{};
          a.Id = algs_[i].id;
          a.Type = algs_[i].type;
          a.Mode = algs_[i].mode;
          std::strcpy(a.Name, algs_[i].name);
          a.Flags = ZP_ALG_KERNEL | ZP_ALG_ACTIVE | ZP_ALG_MULTICORE;
          ZPKernelAlgOps ops{0xffff8000aaaa0000ull + i, 0, 0xffff8000cccc0000ull, 0, 0, kForeignBlock};
          const auto* ap = reinterpret_cast<const uint8_t*>(&a);
          out.insert(out.end(), ap, ap + sizeof a);
          const auto* op = reinterpret_cast<const uint8_t*>(&ops);
          out.insert(out.end(), op, op + sizeof ops);
        }
        out.resize(out.size() - static_cast<size_t>(short_by.load()));
      }
    } else {
      kdev::put_u32(out.data() + 4, ZP_ERR_NOT_SUPPORTED);
    }
    kdev::put_u32(out.data(), static_cast<uint32_t>(out.size() - 4));
    return out;
  }
  void serve() {
    std::vector<int> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        std::vector<uint8_t> req(kdev::kMaxMessage);
        ssize_t n = ::recv(fds[i].fd, req.data(), req.size(), 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
          continue;
        }
        if (n < 8) continue;
        std::vector<uint8_t> out = answer(kdev::get_u32(req.data()), req.data() + 8, static_cast<size_t>(n) - 8);
        std::vector<uint8_t> reply(4 + out.size());
        kdev::put_u32(reply.data(), kdev::kStatusSuccess);
        std::memcpy(reply.data() + 4, out.data(), out.size());
        ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    for (int c : conns) ::close(c);
  }

  std::vector<Alg> algs_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

const std::vector<Alg> kTwoAlgs = {{833, 65, 6, "K MGM"}, {64, 64, 9, "IMIT"}};

class KernelTest : public ::testing::Test {
protected:
  void SetUp() override {
    etc_ = systemEtcDir();
    std::filesystem::create_directories(etc_);
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    g_messages.clear();
    ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
    ZP_SetLogLevel(4);
  }
  void TearDown() override { ZP_Conf_Finit(); }
  void write_db() {
    std::ofstream(etc_ + "zpm.cfg") << "[vuzaro_plugins]\nplg_all=1\nplg_enable=1\nplg_kernel=1\nplg_user=0\n"
                                       "alg_all=2\nalg_enable=2\nalg_kernel=2\nalg_user=0\n"
                                       "[plg1]\nName=kgost\nCompanyName=Kernel maker\nVersion=5.0\nDate=02.01.2025\n"
                                       "Algs=2\nActiveAlgs=2\nFlags=kernel, enable\nService=FAKEKP\nPath=kgost.so\n"
                                       "[plg1_alg1]\nId=833\nType=65\nMode=6\nName=K MGM\nFlags=kernel, enable\n"
                                       "[plg1_alg2]\nId=64\nType=64\nMode=9\nName=IMIT\nFlags=kernel, enable\n";
  }
  std::string description(const std::string& name) {
    const std::string path = etc_ + name + ".cfg";
    std::ofstream(path) << "[plg]\nName=" << name
                        << "\nCompanyName=Kernel maker\nVersion=5.0\nDate=02.01.2025\nAlgs=2\nActiveAlgs=2\n"
                           "Flags=kernel, enable\nService=FAKEKP\nPath=kgost.so\n";
    return path;
  }
  std::string etc_;
};

TEST_F(KernelTest, LoadedAtStartInstancesAreDriverOwned) {
  FakePlugin dev("FAKEKP", kTwoAlgs);
  write_db();
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  EXPECT_TRUE(logged("Conf_LoadPlugins: OK. (all=1; active=1; success load=1)"));
  EXPECT_EQ(dev.loads.load(), 1);
  ZPAlgEntry e;
  ASSERT_EQ(ZP_Conf_GetAlgInfo(0, 0, &e), 1);
  EXPECT_EQ(e.Ops.Open, 0xffff8000aaaa0000ull);
  EXPECT_EQ(e.Ops.Owner, kForeignBlock);
  EXPECT_EQ(e.Alg.Flags, uint32_t{ZP_ALG_KERNEL | ZP_ALG_ACTIVE | ZP_ALG_MULTICORE | ZP_ALG_ENABLED});
  ZPAlgRecord r{};
  r.Id = 64;
  r.Type = 64;
  r.Mode = 9;
  r.Flags = ZP_ALG_KERNEL;
  r.OutputLength = 4;
  ZPAlgInstance* inst = nullptr;
  // Slot 5 is an address in the kernel host: an increment there would fault.
  ASSERT_EQ(ZP_Conf_GetAlg(nullptr, &r, &inst), 1);
  EXPECT_EQ(inst->Alg.Flags & ZP_ALG_DRIVER_OWNED, uint32_t{ZP_ALG_DRIVER_OWNED});
  EXPECT_EQ(inst->Ops.Owner, kForeignBlock);
  EXPECT_EQ(inst->Alg.OutputLength, 4u);
  ZP_Conf_ReturnAlg(inst);
  delete inst;

  dev.in_use = 2;
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("kgost", &in_use), 29);
  EXPECT_EQ(in_use, 2u);
  dev.in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("kgost", &in_use), 1);
  ZPPluginRecord rec;
  EXPECT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 12);
}

TEST_F(KernelTest, ShortReplyAndMissingDevice) {
  write_db();
  {
    FakePlugin dev("FAKEKP", kTwoAlgs);
    dev.short_by = 4;
    ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
    EXPECT_TRUE(logged("ZP_Conf_U2K_GetPluginConf: bytes (952) != oLen (956)"));
    EXPECT_TRUE(logged("Conf_LoadPlugins: plugin not loaded (kgost). Status=3"));
    ZP_Conf_Finit();
  }
  g_messages.clear();
  ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  EXPECT_TRUE(logged("ZP_LoadKernelPlugin: fail to open driver FAKEKP. Status=14"));
  EXPECT_TRUE(logged("Conf_LoadPlugins: End. (all=1; active=1; success load=0; unsuccess load=1)"));
}

TEST_F(KernelTest, InstallAndTwins) {
  FakePlugin dev("FAKEKP", kTwoAlgs);
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  ::unlink(svc::defaultPath().c_str());
  ASSERT_EQ(ZP_Conf_InstallPlugin(description("kgost").c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(ZP_Conf_ChkDB((etc_ + "zpm.cfg").c_str()), 1);
  // The plug-in's twin joins the packet driver, which the list keeps first.
  std::vector<svc::Service> list;
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], svc::packetDriver());
  EXPECT_EQ(list[1].name, "FAKEKP");
  EXPECT_EQ(ZP_Conf_InstallPlugin(description("KGOST").c_str(), nullptr, nullptr), 18);
  EXPECT_EQ(dev.loads.load(), 1);
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.Header.Flags, uint32_t{ZP_PLG_KERNEL | ZP_PLG_ENABLE});
  EXPECT_EQ(rec.Header.AlgCount, 2u);
  // The refused twin left the service alone; the uninstall removes it and keeps the packet driver.
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  EXPECT_EQ(list.size(), 2u);
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("kgost", &in_use), 1);
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  EXPECT_EQ(list, std::vector<svc::Service>{svc::packetDriver()});
}

// A header claiming more algorithms than any reply can carry is refused before anything is sized by it.
TEST_F(KernelTest, ImpossibleAlgorithmCount) {
  FakePlugin dev("FAKEKP", kTwoAlgs);
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  for (uint32_t claimed : {0xFFFFFFFFu, 100000u, 3u}) {
    dev.claimed_algs = claimed;
    EXPECT_EQ(ZP_Conf_InstallPlugin(description("kgost").c_str(), nullptr, nullptr), 3) << claimed;
  }
  ZPPluginRecord rec;
  EXPECT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 12);
}

// The reply with the algorithms carries the two the first header counted, but its own header claims three: the
// plug-in is taken with the first header and the two entries filled.
TEST_F(KernelTest, TheFirstHeaderCountsTheAlgorithms) {
  FakePlugin dev("FAKEKP", kTwoAlgs);
  dev.claimed_with_algs = 3;
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  ASSERT_EQ(ZP_Conf_InstallPlugin(description("kgost").c_str(), nullptr, nullptr), 1);
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.Header.AlgCount, 2u);
  EXPECT_EQ(rec.ActiveAlgs, 2u);
}

// The checked start needs the packet driver's control device, holds it open until the end, and reports its
// absence in the diagnostics record.
TEST_F(KernelTest, PacketDriverCheck) {
  GetCallstackInfo();
  EXPECT_EQ(ZP_Conf_Init(3, 1, nullptr, 0), 14);
  EXPECT_NE(GetCallstackInfo().find("Failed to detect sievedrv driver"), std::string::npos);
  EXPECT_EQ(ZP_Conf_GetCPMDevHandle(), ~uint64_t{0});
  FakePlugin driver("SIEVEDRV", {});
  ASSERT_EQ(ZP_Conf_Init(3, 1, nullptr, 0), 1);
  EXPECT_NE(ZP_Conf_GetCPMDevHandle(), ~uint64_t{0});
  EXPECT_EQ(ZP_Conf_Finit(), 1);
  EXPECT_EQ(ZP_Conf_GetCPMDevHandle(), ~uint64_t{0});
}

// Driver services are entries of the service list; the kernel host loads and unloads their modules on request.
TEST_F(KernelTest, DriverServices) {
  ::unlink(svc::defaultPath().c_str());
  EXPECT_EQ(provset::service_install("/opt/kmods/kgost.so", "KGOSTSVC"), 1);
  EXPECT_EQ(provset::service_install("/opt/kmods/kgost.so", "kgostsvc"), 46);
  // The list the first install makes still names the packet driver, first: a host started from it loads both.
  std::vector<svc::Service> list;
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], svc::packetDriver());
  EXPECT_EQ(list[1].name, "KGOSTSVC");
  EXPECT_EQ(list[1].path, "/opt/kmods/kgost.so");
  EXPECT_EQ(list[1].type, svc::Type::driver);
  // No host and no module: it cannot start; a stop has nothing to do.
  EXPECT_EQ(provset::service_start("KGOSTSVC"), 43);
  EXPECT_EQ(provset::service_stop("KGOSTSVC"), 1);
  EXPECT_EQ(provset::service_delete("KGOSTSVC"), 1);
  EXPECT_EQ(provset::service_delete("KGOSTSVC"), 1);
  ASSERT_TRUE(svc::load(svc::defaultPath(), list, nullptr));
  EXPECT_EQ(list, std::vector<svc::Service>{svc::packetDriver()});
  // A module that stays after the host's unload: 44 after nine checks half a second apart.
  FakePlugin module("KGOSTSVC", kTwoAlgs);
  FakePlugin host("KHOST", {});
  EXPECT_EQ(provset::service_start("KGOSTSVC"), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(provset::service_stop("KGOSTSVC"), 44);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(4400));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
}

ZPAlgInstance user_rec(uint32_t id, uint32_t type, uint32_t mode, const char* name, uint32_t flags) {
  ZPAlgInstance r{};
  r.Alg.Id = id;
  r.Alg.Type = type;
  r.Alg.Mode = mode;
  std::strcpy(r.Alg.Name, name);
  r.Alg.Flags = flags;
  return r;
}

TEST_F(KernelTest, Synchronisation) {
  FakePlugin dev("FAKEKP", kTwoAlgs);
  uint64_t device = ~uint64_t{0};
  ASSERT_EQ(provset::open_device("FAKEKP", device), 1);
  constexpr uint32_t k = ZP_ALG_KERNEL | ZP_ALG_ACTIVE;
  // In the twin's order, with a user-level record between: indices 1 and 2, the multicore bit taken over.
  std::vector<ZPAlgInstance> recs = {user_rec(833, 65, 6, "K MGM", k), user_rec(1, 1, 1, "USER", ZP_ALG_USER),
                                     user_rec(64, 64, 9, "IMIT", k)};
  uint64_t open_entry = 0;
  EXPECT_EQ(ZP_U2K_SyncPluginConf(device, recs.data(), 3, &open_entry), 1);
  EXPECT_EQ(open_entry, 0xffff800012345678ull);
  EXPECT_EQ(recs[0].KernelIndex, 1u);
  EXPECT_EQ(recs[2].KernelIndex, 2u);
  EXPECT_EQ(recs[1].KernelIndex, 0u);
  EXPECT_EQ(recs[2].Alg.Flags & ZP_ALG_MULTICORE, uint32_t{ZP_ALG_MULTICORE});
  // One the twin lacks: 37, and it is no longer active; the other still gets its index.
  recs = {user_rec(833, 65, 6, "K MGM", k), user_rec(65, 64, 9, "OTHER", k)};
  EXPECT_EQ(ZP_U2K_SyncPluginConf(device, recs.data(), 2, nullptr), 37);
  EXPECT_EQ(recs[0].KernelIndex, 1u);
  EXPECT_EQ(recs[1].Alg.Flags & ZP_ALG_ACTIVE, 0u);
  EXPECT_TRUE(logged("ZP_U2K_SyncPluginConf: kernel alg not found on kernel side, plg='kgost', alg='OTHER'"));
  // A twin with more algorithms than the kernel-level records: 3, nothing changed.
  recs = {user_rec(833, 65, 6, "K MGM", k)};
  EXPECT_EQ(ZP_U2K_SyncPluginConf(device, recs.data(), 1, nullptr), 3);
  EXPECT_EQ(recs[0].KernelIndex, 0u);
  // A reply four bytes short.
  dev.short_by = 4;
  recs = {user_rec(833, 65, 6, "K MGM", k), user_rec(64, 64, 9, "IMIT", k)};
  EXPECT_EQ(ZP_U2K_SyncPluginConf(device, recs.data(), 2, nullptr), 3);
  provset::close_device(device);
}

// A device socket listened on by another user than root or ours is not opened: that user could read the requests
// and forge the answers. The listener's user is the one the connection reports.
TEST_F(KernelTest, ADeviceOfAnotherUserIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    const char* what;
    uid_t uid;
    int32_t status;
  };
  const Case cases[] = {{"our own user", geteuid(), 1}, {"nobody", 65534, 14}};
  const std::string dir = std::string(systemTmpDir()) + "dev/";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "OTHERKP";
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The write end is closed here too, so the parent closing its own ends the wait below.
      ::close(done[1]);
      ::close(ready[0]);
      char b = 0;
      const bool ok =
          ::setresgid(c.uid, c.uid, c.uid) == 0 && ::setresuid(c.uid, c.uid, c.uid) == 0 && ::listen(fd, 4) == 0;
      b = ok ? 1 : 0;
      if (::write(ready[1], &b, 1) != 1) ::_exit(1);
      while (::read(done[0], &b, 1) < 0 && errno == EINTR) {}
      ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    EXPECT_EQ(b, 1);
    uint64_t device = ~uint64_t{0};
    EXPECT_EQ(provset::open_device("OTHERKP", device), c.status);
    EXPECT_EQ(device == ~uint64_t{0}, c.status != 1);
    provset::close_device(device);
    ::close(done[1]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    for (int p : {ready[0], ready[1], done[0]}) ::close(p);
    ::close(fd);
    ::unlink(path.c_str());
  }
}

}  // namespace
