// The log viewer's table model over event-log files in the daemon's line format: the row count equals awk's count
// of logical lines, cells and tool tips show the fields, continued and over-long lines, growth, a line still being
// written, replacement and removal of the file, a file of 4 GiB refused, a cancelled load and its continuation, an
// index that cannot grow.
#include "../logview/log_panel_model.h"
#include "app_env.h"
#include "logview_tools.h"

#include <gtest/gtest.h>

#include <QTextDocument>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The command's output without its last line breaks.
std::string run(const std::string& command) {
  std::string out = logview_test::run(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One record as the event log writes it: time, session, an empty field, level, subsystem tag and message.
std::string record(int n, const char* level, const std::string& message, const char* session = "AC1D1F03D08EA56E") {
  char head[128];
  std::snprintf(head, sizeof head, "2026.12.17 06:%02d:%02d.%06d\t%s\t\t%s\tIKE\t", (n / 60) % 60, n % 60, n, session,
                level);
  return head + message + "\n";
}

class LogModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("logview_model_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "bin_log.txt").string();
  }
  void TearDown() override {
    model_.close();
    fs::remove_all(dir_);
  }
  void append(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << text;
  }
  // A load on the loading thread, as the viewer runs it; true when it ended in time and succeeded.
  bool load(ELogPanelModel::ResetMode mode) {
    model_.reset(mode);
    ELogLoadingThread thread(&model_);
    int batches = 0;
    QObject::connect(&thread, &ELogLoadingThread::signalShowLoadingContent, &thread, [&] {
      model_.takeLoadedRows();
      ++batches;
    });
    thread.start();
    const bool ended = trayapp_test::spinUntil([&] { return thread.isFinished(); }, 30000);
    if (!ended) {
      model_.cancel();
      thread.wait(10000);
      return false;
    }
    QCoreApplication::processEvents();
    model_.takeLoadedRows();
    return thread.result();
  }
  QString cell(int row, int column, int role = Qt::DisplayRole) {
    return model_.data(model_.index(row, column), role).toString();
  }

  fs::path dir_;
  std::string path_;
  ELogPanelModel model_;
};

}  // namespace

TEST_F(LogModelTest, RowsMatchAwkAndCellsShowTheFields) {
  std::string text;
  for (int i = 0; i < 70000; ++i) {
    const char* level = i % 7 == 0 ? "ERROR" : i % 5 == 0 ? "WARN" : "INFO";
    if (i % 1000 == 3)
      text += record(i, level, "first part\\\nsecond part\\\nthird\tpart");
    else
      text += record(i, level, "Message number " + std::to_string(i));
  }
  append(text);
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load(ELogPanelModel::FullReload));
  const std::string logical = run("awk '!/\\\\$/{n++} END{print n}' " + path_);
  EXPECT_EQ(std::to_string(model_.rowCount()), logical);
  ASSERT_EQ(model_.columnCount(), 5);
  EXPECT_EQ(model_.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Date & Time"));

  int errors = 0;
  for (int r = 0; r < model_.rowCount(); ++r)
    if (cell(r, 2) == QLatin1String("ERROR")) ++errors;
  EXPECT_EQ(std::to_string(errors), run("awk -F'\\t' '$4==\"ERROR\"' " + path_ + " | wc -l"));

  EXPECT_EQ(cell(0, 0), QStringLiteral("2026.12.17 06:00:00.000000"));
  EXPECT_EQ(cell(0, 1), QStringLiteral("AC1D1F03D08EA56E"));
  EXPECT_EQ(cell(0, 3), QStringLiteral("IKE"));
  EXPECT_EQ(cell(1, 4), QStringLiteral("Message number 1"));
  // A continued message is one row: a space in the cell, the line breaks and four spaces for a TAB in the tool tip.
  EXPECT_EQ(cell(3, 4), QStringLiteral("first part second part third part"));
  EXPECT_EQ(cell(3, 4, Qt::ToolTipRole),
            Qt::convertFromPlainText("first part\nsecond part\nthird    part", Qt::WhiteSpacePre));
  EXPECT_EQ(cell(4, 4), QStringLiteral("Message number 4"));
  EXPECT_EQ(model_.sourceLine(4), 4);
  EXPECT_EQ(model_.sourceLine(model_.rowCount()), -1);
}

TEST_F(LogModelTest, LongShortAndControlLines) {
  append(record(0, "NOTICE", std::string(70000, 'x')) + record(1, "WARN", "after the long one") +
         "2026.12.17 06:00:02.000000\tshort\n" + record(3, "INFO", std::string("bell\x07") + "\x1b[0m") +
         record(4, "INFO", "peer id <b>admin</b><font color=white>x</font>"));
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load(ELogPanelModel::FullReload));
  ASSERT_EQ(model_.rowCount(), 5);
  const QString longCell = cell(0, 4);
  EXPECT_GT(longCell.size(), 60000);
  EXPECT_LT(longCell.size(), 65535);
  EXPECT_EQ(cell(1, 4), QStringLiteral("after the long one"));
  EXPECT_EQ(cell(2, 1), QStringLiteral("short"));
  EXPECT_EQ(cell(2, 2), QString());
  EXPECT_EQ(cell(2, 4), QString());
  EXPECT_EQ(cell(3, 4), QStringLiteral("bell\\x07\\x1b[0m"));
  // A tool tip shows markup: the log's text is escaped, its control characters as in the cell.
  EXPECT_EQ(cell(3, 4, Qt::ToolTipRole).toStdString(), "<p>bell\\x07\\x1b[0m</p>");
  EXPECT_EQ(cell(4, 4, Qt::ToolTipRole).toStdString(),
            "<p>peer\u00a0id\u00a0&lt;b&gt;admin&lt;/b&gt;&lt;font\u00a0color=white&gt;x&lt;/font&gt;</p>");
}

TEST_F(LogModelTest, ToolTipsAreCut) {
  struct Case {
    QString field;
    QString expected;
  };
  const Case cases[] = {
      {"1\n2\n3\n4\n5\n6", "1\n2\n3\n4\n5\n6"},
      {"1\n2\n3\n4\n5\n6\n7", "1\n2\n3\n4\n5\n[...]"},
      {QString(1500, 'a'), QString(1024, 'a') + "\n[...]"},
      {"a\tb\r", "a    b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ELogPanelModel::toolTipText(c.field), c.expected) << c.field.toStdString();
}

TEST_F(LogModelTest, GrowthReplacementAndRemoval) {
  append(record(0, "INFO", "one") + record(1, "INFO", "two"));
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load(ELogPanelModel::FullReload));
  EXPECT_EQ(model_.rowCount(), 2);
  EXPECT_EQ(model_.checkSource(), ELogPanelModel::Unchanged);

  // A line still being written is not shown until it is complete.
  const std::string third = record(2, "ERROR", "three");
  append(third.substr(0, 20));
  EXPECT_EQ(model_.checkSource(), ELogPanelModel::Grown);
  ASSERT_TRUE(load(ELogPanelModel::Continue));
  EXPECT_EQ(model_.rowCount(), 2);
  append(third.substr(20));
  ASSERT_TRUE(load(ELogPanelModel::Continue));
  ASSERT_EQ(model_.rowCount(), 3);
  EXPECT_EQ(cell(2, 4), QStringLiteral("three"));
  EXPECT_EQ(cell(2, 2), QStringLiteral("ERROR"));

  // Backed up and started anew: another first line.
  fs::rename(path_, dir_ / "bin_log.bak");
  append(record(9, "INFO", "fresh log"));
  EXPECT_EQ(model_.checkSource(), ELogPanelModel::Replaced);
  ASSERT_TRUE(model_.reopen());
  ASSERT_TRUE(load(ELogPanelModel::FullReload));
  ASSERT_EQ(model_.rowCount(), 1);
  EXPECT_EQ(cell(0, 4), QStringLiteral("fresh log"));

  fs::remove(path_);
  EXPECT_EQ(model_.checkSource(), ELogPanelModel::Gone);
}

TEST_F(LogModelTest, RefusesFilesOf4GiB) {
  append(record(0, "INFO", "one"));
  fs::resize_file(path_, uintmax_t(5) << 30);
  EXPECT_FALSE(model_.open(QString::fromStdString(path_)));
  EXPECT_EQ(model_.rowCount(), 0);

  fs::resize_file(path_, 0);
  append(record(0, "INFO", "one"));
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load(ELogPanelModel::FullReload));
  fs::resize_file(path_, uintmax_t(5) << 30);
  EXPECT_FALSE(load(ELogPanelModel::Continue));
  EXPECT_EQ(model_.checkSource(), ELogPanelModel::Replaced);
}

// A filtered load stopped after its first batch reached the view, then continued when the file grew (what a stop
// and a growing file do in the viewer): the continued load starts after the rows handed over, every row reads its
// own line and copying reads no line the index lacks.
TEST_F(LogModelTest, CancelledFilteredLoadContinuesAfterTheRowsHandedOver) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += record(i, "INFO", "Message number " + std::to_string(i));
  append(text);
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  model_.setFilter(new ELogFilterText("Message", Qt::CaseSensitive));
  model_.reset(ELogPanelModel::FullReload);
  {
    ELogLoadingThread thread(&model_);
    int progress = 0;
    QObject::connect(
        &thread, &ELogLoadingThread::signalShowLoadingContent, &thread, [&] { model_.takeLoadedRows(); },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &ELogLoadingThread::signalFileProgress, &thread,
        [&](int) {
          if (++progress == 40) model_.cancel();  // at line 39000
        },
        Qt::DirectConnection);
    thread.start();
    ASSERT_TRUE(thread.wait(60000));
    EXPECT_FALSE(thread.result());
  }
  model_.takeLoadedRows();
  model_.reset(ELogPanelModel::Continue);
  // Only the batch handed over before the stop.
  EXPECT_GT(model_.rowCount(), 0);
  EXPECT_LT(model_.rowCount(), 39000);
  text.clear();
  for (int i = 50000; i < 50010; ++i) text += record(i, "INFO", "Message number " + std::to_string(i));
  append(text);
  EXPECT_EQ(model_.checkSource(), ELogPanelModel::Grown);
  ASSERT_TRUE(load(ELogPanelModel::Continue));
  const int rows = model_.rowCount();
  ASSERT_EQ(rows, 50010);
  for (int r = 0; r < rows; r += r < 49990 ? 997 : 1) {
    EXPECT_EQ(model_.sourceLine(r), r);
    EXPECT_EQ(cell(r, 4).toStdString(), "Message number " + std::to_string(r));
  }
  EXPECT_EQ(model_.copyRows({rows - 1}).toStdString(), record(50009, "INFO", "Message number 50009"));
}

TEST_F(LogModelTest, CancelledLoadDropsWhatWasPending) {
  append(record(0, "INFO", "one") + record(1, "INFO", "two"));
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  model_.reset(ELogPanelModel::FullReload);
  model_.cancel();
  EXPECT_FALSE(model_.loadLines(nullptr));
  model_.takeLoadedRows();
  EXPECT_EQ(model_.rowCount(), 0);
}

// An index that cannot grow (here the address sanitizer's limit on one allocation, 1 MiB: 262144 offsets) ends the
// load as a failed read instead of the process, whether the loading thread's stage or the view's index (on the GUI
// thread) meets it. The limit applies from a process's start, so the test runs itself again under it.
TEST_F(LogModelTest, AnIndexThatCannotGrowEndsTheLoad) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocation limit is the address sanitizer's";
#else
  if (!std::getenv("TRAYAPP_INDEX_LIMIT_RUN")) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string out =
        run("TRAYAPP_INDEX_LIMIT_RUN=1 "
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=1\" '" +
            self + "' --gtest_filter=LogModelTest.AnIndexThatCannotGrowEndsTheLoad 2>&1");
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    return;
  }
  append(std::string(300000, '\n'));
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  // The loading thread's stage: nothing takes the batches until the load ends.
  model_.reset(ELogPanelModel::FullReload);
  EXPECT_FALSE(model_.loadLines(nullptr));
  model_.takeLoadedRows();
  EXPECT_EQ(model_.rowCount(), 0);
  // The view's index: 200000 rows fit, 100000 more do not; the rows stay and the load is stopped.
  fs::resize_file(path_, 200000);
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  model_.reset(ELogPanelModel::FullReload);
  ASSERT_TRUE(model_.loadLines(nullptr));
  model_.takeLoadedRows();
  ASSERT_EQ(model_.rowCount(), 200000);
  append(std::string(100000, '\n'));
  model_.reset(ELogPanelModel::Continue);
  ASSERT_TRUE(model_.loadLines(nullptr));
  model_.takeLoadedRows();
  EXPECT_EQ(model_.rowCount(), 200000);
  EXPECT_TRUE(model_.cancelled());
  model_.reset(ELogPanelModel::Continue);
  EXPECT_EQ(model_.rowCount(), 200000);
  EXPECT_EQ(model_.copyRows({199999}).toStdString(), "\n");
#endif
}
