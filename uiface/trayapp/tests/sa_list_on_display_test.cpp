// The monitor window's "SA list" tab of trayapp as a program on a private Xvfb display, against stand-ins for the
// daemon's IKE and IPsec SA modules on the test's own bridge server: the display modes and a removed IKE SA kept in
// blue, kept as screenshots in <build>/artefacts/trayapp, the tab's caption, and the tab's state across runs.
#include "on_display.h"
#include "sa_modules.h"
#include "scripted_server.h"

#include <vt_test/skip.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sa_list_test;
using namespace trayapp_display;

constexpr uint64_t kIke = 0x1122334455667788;
constexpr uint64_t kOtherIke = 0x0A0B0C0D0E0F1011;

class SaListOnDisplay : public OnDisplay {
protected:
  void SetUp() override {
    OnDisplay::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (onPath("openbox").empty() || onPath("wmctrl").empty()) {
      if (vt_test::under_ci()) FAIL() << "needs openbox and wmctrl";
      GTEST_SKIP() << "needs openbox and wmctrl";
    }
    ASSERT_TRUE(startWindowManager()) << readFile(home + "/openbox.out");
    {
      std::scoped_lock g(ike_.lock, ipsec_.lock);
      ike_.ikeDetails[kIke] = ikeReply("peer.example").bytes();
      ike_.ikeDetails[kOtherIke] = ikeReply("other.example").bytes();
      ipsec_.bundles[5] = bundleReply(kIke, "five");
      ipsec_.bundles[6] = bundleReply(kIke, "six");
      ipsec_.bundles[7] = bundleReply(kOtherIke, "seven");
    }
    AddCommandListener(&ike_);
    AddCommandListener(&ipsec_);
    server_.start();
    root_ = getenv("VELTRAN_ROOT");
  }
  void TearDown() override {
    for (pid_t& p : apps) finish(p, 30000);
    OnDisplay::TearDown();
    server_.stop();
    DelCommandListener(&ike_);
    DelCommandListener(&ipsec_);
  }

  // trayapp with its menu bar, and its monitor window from the control panel's shortcut: the monitor's window id,
  // empty when either did not show.
  std::string openMonitor(const std::string& out) {
    start({"-bar"}, out, root_);
    std::string ids;
    if (!vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60))) return {};
    const std::string panel = ids.substr(0, ids.find('\n'));
    if (!vt_test::waitUntil(
            [&] {
              onScreen("xdotool windowactivate --sync " + panel + " key --clearmodifiers ctrl+m");
              return !(ids = windows(" - Monitor")).empty();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      return {};
    return ids.substr(0, ids.find('\n'));
  }
  void click(const std::string& window, int x, int y, int button = 1) {
    onScreen("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click " +
             std::to_string(button));
  }
  // Opens the tree's menu with a right click at (x, y) of the window and picks its `n`th entry with the keys.
  void pickFromMenu(const std::string& window, int x, int y, int n) {
    click(window, x, y, 3);
    usleep(700000);
    std::string keys;
    for (int k = 0; k < n; ++k) keys += " Down";
    onScreen("xdotool key" + keys + " Return");
    usleep(1500000);  // a tick of the page
  }
  // The box around the pixels of exactly this colour, empty when there are fewer than `least`.
  static QRect colourBox(const QImage& image, QRgb colour, int least) {
    int count = 0, left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if ((image.pixel(x, y) & 0xFFFFFF) != (colour & 0xFFFFFF)) continue;
        ++count;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    return count < least ? QRect() : QRect(left, top, right - left + 1, bottom - top + 1);
  }
  // The middle lines of the runs of pixel rows, from `top` down, that hold black text in the tree's first columns.
  static std::vector<int> rowCentres(const QImage& image, int top) {
    std::vector<int> out;
    int start = -1;
    for (int y = top; y < image.height() - 30; ++y) {
      int dark = 0;
      for (int x = 20; x < 300 && x < image.width(); ++x) dark += (image.pixel(x, y) & 0xFFFFFF) == 0 ? 1 : 0;
      if (dark > 0 && start < 0) start = y;
      if (dark == 0 && start >= 0) {
        out.push_back((start + y - 1) / 2);
        start = -1;
      }
    }
    return out;
  }
  // The text of the monitor's tab row.
  std::string tabRow(const std::string& shot) { return readText(artefacts() + "/" + shot + ".png", "420x40+0+5"); }
  std::string ini() { return readFile(home + "/data/ORMEK+/VELTRAN Client/widgetlib.ini"); }
  // A value of the monitor window's group of widgetlib.ini.
  QString saved(const char* key) {
    QSettings settings(QString::fromStdString(home + "/data/ORMEK+/VELTRAN Client/widgetlib.ini"),
                       QSettings::IniFormat);
    return settings.value(QStringLiteral("TreeMonitorDialog/") + QString::fromLatin1(key)).toString();
  }
  // The saved widths of the tree's columns.
  QStringList columnWidths() {
    QSettings settings(QString::fromStdString(home + "/data/ORMEK+/VELTRAN Client/widgetlib.ini"),
                       QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("TreeMonitorDialog"));
    QStringList out;
    const int size = settings.beginReadArray(QStringLiteral("SaListColumns"));
    for (int k = 0; k < size; ++k) {
      settings.setArrayIndex(k);
      out << settings.value(QStringLiteral("Item")).toString();
    }
    settings.endArray();
    return out;
  }
  // Ends the programs as the session does (SIGTERM): each exits with 0 and without a sanitizer's report.
  void stopApps(const std::string& out) {
    for (pid_t& p : apps) {
      const int status = finish(p, 30000);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(out);
    }
    apps.clear();
    EXPECT_EQ(readFile(out).find("Sanitizer"), std::string::npos) << readFile(out);
  }

  RequestLog log_;
  SaModule ike_{true, log_}, ipsec_{false, log_};
  uilogic_test::ScriptedServer server_;
  std::string root_;
};

// The three display modes and a removed IKE SA that keeps its bundles, painted blue; the caption names the mode; the
// mode, "Show deleted SA" and the column widths are saved and the next run restores them.
TEST_F(SaListOnDisplay, DisplayModesDeletedSaInBlueAndTheStateAcrossRuns) {
  const bool reads = canRead();
  std::string monitor = openMonitor(home + "/app.out");
  ASSERT_FALSE(monitor.empty()) << readFile(home + "/app.out");
  click(monitor, 165, 27);  // the "SA list" tab
  usleep(2500000);          // two ticks: the SAs from the first replies
  const QImage collapsed = windowShot(monitor, "sa-list-all-collapsed");
  ASSERT_GE(collapsed.width(), 600);
  const QRect none = colourBox(collapsed, qRgb(0, 0, 0xFF), 1);
  EXPECT_TRUE(none.isEmpty()) << "blue before an SA was removed";
  if (reads) {
    const std::string text = readText(artefacts() + "/sa-list-all-collapsed.png");
    EXPECT_NE(text.find("peer.example"), std::string::npos) << text;
    EXPECT_NE(text.find("other.example"), std::string::npos) << text;
    EXPECT_NE(tabRow("sa-list-all-collapsed").find("SA list"), std::string::npos);
  }
  // The rows of the tree, found by their black text below the header.
  const std::vector<int> rows = rowCentres(collapsed, 70);
  ASSERT_EQ(rows.size(), 2u) << "two IKE SAs";
  const int rowX = 120, step = rows[1] - rows[0];
  const auto rowY = [&](int n) { return rows[0] + n * step; };

  // "Expand all" (the menu's fourth entry) from the second IKE SA: the bundles under their IKE SAs.
  pickFromMenu(monitor, rowX, rowY(1), 4);
  // The daemon no longer knows the first IKE SA: its row stays, in #0000FF, over its two bundles.
  {
    std::lock_guard<std::mutex> g(ike_.lock);
    ike_.ikeDetails.erase(kIke);
  }
  QImage deleted;
  QRect blue;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        deleted = windowShot(monitor, "sa-list-all-deleted-ike");
        blue = colourBox(deleted, qRgb(0, 0, 0xFF), 20);
        return !blue.isEmpty();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(500)));
  EXPECT_LT(blue.height(), step) << "blue beyond one row";
  EXPECT_LT(std::abs(blue.center().y() - rowY(0)), step / 2) << "blue off the first row";
  // In black: the three bundles; the second IKE SA is current, in the selection's colours.
  EXPECT_EQ(rowCentres(deleted, 70).size(), 3u);

  // "Show IKE SAs only" from the second IKE SA (the fourth row): the IKE SAs alone, the removed one still blue, the
  // other current; then "Show IPsec SAs only" from the second row: the three bundles at the top level and no IKE
  // SA. The caption names the mode.
  const struct {
    int entry, row;
    const char* shot;
    bool blue;
    size_t blackRows;
    const char* caption;
  } modes[] = {{6, 3, "sa-list-ike", true, 0, "SA list (IKE)"}, {7, 1, "sa-list-ipsec", false, 3, "SA list (IPsec)"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.shot);
    pickFromMenu(monitor, rowX, rowY(mode.row), mode.entry);
    const QImage shot = windowShot(monitor, mode.shot);
    EXPECT_EQ(colourBox(shot, qRgb(0, 0, 0xFF), 20).isEmpty(), !mode.blue);
    EXPECT_EQ(rowCentres(shot, 70).size(), mode.blackRows);
    if (reads) {
      const std::string tabs = tabRow(mode.shot);
      EXPECT_NE(tabs.find(mode.caption), std::string::npos) << tabs;
    }
  }
  // "Show deleted SA" off (the eighth entry).
  pickFromMenu(monitor, rowX, rowY(1), 8);

  // Closed while the window's worker waits for an answer, then the program ended by the session: the tab's state is
  // in the user's settings.
  const auto closeAndCheckTheSavedState = [&](const std::string& out) {
    ASSERT_TRUE(ipsec_.holdDetails()) << "no details request";
    std::thread release([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      ipsec_.releaseDetails();
    });
    onScreen("wmctrl -ic " + monitor);
    EXPECT_TRUE(vt_test::waitUntil([&] { return windows(" - Monitor").empty(); }, std::chrono::seconds(10)));
    release.join();
    stopApps(out);
    EXPECT_EQ(saved("ShowMode"), "2") << ini();
    EXPECT_EQ(saved("ShowDeleted"), "false") << ini();
    EXPECT_EQ(saved("ExpandAll"), "true") << ini();
  };
  closeAndCheckTheSavedState(home + "/app.out");
  const QStringList widths = columnWidths();
  EXPECT_EQ(widths.size(), 5) << ini();

  // The next run opens the tab as it was: IPsec mode named in the caption, and the same state saved again.
  monitor = openMonitor(home + "/again.out");
  ASSERT_FALSE(monitor.empty()) << readFile(home + "/again.out");
  QImage again;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        again = windowShot(monitor, "sa-list-restored");
        return rowCentres(again, 70).size() == 3;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(500)))
      << "the three bundles at the top level";
  EXPECT_TRUE(colourBox(again, qRgb(0, 0, 0xFF), 20).isEmpty());
  if (reads) {
    const std::string tabs = tabRow("sa-list-restored");
    EXPECT_NE(tabs.find("SA list (IPsec)"), std::string::npos) << tabs;
  }
  closeAndCheckTheSavedState(home + "/again.out");
  EXPECT_EQ(columnWidths(), widths);
}

}  // namespace
