// Window helpers: centring, bringing to front, and the busy cursor.
#pragma once

#include <widgetlib/export.h>

class QWidget;

class WIDGETLIB_API EUtils {
public:
  // Resizes the widget to its size hint and centres it on the primary screen.
  static void center(QWidget* widget) { center(widget, true); }
  // fitToHint false keeps the widget's present size (a layout restored just before).
  static void center(QWidget* widget, bool fitToHint);
  // Shows, restores, raises and activates the window; centres it when it lies on no screen.
  static void show(QWidget* window) { show(window, true); }
  // recenter false leaves a window that lies on no screen where it is.
  static void show(QWidget* window, bool recenter);

  // Balanced requests for the busy cursor; a suspension hides it without losing the count.
  static void waitCursor(bool on);
  static void suspendWaitCursor(bool on);
  static bool waitCursorApplied();
};
