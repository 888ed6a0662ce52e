// An editable table on a real X server: a click from another client on a check cell reaches the model and the cell
// repaints, and a progress cell of 150 shows a full bar in a screenshot of the screen.
#include <widgetlib/etableex.h>

#include "x11_env.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QTest>

#include <string>

namespace {

using widgetlib_x11::kWaitMs;
using widgetlib_x11::runCommand;

const QString kOn = QStringLiteral("On");
const QString kDone = QStringLiteral("Done");
const QString* kHeaders[] = {&kOn, &kDone};

class CheckAndProgress : public ETableModelEx {
public:
  CheckAndProgress() : ETableModelEx(2, kHeaders) {}
  int getRowCount() const override { return 1; }
  QString getCell(int, int) const override { return {}; }
  int getCellType(int, int column) const override { return column == 0 ? CELL_CHECK_BOX : CELL_PROGRESS; }
  bool getCheckBox(int, int) const override { return on; }
  void setCheckBox(int, int, bool value) override {
    on = value;
    ++calls;
  }
  int getProgress(int, int, QColor& color) const override {
    color = QColor(0, 0, 200);
    return 150;
  }
  bool on = false;
  int calls = 0;
};

TEST(WidgetTableExOnX11, CheckCellsTakeClicksAndProgressFillsTheBar) {
  WIDGETLIB_NEED_X11();
  CheckAndProgress model;
  ETableEx table(CELL_CHECK_BOX | CELL_PROGRESS, &model, false, nullptr);
  table.setWindowFlags(Qt::FramelessWindowHint);
  table.horizontalHeader()->setDefaultSectionSize(120);
  table.setGeometry(60, 320, 260, 80);
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table, kWaitMs));
  QTest::qWait(300);

  const QRect check = table.visualRect(table.index(0, 0));
  const QPoint at = table.viewport()->mapToGlobal(QPoint(check.left() + 10, check.center().y()));
  const QImage before = table.viewport()->grab(check).toImage();
  int status = 0;
  runCommand("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.calls == 1; }, kWaitMs)) << "the click did not reach the model";
  EXPECT_TRUE(model.on);
  QTest::qWait(200);
  EXPECT_NE(table.viewport()->grab(check).toImage(), before);

  const std::string shot = widgetlib_x11::artefactDir() + "/editable-table.png";
  runCommand("import -window root '" + shot + "' 2>&1", &status);
  ASSERT_EQ(status, 0);
  QImage screen;
  ASSERT_TRUE(screen.load(QString::fromStdString(shot)));
  const QRect bar = table.visualRect(table.index(1, 0));
  const QPoint left = table.viewport()->mapToGlobal(QPoint(bar.left() + 3, bar.top() + 3));
  const QPoint right = table.viewport()->mapToGlobal(QPoint(bar.right() - 3, bar.bottom() - 3));
  EXPECT_EQ(screen.pixelColor(left), QColor(0, 0, 200)) << shot;
  EXPECT_EQ(screen.pixelColor(right), QColor(0, 0, 200)) << shot;
}

}  // namespace
