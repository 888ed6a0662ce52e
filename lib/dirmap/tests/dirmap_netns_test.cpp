// agentMachineId inside network namespaces made by the test (needs root).
#include "probe_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class DirmapMachineId : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    name = "vt_dirmap_" + std::to_string(getpid());
    if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "ip netns is not available here";
  }
  void TearDown() override {
    if (!name.empty()) std::system(("ip netns del " + name + " 2>/dev/null").c_str());
  }
  int ip(const std::string& args) { return std::system(("ip -n " + name + " " + args).c_str()); }
  // A dummy link; kernels without the dummy driver get an ifb link, which behaves the same here.
  int addDummy(const std::string& link, const std::string& mac) {
    if (ip("link add " + link + " address " + mac + " type dummy 2>/dev/null") == 0) return 0;
    return ip("link add " + link + " address " + mac + " type ifb");
  }
  std::string machineId() {
    auto r = dirmap_test::runProbe({}, {"show"}, {"ip", "netns", "exec", name});
    return r.status == 0 ? r.values["agentMachineId"] : "<probe failed>";
  }
  std::string name;
};

TEST_F(DirmapMachineId, EmptyWithoutAnEthernetAdapter) { EXPECT_EQ(machineId(), ""); }

TEST_F(DirmapMachineId, LowestIndexEthernetAddressInUpperCase) {
  ASSERT_EQ(addDummy("d0", "02:ab:cd:00:00:01"), 0);
  ASSERT_EQ(addDummy("d1", "02:00:00:00:00:09"), 0);
  EXPECT_EQ(machineId(), "MAC:02-AB-CD-00-00-01");
}

}  // namespace
