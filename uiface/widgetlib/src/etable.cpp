// The table model's cells and change announcements in Qt's model protocol, and the table view.
#include <widgetlib/etable.h>

#include "header_state.h"
#include <widgetlib/plain_text.h>

#include <QDataStream>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>

#include <algorithm>
#include <vector>

namespace {

// QHeaderView's marker and version at the head of its state, and the largest section size it keeps (20 bits).
constexpr qint32 kHeaderStateMarker = 0xff;
constexpr qint32 kHeaderStateVersion = 0;
constexpr qint32 kMaxSectionSize = 1048575;

// Walks a header state field by field as QHeaderView writes it and answers whether Qt can read it safely: every count
// fits the bytes that follow it, and the counts and indices agree with each other. Qt's reader reserves memory by the
// counts it finds and indexes its sections by the sizes of the lists, so a single damaged count makes it allocate
// without bound or write past its sections.
bool headerStateIsSound(const QByteArray& state, Qt::Orientation orientation) {
  QDataStream in(state);
  const auto left = [&in] { return in.device()->bytesAvailable(); };
  const auto whole = [&in] { return in.status() == QDataStream::Ok; };
  // A list of integers, refused before reading when its count cannot fit the bytes left.
  const auto readInts = [&](std::vector<qint32>& values) {
    quint32 count = 0;
    in >> count;
    // Each integer takes 4 bytes. With 40 bytes left, a count of 11 or more is refused before
    // resize() reserves anything.
    if (!whole() || count > left() / 4) return false;
    values.resize(count);
    for (qint32& value : values) in >> value;
    return whole();
  };

  qint32 marker = 0, version = 0, orient = 0, order = 0, sortSection = 0;
  bool sortShown = false;
  in >> marker >> version >> orient >> order >> sortSection >> sortShown;
  // The orientation must match too, so a vertical header's state is refused for a horizontal one.
  if (!whole() || marker != kHeaderStateMarker || version != kHeaderStateVersion || orient != orientation) return false;
  if ((order != Qt::AscendingOrder && order != Qt::DescendingOrder) || sortSection < -1) return false;

  std::vector<qint32> visual, logical;
  if (!readInts(visual) || !readInts(logical)) return false;

  quint32 hiddenBits = 0;
  in >> hiddenBits;
  // The hidden flags are packed eight to a byte, rounded up: 10 flags take (10 + 7) / 8 = 2 bytes.
  // The sum is done in 64 bits so that a huge count cannot wrap. The flags themselves are skipped;
  // only their number is compared with the sections later.
  if (!whole() || hiddenBits > left() * 8) return false;
  const int hiddenBytes = static_cast<int>((qint64{hiddenBits} + 7) / 8);
  if (in.skipRawData(hiddenBytes) != hiddenBytes) return false;

  quint32 hiddenSizeCount = 0;
  in >> hiddenSizeCount;
  // Each entry is a section and its size, 8 bytes together.
  if (!whole() || hiddenSizeCount > left() / 8) return false;
  std::vector<std::pair<qint32, qint32>> hiddenSizes(hiddenSizeCount);
  for (auto& [section, size] : hiddenSizes) in >> section >> size;

  qint32 length = 0, sectionCount = 0, stretchCount = 0, contentsCount = 0, defaultSize = 0, minimumSize = 0;
  qint32 alignment = 0, globalMode = 0;
  bool movable = false, clickable = false, highlight = false, stretchLast = false, cascading = false;
  in >> length >> sectionCount >> movable >> clickable >> highlight >> stretchLast >> cascading >> stretchCount >>
      contentsCount >> defaultSize >> minimumSize >> alignment >> globalMode;

  quint32 itemCount = 0;
  in >> itemCount;
  // Each item is three 32-bit numbers, 12 bytes.
  if (!whole() || itemCount > left() / 12) return false;
  // Needs 64 bits: 2049 sections of the largest size already exceed what a 32-bit sum holds.
  qint64 itemsLength = 0;
  for (quint32 i = 0; i < itemCount; ++i) {
    // Size, the number of sections the item stands for (always 1 since Qt 5) and the resize mode.
    qint32 size = 0, span = 0, mode = 0;
    in >> size >> span >> mode;
    if (size < 0 || size > kMaxSectionSize || span != 1 || mode < QHeaderView::Interactive ||
        mode > QHeaderView::ResizeToContents)
      return false;
    itemsLength += size;
  }
  // What follows (the resize precision, and more in later versions) Qt reads only when it is whole.
  if (!whole()) return false;

  const qint64 sections = itemCount;
  // The stored total and section count must agree with the items just read.
  if (sectionCount != sections || itemsLength != length) return false;
  // Two empty lists stand for sections in their natural order; if either has entries, both must
  // cover every section.
  if (!visual.empty() || !logical.empty()) {
    if (static_cast<qint64>(visual.size()) != sections || static_cast<qint64>(logical.size()) != sections) return false;
    // The two lists must be each other's inverse: every section once, at one place.
    for (qint64 i = 0; i < sections; ++i) {
      // With logical {2, 0, 1} and visual {1, 2, 0}, logical[0] is 2 and visual[2] is 0, and so
      // on. A repeated entry such as {0, 0, 1} fails, since visual[0] cannot be both 0 and 1. The
      // range test must come before visual is indexed.
      const qint32 at = logical[i];
      if (at < 0 || at >= sections || visual[at] != i) return false;
    }
  }
  // No flags at all, or exactly one for each section.
  if (hiddenBits != 0 && hiddenBits != sections) return false;
  for (const auto& [section, size] : hiddenSizes) {
    if (section < 0 || section >= sections || size < 0 || size > kMaxSectionSize) return false;
  }
  if (stretchCount < 0 || stretchCount > sections || contentsCount < 0 || contentsCount > sections) return false;
  if (defaultSize < 0 || defaultSize > kMaxSectionSize || minimumSize < -1 || minimumSize > kMaxSectionSize)
    return false;
  return globalMode >= QHeaderView::Interactive && globalMode <= QHeaderView::ResizeToContents;
}

}  // namespace

// A state that fails the check never reaches restoreState, so the header stays as it is and the
// answer is false.
bool widgetlib_detail::restoreHeaderState(QHeaderView& header, const QByteArray& state) {
  return headerStateIsSound(state, header.orientation()) && header.restoreState(state);
}

ETableModel::ETableModel() = default;

ETableModel::~ETableModel() = default;

// A cell's text comes from outside (a policy path, a certificate subject): its tool tip must not turn into markup.
QString ETableModel::getCellToolTip(int row, int column) const {
  return widgetlib_detail::shownAsWritten(getCell(row, column));
}

// The table is flat: a valid parent is a cell, and cells have no children.
int ETableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : getRowCount(); }

int ETableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : getColumnCount(); }

QVariant ETableModel::data(const QModelIndex& index, int role) const {
  // The font is the same for all cells and is answered before the index is looked at.
  if (role == Qt::FontRole) return fontRole();
  // getCell is asked only for rows that exist now; an index left from before a removal gets an
  // empty value.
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
    // QFontInfo describes the font really in use, which may differ from the one requested. A
    // change of the application font after the first call does not show here.
    const QFontInfo info(QGuiApplication::font());
    return QFont(info.family(), info.pointSize(), info.weight(), info.italic());
  }();
  return resolved;
}

// Qt wants the last row inclusive: first 5 and count 3 announce rows 5 to 7. Call it before the
// data changes, with a count of at least 1, and afterInsert once the rows are in.
void ETableModel::beforeInsert(int first, int count) { beginInsertRows(QModelIndex(), first, first + count - 1); }

void ETableModel::afterInsert() { endInsertRows(); }

void ETableModel::beforeRemove(int first, int count) { beginRemoveRows(QModelIndex(), first, first + count - 1); }

// Here end is exclusive: 5 and 8 announce rows 5 to 7, the same as beforeRemove(5, 3).
void ETableModel::beforeRemoveRange(int first, int end) { beginRemoveRows(QModelIndex(), first, end - 1); }

void ETableModel::afterRemove() { endRemoveRows(); }

void ETableModel::afterRemoveRange() { endRemoveRows(); }

// For a change of order that leaves the set of rows alone; afterSort must follow.
void ETableModel::beforeSort() { emit layoutAboutToBeChanged(); }

void ETableModel::afterSort() { emit layoutChanged(); }

// For changes that fit none of the other pairs. A reset makes views forget their selection and
// current cell.
void ETableModel::beforeChanges() { beginResetModel(); }

void ETableModel::afterChanges() { endResetModel(); }

void ETableModel::afterUpdate(int row1, int column1, int row2, int column2) {
  const QModelIndex topLeft = index(row1, column1);
  const QModelIndex bottomRight = index(row2, column2);
  // Out-of-range corners send nothing. That covers an empty table, where afterUpdateAll asks for
  // row -1.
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
    // The view has to let go of the model before it is deleted, as the base destructor still runs
    // afterwards.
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

// Passing the model already set changes only its ownership. A new one makes the view create a new
// selection model, so slots connected to the old one must be connected again. A null model is
// never owned.
void ETable::setModel(ETableModel* model, bool owns) {
  if (model != tableModel) {
    ETableModel* previous = ownsModel ? tableModel : nullptr;
    tableModel = model;
    QTableView::setModel(model);
    delete previous;  // after the view let go of it
  }
  ownsModel = model != nullptr && owns;
}

// This and the forwarders below use tableModel unchecked, so a model must be set before they are
// called.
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

// Takes the column first, the reverse of the model's index(row, column).
QModelIndex ETable::index(int column, int row) const {
  return tableModel ? tableModel->index(row, column) : QModelIndex();
}

// The current cell is not the selection: it can exist without a selected row. Without one the
// answer is -1.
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

// Qt counts a row here only when all its columns are selected.
int ETable::selectedCount() const { return selectionModel() ? selectionModel()->selectedRows().size() : 0; }

// A positive order sorts upwards, a negative one downwards, and 0 leaves the selection model's own
// order.
QList<QModelIndex> ETable::selectedRows(int order) const {
  QList<QModelIndex> rows = selectionModel() ? selectionModel()->selectedRows() : QList<QModelIndex>();
  if (order > 0) {
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  } else if (order < 0) {
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
  }
  return rows;
}

// Joins neighbouring rows, going from the bottom up: rows 7, 6, 5 and 2 become {5, 7} and {2, 2}.
// Both ends are inclusive, so beforeRemoveRange needs second + 1. As the lowest range in the table
// comes first, removing them in this order does not shift those still to come.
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

// Searches cell by cell from the one after the current cell, across the row and on to the next,
// and stops at the table's edge without wrapping around. A step of 1 goes forwards, -1 backwards;
// 0 is refused because the loop would never move.
bool ETable::find(QString text, Qt::CaseSensitivity cs, bool wholeWord, bool allColumns, int step, bool fromStart) {
  if (!tableModel || step == 0) return false;
  const int rows = rowCount();
  const QModelIndex current = selectionModel() ? selectionModel()->currentIndex() : QModelIndex();
  int first = 0;
  int last = columnCount() - 1;
  if (!allColumns) {
    if (!current.isValid()) return false;  // no column to search
    // With a single column, first equals last, so every step leaves the range and moves on by one
    // row.
    first = last = current.column();
  }
  if (last < first) return false;
  int row = current.row();
  int column = current.column();
  if (!current.isValid() || fromStart) {
    // With three columns, forwards starts at row -1, column 2; the first step makes the column 3,
    // which becomes row 0, column 0. Backwards, the start is one row past the end in the first
    // column.
    row = step > 0 ? -1 : rows;
    column = step > 0 ? last : first;  // the first step wraps onto the first cell
  }
  // Word characters are those of every script: certificate and policy names are not only ASCII.
  static const QRegularExpression nonWord(QStringLiteral("\\W+"), QRegularExpression::UseUnicodePropertiesOption);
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
      // A whole word is a part between non-word characters: "Root CA-2" gives "Root", "CA" and
      // "2", so "CA" matches there but not in "CAdES".
      const QStringList parts = cell.split(nonWord, Qt::KeepEmptyParts);
      match = std::any_of(parts.begin(), parts.end(), [&](const QString& part) { return part.compare(text, cs) == 0; });
    }
    if (match) {
      // Making the hit the current cell lets the next call go on from it.
      selectionModel()->setCurrentIndex(
          index(column, row), QItemSelectionModel::Clear | QItemSelectionModel::Select | QItemSelectionModel::Current);
      return true;
    }
  }
}

int ETable::getColumnWidth(int column) const { return horizontalHeader()->sectionSize(column); }

// A stretched column takes up the free width and cannot be dragged by the user; Interactive makes
// it adjustable again.
void ETable::setWideColumn(int column, bool wide) {
  horizontalHeader()->setSectionResizeMode(column, wide ? QHeaderView::Stretch : QHeaderView::Interactive);
}

void ETable::showColumn(int column, bool show) { setColumnHidden(column, !show); }

void ETable::setRowHeight(int height) {
  // At least the height setUp gives: for a height of 16 and a font of 20 pixels, the larger of 20
  // and 22 is 22.
  verticalHeader()->setDefaultSectionSize(std::max(height + 4, fontMetrics().height() + 2));
}

int ETable::getFullRowHeight() const { return verticalHeader()->defaultSectionSize(); }

namespace {

// Hidden sections have size 0 and add nothing.
int sectionsWidth(const QHeaderView* header) {
  int width = 0;
  for (int i = 0; i < header->count(); ++i) width += header->sectionSize(i);
  return width;
}

}  // namespace

// Changes only the width, at most 1000: columns of 300 and 200 with a scroll bar of 16 give 524.
// The column widths must be set beforehand.
void ETable::adjustSizeHint() {
  preferredSize.setWidth(
      std::min(1000, sectionsWidth(horizontalHeader()) + verticalScrollBar()->sizeHint().width() + 8));
  updateGeometry();
}

// Changes only the height: 10 rows of 20 pixels with a header of 24 give 226.
void ETable::setHeightInRows(int rows) {
  preferredSize.setHeight(verticalHeader()->defaultSectionSize() * rows + horizontalHeader()->sizeHint().height() + 2);
  updateGeometry();
}

void ETable::adjustSizeHintToContent() {
  resizeColumnsToContents();
  // More than 20 rows are left to the scroll bar.
  const int rows = tableModel ? std::min(rowCount(), 20) : 0;
  preferredSize =
      QSize(sectionsWidth(horizontalHeader()) + 2 * frameWidth(),
            verticalHeader()->defaultSectionSize() * rows + horizontalHeader()->sizeHint().height() + 2 * frameWidth());
  updateGeometry();
}

void ETable::updateScrollers() { updateGeometries(); }

// The scroll bar keeps the value within its range, so too large a delta stops at the end.
void ETable::scroll(int delta) { verticalScrollBar()->setValue(verticalScrollBar()->value() + delta); }

bool ETable::isOnHome() const {
  return currentRow() == 0 && verticalScrollBar()->value() == verticalScrollBar()->minimum() && selectedCount() == 1;
}

bool ETable::isOnEnd() const {
  // In an empty table both sides of the comparison are -1, so the test for a row of at least 0 is
  // needed.
  return tableModel && currentRow() == rowCount() - 1 && currentRow() >= 0 &&
         verticalScrollBar()->value() == verticalScrollBar()->maximum() && selectedCount() == 1;
}

// Keeps the current column, or takes column 0 if there is none. An invalid row, such as -1 for an
// empty table, leaves the selection alone and only scrolls.
void ETable::moveToRow(int row, bool toEnd) {
  const QModelIndex cell = index(std::max(currentColumn(), 0), row);
  if (cell.isValid()) {
    // Moves the current cell without touching the selection; the next line then selects the whole
    // row.
    selectionModel()->setCurrentIndex(cell, QItemSelectionModel::NoUpdate);
    selectionModel()->select(cell, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  QScrollBar* bar = verticalScrollBar();
  // Comes last because changing the current cell may scroll by itself, and isOnHome and isOnEnd
  // expect the bar exactly at its limit.
  bar->setValue(toEnd ? bar->maximum() : bar->minimum());
}

void ETable::toHome() { moveToRow(0, false); }

void ETable::toEnd() { moveToRow(tableModel ? rowCount() - 1 : -1, true); }

void ETable::saveState(QSettings& settings, const char* key) {
  settings.setValue(QLatin1String(key), horizontalHeader()->saveState());
}

void ETable::loadState(QSettings& settings, const char* key) {
  const QByteArray state = settings.value(QLatin1String(key)).toByteArray();
  // A missing or refused state leaves the columns as they are.
  if (state.isEmpty() || !widgetlib_detail::restoreHeaderState(*horizontalHeader(), state)) return;
  horizontalHeader()->reset();  // the section count follows the model's column count again
}

void ETable::setSlotForDoubleClick(QObject* receiver, const char* slot) {
  // The slot is the text made by SLOT(). The unique connection keeps a repeated call from
  // delivering the signal twice.
  connect(this, SIGNAL(doubleClicked(QModelIndex)), receiver, slot, Qt::UniqueConnection);
}

void ETable::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
  // Connects to the present selection model, so the table needs its model first.
  connect(selectionModel(), SIGNAL(currentRowChanged(QModelIndex, QModelIndex)), receiver, slot, Qt::UniqueConnection);
}

void ETable::setSlotForChangeSelection(QObject* receiver, const char* slot) {
  connect(selectionModel(), SIGNAL(selectionChanged(QItemSelection, QItemSelection)), receiver, slot,
          Qt::UniqueConnection);
}

void ETable::setSlotForContextMenu(QObject* receiver, const char* slot) {
  // Qt sends customContextMenuRequested only under this policy.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, SIGNAL(customContextMenuRequested(QPoint)), receiver, slot, Qt::UniqueConnection);
}

void ETable::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
    // Skips the item view's handling, which would move to the next cell. The scroll area leaves
    // the key unaccepted, and Qt then passes the focus to the next widget.
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  QTableView::keyPressEvent(event);
}
