// The log window's own operations on Qt's offscreen platform: First, Next, Previous and Last land on the cells that
// hold the search text, the not-found box appears only with its setting, the details pane marks every occurrence,
// copying rows equals sed's lines, and the filters made from the current row or the filter field narrow the table
// and "Show All" brings back every row.
#include "../logview/log_viewer.h"
#include "../src/main_panel.h"
#include "app_env.h"
#include "logview_tools.h"

#include <trayapp/application.h>
#include <vt_test/tree.h>

#include <widgetlib/ecombo.h>
#include <widgetlib/edialog.h>
#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTextDocument>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

using logview_test::BoxCatcher;
using logview_test::run;

std::string record(int n, const char* session, const char* level, const std::string& message) {
  char head[96];
  std::snprintf(head, sizeof head, "2026.12.17 07:00:%02d.%06d\t%s\t\t%s\tIKE\t", n % 60, n, session, level);
  return head + message + "\n";
}

void clearAppearance() {
  for (const char* group : {"LogVis", "LogVisInfo", "LogVisWarn", "LogVisError", "LogVisNotice", "LogVisText",
                            "LogVisSearch", "LogVisFocus", "ELogViewer"})
    ESettings(QString::fromLatin1(group)).remove("");
}

class LogWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    clearAppearance();
    dir_ = fs::path(testing::TempDir()) / ("logview_window_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "bin_log.txt").string();
    std::ofstream out(path_, std::ios::binary);
    out << record(0, "AC1D1F03D08EA56E", "INFO", "alpha") << record(1, "AC1D1F03D08EA56E.1", "INFO", "beta x")
        << record(2, "AC1D1F03D08EA56E7", "WARN", "gamma") << record(3, "AC1D1F03D08EA56E.2", "ERROR", "x delta x x")
        << record(4, "0000000000000001", "INFO", "epsilon") << record(5, "AC1D1F03D08EA56E", "ERROR", "zeta");
    out.close();
    viewer_ = std::make_unique<ELogViewer>();
    ASSERT_TRUE(viewer_->openFile(QString::fromStdString(path_), true));
    ASSERT_TRUE(waitLoaded(6));
  }
  void TearDown() override {
    viewer_.reset();
    fs::remove_all(dir_);
    clearAppearance();
  }
  bool waitLoaded(int rows) {
    return trayapp_test::spinUntil([&] { return !viewer_->loading() && model()->rowCount() == rows; }, 20000);
  }
  ELogPanelModel* model() { return viewer_->panel()->logModel(); }
  std::pair<int, int> current() {
    const QModelIndex index = viewer_->panel()->currentIndex();
    return {index.row(), index.column()};
  }
  void press(int which) { emit viewer_->findButton(which)->pressed(); }
  QString cell(int row, int column) { return model()->data(model()->index(row, column), Qt::DisplayRole).toString(); }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<ELogViewer> viewer_;
};

enum { kFirst = 0, kPrevious = 1, kNext = 2, kLast = 3 };

}  // namespace

TEST_F(LogWindowTest, FindButtonsLandOnTheHits) {
  BoxCatcher boxes;
  viewer_->panel()->selectionModel()->clearCurrentIndex();
  viewer_->filterBox()->QComboBox::setEditText(QStringLiteral("x"));
  for (int b = 0; b < 4; ++b) EXPECT_TRUE(viewer_->findButton(b)->isEnabled()) << b;

  press(kNext);  // no current cell: from the start
  EXPECT_EQ(current(), std::make_pair(1, 4));
  press(kNext);
  EXPECT_EQ(current(), std::make_pair(3, 4));
  EXPECT_EQ(viewer_->searchState(), ELogViewer::SearchHit);
  // The three occurrences in the message are marked.
  EXPECT_EQ(viewer_->details()->toPlainText(), QStringLiteral("x delta x x"));
  EXPECT_EQ(viewer_->details()->extraSelections().size(), 3);
  EXPECT_TRUE(boxes.texts.empty());

  press(kNext);  // none after it
  EXPECT_EQ(current(), std::make_pair(3, 4));
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("String \"x\" not found"));
  EXPECT_FALSE(viewer_->findButton(kNext)->isEnabled());

  press(kPrevious);
  EXPECT_EQ(current(), std::make_pair(1, 4));
  press(kLast);
  EXPECT_EQ(current(), std::make_pair(3, 4));
  press(kFirst);
  EXPECT_EQ(current(), std::make_pair(1, 4));
  EXPECT_TRUE(viewer_->findButton(kNext)->isEnabled());

  // A hit in the Level column selects that cell.
  viewer_->filterBox()->QComboBox::setEditText(QStringLiteral("WARN"));
  press(kFirst);
  EXPECT_EQ(current(), std::make_pair(2, 2));
  EXPECT_EQ(viewer_->details()->toPlainText(), QStringLiteral("gamma"));

  // "Previous" from the first cell finds nothing; without the setting no box is shown.
  viewer_->appearance().searchErrorBox = false;
  viewer_->panel()->selectCell(0, 0);
  boxes.texts.clear();
  press(kPrevious);
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_FALSE(viewer_->findButton(kPrevious)->isEnabled());
  viewer_->filterBox()->QComboBox::setEditText(QStringLiteral("WAR"));  // typing enables it again
  EXPECT_TRUE(viewer_->findButton(kPrevious)->isEnabled());

  // A searched text that looks like markup (it may be copied from the log) shows in the box as it is written.
  viewer_->appearance().searchErrorBox = true;
  const QString markup = QStringLiteral("peer <b>admin</b><br>again");
  viewer_->filterBox()->QComboBox::setEditText(markup);
  press(kFirst);
  ASSERT_EQ(boxes.texts.size(), 1u);
  QTextDocument shown;
  shown.setHtml(boxes.texts[0]);
  EXPECT_EQ(shown.toPlainText(), QStringLiteral("String \"") + markup + QStringLiteral("\" not found"));
}

TEST_F(LogWindowTest, CopiedRowsEqualTheFilesLines) {
  QItemSelectionModel* selection = viewer_->panel()->selectionModel();
  selection->clearSelection();
  for (int row : {2, 4})
    selection->select(model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  viewer_->onCopyToClipboard();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), run("sed -n '3p;5p' '" + path_ + "'"));

  // Rows 3 and 4 read one after the other.
  selection->clearSelection();
  for (int row : {3, 4})
    selection->select(model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  viewer_->onCopyToClipboard();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), run("sed -n '4,5p' '" + path_ + "'"));
  EXPECT_EQ(cell(3, 4), QStringLiteral("x delta x x"));  // the cached row is read again

  // To the filter: the current cell.
  viewer_->panel()->selectCell(2, 2);
  viewer_->onCopyToFilter();
  EXPECT_EQ(viewer_->filterBox()->currentText(), QStringLiteral("WARN"));
}

TEST_F(LogWindowTest, FiltersFromTheCurrentRowAndTheField) {
  // On a row of X.2, the session filter keeps X and its exchanges, not X7.
  viewer_->panel()->selectCell(3, 1);
  viewer_->onFilterBySession();
  ASSERT_TRUE(waitLoaded(4));
  EXPECT_EQ(viewer_->filterDescription()->text(), QStringLiteral("Column: 'Session' starts with 'AC1D1F03D08EA56E'"));
  EXPECT_TRUE(viewer_->filterDescription()->isVisibleTo(viewer_.get()));
  EXPECT_EQ(current().first, 2);  // the same source line, now the third row
  EXPECT_EQ(cell(2, 4), QStringLiteral("x delta x x"));

  viewer_->onShowAll();
  ASSERT_TRUE(waitLoaded(6));
  EXPECT_EQ(current().first, 3);
  EXPECT_FALSE(viewer_->filterDescription()->isVisibleTo(viewer_.get()));

  viewer_->panel()->selectCell(3, 2);
  viewer_->onFilterByLevel();
  ASSERT_TRUE(waitLoaded(2));
  EXPECT_EQ(cell(1, 4), QStringLiteral("zeta"));

  // The field's text, case insensitive unless asked.
  viewer_->filterBox()->QComboBox::setEditText(QStringLiteral("ALPHA"));
  emit viewer_->activateButton()->pressed();
  ASSERT_TRUE(waitLoaded(1));
  EXPECT_EQ(viewer_->filterDescription()->text(), QStringLiteral("Any column contains: 'ALPHA', case insensitive"));
  viewer_->caseBox()->setChecked(true);
  emit viewer_->activateButton()->pressed();
  ASSERT_TRUE(waitLoaded(0));
  EXPECT_EQ(viewer_->filterBox()->itemText(0), QStringLiteral("ALPHA"));

  // Return in the field applies what was typed there.
  viewer_->caseBox()->setChecked(false);
  viewer_->filterBox()->lineEdit()->clear();
  QTest::keyClicks(viewer_->filterBox()->lineEdit(), QStringLiteral("zeta"));
  QTest::keyClick(viewer_->filterBox()->lineEdit(), Qt::Key_Return);
  ASSERT_TRUE(waitLoaded(1));
  EXPECT_EQ(viewer_->filterDescription()->text(), QStringLiteral("Any column contains: 'zeta', case insensitive"));
  EXPECT_EQ(viewer_->filterBox()->itemText(0), QStringLiteral("zeta"));

  // A filter text given with the source.
  ASSERT_TRUE(viewer_->openFile(QString::fromStdString(path_), QStringLiteral("DELTA"), true));
  ASSERT_TRUE(waitLoaded(1));
  EXPECT_EQ(cell(0, 1), QStringLiteral("AC1D1F03D08EA56E.2"));
}

TEST_F(LogWindowTest, AppearanceFollowsTheSettings) {
  LogViewSettings settings;
  settings.load();
  settings.drawGrid = true;
  settings.alternateBackground = true;
  settings.error.textColor = QColor(1, 2, 3);
  settings.save();
  viewer_->loadState();
  EXPECT_TRUE(viewer_->panel()->showGrid());
  EXPECT_TRUE(viewer_->panel()->alternatingRowColors());
  viewer_->panel()->selectCell(0, 0);
  EXPECT_EQ(model()->data(model()->index(3, 4), Qt::ForegroundRole).value<QColor>(), QColor(1, 2, 3));
  EXPECT_EQ(model()->data(model()->index(2, 4), Qt::ForegroundRole).value<QColor>(), QColor(Qt::blue));
  // The current row is drawn in the focus colours.
  EXPECT_EQ(model()->data(model()->index(0, 4), Qt::BackgroundRole).value<QColor>(), QColor(Qt::darkBlue));
  // Cells that hold the search text in the search style.
  viewer_->filterBox()->QComboBox::setEditText(QStringLiteral("eps"));
  EXPECT_EQ(model()->data(model()->index(4, 4), Qt::BackgroundRole).value<QColor>(), QColor(Qt::yellow));
  EXPECT_FALSE(model()->data(model()->index(4, 3), Qt::BackgroundRole).isValid());
}

// Docked into the control panel the window keeps room for its rows and side panel; detached it floats again. Both
// are kept as pictures in <build>/artefacts/trayapp.
TEST_F(LogWindowTest, DocksAtAUsableSizeAndFloatsAgain) {
  Application* app = Application::instance();
  ASSERT_NE(app, nullptr);
  auto* panel = dynamic_cast<MainPanel*>(app->showWindow(trayapp::kWindowMainPanel));
  ASSERT_NE(panel, nullptr);
  const std::string artefacts = std::string(vt_binary_dir()) + "/artefacts/trayapp";
  fs::create_directories(artefacts);

  viewer_->show();
  viewer_->panel()->selectCell(3, 4);
  viewer_->onDetach();
  ASSERT_EQ(viewer_->parentWidget() != nullptr, true);
  QCoreApplication::processEvents();
  panel->adjustSize();
  QCoreApplication::processEvents();
  EXPECT_GE(viewer_->width(), 700);
  EXPECT_GE(viewer_->height(), 350);
  EXPECT_GE(panel->minimumHeight(), 380);
  EXPECT_FALSE(viewer_->toolBar()->find(83)->isChecked());
  EXPECT_TRUE(panel->grab().save(QString::fromStdString(artefacts + "/log-viewer-docked.png")));

  viewer_->onDetach();
  EXPECT_EQ(viewer_->parentWidget(), nullptr);
  EXPECT_TRUE(viewer_->toolBar()->find(83)->isChecked());
  QCoreApplication::processEvents();
  EXPECT_TRUE(viewer_->grab().save(QString::fromStdString(artefacts + "/log-viewer-free.png")));
  panel->close();
}

// Another code page chosen in the encoding box shows the rows and the details pane converted; the same one changes
// nothing.
TEST_F(LogWindowTest, EncodingBoxConvertsTheRows) {
  const std::string path = (dir_ / "cp1251.txt").string();
  std::ofstream(path, std::ios::binary) << record(0, "AC1D1F03D08EA56E", "INFO", "\xcf\xf0\xe8\xe2\xe5\xf2");
  ASSERT_TRUE(viewer_->openFile(QString::fromStdString(path), true));
  ASSERT_TRUE(waitLoaded(1));
  viewer_->panel()->selectCell(0, 4);
  EXPECT_NE(cell(0, 4), QStringLiteral("Привет"));
  EComboPair* box = viewer_->encodingBox();
  box->setCurrentId(1251);
  viewer_->onLogEncodingChanged();
  EXPECT_EQ(model()->codec().codePage(), 1251);
  EXPECT_EQ(cell(0, 4), QStringLiteral("Привет"));
  EXPECT_EQ(viewer_->details()->toPlainText(), QStringLiteral("Привет"));
  viewer_->onLogEncodingChanged();
  EXPECT_EQ(cell(0, 4), QStringLiteral("Привет"));
}
