// The list box's item model in Qt's model protocol, its batches and moves, and the list view over it.
#include <widgetlib/ebox.h>
#include <widgetlib/etable.h>

#include <widgetlib/plain_text.h>

#include <QAbstractItemView>
#include <QItemSelectionModel>

#include <algorithm>

// Keeps a flat list of owned items, presents it to Qt as a one-column model, and wraps model and
// view into one list box. The box forwards its edits to the model, which checks rows, tells Qt
// what will change, edits the item vector and then tells Qt it is done. All edits share the batch
// counter depth: while a batch is open they send no signals of their own, since one model reset
// covers them. The selection lives in the view's selection model, so edits that work on selected
// rows read it before their reset, which clears it.
EBoxItem::EBoxItem(const QPixmap* pic, const QString& label, void* data)
    : picture(pic), text(label), value(reinterpret_cast<uintptr_t>(data)) {}

// The id shares the field that otherwise holds the data pointer. Going through uint32_t keeps a
// negative id to 32 bits: -1 is passed on as 4294967295, not sign-extended to pointer width.
EBoxItem::EBoxItem(const QPixmap* pic, const QString& label, int id)
    : picture(pic), text(label), value(static_cast<uint32_t>(id)) {}

EBoxItem::~EBoxItem() = default;

// An item's text comes from anywhere (a token label, a certificate name): a tool tip would take one that looks like
// markup as markup.
QString EBoxItem::getToolTip() const { return widgetlib_detail::shownAsWritten(text); }

EBoxModel::EBoxModel(QAbstractItemView* itemView) : view(itemView) {}

EBoxModel::~EBoxModel() = default;

// A valid parent gets no index because items have no children. The index carries the item's
// address, but data() looks the item up by row.
QModelIndex EBoxModel::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || column != 0 || row < 0 || row >= count()) return {};
  return createIndex(row, 0, items[row]);
}

QModelIndex EBoxModel::parent(const QModelIndex&) const { return {}; }

// Qt asks this for items too; answering 0 there keeps the list from looking like an endless tree.
int EBoxModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

int EBoxModel::columnCount(const QModelIndex&) const { return 1; }

bool EBoxModel::hasChildren(const QModelIndex& parent) const { return !parent.isValid() && count() > 0; }

QVariant EBoxModel::data(const QModelIndex& index, int role) const {
  // During a batch rows vanish without signals, so an index taken earlier may lie past the end; it
  // yields an empty value instead of a read outside the vector.
  if (!index.isValid() || index.model() != this || index.row() >= count()) return {};
  const EBoxItem* entry = items[index.row()];
  switch (role) {
    case Qt::FontRole:
      return ETableModel::fontRole();
    case Qt::DecorationRole:
      return entry->getPicture() ? QVariant(*entry->getPicture()) : QVariant();
    case Qt::ToolTipRole:
      return entry->getToolTip();
    case Qt::DisplayRole:
    case Qt::EditRole:
      return entry->getText();
    default:
      return {};
  }
}

namespace {

// The sort hands over addresses of vector elements, hence pointers to item pointers.
// QString::compare() goes by character code, not by locale: "Zebra" comes before "apple".
int ascendingText(const void* a, const void* b) {
  return (*static_cast<EBoxItem* const*>(a))->getText().compare((*static_cast<EBoxItem* const*>(b))->getText());
}

int descendingText(const void* a, const void* b) { return ascendingText(b, a); }

}  // namespace

void EBoxModel::sort(int, Qt::SortOrder order) { sort(order == Qt::AscendingOrder ? ascendingText : descendingText); }

// Uses a reset, so selection, current row and persistent indexes do not survive a sort. The
// comparator gets its arguments as ascendingText() does.
void EBoxModel::sort(int (*compare)(const void*, const void*)) {
  if (count() == 0) return;
  beginReset();
  items.sort(compare);
  endReset();
}

// Within a batch beginChanges() has already begun the reset, and Qt must not see a second one
// inside it. Pair with endReset() at the same depth.
void EBoxModel::beginReset() {
  if (depth == 0) beginResetModel();
}

void EBoxModel::endReset() {
  if (depth == 0) endResetModel();
}

void EBoxModel::append(EBoxItem* item) { insert(count(), item); }

void EBoxModel::appendSteal(ObjectVector<EBoxItem>& added) {
  const int n = added.getCount();
  // Qt's row signals need a range that is not empty; with n = 0 the last row would come before the
  // first.
  if (n == 0) return;
  // Qt takes the first and last new row, both inclusive: two items added to three are rows 3 to 4.
  if (depth == 0) beginInsertRows(QModelIndex(), count(), count() + n - 1);
  for (int i = 0; i < n; ++i) items.append(added[i]);
  added.SimpleVector<EBoxItem*>::removeAll();  // the items now belong to this list
  if (depth == 0) endInsertRows();
}

void EBoxModel::insert(int row, EBoxItem* item) {
  // A refused item is not taken over; it stays with the caller.
  if (row < 0 || row > count() || item == nullptr) return;
  if (depth == 0) beginInsertRows(QModelIndex(), row, row);
  items.insert(row, item);
  if (depth == 0) endInsertRows();
}

void EBoxModel::insert(int row, const QStringList& texts) {
  if (row < 0 || row > count() || texts.isEmpty()) return;
  if (depth == 0) beginInsertRows(QModelIndex(), row, row + texts.size() - 1);
  for (int i = 0; i < texts.size(); ++i) items.insert(row + i, new EBoxItem(nullptr, texts[i], nullptr));
  if (depth == 0) endInsertRows();
}

void EBoxModel::remove(int row) {
  if (row < 0 || row >= count()) return;
  if (depth == 0) beginRemoveRows(QModelIndex(), row, row);
  items.remove(row);
  if (depth == 0) endRemoveRows();
}

void EBoxModel::removeAll() {
  if (count() == 0) return;
  if (depth == 0) beginRemoveRows(QModelIndex(), 0, count() - 1);
  items.removeAll();
  if (depth == 0) endRemoveRows();
}

// Returns the selected rows as sorted, separate blocks with inclusive ends. The callers rely on
// both: they work through the blocks by row number and shift each one as a unit. Ranges (4,4),
// (2,3), (7,7) become (2,4), (7,7).
QList<QPair<int, int>> EBoxModel::selectedBlocks() const {
  QList<QPair<int, int>> blocks;
  if (!view || !view->selectionModel()) return blocks;
  for (const QItemSelectionRange& range : view->selectionModel()->selection()) {
    if (range.model() == this && range.isValid()) blocks.append({range.top(), range.bottom()});
  }
  std::sort(blocks.begin(), blocks.end());
  // Rows selected one by one come as ranges of their own: touching ranges are one block.
  QList<QPair<int, int>> merged;
  for (const QPair<int, int>& block : blocks) {
    if (!merged.isEmpty() && block.first <= merged.last().second + 1) {
      // A range lying inside the previous one must not shorten it: (2,6) followed by (3,4) stays
      // (2,6).
      merged.last().second = std::max(merged.last().second, block.second);
    } else {
      merged.append(block);
    }
  }
  return merged;
}

// Adds rows first to last, inclusive, to the present selection. Call it after the reset has ended,
// since a reset clears what was selected before.
void EBoxModel::selectRows(int first, int last) {
  if (!view || !view->selectionModel() || first > last) return;
  view->selectionModel()->select(QItemSelection(index(first, 0), index(last, 0)), QItemSelectionModel::Select);
}

void EBoxModel::removeSelected() {
  const QList<QPair<int, int>> blocks = selectedBlocks();
  if (blocks.isEmpty()) return;
  beginReset();
  // From the bottom up, so that removing a block leaves the row numbers of the blocks still to
  // come unchanged. removeRange() takes an exclusive end, hence the + 1.
  for (int i = blocks.size() - 1; i >= 0; --i) items.removeRange(blocks[i].first, blocks[i].second + 1);
  endReset();
}

void EBoxModel::moveSelectedTo(EBoxModel* target) {
  const QList<QPair<int, int>> blocks = selectedBlocks();
  if (blocks.isEmpty() || target == nullptr || target == this) return;
  // Taken before the move: the rows from here to the target's new end are selected there
  // afterwards.
  const int oldCount = target->count();
  beginReset();
  target->beginReset();
  for (int i = blocks.size() - 1; i >= 0; --i) {
    items.moveRangeTo(blocks[i].first, blocks[i].second + 1, target->items);  // the items change owner
  }
  target->endReset();
  endReset();
  target->selectRows(oldCount, target->count() - 1);
}

// Only the sign of delta counts; each block moves by one row. The item next to the block is
// carried to its other side, so just one item changes places with the whole block.
void EBoxModel::moveSelected(int delta) {
  const int step = delta < 0 ? -1 : 1;
  const QList<QPair<int, int>> blocks = selectedBlocks();
  if (blocks.isEmpty() || delta == 0) return;
  QList<QPair<int, int>> kept;
  for (const QPair<int, int>& block : blocks) {
    // A block already at the edge it would move towards stays put: row 0 for up, the last row for
    // down.
    if (block.first + step < 0 || block.second + 1 + step > count()) continue;
    if (!kept.isEmpty() && kept.last().second + 1 == block.first) {
      kept.last().second = block.second;
    } else {
      kept.append(block);
    }
  }
  beginReset();
  for (const QPair<int, int>& block : kept) {
    if (step < 0) {
      EBoxItem* above = items[block.first - 1];
      // With A B C D E and rows 2 to 3 moving up, B is held, C and D shift up, and B lands in row
      // 3: A C D B E.
      for (int row = block.first - 1; row < block.second; ++row) items[row] = items[row + 1];
      items[block.second] = above;
    } else {
      EBoxItem* below = items[block.second + 1];
      for (int row = block.second + 1; row > block.first; --row) items[row] = items[row - 1];
      items[block.first] = below;
    }
  }
  endReset();
  // The reset cleared the selection, so the moved blocks are selected again at their new rows,
  // ready for another step.
  for (const QPair<int, int>& block : kept) selectRows(block.first + step, block.second + step);
}

// The target is a gap counted before the item is taken out, from 0 to count(). The gaps on either
// side of the item mean no move, and rows out of range change nothing.
int EBoxModel::moveTo(int from, int to) {
  if (to == from || to == from + 1) return to;
  if (from < 0 || from >= count() || to < 0 || to > count()) return from;
  beginChanges();
  EBoxItem* moved = items[from];
  items.SimpleVector<EBoxItem*>::remove(from);  // taken out, not deleted
  // Taking the item out closes up the rows below it. Moving row 1 of A B C D E to gap 4 inserts B
  // at row 3: A C D B E.
  const int row = to > from ? to - 1 : to;
  items.insert(row, moved);
  endChanges();
  return row;
}

// Linear search; with duplicate ids the first row wins, and -1 means none.
int EBoxModel::findId(int id) const {
  for (int row = 0; row < count(); ++row) {
    if (items[row]->getId() == id) return row;
  }
  return -1;
}

int EBoxModel::findData(const void* data) const {
  for (int row = 0; row < count(); ++row) {
    if (items[row]->getData() == data) return row;
  }
  return -1;
}

// Batches nest: only the outermost pair resets the model and stops repainting, so two begins and
// two ends give one reset. Each call needs its endChanges(), or the view stays frozen in an
// unfinished reset.
void EBoxModel::beginChanges() {
  if (++depth != 1) return;
  beginResetModel();
  if (view) view->setUpdatesEnabled(false);
}

void EBoxModel::endChanges() {
  if (depth == 0) return;  // no batch is open
  if (--depth != 0) return;
  endResetModel();
  if (view) view->setUpdatesEnabled(true);
}

EBox::EBox(QWidget* parent) : QListView(parent), boxModel(new EBoxModel(this)) {
  setTextElideMode(Qt::ElideRight);
  setUniformItemSizes(true);
  setModel(boxModel);
}

// The model has no parent object, so it is deleted here, after the view has let go of it.
EBox::~EBox() {
  setModel(nullptr);
  delete boxModel;
}

void EBox::append(const QPixmap* picture, const QString& text, void* userData) {
  boxModel->append(new EBoxItem(picture, text, userData));
}
void EBox::append(const QString& text, void* userData) { append(nullptr, text, userData); }
void EBox::append(EBoxItem* entry) { boxModel->append(entry); }
void EBox::appendSteal(ObjectVector<EBoxItem>& added) { boxModel->appendSteal(added); }
void EBox::insert(int row, const QString& text, void* userData) { insert(row, nullptr, text, userData); }
void EBox::insert(int row, const QPixmap* picture, const QString& text, void* userData) {
  // Checked before the item is made, because the model would refuse the row and leave the new item
  // without an owner.
  if (row < 0 || row > count()) return;
  boxModel->insert(row, new EBoxItem(picture, text, userData));
}
void EBox::insert(int row, EBoxItem* entry) { boxModel->insert(row, entry); }
void EBox::remove(int row) { boxModel->remove(row); }
void EBox::clear() { boxModel->removeAll(); }
void EBox::removeAll() { boxModel->removeAll(); }
void EBox::removeSelected() { boxModel->removeSelected(); }
void EBox::moveSelectedTo(EBox* target) { boxModel->moveSelectedTo(target ? target->boxModel : nullptr); }
void EBox::moveSelectedUp() { boxModel->moveSelected(-1); }
void EBox::moveSelectedDown() { boxModel->moveSelected(1); }
int EBox::moveTo(int from, int to) { return boxModel->moveTo(from, to); }

int EBox::count() const { return boxModel->count(); }
EBoxItem* EBox::item(int row) const { return boxModel->item(row); }
// The row must exist: the item is used unchecked. getData() alone accepts a negative row, such as
// the -1 of currentRow().
int EBox::getId(int row) const { return boxModel->item(row)->getId(); }
void* EBox::getData(int row) const { return row < 0 ? nullptr : boxModel->item(row)->getData(); }

int EBox::currentRow() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

EBoxItem* EBox::currentItem() const {
  const int row = currentRow();
  return row < 0 ? nullptr : item(row);
}

// 0 also stands for no current item, so an item whose id is 0 cannot be told apart from none.
int EBox::currentId() const {
  const EBoxItem* entry = currentItem();
  return entry ? entry->getId() : 0;
}

void* EBox::currentData() const {
  const EBoxItem* entry = currentItem();
  return entry ? entry->getData() : nullptr;
}

int EBox::findId(int id) const { return boxModel->findId(id); }
int EBox::findData(void* userData) const { return boxModel->findData(userData); }
QModelIndex EBox::index(int row) const { return boxModel->index(row, 0); }

void EBox::setMultiSelect() { setSelectionMode(QAbstractItemView::ExtendedSelection); }
bool EBox::hasSelection() const { return selectionModel()->hasSelection(); }
bool EBox::isSelected(int row) const { return selectionModel()->isSelected(index(row)); }
int EBox::selectedCount() const { return selectionModel()->selectedRows().size(); }

void EBox::setSelected(int row, bool on) {
  selectionModel()->select(index(row), on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
}

// The end is exclusive: (2, 5) adds rows 2 to 4 to the selection.
void EBox::selectRange(int first, int end) {
  if (first >= end) return;
  selectionModel()->select(QItemSelection(index(first), index(end - 1)), QItemSelectionModel::Select);
}

void EBox::setCurrentRow(int row) {
  selectionModel()->setCurrentIndex(index(row), QItemSelectionModel::ClearAndSelect);
}

void EBox::beginChanges() { boxModel->beginChanges(); }
void EBox::endChanges() { boxModel->endChanges(); }
void EBox::sort(int (*compare)(const void*, const void*)) { boxModel->sort(compare); }

void EBox::setSlotForDoubleClick(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(doubleClicked(QModelIndex)), receiver, slot, Qt::UniqueConnection);
}

// Connected to the selection model that setModel() created in the constructor; giving the view
// another model would replace it and leave this connection behind.
void EBox::setSlotForChangeSelection(QObject* receiver, const char* slot) {
  connect(selectionModel(), SIGNAL(selectionChanged(QItemSelection, QItemSelection)), receiver, slot,
          Qt::UniqueConnection);
}

void EBox::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
  connect(selectionModel(), SIGNAL(currentRowChanged(QModelIndex, QModelIndex)), receiver, slot, Qt::UniqueConnection);
}

void EBox::setSlotForContextMenu(QObject* receiver, const char* slot) {
  // Without this policy Qt does not emit customContextMenuRequested.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, SIGNAL(customContextMenuRequested(QPoint)), receiver, slot, Qt::UniqueConnection);
}
