// The log window and its settings against a real daemon in a private root. The "Processing" page shows the
// daemon's LOG group, and OK in the dialog writes the edited values into the daemon's settings file and switches
// its syslog output on, whose RFC 3164 lines a socat receiver gets. The window's live log filtered by a text has
// the rows awk finds in the daemon's log file, and "&Clear" backs the log up and the window follows the new one.
#include "../logview/log_pro_tab.h"
#include "../logview/log_settings.h"
#include "../logview/log_viewer.h"

#include <uilogic/sessions_pool.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>
#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <regex>
#include <string>

using namespace tunneld_test;

// Fontconfig keeps its configuration until FcFini, which Qt never calls.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

QApplication* application() {
  static int argc = 1;
  static char name[] = "trayapp_logview_tests";
  static char* argv[] = {name, nullptr};
  // Kept to the end of the process: the offscreen platform leaves its screen behind when the object goes.
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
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

std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::string();
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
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
