// A timer that drives a slot of its parent.
#pragma once

#include <widgetlib/export.h>

#include <QTimer>

class WIDGETLIB_API ETimer : public QTimer {
public:
  explicit ETimer(QObject* parent);
  ETimer(QObject* parent, int msec, const char* slot, bool start);
  // Connects timeout() to the parent's slot (when given), then starts the timer or only sets the interval.
  void init(int msec, const char* slot, bool start);
};
