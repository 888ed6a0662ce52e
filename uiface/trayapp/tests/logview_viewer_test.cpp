// The log window from the window registry, on Qt's offscreen platform: it shows a log file, follows lines appended
// every 0.1 s with its last row current, reloads a file that was moved away and created anew, and disables its
// table when the file is deleted; settings accepted in another log window while this one runs a filtered load.
#include "../logview/log_viewer.h"
#include "app_env.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string record(int n, const std::string& message) {
  char head[96];
  std::snprintf(head, sizeof head, "2026.12.17 07:00:%02d.%06d\t\t\tINFO\tSYSTEM\t", n % 60, n);
  return head + message + "\n";
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace

TEST(LogViewer, FollowsGrowthReplacementAndRemoval) {
  trayapp::registerLogViewer();
  const trayapp::WindowFactory factory = trayapp::windowFactory(trayapp::kWindowLogViewer);
  ASSERT_TRUE(factory);
  std::unique_ptr<EStateWindow> window(factory());
  auto* viewer = dynamic_cast<ELogViewer*>(window.get());
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->getWindowType(), 2);

  const fs::path dir = fs::path(testing::TempDir()) / ("logview_viewer_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "bin_log.txt").string();
  std::string text;
  for (int i = 0; i < 100; ++i) text += record(i, "line " + std::to_string(i));
  append(path, text);

  ASSERT_TRUE(viewer->openFile(QString::fromStdString(path), true));
  ELogPanelModel* model = viewer->panel()->logModel();
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return !viewer->loading() && model->rowCount() == 100; }, 20000));
  EXPECT_TRUE(viewer->panel()->isEnabled());
  viewer->panel()->selectCell(-1, 0);

  // Appended every 0.1 s: each line is a row within a second, and the last row stays current.
  for (int i = 100; i < 110; ++i) {
    append(path, record(i, "line " + std::to_string(i)));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(trayapp_test::spinUntil([&] { return model->rowCount() == i + 1; }, 1000)) << i;
    EXPECT_LT(clock.elapsed(), 1000);
    trayapp_test::spinUntil([] { return false; }, 100);
  }
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return viewer->panel()->currentIndex().row() == 109; }, 2000));
  EXPECT_EQ(model->data(model->index(109, 4), Qt::DisplayRole).toString(), QStringLiteral("line 109"));

  // Moved away and begun anew.
  fs::rename(path, dir / "bin_log.bak");
  append(path, record(0, "new log") + record(1, "second"));
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return !viewer->loading() && model->rowCount() == 2; }, 10000));
  EXPECT_EQ(model->data(model->index(0, 4), Qt::DisplayRole).toString(), QStringLiteral("new log"));

  // Deleted: the table is disabled.
  fs::remove(path);
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return !viewer->panel()->isEnabled(); }, 3000));

  window.reset();
  trayapp::registerWindowFactory(trayapp::kWindowLogViewer, {});
  fs::remove_all(dir);
}

// Accepting the log settings reloads the state of every log window, this one's too, while its filtered load matches
// lines with the session prefixes on the loading thread.
TEST(LogViewer, SettingsAcceptedDuringAFilteredLoad) {
  const fs::path dir = fs::path(testing::TempDir()) / ("logview_prefixes_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "bin_log.txt").string();
  std::string text;
  for (int i = 0; i < 100000; ++i) text += record(i, "Rekey of 0A1B" + std::to_string(i % 10000));
  append(path, text);
  trayapp::registerLogViewer();
  Application* app = Application::instance();
  auto* viewer = dynamic_cast<ELogViewer*>(app->createWindow(trayapp::kWindowLogViewer));
  ASSERT_NE(viewer, nullptr);
  ASSERT_NE(app->createWindow(trayapp::kWindowLogViewer), nullptr);
  ASSERT_TRUE(viewer->openFile(QString::fromStdString(path), "Rekey", false));
  int reloads = 0;
  for (; viewer->loading() && reloads < 100000; ++reloads) {
    app->reloadWindowState(trayapp::kWindowLogViewer);
    QCoreApplication::processEvents();
  }
  EXPECT_GT(reloads, 10);
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return !viewer->loading(); }, 20000));
  EXPECT_EQ(viewer->panel()->logModel()->rowCount(), 100000);
  EXPECT_TRUE(app->closeAll());
  EXPECT_TRUE(trayapp_test::spinUntil([app] { return app->windows().isEmpty(); }, 2000));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  trayapp::registerWindowFactory(trayapp::kWindowLogViewer, {});
  fs::remove_all(dir);
}
