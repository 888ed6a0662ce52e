// Message boxes: their titles, buttons and defaults, the "don't show again" box, and collected errors.
#include <widgetlib/emessage.h>
#include <widgetlib/texts.h>

#include "modal.h"

#include <basecore/lng.h>
#include <basecore/ttt.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <new>
#include <string>

namespace {

using widgetlib_test::whenModal;

TEST(WidgetMessage, CollectedErrorsJoinWithCrLf) {
  // While errors are being collected erro opens no box; nothing here would answer one, so a box
  // would block the test.
  EMessage::setCumulativeErrorMode();
  EXPECT_EQ(EMessage::getCumulativeError(), QString());

  EMessage::setCumulativeErrorMode();
  EMessage::erro(nullptr, QStringLiteral("first"));
  // A std::string is read as UTF-8, which the Cyrillic word shows.
  EMessage::erro(nullptr, std::string("второй"));
  // Running out of memory gets the library's own wording instead of the exception's what().
  EMessage::erro(nullptr, std::bad_alloc());
  try {
    // If this did not throw, the fourth part of the expected text would be missing and the
    // comparison below would fail.
    Loc::Module().loadFile(nullptr);  // the core library reports this with a localizable text
  } catch (const TTT& error) {
    EMessage::erro(nullptr, error);
  }
  // The line break stands between the errors only, with none after the last.
  EXPECT_EQ(EMessage::getCumulativeError(),
            QStringLiteral("first\r\nвторой\r\nNot enough memory\r\nLocalization module without a file reader"));
  // Reading the collected text also empties it, so a second call finds nothing.
  EXPECT_EQ(EMessage::getCumulativeError(), QString());
}

TEST(WidgetMessage, BoxesHaveTheirTitlesButtonsAndDefaults) {
  struct Case {
    const char* name;
    // Wrapped to return int so that functions returning nothing, a bool or a button value fit one
    // table; info and erro simply give 0.
    std::function<int()> show;
    QString title;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
    QMessageBox::StandardButton press;
    int result;
  };
  const QString text = QStringLiteral("Go on?");
  // warn and ask answer yes or no, so Ok gives 1 and No gives 0. The boxes with more choices
  // return Qt's value of the pressed button, such as 0x400000 for Cancel. warn is the only one
  // whose default is the refusing button, so pressing Enter does not go ahead.
  const Case cases[] = {
      {"info",
       [&] {
         EMessage::info(nullptr, text);
         return 0;
       },
       QStringLiteral("Information"), QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, 0},
      {"erro",
       [&] {
         EMessage::erro(nullptr, text);
         return 0;
       },
       QStringLiteral("Error"), QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, 0},
      {"warn", [&] { return int(EMessage::warn(nullptr, text)); }, QStringLiteral("Warning"),
       QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel, QMessageBox::Ok, 1},
      {"ask", [&] { return int(EMessage::ask(nullptr, text)); }, QStringLiteral("Question"),
       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No, 0},
      {"ync", [&] { return EMessage::ync(nullptr, text); }, QStringLiteral("Question"),
       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::Cancel, 0x400000},
      {"asknoall", [&] { return EMessage::asknoall(nullptr, text); }, QStringLiteral("Question"),
       QMessageBox::Yes | QMessageBox::No | QMessageBox::NoToAll, QMessageBox::Yes, QMessageBox::NoToAll, 0x20000},
      {"askyesall", [&] { return EMessage::askyesall(nullptr, text); }, QStringLiteral("Question"),
       QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No, QMessageBox::Yes, QMessageBox::YesToAll, 0x8000},
      {"askall", [&] { return EMessage::askall(nullptr, text); }, QStringLiteral("Question"),
       QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll, QMessageBox::Yes,
       QMessageBox::Yes, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString title;
    QMessageBox::StandardButtons buttons;
    QAbstractButton* defaultButton = nullptr;
    QAbstractButton* expectedDefault = nullptr;
    // Has to be arranged before the box is shown, because show() returns only after the box is
    // answered.
    whenModal([&](QMessageBox* box) {
      title = box->windowTitle();
      buttons = box->standardButtons();
      defaultButton = box->defaultButton();
      expectedDefault = box->button(c.defaultButton);
      // The click comes last: it ends the box, and the values above can be read only while the box
      // exists.
      box->button(c.press)->click();
    });
    EXPECT_EQ(c.show(), c.result);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(buttons, c.buttons);
    // button() gives null for a button the box lacks, and two nulls would pass the next check. By
    // now the box is gone, so the pointers are only compared, never followed.
    EXPECT_NE(expectedDefault, nullptr);
    EXPECT_EQ(defaultButton, expectedDefault);
  }
}

TEST(WidgetMessage, DontShowAgainOnlyWithOk) {
  bool dontShow = true;
  // With the flag already set, warn answers true at once, as if Ok had been pressed.
  EXPECT_TRUE(EMessage::warn(nullptr, QStringLiteral("skipped"), dontShow));  // no box: nothing answers one

  struct Case {
    QMessageBox::StandardButton press;
    bool tick;
    bool result;
    bool flag;
  };
  // The tick counts only together with Ok: ticking and then cancelling leaves the flag false, so
  // the warning appears again next time.
  for (const Case c : {Case{QMessageBox::Cancel, true, false, false}, Case{QMessageBox::Ok, false, true, false},
                       Case{QMessageBox::Ok, true, true, true}}) {
    // Reset for each case, because a flag left true would keep the box from opening and the
    // prepared answer would wait for some later box.
    dontShow = false;
    QString caption;
    whenModal([&](QMessageBox* box) {
      auto* check = box->findChild<QCheckBox*>();
      ASSERT_NE(check, nullptr);
      caption = check->text();
      if (c.tick) check->click();  // blocked signals: the box stays open
      // The button is pressed in a later turn of the box's loop, once the tick has been dealt
      // with. The box is the timer's context, so the press is dropped if the box is gone by then.
      QTimer::singleShot(0, box, [box, c] { box->button(c.press)->click(); });
    });
    EXPECT_EQ(EMessage::warn(nullptr, QStringLiteral("careful"), dontShow), c.result);
    EXPECT_EQ(dontShow, c.flag);
    EXPECT_EQ(caption, QStringLiteral("Don't show this message again"));
  }
}

TEST(WidgetMessage, BoxesBelongToTheActiveModalDialog) {
  QWidget stranger;
  QDialog dialog;
  QWidget* parentSeen = nullptr;
  // Runs inside dialog.exec(), since the dialog is the active modal one only while its loop is
  // running.
  QTimer::singleShot(0, &dialog, [&] {
    whenModal([&](QMessageBox* box) {
      parentSeen = box->parentWidget();
      box->button(QMessageBox::Ok)->click();
    });
    // The caller names another widget as parent, but the active modal dialog takes precedence; a
    // box belonging to a widget blocked by that dialog could end up behind it.
    EMessage::erro(&stranger, QStringLiteral("inside"));
    // Reached once the error box is answered; it ends the dialog's loop so that exec returns.
    dialog.reject();
  });
  dialog.exec();
  EXPECT_EQ(parentSeen, &dialog);
}

}  // namespace

namespace {

// The active window is the box's parent; when that window is deleted while the box is open (a closed window whose
// deferred deletion runs in the box's loop), the box goes with it and counts as cancelled.
TEST(WidgetMessage, AParentDeletedWhileTheBoxIsOpenCancelsIt) {
  // Made with new because the test has it deleted by deleteLater while the box is open.
  auto* window = new QWidget;
  window->show();
  QApplication::setActiveWindow(window);
  // The rest proves something only if this window really becomes the box's parent, so the test
  // stops here otherwise.
  ASSERT_EQ(EMessage::getTopWidget(nullptr), window);
  // The delay lets the box open first; the timer and the deletion it asks for then both run in the
  // box's own loop.
  QTimer::singleShot(100, window, &QObject::deleteLater);
  // Closes the box after five seconds if it is still open, so the test cannot hang. Being a local
  // object, the timer ends with the test and cannot fire into a later one.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  guard.start(5000);
  // A box that vanishes with its parent gives the same answer as Cancel, so the caller does not go
  // ahead.
  EXPECT_FALSE(EMessage::warn(nullptr, QStringLiteral("Still there?")));
  // A single-shot timer is inactive once it has fired, so one still active means the box ended
  // without its help.
  EXPECT_TRUE(guard.isActive()) << "the box outlived its parent";
}

}  // namespace
