// The daemon's notifications as a bridge server of the test's own sends them to this front end: the update command
// run and answered, the update question counted down and accepted, the PIN request answered "not accepted" while no
// PIN dialog is registered, the certificate list and log backup reaching the open windows.
#include "app_env.h"
#include "notifications.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <tokenhub/types.h>
#include <tokenhub/wire.h>
#include <vt_test/wait.h>
#include <widgetlib/estate.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

int g_certListChanged = 0;
int g_logBackups = 0;

class HookWindow : public EStateWindow, public trayapp::AppWindowHooks {
public:
  HookWindow(int type, const char* stateId) : EStateWindow(nullptr, stateId, "hooks", -1, -1), type_(type) {}
  int getWindowType() override { return type_; }
  void certificateListChanged() override { ++g_certListChanged; }
  void logBackedUp() override { ++g_logBackups; }

private:
  int type_;
};

class NotificationFlow : public testing::Test {
protected:
  static void SetUpTestSuite() {
    char t[] = "/tmp/trayapp_notify_XXXXXX";
    root = mkdtemp(t);
    setenv("VELTRAN_ROOT", root.c_str(), 1);
    BridgeServerSide_init();
    ASSERT_TRUE(trayapp::startNotifications());
  }
  static void TearDownTestSuite() {
    trayapp::stopDispatching();
    trayapp::finishNotifications();
    BridgeServerSide_finit();
    unsetenv("VELTRAN_ROOT");
    fs::remove_all(root);
  }
  // Sends a notification to this process's receiver and waits for the answer while the GUI thread runs.
  static bool ask(NotificationIdType id, std::string& text, int seconds = 20) {
    std::atomic<bool> done{false};
    bool answered = false;
    std::thread server([&] {
      // The receiver connects on its own schedule: ask until it is there.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      const std::string payload = text;
      do {
        text = payload;
        answered = bridge::server::NotifyUserClientAndWaitResponse(id, text, seconds, getuid());
      } while (!answered && std::chrono::steady_clock::now() < until);
      done = true;
    });
    trayapp_test::spinUntil([&] { return done.load(); }, (seconds + 5) * 1000);
    server.join();
    return answered;
  }
  static inline std::string root;
};

TEST_F(NotificationFlow, UpdateInstallationRunsTheCommand) {
  const std::string file = root + "/t1";
  std::string text;
  {
    CommandStreamOut out(text);
    out.writeU8(1);
    out.writeString("\"/usr/bin/touch\" " + file);
    out.writeU8(1);  // wait
    out.writeU8(1);  // hidden
  }
  ASSERT_TRUE(ask(NOTIFY_UPDATE_INSTALL, text));
  CommandStreamIn in(text);
  EXPECT_EQ(in.readU8(), 1);
  EXPECT_EQ(in.readString(), "[0x0]");
  EXPECT_TRUE(fs::exists(file));

  text.clear();
  {
    CommandStreamOut out(text);
    out.writeU8(1);
    out.writeString(root + "/missing-installer --quiet");
    out.writeU8(1);
    out.writeU8(1);
  }
  ASSERT_TRUE(ask(NOTIFY_UPDATE_INSTALL, text));
  CommandStreamIn failed(text);
  EXPECT_EQ(failed.readU8(), 0);
  EXPECT_EQ(failed.readString(), "[0x2] No such file or directory");

  // The daemon's failure text in its box shows as written.
  text.clear();
  {
    CommandStreamOut out(text);
    out.writeU8(0);
    out.writeString("<b>no</b> <a href=\"x\">space</a>");
  }
  ASSERT_TRUE(ask(NOTIFY_UPDATE_INSTALL, text));
  QMessageBox* box = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "installFailure") box = qobject_cast<QMessageBox*>(w);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text().toStdString(), "Install update failed: <b>no</b> <a href=\"x\">space</a>");
  box->close();
}

TEST_F(NotificationFlow, TheUpdateQuestionCountsDownAndAccepts) {
  std::string text;
  {
    CommandStreamOut out(text);
    for (const char* s : {"sys-cmd", "", "2.0", "", "", ""}) out.writeString(s);
    out.writeU32(3);
    out.writeString("");
  }
  QStringList labels;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      QMetaObject::invokeMethod(
          qApp,
          [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
              for (QAbstractButton* b : box->buttons()) {
                if (b->text().startsWith("Install") && (labels.isEmpty() || labels.last() != b->text()))
                  labels << b->text();
              }
            }
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool answered = ask(NOTIFY_UPDATE_AVAILABLE, text);
  stop = true;
  watcher.join();
  QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall);
  ASSERT_TRUE(answered);
  EXPECT_EQ(text, std::string(1, '\x01'));
  EXPECT_EQ(labels, (QStringList{"Install (3)", "Install (2)", "Install (1)"}));
}

TEST_F(NotificationFlow, PinRequestWithoutADialogIsNotAccepted) {
  std::string text;
  {
    CommandStreamOut out(text);
    PKCS11::TokenInfo token;
    token.label = "token";
    PKCS11::WriteWire(out, token);
    out.writeU8(0);
  }
  ASSERT_TRUE(ask(NOTIFY_TOKEN_PASSWORD, text));
  EXPECT_EQ(text, std::string(1, '\x00'));
}

TEST_F(NotificationFlow, CertificateListAndLogBackupReachTheWindows) {
  trayapp::registerWindowFactory(trayapp::kWindowCertificates,
                                 [] { return new HookWindow(trayapp::kWindowCertificates, "CertificatesWindow"); });
  trayapp::registerWindowFactory(trayapp::kWindowLogViewer,
                                 [] { return new HookWindow(trayapp::kWindowLogViewer, "ELogViewer"); });
  Application* app = Application::instance();
  ASSERT_NE(app->showWindow(trayapp::kWindowCertificates), nullptr);
  ASSERT_NE(app->showWindow(trayapp::kWindowLogViewer), nullptr);
  // A second log window: the backup reaches the first one only.
  ASSERT_NE(app->createWindow(trayapp::kWindowLogViewer), nullptr);
  std::string text;
  ASSERT_TRUE(ask(NOTIFY_CERTIFICATE_LIST_CHANGED, text));
  EXPECT_EQ(g_certListChanged, 1);
  text.clear();
  ASSERT_TRUE(ask(NOTIFY_LOG_BACKUP, text));
  EXPECT_EQ(g_logBackups, 1);
  app->closeAll();
  trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
  trayapp::registerWindowFactory(trayapp::kWindowCertificates, {});
  trayapp::registerWindowFactory(trayapp::kWindowLogViewer, {});
}

}  // namespace
