// The library's combo box: items with an optional picture, a text and an id or user pointer (the list box's item
// model), selection by id or data, batches that keep the selection, filling from an enumerator, and a type-ahead
// search for non-editable boxes; and the editable box that keeps a history of at most 64 texts in "widgetlib.ini".
#pragma once

#include <widgetlib/ebox.h>
#include <widgetlib/export.h>

#include <QComboBox>
#include <QListView>
#include <QString>
#include <QStringList>

class QKeyEvent;

// A source of items, read from its first element on by next().
class WIDGETLIB_API EEnumerator {
public:
  virtual ~EEnumerator();
  virtual const QPixmap* getPicture() = 0;
  virtual QString getText() = 0;
  virtual void* getData() = 0;
  virtual int getId() = 0;
  virtual bool next() = 0;  // moves to the next element (the first on the first call); false when there is none
  virtual QString getMultiText();
};

// The pop-up list of the combo box.
class WIDGETLIB_API EComboBoxListView : public QListView {
public:
  explicit EComboBoxListView(QWidget* parent = nullptr);
};

class WIDGETLIB_API EComboBox : public QComboBox {
public:
  explicit EComboBox(QWidget* parent = nullptr);
  ~EComboBox() override;
  EComboBox(const EComboBox&) = delete;
  EComboBox& operator=(const EComboBox&) = delete;

  void add(const QString& text);
  void add(const QString& text, int id);
  void add(const QPixmap* picture, const QString& text, void* data);
  void add(const QPixmap* picture, const QString& text, int id);
  void add(EEnumerator& e, bool sorted);    // items with the enumerator's data
  void addId(EEnumerator& e, bool sorted);  // items with the enumerator's ids
  void insert(int index, const QString& text);
  void insert(int index, const QStringList& texts);
  void remove(int index);
  void clear();
  void sort();

  void setCurrentIndex(int index);
  int setCurrentId(int id);                 // the index chosen, -1 (nothing chosen) when no item has the id
  int setCurrentData(const void* data);     // -1 and the choice unchanged when no item has the data
  int setCurrentText(const QString& text);  // exact match; an editable box takes an unknown text as its edit text
  int getCurrentId() const;                 // -1 when nothing is chosen
  void* getCurrentData() const;             // null when nothing is chosen

  // The index is not checked: callers pass a valid one.
  int findId(int id) const;
  int findData(const void* data) const;
  int getId(int index) const;
  void setId(int index, int id);
  void* getData(int index) const;
  void setData(int index, void* data);

  // A batch announces itself as one reset; a choice asked for during it is made at its end.
  void beginChanges();
  void endChanges();

  void fixWidth(int width);
  EBoxModel* m() const { return boxModel; }

  // slot as SLOT() writes it; a second connection of the same slot is not made.
  void setSlotForChangeSelection(QObject* receiver, const char* slot);
  void setSlotForUserChangeSelection(QObject* receiver, const char* slot);  // the user's choices only
  void setSlotForChangeText(QObject* receiver, const char* slot);

  bool eventFilter(QObject* watched, QEvent* event) override;

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The type-ahead search: true when it took the key.
  bool processSearch(QKeyEvent* event);
  void showToolTip(const QString& text);

  int rememberedIndex = -1;  // -2: nothing asked for during a batch

private:
  void addFrom(EEnumerator& e, bool sorted, bool withIds);
  void choose(int index);

  EComboBoxListView* list;
  EBoxModel* boxModel;
  QString searchText;
};

// An editable combo box whose texts, most recent first, are kept under key in the group "EComboStatePair_<class
// of the parent>" of "widgetlib.ini": read when it is made, written when it goes.
class WIDGETLIB_API EComboState : public EComboBox {
  Q_OBJECT

public:
  static constexpr int kMaxItems = 64;

  EComboState(QWidget* parent, const QString& key);
  ~EComboState() override;

  // Puts the text first in the history (once) and chooses it.
  void setEditText(const QString& text);
  void setSlotForActivateText(QObject* receiver, const char* slot);

signals:
  void activateText();  // Return or Enter in the box

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  QString group;
  QString key;
};
