// trayapp started as a program on a private Xvfb display, with the user's folders of the test's own: the fixture of
// the tests that drive it from outside (xdotool, xclip, wmctrl, import) and the small process and screenshot helpers
// they share. Screenshots go to <build>/artefacts/trayapp.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QRgb>

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace trayapp_display {

constexpr int kShortMs = 5000;
// The control panel's title as a pattern of xdotool (a regular expression).
extern const char* const kPanelTitle;

// The full path of a program found on PATH, empty when there is none.
std::string onPath(const char* tool);

// Output of a shell command (standard error too), and its status.
std::string capture(const std::string& command, int* status = nullptr);

// Starts a program (searched on PATH) with its output into `output` (or nowhere); keepFd stays open in the child.
pid_t launch(const std::vector<std::string>& args, const std::string& output, int keepFd = -1);

// Sends `sig` (none when 0) and waits up to limitMs: the child's wait status, or -1 when it outlasted the limit
// (then it is killed).
int finish(pid_t& pid, int limitMs, int sig = SIGTERM);

std::string readFile(const std::string& path);

// The text tesseract reads in a picture (or in the part `crop` of it, "WxH+X+Y"), enlarged three times first.
std::string readText(const std::string& path, const std::string& crop = "");

// <build>/artefacts/trayapp, made on first use.
std::string artefacts();

}  // namespace trayapp_display

// A private X display and the user's folders; trayapp started in them.
class OnDisplay : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Whether tesseract is there to read the screenshots; a failure under CI when it is not.
  static bool canRead();

  std::vector<std::string> environment(const std::string& root) const;
  pid_t start(const std::vector<std::string>& args, const std::string& out, const std::string& root = "",
              const std::vector<std::string>& extra = {});
  void startTray();
  // A window manager (openbox) on the display, for the tests that count or move top-level windows; false when it
  // did not come up within the limit.
  bool startWindowManager();
  // The ids of the visible windows whose title holds `name`.
  std::string windows(const std::string& name) const;
  std::string title(const std::string& id) const;
  // The whole screen, kept as <name>.png.
  QImage screenshot(const std::string& name) const;
  // One window, kept as <name>.png.
  QImage windowShot(const std::string& id, const std::string& name) const;
  // A command run with the display's DISPLAY.
  std::string onScreen(const std::string& command, int* status = nullptr) const;
  // Pixels of exactly this colour in the notification area (the top right strip trayer occupies).
  int trayPixels(const QImage& image, QRgb colour) const;

  std::string screen = "1024x768x24";  // Xvfb's screen 0
  std::string xvfb, home, display;
  pid_t server = -1, tray = -1, manager = -1;
  std::vector<pid_t> apps;
};
