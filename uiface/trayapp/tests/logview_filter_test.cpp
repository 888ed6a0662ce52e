// The log viewer's filters on the loading thread against awk and grep over the same file: a level, an IKE session
// with its exchanges (a "." suffix), a case-insensitive text; a chain of rekey, resumption and successor messages
// gives the linked sessions in order, and the session-list filter shows exactly their rows.
#include "../logview/log_panel_model.h"
#include "app_env.h"
#include "logview_tools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using logview_test::run;

int number(const std::string& text) { return std::atoi(text.c_str()); }

// Sessions of the chain: P2 was rekeyed into P1, P1 resumed as S, S succeeded by N1, N1 rekeyed into N2.
const char* const kP2 = "0F0F000000000002";
const char* const kP1 = "0F0F000000000001";
const char* const kS = "5E55100000000000";
const char* const kN1 = "ABCD000000000001";
const char* const kN2 = "abcd000000000002";  // a lower-case id is its own session

std::string record(int n, const std::string& session, const char* level, const std::string& message) {
  char head[96];
  std::snprintf(head, sizeof head, "2026.12.17 06:%02d:%02d.%06d\t", (n / 60) % 60, n % 60, n);
  return head + session + "\t\t" + level + "\tIKE\t" + message + "\n";
}

class LogFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("logview_filter_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "bin_log.txt").string();
    const char* const sessions[] = {
        "AC1D1F03D08EA56E", "AC1D1F03D08EA56E.1", "AC1D1F03D08EA56E.2", "AC1D1F03D08EA56E7", "", "0000000000000001.4"};
    const char* const levels[] = {"INFO", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG", "ERROR"};
    const char* const messages[] = {"IKE SA established",
                                    "REKEY started",
                                    "peer not responding",
                                    "Child SA rekey done",
                                    "a continued\\\n   second line",
                                    "nothing"};
    std::ofstream out(path_, std::ios::binary);
    int n = 0;
    for (; n < 3000; ++n) out << record(n, sessions[n % 6], levels[n % 7], messages[(n / 6) % 6]);
    out << record(n++, std::string(kP1) + ".1", "INFO", std::string("Rekey of ") + kP2);
    out << record(n++, kS, "INFO", std::string("Resumption of\t ") + kP1);
    out << record(n++, kS, "INFO", "Successor: zz, Successor: " + std::string(kN1) + " now");
    out << record(n++, kN2, "INFO", std::string("Rekey of   ") + kN1);
    out << record(n++, std::string(kP2) + ".3", "INFO", "old exchange");
    out << record(n++, std::string(kN1), "INFO", "middle");
    out << record(n++, "ABCD000000000002", "INFO", "upper case, not the same id");
  }
  void TearDown() override {
    model_.close();
    fs::remove_all(dir_);
  }
  bool load() {
    model_.reset(ELogPanelModel::FullReload);
    ELogLoadingThread thread(&model_);
    QObject::connect(&thread, &ELogLoadingThread::signalShowLoadingContent, &thread, [&] { model_.takeLoadedRows(); });
    thread.start();
    if (!trayapp_test::spinUntil([&] { return thread.isFinished(); }, 30000)) {
      model_.cancel();
      thread.wait(10000);
      return false;
    }
    thread.wait();
    QCoreApplication::processEvents();
    model_.takeLoadedRows();
    return thread.result();
  }
  // Counts logical lines (a line ending in a backslash continues) that pass an awk condition.
  int awkCount(const std::string& condition) {
    return number(
        run("awk -F'\\t' '{ if (!c && (" + condition + ")) n++; c = /\\\\$/ } END { print n + 0 }' '" + path_ + "'"));
  }
  QString cell(int row, int column) { return model_.data(model_.index(row, column), Qt::DisplayRole).toString(); }

  fs::path dir_;
  std::string path_;
  ELogPanelModel model_;
};

}  // namespace

TEST_F(LogFilterTest, ColumnAndTextFiltersAgreeWithAwkAndGrep) {
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load());
  const int all = model_.rowCount();
  ASSERT_EQ(all, awkCount("1"));

  model_.setFilter(new ELogFilterColumn(QStringLiteral("ERROR"), 2, false, QStringLiteral("Level")));
  ASSERT_TRUE(load());
  EXPECT_EQ(model_.rowCount(), awkCount("$4==\"ERROR\""));
  EXPECT_GT(model_.rowCount(), 100);
  for (int r = 0; r < model_.rowCount(); r += 97) EXPECT_EQ(cell(r, 2), QStringLiteral("ERROR")) << r;
  EXPECT_EQ(model_.filter()->description(), QStringLiteral("Column: 'Level' equal to 'ERROR'"));

  // "Filter by IKE Session" on a row of X.2 filters on X with its exchanges, not on X7.
  model_.setFilter(new ELogFilterColumn(QStringLiteral("AC1D1F03D08EA56E"), 1, true, QStringLiteral("Session")));
  ASSERT_TRUE(load());
  EXPECT_EQ(model_.rowCount(), awkCount("$2==\"AC1D1F03D08EA56E\" || index($2,\"AC1D1F03D08EA56E.\")==1"));
  EXPECT_EQ(model_.rowCount(), 1500);
  for (int r = 0; r < model_.rowCount(); r += 50) EXPECT_NE(cell(r, 1), QStringLiteral("AC1D1F03D08EA56E7")) << r;
  // View rows map to their source lines and back.
  const int line = model_.sourceLine(7);
  EXPECT_GT(line, 7);
  EXPECT_EQ(model_.viewRow(line), 7);
  EXPECT_EQ(model_.viewRow(3), -1);  // a row of X7

  model_.setFilter(new ELogFilterText(QStringLiteral("rEkEy"), Qt::CaseInsensitive));
  ASSERT_TRUE(load());
  EXPECT_EQ(model_.rowCount(), number(run("grep -ic rekey '" + path_ + "'")));
  EXPECT_EQ(model_.filter()->description(), QStringLiteral("Any column contains: 'rEkEy', case insensitive"));
  model_.setFilter(new ELogFilterText(QStringLiteral("REKEY"), Qt::CaseSensitive));
  ASSERT_TRUE(load());
  EXPECT_EQ(model_.rowCount(), number(run("grep -c REKEY '" + path_ + "'")));

  model_.setFilter(nullptr);
  ASSERT_TRUE(load());
  EXPECT_EQ(model_.rowCount(), all);
}

TEST_F(LogFilterTest, LinkedSessionsInOrder) {
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load());
  // Links are learnt from the lines that are read.
  for (int r = 0; r < model_.rowCount(); ++r) (void)cell(r, 4);
  SessionLinks& links = model_.sessionLinks();
  EXPECT_EQ(links.previous(QString::fromLatin1(kS)), QString::fromLatin1(kP1));
  EXPECT_EQ(links.next(QString::fromLatin1(kS)), QString::fromLatin1(kN1));
  EXPECT_EQ(links.next(QString::fromLatin1(kN1)), QString::fromLatin1(kN2));
  EXPECT_FALSE(links.hasNext(QStringLiteral("ABCD000000000002")));
  EXPECT_FALSE(links.hasPrevious(QStringLiteral("AC1D1F03D08EA56E")));

  auto* filter = new ELogFilterSessionList(QString::fromLatin1(kS), &links);
  const QList<QString> expected = {QString::fromLatin1(kS), QString::fromLatin1(kP1), QString::fromLatin1(kP2),
                                   QString::fromLatin1(kN1), QString::fromLatin1(kN2)};
  EXPECT_EQ(filter->sessions, expected);
  EXPECT_EQ(filter->description(), QStringLiteral("Sessions linked with '5E55100000000000'"));
  model_.setFilter(filter);
  ASSERT_TRUE(load());
  const std::string ids = std::string(kS) + " " + kP1 + " " + kP2 + " " + kN1 + " " + kN2;
  EXPECT_EQ(model_.rowCount(),
            awkCount("(s = $2) != \"\" && sub(/\\..*/, \"\", s) >= 0 && index(\" " + ids + " \", \" \" s \" \") > 0"));
  EXPECT_EQ(model_.rowCount(), 6);
  // The load learnt the links again.
  EXPECT_EQ(links.next(QString::fromLatin1(kP2)), QString::fromLatin1(kP1));
}

// A load with a session-list filter runs on the loading thread while the view keeps reading the rows already handed
// over (each read learns links too) and asks the links: both threads split lines, convert text and learn links at
// once. The rows are still exactly the linked sessions' lines.
TEST_F(LogFilterTest, SessionFilterLoadWhileTheViewReads) {
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    const std::string sessions[] = {std::string(kS) + ".2", kP1, "1234567890ABCDEF", std::string(kN1) + ".1", kP2};
    for (int n = 0; n < 90000; ++n) {
      const std::string message = n % 10 == 0   ? std::string("Rekey of ") + kP2
                                  : n % 10 == 5 ? "Successor: " + std::string(kN1)
                                                : "traffic";
      out << record(n, sessions[n % 5], n % 3 ? "INFO" : "DEBUG", message);
    }
  }
  ASSERT_TRUE(model_.open(QString::fromStdString(path_)));
  ASSERT_TRUE(load());
  for (int r = 3000; r < 3007; ++r) (void)cell(r, 4);  // the chain's lines
  SessionLinks& links = model_.sessionLinks();
  model_.setFilter(new ELogFilterSessionList(QString::fromLatin1(kS), &links));
  model_.reset(ELogPanelModel::FullReload);
  ELogLoadingThread thread(&model_);
  QObject::connect(&thread, &ELogLoadingThread::signalShowLoadingContent, &thread, [&] { model_.takeLoadedRows(); });
  thread.start();
  int reads = 0;
  EXPECT_TRUE(trayapp_test::spinUntil(
      [&] {
        for (int r = model_.rowCount() - 1; r >= 0 && r >= model_.rowCount() - 50; --r) {
          (void)cell(r, 1);
          (void)cell(r, 4);
          ++reads;
        }
        (void)links.next(QString::fromLatin1(kS));
        (void)links.previous(QString::fromLatin1(kP1));
        return thread.isFinished();
      },
      60000));
  thread.wait();
  QCoreApplication::processEvents();
  model_.takeLoadedRows();
  ASSERT_TRUE(thread.result());
  const std::string ids = std::string(kS) + " " + kP1 + " " + kP2 + " " + kN1 + " " + kN2;
  EXPECT_EQ(model_.rowCount(),
            awkCount("(s = $2) != \"\" && sub(/\\..*/, \"\", s) >= 0 && index(\" " + ids + " \", \" \" s \" \") > 0"));
  EXPECT_GT(model_.rowCount(), 70000);
  EXPECT_GT(reads, 0);
  for (int r = 0; r < model_.rowCount(); r += 997) EXPECT_NE(cell(r, 1), QStringLiteral("1234567890ABCDEF")) << r;
}
