// Small modal dialogs that ask for one value: a whole number in a range, a line of text, a password.
#pragma once

#include <widgetlib/edialog.h>
#include <widgetlib/export.h>

#include <QString>

class EEditPair;
class ESpinPair;

// The caller's integer receives the value on OK; Cancel and Escape leave it alone.
class WIDGETLIB_API EIntDialog : public EDialog {
  Q_OBJECT

public:
  EIntDialog(QWidget* parent, const QString& title, const QString& label, int min, int max, int& value);
  ESpinPair* getPair() const { return pair; }

  void accept() override;

private:
  ESpinPair* pair;
  int& value;
};

// The caller's text receives the field on OK.
class WIDGETLIB_API EStrDialog : public EDialog {
  Q_OBJECT

public:
  EStrDialog(QWidget* parent, const QString& title, const QString& label, QString& value);
  EEditPair* getPair() const { return pair; }

  void accept() override;

private:
  EEditPair* pair;
  QString& value;
};

// Stays above other windows and never shows what is typed; the field is emptied when the dialog goes.
class WIDGETLIB_API EPassDialog : public EDialog {
  Q_OBJECT

public:
  EPassDialog(QWidget* parent, const QString& title, const QString& label, const QString& info);
  ~EPassDialog() override;
  EPassDialog(const EPassDialog&) = delete;
  EPassDialog& operator=(const EPassDialog&) = delete;

  QString getPassword() const;
  void setPassword(const QString& password);
  EEditPair* getPair() const { return pair; }

private:
  EEditPair* pair;
};
