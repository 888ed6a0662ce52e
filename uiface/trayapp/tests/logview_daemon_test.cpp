// The log viewer's table model over the event log that a real daemon writes in a private root: the rows equal the
// file's logical lines as awk splits them (time, session, level and subsystem of each), the message cells carry no
// control characters, and a restart of the daemon shows up as growth that a continued load picks up. The live log
// over the command bridge gives the same rows as the file, and clearing it backs the log up and starts a new one.
#include "../logview/log_panel_model.h"
#include "logview_tools.h"

#include <ipclink/client.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using logview_test::run;

// Time, session, level and subsystem of every logical line (a line ending in a backslash continues).
std::string awkColumns(const std::string& path) {
  return run("awk -F'\\t' '{ if (!c) print $1 \"\\t\" $2 \"\\t\" $4 \"\\t\" $5; c = /\\\\$/ }' '" + path + "'");
}

int lineCount(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

std::string modelColumns(ELogPanelModel& model) {
  std::string out;
  for (int r = 0; r < model.rowCount(); ++r) {
    for (int c = 0; c < 4; ++c) {
      out += model.data(model.index(r, c), Qt::DisplayRole).toString().toStdString();
      out += c < 3 ? "\t" : "\n";
    }
  }
  return out;
}

}  // namespace

TEST(LogViewOnDaemonLog, RowsEqualTheDaemonsLogicalLines) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  root.stop();
  const std::string path = root.path + "/var/log/veltran/bin_log.txt";
  ASSERT_FALSE(root.eventLog().empty());

  ELogPanelModel model;
  ASSERT_TRUE(model.open(QString::fromStdString(path)));
  model.reset(ELogPanelModel::FullReload);
  ASSERT_TRUE(model.loadLines(nullptr));
  model.takeLoadedRows();
  ASSERT_GT(model.rowCount(), 5);
  EXPECT_EQ(modelColumns(model), awkColumns(path));
  for (int r = 0; r < model.rowCount(); ++r) {
    const QString message = model.data(model.index(r, 4), Qt::DisplayRole).toString();
    EXPECT_FALSE(message.isEmpty()) << r;
    for (const QChar c : message) EXPECT_GE(c.unicode(), 0x20) << r;
  }
  EXPECT_EQ(model.checkSource(), ELogPanelModel::Unchanged);

  // A second run of the daemon appends to the same file.
  const int before = model.rowCount();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  root.stop();
  EXPECT_EQ(model.checkSource(), ELogPanelModel::Grown);
  model.reset(ELogPanelModel::Continue);
  ASSERT_TRUE(model.loadLines(nullptr));
  model.takeLoadedRows();
  EXPECT_GT(model.rowCount(), before);
  EXPECT_EQ(modelColumns(model), awkColumns(path));
}

TEST(LogViewOnDaemonLog, LiveLogEqualsTheFileAndClears) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  const std::string path = root.path + "/var/log/veltran/bin_log.txt";
  {
    ELogPanelModel model;
    ASSERT_TRUE(model.open(QString()));
    EXPECT_EQ(model.mode(), ELogPanelModel::Live);
    // The daemon writes its log from a queue and may still be writing (our own session is logged): the count
    // settles on the file's.
    std::string expected;
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          model.appendLiveRows();
          expected = awkColumns(path);
          return model.rowCount() > 5 && lineCount(expected) == model.rowCount();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)));
    ASSERT_GT(model.rowCount(), 5);
    EXPECT_EQ(modelColumns(model), expected);
    EXPECT_FALSE(model.data(model.index(0, 4), Qt::DisplayRole).toString().isEmpty());

    // Cleared: the log is backed up and a new one begins with other lines.
    const int before = model.rowCount();
    ASSERT_TRUE(model.clearLog()) << root.eventLog();
    // The daemon backs the log up from its queue: the change shows within a limited time.
    ELogPanelModel::SourceChange change = ELogPanelModel::Unchanged;
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          change = model.checkSource();
          return change == ELogPanelModel::Replaced || change == ELogPanelModel::Gone;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50)))
        << change;
    ASSERT_TRUE(model.reopen());
    // The daemon finishes the back-up from its queue: as the viewer's periodic check does, a log that is still
    // being replaced is opened again.
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          const auto again = model.checkSource();
          if (again == ELogPanelModel::Replaced || again == ELogPanelModel::Gone) model.reopen();
          model.appendLiveRows();
          // The new log has lines of its own: an empty model next to a log not written yet is not the end.
          return model.rowCount() > 0 && lineCount(awkColumns(path)) == model.rowCount();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)));
    EXPECT_LT(model.rowCount(), before);
    EXPECT_EQ(modelColumns(model), awkColumns(path));
  }
  unsetenv("VELTRAN_ROOT");
  root.stop();
}
