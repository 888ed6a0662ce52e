// The tree of the policy pages: header state in the settings, receiver slots connected by name, and items whose cells
// may hold a small widget (a drop-down or a list of values), parked until the item joins a tree.
#pragma once

#include <widgetlib/ecombo.h>
#include <widgetlib/export.h>

#include <QList>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVector>

class QSettings;

class WIDGETLIB_API ETree : public QTreeWidget {
public:
  // headers: texts up to a null pointer, or null for none.
  ETree(const QString** headers, QWidget* parent);

  // Add items and install the widgets parked in them and their descendants.
  void addTopLevelItem(QTreeWidgetItem* item);
  void addTopLevelItems(const QList<QTreeWidgetItem*>& items);
  void selectRow(QTreeWidgetItem* item);
  void updateRow(const QModelIndex& index);
  void updateCurrentRow();
  void showColumn(int column, bool show);
  using QTreeView::showColumn;
  // The header's state under "HeaderState" of the settings' current group; key is not used.
  void saveState(QSettings& settings, const char* key);
  bool loadState(QSettings& settings, const char* key);  // false when nothing usable was stored
  // A cell with several values gets a widget listing them and the enumerator's combined text; with one value, its
  // text and picture; with none, nothing.
  void addCombo(QTreeWidgetItem* item, int column, EEnumerator& values);
  void addList(QTreeWidgetItem* item, int column, EEnumerator& values);

  // slot as SLOT() writes it; a second connection of the same slot is not made.
  void setSlotForDoubleClick(QObject* receiver, const char* slot);  // double click no longer expands
  void setSlotForChangeCurrent(QObject* receiver, const char* slot);
  void setSlotForContextMenu(QObject* receiver, const char* slot);

private:
  void addValues(QTreeWidgetItem* item, int column, EEnumerator& values, bool asCombo);
};

class WIDGETLIB_API ETreeItem : public QTreeWidgetItem {
public:
  ETreeItem();
  explicit ETreeItem(ETreeItem* parent);
  explicit ETreeItem(ETree* tree);
  ETreeItem(const ETreeItem& other);
  ETreeItem& operator=(const ETreeItem& other);
  ~ETreeItem() override;

  QVariant data(int column, int role) const override;
  static QFont font();  // the application's default font resolved once, as the tables report it

  void setUserData(void* data);
  void* getUserData() const;  // null when never set
  // Puts a widget into a cell, or parks it until the item is in a tree; null removes the cell's widget.
  void setCustomWidget(int column, QWidget* widget);
  void updateCustomWidgets();
  void toolTipsAsTexts();
  // The expanded flags of the subtree in pre-order. Loading takes as many flags as given and leaves the items
  // beyond them as they are; it returns how many it used.
  void saveExpandState(QVector<bool>& states) const;
  int loadExpandState(const bool* states, int count);

private:
  QWidget* parked(int column) const;
  void deleteParked();
};
