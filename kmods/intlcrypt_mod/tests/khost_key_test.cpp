// The whole key path through the kernel host: khost runs the packet driver and intlcrypt_mod (installed through the
// plug-in configuration as a kernel plug-in), the crypto-provider core opens an AES-GCM-256 Child SA key for the
// engine, the daemon's driver link adds an SA with its context, and once the SA is killed the plug-in reports no
// open instance.
#include <gtest/gtest.h>

#include <dirmap/dirmap.h>
#include <kdev/client.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <provset/provset.h>
#include <svc/svc.h>
#include <vt_test/private_root.h>
#include <zp/zp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace kl = kernel_link;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// REMOVE on the plug-in's device answers its open instances without unloading it.
uint32_t open_instances() {
  const int fd = kdev::connect_device(std::string(systemTmpDir()) + "dev/intlcrypt");
  if (fd < 0) return 0xFFFFFFFF;
  uint8_t out[64];
  uint32_t status = 1;
  size_t len = 0;
  const uint32_t none = 0;
  const auto x = kdev::transact(fd, 0x223684, &none, 4, sizeof out, out, sizeof out, &status, &len);
  ::close(fd);
  if (x != kdev::Xfer::ok || status != 0 || len < 8) return 0xFFFFFFFF;
  return kdev::get_u32(out + 4);
}

class KhostKey : public ::testing::Test {
protected:
  void SetUp() override {
    etc_ = systemEtcDir();
    fs::create_directories(etc_);
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    fs::create_directories(fs::path(svc::defaultPath()).parent_path());
    ASSERT_TRUE(
        svc::save(svc::defaultPath(), {{"SIEVEDRV", svc::Type::driver, svc::Start::automatic, SIEVEDRV_MOD}}, nullptr));
    out_ = vt_test::privateRoot() + "/khost.out";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(KHOST_PROGRAM, KHOST_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string dev = std::string(systemTmpDir()) + "dev/";
    for (int i = 0; i < 600 && !(fs::exists(dev + "KHOST") && fs::exists(dev + "SIEVEDRV")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(dev + "SIEVEDRV")) << read_file(out_);
    ASSERT_EQ(ZP_Init("", 1, nullptr), ZP_OK) << read_file(out_);
    const std::string description = etc_ + "intlcrypt.cfg";
    std::ofstream(description)
        << "[plg]\nName=intlcrypt\nCompanyName=tunneld\nVersion=1.0\nDate=14.12.2026\n"
           "Algs=10\nActiveAlgs=10\nFlags=kernel, enable\nService=intlcrypt\nPath=intlcrypt.so\n";
    ASSERT_EQ(ZP_Conf_InstallPlugin(description.c_str(), INTLCRYPT_MOD, nullptr), ZP_OK) << read_file(out_);
    uint32_t code = 0;
    ASSERT_TRUE(kl::kcall_init_at(dev + "SIEVEDRV", nullptr, &code)) << code;
  }
  void TearDown() override {
    kl::kcall_fini();
    ZP_Finit();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    ::unlink(svc::defaultPath().c_str());
  }
  std::string etc_, out_;
  pid_t pid_ = -1;
};

TEST_F(KhostKey, AesGcmChildKeyOpensInThePluginAndEndsWithTheSa) {
  ZPAlgRecord alg{};
  alg.Id = 0x2F;  // AES
  alg.Type = ZP_USE_AEAD;
  alg.Mode = 4;  // GCM
  alg.KeyLength = 32;
  alg.OutputLength = 16;
  alg.ExtraKeyLength = 4;
  std::vector<uint8_t> key(36);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 11 + 3);
  ZPHandle handle = 0;
  ASSERT_EQ(zp_vpn_app_open_str(0, &alg, key.data(), uint32_t(key.size()), 0x80000000u, &handle), ZP_OK)
      << read_file(out_);
  uint64_t context = 0;
  uint32_t length = 8;
  ASSERT_EQ(zp_vpn_app_export_keyblob(handle, &context, &length), ZP_OK);
  EXPECT_EQ(open_instances(), 1u);

  static const kl::SelectorBlock selectors = {1, {kl::Range16{}, kl::Range16{}}};
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = 0x10000000 | 0x40000000;  // inbound, 32-bit sequence numbers, combined mode
  p.sa_index = 0x101;
  p.spi = 0x44332211;
  p.name = "child";
  p.ike_sa_ref = 5;
  p.replay_window = 64;
  p.selectors = &selectors;
  p.transform[0] = 4;
  p.transform[1] = 8;
  p.transform[2] = 16;
  p.blob1.resize(8);
  std::memcpy(p.blob1.data(), &context, 8);
  ASSERT_TRUE(kl::kcall_viz_sadb_add_sa(p)) << read_file(out_);
  // The SA owns the instance: the core's close leaves it open.
  EXPECT_EQ(zp_vpn_app_close(handle), ZP_OK);
  EXPECT_EQ(open_instances(), 1u);
  ASSERT_TRUE(kl::kcall_viz_sa_kill(0x101));
  EXPECT_EQ(open_instances(), 0u);
}

// A NULL cipher instance for the engine, opened through the core as a Child SA key would be; its context.
uint64_t null_context(ZPHandle* handle) {
  ZPAlgRecord alg{};
  alg.Id = 26;
  alg.Type = ZP_USE_CIPHER;
  alg.Mode = 1;
  uint64_t context = 0;
  uint32_t length = 8;
  if (zp_vpn_app_open_str(0, &alg, nullptr, 0, 0x80000000u, handle) != ZP_OK) return 0;
  if (zp_vpn_app_export_keyblob(*handle, &context, &length) != ZP_OK) return 0;
  return context;
}

kl::lpsadb_sa_params null_esp(bool inbound, uint32_t sa_id, uint32_t spi, uint64_t saref, uint64_t context) {
  static const kl::SelectorBlock selectors = {1, {kl::Range16{}, kl::Range16{}}};
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = (inbound ? 0 : 1) | 0x10000000;
  p.sa_index = sa_id;
  p.spi = spi;
  p.name = "child";
  p.ike_sa_ref = saref;
  p.peer_address = 0x0200A8C0;
  p.peer_port = 0x9411;
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &selectors : nullptr;
  p.transform[0] = 4;
  p.blob1.resize(8);
  std::memcpy(p.blob1.data(), &context, 8);
  return p;
}

// The database's messages reach the daemon: destroyed records with their ids, renames with the old reference.
TEST_F(KhostKey, SaDatabaseMessagesOverTheDriverLink) {
  std::mutex mu;
  std::vector<uint32_t> destroyed;
  std::vector<uint64_t> renamed;
  kl::KcallBindings bindings;
  bindings.sa_destroyed = [&](const uint8_t* record) {
    std::lock_guard<std::mutex> lock(mu);
    destroyed.push_back(kdev::get_u32(record + 4));
  };
  bindings.sa_ref_updated = [&](uint64_t old_ref) {
    std::lock_guard<std::mutex> lock(mu);
    renamed.push_back(old_ref);
  };
  kl::kcall_set_bindings(bindings);
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::vector<ZPHandle> handles(4);
  auto p1 = null_esp(true, 1, 0x11000000, 100, null_context(&handles[0]));
  auto p2 = null_esp(false, 2, 0x22000000, 100, null_context(&handles[1]));
  auto p3 = null_esp(true, 3, 0x33000000, 200, null_context(&handles[2]));
  auto p4 = null_esp(false, 4, 0x44000000, 200, null_context(&handles[3]));
  for (auto* p : {&p1, &p2, &p3, &p4}) ASSERT_TRUE(kl::kcall_viz_sadb_add_sa(*p)) << p->sa_index;
  for (ZPHandle h : handles) zp_vpn_app_close(h);
  uint8_t stat[80];
  EXPECT_TRUE(kl::kcall_viz_in_sa_stat_get(1, stat));
  EXPECT_FALSE(kl::kcall_viz_in_sa_stat_get(2, stat));

  ASSERT_TRUE(kl::kcall_viz_sa_kill(1));
  EXPECT_TRUE(wait_for([&] { return destroyed == std::vector<uint32_t>{1}; }));
  // A rename is reported with the old reference; renaming onto an existing one merges the records.
  ASSERT_TRUE(kl::kcall_viz_sadb_ike_sa_ref_update(200, 300));
  EXPECT_TRUE(wait_for([&] { return renamed == std::vector<uint64_t>{200}; }));
  ASSERT_TRUE(kl::kcall_viz_sadb_ike_sa_ref_update(300, 100));
  EXPECT_TRUE(wait_for([&] { return renamed == std::vector<uint64_t>{200, 300}; }));
  uint32_t seconds = 0;
  EXPECT_TRUE(kl::kcall_viz_out_get_saref_traffic_timestamp(100, &seconds));
  EXPECT_LT(seconds, 10u);
  ASSERT_TRUE(kl::kcall_viz_sadb_clear());
  EXPECT_TRUE(wait_for([&] { return destroyed.size() == 4; }));
  kl::kcall_set_bindings({});
}

}  // namespace
