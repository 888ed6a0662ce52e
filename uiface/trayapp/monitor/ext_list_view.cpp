/*
 * Adds to Qt's tree widget a highlight that stays visible over the selection, batched insertion, a
 * search that wraps around, and rows that can move between parents. Views and rows point at each
 * other: the view remembers a saved row, a highlighted row and the rows waiting in a batch, and a
 * row's destructor withdraws it from all three. A search walks the rows that are not hidden and
 * asks each for a match; a match calls setHighlight, which also makes that row current, and the
 * popup starts its next search from there. The delegate and drawRow then paint the mark.
 */
#include "ext_list_view.h"

#include <monitor/mon_lang.h>
#include <widgetlib/plain_text.h>
#include <widgetlib/resource.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolTip>
#include <QTreeWidgetItemIterator>

#include <algorithm>

namespace {

constexpr int kMinColumnWidth = 16;
constexpr int kGraySide = 25;
constexpr int kSearchMargin = 4;

// The indentation of the last view made, which a flat view gives back when it stops being flat.
int g_defaultIndentation = 20;

// The next row after `item` in pre-order; with `skipChildren` its own subtree is stepped over.
QTreeWidgetItem* preorderNext(QTreeWidget* tree, QTreeWidgetItem* item, bool skipChildren) {
  if (!skipChildren && item->childCount() > 0) return item->child(0);
  // Climbs until some ancestor has a next sibling; at the top level, the next top-level row is the
  // answer, or null at the end.
  for (QTreeWidgetItem* at = item; at;) {
    QTreeWidgetItem* parent = at->parent();
    if (parent) {
      const int index = parent->indexOfChild(at);
      if (index + 1 < parent->childCount()) return parent->child(index + 1);
      at = parent;
    } else {
      // A walk steps through the top level in order: the position found last is tried first.
      static thread_local int lastTop = 0;
      // The remembered position is used only if it still holds this very item, so a value left by
      // another tree or an older layout falls back to the search. Without it, each step would
      // search the top level again, and a walk over many rows would take quadratic time.
      int index = lastTop < tree->topLevelItemCount() && tree->topLevelItem(lastTop) == at
                      ? lastTop
                      : tree->indexOfTopLevelItem(at);
      if (index >= 0 && index + 1 < tree->topLevelItemCount()) {
        lastTop = index + 1;
        return tree->topLevelItem(index + 1);
      }
      return nullptr;
    }
  }
  return nullptr;
}

// The next shown row: hidden rows are stepped over with everything under them.
QTreeWidgetItem* shownNext(QTreeWidget* tree, QTreeWidgetItem* item) {
  // Shown means not hidden: the children of a collapsed row are still visited, so a search finds
  // them too.
  QTreeWidgetItem* next = preorderNext(tree, item, false);
  while (next && next->isHidden()) next = preorderNext(tree, next, true);
  return next;
}

QTreeWidgetItem* firstShown(QTreeWidget* tree) {
  if (tree->topLevelItemCount() == 0) return nullptr;
  // Stepping over subtrees from a top-level row visits only top-level rows, so this finds the
  // first one that is not hidden.
  QTreeWidgetItem* first = tree->topLevelItem(0);
  while (first && first->isHidden()) first = preorderNext(tree, first, true);
  return first;
}

// The last shown row of the subtree of `item` (itself when none of its children is shown).
QTreeWidgetItem* lastShownUnder(QTreeWidgetItem* item) {
  // Goes down through the last shown child at each level, which is where a pre-order walk leaves
  // the subtree. shownPrevious needs this to be the reverse of shownNext.
  for (;;) {
    QTreeWidgetItem* last = nullptr;
    for (int i = item->childCount() - 1; i >= 0; --i) {
      if (!item->child(i)->isHidden()) {
        last = item->child(i);
        break;
      }
    }
    if (!last) return item;
    item = last;
  }
}

// The row before an item is the deepest last row of the nearest shown sibling above it, or else
// the parent. With A holding a1 and a2 and followed by B, the row before B is a2 and the row
// before a1 is A. Null is returned before the first top-level row.
QTreeWidgetItem* shownPrevious(QTreeWidget* tree, QTreeWidgetItem* item) {
  QTreeWidgetItem* parent = item->parent();
  int index = parent ? parent->indexOfChild(item) : tree->indexOfTopLevelItem(item);
  while (--index >= 0) {
    QTreeWidgetItem* sibling = parent ? parent->child(index) : tree->topLevelItem(index);
    if (!sibling->isHidden()) return lastShownUnder(sibling);
  }
  return parent;
}

QTreeWidgetItem* lastShown(QTreeWidget* tree) {
  for (int i = tree->topLevelItemCount() - 1; i >= 0; --i)
    if (!tree->topLevelItem(i)->isHidden()) return lastShownUnder(tree->topLevelItem(i));
  return nullptr;
}

// Ё and ё read as Е in a search, as everywhere in the monitor.
constexpr QChar kSmallE(0x0435), kCapitalE(0x0415), kSmallYo(0x0451), kCapitalYo(0x0401);

QString foldYo(QString text) {
  text.replace(kSmallYo, kSmallE);
  text.replace(kCapitalYo, kCapitalE);
  return text;
}

// isHidden reports just the item's own flag, so a row under a hidden parent is found by climbing.
bool effectivelyHidden(const QTreeWidgetItem* item) {
  for (; item; item = item->parent())
    if (item->isHidden()) return true;
  return false;
}

}  // namespace

ExtListView::ExtListView(QWidget* parent, int columns, bool withCellTips, int tooltipColumn)
    : QTreeWidget(parent), tipColumn(tooltipColumn), cellTips(withCellTips) {
  // Read before setFlat can set the indentation to 0, so the style's own value is the one kept.
  g_defaultIndentation = indentation();
  setFrameStyle(static_cast<int>(QFrame::WinPanel) | static_cast<int>(QFrame::Sunken));
  setColumnCount(columns);
  setAllColumnsShowFocus(true);
  header()->setMinimumSectionSize(kMinColumnWidth);
  header()->setSectionsMovable(true);
  setSortingEnabled(true);
  header()->setSortIndicatorShown(true);
  setItemDelegate(new ExtListViewItemDelegate(this));
}

ExtListView::~ExtListView() {
  // The pointer is cleared first, so the dialog's destructor and hide handler no longer find
  // themselves registered and leave the view alone while it is being destroyed.
  if (QuickSearchDialog* dialog = searchDialog) {
    searchDialog = nullptr;
    delete dialog;
  }
  // The rows go while the view is whole: their destructors let go of the saved and highlighted positions.
  clear();
  // Waiting rows are not in the tree, so clear() does not reach them. The batch pointer is cleared
  // before they are deleted; otherwise each row's detach() would erase it from the list this loop
  // is walking.
  if (std::vector<ExtListViewItem*>* waiting = batch) {
    batch = nullptr;
    for (ExtListViewItem* item : *waiting) delete item;
    delete waiting;
  }
}

// Called from a row's destructor, so neither pointer outlives its row.
void ExtListView::forget(QTreeWidgetItem* item) {
  if (savedItem == item) savedItem = nullptr;
  if (highlighted == item) highlighted = nullptr;
}

void ExtListView::setHighlight(QTreeWidgetItem* item, int column, const QColor& colour) {
  // A null item removes the mark and repaints its row; the current row stays where it is.
  if (!item) {
    if (QTreeWidgetItem* old = highlighted) {
      highlighted = nullptr;
      viewport()->update(visualItemRect(old));
    }
    return;
  }
  QTreeWidgetItem* old = highlighted;
  // The new mark is stored before the current row changes, so slots that react to that change
  // already see it.
  highlighted = item;
  highlightColumn = column;
  highlightColour = colour;
  if (old && old != item) viewport()->update(visualItemRect(old));
  // Column -1 marks the whole row. The stored highlightColumn keeps the -1, and only the cell to
  // make current is replaced by the current column.
  if (column == -1) column = currentColumn();
  // A cell that is already current is only repainted, so marking it again does not scroll the
  // view.
  if (currentItem() == item && currentColumn() == column) {
    viewport()->update(visualItemRect(item));
    return;
  }
  scrollToItem(item, QAbstractItemView::PositionAtCenter);
  setCurrentItem(item, column);
  viewport()->update(visualItemRect(item));
}

// Marks the cell under the column with this header text, or the whole row when the title is null
// or no column has it.
void ExtListView::highlightByHeader(QTreeWidgetItem* item, const char* title) {
  int column = -1;
  if (title) {
    const QString text = QString::fromUtf8(title);
    for (int c = 0; c < columnCount(); ++c) {
      if (headerItem()->text(c) == text) {
        column = c;
        break;
      }
    }
  }
  setHighlight(item, column, Qt::yellow);
}

void ExtListView::beginBatch() {
  // A second beginBatch joins the batch already open, and a single endBatch closes it.
  if (!batch) batch = new std::vector<ExtListViewItem*>;
}

void ExtListView::endBatch(bool expand) {
  if (!batch) return;
  std::vector<ExtListViewItem*>* waiting = batch;
  // Cleared before the insertion, so rows created from onInserted go straight into the view
  // instead of into the list being processed.
  batch = nullptr;
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<int>(waiting->size()));
  for (ExtListViewItem* item : *waiting) items.append(item);
  addTopLevelItems(items);
  for (ExtListViewItem* item : *waiting) {
    // Rows hidden while they waited (they or rows under them) take that state now that the view holds them.
    applyKeptHidden(item);
    // Expansion is kept by the view, so it can be set only after the row has been added.
    item->setExpanded(expand);
    item->onInserted();
  }
  delete waiting;
}

void ExtListView::applyKeptHidden(QTreeWidgetItem* item) {
  // Qt keeps the hidden state in the view, and a row hidden while waiting has it only in
  // hiddenCache. The walk covers the whole subtree, as children are attached to their parent
  // before the parent reaches the view.
  if (auto* own = dynamic_cast<ExtListViewItem*>(item); own && own->hiddenCache) own->QTreeWidgetItem::setHidden(true);
  for (int i = 0; i < item->childCount(); ++i) applyKeptHidden(item->child(i));
}

void ExtListView::saveCurrent() {
  savedItem = currentItem();
  savedColumn = currentColumn();
  if (!savedItem) return;
  // With the selection model's signals blocked, listeners do not see the current row disappear and
  // return.
  const QSignalBlocker block(selectionModel());
  setCurrentItem(nullptr);
}

void ExtListView::restoreCurrent() {
  // Null when nothing was current at the save, or when the saved row was destroyed since and
  // forget() cleared it.
  if (!savedItem) return;
  const QSignalBlocker block(selectionModel());
  setCurrentItem(savedItem, savedColumn);
}

QList<int> ExtListView::columnWidths() const {
  QList<int> widths;
  const QHeaderView* head = header();
  // Widths are listed in the order the columns appear on screen, and setColumnWidths reads them
  // the same way. Any saved column order has to be restored first, or the widths go to other
  // columns.
  for (int visual = 0; visual < head->count(); ++visual) widths.append(head->sectionSize(head->logicalIndex(visual)));
  return widths;
}

void ExtListView::setColumnWidths(const QList<int>& widths) {
  QHeaderView* head = header();
  // Surplus widths, or columns without a width, are ignored when the counts differ. Stretched
  // columns are left to the header, which sizes them itself.
  for (int visual = 0; visual < widths.size() && visual < head->count(); ++visual) {
    const int logical = head->logicalIndex(visual);
    if (head->sectionResizeMode(logical) == QHeaderView::Stretch) continue;
    setColumnWidth(logical, std::max(widths[visual], kMinColumnWidth));
  }
}

void ExtListView::setColumnHeader(int column, std::string_view title, int width) {
  const QString text = QString::fromUtf8(title.data(), static_cast<int>(title.size()));
  headerItem()->setText(column, text);
  headerItem()->setToolTip(column, text);
  setColumnWidth(column, width);
}

void ExtListView::setSortable(bool sortable) {
  header()->setSectionsMovable(sortable);
  setSortingEnabled(sortable);
  header()->setSortIndicatorShown(sortable);
}

void ExtListView::setFlat(bool on) {
  flat = on;
  setRootIsDecorated(!on);
  setIndentation(on ? 0 : g_defaultIndentation);
  setAlternatingRowColors(on);
}

void ExtListView::setAllHidden(bool hidden) {
  auto* current = dynamic_cast<ExtListViewItem*>(currentItem());
  // Noted before the change, so the view scrolls back to the current row only if it was in full
  // view; column -1 leaves the horizontal position out of the test.
  const bool wasShown = current && current->isFullyVisible(-1);
  for (QTreeWidgetItemIterator it(this); *it; ++it) (*it)->setHidden(hidden);
  if (wasShown) scrollToItem(current);
}

QTreeWidgetItem* ExtListView::topItem() const {
  QTreeWidgetItem* item = itemAt(0, 0);
  if (!item && topLevelItemCount() > 0) item = itemAt(10, 10);
  return item;
}

// Gathers the rows from the top of the viewport down. The result can run past the bottom edge, so
// callers get at least the rows in view and possibly some more.
void ExtListView::visibleItems(std::vector<QTreeWidgetItem*>& out, uint64_t childLimit) const {
  QTreeWidgetItem* item = topItem();
  if (!item) return;
  const int height = viewport()->height();
  // Row geometry is looked up only once every step rows, to keep the walk cheap. A viewport 400
  // pixels high gives a step of 20, so the bottom edge is tested after rows 20, 40 and so on; one
  // 15 pixels high gives 0, which is raised to 2 so that the modulo below does not divide by zero.
  int step = height / 20;
  if (step == 0) step = 2;
  auto* tree = const_cast<ExtListView*>(this);
  int counted = 0;
  while (item) {
    if (item->isHidden()) {
      item = preorderNext(tree, item, true);
      continue;
    }
    out.push_back(item);
    if (++counted % step == 0) {
      const QRect rect = visualItemRect(item);
      if (rect.isEmpty() || rect.isNull() || rect.top() > height) return;
    }
    // A collapsed row also contributes up to childLimit of its direct children, though they are
    // not drawn. They do not count towards the step, and the rest of its subtree is skipped.
    if (!item->isExpanded() && item->childCount() > 0) {
      uint64_t taken = 0;
      for (int i = 0; i < item->childCount() && taken < childLimit; ++i, ++taken) out.push_back(item->child(i));
      item = preorderNext(tree, item, true);
    } else {
      item = preorderNext(tree, item, false);
    }
  }
}

bool ExtListView::isHighlighted(const QModelIndex& index) const {
  if (!highlighted) return false;
  if (highlightColumn != -1 && index.column() != highlightColumn) return false;
  return itemFromIndex(index) == highlighted;
}

bool ExtListView::cellContains(const QString& cell, const QString& text) {
  if (cell.contains(text, Qt::CaseInsensitive)) return true;
  const auto hasYo = [](const QString& t) { return t.contains(kSmallYo) || t.contains(kCapitalYo); };
  // Folding copies both strings, so it is done only when one of them contains the letter. The cell
  // Ёлка and the text елка fail the plain test, then match as Елка and елка without regard to
  // case.
  if (!hasYo(cell) && !hasYo(text)) return false;
  return foldYo(cell).contains(foldYo(text), Qt::CaseInsensitive);
}

// More than a test: a match also highlights the cell and makes its row current, so the first match
// ends a search with the view already moved there.
bool ExtListView::itemMatches(QTreeWidgetItem* item, const QString& text, const QByteArray& utf8) {
  if (auto* own = dynamic_cast<ExtListViewItem*>(item)) return own->matches(text, utf8);
  for (int c = 0; c < item->columnCount(); ++c) {
    if (isColumnHidden(c)) continue;
    if (cellContains(item->text(c), text)) {
      setHighlight(item, c, Qt::yellow);
      return true;
    }
  }
  return false;
}

// Searches from start to the end, then wraps to the top and stops after testing start itself. With
// rows 1 to 5, start 3 and skip 1, the order is 4, 5, 1, 2, 3, so a lone match on the start row is
// found again. Skip 0 tests the start row first, which suits text that is still being typed. A
// null start searches the whole view once.
QTreeWidgetItem* ExtListView::findNext(QTreeWidgetItem* start, int skip, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  if (start) {
    QTreeWidgetItem* item = start;
    for (int i = 0; i < skip && item; ++i) item = shownNext(this, item);
    for (; item; item = shownNext(this, item))
      if (!effectivelyHidden(item) && itemMatches(item, text, utf8)) return item;
  }
  for (QTreeWidgetItem* item = firstShown(this); item; item = shownNext(this, item)) {
    if (itemMatches(item, text, utf8)) return item;
    if (item == start) break;
  }
  return nullptr;
}

// The mirror of findNext: with rows 1 to 5, start 3 and skip 1, the order is 2, 1, 5, 4, 3.
QTreeWidgetItem* ExtListView::findPrevious(QTreeWidgetItem* start, int skip, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  if (start) {
    QTreeWidgetItem* item = start;
    for (int i = 0; i < skip && item; ++i) item = shownPrevious(this, item);
    for (; item; item = shownPrevious(this, item))
      if (!effectivelyHidden(item) && itemMatches(item, text, utf8)) return item;
  }
  for (QTreeWidgetItem* item = lastShown(this); item; item = shownPrevious(this, item)) {
    if (itemMatches(item, text, utf8)) return item;
    if (item == start) break;
  }
  return nullptr;
}

const QPixmap& ExtListView::pixmap(int index) {
  if (index != -1) {
    if (const QPixmap* found = Resource::getPixmap(index)) return *found;
  }
  // Index -1 or an unknown index yields a grey square. It is made at the first need and not freed,
  // so the returned reference stays valid.
  static const QPixmapColored* const gray = new QPixmapColored(kGraySide, kGraySide, Qt::gray);
  return *gray;
}

void ExtListView::keyboardSearch(const QString& search) {
  // A QuickSearchDialog registers itself with the view when it is made; until then typing uses
  // Qt's own search.
  if (!searchDialog) {
    QTreeWidget::keyboardSearch(search);
    return;
  }
  searchDialog->showSearch(search);
}

void ExtListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QTreeWidget::drawRow(painter, option, index);
  if (!highlighted || itemFromIndex(index) != highlighted) return;
  // The style may shade a selected row after its cells are drawn: the highlighted cells go on top once more.
  for (int column = 0; column < columnCount(); ++column) {
    if (highlightColumn != -1 && column != highlightColumn) continue;
    if (isColumnHidden(column)) continue;
    // Each marked cell goes through the delegate again with its own rectangle, as the option
    // passed in describes the row.
    const QModelIndex cell = index.sibling(index.row(), column);
    QStyleOptionViewItem cellOption(option);
    cellOption.rect = visualRect(cell);
    if (cellOption.rect.isEmpty()) continue;
    itemDelegate(cell)->paint(painter, cellOption, cell);
  }
}

bool ExtListView::viewportEvent(QEvent* event) {
  if (cellTips && event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    // A fixed tip column shows its text wherever in the row the pointer is; -1 takes the column
    // under the pointer.
    const int column = tipColumn == -1 ? columnAt(help->pos().x()) : tipColumn;
    if (column >= 0 && column < columnCount()) {
      QTreeWidgetItem* item = itemAt(help->pos());
      // A cell's text may be a peer's (its identity) or a policy's: shown as written, never as markup.
      if (item && item->toolTip(column).isEmpty())
        QToolTip::showText(help->globalPos(), widgetlib_detail::shownAsWritten(item->text(column)), this);
    }
  }
  return QTreeView::viewportEvent(event);
}

ExtListViewItem::ExtListViewItem(QTreeWidgetItem* parent, int type) : QTreeWidgetItem(parent, type) {
  // The view is copied from the parent row where possible: a parent still waiting in a batch has
  // no tree widget yet, but already knows its view.
  if (auto* own = dynamic_cast<ExtListViewItem*>(parent))
    view = own->view;
  else if (parent)
    view = dynamic_cast<ExtListView*>(parent->treeWidget());
}

// The base item is built without a view, so that attachToView can choose between the open batch
// and the tree.
ExtListViewItem::ExtListViewItem(ExtListView* owner, int type) : QTreeWidgetItem(type) { attachToView(owner); }

ExtListViewItem::~ExtListViewItem() {
  // The view drops its pointers to the row first. detach() then also takes the row out of an open
  // batch, where endBatch would otherwise insert a destroyed item.
  if (view) view->forget(this);
  detach();
}

void ExtListViewItem::attachTo(QTreeWidgetItem* parent, int index) {
  // The hidden state belongs to the view and is lost when a row leaves it, so the cached copy
  // starts again as shown. A row that is to stay hidden has to be hidden again after the move.
  hiddenCache = false;
  if (auto* own = dynamic_cast<ExtListViewItem*>(parent))
    view = own->view;
  else if (parent)
    view = dynamic_cast<ExtListView*>(parent->treeWidget());
  if (!parent) return;
  if (index < 0)
    parent->addChild(this);
  else
    parent->insertChild(index, this);
}

void ExtListViewItem::attachToView(ExtListView* owner) {
  hiddenCache = false;
  view = owner;
  if (!owner) return;
  if (owner->batch)
    owner->batch->push_back(this);
  else
    owner->addTopLevelItem(this);
}

void ExtListViewItem::moveToTopLevel() {
  QTreeWidgetItem* holder = parent();
  if (!holder) return;
  holder->takeChild(holder->indexOfChild(this));
  attachToView(view);
}

// Looks in the three places a row can be: under a parent, at the top level, or waiting in a batch.
// The row is not deleted, so the caller owns it after a true result. Its view pointer stays set,
// so it can be attached again.
bool ExtListViewItem::detach() {
  if (QTreeWidgetItem* holder = parent()) {
    holder->takeChild(holder->indexOfChild(this));
    return true;
  }
  if (QTreeWidget* tree = treeWidget()) {
    const int index = tree->indexOfTopLevelItem(this);
    if (index >= 0) {
      tree->takeTopLevelItem(index);
      return true;
    }
  }
  if (view && view->batch) {
    auto& waiting = *view->batch;
    const auto it = std::find(waiting.begin(), waiting.end(), this);
    if (it != waiting.end()) {
      waiting.erase(it);
      return true;
    }
  }
  return false;
}

void ExtListViewItem::setHidden(bool hide) {
  // Kept here because Qt drops the flag for a row that is in no view yet; applyKeptHidden hands it
  // over at the end of a batch.
  hiddenCache = hide;
  QTreeWidgetItem::setHidden(hide);
}

void ExtListViewItem::setText(int column, std::string_view text) {
  QTreeWidgetItem::setText(column, QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

void ExtListViewItem::setTextColour(const QColor& wanted) {
  if (wanted == colour) return;
  colour = wanted;
  // The view's count is preferred because an item's own count covers only the columns that have
  // data so far.
  const int columns = view ? view->columnCount() : columnCount();
  for (int c = 0; c < columns; ++c) setForeground(c, QBrush(colour));
}

void ExtListViewItem::setBackground(const QColor& background) {
  const int columns = view ? view->columnCount() : columnCount();
  for (int c = 0; c < columns; ++c) QTreeWidgetItem::setBackground(c, QBrush(background));
}

bool ExtListViewItem::isFullyVisible(int column) const {
  if (!view) return false;
  const QRect rect = view->visualItemRect(this);
  // A row with no place on screen, such as one under a collapsed parent, has an empty rectangle
  // and counts as not visible.
  if (rect.isEmpty() || rect.isNull() || rect.top() < 0 || rect.bottom() > view->viewport()->height()) return false;
  if (column < 0) return true;
  const QHeaderView* head = view->header();
  if (head->isSectionHidden(column)) return false;
  const int left = head->sectionViewportPosition(column);
  // The column has to fit whole: one that starts at 250 and is 60 wide ends at 310 and fails in a
  // viewport 300 wide.
  return left >= 0 && left + head->sectionSize(column) <= view->viewport()->width();
}

bool ExtListViewItem::matches(const QString& text, const QByteArray&) {
  if (!view) return false;
  for (int c = 0; c < columnCount(); ++c) {
    if (view->isColumnHidden(c)) continue;
    if (ExtListView::cellContains(this->text(c), text)) {
      view->setHighlight(this, c, Qt::yellow);
      return true;
    }
  }
  return false;
}

void ExtListViewItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
  if (!view->isHighlighted(index)) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The cell is filled with the colour itself (a style may shade its selection colour), then drawn unselected on
  // top, in the highlight's text colour.
  painter->fillRect(option.rect, view->highlightColour);
  QStyleOptionViewItem marked(option);
  marked.state &= ~QStyle::State_Selected;
  marked.state &= ~QStyle::State_HasFocus;
  // A style picks the colour group by whether the window is active or enabled, so setting all
  // three keeps the mark the same in each state.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    marked.palette.setColor(group, QPalette::Highlight, view->highlightColour);
    marked.palette.setColor(group, QPalette::Text, Qt::black);
  }
  QStyledItemDelegate::paint(painter, marked, index);
}

QuickSearchDialog::QuickSearchDialog(ExtListView* owner) : QDialog(owner, Qt::Popup), view(owner) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kSearchMargin, kSearchMargin, kSearchMargin, kSearchMargin);
  layout->addWidget(new QLabel(QString::fromUtf8(mon_lang_str("Search: ", "Искать: ")), this));
  edit = new QLineEdit(this);
  layout->addWidget(edit);
  setModal(false);
  setFocusPolicy(Qt::StrongFocus);
  // textEdited is sent for the user's typing but not for setText, so putting back the last match
  // in onEditText does not call it again.
  connect(edit, &QLineEdit::textEdited, this, &QuickSearchDialog::onEditText);
  view->searchDialog = this;
  adjustSize();
}

QuickSearchDialog::~QuickSearchDialog() {
  if (view && view->searchDialog == this) view->searchDialog = nullptr;
}

void QuickSearchDialog::showSearch(const QString& text) {
  QWidget* port = view->viewport();
  const QPoint corner = port->mapToGlobal(QPoint(0, 0));
  // Places the popup inside the viewport's bottom left corner: a popup 30 high over a viewport 400
  // high starts 370 below its top.
  move(corner.x(), corner.y() + port->height() - height());
  show();
  raise();
  activateWindow();
  // Forgets the previous search, so an opening text that matches nothing leaves the field empty.
  lastMatch.clear();
  edit->setText(text);
  if (!text.isEmpty()) {
    if (view->findNext(view->currentItem(), 0, text))
      lastMatch = text;
    else
      edit->setText(lastMatch);
  }
  edit->setFocus(Qt::PopupFocusReason);
}

void QuickSearchDialog::onEditText(const QString& text) {
  if (text.isEmpty()) return;
  // Skip 0 lets the current row keep the match while the text grows, so the view moves on only
  // when that row no longer fits.
  if (view->findNext(view->currentItem(), 0, text)) {
    lastMatch = text;
    return;
  }
  // Text that matches nothing is undone: after ab has matched, typing abx puts ab back and moves
  // to the next match of ab, which is the same row if there is no other.
  edit->setText(lastMatch);
  if (!lastMatch.isEmpty()) view->findNext(view->currentItem(), 1, lastMatch);
}

void QuickSearchDialog::nextSearchUp() {
  if (!edit->text().isEmpty()) view->findPrevious(view->currentItem(), 1, edit->text());
}

void QuickSearchDialog::nextSearchDown() {
  if (!edit->text().isEmpty()) view->findNext(view->currentItem(), 1, edit->text());
}

void QuickSearchDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up)
    nextSearchUp();
  else if (event->key() == Qt::Key_Down)
    nextSearchDown();
  // The keys also go to the dialog's own handler, which closes the popup on Escape.
  QDialog::keyPressEvent(event);
}

void QuickSearchDialog::hideEvent(QHideEvent* event) {
  // Closing the popup removes the mark but leaves the found row current. The registration test
  // fails while the view is being destroyed, since its destructor clears searchDialog first.
  if (view && view->searchDialog == this) view->setHighlight(nullptr, -1, Qt::yellow);
  QWidget::hideEvent(event);
}
