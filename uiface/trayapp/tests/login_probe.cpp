// The front end's administrator login as a user other than root meets it against the daemon:
//   trayapp_login_probe [-settings | -policy FILE] [-cancel] LOGIN PASSWORD...
// Without an option it loads the LOG settings group, changes its backup depth and saves the group and the settings
// file, which only an administrator may. With -settings it opens the settings window, changes the lifetime of
// imported hardware keys on the Keys tab and presses Save; with -policy it opens the policy window and edits the
// machine's policy source to the file FILE; -cancel presses the window's or the dialog's Cancel in place of Save or OK
// (and prints "cancelled=1" once done). The refusal brings up the login dialog; the probe plays the user on Qt's
// offscreen platform: it types the login and the next password of its list (cancels when none is left) and closes
// every message box. Prints what it saw, a line each: "title=", "prompt=", "message=", then "depth=" or "lifetime="
// (the value written; nothing for -policy) and "saved=1" or "saved=0" ("saved=" only without an option).
#include "admin_login.h"
#include "policy/lsp_dialog.h"
#include "policy/lsp_edit_dialog.h"
#include "settings/other_settings.h"
#include "settings/zoziduv_table.h"
#include "tests/modal_clock.h"

#include <trayapp/application.h>

#include <ipclink/client.h>
#include <uilogic/client_groups.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void say(const char* key, const QString& text) { std::printf("%s=%s\n", key, text.toUtf8().constData()); }

// Steps arrive as queued calls from a thread of the player's own: the login dialog holds the application's timers.
class Player {
public:
  Player(QString loginToType, std::vector<QString> passwordsToType, QString policyFile, bool cancelEdit)
      : login(std::move(loginToType)),
        passwords(std::move(passwordsToType)),
        policy(std::move(policyFile)),
        cancel(cancelEdit) {}

private:
  void act() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      say("message", box->text());
      box->done(QMessageBox::Ok);
      return;
    }
    if (auto* edit = qobject_cast<LSPEditDialog*>(modal)) {
      // The file source, naming the probe's file.
      if (edit->isVisible() && edit != edited) {
        edited = edit;
        edit->sourcePair()->setCurrentText("File");
        if (auto* page = qobject_cast<LSPEditPageFile*>(edit->shownPage())) {
          page->pathPair->setEditText(policy);
          if (cancel) {
            edit->reject();
            say("cancelled", "1");
          } else {
            edit->accept();
          }
        } else {
          edit->reject();
        }
      }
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
  QString policy;
  bool cancel = false;
  QPointer<QWidget> edited;
  ModalClock clock{[this] { act(); }};
};

// Saves the LOG group as a client of its own would; true when the daemon took it and wrote its file.
bool saveLogGroup() {
  ZOZIDUV::Client::LOG group;
  if (!group.load()) {
    std::printf("not loaded\n");
    return false;
  }
  group.BACKUP_DEPTH.value = group.BACKUP_DEPTH.value == 7 ? 8 : 7;
  std::printf("depth=%u\n", group.BACKUP_DEPTH.value);
  return group.save() && ZOZIDUV::Client::writeToDisk();
}

// The settings window: a new lifetime of imported hardware keys, then Save (or Cancel).
void saveSettingsWindow(bool cancel) {
  QPointer<OtherSettings> window(new OtherSettings(nullptr));
  ZOziduvTableModel* model = window->keysTable()->tableModel();
  for (int r = 0; r < model->getRowCount(); ++r) {
    if (std::strcmp(model->param(r)->name, "LIFETIME_IMPORTED_HW") != 0) continue;
    const QString now = model->getCell(r, 1);
    const QString next = now == "17" ? "18" : "17";
    model->setEditBox(r, 1, nullptr, next);
    std::printf("lifetime=%s\n", next.toUtf8().constData());
  }
  if (cancel) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
      if (button->text().remove(QLatin1Char('&')).trimmed() == "Cancel") {
        button->click();
        say("cancelled", "1");
        break;
      }
    }
  } else {
    window->save();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete window.data();
}

// The policy window: Edit on the machine's policy; the player fills the edit dialog.
void editSystemPolicy() {
  LSPDialog window(nullptr);
  window.selectEntry(kLspSystem);
  QMetaObject::invokeMethod(&window, "onEdit");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  QString policy;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "-settings") == 0) {
    mode = "settings";
    first = 2;
  } else if (argc > 2 && std::strcmp(argv[1], "-policy") == 0) {
    mode = "policy";
    policy = QString::fromUtf8(argv[2]);
    first = 3;
  }
  const bool cancel = !mode.empty() && argc > first && std::strcmp(argv[first], "-cancel") == 0;
  if (cancel) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: trayapp_login_probe [-settings | -policy FILE] [-cancel] LOGIN PASSWORD...\n");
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
  for (int i = first + 1; i < argc; ++i) passwords.push_back(QString::fromUtf8(argv[i]));
  {
    Player player(QString::fromUtf8(argv[first]), std::move(passwords), policy, cancel);
    if (mode == "settings") {
      saveSettingsWindow(cancel);
    } else if (mode == "policy") {
      editSystemPolicy();
    } else {
      std::printf("saved=%d\n", saveLogGroup() ? 1 : 0);
    }
  }
  std::fflush(stdout);
  for (SessionId_t id : {SessionCommon, SessionLSP}) SessionsPool::CloseSession(id);
  CommandSender::Instance().adminAuthHandler = nullptr;
  std::filesystem::remove_all(folder);
  return 0;
}
