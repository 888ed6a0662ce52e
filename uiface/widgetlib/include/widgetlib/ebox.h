// The list box of choosing and ordering dialogs and its flat item model, which is also the item store of the combo
// box: items with an optional picture, a text and one value slot (a user pointer or an integer id), batches of
// changes, moves within and between lists, sorting and finding by value.
#pragma once

#include <widgetlib/export.h>

#include <basecore/vectors.h>

#include <QAbstractItemModel>
#include <QListView>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <cstdint>

class WIDGETLIB_API EBoxItem {
public:
  EBoxItem() = default;
  EBoxItem(const QPixmap* picture, const QString& text, void* data);
  EBoxItem(const QPixmap* picture, const QString& text, int id);
  EBoxItem(const EBoxItem&) = default;
  EBoxItem& operator=(const EBoxItem&) = default;
  virtual ~EBoxItem();
  virtual QString getToolTip() const;  // the text

  const QPixmap* getPicture() const { return picture; }
  const QString& getText() const { return text; }
  void setText(const QString& label) { text = label; }
  void* getData() const { return reinterpret_cast<void*>(value); }
  void setData(void* data) { value = reinterpret_cast<uintptr_t>(data); }
  int getId() const { return static_cast<int>(static_cast<uint32_t>(value)); }
  void setId(int id) { value = static_cast<uint32_t>(id); }

private:
  const QPixmap* picture = nullptr;  // not owned
  QString text;
  uintptr_t value = 0;  // the user pointer, or the id in the low 32 bits
};

class WIDGETLIB_API EBoxModel : public QAbstractItemModel {
public:
  explicit EBoxModel(QAbstractItemView* view);
  ~EBoxModel() override;
  EBoxModel(const EBoxModel&) = delete;
  EBoxModel& operator=(const EBoxModel&) = delete;

  // A flat list of one column.
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // By text in UTF-16 code units (upper case before lower case); the column is ignored.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  // compare receives pointers to two elements of the item-pointer array (each an EBoxItem*).
  void sort(int (*compare)(const void*, const void*));

  int count() const { return items.getCount(); }
  EBoxItem* item(int row) const { return items[row]; }

  // The model takes the items handed over; insert at a row outside 0..count leaves the item with the caller.
  void append(EBoxItem* item);
  void appendSteal(ObjectVector<EBoxItem>& added);
  void insert(int row, EBoxItem* item);
  void insert(int row, const QStringList& texts);
  void remove(int row);
  void removeAll();
  void removeSelected();
  // The selected items go to the end of target's list, the last selected block first, and are selected there.
  void moveSelectedTo(EBoxModel* target);
  // Each selected block moves one row up (delta < 0) or down, when it can.
  void moveSelected(int delta);
  // Moves the item of row from before the item that was at row to; its new row.
  int moveTo(int from, int to);
  int findId(int id) const;  // -1 when none
  int findData(const void* data) const;

  // A batch announces itself as one reset and keeps the view from repainting; batches nest.
  void beginChanges();
  void endChanges();
  bool inBatch() const { return depth > 0; }

private:
  void beginReset();
  void endReset();
  QList<QPair<int, int>> selectedBlocks() const;  // (top, bottom) of each selected block, top to bottom
  void selectRows(int first, int last);

  int depth = 0;
  QAbstractItemView* view;
  ObjectVector<EBoxItem> items;
};

class WIDGETLIB_API EBox : public QListView {
public:
  explicit EBox(QWidget* parent = nullptr);
  ~EBox() override;
  EBox(const EBox&) = delete;
  EBox& operator=(const EBox&) = delete;

  EBoxModel* m() const { return boxModel; }

  void append(const QPixmap* picture, const QString& text, void* data);
  void append(const QString& text, void* data);
  void append(EBoxItem* item);
  void appendSteal(ObjectVector<EBoxItem>& added);
  void insert(int row, const QString& text, void* data);
  void insert(int row, const QPixmap* picture, const QString& text, void* data);
  void insert(int row, EBoxItem* item);
  void remove(int row);
  void clear();
  void removeAll();
  void removeSelected();
  void moveSelectedTo(EBox* target);
  void moveSelectedUp();
  void moveSelectedDown();
  int moveTo(int from, int to);

  int count() const;
  EBoxItem* item(int row) const;
  int getId(int row) const;
  void* getData(int row) const;  // null for a negative row
  int currentRow() const;        // -1 when none
  EBoxItem* currentItem() const;
  int currentId() const;  // 0 when there is no current row
  void* currentData() const;
  int findId(int id) const;
  int findData(void* data) const;
  QModelIndex index(int row) const;

  void setMultiSelect();
  bool hasSelection() const;
  bool isSelected(int row) const;
  int selectedCount() const;
  void setSelected(int row, bool on);
  void selectRange(int first, int end);  // end is exclusive
  void setCurrentRow(int row);

  void beginChanges();
  void endChanges();
  void sort(int (*compare)(const void*, const void*));

  // slot as SLOT() writes it; a second connection of the same slot is not made.
  void setSlotForDoubleClick(QObject* receiver, const char* slot);
  void setSlotForChangeSelection(QObject* receiver, const char* slot);
  void setSlotForChangeCurrent(QObject* receiver, const char* slot);
  void setSlotForContextMenu(QObject* receiver, const char* slot);

private:
  EBoxModel* boxModel;
};
