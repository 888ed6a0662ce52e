// The monitor, log and certificates windows of trayapp driven the way a user drives them, on a private Xvfb display
// with a window manager, against a real daemon in a private root: xdotool for the mouse and keys, xclip for the
// clipboard, wmctrl for the top-level windows, import for the screenshots kept in <build>/artefacts/trayapp.
#include "on_display.h"

#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/tokens_controller.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QRegularExpression>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace trayapp_display;

constexpr char kTokenPin[] = "1234";

class WindowsOnDisplay : public OnDisplay {
protected:
  WindowsOnDisplay() { screen = "1280x1024x24"; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    OnDisplay::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* tool : {"xclip", "wmctrl", "openbox"}) {
      if (onPath(tool).empty()) {
        if (vt_test::under_ci()) FAIL() << "needs " << tool;
        GTEST_SKIP() << "needs " << tool;
      }
    }
    ASSERT_TRUE(startWindowManager()) << readFile(home + "/openbox.out");
  }
  void TearDown() override {
    for (pid_t& p : apps) finish(p, 30000);
    OnDisplay::TearDown();
    if (root_) root_->stop();
  }

  void startDaemon() {
    if (!root_) root_ = std::make_unique<tunneld_test::Root>();
    root_->start();
    ASSERT_TRUE(root_->waitStarted()) << root_->daemonOut();
  }
  // trayapp with its menu bar against the daemon: the control panel's window id, empty when it did not show.
  std::string openPanel() {
    start({"-bar"}, home + "/app.out", root_->path);
    std::string ids;
    if (!vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60))) return {};
    return ids.substr(0, ids.find('\n'));
  }
  // The window a shortcut of the control panel opens: its id, empty when it did not show.
  std::string openFromPanel(const std::string& panel, const std::string& key, const std::string& name) {
    std::string ids;
    if (!vt_test::waitUntil(
            [&] {
              onScreen("xdotool windowactivate --sync " + panel + " key --clearmodifiers " + key);
              return !(ids = windows(name)).empty();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      return {};
    return ids.substr(0, ids.find('\n'));
  }
  // Logs the daemon in to a token, as the tokens window does.
  void tokenLogin(const std::string& label) {
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    std::vector<PKCS11::TokenInfo> tokens;
    VpnTokensController controller;
    bool listed = controller.EnumProviderTokens(nullptr, tokens), done = false;
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == label) done = controller.TokenLogin(t, kTokenPin, true, nullptr);
    }
    SessionsPool::CloseSession(SessionTokens);
    unsetenv("VELTRAN_ROOT");
    ASSERT_TRUE(listed) << root_->eventLog();
    ASSERT_TRUE(done) << "no login to token " << label << root_->eventLog();
  }
  void click(const std::string& window, int x, int y, int button = 1) {
    onScreen("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click " +
             std::to_string(button));
  }
  // A window's place on the screen (its contents, without the frame), as xwininfo gives it.
  QRect onScreenRect(const std::string& window) const {
    const QString info = QString::fromStdString(onScreen("xwininfo -id " + window));
    const auto field = [&](const char* name) {
      const QRegularExpressionMatch m =
          QRegularExpression(QString::fromLatin1(name) + QStringLiteral(":\\s*(-?\\d+)")).match(info);
      return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
  }
  QSize windowSize(const std::string& window) const { return onScreenRect(window).size(); }
  // The top-level windows the window manager lists.
  int topLevelCount() const {
    const std::string list = onScreen("wmctrl -l");
    return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
  }
  std::string clipboard() const { return onScreen("timeout 5 xclip -o -selection clipboard"); }
  // Ends the programs the test started, as the session does (SIGTERM).
  void stopApps() {
    for (pid_t& p : apps) {
      const int status = finish(p, 30000);
      EXPECT_TRUE(WIFEXITED(status)) << status << readFile(home + "/app.out");
    }
  }

  // Where `part` appears pixel for pixel in `image` (its top left corner), (-1, -1) when nowhere.
  static QPoint find(const QImage& image, const QImage& part) {
    const QImage a = image.convertToFormat(QImage::Format_RGB32);
    const QImage b = part.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y + b.height() <= a.height(); ++y) {
      for (int x = 0; x + b.width() <= a.width(); ++x) {
        bool same = true;
        for (int j = 0; same && j < b.height(); ++j) {
          const QRgb* row = reinterpret_cast<const QRgb*>(a.constScanLine(y + j)) + x;
          const QRgb* want = reinterpret_cast<const QRgb*>(b.constScanLine(j));
          for (int i = 0; same && i < b.width(); ++i) same = row[i] == want[i];
        }
        if (same) return {x, y};
      }
    }
    return {-1, -1};
  }
  static bool contains(const QImage& image, const QImage& part) { return find(image, part).x() >= 0; }

  static constexpr int kScreenHeight = 1024;
  static constexpr int kGrip = 12;  // the side of the size grip's corner
  std::unique_ptr<tunneld_test::Root> root_;
};

// The monitor from the control panel's shortcut: the Statistics tab free and docked, kept as screenshots; Copy from
// a row's menu puts "Name: value" on the CLIPBOARD; "Detach" docks the window into the control panel (one top-level
// window fewer, no size grip) and frees it again; the window's state names its tab and its column widths.
TEST_F(WindowsOnDisplay, MonitorStatisticsCopyAndDetach) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string panel = openPanel();
  ASSERT_FALSE(panel.empty()) << readFile(home + "/app.out");
  std::string monitor = openFromPanel(panel, "ctrl+m", " - Monitor");
  ASSERT_FALSE(monitor.empty()) << readFile(home + "/app.out");
  EXPECT_NE(title(monitor).find("VELTRAN Client - Monitor"), std::string::npos) << title(monitor);
  usleep(2500000);  // two ticks: the pages from the daemon's first replies
  const QImage free = windowShot(monitor, "monitor-statistics-free");
  ASSERT_GE(free.width(), 600);
  ASSERT_GE(free.height(), 400);
  const int freeCount = topLevelCount();

  // The second row of the IPsec page, its menu, its first entry.
  click(monitor, 116, 108, 3);
  usleep(500000);
  onScreen("xdotool key Down Return");
  std::string copied;
  EXPECT_TRUE(vt_test::waitUntil([&] { return !(copied = clipboard()).empty(); }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(100)));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Packets \\(bytes\\) sent: \\d+ \\(\\d+\\)$"))
                  .match(QString::fromStdString(copied))
                  .hasMatch())
      << copied;

  // The size grip as the free window shows it: the bottom right corner of its status bar.
  const QImage grip = free.copy(free.width() - kGrip, free.height() - kGrip, kGrip, kGrip);
  int dots = 0;
  for (int y = 0; y < kGrip; ++y) {
    for (int x = 0; x < kGrip; ++x) dots += grip.pixel(x, y) != grip.pixel(0, 0);
  }
  ASSERT_GE(dots, 6) << "no size grip on the free window";

  // "Detach", the last tool at the right of the tab row, docks it.
  click(monitor, free.width() - 39, 22);
  EXPECT_TRUE(vt_test::waitUntil([&] { return windows(" - Monitor").empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(vt_test::waitUntil([&] { return topLevelCount() == freeCount - 1; }, std::chrono::seconds(10)))
      << onScreen("wmctrl -l");
  usleep(1500000);
  const QImage docked = windowShot(panel, "monitor-statistics-docked");
  EXPECT_GE(docked.height(), 400) << "the docked monitor has no room in the control panel";
  EXPECT_FALSE(contains(docked, grip)) << "a size grip on the docked monitor";

  // Docked, "Detach" sits right of the tabs below the panel's tool bar: found by its icon's picture.
  const QImage button = free.copy(free.width() - 41, 21, 8, 8);
  const QPoint at = find(docked, button);
  ASSERT_GE(at.x(), 0) << "no Detach button in the docked monitor";
  click(panel, at.x() + 4, at.y() + 4);
  EXPECT_TRUE(vt_test::waitUntil([&] { return !(monitor = windows(" - Monitor")).empty(); }, std::chrono::seconds(10)));
  monitor = monitor.substr(0, monitor.find('\n'));
  EXPECT_TRUE(vt_test::waitUntil([&] { return topLevelCount() == freeCount; }, std::chrono::seconds(10)))
      << onScreen("wmctrl -l");
  usleep(1000000);
  const QImage again = windowShot(monitor, "monitor-statistics-free-again");
  ASSERT_FALSE(again.isNull());
  EXPECT_TRUE(contains(again.copy(again.width() - 3 * kGrip, again.height() - 3 * kGrip, 3 * kGrip, 3 * kGrip), grip))
      << "no size grip on the freed monitor";

  // Closed, then the program ended by the session: the state is in the user's settings.
  onScreen("wmctrl -ic " + monitor);
  EXPECT_TRUE(vt_test::waitUntil([&] { return windows(" - Monitor").empty(); }, std::chrono::seconds(10)));
  stopApps();
  const std::string ini = readFile(home + "/data/ORMEK+/VELTRAN Client/widgetlib.ini");
  EXPECT_NE(ini.find("ActiveTab=0"), std::string::npos) << ini;
  // The widths of the statistics view's three columns.
  EXPECT_NE(ini.find("\nStatistics\\size=3"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nStatistics\\1\\Item=230"), std::string::npos) << ini;
}

// The "Filters list" tab over a system policy with a filter named for DNS: typing "dns" in the list searches the
// rows and paints the cell that holds it pure yellow, in that filter's row of the screenshot.
TEST_F(WindowsOnDisplay, MonitorFiltersQuickSearchPaintsTheCellYellow) {
  root_ = std::make_unique<tunneld_test::Root>();
  const std::string policy = root_->path + "/system-policy.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader h ( title = \"filters window\" )\n"
                           "filter dns_servers ( peer = netobj( ip = 192.0.2.53 ) rules = ( PASS ) )\n"
                           "filter rest ( rules = ( PASS ) )\n";
  root_->setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root_->setSetting("SYSTEM_LSP_FROM_FILE", policy);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  {
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    LSPController controller;
    std::string message;
    const bool active = controller.cmdActivateSystem(message, "filters window test");
    SessionsPool::CloseSession(SessionLSP);
    unsetenv("VELTRAN_ROOT");
    ASSERT_TRUE(active) << message << root_->eventLog();
  }
  const std::string panel = openPanel();
  ASSERT_FALSE(panel.empty()) << readFile(home + "/app.out");
  const std::string monitor = openFromPanel(panel, "ctrl+m", " - Monitor");
  ASSERT_FALSE(monitor.empty()) << readFile(home + "/app.out");
  click(monitor, 265, 24);  // the "Filters list" tab, right of "Statistics" and "SA list"
  usleep(2500000);          // two ticks: the list from the daemon
  click(monitor, 60, 78);   // the first row: the list has the keys
  usleep(300000);
  onScreen("xdotool type --delay 100 dns");
  usleep(800000);
  const QImage shot = windowShot(monitor, "monitor-filters-dns");
  ASSERT_FALSE(shot.isNull());
  int yellow = 0, left = shot.width(), right = -1, top = shot.height(), bottom = -1;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixel(x, y) != qRgb(255, 255, 0)) continue;
      ++yellow;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  ASSERT_GT(yellow, 100) << "no yellow cell";
  // One cell: a filled box no higher than a row, the filter's name in it.
  EXPECT_LT(bottom - top, 40) << "yellow beyond one row";
  EXPECT_GT(yellow * 10, (right - left + 1) * (bottom - top + 1) * 8) << "yellow spread over several cells";
  if (canRead()) {
    const std::string cell = readText(artefacts() + "/monitor-filters-dns.png",
                                      std::to_string(right - left + 1) + "x" + std::to_string(bottom - top + 1) + "+" +
                                          std::to_string(left) + "+" + std::to_string(top));
    EXPECT_NE(cell.find("dns_servers"), std::string::npos) << cell;
  }
}

// The log viewer from the control panel's shortcut over the daemon's live log, free and then docked into the
// control panel by its "Detach" tool below the docked monitor, kept as screenshots: the panel, grown by both, stays on
// the screen; the tool frees the viewer again.
TEST_F(WindowsOnDisplay, LogViewerFreeAndDocked) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string panel = openPanel();
  ASSERT_FALSE(panel.empty()) << readFile(home + "/app.out");
  const std::string monitor = openFromPanel(panel, "ctrl+m", " - Monitor");
  ASSERT_FALSE(monitor.empty()) << readFile(home + "/app.out");
  usleep(500000);
  click(monitor, windowSize(monitor).width() - 37, 26);  // the monitor's "Detach"
  ASSERT_TRUE(vt_test::waitUntil([&] { return windows(" - Monitor").empty(); }, std::chrono::seconds(10)));

  const std::string viewer = openFromPanel(panel, "ctrl+l", " - Log \\(Live\\)");
  ASSERT_FALSE(viewer.empty()) << readFile(home + "/app.out");
  usleep(1500000);
  const QImage free = windowShot(viewer, "log-viewer-free");
  ASSERT_GE(free.width(), 700);
  const int freeCount = topLevelCount();
  // "Detach", the last tool of the side tool bar.
  click(viewer, free.width() - 48, 318);
  EXPECT_TRUE(vt_test::waitUntil([&] { return windows(" - Log \\(Live\\)").empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(vt_test::waitUntil([&] { return topLevelCount() == freeCount - 1; }, std::chrono::seconds(10)))
      << onScreen("wmctrl -l");
  QRect placed;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        placed = onScreenRect(panel);
        return placed.height() >= 700 && placed.top() >= 0 && placed.bottom() < kScreenHeight;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(200)))
      << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
  usleep(500000);
  const QImage docked = windowShot(panel, "log-viewer-docked");
  EXPECT_GE(docked.width(), 700);

  // Docked, the same tool frees it again: at the same place from the viewer's top right, whose top is where its
  // menu bar (found by its picture) is.
  const QPoint at = find(docked, free.copy(0, 2, 150, 16));
  ASSERT_GE(at.x(), 0) << "no menu bar of the log viewer in the control panel";
  click(panel, docked.width() - 48, at.y() - 2 + 318);
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows(" - Log \\(Live\\)").empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(vt_test::waitUntil([&] { return topLevelCount() == freeCount; }, std::chrono::seconds(10)))
      << onScreen("wmctrl -l");
}

// The certificates window from the control panel's shortcut over a daemon with a soft token: every tab kept as a
// screenshot; a request made on the token through the request dialog and copied by "Copy to clipboard" is, on the
// CLIPBOARD, a request openssl verifies, with its subject in the order E, CN, O, C.
TEST_F(WindowsOnDisplay, CertificatesTabsAndARequestOnTheClipboard) {
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, pkcs11-tool and openssl";
    GTEST_SKIP() << "needs softhsm2, pkcs11-tool and openssl";
  }
  root_ = std::make_unique<tunneld_test::Root>();
  ASSERT_NO_FATAL_FAILURE(tunneld_test::makeSoftToken(*root_, "t1", kTokenPin));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_NO_FATAL_FAILURE(tokenLogin("t1"));
  const std::string panel = openPanel();
  ASSERT_FALSE(panel.empty()) << readFile(home + "/app.out");
  const std::string certs = openFromPanel(panel, "ctrl+c", " - Certificates and Keys");
  ASSERT_FALSE(certs.empty()) << readFile(home + "/app.out");
  usleep(1000000);
  const struct {
    int x;
    const char* name;
  } tabs[] = {{68, "personal"},      {205, "trusted-root"}, {341, "intermediate"},
              {478, "other-people"}, {615, "crl"},          {751, "preshared"}};
  // Each tab shown in turn: the tab row and the list's header differ from every other tab's.
  std::vector<QImage> heads;
  for (const auto& tab : tabs) {
    click(certs, tab.x, 94);
    usleep(500000);
    const QImage shot = windowShot(certs, std::string("certificates-") + tab.name);
    ASSERT_GE(shot.width(), 700) << tab.name;
    heads.push_back(shot.copy(0, 80, shot.width(), 50));
  }
  for (size_t i = 0; i < heads.size(); ++i) {
    for (size_t j = i + 1; j < heads.size(); ++j) EXPECT_NE(heads[i], heads[j]) << tabs[i].name << " " << tabs[j].name;
  }
  click(certs, 68, 94);
  usleep(300000);
  click(certs, 184, 50);  // "Request"
  std::string dialog;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(dialog = windows("Creating certificate")).empty(); },
                                 std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << readFile(home + "/app.out");
  dialog = dialog.substr(0, dialog.find('\n'));
  usleep(500000);
  // An EC key (the second key type the token offers); E, CN and O typed in, the country left at its default.
  click(dialog, 285, 53);
  usleep(500000);
  onScreen("xdotool key Down Return");
  click(dialog, 370, 186);
  onScreen("xdotool type --delay 20 'req@example.org'");
  click(dialog, 370, 217);
  onScreen("xdotool type --delay 20 'Window Request'");
  onScreen("xdotool key Tab Tab Tab Tab");  // past SN, GN and OU to O
  onScreen("xdotool type --delay 20 'Certs Window'");
  usleep(300000);
  const QImage filled = windowShot(dialog, "certificates-request-dialog");
  ASSERT_GE(filled.height(), 600);
  click(dialog, filled.width() / 2 - 45, filled.height() - 21);  // OK
  std::string result;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(result = windows("^Created Certificate Request$")).empty(); },
                                 std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << readFile(home + "/app.out") << root_->eventLog();
  result = result.substr(0, result.find('\n'));
  usleep(300000);
  const QImage made = windowShot(result, "certificates-request-made");
  ASSERT_GE(made.height(), 100);
  click(result, 90, made.height() - 21);  // "Copy to clipboard"
  std::string pem;
  ASSERT_TRUE(vt_test::waitUntil([&] { return (pem = clipboard()).find("REQUEST-----") != std::string::npos; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(200)))
      << pem;
  const std::string file = home + "/window.csr";
  std::ofstream(file) << pem;
  int status = -1;
  const std::string text = capture("openssl req -in '" + file + "' -verify -noout -text", &status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: emailAddress = req@example.org, CN = Window Request, O = Certs Window, C = RU\n"),
            std::string::npos)
      << text;
  // The extended key usage of IKE (1.3.6.1.5.5.7.3.17) in the request, the key pair on the token.
  EXPECT_NE(capture("openssl asn1parse -in '" + file + "'").find("2B06010505070311"), std::string::npos);
  const tunneld_test::RunResult objects =
      root_->runTool({"pkcs11-tool", "--module", tunneld_test::kSoftHsm, "--token-label", "t1", "--login", "--pin",
                      kTokenPin, "--list-objects", "--type", "privkey"});
  EXPECT_NE(objects.out.find("Private Key Object"), std::string::npos) << objects.out;
}

}  // namespace
