// The table widget: default titles, its cell store, tool tips and the sort that moves whole rows.
#include <widgetlib/etablewidget.h>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTextDocumentFragment>

namespace {

// Exercises the table widget, which keeps its own cells and shows them through an internal model.
// Tests fill cells through setCell or the reference from getCell, then look at the result both in
// the widget and in the model's data, header and signals. Larger edits are put between
// beforeChanges and afterChanges, and sorting goes through the model. The helper here collects one
// column's texts from top to bottom to compare row orders.
QStringList column(const ETableWidget& table, int c) {
  QStringList texts;
  for (int row = 0; row < table.rowCount(); ++row) texts << table.getCell(row, c).text;
  return texts;
}

TEST(WidgetTableWidget, DefaultTitlesAndCells) {
  // Without titles the widget supplies its own, and it has two of them.
  ETableWidget pair(nullptr, 2, nullptr);
  auto* model = pair.getModel();
  EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Parameter"));
  EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Value"));
  EXPECT_EQ(pair.horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);

  ETableWidget three(nullptr, 3, nullptr);  // a third column has no title
  EXPECT_EQ(three.getModel()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QString());
  EXPECT_EQ(three.addRow(), 0);
  EXPECT_EQ(three.addRow(), 1);
  EXPECT_EQ(three.rowCount(), 2);
  EXPECT_TRUE(three.getCell(1, 2).text.isEmpty());
  EXPECT_EQ(three.getCell(1, 2).pixmap, nullptr);

  int value = 0;
  pair.addRows(2);
  pair.setCell(0, 0, QStringLiteral("Subject"), nullptr, &value);
  pair.setCell(1, 0, QStringLiteral("Issuer"), nullptr, nullptr);
  // getCell returns a reference into the store, so this assignment changes the cell itself.
  pair.getCell(1, 0).toolTip = QStringLiteral("Who signed it");
  // A cell without a tool tip of its own shows its text instead.
  EXPECT_EQ(model->data(model->index(0, 0), Qt::ToolTipRole).toString(), QStringLiteral("Subject"));
  EXPECT_EQ(model->data(model->index(1, 0), Qt::ToolTipRole).toString(), QStringLiteral("Who signed it"));
  // A subject that looks like markup shows as written, line break and all; a tool tip of the cell's own stays as set.
  pair.setCell(0, 1, QStringLiteral("CN=<b>Bank</b><br>\nO=Root"), nullptr, nullptr);
  EXPECT_EQ(QTextDocumentFragment::fromHtml(model->data(model->index(0, 1), Qt::ToolTipRole).toString()).toPlainText(),
            QStringLiteral("CN=<b>Bank</b><br>\nO=Root"));
  pair.getCell(0, 1).toolTip = QStringLiteral("<b>own</b>");
  EXPECT_EQ(model->data(model->index(0, 1), Qt::ToolTipRole).toString(), QStringLiteral("<b>own</b>"));
  // The pointer comes back as it was given; the test compares addresses and never reads through
  // it.
  EXPECT_EQ(pair.getCell(0, 0).data, &value);
  pair.removeRow(0);
  EXPECT_EQ(pair.rowCount(), 1);
  EXPECT_EQ(pair.getCell(0, 0).text, QStringLiteral("Issuer"));

  const QString a = QStringLiteral("A"), b = QStringLiteral("B");
  const QString* titles[] = {&a, &b};
  // New titles also drop the rows; the remaining "Issuer" row is gone afterwards.
  pair.resetModel(2, titles);
  EXPECT_EQ(pair.rowCount(), 0);
  EXPECT_EQ(pair.getModel()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("B"));
}

TEST(WidgetTableWidget, SortMovesWholeRowsInQtsProtocol) {
  ETableWidget table(nullptr, 2, nullptr);
  QAbstractItemModelTester tester(table.getModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy layouts(table.getModel(), &QAbstractItemModel::layoutChanged);
  // The pair encloses the row and its text, so the model's listeners, the tester among them, see
  // one finished change.
  table.beforeChanges();
  table.addRows(1);
  table.setCell(0, 0, QStringLiteral("b"), nullptr, nullptr);
  table.afterChanges();
  table.getModel()->sort(0, Qt::AscendingOrder);
  EXPECT_EQ(layouts.count(), 0);  // one row: nothing to do

  table.beforeChanges();
  table.addRows(2);
  table.setCell(1, 0, QStringLiteral("A"), nullptr, nullptr);
  table.setCell(2, 0, QStringLiteral("a"), nullptr, nullptr);
  // The second column repeats the first with a prefix. If the sort moved the cells of one column
  // alone, the pairs would no longer match.
  for (int row = 0; row < 3; ++row) table.getCell(row, 1).text = QStringLiteral("of ") + table.getCell(row, 0).text;
  table.afterChanges();
  // Row 0 holds "b", which the sort sends to row 2; the current row has to follow it there.
  table.setCurrentRow(0);  // "b"
  table.getModel()->sort(0, Qt::AscendingOrder);
  EXPECT_EQ(column(table, 0), (QStringList{"A", "a", "b"}));
  EXPECT_EQ(column(table, 1), (QStringList{"of A", "of a", "of b"}));
  EXPECT_EQ(table.currentRow(), 2);  // the current row went with its cells
  table.getModel()->sort(0, Qt::DescendingOrder);
  EXPECT_EQ(column(table, 0), (QStringList{"b", "a", "A"}));
  // One layout change for each of the two sorts that had rows to move; the earlier sort of a
  // single row added none.
  EXPECT_EQ(layouts.count(), 2);

  table.beforeChanges();
  table.removeAll();
  table.afterChanges();
  EXPECT_EQ(table.rowCount(), 0);
}

}  // namespace
