#pragma once
// Skips that stand under CI=true as well. CI installs every tool the tests use and runs them as root, so any other
// skip there fails the program (see ci_skip_guard.cpp): only a case meant for another processor, or one that runs
// as the child process of another case, or the full-size twin of a case that runs at every depth with smaller
// counts, may step aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vt_test {

inline constexpr char kNotThisProcessor[] = "[not on this processor] ";
inline constexpr char kChildProcessOnly[] = "[child process only] ";
inline constexpr char kDeeperRunsOnly[] = "[deeper runs only] ";

// CI=true: every tool is there, so a test that would leave out part of its cases without one fails instead.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace vt_test

// The processor lacks what the case measures (a vector level, an instruction set).
#define VT_SKIP_NOT_THIS_PROCESSOR() GTEST_SKIP() << vt_test::kNotThisProcessor
// The case runs only as the child process that another case starts.
#define VT_SKIP_OUTSIDE_CHILD() GTEST_SKIP() << vt_test::kChildProcessOnly
// The full-size run of a case whose smaller twin runs at every depth.
#define VT_SKIP_SHALLOW_RUN() GTEST_SKIP() << vt_test::kDeeperRunsOnly
