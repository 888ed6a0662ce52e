// The "SA list" page of the monitor window: the daemon's IKE SAs with their IPsec SA bundles as a live tree in three
// display modes (all, IKE only, IPsec only), the details of the current SA beside it, the rule editor with one group
// of IKE rules and one of IPsec rules, and the actions on SAs: delete, delete all, rekey, show log and export.
//
// Two tables keep the rows in step with the daemon. Their requests run on the window's sync worker; each row is
// held twice, a working record that the worker fills and a committed one that the tree shows, exchanged on the GUI
// thread during the page's refresh; the working one then becomes a copy of the committed one, since a reply leaves
// out what did not change.
#pragma once

#include "ext_list_view.h"
#include "validator_view.h"

#include <monitor/sa_rows.h>
#include <monitor/sa_tables.h>
#include <monitor/sa_validators.h>
#include <monitor/sync_queue.h>
#include <widgetlib/edialog.h>
#include <widgetlib/estate.h>

#include <QMessageBox>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class DetailsViewCtrl;
class ESplitter;
class MonitorToolPanel;
class QAction;
class QHBoxLayout;
class QMenu;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class SaTreeCtrl;
namespace MON {
class SyncWorker;
}

class SaTreeCtrlItem : public ExtListViewItem {
public:
  using ExtListViewItem::ExtListViewItem;

  bool matches(const QString& text, const QByteArray& utf8) override { return quickMatch(text, utf8); }
  virtual bool quickMatch(const QString& text, const QByteArray& utf8) = 0;

  virtual void showDetails(QStackedWidget* stack) = 0;
  // The item's export block: its SA's text, then a line holding "." and an empty line.
  virtual void exportText(std::string& out) = 0;
  virtual std::string logId() const = 0;
  // Applies a reply waiting for the item's row at once.
  virtual void requestUpdate() = 0;
  virtual void deleteSa() = 0;
  // False when there is no "Monitor" session or the daemon refused.
  virtual bool rekeySa() = 0;
  virtual bool canRekey() const { return true; }

  bool hiddenLastSet() const { return hiddenCache; }
  void setHiddenOnce(bool hidden);
  // Moves the item to the end of `parent`'s children, or to the tree's top level when null; it stays hidden or
  // shown as it was.
  void moveUnder(QTreeWidgetItem* parent);
  SaTreeCtrl* tree() const;
};

class IkeSaTreeCtrlItem final : public SaTreeCtrlItem {
public:
  using SaTreeCtrlItem::SaTreeCtrlItem;
  bool quickMatch(const QString& text, const QByteArray& utf8) override;
  void showDetails(QStackedWidget* stack) override;
  void exportText(std::string& out) override;
  std::string logId() const override;
  void requestUpdate() override;
  void deleteSa() override;
  bool rekeySa() override;
  bool canRekey() const override;

  const CmdLineIkeSaData* row = nullptr;  // the committed record of the item's entry
  class ike_ennn_t* table = nullptr;
};

class IPsecSaTreeCtrlItem final : public SaTreeCtrlItem {
public:
  using SaTreeCtrlItem::SaTreeCtrlItem;
  bool quickMatch(const QString& text, const QByteArray& utf8) override;
  void showDetails(QStackedWidget* stack) override;
  void exportText(std::string& out) override;
  std::string logId() const override;
  void requestUpdate() override;
  void deleteSa() override;
  bool rekeySa() override;

  const CmdLineIPsecSaData* row = nullptr;
  class ipsec_ennn_t* table = nullptr;
};

class SaTreeCtrl : public ExtListView {
  Q_OBJECT

public:
  enum ActionId {
    kDelete = 0,
    kDeleteAll = 1,
    kShowLog = 2,
    kSelectFirst = 3,
    kSelectLast = 4,
    kSearchInTreeOnly = 5,
    kExpandAll = 6,
    kShowAll = 7,
    kShowIkeOnly = 8,
    kShowIpsecOnly = 9,
    kShowDeleted = 11,
    kRekey = 12,
    kExport = 13,
    kExportBranch = 14,
    kExportAll = 15,
    kActionCount = 16
  };

  SaTreeCtrl(QWidget* parent, int columns);

  void setHighlight(QTreeWidgetItem* item, int column, const QColor& colour) override;
  QAction* action(ActionId id) const { return actions[id]; }
  QMenu* contextMenu() const { return menu; }
  // Enables the actions for `item` as the context menu does before it opens.
  void tuneActions(QTreeWidgetItem* item);

  bool expanded = false;
  DetailsViewCtrl* ikeDetails = nullptr;
  DetailsViewCtrl* ipsecDetails = nullptr;
  int showMode = 0;  // 0 all SAs, 1 IKE SAs only, 2 IPsec SAs only

signals:
  void tunePopupMenu(QTreeWidgetItem* item);

public slots:
  void CollapseItems();
  void SelectFirstItem();
  void SelectLastItem();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  QMenu* menu = nullptr;
  std::array<QAction*, kActionCount> actions{};
};

// One SA table of the page: the list request and one detail request per SA.
template <class Row, class Item>
class SaTreeTable : public MON::AsyncCommand_t, public MON::synchronizable_t {
public:
  using Kind = MON::SaTableKind<Row>;
  using Key = typename Kind::Key;
  class Entry;

  explicit SaTreeTable(SaTreeCtrl* owner) : tree(owner) { track(*this); }
  ~SaTreeTable() override = default;

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override;
  bool onReply(bool sent, const std::string& reply) override;
  bool commit(uint64_t&) override { return true; }
  bool finalize() override { return true; }

  // The hooks, on the GUI thread without the table's lock held.
  virtual Item* createItem(const Row& row) = 0;
  // True when the item went; false keeps it (and its entry).
  virtual bool removeItem(Item* item, const Row& row) = 0;
  // True when the update counts against the tick's budget.
  virtual bool updateItem(Item* item, const Row& row) = 0;

  size_t countMatching() const;
  size_t entryCount() const;
  Item* findItem(Key key) const;
  // Calls `visit` with the item of every entry that has one, in key order, under the row lock.
  void forEachRow(const std::function<void(Item*)>& visit) const;
  // Applies the waiting reply of the entry with this key at once.
  void applyNow(Key key);

  std::mutex rulesLock;
  typename Kind::Rules rules;
  SaTreeCtrl* tree;
  bool refilterPending = false;

protected:
  mutable std::mutex rowLock;
  std::map<Key, Entry*> rows;  // the entries are owned by the queue
  std::vector<Key> addedIds, removedIds;
};

class ike_ennn_t final : public SaTreeTable<CmdLineIkeSaData, IkeSaTreeCtrlItem> {
public:
  using SaTreeTable::SaTreeTable;
  IkeSaTreeCtrlItem* createItem(const CmdLineIkeSaData& row) override;
  bool removeItem(IkeSaTreeCtrlItem* item, const CmdLineIkeSaData& row) override;
  bool updateItem(IkeSaTreeCtrlItem* item, const CmdLineIkeSaData& row) override;
  ipsec_ennn_t* ipsecTable = nullptr;
};

class ipsec_ennn_t final : public SaTreeTable<CmdLineIPsecSaData, IPsecSaTreeCtrlItem> {
public:
  ipsec_ennn_t(SaTreeCtrl* owner, ike_ennn_t* ike) : SaTreeTable(owner), ikeTable(ike) {}
  IPsecSaTreeCtrlItem* createItem(const CmdLineIPsecSaData& row) override;
  bool removeItem(IPsecSaTreeCtrlItem* item, const CmdLineIPsecSaData& row) override;
  bool updateItem(IPsecSaTreeCtrlItem* item, const CmdLineIPsecSaData& row) override;
  ike_ennn_t* ikeTable;
};

class IkeValidatorView final : public t_ValidatorViewCtrl<MON::IKE::Validators> {
public:
  using t_ValidatorViewCtrl::t_ValidatorViewCtrl;
};

class IPsecValidatorView final : public t_ValidatorViewCtrl<MON::IPsec::Validators> {
public:
  using t_ValidatorViewCtrl::t_ValidatorViewCtrl;
};

// A modal yes/no question; the caller adds option widgets to `optionsLayout`. exec() gives 1 for Yes.
class MonitorQueryDialog : public EDialog {
  Q_OBJECT

public:
  MonitorQueryDialog(QWidget* parent, const QString& text, QMessageBox::Icon icon);

  QPushButton* yesButton = nullptr;
  QPushButton* noButton = nullptr;
  QHBoxLayout* buttonRow = nullptr;
  QVBoxLayout* mainLayout = nullptr;
  QVBoxLayout* optionsLayout = nullptr;
};

class TreeMonitor : public ValidatorSplitterCtrl, public EState {
  Q_OBJECT

public:
  TreeMonitor(QWidget* parent, MonitorToolPanel* toolPanel, MON::SyncWorker* worker);
  ~TreeMonitor() override;

  void onValidatorShown(bool shown) override;
  void refilter() override;
  using EState::loadState;
  using EState::saveState;
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;

  // For the window and the tests.
  SaTreeCtrl* treeView() const { return tree; }
  QStackedWidget* details() const { return detailsStack; }
  ike_ennn_t* ikeRows() const { return ikeTable; }
  ipsec_ennn_t* ipsecRows() const { return ipsecTable; }
  QAction* filterAction() const { return filterToggle; }
  bool isBusy() const { return busy; }

  // What the export slots write; the path is asked with the file dialog.
  static void writeItem(SaTreeCtrlItem* item, std::string& out);
  static void writeBranch(SaTreeCtrlItem* item, std::string& out);
  static void writeAll(SaTreeCtrl* tree, std::string& out);

  // The last answer to "Keep PMP connections." (true at first), shared by every page of the process.
  static bool keepPmpConnections;

signals:
  void showSaLog(const char* ident);
  void showModeChanged(const char* modestr);

public slots:
  void onTreeTimer();
  void onTreeWalk(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  void onTuneSaTreeMenu(QTreeWidgetItem* item);
  void RedirectItem();
  void RekeyItem();
  void DeleteItem();
  void DeleteAllItems();
  void ShowItemLog();
  void onTreeSwitchShowMode();
  void ExportItem();
  void ExportItemBranch();
  void ExportAll();

private:
  void showCurrentDetails();
  void exportCurrent(void (*write)(SaTreeCtrlItem* item, std::string& out));
  // `writer` answers false when what it was to write is gone; nothing is written then.
  void exportToFile(const std::function<bool(std::string&)>& writer);

  bool busy = false;
  SaTreeCtrl* tree = nullptr;
  QStackedWidget* detailsStack = nullptr;
  ESplitter* splitter = nullptr;
  ike_ennn_t* ikeTable = nullptr;
  ipsec_ennn_t* ipsecTable = nullptr;
  IkeValidatorView* ikeView = nullptr;
  IPsecValidatorView* ipsecView = nullptr;
  QAction* filterToggle = nullptr;
  MON::SyncWorker* syncWorker = nullptr;
};
