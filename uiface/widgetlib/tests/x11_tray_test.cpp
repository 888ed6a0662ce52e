// The tray icon wrapper on a real X server with a notification area: it docks, and its balloon reaches the screen.
#include <widgetlib/etray.h>

#include "x11_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <string>

namespace {

using widgetlib_x11::kWaitMs;
using widgetlib_x11::runCommand;

// The balloon Qt draws itself when no notification service is on a session bus.
QWidget* visibleBalloon() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->inherits("QBalloonTip")) return widget;
  }
  return nullptr;
}

// How many pixels of the region differ between two screenshots of the whole screen.
long differingPixels(const std::string& before, const std::string& after, const QRect& region) {
  const std::string crop = std::to_string(region.width()) + "x" + std::to_string(region.height()) + "+" +
                           std::to_string(region.x()) + "+" + std::to_string(region.y());
  int status = 0;
  const std::string out =
      runCommand("compare -metric AE '" + before + "[" + crop + "]' '" + after + "[" + crop + "]' null: 2>&1", &status);
  try {
    return static_cast<long>(std::stod(out));
  } catch (const std::exception&) {
    ADD_FAILURE() << "compare said: " << out;
    return -1;
  }
}

TEST(WidgetTrayOnX11, IconDocksAndItsBalloonIsOnTheScreen) {
  WIDGETLIB_NEED_X11();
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
  QTest::qWait(1000);  // the tray finishes placing the icon
  const QRect icon = tray.trayWidget()->geometry();
  EXPECT_LT(icon.top(), 48);  // in the bar along the top edge
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Connected"));

  const std::string folder = widgetlib_x11::artefactDir();
  const std::string before = folder + "/tray-before-balloon.png";
  const std::string after = folder + "/tray-balloon.png";
  int status = 0;
  runCommand("import -window root '" + before + "' 2>&1", &status);
  ASSERT_EQ(status, 0);

  tray.showMessage(QStringLiteral("Tunnel up"), QStringLiteral("Connected to the gateway"),
                   QSystemTrayIcon::Information, 60000);
  // Qt keeps the balloon as a widget of its own; it deletes itself when it closes, so it is looked up each time.
  ASSERT_TRUE(QTest::qWaitFor([] { return visibleBalloon() != nullptr; }, kWaitMs)) << "no balloon was made";
  const QRect region = visibleBalloon()->frameGeometry();
  EXPECT_LT(region.top(), icon.bottom() + 48);  // near the bar along the top edge
  EXPECT_GT(region.width(), 100);

  // The server shows it once it has drawn it: most of the screen under it changes.
  long changed = -1;
  const long wanted = region.width() * region.height() / 2;
  (void)QTest::qWaitFor(  // the result is checked below, with the count
      [&] {
        runCommand("import -window root '" + after + "' 2>&1", &status);
        changed = status == 0 ? differingPixels(before, after, region) : -1;
        return changed > wanted;
      },
      kWaitMs);
  EXPECT_GT(changed, wanted) << "the balloon is not in the screenshot " << after << [] {
    QWidget* balloon = visibleBalloon();  // what the server knows of it, if it is still there
    return balloon ? runCommand("xwininfo -id " + std::to_string(balloon->winId()) + " 2>&1")
                   : std::string(" (closed)");
  }();

  tray.hide();
  EXPECT_FALSE(tray.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray.trayWidget()->geometry().isEmpty(); }, kWaitMs));
}

}  // namespace
