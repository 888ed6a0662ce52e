// Two pages of the settings window over groups of the daemon's store: the system logon with a trusted token, and
// the daily check of expiring certificates and keys with its e-mail.
#pragma once

#include <QWidget>

class ECheckBox;
class EComboPair;
class EEditPair;
class EGroupBox;
class ESpinPair;
class ETimePair;
class QLabel;
class QPlainTextEdit;

class LogonTab : public QWidget {
  Q_OBJECT

public:
  explicit LogonTab(QWidget* parent);

  // The tokens and the LOGON group from the daemon; false (after an error box) when either is missing.
  bool load();
  // The LOGON group read again and sent with the page's two values; false (after an error box) when the group
  // cannot be read again or the daemon refuses it.
  bool save();

  ECheckBox* enableBox() const { return enable; }
  EComboPair* tokenPair() const { return token; }

private slots:
  void enableLogonCheckClicked();

private:
  ECheckBox* enable = nullptr;
  EComboPair* token = nullptr;
};

class CertExpiredTab : public QWidget {
  Q_OBJECT

public:
  explicit CertExpiredTab(QWidget* parent);

  // False, silently, when the CERTMON group cannot be read.
  bool load();
  // The group read again and sent with the page's values; false (after an error box) when it cannot be read again
  // or the daemon refuses it.
  bool save();

  EGroupBox* notify = nullptr;
  ESpinPair* days = nullptr;
  ETimePair* time = nullptr;
  EGroupBox* email = nullptr;
  EEditPair* server = nullptr;
  EEditPair* port = nullptr;
  ECheckBox* ssl = nullptr;
  EEditPair* user = nullptr;
  EEditPair* password = nullptr;
  EEditPair* from = nullptr;
  EEditPair* to = nullptr;
  EEditPair* bcc = nullptr;
  EEditPair* subject = nullptr;
  QPlainTextEdit* willExpire = nullptr;
  QPlainTextEdit* expired = nullptr;
};
