// The settings window against the scripted bridge server standing in for the daemon's local settings store: the
// pages' load errors in one box with the GUI page still usable, Save without changes sending nothing, the checks of
// typed values, the QCD secret that is never shown, a changed value sent and written to disk, the notifications port
// that is a port or nothing, and the daemon's pages skipped once the daemon went.
#include "app_env.h"
#include "scripted_server.h"
#include "logview/log_pro_tab.h"
#include "settings/other_settings.h"
#include "settings/settings_pages.h"
#include "settings/zoziduv_table.h"

#include <trayapp/application.h>
#include <trayapp/gui_options_tab.h>
#include <trayapp/window_registry.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <uilogic/client_groups.h>
#include <uilogic/sessions_pool.h>
#include <tokenhub/wire.h>
#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/elayouts.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTabWidget>
#include <QTime>
#include <QTimer>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ZOZIDUV::Client;

// The settings store: command 1 answers the group named in the request with the values of the member of that name
// (a group named in `refused` is refused); commands 0 and 2 are taken; every command is kept.
class Store : public CommandListener {
public:
  Store() : CommandListener(MODULE_LOCAL_SETTINGS) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    log.push_back(command);
    if (command == 0) {
      saved.push_back(payload);
      return true;
    }
    if (command == 2) return true;
    if (command != 1) return false;
    const std::string name = CommandStreamIn(payload).readString();
    if (name == refused) return false;
    CommandStreamOut out(reply);
    for (ParamGroup* group : std::initializer_list<ParamGroup*>{&logGroup, &ike, &logon, &certmon, &keys}) {
      if (name == group->name) {
        group->save(out);
        return true;
      }
    }
    return false;
  }
  std::vector<uint32_t> commands() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }
  // The names of the groups sent with command 0.
  std::vector<std::string> savedGroups() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> names;
    for (const std::string& p : saved) names.push_back(CommandStreamIn(p).readString());
    return names;
  }
  void refuse(const std::string& name) {
    std::lock_guard<std::mutex> g(lock);
    refused = name;
  }

  std::mutex lock;
  std::vector<uint32_t> log;
  std::vector<std::string> saved;
  std::string refused;
  LOG logGroup;
  IKE ike;
  LOGON logon;
  CERTMON certmon;
  PRIVKEY keys;
};

// The token manager: a provider of the machine with three tokens and one of the user's session with one.
class Tokens : public CommandListener {
public:
  Tokens() : CommandListener(MODULE_TOKENS) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    CommandStreamOut out(reply);
    if (command == 0) {
      PKCS11::ProviderInfo machine, session;
      machine.name = "machine";
      session.name = "session";
      session.userModule = true;
      out.writeList(std::vector<PKCS11::ProviderInfo>{machine, session},
                    [](CommandStreamOut& o, const PKCS11::ProviderInfo& p) { PKCS11::WriteWire(o, p); });
      return true;
    }
    if (command != 1) return false;
    std::vector<PKCS11::TokenInfo> tokens;
    const auto token = [](const char* label, const char* serial) {
      PKCS11::TokenInfo t;
      t.label = label;
      t.serial = serial;
      return t;
    };
    if (payload.find("session") != std::string::npos) {
      tokens = {token("mine", "U1")};
    } else {
      tokens = {token("agent", "A1"), token("agent", "A1"), token("other", "B2")};
    }
    out.writeList(tokens, [](CommandStreamOut& o, const PKCS11::TokenInfo& t) { PKCS11::WriteWire(o, t); });
    return true;
  }
};

// Closes each box as it comes and keeps its text.
class Boxes {
public:
  Boxes() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box == last) return;
      last = box;
      texts.push_back(box->text());
      box->done(QMessageBox::Ok);
    });
    timer.start(20);
  }
  std::vector<QString> texts;

private:
  QTimer timer;
  QPointer<QMessageBox> last;
};

int rowOf(ZOziduvTableModel* model, const Param* wanted) {
  for (int r = 0; r < model->getRowCount(); ++r)
    if (model->param(r)->name == wanted->name) return r;
  return -1;
}

class SettingsWindow : public testing::Test {
protected:
  void SetUp() override {
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    server.start();
    for (SessionId_t id : {SessionCommon, SessionTokens}) SessionsPool::CloseSession(id);
    bridge::tuning::setConnectWaitMs(5000);
    trayapp::registerSettingsWindow();
  }
  void TearDown() override {
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    // Closed windows go now: a later box must not pick one that is waiting to be deleted as its parent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (SessionId_t id : {SessionCommon, SessionTokens}) SessionsPool::CloseSession(id);
    server.stop();
    bridge::tuning::setConnectWaitMs(50);
    DelCommandListener(&store);
    DelCommandListener(&tokens);
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
  }
  OtherSettings* open() { return qobject_cast<OtherSettings*>(app->showWindow(trayapp::kWindowOtherSettings)); }

  Application* app = nullptr;
  Store store;
  Tokens tokens;
  uilogic_test::ScriptedServer server;
};

TEST_F(SettingsWindow, WithoutTheStoreOneBoxAndAUsableGuiPage) {
  Boxes boxes;
  OtherSettings* window = open();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->windowTitle().endsWith(" - Miscellaneous Settings"));
  EXPECT_EQ(window->getWindowType(), 8);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0],
            "Cannot load log parameters\r\nCannot load local parameters for IKE\r\nCannot load tokens "
            "information\r\nCannot load local parameters for PRIVKEY");
  EXPECT_FALSE(window->logonTab()->isEnabled());
  EXPECT_FALSE(window->notificationsTab()->isEnabled());
  EXPECT_FALSE(window->logTab()->isEnabled());
  EXPECT_FALSE(window->ikeTable()->isEnabled());
  EXPECT_FALSE(window->keysTable()->isEnabled());
  EXPECT_TRUE(window->guiTab()->isEnabled());
  const QStringList titles = {"Log", "IKE", "GUI", "Logon", "Notifications", "Keys"};
  for (int i = 0; i < titles.size(); ++i) EXPECT_EQ(window->tabs()->tabText(i), titles[i]);
}

TEST_F(SettingsWindow, SaveWithoutChangesSendsNothingAndAChangeIsWritten) {
  AddCommandListener(&store);
  AddCommandListener(&tokens);
  {
    Boxes unexpected;
    OtherSettings* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(unexpected.texts, std::vector<QString>{});
    EXPECT_TRUE(window->ikeTable()->isEnabled());
    EXPECT_EQ(store.commands(), (std::vector<uint32_t>{1, 1, 1, 1, 1}));
    QPointer<OtherSettings> alive(window);
    window->save();
    EXPECT_TRUE(trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 5000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    // The log page reads the group again before it compares; nothing is sent, nothing written.
    EXPECT_EQ(store.commands(), (std::vector<uint32_t>(8, 1)));
  }

  OtherSettings* window = open();
  ASSERT_NE(window, nullptr);
  ZOziduvTableModel* model = window->keysTable()->tableModel();
  const int row = rowOf(model, &store.keys.LIFETIME_IMPORTED_HW);
  ASSERT_GE(row, 0);
  Boxes boxes;
  model->setEditBox(row, 1, nullptr, "7");
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_EQ(model->getCell(row, 1), "7");
  window->save();
  std::vector<uint32_t> expected(16, 1);
  expected.push_back(0);
  expected.push_back(2);
  EXPECT_EQ(store.commands(), expected);
  ASSERT_EQ(store.saved.size(), 1u);
  PRIVKEY sent;
  CommandStreamIn in(store.saved[0]);
  EXPECT_EQ(in.readString(), "PRIVKEY");
  sent.load(in);
  EXPECT_EQ(sent.LIFETIME_IMPORTED_HW.value, 7u);
}

TEST_F(SettingsWindow, TypedValuesAreChecked) {
  AddCommandListener(&store);
  AddCommandListener(&tokens);
  OtherSettings* window = open();
  ASSERT_NE(window, nullptr);
  ZOziduvTableModel* model = window->ikeTable()->tableModel();
  const UIntParam& number = store.ike.EXCHANGE_TIMEOUT;
  const int row = rowOf(model, &number);
  ASSERT_GE(row, 0);
  const QString before = model->getCell(row, 1);
  const QString prefix = "Specified invalid value for parameter '" + model->getCell(row, 0) + "':\n";
  struct Case {
    QString typed;
    QString error;
  };
  const QString range = QString("Value must be between %1 and %2.").arg(number.minValue).arg(number.maxValue);
  const std::vector<Case> cases = {
      {QString::number(quint64(number.maxValue) + 1), range},
      {"abc", "Unsigned decimal is expected"},
      {"-1", "Unsigned decimal is expected"},
  };
  for (const Case& c : cases) {
    Boxes boxes;
    model->setEditBox(row, 1, nullptr, c.typed);
    ASSERT_EQ(boxes.texts.size(), 1u) << c.typed.toStdString();
    EXPECT_EQ(boxes.texts[0], prefix + c.error);
    EXPECT_EQ(model->getCell(row, 1), before);
  }
}

TEST_F(SettingsWindow, TheQcdSecretIsNeverShown) {
  store.ike.QCD_SECRET.value = "0123456789ABCDEF0123";
  AddCommandListener(&store);
  AddCommandListener(&tokens);
  OtherSettings* window = open();
  ASSERT_NE(window, nullptr);
  ZOziduvTableModel* model = window->ikeTable()->tableModel();
  const int row = rowOf(model, &store.ike.QCD_SECRET);
  ASSERT_GE(row, 0);
  auto* qcd = static_cast<QcdSParam*>(model->param(row));
  EXPECT_EQ(model->getCell(row, 1), "********");
  EXPECT_FALSE(model->getCellToolTip(row, 1).contains("0123456789"));

  EComboBox box;
  model->fillComboBox(row, 1, &box);
  ASSERT_EQ(box.count(), 2);
  EXPECT_EQ(box.itemText(0), "Generate random");
  // The mask left as it was keeps the secret.
  box.setEditText("********");
  model->setComboBox(row, 1, &box);
  EXPECT_EQ(qcd->value, "0123456789ABCDEF0123");
  box.setEditText("auto");
  model->setComboBox(row, 1, &box);
  ASSERT_EQ(qcd->value.size(), 40u);
  EXPECT_EQ(QString::fromStdString(qcd->value).toUpper().toStdString(), qcd->value);
  EXPECT_NE(qcd->value, "0123456789ABCDEF0123");
  EXPECT_EQ(model->getCell(row, 1), "********");
  EXPECT_FALSE(model->getCellToolTip(row, 1).contains(QString::fromStdString(qcd->value)));
  {
    Boxes boxes;
    const std::string kept = qcd->value;
    box.setEditText("NO");
    model->setComboBox(row, 1, &box);
    EXPECT_EQ(boxes.texts, std::vector<QString>{"Invalid QCD Secret"});
    EXPECT_EQ(qcd->value, kept);
  }
  box.setEditText("no");
  model->setComboBox(row, 1, &box);
  EXPECT_EQ(model->getCell(row, 1), "No");
}

TEST_F(SettingsWindow, LogonPageListsTheMachinesTokens) {
  store.logon.LOGON_ON.value = false;
  store.logon.TRUSTED_TOKEN.value = "agent (A1)";
  AddCommandListener(&store);
  AddCommandListener(&tokens);
  LogonTab page(nullptr);
  ASSERT_TRUE(page.isEnabled());
  QStringList items;
  for (int i = 0; i < page.tokenPair()->count(); ++i) items << page.tokenPair()->getText(i);
  EXPECT_EQ(items, (QStringList{"<All tokens>", "agent (A1)", "agent (A1)", "other (B2)"}));
  EXPECT_EQ(page.tokenPair()->getCurrentIndex(), 1);
  EXPECT_FALSE(page.enableBox()->isChecked());
  EXPECT_FALSE(page.tokenPair()->isEnabled());

  // A failed reload before the save sends nothing and says so.
  store.refuse("LOGON");
  {
    Boxes boxes;
    EXPECT_FALSE(page.save());
    EXPECT_EQ(boxes.texts, std::vector<QString>{"Cannot save logon parameters"});
  }
  EXPECT_TRUE(store.savedGroups().empty());
  store.refuse("");
  page.enableBox()->click();
  page.tokenPair()->setCurrentIndex(3);
  EXPECT_TRUE(page.save());
  ASSERT_EQ(store.savedGroups(), std::vector<std::string>{"LOGON"});
  LOGON sent;
  CommandStreamIn in(store.saved[0]);
  in.readString();
  sent.load(in);
  EXPECT_TRUE(sent.LOGON_ON.value);
  EXPECT_EQ(sent.TRUSTED_TOKEN.value, "other (B2)");

  // A trusted token that is gone shows all tokens.
  store.logon.TRUSTED_TOKEN.value = "gone (X)";
  LogonTab again(nullptr);
  EXPECT_EQ(again.tokenPair()->getCurrentIndex(), 0);
}

TEST_F(SettingsWindow, NotificationsPageStoresTimeAndPort) {
  store.certmon.ENABLE.value = true;
  store.certmon.SMTP_PASSWORD.value = "пароль";
  AddCommandListener(&store);
  CertExpiredTab page(nullptr);
  ASSERT_TRUE(page.isEnabled());
  EXPECT_EQ(page.password->getEditText(), "пароль");
  EXPECT_EQ(page.password->getWidget()->echoMode(), QLineEdit::Password);
  page.time->setTime(QTime(10, 0, 0));
  page.port->setEditText("");
  store.refuse("CERTMON");
  {
    Boxes boxes;
    EXPECT_FALSE(page.save());
    EXPECT_EQ(boxes.texts, std::vector<QString>{"Cannot save local parameters for CERTMON"});
  }
  EXPECT_TRUE(store.savedGroups().empty());
  store.refuse("");
  EXPECT_TRUE(page.save());
  ASSERT_EQ(store.savedGroups(), std::vector<std::string>{"CERTMON"});
  CERTMON sent;
  CommandStreamIn in(store.saved[0]);
  in.readString();
  sent.load(in);
  EXPECT_EQ(sent.CHECKING_TIME.value, 36000u);
  EXPECT_EQ(sent.SMTP_SERVER_PORT.value, 0u);
  EXPECT_EQ(sent.SMTP_PASSWORD.value, "пароль");
}

TEST_F(SettingsWindow, NotificationsPortIsAPortOrNothingIsSaved) {
  store.certmon.ENABLE.value = true;
  store.certmon.SEND_EMAIL.value = true;
  AddCommandListener(&store);
  CertExpiredTab page(nullptr);
  ASSERT_TRUE(page.isEnabled());
  QLineEdit* field = page.port->getWidget();
  // Typed: what cannot become a port is refused at the keystroke.
  const std::vector<std::pair<QString, QString>> typed = {
      {"70000", "7000"}, {"99999", "9999"}, {"65535", "65535"}, {"6553x6", "6553"}, {"1", "1"}};
  for (const auto& [keys, shown] : typed) {
    field->clear();
    QTest::keyClicks(field, keys);
    EXPECT_EQ(field->text().toStdString(), shown.toStdString());
  }
  // Set otherwise: a text that is not a port is reported and never cut to 16 bits.
  for (const QString text : {"70000", "0", "99999"}) {
    page.port->setEditText(text);
    Boxes boxes;
    EXPECT_FALSE(page.save()) << text.toStdString();
    EXPECT_EQ(boxes.texts, std::vector<QString>{"Cannot save local parameters for CERTMON"});
  }
  EXPECT_TRUE(store.savedGroups().empty());
  page.port->setEditText("2525");
  EXPECT_TRUE(page.save());
  ASSERT_EQ(store.savedGroups(), std::vector<std::string>{"CERTMON"});
  CERTMON sent;
  CommandStreamIn in(store.saved[0]);
  in.readString();
  sent.load(in);
  EXPECT_EQ(sent.SMTP_SERVER_PORT.value, 2525u);
}

TEST_F(SettingsWindow, AfterTheDaemonWentSaveSkipsTheFiveDaemonPages) {
  AddCommandListener(&store);
  AddCommandListener(&tokens);
  OtherSettings* window = open();
  ASSERT_NE(window, nullptr);
  window->notificationsTab()->port->setEditText("2525");
  window->daemonDetached();
  for (QWidget* page : std::initializer_list<QWidget*>{window->logTab(), window->ikeTable(), window->logonTab(),
                                                       window->notificationsTab(), window->keysTable()})
    EXPECT_FALSE(page->isEnabled()) << page->metaObject()->className();
  EXPECT_TRUE(window->guiTab()->isEnabled());
  const size_t before = store.commands().size();
  Boxes boxes;
  window->save();
  EXPECT_EQ(store.commands().size(), before);
  EXPECT_TRUE(boxes.texts.empty());
}

}  // namespace
