// Starts the core once for a test program (the core's and the IKE helpers'), in a private folder tree. The core
// starts the plug-in configuration with the packet driver required, so the environment serves the driver's control
// device: a listening socket is all the check opens.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vt_test/private_root.h>
#include <zp/zp.h>

namespace {

class ZpEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const std::string root = vt_test::privateRoot();
    setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
    const std::string dev = root + "/run/veltran/dev";
    std::error_code ec;
    std::filesystem::create_directories(dev, ec);
    ASSERT_FALSE(ec) << ec.message();
    device_ = dev + "/SIEVEDRV";
    ::unlink(device_.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(device_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, device_.c_str(), device_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd_, 8), 0);
    ASSERT_EQ(ZP_Init("", 1, nullptr), ZP_OK);
  }
  void TearDown() override {
    ZP_Finit();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(device_.c_str());
  }

private:
  std::string device_;
  int fd_ = -1;
};

[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ZpEnvironment);

}  // namespace
