// The dispatcher that moves the daemon's notifications to the GUI thread, and what the handlers answer.
#include "app_env.h"
#include "notifications.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <tokenhub/types.h>
#include <tokenhub/wire.h>

#include <gtest/gtest.h>

#include <QThread>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr auto kProbe = static_cast<NotificationIdType>(4242);
constexpr auto kBroken = static_cast<NotificationIdType>(4243);

class Probe : public VpnNotificationHandler {
public:
  Probe() : VpnNotificationHandler(kProbe) {}
  bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
    onGui = QThread::currentThread() == QCoreApplication::instance()->thread();
    out.writeU32(in.readU32() + 1);
    return true;
  }
  std::atomic<bool> onGui{false};
};

class Broken : public VpnNotificationHandler {
public:
  Broken() : VpnNotificationHandler(kBroken) {}
  bool handle(CommandStreamIn& in, CommandStreamOut&) override {
    (void)in.readU32();  // the payload is empty
    return true;
  }
};

// Sends one notification from a thread of its own, as the bridge's receiver does, while the GUI thread spins.
bool deliver(GUINotificationsDispatcher& dispatcher, NotificationIdType id, const std::string& payload,
             std::string& answer) {
  std::atomic<bool> finished{false};
  bool result = false;
  std::thread receiver([&] {
    CommandStreamIn in(payload);
    CommandStreamOut out(answer);
    result = dispatcher.handleNotification(id, in, out);
    finished = true;
  });
  const bool done = trayapp_test::spinUntil([&] { return finished.load(); }, 10000);
  if (!done) dispatcher.stopHandleNotifications();
  receiver.join();
  return done && result;
}

TEST(Dispatcher, RunsHandlersOnTheGuiThread) {
  Probe probe;
  Broken broken;
  GUINotificationsDispatcher dispatcher;
  std::string payload, answer;
  CommandStreamOut(payload).writeU32(41);
  ASSERT_TRUE(deliver(dispatcher, kProbe, payload, answer));
  EXPECT_TRUE(probe.onGui);
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(answer[0]), 42);
  // A short payload ends the handler: answered false, and the receiver is released.
  answer.clear();
  EXPECT_FALSE(deliver(dispatcher, kBroken, "", answer));
  // No handler for the id.
  EXPECT_FALSE(deliver(dispatcher, static_cast<NotificationIdType>(4244), "", answer));
}

TEST(Dispatcher, AfterStopEverythingIsAnsweredFalse) {
  Probe probe;
  GUINotificationsDispatcher dispatcher;
  dispatcher.stopHandleNotifications();
  std::string payload, answer;
  CommandStreamOut(payload).writeU32(1);
  EXPECT_FALSE(deliver(dispatcher, kProbe, payload, answer));
  EXPECT_TRUE(answer.empty());
}

TEST(Dispatcher, StopReleasesAWaitingReceiver) {
  Probe probe;
  GUINotificationsDispatcher dispatcher;
  std::string payload, answer;
  CommandStreamOut(payload).writeU32(1);
  std::atomic<bool> finished{false};
  bool result = true;
  // The GUI thread does not spin: the record waits until stop answers it.
  std::thread receiver([&] {
    CommandStreamIn in(payload);
    CommandStreamOut out(answer);
    result = dispatcher.handleNotification(kProbe, in, out);
    finished = true;
  });
  QThread::msleep(100);
  EXPECT_FALSE(finished);
  dispatcher.stopHandleNotifications();
  receiver.join();
  EXPECT_FALSE(result);
  // The queued call that arrives afterwards finds nothing to do.
  QCoreApplication::processEvents();
  EXPECT_TRUE(answer.empty());
}

TEST(Texts, UpdateQuestion) {
  trayapp::UpdateNotice notice;
  notice.version = "2.1";
  notice.systemCommand = "sys";
  notice.toDownload = "a.pkg";
  notice.source = "http://u";
  notice.information = "line1\\nline2";
  EXPECT_EQ(trayapp::updateQuestionText(notice), "Update is ready, version: 2.1 (yet uploaded)");
  EXPECT_EQ(trayapp::updateDetailedText(notice),
            "Command to execute:\n[system]: sys\n\nFiles to be downloaded:\na.pkg\n\n[uri]: http://u\n");
  EXPECT_EQ(trayapp::updateInformativeText(notice), "line1\nline2");
  notice.toDownload.clear();
  notice.information.clear();
  EXPECT_EQ(trayapp::updateQuestionText(notice), "Update is ready, version: 2.1");
  EXPECT_TRUE(trayapp::updateInformativeText(notice).startsWith("Installation may take several minutes."));
}

TEST(Texts, TokenLoginFailure) {
  EXPECT_EQ(trayapp::tokenLoginFailureText("", "", "eng"), "Bad token PIN-code");
  EXPECT_EQ(trayapp::tokenLoginFailureText("ru", "", "eng"), "Bad token PIN-code");
  EXPECT_EQ(trayapp::tokenLoginFailureText("ru", "en", "ru"),
            "Bad token PIN-code<br/><br/><br/><b style=\"color:#ee0000;\">en</b>");
  EXPECT_EQ(trayapp::tokenLoginFailureText("a\nb<", "en", "rus"),
            "Bad token PIN-code<br/><br/><br/><b style=\"color:#ee0000;\">a<br/>b&lt;</b>");
}

TEST(Session, OwnConsoleSession) {
  EXPECT_FALSE(trayapp::isOwnConsoleSession(0));
  // A container may start the tests with their session leader outside its process namespace (session 0), so
  // the check runs in a child that leads a session of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t own = ::setsid();
    const bool ok = own > 0 && trayapp::isOwnConsoleSession(static_cast<uint32_t>(own)) &&
                    !trayapp::isOwnConsoleSession(static_cast<uint32_t>(own) + 1);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
