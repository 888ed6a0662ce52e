// Choosing what to import from a parsed file (certificates and CRLs, each with its import mode and token), and
// choosing one of the user's certificates when the daemon asks which one to authenticate with.
#pragma once

#include <uilogic/cert_records.h>

#include <tokenhub/types.h>
#include <widgetlib/edialog.h>
#include <widgetlib/etableex.h>

#include <cstdint>
#include <vector>

class ECheckBox;
class EComboBox;

// One item chosen for import: its index in the parse's list, the token index and the import mode
// (CertImportMode; 0 for a CRL).
struct ImportSelection {
  uint32_t item = 0;
  int32_t token = -1;
  uint32_t mode = 0;
};

class ECertSelectModel : public ETableModelEx {
public:
  ECertSelectModel(const std::vector<PKCS11::TokenInfo>& tokens, const std::vector<CertImportOption>& options);

  int getRowCount() const override { return static_cast<int>(options.size()); }
  QString getCell(int row, int column) const override;
  // The cell's text, shown as it is even when it looks like markup.
  QString getCellToolTip(int row, int column) const override;
  int getCellType(int row, int column) const override;
  void fillComboBox(int row, int column, EComboBox* box) override;
  void setComboBox(int row, int column, EComboBox* box) override;

  // The row's mode in the dialog (0 do not import, 1 import / without key, 2 trusted / with key) and token index.
  uint32_t rowMode(int row) const { return rows[static_cast<size_t>(row)].mode; }
  int32_t rowToken(int row) const { return rows[static_cast<size_t>(row)].token; }
  bool withKey(int row) const { return options[static_cast<size_t>(row)].mode == CertImportPersonal; }
  // The chosen rows with their import modes.
  void selections(std::vector<ImportSelection>& out) const;

private:
  struct Row {
    uint32_t mode;
    int32_t token;
  };
  bool hasDevice(int row) const;
  void chooseToken(size_t row);

  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertImportOption> options;
  std::vector<Row> rows;
};

class ECRLSelectModel : public ETableModelEx {
public:
  ECRLSelectModel(const std::vector<PKCS11::TokenInfo>& tokens, const std::vector<CRLInfo>& crls);

  int getRowCount() const override { return static_cast<int>(crls.size()); }
  QString getCell(int row, int column) const override;
  // The cell's text, shown as it is even when it looks like markup.
  QString getCellToolTip(int row, int column) const override;
  int getCellType(int row, int column) const override;
  void fillComboBox(int row, int column, EComboBox* box) override;
  void setComboBox(int row, int column, EComboBox* box) override;

  uint32_t rowMode(int row) const { return rows[static_cast<size_t>(row)].mode; }
  int32_t rowToken(int row) const { return rows[static_cast<size_t>(row)].token; }
  void selections(std::vector<ImportSelection>& out) const;

private:
  struct Row {
    uint32_t mode;
    int32_t token;
  };
  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CRLInfo> crls;
  std::vector<Row> rows;
};

class SelectCertsDialog : public EStateDialog {
  Q_OBJECT

public:
  SelectCertsDialog(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens,
                    const std::vector<CertImportOption>& options, const std::vector<CRLInfo>& crls);

  void getSelectedCerts(std::vector<ImportSelection>& selections, bool& exportable) const;
  void getSelectedCRLs(std::vector<ImportSelection>& selections) const;

  using EState::loadState;
  using EState::saveState;
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;

  ETableEx* certificateTable() const { return certTable; }
  ETableEx* crlTable() const { return crlTableView; }
  ECheckBox* exportableBox() const { return exportable; }
  EButtonPanel* buttons() const { return panel; }

private:
  ETableEx* certTable = nullptr;
  ECertSelectModel* certModel = nullptr;
  ETableEx* crlTableView = nullptr;
  ECRLSelectModel* crlModel = nullptr;
  ECheckBox* exportable = nullptr;
  EButtonPanel* panel = nullptr;
};

class SelectUserCertDialog : public EStateDialog {
  Q_OBJECT

public:
  // The lists are the caller's and outlive the dialog; certificate i lies on token i.
  SelectUserCertDialog(QWidget* parent, const std::vector<CertInfo>& certificates,
                       const std::vector<PKCS11::TokenInfo>& tokens);

  // The chosen certificate's index, -1 for none.
  int currentId() const;
  EComboBox* certificateBox() const { return combo; }

public slots:
  void onCertDetails();
  void onCertSelected() {}

private:
  const std::vector<CertInfo>& certificates;
  const std::vector<PKCS11::TokenInfo>& tokens;
  EComboBox* combo;
};
