#include "token_login.h"

#include "catalogue.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>
#include <widgetlib/secret.h>

#include <openssl/crypto.h>

#include <QByteArray>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>

namespace {

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

ETokenLoginDialog::ETokenLoginDialog(QWidget* parent, const PKCS11::TokenInfo& token, bool exec, bool securityOfficer)
    : EDialog(exec ? parent : nullptr, Qt::WindowStaysOnTopHint), execMode(exec) {
  setWindowTitle(securityOfficer ? tt::EnterPINCodeOfSecurityOfficer : tt::EnterPINCode);
  setObjectName("tokenLogin");
  auto* column = new EVRootBoxLayout(this, 8, 8);
  auto* tokenLine =
      new QLabel(QString(tt::TokenColon) + " " + fromUtf8(token.label) + ": " + fromUtf8(token.serial), this);
  tokenLine->setTextFormat(Qt::PlainText);  // the token's label and serial are the token's own
  column->addWidget(tokenLine);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  pinPair = new EEditPair(tt::PINCodeColon, this);
  pinPair->setPasswordMode();
  column->addWidget(pinPair);
  if (!securityOfficer) {
    saveBox = new ECheckBox(tt::SavePINCodeForFutureConnections, this);
    saveBox->setChecked(true);
    column->addWidget(saveBox);
  }
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  connect(buttons, &EButtonPanel::ok, this, &ETokenLoginDialog::ok);
  connect(buttons, &EButtonPanel::cancel, this, &ETokenLoginDialog::cancel);
  column->addWidget(buttons);
  // The PIN is for the daemon: without it the question has no one to answer.
  if (Application* app = Application::instance())
    connect(app, &Application::sigDaemonDetach, this, &ETokenLoginDialog::cancel);
}

ETokenLoginDialog::~ETokenLoginDialog() { widgetlib_detail::wipeField(pinPair->getWidget()); }

QString ETokenLoginDialog::pin() const { return pinPair->getEditText(); }

bool ETokenLoginDialog::savePin() const { return saveBox != nullptr && saveBox->isChecked(); }

void ETokenLoginDialog::ok() {
  if (execMode) {
    accept();
    return;
  }
  QString typed = pin();
  emit dialogExecuted(true, typed, savePin());
  widgetlib_detail::wipeText(typed);
}

void ETokenLoginDialog::cancel() {
  if (execMode) {
    reject();
    return;
  }
  QString typed = pin();
  emit dialogExecuted(false, typed, savePin());
  widgetlib_detail::wipeText(typed);
}

void ETokenLoginDialog::closeEvent(QCloseEvent* event) {
  cancel();
  EDialog::closeEvent(event);
}

namespace trayapp {

void registerTokenLoginDialog() {
  registerPinDialog([](const PKCS11::TokenInfo& token, bool securityOfficer, std::string& pin, bool& savePin) {
    ETokenLoginDialog dialog(nullptr, token, true, securityOfficer);
    if (dialog.exec() != QDialog::Accepted) return false;
    QByteArray typed = dialog.pin().toUtf8();
    pin.assign(typed.constData(), static_cast<size_t>(typed.size()));
    OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
    savePin = dialog.savePin();
    return true;
  });
}

}  // namespace trayapp
