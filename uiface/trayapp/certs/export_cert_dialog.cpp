/*
 * Builds the export form for one certificate and keeps its controls consistent with one another.
 * Both the private key box and the format group lead to updateControls(), which derives from them
 * the usable formats, the chain box and the password panel. OK goes through onAccept(), which
 * closes the dialog once the password panel agrees and a key export has a password. The caller
 * then reads the choices through the getters.
 */
#include "certs/export_cert_dialog.h"

#include "catalogue.h"
#include "images.h"

#include <dirmap/dirmap.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epassword.h>
#include <widgetlib/resource.h>

#include <QRadioButton>
#include <QVBoxLayout>

namespace {
// Programmatic changes inside updateControls must not run it again.
bool g_updating = false;
}  // namespace

ExportCertDialog::ExportCertDialog(QWidget* parent, const PKCS11::TokenInfo& token, const CertInfo& cert,
                                   bool allowPrivateKey)
    : EDialog(parent) {
  EBrowser::setHelp(this, agentHelpDir(), "agent.chm::/13.htm");
  setSizeGripEnabled(true);
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::ExportCertificate + QStringLiteral(": ") + QString::fromUtf8(cert.subject.c_str()) + "(" +
                 QString::fromUtf8(token.label.c_str()) + ")");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  keyBox = new ECheckBox(tt::ExportPrivateKey, this);
  formats = new ERadioGroup(tt::Format, nullptr, this);
  formats->addButton(tt::DEREncodedBinaryX509Cer, CertExportDer);
  formats->addButton(tt::Base64EncodedX509Cer, CertExportPem);
  formats->addButton(tt::CryptographicMessageSyntaxStandardPKCS7C, CertExportPkcs7);
  formats->addButton(tt::PersonalInformationExchangePKCS12Pfx, CertExportPkcs12);
  chain = new ECheckBox(tt::IncludeAllCertificatesInTheCertification, this);
  password = new EPasswordPanel(this, nullptr, EPasswordPanel::Zero, nullptr);
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  root->addWidget(keyBox);
  root->addWidget(formats);
  root->addWidget(chain);
  root->addWidget(password);
  root->addWidget(buttons);
  // The box gets its state before the final updateControls() call, which derives the format, chain
  // and password controls from it.
  if (allowPrivateKey) {
    keyBox->setChecked(true);
  } else {
    keyBox->setChecked(false);
    keyBox->setEnabled(false);
  }
  connect(buttons, &EButtonPanel::ok, this, &ExportCertDialog::onAccept);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  keyBox->setSlotForUserToggle(this, SLOT(updateControls()));
  formats->setSlotForUserToggle(this, SLOT(updateControls()));
  updateControls();
}

int ExportCertDialog::getFormat() const { return formats->getId(); }
bool ExportCertDialog::includeChain() const { return chain->isChecked(); }
bool ExportCertDialog::exportPrivateKey() const { return keyBox->isChecked(); }
QString ExportCertDialog::getPassword() const { return password->getPassword(); }

void ExportCertDialog::updateControls() {
  if (g_updating) return;
  g_updating = true;
  const bool key = keyBox->isChecked();
  if (key) {
    // A private key goes out in a PKCS #12 package, so a ticked key box overrides whatever format
    // was checked.
    formats->setId(CertExportPkcs12);
  } else if (formats->getId() == CertExportPkcs12) {
    // Unticking the key box while PKCS #12 is checked falls back to DER, because PKCS #12 is about
    // to be disabled. A checked DER, PEM or PKCS #7 stays as it is.
    formats->setId(CertExportDer);
  }
  formats->setEnabled(CertExportPkcs12, key);
  for (int f : {CertExportDer, CertExportPem, CertExportPkcs7}) formats->setEnabled(f, !key);
  const int format = formats->getId();
  const bool chainPossible = format == CertExportPkcs7 || format == CertExportPkcs12;
  chain->setEnabled(chainPossible);
  // Clearing the tick as well as disabling the box keeps includeChain() from reporting true for
  // DER or PEM, for example after a change from PKCS #7 to PEM.
  if (!chainPossible) chain->setChecked(false);
  password->setEnabled(key);
  if (!key) password->clearPassword();
  g_updating = false;
}

void ExportCertDialog::onAccept() {
  // The panel's own check comes first; if it refuses, the dialog stays open with its entries.
  if (!password->accept()) return;
  // Under an empty password the key would leave the token unprotected.
  if (keyBox->isChecked() && password->getPassword().isEmpty()) {
    EMessage::erro(this, tt::PrivateKeyNeedsPassword);
    return;
  }
  accept();
}
