// The tray icon wrapper forwards to the icon it owns.
#include <widgetlib/etray.h>

#include <gtest/gtest.h>

#include <QMenu>
#include <QPixmap>
#include <QPointer>

namespace {

// As the front end's tray icons reach the owned icon.
struct DerivedTray : ESystemTrayIcon {
  using ESystemTrayIcon::ESystemTrayIcon;
  // Compiles only while trayIcon stays accessible to derived classes.
  QSystemTrayIcon* owned() const { return trayIcon; }
};

// Values are set through the wrapper and read back from the icon itself, so a wrapper that merely
// stored them would fail.
TEST(WidgetTray, ForwardsToTheOwnedIcon) {
  DerivedTray tray;
  QSystemTrayIcon* icon = tray.trayWidget();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(tray.owned(), icon);
  EXPECT_EQ(icon->parent(), nullptr);

  QPixmap picture(16, 16);
  picture.fill(Qt::green);
  tray.setIcon(QIcon(picture));
  EXPECT_FALSE(icon->icon().isNull());

  tray.setToolTip(QStringLiteral("Connected"));
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Connected"));
  EXPECT_EQ(icon->toolTip(), QStringLiteral("Connected"));

  QMenu menu;
  tray.setContextMenu(&menu);
  EXPECT_EQ(tray.contextMenu(), &menu);
  EXPECT_EQ(icon->contextMenu(), &menu);

  EXPECT_FALSE(tray.isVisible());
  tray.show();
  // Compared with the owned icon, not with a fixed value.
  EXPECT_EQ(tray.isVisible(), icon->isVisible());
  tray.showMessage(QStringLiteral("Title"), QStringLiteral("Message"), QSystemTrayIcon::Information, 1000);
  tray.hide();
  EXPECT_FALSE(tray.isVisible());
}

// The owner outlives the wrapper here, so the icon has to go with the wrapper and must also leave
// the owner's list of children.
TEST(WidgetTray, IconLivesAsLongAsTheWrapper) {
  QObject owner;
  QPointer<QSystemTrayIcon> icon;
  {
    ESystemTrayIcon tray(&owner);
    icon = tray.trayWidget();
    EXPECT_EQ(icon->parent(), &owner);
  }
  EXPECT_TRUE(icon.isNull());
  EXPECT_TRUE(owner.children().isEmpty());
}

// The icon is a child of the owner, so it dies under a live wrapper. From then on the wrapper must
// report a null icon, ignore setters and answer getters with empty values.
TEST(WidgetTray, ParentDeletedFirstLeavesAHarmlessWrapper) {
  auto* owner = new QObject;
  ESystemTrayIcon tray(owner);
  delete owner;  // takes the icon with it
  EXPECT_EQ(tray.trayWidget(), nullptr);
  tray.setToolTip(QStringLiteral("gone"));
  EXPECT_TRUE(tray.toolTip().isEmpty());
  EXPECT_FALSE(tray.isVisible());
  EXPECT_EQ(tray.contextMenu(), nullptr);
}  // and the wrapper does not delete it again

}  // namespace
