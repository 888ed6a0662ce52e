// Starts the core once for a test program (the core's and the IKE helpers'), with the generator state in a private
// folder tree.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <zp/zp.h>

namespace {

class ZpEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    char templ[] = "/tmp/zp-test-XXXXXX";
    const char* made = mkdtemp(templ);
    ASSERT_NE(made, nullptr);
    root_ = made;
    setenv("VELTRAN_ROOT", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/user").c_str(), 1);
    ASSERT_EQ(ZP_Init("", 1, nullptr), ZP_OK);
  }
  void TearDown() override {
    ZP_Finit();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

private:
  std::string root_;
};

[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ZpEnvironment);

}  // namespace
