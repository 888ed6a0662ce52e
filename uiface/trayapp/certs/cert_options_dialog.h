// The properties of one certificate: its certification path as a tree, the parameters of the chosen path element,
// the full value of the chosen parameter, and a Verify button whose right part chooses the CRL processing mode.
#pragma once

#include <uilogic/cert_records.h>

#include <trayapp/gui_controllers.h>

#include <tokenhub/types.h>
#include <widgetlib/edialog.h>

#include <string>
#include <vector>

class ETableWidget;
class QMenu;
class QModelIndex;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

// A push button with a menu part at its right edge: a press there opens the menu, a click elsewhere reports the
// menu's default action.
class EMenuButton : public EButton {
  Q_OBJECT

public:
  EMenuButton(const QString& text, int id);
  QMenu* buttonMenu() const { return menu(); }
  // The width at the right edge that opens the menu.
  int menuPartWidth() const;

signals:
  void activated(int itemId);

public slots:
  void onPressed();
  void onReleased();
  void onMenuAction(QAction* action);

protected:
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;

private:
  mutable bool menuPress = false;
  // The press that opened the menu: its release never runs the default as well.
  bool menuOpened = false;
  int ownId;
};

// The chain tree's items: subject and token label, each also as tool tip, expanded.
QTreeWidgetItem* addChainTopItem(QTreeWidget* tree, const PKCS11::TokenInfo& token, const CertInfo& cert);
QTreeWidgetItem* addChainChildItem(QTreeWidgetItem* parent, const PKCS11::TokenInfo& token, const CertInfo& cert);
// Appends the certificate's parameter rows (label, value) to the table.
void fillCertParameters(const CertInfo& cert, const CertExtentions& extensions, const std::string& publicKey,
                        ETableWidget* table);
// The label of a parameter id; "Unknown Parameter" outside the table.
QString certParameterLabel(int id);
// The time text of the parameter list: local time, or the UTC fields and " GMT" outside 1970 to 3000.
QString certParameterTime(PackedTime t);

class CertOptionsDialog : public EStateDialog {
  Q_OBJECT

public:
  CertOptionsDialog(QWidget* parent, const PKCS11::TokenInfo& token, const CertInfo& cert);

  // False when the certificate's details could not be read.
  bool detailsRead() const { return details; }

  ETableWidget* parameterList() const { return parameters; }
  QTextEdit* valueView() const { return value; }
  QTreeWidget* chainTree() const { return tree; }
  EMenuButton* verifyButton() const { return verify; }

public slots:
  void parameterSelected(const QModelIndex& index, const QModelIndex&);
  void certSelected(QTreeWidgetItem* item, QTreeWidgetItem*);
  void verifyCert(int crlMode);

private:
  void showCertDetails(const PKCS11::TokenInfo& token, const CertInfo& cert);

  ETableWidget* parameters;
  QTextEdit* value;
  QTreeWidget* tree;
  EMenuButton* verify;
  bool details = true;
  std::vector<CertInfo> chain;
  std::vector<PKCS11::TokenInfo> chainTokens;
  VpnCertsGUIController controller;
};
