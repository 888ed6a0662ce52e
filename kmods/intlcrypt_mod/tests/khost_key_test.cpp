// The whole key path through the kernel host: khost runs the packet driver and intlcrypt_mod (installed through the
// plug-in configuration as a kernel plug-in), the crypto-provider core opens an AES-GCM-256 Child SA key for the
// engine, the daemon's driver link adds an SA with its context, and once the SA is killed the plug-in reports no
// open instance.
#include <gtest/gtest.h>

#include <dirmap/dirmap.h>
#include <kdev/client.h>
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

}  // namespace
