// Label and input rows, their groups with a shared label size, and the pairs that make their own inputs.
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>

#include <QCalendarWidget>
#include <QDateTime>

#include <algorithm>

// Lays out a label beside or above an input and keeps the labels of bound rows at one common size.
// EPair is the row; EBind is the group behind it, holding its pairs while each pair points back to
// it. Binding creates, extends or merges groups, and a group deletes itself when its last pair
// leaves. The derived pairs create their input, hand it to setWidget and then set the label text,
// which fixes the label's size.
void EBind::addPair(EPair* pair) {
  if (pair == nullptr || pairs.contains(pair)) return;
  EBind* other = pair->group;
  if (other == nullptr || other == this) {
    pairs.append(pair);
    pair->group = this;
    return;
  }
  // Two groups merge into this one.
  for (EPair* member : other->pairs) {
    if (!pairs.contains(member)) pairs.append(member);
    member->group = this;
  }
  // The list is emptied before the delete because its members already belong to this group.
  other->pairs.clear();
  delete other;
}

// May delete this group, so the caller must not touch it afterwards. The remaining labels keep
// their size until the next updateSize.
void EBind::removePair(EPair* pair) {
  if (pair == nullptr) return;
  pairs.removeAll(pair);
  if (pair->group == this) pair->group = nullptr;
  if (pairs.isEmpty()) delete this;
}

// Width and height are maximised separately: hints of 80 by 16 and 60 by 20 give 80 by 20. Size
// hints are used because they follow the text and not the fixed size set earlier, so a group can
// shrink again.
QSize EBind::getGreatestCommonSize() const {
  QSize size(0, 0);
  for (const EPair* pair : pairs) size = size.expandedTo(pair->label->sizeHint());
  return size;
}

QSize EBind::getGreatestCommonSizeRight() const {
  QSize size(0, 0);
  for (const EPair* pair : pairs) {
    if (pair->widget) size = size.expandedTo(pair->widget->sizeHint());
  }
  return size;
}

void EBind::updateSize() {
  const QSize size = getGreatestCommonSize();
  for (EPair* pair : pairs) pair->label->setFixedSize(size);
}

EPair::EPair(QWidget* parent, QBoxLayout::Direction dir) : QWidget(parent), label(new QLabel(this)), direction(dir) {
  const bool across = dir == QBoxLayout::LeftToRight;
  auto* layout = new EBoxLayout(dir, this, across ? 4 : 8, 0);
  label->setAlignment(across ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(label, 0);
}

// Leaving the group here keeps it from holding a pointer to a dead pair.
EPair::~EPair() {
  if (group) group->removePair(this);
}

void EPair::setFocus() {
  if (widget) widget->setFocus();
}

QString EPair::getLabelText() const { return label->text(); }

// A longer or shorter text can change the widest label, so a bound pair resizes the whole group
// and a lone one just itself.
void EPair::setLabelText(const QString& text) {
  label->setText(text);
  if (group) {
    group->updateSize();
  } else {
    label->setFixedSize(label->sizeHint());
  }
}

// Null leaves the row with a label only. With deleteOld false the old input is hidden but remains
// a child of this pair, so it is still deleted with it unless given another parent.
void EPair::setWidget(QWidget* input, bool deleteOld) {
  if (input == widget) return;
  if (widget) {
    layout()->removeWidget(widget);
    if (deleteOld) {
      delete widget;
    } else {
      widget->hide();  // out of the row, still alive
    }
  }
  widget = input;
  if (widget) {
    static_cast<QBoxLayout*>(layout())->addWidget(widget, 1);
    // An input taken out of a row earlier was hidden, so it has to be shown again.
    widget->show();
  }
  label->setBuddy(widget);
}

// If A is bound to B and C to D, A.bind(C) moves C and D into A's group, deletes the emptied one
// and resizes all four labels.
void EPair::bind(EPair* other) {
  if (other == nullptr) return;
  EBind* shared = group ? group : other->group;
  if (shared == nullptr) shared = new EBind;
  shared->addPair(this);
  shared->addPair(other);
  // Merging may have moved everyone into the other's group.
  group->updateSize();
}

void EPair::fixWidth(int width) {
  if (widget) widget->setFixedWidth(width);
}

QSize EPair::getGreatestCommonSize() const { return group ? group->getGreatestCommonSize() : label->sizeHint(); }

void EPair::setLabelIgnored(bool flag) {
  if (flag != isVisible()) setVisible(flag);
}

EComboPair::EComboPair(const QString& text, QWidget* parent) : EComboPair(new EComboBox, text, parent) {}

EComboPair::EComboPair(EComboBox* box, const QString& text, QWidget* parent)
    : EPair(parent, QBoxLayout::LeftToRight), combo(box) {
  setWidget(combo, true);
  setLabelText(text);
}

// Uses the combo box's own fixWidth where the base class sets the fixed width of the widget
// directly.
void EComboPair::fixWidth(int width) { combo->fixWidth(width); }

void EComboPair::add(const QStringList& texts) {
  // Clearing first makes this replace the list, despite the name.
  combo->clear();
  combo->insert(0, texts);
}

EComboStatePair::EComboStatePair(const QString& text, const QString& key, QWidget* parent)
    : EComboPair(new EComboState(parent, key), text, parent) {}

EEditPair::EEditPair(const QString& text, QWidget* parent) : EPair(parent), edit(new EEditBox) {
  setWidget(edit, true);
  setLabelText(text);
}

ESpinPair::ESpinPair(const QString& text, QWidget* parent) : EPair(parent), spin(new ESpinBox) {
  setWidget(spin, true);
  setLabelText(text);
}

ESpinPair::ESpinPair(const QString& text, int minimum, int maximum, int step, QWidget* parent)
    : EPair(parent), spin(new ESpinBox(minimum, maximum, step)) {
  setWidget(spin, true);
  setLabelText(text);
}

ETimePair::ETimePair(const QString& text, QWidget* parent) : EPair(parent), box(new ETimeBox) {
  setWidget(box, true);
  setLabelText(text);
}

EDateTimePair::EDateTimePair(const QString& text, QWidget* parent) : EPair(parent), box(new EDateTimeBox) {
  setWidget(box, true);
  setLabelText(text);
  // The popup must be switched on before calendarWidget is asked for, as Qt returns null without
  // it.
  box->setCalendarPopup(true);
  // The starting value is one month ahead; addMonths moves to the last valid day when needed, so
  // 31 January gives the end of February.
  box->setDateTime(QDateTime::currentDateTime().addMonths(1));
  if (QCalendarWidget* calendar = box->calendarWidget()) calendar->setSelectedDate(QDate::currentDate().addMonths(1));
}
