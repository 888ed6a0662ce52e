// The table model in Qt's model protocol and the table view: search, selection helpers, preferred sizes, keyboard
// focus and saved header state.
#include <widgetlib/esettings.h>
#include <widgetlib/etable.h>

#include "qt_app.h"

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

using widgetlib_test::TempDir;

// Rows of texts kept by the test, announced through the model's before and after calls.
class TextModel : public ETableModel {
public:
  // The column count stands apart from the row data, so a test can declare three columns over
  // two-text rows.
  explicit TextModel(std::vector<QStringList> initial = {}, int width = 2) : rows(std::move(initial)), columns(width) {}
  int getRowCount() const override { return static_cast<int>(rows.size()); }
  int getColumnCount() const override { return columns; }
  // QStringList::value gives an empty string past the end of a row, so numbered(2) under three
  // columns has blank cells in column 2. The row itself is not checked.
  QString getCell(int row, int column) const override { return rows[row].value(column); }
  QString getHeader(int column) const override { return QStringLiteral("Column %1").arg(column); }

  void insert(int at, std::vector<QStringList> added) {
    // Qt's protocol wants the range announced while the old rows are still in place, and the
    // closing call after the change. The added count is read before the container changes.
    beforeInsert(at, static_cast<int>(added.size()));
    rows.insert(rows.begin() + at, added.begin(), added.end());
    afterInsert();
  }
  void remove(int first, int count) {
    beforeRemove(first, count);
    rows.erase(rows.begin() + first, rows.begin() + first + count);
    afterRemove();
  }
  // Here the second argument is one past the last row, unlike the count that remove takes:
  // removeRange(0, 3) drops rows 0, 1 and 2.
  void removeRange(int first, int end) {
    beforeRemoveRange(first, end);
    rows.erase(rows.begin() + first, rows.begin() + end);
    afterRemoveRange();
  }
  void sort() {
    beforeSort();
    // Compares the texts of column 0, so each row needs at least one text; a[0] on an empty list
    // is out of range.
    std::sort(rows.begin(), rows.end(), [](const QStringList& a, const QStringList& b) { return a[0] < b[0]; });
    afterSort();
  }
  void replace(std::vector<QStringList> all) {
    beforeChanges();
    rows = std::move(all);
    afterChanges();
  }
  std::vector<QStringList> rows;
  int columns;
};

std::vector<QStringList> numbered(int count) {
  std::vector<QStringList> rows;
  for (int i = 0; i < count; ++i) rows.push_back({QStringLiteral("row %1").arg(i), QString::number(i)});
  return rows;
}

TEST(WidgetTableModel, KeepsQtsModelProtocolThroughEveryChange) {
  TextModel model(numbered(5));
  // The tester listens to the model's signals and aborts the test at the first breach of the
  // protocol, so the calls below need few expectations of their own.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ETable view(&model, false, nullptr);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  // The row count goes 5, 6, 9, 7, 4. Inserting at 6 appends, as 6 is the count by then. The rows
  // left are "row 4", "row 0", "row 1" and "row 2", which the sort puts in order.
  model.insert(0, {{QStringLiteral("z"), QStringLiteral("first")}});
  model.insert(6, numbered(3));
  model.remove(2, 2);
  model.removeRange(0, 3);
  model.sort();
  model.rows[0][1] = QStringLiteral("changed");
  model.afterUpdateRow(0);
  model.afterUpdateRows(0, 1);
  model.afterUpdate(1, 1, 2, 1);
  model.afterUpdateAll();
  // One signal for each of the four update calls; the inserts, removals and the sort before them
  // announce no changed data.
  EXPECT_EQ(changed.count(), 4);
  model.replace(numbered(2));
  EXPECT_EQ(view.rowCount(), 2);
  model.replace({});
  changed.clear();
  model.afterUpdateAll();  // an empty table has no cell to announce
  model.afterUpdate(0, 0, 3, 1);
  EXPECT_EQ(changed.count(), 0);

  model.replace(numbered(1));
  EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("row 0"));
  EXPECT_EQ(model.data(model.index(0, 0), Qt::ToolTipRole).toString(), QStringLiteral("row 0"));
  // A text that looks like markup shows as written.
  model.replace({{QStringLiteral("CN=<b>Bank</b>"), QString()}});
  // The tip is read back as HTML, the way a tool tip would show it: unescaped text would lose its
  // tags here and no longer equal the cell.
  const QString tip = model.data(model.index(0, 0), Qt::ToolTipRole).toString();
  EXPECT_EQ(QTextDocumentFragment::fromHtml(tip).toPlainText(), QStringLiteral("CN=<b>Bank</b>"));
  model.replace(numbered(1));
  EXPECT_EQ(model.data(model.index(0, 0), Qt::FontRole).value<QFont>(), ETableModel::fontRole());
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Column 1"));
  EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
}

TEST(WidgetTable, FindsWholeWordsWithWrapAndFromStartRules) {
  TextModel model({{QStringLiteral("network"), QStringLiteral("a")},
                   {QStringLiteral("lan net"), QStringLiteral("b")},
                   {QStringLiteral("c"), QStringLiteral("net-2")},
                   {QStringLiteral("NET"), QStringLiteral("d")}});
  ETable table(&model, false, nullptr);
  struct Step {
    const char* text;
    Qt::CaseSensitivity cs;
    bool wholeWord, allColumns;
    int step;
    bool fromStart, found;
    int row, column;  // the current cell afterwards
  };
  // Each search goes on from the cell the step before it left, so the order of the entries
  // matters. From (2, 1) the third search finds no further match and stays put; ignoring case, the
  // next one then reaches "NET" in row 3.
  const Step steps[] = {
      {"net", Qt::CaseSensitive, true, false, 1, true, false, -1, -1},  // no current column to search in
      {"net", Qt::CaseSensitive, true, true, 1, true, true, 1, 0},      // "network" is not the word
      {"net", Qt::CaseSensitive, true, true, 1, false, true, 2, 1},     // "net-2"
      {"net", Qt::CaseSensitive, true, true, 1, false, false, 2, 1},    // no wrap: nothing changes
      {"net", Qt::CaseInsensitive, true, true, 1, false, true, 3, 0},   // "NET"
      {"net", Qt::CaseSensitive, true, true, 1, true, true, 1, 0},      // from the start again
      {"net", Qt::CaseSensitive, false, true, 1, true, true, 0, 0},     // as a part of a word
      {"net", Qt::CaseSensitive, true, true, -1, true, true, 2, 1},     // backwards from the end
      {"net", Qt::CaseSensitive, true, true, -1, false, true, 1, 0},
      {"net", Qt::CaseSensitive, false, false, 1, false, false, 1, 0},  // column 0 only: nothing below
      {"net", Qt::CaseSensitive, false, false, -1, false, true, 0, 0},  // column 0 upward
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << (&s - steps));
    EXPECT_EQ(table.find(QString::fromLatin1(s.text), s.cs, s.wholeWord, s.allColumns, s.step, s.fromStart), s.found);
    EXPECT_EQ(table.currentRow(), s.row);
    EXPECT_EQ(table.currentColumn(), s.column);
  }
  // The searches moved the selection along with the current cell instead of adding to it.
  EXPECT_EQ(table.selectionModel()->selectedIndexes().size(), 1);  // only the found cell

  // Words of any script: the cell is split at the blank only.
  TextModel cyrillic({{QStringLiteral("c"), QString::fromUtf8("локальная сеть")}});
  ETable words(&cyrillic, false, nullptr);
  EXPECT_TRUE(words.find(QString::fromUtf8("сеть"), Qt::CaseSensitive, true, true, 1, true));
  EXPECT_EQ(words.currentColumn(), 1);
  // "сет" is the beginning of the cell's second word. A word test that knew Latin letters alone
  // would see a boundary after it and report a match.
  EXPECT_FALSE(words.find(QString::fromUtf8("сет"), Qt::CaseSensitive, true, true, 1, true));

  TextModel empty;
  ETable none(&empty, false, nullptr);
  EXPECT_FALSE(none.find(QStringLiteral("net"), Qt::CaseSensitive, false, true, 1, true));
  // With no rows there is no last row to go to; the call must leave the selection empty.
  none.toEnd();
  EXPECT_FALSE(none.hasSelected());
}

TEST(WidgetTable, SelectionHelpersOrderRowsAndRuns) {
  TextModel model(numbered(12));
  ETable table(&model, false, nullptr);
  table.setMultiSelect();
  // Picked out of order on purpose, so that the sorted results below come from the helpers and not
  // from the order of selection.
  for (int row : {3, 9, 1, 7, 2}) {
    // The table's own index takes the column first, the reverse of the model's index(row, column).
    table.selectionModel()->select(table.index(0, row), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  EXPECT_EQ(table.selectedCount(), 5);
  EXPECT_TRUE(table.isRowSelected(7));
  EXPECT_FALSE(table.isRowSelected(8));
  // Runs have inclusive ends and come from the bottom up: 1, 2 and 3 join into {1, 3}. A caller
  // that removes them in this order keeps the numbers of the runs still to come valid.
  const QList<QPair<int, int>> runs{{9, 9}, {7, 7}, {1, 3}};
  EXPECT_EQ(table.selectedRanges(), runs);
  auto rowsOf = [](const QList<QModelIndex>& indexes) {
    std::vector<int> rows;
    for (const QModelIndex& index : indexes) rows.push_back(index.row());
    return rows;
  };
  // The sign of the argument sets the direction: 1 lists the rows upward from 1 to 9, -1 downward
  // from 9 to 1.
  EXPECT_EQ(rowsOf(table.selectedRows(1)), (std::vector<int>{1, 2, 3, 7, 9}));
  EXPECT_EQ(rowsOf(table.selectedRows(-1)), (std::vector<int>{9, 7, 3, 2, 1}));

  table.setActiveRow(4);
  EXPECT_EQ(table.currentRow(), 4);
  // Making a row active replaces the five selected rows, even in multi-selection.
  EXPECT_EQ(table.selectedCount(), 1);
  // Too low for twelve rows, so the table has to scroll and its first and last positions differ.
  table.resize(300, 120);
  table.toEnd();
  EXPECT_EQ(table.currentRow(), 11);
  EXPECT_TRUE(table.isOnEnd());
  table.toHome();
  EXPECT_TRUE(table.isOnHome());
  EXPECT_FALSE(table.isOnEnd());
}

TEST(WidgetTable, PreferredSizesKeepTheirCaps) {
  TextModel model(numbered(50));
  ETable table(&model, false, nullptr);
  // Until one of the adjusting calls is made, the table asks for a token size and leaves the real
  // one to the layout.
  EXPECT_EQ(table.sizeHint(), QSize(1, 1));
  // The two columns need 1200 pixels, more than the preferred width may reach; the hint stops at
  // 1000.
  table.setColumnWidth(0, 600);
  table.setColumnWidth(1, 600);
  table.adjustSizeHint();
  EXPECT_EQ(table.sizeHint().width(), 1000);

  // A height too small for the text is raised to at least the font height plus 2.
  table.setRowHeight(1);
  EXPECT_GE(table.getFullRowHeight(), table.fontMetrics().height() + 2);
  table.setRowHeight(30);
  const int rowHeight = table.getFullRowHeight();
  // The full height is 4 pixels more than the 30 that were set; the height hints below are
  // multiples of the full one.
  EXPECT_EQ(rowHeight, 34);
  table.setHeightInRows(3);
  EXPECT_EQ(table.sizeHint().height(), rowHeight * 3 + table.horizontalHeader()->sizeHint().height() + 2);

  // Fifty rows count as twenty for the height. The width now follows the short texts instead of
  // the 600 pixel columns, which brings it under the cap.
  table.adjustSizeHintToContent();
  EXPECT_EQ(table.sizeHint().height(),
            rowHeight * 20 + table.horizontalHeader()->sizeHint().height() + 2 * table.frameWidth());
  EXPECT_LT(table.sizeHint().width(), 1000);
}

TEST(WidgetTable, TabLeavesTheTableAndArrowsMoveTheRow) {
  TextModel model(numbered(4));
  // Declared after the model, so the window and the table it owns are destroyed first, while the
  // model is still there.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* table = new ETable(&model, false, &window);
  auto* edit = new QLineEdit(&window);
  layout->addWidget(table);
  layout->addWidget(edit);
  window.show();
  QApplication::setActiveWindow(&window);
  // Key focus goes to widgets of the active window, so hasFocus() below would fail without this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  table->setFocus();
  table->setCurrentRow(0);
  QTest::keyClick(table, Qt::Key_Down);
  EXPECT_EQ(table->currentRow(), 1);
  // In a plain Qt item view Tab moves to the next cell; here it has to reach the line edit and
  // leave the current row at 1.
  QTest::keyClick(table, Qt::Key_Tab);
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(table->currentRow(), 1);
  QTest::keyClick(edit, Qt::Key_Backtab);
  EXPECT_TRUE(table->hasFocus());
}

TEST(WidgetTable, HeaderStateRoundTripsThroughTheSettingsFile) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  TextModel model(numbered(2), 3);
  {
    ETable table(&model, false, nullptr);
    table.setColumnWidth(1, 123);
    // The false argument hides the column.
    table.showColumn(2, false);
    ESettings settings(QStringLiteral("LogWindow"));
    table.saveState(settings, "TableLog");
  }
  ETable table(&model, false, nullptr);
  {
    ESettings settings(QStringLiteral("LogWindow"));
    // A name with nothing stored leaves the default widths. This also shows that the 123 found
    // further down comes from the load and not from the new table.
    table.loadState(settings, "Missing");
    EXPECT_EQ(table.getColumnWidth(1), table.horizontalHeader()->defaultSectionSize());
    table.loadState(settings, "TableLog");
  }
  EXPECT_EQ(table.getColumnWidth(1), 123);
  EXPECT_TRUE(table.isColumnHidden(2));
  EXPECT_EQ(table.horizontalHeader()->count(), 3);
  // The setting is static, so it is cleared before the temporary directory goes out of scope.
  ESettings::setDefaultSettingsDir("");
}

// One 32-bit field of a saved header state replaced, big-endian as QDataStream writes it.
QByteArray patched(QByteArray state, int offset, quint32 value) {
  // Highest byte first: 0x40000000 is shifted by 24, 16, 8 and 0 bits and becomes the bytes 40 00
  // 00 00. The four bytes from offset on must exist in the state.
  for (int i = 0; i < 4; ++i) state[offset + i] = static_cast<char>(value >> (24 - 8 * i));
  return state;
}

// Touches every section the way painting and the user's clicks do.
void walkSections(QHeaderView* header) {
  for (int i = 0; i < header->count(); ++i) {
    (void)header->visualIndex(i);  // the answers do not matter; reaching every section does
    (void)header->sectionPosition(header->logicalIndex(i));
    (void)header->sectionViewportPosition(i);
  }
  (void)header->logicalIndexAt(10);
}

TEST(WidgetTable, DamagedHeaderStateLeavesTheHeaderAsItWas) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  TextModel model(numbered(2), 3);
  QByteArray good;
  {
    ETable saved(&model, false, nullptr);
    saved.setColumnWidth(1, 123);
    // Section 0 goes to the last place, which makes the logical order 1, 2, 0.
    saved.horizontalHeader()->moveSection(0, 2);  // so that the order lists are written
    saved.showColumn(2, false);                   // and the hidden sections
    good = saved.horizontalHeader()->saveState();
  }
  // After the marker, version, orientation, sort order, sort section and sort indicator flag: the visual order
  // (a count and three indices), then the logical order.
  constexpr int kVisualCount = 21;
  // 21 + 16 + 4 = 41: the 16 bytes are the visual list's count and three indices, the 4 bytes the
  // count of the logical list. The 21 before them are five 32-bit fields and a one-byte flag.
  constexpr int kFirstLogical = kVisualCount + 16 + 4;
  // Each entry spoils a copy of the good state in one way. As a signed number 0xfffffffe is -2, no
  // valid section; a 2 in the first logical place turns 1, 2, 0 into 2, 2, 0, so section 1 is
  // missing and section 2 comes twice.
  const struct {
    const char* what;
    QByteArray state;
  } damaged[] = {
      {"a list longer than the state", patched(good, kVisualCount, 0x40000000)},
      {"a section outside the header", patched(good, kFirstLogical, 0xfffffffe)},
      {"a section twice", patched(good, kFirstLogical, 2)},
      {"cut short", good.left(good.size() / 2)},
      {"another kind of state", patched(good, 0, 0xfe)},
  };
  ETable table(&model, false, nullptr);
  // Differs from the 123 in the saved state, so a load that took over even part of a damaged
  // state's widths would be noticed.
  table.setColumnWidth(1, 50);
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    {
      ESettings settings(QStringLiteral("LogWindow"));
      settings.setValue(QStringLiteral("TableLog"), d.state);
      table.loadState(settings, "TableLog");
    }
    EXPECT_EQ(table.getColumnWidth(1), 50);
    // Section 0 still comes first; the saved state would have moved it to the end.
    EXPECT_EQ(table.horizontalHeader()->logicalIndex(0), 0);
  }
  {
    ESettings settings(QStringLiteral("LogWindow"));
    // The same table then takes the undamaged state, which shows that the refusals above were due
    // to the damage and left the table able to load.
    settings.setValue(QStringLiteral("TableLog"), good);
    table.loadState(settings, "TableLog");
  }
  EXPECT_EQ(table.getColumnWidth(1), 123);
  EXPECT_EQ(table.horizontalHeader()->logicalIndex(2), 0);
  EXPECT_TRUE(table.isColumnHidden(2));

  // Random damage: whatever the header takes from it, no section is out of its reach.
  QRandomGenerator random(42);
  const size_t rounds = vt_test::cases(2000, 100);
  for (size_t round = 0; round < rounds; ++round) {
    QByteArray state = good;
    // One to four bytes are overwritten. The same place may come up twice, and the new byte may
    // equal the old one, so a round can leave the state intact.
    for (int flips = 1 + random.bounded(4); flips > 0; --flips)
      state[random.bounded(state.size())] = static_cast<char>(random.bounded(256));
    // About one round in four also loses its tail. The new length is from 0 to size - 1, so the
    // state may end up empty.
    if (random.bounded(4) == 0) state.truncate(random.bounded(state.size()));
    ESettings settings(QStringLiteral("Fuzzed"));
    settings.setValue(QStringLiteral("Table"), state);
    // A new table for each round keeps the effects of one state from reaching the next.
    ETable fuzzed(&model, false, nullptr);
    fuzzed.loadState(settings, "Table");
    walkSections(fuzzed.horizontalHeader());
    fuzzed.resize(300, 100);
    fuzzed.show();
    // Runs the pending show and paint events, so that the header and the cells are laid out and
    // drawn with whatever state was taken.
    QApplication::processEvents();
  }
  ESettings::setDefaultSettingsDir("");
}

TEST(WidgetTable, OwnedModelsGoWithTheTableOrTheirReplacement) {
  // A QPointer turns null when its object is deleted, which lets the test see deletions without
  // touching freed memory.
  QPointer<TextModel> first = new TextModel(numbered(1));
  QPointer<TextModel> second = new TextModel(numbered(2));
  {
    ETable table(first, true, nullptr);
    table.setModel(first, true);  // the same model: nothing is deleted
    EXPECT_FALSE(first.isNull());
    // The table owns the first model, so replacing it deletes it; the second one lives until the
    // table's scope ends.
    table.setModel(second, true);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(table.rowCount(), 2);
  }
  EXPECT_TRUE(second.isNull());
  // With false the caller keeps ownership. Were this model on the stack deleted by the table, the
  // program would be damaged.
  TextModel kept(numbered(1));
  { ETable table(&kept, false, nullptr); }
  EXPECT_EQ(kept.getRowCount(), 1);
}

}  // namespace
