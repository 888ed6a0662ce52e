// The table model's cells and change announcements in Qt's model protocol, and the table view.
#include <widgetlib/etable.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>

#include <algorithm>

ETableModel::ETableModel() = default;

ETableModel::~ETableModel() = default;

QString ETableModel::getCellToolTip(int row, int column) const { return getCell(row, column); }

int ETableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : getRowCount(); }

int ETableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : getColumnCount(); }

QVariant ETableModel::data(const QModelIndex& index, int role) const {
  if (role == Qt::FontRole) return fontRole();
  if (!index.isValid() || index.row() >= getRowCount()) return {};
  if (role == Qt::ToolTipRole) return getCellToolTip(index.row(), index.column());
  if (role == Qt::DisplayRole || role == Qt::EditRole) return getCell(index.row(), index.column());
  return {};
}

QVariant ETableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return getHeader(section);
  return {};
}

QFont ETableModel::fontRole() {
  // Built on first use and kept for the process: every table of every window reports this same font.
  static const QFont resolved = [] {
    const QFontInfo info(QGuiApplication::font());
    return QFont(info.family(), info.pointSize(), info.weight(), info.italic());
  }();
  return resolved;
}

void ETableModel::beforeInsert(int first, int count) { beginInsertRows(QModelIndex(), first, first + count - 1); }

void ETableModel::afterInsert() { endInsertRows(); }

void ETableModel::beforeRemove(int first, int count) { beginRemoveRows(QModelIndex(), first, first + count - 1); }

void ETableModel::beforeRemoveRange(int first, int end) { beginRemoveRows(QModelIndex(), first, end - 1); }

void ETableModel::afterRemove() { endRemoveRows(); }

void ETableModel::afterRemoveRange() { endRemoveRows(); }

void ETableModel::beforeSort() { emit layoutAboutToBeChanged(); }

void ETableModel::afterSort() { emit layoutChanged(); }

void ETableModel::beforeChanges() { beginResetModel(); }

void ETableModel::afterChanges() { endResetModel(); }

void ETableModel::afterUpdate(int row1, int column1, int row2, int column2) {
  const QModelIndex topLeft = index(row1, column1);
  const QModelIndex bottomRight = index(row2, column2);
  if (!topLeft.isValid() || !bottomRight.isValid() || row1 > row2 || column1 > column2) return;
  emit dataChanged(topLeft, bottomRight);
}

void ETableModel::afterUpdateRows(int row1, int row2) { afterUpdate(row1, 0, row2, getColumnCount() - 1); }

void ETableModel::afterUpdateRow(int row) { afterUpdateRows(row, row); }

void ETableModel::afterUpdateAll() { afterUpdate(0, 0, getRowCount() - 1, getColumnCount() - 1); }

ETable::ETable(QWidget* parent) : QTableView(parent) { setUp(); }

ETable::ETable(ETableModel* model, bool owns, QWidget* parent) : QTableView(parent) {
  setUp();
  if (model) setModel(model, owns);
}

ETable::~ETable() {
  if (ownsModel) {
    QTableView::setModel(nullptr);
    delete tableModel;
  }
}

void ETable::setUp() {
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setMaximumHeight(100000);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void ETable::setModel(ETableModel* model, bool owns) {
  if (model != tableModel) {
    ETableModel* previous = ownsModel ? tableModel : nullptr;
    tableModel = model;
    QTableView::setModel(model);
    delete previous;  // after the view let go of it
  }
  ownsModel = model != nullptr && owns;
}

int ETable::rowCount() const { return tableModel->rowCount(); }

int ETable::columnCount() const { return tableModel->columnCount(); }

void ETable::afterUpdate(int row1, int column1, int row2, int column2) {
  tableModel->afterUpdate(row1, column1, row2, column2);
}
void ETable::afterUpdateRows(int row1, int row2) { tableModel->afterUpdateRows(row1, row2); }
void ETable::afterUpdateRow(int row) { tableModel->afterUpdateRow(row); }
void ETable::afterUpdateAll() { tableModel->afterUpdateAll(); }
void ETable::beforeSort() { tableModel->beforeSort(); }
void ETable::afterSort() { tableModel->afterSort(); }
void ETable::beforeRemove(int first, int count) { tableModel->beforeRemove(first, count); }
void ETable::beforeRemoveRange(int first, int end) { tableModel->beforeRemoveRange(first, end); }
void ETable::afterRemove() { tableModel->afterRemove(); }
void ETable::afterRemoveRange() { tableModel->afterRemoveRange(); }
void ETable::beforeInsert(int first, int count) { tableModel->beforeInsert(first, count); }
void ETable::afterInsert() { tableModel->afterInsert(); }
void ETable::beforeChanges() { tableModel->beforeChanges(); }
void ETable::afterChanges() { tableModel->afterChanges(); }

QModelIndex ETable::index(int column, int row) const {
  return tableModel ? tableModel->index(row, column) : QModelIndex();
}

int ETable::currentRow() const {
  const QModelIndex current = selectionModel() ? selectionModel()->currentIndex() : QModelIndex();
  return current.isValid() ? current.row() : -1;
}

int ETable::currentColumn() const {
  const QModelIndex current = selectionModel() ? selectionModel()->currentIndex() : QModelIndex();
  return current.isValid() ? current.column() : -1;
}

void ETable::setCurrentRow(int row) { selectRow(row); }

void ETable::setActiveRow(int row) {
  selectionModel()->setCurrentIndex(index(0, row), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  selectRow(row);
}

bool ETable::isRowSelected(int row) const { return selectionModel() && selectionModel()->isRowSelected(row, {}); }

bool ETable::hasSelected() const { return selectionModel() && selectionModel()->hasSelection(); }

int ETable::selectedCount() const { return selectionModel() ? selectionModel()->selectedRows().size() : 0; }

QList<QModelIndex> ETable::selectedRows(int order) const {
  QList<QModelIndex> rows = selectionModel() ? selectionModel()->selectedRows() : QList<QModelIndex>();
  if (order > 0) {
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  } else if (order < 0) {
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
  }
  return rows;
}

QList<QPair<int, int>> ETable::selectedRanges() const {
  QList<QPair<int, int>> ranges;
  for (const QModelIndex& row : selectedRows(-1)) {
    if (!ranges.isEmpty() && ranges.last().first == row.row() + 1) {
      ranges.last().first = row.row();
    } else {
      ranges.append({row.row(), row.row()});
    }
  }
  return ranges;
}

void ETable::setMultiSelect() { setSelectionMode(QAbstractItemView::ExtendedSelection); }

QString ETable::getText(int row, int column) const {
  return tableModel ? tableModel->data(index(column, row), Qt::DisplayRole).toString() : QString();
}

bool ETable::find(QString text, Qt::CaseSensitivity cs, bool wholeWord, bool allColumns, int step, bool fromStart) {
  if (!tableModel || step == 0) return false;
  const int rows = rowCount();
  const QModelIndex current = selectionModel() ? selectionModel()->currentIndex() : QModelIndex();
  int first = 0;
  int last = columnCount() - 1;
  if (!allColumns) {
    if (!current.isValid()) return false;  // no column to search
    first = last = current.column();
  }
  if (last < first) return false;
  int row = current.row();
  int column = current.column();
  if (!current.isValid() || fromStart) {
    row = step > 0 ? -1 : rows;
    column = step > 0 ? last : first;  // the first step wraps onto the first cell
  }
  static const QRegularExpression nonWord(QStringLiteral("\\W+"));
  for (;;) {
    column += step;
    if (column > last || column < first) {
      column = step > 0 ? first : last;
      row += step;
    }
    if (row < 0 || row >= rows) return false;
    const QString cell = getText(row, column);
    bool match = false;
    if (!wholeWord) {
      match = cell.contains(text, cs);
    } else {
      const QStringList parts = cell.split(nonWord, Qt::KeepEmptyParts);
      match = std::any_of(parts.begin(), parts.end(), [&](const QString& part) { return part.compare(text, cs) == 0; });
    }
    if (match) {
      selectionModel()->setCurrentIndex(
          index(column, row), QItemSelectionModel::Clear | QItemSelectionModel::Select | QItemSelectionModel::Current);
      return true;
    }
  }
}

int ETable::getColumnWidth(int column) const { return horizontalHeader()->sectionSize(column); }

void ETable::setWideColumn(int column, bool wide) {
  horizontalHeader()->setSectionResizeMode(column, wide ? QHeaderView::Stretch : QHeaderView::Interactive);
}

void ETable::showColumn(int column, bool show) { setColumnHidden(column, !show); }

void ETable::setRowHeight(int height) {
  verticalHeader()->setDefaultSectionSize(std::max(height + 4, fontMetrics().height() + 2));
}

int ETable::getFullRowHeight() const { return verticalHeader()->defaultSectionSize(); }

namespace {

int sectionsWidth(const QHeaderView* header) {
  int width = 0;
  for (int i = 0; i < header->count(); ++i) width += header->sectionSize(i);
  return width;
}

}  // namespace

void ETable::adjustSizeHint() {
  preferredSize.setWidth(
      std::min(1000, sectionsWidth(horizontalHeader()) + verticalScrollBar()->sizeHint().width() + 8));
  updateGeometry();
}

void ETable::setHeightInRows(int rows) {
  preferredSize.setHeight(verticalHeader()->defaultSectionSize() * rows + horizontalHeader()->sizeHint().height() + 2);
  updateGeometry();
}

void ETable::adjustSizeHintToContent() {
  resizeColumnsToContents();
  const int rows = tableModel ? std::min(rowCount(), 20) : 0;
  preferredSize =
      QSize(sectionsWidth(horizontalHeader()) + 2 * frameWidth(),
            verticalHeader()->defaultSectionSize() * rows + horizontalHeader()->sizeHint().height() + 2 * frameWidth());
  updateGeometry();
}

void ETable::updateScrollers() { updateGeometries(); }

void ETable::scroll(int delta) { verticalScrollBar()->setValue(verticalScrollBar()->value() + delta); }

bool ETable::isOnHome() const {
  return currentRow() == 0 && verticalScrollBar()->value() == verticalScrollBar()->minimum() && selectedCount() == 1;
}

bool ETable::isOnEnd() const {
  return tableModel && currentRow() == rowCount() - 1 && currentRow() >= 0 &&
         verticalScrollBar()->value() == verticalScrollBar()->maximum() && selectedCount() == 1;
}

void ETable::moveToRow(int row, bool toEnd) {
  const QModelIndex cell = index(std::max(currentColumn(), 0), row);
  if (cell.isValid()) {
    selectionModel()->setCurrentIndex(cell, QItemSelectionModel::NoUpdate);
    selectionModel()->select(cell, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(toEnd ? bar->maximum() : bar->minimum());
}

void ETable::toHome() { moveToRow(0, false); }

void ETable::toEnd() { moveToRow(tableModel ? rowCount() - 1 : -1, true); }

void ETable::saveState(QSettings& settings, const char* key) {
  settings.setValue(QLatin1String(key), horizontalHeader()->saveState());
}

void ETable::loadState(QSettings& settings, const char* key) {
  const QByteArray state = settings.value(QLatin1String(key)).toByteArray();
  if (state.isEmpty()) return;
  horizontalHeader()->restoreState(state);
  horizontalHeader()->reset();  // the section count follows the model's column count again
}

void ETable::setSlotForDoubleClick(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(doubleClicked(QModelIndex)), receiver, slot, Qt::UniqueConnection);
}

void ETable::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
  connect(selectionModel(), SIGNAL(currentRowChanged(QModelIndex, QModelIndex)), receiver, slot, Qt::UniqueConnection);
}

void ETable::setSlotForChangeSelection(QObject* receiver, const char* slot) {
  connect(selectionModel(), SIGNAL(selectionChanged(QItemSelection, QItemSelection)), receiver, slot,
          Qt::UniqueConnection);
}

void ETable::setSlotForContextMenu(QObject* receiver, const char* slot) {
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, SIGNAL(customContextMenuRequested(QPoint)), receiver, slot, Qt::UniqueConnection);
}

void ETable::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  QTableView::keyPressEvent(event);
}
