// The policy window and its edit dialog against the scripted bridge server standing in for the daemon's policy and
// certificate modules: the tree and the parameter rows of each entry, the button states, the activations with the
// other-user question, and the pages of the edit dialog with what OK writes and sends.
#include "app_env.h"
#include "policy/lsp_dialog.h"
#include "policy/lsp_edit_dialog.h"
#include "scripted_server.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <tokenhub/wire.h>
#include <uilogic/cert_records.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/lsp_records.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/edialog.h>
#include <widgetlib/epair.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using LSPcmd::LSPsettings_t;

// One module of the daemon: replies by command (a missing one refuses), every request kept with its payload.
class Scripted : public CommandListener {
public:
  explicit Scripted(int32_t module) : CommandListener(module) {}
  // The request is recorded before the reply is looked up, so a command that ends up refused still
  // shows in commands(). A reply stays scripted after use and answers each later request of that
  // command the same way, until set() replaces it.
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    requests.emplace_back(command, payload);
    const auto it = replies.find(command);
    if (it == replies.end()) return false;
    reply = it->second;
    return true;
  }
  std::vector<uint32_t> commands() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint32_t> out;
    for (const auto& r : requests) out.push_back(r.first);
    return out;
  }
  // Walks the requests from the newest back, so a command sent several times yields its latest
  // payload. A command that was never sent gives an empty string, the same as one sent with an
  // empty payload.
  std::string lastPayload(uint32_t command) {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->first == command) return it->second;
    return {};
  }
  void set(uint32_t command, std::string reply) {
    std::lock_guard<std::mutex> g(lock);
    replies[command] = std::move(reply);
  }
  // Forgets the recorded requests but keeps the scripted replies. Tests call it just before the
  // action under test, so that the command list they compare holds nothing from opening the window
  // or selecting an entry.
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    requests.clear();
  }

  // Guards both containers below. Two tests take it directly to drop replies; it is not recursive,
  // so set(), commands() and the other methods must not be called while it is held.
  std::mutex lock;
  std::map<uint32_t, std::string> replies;
  std::vector<std::pair<uint32_t, std::string>> requests;
};

std::string settingsReply(const LSPsettings_t& s) {
  std::string out;
  CommandStreamOut o(out);
  s.write(o);
  return out;
}

// The request record goes first and the info record after it, and the order must match what the
// reader takes off the stream. The kind, file name and source that the cases fill in travel in
// that first record.
std::string infoReply(const LSPcmd::LSPinfo_t& info) {
  std::string out;
  CommandStreamOut o(out);
  info.request.write(o);
  info.write(o);
  return out;
}

// One flag byte, then a string. The tests use 1 with an empty text for a command that succeeded,
// and 0 with a message for one that failed, as in textReply(0, "bad policy").
std::string textReply(uint8_t flag, const std::string& text) {
  std::string out;
  CommandStreamOut o(out);
  o.writeU8(flag);
  o.writeString(text);
  return out;
}

std::string nameReply(const std::string& name) {
  std::string out;
  CommandStreamOut(out).writeString(name);
  return out;
}

// The subject doubles as the object id, so certificates with different subjects also differ in id.
// The fixed issuer is what later shows up in labels, as in "Alice issued by Test CA".
CertInfo personal(const std::string& subject) {
  CertInfo c;
  c.subject = subject;
  c.issuer = "CN=Test CA,O=Lab";
  c.kind = CertKindPersonal;
  c.objectId = subject;
  return c;
}

// A count, then for each certificate its token record followed by the certificate record. With an
// empty vector the reply is just the zero count, a valid empty list rather than a refusal.
std::string certListReply(const std::vector<CertInfo>& certs) {
  std::string out;
  CommandStreamOut o(out);
  o.writeU32(static_cast<uint32_t>(certs.size()));
  for (const CertInfo& c : certs) {
    PKCS11::TokenInfo token;
    token.label = "token";
    PKCS11::WriteWire(o, token);
    WriteCertInfo(o, c);
  }
  return out;
}

std::string keyListReply(const std::vector<std::string>& names) {
  std::string out;
  CommandStreamOut o(out);
  o.writeU32(static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) {
    PKCS11::TokenInfo token;
    PKCS11::WriteWire(o, token);
    o.writeString(n);
  }
  return out;
}

// The stream has no field names, so position is everything: exactly sixteen strings follow the
// certificate, and the alternative name must be the third of them (index 2). One string more or
// less would shift all the fields after it.
std::string detailsReply(const CertInfo& cert, const std::string& altName) {
  std::string out;
  CommandStreamOut o(out);
  WriteCertInfo(o, cert);
  for (int i = 0; i < 16; ++i) o.writeString(i == 2 ? altName : std::string());
  o.writeU32(0);
  o.writeU64(0);
  o.writeString("");
  o.writeString("");
  return out;
}

// Answers the modal boxes and dialogs as they come, one script step each; records the texts of the boxes.
class ModalScript {
public:
  using Step = std::function<void(QWidget*)>;
  // A modal dialog runs its own event loop inside the call that opened it, so the test body is
  // blocked until something closes the dialog. The timer keeps firing in that loop and answers
  // from there. It is a member, so the polling ends with the script object.
  ModalScript() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      // A window already answered is skipped, since the timer may fire again before it has gone;
      // without this, one dialog could use up the steps meant for the next ones. A window not yet
      // visible is left for a later tick.
      if (!modal || modal == last || !modal->isVisible()) return;
      last = modal;
      if (auto* box = qobject_cast<QMessageBox*>(modal)) texts.push_back(box->text());
      // With no step left the window is asked to close, so that an unexpected box does not leave
      // the test blocked. Its text has been recorded by then, and a check of texts will show it.
      if (steps.empty()) {
        modal->close();
        return;
      }
      Step step = steps.front();
      steps.erase(steps.begin());
      step(modal);
    });
    timer.start(20);
  }
  void add(Step step) { steps.push_back(std::move(step)); }

  // The text is compared without the '&' that marks a mnemonic, on a copy, so the button keeps its
  // own. If no button matches, the window is closed instead, so a wrong caption shows as a failed
  // expectation later on.
  static Step pressButton(const QString& text) {
    return [text](QWidget* w) {
      for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
        if (b->text().remove('&') == text) {
          b->click();
          return;
        }
      w->close();
    };
  }
  // A QMessageBox is a QDialog too, so it has to be tested first. done(Ok) makes its exec() return
  // the standard button value, whereas accept() would return 1, which is no button.
  static Step accept() {
    return [](QWidget* w) {
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        box->done(QMessageBox::Ok);
      } else if (auto* d = qobject_cast<QDialog*>(w)) {
        d->accept();
      }
    };
  }
  static Step reject() {
    return [](QWidget* w) {
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    };
  }

  // Filled from message boxes alone. Other dialogs use up a step but add no text, so a run with
  // three steps may well leave two texts.
  std::vector<QString> texts;

private:
  QTimer timer;
  QPointer<QWidget> last;  // null again once that window is gone, whose address a later one may reuse
  std::vector<Step> steps;
};

std::vector<std::pair<QString, QString>> rowsOf(LSPDialog* window) {
  std::vector<std::pair<QString, QString>> rows;
  ParamTable* t = window->parameters();
  for (int r = 0; r < t->getModel()->getRowCount(); ++r)
    rows.emplace_back(t->getModel()->getCell(r, 0), t->getModel()->getCell(r, 1));
  return rows;
}

class PolicyWindow : public testing::Test {
protected:
  // The listeners and the default empty lists are in place before the server starts. The pooled
  // sessions are closed so that this test does not go on with a connection left by an earlier one.
  // A test overrides the defaults simply by calling set() again.
  void SetUp() override {
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    AddCommandListener(&policy);
    AddCommandListener(&certs);
    certs.set(19, certListReply({}));
    certs.set(10, keyListReply({}));
    server.start();
    for (SessionId_t id : {SessionCommon, SessionCertificates}) SessionsPool::CloseSession(id);
    // The pool's policy session opens on first use: give it the time a loaded machine needs.
    bridge::tuning::setConnectWaitMs(5000);
    trayapp::registerPolicyWindow();
  }
  // The order matters: windows go first, while the server can still answer them, then the
  // sessions, then the server, and the listeners last. The listeners are members of the fixture
  // and must be unregistered before they are destroyed.
  void TearDown() override {
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    // Windows released with deleteLater() are destroyed by this event, which plain event
    // processing from a test body does not deliver. Sending it here runs their destructors before
    // the sessions and the server go away.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (SessionId_t id : {SessionCommon, SessionCertificates}) SessionsPool::CloseSession(id);
    server.stop();
    bridge::tuning::setConnectWaitMs(50);
    DelCommandListener(&policy);
    DelCommandListener(&certs);
    // An empty factory replaces whatever is registered for types 2 to 8, the policy window's 5
    // among them, so later tests in the same process do not inherit it.
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
  }
  // Gives null when the window was not created or is of another class, which is why the callers
  // assert on it before going on.
  LSPDialog* open() { return qobject_cast<LSPDialog*>(app->showWindow(trayapp::kWindowPolicy)); }

  Application* app = nullptr;
  Scripted policy{MODULE_POLICY};
  Scripted certs{MODULE_CERTIFICATES};
  // Declared after the two listeners, so it is destroyed before them even when a failed assertion
  // cuts a test short.
  uilogic_test::ScriptedServer server;
};

// No reply is scripted for the policy module here, so whatever the window asks it is refused. That
// is what the failure text at the end relies on; the startup entry shows the same pane with an
// empty label.
TEST_F(PolicyWindow, TreeOfEntriesAndTheStartupEntryDisablesEverything) {
  LSPDialog* window = open();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->getWindowType(), 5);
  EXPECT_TRUE(window->windowTitle().endsWith(" - Policy Management"));
  LSPTree* tree = window->policyTree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->headerItem()->text(0), "Policy");
  EXPECT_EQ(tree->headerItem()->text(1), "Purpose");
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Current Policy");
  EXPECT_EQ(tree->topLevelItem(0)->text(1), "Policy stored in driver");
  QTreeWidgetItem* startup = tree->topLevelItem(1);
  EXPECT_EQ(startup->text(0), "Startup Policy");
  EXPECT_TRUE(startup->isExpanded());
  ASSERT_EQ(startup->childCount(), 3);
  const int kinds[] = {1, 2, 3};
  const char* names[] = {"Default Driver Policy (DDP)", "System Policy", "User Policy"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(startup->child(i)->type(), kinds[i]);
    EXPECT_EQ(startup->child(i)->text(0), names[i]);
  }

  window->selectEntry(kLspStartup);
  EXPECT_EQ(window->pane()->currentIndex(), 1);
  EXPECT_EQ(window->failureLabel()->text(), "");
  EXPECT_FALSE(window->activateButton()->isEnabled());
  EXPECT_FALSE(window->editButton()->isEnabled());
  EXPECT_FALSE(window->viewButton()->isEnabled());
  // Selecting entries may have sent requests. From here on, an empty list proves that neither the
  // menu nor the double click asked the daemon for anything.
  policy.clear();
  // No menu with every button off, and double click does nothing there.
  ModalScript script;
  QMetaObject::invokeMethod(window, "onContextMenu", Q_ARG(QPoint, QPoint(5, 5)));
  QMetaObject::invokeMethod(window, "onDblClick");
  EXPECT_TRUE(policy.commands().empty());
  EXPECT_TRUE(script.texts.empty());

  // A daemon that refuses shows the failure text.
  window->selectEntry(kLspSystem);
  EXPECT_EQ(window->pane()->currentIndex(), 1);
  EXPECT_EQ(window->failureLabel()->text(), "Could not get policy parameters.");
  EXPECT_FALSE(window->activateButton()->isEnabled());
}

// Table-driven: each case scripts the reply, selects an entry and compares the full list of rows,
// order included. Fields a case leaves alone keep the record's defaults, which is where rows such
// as "Log Level: Debug" and "Timeout: 10" come from.
TEST_F(PolicyWindow, RowsOfTheRunningPolicyAndOfTheStartupSources) {
  struct Case {
    const char* what;
    int entry;
    std::function<void(Scripted&)> prepare;
    std::vector<std::pair<QString, QString>> rows;
  };
  // Builds the reply to command 2 from a default record: the kind is set first, then the case's
  // own lambda fills in what it needs.
  const auto info = [](uint32_t kind, auto fill) {
    LSPcmd::LSPinfo_t i;
    i.request.kind = kind;
    fill(i);
    return infoReply(i);
  };
  const std::vector<Case> cases = {
      {"system policy file running",
       kLspCurrent,
       [&](Scripted& p) {
         p.set(2, info(LSPcmd::kKindSystemFile, [](LSPcmd::LSPinfo_t& i) { i.request.fileName = "/etc/p.lsp"; }));
       },
       {{"Active Policy", "System Policy"}, {"Source", "File"}, {"Path", "/etc/p.lsp"}}},
      {"user gate running with its time",
       kLspCurrent,
       [&](Scripted& p) {
         // The expected row formats the same 1700000000 seconds in local time, so the case passes
         // in whatever time zone the machine is set to.
         p.set(2, info(LSPcmd::kKindUserGate, [](LSPcmd::LSPinfo_t& i) { i.activatedAt = 1700000000; }));
       },
       {{"Active Policy", "User Policy"},
        {"Source", "IPsec gate"},
        {"Activation Time", QDateTime::fromSecsSinceEpoch(1700000000).toLocalTime().toString(Qt::TextDate)}}},
      {"driver default running",
       kLspCurrent,
       [&](Scripted& p) {
         p.set(2, info(LSPcmd::kKindDefaultDriver, [](LSPcmd::LSPinfo_t& i) { i.request.ddpMode = 1; }));
       },
       {{"Active Policy", "Default Driver Policy"}, {"Policy Type", "Drop All except DHCP"}}},
      {"server with a named certificate running",
       kLspCurrent,
       [&](Scripted& p) {
         // This case and the next two differ in how much of the certificate is known. With its
         // text present, subject, issuer, serial and algorithm get a row each; with servers alone
         // there is one "Any Personal Certificate" row; with neither there is no certificate row
         // at all.
         p.set(2, info(LSPcmd::kKindSystemServer, [](LSPcmd::LSPinfo_t& i) {
                 i.request.source.servers = "10.1.1.1";
                 i.request.source.certSubject = "CN=me";
                 i.certText = "CN=me";
                 i.certSecond = "CN=ca";
                 i.certThird = "0A";
                 i.certKeyAlg = 0xFFFF;
               }));
       },
       {{"Active Policy", "System Policy"},
        {"Source", "PMP Server + Certificate"},
        {"Policy Server(s)", "10.1.1.1"},
        {"Certificate Subject", "CN=me"},
        {"Certificate Issuer", "CN=ca"},
        {"Certificate Serial", "0A"},
        {"Certificate Algorithm", "Unknown"},
        {"IKE Id Type", "DN"},
        {"Log Level", "Debug"},
        {"Timeout", "10"}}},
      {"server with any certificate running",
       kLspCurrent,
       [&](Scripted& p) {
         p.set(2, info(LSPcmd::kKindSystemServer, [](LSPcmd::LSPinfo_t& i) { i.request.source.servers = "10.1.1.1"; }));
       },
       {{"Active Policy", "System Policy"},
        {"Source", "PMP Server + Certificate"},
        {"Policy Server(s)", "10.1.1.1"},
        {"Certificate", "Any Personal Certificate"},
        {"IKE Id Type", "DN"},
        {"Log Level", "Debug"},
        {"Timeout", "10"}}},
      // As another user than an administrator gets it: servers, subject and certificate cleared.
      {"server with a withheld certificate running",
       kLspCurrent,
       [&](Scripted& p) { p.set(2, info(LSPcmd::kKindSystemServer, [](LSPcmd::LSPinfo_t&) {})); },
       {{"Active Policy", "System Policy"},
        {"Source", "PMP Server + Certificate"},
        {"Policy Server(s)", ""},
        {"IKE Id Type", "DN"},
        {"Log Level", "Debug"},
        {"Timeout", "10"}}},
      {"driver default settings",
       kLspDriverDefault,
       [&](Scripted& p) {
         LSPsettings_t s;
         s.ddpLogLevel = 2;
         p.set(3, settingsReply(s));
       },
       {{"Policy Type", "Pass All"}, {"Log Level", "Details"}}},
      {"system server with a key",
       kLspSystem,
       [&](Scripted& p) {
         // The settings of the startup entries come through command 3, not 2. The identity is
         // shown as stored: type 5 is labelled as hex and "616263" is not turned back into "abc".
         LSPsettings_t s;
         s.sourceKind = 2;
         s.source.authMethod = LSPcmd::kAuthPresharedKey;
         s.source.servers = "pmp.example";
         s.source.pskName = "abc";
         s.source.idType = 5;
         s.source.idValue = "616263";
         s.source.logLevel = 1;
         s.source.timeout = 30;
         p.set(3, settingsReply(s));
       },
       {{"Source", "PMP Server + Key"},
        {"Policy Server(s)", "pmp.example"},
        {"Pre-shared Key Name", "abc"},
        {"IKE Id Type", "Key ID (hex)"},
        {"IKE Id Data", "616263"},
        {"Log Level", "Events"},
        {"Timeout", "30"}}},
      {"system none",
       kLspSystem,
       [&](Scripted& p) { p.set(3, settingsReply(LSPsettings_t{})); },
       {{"Source", "Default Driver Policy"}}},
      {"user none and any certificate",
       kLspUser,
       [&](Scripted& p) { p.set(13, settingsReply(LSPsettings_t{})); },
       {{"Source", "None (Use System)"}}},
      {"user gates",
       kLspUser,
       [&](Scripted& p) {
         // Each gate adds three rows, in the order of the list. An empty subject is worded as any
         // personal certificate, while an empty destination stays an empty cell.
         LSPsettings_t s;
         s.sourceKind = 5;
         s.gates = {{"192.0.2.1", "", "10.0.0.0/8"}, {"192.0.2.2", "CN=gw", ""}};
         p.set(13, settingsReply(s));
       },
       {{"Source", "IPsec gate"},
        {"Gate address", "192.0.2.1"},
        {"Certificate Subject", "Any Personal Certificate"},
        {"Destination", "10.0.0.0/8"},
        {"Gate address", "192.0.2.2"},
        {"Certificate Subject", "CN=gw"},
        {"Destination", ""}}},
  };
  LSPDialog* window = open();
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    {
      // Replies of the previous case are dropped so that they cannot answer for this one. The
      // block ends before prepare() runs, because set() takes the same lock.
      std::lock_guard<std::mutex> g(policy.lock);
      policy.replies.clear();
    }
    c.prepare(policy);
    // Consecutive cases often use the same entry, and selecting an entry that is already current
    // would be no change. Passing through the startup entry makes each case a fresh selection that
    // reads the new reply.
    window->selectEntry(kLspStartup);
    window->selectEntry(c.entry);
    EXPECT_EQ(window->pane()->currentIndex(), 0) << c.what;
    EXPECT_EQ(rowsOf(window), c.rows) << c.what;
    EXPECT_TRUE(window->activateButton()->isEnabled()) << c.what;
    EXPECT_EQ(window->editButton()->isEnabled(), c.entry != kLspCurrent) << c.what;
    EXPECT_EQ(window->viewButton()->isEnabled(), c.entry == kLspCurrent) << c.what;
  }
}

// Command 15 returns the name of the user whose policy is active, and a name that is not the
// caller's brings up the question. The system entry then activates with 7 and the user entry with
// 10, so both run through the same loop.
TEST_F(PolicyWindow, OtherUsersPolicyAsksFirstAndDecliningSendsNothing) {
  policy.set(3, settingsReply(LSPsettings_t{}));
  policy.set(13, settingsReply(LSPsettings_t{}));
  policy.set(15, nameReply("somebody-else"));
  policy.set(7, textReply(1, ""));
  policy.set(10, textReply(1, ""));
  LSPDialog* window = open();
  ASSERT_NE(window, nullptr);
  for (const int entry : {kLspSystem, kLspUser}) {
    window->selectEntry(entry);
    policy.clear();
    {
      // The inner block ends this script before the next one is created. Two scripts alive
      // together would both poll, and both would answer the same box.
      ModalScript script;
      script.add(ModalScript::pressButton("Cancel"));
      QMetaObject::invokeMethod(window, "onActivate");
      ASSERT_EQ(script.texts.size(), 1u);
      EXPECT_EQ(script.texts[0],
                "User 'somebody-else' already activate his policy. Do you want to activate your policy?");
    }
    EXPECT_EQ(policy.commands(), std::vector<uint32_t>{15}) << entry;

    policy.clear();
    ModalScript script;
    script.add(ModalScript::pressButton("Activate"));
    QMetaObject::invokeMethod(window, "onActivate");
    const std::vector<uint32_t> sent = policy.commands();
    // The list is searched rather than compared as a whole, since activation may be surrounded by
    // other requests such as the name lookup.
    EXPECT_NE(std::find(sent.begin(), sent.end(), entry == kLspSystem ? 7u : 10u), sent.end()) << entry;
  }

  // A refused activation shows the daemon's text after a blank line.
  policy.set(15, nameReply(""));
  policy.set(7, textReply(0, "bad policy"));
  window->selectEntry(kLspSystem);
  ModalScript script;
  script.add(ModalScript::accept());
  QMetaObject::invokeMethod(window, "onActivate");
  ASSERT_EQ(script.texts.size(), 1u);
  EXPECT_EQ(script.texts[0], "System policy activation was failed\n\nbad policy");
}

// With the user's policy marked active, the daemon's attach activates it again as the on/off action does: asking
// first when another user's policy is active, and a refusal sends nothing more.
TEST_F(PolicyWindow, AttachAsksBeforeReplacingAnotherUsersPolicy) {
  // The policy is first activated through the controller, so that the request mark names the
  // user's policy. The requests of that step are cleared before the attach, which leaves the name
  // lookup as the single command expected afterwards.
  policy.set(13, settingsReply(LSPsettings_t{}));
  policy.set(10, textReply(1, ""));
  std::string message;
  ASSERT_TRUE(LSPController().cmdActivateUser("", message, "test")) << message;
  ASSERT_TRUE(LSPController::requestIsUser());
  policy.set(15, nameReply("alice"));
  policy.clear();
  {
    ModalScript script;
    script.add(ModalScript::pressButton("Cancel"));
    app->onServerAttach("attach to tunneld");
    ASSERT_EQ(script.texts.size(), 1u);
    EXPECT_EQ(script.texts[0], "User 'alice' already activate his policy. Do you want to activate your policy?");
  }
  EXPECT_EQ(policy.commands(), std::vector<uint32_t>{15});
  EXPECT_TRUE(LSPController::requestIsUser());
  policy.set(6, textReply(1, ""));
  // The request mark is read through a static function and so outlives this fixture. Asking for
  // the driver default policy keeps the user's mark from reaching later tests; command 6 is
  // scripted just before so that it succeeds.
  LSPController().cmdActivateDDP("");
}

TEST_F(PolicyWindow, KeyPageChecksAndWritesTheRecord) {
  certs.set(10, keyListReply({"abc", "ключ"}));
  LSPsettings_t settings;
  settings.sourceKind = 2;
  settings.source.authMethod = LSPcmd::kAuthPresharedKey;
  settings.source.pskName = "abc";
  settings.source.idType = 5;
  LSPEditDialog dialog(nullptr, kLspSystem, settings);
  ASSERT_TRUE(dialog.isBuilt());
  EXPECT_EQ(dialog.sourcePair()->getCurrentText(), "PMP Server + Key");
  auto* page = qobject_cast<LSPEditPageKey*>(dialog.shownPage());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->keyPair->getCurrentText(), "abc");

  // A copy of the stored settings, so that the comparison after the refused apply() shows it wrote
  // nothing. An error must leave the record as it was, not half filled.
  LSPsettings_t out = settings;
  EXPECT_EQ(page->apply(out), "Server address must be specified");
  EXPECT_EQ(out, settings);
  page->server.servers->setEditText("pmp.example");
  EXPECT_EQ(page->apply(out), "");
  // The hex identity is made from the key's name: 'a', 'b' and 'c' are 0x61, 0x62 and 0x63, which
  // gives "616263". Nothing was typed into the value box.
  EXPECT_EQ(out.source.idValue, "616263");
  EXPECT_EQ(out.source.pskName, "abc");
  EXPECT_EQ(out.sourceKind, 2u);
  EXPECT_EQ(out.source.authMethod, 1u);

  // A name outside Latin-1 cannot form the hex identity; with "Key ID" it is sent as it is.
  page->keyPair->setCurrentIndex(1);
  LSPsettings_t refused = settings;
  EXPECT_FALSE(page->apply(refused).isEmpty());
  EXPECT_EQ(refused, settings);
  page->typePair->setCurrentId(0);
  EXPECT_EQ(page->apply(out), "");
  EXPECT_EQ(out.source.idValue, "ключ");
  // Type 1 has no value to fall back on, unlike the key identities, which take the key's name, so
  // an empty box is an error here.
  page->typePair->setCurrentId(1);
  EXPECT_EQ(page->apply(out), "IKE id value must be specified");
}

// The combo shows a problem as an extra row, and apply() returns that row's text as its error. An
// empty stored name is no problem: the first key is taken, "a" in the second case.
TEST_F(PolicyWindow, KeyComboErrorRows) {
  struct Case {
    std::vector<std::string> keys;
    std::string wanted;
    QString shown;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, "gone", "Error: Policy refers to non-existent key"},
      {{"a", "b"}, "", "a"},
      {{}, "a", "Error: Database does not contain pre-shared keys"},
  };
  for (const Case& c : cases) {
    certs.set(10, keyListReply(c.keys));
    LSPsettings_t settings;
    settings.source.pskName = c.wanted;
    settings.source.idType = 0;  // "Key ID": an empty value takes the key's name
    LSPEditDialog dialog(nullptr, kLspSystem, settings);
    ASSERT_TRUE(dialog.isBuilt());
    // These settings do not choose the key source, so this page need not be the one shown. It is
    // found by its class among the dialog's pages instead.
    auto* page = dialog.pages()->findChild<LSPEditPageKey*>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->keyPair->getCurrentText(), c.shown);
    page->server.servers->setEditText("s");
    LSPsettings_t out;
    EXPECT_EQ(page->apply(out), c.shown == "a" ? QString() : c.shown);
  }
  // Without the key list the dialog is not built.
  {
    // Erased by hand because Scripted has no call to remove a reply. Command 10 is then refused,
    // which differs from the empty list of the third case: there the dialog opens with an error
    // row, here it is not built.
    std::lock_guard<std::mutex> g(certs.lock);
    certs.replies.erase(10);
  }
  certs.set(19, certListReply({}));
  // Must exist before the dialog does, because the box comes up inside the dialog's constructor.
  ModalScript script;
  script.add(ModalScript::accept());
  LSPsettings_t settings;
  LSPEditDialog dialog(nullptr, kLspSystem, settings);
  EXPECT_FALSE(dialog.isBuilt());
  EXPECT_EQ(script.texts, std::vector<QString>{"Cannot get pre-shared key list"});
}

// A stored identity type the page does not offer (the store's default "Key ID" on the certificate page, a
// certificate's DN on the key page) selects the page's first type: a blank box sent -1 as the type, which the
// daemon refused.
TEST_F(PolicyWindow, StoredIdTypeThePageDoesNotOfferSelectsItsFirst) {
  const CertInfo mine = personal("CN=Alice,O=Lab");
  certs.set(19, certListReply({mine}));
  certs.set(16, detailsReply(mine, ""));
  certs.set(10, keyListReply({"abc"}));
  struct Case {
    int page;
    uint32_t storedType;
    QString shown;
    uint32_t written;
  };
  // For the system entry, source 2 is the certificate page and 3 the key page. Stored type 0
  // becomes "DN", written as 4, and stored type 4 becomes "IP", written as 1; each stored type
  // belongs to the other page.
  for (const Case& c : {Case{2, 0, "DN", 4}, Case{3, 4, "IP", 1}}) {
    SCOPED_TRACE(c.page);
    LSPsettings_t settings;
    settings.source.authMethod = LSPcmd::kAuthSignature;
    settings.source.idType = c.storedType;
    LSPEditDialog dialog(nullptr, kLspSystem, settings);
    ASSERT_TRUE(dialog.isBuilt());
    dialog.sourcePair()->setCurrentIndex(c.page);
    LSPsettings_t out = settings;
    QString error;
    if (auto* cert = qobject_cast<LSPEditPageCert*>(dialog.shownPage())) {
      cert->certPair->setCurrentIndex(0);
      EXPECT_EQ(cert->typePair->getCurrentText(), c.shown);
      cert->server.servers->setEditText("pmp.example");
      error = cert->apply(out);
    } else {
      auto* key = qobject_cast<LSPEditPageKey*>(dialog.shownPage());
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->typePair->getCurrentText(), c.shown);
      key->server.servers->setEditText("pmp.example");
      // An IP identity needs a value, so one is entered here; the certificate branch can do
      // without.
      key->valuePair->setEditText("192.0.2.5");
      error = key->apply(out);
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(out.source.idType, c.written);
  }
}

TEST_F(PolicyWindow, CertificatePageAndGatePage) {
  CertInfo mine = personal("CN=Alice,O=Lab");
  mine.keyAlg = 0xFFFF;
  CertInfo ca = personal("CN=Root");
  ca.kind = CertKindTrusted;
  // The trusted certificate is listed first on purpose: if it were not filtered out, it would take
  // the row where "Alice" is expected.
  certs.set(19, certListReply({ca, mine}));
  certs.set(16, detailsReply(mine, "DNS=alice.example,IP=192.0.2.7"));

  LSPsettings_t settings;
  settings.sourceKind = 2;
  // No listed certificate has this subject, so the combo starts with three rows: any certificate,
  // Alice and the error row. Choosing a real one brings it down to two.
  settings.source.certSubject = "CN=Nobody";
  LSPEditDialog dialog(nullptr, kLspUser, settings);
  ASSERT_TRUE(dialog.isBuilt());
  auto* page = qobject_cast<LSPEditPageCert*>(dialog.shownPage());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->certPair->getCurrentText(), "Error: Policy refers to non-existent certificate");
  page->server.servers->setEditText("pmp");
  LSPsettings_t out;
  EXPECT_EQ(page->apply(out), "Error: Policy refers to non-existent certificate");
  // Only personal certificates are offered; choosing one removes the error row.
  ASSERT_EQ(page->certPair->count(), 3);
  EXPECT_EQ(page->certPair->getText(0), "Any Personal Certificate");
  EXPECT_EQ(page->certPair->getText(1), "Alice issued by Test CA");
  page->certPair->setCurrentIndex(1);
  EXPECT_EQ(page->certPair->count(), 2);
  std::vector<QString> types;
  for (int i = 0; i < page->typePair->count(); ++i) types.push_back(page->typePair->getText(i));
  EXPECT_EQ(types, (std::vector<QString>{"DN", "DNS", "IP"}));
  EXPECT_EQ(page->valuePair->getEditText(), "CN=Alice,O=Lab");
  page->typePair->setCurrentId(2);
  EXPECT_EQ(page->valuePair->getEditText(), "alice.example");
  EXPECT_EQ(page->apply(out), "");
  EXPECT_EQ(out.source.certSubject, "CN=Alice,O=Lab");
  EXPECT_EQ(out.source.idType, 2u);
  // The box shows alice.example, yet only the type is stored: the value belongs to the certificate
  // and is not copied into the settings.
  EXPECT_TRUE(out.source.idValue.empty());
  // Any personal certificate offers the four types and no value.
  page->certPair->setCurrentIndex(0);
  EXPECT_EQ(page->typePair->count(), 4);
  // The dialog is never shown in this test, so isVisible() would be false for every widget.
  // isVisibleTo() tells whether the box would appear once its page does.
  EXPECT_FALSE(page->valuePair->isVisibleTo(page));

  // An empty gate list opens one empty block, which OK refuses.
  dialog.sourcePair()->setCurrentIndex(3);
  auto* gates = qobject_cast<LSPEditPageGate*>(dialog.shownPage());
  ASSERT_NE(gates, nullptr);
  ASSERT_EQ(gates->views.size(), 1u);
  EXPECT_EQ(gates->apply(out), "Server address must be specified");
  gates->views[0]->addressPair->setEditText("192.0.2.1");
  EXPECT_EQ(gates->apply(out), "");
  ASSERT_EQ(out.gates.size(), 1u);
  // The empty subject stands for any personal certificate, the same meaning it has in the
  // parameter rows. The source kind changes to 5 although this record was last written by the
  // certificate page.
  EXPECT_EQ(out.gates[0].certSubject, "");
  EXPECT_EQ(out.sourceKind, 5u);
}

TEST_F(PolicyWindow, CertificateLabelMarksValidity) {
  CertInfo c = personal("E=x@example,O=Lab");
  // Without an issuer the label has no "issued by" part, and without a CN in the subject it falls
  // back to the e-mail address, so the validity prefix can be checked alone.
  c.issuer.clear();
  // The year sits from bit 40 up and the lower fields stay zero. 2000 lies before the present time
  // and 9000 after it, so the result does not hang on the day the test runs.
  const PackedTime past = PackedTime(2000) << 40;
  const PackedTime future = PackedTime(9000) << 40;
  c.validFrom = past;
  c.validTo = future;
  EXPECT_EQ(certificateLabel(c), "x@example");
  c.validFrom = future;
  EXPECT_EQ(certificateLabel(c), "(Not valid yet) x@example");
  c.validFrom = past;
  c.validTo = past;
  EXPECT_EQ(certificateLabel(c), "(Expired) x@example");
  // With neither CN nor e-mail address the whole subject serves as the label, so a certificate
  // never ends up nameless.
  c.subject = "O=Only";
  c.validTo = future;
  EXPECT_EQ(certificateLabel(c), "O=Only");
  // An empty CN names nothing: the e-mail address does.
  c.subject = "CN=,E=x@example";
  EXPECT_EQ(certificateLabel(c), "x@example");
}

TEST_F(PolicyWindow, EditSendsTheChangedSettingsAndOffersActivation) {
  LSPsettings_t stored;
  stored.sourceKind = 2;
  stored.source.authMethod = LSPcmd::kAuthPresharedKey;
  stored.source.servers = "pmp.example";
  stored.source.pskName = "abc";
  stored.source.idType = 5;
  stored.source.idValue = "616263";
  policy.set(3, settingsReply(stored));
  // Flag 0 on the write command: the daemon has the settings but could not put them in its file.
  // The window must warn and still go on to offer activation, not treat the edit as lost.
  policy.set(4, textReply(0, "cannot write the settings file"));
  certs.set(19, certListReply({}));
  certs.set(10, keyListReply({"abc"}));
  LSPDialog* window = open();
  ASSERT_NE(window, nullptr);
  window->selectEntry(kLspSystem);
  policy.clear();

  ModalScript script;
  script.add(ModalScript::accept());           // the edit dialog: OK as loaded
  script.add(ModalScript::accept());           // the warning that the daemon did not store them
  script.add(ModalScript::pressButton("No"));  // no activation
  // Blocks until all three modal windows have been answered, in the order of the steps above.
  // Answering "No" at the end is why no activation command shows in the list that follows.
  QMetaObject::invokeMethod(window, "onEdit");
  // Unsaved: read back, they are what was sent.
  EXPECT_EQ(policy.commands(), (std::vector<uint32_t>{3, 4, 3, 3}));
  LSPsettings_t sent;
  const std::string payload = policy.lastPayload(4);
  CommandStreamIn in(payload);
  // Decodes what was sent with the record's own read(), the reverse of settingsReply(). The
  // identity is still "616263", so accepting the dialog unchanged does not encode the hex text a
  // second time.
  sent.read(in);
  EXPECT_EQ(sent.source.idValue, "616263");
  ASSERT_EQ(script.texts.size(), 2u);
  EXPECT_EQ(script.texts[0],
            "Unable to save settings to file. Settings are loaded into tunneld, but will roll back after restart.");
  EXPECT_EQ(script.texts[1], "Do you want to activate changed policy?");
}

}  // namespace
