/*
 * Gathers the data of a certificate request, has the daemon create it on the chosen token and
 * shows the resulting text. The choices cascade: the device determines the key types, and the key
 * type determines the key lengths, the hash algorithms and the extension fields. List rows or item
 * ids serve as indexes into `tokens` and `keyTypes`, so lists and vectors have to be filled
 * together. onAccept() checks the choices, fills the request from the form and makes the call.
 * Daemon calls go through daemonCall(), which turns a short reply into an ordinary failure.
 */
#include "certs/request_cert_dialog.h"

#include "catalogue.h"
#include "certs/cert_texts.h"
#include "certs/daemon_call.h"
#include "images.h"

#include <trayapp/gui_controllers.h>

#include <derkit/oid_map.h>
#include <derkit/pki_alg.h>
#include <derkit/printable_dn.h>
#include <dirmap/dirmap.h>
#include <uilogic/client_groups.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/resource.h>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString algorithmText(uint32_t alg) { return QString::fromUtf8(PKI_ALG_TO_STR(alg, "Unknown")); }

// The general MakeCertRequestError, which onAccept() also uses for a short reply, has no case here
// and gets the unknown-error text.
QString requestResultText(uint32_t result) {
  switch (result) {
    case GenerateKeyPairError:
      return tt::PairKeyGenerationError;
    case MakeCertRequestDigestError:
      return tt::DigestError;
    case MakeCertRequestSignatureError:
      return tt::SignatureError;
    case MakeCertRequestErrorLogin:
      return tt::FailedToLoginOnTokenWrongUserPINCodeOrOp;
    case MakeCertRequestCmsSettingsError:
      return tt::FailedToSignRequestCertificateNotSpecifi;
    case MakeCertRequestCmsNoCertsError:
      return tt::FailedToSignRequestCertificateNotFoundOr;
    case MakeCertRequestCmsSignatureError:
      return tt::FailedToSignRequestOnSelectedCertificate;
    case MakeCertRequestCmsFormError:
      return tt::FailedToSaveSignedRequestToBase64Format;
    default:
      return tt::UnknownError;
  }
}

// The area takes ownership of `content`. The resizable setting lets the content follow the area's
// width instead of keeping its own size.
QScrollArea* scrolled(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setWidget(content);
  return area;
}

}  // namespace

ResultDialog::ResultDialog(QWidget* parent, const std::string& requestText) : EDialog(parent) {
  setSizeGripEnabled(true);
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::CreatedCertificateRequest);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  view = new QTextEdit(this);
  view->setReadOnly(true);
  // The length is passed explicitly and every byte becomes one character, so the view does not
  // depend on a terminating zero.
  view->setPlainText(QString::fromLatin1(requestText.data(), static_cast<int>(requestText.size())));
  root->addWidget(view);
  auto* panel = new EButtonPanel(this, {});
  EButton* copy = panel->addButton(tt::CopyToClipboard, false);
  EButton* cancel = panel->addButton(tt::Cancel, false);
  // Copying is signalled by the Accepted result; the dialog does not touch the clipboard itself,
  // RequestCertDialog::onAccept() does.
  connect(copy, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  root->addWidget(panel);
}

RequestCertDialog::RequestCertDialog(QWidget* parent) : EDialog(parent) {
  setWindowModality(Qt::WindowModal);
  EBrowser::setHelp(this, agentHelpDir(), "agent.chm::/13.htm");
  setSizeGripEnabled(true);
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::CreatingCertificateEnrollmentRequests);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);

  devices = new EComboPair(tt::SecurityDeviceColon, this);
  algorithms = new EComboPair(tt::AlgorithmColon, this);
  keyLengths = new EComboPair(tt::KeyLengthColon, this);
  hashes = new EComboPair(tt::HashAlgorithmColon, this);
  root->addWidget(devices);
  auto* keyRow = new QHBoxLayout;
  keyRow->addWidget(algorithms, 1);
  keyRow->addWidget(keyLengths);
  root->addLayout(keyRow);
  root->addWidget(hashes);
  algorithms->bind(devices);
  hashes->bind(devices);

  auto* subjectBox = new EGroupBox(tt::Subject, nullptr, this);
  auto* modes = new QHBoxLayout;
  byFields = new QRadioButton(tt::SplittedByFields, subjectBox);
  asString = new QRadioButton(tt::AsFormattedString, subjectBox);
  byFields->setChecked(true);
  modes->addWidget(byFields);
  modes->addWidget(asString);
  subjectBox->addLayout(modes);
  pages = new QStackedWidget;
  auto* fieldsPage = new QWidget;
  auto* fieldsLayout = new QVBoxLayout(fieldsPage);
  subject = buildSubjectFields(fieldsLayout, fieldsPage);
  auto* textPage = new QWidget;
  auto* textLayout = new QVBoxLayout(textPage);
  auto* hint = new QLabel(tt::FormatCCountryCodeSTStateLLocalityOOrgan, textPage);
  hint->setWordWrap(true);
  subjectText = new QPlainTextEdit(textPage);
  textLayout->addWidget(hint);
  textLayout->addWidget(subjectText);
  textLayout->addStretch();
  // The order matters: onDNToggled() selects page 0 for the separate fields and page 1 for the
  // formatted string.
  pages->addWidget(fieldsPage);
  pages->addWidget(textPage);
  subjectBox->layout()->addWidget(scrolled(pages, subjectBox));
  root->addWidget(subjectBox);

  auto* altBox = new EGroupBox(tt::SubjectAlternativeName, nullptr, this);
  auto* altPage = new QWidget;
  auto* altLayout = new QVBoxLayout(altPage);
  altNames = buildAltNameFields(altLayout, altPage);
  altBox->layout()->addWidget(scrolled(altPage, altBox));
  root->addWidget(altBox);

  auto* extBox = new EGroupBox(tt::Extensions, nullptr, this);
  extensions = buildExtensionFields(extBox);
  root->addWidget(extBox);

  exportable = new ECheckBox(tt::MarkPrivateKeyAsExportableIfPossible, this);
  root->addWidget(exportable);
  signerRow = new SignerRow(tt::SignRequestUsingCertificateColon, this);
  signerRow->list()->setMinimumContentsLength(10);
  signerRow->list()->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // This connection has to exist before fillSignerCertificates() runs, since that may tick the
  // box.
  connect(signerRow->box(), &QCheckBox::toggled, signerRow->list(), &QWidget::setEnabled);
  root->addWidget(signerRow);
  fillSignerCertificates();
  root->addStretch();
  auto* panel = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  connect(panel, &EButtonPanel::ok, this, &RequestCertDialog::onAccept);
  connect(panel, &EButtonPanel::cancel, this, &QDialog::reject);
  root->addWidget(panel);

  connect(byFields, &QRadioButton::toggled, this, &RequestCertDialog::onDNToggled);
  connect(asString, &QRadioButton::toggled, this, &RequestCertDialog::onDNToggled);
  // Filling comes before the connections below, so adding rows does not start a round of daemon
  // queries. The first device is then handled once by the explicit onSelectDevice(0).
  fillDevices();
  connect(devices->getWidget(), qOverload<int>(&QComboBox::currentIndexChanged), this,
          &RequestCertDialog::onSelectDevice);
  connect(algorithms->getWidget(), qOverload<int>(&QComboBox::currentIndexChanged), this,
          &RequestCertDialog::onSelectAlgorithm);
  if (devices->count() > 0) onSelectDevice(0);
}

// Offers the tokens for which the daemon reports at least one key type. The item id holds the
// token's index in `tokens`, because skipped tokens make rows and indexes differ: if the second of
// three tokens has no key types, rows 0 and 1 carry the ids 0 and 2.
void RequestCertDialog::fillDevices() {
  devices->clear();
  tokens.clear();
  // A failed call may have filled part of the list, so the list is emptied again.
  if (!certs::daemonCall(false, [&] { return VpnCertsGUIController(this).GetTokensList(tokens); })) tokens.clear();
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::vector<CertRequestKeyInfo> types;
    const PKCS11::TokenInfo token = tokens[i];
    const bool read =
        certs::daemonCall(false, [&] { return VpnCertsGUIController(this).GetCertRequestKeyInfo(token, types); });
    if (read && !types.empty()) devices->getWidget()->add(QString::fromUtf8(token.label.c_str()), static_cast<int>(i));
  }
}

// Queries the key types again for the chosen token and rebuilds everything that depends on them.
// The lists are emptied first, so an invalid row or a failed query leaves no algorithm to choose,
// and onAccept() then refuses.
void RequestCertDialog::onSelectDevice(int index) {
  algorithms->clear();
  keyTypes.clear();
  if (index < 0) return;
  const int id = devices->getId(index);
  if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return;
  const PKCS11::TokenInfo token = tokens[static_cast<size_t>(id)];
  std::vector<CertRequestKeyInfo> types;
  if (!certs::daemonCall(false, [&] { return VpnCertsGUIController(this).GetCertRequestKeyInfo(token, types); })) {
    types.clear();
  }
  keyTypes = types;
  // Adding the first item and setting the index would both emit currentIndexChanged. With the
  // signals blocked, onSelectAlgorithm() runs once, from the explicit call below, after the list
  // is complete.
  const QSignalBlocker quiet(algorithms->getWidget());
  for (const CertRequestKeyInfo& type : keyTypes) algorithms->getWidget()->add(algorithmText(type.keyAlg));
  if (!keyTypes.empty()) algorithms->setCurrentIndex(0);
  // With no key types, -1 makes onSelectAlgorithm() empty the length and hash lists and stop.
  onSelectAlgorithm(keyTypes.empty() ? -1 : 0);
}

// Key lengths and hashes are added in the order of `keyBits` and `hashAlgs`, without skipping any,
// because onAccept() uses their rows as indexes into those vectors.
void RequestCertDialog::onSelectAlgorithm(int index) {
  keyLengths->clear();
  hashes->clear();
  if (index < 0 || static_cast<size_t>(index) >= keyTypes.size()) return;
  const CertRequestKeyInfo& type = keyTypes[static_cast<size_t>(index)];
  for (uint32_t bits : type.keyBits) keyLengths->getWidget()->add(QString::number(bits));
  if (keyLengths->count() > 0) keyLengths->setCurrentIndex(0);
  for (uint32_t hash : type.hashAlgs) hashes->getWidget()->add(algorithmText(hash));
  if (hashes->count() > 0) hashes->setCurrentIndex(0);
  const int id = devices->getCurrentId();
  // The extension fields depend on both the token and the key type, so they are refreshed on a
  // change of either; a change of device arrives here through onSelectDevice().
  if (id >= 0 && static_cast<size_t>(id) < tokens.size()) extensions.refresh(tokens[static_cast<size_t>(id)], type);
}

void RequestCertDialog::onDNToggled() { pages->setCurrentIndex(asString->isChecked() ? 1 : 0); }

// Lists the personal certificates that can sign the request and preselects the one named in the
// administrator settings. The row starts disabled and is enabled at the end, once it holds real
// entries. Failing to load the settings merely leaves no default, while failing to list the
// certificates leaves the row disabled.
void RequestCertDialog::fillSignerCertificates() {
  signerRow->setEnabled(false);
  std::string defaultSigner;
  ZOZIDUV::Client::ADMIN admin;
  if (certs::daemonCall(false, [&] { return admin.load(); })) defaultSigner = admin.CMS_SIGN_CERT.value;
  std::vector<CertInfo> certificates;
  std::vector<PKCS11::TokenInfo> holders;
  const bool listed = certs::daemonCall(
      false, [&] { return VpnCertsGUIController(signerRow).EnumCertificates(0, certificates, holders); });
  bool found = false;
  if (listed) {
    for (const CertInfo& cert : certificates) {
      if (cert.kind != CertKindPersonal) continue;
      // The label is for display; the subject stored with the item is what onAccept() passes on as
      // the signer.
      signerRow->addItem(certs::certificateLabel(cert), cert.subject);
      if (!found && !defaultSigner.empty() && cert.subject == defaultSigner) {
        // The item just added is the last one, hence count - 1. `found` stops at the first match,
        // so a later certificate with the same subject does not take over the selection.
        signerRow->list()->setCurrentIndex(signerRow->list()->count() - 1);
        found = true;
      }
    }
  }
  if (signerRow->list()->count() == 0) {
    // The message stands in the list as an ordinary entry without a certificate behind it, so the
    // function returns with the row still disabled.
    signerRow->list()->add(tt::CannotGetCertificateList);
    return;
  }
  if (found) signerRow->box()->setChecked(true);
  // The toggled signal comes only when the tick changes. If no default was found the box may never
  // have emitted it, so the list's state is set here directly.
  signerRow->list()->setEnabled(signerRow->box()->isChecked());
  signerRow->setEnabled(true);
}

// Validates the choices, fills the request and sends it. Each check that fails returns before
// accept(), so the dialog stays open and the user can correct the entries.
void RequestCertDialog::onAccept() {
  if (devices->getCurrentText().isEmpty() || algorithms->getCurrentText().isEmpty() ||
      keyLengths->getCurrentText().isEmpty()) {
    EMessage::erro(this, tt::WrongKeyAlgorithm);
    return;
  }
  const int typeRow = algorithms->getCurrentIndex();
  const int bitsRow = keyLengths->getCurrentIndex();
  const int hashRow = hashes->getCurrentIndex();
  if (typeRow < 0 || static_cast<size_t>(typeRow) >= keyTypes.size()) {
    EMessage::erro(this, tt::WrongKeyAlgorithm);
    return;
  }
  const CertRequestKeyInfo& type = keyTypes[static_cast<size_t>(typeRow)];
  // A key type without a hash algorithm cannot sign its request.
  if (hashRow < 0 || static_cast<size_t>(hashRow) >= type.hashAlgs.size() || bitsRow < 0 ||
      static_cast<size_t>(bitsRow) >= type.keyBits.size()) {
    EMessage::erro(this, tt::WrongKeyAlgorithm);
    return;
  }
  if (asString->isChecked() && subjectText->toPlainText().isEmpty()) {
    EMessage::erro(this, tt::EmptySubject);
    return;
  }
  CertRequestInfo request;
  request.keyAlg = type.keyAlg;
  request.hashAlg = type.hashAlgs[static_cast<size_t>(hashRow)];
  request.keyBits = type.keyBits[static_cast<size_t>(bitsRow)];
  if (asString->isChecked()) {
    const QByteArray typed = subjectText->toPlainText().toUtf8();
    // The typed subject is normalized straight into request.subject; text that cannot be parsed as
    // a DN ends the attempt before the daemon is called.
    if (!static_cast<bool>(printable_dn_normalize_r(std::string(typed.constData(), static_cast<size_t>(typed.size())),
                                                    request.subject, nullptr, OID_MAP_HANDLE_DEFAULT_FILE))) {
      EMessage::erro(this, tt::DNValueMalformed);
      return;
    }
  } else {
    // The subject fields need a target of their own that points at request.subject. The
    // alternative names and extensions below are collected into the request as a whole.
    RequestTarget dn;
    dn.dn = &request.subject;
    if (!collectAttrs(subject, dn, this)) return;
  }
  RequestTarget target;
  target.request = &request;
  if (!collectAttrs(altNames, target, this) || !collectAttrs(extensions, target, this)) return;
  request.exportable = exportable->isChecked();
  if (signerRow->box()->isChecked()) {
    // Form 1 goes with a signing certificate, which is identified by the subject DN stored with
    // the selected list item.
    request.requestForm = 1;
    if (const std::string* dn = signerRow->currentData()) request.signer = *dn;
  }
  // The token is found through the item id rather than the row, since fillDevices() may have
  // skipped tokens.
  const int id = devices->getCurrentId();
  if (id < 0 || static_cast<size_t>(id) >= tokens.size()) {
    EMessage::erro(this, tt::WrongKeyAlgorithm);
    return;
  }
  const PKCS11::TokenInfo token = tokens[static_cast<size_t>(id)];
  text.clear();
  // The template argument is spelled out so that the result is a uint32_t whatever type the
  // failure constant has. A reply that is too short comes back as MakeCertRequestError and is
  // reported like other failures.
  const uint32_t result = certs::daemonCall<uint32_t>(
      MakeCertRequestError, [&] { return VpnCertsGUIController(this).MakeCertRequest(token, request, text); });
  if (result != MakeCertRequestOk) {
    EMessage::erro(this, requestResultText(result));
    return;
  }
  ResultDialog shown(this, text);
  // The request already exists at this point, so the dialog closes below whichever button is
  // pressed; the answer decides just whether the text is copied.
  if (shown.exec() == QDialog::Accepted) {
    shown.textView()->selectAll();
    // The clipboard gets the view's whole text; the selection made above is not its source.
    QApplication::clipboard()->setText(shown.textView()->toPlainText());
  }
  accept();
}
