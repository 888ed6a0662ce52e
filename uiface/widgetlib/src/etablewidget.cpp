// The table widget's cell store, its sort that moves whole rows, and the view that owns it.
#include <widgetlib/etablewidget.h>
#include <widgetlib/texts.h>

#include <widgetlib/plain_text.h>

#include <QHeaderView>

#include <algorithm>
#include <numeric>
#include <vector>

// Cells live in one flat list, row after row, and a row's position follows from the column count,
// which is at least 1 so that dividing by it is valid. Sorting moves the cell pointers by whole
// rows and then redirects the indexes that views hold. The widget creates the model, hands it over
// as owned and forwards its row and cell calls to it. Header texts stay in the caller's array,
// which must outlive the model.
ETableWidgetModel::ETableWidgetModel(int columnCount, const QString** headerTexts)
    : headers(headerTexts), columns(std::max(columnCount, 1)) {}

ETableWidgetModel::~ETableWidgetModel() = default;

int ETableWidgetModel::getRowCount() const { return cells.getCount() / columns; }

QString ETableWidgetModel::getHeader(int column) const {
  if (headers == nullptr) {
    // The library's two default titles; a third column and beyond stay untitled.
    if (column == 0) return wltext::text(wltext::Parameter);
    if (column == 1) return wltext::text(wltext::Value);
    return {};
  }
  if (column < 0 || column >= columns || headers[column] == nullptr) return {};
  return *headers[column];
}

QVariant ETableWidgetModel::data(const QModelIndex& index, int role) const {
  // The row must be checked before cell() reads the store, since a view may still ask with an
  // index from before rows were removed.
  if (!index.isValid() || index.row() >= getRowCount()) return ETableModel::data(index, role);
  const Cell& c = cell(index);
  switch (role) {
    case Qt::DisplayRole:
      return c.text;
    case Qt::DecorationRole:
      return c.pixmap ? QVariant(*c.pixmap) : QVariant();
    case Qt::ToolTipRole:
      // A tool tip of the cell's own is the caller's markup; the text is outside data and shows as written.
      return c.toolTip.isEmpty() ? widgetlib_detail::shownAsWritten(c.text) : c.toolTip;
    default:
      return ETableModel::data(index, role);
  }
}

void ETableWidgetModel::sort(int column, Qt::SortOrder order) {
  const int rows = getRowCount();
  if (rows < 2 || column < 0 || column >= columns) return;
  std::vector<int> sorted(rows);
  std::iota(sorted.begin(), sorted.end(), 0);
  // The sort orders row numbers and leaves the cells alone. Texts compare by character code, so
  // "10" comes before "9", and rows with equal text may end up in either order. Descending swaps
  // the operands, because negating the comparison would make equal texts compare as less, which
  // std::sort forbids.
  std::sort(sorted.begin(), sorted.end(), [&](int a, int b) {
    return order == Qt::AscendingOrder ? cell(a, column).text < cell(b, column).text
                                       : cell(b, column).text < cell(a, column).text;
  });
  // Views save their state on this signal, so it must come before the first change to the store,
  // and the persistent indexes must be updated before layoutChanged.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  ObjectVector<Cell> reordered;
  reordered.expand(cells.getCount());
  for (int row : sorted) {
    // Pointers move, not cells, so a reference from getCell still names the same cell after a
    // sort.
    for (int c = 0; c < columns; ++c) reordered.append(cells[row * columns + c]);
  }
  cells.SimpleVector<Cell*>::removeAll();  // the cells now belong to the new store
  cells.stealFrom(reordered);
  // Indexes kept by views (the current cell, the selection) follow their rows.
  std::vector<int> newRowOf(rows);
  // This inverts the order: sorted = 2, 0, 1 means old row 2 is now row 0, so newRowOf = 1, 2, 0.
  for (int i = 0; i < rows; ++i) newRowOf[sorted[i]] = i;
  const QModelIndexList kept = persistentIndexList();
  QModelIndexList moved;
  for (const QModelIndex& old : kept) moved.append(index(newRowOf[old.row()], old.column()));
  changePersistentIndexList(kept, moved);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int ETableWidgetModel::addRow() {
  addRows(1);
  return getRowCount() - 1;
}

void ETableWidgetModel::addRows(int count) {
  if (count <= 0) return;
  cells.expand(cells.getCount() + count * columns);
  // Cells are added in whole rows, 3 rows of 2 columns being 6 cells, which keeps getRowCount's
  // division exact.
  for (int i = 0; i < count * columns; ++i) cells.append(new Cell);
}

void ETableWidgetModel::removeRow(int row) {
  if (row < 0 || row >= getRowCount()) return;
  // With 3 columns, row 2 is the range from 6 up to but not including 9.
  cells.removeRange(row * columns, (row + 1) * columns);
}

void ETableWidgetModel::removeAll() { cells.removeAll(); }

ETableWidget::ETableWidget(QWidget* parent, unsigned columnCount, const QString** headers)
    : ETable(new ETableWidgetModel(static_cast<int>(columnCount), headers), true, parent) {
  shapeColumns();
}

// In a two-column table the first column fits its contents and the second takes the rest. The
// model must be set first, since the header has no sections to shape before that.
void ETableWidget::shapeColumns() {
  if (widgetModel()->getColumnCount() != 2) return;
  horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
}

void ETableWidget::resetModel(unsigned columnCount, const QString** headers) {
  setModel(new ETableWidgetModel(static_cast<int>(columnCount), headers), true);
  shapeColumns();
}

int ETableWidget::addRow() { return widgetModel()->addRow(); }
void ETableWidget::addRows(int count) { widgetModel()->addRows(count); }
void ETableWidget::removeRow(int row) { widgetModel()->removeRow(row); }
void ETableWidget::removeAll() { widgetModel()->removeAll(); }
ETableWidgetModel::Cell& ETableWidget::getCell(int row, int column) { return widgetModel()->cell(row, column); }
const ETableWidgetModel::Cell& ETableWidget::getCell(int row, int column) const {
  return widgetModel()->cell(row, column);
}

// The cell's tool tip is left as it was. The pixmap is kept by pointer and read whenever the view
// asks for the icon, so it must live as long as the cell refers to it.
void ETableWidget::setCell(int row, int column, const QString& text, QPixmap* pixmap, void* userData) {
  ETableWidgetModel::Cell& c = getCell(row, column);
  c.text = text;
  c.pixmap = pixmap;
  c.data = userData;
}
