// The core's start brings up the plug-in configuration: an empty database loads nothing and says so, and a start
// without the packet driver's control device fails with the open's status.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <vt_test/private_root.h>
#include <zp/zp.h>

namespace {

std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void capture(const char*, uint32_t, uint32_t level, const char* text) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  g_lines.push_back(std::to_string(level) + " " + text);
}

bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_lines_lock);
  for (const std::string& line : g_lines)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

TEST(ZpStart, EmptyDatabaseLoadsNoPlugin) {
  ZP_Finit();
  {
    std::lock_guard<std::mutex> g(g_lines_lock);
    g_lines.clear();
  }
  ASSERT_EQ(ZP_Init("", 1, capture), ZP_OK);
  EXPECT_TRUE(logged("1 Conf_LoadPlugins: OK. (all=0; active=0; success load=0)"));
  EXPECT_EQ(ZP_IsStarted(), 1);
}

TEST(ZpStart, MissingPacketDriverStopsTheStart) {
  const std::string device = vt_test::privateRoot() + "/run/veltran/dev/SIEVEDRV";
  const std::string aside = device + ".aside";
  ZP_Finit();
  ASSERT_EQ(::rename(device.c_str(), aside.c_str()), 0);
  EXPECT_EQ(ZP_Init("", 1, capture), 14);
  EXPECT_EQ(ZP_IsStarted(), 0);
  uint8_t byte = 0;
  EXPECT_NE(ZP_getRandomValue(&byte, 1), ZP_OK);
  // A socket keeps its listener when renamed back.
  ASSERT_EQ(::rename(aside.c_str(), device.c_str()), 0);
  EXPECT_EQ(ZP_Init("", 1, nullptr), ZP_OK);
  EXPECT_EQ(ZP_IsStarted(), 1);
}

}  // namespace
