// The number, text and password entry dialogs and the password panel.
#include <widgetlib/einputdialogs.h>
#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/epassword.h>

#include "modal.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>

namespace {

using widgetlib_test::whenModal;
using widgetlib_test::whenModalOf;

// The dialog works on a clamped copy and writes to the caller's variable only on OK. Starting from
// 50 in the range 1 to 10, it shows 10: Return stores 10, Escape leaves 50.
TEST(WidgetEntryDialogs, IntDialogClampsAndKeepsTheValueOnCancel) {
  struct Case {
    int start;
    bool ok;    // OK, else Escape
    int typed;  // -1: type nothing
    int expected;
  };
  const Case cases[] = {
      {5, true, -1, 5}, {50, true, -1, 10}, {-3, true, -1, 1}, {5, true, 7, 7}, {5, false, 7, 5}, {50, false, -1, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " ok=" << c.ok << " typed=" << c.typed);
    int value = c.start;
    EIntDialog dialog(nullptr, "Go", "Line:", 1, 10, value);
    // -1 lies outside the range, so the check on the shown value also fails if the callback never
    // ran.
    int shown = -1;
    // The callback has to be set up before exec(), which blocks until the dialog closes.
    whenModalOf<EIntDialog>([&](EIntDialog* d) {
      shown = d->getPair()->getValue();
      QWidget* spin = d->getPair()->getWidget();
      if (c.typed >= 0) QTest::keyClicks(spin, QString::number(c.typed));  // the value is selected: typing replaces it
      // The key goes to the spin box, not the dialog, so this also checks that Return and Escape
      // get through the field to the dialog.
      QTest::keyClick(spin, c.ok ? Qt::Key_Return : Qt::Key_Escape);
    });
    dialog.exec();
    // The field shows the clamped number even in the cases that are then cancelled.
    EXPECT_EQ(shown, std::clamp(c.start, 1, 10));
    EXPECT_EQ(value, c.expected);
  }
}

TEST(WidgetEntryDialogs, StrDialogStoresOnOkOnly) {
  for (bool ok : {true, false}) {
    QString value = QStringLiteral("old");
    EStrDialog dialog(nullptr, "Name", "Name:", value);
    whenModalOf<EStrDialog>([&](EStrDialog* d) {
      // The result is "new" and not a mix with "old", so the starting text must be selected when
      // the dialog opens.
      QTest::keyClicks(d->getPair()->getWidget(), "new");
      QTest::keyClick(d->getPair()->getWidget(), ok ? Qt::Key_Return : Qt::Key_Escape);
    });
    dialog.exec();
    EXPECT_EQ(value, ok ? QStringLiteral("new") : QStringLiteral("old"));
  }
}

TEST(WidgetEntryDialogs, PassDialogHidesTheTextAndStaysOnTop) {
  for (const QString& info : {QString(), QStringLiteral("For the PKCS#12 package")}) {
    EPassDialog dialog(nullptr, "Password", "Password:", info);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    // Only direct children are counted. A label nested inside the entry pair is not found, which
    // is why the count is 0 without an info text and 1 with one.
    const auto labels = dialog.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_EQ(labels.size(), info.isEmpty() ? 0 : 1);
    QString typed;
    QString shown;
    whenModalOf<EPassDialog>([&](EPassDialog* d) {
      QTest::keyClicks(d->getPair()->getWidget(), "s3cret!");
      // displayText() is what the user sees, while text() would return the real password. The
      // masked form still has one character for each of the 7 typed.
      shown = d->getPair()->getWidget()->displayText();
      QTest::keyClick(d->getPair()->getWidget(), Qt::Key_Return);
    });
    // An assertion rather than an expectation: the password is only worth reading once the dialog
    // was accepted.
    ASSERT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.getPassword(), QStringLiteral("s3cret!"));
    EXPECT_EQ(shown.size(), 7);
    EXPECT_FALSE(shown.contains(QStringLiteral("s3cret")));
  }
}

TEST(WidgetPasswordPanel, StrengthTable) {
  struct Case {
    const char* text;
    EPasswordPanel::Strength level;
  };
  // Neither length nor variety is enough alone. "Ab1!x" mixes four kinds of character but has 5 of
  // them and is Low; "ABCDEFGHIJ" has 10 of one kind and is Low too. "abc123!x#yz" lacks a capital
  // and stays Medium at 11, while "Abcd123!x" has all four kinds in 9 and is High.
  const Case cases[] = {
      {"", EPasswordPanel::Zero},          {"abc", EPasswordPanel::Low},
      {"abcdef", EPasswordPanel::Low},     {"Abcd1234", EPasswordPanel::Medium},
      {"Abcd123!x", EPasswordPanel::High}, {"abc123!x#yz", EPasswordPanel::Medium},
      {"Ab1!x", EPasswordPanel::Low},      {"ABCDEFGHIJ", EPasswordPanel::Low},
  };
  for (const Case& c : cases) EXPECT_EQ(EPasswordPanel::strength(QString::fromUtf8(c.text)), c.level) << c.text;
}

TEST(WidgetPasswordPanel, IndicatorAndEnabledWidgetFollowEveryKey) {
  // The window comes first so that it is destroyed last, after the button and the panel, which are
  // its children on the stack.
  QWidget window;
  QPushButton ok("OK", &window);
  EPasswordPanel panel(&window, nullptr, EPasswordPanel::Medium, &ok);
  EXPECT_EQ(panel.getIndicator()->text(), QStringLiteral("Zero"));
  EXPECT_FALSE(ok.isEnabled());
  QLineEdit* field = panel.getPasswordPair()->getWidget();
  struct Step {
    const char* keys;  // typed, or "\b" for one backspace
    const char* level;
    Qt::GlobalColor colour;
    bool enabled;
  };
  // The steps share one field, so their order matters. The text grows from "abcd12" to "abcd12A",
  // "abcd12A!" and "abcd12A!x", then three backspaces lead back through the same levels to
  // "abcd12". The button is enabled from Medium up, the level given to the panel.
  const Step steps[] = {
      {"abcd12", "Low", Qt::red, false},      {"A", "Medium", Qt::darkYellow, true},
      {"!", "Medium", Qt::darkYellow, true},  {"x", "High", Qt::darkGreen, true},
      {"\b", "Medium", Qt::darkYellow, true}, {"\b", "Medium", Qt::darkYellow, true},
      {"\b", "Low", Qt::red, false},
  };
  for (const Step& step : steps) {
    if (step.keys[0] == '\b') {
      QTest::keyClick(field, Qt::Key_Backspace);
    } else {
      QTest::keyClicks(field, step.keys);
    }
    // Set after the key press, so a failure reports the text that was actually judged.
    SCOPED_TRACE(field->text().toStdString());
    EXPECT_EQ(panel.getIndicator()->text(), QString::fromUtf8(step.level));
    EXPECT_EQ(panel.getIndicator()->palette().color(QPalette::WindowText), QColor(step.colour));
    EXPECT_EQ(ok.isEnabled(), step.enabled);
  }
}

TEST(WidgetPasswordPanel, AcceptChecksMatchAndStrength) {
  struct Case {
    const char* first;
    const char* second;
    EPasswordPanel::Strength required;
    const char* error;  // null: accepted
  };
  // Each refusal is isolated: the mismatch case requires only Zero, so strength cannot be the
  // cause, and the weak case has two equal entries. Two empty entries pass when Zero is required.
  const Case cases[] = {
      {"", "", EPasswordPanel::Zero, nullptr},
      {"Abcd123!x", "Abcd123!y", EPasswordPanel::Zero, "Passwords do not match"},
      {"abcdef", "abcdef", EPasswordPanel::Medium, "Password is not strong enough"},
      {"Abcd123!x", "Abcd123!x", EPasswordPanel::High, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    QString stored;
    EPasswordPanel panel(nullptr, &stored, c.required, nullptr);
    QTest::keyClicks(panel.getPasswordPair()->getWidget(), c.first);
    QTest::keyClicks(panel.getConfirmPair()->getWidget(), c.second);
    QString message;
    if (c.error) {
      // Set up before accept(), which shows the message box and does not return until the box is
      // closed. The text is copied while the box still exists.
      whenModal([&](QMessageBox* box) {
        message = box->text();
        box->accept();
      });
    }
    EXPECT_EQ(panel.accept(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(message, QString::fromUtf8(c.error));
      // A refused password must not reach the caller's string.
      EXPECT_TRUE(stored.isEmpty());
    } else {
      EXPECT_EQ(stored, QString::fromUtf8(c.first));
    }
  }
}

TEST(WidgetPasswordPanel, ShowPasswordCountsDownThenHides) {
  // The step is shared by all panels, so it is set back to 1000 at the end; the real-time test
  // below depends on that.
  EPasswordPanel::setCountdownStepMs(200);
  // The string serves as input too: its text is placed in the fields when the panel is built.
  QString initial = QStringLiteral("Abcd123!x");
  EPasswordPanel panel(nullptr, &initial, EPasswordPanel::Zero, nullptr);
  QLineEdit* field = panel.getPasswordPair()->getWidget();
  QLineEdit* confirm = panel.getConfirmPair()->getWidget();
  EXPECT_EQ(confirm->text(), initial);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  panel.getShowBox()->click();
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(confirm->echoMode(), QLineEdit::Normal);
  // The caption shows 3 at once, before any step has passed. Three steps of 200 ms then lead
  // through 2 and 1 to the plain caption, so the password is hidden after about 600 ms.
  EXPECT_EQ(panel.getShowBox()->text(), QStringLiteral("Show password (3)"));
  // The QTRY macros process events while they wait, which lets the panel's timer fire.
  QTRY_COMPARE_WITH_TIMEOUT(panel.getShowBox()->text(), QStringLiteral("Show password (2)"), 2000);
  QTRY_COMPARE_WITH_TIMEOUT(panel.getShowBox()->text(), QStringLiteral("Show password (1)"), 2000);
  QTRY_COMPARE_WITH_TIMEOUT(panel.getShowBox()->text(), QStringLiteral("Show password"), 2000);
  EXPECT_FALSE(panel.getShowBox()->isChecked());
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);

  // Unticked by hand: hidden at once; the pending step only restores the caption.
  panel.getShowBox()->click();
  // No events are processed between the two clicks, so the first step is still pending when the
  // box is unticked.
  panel.getShowBox()->click();
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(panel.getShowBox()->text(), QStringLiteral("Show password"));
  // 300 ms is longer than one step of 200, so the pending step has run by the time of the checks.
  QTest::qWait(300);
  EXPECT_FALSE(panel.getShowBox()->isChecked());
  EXPECT_EQ(panel.getShowBox()->text(), QStringLiteral("Show password"));

  panel.setTexts("New:", "Again:", "Power:", "Reveal");
  EXPECT_EQ(panel.getShowBox()->text(), QStringLiteral("Reveal"));
  EXPECT_EQ(panel.getPasswordPair()->getLabelText(), QStringLiteral("New:"));
  panel.clearPassword();
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(confirm->text().isEmpty());
  EPasswordPanel::setCountdownStepMs(1000);
}

TEST(WidgetPasswordPanel, RealCountdownTakesThreeSeconds) {
  EPasswordPanel panel(nullptr, nullptr, EPasswordPanel::Zero, nullptr);
  QElapsedTimer clock;
  // The clock starts before the click, so the measured times can't come out shorter than the
  // countdown itself.
  clock.start();
  panel.getShowBox()->click();
  QTRY_COMPARE_WITH_TIMEOUT(panel.getShowBox()->text(), QStringLiteral("Show password (2)"), 3000);
  const qint64 two = clock.elapsed();
  QTRY_COMPARE_WITH_TIMEOUT(panel.getShowBox()->isChecked(), false, 5000);
  const qint64 hidden = clock.elapsed();
  // The lower bounds are one and three steps of 1000 ms less 50 ms for timer tolerance; the upper
  // bound of 4500 leaves room for a slow machine.
  EXPECT_GE(two, 950);
  EXPECT_GE(hidden, 2950);
  EXPECT_LT(hidden, 4500);
}

}  // namespace
