// trayapp as a program: its usage, one instance per user, the arrangement across runs and the tray icon's colours
// against a real daemon in a private root, on a private Xvfb display (with trayer as the notification area where a
// tray is wanted). Screenshots go to <build>/artefacts/trayapp.
#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <tokenhub/wire.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// The text tesseract reads in a picture (or in the part `crop` of it, "WxH+X+Y"), enlarged three times first: the
// windows' small type reads far better so. Typographic apostrophes come back plain.
std::string readText(const std::string& path, const std::string& crop = "") {
  const std::string cut = crop.empty() ? "" : " -crop " + crop + " +repage";
  std::string text =
      capture("convert '" + path + "'" + cut + " -resize 300% png:- | tesseract stdin stdout 2>/dev/null");
  for (size_t at; (at = text.find("\u2019")) != std::string::npos;) text.replace(at, 3, "'");
  return text;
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

  // Whether tesseract is there to read the screenshots; a failure under CI when it is not.
  static bool canRead() {
    if (!onPath("tesseract").empty()) return true;
    if (vt_test::under_ci()) ADD_FAILURE() << "needs tesseract";
    return false;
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

// A Russian front end: with "rus" chosen and the Russian language file in the product's configuration folder, the
// control panel's title is the catalogue's Russian one.
TEST_F(OnDisplay, TheRussianCatalogueTitlesTheControlPanel) {
  const std::string root = home + "/root";
  fs::create_directories(root + "/etc/veltran");
  fs::copy_file(std::string(vt_binary_dir()) + "/lib/trayapp.rus.lng", root + "/etc/veltran/trayapp.rus.lng");
  const std::string settings = home + "/data/ORMEK+/VELTRAN Client";
  fs::create_directories(settings);
  std::ofstream(settings + "/lang.ini") << "[Language]\nCode=rus\n";
  start({"-tray"}, home + "/russian.out", root);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(" - Панель управления \\(Пользователь: ")).empty(); },
                                 std::chrono::seconds(60)))
      << readFile(home + "/russian.out");
  const std::string id = ids.substr(0, ids.find('\n'));
  EXPECT_NE(title(id).find("VELTRAN Client - Панель управления (Пользователь: "), std::string::npos) << title(id);
  screenshot("control-panel-russian");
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
  const pid_t app = start({"-tray"}, home + "/tray.out", root.path);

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
  // With it the balloon under the icon, read off the screen's top right corner. The program stands still for each
  // picture, so that its 5 s of balloon last however slow the machine is.
  if (canRead()) {
    std::string said;
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          kill(app, SIGSTOP);
          screenshot("tray-balloon-daemon-stopped");
          kill(app, SIGCONT);
          said = readText(artefacts() + "/tray-balloon-daemon-stopped.png", "424x120+600+24");
          return said.find("Error: Service isn't running.") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << said;
  }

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

// A soft token "agent" (PIN 2468) in the private root, its module registered for the users' sessions; the
// environment entry that points the module at it.
std::string sessionSoftToken(tunneld_test::Root& root) {
  const std::string hsm = root.path + "/hsm";
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
  const tunneld_test::RunResult made = root.runTool(
      {"softhsm2-util", "--init-token", "--free", "--label", "agent", "--so-pin", "12345678", "--pin", "2468"});
  EXPECT_EQ(tunneld_test::exitCode(made.status), 0) << made.out;
  fs::create_directories(root.path + "/etc/veltran");
  std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
      << "[PROVIDER USER]\r\nname=session soft\r\npath=" << tunneld_test::kSoftHsm << "\r\n";
  return "SOFTHSM2_CONF=" + hsm + "/softhsm2.conf";
}

// The daemon's providers and tokens, read the way the front ends read them.
struct DaemonTokens {
  std::vector<PKCS11::ProviderInfo> providers;
  std::vector<PKCS11::TokenInfo> tokens;

  bool read() {
    const auto ask = [](uint32_t command, std::string& reply) {
      BridgeSession* s = CommandSender::Instance().OpenNewSession("trayapp test", kReadWriteModeTimed);
      if (s == nullptr) return false;
      const bool ok = s->__SendCommand(MODULE_TOKENS, command, "", 0, &reply);
      CommandSender::CloseSession(s);
      return ok;
    };
    std::string reply;
    providers.clear();
    tokens.clear();
    if (!ask(0, reply)) return false;
    CommandStreamIn in(reply);
    in.readList(providers, [](CommandStreamIn& st, PKCS11::ProviderInfo& p) { PKCS11::ReadWire(st, p); });
    if (!ask(1, reply)) return false;
    CommandStreamIn listed(reply);
    listed.readList(tokens, [](CommandStreamIn& st, PKCS11::TokenInfo& t) { PKCS11::ReadWire(st, t); });
    return true;
  }
  // The session module's token is listed.
  bool hosted() {
    if (!read()) return false;
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label.rfind("agent", 0) == 0) return true;
    }
    return false;
  }
  // The session module runs for `user`.
  bool loadedFor(const std::string& user) const {
    for (const PKCS11::ProviderInfo& p : providers) {
      if (p.name == "session soft" && p.userModule && p.user == user && p.loaded) return true;
    }
    return false;
  }
};

// A module of the users' sessions: the daemon leaves it to the front end, which loads it at attach and announces
// it; the daemon then lists the module as loaded and its token under the front end's user, again after a restart.
TEST_F(OnDisplay, TheTrayHostsTheUsersSessionModules) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  start({"-tray"}, home + "/tray.out", root.path, {softEnv});

  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tray.out") << root.eventLog();
  EXPECT_TRUE(daemon.loadedFor("root")) << root.eventLog();
  // A detach stops the modules; the next attach starts them again.
  root.stop();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tray.out") << root.eventLog();
  unsetenv("VELTRAN_ROOT");
  for (pid_t& p : apps) finish(p, kShortMs);
  root.stop();
}

// The tokens window opened from the control panel's shortcut over the session module the front end hosts, kept as
// a screenshot; ended by SIGTERM, the front end stops its module and the daemon no longer lists it as running.
TEST_F(OnDisplay, TheTokensWindowShowsTheHostedModule) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/tokens.out", root.path, {softEnv});
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tokens.out") << root.eventLog();
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/tokens.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string tokens;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+t");
        return !(tokens = windows(" - Tokens")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/tokens.out");
  tokens = tokens.substr(0, tokens.find('\n'));
  EXPECT_EQ(title(tokens).substr(0, 23), "VELTRAN Client - Tokens") << title(tokens);
  usleep(1000000);
  const std::string path = artefacts() + "/tokens-window.png";
  capture("DISPLAY=" + display + " import -window " + tokens + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 400);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended << readFile(home + "/tokens.out");
  EXPECT_TRUE(vt_test::waitUntil([&] { return daemon.read() && !daemon.loadedFor("root"); }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(500)))
      << root.eventLog();
  unsetenv("VELTRAN_ROOT");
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

  // The "Filters list" tab (the second, right of "Statistics"); a click on its first row, then typing searches the
  // rows and paints the cell that holds the text pure yellow.
  const std::string win = " --window " + monitor + " ";
  capture("DISPLAY=" + display + " xdotool mousemove" + win + "190 22 click 1");
  usleep(2500000);
  capture("DISPLAY=" + display + " xdotool mousemove" + win + "60 78 click 1");
  usleep(300000);
  capture("DISPLAY=" + display + " xdotool type --delay 100 boot");
  usleep(800000);
  const std::string filters = artefacts() + "/monitor-filters.png";
  capture("DISPLAY=" + display + " import -window " + monitor + " '" + filters + "'");
  const QImage found = QImage(QString::fromStdString(filters)).convertToFormat(QImage::Format_RGB32);
  int yellow = 0;
  for (int y = 0; y < found.height(); ++y)
    for (int x = 0; x < found.width(); ++x) yellow += found.pixel(x, y) == qRgb(255, 255, 0);
  EXPECT_GT(yellow, 100) << filters;

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The update question sent by a bridge server of the test's own (the daemon never sends it) to the program in the
// notification area: the box counts "Install (3)" down to "(1)" on the display, presses itself and answers 1.
TEST_F(OnDisplay, TheUpdateQuestionCountsDownOnTheDisplay) {
  if (!canRead()) GTEST_SKIP() << "needs tesseract";
  const std::string bridgeRoot = home + "/bridge";
  fs::create_directories(bridgeRoot);
  setenv("VELTRAN_ROOT", bridgeRoot.c_str(), 1);
  BridgeServerSide_init();
  startTray();
  const pid_t app = start({"-tray"}, home + "/update.out", bridgeRoot);

  std::string text;
  {
    CommandStreamOut out(text);
    for (const char* s : {"sys-cmd", "", "2.0", "", "", ""}) out.writeString(s);
    out.writeU32(3);
    out.writeString("");
  }
  std::atomic<bool> done{false};
  bool answered = false;
  std::thread asker([&] {
    // The program's receiver connects on its own schedule: ask until it is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string payload = text;
    do {
      text = payload;
      answered = bridge::server::NotifyUserClientAndWaitResponse(NOTIFY_UPDATE_AVAILABLE, text, 20, getuid());
      if (!answered) usleep(200000);
    } while (!answered && std::chrono::steady_clock::now() < until);
    done = true;
  });
  // Pictures of the box while it counts, read afterwards. The program stands still for each picture and runs a
  // third of a second in between, so that every count is pictured however slow the machine is.
  std::vector<std::string> shots;
  std::string box;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done && std::chrono::steady_clock::now() < limit) {
    if (box.empty()) {
      kill(app, SIGSTOP);
      box = windows("^VELTRAN Client update$");
      box = box.substr(0, box.find('\n'));
      if (box.empty()) kill(app, SIGCONT);
      if (box.empty()) usleep(300000);
      continue;
    }
    const std::string path = artefacts() + "/update-countdown-" + std::to_string(shots.size()) + ".png";
    kill(app, SIGSTOP);  // still stopped when the box was found just now
    // A window that closes under import would hold it for ever.
    capture("DISPLAY=" + display + " timeout 5 import -window " + box + " '" + path + "'");
    kill(app, SIGCONT);
    if (fs::exists(path)) shots.push_back(path);
    usleep(330000);
  }
  kill(app, SIGCONT);
  asker.join();
  BridgeServerSide_finit();
  unsetenv("VELTRAN_ROOT");
  ASSERT_TRUE(answered) << readFile(home + "/update.out");
  EXPECT_EQ(text, std::string(1, '\x01'));
  QStringList labels;
  for (const std::string& path : shots) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Install \\(\\d\\)")).match(QString::fromStdString(readText(path)));
    if (m.hasMatch() && (labels.isEmpty() || labels.last() != m.captured(0)))
      labels << m.captured(0);
    else
      fs::remove(path);  // the artefacts keep one picture of each count
  }
  EXPECT_EQ(labels.join(QLatin1Char('|')).toStdString(), "Install (3)|Install (2)|Install (1)") << shots.size();
}

constexpr char kPamMatrix[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// The daemon's PAM service in the private root takes root with "root-password" from a password file of the test's
// own; false (the test failed or skipped) when pam_matrix or setpriv is missing.
bool pamMatrixService(tunneld_test::Root& root) {
  if (!fs::exists(kPamMatrix) || onPath("setpriv").empty()) {
    if (vt_test::under_ci()) ADD_FAILURE() << "needs pam_matrix (libpam-wrapper) and setpriv";
    return false;
  }
  const std::string passdb = root.path + "/passdb";
  std::ofstream(passdb) << "root:root-password:tunneld\n";
  std::ofstream(root.path + "/etc/pam.d/tunneld", std::ios::trunc)
      << "auth required " << kPamMatrix << " passdb=" << passdb << "\naccount required " << kPamMatrix
      << " passdb=" << passdb << "\n";
  return true;
}

// The login probe as nobody: `arguments` are its options, the login and the passwords to type.
tunneld_test::RunResult loginProbe(tunneld_test::Root& root, const std::string& arguments) {
  return root.runTool({"sh", "-c",
                       "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp XDG_RUNTIME_DIR= "
                       "XDG_DATA_HOME= ASAN_OPTIONS=detect_leaks=0 " +
                           std::string(LOGIN_PROBE) + " " + arguments + " 2>/dev/null"});
}

// The administrator login of a user other than root (nobody) against the daemon's PAM (a password file of the
// test's own): saving the LOG group asks for it, naming the group; a wrong password is reported and asked again;
// root's right one logs in and the group reaches the daemon's settings file.
TEST(TrayappAgainstTheDaemon, AnotherUsersAdministratorLoginSavesTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  if (!pamMatrixService(root)) GTEST_SKIP() << "needs pam_matrix (libpam-wrapper) and setpriv";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const std::string settings = root.path + "/var/lib/veltran/localsettings.ini";
  const auto probe = [&](const std::string& passwords) { return loginProbe(root, "root " + passwords); };

  const tunneld_test::RunResult cancelled = probe("");
  EXPECT_NE(
      cancelled.out.find("title=Admin login\nprompt=Authorization for access to the module: Local Settings (LOG)\n"),
      std::string::npos)
      << cancelled.out;
  EXPECT_NE(cancelled.out.find("\nsaved=0\n"), std::string::npos) << cancelled.out;

  const tunneld_test::RunResult saved = probe("not-the-password root-password");
  const std::string out = saved.out;
  EXPECT_NE(out.find("prompt=Authorization for access to the module: Local Settings (LOG)\nmessage=Invalid Login name "
                     "or Password.\ntitle=Admin login\n"),
            std::string::npos)
      << out << root.eventLog();
  ASSERT_NE(out.find("\nsaved=1\n"), std::string::npos) << out << root.eventLog();
  const size_t at = out.find("depth=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string depth = out.substr(at + 6, out.find('\n', at) - at - 6);
  const std::string file = readFile(settings);
  const size_t group = file.find("/LOG=");
  ASSERT_NE(group, std::string::npos) << file;
  const std::string section = file.substr(group, file.find("end=", group) - group);
  EXPECT_NE(section.find("BACKUP_DEPTH=" + depth + "\r\n"), std::string::npos) << section;
  EXPECT_NE(depth, "5") << "the default";
  root.stop();
}

// Save in the settings window and OK in the policy edit dialog of a user other than root: each asks for the
// administrator login first. Cancelled, the daemon's settings file stays as it was, byte for byte; given, the new
// key lifetime and the new policy file reach it. Cancel in the window or the dialog sends nothing and asks nothing.
TEST(TrayappAgainstTheDaemon, AnotherUsersWindowsAskTheLoginBeforeSaving) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  if (!pamMatrixService(root)) GTEST_SKIP() << "needs pam_matrix (libpam-wrapper) and setpriv";
  const std::string first = root.path + "/first.lsp";
  const std::string second = root.path + "/second.lsp";
  for (const std::string& file : {first, second})
    std::ofstream(file) << "# encoding: UTF-8\nheader header( title = \"policy of another user\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", first);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const std::string settings = root.path + "/var/lib/veltran/localsettings.ini";
  // The message boxes the probe closed, one "message=" line each.
  const auto messages = [](const std::string& out) {
    std::string found;
    for (size_t at = 0; (at = out.find("message=", at)) != std::string::npos; at = out.find('\n', at))
      found += out.substr(at, out.find('\n', at) - at + 1);
    return found;
  };

  struct Case {
    std::string options;
    std::string prompt;          // the login's prompt
    std::string cancelMessages;  // the boxes after the cancelled login
    std::string savedMessages;   // the boxes after the given one
    std::string written;         // the line the saved file holds; "=" stands for the probe's "lifetime=" value
  };
  const std::vector<Case> cases = {
      {"-settings", "Authorization for access to the module: Local Settings (PRIVKEY)",
       "message=Cannot save local parameters for PRIVKEY\n", "", "LIFETIME_IMPORTED_HW="},
      {"-policy '" + second + "'", "Authorization for access to the module: Policy",
       "message=Could not set policy parameters.\n", "message=Do you want to activate changed policy?\n",
       "SYSTEM_LSP_FROM_FILE=" + second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string before = readFile(settings);
    ASSERT_FALSE(before.empty());
    const tunneld_test::RunResult closed = loginProbe(root, c.options + " -cancel root root-password");
    EXPECT_EQ(closed.out.find("title="), std::string::npos) << closed.out;
    EXPECT_EQ(messages(closed.out), "") << closed.out;
    EXPECT_NE(closed.out.find("cancelled=1\n"), std::string::npos) << closed.out;
    EXPECT_EQ(readFile(settings), before) << closed.out;

    const tunneld_test::RunResult cancelled = loginProbe(root, c.options + " root");
    EXPECT_NE(cancelled.out.find("title=Admin login\nprompt=" + c.prompt + "\n"), std::string::npos) << cancelled.out;
    EXPECT_EQ(messages(cancelled.out), c.cancelMessages) << cancelled.out;
    EXPECT_EQ(readFile(settings), before) << cancelled.out;

    const tunneld_test::RunResult saved = loginProbe(root, c.options + " root root-password");
    EXPECT_NE(saved.out.find("title=Admin login\nprompt=" + c.prompt + "\n"), std::string::npos) << saved.out;
    EXPECT_EQ(messages(saved.out), c.savedMessages) << saved.out;
    std::string line = c.written;
    if (line.back() == '=') {
      const size_t at = saved.out.find("lifetime=");
      ASSERT_NE(at, std::string::npos) << saved.out;
      line += saved.out.substr(at + 9, saved.out.find('\n', at) - at - 9);
    }
    const std::string after = readFile(settings);
    EXPECT_NE(after.find(line + "\r\n"), std::string::npos) << saved.out << after;
  }
  root.stop();
}

// The policy window opened from the control panel's shortcut against a real daemon whose system policy comes from
// a file: the startup entries and, selected by the keyboard, the file source, kept as a screenshot.
TEST_F(OnDisplay, ThePolicyWindowOpensFromTheControlPanel) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  const std::string policy = root.path + "/system-policy.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"window policy\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/policy.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/policy.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string window;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+p");
        return !(window = windows(" - Policy Management")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/policy.out");
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(title(window), "VELTRAN Client - Policy Management");
  // Down three times from the first entry: the system policy.
  capture("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key --clearmodifiers Home Down Down Down");
  usleep(1000000);
  const std::string path = artefacts() + "/policy-window.png";
  capture("DISPLAY=" + display + " import -window " + window + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 300);
  EXPECT_GE(shot.height(), 150);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The settings window opened from the control panel's shortcut against a real daemon, kept as a screenshot.
TEST_F(OnDisplay, TheSettingsWindowOpensFromTheControlPanel) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/settings.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/settings.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string window;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+s");
        return !(window = windows(" - Miscellaneous Settings")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/settings.out");
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(title(window), "VELTRAN Client - Miscellaneous Settings");
  usleep(1000000);
  const std::string path = artefacts() + "/settings-window.png";
  capture("DISPLAY=" + display + " import -window " + window + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 300);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The plug-in window opened from the control panel's shortcut against a real daemon over a kernel host with the
// kernel GOST plug-in (installed with provtool), its algorithms unfolded; kept as a screenshot.
TEST_F(OnDisplay, ThePluginWindowOpensFromTheControlPanel) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host and the daemon in a private root need root";
  tunneld_test::Root root;
  root.engineProgram = KHOST_PROGRAM;
  root.startEngine();
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return fs::exists(root.path + "/run/veltran/dev/KHOST"); }, std::chrono::seconds(30)))
      << readFile(root.path + "/engine.out");
  const tunneld_test::RunResult installed = root.runTool(
      {PROVTOOL_PROGRAM, "-i", std::string(VT_SOURCE_DIR) + "/kmods/kcrypt_mod/kcrypt.cfg", "-b", KCRYPT_MOD});
  ASSERT_NE(installed.out.find(" - [ok]"), std::string::npos) << installed.out;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/plugins.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/plugins.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string window;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+u");
        return !(window = windows(" - Plugins")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/plugins.out");
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(title(window), "VELTRAN Client - Plugins");
  // The plug-in first in the tree, unfolded.
  capture("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key --clearmodifiers Home Right");
  usleep(1000000);
  const std::string path = artefacts() + "/plugin-window.png";
  capture("DISPLAY=" + display + " import -window " + window + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 300);
  EXPECT_GE(shot.height(), 100);
  // The tree above the buttons holds text: the plug-in and its six algorithms (an empty tree is white there).
  int dark = 0;
  for (int y = 0; y < shot.height() * 7 / 10; ++y)
    for (int x = 0; x < shot.width(); ++x) dark += qGray(shot.pixel(x, y)) < 80;
  EXPECT_GT(dark, 1500) << path;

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
