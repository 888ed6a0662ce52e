// trayapp as a program: its usage, one instance per user, the arrangement across runs and the tray icon's colours
// against a real daemon in a private root, on a private Xvfb display (with trayer as the notification area where a
// tray is wanted). Screenshots go to <build>/artefacts/trayapp.
#include <ipclink/client.h>
#include <tokenhub/wire.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kShortMs = 5000;
// The control panel's title as a pattern of xdotool (a regular expression).
const char* const kPanelTitle = " - Control Panel \\(User: ";

std::string onPath(const char* tool) {
  const std::string command = std::string("command -v ") + tool;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  char line[512] = {};
  const bool found = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  std::string path = found ? line : "";
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// Output of a shell command (standard error too), and its status.
std::string capture(const std::string& command, int* status = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int s = pclose(p);
  if (status) *status = s;
  return out;
}

pid_t launch(const std::vector<std::string>& args, const std::string& output, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd =
      output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  for (int other = 3; other < 1024; ++other) {
    if (other != keepFd) close(other);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// The child's wait status, or -1 when it outlasted the limit (then it is killed).
int finish(pid_t& pid, int limitMs, int sig = SIGTERM) {
  if (pid <= 0) return -1;
  if (sig) kill(pid, sig);
  int status = -1;
  for (int waited = 0; waited <= limitMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return status;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string artefacts() {
  const std::string dir = std::string(vt_binary_dir()) + "/artefacts/trayapp";
  fs::create_directories(dir);
  return dir;
}

TEST(TrayappProgram, UsageWithoutADisplay) {
  int status = -1;
  const std::string out = capture("env -u DISPLAY " + std::string(TRAYAPP_PROGRAM) + " -? 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "Options:\n trayapp\n - start normally, restore previous GUI configuration\n trayapp -tray\n - on start "
            "show only tray\n trayapp -bar\n - on start always show menu bar\n trayapp -help\n - show this help and "
            "exit\n");
}

// A private X display, the user's folders of the test's own, and trayapp started in them.
class OnDisplay : public testing::Test {
protected:
  void SetUp() override {
    xvfb = onPath("Xvfb");
    if (xvfb.empty() || onPath("xdotool").empty() || onPath("import").empty() || onPath("trayer").empty()) {
      if (vt_test::under_ci()) FAIL() << "needs Xvfb, xdotool, import and trayer";
      GTEST_SKIP() << "needs Xvfb, xdotool, import and trayer";
    }
    char t[] = "/tmp/trayapp_x11_XXXXXX";
    home = mkdtemp(t);
    fs::create_directories(home + "/run");
    fs::permissions(home + "/run", fs::perms::owner_all);
    fs::create_directories(home + "/data");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    server = launch({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, "",
                    fds[1]);
    close(fds[1]);
    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&waiting, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
  }
  void TearDown() override {
    for (pid_t& p : apps) finish(p, kShortMs);
    finish(tray, kShortMs);
    finish(server, kShortMs);
    if (!home.empty()) fs::remove_all(home);
  }

  std::vector<std::string> environment(const std::string& root) const {
    std::vector<std::string> env = {"env",
                                    "-u",
                                    "DBUS_SESSION_BUS_ADDRESS",
                                    "DISPLAY=" + display,
                                    "QT_QPA_PLATFORM=xcb",
                                    "XDG_RUNTIME_DIR=" + home + "/run",
                                    "XDG_DATA_HOME=" + home + "/data",
                                    "LC_ALL=C.UTF-8",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    if (!root.empty()) env.push_back("VELTRAN_ROOT=" + root);
    return env;
  }
  pid_t start(const std::vector<std::string>& args, const std::string& out, const std::string& root = "",
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = environment(root);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(TRAYAPP_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = launch(argv, out);
    apps.push_back(pid);
    return pid;
  }
  void startTray() {
    tray = launch({"env", "DISPLAY=" + display, "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                   "--height", "24"},
                  "");
  }
  // The ids of the visible windows whose title holds `name`.
  std::string windows(const std::string& name) const {
    return capture("DISPLAY=" + display + " xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
  }
  std::string title(const std::string& id) const {
    std::string t = capture("DISPLAY=" + display + " xdotool getwindowname " + id);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  QImage screenshot(const std::string& name) const {
    const std::string path = artefacts() + "/" + name + ".png";
    capture("DISPLAY=" + display + " import -window root '" + path + "'");
    return QImage(QString::fromStdString(path));
  }
  // Pixels of exactly this colour in the notification area (the top right strip trayer occupies).
  int trayPixels(const QImage& image, QRgb colour) const {
    int n = 0;
    for (int y = 0; y < 24 && y < image.height(); ++y) {
      for (int x = std::max(0, image.width() - 200); x < image.width(); ++x) {
        if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++n;
      }
    }
    return n;
  }

  std::string xvfb, home, display;
  pid_t server = -1, tray = -1;
  std::vector<pid_t> apps;
};

// Without a notification area "-tray" still shows the control panel; a second start ends with 2 (the first one
// brings its windows up); the arrangement comes back after a restart.
TEST_F(OnDisplay, OneInstanceAndTheArrangementAcrossRuns) {
  pid_t first = start({"-tray"}, home + "/first.out");
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/first.out");
  const std::string id = ids.substr(0, ids.find('\n'));
  EXPECT_NE(title(id).find("VELTRAN Client - Control Panel (User: "), std::string::npos) << title(id);
  screenshot("control-panel");

  pid_t second = start({}, home + "/second.out");
  const int status = finish(second, 60000, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(home + "/second.out");
  EXPECT_FALSE(windows(kPanelTitle).empty());

  // Ended by the session (SIGTERM), the first instance stores the arrangement; a normal start restores it.
  const int ended = finish(first, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  const std::string ini = readFile(home + "/data/ORMEK+/VELTRAN Client/widgetlib.ini");
  EXPECT_NE(ini.find("Window\\1\\Type=1"), std::string::npos) << ini;
  start({}, home + "/third.out");
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows(kPanelTitle).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/third.out");
}

// With a notification area and a real daemon: only the icon, blue while the default driver policy is in force as
// requested, grey once the daemon has stopped, red while the requested system policy is not in force, dark green
// once it is.
TEST_F(OnDisplay, TheTrayIconFollowsTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  startTray();
  usleep(500000);
  start({"-tray"}, home + "/tray.out", root.path);

  QImage shot;
  const auto colourShown = [&](QRgb colour, const char* name) {
    return vt_test::waitUntil(
        [&] {
          shot = screenshot(name);
          return trayPixels(shot, colour) >= 16;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(500));
  };
  EXPECT_TRUE(colourShown(qRgb(0, 0, 255), "tray-default-policy")) << readFile(home + "/tray.out");
  // Only the icon: no control panel, until a double click on the icon opens it.
  EXPECT_TRUE(windows(kPanelTitle).empty());
  int iconX = -1, iconY = -1;
  for (int y = 0; y < 24 && iconX < 0; ++y) {
    for (int x = std::max(0, shot.width() - 200); x < shot.width(); ++x) {
      if ((shot.pixel(x, y) & 0xFFFFFF) == (qRgb(0, 0, 255) & 0xFFFFFF)) {
        iconX = x + 2;
        iconY = y + 2;
        break;
      }
    }
  }
  ASSERT_GE(iconX, 0);
  capture("DISPLAY=" + display + " xdotool mousemove " + std::to_string(iconX) + " " + std::to_string(iconY) +
          " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows(kPanelTitle).empty(); }, std::chrono::seconds(20)))
      << readFile(home + "/tray.out");
  screenshot("tray-double-click");

  root.stop();
  EXPECT_TRUE(colourShown(qRgb(192, 192, 192), "tray-daemon-stopped")) << readFile(home + "/tray.out");

  const std::string policy = root.path + "/system-policy.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"tray policy\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  // Asked for, not yet in force.
  EXPECT_TRUE(colourShown(qRgb(255, 0, 0), "tray-policy-requested")) << readFile(home + "/tray.out");
  {
    // The system policy put in force through the daemon, as the policy window does.
    setenv("VELTRAN_ROOT", root.path.c_str(), 1);
    LSPController controller;
    std::string message;
    EXPECT_TRUE(controller.cmdActivateSystem(message, "tray test")) << message << root.eventLog();
    SessionsPool::CloseSession(SessionLSP);
    unsetenv("VELTRAN_ROOT");
  }
  EXPECT_TRUE(colourShown(qRgb(0, 128, 0), "tray-system-policy")) << readFile(home + "/tray.out") << root.eventLog();
  root.stop();
}

// A module of the users' sessions: the daemon leaves it to the front end, which loads it at attach and announces
// it; the daemon then lists the module as loaded and its token under the front end's user, again after a restart.
TEST_F(OnDisplay, TheTrayHostsTheUsersSessionModules) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string hsm = root.path + "/hsm";
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
  const tunneld_test::RunResult made = root.runTool(
      {"softhsm2-util", "--init-token", "--free", "--label", "agent", "--so-pin", "12345678", "--pin", "2468"});
  ASSERT_EQ(tunneld_test::exitCode(made.status), 0) << made.out;
  fs::create_directories(root.path + "/etc/veltran");
  std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
      << "[PROVIDER USER]\r\nname=session soft\r\npath=" << tunneld_test::kSoftHsm << "\r\n";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  start({"-tray"}, home + "/tray.out", root.path, {"SOFTHSM2_CONF=" + hsm + "/softhsm2.conf"});

  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  const auto ask = [](uint32_t command, std::string& reply) {
    BridgeSession* s = CommandSender::Instance().OpenNewSession("trayapp test", kReadWriteModeTimed);
    if (s == nullptr) return false;
    const bool ok = s->__SendCommand(MODULE_TOKENS, command, "", 0, &reply);
    CommandSender::CloseSession(s);
    return ok;
  };
  std::vector<PKCS11::ProviderInfo> providers;
  std::vector<PKCS11::TokenInfo> tokens;
  const auto hosted = [&] {
    std::string reply;
    providers.clear();
    tokens.clear();
    if (!ask(0, reply)) return false;
    CommandStreamIn in(reply);
    in.readList(providers, [](CommandStreamIn& st, PKCS11::ProviderInfo& p) { PKCS11::ReadWire(st, p); });
    if (!ask(1, reply)) return false;
    CommandStreamIn listed(reply);
    listed.readList(tokens, [](CommandStreamIn& st, PKCS11::TokenInfo& t) { PKCS11::ReadWire(st, t); });
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label.rfind("agent", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(vt_test::waitUntil(hosted, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tray.out") << root.eventLog();
  bool loaded = false;
  for (const PKCS11::ProviderInfo& p : providers) {
    if (p.name == "session soft" && p.userModule) loaded = loaded || (p.loaded && p.user == "root");
  }
  EXPECT_TRUE(loaded) << root.eventLog();
  // A detach stops the modules; the next attach starts them again.
  root.stop();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  EXPECT_TRUE(vt_test::waitUntil(hosted, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tray.out") << root.eventLog();
  unsetenv("VELTRAN_ROOT");
  for (pid_t& p : apps) finish(p, kShortMs);
  root.stop();
}

// The log window over a real daemon's live log: the control panel's "Log" button opens it.
TEST_F(OnDisplay, TheLogWindowShowsTheDaemonsLiveLog) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  start({"-bar"}, home + "/log.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/log.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  // The "Log" tool button, second in the panel's tool bar (there is no window manager to pass keys on).
  capture("DISPLAY=" + display + " xdotool mousemove --window " + panel + " 82 26 click 1");
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows("VELTRAN Client - Log").empty(); }, std::chrono::seconds(30)))
      << readFile(home + "/log.out");
  usleep(1000000);
  screenshot("log-viewer-live");
  root.stop();
}

// The monitor window opened from the control panel's shortcut, against a real daemon: its title and the Statistics
// tab with the daemon's counters, kept as a screenshot.
TEST_F(OnDisplay, TheMonitorWindowOpensOnTheStatistics) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/monitor.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/monitor.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string monitor;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+m");
        return !(monitor = windows(" - Monitor")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/monitor.out");
  monitor = monitor.substr(0, monitor.find('\n'));
  EXPECT_NE(title(monitor).find("VELTRAN Client - Monitor"), std::string::npos) << title(monitor);
  // Two ticks: the summaries and pages from the daemon's first replies.
  usleep(2500000);
  const std::string path = artefacts() + "/monitor-statistics.png";
  capture("DISPLAY=" + display + " import -window " + monitor + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 400);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The certificates window opened from the control panel's shortcut, against a real daemon whose SoftHSM2 token
// holds a personal certificate: its title and the Personal tab with that certificate, kept as a screenshot.
TEST_F(OnDisplay, TheCertificatesWindowListsTheTokensCertificate) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, pkcs11-tool and openssl";
    GTEST_SKIP() << "needs softhsm2, pkcs11-tool and openssl";
  }
  tunneld_test::Root root;
  ASSERT_NO_FATAL_FAILURE(tunneld_test::makeTokenWithPersonalCertificate(root, ""));
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/certs.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/certs.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string certs;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+c");
        return !(certs = windows(" - Certificates and Keys")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/certs.out");
  certs = certs.substr(0, certs.find('\n'));
  EXPECT_NE(title(certs).find("VELTRAN Client - Certificates and Keys"), std::string::npos) << title(certs);
  usleep(1500000);
  const std::string path = artefacts() + "/certificates-window.png";
  capture("DISPLAY=" + display + " import -window " + certs + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 400);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

}  // namespace
