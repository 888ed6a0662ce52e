// Input boxes that tell the user's changes apart, layouts, radio groups, tags and the Ctrl+C handler.
#include <widgetlib/eboxes.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>

namespace {

TEST(WidgetBoxes, SpinBoxReportsOnlyTheUsersChanges) {
  // The two spies separate the signals: valueChanged comes with any change of value, userChanged
  // only when the change did not come through the box's own setValue.
  ESpinBox box(0, 100, 1);
  QSignalSpy user(&box, SIGNAL(userChanged()));
  QSignalSpy every(&box, SIGNAL(valueChanged(int)));
  box.setValue(5);
  EXPECT_EQ(every.count(), 1);
  EXPECT_EQ(user.count(), 0);

  box.show();
  box.setFocus();
  // With the old text selected the typed 6 replaces the 5; otherwise the digit would be added to
  // it and the value would have two digits.
  box.selectAll();
  QTest::keyClicks(&box, QStringLiteral("6"));
  EXPECT_EQ(box.value(), 6);
  EXPECT_EQ(every.count(), 2);
  EXPECT_EQ(user.count(), 1);

  box.QSpinBox::setValue(7);  // past the library's setter: counts as the user's
  // The qualified call skips the code in ESpinBox's setValue that keeps userChanged quiet, so the
  // second count appears without a key press.
  EXPECT_EQ(user.count(), 2);
}

TEST(WidgetBoxes, TimeBoxCountsSecondsFromMidnight) {
  ETimeBox box;
  QSignalSpy user(&box, SIGNAL(userChanged()));
  struct Case {
    int set;
    QTime shown;
    int read;
  };
  // Seconds wrap around the day of 86400: 86460 shows 00:01 and reads back as 60, and -60 becomes
  // 86340, shown as 23:59.
  for (const Case c : {Case{3600, QTime(1, 0), 3600}, Case{86400 + 60, QTime(0, 1), 60},
                       Case{-60, QTime(23, 59), 86340}, Case{0, QTime(0, 0), 0}}) {
    SCOPED_TRACE(c.set);
    box.setTime(c.set);
    EXPECT_EQ(box.time(), c.shown);
    EXPECT_EQ(box.getTime(), c.read);
  }
  // None of the four calls to the box's own setTime counts as the user's change, though the shown
  // time did change.
  EXPECT_EQ(user.count(), 0);
  // QTimeEdit's setter goes past the box's own one, so this change is reported as the user's.
  box.QTimeEdit::setTime(QTime(2, 0));
  EXPECT_EQ(user.count(), 1);
}

TEST(WidgetBoxes, DateTimeBoxSpeaksUnixTime) {
  EDateTimeBox box;
  QSignalSpy user(&box, SIGNAL(userChanged()));
  // The cast picks the overload that takes seconds; another one takes a QDateTime.
  box.setDateTime(int64_t(1700000000));
  EXPECT_EQ(box.getDateTime(), 1700000000);
  box.setDateTime(int64_t(-1));  // taken as unsigned 32 bits
  // -1 cut to 32 unsigned bits is 4294967295, the largest time the setter for seconds can give.
  EXPECT_EQ(box.dateTime().toSecsSinceEpoch(), 4294967295);
  // The QDateTime overload accepts a moment before 1970, but it has no unsigned count of seconds,
  // so getDateTime answers with a marker value that callers must check for.
  box.setDateTime(QDateTime(QDate(1969, 6, 1), QTime(12, 0)));
  EXPECT_EQ(box.getDateTime(), EDateTimeBox::kOutOfRange);
  box.setCurrentDateTime();
  // The clock may move on between the two readings, hence the tolerance of five seconds.
  EXPECT_LE(std::llabs(box.getDateTime() - QDateTime::currentSecsSinceEpoch()), 5);
  // The milliseconds are dropped, so the box holds a whole second just as the Unix time does.
  EXPECT_EQ(box.dateTime().time().msec(), 0);
  EXPECT_EQ(user.count(), 0);
}

TEST(WidgetLayouts, StandardSpacingsAndMargins) {
  QWidget window;
  auto* root = new EVRootBoxLayout(&window);
  auto* inner = new EVBoxLayout;
  root->addLayout(inner);
  auto* group = new EGroupBox(QStringLiteral("Group"));
  root->addWidget(group);
  struct Case {
    const char* name;
    QLayout* layout;
    int spacing;
    QMargins margins;
  };
  EHGroupBoxLayout hGroup;
  EHRootBoxLayout hRoot;
  // The numbers after the parent are the spacing and then the left, top, right and bottom margins:
  // 4, then 1, 2, 3, 5.
  EHBoxLayout hBox(nullptr, 4, 1, 2, 3, 5);
  // The inner layout has no margins of its own, so nesting it does not add to the root's 8. Group
  // layouts differ from root ones only in the top margin, 4 instead of 8.
  for (const Case& c :
       {Case{"root", root, 8, QMargins(8, 8, 8, 8)}, Case{"inner", inner, 8, QMargins()},
        Case{"group", group->layout(), 8, QMargins(8, 4, 8, 8)}, Case{"h group", &hGroup, 8, QMargins(8, 4, 8, 8)},
        Case{"h root", &hRoot, 8, QMargins(8, 8, 8, 8)}, Case{"h box", &hBox, 4, QMargins(1, 2, 3, 5)}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout->spacing(), c.spacing);
    EXPECT_EQ(c.layout->contentsMargins(), c.margins);
  }
  // The group box brings its own layout, a vertical one; EHGroupBoxLayout is the horizontal
  // counterpart.
  EXPECT_EQ(qobject_cast<QBoxLayout*>(group->layout())->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(hGroup.direction(), QBoxLayout::LeftToRight);
}

TEST(WidgetLayouts, ClearDeletesNestedLayoutsAndWidgets) {
  QWidget window;
  auto* root = new EVBoxLayout(&window);
  auto* nested = new EHBoxLayout;
  root->addLayout(nested);
  QPointer<QPushButton> a = new QPushButton(QStringLiteral("a")), b = new QPushButton(QStringLiteral("b"));
  // Widgets in a nested layout become children of the window, not of the layout, so deleting the
  // layout alone would leave the buttons alive.
  nested->addWidget(a);
  nested->addWidget(b);
  QPointer<QPushButton> c = new QPushButton(QStringLiteral("c"));
  root->addWidget(c);
  QPointer<QLayout> watched = nested;
  // No event loop runs between this call and the checks, so the pointers are null only if clear
  // deletes at once instead of through deleteLater.
  root->clear();
  EXPECT_EQ(root->count(), 0);
  EXPECT_TRUE(a.isNull());
  EXPECT_TRUE(b.isNull());
  EXPECT_TRUE(c.isNull());
  EXPECT_TRUE(watched.isNull());
}

const QString kLow = QStringLiteral("Low"), kMedium = QStringLiteral("Medium"), kHigh = QStringLiteral("High");
// The entry with a null text ends the table; without it a lookup would run past the array. Id 5
// and the text "High" both occur twice, to show which entry wins. The tags hold only pointers, so
// the strings must live as long as the table.
const ETag kLevels[] = {{1, &kLow}, {5, &kMedium}, {9, &kHigh}, {5, &kHigh}, {0, nullptr}};
const ETag kNoTags[] = {{0, nullptr}};

TEST(WidgetTags, LookupsAndDefaults) {
  // Lookups are called on the first entry and walk on from there. The first match wins: id 5 gives
  // entry 1, not entry 3, and "High" gives 9, not 5.
  EXPECT_EQ(kLevels->find(QStringLiteral("Medium")), &kLevels[1]);
  EXPECT_EQ(kLevels->find(QStringLiteral("medium")), nullptr);
  EXPECT_EQ(kLevels->find(5), &kLevels[1]);
  EXPECT_EQ(kLevels->getValue(QStringLiteral("High"), -1), 9);
  EXPECT_EQ(kLevels->getValue(QStringLiteral("None"), -1), -1);
  const QString fallback = QStringLiteral("fallback");
  // Addresses are compared: getText returns the fallback by reference, so the caller must keep
  // that string alive while using the result.
  EXPECT_EQ(&kLevels->getText(4, fallback), &fallback);
  EXPECT_EQ(kLevels->getText(9, ETag::empty), kHigh);
  // The closing entry has id 0 but is never matched itself, so an empty table finds nothing.
  EXPECT_EQ(kNoTags->find(0), nullptr);
  EXPECT_EQ(&kNoTags->getText(0, ETag::empty), &ETag::empty);
}

TEST(WidgetRadioGroup, SpeaksInIds) {
  ERadioGroup group(QStringLiteral("Level"));
  group.addButtons(kLevels);
  // Four buttons: the repeated id 5 still gets its own, the closing entry gets none.
  EXPECT_EQ(group.getGroup()->buttons().size(), 4);
  EXPECT_EQ(group.getId(), -1);
  EXPECT_TRUE(group.setId(9));
  EXPECT_EQ(group.getId(), 9);
  // An unknown id is refused and the earlier choice stays.
  EXPECT_FALSE(group.setId(42));
  EXPECT_EQ(group.getId(), 9);
  group.setEnabled(1, false);
  EXPECT_FALSE(group.getButton(1)->isEnabled());
  // Enabling by an unknown id is ignored, while getButton returns null for it, so its callers must
  // check.
  group.setEnabled(42, false);
  EXPECT_EQ(group.getButton(42), nullptr);
  EXPECT_EQ(group.getButton(1)->text(), kLow);

  QSignalSpy clicks(group.getGroup(), SIGNAL(buttonClicked(int)));
  // Button 9 is already chosen, yet a click is still reported, with the id from the tag table.
  group.getButton(9)->click();
  ASSERT_EQ(clicks.count(), 1);
  EXPECT_EQ(clicks.at(0).at(0).toInt(), 9);
}

TEST(WidgetInputs, EditAndCheckBoxConnections) {
  EEditBox edit;
  edit.setPasswordMode();
  EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
  QSignalSpy every(&edit, SIGNAL(textChanged(const QString&)));
  QSignalSpy user(&edit, SIGNAL(textEdited(const QString&)));
  // setText raises only textChanged; a typed letter raises both signals, which gives the counts 2
  // and 1.
  edit.setText(QStringLiteral("abc"));
  QTest::keyClicks(&edit, QStringLiteral("d"));
  EXPECT_EQ(every.count(), 2);
  EXPECT_EQ(user.count(), 1);

  // The helpers connect by name: count through a spin box's slot.
  ECheckBox check(QStringLiteral("On"), nullptr);
  ESpinBox counter(0, 10, 1);
  // The slot may be named plainly or with the SLOT macro, which puts a digit in front of the name;
  // both forms have to connect.
  check.setSlotForToggle(&counter, "stepUp()");
  check.setSlotForUserToggle(&counter, SLOT(stepUp()));
  check.setChecked(true);  // toggled only
  EXPECT_EQ(counter.value(), 1);
  check.click();  // toggled and clicked
  EXPECT_EQ(counter.value(), 3);
}

TEST(WidgetCtrlC, SignalsEndTheEventLoop) {
  struct sigaction before = {};
  // A null new action only reads the current one and changes nothing.
  sigaction(SIGINT, nullptr, &before);  // what the test was started with (ignored when run in the background)
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Lives for one pass: its destructor puts the old signal handling back, which the check after
    // the loop depends on.
    ECtrlC handler;
    // Raised from inside the loop, because a request to quit has no effect before exec has
    // started.
    QTimer::singleShot(0, [signal] { std::raise(signal); });
    // Code 7 tells a timeout from the 0 of a proper quit.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(7); });  // a limit, never reached when it works
    EXPECT_EQ(QCoreApplication::exec(), 0);
  }
  // Without the handler the old disposition is back.
  struct sigaction after = {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
