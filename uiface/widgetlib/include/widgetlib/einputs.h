// An edit box and a check box with connection helpers, and the Ctrl+C handler of a GUI program.
#pragma once

#include <widgetlib/export.h>

#include <QCheckBox>
#include <QLineEdit>

#include <memory>

class WIDGETLIB_API EEditBox : public QLineEdit {
  Q_OBJECT

public:
  explicit EEditBox(QWidget* parent = nullptr);
  void setPasswordMode();
  // Every change: textChanged(const QString&).
  void setSlotForChangeText(QObject* receiver, const char* slot);
  // The user's edits only: textEdited(const QString&).
  void setSlotForUserChangeText(QObject* receiver, const char* slot);
};

class WIDGETLIB_API ECheckBox : public QCheckBox {
  Q_OBJECT

public:
  explicit ECheckBox(QWidget* parent = nullptr);
  ECheckBox(const QString& text, QWidget* parent);
  // Every change: toggled(bool).
  void setSlotForToggle(QObject* receiver, const char* slot);
  // The user's clicks only: clicked(bool).
  void setSlotForUserToggle(QObject* receiver, const char* slot);
};

// While it lives, SIGINT and SIGTERM end the application's event loop. The handler only writes to a pipe; the
// GUI thread reads it and quits. Make it after the application object.
class WIDGETLIB_API ECtrlC {
public:
  ECtrlC();
  ~ECtrlC();
  ECtrlC(const ECtrlC&) = delete;
  ECtrlC& operator=(const ECtrlC&) = delete;

private:
  struct Watch;
  std::unique_ptr<Watch> watch;
};
