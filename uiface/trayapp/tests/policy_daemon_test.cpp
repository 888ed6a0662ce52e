// The policy window against a real daemon in a private root (root): the machine's file source as the window shows
// it, its activation from the window putting the file in force (the running-policy entry and statcon agree), a path
// the daemon refuses shown as a failure, and a source changed in the edit dialog that the daemon stores and, once
// activated, runs; the policy-server pages over the pre-shared keys and the certificate of a SoftHSM2 token. The
// settings window over the same store, and the plug-in window over the kernel GOST plug-in of a kernel host,
// installed with provtool.
#include "app_env.h"
#include "policy/lsp_dialog.h"
#include "logview/log_pro_tab.h"
#include "plugins/plugin_dialog.h"
#include "policy/lsp_edit_dialog.h"
#include "settings/other_settings.h"
#include "settings/zoziduv_table.h"

#include <ipclink/client.h>
#include <uilogic/certs_controller.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/tokens_controller.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

// Answers the modal windows in turn; records the texts of the boxes and closes what nobody scripted.
class Modals {
public:
  using Step = std::function<void(QWidget*)>;
  Modals() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal == last || !modal->isVisible()) return;
      last = modal;
      if (auto* box = qobject_cast<QMessageBox*>(modal)) texts.push_back(box->text());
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
  static Step press(const QString& text) {
    return [text](QWidget* w) {
      for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
        if (b->text().remove('&') == text) {
          b->click();
          return;
        }
      }
      w->close();
    };
  }
  std::vector<QString> texts;

private:
  QTimer timer;
  QPointer<QWidget> last;
  std::vector<Step> steps;
};

QString rowValue(LSPDialog& window, const QString& name) {
  ETableModel* m = window.parameters()->getModel();
  for (int r = 0; r < m->getRowCount(); ++r)
    if (m->getCell(r, 0) == name) return m->getCell(r, 1);
  return "<none>";
}

TEST(PolicyWindowOnDaemon, ActivatingAndEditingTheSystemPolicy) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  const std::string first = root.path + "/first.lsp";
  const std::string second = root.path + "/second.lsp";
  std::ofstream(first) << "# encoding: UTF-8\nheader header( title = \"window policy one\" )\n";
  std::ofstream(second) << "# encoding: UTF-8\nheader header( title = \"window policy two\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", first);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  SessionsPool::CloseSession(SessionLSP);

  const std::string statcon = "VELTRAN_ROOT='" + root.path + "' " + std::string(STATCON_PROGRAM) + " -pp";
  {
    LSPDialog window(nullptr);
    window.selectEntry(kLspSystem);
    ASSERT_EQ(window.pane()->currentIndex(), 0) << root.eventLog();
    EXPECT_EQ(rowValue(window, "Source"), "File");
    EXPECT_EQ(rowValue(window, "Path"), QString::fromStdString(first));

    {
      Modals modals;
      QMetaObject::invokeMethod(&window, "onActivate");
      EXPECT_EQ(modals.texts, std::vector<QString>{});
    }
    std::string out;
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          out = run(statcon);
          return out.find("title: window policy one") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << out << root.eventLog();
    window.selectEntry(kLspCurrent);
    EXPECT_EQ(rowValue(window, "Active Policy"), "System Policy");
    EXPECT_EQ(rowValue(window, "Source"), "File");
    EXPECT_EQ(rowValue(window, "Path"), QString::fromStdString(first));
    EXPECT_NE(rowValue(window, "Activation Time"), "<none>");
    EXPECT_TRUE(window.viewButton()->isEnabled());

    const auto namePath = [](const std::string& path) {
      return [path](QWidget* w) {
        auto* dialog = qobject_cast<LSPEditDialog*>(w);
        auto* page = dialog ? qobject_cast<LSPEditPageFile*>(dialog->shownPage()) : nullptr;
        if (!page) {
          w->close();
          return;
        }
        page->pathPair->setEditText(QString::fromStdString(path));
        dialog->accept();
      };
    };
    // A path with a line break (pasted, or a file so named) is refused by the daemon, which stores nothing: a
    // failure, with no offer to activate the settings it kept.
    window.selectEntry(kLspSystem);
    {
      Modals refused;
      refused.add(namePath(root.path + "/two\nlines.lsp"));
      QMetaObject::invokeMethod(&window, "onEdit");
      EXPECT_EQ(refused.texts, std::vector<QString>{"Could not set policy parameters."});
    }
    LSPcmd::LSPsettings_t kept;
    ASSERT_TRUE(LSPController().cmdGetSettings(kept));
    EXPECT_EQ(kept.fileName, first);
    EXPECT_EQ(rowValue(window, "Path"), QString::fromStdString(first));

    // The edit dialog names the second file; the daemon stores it and, on Yes, runs it.
    Modals editing;
    editing.add(namePath(second));
    editing.add(Modals::press("Yes"));
    QMetaObject::invokeMethod(&window, "onEdit");
    ASSERT_EQ(editing.texts.size(), 1u);
    EXPECT_EQ(editing.texts[0], "Do you want to activate changed policy?");
    LSPcmd::LSPsettings_t stored;
    ASSERT_TRUE(LSPController().cmdGetSettings(stored));
    EXPECT_EQ(stored.fileName, second);
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          out = run(statcon);
          return out.find("title: window policy two") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << out << root.eventLog();
    EXPECT_NE(out.find("file path: " + second), std::string::npos) << out;
  }
  SessionsPool::CloseSession(SessionLSP);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

}  // namespace

namespace {

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The key page over the token's pre-shared keys: a key named outside Latin-1 cannot form "Key ID (hex)" and is
// refused on OK with nothing sent; "abc" with an empty value sends the hex of its name, which the daemon's settings
// hold when read back and its settings file keeps. The certificate page's rows at three times (faketime): the
// token's certificate as it is, "(Expired) " after its end, "(Not valid yet) " before its start.
TEST(PolicyWindowOnDaemon, ServerPagesOverTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing() || run("command -v faketime").empty()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc, openssl and faketime";
    GTEST_SKIP() << "needs softhsm2, opensc, openssl and faketime";
  }
  tunneld_test::Root root;
  ASSERT_NO_FATAL_FAILURE(tunneld_test::makeTokenWithPersonalCertificate(root, ""));
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  for (SessionId_t id : {SessionLSP, SessionCertificates, SessionTokens}) SessionsPool::CloseSession(id);
  {
    std::vector<PKCS11::TokenInfo> tokens;
    VpnTokensController controller;
    ASSERT_TRUE(controller.EnumProviderTokens(nullptr, tokens)) << root.eventLog();
    const PKCS11::TokenInfo* token = nullptr;
    for (const PKCS11::TokenInfo& t : tokens)
      if (t.label == "daemon") token = &t;
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(controller.TokenLogin(*token, "1234", true, nullptr)) << root.eventLog();
    VpnCertsController certs;
    ASSERT_TRUE(certs.CreatePresharedKey(*token, "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "0123456789abcdef"))
        << root.eventLog();
    ASSERT_TRUE(certs.CreatePresharedKey(*token, "abc", "fedcba9876543210")) << root.eventLog();
  }
  const std::string ini = root.path + "/var/lib/veltran/localsettings.ini";
  const std::string before = fileText(ini);
  {
    LSPDialog window(nullptr);
    window.selectEntry(kLspSystem);
    // OK runs after the step, so that the box it may open is the next modal the steps meet.
    const auto fill = [](const QString& key) {
      return [key](QWidget* w) {
        auto* dialog = qobject_cast<LSPEditDialog*>(w);
        if (!dialog) {
          w->close();
          return;
        }
        dialog->sourcePair()->setCurrentText("PMP Server + Key");
        auto* page = qobject_cast<LSPEditPageKey*>(dialog->shownPage());
        if (!page) {
          dialog->reject();
          return;
        }
        page->keyPair->setCurrentText(key);
        page->server.servers->setEditText("192.0.2.1");
        page->typePair->setCurrentText("Key ID (hex)");
        page->valuePair->setEditText("");
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
      };
    };
    Modals editing;
    editing.add(fill(QString::fromUtf8("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87")));
    editing.add(Modals::press("OK"));
    editing.add([&](QWidget* w) {
      // Refused: nothing reached the daemon while the dialog stays open.
      EXPECT_EQ(fileText(ini), before);
      fill("abc")(w);
    });
    editing.add(Modals::press("No"));
    QMetaObject::invokeMethod(&window, "onEdit");
    EXPECT_EQ(editing.texts,
              (std::vector<QString>{"The key name has characters that cannot form \"Key ID (hex)\"; enter the value",
                                    "Do you want to activate changed policy?"}));
  }
  LSPcmd::LSPsettings_t stored;
  ASSERT_TRUE(LSPController().cmdGetSettings(stored));
  EXPECT_EQ(stored.sourceKind, 2u);
  EXPECT_EQ(stored.source.authMethod, LSPcmd::kAuthPresharedKey);
  EXPECT_EQ(stored.source.pskName, "abc");
  EXPECT_EQ(stored.source.idType, 5u);
  EXPECT_EQ(stored.source.idValue, "616263");
  EXPECT_EQ(stored.source.servers, "192.0.2.1");
  const std::string after = fileText(ini);
  EXPECT_NE(after.find("PMP_IDDATA=616263\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("PSK_NAME=abc\r\n"), std::string::npos) << after;

  // The certificate (30 days from its making) seen now, here; 40 days on and a day before, by the probe.
  {
    LSPEditDialog dialog(nullptr, kLspSystem, stored);
    auto* page = dialog.pages()->findChild<LSPEditPageCert*>();
    ASSERT_TRUE(dialog.isBuilt() && page);
    QStringList rows;
    for (int i = 0; i < page->certPair->count(); ++i) rows << page->certPair->getWidget()->itemText(i);
    EXPECT_TRUE(rows.filter(QRegularExpression("^Token Test Leaf \\(RSA")).size() == 1) << rows.join('|').toStdString();
  }
  for (const auto& [faketime, prefix] :
       std::vector<std::pair<std::string, std::string>>{{"+40d", "(Expired) "}, {"-1d", "(Not valid yet) "}}) {
    SCOPED_TRACE(faketime);
    const tunneld_test::RunResult seen = root.runTool(
        {"faketime", "-f", faketime, "env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", CERT_LABEL_PROBE});
    EXPECT_NE(seen.out.find("\nbuilt=1\n"), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("label=" + prefix + "Token Test Leaf (RSA"), std::string::npos) << seen.out;
  }
  for (SessionId_t id : {SessionLSP, SessionCertificates, SessionTokens}) SessionsPool::CloseSession(id);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

// The settings window over the real store: Save without a change leaves the daemon's file as it was; a changed
// private-key lifetime reaches the file once the daemon has written it.
TEST(SettingsWindowOnDaemon, SaveWritesOnlyWhatChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  SessionsPool::CloseSession(SessionCommon);
  const std::string ini = root.path + "/var/lib/veltran/localsettings.ini";
  const std::string before = fileText(ini);
  ASSERT_FALSE(before.empty());
  {
    Modals modals;
    QPointer<OtherSettings> window(new OtherSettings(nullptr));
    EXPECT_EQ(modals.texts, std::vector<QString>{});
    EXPECT_TRUE(window->ikeTable()->isEnabled());
    EXPECT_TRUE(window->logTab()->isEnabled());
    window->save();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(modals.texts, std::vector<QString>{});
  }
  EXPECT_EQ(fileText(ini), before);
  {
    Modals modals;
    auto* window = new OtherSettings(nullptr);
    ZOziduvTableModel* model = window->keysTable()->tableModel();
    int row = -1;
    for (int r = 0; r < model->getRowCount(); ++r)
      if (std::string(model->param(r)->name) == "LIFETIME_IMPORTED_HW") row = r;
    ASSERT_GE(row, 0);
    model->setEditBox(row, 1, nullptr, "17");
    window->save();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(modals.texts, std::vector<QString>{});
  }
  const std::string after = fileText(ini);
  EXPECT_NE(after.find("LIFETIME_IMPORTED_HW=17"), std::string::npos) << after;
  SessionsPool::CloseSession(SessionCommon);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

// The names of `provtool -p -a`: each plug-in's ("NamePlg") and, indented below it, its algorithms' with their flags.
std::vector<std::string> provtoolTree(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("NamePlg", 0) == 0) {
      names.push_back(line.substr(line.find("= ") + 2));
    } else if (line.rfind("  ", 0) == 0 && line.find(" | ") != std::string::npos) {
      std::string name = line.substr(2, line.find(" | ") - 2);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      names.push_back("  " + name + " |" + line.substr(line.find(" | ") + 2));
    }
  }
  return names;
}

// The plug-in window over a kernel host with the kernel GOST plug-in, installed with provtool before the daemon
// starts: the tree lists what provtool lists, each entry marked " (Kernel)"; an algorithm and the plug-in unchecked,
// Save disables the algorithm first, then the plug-in, and provtool sees both disabled; installing the plug-in's
// description again is refused for its name.
TEST(PluginWindowOnDaemon, TheKernelPluginAsProvtoolSeesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host and the daemon in a private root need root";
  tunneld_test::Root root;
  root.engineProgram = KHOST_PROGRAM;
  root.startEngine();
  // The host's own device, made once its drivers are loaded: then it takes plug-ins.
  const std::string khost = root.path + "/run/veltran/dev/KHOST";
  ASSERT_TRUE(vt_test::waitUntil([&] { return std::filesystem::exists(khost); }, std::chrono::seconds(30)))
      << fileText(root.path + "/engine.out");
  const std::string description = std::string(VT_SOURCE_DIR) + "/kmods/kcrypt_mod/kcrypt.cfg";
  const tunneld_test::RunResult installed = root.runTool({PROVTOOL_PROGRAM, "-i", description, "-b", KCRYPT_MOD});
  ASSERT_NE(installed.out.find(" - [ok]"), std::string::npos) << installed.out;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  const auto listed = [&] { return provtoolTree(root.runTool({PROVTOOL_PROGRAM, "-p", "-a"}).out); };
  const std::vector<std::string> before = listed();
  ASSERT_EQ(before.size(), 7u) << root.runTool({PROVTOOL_PROGRAM, "-p", "-a"}).out;
  ASSERT_EQ(before[0], "kcrypt");

  QPointer<PluginDialog> window(new PluginDialog(nullptr));
  window->setAttribute(Qt::WA_DeleteOnClose);
  PluginTree* tree = window->pluginTree();
  std::vector<std::string> shown;
  for (int p = 0; p < tree->topLevelItemCount(); ++p) {
    QTreeWidgetItem* plugin = tree->topLevelItem(p);
    shown.push_back(plugin->text(0).toStdString());
    for (int a = 0; a < plugin->childCount(); ++a)
      shown.push_back("  " + plugin->child(a)->text(0).toStdString() +
                      (plugin->child(a)->checkState(0) == Qt::Checked ? " | kernel,enable" : " | kernel,disable"));
  }
  std::vector<std::string> expected = before;
  expected[0] += "  (Kernel)";
  for (size_t i = 1; i < expected.size(); ++i) expected[i].insert(expected[i].find(" | "), "  (Kernel)");
  EXPECT_EQ(shown, expected);

  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* plugin = tree->topLevelItem(0);
  ASSERT_EQ(plugin->childCount(), 6);
  plugin->child(5)->setCheckState(0, Qt::Unchecked);
  plugin->setCheckState(0, Qt::Unchecked);
  EXPECT_TRUE(window->restoreButton()->isEnabled());
  {
    Modals modals;
    window->onSaveButtonPressed();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(modals.texts, std::vector<QString>{});
  }
  EXPECT_TRUE(window.isNull()) << "a save without failures closes the window";
  std::vector<std::string> after = listed();
  expected = before;
  expected[6].replace(expected[6].find(",enable"), 7, ",disable");
  EXPECT_EQ(after, expected) << root.runTool({PROVTOOL_PROGRAM, "-p", "-a"}).out;
  const std::string flags = root.runTool({PROVTOOL_PROGRAM, "-p", "kcrypt"}).out;
  EXPECT_NE(flags.find("Flags        = kernel,disable"), std::string::npos) << flags;
  // The daemon logs each request as it serves it: the algorithm's (command 1) before the plug-in's (command 3). Its
  // log has a writer thread of its own: the last line may land a moment later.
  std::string log;
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        log = root.eventLog();
        return log.find("Request to disable ZP plugin: kcrypt.") != std::string::npos;
      },
      std::chrono::seconds(10)));
  const size_t alg = log.find("Command 7/1, session: ");
  const size_t whole = log.find("Command 7/3, session: ");
  ASSERT_NE(alg, std::string::npos) << log;
  ASSERT_NE(whole, std::string::npos) << log;
  EXPECT_LT(alg, whole);
  EXPECT_LT(log.find("Request to disable ZP algorithm: kcrypt. STATUS: Success", alg),
            log.find("Request to disable ZP plugin: kcrypt. STATUS: Success", alg));

  // The same description once more, from the window's Add.
  window = new PluginDialog(nullptr);
  window->setAttribute(Qt::WA_DeleteOnClose);
  {
    Modals modals;
    modals.add([&](QWidget* w) {
      auto* files = qobject_cast<QFileDialog*>(w);
      if (!files) {
        w->close();
        return;
      }
      files->selectFile(QString::fromStdString(description));
      static_cast<QDialog*>(files)->accept();
    });
    window->onAddButtonPressed();
    EXPECT_EQ(modals.texts, std::vector<QString>{"Plugin with the same name already exists"});
  }
  EXPECT_EQ(listed().size(), 7u);
  delete window.data();
  unsetenv("VELTRAN_ROOT");
  root.stop();
  root.stopEngine();
}

}  // namespace
