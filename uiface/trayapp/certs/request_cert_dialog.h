// A key pair generated on a token with a certificate request for it: the device and key type, the subject (field by
// field or as one DN text), alternative names, extensions, and optionally a signing certificate. The daemon does the
// work; on success the request text is shown for copying.
#pragma once

#include "certs/request_fields.h"

#include <uilogic/cert_records.h>

#include <tokenhub/types.h>
#include <widgetlib/edialog.h>

#include <string>
#include <vector>

class ECheckBox;
class EComboPair;
class QPlainTextEdit;
class QRadioButton;
class QStackedWidget;
class QTextEdit;

class ResultDialog : public EDialog {
  Q_OBJECT

public:
  ResultDialog(QWidget* parent, const std::string& text);
  QTextEdit* textView() const { return view; }

private:
  QTextEdit* view;
};

class RequestCertDialog : public EDialog {
  Q_OBJECT

public:
  explicit RequestCertDialog(QWidget* parent);

  EComboPair* deviceList() const { return devices; }
  EComboPair* algorithmList() const { return algorithms; }
  EComboPair* keyLengthList() const { return keyLengths; }
  EComboPair* hashList() const { return hashes; }
  QRadioButton* formattedMode() const { return asString; }
  QPlainTextEdit* subjectEditor() const { return subjectText; }
  SignerRow* signer() const { return signerRow; }
  const PairAttrList& subjectFields() const { return subject; }
  const PairAttrList& altNameFields() const { return altNames; }
  const PairAttrList& extensionFields() const { return extensions; }
  // The last request text the daemon made.
  const std::string& requestText() const { return text; }

public slots:
  void onDNToggled();
  void onAccept();
  void onSelectDevice(int index);
  void onSelectAlgorithm(int index);

private:
  void fillDevices();
  void fillSignerCertificates();

  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertRequestKeyInfo> keyTypes;
  PairAttrList subject;
  PairAttrList altNames;
  PairAttrList extensions;
  EComboPair* devices;
  EComboPair* algorithms;
  EComboPair* keyLengths;
  EComboPair* hashes;
  ECheckBox* exportable;
  SignerRow* signerRow;
  QPlainTextEdit* subjectText;
  QRadioButton* byFields;
  QRadioButton* asString;
  QStackedWidget* pages;
  std::string text;
};
