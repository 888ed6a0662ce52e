// Box layouts, group boxes, radio groups and tag tables.
#include <widgetlib/elayouts.h>

#include <QWidget>

#include "slot_text.h"

// Provides box layouts with preset directions and margins, group boxes that own such a layout,
// radio groups with integer ids, and lookups in text and value tables. The layout classes differ
// only in the arguments they hand to EBoxLayout. A group box forwards additions to its box, and a
// radio group adds each button it creates both to that box and to a QButtonGroup, which keeps the
// ids and the single choice. Tag tables are arrays ended by an entry with a null text, and they
// can fill a radio group directly.
EBoxLayout::EBoxLayout(Direction direction, QWidget* parent, int spacing, int margin)
    : EBoxLayout(direction, parent, spacing, margin, margin, margin, margin) {}

EBoxLayout::EBoxLayout(Direction direction, QWidget* parent, int spacing, int left, int top, int right, int bottom)
    : QBoxLayout(direction, parent) {
  setSpacing(spacing);
  setContentsMargins(left, top, right, bottom);
}

namespace {

// Empties the layout from the front, going into nested layouts first. The widgets are deleted too,
// so pointers to them kept elsewhere become invalid.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QLayout* nested = item->layout()) clearLayout(nested);
    // The widget must be fetched before the item is deleted, because the item is the only link to
    // it here.
    QWidget* widget = item->widget();
    delete item;  // for a nested layout, the layout itself
    delete widget;
  }
}

}  // namespace

void EBoxLayout::clear() { clearLayout(this); }

EHBoxLayout::EHBoxLayout(QWidget* parent, int spacing, int margin) : EBoxLayout(LeftToRight, parent, spacing, margin) {}
EHBoxLayout::EHBoxLayout(QWidget* parent, int spacing, int left, int top, int right, int bottom)
    : EBoxLayout(LeftToRight, parent, spacing, left, top, right, bottom) {}
EVBoxLayout::EVBoxLayout(QWidget* parent, int spacing, int margin) : EBoxLayout(TopToBottom, parent, spacing, margin) {}
EVBoxLayout::EVBoxLayout(QWidget* parent, int spacing, int left, int top, int right, int bottom)
    : EBoxLayout(TopToBottom, parent, spacing, left, top, right, bottom) {}
EHRootBoxLayout::EHRootBoxLayout(QWidget* parent, int spacing, int margin)
    : EBoxLayout(LeftToRight, parent, spacing, margin) {}
EVRootBoxLayout::EVRootBoxLayout(QWidget* parent, int spacing, int margin)
    : EBoxLayout(TopToBottom, parent, spacing, margin) {}
// Spacing is 8 and the margins are 8 left, 4 top, 8 right and 8 bottom: less room is left under
// the title.
EHGroupBoxLayout::EHGroupBoxLayout(QWidget* parent) : EBoxLayout(LeftToRight, parent, 8, 8, 4, 8, 8) {}
EVGroupBoxLayout::EVGroupBoxLayout(QWidget* parent) : EBoxLayout(TopToBottom, parent, 8, 8, 4, 8, 8) {}

// A null layout gives a vertical one, so box is set in either case; setLayout then makes the group
// box its owner.
EGroupBox::EGroupBox(const QString& title, QBoxLayout* layout, QWidget* parent)
    : QGroupBox(title, parent), box(layout ? layout : new EVGroupBoxLayout) {
  setLayout(box);
}

void EGroupBox::addLayout(QLayout* layout, int stretch) { box->addLayout(layout, stretch); }
void EGroupBox::addWidget(QWidget* widget, int stretch, Qt::Alignment alignment) {
  box->addWidget(widget, stretch, alignment);
}
void EGroupBox::addSpacing(int size) { box->addSpacing(size); }
void EGroupBox::addStretch(int stretch) { box->addStretch(stretch); }

const QString ETag::empty;

// Must be called on the first entry of a table, as it walks forward from this to the null text.
// With duplicates the first match wins.
const ETag* ETag::find(const QString& wanted) const {
  for (const ETag* tag = this; tag->text; ++tag)
    if (*tag->text == wanted) return tag;
  return nullptr;
}

const ETag* ETag::find(int wanted) const {
  for (const ETag* tag = this; tag->text; ++tag)
    if (tag->value == wanted) return tag;
  return nullptr;
}

int ETag::getValue(const QString& wanted, int defaultValue) const {
  const ETag* tag = find(wanted);
  return tag ? tag->value : defaultValue;
}

// Returns a reference to the table's string or to the caller's defaultText, so a temporary passed
// as the default must not be used after the full expression.
const QString& ETag::getText(int wanted, const QString& defaultText) const {
  const ETag* tag = find(wanted);
  return tag ? *tag->text : defaultText;
}

ERadioGroup::ERadioGroup(const QString& title, QBoxLayout* layout, QWidget* parent)
    : EGroupBox(title, layout, parent), group(new QButtonGroup(this)) {}

// The button is made without a parent and gets one from the layout. An id of -1 makes QButtonGroup
// assign a negative id of its own.
QRadioButton* ERadioGroup::addButton(const QString& text, int id) {
  auto* button = new QRadioButton(text);
  group->addButton(button, id);
  box->addWidget(button, 0);
  return button;
}

// Only registers the button with the group; the caller places it in a layout.
void ERadioGroup::addButton(QRadioButton* button, int id) { group->addButton(button, id); }

void ERadioGroup::addButtons(const ETag* table) {
  for (const ETag* tag = table; tag && tag->text; ++tag) addButton(*tag->text, tag->value);
}

// Gives -1 when no button is checked.
int ERadioGroup::getId() const { return group->checkedId(); }

// An unknown id returns false and leaves the current choice alone. Checking a button this way does
// not emit buttonClicked, so a slot set by setSlotForUserToggle is not called.
bool ERadioGroup::setId(int id) {
  QAbstractButton* button = group->button(id);
  if (!button) return false;
  button->setChecked(true);
  return true;
}

void ERadioGroup::setEnabled(int id, bool on) {
  if (QAbstractButton* button = group->button(id)) button->setEnabled(on);
}

QRadioButton* ERadioGroup::getButton(int id) const { return qobject_cast<QRadioButton*>(group->button(id)); }

void ERadioGroup::setSlotForUserToggle(QObject* receiver, const char* slot) {
  connect(group, SIGNAL(buttonClicked(int)), receiver, widgetlib_detail::slotSignature(slot).constData());
}
