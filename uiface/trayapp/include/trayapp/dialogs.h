// The About box and the message box that counts down to its accept button.
#pragma once

#include <widgetlib/edialog.h>

#include <QMessageBox>
#include <QString>

class QTimer;

class QAbstractButton;
class QPushButton;
class QTimer;

// The product picture, the build date and the version with the build number; shown modally with exec().
class AboutDialog : public EDialog {
  Q_OBJECT

public:
  AboutDialog(QWidget* parent, const QString& title);
  // "Version <version> [Build <build>]" from the catalogue's two printf-style texts.
  static QString versionText();
};

// A message box whose accept button ("Install") counts down the seconds left and presses itself when they have
// run out. A time-out of 0 or less never presses it. Its texts come from the daemon and show as plain text.
class TimedMessageBox : public QObject {
  Q_OBJECT

public:
  TimedMessageBox(int timeoutSeconds, QMessageBox::Icon icon, const QString& title, const QString& text,
                  QMessageBox::StandardButtons buttons, QWidget* parent, Qt::WindowFlags flags);

  // True when the accept button was pressed, by the user or by the count-down.
  bool exec();
  void setDetailedText(const QString& text) { box.setDetailedText(text); }
  void setInformativeText(const QString& text);
  void setAcceptButtonText(const QString& text);

  // For tests: the box as a widget, its accept button and what is left of the count.
  QWidget* widget() { return &box; }
  QPushButton* acceptButton() const { return accept; }
  int remainingSeconds() const { return remaining; }

protected:
  // Starts the count once the box has been shown, so that a slow first show takes nothing from the first second.
  bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
  void tick();

private:
  static QString label(int seconds);

  QMessageBox box;  // kept inside, so callers reach only the operations above
  int remaining;
  QPushButton* accept = nullptr;
  QTimer* timer = nullptr;
  bool counting = false;
};
