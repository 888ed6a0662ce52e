// The administrator login that the bridge client runs when the daemon refuses a request, and the dialogs that ask
// for a login and password.
#pragma once

#include <ipclink/client.h>
#include <widgetlib/edialog.h>

#include <QObject>
#include <QString>

#include <cstdint>

class EEditPair;
class QLabel;

// Asks the administrator's login in the user's session and logs the refused request's session in.
class AdminAuthHandler : public BridgeAdminAuthHandler {
public:
  bool handleAccessDenied(BridgeSession* session, ModuleIdType module, uint32_t command, const void* payload,
                          uint32_t size) override;

  // The name of the refused module as the dialog shows it; for module 13 with the detail of the command (the
  // settings group being written, or the save to file). Throws CommandStreamError for a short payload.
  static QString moduleDescription(ModuleIdType module, uint32_t command, const void* payload, uint32_t size);
};

class EAdminLoginDialog : public EDialog {
  Q_OBJECT

public:
  explicit EAdminLoginDialog(const QString& description);
  // Wipes the password field.
  ~EAdminLoginDialog() override;
  // The typed texts, UTF-8; the caller wipes them.
  QByteArray login() const;
  QByteArray password() const;

private:
  QLabel* label;
  EEditPair* loginPair;
  EEditPair* passwordPair;
};

// Asks a user name and password for a request that carries a prompt. Modal (exec) or not (dialogExecuted).
class EUserAuthDialog : public EDialog {
  Q_OBJECT

public:
  EUserAuthDialog(QWidget* parent, const QString& prompt, bool modal);
  // Wipes the password field, whose text the reported passwords share.
  ~EUserAuthDialog() override;
  QString userName() const;
  QString password() const;

signals:
  void dialogExecuted(bool result, const QString& userName, const QString& password);

public slots:
  void ok();
  void cancel();

protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

private:
  bool modalMode;
  bool reported = false;
  EEditPair* userPair;
  EEditPair* passwordPair;
};
