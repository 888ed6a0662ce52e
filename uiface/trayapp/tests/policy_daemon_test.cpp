// The policy window against a real daemon in a private root (root): the machine's file source as the window shows
// it, its activation from the window putting the file in force (the running-policy entry and statcon agree), and a
// source changed in the edit dialog that the daemon stores and, once activated, runs. The settings window over the
// same store.
#include "app_env.h"
#include "policy/lsp_dialog.h"
#include "logview/log_pro_tab.h"
#include "policy/lsp_edit_dialog.h"
#include "settings/other_settings.h"
#include "settings/zoziduv_table.h"

#include <ipclink/client.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>
#include <widgetlib/epair.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

    // The edit dialog names the second file; the daemon stores it and, on Yes, runs it.
    window.selectEntry(kLspSystem);
    Modals editing;
    editing.add([&](QWidget* w) {
      auto* dialog = qobject_cast<LSPEditDialog*>(w);
      auto* page = dialog ? qobject_cast<LSPEditPageFile*>(dialog->shownPage()) : nullptr;
      if (!page) {
        w->close();
        return;
      }
      page->pathPair->setEditText(QString::fromStdString(second));
      dialog->accept();
    });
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

}  // namespace
