// Dialogs, buttons and the standard button row.
#include <widgetlib/edialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/esettings.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QTest>
#include <QPointer>

#include <string>
#include <vector>

namespace {

using widgetlib_test::TempDir;

// A snapshot of one button. The defaulted comparison covers all three fields, so a single
// EXPECT_EQ on two vectors checks captions, flags and order together.
struct RowButton {
  QString caption;
  bool isDefault;
  bool isHelp;
  bool operator==(const RowButton&) const = default;
};

// Walks the layout rather than the child list, so the result is in visual order. A panel with no
// layout, or one that is not a QHBoxLayout, gives an empty row; items without a push button, such
// as spacers, are skipped.
std::vector<RowButton> rowOf(EButtonPanel& panel) {
  std::vector<RowButton> row;
  auto* layout = qobject_cast<QHBoxLayout*>(panel.layout());
  for (int i = 0; layout && i < layout->count(); ++i) {
    auto* button = qobject_cast<QPushButton*>(layout->itemAt(i)->widget());
    if (button) row.push_back({button->text(), button->isDefault(), qobject_cast<EHelpButton*>(button) != nullptr});
  }
  return row;
}

TEST(WidgetButtonPanel, FlagsGiveCaptionsInOrder) {
  using P = EButtonPanel;
  // The isDefault values here are those of a row where no later button takes the default over; the
  // 0xFF case has to clear three of them.
  const RowButton ok{" &OK ", true, false}, cancel{" &Cancel ", false, false}, help{" Help ", false, true},
      back{" < &Back ", false, false}, save{" &Save ", true, false}, next{" &Next > ", true, false},
      finish{" &Finish ", true, false}, close{" Close ", false, false};
  auto notDefault = [](RowButton b) {
    b.isDefault = false;
    return b;
  };
  struct Case {
    int flags;
    std::vector<RowButton> row;
  };
  // The order of the row is the panel's own, not that of the flags: Cancel | Next gives Next
  // first. 0xFF sets the eight low bits and gives eight buttons, while 0x100 lies outside them and
  // gives none.
  const Case cases[] = {
      {P::OK | P::Cancel, {ok, cancel}},
      {P::OK, {ok}},
      {P::Cancel | P::Next, {next, cancel}},
      {P::Cancel | P::Help | P::Save, {save, cancel, help}},
      // A dialog has one default button: the last one made so.
      {0xFF, {back, notDefault(save), notDefault(ok), notDefault(next), finish, cancel, close, help}},
      {0x100, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The dialog is declared before the panel so that the panel is destroyed first and leaves its
    // parent. The other way round, the dialog would delete a child that lives on the stack.
    QDialog dialog;
    EButtonPanel panel(&dialog, P::Buttons(c.flags), "agent.chm::/17.htm");
    EXPECT_EQ(rowOf(panel), c.row);
    auto* layout = panel.layout();
    EXPECT_EQ(layout->spacing(), 8);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
  }
}

TEST(WidgetButtonPanel, OkSlotIsConnectedOnce) {
  QDialog dialog;
  int accepted = 0;
  QObject::connect(&dialog, &QDialog::accepted, [&] { ++accepted; });
  EButtonPanel panel(&dialog, EButtonPanel::OK);
  // Setting the same slot twice must replace the connection, not add one: with two connections a
  // single ok() would count 2.
  panel.setSlotForOK("accept()");
  panel.setSlotForOK("accept()");
  emit panel.ok();
  EXPECT_EQ(accepted, 1);

  // Null removes the slot, so the next ok() leaves the count at 1.
  panel.setSlotForOK(nullptr);
  emit panel.ok();
  EXPECT_EQ(accepted, 1);

  panel.setSlotForOK(SLOT(accept()));  // the marked form of the same slot
  emit panel.ok();
  EXPECT_EQ(accepted, 2);
  // clear() takes away the slot as well as the buttons: the ok() that follows leaves the count at
  // 2.
  panel.clear();
  EXPECT_TRUE(rowOf(panel).empty());
  emit panel.ok();
  EXPECT_EQ(accepted, 2);
}

TEST(WidgetButtonPanel, OkAcceptsAndCancelRejects) {
  for (const bool pressOk : {true, false}) {
    QDialog dialog;
    EButtonPanelOKCancel panel(&dialog);
    // -1 is neither Accepted (1) nor Rejected (0), so a click that never finishes the dialog fails
    // the check.
    int result = -1;
    QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
    dialog.show();
    auto* layout = panel.layout();
    qobject_cast<QPushButton*>(layout->itemAt(pressOk ? 0 : 1)->widget())->click();
    EXPECT_EQ(result, pressOk ? QDialog::Accepted : QDialog::Rejected);
  }

  // enableOK acts on the last OK-role button.
  QDialog dialog;
  EButtonPanel panel(&dialog, EButtonPanel::OK | EButtonPanel::Finish);
  panel.enableOK(false);
  const auto* layout = panel.layout();
  EXPECT_TRUE(layout->itemAt(0)->widget()->isEnabled());
  EXPECT_FALSE(layout->itemAt(1)->widget()->isEnabled());
  EButton* extra = panel.addButton(QStringLiteral("More"), false);
  EXPECT_EQ(extra->text(), QStringLiteral(" More "));
  EXPECT_FALSE(extra->isDefault());
}

TEST(WidgetDialog, StateDialogSavesItsLayoutWhenItEnds) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  {
    EStateDialog dialog(nullptr, "Options");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowTitleHint));
    dialog.resize(410, 290);
    dialog.show();
    dialog.reject();
  }
  {
    // Read only after the dialog above is gone. The dialog's name, "Options", is also the name the
    // settings are opened by.
    ESettings settings(QStringLiteral("Options"));
    EXPECT_EQ(settings.value(QStringLiteral("Size")).toSize(), QSize(410, 290));
  }
  EStateDialog again(nullptr, "Options");
  again.loadState();
  EXPECT_EQ(again.size(), QSize(410, 290));
  // The folder is set on the class, not on an object, so it would outlast this test if it were not
  // reset.
  ESettings::setDefaultSettingsDir("");
}

TEST(WidgetDialog, EscapeEndsADialogAndItSaves) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  EStateDialog dialog(nullptr, "Escaped");
  int result = -1;
  QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
  dialog.resize(222, 111);
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
  // The dialog is still alive here, so the size must have been saved when it finished, not in its
  // destructor.
  ESettings settings(QStringLiteral("Escaped"));
  EXPECT_EQ(settings.value(QStringLiteral("Size")).toSize(), QSize(222, 111));
  ESettings::setDefaultSettingsDir("");
}

TEST(WidgetDialog, IconButtonIsSquare) {
  QPixmap pixmap(16, 16);
  // A new QPixmap has undefined contents until it is filled.
  pixmap.fill(Qt::red);
  EIconButton button{QIcon(pixmap), nullptr};
  EXPECT_TRUE(button.text().isEmpty());
  EXPECT_EQ(button.minimumWidth(), button.sizeHint().height());
  EXPECT_EQ(button.maximumWidth(), button.sizeHint().height());
}

}  // namespace
