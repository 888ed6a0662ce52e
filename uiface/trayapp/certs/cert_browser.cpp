/*
 * Shows certificates, CRLs and preshared keys in a tabbed window and runs the import, export,
 * request and delete commands on them. reloadTable() is the centre: it fetches the current tab's
 * records through the GUI controller into certList, crlList or keyList, with tokenList in
 * parallel, and adds one row per record, so a row number is also the index into those lists.
 * Commands look up the selected row there, call the daemon through certs::daemonCall, then reload.
 * The member loaded tells which tab's records and column layout the table holds.
 * registerCertificatesWindow() hands the window and two certificate dialogs to the tray
 * application.
 */
#include "certs/cert_browser.h"
#include <widgetlib/plain_text.h>

#include "catalogue.h"
#include "certs/cert_options_dialog.h"
#include "certs/cert_texts.h"
#include "certs/daemon_call.h"
#include "certs/export_cert_dialog.h"
#include "certs/preshared_dialog.h"
#include "certs/request_cert_dialog.h"
#include "certs/select_certs_dialog.h"
#include "images.h"

#include <trayapp/gui_controllers.h>

#include <basecore/utf8file.h>
#include <dirmap/dirmap.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputdialogs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/etablewidget.h>
#include <widgetlib/etoolbar.h>
#include <widgetlib/resource.h>

#include <openssl/crypto.h>

#include <QAction>
#include <QHeaderView>
#include <QMenuBar>
#include <QSettings>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace {

constexpr int kInitialWidth = 820;
constexpr int kInitialHeight = 420;

// Serves as the blank heading. The arrays hold addresses rather than copies, so they do not depend
// on the tt texts being constructed first. Each array's length has to agree with the column count
// given to the table along with it.
const QString kNoTitle;
const QString* const kNoHeaders[] = {&kNoTitle, &kNoTitle, &kNoTitle, &kNoTitle, &kNoTitle};
const QString* const kCertHeaders[] = {&tt::Subject, &tt::IssuedBy, &tt::Token, &tt::ExpirationDate, &tt::Algorithm};
const QString* const kCrlHeaders[] = {&tt::IssuedBy, &tt::Token, &tt::LastUpdate, &tt::NextUpdate, &tt::Algorithm};
const QString* const kKeyHeaders[] = {&tt::Name, &tt::Token};
const QString* const kCertResultHeaders[] = {&kNoTitle, &tt::Message, &tt::CertificateSubject};
const QString* const kCrlResultHeaders[] = {&kNoTitle, &tt::Message, &tt::Issuer};

// The table's parameter type lacks the inner const. The arrays themselves are const objects, so
// this holds only as long as the table reads through the pointer and does not write.
const QString** headers(const QString* const* list) { return const_cast<const QString**>(list); }

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Removes const for the cell interface; the pixmap stays the resource's own and must not be
// changed or deleted. A null from the lookup passes through as a cell without a picture.
QPixmap* picture(int index) { return const_cast<QPixmap*>(Resource::getPixmap(index)); }

// The filters chosen last in the file dialogs, for as long as the process runs.
QString g_importFilter;
QString g_certFilter;
QString g_p7Filter;
QString g_p12Filter;

// Widths apply from column 0 rightwards; columns past the end of the list keep the width they
// have.
void setWidths(ETableWidget* table, std::initializer_list<int> widths) {
  int column = 0;
  for (int w : widths) table->setColumnWidth(column++, w);
}

// A cell whose tool tip shows its text as it is, markup or not.
void setTextCell(ETableWidget* table, int row, int column, const QString& text, QPixmap* pixmap = nullptr) {
  // The text goes in first, then the tool tip is set on that same cell. Only the tip needs the
  // conversion, because Qt would render a tip that looks like rich text as markup.
  table->setCell(row, column, text, pixmap, nullptr);
  table->getCell(row, column).toolTip = widgetlib_detail::shownAsWritten(text);
}

// Shared by both result tables, whose columns are status with picture, message and name. It does
// not announce the new row itself, so callers wrap it in beforeChanges() and afterChanges().
void addResultRow(ETableWidget* table, const certs::ResultText& text, const std::string& name) {
  const int row = table->addRow();
  setTextCell(table, row, 0, text.status, picture(text.picture));
  setTextCell(table, row, 1, text.message);
  setTextCell(table, row, 2, utf8(name));
}

// A delete question naming its record as it is, markup or not.
bool askDelete(QWidget* parent, const QString& question, const std::string& name) {
  // The name is inserted before the conversion, so markup in it is shown literally like the rest
  // of the question. Normal white space lets a long subject wrap instead of stretching the box.
  return EMessage::ask(parent, widgetlib_detail::shownAsWritten(question.arg(utf8(name)), Qt::WhiteSpaceNormal));
}

// Expects exactly three titles, matching the column count and the three widths.
ETableWidget* makeResultTable(QWidget* parent, const QString* const* titles) {
  auto* table = new ETableWidget(parent, 3, headers(titles));
  setWidths(table, {20, 200, 300});
  table->setWideColumn(2, true);
  table->adjustSizeHint();
  return table;
}

// The tab a certificate lands on after its import.
int importTargetTab(const CertInfo& cert, uint32_t mode) {
  // Mode decides within each kind: a CA certificate with mode 0 goes to Intermediate and with mode
  // 1 to Trusted, while any other certificate goes to Other or Personal respectively.
  if (cert.isCA) return mode != 0 ? ECertBrowser::TabTrusted : ECertBrowser::TabIntermediate;
  return mode != 0 ? ECertBrowser::TabPersonal : ECertBrowser::TabOther;
}

}  // namespace

// Both tables start empty. The caller adds its results, then calls finish() to settle which tables
// stay, and only then runs exec().
ImportResultDialog::ImportResultDialog(QWidget* parent) : EDialog(parent) {
  setSizeGripEnabled(true);
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::ImportResults);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  certTable = makeResultTable(this, kCertResultHeaders);
  crlResults = makeResultTable(this, kCrlResultHeaders);
  root->addWidget(certTable);
  root->addWidget(crlResults);
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK);
  connect(buttons, &EButtonPanel::ok, this, &QDialog::accept);
  root->addWidget(buttons);
}

// The table's store tells its views nothing of new rows: each is added inside a change of the whole model.
void ImportResultDialog::addCertificateResult(uint32_t result, const std::string& subject) {
  certTable->beforeChanges();
  addResultRow(certTable, certs::importCertResultText(result), subject);
  certTable->afterChanges();
}

void ImportResultDialog::addCrlResult(uint32_t result, const std::string& issuer) {
  crlResults->beforeChanges();
  addResultRow(crlResults, certs::importCrlResultText(result), issuer);
  crlResults->afterChanges();
}

// Call after the last result: a table is sized to the rows it has now, and one without rows is
// hidden, so importing only CRLs shows only the CRL table.
void ImportResultDialog::finish() {
  for (ETableWidget* table : {certTable, crlResults}) {
    if (table->rowCount() > 0) {
      table->adjustSizeHint();
    } else {
      table->hide();
    }
  }
}

// Builds the widgets but fetches nothing from the daemon; the first records arrive when the window
// is shown.
ECertBrowser::ECertBrowser()
    : EStateWindow(nullptr, "CertificatesWindow", tt::P1CertificatesAndKeys.arg(QString::fromUtf8(productName())),
                   img::kTbCertificates, -1, Qt::Window) {
  EBrowser::setHelp(this, agentHelpDir(), "agent.chm::/13.htm");

  // SLOT() stores the handler's name as text that Qt resolves at run time, so renaming a handler
  // here or in the class without the other still compiles but leaves a dead button.
  static const EToolBarItemData kItems[] = {
      {BtnImport, img::kImport, &tt::Import, SLOT(onImportCertificate()), nullptr, nullptr},
      {BtnPreshared, img::kImportkey, &tt::PreShared, SLOT(onImportPresharedKey()), nullptr, nullptr},
      {BtnRequest, img::kRequest, &tt::Request, SLOT(onRequestCertificate()), nullptr, nullptr},
      {BtnExport, img::kExport, &tt::Export, SLOT(onExportCertificate()), nullptr, nullptr},
      {BtnDelete, img::kTbDelete, &tt::Delete, SLOT(onDeleteCertificate()), nullptr, nullptr},
      {BtnRefresh, img::kTbActivate, &tt::Refresh, SLOT(onRefreshAction()), nullptr, nullptr},
  };
  tools = new EToolBar(this, EToolBar::MainStyle, true);
  tools->fill(this, kItems, static_cast<int>(std::size(kItems)));
  addToolBar(Qt::TopToolBarArea, tools);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Tab positions are compared directly with the Tab constants and, for certificates, passed to
  // the daemon call as the store number, so the order of these texts must follow the constants.
  tabs = new QTabBar(central);
  for (const QString* text :
       {&tt::Personal, &tt::TrustedRoot, &tt::Intermediate, &tt::OtherPeople, &tt::CRL, &tt::PreShared}) {
    tabs->addTab(*text);
  }
  tabs->setCurrentIndex(TabPersonal);
  tableWidget = new ETableWidget(central, 5, nullptr);
  // Five blank columns stand in until the first reload, which gives loadState() a header of the
  // certificate tables' shape to restore into.
  tableWidget->resetModel(5, headers(kNoHeaders));
  layout->addWidget(tabs, 0);
  layout->addWidget(tableWidget, 1);
  setCentralWidget(central);

  // Connected after the tabs are filled and the first one is selected, because both steps emit
  // currentChanged and would otherwise start a reload during construction.
  connect(tabs, &QTabBar::currentChanged, this, &ECertBrowser::tabChanged);
  connect(tableWidget, &QAbstractItemView::activated, this, &ECertBrowser::showParameters);

  // A picture that cannot be found gives an empty icon, so the menu entry still appears with its
  // text.
  const auto icon = [](int index) {
    const QPixmap* p = Resource::getPixmap(index);
    return p ? QIcon(*p) : QIcon();
  };
  certMenu = new QMenu(tt::Certificate, this);
  certMenu->addAction(icon(img::kImport), tt::ImportCertificate, this, &ECertBrowser::onImportCertificate);
  certMenu->addAction(icon(img::kImportkey), tt::ImportPresharedKey, this, &ECertBrowser::onImportPresharedKey);
  certMenu->addAction(icon(img::kRequest), tt::CertificateRequestGeneration, this, &ECertBrowser::onRequestCertificate);
  certMenu->addAction(icon(img::kExport), tt::ExportCertificate, this, &ECertBrowser::onExportCertificate);
  refreshAction = certMenu->addAction(icon(img::kTbActivate), tt::Refresh, this, &ECertBrowser::onRefreshAction);
  helpMenu = new QMenu(tt::Help, this);
  helpMenu->addAction(icon(img::kTbHelp), tt::WorkingWithCertificatesAndKeys, this, &ECertBrowser::onHelpCertificates);
  helpMenu->addSeparator();
  helpMenu->addAction(icon(img::kTbHelp), tt::Help, this, &ECertBrowser::onContents);
  menuBar()->addMenu(certMenu);
  menuBar()->addMenu(helpMenu);

  // Has to follow the creation of tableWidget, since loadState(QSettings&) applies a saved layout
  // to its header.
  EState::loadState();
}

ECertBrowser::~ECertBrowser() = default;

// expandedTo() takes the larger value of each dimension separately: a base hint of 900 by 300
// becomes 900 by 420.
QSize ECertBrowser::sizeHint() const {
  // Room for the five columns and a dozen rows on a first run; a saved layout replaces it.
  return EStateWindow::sizeHint().expandedTo(QSize(kInitialWidth, kInitialHeight));
}

// Showing the window fetches the current tab anew, so changes made elsewhere while it was hidden
// appear. The reload comes after the base call, so the window is already up while the daemon is
// asked.
void ECertBrowser::setVisible(bool visible) {
  if (!visible) {
    EStateWindow::setVisible(false);
    return;
  }
  updateToolBar();
  EStateWindow::setVisible(true);
  reloadTable();
}

// Saves the header under the kind of table it belongs to, going by loaded and not by the selected
// tab, which may already have moved on. The four certificate tabs share one layout. A value of
// loaded outside the tabs means there is no layout worth keeping, and the saved ones stay
// untouched.
void ECertBrowser::storeLayout() {
  if (loaded < 0 || loaded > TabPreshared) return;
  const QByteArray state = tableWidget->horizontalHeader()->saveState();
  if (loaded <= TabOther) {
    certLayout = state;
  } else if (loaded == TabCrl) {
    crlLayout = state;
  } else {
    presharedLayout = state;
  }
}

// Column changes made since the last reload exist only in the header, so they are collected before
// the three layouts are written.
void ECertBrowser::saveState(QSettings& settings) {
  storeLayout();
  settings.setValue(QStringLiteral("TableCerts"), certLayout);
  settings.setValue(QStringLiteral("TablePreshared"), presharedLayout);
  settings.setValue(QStringLiteral("TableCRLs"), crlLayout);
}

// Only the certificate layout is applied at once, as the window opens on a certificate tab; the
// other two wait until reloadTable() fills their tabs. An empty array means nothing was saved, and
// the default widths are used.
void ECertBrowser::loadState(QSettings& settings) {
  certLayout = settings.value(QStringLiteral("TableCerts")).toByteArray();
  presharedLayout = settings.value(QStringLiteral("TablePreshared")).toByteArray();
  crlLayout = settings.value(QStringLiteral("TableCRLs")).toByteArray();
  if (!certLayout.isEmpty()) tableWidget->horizontalHeader()->restoreState(certLayout);
}

// Refills the table for the current tab in a fixed order: note the selected row, empty table and
// lists, store the old header layout, fetch, set the columns, add rows, apply the new layout,
// reselect. A failed fetch leaves an empty table with the right headings and shows no message from
// here.
void ECertBrowser::reloadTable() {
  const int tab = tabs->currentIndex();
  // The selection is remembered by its cell texts, since row numbers may shift once records are
  // added or removed. It stays empty when no row is current.
  QStringList remembered;
  const int current = tableWidget->currentRow();
  if (current >= 0 && current < tableWidget->rowCount()) {
    for (int column = 0; column < tableWidget->columnCount(); ++column)
      remembered.append(tableWidget->getText(current, column));
  }
  tableWidget->removeAll();
  certList.clear();
  crlList.clear();
  tokenList.clear();
  keyList.clear();
  // Must run while loaded still names the previous tab and before resetModel() changes the
  // columns; otherwise, going from CRLs to preshared keys would store the CRL widths as the key
  // layout.
  storeLayout();
  loaded = tab;

  VpnCertsGUIController controller(this);
  QHeaderView* header = tableWidget->horizontalHeader();
  // tokenList runs parallel to the record list. If it is shorter, the remaining rows get an empty
  // token name instead of an access past its end.
  const auto tokenLabel = [this](size_t i) { return i < tokenList.size() ? utf8(tokenList[i].label) : QString(); };
  if (tab >= TabPersonal && tab <= TabOther) {
    if (!certs::daemonCall(
            false, [&] { return controller.EnumCertificates(static_cast<uint32_t>(tab), certList, tokenList); })) {
      // A failed call may have filled the lists partly; emptying both keeps rows and records in
      // step.
      certList.clear();
      tokenList.clear();
    }
    tableWidget->resetModel(5, headers(kCertHeaders));
    tableWidget->getModel()->beforeChanges();
    for (size_t i = 0; i < certList.size(); ++i) {
      const CertInfo& cert = certList[i];
      const int row = tableWidget->addRow();
      const QString algorithm = certs::certAlgorithmText(cert);
      tableWidget->setCell(row, 0, utf8(cert.subject), nullptr, nullptr);
      // The subject's tip also carries token and algorithm, so it is built here and not by
      // setTextCell(). Subject "CN=a" on token "T" with algorithm "RSA" gives "CN=a (T, RSA)".
      tableWidget->getCell(row, 0).toolTip = widgetlib_detail::shownAsWritten(
          utf8(cert.subject) + QStringLiteral(" (") + tokenLabel(i) + QStringLiteral(", ") + algorithm + ")");
      setTextCell(tableWidget, row, 1, utf8(cert.issuer));
      setTextCell(tableWidget, row, 2, tokenLabel(i));
      // kNoPackedTime marks a certificate without an expiry time; its cell stays blank instead of
      // showing a made-up date.
      setTextCell(tableWidget, row, 3, cert.validTo == kNoPackedTime ? QString() : certs::timeText(cert.validTo));
      setTextCell(tableWidget, row, 4, algorithm);
    }
    tableWidget->getModel()->afterChanges();
    // Applied after resetModel(), because the layout belongs to the new set of columns. The
    // default widths serve until a layout has been stored for this kind of table.
    if (!certLayout.isEmpty()) {
      header->restoreState(certLayout);
    } else {
      setWidths(tableWidget, {300, 300, 100, 100, 100});
    }
  } else if (tab == TabCrl) {
    if (!certs::daemonCall(false, [&] { return controller.EnumCRLs(crlList, tokenList); })) {
      crlList.clear();
      tokenList.clear();
    }
    tableWidget->resetModel(5, headers(kCrlHeaders));
    tableWidget->getModel()->beforeChanges();
    for (size_t i = 0; i < crlList.size(); ++i) {
      const CRLInfo& crl = crlList[i];
      const int row = tableWidget->addRow();
      setTextCell(tableWidget, row, 0, utf8(crl.issuer));
      setTextCell(tableWidget, row, 1, tokenLabel(i));
      setTextCell(tableWidget, row, 2, certs::timeText(crl.thisUpdate));
      setTextCell(tableWidget, row, 3, certs::timeText(crl.nextUpdate));
      setTextCell(tableWidget, row, 4, certs::algorithmName(crl.signAlg));
    }
    tableWidget->getModel()->afterChanges();
    if (!crlLayout.isEmpty()) {
      header->restoreState(crlLayout);
    } else {
      setWidths(tableWidget, {300, 100, 100, 100, 100});
    }
  } else if (tab == TabPreshared) {
    if (!certs::daemonCall(false, [&] { return controller.EnumPresharedKeys(keyList, tokenList); })) {
      keyList.clear();
      tokenList.clear();
    }
    tableWidget->resetModel(2, headers(kKeyHeaders));
    // Two user-sized columns, not the name-and-value shape of two-column tables.
    header->setSectionResizeMode(QHeaderView::Interactive);
    tableWidget->getModel()->beforeChanges();
    for (size_t i = 0; i < keyList.size(); ++i) {
      const int row = tableWidget->addRow();
      setTextCell(tableWidget, row, 0, utf8(keyList[i].name));
      setTextCell(tableWidget, row, 1, tokenLabel(i));
    }
    tableWidget->getModel()->afterChanges();
    if (!presharedLayout.isEmpty()) {
      header->restoreState(presharedLayout);
    } else {
      setWidths(tableWidget, {300, 300});
    }
  } else {
    // Reached when no known tab is current, such as index -1. The table shrinks to one column a
    // pixel wide, and selection and tool bar are left alone.
    tableWidget->resetModel(1, nullptr);
    tableWidget->setColumnWidth(0, 1);
    return;
  }
  // Compares only when the column counts agree: a key row with 2 texts is never sought in a
  // 5-column certificate table. The first row equal in all texts is selected, so of two identical
  // rows the upper one wins.
  if (remembered.size() == tableWidget->columnCount()) {
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
      bool same = true;
      for (int column = 0; same && column < remembered.size(); ++column)
        same = tableWidget->getText(row, column) == remembered[column];
      if (same) {
        tableWidget->setCurrentRow(row);
        break;
      }
    }
  }
  // Comes after the reselection, because updateToolBar() selects row 0 when no row is current.
  updateToolBar();
}

// Besides the buttons, this sets selection and focus: with rows present one is made current, so
// that Delete and Export have a target. Delete works on all kinds of record, Export only on
// certificates.
void ECertBrowser::updateToolBar() {
  const bool rows = tableWidget->rowCount() > 0;
  if (rows) {
    if (tableWidget->currentRow() < 0) tableWidget->setCurrentRow(0);
    tableWidget->setFocus(Qt::OtherFocusReason);
  }
  tools->enableButton(BtnDelete, rows);
  const int tab = tabs->currentIndex();
  tools->enableButton(BtnExport, rows && tab >= TabPersonal && tab <= TabOther);
}

void ECertBrowser::tabChanged(int tabId) {
  (void)tabId;
  reloadTable();
}

// Parses the file, lets the user pick items and target tokens, imports them one at a time and
// lists each outcome. One item's failure does not stop the rest. The controller that parsed the
// file is also used for the imports, which name an item by its index in the parsed lists and not
// by its data.
void ECertBrowser::onImportCertificate() {
  const QString file = EFileDialog::open(this, tt::ImportFromFileDots, tt::CertificateFilesCerCrtP7bP7cPfxP12AllFil,
                                         QString::fromUtf8(agentBinDir()), &g_importFilter, nullptr, nullptr);
  if (file.isEmpty()) return;

  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertImportOption> options;
  std::vector<CRLInfo> crls;
  std::string password;
  VpnCertsGUIController controller(this);
  const QByteArray path = file.toUtf8();
  // The first pass tries an empty password, so an unprotected file opens without a question. Only
  // a password error leads to another pass; the user leaves the loop by cancelling the prompt.
  for (int attempts = 0;;) {
    const uint32_t result = certs::daemonCall<uint32_t>(ParseCertFileError, [&] {
      return controller.ParseCertFile(path.constData(), password, tokens, options, crls);
    });
    // Overwritten after each try, before any branch can leave the function; clear() alone would
    // leave the characters in memory.
    OPENSSL_cleanse(password.data(), password.size());
    password.clear();
    if (result == ParseCertFileOk) break;
    if (result == ParseCertFileReadError) {
      EMessage::erro(this, tt::CanTOpenFileForReadingSp + file);
      return;
    }
    if (result != ParseCertFilePasswordError) {
      EMessage::erro(this, tt::FileParseError);
      return;
    }
    // The first password error only shows that a password is needed, so attempts becomes 1 and the
    // prompt appears without a complaint. From the second error on, the user did type something,
    // and the message comes first.
    if (++attempts > 1) EMessage::erro(this, tt::BadPassword);
    EPassDialog dialog(this, tt::ImportCertificate, tt::TypeThePasswordToAccessThePKCS12PackageSp, QString());
    if (dialog.exec() != QDialog::Accepted) return;
    QByteArray typed = dialog.getPassword().toUtf8();
    password.assign(typed.constData(), static_cast<size_t>(typed.size()));
    OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
  }

  std::vector<ImportSelection> chosenCerts, chosenCrls;
  bool exportable = false;
  {
    SelectCertsDialog select(this, tokens, options, crls);
    if (select.exec() != QDialog::Accepted) return;
    select.getSelectedCerts(chosenCerts, exportable);
    select.getSelectedCRLs(chosenCrls);
  }
  // Accepting the dialog with nothing selected ends the command without an empty result window.
  if (chosenCerts.empty() && chosenCrls.empty()) return;

  ImportResultDialog results(this);
  int target = tabs->currentIndex();
  for (const ImportSelection& s : chosenCerts) {
    // A selection without a token, or with an index outside the parsed lists, is skipped and gets
    // no result row. The sign is tested before the cast, which would turn -1 into a huge index.
    if (s.item >= options.size() || s.token < 0 || static_cast<size_t>(s.token) >= tokens.size()) continue;
    const uint32_t result = certs::daemonCall<uint32_t>(ImportCertError, [&] {
      return controller.ImportCertificate(tokens[static_cast<size_t>(s.token)], s.item, s.mode, exportable, nullptr);
    });
    results.addCertificateResult(result, options[s.item].info.subject);
    // Each certificate overwrites the target, so the last one processed decides the tab, whether
    // or not its import succeeded.
    target = importTargetTab(options[s.item].info, s.mode);
  }
  // Any chosen CRL takes precedence over the certificates' tab.
  if (!chosenCrls.empty()) target = TabCrl;
  for (const ImportSelection& s : chosenCrls) {
    if (s.item >= crls.size() || s.token < 0 || static_cast<size_t>(s.token) >= tokens.size()) continue;
    const uint32_t result = certs::daemonCall<uint32_t>(
        ImportCRLError, [&] { return controller.ImportCRL(tokens[static_cast<size_t>(s.token)], s.item); });
    results.addCrlResult(result, crls[s.item].issuer);
  }
  // A change of tab reloads the table through tabChanged(), behind the result window. If the
  // target is already current no signal comes, which the reload at the end covers.
  tabs->setCurrentIndex(target);
  results.finish();
  results.exec();
  reloadTable();
}

void ECertBrowser::onImportPresharedKey() {
  std::vector<PKCS11::TokenInfo> tokens;
  // Without a token list the dialog still opens; the missing token is then reported after it is
  // accepted.
  if (!certs::daemonCall(false, [&] { return VpnCertsGUIController(this).GetTokensList(tokens); })) tokens.clear();
  CertPresharedDialog dialog(this, tokens);
  if (dialog.exec() != QDialog::Accepted) return;
  PKCS11::TokenInfo token;
  if (!dialog.selectedToken(token)) {
    EMessage::erro(this, tt::FailedToCreatePresharedKey);
    return;
  }
  const QByteArray name = dialog.keyName().toUtf8();
  std::string value(dialog.keyValue().constData(), static_cast<size_t>(dialog.keyValue().size()));
  const bool created = certs::daemonCall(false, [&] {
    return VpnCertsGUIController(this).CreatePresharedKey(
        token, std::string(name.constData(), static_cast<size_t>(name.size())), value);
  });
  // The key value is overwritten as soon as the call returns, ahead of the check, so success and
  // failure both pass through it.
  OPENSSL_cleanse(value.data(), value.size());
  if (!created) {
    EMessage::erro(this, tt::FailedToCreatePresharedKey);
    return;
  }
  tabs->setCurrentIndex(TabPreshared);
  // Needed when the preshared tab was already current, as setCurrentIndex() then emits nothing and
  // the new key would not appear.
  reloadTable();
}

// A secret file is created readable and writable by its owner only (0600); others may also be read
// by everyone (0644). Returns false if the save failed.
bool ECertBrowser::saveFile(const QString& path, const std::string& data, bool secret) {
  const QByteArray name = path.toUtf8();
  return static_cast<bool>(UTF8File::safe_save(name.constData(), data.data(), data.size(), secret ? 0600 : 0644));
}

// Exports the selected certificate in the format chosen in the dialog. The daemon delivers the
// encoded bytes to this process, which writes the file itself.
void ECertBrowser::onExportCertificate() {
  const int row = tableWidget->currentRow();
  const int tab = tabs->currentIndex();
  if (row < 0 || tab < TabPersonal || tab > TabOther || static_cast<size_t>(row) >= certList.size() ||
      static_cast<size_t>(row) >= tokenList.size()) {
    EMessage::erro(this, tt::YouMustSelectCertificateInTable);
    return;
  }
  // Copies, because the dialogs below run an event loop in which a reload may replace both lists.
  const CertInfo cert = certList[static_cast<size_t>(row)];
  const PKCS11::TokenInfo token = tokenList[static_cast<size_t>(row)];
  ExportCertDialog dialog(this, token, cert, tab == TabPersonal);
  if (dialog.exec() != QDialog::Accepted) return;
  const int format = dialog.getFormat();
  QString filter;
  QString* remembered = nullptr;
  // Each group of formats remembers its own last filter, with DER and PEM sharing one. An unknown
  // format opens the file dialog with no filter and remembers none.
  switch (format) {
    case CertExportDer:
    case CertExportPem:
      filter = tt::CertificateFilesCerCrt;
      remembered = &g_certFilter;
      break;
    case CertExportPkcs7:
      filter = tt::CertificateFilesP7bP7c;
      remembered = &g_p7Filter;
      break;
    case CertExportPkcs12:
      filter = tt::CertificateFilesPfxP12;
      remembered = &g_p12Filter;
      break;
    default:
      break;
  }
  const QString file = EFileDialog::save(this, tt::ExportToFileDots, filter, QString::fromUtf8(agentBinDir()),
                                         remembered, nullptr, nullptr);
  if (file.isEmpty()) return;

  QByteArray typed = dialog.getPassword().toUtf8();
  std::string password(typed.constData(), static_cast<size_t>(typed.size()));
  OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
  std::string bytes;
  uint32_t result;
  {
    VpnCertsGUIController controller(this);
    result = certs::daemonCall<uint32_t>(ExportCertError, [&] {
      return controller.ExportCertificate(token, cert, static_cast<uint32_t>(format), password, dialog.includeChain(),
                                          dialog.exportPrivateKey(), bytes);
    });
  }
  OPENSSL_cleanse(password.data(), password.size());
  // Both 0 and ExportCertOk count as success with bytes to write; other results skip the file and
  // go straight to the message.
  if (result == 0 || result == ExportCertOk) {
    // The file counts as secret exactly when the private key was asked for, whatever the format.
    // The bytes are overwritten in memory before the outcome of the save is looked at.
    const bool saved = saveFile(file, bytes, dialog.exportPrivateKey());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!saved) {
      EMessage::erro(this, tt::FileReadingError);
      return;
    }
  }
  bool error = false;
  const QString message = certs::exportResultText(result, error);
  if (error) {
    EMessage::erro(this, message);
  } else {
    EMessage::info(this, message);
  }
}

// The inner block destroys the dialog before the refresh is scheduled, and the refresh runs from
// the event loop after this handler has returned. It follows a cancelled dialog too.
void ECertBrowser::onRequestCertificate() {
  {
    RequestCertDialog dialog(this);
    dialog.exec();
  }
  // A new key pair (and perhaps its certificate) may be on the token now.
  QTimer::singleShot(10, this, &ECertBrowser::onRefreshAction);
}

// Deletes the selected record after a question. The daemon call's result is not used: the reload
// shows whether the record is gone.
void ECertBrowser::onDeleteCertificate() {
  const int row = tableWidget->currentRow();
  if (row < 0) return;
  const auto index = static_cast<size_t>(row);
  if (index >= tokenList.size()) return;
  // Copies: a reload run by the event loop while the command waits replaces the lists.
  const PKCS11::TokenInfo token = tokenList[index];
  // Uses loaded and not the tab bar's index, because it names the kind of record the lists and
  // rows really hold.
  const int tab = loaded;
  if (tab >= TabPersonal && tab <= TabOther && index < certList.size()) {
    const CertInfo cert = certList[index];
    if (!askDelete(this, tt::DoYouWantToDeleteCertificateP1, cert.subject)) return;
    certs::daemonCall(false, [&] { return VpnCertsGUIController(this).DeleteCertificate(token, cert); });
  } else if (tab == TabCrl && index < crlList.size()) {
    const CRLInfo crl = crlList[index];
    if (!askDelete(this, tt::DoYouWantToDeleteCRLP1, crl.issuer)) return;
    certs::daemonCall(false, [&] { return VpnCertsGUIController(this).DeleteCRL(token, crl); });
  } else if (tab == TabPreshared && index < keyList.size()) {
    const PresharedKeyInfo key = keyList[index];
    if (!askDelete(this, tt::DoYouWantToDeleteKeyP1, key.name)) return;
    certs::daemonCall(false, [&] { return VpnCertsGUIController(this).DeletePresharedKey(token, key); });
  } else {
    return;
  }
  reloadTable();
}

void ECertBrowser::onContents() { EBrowser::help(QString::fromUtf8(agentHelpDir()), QStringLiteral("agent.chm")); }

void ECertBrowser::onHelpCertificates() {
  EBrowser::help(QString::fromUtf8(agentHelpDir()), QStringLiteral("agent.chm::/13.htm"));
}

// Asks the daemon side to reload first and then reads the table again, which happens even if that
// request fails.
void ECertBrowser::onRefreshAction() {
  certs::daemonCall(false, [&] { return VpnCertsGUIController(this).ReloadAll(false); });
  reloadTable();
}

// Opens the details of the activated row. On the CRL and preshared tabs certList is empty, so
// activating a row there does nothing.
void ECertBrowser::showParameters() {
  const int row = tableWidget->currentRow();
  if (row < 0 || static_cast<size_t>(row) >= certList.size() || static_cast<size_t>(row) >= tokenList.size()) return;
  const PKCS11::TokenInfo token = tokenList[static_cast<size_t>(row)];
  const CertInfo cert = certList[static_cast<size_t>(row)];
  bool readable = false;
  {
    CertOptionsDialog dialog(this, token, cert);
    dialog.setWindowModality(Qt::WindowModal);
    // Tested before exec(), so no empty dialog opens for a certificate whose details cannot be
    // read, and again afterwards, as that can change while it is open. Either failure suggests an
    // outdated table and leads to a reload.
    readable = dialog.detailsRead();
    if (readable) {
      dialog.exec();
      readable = dialog.detailsRead();
    }
  }
  if (!readable) reloadTable();
}

namespace trayapp {

// Has to run before the tray application asks for this window or either dialog. The factory
// returns a new window on each call and keeps no pointer to it.
void registerCertificatesWindow() {
  registerWindowFactory(kWindowCertificates, []() -> EStateWindow* { return new ECertBrowser; });
  registerCertChoiceDialog(
      [](const std::vector<CertInfo>& certificates, const std::vector<PKCS11::TokenInfo>& tokens, size_t& chosen) {
        SelectUserCertDialog dialog(nullptr, certificates, tokens);
        if (dialog.exec() != QDialog::Accepted) return false;
        const int id = dialog.currentId();
        // Accepting without a valid selection counts as cancelling. The caller's chosen is written
        // only on success, as an index into the certificates passed in.
        if (id < 0 || static_cast<size_t>(id) >= certificates.size()) return false;
        chosen = static_cast<size_t>(id);
        return true;
      });
  // The policy pages' "Details..." buttons.
  registerCertDetailsDialog([](QWidget* parent, const PKCS11::TokenInfo& token, const CertInfo& certificate) {
    CertOptionsDialog dialog(parent, token, certificate);
    // Unreadable details open nothing and show no message from here.
    if (dialog.detailsRead()) dialog.exec();
  });
}

}  // namespace trayapp
