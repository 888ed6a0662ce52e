/*
 * Builds the properties dialog of one certificate and the split button that starts its
 * verification. The constructor asks the daemon for the certification path, draws it as a single
 * branch, and then shows the parameters of the certificate it was given. Selecting a tree item
 * maps its depth back to an index in the stored path and reads that certificate's details again;
 * selecting a parameter row copies its value into the text view below. The free functions turn
 * certificate fields into labelled rows and tree items and keep no state.
 */
#include "certs/cert_options_dialog.h"
#include <widgetlib/plain_text.h>

#include "catalogue.h"
#include "certs/cert_texts.h"
#include "certs/daemon_call.h"
#include "images.h"

#include <derkit/pki_alg.h>
#include <uilogic/client_groups.h>
#include <uilogic/variants.h>
#include <widgetlib/emessage.h>
#include <widgetlib/etablewidget.h>
#include <widgetlib/resource.h>

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <qdrawutil.h>

namespace {

// The position is the parameter id used by fillCertParameters, so entries must not be reordered or
// removed: id 19 has to stay Serial and id 24 ValidFrom. The table stores addresses, so a label is
// read when it is looked up.
const QString* const kParameterLabels[] = {
    &tt::Version,
    &tt::PublicKey,
    &tt::FingerprintMD5,
    &tt::FingerprintSHA1,
    &tt::AuthorityKeyIdentifier,
    &tt::SubjectKeyIdentifier,
    &tt::KeyUsage,
    &tt::PrivateKeyUsagePeriod,
    &tt::CertificatePolicies,
    &tt::PolicyMappings,
    &tt::SubjectAltName,
    &tt::IssuerAltName,
    &tt::SubjectDirectoryAttributes,
    &tt::BasicConstraints,
    &tt::NameConstraints,
    &tt::PolicyConstraints,
    &tt::ExtKeyUsage,
    &tt::CRLDistributionPoints,
    &tt::AuthorityInfoAccess,
    &tt::Serial,
    &tt::Issuer,
    &tt::Subject,
    &tt::SignAlgorithm,
    &tt::KeyAlgorithm,
    &tt::ValidFrom,
    &tt::ValidTo,
    &tt::PrivateKeyValidTo,
    &tt::UnknownParameter,
};

// A UTF-8 text up to its first zero byte.
QString text(const std::string& s) { return QString::fromUtf8(s.c_str()); }

// The cells take the strings as they are, but Qt renders a tool tip that looks like markup as rich
// text, so the tool tips go through shownAsWritten.
void addRow(ETableWidget* table, const QString& label, const QString& value) {
  const int row = table->addRow();
  table->setCell(row, 0, label, nullptr, nullptr);
  table->setCell(row, 1, value, nullptr, nullptr);
  table->getCell(row, 0).toolTip = widgetlib_detail::shownAsWritten(label);
  table->getCell(row, 1).toolTip = widgetlib_detail::shownAsWritten(value);
}

void addParameterRow(ETableWidget* table, int id, const QString& value) {
  addRow(table, certParameterLabel(id), value);
}

// Needs an item that already belongs to a tree, because QTreeWidgetItem::setExpanded does nothing
// without a view. Both callers attach the item first.
QTreeWidgetItem* fillChainItem(QTreeWidgetItem* item, const PKCS11::TokenInfo& token, const CertInfo& cert) {
  item->setText(0, text(cert.subject));
  item->setToolTip(0, widgetlib_detail::shownAsWritten(text(cert.subject)));
  item->setText(1, text(token.label));
  item->setToolTip(1, widgetlib_detail::shownAsWritten(text(token.label)));
  item->setExpanded(true);
  return item;
}

}  // namespace

QString certParameterLabel(int id) {
  // The array size is the upper bound, so a label appended to the table is reachable without a
  // change here.
  if (id < 0 || id >= static_cast<int>(std::size(kParameterLabels))) return tt::UnknownParameter;
  return *kParameterLabels[id];
}

QString certParameterTime(PackedTime t) {
  // The year sits above bit 40 of the packed value. 1965 and 3001 give GMT text if the packed time
  // is valid; 1970 to 3000, years before 1900 and invalid values take the local branch.
  const uint64_t year = t >> 40;
  std::string out;
  if (year >= 1900 && (year < 1970 || year > 3000) && packed_time_valid(t)) {
    packed_time_append_gmt(t, out);
  } else {
    packed_time_append_local(t, out);
  }
  return QString::fromUtf8(out.c_str());
}

QTreeWidgetItem* addChainTopItem(QTreeWidget* tree, const PKCS11::TokenInfo& token, const CertInfo& cert) {
  // The literal 0 selects the constructor that takes an item type, so the item has no tree until
  // addTopLevelItem, which therefore comes before the fill.
  auto* item = new QTreeWidgetItem(0);
  tree->addTopLevelItem(item);
  return fillChainItem(item, token, cert);
}

QTreeWidgetItem* addChainChildItem(QTreeWidgetItem* parent, const PKCS11::TokenInfo& token, const CertInfo& cert) {
  auto* item = new QTreeWidgetItem(parent, 0);
  return fillChainItem(item, token, cert);
}

// Appends rows in display order, which differs from id order; the caller clears the table first.
// Version comes first and is thus the row showCertDetails selects. Optional values are left out
// when absent, while names, algorithms and fingerprints get a row even if empty.
void fillCertParameters(const CertInfo& cert, const CertExtentions& ext, const std::string& publicKey,
                        ETableWidget* table) {
  addParameterRow(table, 0, QStringLiteral("V%1").arg(cert.version));
  addParameterRow(table, 19, text(cert.serial));
  addParameterRow(table, 20, text(cert.issuer));
  addParameterRow(table, 21, text(cert.subject));
  const char* unknown = "Unknown";
  addParameterRow(table, 22, QString::fromUtf8(PKI_ALG_TO_STR(cert.signAlg, unknown)));
  QString keyAlgorithm = QString::fromUtf8(PKI_ALG_TO_STR(cert.keyAlg, unknown));
  // A size of 0 means there is nothing to show; 2048 appends "(2048 Bits)" directly after the
  // algorithm name.
  if (cert.keyBits != 0) keyAlgorithm += QStringLiteral("(%1 Bits)").arg(cert.keyBits);
  addParameterRow(table, 23, keyAlgorithm);
  if (!publicKey.empty()) {
    std::string hex;
    hex_append_upper(publicKey.data(), publicKey.size(), hex, ' ');
    addParameterRow(table, 1, QString::fromLatin1(hex.c_str()));
  }
  if (cert.validFrom != kNoPackedTime) addParameterRow(table, 24, certParameterTime(cert.validFrom));
  if (cert.validTo != kNoPackedTime) addParameterRow(table, 25, certParameterTime(cert.validTo));
  if (ext.privateKeyValidTo != kNoPackedTime) addParameterRow(table, 26, certParameterTime(ext.privateKeyValidTo));
  // Pairs each label id with its text. Id 12 has a label but no entry here, so this function adds
  // no row for it.
  const std::pair<int, const std::string*> extensions[] = {
      {4, &ext.authorityKeyId},         {5, &ext.subjectKeyId},         {6, &ext.keyUsage},
      {7, &ext.privateKeyUsagePeriod},  {8, &ext.certificatePolicies},  {9, &ext.policyMappings},
      {10, &ext.subjectAltName},        {11, &ext.issuerAltName},       {13, &ext.basicConstraints},
      {14, &ext.nameConstraints},       {15, &ext.policyConstraints},   {16, &ext.extendedKeyUsage},
      {17, &ext.crlDistributionPoints}, {18, &ext.authorityInfoAccess},
  };
  for (const auto& [id, value] : extensions) {
    // text() stops at the first zero byte, so a value that starts with one would give a blank row
    // although the string is not empty.
    if (!value->empty() && value->c_str()[0] != '\0') addParameterRow(table, id, text(*value));
  }
  // These extensions bring their own names and bypass the label table.
  for (const auto& [name, value] : ext.otherExtensions) addRow(table, text(name), text(value));
  addParameterRow(table, 2, text(ext.md5Fingerprint));
  addParameterRow(table, 3, text(ext.sha1Fingerprint));
}

EMenuButton::EMenuButton(const QString& label, int id) : EButton(label, nullptr), ownId(id) {
  // setMenu connects pressed to Qt's own popup handling, so the order matters: set the menu, drop
  // the connections of pressed, then connect onPressed. Disconnecting later would remove onPressed
  // as well.
  setMenu(new QMenu(this));
  // The menu opens only from the menu part, not on every press.
  disconnect(this, &QPushButton::pressed, nullptr, nullptr);
  connect(this, &QPushButton::pressed, this, &EMenuButton::onPressed);
  connect(this, &QPushButton::released, this, &EMenuButton::onReleased);
  connect(menu(), &QMenu::triggered, this, &EMenuButton::onMenuAction);
}

int EMenuButton::menuPartWidth() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  return style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, this) + 3;
}

// Qt calls this before it emits pressed, so the test also records for onPressed which part was
// hit; that is why menuPress is mutable. A point is in the menu part if moving it right by that
// part's width leaves the button: with a width of 100 and a menu part of 15, x = 90 becomes 105
// and opens the menu, x = 50 becomes 65 and does not.
bool EMenuButton::hitButton(const QPoint& pos) const {
  menuPress = false;
  if (!EButton::hitButton(pos)) return false;
  if (!EButton::hitButton(pos + QPoint(menuPartWidth(), 0))) menuPress = true;
  return true;
}

void EMenuButton::onPressed() {
  if (!menuPress) return;
  // Set before showMenu, which returns only after the menu has closed. By then onMenuAction or
  // another hit test may have cleared menuPress, and onReleased still has to know that this press
  // opened the menu.
  menuOpened = true;
  showMenu();
}

void EMenuButton::onReleased() {
  // A release that belongs to the menu only resets the two flags. Otherwise the default action's
  // number is reported, or the button's own id if the menu has no default.
  if (menuPress || menuOpened) {
    menuPress = menuOpened = false;
    return;
  }
  QAction* fallback = menu()->defaultAction();
  emit activated(fallback ? fallback->data().toInt() : ownId);
}

void EMenuButton::onMenuAction(QAction* action) {
  menuPress = false;
  emit activated(action->data().toInt());
}

// Draws the divider over the finished button, at the distance from the right edge that hitButton
// uses, so the line marks where the menu part begins. It moves by one pixel while the button is
// down.
void EMenuButton::paintEvent(QPaintEvent* event) {
  EButton::paintEvent(event);
  QStyleOptionButton option;
  initStyleOption(&option);
  QPainter painter(this);
  const int x = option.rect.right() - menuPartWidth();
  QPoint top(x, option.rect.top() + 4);
  QPoint bottom(x, option.rect.bottom() - 4);
  if (isDown()) {
    top += QPoint(1, 1);
    bottom += QPoint(1, 1);
  }
  qDrawShadeLine(&painter, top, bottom, option.palette, true, 1, 1);
}

CertOptionsDialog::CertOptionsDialog(QWidget* parent, const PKCS11::TokenInfo& token, const CertInfo& cert)
    : EStateDialog(parent, "CertOptionsDialog"), controller(this) {
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::CertificateOptions);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  tree = new QTreeWidget(this);
  tree->setColumnCount(2);
  tree->setHeaderLabels({tt::CertificateHierarchy, tt::Token});
  tree->setColumnWidth(0, 400);
  tree->setColumnWidth(1, 200);
  parameters = new ETableWidget(this, 2, nullptr);
  static const QString kNone;
  // Static, so the addresses passed to resetModel stay valid after the constructor returns.
  static const QString* kNoHeaders[] = {&kNone, &kNone};
  parameters->resetModel(2, kNoHeaders);
  parameters->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  parameters->setColumnWidth(0, 200);
  parameters->setColumnWidth(1, 400);
  parameters->adjustSizeHint();
  value = new QTextEdit(this);
  value->setReadOnly(true);
  root->addWidget(tree, 1);
  root->addWidget(parameters, 4);
  root->addWidget(new QLabel(tt::ValueDetailsColon, this), 0);
  root->addWidget(value, 2);

  // The path is accepted only if the call succeeds, it is not empty, and there is one token per
  // certificate, since both lists are read with the same index.
  if (certs::daemonCall(false, [&] { return controller.GetCertChain(token, cert, chainTokens, chain); }) &&
      !chain.empty() && chainTokens.size() == chain.size()) {
    QTreeWidgetItem* item = addChainTopItem(tree, chainTokens.back(), chain.back());
    // The last element is the top of the tree and index 0 the deepest item. With three
    // certificates, 2 is the top item, then 1 and 0 are nested below it; with one, the loop does
    // not run.
    for (size_t i = chain.size() - 1; i-- > 0;) item = addChainChildItem(item, chainTokens[i], chain[i]);
    // The selection signal is not connected yet, so this does not start certSelected; the
    // constructor loads the details itself at its end.
    tree->setCurrentItem(item);
  } else {
    // A failed call may leave partial lists. Empty ones make certSelected and verifyCert return at
    // once.
    chain.clear();
    chainTokens.clear();
  }

  auto* buttons = new EButtonPanel(this, EButtonPanel::OK);
  connect(buttons, &EButtonPanel::ok, this, &QDialog::accept);
  verify = new EMenuButton(tt::Verify, 0);
  const ZOZIDUV::Client::IKE ike;
  const QString title = QString::fromUtf8(ike.CRL_PROCESSING.labelText());
  // The list ends at the entry with neither text nor store name. Each action carries its mode
  // number as data, which reaches verifyCert through activated; mode 0 becomes the default for a
  // press outside the menu part.
  for (const ZOZIDUV::Variant* v = ZOZIDUV::CRL_PROC_VARIANTS; v->text || v->storeName; ++v) {
    QAction* action = verify->buttonMenu()->addAction(title + QStringLiteral(": ") + QString::fromUtf8(*v->text));
    action->setData(v->value);
    if (v->value == 0) verify->buttonMenu()->setDefaultAction(action);
  }
  buttons->layout()->addWidget(verify);
  root->addWidget(buttons, 0);

  connect(verify, &EMenuButton::activated, this, &CertOptionsDialog::verifyCert);
  connect(tree, &QTreeWidget::currentItemChanged, this, &CertOptionsDialog::certSelected);
  connect(parameters->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &CertOptionsDialog::parameterSelected);
  EState::loadState();
  showCertDetails(token, cert);
}

// Reloads the table and the value view for one certificate and records the outcome in details. On
// failure both stay empty and a message appears; closing is left to the caller, as certSelected
// does.
void CertOptionsDialog::showCertDetails(const PKCS11::TokenInfo& token, const CertInfo& cert) {
  parameters->removeAll();
  parameters->getModel()->beforeChanges();
  value->clear();
  // The daemon call works on a copy, so changes it makes to the certificate reach the rows but not
  // the caller's object.
  CertInfo copy = cert;
  CertExtentions extensions;
  std::string publicKey;
  details = certs::daemonCall(false, [&] { return controller.GetCertDetails(token, copy, extensions, publicKey); });
  if (details) fillCertParameters(copy, extensions, publicKey, parameters);
  // Runs on failure too, so that beforeChanges is always matched.
  parameters->getModel()->afterChanges();
  if (!details) {
    EMessage::erro(this, tt::CouldNotGetCertificateDetails);
    return;
  }
  if (parameters->rowCount() > 0) {
    parameters->setCurrentRow(0);
    // Set directly, because currentRowChanged does not fire if row 0 is already current.
    value->setPlainText(parameters->getText(0, 1));
  }
}

void CertOptionsDialog::parameterSelected(const QModelIndex& index, const QModelIndex&) {
  if (index.isValid()) value->setPlainText(parameters->getText(index.row(), 1));
}

void CertOptionsDialog::certSelected(QTreeWidgetItem* item, QTreeWidgetItem*) {
  if (!item || chain.empty()) return;
  size_t depth = 0;
  // The tree is a single branch, so the number of parents identifies the certificate. In a path of
  // three, the deepest item has depth 2 and maps to index 3 - 1 - 2 = 0.
  for (QTreeWidgetItem* up = item->parent(); up; up = up->parent()) ++depth;
  if (depth >= chain.size()) return;
  const size_t index = chain.size() - 1 - depth;
  // Copies: the event loop runs while the daemon answers.
  const PKCS11::TokenInfo token = chainTokens[index];
  const CertInfo cert = chain[index];
  showCertDetails(token, cert);
  // Without details there is nothing left to show, so the dialog closes with result 0.
  if (!details) done(0);
}

// Verifies the deepest certificate of the path, whichever tree item is selected. crlMode is the
// number stored in the chosen menu action.
void CertOptionsDialog::verifyCert(int crlMode) {
  if (chain.empty()) return;
  std::string verdict;
  const PKCS11::TokenInfo token = chainTokens[0];
  const CertInfo cert = chain[0];
  const bool valid = certs::daemonCall(
      false, [&] { return controller.VerifyCert(token, cert, static_cast<uint32_t>(crlMode), verdict); });
  if (valid) {
    EMessage::info(this, QStringLiteral("Verify ok (CRL proc: %1)").arg(crlMode));
  } else {
    // One pass over the pattern: a verdict holding "%2" stays as it is.
    EMessage::info(
        this, widgetlib_detail::shownAsWritten(QStringLiteral("Verify Fail: %1 (CRL proc: %2)")
                                                   .arg(QString::fromUtf8(verdict.c_str()), QString::number(crlMode)),
                                               Qt::WhiteSpaceNormal));
  }
}
