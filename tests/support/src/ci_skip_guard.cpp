// Linked into every test program: under CI=true a skipped case fails the program (CI installs every tool and runs
// the tests as root, so a skip there hides a test that never ran), unless it carries one of the markers of
// vt_test/skip.h.
#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool allowed(const char* message) {
  for (const char* marker : {vt_test::kNotThisProcessor, vt_test::kChildProcessOnly, vt_test::kDeeperRunsOnly})
    if (std::strncmp(message, marker, std::strlen(marker)) == 0) return true;
  return false;
}

class CiSkipGuard : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    current_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.skipped() && !allowed(result.message())) skipped_.push_back(current_ + ": " + result.message());
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (skipped_.empty()) return;
    std::fprintf(stderr, "[  FAILED  ] %zu case(s) skipped under CI=true, where nothing may be missing:\n",
                 skipped_.size());
    for (const std::string& s : skipped_) std::fprintf(stderr, "[  FAILED  ]   %s\n", s.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::string current_;
  std::vector<std::string> skipped_;
};

const bool g_installed = [] {
  if (!vt_test::under_ci()) return false;
  testing::UnitTest::GetInstance()->listeners().Append(new CiSkipGuard);
  return true;
}();

}  // namespace
