// Rows of a label and an input, the label being the input's buddy; pairs bound into a group share the size of the
// largest label so that the inputs of a column line up. Six pairs make their input themselves.
#pragma once

#include <widgetlib/eboxes.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/einputs.h>
#include <widgetlib/export.h>

#include <QBoxLayout>
#include <QLabel>
#include <QList>
#include <QSize>
#include <QTime>
#include <QWidget>

#include <cstdint>

class EPair;

// The members of one group; a group shared by pairs lives on the heap and goes with its last member.
class WIDGETLIB_API EBind {
public:
  EBind() = default;
  EBind(const EBind&) = default;
  EBind(EBind&&) = default;
  EBind& operator=(const EBind&) = default;
  EBind& operator=(EBind&&) = default;
  ~EBind() = default;

  bool empty() const { return pairs.isEmpty(); }
  // A pair of another group brings that whole group along.
  void addPair(EPair* pair);
  // The group deletes itself when its last member leaves.
  void removePair(EPair* pair);
  QSize getGreatestCommonSize() const;       // of the labels
  QSize getGreatestCommonSizeRight() const;  // of the inputs
  void updateSize();

private:
  QList<EPair*> pairs;
};

class WIDGETLIB_API EPair : public QWidget {
public:
  explicit EPair(QWidget* parent = nullptr, QBoxLayout::Direction direction = QBoxLayout::LeftToRight);
  ~EPair() override;
  EPair(const EPair&) = delete;
  EPair& operator=(const EPair&) = delete;

  QLabel* getLabel() const { return label; }
  QWidget* getWidget() const { return widget; }
  void setFocus();
  QString getLabelText() const;
  void setLabelText(const QString& text);
  // The input after the label; deleteOld false leaves the old one alive but out of the row.
  void setWidget(QWidget* input, bool deleteOld);
  void bind(EPair* other);
  virtual void fixWidth(int width);
  QSize getGreatestCommonSize() const;  // the label's own size hint when unbound
  bool isVertical() const { return direction == QBoxLayout::LeftToRight; }
  void setLabelIgnored(bool flag);

private:
  friend class EBind;
  QLabel* label;
  QWidget* widget = nullptr;
  EBind* group = nullptr;
  QBoxLayout::Direction direction;
};

class WIDGETLIB_API EComboPair : public EPair {
public:
  EComboPair(const QString& label, QWidget* parent);
  EComboPair(EComboBox* combo, const QString& label, QWidget* parent);

  EComboBox* getWidget() const { return combo; }
  void fixWidth(int width) override;
  QString getText(int index) const { return combo->itemText(index); }
  QString getCurrentText() const { return combo->currentText(); }
  void setCurrentText(const QString& text) { (void)combo->setCurrentText(text); }  // the index is not needed
  void setEditText(const QString& text) { combo->QComboBox::setEditText(text); }
  int getCurrentIndex() const { return combo->currentIndex(); }
  void setCurrentIndex(int index) { combo->setCurrentIndex(index); }
  int count() const { return combo->count(); }
  int getId(int index) const { return combo->getId(index); }
  int getCurrentId() const { return combo->getCurrentId(); }
  void* getCurrentData() const { return combo->getCurrentData(); }
  void setId(int index, int id) { combo->setId(index, id); }
  int setCurrentId(int id) { return combo->setCurrentId(id); }
  int setCurrentData(const void* userData) { return combo->setCurrentData(userData); }
  void beginChanges() { combo->beginChanges(); }
  void endChanges() { combo->endChanges(); }
  void clear() { combo->clear(); }
  void add(const QString& text) { combo->add(text); }
  void add(const QString& text, int id) { combo->add(text, id); }
  void add(const QPixmap* picture, const QString& text, void* userData) { combo->add(picture, text, userData); }
  void add(const QPixmap* picture, const QString& text, int id) { combo->add(picture, text, id); }
  void add(EEnumerator& e, bool sorted) { combo->add(e, sorted); }
  void add(const QStringList& texts);  // replaces the items
  void sort() { combo->sort(); }
  void setSlotForUserChangeSelection(QObject* r, const char* slot) { combo->setSlotForUserChangeSelection(r, slot); }
  void setSlotForChangeSelection(QObject* r, const char* slot) { combo->setSlotForChangeSelection(r, slot); }
  void setSlotForChangeText(QObject* r, const char* slot) { combo->setSlotForChangeText(r, slot); }

private:
  EComboBox* combo;
};

class WIDGETLIB_API EComboStatePair : public EComboPair {
public:
  // The history is kept under key for the class of parent.
  EComboStatePair(const QString& label, const QString& key, QWidget* parent);
};

class WIDGETLIB_API EEditPair : public EPair {
public:
  EEditPair(const QString& label, QWidget* parent);
  EEditBox* getWidget() const { return edit; }
  QString getEditText() const { return edit->text(); }
  void setEditText(const QString& text) { edit->setText(text); }
  void clearText() { edit->clear(); }
  void setPasswordMode() { edit->setPasswordMode(); }
  void setSlotForUserChangeText(QObject* r, const char* slot) { edit->setSlotForUserChangeText(r, slot); }
  void setSlotForChangeText(QObject* r, const char* slot) { edit->setSlotForChangeText(r, slot); }

private:
  EEditBox* edit;
};

class WIDGETLIB_API ESpinPair : public EPair {
public:
  ESpinPair(const QString& label, QWidget* parent);
  ESpinPair(const QString& label, int minimum, int maximum, int step, QWidget* parent);
  ESpinBox* getWidget() const { return spin; }
  void setValue(int value) { spin->setValue(value); }
  int getValue() const { return spin->value(); }
  void setSlotForUserChangeValue(QObject* r, const char* slot) { spin->setSlotForUserChangeValue(r, slot); }
  void setSlotForChangeValue(QObject* r, const char* slot) { spin->setSlotForChangeValue(r, slot); }

private:
  ESpinBox* spin;
};

class WIDGETLIB_API ETimePair : public EPair {
public:
  ETimePair(const QString& label, QWidget* parent);
  ETimeBox* getWidget() const { return box; }
  void setTime(const QTime& time) { box->setTime(time); }
  QTime time() const { return box->time(); }
  void setTime(int seconds) { box->setTime(seconds); }
  int getTime() const { return box->getTime(); }
  void setSlotForUserChangeValue(QObject* r, const char* slot) { box->setSlotForUserChangeValue(r, slot); }
  void setSlotForChangeValue(QObject* r, const char* slot) { box->setSlotForChangeValue(r, slot); }

private:
  ETimeBox* box;
};

class WIDGETLIB_API EDateTimePair : public EPair {
public:
  // Opens on the date and time one month from now, with a calendar pop-up.
  EDateTimePair(const QString& label, QWidget* parent);
  EDateTimeBox* getWidget() const { return box; }
  int64_t getDateTime() const { return box->getDateTime(); }
  void setDateTime(int64_t unixTime) { box->setDateTime(unixTime); }
  void setCurrentDateTime() { box->setCurrentDateTime(); }
  void setSlotForUserChangeValue(QObject* r, const char* slot) { box->setSlotForUserChangeValue(r, slot); }
  void setSlotForChangeValue(QObject* r, const char* slot) { box->setSlotForChangeValue(r, slot); }

private:
  EDateTimeBox* box;
};
