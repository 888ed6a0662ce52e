// The certificates window: the certificates, CRLs and preshared keys that the daemon keeps on the tokens, one kind
// per tab, and the actions on them (import from a file, preshared key, request, export, delete, refresh,
// properties). Every list and action goes to the daemon through a certificate controller made for that one call.
#pragma once

#include <trayapp/window_registry.h>

#include <uilogic/cert_records.h>

#include <tokenhub/types.h>
#include <widgetlib/edialog.h>
#include <widgetlib/estate.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class EToolBar;
class ETableWidget;
class QAction;
class QMenu;
class QSettings;
class QTabBar;

// The per-item results of one import.
class ImportResultDialog : public EDialog {
  Q_OBJECT

public:
  explicit ImportResultDialog(QWidget* parent);
  void addCertificateResult(uint32_t result, const std::string& subject);
  void addCrlResult(uint32_t result, const std::string& issuer);
  // Hides an empty table and refreshes the others; before exec().
  void finish();

  ETableWidget* certificateTable() const { return certTable; }
  ETableWidget* crlTable() const { return crlResults; }

private:
  ETableWidget* certTable;
  ETableWidget* crlResults;
};

class ECertBrowser : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT

public:
  enum Tab { TabPersonal = 0, TabTrusted = 1, TabIntermediate = 2, TabOther = 3, TabCrl = 4, TabPreshared = 5 };
  enum ButtonId { BtnRefresh = 3, BtnDelete = 9, BtnImport = 16, BtnPreshared = 17, BtnExport = 18, BtnRequest = 19 };

  ECertBrowser();
  ~ECertBrowser() override;

  int getWindowType() override { return trayapp::kWindowCertificates; }
  void setVisible(bool visible) override;
  QSize sizeHint() const override;
  using EState::loadState;
  using EState::saveState;
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;

  // Loads the tab on show, keeping the current row when a row with the same texts comes back.
  void reloadTable();

  void daemonAttached() override { reloadTable(); }
  void daemonDetached() override { reloadTable(); }
  void certificateListChanged() override { reloadTable(); }

  // For tests and the shell: what the window shows.
  QTabBar* tabBar() const { return tabs; }
  ETableWidget* table() const { return tableWidget; }
  EToolBar* toolBar() const { return tools; }
  QMenu* certificateMenu() const { return certMenu; }
  int loadedTab() const { return loaded; }

public slots:
  void onImportCertificate();
  void onImportPresharedKey();
  void onExportCertificate();
  void onRequestCertificate();
  void onDeleteCertificate();
  void onContents();
  void onHelpCertificates();
  void onRefreshAction();
  void tabChanged(int tabId);
  void showParameters();

private:
  void updateToolBar();
  void storeLayout();
  // Writes `data` next to `path` and renames it over it; false (and nothing left behind) on any failure.
  static bool saveFile(const QString& path, const std::string& data, bool secret);

  EToolBar* tools;
  QTabBar* tabs;
  QAction* refreshAction;
  ETableWidget* tableWidget;
  std::vector<CRLInfo> crlList;
  std::vector<CertInfo> certList;
  std::vector<PKCS11::TokenInfo> tokenList;
  std::vector<PresharedKeyInfo> keyList;
  int loaded = -1;
  QByteArray certLayout;
  QByteArray presharedLayout;
  QByteArray crlLayout;
  QMenu* certMenu;
  QMenu* helpMenu;
};

namespace trayapp {
// Installs the certificates window's factory (type 4) and the user-certificate choice of notification 5.
void registerCertificatesWindow();
}  // namespace trayapp
