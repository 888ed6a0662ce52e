// The edit dialog of one startup policy's source: a "Source:" choice over pages that each edit one kind of source
// (none, the driver default policy, a policy file, a policy server with a certificate or a pre-shared key, IPsec
// gates). On OK the shown page checks its input and writes it into the caller's record.
#pragma once

#include <uilogic/cert_records.h>
#include <uilogic/lsp_records.h>
#include <tokenhub/types.h>
#include <widgetlib/edialog.h>

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class EButton;
class EComboPair;
class EComboStatePair;
class EEditPair;
class EPair;
class ESpinPair;
class QStackedWidget;

// The row ids of a certificate combo besides the certificates' indexes.
constexpr int kAnyCertificateId = -1;
constexpr int kErrorRowId = -2;

// The certificate's line in a combo: validity mark, display name, key algorithm and issuer.
QString certificateLabel(const CertInfo& cert);
// Fills a combo with the personal certificates (ids: their indexes in `certs`), choosing the one whose subject is
// `wanted`; with `allowAny`, "Any Personal Certificate" first (chosen for an empty subject). A subject that matches
// nothing adds and chooses an error row.
void fillCertificateCombo(EComboPair* combo, const std::vector<CertInfo>& certs, const std::string& wanted,
                          bool allowAny);

class LSPEditPage : public QWidget {
  Q_OBJECT

public:
  explicit LSPEditPage(QWidget* parent) : QWidget(parent) {}
  // Writes the page into the record; an error text (the record unchanged) or an empty one.
  virtual QString apply(LSPcmd::LSPsettings_t& settings) = 0;

  bool current = false;  // the page shows the record's source
  bool valid = true;     // the page could load what it needs
};

class LSPEditPageNone : public LSPEditPage {
  Q_OBJECT

public:
  LSPEditPageNone(QWidget* parent, const LSPcmd::LSPsettings_t& settings);
  QString apply(LSPcmd::LSPsettings_t& settings) override;
};

class LSPEditPageDDP : public LSPEditPage {
  Q_OBJECT

public:
  LSPEditPageDDP(QWidget* parent, EPair* bindTo, const LSPcmd::LSPsettings_t& settings);
  QString apply(LSPcmd::LSPsettings_t& settings) override;

  EComboPair* policyPair = nullptr;
  EComboPair* logPair = nullptr;
};

class LSPEditPageFile : public LSPEditPage {
  Q_OBJECT

public:
  LSPEditPageFile(QWidget* parent, EPair* bindTo, const QString& historyKey, const LSPcmd::LSPsettings_t& settings);
  QString apply(LSPcmd::LSPsettings_t& settings) override;

  EComboStatePair* pathPair = nullptr;

protected slots:
  void onFileBrowse();
  void onFileEdit();
};

// The policy-server fields that the certificate and the key pages share.
struct LspServerFields {
  EEditPair* servers = nullptr;
  EComboPair* logLevel = nullptr;
  ESpinPair* timeout = nullptr;
  void build(QWidget* page, class QBoxLayout* box, EPair* bindTo, const LSPcmd::LspSourceRecord& source);
};

class LSPEditPageCert : public LSPEditPage {
  Q_OBJECT

public:
  LSPEditPageCert(QWidget* parent, EPair* bindTo, bool allowAny, const LSPcmd::LSPsettings_t& settings);
  QString apply(LSPcmd::LSPsettings_t& settings) override;

  EComboPair* certPair = nullptr;
  EButton* details = nullptr;
  LspServerFields server;
  EComboPair* typePair = nullptr;
  EEditPair* valuePair = nullptr;

protected slots:
  void onCertDetails();
  void onCertSelected();
  void onIdTypeSelected();

private:
  void updateIdValue(bool remember);

  std::vector<CertInfo> certs;
  std::vector<PKCS11::TokenInfo> tokens;
  QString subjectText, ipText, dnsText, emailText;
  int rememberedIdType = 4;
};

class LSPEditPageKey : public LSPEditPage {
  Q_OBJECT

public:
  LSPEditPageKey(QWidget* parent, EPair* bindTo, const LSPcmd::LSPsettings_t& settings);
  QString apply(LSPcmd::LSPsettings_t& settings) override;

  EComboPair* keyPair = nullptr;
  LspServerFields server;
  EComboPair* typePair = nullptr;
  EEditPair* valuePair = nullptr;

protected slots:
  void onKeySelected();
};

class LSPGateParamsView : public QWidget {
  Q_OBJECT

public:
  LSPGateParamsView(QWidget* parent, EPair* bindTo, const std::vector<CertInfo>& certs,
                    const std::vector<PKCS11::TokenInfo>& tokens, const LSPcmd::LspGate& gate);

  EEditPair* addressPair = nullptr;
  EComboPair* certPair = nullptr;
  EEditPair* destinationPair = nullptr;

protected slots:
  void onCertDetails();

private:
  const std::vector<CertInfo>& certs;
  const std::vector<PKCS11::TokenInfo>& tokens;
};

class LSPEditPageGate : public LSPEditPage {
  Q_OBJECT

public:
  LSPEditPageGate(QWidget* parent, EPair* bindTo, const LSPcmd::LSPsettings_t& settings);
  QString apply(LSPcmd::LSPsettings_t& settings) override;

  std::vector<LSPGateParamsView*> views;

private:
  std::vector<CertInfo> certs;
  std::vector<PKCS11::TokenInfo> tokens;
};

class LSPEditDialog : public EStateDialog {
  Q_OBJECT

public:
  // mode: 1 driver default policy, 2 the machine's policy, 3 the user's policy.
  LSPEditDialog(QWidget* parent, int mode, LSPcmd::LSPsettings_t& settings);

  bool isBuilt() const { return built; }
  void accept() override;

  EComboPair* sourcePair() const { return source; }
  QStackedWidget* pages() const { return stack; }
  LSPEditPage* shownPage() const;

private:
  bool addPage(LSPEditPage* page, const QString& title);

  LSPcmd::LSPsettings_t& record;
  EComboPair* source = nullptr;
  QStackedWidget* stack = nullptr;
  bool built = false;
};
