// The tree, its header state and value cells, and tree items that park their cell widgets.
#include <widgetlib/ebox.h>
#include <widgetlib/etable.h>
#include <widgetlib/etree.h>

#include "header_state.h"
#include <widgetlib/plain_text.h>

#include <QHeaderView>
#include <QSettings>

namespace {

constexpr int kParkedRole = Qt::UserRole;
constexpr int kUserDataRole = Qt::UserRole + 1;
const QString kHeaderStateKey = QStringLiteral("HeaderState");

void installParked(QTreeWidgetItem* item) {
  if (auto* own = dynamic_cast<ETreeItem*>(item)) {
    own->updateCustomWidgets();
    return;
  }
  for (int i = 0; i < item->childCount(); ++i) installParked(item->child(i));
}

}  // namespace

ETree::ETree(const QString** headers, QWidget* parent) : QTreeWidget(parent) {
  if (headers == nullptr) return;
  QStringList labels;
  for (const QString** h = headers; *h != nullptr; ++h) labels << **h;
  setHeaderLabels(labels);
}

void ETree::addTopLevelItem(QTreeWidgetItem* item) {
  QTreeWidget::addTopLevelItem(item);
  if (item) installParked(item);
}

void ETree::addTopLevelItems(const QList<QTreeWidgetItem*>& items) {
  const bool updating = updatesEnabled();
  setUpdatesEnabled(false);
  QTreeWidget::addTopLevelItems(items);
  for (QTreeWidgetItem* item : items) {
    if (item) installParked(item);
  }
  setUpdatesEnabled(updating);
}

void ETree::selectRow(QTreeWidgetItem* item) {
  setCurrentItem(item, 0,
                 QItemSelectionModel::Clear | QItemSelectionModel::Select | QItemSelectionModel::Current |
                     QItemSelectionModel::Rows);
}

void ETree::updateRow(const QModelIndex& index) {
  if (!index.isValid()) return;
  const QModelIndex first = index.sibling(index.row(), 0);
  const QModelIndex last = index.sibling(index.row(), columnCount() - 1);
  dataChanged(first, last);
}

void ETree::updateCurrentRow() { updateRow(currentIndex()); }

void ETree::showColumn(int column, bool show) { header()->setSectionHidden(column, !show); }

void ETree::saveState(QSettings& settings, const char*) { settings.setValue(kHeaderStateKey, header()->saveState()); }

bool ETree::loadState(QSettings& settings, const char*) {
  const QByteArray state = settings.value(kHeaderStateKey).toByteArray();
  if (state.isEmpty() || !widgetlib_detail::restoreHeaderState(*header(), state)) return false;
  header()->reset();  // the sections follow the tree's column count again
  return true;
}

void ETree::addCombo(QTreeWidgetItem* item, int column, EEnumerator& values) { addValues(item, column, values, true); }

void ETree::addList(QTreeWidgetItem* item, int column, EEnumerator& values) { addValues(item, column, values, false); }

void ETree::addValues(QTreeWidgetItem* item, int column, EEnumerator& values, bool asCombo) {
  auto* own = dynamic_cast<ETreeItem*>(item);
  if (own) {
    own->setCustomWidget(column, nullptr);
  } else {
    removeItemWidget(item, column);
  }
  if (!values.next()) {
    item->setText(column, QString());
    item->setIcon(column, QIcon());
    return;
  }
  const QPixmap* firstPicture = values.getPicture();
  const QString firstText = values.getText();
  if (!values.next()) {
    item->setText(column, firstText);
    item->setIcon(column, firstPicture ? QIcon(*firstPicture) : QIcon());
    return;
  }
  QWidget* widget = nullptr;
  EBoxModel* model = nullptr;
  EComboBox* combo = nullptr;
  if (asCombo) {
    combo = new EComboBox;
    combo->beginChanges();  // nothing asked for yet: the remembered index is "none"
    model = combo->m();
    widget = combo;
  } else {
    auto* list = new EBox;
    list->beginChanges();
    model = list->m();
    widget = list;
  }
  widget->setAutoFillBackground(true);
  model->append(new EBoxItem(firstPicture, firstText, nullptr));
  do {
    model->append(new EBoxItem(values.getPicture(), values.getText(), nullptr));
  } while (values.next());
  if (combo) {
    combo->endChanges();
  } else {
    static_cast<EBox*>(widget)->endChanges();
  }
  item->setIcon(column, QIcon());
  item->setText(column, values.getMultiText());
  if (own) {
    own->setCustomWidget(column, widget);
  } else if (item->treeWidget()) {
    item->treeWidget()->setItemWidget(item, column, widget);
  } else {
    delete widget;  // a plain item outside a tree cannot hold it
  }
}

void ETree::setSlotForDoubleClick(QObject* receiver, const char* slot) {
  setExpandsOnDoubleClick(false);
  connect(this, SIGNAL(itemDoubleClicked(QTreeWidgetItem*, int)), receiver, slot, Qt::UniqueConnection);
}

void ETree::setSlotForChangeCurrent(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(currentItemChanged(QTreeWidgetItem*, QTreeWidgetItem*)), receiver, slot, Qt::UniqueConnection);
}

void ETree::setSlotForContextMenu(QObject* receiver, const char* slot) {
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, SIGNAL(customContextMenuRequested(QPoint)), receiver, slot, Qt::UniqueConnection);
}

ETreeItem::ETreeItem() : QTreeWidgetItem(QTreeWidgetItem::Type) {}

ETreeItem::ETreeItem(ETreeItem* parent) : QTreeWidgetItem(parent, QTreeWidgetItem::Type) {}

ETreeItem::ETreeItem(ETree* tree) : QTreeWidgetItem(tree, QTreeWidgetItem::Type) {}

ETreeItem::ETreeItem(const ETreeItem& other) : QTreeWidgetItem(other) {
  // Widgets are not copied: a copy parks none.
  for (int column = 0; column < columnCount(); ++column) QTreeWidgetItem::setData(column, kParkedRole, QVariant());
}

ETreeItem& ETreeItem::operator=(const ETreeItem& other) {
  if (this == &other) return *this;
  deleteParked();
  QTreeWidgetItem::operator=(other);
  for (int column = 0; column < columnCount(); ++column) QTreeWidgetItem::setData(column, kParkedRole, QVariant());
  return *this;
}

ETreeItem::~ETreeItem() {
  // Widgets given to the tree are the tree's; those still parked are this item's.
  for (int column = 0; column < columnCount(); ++column) delete parked(column);
}

void ETreeItem::deleteParked() {
  for (int column = 0; column < columnCount(); ++column) {
    delete parked(column);
    QTreeWidgetItem::setData(column, kParkedRole, QVariant());
  }
}

QFont ETreeItem::font() { return ETableModel::fontRole(); }

QVariant ETreeItem::data(int column, int role) const {
  if (role == Qt::FontRole) return font();
  return QTreeWidgetItem::data(column, role);
}

void ETreeItem::setUserData(void* userData) {
  QTreeWidgetItem::setData(0, kUserDataRole, QVariant::fromValue(userData));
}

void* ETreeItem::getUserData() const {
  const QVariant value = QTreeWidgetItem::data(0, kUserDataRole);
  return value.userType() == qMetaTypeId<void*>() ? value.value<void*>() : nullptr;
}

QWidget* ETreeItem::parked(int column) const {
  const QVariant value = QTreeWidgetItem::data(column, kParkedRole);
  return value.userType() == qMetaTypeId<void*>() ? static_cast<QWidget*>(value.value<void*>()) : nullptr;
}

void ETreeItem::setCustomWidget(int column, QWidget* widget) {
  if (widget) widget->setAutoFillBackground(true);
  if (QTreeWidget* tree = treeWidget()) {
    if (widget) {
      tree->setItemWidget(this, column, widget);
    } else {
      tree->removeItemWidget(this, column);
    }
    return;
  }
  QWidget* old = parked(column);
  if (old != widget) delete old;
  QTreeWidgetItem::setData(column, kParkedRole, widget ? QVariant::fromValue(static_cast<void*>(widget)) : QVariant());
}

void ETreeItem::updateCustomWidgets() {
  QTreeWidget* tree = treeWidget();
  if (!tree) return;
  for (int column = 0; column < columnCount(); ++column) {
    if (QWidget* widget = parked(column)) {
      QTreeWidgetItem::setData(column, kParkedRole, QVariant());
      tree->setItemWidget(this, column, widget);
    }
  }
  for (int i = 0; i < childCount(); ++i) installParked(child(i));
}

void ETreeItem::toolTipsAsTexts() {
  // The texts come from outside (policy and certificate names): a tool tip must show them as they are written.
  for (int column = 0; column < columnCount(); ++column)
    setToolTip(column, widgetlib_detail::shownAsWritten(text(column)));
}

namespace {

void saveSubtree(const QTreeWidgetItem* item, QVector<bool>& states) {
  states.append(item->isExpanded());
  for (int i = 0; i < item->childCount(); ++i) saveSubtree(item->child(i), states);
}

int loadSubtree(QTreeWidgetItem* item, const bool* states, int count, int used) {
  if (used >= count) return used;
  item->setExpanded(states[used++]);
  for (int i = 0; i < item->childCount() && used < count; ++i) used = loadSubtree(item->child(i), states, count, used);
  return used;
}

}  // namespace

void ETreeItem::saveExpandState(QVector<bool>& states) const { saveSubtree(this, states); }

int ETreeItem::loadExpandState(const bool* states, int count) {
  return states ? loadSubtree(this, states, count, 0) : 0;
}
