// The tokens window, its dialogs and the token generator's seeding, against a scripted token module standing in for
// the daemon's: the window the program's start registers, the tree's grouping and filtering, the details and the
// buttons, each action's request, the failures' messages and the start-up offer of the seeding.
#include "app_env.h"
#include "scripted_server.h"
#include "src/token_login.h"
#include "tokenview/rng_progress.h"
#include "tokenview/token_dialogs.h"
#include "tokenview/token_window.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <dirmap/dirmap.h>
#include <ipclink/server.h>
#include <tokenhub/wire.h>
#include <widgetlib/edialog.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>
#include <widgetlib/epassword.h>
#include <widgetlib/esplitter.h>
#include <widgetlib/etablewidget.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTextDocument>
#include <QMouseEvent>
#include <QTest>
#include <QThread>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

ProviderInfo Provider(const std::string& name, bool user, const std::string& owner, bool loaded = true) {
  ProviderInfo p;
  p.name = name;
  p.path = "/usr/lib/" + name + ".so";
  p.userModule = user;
  p.user = owner;
  p.loaded = loaded;
  p.cryptokiVersion = "2.40";
  p.libraryVersion = "1.5";
  p.manufacturer = "maker";
  p.description = "module " + name;
  return p;
}

TokenInfo Token(uint64_t id, const std::string& label, uint32_t flags) {
  TokenInfo t;
  t.id = id;
  t.label = label;
  t.model = "model";
  t.manufacturer = "maker";
  t.serial = "serial" + std::to_string(id);
  t.flags = flags;
  return t;
}

std::string key(const ProviderInfo& p) { return p.name + "|" + p.user; }

// What a tool tip or a message box shows of a text: rendered when it looks like markup, else as it is.
std::string shown(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text.toStdString();
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText().toStdString();
}

// One request the scripted module received: its command and what it carried.
struct Request {
  uint32_t command = 0;
  ProviderInfo provider;
  TokenInfo token;
  std::vector<std::string> texts;
  std::vector<bool> flags;
};

// The daemon's token module, scripted: lists and answers given by the test, every request kept.
class TokensModule : public CommandListener {
public:
  TokensModule() : CommandListener(MODULE_TOKENS) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    std::unique_lock<std::mutex> held(lock);
    if (refused.count(command)) return false;
    CommandStreamIn in(payload);
    CommandStreamOut out(reply);
    Request r;
    r.command = command;
    switch (command) {
      case 0:
        out.writeList(providers, [](CommandStreamOut& s, const ProviderInfo& p) { PKCS11::WriteWire(s, p); });
        break;
      case 1: {
        std::vector<TokenInfo> list;
        if (payload.empty()) {
          for (const auto& [name, some] : tokens) list.insert(list.end(), some.begin(), some.end());
        } else {
          PKCS11::ReadWire(in, r.provider);
          list = tokens[key(r.provider)];
        }
        out.writeList(list, [](CommandStreamOut& s, const TokenInfo& t) { PKCS11::WriteWire(s, t); });
        break;
      }
      case 2:
      case 4:
      case 5:
      case 15: {
        PKCS11::ReadWire(in, r.token);
        const int strings = command == 2 || command == 15 ? 1 : command == 5 ? 2 : 3;
        for (int i = 0; i < strings; ++i) r.texts.push_back(in.readString());
        if (command != 15) r.flags.push_back(in.readBool());
        if (command == 5) r.flags.push_back(in.readBool());
        out.writeBool(answer);
        if (command == 2 && !answer) {
          out.writeString("russian");
          out.writeString(pinState);
        }
        break;
      }
      case 3:
      case 21:
        PKCS11::ReadWire(in, r.token);
        if (command == 21) {
          out.writeString(slotDescription);
          for (const char* t : {"1.2", "3.4", "", "free 10", ""}) out.writeString(t);
          for (uint32_t v : {7u, 4u, 255u, 0u, 0u, 0u}) out.writeU32(v);
        }
        break;
      case 6:
        PKCS11::ReadWire(in, r.provider);
        out.writeBool(answer);
        {
          ProviderInfo answered = r.provider;
          answered.loaded = loadStarts;
          answered.duplicate = loadDuplicate;
          PKCS11::WriteWire(out, answered);
        }
        break;
      case 7:
      case 8:
        PKCS11::ReadWire(in, r.provider);
        break;
      case 14: {
        const int delay = reloadDelayMs;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        lock.lock();
        break;
      }
      default:
        return false;
    }
    if (command != 0 && command != 1 && command != 21) requests.push_back(r);
    return true;
  }

  std::vector<Request> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Request> out;
    out.swap(requests);
    return out;
  }

  std::mutex lock;
  std::vector<ProviderInfo> providers;
  std::map<std::string, std::vector<TokenInfo>> tokens;
  std::set<uint32_t> refused;
  bool answer = true;
  bool loadStarts = true;
  bool loadDuplicate = false;
  std::string pinState;
  std::string slotDescription = "slot one";
  int reloadDelayMs = 0;
  std::vector<Request> requests;
};

// Answers the modal widgets that come up, one handler each, in order; an unexpected one is noted and closed.
class ModalScript {
public:
  using Handler = std::function<void(QWidget*)>;
  ModalScript() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || modal->property("scripted").toBool()) return;
      modal->setProperty("scripted", true);
      if (auto* box = qobject_cast<QMessageBox*>(modal)) boxes.push_back(box->text());
      if (handlers.empty()) {
        unexpected.push_back(modal->windowTitle());
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return;
      }
      Handler h = std::move(handlers.front());
      handlers.pop_front();
      h(modal);
    });
    timer.start(10);
  }
  void then(Handler h) { handlers.push_back(std::move(h)); }
  // Presses OK (accepts) on a message box.
  void thenAccept() {
    then([](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      QAbstractButton* ok = box ? box->button(QMessageBox::Ok) : nullptr;
      if (ok)
        QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
      else
        QMetaObject::invokeMethod(w, "accept", Qt::QueuedConnection);
    });
  }
  void thenReject() {
    then([](QWidget* w) { QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection); });
  }
  std::deque<Handler> handlers;
  std::vector<QString> boxes;
  std::vector<QString> unexpected;

private:
  QTimer timer;
};

class TokensWindow : public testing::Test {
protected:
  static void SetUpTestSuite() {
    server = new uilogic_test::ScriptedServer;
    module = new TokensModule;
    AddCommandListener(module);
    server->start();
  }
  static void TearDownTestSuite() {
    server->stop();
    DelCommandListener(module);
    delete module;
    delete server;
  }
  void SetUp() override {
    app = Application::instance();
    me = curproc_userName();
    std::lock_guard<std::mutex> g(module->lock);
    module->providers = {Provider("system", false, ""), Provider("soft", true, ""), Provider("soft", true, me)};
    module->tokens.clear();
    module->tokens[key(module->providers[0])] = {Token(11, "sys token", 0x4 | 0x20)};
    module->tokens[key(module->providers[2])] = {Token(21, "agent (" + me + ")", 0x10 | 0x4)};
    module->refused.clear();
    module->answer = true;
    module->loadStarts = true;
    module->loadDuplicate = false;
    module->requests.clear();
    module->slotDescription = "slot one";
    trayapp::registerTokensWindow();
  }
  void TearDown() override {
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
  }

  TokenDialog* open() { return qobject_cast<TokenDialog*>(app->showWindow(trayapp::kWindowTokens)); }

  // The tree as indented lines.
  static std::vector<std::string> dump(QTreeWidget* tree) {
    std::vector<std::string> lines;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
      lines.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + item->text(0).toStdString());
      for (int i = 0; i < item->childCount(); ++i) walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i), 0);
    return lines;
  }
  static std::map<QString, QString> rows(TokenDialog* w) {
    std::map<QString, QString> out;
    ETableWidget* t = w->detailsTable();
    for (int r = 0; r < t->rowCount(); ++r) out[t->getText(r, 0)] = t->getText(r, 1);
    return out;
  }
  static std::string visible(TokenDialog* w) {
    std::string out;
    for (int b = 0; b < TokenDialog::kButtonCount; ++b)
      out += w->button(static_cast<TokenDialog::ButtonId>(b))->isVisibleTo(w) ? '1' : '0';
    return out;
  }
  static void selectText(TokenDialog* w, const QString& text) {
    const auto found = w->providerTree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(found.size(), 1) << text.toStdString();
    w->providerTree()->setCurrentItem(found[0]);
  }

  static inline uilogic_test::ScriptedServer* server = nullptr;
  static inline TokensModule* module = nullptr;
  Application* app = nullptr;
  std::string me;
};

TEST_F(TokensWindow, OpensFromTheShellWithItsTreeAndButtons) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->getWindowType(), 6);
  EXPECT_TRUE(w->windowTitle().endsWith(" - Tokens")) << w->windowTitle().toStdString();
  EXPECT_TRUE(w->providerTree()->isHeaderHidden());
  const char* texts[] = {"Load",    "Unload",          "Move Up",    "Move Down", "Log In",
                         "Log Out", "Change PIN-code", "Initialize", "Refresh",   "Init RNG"};
  for (int b = 0; b < TokenDialog::kButtonCount; ++b)
    EXPECT_EQ(w->button(static_cast<TokenDialog::ButtonId>(b))->text().trimmed(), texts[b]);
  EXPECT_EQ(w->showAllBox()->text(), "Show providers registered to other users");
  // The user-session token loses its owner's name; the group holds this user's instance.
  EXPECT_EQ(dump(w->providerTree()),
            (std::vector<std::string>{"system", "  sys token", "soft (User: *)", "  User: " + me, "    agent"}));
  // The first top-level node is current: a provider's six rows, Unload and the moves shown.
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "system");
  const auto provider = rows(w);
  EXPECT_EQ(provider.size(), 6u);
  EXPECT_EQ(provider.at("Path"), "/usr/lib/system.so");
  EXPECT_EQ(provider.at("\u0421ryptoki Version"), "2.40");
  EXPECT_EQ(visible(w), "1111000010");
  // The same window again through the shell.
  EXPECT_EQ(open(), w);
}

TEST_F(TokensWindow, GroupsAndOtherUsersFollowTheCheckBox) {
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->providers = {Provider("soft", true, ""),        Provider("soft", true, "zz-other"),
                         Provider("soft", true, me),        Provider("hard", true, me, false),
                         Provider("soft", true, "zz-late"), Provider("system", false, "")};
    module->tokens[key(module->providers[1])] = {Token(31, "other (zz-other)", 0x10)};
    module->tokens[key(module->providers[2])] = {Token(21, "agent (" + me + ")", 0x10 | 0x4)};
    module->tokens[key(module->providers[4])] = {Token(41, "late (zz-other)", 0x10)};
  }
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  const std::string hard = "hard (User: " + me + ")";
  // Another user's instance, hidden, leaves the group open for this user's; another name ends it.
  EXPECT_EQ(dump(w->providerTree()),
            (std::vector<std::string>{"soft (User: *)", "  User: " + me, "    agent", hard, "system", "  sys token"}));
  EXPECT_EQ(w->providerTree()->topLevelItem(1)->foreground(0).color(), QColor(Qt::gray));
  w->showAllBox()->setChecked(true);
  EXPECT_EQ(dump(w->providerTree()),
            (std::vector<std::string>{"soft (User: *)", "  User: zz-other", "    other", "  User: " + me, "    agent",
                                      hard, "soft (User: zz-late)", "  late (zz-other)", "system", "  sys token"}));
  // The box is kept with the window's state.
  w->close();
  trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
  w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->showAllBox()->isChecked());
  EXPECT_EQ(dump(w->providerTree()).size(), 10u);
  w->showAllBox()->setChecked(false);
}

TEST_F(TokensWindow, TokenDetailsAndButtonsFollowItsFlags) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  selectText(w, "agent");
  const auto details = rows(w);
  EXPECT_EQ(details.at("Status"), "Logged Out");
  EXPECT_EQ(details.at("Name"), QString::fromStdString("agent (" + me + ")"));
  EXPECT_EQ(details.at("Hardware Version"), "1.2");
  EXPECT_EQ(details.at("RNG"), "Not supported");
  EXPECT_EQ(details.at("Slot Id"), "7");
  EXPECT_EQ(details.at("Slot Description"), "slot one");
  EXPECT_EQ(details.at("Memory"), "free 10");
  EXPECT_EQ(details.at("Minimum PIN len"), "4");
  EXPECT_EQ(details.at("Maximum PIN len"), "255");
  EXPECT_EQ(details.count("Sessions"), 0u);
  EXPECT_EQ(details.count("Maximum login attempts"), 0u);
  EXPECT_EQ(details.size(), 13u);
  // Unload and the moves only for top-level nodes: not for the user-instance node.
  selectText(w, QString::fromStdString("User: " + me));
  EXPECT_EQ(visible(w), "1000000010");

  const struct {
    uint32_t flags;
    const char* buttons;
    const char* status;
    const char* rng;
  } cases[] = {
      {0x4, "1000101110", "Logged Out", "Not supported"},
      {0x1 | 0x4 | 0x80, "1000011110", "Logged In, PIN-code saved", "Not supported"},
      {0x2, "1000001110", "Logged Out", "Not supported"},
      {0x20 | 0x40, "1000000111", "Logged Out", "Not initialized"},
      {0x20, "1000000111", "Logged Out", "Initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    {
      std::lock_guard<std::mutex> g(module->lock);
      module->tokens[key(module->providers[0])] = {Token(11, "sys token", c.flags)};
    }
    ASSERT_TRUE(w->fillTree());
    selectText(w, "sys token");
    EXPECT_EQ(visible(w), c.buttons);
    EXPECT_EQ(rows(w).at("Status"), c.status);
    EXPECT_EQ(rows(w).at("RNG"), c.rng);
  }
}

TEST_F(TokensWindow, MovesReorderAndKeepTheSelection) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  // Move Up on the first and Move Down on the last top-level node send nothing.
  w->moveup();
  selectText(w, "soft (User: *)");
  w->movedown();
  EXPECT_TRUE(module->take().empty());
  // Move Down of the first moves the one below it up; the moved one stays selected after the rebuild.
  selectText(w, "system");
  w->movedown();
  auto sent = module->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, 8u);
  EXPECT_EQ(sent[0].provider.name, "soft");
  EXPECT_TRUE(sent[0].provider.user.empty());
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "system");
  selectText(w, "soft (User: *)");
  w->moveup();
  sent = module->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].provider.name, "soft");
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "soft (User: *)");
  // A refused move is told; a selected token stays selected across the rebuild.
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->refused.insert(8);
  }
  ModalScript script;
  script.thenAccept();
  w->moveup();
  EXPECT_EQ(script.boxes, std::vector<QString>{"Operation failed"});
  selectText(w, "agent");
  ASSERT_TRUE(w->fillTree());
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "agent");
}

TEST_F(TokensWindow, TokenActionsSendWhatTheDialogsGathered) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  selectText(w, "agent");
  ModalScript script;
  // Log in: the PIN typed, the save choice.
  script.then([](QWidget* d) {
    d->findChild<QLineEdit*>()->setText("2468");
    QMetaObject::invokeMethod(d, "ok", Qt::QueuedConnection);
  });
  w->login();
  // Cancelled dialogs send nothing.
  script.thenReject();
  w->login();
  script.thenReject();
  w->changePassword();
  script.thenReject();
  w->onInitToken();
  // A PIN change of the user's PIN.
  script.then([](QWidget* d) {
    auto* dialog = qobject_cast<TokenPasswordDialog*>(d);
    ASSERT_NE(dialog, nullptr);
    dialog->findChildren<QLineEdit*>()[0]->setText("2468");
    dialog->newPinPanel()->setPassword("1357");
    QMetaObject::invokeMethod(d, "ok", Qt::QueuedConnection);
  });
  w->changePassword();
  // An initialisation with a new label.
  script.then([](QWidget* d) {
    auto* dialog = qobject_cast<ResetTokenDialog*>(d);
    ASSERT_NE(dialog, nullptr);
    auto edits = dialog->findChildren<QLineEdit*>();
    edits[0]->setText("renamed");
    edits[1]->setText("12345678");
    dialog->userPinPanel()->setPassword("9999");
    QMetaObject::invokeMethod(d, "ok", Qt::QueuedConnection);
  });
  w->onInitToken();
  // Log out needs no dialog.
  w->logout();
  EXPECT_TRUE(script.unexpected.empty());
  const auto sent = module->take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].command, 2u);
  EXPECT_EQ(sent[0].texts, std::vector<std::string>{"2468"});
  EXPECT_EQ(sent[0].flags, std::vector<bool>{true});
  EXPECT_EQ(sent[0].token.id, 21u);
  EXPECT_EQ(sent[1].command, 5u);
  EXPECT_EQ(sent[1].texts, (std::vector<std::string>{"2468", "1357"}));
  EXPECT_EQ(sent[1].flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(sent[2].command, 4u);
  EXPECT_EQ(sent[2].texts, (std::vector<std::string>{"renamed", "12345678", "9999"}));
  EXPECT_EQ(sent[3].command, 3u);
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "agent");
}

TEST_F(TokensWindow, FailuresAreToldWithTheirOwnMessage) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  selectText(w, "agent");
  ModalScript script;
  // A refused login shows the daemon's PIN state as text, not markup.
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->answer = false;
    module->pinState = "<i>one try left</i>\nthen locked";
  }
  script.then([](QWidget* d) {
    d->findChild<QLineEdit*>()->setText("0000");
    QMetaObject::invokeMethod(d, "ok", Qt::QueuedConnection);
  });
  script.thenAccept();
  w->login();
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0],
            "Failed to login on token, wrong user PIN-code or operation was canceled<br/><br/><br/>"
            "<b style=\"color:#ee0000;\">&lt;i&gt;one try left&lt;/i&gt;<br/>then locked</b>");
  // Loading: duplicate, failure, not started; the dialog's choices reach the request.
  const struct {
    bool answer, duplicate, starts;
    const char* message;
  } loads[] = {
      {false, true, false, "Same PKCS11 provider was already installed"},
      {false, false, false, "PKCS11 provider installation failed"},
      {true, false, false, "PKCS11 provider was installed, but failed to startup"},
  };
  for (const auto& c : loads) {
    {
      std::lock_guard<std::mutex> g(module->lock);
      module->answer = c.answer;
      module->loadDuplicate = c.duplicate;
      module->loadStarts = c.starts;
    }
    script.boxes.clear();
    script.then([](QWidget* d) {
      auto* dialog = qobject_cast<TokenLoadDialog*>(d);
      ASSERT_NE(dialog, nullptr);
      auto edits = dialog->findChildren<QLineEdit*>();
      edits[0]->setText("session soft");
      edits[1]->setText("/usr/lib/softhsm/libsofthsm2.so");
      dialog->userGroup()->setChecked(true);
      dialog->userGroup()->setId(TokenLoadDialog::kCurrentUserOnly);
      QMetaObject::invokeMethod(d, "ok", Qt::QueuedConnection);
    });
    script.thenAccept();
    w->load();
    EXPECT_EQ(script.boxes, std::vector<QString>{c.message});
  }
  auto sent = module->take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].command, 6u);
  EXPECT_EQ(sent[1].provider.path, "/usr/lib/softhsm/libsofthsm2.so");
  EXPECT_TRUE(sent[1].provider.userModule);
  EXPECT_EQ(sent[1].provider.user, me);
  // Unloading asks first: Cancel sends nothing, OK sends the record.
  selectText(w, "system");
  script.boxes.clear();
  script.thenReject();
  w->unload();
  script.thenAccept();
  w->unload();
  sent = module->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, 7u);
  EXPECT_EQ(sent[0].provider.name, "system");
  EXPECT_EQ(script.boxes.size(), 2u);
  EXPECT_TRUE(script.unexpected.empty());
  // A provider list that cannot be read: the message, an empty tree, Load and Refresh only.
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->refused.insert(0);
  }
  script.boxes.clear();
  script.thenAccept();
  EXPECT_FALSE(w->fillTree());
  EXPECT_EQ(script.boxes, std::vector<QString>{"Cannot load tokens information"});
  EXPECT_EQ(w->providerTree()->topLevelItemCount(), 0);
  EXPECT_EQ(w->detailsTable()->rowCount(), 0);
  EXPECT_EQ(visible(w), "1000000010");
  // A window that cannot read the list at creation is not opened.
  w->close();
  trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
  script.thenAccept();
  EXPECT_EQ(app->showWindow(trayapp::kWindowTokens), nullptr);
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return script.handlers.empty(); }, 5000));
}

// A shell reaction that rebuilds the tree while the unload question is up deletes the node asked about; OK still
// unloads the provider asked about, once.
TEST_F(TokensWindow, UnloadAfterARebuildDuringTheQuestion) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  selectText(w, "system");
  ModalScript script;
  script.then([this](QWidget* box) {
    app->onCertListChanged();
    QMetaObject::invokeMethod(qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok), "click", Qt::QueuedConnection);
  });
  w->unload();
  const auto sent = module->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, 7u);
  EXPECT_EQ(sent[0].provider.name, "system");
  EXPECT_TRUE(script.unexpected.empty());
}

// Labels, names and paths from the modules and the tokens show in the details' tool tips as they are.
TEST_F(TokensWindow, DetailsToolTipsShowMarkupAsText) {
  {
    std::lock_guard<std::mutex> g(module->lock);
    ProviderInfo p = Provider("<b >mod", false, "");
    p.path = "<font color=red>/lib/x.so";
    p.description = "<b >described";
    TokenInfo t = Token(11, "<font color=red size=7>card</font>", 0x4);
    t.model = "<b >model";
    t.manufacturer = "<font color=red>maker";
    t.serial = "<b >42";
    module->providers = {p};
    module->tokens.clear();
    module->tokens[key(p)] = {t};
    module->slotDescription = "<b >slot";
  }
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  for (const char* node : {"<b >mod", "<font color=red size=7>card</font>"}) {
    SCOPED_TRACE(node);
    selectText(w, node);
    ETableWidget* t = w->detailsTable();
    ASSERT_GT(t->rowCount(), 0);
    int marked = 0;
    for (int r = 0; r < t->rowCount(); ++r) {
      for (int c = 0; c < 2; ++c) {
        const QString tip = t->getModel()->data(t->getModel()->index(r, c), Qt::ToolTipRole).toString();
        EXPECT_EQ(shown(tip), t->getText(r, c).toStdString()) << r << "," << c;
        if (t->getText(r, c).contains('<')) ++marked;
      }
    }
    EXPECT_GE(marked, 3);
  }
}

TEST_F(TokensWindow, SeedingSendsSixtyFourGatheredBytes) {
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->tokens[key(module->providers[0])] = {Token(11, "sys token", 0x20 | 0x40)};
  }
  ModalScript script;
  // The start-up offer: the mouse over the dialog until it is full.
  script.then([](QWidget* d) {
    auto* dialog = qobject_cast<RngProgressDialog*>(d);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle().endsWith(" - Tokens"), true);
    EXPECT_EQ(dialog->labelText(), "Generating random...");
    for (int i = 0; i < 100000 && !dialog->complete(); ++i) {
      const QPointF at(10 + i % 200, 10 + i % 37);
      QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(dialog, &move);
      if (i % 16 == 0) QThread::usleep(37);
    }
  });
  // Offered once the reaction to the daemon's coming up is over.
  app->onServerAttach("test");
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return script.handlers.empty(); }, 10000));
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return QApplication::activeModalWidget() == nullptr; }, 10000));
  auto sent = module->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, 15u);
  EXPECT_EQ(sent[0].token.id, 11u);
  ASSERT_EQ(sent[0].texts.size(), 1u);
  EXPECT_EQ(sent[0].texts[0].size(), 64u);
  // Cancelled after some progress: nothing is sent; without a token waiting nothing is offered.
  script.then([](QWidget* d) {
    auto* dialog = qobject_cast<RngProgressDialog*>(d);
    ASSERT_NE(dialog, nullptr);
    for (uint8_t b : {0x5A, 0xA5}) dialog->addSample(b);
    EXPECT_EQ(dialog->value(), 2);
    QMetaObject::invokeMethod(dialog, "cancel", Qt::QueuedConnection);
  });
  trayapp::offerPendingTokenRngs();
  EXPECT_TRUE(module->take().empty());
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->tokens[key(module->providers[0])] = {Token(11, "sys token", 0x20)};
  }
  trayapp::offerPendingTokenRngs();
  EXPECT_TRUE(module->take().empty());
  EXPECT_TRUE(script.unexpected.empty());
}

// This process's CPU time (user and system), in seconds.
double cpuSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(TokensWindow, ALongReloadKeepsTheWindowDisabledAndHoldsItsClose) {
  TokenDialog* w = open();
  ASSERT_NE(w, nullptr);
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->reloadDelayMs = 3000;
  }
  bool disabledMeanwhile = false, closedMeanwhile = true;
  QTimer::singleShot(500, [&] {
    disabledMeanwhile = !w->isEnabled();
    w->close();
    closedMeanwhile = !w->isVisible();
  });
  QPointer<TokenDialog> alive(w);
  const double before = cpuSeconds();
  w->refresh();
  const double used = cpuSeconds() - before;
  {
    std::lock_guard<std::mutex> g(module->lock);
    module->reloadDelayMs = 0;
  }
  EXPECT_TRUE(disabledMeanwhile);
  EXPECT_FALSE(closedMeanwhile);
  EXPECT_LT(used, 0.3) << "CPU seconds while waiting";
  // The held close happens once the command is over.
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return alive.isNull() || !alive->isVisible(); }, 5000));
}

TEST(RngProgress, KeepsOnlyIrregularBytes) {
  const struct {
    int previous;  // -1: the first byte
    uint8_t byte;
    bool kept;
  } cases[] = {
      {-1, 0x96, true},   {-1, 0xF0, false},   {0x5A, 0xA5, true},  {0x53, 0xCA, false},
      {0x57, 0x1A, true}, {0x96, 0x96, false}, {0x69, 0x69, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    const uint8_t previous = static_cast<uint8_t>(c.previous);
    EXPECT_EQ(RngProgressDialog::irregular(c.previous < 0 ? nullptr : &previous, c.byte), c.kept);
  }
  RngProgressDialog dialog("seed", 4);
  EXPECT_TRUE(dialog.addSample(0x96));
  EXPECT_FALSE(dialog.addSample(0x96));
  EXPECT_TRUE(dialog.addSample(0x69));
  EXPECT_EQ(dialog.value(), 2);
  // One sample per key release, none for the same key twice in a row; mouse moves each give one.
  struct Counting : RngProgressDialog {
    Counting() : RngProgressDialog("seed", 64) {}
    bool addSample() override {
      ++offered;
      return RngProgressDialog::addSample();
    }
    int offered = 0;
  } counting;
  counting.show();
  for (Qt::Key k : {Qt::Key_A, Qt::Key_A, Qt::Key_B, Qt::Key_A, Qt::Key_unknown, Qt::Key_A}) {
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
    QCoreApplication::sendEvent(&counting, &release);
  }
  // A, B, A, and A again after the unknown key (which becomes the last key without a sample).
  EXPECT_EQ(counting.offered, 4);
  const QPointF at(5, 5);
  QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&counting, &move);
  EXPECT_EQ(counting.offered, 5);
}

TEST(TokenDialogs, CheckTheirInput) {
  ModalScript script;
  {
    TokenLoadDialog load(nullptr);
    script.thenAccept();
    load.ok();
    EXPECT_EQ(script.boxes, std::vector<QString>{"Empty module name."});
    load.findChildren<QLineEdit*>()[0]->setText(" ");
    script.thenAccept();
    load.ok();
    EXPECT_EQ(script.boxes.back(), "Empty file name.");
    load.userGroup()->setId(TokenLoadDialog::kCurrentUserOnly);
    EXPECT_FALSE(load.isUserProvider());
    EXPECT_TRUE(load.userName().isEmpty());
    load.userGroup()->setChecked(true);
    EXPECT_EQ(load.userName(), QString::fromUtf8(curproc_userName()));
    // The module file is looked for among shared libraries, or among all files.
    QStringList filters;
    script.then([&filters](QWidget* d) {
      if (auto* files = qobject_cast<QFileDialog*>(d)) filters = files->nameFilters();
      QMetaObject::invokeMethod(d, "reject", Qt::QueuedConnection);
    });
    load.browse();
    EXPECT_EQ(filters, QStringList({"Dynamic Library (*.so *.so.*)", "All Files (*.*)", "All Files (*)"}));
  }
  {
    TokenPasswordDialog soOnly(nullptr, true, false);
    EXPECT_TRUE(soOnly.isSoPin());
    EXPECT_FALSE(soOnly.typeGroup()->getButton(TokenPasswordDialog::kUserPin)->isEnabled());
    TokenPasswordDialog both(nullptr, true, true);
    EXPECT_FALSE(both.isSoPin());
    EXPECT_TRUE(both.savePin());
  }
  {
    ResetTokenDialog reset(nullptr, "agent");
    EXPECT_EQ(reset.label(), "agent");
    reset.show();
    reset.ok();
    EXPECT_EQ(reset.result(), QDialog::Accepted);
    EXPECT_TRUE(reset.userPin().isEmpty());
  }
  const std::vector<TokenInfo> tokens = {Token(1, "one", 0), Token(2, "two", 0)};
  {
    SelectTokenDialog outside(nullptr, tokens, 5);
    EXPECT_EQ(outside.chooser()->getCurrentIndex(), 0);
    SelectTokenDialog second(nullptr, tokens, 1);
    EXPECT_EQ(second.chooser()->getCurrentText(), "two");
  }
  script.thenReject();
  EXPECT_EQ(SelectTokenDialog::select(nullptr, tokens, 1), -1);
  script.thenAccept();
  EXPECT_EQ(SelectTokenDialog::select(nullptr, tokens, 1), 1);
  EXPECT_TRUE(script.unexpected.empty());
}

}  // namespace
