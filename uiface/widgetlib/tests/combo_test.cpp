// Combo boxes: choices by id and data, batches that keep the choice, enumerators, type-ahead with the pop-up closed
// and open, and the kept history.
#include <widgetlib/ecombo.h>
#include <widgetlib/esettings.h>

#include "qt_app.h"

#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

using widgetlib_test::TempDir;

class ListEnumerator : public EEnumerator {
public:
  explicit ListEnumerator(QStringList all) : texts(std::move(all)) {}
  const QPixmap* getPicture() override { return nullptr; }
  QString getText() override { return texts[position]; }
  void* getData() override { return &texts[position]; }
  int getId() override { return 100 + position; }
  bool next() override { return ++position < texts.size(); }

private:
  QStringList texts;
  int position = -1;
};

QStringList textsOf(const EComboBox& box) {
  QStringList texts;
  for (int i = 0; i < box.count(); ++i) texts << box.itemText(i);
  return texts;
}

TEST(WidgetComboBox, ChoosesByIdAndDataAndKeepsChoicesThroughBatches) {
  EComboBox box;
  QAbstractItemModelTester tester(box.m(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  int a = 0, b = 0;
  box.add(QStringLiteral("one"), 1);
  box.add(nullptr, QStringLiteral("two"), &a);
  box.add(QStringLiteral("three"), 3);
  EXPECT_EQ(box.setCurrentId(3), 2);
  EXPECT_EQ(box.getCurrentId(), 3);
  EXPECT_EQ(box.setCurrentData(&b), -1);
  EXPECT_EQ(box.currentIndex(), 2);  // unchanged
  EXPECT_EQ(box.setCurrentData(&a), 1);
  EXPECT_EQ(box.getCurrentData(), &a);
  EXPECT_EQ(box.setCurrentId(9), -1);
  EXPECT_EQ(box.currentIndex(), -1);
  EXPECT_EQ(box.getCurrentId(), -1);
  EXPECT_EQ(box.getCurrentData(), nullptr);
  EXPECT_EQ(box.setCurrentText(QStringLiteral("Three")), -1);  // exact case only
  EXPECT_EQ(box.setCurrentText(QStringLiteral("three")), 2);

  box.beginChanges();
  box.beginChanges();
  box.insert(0, QStringList{"zero", "half"});
  box.setCurrentIndex(4);
  box.endChanges();
  box.endChanges();
  EXPECT_EQ(box.currentText(), QStringLiteral("three"));
  box.beginChanges();
  box.remove(0);
  box.endChanges();
  EXPECT_EQ(box.count(), 4);

  ListEnumerator ids({"pear", "Apple", "fig"});
  box.clear();
  box.addId(ids, true);
  EXPECT_EQ(textsOf(box), (QStringList{"Apple", "fig", "pear"}));
  EXPECT_EQ(box.getId(0), 101);
  ListEnumerator data({"b", "a"});
  box.add(data, false);
  EXPECT_EQ(textsOf(box), (QStringList{"Apple", "fig", "pear", "b", "a"}));
  EXPECT_NE(box.getData(3), nullptr);
  EXPECT_EQ(box.findId(-5), -1);
  box.sort();
  EXPECT_EQ(textsOf(box), (QStringList{"Apple", "a", "b", "fig", "pear"}));
}

TEST(WidgetComboBox, TypeAheadSelectsAndShortensAndEscapes) {
  QDialog window;
  auto* box = new EComboBox(&window);
  box->add(QStringLiteral("Abc"));
  box->add(QStringLiteral("abd"));
  box->add(QStringLiteral("Xyz"));
  box->setCurrentIndex(2);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  box->setFocus();

  QTest::keyClicks(box, QStringLiteral("ab"));
  EXPECT_EQ(box->currentText(), QStringLiteral("Abc"));
  QTest::keyClick(box, Qt::Key_Q);  // no item starts with "abq": a beep, nothing changes
  EXPECT_EQ(box->currentText(), QStringLiteral("Abc"));
  QTest::keyClick(box, Qt::Key_D);  // the search is still "ab"
  EXPECT_EQ(box->currentText(), QStringLiteral("abd"));
  QTest::keyClick(box, Qt::Key_Backspace);
  QTest::keyClick(box, Qt::Key_Backspace);
  EXPECT_EQ(box->currentText(), QStringLiteral("abd"));  // shortening to "a" does not choose
  QTest::keyClick(box, Qt::Key_Backspace);
  QTest::keyClick(box, Qt::Key_X);
  EXPECT_EQ(box->currentText(), QStringLiteral("Xyz"));

  box->showPopup();
  QAbstractItemView* list = box->view();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
  QTest::keyClicks(list, QStringLiteral("ab"));
  EXPECT_EQ(list->currentIndex().row(), 0);  // the list follows the search
  EXPECT_EQ(QToolTip::text(), QStringLiteral("ab"));
  QTest::keyClick(list, Qt::Key_Backspace);  // shortens the search, the list stays open
  EXPECT_EQ(QToolTip::text(), QStringLiteral("a"));
  EXPECT_TRUE(list->isVisible());
  EXPECT_EQ(box->currentText(), QStringLiteral("Xyz"));  // the choice waits for confirmation
  QTest::keyClick(list, Qt::Key_Escape);                 // clears the search
  EXPECT_TRUE(list->isVisible());
  QTest::keyClick(list, Qt::Key_Escape);  // closes the pop-up
  EXPECT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000));
  EXPECT_TRUE(window.isVisible());  // the dialog's own Escape did not fire
}

// Return and Enter in a box with type-ahead are no search: they reach the dialog, whose default button accepts it.
TEST(WidgetComboBox, ReturnAndEnterReachTheDialogsDefaultButton) {
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    QDialog window;
    auto* box = new EComboBox(&window);
    box->add(QStringLiteral("Abc"));
    box->add(QStringLiteral("Xyz"));
    auto* ok = new QPushButton(QStringLiteral("OK"), &window);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &window, &QDialog::accept);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    box->setFocus();
    QTest::keyClick(box, Qt::Key_X);
    QTest::keyClick(box, key);
    EXPECT_EQ(window.result(), QDialog::Accepted) << key;
    EXPECT_FALSE(window.isVisible()) << key;
    EXPECT_EQ(box->currentText(), QStringLiteral("Xyz"));
  }
}

TEST(WidgetComboState, KeepsSixtyFourTextsAcrossObjects) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  QDialog host;
  {
    EComboState box(&host, QStringLiteral("Find"));
    for (int i = 0; i < 65; ++i) box.setEditText(QStringLiteral("text %1").arg(i));
    EXPECT_EQ(box.count(), 64);
    EXPECT_EQ(box.itemText(0), QStringLiteral("text 64"));
    EXPECT_EQ(box.itemText(63), QStringLiteral("text 1"));  // the oldest went
    box.setEditText(QStringLiteral("text 10"));
    EXPECT_EQ(box.count(), 64);
    EXPECT_EQ(box.itemText(0), QStringLiteral("text 10"));
    box.setEditText(QStringLiteral("TEXT 10"));  // case makes another text
    EXPECT_EQ(box.itemText(1), QStringLiteral("text 10"));
    EXPECT_EQ(box.currentIndex(), 0);
  }
  int status = 0;
  const std::string count = widgetlib_test::runCommand(
      "python3 -c \"import configparser,sys; c=configparser.RawConfigParser(); c.read(sys.argv[1]); "
      "s=c['EComboStatePair_QDialog']; print(s[r'find\\\\size'], s[r'find\\\\1\\\\item'])\" '" +
          dir.path + "/widgetlib.ini'",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, "64 TEXT 10\n");
  {
    EComboState again(&host, QStringLiteral("Find"));
    EXPECT_EQ(again.count(), 64);
    EXPECT_EQ(again.itemText(1), QStringLiteral("text 10"));
  }
  ESettings::setDefaultSettingsDir("");
}

// Return hands the typed text to activateText as typed: a new text, and one that differs from a stored one only
// in case.
TEST(WidgetComboState, ReturnActivatesTheTypedText) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  for (const char* typed : {"gamma", "ALPHA"}) {
    SCOPED_TRACE(typed);
    QDialog window;
    auto* box = new EComboState(&window, QStringLiteral("Filter"));
    box->setParent(&window);
    box->setEditText(QStringLiteral("alpha"));
    box->setEditText(QStringLiteral("beta"));
    QString seen = QStringLiteral("(none)");
    QObject::connect(box, &EComboState::activateText, [&] { seen = box->currentText(); });
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    box->setFocus();
    box->lineEdit()->clear();
    QTest::keyClicks(box->lineEdit(), QString::fromLatin1(typed));
    QTest::keyClick(box->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(seen, QString::fromLatin1(typed));
    EXPECT_EQ(box->currentText(), QString::fromLatin1(typed));
    EXPECT_EQ(box->count(), 2);
  }
  ESettings::setDefaultSettingsDir("");
}

TEST(WidgetComboState, DamagedHistoryReadsNoMoreThanTheBoxKeeps) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  {
    std::ofstream ini(dir.path + "/widgetlib.ini");
    ini << "[EComboStatePair_QDialog]\nFind\\size=100000\nServer\\size=100\n";
    for (int i = 1; i <= 100; ++i) ini << "Server\\" << i << "\\Item=gw" << i << "\n";
    ini << "Find\\1\\Item=net\n";
  }
  QDialog host;
  {
    EComboState find(&host, QStringLiteral("Find"));  // one text stored, whatever the size says
    EXPECT_EQ(find.count(), 1);
    EXPECT_EQ(find.itemText(0), QStringLiteral("net"));
    EComboState server(&host, QStringLiteral("Server"));
    EXPECT_EQ(server.count(), EComboState::kMaxItems);
    EXPECT_EQ(server.itemText(EComboState::kMaxItems - 1), QStringLiteral("gw64"));
  }
  ESettings::setDefaultSettingsDir("");
}

// Run by the next case as a process of its own: fills the history in the folder it is given.
TEST(WidgetComboState, ChildProcessEntersTexts) {
  const char* folder = std::getenv("WIDGETLIB_HISTORY_DIR");
  if (folder == nullptr) VT_SKIP_OUTSIDE_CHILD();
  ESettings::setDefaultSettingsDir(folder);
  QDialog host;
  EComboState box(&host, QStringLiteral("Server"));
  for (int i = 0; i < 65; ++i) box.setEditText(QStringLiteral("gw%1").arg(i));
}

TEST(WidgetComboState, HistorySurvivesANewProcess) {
  TempDir dir;
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  int status = 0;
  widgetlib_test::runCommand("WIDGETLIB_HISTORY_DIR='" + dir.path + "' '" + self +
                                 "' --gtest_filter=WidgetComboState.ChildProcessEntersTexts >/dev/null 2>&1",
                             &status);
  ASSERT_EQ(status, 0);
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  {
    QDialog host;
    EComboState box(&host, QStringLiteral("Server"));
    EXPECT_EQ(box.count(), 64);
    EXPECT_EQ(box.itemText(0), QStringLiteral("gw64"));
    EXPECT_EQ(box.itemText(63), QStringLiteral("gw1"));
  }
  ESettings::setDefaultSettingsDir("");
}

}  // namespace
