// The tokens window in the process against a real daemon in a private root with a SoftHSM2 token (root): the
// providers in the daemon's order, Move Up and Move Down rewriting the provider list and keeping the selection,
// the token's PIN lengths from the daemon, a PIN changed through the window that pkcs11-tool then logs in with, and
// the token's generator seeded from mouse moves.
#include "app_env.h"
#include "tokenview/rng_progress.h"
#include "tokenview/token_dialogs.h"
#include "tokenview/token_window.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <uilogic/sessions_pool.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>
#include <widgetlib/epassword.h>
#include <widgetlib/etablewidget.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> topLevel(TokenDialog* w) {
  std::vector<std::string> names;
  for (int i = 0; i < w->providerTree()->topLevelItemCount(); ++i)
    names.push_back(w->providerTree()->topLevelItem(i)->text(0).toStdString());
  return names;
}

void select(TokenDialog* w, const QString& text) {
  const auto found = w->providerTree()->findItems(text, Qt::MatchStartsWith | Qt::MatchRecursive);
  ASSERT_EQ(found.size(), 1) << text.toStdString();
  w->providerTree()->setCurrentItem(found[0]);
}

QString row(TokenDialog* w, const QString& name) {
  ETableWidget* t = w->detailsTable();
  for (int r = 0; r < t->rowCount(); ++r) {
    if (t->getText(r, 0) == name) return t->getText(r, 1);
  }
  return {};
}

TEST(TokensWindowOnDaemon, OrderDetailsAndPinChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  ASSERT_NO_FATAL_FAILURE(tunneld_test::makeSoftToken(
      root, "daemon", "2468", "[PROVIDER]\r\nname=second soft\r\npath=" + std::string(P11DOUBLE_PATH) + "\r\n"));
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  Application* app = Application::instance();
  trayapp::registerTokensWindow();
  auto* w = qobject_cast<TokenDialog*>(app->showWindow(trayapp::kWindowTokens));
  ASSERT_NE(w, nullptr) << root.eventLog();
  const std::string cfg = root.path + "/etc/veltran/pkcs11_providers.cfg";
  EXPECT_EQ(topLevel(w), (std::vector<std::string>{"softhsm2", "second soft"}));

  // The second moves up: the list file follows, the moved provider stays selected; Move Down puts it back.
  select(w, "second soft");
  w->moveup();
  EXPECT_EQ(topLevel(w), (std::vector<std::string>{"second soft", "softhsm2"})) << root.eventLog();
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "second soft");
  std::string list = readFile(cfg);
  EXPECT_LT(list.find("name=second soft"), list.find("name=softhsm2")) << list;
  w->movedown();
  EXPECT_EQ(topLevel(w), (std::vector<std::string>{"softhsm2", "second soft"}));
  EXPECT_EQ(w->providerTree()->currentItem()->text(0), "second soft");
  list = readFile(cfg);
  EXPECT_LT(list.find("name=softhsm2"), list.find("name=second soft")) << list;

  // The token's details come from the daemon's reading of the module.
  select(w, "daemon");
  EXPECT_EQ(row(w, "Name"), "daemon");
  EXPECT_EQ(row(w, "Minimum PIN len"), "4");
  EXPECT_EQ(row(w, "Maximum PIN len"), "255");

  // A PIN change through the window's dialog.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<TokenPasswordDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->property("answered").toBool()) return;
    dialog->setProperty("answered", true);
    dialog->findChildren<QLineEdit*>()[0]->setText("2468");
    dialog->newPinPanel()->setPassword("1357");
    QMetaObject::invokeMethod(dialog, "ok", Qt::QueuedConnection);
  });
  answer.start(10);
  w->changePassword();
  answer.stop();
  const tunneld_test::RunResult login =
      root.runTool({"pkcs11-tool", "--module", tunneld_test::kSoftHsm, "--token-label", "daemon", "--login", "--pin",
                    "1357", "--list-objects"});
  EXPECT_EQ(tunneld_test::exitCode(login.status), 0) << login.out << root.eventLog();

  // Seeding the token's generator from mouse moves: 64 bytes reach the token and the daemon logs it.
  select(w, "daemon");
  ASSERT_TRUE(w->button(TokenDialog::kInitRng)->isVisibleTo(w));
  QTimer mouse;
  QObject::connect(&mouse, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<RngProgressDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->property("answered").toBool()) return;
    dialog->setProperty("answered", true);
    for (int i = 0; i < 100000 && !dialog->complete(); ++i) {
      const QPointF at(10 + i % 200, 10 + i % 37);
      QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(dialog, &move);
      if (i % 16 == 0) QThread::usleep(37);
    }
  });
  mouse.start(10);
  w->onRngButtonPressed();
  mouse.stop();
  EXPECT_TRUE(vt_test::waitUntil(
      [&] { return root.eventLog().find("Random Number Generator successfully initialized") != std::string::npos; },
      std::chrono::seconds(10)))
      << root.eventLog();

  app->closeAll();
  trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
  trayapp::registerWindowFactory(trayapp::kWindowTokens, {});
  SessionsPool::CloseSession(SessionTokens);
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

}  // namespace
