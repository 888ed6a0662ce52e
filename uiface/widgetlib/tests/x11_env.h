// A private Xvfb display with trayer docked as the notification area, shared by the tests that need a real X server,
// and the small process and screenshot helpers they use.
#pragma once

#include "test_util.h"

#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace widgetlib_x11 {

constexpr int kWaitMs = 20000;  // for the server, the tray, a window or a child process each

// Empty when the display and the tray came up; otherwise why not.
const std::string& problem();

// The full path of a program found on PATH, empty when there is none.
std::string onPath(const char* tool);

// Starts a program (full path) with the test's environment; keepFd stays open in the child.
pid_t spawn(const std::vector<std::string>& args, int keepFd = -1);

// Waits up to waitMs for the child to end; its wait status, or -1 when it is still running (it is then killed).
int waitChild(pid_t pid, int waitMs);

// Ends a child with SIGTERM, then SIGKILL after five seconds.
void stop(pid_t& pid);

// The folder of the screenshots the tests keep: <build>/artefacts/widgetlib, made on first use.
std::string artefactDir();

using widgetlib_test::runCommand;
using widgetlib_test::TempDir;

}  // namespace widgetlib_x11

// A test without its display fails under CI and is skipped elsewhere.
#define WIDGETLIB_NEED_X11()                                       \
  do {                                                             \
    if (!widgetlib_x11::problem().empty()) {                       \
      if (vt_test::under_ci()) FAIL() << widgetlib_x11::problem(); \
      GTEST_SKIP() << widgetlib_x11::problem();                    \
    }                                                              \
  } while (0)
