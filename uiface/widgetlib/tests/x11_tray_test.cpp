// The tray icon wrapper on a real X server with a notification area: a private Xvfb display with trayer docked.
#include <widgetlib/etray.h>

#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QTest>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Fontconfig, D-Bus and the X client libraries keep their process-wide caches until exit.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt5XcbQpa.so\nleak:libdbus-1.so\n";
}

namespace {

constexpr int kWaitMs = 20000;  // for the server, the tray and the icon's docking each

std::string onPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = rest.find(':', start);
    const std::string folder = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = folder + "/" + tool;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

pid_t spawn(const std::vector<std::string>& args, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keepFd) close(fd);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Xvfb on a display it picks itself, trayer on it, and the application object on that display.
class X11Environment : public testing::Environment {
public:
  void SetUp() override {
    const std::string xvfb = onPath("Xvfb");
    const std::string trayer = onPath("trayer");
    if (xvfb.empty() || trayer.empty()) {
      problem = "Xvfb or trayer missing";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      problem = "no pipe";
      return;
    }
    server =
        spawn({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, fds[1]);
    close(fds[1]);
    std::string display;
    pollfd waiting{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&waiting, 1, kWaitMs) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    if (display.empty()) {
      problem = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    tray = spawn({trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    app = new QApplication(argc, argv);
  }

  void TearDown() override {
    delete app;  // before the server goes, which the application would take for a broken connection
    app = nullptr;
    stop(tray);
    stop(server);
  }

  static inline std::string problem;

private:
  int argc = 1;
  char name[24] = "widgetlib_x11_tests";
  char* argv[2] = {name, nullptr};
  QApplication* app = nullptr;
  pid_t server = -1;
  pid_t tray = -1;
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new X11Environment);

TEST(WidgetTrayOnX11, IconDocksInTheNotificationArea) {
  if (!X11Environment::problem.empty()) {
    if (vt_test::under_ci()) FAIL() << X11Environment::problem;
    GTEST_SKIP() << X11Environment::problem;
  }
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kWaitMs));

  ESystemTrayIcon tray;
  QPixmap picture(22, 22);
  picture.fill(Qt::blue);
  tray.setIcon(QIcon(picture));
  tray.setToolTip(QStringLiteral("Connected"));
  tray.show();
  EXPECT_TRUE(tray.isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tray.trayWidget()->geometry().isEmpty(); }, kWaitMs))
      << "the icon never docked";
  EXPECT_LT(tray.trayWidget()->geometry().top(), 48);  // in the bar along the top edge
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Connected"));

  tray.hide();
  EXPECT_FALSE(tray.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray.trayWidget()->geometry().isEmpty(); }, kWaitMs));
}

}  // namespace
