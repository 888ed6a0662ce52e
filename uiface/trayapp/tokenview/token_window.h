// The tokens window: the PKCS#11 modules ("providers") the daemon's token manager has loaded and their tokens in a
// tree, the selected node's properties in a table, and the buttons that load, unload and order modules, log in and
// out, change PINs, initialise tokens and seed their random generators. Every daemon call goes through the token
// controller made for that operation, owned by this window.
#pragma once

#include <trayapp/window_registry.h>

#include <widgetlib/estate.h>

#include <tokenhub/types.h>

#include <QTreeWidgetItem>

class EButton;
class ECheckBox;
class ESplitter;
class ETableWidget;
class QTreeWidget;
class VpnTokensController;

// A provider node, a group node (a module registered for every user) or a user-instance node under a group.
class TreeProviderItem : public QTreeWidgetItem {
public:
  TreeProviderItem(QTreeWidget* tree, const PKCS11::ProviderInfo& record);
  TreeProviderItem(QTreeWidgetItem* parent, const PKCS11::ProviderInfo& record);
  // The name, with " (User: ...)" for a user provider; expanded; black when started, gray otherwise.
  void refreshText();
  const PKCS11::ProviderInfo provider;
};

class TreeTokenItem : public QTreeWidgetItem {
public:
  TreeTokenItem(QTreeWidgetItem* parent, const PKCS11::TokenInfo& record);
  const PKCS11::TokenInfo token;
};

class TokenDialog : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT

public:
  explicit TokenDialog(QWidget* parent = nullptr);

  using EState::loadState;
  using EState::saveState;
  int getWindowType() override { return trayapp::kWindowTokens; }
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;

  // Rebuilds the tree, keeping the current node; false when the providers or a provider's tokens cannot be read.
  bool fillTree();
  // The table and the buttons for one node, or for none.
  void showItemDetails(QTreeWidgetItem* item);

  // One seeding of one token's generator: gathers 64 bytes and hands them to the daemon.
  static void initTokenRng(VpnTokensController& controller, const PKCS11::TokenInfo& token, QWidget* parent);
  // Offers the seeding for every token whose generator waits for it.
  static void initPendingTokenRngs();

  // The application's reactions.
  void daemonAttached() override { fillTree(); }
  void certificateListChanged() override { fillTree(); }
  void tokenLoginResult() override { fillTree(); }

  // The buttons in the panel's order: Load, Unload, Move Up, Move Down, Log In, Log Out, Change PIN-code,
  // Initialize, Refresh, Init RNG.
  enum ButtonId : int {
    kLoad,
    kUnload,
    kMoveUp,
    kMoveDown,
    kLogIn,
    kLogOut,
    kChangePin,
    kInitialize,
    kRefresh,
    kInitRng,
    kButtonCount
  };
  EButton* button(ButtonId which) const { return buttons[which]; }
  QTreeWidget* providerTree() const { return tree; }
  ETableWidget* detailsTable() const { return details; }
  ECheckBox* showAllBox() const { return showAll; }

public slots:
  void treeItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  void load();
  void unload();
  void moveup();
  void movedown();
  void login();
  void logout();
  void changePassword();
  void onInitToken();
  void refresh();
  void onShowAllUserToggle();
  void onRngButtonPressed();

private:
  TreeProviderItem* selectedTopLevel() const;
  TreeTokenItem* selectedToken() const;
  void failed(bool ok);
  void cannotLoad();

  QTreeWidget* tree;
  ESplitter* splitter;
  ETableWidget* details;
  EButton* buttons[kButtonCount] = {};
  ECheckBox* showAll;
  bool toggleConnected = false;
};

namespace trayapp {

// Registers the tokens window as its window type; part of the front end's start.
void registerTokensWindow();
// Parts of the front end's answer to the daemon connection coming up: the tokens waiting for a seed.
void offerPendingTokenRngs();

}  // namespace trayapp
