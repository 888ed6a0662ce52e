// The administrator login against a bridge server of the test's own: the refused write of a settings group names
// the group, a wrong password is reported and asked again, the right one lets the refused request through, a short
// login reply fails it; no timer of the application runs while the dialog is open.
#include "admin_login.h"
#include "app_env.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string u32(uint32_t v) {
  std::string bytes;
  CommandStreamOut(bytes).writeU32(v);
  return bytes;
}

// Module 21: lets a session through once logged in; the login answers 1 for the password "right", 0 for another,
// or the reply the test set.
class Authoriser : public CommandListener {
public:
  Authoriser() : CommandListener(MODULE_ADMIN_AUTH) {}
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    try {
      CommandStreamIn in(payload);
      if (command == 0) return loggedIn.count(s) != 0;
      if (command != 2) return false;
      logins.push_back(in.readString());
      const std::string password = in.readString();
      passwords.push_back(password);
      if (!fixedReply.empty()) {
        reply = fixedReply;
        return true;
      }
      const bool right = password == "right";
      if (right) loggedIn.insert(s);
      reply = u32(right ? 1 : 0);
      return true;
    } catch (const char*) {
      return false;
    }
  }
  void onSessionEnded(BridgeSession* s) override {
    std::lock_guard<std::mutex> g(lock);
    loggedIn.erase(s);
  }
  std::mutex lock;
  std::set<BridgeSession*> loggedIn;
  std::vector<std::string> logins, passwords;
  std::string fixedReply;
};

// Module 13 command 0: a settings group written, only for a session that the authoriser lets through.
class Settings : public CommandListener {
public:
  Settings() : CommandListener(MODULE_LOCAL_SETTINGS) {}
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string&, std::string&) override {
    if (command != 0 || !_BridgeServerSide_AuthSession(s, MODULE_LOCAL_SETTINGS, 0)) return false;
    ++written;
    return true;
  }
  std::atomic<int> written{0};
};

// Plays the user: answers the login dialog with the next password of its list (cancels when none is left) and
// closes every message box, recording what it saw. Its steps arrive as queued calls from a thread of its own, since
// the login dialog keeps every timer of the application from running.
class User : public QObject {
public:
  explicit User(std::vector<QString> passwordsToType) : passwords(std::move(passwordsToType)) {
    clock = std::thread([this] {
      while (!stop) {
        QMetaObject::invokeMethod(
            this, [this] { act(); }, Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~User() override {
    stop = true;
    clock.join();
    QCoreApplication::removePostedEvents(this);
  }
  void act() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      messages << box->text();
      box->done(QMessageBox::Ok);
      return;
    }
    if (modal->objectName() != "adminLogin") return;
    auto* dialog = static_cast<QDialog*>(modal);
    titles << dialog->windowTitle();
    for (QLabel* l : dialog->findChildren<QLabel*>()) {
      if (l->text().startsWith("Authorization")) labels << l->text();
    }
    if (firstShownAt < 0) firstShownAt = ticks;
    lastShownAt = ticks;
    if (passwords.empty()) {
      dialog->reject();
      return;
    }
    // The login field, then the password field.
    const QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>();
    if (fields.size() != 2) return;
    fields[0]->setText("admin");
    fields[1]->setText(passwords.front());
    passwords.erase(passwords.begin());
    dialog->accept();
  }
  std::atomic<bool> stop{false};
  std::thread clock;
  std::vector<QString> passwords;
  QStringList messages, titles, labels;
  int ticks = 0;
  int firstShownAt = -1;
  int lastShownAt = -1;
};

class AdminLoginFlow : public testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/trayapp_login_XXXXXX";
    root = mkdtemp(t);
    setenv("VELTRAN_ROOT", root.c_str(), 1);
    AddCommandListener(&auth);
    AddCommandListener(&settings);
    BridgeServerSide_init();
    ASSERT_TRUE(
        vt_test::waitUntil([&] { return access((root + "/run/veltran/pipe/tunneld_bridge_pipe0").c_str(), F_OK) == 0; },
                           std::chrono::seconds(10)));
    CommandSender::Instance().adminAuthHandler = &handler;
  }
  void TearDown() override {
    CommandSender::Instance().adminAuthHandler = nullptr;
    SessionsPool::CloseSession(SessionCommon);
    BridgeServerSide_finit();
    DelCommandListener(&settings);
    DelCommandListener(&auth);
    unsetenv("VELTRAN_ROOT");
    fs::remove_all(root);
  }
  // Writes the group "LOG" on the common session, as the options window does.
  bool writeGroup() {
    std::string payload;
    CommandStreamOut(payload).writeString("LOG");
    BridgeSession* s = SessionsPool::GetSession(SessionCommon);
    return s &&
           s->__SendCommand(MODULE_LOCAL_SETTINGS, 0, payload.data(), static_cast<uint32_t>(payload.size()), nullptr);
  }

  std::string root;
  Authoriser auth;
  Settings settings;
  AdminAuthHandler handler;
};

TEST_F(AdminLoginFlow, AWrongPasswordIsAskedAgainAndTheRightOneLetsTheRequestThrough) {
  User user({"wrong", "right"});
  QTimer poll;  // stands for the tray icon's and the control panel's polling
  QObject::connect(&poll, &QTimer::timeout, [&] { ++user.ticks; });
  poll.start(5);
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return user.ticks > 3; }, 2000));
  EXPECT_TRUE(writeGroup());
  EXPECT_EQ(settings.written, 1);
  ASSERT_EQ(user.titles.size(), 2);
  EXPECT_EQ(user.titles[0], "Admin login");
  EXPECT_EQ(user.labels[0], "Authorization for access to the module: Local Settings (LOG)");
  EXPECT_EQ(user.messages, QStringList{"Invalid Login name or Password."});
  EXPECT_EQ(auth.logins, (std::vector<std::string>{"admin", "admin"}));
  EXPECT_EQ(auth.passwords, (std::vector<std::string>{"wrong", "right"}));
  // From the first dialog to the second (an error box and a round trip in between) no poll ran.
  EXPECT_GT(user.firstShownAt, 3);
  EXPECT_EQ(user.lastShownAt, user.firstShownAt);
  const int before = user.ticks;
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return user.ticks > before; }, 2000)) << "polling resumes";
}

TEST_F(AdminLoginFlow, CancelOrAShortReplyFailsTheRequest) {
  {
    User user({});
    EXPECT_FALSE(writeGroup());
    EXPECT_EQ(user.titles.size(), 1);
    EXPECT_TRUE(auth.logins.empty());
  }
  {
    auth.fixedReply = std::string("\x01\x00", 2);
    User user({"right"});
    EXPECT_FALSE(writeGroup());
    EXPECT_EQ(user.titles.size(), 1);
    EXPECT_EQ(auth.logins.size(), 1u);
  }
  {
    auth.fixedReply = u32(3);
    User user({"any"});
    EXPECT_FALSE(writeGroup());
    EXPECT_EQ(user.messages, QStringList{"Exceeded the number of failed authentication attempts."});
  }
  EXPECT_EQ(settings.written, 0);
}

}  // namespace
