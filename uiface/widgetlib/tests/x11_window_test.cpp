// Windows on a real X server: a state window moved by another client reopens in a new process where it was left.
#include "x11_env.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QSize>

#include <sys/wait.h>

#include <regex>
#include <string>

namespace {

using widgetlib_x11::kWaitMs;
using widgetlib_x11::runCommand;

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

int field(const std::string& text, const char* name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(std::string(name) + ":\\s*(-?\\d+)"))) return -1;
  return std::stoi(match[1]);
}

Geometry geometryOf(const std::string& window) {
  const std::string info = runCommand("xwininfo -id " + window + " 2>&1");
  return {field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"), field(info, "Width"),
          field(info, "Height")};
}

// The X id of the probe's visible window, empty when it did not appear in time.
std::string findWindow() {
  const std::string seconds = std::to_string(kWaitMs / 1000);
  std::string out = runCommand("timeout " + seconds +
                               " xdotool search --sync --onlyvisible --name '^widgetlib state window$' 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

bool waitForGeometry(const std::string& window, const Geometry& wanted) {
  for (int waited = 0; waited < kWaitMs; waited += 50) {
    if (geometryOf(window) == wanted) return true;
    usleep(50000);
  }
  return false;
}

// A probe process, ended when the test leaves early.
struct Probe {
  explicit Probe(const std::string& settings) : pid(widgetlib_x11::spawn({WIDGETLIB_STATE_WINDOW, settings})) {}
  ~Probe() { widgetlib_x11::stop(pid); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Escape in the focused window closes it; the process then ends. Its wait status, -1 when it did not end.
  int closeWithEscape(const std::string& window) {
    runCommand("timeout 10 xdotool windowfocus --sync " + window + " key Escape 2>&1");
    const int status = widgetlib_x11::waitChild(pid, kWaitMs);
    pid = -1;
    return status;
  }
  pid_t pid;
};

TEST(WidgetStateWindowOnX11, ReopensInANewProcessWhereItWasLeft) {
  WIDGETLIB_NEED_X11();
  widgetlib_x11::TempDir settings;

  Probe first(settings.path);
  std::string window = findWindow();
  ASSERT_FALSE(window.empty()) << "the first window did not appear";
  const Geometry moved{130, 90, 420, 310};
  int status = 0;
  runCommand("xdotool windowsize " + window + " 420 310 windowmove " + window + " 130 90 2>&1", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(waitForGeometry(window, moved)) << "now " << geometryOf(window);
  usleep(200000);  // the client sees the configure notifications
  const int firstEnd = first.closeWithEscape(window);
  ASSERT_TRUE(WIFEXITED(firstEnd) && WEXITSTATUS(firstEnd) == 0) << "wait status " << firstEnd;

  QSettings saved(QString::fromStdString(settings.path + "/widgetlib.ini"), QSettings::IniFormat);
  EXPECT_EQ(saved.value(QStringLiteral("ProbeWindow/Size")).toSize(), QSize(420, 310));
  EXPECT_FALSE(saved.value(QStringLiteral("ProbeWindow/Geometry")).toByteArray().isEmpty());

  Probe second(settings.path);
  window = findWindow();
  ASSERT_FALSE(window.empty()) << "the second window did not appear";
  EXPECT_TRUE(waitForGeometry(window, moved)) << "reopened at " << geometryOf(window) << ", left at " << moved;
  runCommand("import -window " + window + " '" + widgetlib_x11::artefactDir() + "/state-window-reopened.png' 2>&1");
  const int secondEnd = second.closeWithEscape(window);
  EXPECT_TRUE(WIFEXITED(secondEnd) && WEXITSTATUS(secondEnd) == 0) << "wait status " << secondEnd;
}

}  // namespace
