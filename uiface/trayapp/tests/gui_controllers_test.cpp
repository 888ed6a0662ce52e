// The wait the windows' controllers run while a daemon command is in flight, driven by a command whose end the test
// decides.
#include "app_env.h"

#include <trayapp/gui_controllers.h>

#include <widgetlib/eutils.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWidget>

namespace {

TEST(GuiCommandWait, ClosingTheOwnerWaitsForTheCommand) {
  QWidget owner;
  owner.show();
  SendCommandProgress progress;
  progress.running = true;
  VpnTokensGUIController controller(&owner);
  bool disabledMeanwhile = false, busyMeanwhile = false, closedMeanwhile = true, visibleAfterClose = false;
  QTimer::singleShot(30, [&] {
    disabledMeanwhile = !owner.isEnabled();
    busyMeanwhile = EUtils::waitCursorApplied();
    closedMeanwhile = owner.close();
    visibleAfterClose = owner.isVisible();
  });
  QTimer::singleShot(200, [&] { progress.running = false; });
  controller.OnExecuteCommand(progress);
  EXPECT_TRUE(disabledMeanwhile);
  EXPECT_TRUE(busyMeanwhile);
  EXPECT_FALSE(closedMeanwhile);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_FALSE(owner.isVisible());
  EXPECT_TRUE(owner.isEnabled());
  EXPECT_FALSE(EUtils::waitCursorApplied());
}

TEST(GuiCommandWait, EndingTheApplicationWaitsForTheCommandThenExitsWithZero) {
  QWidget other;
  other.show();
  SendCommandProgress progress;
  progress.running = true;
  VpnCertsGUIController controller;  // no owner: only the application's Close is held back
  bool otherEnabledMeanwhile = false, acceptedMeanwhile = true, commandOver = false, overAtExit = false;
  QTimer::singleShot(0, [&] {
    controller.OnExecuteCommand(progress);
    overAtExit = commandOver;
  });
  QTimer::singleShot(30, [&] {
    otherEnabledMeanwhile = other.isEnabled();
    QCloseEvent close;
    QCoreApplication::sendEvent(qApp, &close);
    acceptedMeanwhile = close.isAccepted();
  });
  QTimer::singleShot(200, [&] {
    commandOver = true;
    progress.running = false;
  });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(qApp->exec(), 0);
  EXPECT_TRUE(overAtExit);
  EXPECT_TRUE(otherEnabledMeanwhile);
  EXPECT_FALSE(acceptedMeanwhile);
  // The held Close never reached the application, which would have closed every window.
  EXPECT_TRUE(other.isVisible());
}

TEST(GuiCommandWait, ACommandOverAtOnceLeavesNothingBehind) {
  QWidget owner;
  owner.show();
  SendCommandProgress progress;
  VpnTokensGUIController controller(&owner);
  controller.OnExecuteCommand(progress);
  EXPECT_TRUE(owner.isEnabled());
  EXPECT_FALSE(EUtils::waitCursorApplied());
  EXPECT_TRUE(owner.close());  // no filter left holding it
  EXPECT_FALSE(owner.isVisible());
}

}  // namespace
