// Creating a named preshared key on a token: the token (only those on which the daemon can create one), the name,
// and the value as text, as hexadecimal digits or from a file. Both value fields are masked until "Show key" is
// ticked; the key bytes are wiped when the dialog goes.
#pragma once

#include <tokenhub/types.h>
#include <widgetlib/edialog.h>

#include <QByteArray>
#include <QValidator>

#include <vector>

class ECheckBox;
class EComboPair;
class EEditPair;

// Hexadecimal digits only; letters are shown in upper case.
class HexKeyValidator : public QValidator {
  Q_OBJECT

public:
  explicit HexKeyValidator(QObject* parent = nullptr) : QValidator(parent) {}
  State validate(QString& text, int& position) const override;
};

class CertPresharedDialog : public EDialog {
  Q_OBJECT

public:
  CertPresharedDialog(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens);
  ~CertPresharedDialog() override;
  CertPresharedDialog(const CertPresharedDialog&) = delete;
  CertPresharedDialog& operator=(const CertPresharedDialog&) = delete;

  QString keyName() const;
  // The token of the chosen entry; false when no token is suitable.
  bool selectedToken(PKCS11::TokenInfo& token) const;
  const QByteArray& keyValue() const { return key; }
  void setKeyValue(const QByteArray& bytes);
  QString valueText() const;
  QString hexText() const;

  EEditPair* nameField() const { return name; }
  EEditPair* valueField() const { return value; }
  EEditPair* hexField() const { return hex; }
  EComboPair* deviceList() const { return devices; }
  ECheckBox* showKeyBox() const { return showKey; }
  EButtonPanel* buttons() const { return panel; }

  // The tokens of `all` on which the daemon can create a preshared key, in their order.
  static void filterPresharedKeyTokens(const std::vector<PKCS11::TokenInfo>& all,
                                       std::vector<PKCS11::TokenInfo>& suitable);

public slots:
  void okPressed();
  void importPressed();
  void adjustValue();
  void adjustHex();
  void updateDevsList();
  void showKeyToggled(bool shown);

private:
  void wipeKey();

  EEditPair* name;
  EEditPair* value;
  EEditPair* hex;
  EComboPair* devices;
  ECheckBox* showKey;
  EButtonPanel* panel;
  bool updating = false;
  QByteArray key;
  std::vector<PKCS11::TokenInfo> allTokens;
  std::vector<PKCS11::TokenInfo> suitableTokens;
};
