// The log window and its settings against a real daemon in a private root. The "Processing" page shows the
// daemon's LOG group, and OK in the dialog writes the edited values into the daemon's settings file and switches
// its syslog output on, whose RFC 3164 lines a socat receiver gets. The window's live log filtered by a text has
// the rows awk finds in the daemon's log file, and "&Clear" backs the log up and the window follows the new one.
#include "../logview/log_pro_tab.h"
#include "../logview/log_settings.h"
#include "../logview/log_viewer.h"
#include "logview_tools.h"
#include "../src/admin_login.h"
#include "../src/notifications.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <ipclink/client.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>
#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <string>

using namespace tunneld_test;

// Fontconfig keeps its configuration until FcFini, which Qt never calls.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using logview_test::run;

// The front end's application object, whose window registry hands the daemon's notifications to the windows.
Application* application() {
  static int argc = 1;
  static char name[] = "trayapp_logview_tests";
  static char* argv[] = {name, nullptr};
  // Kept to the end of the process: the offscreen platform leaves its screen behind when the object goes.
  static Application* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new Application(argc, argv);
  }();
  return app;
}

// A UDP port that was free a moment ago.
int freeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Runs the event loop until done or the time is up.
template <class F>
bool spinUntil(F done, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(5000);
  }
  return true;
}

bool hasLine(const std::string& file, const std::string& line) {
  return std::regex_search(file, std::regex("(^|\\n)\\s*" + line + "\\r?(\\n|$)"));
}

}  // namespace

TEST(LogSettingsOnDaemon, ProcessingPageWritesTheDaemonsLogGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (system("command -v socat >/dev/null 2>&1") != 0) {
    if (getenv("CI")) FAIL() << "socat is missing";
    GTEST_SKIP() << "socat is missing";
  }
  application();
  Root root;
  const std::string settingsFolder = root.path + "/user-settings/";
  ESettings::setDefaultSettingsDir(settingsFolder.c_str());
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);

  const int port = freeUdpPort();
  ASSERT_GT(port, 0);
  const std::string received = root.path + "/syslog.out";
  const pid_t receiver = root.launch(
      {"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1", "OPEN:" + received + ",creat,append"},
      root.path + "/socat.out");
  {
    LogViewSettings viewer;
    viewer.load();
    LogSettings dialog(nullptr, &viewer);
    LogProTab* page = dialog.proTab();
    ASSERT_TRUE(page->isEnabled());
    // The installation's defaults.
    EXPECT_EQ(page->sizePair()->getValue(), 10240);
    EXPECT_EQ(page->backupsPair()->getValue(), 5);
    EXPECT_EQ(page->levelPair()->getCurrentId(), 1);
    EXPECT_TRUE(page->fileGroup()->isChecked());
    EXPECT_FALSE(page->syslogGroup()->isChecked());
    EXPECT_EQ(page->serverPair()->getEditText(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(page->facilityPair()->getCurrentText(), QStringLiteral("local0"));
    EXPECT_EQ(page->encodingPair()->getCurrentText(), QStringLiteral("UTF-8"));

    page->sizePair()->setValue(2048);
    page->backupsPair()->setValue(7);
    page->syslogGroup()->setChecked(true);
    page->serverPair()->setEditText(QString::fromStdString("127.0.0.1:" + std::to_string(port)));
    page->facilityPair()->setCurrentIndex(3);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  const std::string file = readFile(root.path + "/var/lib/veltran/localsettings.ini");
  EXPECT_TRUE(hasLine(file, "MAX_LOG_SIZE=2097152")) << file;
  EXPECT_TRUE(hasLine(file, "BACKUP_DEPTH=7")) << file;
  EXPECT_TRUE(hasLine(file, "SYSLOG_ON=(1|true|yes)")) << file;
  EXPECT_TRUE(hasLine(file, "FACILITY=3")) << file;

  // Reopened, the page shows what was saved.
  {
    LogProTab again(nullptr);
    EXPECT_EQ(again.sizePair()->getValue(), 2048);
    EXPECT_EQ(again.backupsPair()->getValue(), 7);
    EXPECT_TRUE(again.syslogGroup()->isChecked());
  }

  // Every new bridge session is logged: the daemon's lines reach the receiver in the RFC 3164 form, facility local3.
  const std::regex line("<(15[2-9])>[A-Z][a-z][a-z] [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [^ ]+ [^\\n]+");
  std::string datagrams;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        SessionsPool::CloseSession(SessionCommon);
        LogProTab probe(nullptr);
        datagrams = readFile(received);
        return std::regex_search(datagrams, line);
      },
      std::chrono::seconds(20), std::chrono::milliseconds(300)))
      << datagrams << readFile(root.path + "/socat.out");
  kill(receiver, SIGTERM);
  waitpid(receiver, nullptr, 0);
  SessionsPool::CloseSession(SessionCommon);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

TEST(LogWindowOnDaemon, FilteredLiveLogAndClear) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  application();
  Root root;
  const std::string settingsFolder = root.path + "/user-settings/";
  ESettings::setDefaultSettingsDir(settingsFolder.c_str());
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  const std::string path = root.path + "/var/log/veltran/bin_log.txt";
  // Logical lines whose message holds the text, case insensitive.
  const auto awkCount = [&](const std::string& text) {
    return std::atoi(run("awk -F'\\t' '{ if (!c && index(tolower($0), \"" + text +
                         "\") > 0) n++; c = /\\\\$/ }"
                         " END { print n + 0 }' '" +
                         path + "'")
                         .c_str());
  };
  {
    ELogViewer viewer;
    ASSERT_TRUE(viewer.openFile(QString(), QStringLiteral("LOG LEVEL"), false));
    ELogPanelModel* model = viewer.panel()->logModel();
    EXPECT_EQ(model->mode(), ELogPanelModel::Live);
    EXPECT_FALSE(viewer.liveAction()->isEnabled());
    EXPECT_TRUE(viewer.clearAction()->isEnabled());
    // The daemon may still be writing: the filtered rows settle on awk's count of the file.
    int expected = -1;
    EXPECT_TRUE(spinUntil(
        [&] {
          expected = awkCount("log level");
          return !viewer.loading() && expected > 0 && model->rowCount() == expected;
        },
        20000))
        << model->rowCount() << " " << expected;
    for (int r = 0; r < model->rowCount(); ++r)
      EXPECT_TRUE(
          model->data(model->index(r, 4), Qt::DisplayRole).toString().contains("log level", Qt::CaseInsensitive))
          << r;

    // Cleared: the daemon backs its log up and begins a new one, which the window shows in full.
    viewer.onShowAll();
    ASSERT_TRUE(spinUntil([&] { return !viewer.loading() && model->rowCount() > expected; }, 20000));
    const int before = model->rowCount();
    viewer.onClearButtonPressed();
    EXPECT_TRUE(spinUntil(
        [&] {
          const std::string text = readFile(path);
          const int lines =
              std::atoi(run("awk '{ if (!c) n++; c = /\\\\$/ } END { print n + 0 }' '" + path + "'").c_str());
          return !viewer.loading() && viewer.panel()->isEnabled() && lines > 0 && model->rowCount() == lines &&
                 model->rowCount() < before;
        },
        20000))
        << model->rowCount() << " of " << before;
  }
  SessionsPool::CloseSession(SessionCommon);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

// Two viewers of the live log: "&Clear" makes the daemon back its log up, and its notification reloads the first
// viewer from the top even with that viewer's own periodic check stopped; the second one, whose check is stopped
// too, keeps its rows until its check runs again and finds the new log.
TEST(LogWindowOnDaemon, BackupNotificationReloadsTheFirstViewer) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  Application* app = application();
  Root root;
  ESettings::setDefaultSettingsDir((root.path + "/user-settings/").c_str());
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  ASSERT_TRUE(trayapp::startNotifications());
  trayapp::registerLogViewer();
  const std::string path = root.path + "/var/log/veltran/bin_log.txt";
  const auto fileLines = [&] {
    return std::atoi(run("awk '{ if (!c) n++; c = /\\\\$/ } END { print n + 0 }' '" + path + "'").c_str());
  };
  const auto checks = [](ELogViewer* viewer, bool on) {
    // The viewer's one timer of its own is its periodic check of the source.
    for (QTimer* timer : viewer->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (on)
        timer->start();
      else
        timer->stop();
    }
  };
  auto* first = dynamic_cast<ELogViewer*>(app->createWindow(trayapp::kWindowLogViewer));
  auto* second = dynamic_cast<ELogViewer*>(app->createWindow(trayapp::kWindowLogViewer));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(app->windows().size(), 2);
  ASSERT_EQ(app->windows().front(), first);
  ELogPanelModel* model1 = first->panel()->logModel();
  ELogPanelModel* model2 = second->panel()->logModel();
  ASSERT_EQ(model1->mode(), ELogPanelModel::Live);
  ASSERT_EQ(model2->mode(), ELogPanelModel::Live);
  // Bridge sessions are logged as they open: the old log grows well past what the new one begins with.
  for (int i = 0; i < 10; ++i) {
    if (BridgeSession* s = CommandSender::Instance().OpenNewSession("probe", kReadWriteModeTimed))
      CommandSender::CloseSession(s);
  }
  ASSERT_TRUE(spinUntil([&] { return model1->rowCount() > 12 && model2->rowCount() > 12; }, 20000))
      << model1->rowCount() << " " << model2->rowCount();
  checks(first, false);
  checks(second, false);
  first->panel()->selectCell(-1, 0);
  const int before1 = model1->rowCount();
  const int before2 = model2->rowCount();
  ASSERT_GT(first->panel()->currentIndex().row(), 0);

  first->onClearButtonPressed();
  EXPECT_TRUE(spinUntil(
      [&] {
        const int lines = fileLines();
        return first->panel()->isEnabled() && model1->rowCount() > 0 && model1->rowCount() < before1 &&
               model1->rowCount() <= lines;
      },
      20000))
      << model1->rowCount() << " of " << before1;
  EXPECT_EQ(first->panel()->currentIndex().row(), 0) << "reloaded from the top";
  EXPECT_EQ(model1->data(model1->index(0, 4), Qt::DisplayRole).toString().toStdString() + "\n",
            run("head -n1 '" + path + "' | tr -d '\\r' | cut -f6-"))
      << "the first row is the new log's first line";
  int logs = 0;
  for (const auto& entry : fs::directory_iterator(root.path + "/var/log/veltran"))
    logs += entry.path().filename().string().rfind("bin_log", 0) == 0;
  EXPECT_GE(logs, 2) << "the cleared log was backed up";
  // The notification went to the first viewer only; the second follows by its own check.
  EXPECT_EQ(model2->rowCount(), before2);
  checks(second, true);
  EXPECT_TRUE(spinUntil([&] { return model2->rowCount() > 0 && model2->rowCount() < before2; }, 20000))
      << model2->rowCount() << " of " << before2;

  app->closeAll();
  spinUntil([&] { return app->windows().isEmpty(); }, 2000);
  trayapp::stopDispatching();
  trayapp::finishNotifications();
  SessionsPool::CloseSession(SessionCommon);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs the viewer in a child process of another user (nobody, in the adm group when asked), on its own offscreen
// application, with the administrator login of the front end. The child's exit code is the sum of the result bits
// its body returns (100 and more when it could not become the user).
int asUser(Root& root, bool adm, int (*body)(const std::string& rootPath)) {
  const std::string home = root.path + "/nobody";
  fs::create_directories(home);
  EXPECT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  fs::permissions(home, fs::perms::owner_all);
  const pid_t child = fork();
  if (child == 0) {
    const group* admGroup = getgrnam("adm");
    const gid_t groups[1] = {admGroup ? admGroup->gr_gid : gid_t(0)};
    if ((adm && !admGroup) || setgroups(adm ? 1 : 0, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(100);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ESettings::setDefaultSettingsDir(home.c_str());
    _exit(body(root.path));
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

// Answers the administrator login (cancelled while `cancel` is set, else as root with any password, which the
// root's PAM service permits) and every message box, counting them. The login holds back timer events, so a thread
// of its own posts the answers.
class LoginAnswers : public QObject {
public:
  LoginAnswers() {
    clock_ = std::thread([this] {
      while (!stop_) {
        QMetaObject::invokeMethod(
            this, [this] { act(); }, Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~LoginAnswers() override {
    stop_ = true;
    clock_.join();
    QCoreApplication::removePostedEvents(this);
  }
  void act() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      messages.append(box->text());
      box->done(QMessageBox::Ok);
      return;
    }
    if (modal->objectName() != QLatin1String("adminLogin")) return;
    ++logins;
    auto* dialog = static_cast<QDialog*>(modal);
    const QList<QLineEdit*> edits = dialog->findChildren<QLineEdit*>();
    if (cancel || logins > 4 || edits.size() != 2) {
      dialog->reject();
      return;
    }
    edits[0]->setText(QStringLiteral("root"));
    edits[1]->setText(QStringLiteral("any"));
    dialog->accept();
  }
  bool cancel = false;
  int logins = 0;
  QStringList messages;

private:
  std::atomic<bool> stop_{false};
  std::thread clock_;
};

QApplication* childApplication() {
  static int argc = 1;
  static char name[] = "logview_user";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return new QApplication(argc, argv);
}

}  // namespace

// A member of adm reads the live log at once; "&Clear" asks for the administrator login: cancelled, the clear
// fails with its message; given, the daemon backs the log up and the window follows the new log.
TEST(LogWindowOnDaemon, ClearAsksTheAdministratorLogin) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (!getgrnam("adm")) GTEST_SKIP() << "no adm group";
  Root root;
  std::ofstream(root.path + "/etc/pam.d/tunneld") << "auth required pam_permit.so\naccount required pam_permit.so\n";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  const int result = asUser(root, true, [](const std::string& rootPath) {
    QApplication* app = childApplication();
    AdminAuthHandler handler;
    CommandSender::Instance().adminAuthHandler = &handler;
    LoginAnswers answers;
    int bits = 0;
    {
      ELogViewer viewer;
      ELogPanelModel* model = viewer.panel()->logModel();
      // The daemon's log is written on a thread of its own: its first lines may come a moment after its start.
      if (viewer.openFile(QString(), false) && spinUntil([&] { return model->rowCount() > 0; }, 10000) &&
          answers.logins == 0)
        bits |= 1;
      answers.cancel = true;
      viewer.onClearButtonPressed();
      if (answers.logins == 1 && answers.messages == QStringList{QStringLiteral("Could not clear log. Check daemon.")})
        bits |= 2;
      answers.cancel = false;
      answers.messages.clear();
      const int before = model->rowCount();
      viewer.onClearButtonPressed();
      if (answers.logins == 2 && answers.messages.isEmpty()) bits |= 4;
      // The daemon begins a new log (which this user may not read as a file); the window's periodic check
      // reloads it, and the parent compares the rows with the file.
      if (spinUntil([&] { return viewer.panel()->isEnabled() && model->rowCount() > 0 && model->rowCount() < before; },
                    20000)) {
        bits |= 8;
        std::ofstream(rootPath + "/nobody/rows") << model->rowCount();
      }
    }
    CommandSender::Instance().adminAuthHandler = nullptr;
    delete app;
    return bits;
  });
  EXPECT_EQ(result, 1 | 2 | 4 | 8) << root.eventLog().substr(0, 3000);
  // The rows the window showed are the new log's first lines (the daemon may have logged more since).
  const int rows = std::atoi(readFile(root.path + "/nobody/rows").c_str());
  const std::string path = root.path + "/var/log/veltran/bin_log.txt";
  const int lines = std::atoi(run("awk '{ if (!c) n++; c = /\\\\$/ } END { print n + 0 }' '" + path + "'").c_str());
  EXPECT_GT(rows, 0);
  EXPECT_LE(rows, lines);
  int logs = 0;
  for (const auto& entry : fs::directory_iterator(root.path + "/var/log/veltran"))
    logs += entry.path().filename().string().rfind("bin_log", 0) == 0;
  EXPECT_GE(logs, 2) << "the cleared log was backed up";
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

// A user outside adm gets the administrator login before the live log is read.
TEST(LogWindowOnDaemon, ReadingAsAnotherUserAsksTheLoginFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  Root root;
  std::ofstream(root.path + "/etc/pam.d/tunneld") << "auth required pam_permit.so\naccount required pam_permit.so\n";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  const int result = asUser(root, false, [](const std::string&) {
    QApplication* app = childApplication();
    AdminAuthHandler handler;
    CommandSender::Instance().adminAuthHandler = &handler;
    LoginAnswers answers;
    int bits = 0;
    {
      ELogViewer viewer;
      if (viewer.openFile(QString(), false) && viewer.panel()->logModel()->rowCount() > 0) bits |= 1;
      if (answers.logins >= 1) bits |= 2;
    }
    CommandSender::Instance().adminAuthHandler = nullptr;
    delete app;
    return bits;
  });
  EXPECT_EQ(result, 1 | 2) << root.eventLog().substr(0, 3000);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}
