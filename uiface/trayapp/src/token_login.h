// The token PIN dialog: the user's or the security officer's PIN for one token, asked for by the daemon
// (notification) or by the tokens window.
#pragma once

#include <widgetlib/edialog.h>

#include <tokenhub/types.h>

#include <QString>

class ECheckBox;
class EEditPair;

class ETokenLoginDialog : public EDialog {
  Q_OBJECT

public:
  // Without exec mode the dialog has no parent and reports through dialogExecuted instead of closing.
  ETokenLoginDialog(QWidget* parent, const PKCS11::TokenInfo& token, bool execMode, bool securityOfficer);
  // The PIN field is wiped.
  ~ETokenLoginDialog() override;
  QString pin() const;
  // False when there is no check box (security officer).
  bool savePin() const;

signals:
  void dialogExecuted(bool result, QString& pin, bool saveFlag);

public slots:
  void ok();
  void cancel();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  EEditPair* pinPair;
  ECheckBox* saveBox = nullptr;
  bool execMode;
};

namespace trayapp {

// Answers the daemon's PIN requests with the dialog above; part of the front end's start.
void registerTokenLoginDialog();

}  // namespace trayapp
