// The plain-text editor: its gutter and current line, go-to-line, and searching through the find dialog, whose
// options and history outlive the process.
#include <widgetlib/ecombo.h>
#include <widgetlib/eboxes.h>
#include <widgetlib/einputdialogs.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>
#include <widgetlib/eplaintextedit.h>
#include <widgetlib/esettings.h>

#include "modal.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QShortcut>
#include <QTest>
#include <QTextBlock>

#include <cstdlib>
#include <string>

namespace {

using widgetlib_test::runCommand;
using widgetlib_test::TempDir;
using widgetlib_test::whenModal;
using widgetlib_test::whenModalOf;

// Drives the editor by direct calls, key events and grabbed pixels, and checks the gutter width,
// the highlighted line, the selection after go-to-line and the find dialog's prompts and saved
// options. Calls that open a modal box do not return until it closes, so a case queues its answer
// first and the answer runs inside the call. Cases that use the find dialog choose the settings
// folder before they make the editor. The last case starts this program again, with an environment
// variable set, to read the saved state in a fresh process.
QString lines(int count) {
  QStringList all;
  for (int i = 1; i <= count; ++i) all << QStringLiteral("line %1").arg(i);
  return all.join(QLatin1Char('\n'));
}

TEST(WidgetPlainTextEdit, GutterWidensAtTenAndHundredLines) {
  EPlainTextEdit editor(false);
  const int nine = editor.fontMetrics().horizontalAdvance(QLatin1Char('9'));
  struct Case {
    int lines;
    int digits;
  };
  // The sizes lie on both sides of each change: 9 lines need one digit and 10 need two, 99 still
  // two and 100 three. The helper puts no newline after the last line, which would count as one
  // more.
  for (const Case& c : {Case{1, 1}, Case{9, 1}, Case{10, 2}, Case{99, 2}, Case{100, 3}}) {
    editor.setText(lines(c.lines));
    EXPECT_EQ(editor.lineNumberAreaWidth(), c.digits * nine + 3) << c.lines;
    EXPECT_EQ(editor.getLineNumberArea()->sizeHint().width(), c.digits * nine + 3);
  }
  // Typing the tenth line widens it by one digit.
  editor.setText(lines(9));
  QTextCursor end = editor.textCursor();
  end.movePosition(QTextCursor::End);
  // textCursor() hands out a copy, so the move takes effect only here; Return at the end then adds
  // an empty tenth line, which counts too.
  editor.setTextCursor(end);
  QTest::keyClick(&editor, Qt::Key_Return);
  EXPECT_EQ(editor.lineNumberAreaWidth(), 2 * nine + 3);
  EXPECT_TRUE(editor.isModified());
}

TEST(WidgetPlainTextEdit, GutterAndCurrentLineArePainted) {
  EPlainTextEdit editor(false);
  editor.resize(300, 200);
  editor.setText(lines(12));
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  QTextCursor second(editor.document()->findBlockByNumber(1));
  editor.setTextCursor(second);
  QTest::qWait(20);
  const QImage shot = editor.grab().toImage();
  const QRect gutter = editor.getLineNumberArea()->geometry();
  ASSERT_EQ(gutter.width(), editor.lineNumberAreaWidth());
  const int lineHeight = editor.fontMetrics().height();
  const QRect row1 = editor.cursorRect(QTextCursor(editor.document()->findBlockByNumber(0)));
  const QRect row2 = editor.cursorRect(second);
  // cursorRect() answers in viewport coordinates while the grab covers the whole editor, so the
  // viewport's origin is added before a pixel is read.
  const QPoint origin = editor.viewport()->geometry().topLeft();
  // The gutter's corner is light grey, and its first row holds a dark digit.
  EXPECT_EQ(QColor(shot.pixel(gutter.left() + 1, gutter.bottom() - 2)), QColor(Qt::lightGray));
  bool digit = false;
  // Where the digit falls depends on the font, so the whole row is scanned; the light grey
  // background is 192 on this scale, far above the limit of 80.
  for (int x = gutter.left(); x < gutter.right(); ++x) {
    for (int y = gutter.top() + row1.top(); y < gutter.top() + row1.top() + lineHeight; ++y) {
      digit = digit || qGray(shot.pixel(x, y)) < 80;
    }
  }
  EXPECT_TRUE(digit);
  // Far right, the current line is light yellow and the line above it is not.
  const int x = origin.x() + editor.viewport()->width() - 5;
  EXPECT_EQ(QColor(shot.pixel(x, origin.y() + row2.center().y())), QColor(Qt::yellow).lighter(160));
  EXPECT_NE(QColor(shot.pixel(x, origin.y() + row1.center().y())), QColor(Qt::yellow).lighter(160));
  // A read-only editor marks no line.
  editor.setReadOnly(true);
  editor.setTextCursor(QTextCursor(editor.document()->findBlockByNumber(2)));
  EXPECT_TRUE(editor.extraSelections().isEmpty());
}

TEST(WidgetPlainTextEdit, SetTextDropsATrailingNulAndLeavesItUnmodified) {
  EPlainTextEdit editor(false);
  editor.setText(QStringLiteral("abc") + QChar(0));
  EXPECT_EQ(editor.getText(), QStringLiteral("abc"));
  EXPECT_FALSE(editor.isModified());
  editor.setText(QString());
  EXPECT_FALSE(editor.isModified());
  // The expected pointer goes through EFindOwner first, because a base class may sit at another
  // address within the object than the editor itself.
  EXPECT_EQ(editor.qt_metacast("EFindOwner"), static_cast<void*>(static_cast<EFindOwner*>(&editor)));
}

TEST(WidgetPlainTextEdit, GoToLineSelectsTheLine) {
  EPlainTextEdit editor(false);
  editor.setText(QStringLiteral("first\nsecond\nthird line\nfourth"));
  struct Case {
    int typed;  // 0: cancel
    const char* selected;
  };
  for (const Case& c : {Case{3, "third line"}, Case{1, "first"}, Case{4, "fourth"}, Case{0, "fourth"}}) {
    int shown = 0, top = 0;
    whenModalOf<EIntDialog>([&](EIntDialog* dialog) {
      shown = dialog->getPair()->getValue();
      top = dialog->getPair()->getWidget()->maximum();
      QWidget* spin = dialog->getPair()->getWidget();
      if (c.typed == 0) {
        QTest::keyClick(spin, Qt::Key_Escape);
        return;
      }
      // The typed digit has to replace the number shown: in the second case the box opens with 3,
      // and 31 or 13 would exceed the maximum of 4.
      QTest::keyClicks(spin, QString::number(c.typed));
      QTest::keyClick(spin, Qt::Key_Return);
    });
    editor.goToLine();
    EXPECT_EQ(top, 4);
    EXPECT_EQ(editor.textCursor().selectedText(), QString::fromUtf8(c.selected)) << c.typed;
    if (c.typed == 1) {
      EXPECT_EQ(shown, 3);  // the line of the cursor
    }
  }
}

TEST(WidgetPlainTextEdit, ShortcutsOpenFindAndGoToLine) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  {
    // The only editor here built with true; the other cases pass false and call goToLine() or
    // findFirst() directly. The block ends the editor's life before the settings folder is reset.
    EPlainTextEdit editor(true);
    editor.setText(QStringLiteral("one\ntwo\nthree"));
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    QTest::keyClick(&editor, Qt::Key_F, Qt::ControlModifier);
    EFind* dialog = editor.getFindDialog();
    EXPECT_TRUE(dialog->isVisible());
    for (const QShortcut* shortcut : dialog->findChildren<QShortcut*>()) {
      EXPECT_NE(shortcut->key(), QKeySequence(Qt::Key_F1));  // no help page: no F1
    }
    // This text is never searched from the dialog: Escape only hides it, and F3 must still find
    // the text afterwards.
    dialog->getCombo()->lineEdit()->setText(QStringLiteral("three"));
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    // Shortcuts are matched against the active window, so the editor must get activation back from
    // the dialog before F3.
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    QTest::keyClick(&editor, Qt::Key_F3);
    EXPECT_EQ(editor.textCursor().selectedText(), QStringLiteral("three"));
    bool asked = false;
    whenModalOf<EIntDialog>([&](EIntDialog* d) {
      asked = d->windowTitle() == QStringLiteral("Go to Line...");
      QTest::keyClicks(d->getPair()->getWidget(), "2");
      QTest::keyClick(d->getPair()->getWidget(), Qt::Key_Return);
    });
    QTest::keyClick(&editor, Qt::Key_G, Qt::ControlModifier);
    EXPECT_TRUE(asked);
    EXPECT_EQ(editor.textCursor().selectedText(), QStringLiteral("two"));
  }
  ESettings::setDefaultSettingsDir("");
}

// GoogleTest builds a new fixture for each case, so each has a settings folder of its own and no
// direction or history passes between cases. TearDown() runs before the member folder is
// destroyed.
class WidgetFind : public testing::Test {
protected:
  void SetUp() override { ESettings::setDefaultSettingsDir(settings.path.c_str()); }
  void TearDown() override { ESettings::setDefaultSettingsDir(""); }

  // Puts the text into the dialog's field (typing would take the history's inline completion) and presses Return.
  static void search(EFind* dialog, const QString& text) {
    QLineEdit* field = dialog->getCombo()->lineEdit();
    field->setText(text);
    QTest::keyClick(field, Qt::Key_Return);
  }

  static void placeCursor(EPlainTextEdit& editor, int position) {
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(position);
    editor.setTextCursor(cursor);
  }

  TempDir settings;
};

TEST_F(WidgetFind, RestartPromptsAtBothEnds) {
  EPlainTextEdit editor(false);
  editor.setText(QStringLiteral("alpha\nbeta\ngamma\nalpha\n"));
  EFind* dialog = editor.getFindDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), QStringLiteral("EPlainTextEdit"));
  EXPECT_EQ(dialog->getColumnsBox(), nullptr);
  // Position 8 lies inside "beta", which starts at 6, so the first "alpha" is behind the cursor
  // and the forward search must reach the second at 6 + 5 + 6 = 17.
  placeCursor(editor, 8);
  editor.findFirst();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->getFindButton()->text(), QStringLiteral(" Find "));
  search(dialog, QStringLiteral("alpha"));
  EXPECT_EQ(editor.textCursor().selectionStart(), 17);
  EXPECT_EQ(dialog->getFindButton()->text(), QStringLiteral(" Find &Next "));

  // Forward past the last match: asked to restart from the beginning.
  QString asked;
  whenModal([&](QMessageBox* box) {
    asked = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  dialog->findClick();
  EXPECT_EQ(asked,
            QStringLiteral("Text not found below this point.\nDo you want restart search from begin of document?"));
  EXPECT_EQ(editor.textCursor().selectionStart(), 0);

  // Backward before the first match: asked to restart from the end; Cancel hides the dialog, the cursor stays.
  dialog->getDirectionGroup()->getButton(0)->click();
  EXPECT_EQ(dialog->getDirection(), -1);
  whenModal([&](QMessageBox* box) {
    asked = box->text();
    box->button(QMessageBox::Cancel)->click();
  });
  dialog->findClick();
  EXPECT_EQ(asked,
            QStringLiteral("Text not found above this point.\nDo you want restart search from end of document?"));
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(editor.textCursor().selectionStart(), 0);

  // Case matters when the box is ticked; a search from the very start that finds nothing just says so.
  editor.findFirst();
  dialog->getDirectionGroup()->getButton(1)->click();
  dialog->getCaseBox()->setChecked(true);
  placeCursor(editor, 0);
  whenModal([&](QMessageBox* box) {
    asked = box->text();
    box->accept();
  });
  search(dialog, QStringLiteral("ALPHA"));
  EXPECT_EQ(asked, QStringLiteral("Text not found"));
  // The field still holds "ALPHA"; with the box unticked it matches "alpha".
  dialog->getCaseBox()->setChecked(false);
  dialog->findClick();
  EXPECT_EQ(editor.textCursor().selectedText(), QStringLiteral("alpha"));
  dialog->hide();
}

// The second half of the next test, run in a process of its own when the variable names the settings folder.
void findStateInNewProcess() {
  const char* folder = std::getenv("WIDGETLIB_FIND_SETTINGS");
  ASSERT_NE(folder, nullptr);
  ESettings::setDefaultSettingsDir(folder);
  EPlainTextEdit editor(false);
  editor.setText(QStringLiteral("one two\nTwo"));
  EFind* dialog = editor.getFindDialog();
  editor.findFirst();
  EXPECT_EQ(dialog->getDirection(), -1);
  EXPECT_EQ(dialog->getCaseSensitive(), Qt::CaseSensitive);
  EXPECT_TRUE(dialog->getWholeWord());
  EXPECT_EQ(dialog->getCombo()->count(), 2);
  EXPECT_EQ(dialog->getCombo()->itemText(0), QStringLiteral("Two"));
  EXPECT_EQ(dialog->getCombo()->itemText(1), QStringLiteral("one"));
  dialog->hide();
  ESettings::setDefaultSettingsDir("");
}

// Initialised before main() runs, in time for GoogleTest to list the test. The && registers it
// only when the variable is set, so an ordinary run has no such test at all, and the comma drops
// the returned pointer and yields true.
const bool childRegistered =
    std::getenv("WIDGETLIB_FIND_SETTINGS") != nullptr &&
    (testing::RegisterTest("WidgetFindChild", "StateInNewProcess", nullptr, nullptr, __FILE__, __LINE__,
                           [] {
                             struct Child : testing::Test {
                               void TestBody() override { findStateInNewProcess(); }
                             };
                             return static_cast<testing::Test*>(new Child);
                           }),
     true);

TEST_F(WidgetFind, StateAndHistorySurviveANewProcess) {
  {
    EPlainTextEdit editor(false);
    editor.setText(QStringLiteral("one two\nTwo"));
    EFind* dialog = editor.getFindDialog();
    editor.findFirst();
    search(dialog, QStringLiteral("one"));
    dialog->getDirectionGroup()->getButton(0)->click();
    dialog->getCaseBox()->setChecked(true);
    dialog->getWordBox()->setChecked(true);
    // 11 is the end of the text. Backward, with case and whole word on, the match is "Two" at 8;
    // "two" at 4 differs in case.
    placeCursor(editor, 11);
    search(dialog, QStringLiteral("Two"));
    EXPECT_EQ(editor.textCursor().selectionStart(), 8);
    QTest::keyClick(dialog, Qt::Key_Escape);  // hiding saves the options
    EXPECT_FALSE(dialog->isVisible());
  }
  QSettings ini(QString::fromStdString(settings.path) + QStringLiteral("/widgetlib.ini"), QSettings::IniFormat);
  // The same state is expected under the dialog's object name and under the base class's name.
  // Each endGroup() is needed, or the second group would be looked up inside the first.
  for (const char* group : {"EPlainTextEdit", "EFindOwner"}) {
    ini.beginGroup(QString::fromUtf8(group));
    EXPECT_EQ(ini.value(QStringLiteral("Direction")).toInt(), -1);
    EXPECT_EQ(ini.value(QStringLiteral("Case")).toInt(), 1);
    EXPECT_EQ(ini.value(QStringLiteral("Word")).toInt(), 1);
    EXPECT_EQ(ini.value(QStringLiteral("Column")).toInt(), 0);
    EXPECT_EQ(ini.value(QStringLiteral("Text")).toString(), QStringLiteral("Two"));
    ini.endGroup();
  }
  int status = -1;
  // The path names this process by number, since /proc/self within the command would mean the
  // process that resolves it, the shell's.
  const std::string out =
      runCommand("WIDGETLIB_FIND_SETTINGS='" + settings.path + "' /proc/" + std::to_string(getpid()) +
                     "/exe --gtest_filter=WidgetFindChild.StateInNewProcess 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  // A filter that matches nothing also exits with 0 by default, so the status alone does not prove
  // that the child's test ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
