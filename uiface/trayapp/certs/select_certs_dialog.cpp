/*
 * Lets the user decide which certificates and CRLs to import and to which token, and in a second
 * dialog pick one user certificate. Two table models keep a mode and a token index per row, edited
 * through combo boxes in the first two columns. Changing the mode resets the token, and
 * selections() turns the rows into ImportSelection records. SelectCertsDialog creates a table only
 * for a non-empty list, so its other methods test the pointers first. Rows, options and CRLs share
 * one index, and that index identifies the item in the result.
 */
#include "certs/select_certs_dialog.h"
#include <widgetlib/plain_text.h>

#include "catalogue.h"
#include "certs/cert_options_dialog.h"
#include "certs/cert_texts.h"
#include "images.h"

#include <dirmap/dirmap.h>
#include <derkit/pki_alg.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/resource.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSettings>
#include <QVBoxLayout>

namespace {

// The order must follow the cases in ECertSelectModel::getCell, and the count is the 6 passed to
// the base constructor.
const QString* const kCertColumns[] = {&tt::ImportMode, &tt::SecurityDevice, &tt::Subject,
                                       &tt::IssuedBy,   &tt::ExpirationDate, &tt::SerialNumber};
// Likewise tied to ECRLSelectModel::getCell and the 5 passed to its base.
const QString* const kCrlColumns[] = {&tt::ImportMode, &tt::SecurityDevice, &tt::IssuedBy, &tt::LastUpdate,
                                      &tt::NextUpdate};

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The mode texts of a certificate row (with key or not) and of a CRL row, in mode order.
QStringList certModeTexts(bool withKey) {
  // The position of a text is the mode stored in the row: 0 skips the item, 1 imports it plainly,
  // and 2 imports it with its key or as trusted. selections() depends on these numbers.
  if (withKey) return {tt::DoNotImport, tt::WithoutKey, tt::WithKey};
  return {tt::DoNotImport, tt::Import, tt::Trusted};
}
QStringList crlModeTexts() { return {tt::DoNotImport, tt::Import}; }

QString modeText(const QStringList& texts, uint32_t mode) {
  // A mode beyond the list gives an empty text: mode 2 has one for certificates but none for CRLs.
  return mode < static_cast<uint32_t>(texts.size()) ? texts[static_cast<int>(mode)] : QString();
}

ETableEx* makeTable(QWidget* parent, ETableModelEx* model) {
  auto* table = new ETableEx(CELL_TEXT | CELL_COMBO_BOX, model, true, parent);
  // CurrentChanged opens the editor as soon as a cell becomes current, so the combo box appears
  // without a double click.
  table->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                         QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  table->adjustSizeHintToContent();
  return table;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

ECertSelectModel::ECertSelectModel(const std::vector<PKCS11::TokenInfo>& tokenList,
                                   const std::vector<CertImportOption>& optionList)
    : ETableModelEx(6, const_cast<const QString**>(kCertColumns)), tokens(tokenList), options(optionList) {
  rows.resize(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    const CertInfo& cert = options[i].info;
    const bool selfSignedAuthority = cert.isCA && cert.subject == cert.issuer;
    // Preselects mode 2 for an item with a key and for a CA whose subject equals its issuer, and
    // mode 1 for the rest. A CA certificate issued by another authority thus starts at 1.
    rows[i].mode = options[i].mode != CertImportPersonal && !selfSignedAuthority ? 1 : 2;
    // Has to follow the mode, which chooseToken reads.
    chooseToken(i);
  }
}

// Stores an index into the token list, or -1 when there is none to offer. With option tokens {2,
// 3}, mode 2 picks token 2, while the other modes start at token 0 of the full list.
void ECertSelectModel::chooseToken(size_t row) {
  if (rows[row].mode == 2) {
    rows[row].token = options[row].tokens.empty() ? -1 : static_cast<int32_t>(options[row].tokens.front());
  } else {
    rows[row].token = tokens.empty() ? -1 : 0;
  }
}

// Tells whether the row has a token to show or choose. A skipped row has none, and neither has a
// mode 2 row whose option names no tokens. The row must be in range, as it is not checked here.
bool ECertSelectModel::hasDevice(int row) const {
  const Row& r = rows[static_cast<size_t>(row)];
  if (r.token < 0 || static_cast<size_t>(r.token) >= tokens.size() || r.mode == 0) return false;
  return !(r.mode == 2 && options[static_cast<size_t>(row)].tokens.empty());
}

QString ECertSelectModel::getCell(int row, int column) const {
  if (row < 0 || row >= getRowCount()) return {};
  const CertInfo& cert = options[static_cast<size_t>(row)].info;
  switch (column) {
    case 0:
      return modeText(certModeTexts(withKey(row)), rows[static_cast<size_t>(row)].mode);
    case 1:
      // hasDevice has already checked the token index against the list, so it can be used
      // directly.
      return hasDevice(row) ? utf8(tokens[static_cast<size_t>(rowToken(row))].label) : QString(tt::NoUsableDevice);
    case 2:
      return utf8(cert.subject);
    case 3:
      return utf8(cert.issuer);
    case 4:
      return certs::timeText(cert.validTo);
    case 5:
      return utf8(cert.serial);
    default:
      return {};
  }
}

QString ECertSelectModel::getCellToolTip(int row, int column) const {
  // Qt tool tips may read text as rich text, and subject and issuer names come from the
  // certificate, so the cell text passes through shownAsWritten first.
  return widgetlib_detail::shownAsWritten(getCell(row, column));
}

int ECertSelectModel::getCellType(int row, int column) const {
  if (column == 0) return CELL_COMBO_BOX;
  // Follows the same test as getCell, so the "no usable device" text is not offered as a list.
  if (column == 1) return hasDevice(row) ? CELL_COMBO_BOX : CELL_TEXT;
  return CELL_TEXT;
}

void ECertSelectModel::fillComboBox(int row, int column, EComboBox* box) {
  if (column == 0) {
    const QStringList texts = certModeTexts(withKey(row));
    for (int i = 0; i < texts.size(); ++i) box->add(texts[i], i);
    // Items were added in mode order, so the mode is also the position.
    box->setCurrentIndex(static_cast<int>(rowMode(row)));
  } else if (column == 1) {
    // Mode 2 offers only the tokens named by the option; the other modes offer all of them.
    if (rowMode(row) == 2) {
      for (uint32_t t : options[static_cast<size_t>(row)].tokens) {
        // The item id is the token's index in the full list, not its place in the box: for option
        // tokens {2, 3} the places 0 and 1 carry ids 2 and 3. Indexes outside the list are left
        // out.
        if (t < tokens.size()) box->add(utf8(tokens[t].label), static_cast<int>(t));
      }
    } else {
      for (size_t t = 0; t < tokens.size(); ++t) box->add(utf8(tokens[t].label), static_cast<int>(t));
    }
    // Selects by id for that reason; a position would point at the wrong token in a shortened
    // list.
    box->setCurrentId(rowToken(row));
  }
}

void ECertSelectModel::setComboBox(int row, int column, EComboBox* box) {
  Row& r = rows[static_cast<size_t>(row)];
  if (column == 0) {
    const int chosen = box->currentIndex();
    r.mode = chosen < 0 ? 2 : static_cast<uint32_t>(chosen);
    // The new mode may allow other tokens, so an earlier device choice is replaced, and the device
    // cell is refreshed to show it.
    chooseToken(static_cast<size_t>(row));
    refreshCell(row, 1);
  } else if (column == 1) {
    r.token = box->getCurrentId();
  }
}

// Appends without clearing; getSelectedCerts empties the vector beforehand.
void ECertSelectModel::selections(std::vector<ImportSelection>& out) const {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].mode == 0 || rows[i].token < 0) continue;
    const bool isKey = options[i].mode == CertImportPersonal;
    // Mode 2 means personal for an item with a key and trusted for one without, while mode 1 gives
    // CertImportOther for both. Row 3 with mode 1 and token 0 becomes {3, 0, CertImportOther}.
    const uint32_t mode = rows[i].mode == 2 ? (isKey ? CertImportPersonal : CertImportTrusted) : CertImportOther;
    out.push_back({static_cast<uint32_t>(i), rows[i].token, mode});
  }
}

ECRLSelectModel::ECRLSelectModel(const std::vector<PKCS11::TokenInfo>& tokenList, const std::vector<CRLInfo>& crlList)
    : ETableModelEx(5, const_cast<const QString**>(kCrlColumns)), tokens(tokenList), crls(crlList) {
  // Each CRL starts as "import" to the first token, or with -1 when there are no tokens.
  rows.assign(crls.size(), Row{1, tokens.empty() ? -1 : 0});
}

QString ECRLSelectModel::getCell(int row, int column) const {
  if (row < 0 || row >= getRowCount()) return {};
  const CRLInfo& crl = crls[static_cast<size_t>(row)];
  const int32_t token = rowToken(row);
  switch (column) {
    case 0:
      return modeText(crlModeTexts(), rowMode(row));
    case 1:
      // The index is checked here because this model has no counterpart to hasDevice.
      return token >= 0 && static_cast<size_t>(token) < tokens.size() ? utf8(tokens[static_cast<size_t>(token)].label)
                                                                      : QString(tt::NoUsableDevice);
    case 2:
      return utf8(crl.issuer);
    case 3:
      return certs::timeText(crl.thisUpdate);
    case 4:
      return certs::timeText(crl.nextUpdate);
    default:
      return {};
  }
}

QString ECRLSelectModel::getCellToolTip(int row, int column) const {
  return widgetlib_detail::shownAsWritten(getCell(row, column));
}

int ECRLSelectModel::getCellType(int row, int column) const {
  if (column == 0) return CELL_COMBO_BOX;
  if (column == 1) return rowToken(row) < 0 ? CELL_TEXT : CELL_COMBO_BOX;
  return CELL_TEXT;
}

void ECRLSelectModel::fillComboBox(int row, int column, EComboBox* box) {
  if (column == 0) {
    const QStringList texts = crlModeTexts();
    for (int i = 0; i < texts.size(); ++i) box->add(texts[i], i);
    // As in the certificate table, the mode doubles as the item's position.
    box->setCurrentIndex(static_cast<int>(rowMode(row)));
  } else if (column == 1 && !tokens.empty() && rowMode(row) != 0) {
    // A CRL may go to any token, so the full list is offered, again with token indexes as ids.
    for (size_t t = 0; t < tokens.size(); ++t) box->add(utf8(tokens[t].label), static_cast<int>(t));
    box->setCurrentId(rowToken(row));
  }
}

void ECRLSelectModel::setComboBox(int row, int column, EComboBox* box) {
  Row& r = rows[static_cast<size_t>(row)];
  if (column == 0) {
    const int chosen = box->currentIndex();
    // With no item chosen the CRL is not imported.
    r.mode = chosen < 0 ? 0 : static_cast<uint32_t>(chosen);
    // A mode change returns the device to the first token, so an earlier choice is not kept.
    r.token = tokens.empty() ? -1 : 0;
    refreshCell(row, 1);
  } else if (column == 1) {
    r.token = box->getCurrentId();
  }
}

void ECRLSelectModel::selections(std::vector<ImportSelection>& out) const {
  for (size_t i = 0; i < rows.size(); ++i) {
    // The third value is a fixed 0, since a CRL row has no import kind to tell apart.
    if (rows[i].mode != 0 && rows[i].token >= 0) out.push_back({static_cast<uint32_t>(i), rows[i].token, 0});
  }
}

SelectCertsDialog::SelectCertsDialog(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens,
                                     const std::vector<CertImportOption>& options, const std::vector<CRLInfo>& crls)
    : EStateDialog(parent, "SelectCertsDialog") {
  EBrowser::setHelp(this, agentHelpDir(), "agent.chm::/13.htm");
  setSizeGripEnabled(true);
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::SelectCertificateSToImport);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  if (!options.empty()) {
    root->addWidget(wrappedLabel(tt::SelectCertificatesForImportAndSelectAppr, this));
    certModel = new ECertSelectModel(tokens, options);
    certTable = makeTable(this, certModel);
    root->addWidget(certTable, 1);
  }
  if (!crls.empty()) {
    root->addWidget(wrappedLabel(tt::SelectCRLForImportAndSelectAppropriateOp, this));
    crlModel = new ECRLSelectModel(tokens, crls);
    crlTableView = makeTable(this, crlModel);
    root->addWidget(crlTableView, 1);
  }
  // The export option concerns private keys only, so the check box is created only when at least
  // one item has a key.
  const bool anyKey = std::any_of(options.begin(), options.end(),
                                  [](const CertImportOption& o) { return o.mode == CertImportPersonal; });
  if (anyKey) {
    exportable = new ECheckBox(tt::MarkPrivateKeyAsExportableIfPossible, this);
    exportable->setChecked(true);
    root->addWidget(exportable);
  }
  panel = new EButtonPanel(this, EButtonPanel::Next | EButtonPanel::Cancel);
  connect(panel, &EButtonPanel::ok, this, &QDialog::accept);
  connect(panel, &EButtonPanel::cancel, this, &QDialog::reject);
  root->addWidget(panel);
  if (tokens.empty()) {
    // The message hangs on the parent because this dialog is still being built. Without a token
    // nothing can be imported, so only Cancel stays usable.
    EMessage::erro(parent, tt::ThereAreNoSecurityDevices);
    panel->enableOK(false);
  }
  // Comes last so that the tables exist when their stored state is restored.
  EState::loadState();
}

void SelectCertsDialog::getSelectedCerts(std::vector<ImportSelection>& selections, bool& exportableKey) const {
  selections.clear();
  if (certModel) certModel->selections(selections);
  // Without the check box, that is with no key among the items, the answer is false.
  exportableKey = exportable && exportable->isChecked();
}

void SelectCertsDialog::getSelectedCRLs(std::vector<ImportSelection>& selections) const {
  selections.clear();
  if (crlModel) crlModel->selections(selections);
}

// The table keys must match those in loadState. A table that was not created this time is skipped
// and writes nothing.
void SelectCertsDialog::saveState(QSettings& settings) {
  EStateDialog::saveState(settings);
  if (certTable) certTable->saveState(settings, "CertTable");
  if (crlTableView) crlTableView->saveState(settings, "CRLTable");
}

void SelectCertsDialog::loadState(QSettings& settings) {
  EStateDialog::loadState(settings);
  if (certTable) certTable->loadState(settings, "CertTable");
  if (crlTableView) crlTableView->loadState(settings, "CRLTable");
}

// The two lists run in parallel: the token at index i belongs to the certificate at index i.
SelectUserCertDialog::SelectUserCertDialog(QWidget* parent, const std::vector<CertInfo>& certificateList,
                                           const std::vector<PKCS11::TokenInfo>& tokenList)
    : EStateDialog(parent, "SelectUserCertDialog", Qt::WindowStaysOnTopHint),
      certificates(certificateList),
      tokens(tokenList) {
  setSizeGripEnabled(true);
  setWindowTitle(tt::SelectUserCertificate);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  combo = new EComboBox(this);
  for (size_t i = 0; i < certificates.size(); ++i) {
    const CertInfo& cert = certificates[i];
    // The item id is the certificate's index, which currentId() hands back to the caller.
    combo->add(certs::certificateName(cert), static_cast<int>(i));
  }
  if (!certificates.empty()) combo->setCurrentIndex(0);
  auto* row = new QHBoxLayout;
  row->addWidget(combo, 1);
  auto* details = new EButton(tt::DetailsDots, this);
  connect(details, &QPushButton::clicked, this, &SelectUserCertDialog::onCertDetails);
  row->addWidget(details);
  root->addLayout(row);
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  connect(buttons, &EButtonPanel::ok, this, &QDialog::accept);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  root->addWidget(buttons);
  EState::loadState();
}

int SelectUserCertDialog::currentId() const { return combo->getCurrentId(); }

void SelectUserCertDialog::onCertDetails() {
  const int i = currentId();
  // Covers an empty selection and a token list shorter than the certificate list; the button then
  // does nothing.
  if (i < 0 || static_cast<size_t>(i) >= certificates.size() || static_cast<size_t>(i) >= tokens.size()) return;
  CertOptionsDialog dialog(this, tokens[static_cast<size_t>(i)], certificates[static_cast<size_t>(i)]);
  // The details window opens only if its constructor managed to read the details.
  if (dialog.detailsRead()) dialog.exec();
}
