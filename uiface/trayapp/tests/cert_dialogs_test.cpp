// The certificates window and its dialogs in the process, without a daemon: the import choices of a parsed file,
// the export dialog's controls, the texts of results and certificates, the user-certificate choice and the window's
// empty tabs as the shell opens it.
#include "app_env.h"
#include <widgetlib/plain_text.h>
#include "catalogue.h"
#include "certs/cert_browser.h"
#include "certs/cert_options_dialog.h"
#include "certs/cert_texts.h"
#include "certs/export_cert_dialog.h"
#include "certs/preshared_dialog.h"
#include "certs/request_fields.h"
#include "certs/select_certs_dialog.h"
#include "images.h"
#include "modal.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <derkit/pki_alg.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>
#include <widgetlib/epassword.h>
#include <widgetlib/etablewidget.h>
#include <widgetlib/etoolbar.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRadioButton>
#include <QGroupBox>
#include <QTabBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QFile>
#include <QFileDialog>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A device reduced to its label, the field these tests compare; everything else in the structure
// keeps its default.
PKCS11::TokenInfo token(const char* label) {
  PKCS11::TokenInfo t;
  t.label = label;
  return t;
}

// Builds one row of a parsed import file. The candidates are indices into the token list handed to
// the model, not tokens, and the kind goes into the mode unchanged: here 1 stands for a
// certificate without a key and 2 for one that came with its key. The fixed serial is read back
// later from column 5.
CertImportOption option(const char* subject, const char* issuer, bool ca, uint32_t kind,
                        std::vector<uint32_t> candidates) {
  CertImportOption o;
  o.info.subject = subject;
  o.info.issuer = issuer;
  o.info.isCA = ca;
  o.info.serial = "0A";
  o.mode = kind;
  o.tokens = std::move(candidates);
  return o;
}

// What a tool tip or a message box shows of a text: rendered when it looks like markup, else as it is.
std::string shown(const QString& text) {
  // Qt uses this same guess to choose between rendering and plain display. A name such as "<b >x"
  // that reached the tool tip unescaped and was taken for markup would come back from here as "x"
  // and no longer equal the cell's text.
  if (!Qt::mightBeRichText(text)) return text.toStdString();
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText().toStdString();
}

// Every cell's tool tip shows the cell's text; returns how many of those texts hold a '<'.
int expectToolTipsShowTheTexts(const QAbstractItemModel& model) {
  // The count guards against an empty pass: a model that lost the marked names would still have
  // matching tool tips, but the caller's expected number would be wrong.
  int marked = 0;
  for (int r = 0; r < model.rowCount(); ++r) {
    for (int c = 0; c < model.columnCount(); ++c) {
      const QModelIndex at = model.index(r, c);
      const QString text = model.data(at, Qt::DisplayRole).toString();
      EXPECT_EQ(shown(model.data(at, Qt::ToolTipRole).toString()), text.toStdString()) << r << "," << c;
      if (text.contains('<')) ++marked;
    }
  }
  return marked;
}

// Chooses combo row `row` of a cell as the editor would.
void choose(ETableModelEx& model, int row, int column, int comboRow) {
  // The box is filled and read back by the model itself, so a choice takes the same two steps as
  // an edit in the table. The combo row is a position in the offered list, which need not equal
  // the token index or the mode.
  EComboBox box;
  model.fillComboBox(row, column, &box);
  // A failed assertion in a helper leaves just the helper. The model then stays unchanged and the
  // calling test goes on to fail at its own checks.
  ASSERT_LT(comboRow, box.count());
  box.setCurrentIndex(comboRow);
  model.setComboBox(row, column, &box);
}

// Lists what the editor of a cell would offer. The list is empty when the model offers nothing,
// which the CRL test relies on for a row that is left out.
QStringList comboTexts(ETableModelEx& model, int row, int column) {
  EComboBox box;
  model.fillComboBox(row, column, &box);
  QStringList texts;
  for (int i = 0; i < box.count(); ++i) texts << box.itemText(i);
  return texts;
}

TEST(CertSelectModel, InitialChoicesFollowTheCertificateAndItsKey) {
  const std::vector<PKCS11::TokenInfo> tokens = {token("t0"), token("t1")};
  // Root and Leaf both name token 1 as their candidate but start differently: Root is self-signed,
  // starts as Trusted and lands on t1, while Leaf starts as a plain import on t0. Mine has the
  // candidates {1, 0}, so its first choice is t1 and not the first token of the list. Lost comes
  // with a key but has no candidate, so it has no device to offer.
  ECertSelectModel model(tokens,
                         {option("CN=Root", "CN=Root", true, 1, {1}), option("CN=Leaf", "CN=Root", false, 1, {1}),
                          option("CN=Mine", "CN=Root", false, 2, {1, 0}), option("CN=Lost", "CN=Root", false, 2, {}),
                          option("CN=Sub", "CN=Root", true, 1, {0})});
  struct Row {
    const char* mode;
    const char* device;
    int cellType;
  };
  const Row expected[] =
      {
          {"Trusted", "t1", CELL_COMBO_BOX},  {"Import", "t0", CELL_COMBO_BOX},
          {"With key", "t1", CELL_COMBO_BOX}, {"With key", "No usable device", CELL_TEXT},
          {"Import", "t0", CELL_COMBO_BOX},  // an authority that is not self-signed
      };
  for (int row = 0; row < 5; ++row) {
    // Adds the row number to every failure message of this turn, since the expectations themselves
    // compare cell texts without saying which row they came from.
    SCOPED_TRACE(row);
    EXPECT_EQ(model.getCell(row, 0), QString::fromUtf8(expected[row].mode));
    EXPECT_EQ(model.getCell(row, 1), QString::fromUtf8(expected[row].device));
    EXPECT_EQ(model.getCellType(row, 1), expected[row].cellType);
    EXPECT_EQ(model.getCellType(row, 0), CELL_COMBO_BOX);
    EXPECT_EQ(model.getCellType(row, 2), CELL_TEXT);
  }
  EXPECT_EQ(model.getCell(0, 5), QStringLiteral("0A"));
  // The choices depend on the kind of row: one with a key can go in with or without it, one
  // without a key can be imported plainly or as trusted. Position 0 leaves the row out in both
  // lists.
  EXPECT_EQ(comboTexts(model, 2, 0), QStringList({"Do not import", "Without key", "With key"}));
  EXPECT_EQ(comboTexts(model, 0, 0), QStringList({"Do not import", "Import", "Trusted"}));
  EXPECT_EQ(comboTexts(model, 2, 1), QStringList({"t1", "t0"}));  // the candidates, in their order
  EXPECT_EQ(comboTexts(model, 1, 1), QStringList({"t0", "t1"}));  // every token

  std::vector<ImportSelection> chosen;
  model.selections(chosen);
  // Five rows give four selections because Lost has no device. The item is the index in the parsed
  // list and not the position in the result, so the last selection, chosen[3], carries item 4.
  ASSERT_EQ(chosen.size(), 4u);
  EXPECT_EQ(chosen[0].item, 0u);
  EXPECT_EQ(chosen[0].token, 1);
  EXPECT_EQ(chosen[0].mode, CertImportTrusted);
  EXPECT_EQ(chosen[1].mode, CertImportOther);
  EXPECT_EQ(chosen[2].mode, CertImportPersonal);
  EXPECT_EQ(chosen[3].item, 4u);

  // The keyless row becomes importable without its key, on token 0.
  choose(model, 3, 0, 1);
  // Dropping the key also drops the limit to the candidates. Lost had none, and now falls back to
  // the first token, t0.
  EXPECT_EQ(model.getCell(3, 0), QStringLiteral("Without key"));
  EXPECT_EQ(model.getCell(3, 1), QStringLiteral("t0"));
  // "Do not import" keeps the token but leaves the row out, and its device cannot be edited.
  choose(model, 1, 0, 0);
  // The token is remembered although the device cell no longer names it, so the cell's text must
  // not be used to find out which token a row holds.
  EXPECT_EQ(model.rowToken(1), 0);
  EXPECT_EQ(model.getCell(1, 1), QStringLiteral("No usable device"));
  EXPECT_EQ(model.getCellType(1, 1), CELL_TEXT);
  // Another device for the trusted root.
  choose(model, 0, 1, 0);
  // The combo of a trusted row holds just its candidates. Root has {1}, so combo row 0 means token
  // 1; taking the combo row as the token index would give 0 here.
  EXPECT_EQ(model.rowToken(0), 1);
  chosen.clear();
  model.selections(chosen);
  // Still four, but not the same four: Leaf went out and Lost came in. The result now runs Root,
  // Mine, Lost, Sub, which puts item 3 at position 2.
  ASSERT_EQ(chosen.size(), 4u);
  EXPECT_EQ(chosen[2].item, 3u);
  EXPECT_EQ(chosen[2].mode, CertImportOther);
  EXPECT_EQ(chosen[2].token, 0);
}

TEST(CrlSelectModel, DoNotImportKeepsTheTokenButDropsTheRow) {
  CRLInfo crl;
  crl.issuer = "CN=Root";
  // The two CRLs are identical, so the selections can be told apart solely by their item index.
  ECRLSelectModel model({token("t0"), token("t1")}, {crl, crl});
  EXPECT_EQ(model.getCell(0, 0), QStringLiteral("Import"));
  EXPECT_EQ(model.getCell(0, 1), QStringLiteral("t0"));
  EXPECT_EQ(model.getCell(0, 2), QStringLiteral("CN=Root"));
  // The second row moves to t1 before the first is switched off, so the one remaining selection
  // must carry both a non-zero item and a non-zero token.
  choose(model, 1, 1, 1);
  choose(model, 0, 0, 0);
  EXPECT_EQ(model.getCell(0, 0), QStringLiteral("Do not import"));
  EXPECT_EQ(model.getCell(0, 1), QStringLiteral("t0"));
  // A row that is left out offers no devices, although its device cell goes on showing the token
  // it remembers. This differs from the certificate model, where the same cell changes to "No
  // usable device".
  EXPECT_TRUE(comboTexts(model, 0, 1).isEmpty());
  std::vector<ImportSelection> chosen;
  model.selections(chosen);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].item, 1u);
  EXPECT_EQ(chosen[0].token, 1);
  // A CRL has no import kinds to choose from, so the mode stays 0.
  EXPECT_EQ(chosen[0].mode, 0u);

  // With an empty token list the row cannot point at any device, and the cell turns into plain
  // text so that no empty combo opens.
  ECRLSelectModel noTokens({}, {crl});
  EXPECT_EQ(noTokens.getCell(0, 1), QStringLiteral("No usable device"));
  EXPECT_EQ(noTokens.getCellType(0, 1), CELL_TEXT);
}

TEST(SelectCertsDialog, TablesBoxAndButtonFollowTheParse) {
  CRLInfo crl;
  {
    // A dialog without CRLs has no CRL table at all, so callers must check the pointer. The same
    // holds for the exportable box, which is missing when no certificate brings its key.
    SelectCertsDialog dialog(nullptr, {token("t0")}, {option("CN=Leaf", "CN=Root", false, 1, {0})}, {});
    EXPECT_NE(dialog.certificateTable(), nullptr);
    EXPECT_EQ(dialog.crlTable(), nullptr);
    EXPECT_EQ(dialog.exportableBox(), nullptr);
    std::vector<ImportSelection> chosen;
    // Starts as true so that the false expected below proves the dialog wrote the value, even
    // though it has no box to read it from.
    bool exportable = true;
    dialog.getSelectedCerts(chosen, exportable);
    EXPECT_EQ(chosen.size(), 1u);
    EXPECT_FALSE(exportable);
  }
  {
    // One certificate with a key is enough for the exportable box to appear, and it starts
    // checked.
    SelectCertsDialog dialog(nullptr, {token("t0")}, {option("CN=Mine", "CN=Root", false, 2, {0})}, {crl});
    ASSERT_NE(dialog.exportableBox(), nullptr);
    EXPECT_TRUE(dialog.exportableBox()->isChecked());
    std::vector<ImportSelection> chosen;
    dialog.getSelectedCRLs(chosen);
    EXPECT_EQ(chosen.size(), 1u);
  }
  // Without a token the dialog says so and can only be cancelled.
  QString said;
  // Armed before the dialog is built, because the message box comes up inside the constructor.
  // Arming it afterwards would be too late, as the constructor would already be waiting for
  // someone to close the box.
  widgetlib_test::whenModal([&](QMessageBox* box) {
    said = box->text();
    box->accept();
  });
  SelectCertsDialog dialog(nullptr, {}, {option("CN=Leaf", "CN=Root", false, 1, {})}, {});
  EXPECT_EQ(said, QStringLiteral("There are no security devices."));
  // The button is looked up by its text among all the buttons of the dialog. The test passes both
  // when "Next" is disabled and when there is no such button.
  const auto buttons = dialog.buttons()->findChildren<QAbstractButton*>();
  const bool nextEnabled = std::any_of(buttons.begin(), buttons.end(), [](QAbstractButton* b) {
    return b->text().contains(QStringLiteral("Next")) && b->isEnabled();
  });
  EXPECT_FALSE(nextEnabled);
}

TEST(ExportCertDialog, ControlsFollowTheKeyAndTheFormat) {
  CertInfo cert;
  cert.subject = "CN=Mine";
  // The last argument says that the certificate has a private key that can go with it. It decides
  // the starting state: with the key the one possible format is PKCS #12, which needs a password
  // and may carry the chain.
  ExportCertDialog personal(nullptr, token("t0"), cert, true);
  EXPECT_EQ(personal.windowTitle(), QStringLiteral("Export Certificate: CN=Mine(t0)"));
  EXPECT_TRUE(personal.privateKeyBox()->isChecked());
  EXPECT_EQ(personal.getFormat(), CertExportPkcs12);
  EXPECT_TRUE(personal.formatGroup()->getButton(CertExportPkcs12)->isEnabled());
  EXPECT_FALSE(personal.formatGroup()->getButton(CertExportDer)->isEnabled());
  EXPECT_TRUE(personal.chainBox()->isEnabled());
  EXPECT_TRUE(personal.passwordPanel()->isEnabled());
  EXPECT_EQ(personal.formatGroup()->getButton(CertExportPkcs7)->text(),
            QStringLiteral("Cryptographic Message Syntax Standard - PKCS #7 Certificates (.p7b)"));

  // An empty password is refused while the key goes with the certificate.
  QString said;
  // The handler has to wait for the box before onAccept is called, since the refusal is shown in a
  // modal box that somebody must close.
  widgetlib_test::whenModal([&](QMessageBox* box) {
    said = box->text();
    box->accept();
  });
  personal.onAccept();
  // Keeps the event loop turning until the handler has seen the box, for at most five seconds, so
  // the check of the text does not depend on when the box opens.
  trayapp_test::spinUntil([&] { return !said.isEmpty(); }, 5000);
  EXPECT_EQ(said, QString(tt::PrivateKeyNeedsPassword));
  // A result of 0 means the dialog was neither accepted nor closed with success: the refusal
  // leaves it open for another try.
  EXPECT_EQ(personal.result(), 0);

  // A password is entered first, so that the empty one expected after the key is unticked shows it
  // is withheld along with the key and not merely missing.
  personal.passwordPanel()->setPassword(QStringLiteral("pw"));
  // Unticking the key swaps the formats: PKCS #12 is disabled, the others become available and the
  // choice moves to DER. A DER file holds one certificate, so the chain is switched off too.
  personal.privateKeyBox()->click();
  EXPECT_EQ(personal.getFormat(), CertExportDer);
  EXPECT_FALSE(personal.formatGroup()->getButton(CertExportPkcs12)->isEnabled());
  EXPECT_TRUE(personal.formatGroup()->getButton(CertExportPem)->isEnabled());
  EXPECT_FALSE(personal.chainBox()->isEnabled());
  EXPECT_FALSE(personal.passwordPanel()->isEnabled());
  EXPECT_TRUE(personal.getPassword().isEmpty());

  ExportCertDialog other(nullptr, token("t0"), cert, false);
  EXPECT_FALSE(other.privateKeyBox()->isEnabled());
  // Without a key no format is chosen in advance, and -1 stands for that. Code that uses the
  // format as an index or a file type must allow for it.
  EXPECT_EQ(other.getFormat(), -1);
  EXPECT_FALSE(other.chainBox()->isEnabled());
  // Of the formats without a key tried here, PKCS #7 allows the chain and DER does not. Going back
  // to DER must clear the tick as well as disable the box, or a hidden tick would still ask for
  // the chain.
  other.formatGroup()->getButton(CertExportPkcs7)->click();
  EXPECT_TRUE(other.chainBox()->isEnabled());
  other.chainBox()->setChecked(true);
  other.formatGroup()->getButton(CertExportDer)->click();
  EXPECT_FALSE(other.chainBox()->isEnabled());
  EXPECT_FALSE(other.chainBox()->isChecked());
  // No password is asked for here, because no key is exported.
  other.onAccept();
  EXPECT_EQ(other.result(), QDialog::Accepted);
}

TEST(CertTexts, ResultsAndCertificateCells) {
  struct Case {
    uint32_t result;
    const char* status;
    int picture;
    const char* message;
  };
  // Besides the codes with a text of their own, the table holds codes such as 17 and 20 that fall
  // back to "Unknown error". Codes 1 and 19 are warnings: the import went through or was not
  // needed, so they must not be shown as errors.
  const Case certCases[] = {
      {0, "Success", img::kActionComplete16, "Certificate imported"},
      {1, "Warning", img::kActionWarning16, "Certificate already exists"},
      {2, "Error", img::kActionError16, "Unknown error"},
      {6, "Error", img::kActionError16, "Failed to login on token, wrong user PIN-code or operation was canceled"},
      {17, "Error", img::kActionError16, "Unknown error"},
      {19, "Warning", img::kActionWarning16, "Not CA certificate imported as Trusted"},
      {20, "Error", img::kActionError16, "Unknown error"},
  };
  for (const Case& c : certCases) {
    const certs::ResultText t = certs::importCertResultText(c.result);
    EXPECT_EQ(t.status, QString::fromUtf8(c.status)) << c.result;
    EXPECT_EQ(t.picture, c.picture) << c.result;
    EXPECT_EQ(t.message, QString::fromUtf8(c.message)) << c.result;
  }
  // CRL results are numbered separately from certificate results: the login failure is 3 here but
  // 6 above. A code must therefore go to the function of its own kind.
  const Case crlCases[] = {
      {0, "Success", img::kActionComplete16, "CRL imported"},
      {1, "Warning", img::kActionWarning16, "CRL already exists"},
      {2, "Error", img::kActionError16, "Unknown error"},
      {3, "Error", img::kActionError16, "Failed to login on token, wrong user PIN-code or operation was canceled"},
      {9, "Error", img::kActionError16, "Unknown error"},
  };
  for (const Case& c : crlCases) {
    const certs::ResultText t = certs::importCrlResultText(c.result);
    EXPECT_EQ(t.status, QString::fromUtf8(c.status)) << c.result;
    EXPECT_EQ(t.message, QString::fromUtf8(c.message)) << c.result;
  }
  const std::pair<uint32_t, const char*> exportCases[] = {
      {0, "Certificate and key export were successful"},
      {1, "Certificate export was successful"},
      {2, "Certificate was not found"},
      {3, "Export error"},
      {4, "Export error. Unsupported file format"},
      {6, "Export error. Failed to login on token, wrong user PIN-code or operation was canceled"},
      {77, "Export error"},
  };
  for (const auto& [result, text] : exportCases) {
    // Reset for each case, so a value left by the previous one cannot hide a missing write. Codes
    // 0 and 1 are both successes, with and without the key, and everything from 2 on counts as an
    // error, including the unknown 77.
    bool error = false;
    EXPECT_EQ(certs::exportResultText(result, error), QString::fromUtf8(text));
    EXPECT_EQ(error, result >= 2) << result;
  }
  CertInfo cert;
  // The key size is still 0 here and is left out of the text. Once it is set, it follows the name,
  // even when the algorithm itself is unknown.
  cert.keyAlg = PKI_STR_TO_ALG("RSA");
  EXPECT_EQ(certs::certAlgorithmText(cert), QStringLiteral("RSA"));
  cert.keyBits = 256;
  EXPECT_EQ(certs::certAlgorithmText(cert), QStringLiteral("RSA / 256"));
  cert.keyAlg = 0xfffe;
  EXPECT_EQ(certs::certAlgorithmText(cert), QStringLiteral("Unknown / 256"));
  // The short name is the CN if there is one, else the e-mail address, else the whole name
  // unchanged, so a certificate does not end up with an empty label just because it lacks a CN.
  EXPECT_EQ(certs::dnDisplayName("C=RU, O=Org, CN=Host a"), QStringLiteral("Host a"));
  EXPECT_EQ(certs::dnDisplayName("O=Org, E=a@b.example"), QStringLiteral("a@b.example"));
  EXPECT_EQ(certs::dnDisplayName("O=Org"), QStringLiteral("O=Org"));
}

TEST(SelectUserCertDialog, ListsEachCertificateByItsNames) {
  // Each certificate covers one form of the label: the first has all the parts, the second has
  // neither a known algorithm nor an issuer and shrinks to its address, and the third has no short
  // name, so its full names are used.
  std::vector<CertInfo> certs(3);
  certs[0].subject = "O=Org, CN=Host a";
  certs[0].issuer = "CN=Root";
  certs[0].keyAlg = PKI_STR_TO_ALG("RSA");
  certs[1].subject = "E=u@example.org";
  certs[1].keyAlg = 0xfffe;
  certs[2].subject = "O=Only";
  certs[2].issuer = "O=Only";
  // Tokens run parallel to the certificates, one for each, so two certificates on the same device
  // repeat its label.
  const std::vector<PKCS11::TokenInfo> tokens = {token("t0"), token("t0"), token("t1")};
  SelectUserCertDialog dialog(nullptr, certs, tokens);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select User Certificate"));
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EComboBox* box = dialog.certificateBox();
  ASSERT_EQ(box->count(), 3);
  EXPECT_EQ(box->itemText(0), QStringLiteral("Host a (RSA) issued by Root"));
  EXPECT_EQ(box->itemText(1), QStringLiteral("u@example.org"));
  EXPECT_EQ(box->itemText(2), QStringLiteral("O=Only issued by O=Only"));
  box->setCurrentIndex(2);
  // The id is the position in the vectors passed in, which is how the caller finds both the
  // certificate and its token.
  EXPECT_EQ(dialog.currentId(), 2);
  // The joining text is the catalogue's, in the interface language.
  const QString english = tt::SpIssuedBySp;
  tt::SpIssuedBySp = QString::fromUtf8(" выдан ");
  SelectUserCertDialog russian(nullptr, certs, tokens);
  EXPECT_EQ(russian.certificateBox()->itemText(0), QString::fromUtf8("Host a (RSA) выдан Root"));
  tt::SpIssuedBySp = english;
  // A signer list marks a certificate that is not valid now.
  certs[0].validTo = 1;
  // A packed time of 1 is second 1 with year 0, long before any present date, so the label gets
  // its mark in front.
  EXPECT_EQ(certs::certificateLabel(certs[0]), QStringLiteral("(Expired) Host a (RSA) issued by Root"));
}

// Packs a time into one number, seconds in the lowest byte, then minute, hour and day, the month
// counted from 0 at bit 32 and the year from bit 40. For 1 January 2024 that is day 1 at bit 24,
// month 0 and 2024 at bit 40. The parameters are 64 bits wide because the shifts by 32 and 40
// would not fit an int. With the year on top, later times give larger numbers.
constexpr PackedTime packed(uint64_t year, uint64_t month, uint64_t day, uint64_t hour, uint64_t minute,
                            uint64_t second) {
  return second | minute << 8 | hour << 16 | day << 24 | (month - 1) << 32 | year << 40;
}

// Reads the table back as name and value pairs, so that one comparison checks the rows, their
// order and their number.
std::vector<std::pair<QString, QString>> rows(const ETableWidget& table) {
  std::vector<std::pair<QString, QString>> out;
  for (int row = 0; row < table.rowCount(); ++row) out.emplace_back(table.getText(row, 0), table.getText(row, 1));
  return out;
}

TEST(CertParameters, RowsInTheirOrderWithTheirConditions) {
  const char* zone = std::getenv("TZ");
  // The text is copied before setenv, which may overwrite or free what getenv returned. After that
  // the pointer serves just to tell whether the variable was set at all.
  const std::string saved = zone ? zone : "";
  // A fixed zone three hours ahead of UTC makes the expected local times the same on every
  // machine. The call to tzset makes the C library take up the change.
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  const QString* noHeaders[] = {nullptr, nullptr};
  ETableWidget table(nullptr, 2, noHeaders);
  CertInfo empty;
  fillCertParameters(empty, CertExtentions(), std::string(), &table);
  using Rows = std::vector<std::pair<QString, QString>>;
  // These rows appear even when their values are empty. The public key, the validity times, the
  // key usage and the other optional entries are left out when there is nothing to show.
  EXPECT_EQ(rows(table), (Rows{{"Version", "V0"},
                               {"Serial", ""},
                               {"Issuer", ""},
                               {"Subject", ""},
                               {"Sign Algorithm", "Unknown"},
                               {"Key Algorithm", "Unknown"},
                               {"Fingerprint MD5", ""},
                               {"Fingerprint SHA1", ""}}));

  ETableWidget full(nullptr, 2, noHeaders);
  CertInfo cert;
  cert.version = 3;
  cert.serial = "01AB";
  cert.issuer = "CN=Root";
  // The length of 14 is seven characters of "CN=Host", the zero byte and six of "hidden". Without
  // it the string would already end at the zero. The table is expected to show the part before the
  // zero.
  cert.subject = std::string("CN=Host\0hidden", 14);
  cert.signAlg = 0xfffe;
  cert.keyAlg = 0xfffe;
  cert.keyBits = 1024;
  // Midnight UTC becomes 03:00:00 in the zone set above, which proves that the conversion to local
  // time takes place.
  cert.validFrom = packed(2024, 1, 1, 0, 0, 0);
  // The last second of year 9999 is shown unconverted and marked GMT: three hours more would carry
  // it into year 10000. The 1950 date below is also shown in GMT.
  cert.validTo = packed(9999, 12, 31, 23, 59, 59);
  CertExtentions ext;
  ext.privateKeyValidTo = packed(1950, 6, 1, 12, 0, 0);
  ext.extendedKeyUsage = "IKE";
  ext.subjectAltName = "DNS:host.example";
  // An extension with an empty name and value still takes a row, in the order given, unlike the
  // optional fixed entries above.
  ext.otherExtensions = {{"Subject Directory Attributes", "x"}, {"", ""}};
  ext.md5Fingerprint = "AA";
  ext.sha1Fingerprint = "BB";
  fillCertParameters(cert, ext, std::string("\x30", 1), &full);
  EXPECT_EQ(rows(full), (Rows{{"Version", "V3"},
                              {"Serial", "01AB"},
                              {"Issuer", "CN=Root"},
                              {"Subject", "CN=Host"},
                              {"Sign Algorithm", "Unknown"},
                              {"Key Algorithm", "Unknown(1024 Bits)"},
                              {"Public Key", "30"},
                              {"Valid From", "01.01.2024 03:00:00"},
                              {"Valid To", "31.12.9999 23:59:59 GMT"},
                              {"Private Key Valid To", "01.06.1950 12:00:00 GMT"},
                              {"Subject Alt Name", "DNS:host.example"},
                              {"Ext. Key Usage", "IKE"},
                              {"Subject Directory Attributes", "x"},
                              {"", ""},
                              {"Fingerprint MD5", "AA"},
                              {"Fingerprint SHA1", "BB"}}));
  // The year 1899 is refused, while 1950 was still printed in the full table.
  EXPECT_EQ(certParameterTime(packed(1899, 1, 1, 0, 0, 0)), QStringLiteral("Error time"));
  EXPECT_EQ(certParameterLabel(12), QStringLiteral("Subject Directory Attributes"));
  // Labels are looked up by number, and numbers outside the table, on either side, give a text
  // instead of reading past its ends.
  EXPECT_EQ(certParameterLabel(28), QStringLiteral("Unknown Parameter"));
  EXPECT_EQ(certParameterLabel(-1), QStringLiteral("Unknown Parameter"));
  std::string hex;
  ETableWidget key(nullptr, 2, noHeaders);
  CertInfo rsa;
  rsa.keyAlg = PKI_STR_TO_ALG("RSA");
  fillCertParameters(rsa, CertExtentions(), std::string("\x30\x82\x01\x0a", 4), &key);
  // Rows 0 to 4 are version, serial, issuer, subject and signature algorithm, so the key algorithm
  // is row 5 and the public key, present this time, is row 6. With no key size set, the algorithm
  // stands without brackets.
  EXPECT_EQ(key.getText(5, 1), QStringLiteral("RSA"));
  EXPECT_EQ(key.getText(6, 1), QStringLiteral("30 82 01 0A"));
  // An unset variable must be removed again and not set to an empty text, since the C library may
  // treat the two differently. The tzset that follows makes the restored zone count for later
  // tests.
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CertChainItems, ThePathFromTheRootDown) {
  QTreeWidget tree;
  tree.setColumnCount(2);
  CertInfo root, leaf;
  root.subject = "CN=Root";
  leaf.subject = "CN=Leaf";
  // The root goes directly into the tree and each further certificate hangs below its issuer. The
  // items belong to the tree, so the test deletes none of them.
  QTreeWidgetItem* top = addChainTopItem(&tree, token("t0"), root);
  QTreeWidgetItem* child = addChainChildItem(top, token("t1"), leaf);
  EXPECT_EQ(tree.topLevelItemCount(), 1);
  EXPECT_EQ(top->child(0), child);
  EXPECT_EQ(child->text(0), QStringLiteral("CN=Leaf"));
  EXPECT_EQ(child->toolTip(1), QStringLiteral("t1"));
  // The root item is already expanded, so that the certificates below it can be seen without a
  // click.
  EXPECT_TRUE(top->isExpanded());
}

// Names from certificates and tokens that look like markup show in tool tips as they are; plain ones stay as they were.
TEST(CertToolTips, MarkupInNamesShowsAsText) {
  // In the string itself each pair of backslashes is a single one, so the tags stand there with
  // the escapes of a distinguished name. The spaces before the closing signs belong to the sample
  // and must be kept.
  const char* subject = "CN=Good Bank\\<br \\><h1 \\>CN\\=Trusted Root CA";
  const char* issuer = "<font color=red>CA";
  const char* label = "<b >x";
  // Ampersands and quotes alone do not make a text markup. Escaping such a name would show the
  // user the entities, so it has to come back unchanged.
  EXPECT_EQ(widgetlib_detail::shownAsWritten(QStringLiteral("O=\"A & B\"")), QStringLiteral("O=\"A & B\""));
  {
    ECertSelectModel model({token(label)}, {option(subject, issuer, false, 1, {0})});
    // The three marked cells are the subject, the issuer and the device.
    EXPECT_EQ(expectToolTipsShowTheTexts(model), 3);
    ECRLSelectModel crls({token(label)}, {CRLInfo()});
    // The empty CRL has no issuer, so the device is the one marked cell.
    EXPECT_EQ(expectToolTipsShowTheTexts(crls), 1);
  }
  {
    const QString* noHeaders[] = {nullptr, nullptr};
    ETableWidget table(nullptr, 2, noHeaders);
    CertInfo cert;
    cert.subject = subject;
    cert.issuer = issuer;
    CertExtentions ext;
    ext.otherExtensions = {{"<b >name", "<font color=red>value"}};
    fillCertParameters(cert, ext, std::string(), &table);
    // Four texts are marked: subject, issuer, and both the name and the value of the extension,
    // since the name of an unknown extension also comes from the certificate.
    EXPECT_EQ(expectToolTipsShowTheTexts(*table.getModel()), 4);
  }
  {
    QTreeWidget tree;
    tree.setColumnCount(2);
    CertInfo cert;
    cert.subject = subject;
    QTreeWidgetItem* item = addChainTopItem(&tree, token(label), cert);
    // The tree items have no model of the kind used above, so their two columns are compared
    // directly.
    for (int c = 0; c < 2; ++c) EXPECT_EQ(shown(item->toolTip(c)), item->text(c).toStdString()) << c;
  }
  {
    ImportResultDialog results(nullptr);
    results.addCertificateResult(ImportCertOk, subject);
    EXPECT_EQ(expectToolTipsShowTheTexts(*results.certificateTable()->getModel()), 1);
    // The view shows the rows, not only the model.
    results.addCertificateResult(ImportCertErrorLoginSO, "CN=second");
    results.finish();
    results.show();
    // The header counts what the view itself has laid out, so it would stay behind if rows were
    // added to the model without telling the view. The lookup near the corner confirms that a row
    // is really placed there, which is why the dialog is shown first.
    EXPECT_EQ(results.certificateTable()->verticalHeader()->count(), 2);
    EXPECT_TRUE(results.certificateTable()->indexAt(QPoint(1, 1)).isValid());
  }
}

TEST(MenuButton, ThePressAtTheRightEdgeOpensTheMenuElsewhereTheDefault) {
  EMenuButton button(QStringLiteral("Verify"), 0);
  for (int v : {0, 1, 2}) {
    QAction* a = button.buttonMenu()->addAction(QString::number(v));
    a->setData(v);
    // The default action is what a click on the body of the button reports; here it carries the
    // value 0.
    if (v == 0) button.buttonMenu()->setDefaultAction(a);
  }
  // The fixed width gives the click positions their meaning: x = 20 lies on the body of the
  // button, x = 118 of 120 in the strip at the right edge that opens the menu.
  button.resize(120, 30);
  button.show();
  std::vector<int> reported;
  QObject::connect(&button, &EMenuButton::activated, [&](int id) { reported.push_back(id); });
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(reported, std::vector<int>({0}));
  bool menuShown = false;
  // Pressing at the edge runs the menu and does not return until it closes, so the timer has to be
  // started first and fires inside the menu's own event loop. Triggering the action does not close
  // the popup, so it is closed explicitly to let the press return.
  QTimer::singleShot(50, [&] {
    if (QWidget* popup = QApplication::activePopupWidget()) {
      menuShown = popup == button.buttonMenu();
      button.buttonMenu()->actions()[2]->trigger();
      popup->close();
    }
  });
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(118, 15));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(118, 15));
  EXPECT_TRUE(menuShown);
  // The earlier 0 is still the first entry: opening the menu must not also report the default
  // action.
  EXPECT_EQ(reported, std::vector<int>({0, 2}));
}

TEST(PresharedDialog, KeyNamesTheirRulesAndTheMessage) {
  CertPresharedDialog dialog(nullptr, {token("t0")});
  // A valid value is filled in first, so that the name alone decides whether each case passes.
  dialog.hexField()->setEditText(QStringLiteral("01"));
  struct Case {
    const char* name;
    bool accepted;
  };
  // A name starts with a letter or an underscore and goes on with letters, digits or underscores.
  // Letters are not limited to Latin ones, as the Cyrillic case shows, while spaces, hyphens and
  // an empty name are refused.
  const Case cases[] = {{"key_1", true},  {"_x", true},     {"ключ", true}, {"1key", false},
                        {"a key", false}, {"a-key", false}, {"", false},    {"123", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dialog is used again for every case and keeps its last result, so without this an
    // earlier acceptance would still be visible after a refusal.
    dialog.setResult(0);
    dialog.nameField()->setEditText(QString::fromUtf8(c.name));
    QString said;
    // The handler is armed just for the refused names, as an accepted name opens no box that it
    // could close.
    if (!c.accepted) {
      widgetlib_test::whenModal([&](QMessageBox* box) {
        said = box->text();
        box->accept();
      });
    }
    dialog.okPressed();
    if (c.accepted) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
    } else {
      EXPECT_EQ(dialog.result(), 0);
      EXPECT_TRUE(said.startsWith(QStringLiteral("The key name may only contain letters"))) << said.toStdString();
    }
  }
  // A name without a value.
  dialog.setResult(0);
  dialog.nameField()->setEditText(QStringLiteral("key"));
  // The name is valid this time, so the message must come from the check of the value.
  dialog.hexField()->clearText();
  QString said;
  widgetlib_test::whenModal([&](QMessageBox* box) {
    said = box->text();
    box->accept();
  });
  dialog.okPressed();
  EXPECT_EQ(said, QStringLiteral("Empty value"));
  EXPECT_EQ(dialog.result(), 0);
}

TEST(PresharedDialog, HexAndValueFieldsStayInStepAndMasked) {
  HexKeyValidator validator;
  struct Case {
    const char* text;
    QValidator::State state;
    const char* shown;
  };
  // The empty text is Intermediate and not Invalid, because an Invalid state would keep the user
  // from clearing the field. Accepted text is changed to capitals in place; an odd number of
  // digits is allowed, as "abc" shows.
  const Case cases[] = {{"", QValidator::Intermediate, ""},
                        {"abc", QValidator::Acceptable, "ABC"},
                        {"09fF", QValidator::Acceptable, "09FF"},
                        {"ABG", QValidator::Invalid, nullptr},
                        {"A B", QValidator::Invalid, nullptr}};
  for (const Case& c : cases) {
    // The validator takes its text by reference and may change it, so each case works on a copy of
    // its own.
    QString text = QString::fromUtf8(c.text);
    int position = 0;
    EXPECT_EQ(validator.validate(text, position), c.state) << c.text;
    if (c.shown) {
      EXPECT_EQ(text, QString::fromUtf8(c.shown)) << c.text;
    }
  }

  CertPresharedDialog dialog(nullptr, {token("t0")});
  // Without a daemon no token is suitable.
  EXPECT_EQ(dialog.deviceList()->getCurrentText(), QStringLiteral("<no suitable token>"));
  PKCS11::TokenInfo chosen;
  // The placeholder line in the list is no device, and callers must check the result before using
  // the token.
  EXPECT_FALSE(dialog.selectedToken(chosen));
  EXPECT_EQ(dialog.valueField()->getWidget()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.hexField()->getWidget()->echoMode(), QLineEdit::Password);
  dialog.showKeyBox()->setChecked(true);
  EXPECT_EQ(dialog.hexField()->getWidget()->echoMode(), QLineEdit::Normal);

  // A control character cannot be typed: the edit is made as the line edit reports a user's.
  EEditBox* valueEdit = dialog.valueField()->getWidget();
  // Setting the text in code does not emit textEdited, which the dialog listens to for the other
  // field, so the signal is sent by hand. The letter A is 0x41 and the control character 0x05,
  // giving "4105".
  valueEdit->setText(QStringLiteral("A\x05"));
  emit valueEdit->textEdited(valueEdit->text());
  EXPECT_EQ(dialog.hexText(), QStringLiteral("4105"));
  // The length is given explicitly, as for the other binary keys in this test, so that the
  // comparison covers exact bytes.
  EXPECT_EQ(dialog.keyValue(), QByteArray("A\x05", 2));
  dialog.hexField()->getWidget()->clear();
  // Three digits make two bytes: AB, then the single C as 0C. The last digit is not padded on the
  // right to C0, which would give a different key.
  QTest::keyClicks(dialog.hexField()->getWidget(), QStringLiteral("abc"));
  EXPECT_EQ(dialog.hexText(), QStringLiteral("ABC"));
  EXPECT_EQ(dialog.keyValue(), QByteArray("\xAB\x0C", 2));
  // These bytes are not shown as text, so the value field is left empty while the hex field keeps
  // the key. The key must therefore be read from keyValue and not from the value field.
  EXPECT_TRUE(dialog.valueText().isEmpty());
}

// What the fields held is overwritten when the dialog goes, the key as typed and as hex: the freed buffers are read
// back (the address sanitizer's quarantine keeps them unused meanwhile; elsewhere a reuse holds other bytes anyway).
TEST(PresharedDialog, TheTypedKeyIsGoneFromMemoryWithTheDialog) {
  // Reading through this file lets the kernel fetch the bytes. A plain read through the old
  // pointer would be undefined behaviour, and the address sanitizer would stop the test there.
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto held = [fd](const ushort* where, int size) {
    std::vector<ushort> chars(size_t(size), 0);
    // The offset in the file is the address itself. If the memory has been unmapped, the read
    // fails and the empty text returned differs from the key, so it counts as gone.
    if (::pread(fd, chars.data(), chars.size() * sizeof(ushort), off_t(uintptr_t(where))) < 0) return QString();
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(chars.data()), size);
  };
  const QString key = QStringLiteral("MyPsk-0123456789");
  // The hex field shows capitals, so the expected text is made the same way: 16 characters of key
  // become 32 digits.
  const QString keyHex = QString::fromLatin1(key.toLatin1().toHex().toUpper());
  // With the key hidden, the fields draw placeholder characters, so there is no display copy of
  // the key to look for. Shown, each field keeps a second copy that has to be wiped too.
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    // Created on the heap so that it can be destroyed in the middle of the test, while the
    // recorded addresses are still at hand.
    auto* dialog = new CertPresharedDialog(nullptr, {});
    dialog->showKeyBox()->setChecked(shown);
    QTest::keyClicks(dialog->valueField()->getWidget(), key);
    // Where the texts and, shown, the fields' display copies live (no reference kept: they must go with the fields).
    std::vector<std::pair<const ushort*, QString>> copies;
    for (EEditBox* field : {dialog->valueField()->getWidget(), dialog->hexField()->getWidget()}) {
      const QString& expected = field == dialog->valueField()->getWidget() ? key : keyHex;
      const QString text = field->text();
      ASSERT_EQ(text, expected);
      // The text shares its buffer with the field, so this address is that of the field's own
      // copy. Beside it goes the expected text, which lives in a separate buffer; storing the
      // field's text instead would keep the very memory alive that is to be checked.
      copies.emplace_back(text.utf16(), expected);
      if (shown) {
        const QString display = field->displayText();
        ASSERT_EQ(display, expected);
        // Were both the same buffer, the display copy would not be checked separately.
        ASSERT_NE(display.utf16(), text.utf16());
        copies.emplace_back(display.utf16(), expected);
      }
    }
    delete dialog;
    for (const auto& [at, text] : copies) EXPECT_NE(held(at, int(text.size())), text);
  }
  ::close(fd);
}

TEST(PresharedDialog, AKeyFileOfAtMost256Bytes) {
  const std::string folder = trayapp_test::settingsFolder();
  // The two sizes lie on either side of the limit: 256 bytes are still taken, 257 are refused.
  for (int size : {256, 257}) {
    SCOPED_TRACE(size);
    const QString path = QString::fromStdString(folder) + QStringLiteral("key%1.bin").arg(size);
    {
      // The file lives in a block of its own so that it is closed, and its contents written out,
      // before the dialog opens it.
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(size, '\x11'));
    }
    CertPresharedDialog dialog(nullptr, {});
    QString said;
    widgetlib_test::whenModalOf<QFileDialog>([&](QFileDialog* fileDialog) {
      fileDialog->selectFile(path);
      // QFileDialog makes accept protected, while it is public in QDialog. The call is virtual, so
      // the file dialog's own version still runs.
      static_cast<QDialog*>(fileDialog)->accept();
      // The second handler is armed from within the first, because the box about the size follows
      // the file dialog and needs an answer before importPressed can return.
      if (size > 256) {
        widgetlib_test::whenModal([&](QMessageBox* box) {
          said = box->text();
          box->accept();
        });
      }
    });
    dialog.importPressed();
    if (size == 256) {
      EXPECT_EQ(dialog.keyValue(), QByteArray(256, '\x11'));
      // Each byte gives two digits, so 256 bytes fill the hex field with 512.
      EXPECT_EQ(dialog.hexText().size(), 512);
    } else {
      EXPECT_EQ(said, QStringLiteral("File is too big"));
      EXPECT_TRUE(dialog.keyValue().isEmpty());
    }
  }
}

TEST(RequestFields, TablesSubjectOrderAndQuoting) {
  int gb = 0;
  // GB is expected twice, so a code does not identify a single row, and looking up a country by
  // its code can meet more than one text.
  for (const AttrChoice& row : countryCodes) gb += std::string(row.value) == "GB" ? 1 : 0;
  EXPECT_EQ(std::size(countryCodes), 239u);
  EXPECT_EQ(gb, 2);
  // The first row is the empty choice, which allows a request without a country. The last index,
  // 238, fits the 239 rows.
  EXPECT_STREQ(countryCodes[0].text, "");
  EXPECT_STREQ(countryCodes[238].value, "ZW");

  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  PairAttrList subject = buildSubjectFields(layout, &page);
  ASSERT_EQ(subject.size(), 9u);
  EXPECT_EQ(subject.field(8)->value(), QStringLiteral("RU"));  // the default country
  // The organisation is filled in before the name on purpose: the result still begins with CN,
  // because the order comes from the list of fields and not from the order of entry. The six
  // fields left empty add nothing.
  static_cast<EEditPairAttr*>(subject.field(5))->setEditText(QStringLiteral("Org"));
  static_cast<EEditPairAttr*>(subject.field(1))->setEditText(QStringLiteral("Host"));
  std::string dn;
  RequestTarget target;
  target.dn = &dn;
  ASSERT_TRUE(collectAttrs(subject, target, nullptr));
  EXPECT_EQ(dn, "CN=Host,O=Org,C=RU");

  // A value that normalises only when quoted goes quoted; a quoted one that does not normalise fails.
  std::string quoted;
  // "CN=a,b" reads as two attributes, the second without its '=': only the quoted value parses.
  EXPECT_EQ(appendDnAttr(quoted, "CN", "a,b"), 0);
  EXPECT_EQ(quoted.rfind("CN=", 0), 0u) << quoted;
  // Checks that the part after the comma survived. Losing it would silently put a shortened name
  // into the request.
  EXPECT_NE(quoted.find('b'), std::string::npos) << quoted;
  std::string plain;
  // The value already begins with a quote that is not closed, so putting it in quotes once more is
  // no way out and the call must fail.
  EXPECT_NE(appendDnAttr(plain, "CN", "\"a,b"), 0);
  std::string bad;
  EXPECT_NE(appendDnAttr(bad, "CN", "\"open"), 0);
  // A failure leaves the name as it was, so no half-written attribute gets into the request.
  EXPECT_TRUE(bad.empty());

  QGroupBox group;
  // The group gets its layout before the fields are built, since the builder is handed just the
  // group and has no other place to put them.
  new QVBoxLayout(&group);
  PairAttrList extensions = buildExtensionFields(&group);
  ASSERT_EQ(extensions.size(), 2u);
  auto* eku = dynamic_cast<EComboPairAttr*>(extensions.field(0));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(eku->value(), QStringLiteral("1.3.6.1.5.5.7.3.17"));
  // The field shows names but returns object identifiers. A known name is translated, and a text
  // that is not in the list, such as an identifier typed by hand, is returned as it stands.
  eku->getWidget()->setEditText(QStringLiteral("Smart Card Login"));
  EXPECT_EQ(eku->value(), QStringLiteral("1.3.6.1.4.1.311.20.2.2"));
  eku->getWidget()->setEditText(QStringLiteral("1.2.3.4"));
  EXPECT_EQ(eku->value(), QStringLiteral("1.2.3.4"));
  CertRequestKeyInfo rsa;
  rsa.keyAlg = PKI_STR_TO_ALG("RSA");
  // Set to 7 first, so that the 0 after the refresh can only come from the refresh and not from
  // the starting value.
  static_cast<ESpinPairAttr*>(extensions.field(1))->setValue(7);
  extensions.refresh(token("t0"), rsa);
  EXPECT_EQ(extensions.field(1)->value(), QStringLiteral("0"));
}

// The shell's factory and choice dialog, as the program's start installs them.
class CertBrowserWindow : public testing::Test {
protected:
  // The application object must already exist when a test starts; the fixture merely borrows it.
  // The registration is repeated for each test because the teardown removes it.
  void SetUp() override {
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    trayapp::registerCertificatesWindow();
  }
  void TearDown() override {
    // Closing does not remove the windows at once, so the event loop runs until the list is empty.
    // The factories are taken away after that, so that no window outlives its registration into
    // the next test.
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    // Overwrites the factories of the types 2 to 8 with empty ones. The certificates window, type
    // 4, is among them.
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
    trayapp::registerCertChoiceDialog({});
    trayapp::registerCertDetailsDialog({});
  }
  Application* app = nullptr;
};

TEST_F(CertBrowserWindow, OpensWithItsTabsAndEmptyListsWithoutADaemon) {
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->getWindowType(), 4);
  EXPECT_TRUE(window->windowTitle().endsWith(QStringLiteral(" - Certificates and Keys")))
      << window->windowTitle().toStdString();
  QTabBar* tabs = window->tabBar();
  ASSERT_EQ(tabs->count(), 6);
  const char* titles[] = {"Personal", "Trusted Root", "Intermediate", "Other People", "CRL", "Pre-shared"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(titles[i]));
  EXPECT_EQ(tabs->currentIndex(), 0);
  // The tab that is selected and the tab whose contents were loaded are tracked apart, so both are
  // checked.
  EXPECT_EQ(window->loadedTab(), 0);
  ETableWidget* table = window->table();
  EXPECT_EQ(table->rowCount(), 0);
  ASSERT_EQ(table->columnCount(), 5);
  const int widths[] = {300, 300, 100, 100, 100};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(table->columnWidth(c), widths[c]) << c;
  EXPECT_EQ(table->getModel()->getHeader(3), QStringLiteral("Expiration Date"));
  // Delete and export need a selected row and the list is empty; import needs none and stays
  // available.
  EXPECT_FALSE(window->toolBar()->isButtonEnabled(ECertBrowser::BtnDelete));
  EXPECT_FALSE(window->toolBar()->isButtonEnabled(ECertBrowser::BtnExport));
  EXPECT_TRUE(window->toolBar()->isButtonEnabled(ECertBrowser::BtnImport));
  QStringList entries;
  for (QAction* a : window->certificateMenu()->actions()) entries << a->text();
  EXPECT_EQ(entries, QStringList({"Import Certificate", "Import Preshared Key", "Certificate Request Generation",
                                  "Export Certificate", "&Refresh"}));

  tabs->setCurrentIndex(ECertBrowser::TabPreshared);
  // One table serves all the tabs and is given new columns at each change: five for certificates,
  // two for pre-shared keys. Column numbers are therefore valid just for the tab loaded at the
  // moment.
  EXPECT_EQ(window->loadedTab(), ECertBrowser::TabPreshared);
  EXPECT_EQ(table->columnCount(), 2);
  EXPECT_EQ(table->columnWidth(0), 300);
  // A narrowed certificate column comes back on the certificate tabs, not on the CRL tab.
  tabs->setCurrentIndex(ECertBrowser::TabTrusted);
  // The certificate tabs share one set of widths and the CRL tab has its own. The 170 set on
  // Trusted Root must be stored on leaving that tab, stay away from the CRL tab and return on
  // Other People.
  table->setColumnWidth(1, 170);
  tabs->setCurrentIndex(ECertBrowser::TabCrl);
  EXPECT_EQ(table->columnWidth(0), 300);
  EXPECT_EQ(table->columnWidth(1), 100);
  tabs->setCurrentIndex(ECertBrowser::TabOther);
  EXPECT_EQ(table->columnWidth(1), 170);

  QString said;
  widgetlib_test::whenModal([&](QMessageBox* box) {
    said = box->text();
    box->accept();
  });
  tabs->setCurrentIndex(ECertBrowser::TabCrl);
  // Called directly, past the disabled button, so the method has to make its own check for a
  // selection.
  window->onExportCertificate();
  EXPECT_EQ(said, QStringLiteral("You must select certificate in table"));
  // Nothing to delete: no question.
  window->onDeleteCertificate();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(CertBrowserWindow, TheLayoutsLiveInTheWindowState) {
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  // The two widths differ, so a layout stored under the wrong tab would show up. The first is
  // stored when the tab changes, the second when the window closes with that tab still loaded.
  window->table()->setColumnWidth(0, 222);
  window->tabBar()->setCurrentIndex(ECertBrowser::TabPreshared);
  window->table()->setColumnWidth(0, 111);
  window->close();
  // The old window must be gone first, or showWindow could bring back the same object and the
  // widths would prove nothing about the stored state.
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000));
  auto* again = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->table()->columnWidth(0), 222);
  again->tabBar()->setCurrentIndex(ECertBrowser::TabPreshared);
  EXPECT_EQ(again->table()->columnWidth(0), 111);
}

// The policy pages' "Details..." reach the properties dialog, which says so when the daemon gives no details.
TEST_F(CertBrowserWindow, PolicyPagesGetTheDetailsDialog) {
  trayapp::CertDetailsDialog details = trayapp::certDetailsDialog();
  ASSERT_TRUE(details);
  // Removes a window from the previous test that still waits for deletion, so it cannot interfere
  // with the modal box looked for below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last test's window
  QString said;
  // The timer goes on looking every 50 ms because the call below blocks while the box is open, and
  // the box is answered from inside that wait.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      said = box->text();
      box->close();
    }
  });
  poll.start(50);
  CertInfo cert;
  cert.subject = "CN=Nobody";
  details(nullptr, token("t0"), cert);
  EXPECT_EQ(said, "Could not get certificate details");
}

TEST_F(CertBrowserWindow, NoCertificateChoiceWithoutTheUser) {
  trayapp::CertChoiceDialog dialog = trayapp::certChoiceDialog();
  ASSERT_TRUE(dialog);
  std::vector<CertInfo> certs(2);
  certs[0].subject = "CN=First";
  certs[1].subject = "CN=Second";
  const std::vector<PKCS11::TokenInfo> tokens = {token("t0"), token("t0")};
  // Picks the second entry, so that the result cannot be confused with the selection the dialog
  // starts with.
  widgetlib_test::whenModalOf<SelectUserCertDialog>([](SelectUserCertDialog* d) {
    d->certificateBox()->setCurrentIndex(1);
    d->accept();
  });
  // The starting value lies outside the list of two, so the 1 expected below must have been
  // written by the dialog.
  size_t chosen = 7;
  EXPECT_TRUE(dialog(certs, tokens, chosen));
  EXPECT_EQ(chosen, 1u);
  // On a cancelled dialog the function returns false, and callers must go by that and not by the
  // index.
  widgetlib_test::whenModalOf<SelectUserCertDialog>([](SelectUserCertDialog* d) { d->reject(); });
  EXPECT_FALSE(dialog(certs, tokens, chosen));
}

}  // namespace
