// Editable tables: item flags and check states in Qt's protocol, row heights for the editors, check cells, progress
// bars, drop-down cells that open when current, and editors that write back through the model's setters.
#include <widgetlib/etableex.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QTest>

#include <vector>

namespace {

// Tests the editable table with a model that has one column for each kind of cell. The fixture
// shows the table in an active window; clicks and keys sent to cells and editors end in the
// model's setters, which store the value and, for check, combo and spin cells, also log the call.
// The tests compare that log and the stored values, and for painted cells the pixels. Cell kinds
// are single bits, and the table is given the mask of the kinds it has to serve.
const QString kHeaders[] = {QStringLiteral("Text"), QStringLiteral("On"),       QStringLiteral("Mode"),
                            QStringLiteral("Name"), QStringLiteral("Progress"), QStringLiteral("Count")};
// The model's constructor takes the titles as an array of pointers to strings, not as strings.
const QString* kHeaderPointers[] = {&kHeaders[0], &kHeaders[1], &kHeaders[2], &kHeaders[3], &kHeaders[4], &kHeaders[5]};

// Column c holds cells of the kind 1 << c; the model keeps what the setters were given.
class KindsModel : public ETableModelEx {
public:
  KindsModel() : ETableModelEx(6, kHeaderPointers) {}
  int getRowCount() const override { return rows; }
  QString getCell(int row, int column) const override {
    switch (column) {
      case 2:
        return modes[row];
      case 3:
        return names[row];
      case 5:
        return QString::number(counts[row]);
      default:
        return QStringLiteral("cell %1").arg(row);
    }
  }
  // Column 1 is kind 2, column 3 kind 8 and column 5 kind 32; the six bits add up to 63.
  int getCellType(int, int column) const override { return 1 << column; }
  bool getCheckBox(int row, int) const override { return checks[row]; }
  void setCheckBox(int row, int, bool on) override {
    checks[row] = on;
    // The log keeps the order and number of setter calls, so a test can tell a missing write from
    // a repeated one.
    calls.push_back("check " + std::to_string(row) + (on ? " on" : " off"));
  }
  void fillComboBox(int, int, EComboBox* box) override {
    // The order fixes the entry numbers: "tunnel" is 0, "transport" 1 and "bypass" 2.
    for (const char* mode : {"tunnel", "transport", "bypass"}) box->add(QString::fromLatin1(mode));
  }
  void setComboBox(int row, int, EComboBox* box) override {
    modes[row] = box->currentText();
    calls.push_back("combo " + std::to_string(row) + " " + modes[row].toStdString());
  }
  void setEditBox(int row, int, EEditBox*, const QString& text) override { names[row] = text; }
  void fillSpinBox(int, int, ESpinBox* box) override { box->setRange(0, 10); }
  void setSpinBox(int row, int, ESpinBox*, const QString& text) override {
    counts[row] = text.toInt();
    calls.push_back("spin " + std::to_string(row) + " " + text.toStdString());
  }
  int getProgress(int row, int, QColor& color) const override {
    // The bar's colour goes back through the reference, the percentage as the result.
    color = QColor(200, 0, 0);
    return progress[row];
  }
  void grow() {
    // The new row goes in at the end. The arrays below have four places and the model starts with
    // three rows, so there is room for one call.
    beforeInsert(rows, 1);
    ++rows;
    afterInsert();
  }

  int rows = 3;
  bool checks[4] = {false, true, false, false};
  // "unknown" is no entry of the drop-down list, for the case of a cell without a match.
  QString modes[4] = {QStringLiteral("tunnel"), QStringLiteral("bypass"), QStringLiteral("unknown"), {}};
  QString names[4];
  int counts[4] = {5, 0, 0, 0};
  // Values beyond both ends of 0 to 100, to see them clamped in the painting.
  int progress[4] = {150, -5, 50, 0};
  std::vector<std::string> calls;
};

class WidgetTableEx : public testing::Test {
protected:
  void SetUp() override {
    // 63 covers the six kinds of the model. The window owns the table, and the model, declared
    // before the window, outlives both.
    table = new ETableEx(63, &model, false, &window);
    // Six columns of 90 pixels take 540 of the 700, so the cells that are clicked and grabbed lie
    // inside the viewport.
    table->horizontalHeader()->setDefaultSectionSize(90);
    window.resize(700, 200);
    table->resize(700, 200);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  QPoint centreOf(int row, int column) { return table->visualRect(table->index(column, row)).center(); }

  KindsModel model;
  QWidget window;
  ETableEx* table = nullptr;
};

TEST_F(WidgetTableEx, ModelKeepsQtsProtocolAndDeclaresItsKinds) {
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.grow();
  model.refreshCell(3, 4);
  // The model's index takes the row first, so these are the cells of row 0. The check cell can be
  // ticked but is not editable: it opens no editor.
  EXPECT_TRUE(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable);
  for (int column : {2, 3, 5}) EXPECT_TRUE(model.flags(model.index(0, column)) & Qt::ItemIsEditable);
  for (int column : {0, 1, 4}) EXPECT_FALSE(model.flags(model.index(0, column)) & Qt::ItemIsEditable);
  EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
  EXPECT_EQ(model.data(model.index(1, 1), Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_FALSE(model.data(model.index(1, 0), Qt::CheckStateRole).isValid());
  // Writing a check state to a plain text cell is refused, not passed on to setCheckBox.
  EXPECT_FALSE(model.setData(model.index(1, 0), Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(model.headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Progress"));
}

TEST_F(WidgetTableEx, RowsFitTheTallestEditor) {
  ETableEx progressOnly(16, nullptr);
  EXPECT_GE(progressOnly.getFullRowHeight(), 20);
  // 15 is 1 + 2 + 4 + 8: text, check, drop-down and edit cells. The taller of the two editors
  // decides the row height.
  ETableEx mixed(15, nullptr);
  EXPECT_EQ(mixed.getFullRowHeight(), std::max(EComboBox().sizeHint().height(), EEditBox().sizeHint().height()));
}

TEST_F(WidgetTableEx, ClickOnACheckCellCallsTheSetterAndRepaints) {
  const QRect cell = table->visualRect(table->index(1, 0));
  const QImage before = table->viewport()->grab(cell).toImage();
  // Aims 10 pixels from the left edge, at the check mark and not at the middle of the cell.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(cell.left() + 10, cell.center().y()));
  ASSERT_EQ(model.calls, std::vector<std::string>{"check 0 on"});
  EXPECT_TRUE(model.checks[0]);
  // The click merely requests a repaint; it is carried out here, before the second grab.
  QApplication::processEvents();
  EXPECT_NE(table->viewport()->grab(cell).toImage(), before);  // the check mark shows
}

TEST_F(WidgetTableEx, ProgressCellsDrawClampedBars) {
  const QImage shot = table->viewport()->grab().toImage();
  // The picture is kept in the build directory for looking at by eye; the checks below use the
  // image in memory.
  const QString folder = QString::fromUtf8(vt_binary_dir()) + QStringLiteral("/artefacts/widgetlib");
  QDir().mkpath(folder);
  EXPECT_TRUE(shot.save(folder + QStringLiteral("/progress-cells.png")));
  const QRect full = table->visualRect(table->index(4, 0));
  const QRect empty = table->visualRect(table->index(4, 1));
  const QColor bar(200, 0, 0);
  // 150 draws a full bar; -5 an empty, white one; the labels sit in the middle.
  EXPECT_EQ(shot.pixelColor(full.left() + 3, full.top() + 3), bar);
  // Both opposite corners are sampled, 3 pixels in to stay clear of the cell's edge: a bar that
  // ended short of the right side would miss this one.
  EXPECT_EQ(shot.pixelColor(full.right() - 3, full.bottom() - 3), bar);
  EXPECT_EQ(shot.pixelColor(empty.left() + 3, empty.top() + 3), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(empty.right() - 3, empty.bottom() - 3), QColor(Qt::white));
  auto darkPixels = [&](const QRect& cell) {
    int dark = 0;
    for (int x = cell.left() + 2; x < cell.right() - 2; ++x) {
      // The limit of 60 leaves the bar out: qGray of (200, 0, 0) is 200 * 11 / 32 = 68. Only the
      // darker pixels of the label are counted, on the bar as on white.
      for (int y = cell.top() + 2; y < cell.bottom() - 2; ++y) dark += qGray(shot.pixel(x, y)) < 60;
    }
    return dark;
  };
  EXPECT_GT(darkPixels(full), 10);   // "100%" in black
  EXPECT_GT(darkPixels(empty), 10);  // "0%"
}

TEST_F(WidgetTableEx, DropDownCellsOpenWhenCurrentAndWriteBack) {
  const QModelIndex first = table->index(2, 0);
  const QModelIndex second = table->index(2, 1);
  // No edit() call is needed: becoming current is enough to open a drop-down cell.
  table->setCurrentIndex(first);
  ASSERT_TRUE(table->isPersistentEditorOpen(first));
  auto* box = qobject_cast<ETableComboBox*>(table->indexWidget(first));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->currentText(), QStringLiteral("tunnel"));
  table->setCurrentIndex(second);
  EXPECT_FALSE(table->isPersistentEditorOpen(first));
  ASSERT_TRUE(table->isPersistentEditorOpen(second));
  // Looked up again, since the first cell's editor was closed when the current cell moved.
  box = qobject_cast<ETableComboBox*>(table->indexWidget(second));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->currentText(), QStringLiteral("bypass"));

  // The arrow keys only move; a choice from the open list with the mouse is written at once.
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Up);
  EXPECT_TRUE(model.calls.empty());
  box->showPopup();
  QAbstractItemView* list = box->view();
  // The list may appear later than the call that opens it, and a click sent before that would miss
  // its entry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
  ASSERT_FALSE(model.calls.empty());
  EXPECT_EQ(model.calls.back(), "combo 1 tunnel");
  EXPECT_EQ(model.modes[1], QStringLiteral("tunnel"));

  // A cell whose text is no entry opens with nothing chosen.
  table->setCurrentIndex(table->index(2, 2));
  box = qobject_cast<ETableComboBox*>(table->indexWidget(table->index(2, 2)));
  ASSERT_NE(box, nullptr);
  // "unknown" from row 2 matches no entry. Falling back to entry 0 would show "tunnel", a value
  // the model does not hold.
  EXPECT_EQ(box->currentIndex(), -1);
}

TEST_F(WidgetTableEx, SpinAndTextEditorsWriteBackAndTextCellsStayShut) {
  const QModelIndex count = table->index(5, 0);
  table->setCurrentIndex(count);
  // Being current does not open a spin or text cell, so the editor is asked for.
  table->edit(count);
  auto* spin = table->findChild<ETableSpinBox*>();
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(spin->value(), 5);
  EXPECT_TRUE(model.calls.empty());  // filling the editor is no user change
  spin->setFocus();
  // Each step is written at once, without Return or loss of focus: from 5 the two keys give 6 and
  // 7, within the 0 to 10 set by fillSpinBox.
  QTest::keyClick(spin, Qt::Key_Up);
  QTest::keyClick(spin, Qt::Key_Up);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"spin 0 6", "spin 0 7"}));

  const QModelIndex name = table->index(3, 1);
  table->setCurrentIndex(name);
  table->edit(name);
  auto* edit = table->findChild<EEditBox*>();
  ASSERT_NE(edit, nullptr);
  // The name of row 1 starts out empty, so the typed text is the whole new value.
  QTest::keyClicks(edit, QStringLiteral("gw1"));
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.names[1] == QStringLiteral("gw1"); }, 5000));  // a queued commit

  const QModelIndex text = table->index(0, 0);
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(text).center());
  EXPECT_EQ(table->indexWidget(text), nullptr);  // no editor opened
  EXPECT_FALSE(model.flags(text) & Qt::ItemIsEditable);
}

}  // namespace
