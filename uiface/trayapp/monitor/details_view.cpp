/*
 * Refreshes a tree of names and values by position, rewriting the items it already has instead of
 * rebuilding the tree. A refresh takes a group with groupItem, which zeroes the group's row
 * counter, sets its rows from 0 upwards, and ends with finishGroup, which reads that counter to
 * cut off rows left from a longer earlier fill. truncateGroups drops the groups past a given
 * count. The list of groups points at items that the tree holds, so an entry has to leave the list
 * when its item is destroyed.
 */
#include "details_view.h"

#include <monitor/mon_lang.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QTreeWidgetItemIterator>

#include <algorithm>

namespace {

constexpr int kNameWidth = 180;
constexpr int kValueWidth = 20;

constexpr int kBold = 75;

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QString tooltip(const QString& title, const QString& value) { return title + QStringLiteral(": \n") + value; }

}  // namespace

ParentPropertyItem::ParentPropertyItem(ExtListView* owner) : ExtListViewItem(owner, kType) { init(); }

ParentPropertyItem::ParentPropertyItem(QTreeWidgetItem* parent) : ExtListViewItem(parent, kType) { init(); }

// Runs after the base constructor has put the item into its view or under its parent, because
// setExpanded has no effect on an item that is in no tree.
void ParentPropertyItem::init() {
  setFlags(flags() & ~Qt::ItemIsSelectable);
  QFont bold = font(0);
  bold.setWeight(kBold);
  setFont(0, bold);
  setFont(1, bold);
  setForeground(0, Qt::black);
  setForeground(1, Qt::black);
  setExpanded(true);
}

ChildPropertyItem::ChildPropertyItem(QTreeWidgetItem* parent) : ExtListViewItem(parent, kType) {
  // Top alignment keeps the name level with the first line of a value that takes several lines.
  setTextAlignment(0, Qt::AlignLeft | Qt::AlignTop);
}

DetailsViewCtrl::DetailsViewCtrl(QWidget* parent) : ExtListView(parent, 2, false, -1) {
  setAlternatingRowColors(true);
  // The base constructor turns sorting on. It has to be off here, since rows and groups are found
  // by their position and a sort would move them away from their indexes.
  setSortable(false);
  setAutoScroll(false);
  const QString name = QString::fromUtf8(mon_lang_str("Name", "Параметр"));
  const QString value = QString::fromUtf8(mon_lang_str("Value", "Значение"));
  QTreeWidgetItem* head = headerItem();
  head->setText(0, name);
  head->setToolTip(0, name);
  head->setText(1, value);
  head->setToolTip(1, value);
  setColumnWidth(0, kNameWidth);
  setColumnWidth(1, kValueWidth);

  menu = new QMenu(this);
  QAction* copy = menu->addAction(QString::fromUtf8(mon_lang_str("Copy", "Копировать")));
  copy->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
  connect(copy, &QAction::triggered, this, &DetailsViewCtrl::OnCopyItemText);
  connect(this, &QTreeWidget::itemExpanded, this, &DetailsViewCtrl::OnCollapseItem);
  connect(this, &QTreeWidget::itemCollapsed, this, &DetailsViewCtrl::OnCollapseItem);
  connect(this, &QTreeWidget::itemClicked, this, &DetailsViewCtrl::OnItemClicked);
  connect(this, &QTreeWidget::itemDoubleClicked, this, &DetailsViewCtrl::OnItemDoubleClicked);
}

void DetailsViewCtrl::OnCollapseItem(QTreeWidgetItem*) {}
void DetailsViewCtrl::OnItemClicked(QTreeWidgetItem*, int) {}
void DetailsViewCtrl::OnItemDoubleClicked(QTreeWidgetItem*, int) {}

bool DetailsViewCtrl::isGroup(const QTreeWidgetItem* item) const {
  // The type test spares ordinary rows the linear search; the search then confirms that the group
  // is one this view keeps in its list.
  return item && item->type() == ParentPropertyItem::kType &&
         std::find(groups.begin(), groups.end(), item) != groups.end();
}

ParentPropertyItem* DetailsViewCtrl::groupItem(QTreeWidgetItem* parent, uint32_t index, std::string_view title,
                                               std::string_view value) {
  // Page i owns group i: the groups before it are made too, hidden until their own page takes them.
  while (groups.size() <= index) {
    auto* group = parent ? new ParentPropertyItem(parent) : new ParentPropertyItem(this);
    group->setExpanded(true);
    // With an empty list and index 2, groups 0 and 1 are made hidden and group 2 is made shown.
    if (groups.size() < index) group->setHidden(true);
    groups.push_back(group);
  }
  ParentPropertyItem* group = groups[index];
  // The group is taken from its old place before it is added to the new one, as Qt ignores an
  // insertion of an item that still has a parent or a view.
  if (group->parent() != parent) {
    QTreeWidgetItem* holder = group->parent();
    if (holder)
      holder->takeChild(holder->indexOfChild(group));
    else
      takeTopLevelItem(indexOfTopLevelItem(group));
    if (parent)
      parent->addChild(group);
    else
      addTopLevelItem(group);
  }
  // finishGroup treats this counter as the index of the first leftover row, so it starts again
  // each time the group is taken. A hidden group stays hidden here; finishGroup shows it once it
  // has children.
  group->rows = 0;
  const QString name = utf8(title);
  const QString text = utf8(value);
  group->setText(0, name);
  group->setText(1, text);
  if (!text.isEmpty()) {
    group->setToolTip(0, tooltip(name, text));
    group->setToolTip(1, tooltip(name, text));
  }
  return group;
}

void DetailsViewCtrl::setRow(ParentPropertyItem* group, uint32_t row, const char* name, std::string_view value) {
  setRowImpl(group, row, name, name, value, nullptr);
}

void DetailsViewCtrl::setRow(ParentPropertyItem* group, uint32_t row, const char* name, const char* tipTitle,
                             std::string_view value) {
  setRowImpl(group, row, name, tipTitle, value, nullptr);
}

void DetailsViewCtrl::setRateRow(ParentPropertyItem* group, uint32_t row, const char* name, std::string_view value,
                                 std::string_view rate) {
  setRowImpl(group, row, name, name, value, &rate);
}

void DetailsViewCtrl::setRateRow(ParentPropertyItem* group, uint32_t row, const char* name, const char* tipTitle,
                                 std::string_view value, std::string_view rate) {
  setRowImpl(group, row, name, tipTitle, value, &rate);
}

void DetailsViewCtrl::setRowImpl(ParentPropertyItem* group, uint32_t row, const char* name, const char* tipTitle,
                                 std::string_view value, const std::string_view* rate) {
  if (!group) return;
  // Counts calls, not the highest row, and counts rows with empty values too. Each row from 0 up
  // therefore has to be set once per refresh, or finishGroup would cut at the wrong place.
  ++group->rows;
  QTreeWidgetItem* item =
      row < static_cast<uint32_t>(group->childCount()) ? group->child(static_cast<int>(row)) : nullptr;
  if (!item) {
    // A missing row is appended whatever its number: row 5 of a group with two children lands at
    // index 2. Rows are therefore set in ascending order without gaps.
    item = new ChildPropertyItem(group);
  } else if (isGroup(item)) {
    // A nested group occupies this position. A new row is inserted in front of it, which moves the
    // group down by one instead of overwriting its texts.
    auto* fresh = new ChildPropertyItem(nullptr);
    fresh->attachTo(group, static_cast<int>(row));
    item = fresh;
  }
  // The hidden row keeps its slot, so the rows after it keep their indexes.
  if (value.empty()) {
    item->setHidden(true);
    return;
  }
  const QString text = utf8(value);
  item->setText(0, QString::fromUtf8(name ? name : ""));
  item->setText(1, text);
  if (rate && !rate->empty()) item->setText(2, utf8(*rate));
  item->setHidden(false);
  const QString tip = tooltip(QString::fromUtf8(tipTitle ? tipTitle : ""), text);
  item->setToolTip(0, tip);
  item->setToolTip(1, tip);
}

QTreeWidgetItem* DetailsViewCtrl::finishGroup(ParentPropertyItem* group) {
  if (!group) return nullptr;
  // Deleting a child shifts the next one into the same index, so the index advances only over
  // nested groups. With rows = 2 and children a, b, c, G, d, where G is a group, c goes, G is
  // passed at index 2, d goes, and a, b, G remain.
  int index = static_cast<int>(group->rows);
  while (index < group->childCount()) {
    QTreeWidgetItem* child = group->child(index);
    if (isGroup(child))
      ++index;
    else
      delete group->takeChild(index);
  }
  // Hidden rows count as children, so a group whose values are all empty is still shown.
  group->setHidden(group->childCount() == 0);
  return group->parent();
}

void DetailsViewCtrl::truncateGroups(uint32_t count) {
  if (count >= groups.size()) return;
  // Runs from the end, so a nested group goes before the group that holds it, provided the holder
  // has the lower index. The entry is popped before the delete, so the list does not hold a
  // destroyed item.
  for (size_t i = groups.size(); i > count; --i) {
    ParentPropertyItem* group = groups[i - 1];
    groups.pop_back();
    // Nested groups later in the list went already; the rows go with their group.
    delete group;
  }
}

bool DetailsViewCtrl::selectRow(const char* name, const QString& text) {
  const QString title = QString::fromUtf8(name ? name : "");
  for (QTreeWidgetItemIterator it(this); *it; ++it) {
    QTreeWidgetItem* item = *it;
    if (item->isHidden()) continue;
    bool shown = true;
    // The iterator also visits rows under a hidden group, whose own hidden flag is not set, so the
    // ancestors are checked too. Group titles can match as well, and an empty text matches the
    // first shown row of that name.
    for (QTreeWidgetItem* up = item->parent(); up && shown; up = up->parent()) shown = !up->isHidden();
    if (!shown) continue;
    if (item->text(0) == title && item->text(1).contains(text, Qt::CaseInsensitive)) {
      setHighlight(item, 1, Qt::yellow);
      return true;
    }
  }
  return false;
}

void DetailsViewCtrl::saveExpanded(std::vector<uint32_t>& state) const {
  state.clear();
  for (int i = 0; i < topLevelItemCount(); ++i) state.push_back(topLevelItem(i)->isExpanded() ? 1 : 0);
}

void DetailsViewCtrl::restoreExpanded(const std::vector<uint32_t>& state) {
  // States are matched by position among the top-level items, so a list of another length is
  // ignored and the tree stays as it is.
  if (state.empty() || state.size() != static_cast<size_t>(topLevelItemCount())) return;
  for (int i = 0; i < topLevelItemCount(); ++i) topLevelItem(i)->setExpanded(state[static_cast<size_t>(i)] != 0);
}

void DetailsViewCtrl::OnCopyItemText() {
  QTreeWidgetItem* item = currentItem();
  if (!item) return;
  const int column = currentColumn();
  QString text;
  // On a value cell holding 42 the copy is 42; on the name, or on an empty cell, it is the whole
  // row.
  if (column != 0 && column >= 0 && !item->text(column).isEmpty())
    text = item->text(column);
  else
    text = item->text(0) + QStringLiteral(": ") + item->text(1);
  QApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void DetailsViewCtrl::mouseReleaseEvent(QMouseEvent* event) {
  QTreeWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::RightButton || !viewport()->rect().contains(event->pos())) return;
  QTreeWidgetItem* item = itemAt(event->pos());
  if (!item) return;
  // The cell under the pointer becomes current before the menu opens, because the copy action
  // works on the current cell.
  setCurrentItem(item, columnAt(event->pos().x()));
  menu->exec(event->globalPos());
}
