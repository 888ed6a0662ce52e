// How one certificate is exported: its format, with or without its private key and certification path, and the
// password of a PKCS #12 package. The dialog only asks; the certificates window calls the daemon and writes the file.
#pragma once

#include <uilogic/cert_records.h>

#include <tokenhub/types.h>
#include <widgetlib/edialog.h>

class ECheckBox;
class EPasswordPanel;
class ERadioGroup;

class ExportCertDialog : public EDialog {
  Q_OBJECT

public:
  ExportCertDialog(QWidget* parent, const PKCS11::TokenInfo& token, const CertInfo& cert, bool allowPrivateKey);

  // The checked format (CertExportFormat), -1 when none is.
  int getFormat() const;
  bool includeChain() const;
  bool exportPrivateKey() const;
  QString getPassword() const;

  ECheckBox* privateKeyBox() const { return keyBox; }
  ECheckBox* chainBox() const { return chain; }
  ERadioGroup* formatGroup() const { return formats; }
  EPasswordPanel* passwordPanel() const { return password; }

public slots:
  void onAccept();
  void updateControls();

private:
  EPasswordPanel* password;
  ECheckBox* keyBox;
  ECheckBox* chain;
  ERadioGroup* formats;
};
