// The front end's administrator login as a user other than root meets it against the daemon:
//   trayapp_login_probe LOGIN PASSWORD...
// loads the LOG settings group, changes its backup depth and saves the group and the settings file, which only an
// administrator may. The refusal brings up the login dialog; the probe plays the user on Qt's offscreen platform:
// it types the login and the next password of its list (cancels when none is left) and closes every message box.
// Prints what it saw, a line each: "title=", "prompt=", "message=", then "depth=" (the value written) and "saved=1"
// or "saved=0".
#include "admin_login.h"

#include <trayapp/application.h>

#include <ipclink/client.h>
#include <uilogic/client_groups.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/esettings.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const char* key, const QString& text) { std::printf("%s=%s\n", key, text.toUtf8().constData()); }

// Steps arrive as queued calls from a thread of the player's own: the login dialog holds the application's timers.
class Player : public QObject {
public:
  Player(QString loginToType, std::vector<QString> passwordsToType)
      : login(std::move(loginToType)), passwords(std::move(passwordsToType)) {
    clock = std::thread([this] {
      while (!stop) {
        QMetaObject::invokeMethod(
            this, [this] { act(); }, Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Player() override {
    stop = true;
    clock.join();
    QCoreApplication::removePostedEvents(this);
  }

private:
  void act() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      say("message", box->text());
      box->done(QMessageBox::Ok);
      return;
    }
    if (modal->objectName() != "adminLogin") return;
    auto* dialog = static_cast<QDialog*>(modal);
    const QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>();
    if (fields.size() != 2) return;
    say("title", dialog->windowTitle());
    for (QLabel* l : dialog->findChildren<QLabel*>()) {
      if (l->text().startsWith("Authorization")) say("prompt", l->text());
    }
    if (passwords.empty()) {
      dialog->reject();
      return;
    }
    fields[0]->setText(login);
    fields[1]->setText(passwords.front());
    passwords.erase(passwords.begin());
    dialog->accept();
  }

  QString login;
  std::vector<QString> passwords;
  std::atomic<bool> stop{false};
  std::thread clock;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trayapp_login_probe LOGIN PASSWORD...\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char folder[] = "/tmp/trayapp_login_probe_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  ESettings::setDefaultSettingsDir((std::string(folder) + "/").c_str());
  int appArgc = 1;
  Application app(appArgc, argv);
  AdminAuthHandler handler;
  CommandSender::Instance().adminAuthHandler = &handler;

  std::vector<QString> passwords;
  for (int i = 2; i < argc; ++i) passwords.push_back(QString::fromUtf8(argv[i]));
  bool saved = false;
  {
    Player player(QString::fromUtf8(argv[1]), std::move(passwords));
    ZOZIDUV::Client::LOG group;
    if (group.load()) {
      group.BACKUP_DEPTH.value = group.BACKUP_DEPTH.value == 7 ? 8 : 7;
      std::printf("depth=%u\n", group.BACKUP_DEPTH.value);
      saved = group.save() && ZOZIDUV::Client::writeToDisk();
    } else {
      std::printf("not loaded\n");
    }
  }
  std::printf("saved=%d\n", saved ? 1 : 0);
  std::fflush(stdout);
  SessionsPool::CloseSession(SessionCommon);
  CommandSender::Instance().adminAuthHandler = nullptr;
  std::filesystem::remove_all(folder);
  return 0;
}
