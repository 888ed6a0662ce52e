// Number, time and date-time boxes that tell the user's changes from the program's.
#pragma once

#include <widgetlib/export.h>

#include <QDateTime>
#include <QDateTimeEdit>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>

#include <cstdint>

// userChanged() fires for every change except those made through the setters below.
class WIDGETLIB_API ESpinBox : public QSpinBox {
  Q_OBJECT

public:
  explicit ESpinBox(QWidget* parent = nullptr);
  ESpinBox(int minimum, int maximum, int step, QWidget* parent = nullptr);
  void setValue(int value);
  void setSlotForUserChangeValue(QObject* receiver, const char* slot);
  // Every change, the program's too: valueChanged(int).
  void setSlotForChangeValue(QObject* receiver, const char* slot);

signals:
  void userChanged();

protected slots:
  void catchChanged();

private:
  bool setting = false;
};

// The time as seconds since midnight.
class WIDGETLIB_API ETimeBox : public QTimeEdit {
  Q_OBJECT

public:
  explicit ETimeBox(QWidget* parent = nullptr);
  // Wraps at 24 hours; negative seconds count back from midnight.
  void setTime(int seconds);
  void setTime(const QTime& time);
  int getTime() const;
  void setSlotForUserChangeValue(QObject* receiver, const char* slot);
  void setSlotForChangeValue(QObject* receiver, const char* slot);

signals:
  void userChanged();

protected slots:
  void catchChanged();

private:
  bool setting = false;
};

// The date and time as Unix time (an unsigned 32-bit number), shown in local time.
class WIDGETLIB_API EDateTimeBox : public QDateTimeEdit {
  Q_OBJECT

public:
  static constexpr int64_t kOutOfRange = 4294967295;

  explicit EDateTimeBox(QWidget* parent = nullptr);
  void setDateTime(const QDateTime& dateTime);
  void setDateTime(int64_t unixTime);
  void setCurrentDateTime();
  // kOutOfRange when the shown time lies outside what 32 unsigned bits of seconds since 1970 hold.
  int64_t getDateTime() const;
  void setSlotForUserChangeValue(QObject* receiver, const char* slot);
  void setSlotForChangeValue(QObject* receiver, const char* slot);

signals:
  void userChanged();

protected slots:
  void catchChanged();

private:
  bool setting = false;
};
