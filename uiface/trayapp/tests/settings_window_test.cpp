// The settings window against the scripted bridge server standing in for the daemon's local settings store: the
// pages' load errors in one box with the GUI page still usable, Save without changes sending nothing, the checks of
// typed values, the QCD secret that is never shown, and a changed value sent and written to disk.
#include "app_env.h"
#include "scripted_server.h"
#include "logview/log_pro_tab.h"
#include "settings/other_settings.h"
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
#include <widgetlib/einputs.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ZOZIDUV::Client;

// The settings store: command 1 answers the group named in the request with the values of `ike` or `keys`;
// commands 0 and 2 are taken; every command is kept.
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
    CommandStreamOut out(reply);
    if (payload.find("IKE") != std::string::npos) {
      ike.save(out);
    } else if (payload.find("LOG") != std::string::npos) {
      logGroup.save(out);
    } else {
      keys.save(out);
    }
    return true;
  }
  std::vector<uint32_t> commands() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }

  std::mutex lock;
  std::vector<uint32_t> log;
  std::vector<std::string> saved;
  LOG logGroup;
  IKE ike;
  PRIVKEY keys;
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
    SessionsPool::CloseSession(SessionCommon);
    bridge::tuning::setConnectWaitMs(5000);
    trayapp::registerSettingsWindow();
  }
  void TearDown() override {
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    // Closed windows go now: a later box must not pick one that is waiting to be deleted as its parent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SessionsPool::CloseSession(SessionCommon);
    server.stop();
    bridge::tuning::setConnectWaitMs(50);
    DelCommandListener(&store);
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
  }
  OtherSettings* open() { return qobject_cast<OtherSettings*>(app->showWindow(trayapp::kWindowOtherSettings)); }

  Application* app = nullptr;
  Store store;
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
            "Cannot load log parameters\r\nCannot load local parameters for IKE\r\nCannot load local parameters for "
            "PRIVKEY");
  EXPECT_FALSE(window->logTab()->isEnabled());
  EXPECT_FALSE(window->ikeTable()->isEnabled());
  EXPECT_FALSE(window->keysTable()->isEnabled());
  EXPECT_TRUE(window->guiTab()->isEnabled());
  const QStringList titles = {"Log", "IKE", "GUI", "Keys"};
  for (int i = 0; i < titles.size(); ++i) EXPECT_EQ(window->tabs()->tabText(i), titles[i]);
}

TEST_F(SettingsWindow, SaveWithoutChangesSendsNothingAndAChangeIsWritten) {
  AddCommandListener(&store);
  {
    OtherSettings* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->ikeTable()->isEnabled());
    EXPECT_EQ(store.commands(), (std::vector<uint32_t>{1, 1, 1}));
    QPointer<OtherSettings> alive(window);
    window->save();
    EXPECT_TRUE(trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 5000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    // The log page reads the group again before it compares; nothing is sent, nothing written.
    EXPECT_EQ(store.commands(), (std::vector<uint32_t>{1, 1, 1, 1}));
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
  EXPECT_EQ(store.commands(), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 2}));
  ASSERT_EQ(store.saved.size(), 1u);
  PRIVKEY sent;
  CommandStreamIn in(store.saved[0]);
  EXPECT_EQ(in.readString(), "PRIVKEY");
  sent.load(in);
  EXPECT_EQ(sent.LIFETIME_IMPORTED_HW.value, 7u);
}

TEST_F(SettingsWindow, TypedValuesAreChecked) {
  AddCommandListener(&store);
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

}  // namespace
