// The panel where a new password is typed twice, with a live strength indicator and a "Show password" box that
// reveals the text for three seconds; and the validator that rates the password as it is typed.
#pragma once

#include <widgetlib/export.h>

#include <QString>
#include <QValidator>
#include <QWidget>

#include <functional>

class ECheckBox;
class EEditPair;
class EPair;
class QLabel;

class WIDGETLIB_API EPasswordPanel : public QWidget {
  Q_OBJECT

public:
  enum Strength { Zero = 0, Low = 1, Medium = 2, High = 3 };

  // password: initial text of both fields and, after a successful accept(), where the password goes (may be
  // null). enableWidget (may be null) is enabled only while the typed password reaches the required level.
  EPasswordPanel(QWidget* parent, QString* password, Strength required, QWidget* enableWidget);
  ~EPasswordPanel() override;
  EPasswordPanel(const EPasswordPanel&) = delete;
  EPasswordPanel& operator=(const EPasswordPanel&) = delete;

  static Strength strength(const QString& text);

  // Both fields equal and strong enough; otherwise an error box and false.
  bool accept();
  QString getPassword() const;
  void setPassword(const QString& password);
  void clearPassword();
  void setTexts(const QString& passwordLabel, const QString& confirmLabel, const QString& strengthLabel,
                const QString& showLabel);

  EEditPair* getPasswordPair() const { return passwordPair; }
  EEditPair* getConfirmPair() const { return confirmPair; }
  ECheckBox* getShowBox() const { return showBox; }
  QLabel* getIndicator() const { return indicator; }

  // The wait between two steps of the countdown; tests shorten it.
  static void setCountdownStepMs(int ms);

public slots:
  void showPassword();
  void hidePassword();

private:
  QString* password;
  QString showCaption;
  EEditPair* passwordPair;
  EEditPair* confirmPair;
  EPair* strengthPair;
  ECheckBox* showBox;
  QLabel* indicator;
  Strength required;
  int countdown = 0;
};

// Never refuses input: rates it, shows the rating in the indicator and enables the widget at the required level.
class WIDGETLIB_API EPasswordPowerValidator : public QValidator {
  Q_OBJECT

public:
  EPasswordPowerValidator(EPasswordPanel* parent, QLabel* indicator, QWidget* enableWidget,
                          EPasswordPanel::Strength required);

  State validate(QString& text, int& position) const override;
  EPasswordPanel::Strength getRequired() const { return required; }

private:
  QLabel* indicator;
  QWidget* enableWidget;
  EPasswordPanel::Strength required;
};
