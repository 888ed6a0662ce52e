// Number, time and date-time boxes: the library's setters raise a flag that keeps userChanged() quiet.
#include <widgetlib/eboxes.h>

#include "slot_text.h"

using widgetlib_detail::slotSignature;

namespace {

// Sets the flag for the duration of one setter.
class Setting {
public:
  explicit Setting(bool& flag_) : flag(flag_) { flag = true; }
  // Clears the flag rather than restoring it, so holds must not nest: an inner one would end the
  // outer one early. Overloads that call another setter therefore leave the hold to it.
  ~Setting() { flag = false; }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

private:
  bool& flag;
};

const QTime kMidnight(0, 0, 0);

}  // namespace

ESpinBox::ESpinBox(QWidget* parent) : QSpinBox(parent) {
  connect(this, SIGNAL(valueChanged(int)), this, SLOT(catchChanged()));
}

// The delegated constructor has already connected catchChanged(), so a range that excludes 0 emits
// userChanged() here, before any receiver can be connected.
ESpinBox::ESpinBox(int minimum, int maximum, int step, QWidget* parent) : ESpinBox(parent) {
  setRange(minimum, maximum);
  setSingleStep(step);
}

// valueChanged is emitted inside the base call, while the flag is still up, so catchChanged()
// stays quiet. The base setter is not virtual: a call through a QSpinBox pointer bypasses the
// flag.
void ESpinBox::setValue(int value) {
  Setting hold(setting);
  QSpinBox::setValue(value);
}

void ESpinBox::catchChanged() {
  if (!setting) emit userChanged();
}

void ESpinBox::setSlotForUserChangeValue(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(userChanged()), receiver, slotSignature(slot).constData());
}

// Unlike userChanged(), this signal also reports values set by the program. Connecting the same
// slot twice makes it run twice.
void ESpinBox::setSlotForChangeValue(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(valueChanged(int)), receiver, slotSignature(slot).constData());
}

ETimeBox::ETimeBox(QWidget* parent) : QTimeEdit(parent) {
  connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), this, SLOT(catchChanged()));
}

// Seconds since midnight, wrapping at a day: 3661 gives 01:01:01, 86400 gives 00:00:00 and -1
// gives 23:59:59.
void ETimeBox::setTime(int seconds) { setTime(kMidnight.addSecs(seconds)); }

void ETimeBox::setTime(const QTime& value) {
  Setting hold(setting);
  QTimeEdit::setTime(value);
}

int ETimeBox::getTime() const { return kMidnight.secsTo(time()); }

void ETimeBox::catchChanged() {
  if (!setting) emit userChanged();
}

void ETimeBox::setSlotForUserChangeValue(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(userChanged()), receiver, slotSignature(slot).constData());
}

void ETimeBox::setSlotForChangeValue(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), receiver, slotSignature(slot).constData());
}

EDateTimeBox::EDateTimeBox(QWidget* parent) : QDateTimeEdit(parent) {
  connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), this, SLOT(catchChanged()));
}

void EDateTimeBox::setDateTime(const QDateTime& value) {
  Setting hold(setting);
  QDateTimeEdit::setDateTime(value);
}

// Only the low 32 bits count, read as unsigned: -1 becomes 4294967295, a date in 2106, and
// 4294967296 becomes 0.
void EDateTimeBox::setDateTime(int64_t unixTime) {
  setDateTime(QDateTime::fromSecsSinceEpoch(qint64(static_cast<uint32_t>(unixTime))));
}

void EDateTimeBox::setCurrentDateTime() {
  // Goes through whole seconds, which drops the milliseconds.
  setDateTime(QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()));
}

// A moment before 1970 UTC has negative seconds and gives kOutOfRange, as does one beyond that
// limit.
int64_t EDateTimeBox::getDateTime() const {
  const qint64 seconds = dateTime().toSecsSinceEpoch();
  return seconds < 0 || seconds > kOutOfRange ? kOutOfRange : int64_t(seconds);
}

void EDateTimeBox::catchChanged() {
  if (!setting) emit userChanged();
}

void EDateTimeBox::setSlotForUserChangeValue(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(userChanged()), receiver, slotSignature(slot).constData());
}

void EDateTimeBox::setSlotForChangeValue(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), receiver, slotSignature(slot).constData());
}
