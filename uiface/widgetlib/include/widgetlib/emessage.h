// The one way the library informs, warns, reports errors and asks; errors may be collected instead of shown.
#pragma once

#include <widgetlib/export.h>

#include <QString>

#include <new>
#include <string>

class QWidget;
class TTT;

class WIDGETLIB_API EMessage {
public:
  // The widget argument is ignored: boxes belong to the active modal widget, else the active window.
  static void info(QWidget* widget, const QString& text);
  static void erro(QWidget* widget, const QString& text);
  static void erro(QWidget* widget, const std::string& utf8);
  static void erro(QWidget* widget, const std::bad_alloc&);
  static void erro(QWidget* widget, const TTT& text);
  // True when Ok was chosen (Cancel is the default).
  static bool warn(QWidget* widget, const QString& text);
  // A true flag skips the box; Ok with the box ticked sets it.
  static bool warn(QWidget* widget, const QString& text, bool& dontShowAgain);
  static bool ask(QWidget* widget, const QString& text);
  // The chosen QMessageBox::StandardButton.
  static int ync(QWidget* widget, const QString& text);
  static int asknoall(QWidget* widget, const QString& text);
  static int askyesall(QWidget* widget, const QString& text);
  static int askall(QWidget* widget, const QString& text);

  // From now on erro() collects its texts, joined by "\r\n", until getCumulativeError().
  static void setCumulativeErrorMode();
  static QString getCumulativeError();

  static QWidget* getTopWidget(QWidget* ignored);
};
