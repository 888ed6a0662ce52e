// The handlers' registry and the base dispatcher, without a bridge.
#include <uilogic/notifications.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class Echo : public VpnNotificationHandler {
public:
  Echo(NotificationIdType id, std::string tag) : VpnNotificationHandler(id), tag_(std::move(tag)) {}
  bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
    out.writeString(tag_ + in.readString());
    return true;
  }

private:
  std::string tag_;
};

class Dispatcher : public VpnNotificationsDispatcher {};

std::vector<NotificationIdType> registered() {
  std::vector<NotificationIdType> ids = {NOTIFY_TOKEN_LOGIN};
  VpnNotificationsDispatcher::notificationsList(ids);
  return ids;
}

// The reply of the base dispatcher for `id` with the text "x", or "<none>" when it answers false.
std::string dispatch(NotificationIdType id) {
  std::string payload, reply;
  CommandStreamOut(payload).writeString("x");
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  Dispatcher d;
  if (!d.handleNotification(id, in, out)) return "<none>";
  return CommandStreamIn(reply).readString();
}

// A handler whose dialog's event loop delivers the next notification: the nested dispatch runs on the same
// thread while the first one is still in its handler (and a handler made there registers).
TEST(Registry, ANotificationDispatchedInsideAHandlerRuns) {
  Echo second(NOTIFY_CERTIFICATE_LIST_CHANGED, "s");
  class Modal : public VpnNotificationHandler {
  public:
    Modal() : VpnNotificationHandler(NOTIFY_UPDATE_AVAILABLE) {}
    bool handle(CommandStreamIn&, CommandStreamOut& out) override {
      Echo made(NOTIFY_CONSOLE_CONNECT, "m");
      out.writeString(dispatch(NOTIFY_CERTIFICATE_LIST_CHANGED) + dispatch(NOTIFY_CONSOLE_CONNECT));
      return true;
    }
  } modal;
  EXPECT_EQ(dispatch(NOTIFY_UPDATE_AVAILABLE), "sxmx");
}

TEST(Registry, EmptyRegistryListsNothingAndNeedsNoGui) {
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(VpnNotificationsDispatcher::noNeedGuiToHandle(NOTIFY_SELECT_USER_CERTIFICATE));
  EXPECT_EQ(dispatch(NOTIFY_SELECT_USER_CERTIFICATE), "<none>");
}

TEST(Registry, IdsAreListedInAscendingOrderAndCarryTheirFlag) {
  Echo late(NOTIFY_CONSOLE_CONNECT, "c");
  Echo early(NOTIFY_TOKEN_PASSWORD, "p");
  Echo middle(NOTIFY_CERTIFICATE_LIST_CHANGED, "l");
  middle.SetNoNeedGui();
  EXPECT_EQ(registered(), (std::vector<NotificationIdType>{NOTIFY_TOKEN_PASSWORD, NOTIFY_CERTIFICATE_LIST_CHANGED,
                                                           NOTIFY_CONSOLE_CONNECT}));
  EXPECT_FALSE(VpnNotificationsDispatcher::noNeedGuiToHandle(NOTIFY_TOKEN_PASSWORD));
  EXPECT_TRUE(VpnNotificationsDispatcher::noNeedGuiToHandle(NOTIFY_CERTIFICATE_LIST_CHANGED));
  EXPECT_EQ(dispatch(NOTIFY_TOKEN_PASSWORD), "px");
  EXPECT_EQ(dispatch(NOTIFY_CONSOLE_CONNECT), "cx");
}

TEST(Registry, TheLaterHandlerWinsAndOnlyItsDestructionUnregisters) {
  auto older = std::make_unique<Echo>(NOTIFY_TOKEN_PASSWORD, "old");
  auto newer = std::make_unique<Echo>(NOTIFY_TOKEN_PASSWORD, "new");
  EXPECT_EQ(dispatch(NOTIFY_TOKEN_PASSWORD), "newx");
  // The replaced handler going away leaves the live one in place.
  older.reset();
  EXPECT_EQ(dispatch(NOTIFY_TOKEN_PASSWORD), "newx");
  newer.reset();
  EXPECT_EQ(dispatch(NOTIFY_TOKEN_PASSWORD), "<none>");
  EXPECT_TRUE(registered().empty());
}

TEST(Registry, ACopyIsNotRegisteredAndItsEndChangesNothing) {
  Echo original(NOTIFY_UPDATE_AVAILABLE, "o");
  original.SetNoNeedGui();
  {
    Echo copy(original);
    EXPECT_EQ(copy.notificationId(), NOTIFY_UPDATE_AVAILABLE);
    EXPECT_TRUE(copy.noNeedGui());
  }
  EXPECT_EQ(dispatch(NOTIFY_UPDATE_AVAILABLE), "ox");
}

TEST(Registry, StopEmptiesTheRegistryButLeavesTheHandlers) {
  Echo a(NOTIFY_TOKEN_LOGIN, "a");
  Dispatcher d;
  d.stopHandleNotifications();
  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(dispatch(NOTIFY_TOKEN_LOGIN), "<none>");
  EXPECT_EQ(a.notificationId(), NOTIFY_TOKEN_LOGIN);
}

}  // namespace
