// The log window when a load stalls in a request to the daemon's live log, against the scripted bridge server: the
// window gives up waiting after its limit, leaves the model alone while the read goes on, takes it back when the read
// ends, and a window closed meanwhile leaves the model to the read.
#include "../logview/log_viewer.h"
#include "app_env.h"
#include "scripted_server.h"

#include <bridge/ids.h>
#include <ipclink/server.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The event-log module: three lines; a request for a line after the first waits until released (at most 60 s).
class StallingLog : public CommandListener {
public:
  StallingLog() : CommandListener(MODULE_EVENT_LOG) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    if (command == 2) {
      reply.assign("\3\0\0\0", 4);
      return true;
    }
    if (command != 3 || payload.size() != 4) return false;
    reply = "2026.12.17 07:00:00.000000\t\t\tINFO\tSYSTEM\tline " + std::to_string(uint8_t(payload[0])) + "\n";
    if (payload[0] == 0) return true;  // the first line, which the window also reads when it opens the log
    std::unique_lock<std::mutex> hold(lock_);
    ++reads_;
    cv_.wait_for(hold, std::chrono::seconds(60), [this] { return released_; });
    return true;
  }
  int reads() {
    std::lock_guard<std::mutex> hold(lock_);
    return reads_;
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    cv_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable cv_;
  int reads_ = 0;
  bool released_ = false;
};

class LogViewStall : public testing::Test {
protected:
  void SetUp() override {
    AddCommandListener(&log);
    server.start();
  }
  void TearDown() override {
    log.release();
    server.stop();
    DelCommandListener(&log);
  }
  // A window showing the live log through a text filter: the filtered load reads line by line and stalls.
  std::unique_ptr<ELogViewer> stalledViewer() {
    auto viewer = std::make_unique<ELogViewer>();
    EXPECT_TRUE(viewer->openFile(QString(), QStringLiteral("line"), true));
    EXPECT_TRUE(viewer->loading());
    EXPECT_TRUE(trayapp_test::spinUntil([&] { return log.reads() > 0; }, 10000));
    return viewer;
  }

  StallingLog log;
  uilogic_test::ScriptedServer server;
};

TEST_F(LogViewStall, GivenUpLoadKeepsTheModelUntilItsReadEnds) {
  std::unique_ptr<ELogViewer> viewer = stalledViewer();
  ELogPanelModel* model = viewer->panel()->logModel();
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(viewer->stopLoading());
  EXPECT_LT(clock.elapsed(), 15000);
  EXPECT_TRUE(viewer->loading());
  // Nothing reopens or resets the model meanwhile, and no second wait follows.
  clock.restart();
  EXPECT_FALSE(viewer->openFile(QString(), true));
  EXPECT_FALSE(viewer->stopLoading());
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_EQ(model->mode(), ELogPanelModel::Live);
  EXPECT_NE(model->filter(), nullptr);

  // The read ends: the model is the window's again and a new source opens.
  log.release();
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return !viewer->loading(); }, 10000));
  EXPECT_FALSE(model->cancelled());
  EXPECT_TRUE(viewer->openFile(QString(), true));
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return !viewer->loading(); }, 10000));
  EXPECT_EQ(model->mode(), ELogPanelModel::Live);
}

TEST_F(LogViewStall, WindowClosedDuringTheReadLeavesTheModelToIt) {
  std::unique_ptr<ELogViewer> viewer = stalledViewer();
  QPointer<ELogPanelModel> model(viewer->panel()->logModel());
  viewer.reset();  // gives up after its limit; the model stays with the read
  EXPECT_FALSE(model.isNull());
  log.release();
  // The read ends on a model that is still there (the sanitizer sees any use after free), which then goes.
  EXPECT_TRUE(trayapp_test::spinUntil([&] { return model.isNull(); }, 10000));
}

}  // namespace
