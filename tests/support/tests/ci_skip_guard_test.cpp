// Under CI=true a skipped case fails its program, unless it carries a marker of vt_test/skip.h; outside CI a skip
// stays a skip. The program runs itself as a child with one of the cases below.
#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char kChild[] = "VT_CI_SKIP_GUARD_CHILD";

// The exit status of this program run with one case, with or without CI=true.
int run_case(const std::string& name, bool ci) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command = std::string(kChild) + "=1 CI=" + (ci ? "true" : "false") + " '" + self +
                              "' --gtest_filter=CiSkipGuardChild." + name + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CiSkipGuard, APlainSkipFailsUnderCiOnly) {
  if (std::getenv(kChild)) VT_SKIP_OUTSIDE_CHILD();
  EXPECT_EQ(run_case("ToolMissing", true), 1);
  EXPECT_EQ(run_case("ToolMissing", false), 0);
  for (const char* allowed : {"OtherProcessor", "ChildOnly", "DeeperRun"}) EXPECT_EQ(run_case(allowed, true), 0);
}

TEST(CiSkipGuardChild, ToolMissing) {
  if (!std::getenv(kChild)) VT_SKIP_OUTSIDE_CHILD();
  GTEST_SKIP() << "a tool is not installed";
}
TEST(CiSkipGuardChild, OtherProcessor) {
  if (!std::getenv(kChild)) VT_SKIP_OUTSIDE_CHILD();
  VT_SKIP_NOT_THIS_PROCESSOR() << "no such instructions";
}
TEST(CiSkipGuardChild, ChildOnly) { VT_SKIP_OUTSIDE_CHILD(); }
TEST(CiSkipGuardChild, DeeperRun) {
  if (!std::getenv(kChild)) VT_SKIP_OUTSIDE_CHILD();
  VT_SKIP_SHALLOW_RUN() << "full size";
}

}  // namespace
