// The "Filters list" page of the monitor window: the daemon's filter database as a live tree (dynamic filters under
// the filter that made them), eighteen columns with rates, kept in the daemon's order, narrowed by the rule editor,
// searched with the quick search, with Copy, Copy raw and Show log on each row.
#pragma once

#include "ext_list_view.h"
#include "validator_view.h"

#include <monitor/filtdb_validators.h>
#include <monitor/filter_rows.h>
#include <monitor/sync_queue.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class MonitorToolPanel;
class FiltersListCtrl;
namespace MON {
class SyncWorker;
}

// The eighteen column titles, widths and texts of a filter row, from column `first` on.
void setFilterColumns(ExtListView* view, uint32_t first);
void fillFilterRow(ExtListViewItem* item, const MON::FiltDB::CmdLineFilterData& record, uint32_t first);
// The text of column `column` (0 to 17) of a filter row.
std::string filterColumnText(const MON::FiltDB::CmdLineFilterData& record, uint32_t column);
// The title of the first column whose text contains `search` (any case, Ё as Е); `counter`, when given, grows by
// one for each column passed, so that it names the column found. Null when no column contains it.
const char* findFilterColumn(const MON::FiltDB::CmdLineFilterData& record, const char* search, uint32_t* counter);

class FiltersListCtrlItem : public ExtListViewItem {
public:
  using ExtListViewItem::ExtListViewItem;

  bool matches(const QString& text, const QByteArray& utf8) override { return quickMatch(text, utf8); }
  bool quickMatch(const QString& text, const QByteArray& utf8);

  // The hidden state last set by a row update.
  bool hiddenLastSet() const { return hiddenCache; }
  void setHiddenOnce(bool hidden);

  bool sortKeySet = false;
  const MON::FiltDB::CmdLineFilterData* record = nullptr;  // the shown record, owned by the row's request
};

// The page's filter table: the list request (module 4, command 1) and one detail request per row (command 2), sent
// by the window's worker; replies are applied to the page's table on the GUI thread during its refresh.
class filtdb_ennn_t : public MON::AsyncCommand_t, public MON::synchronizable_t {
public:
  class RowCommand;

  explicit filtdb_ennn_t(FiltersListCtrl* page);
  ~filtdb_ennn_t() override;

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override;
  bool onReply(bool sent, const std::string& reply) override;
  bool commit(uint64_t&) override { return true; }
  bool finalize() override { return true; }

  // The row hooks, called on the GUI thread with the row-set lock held.
  virtual FiltersListCtrlItem* createItem(const MON::FiltDB::CmdLineFilterData& record);
  virtual bool removeItem(FiltersListCtrlItem* item, const MON::FiltDB::CmdLineFilterData& record);
  virtual bool updateItem(FiltersListCtrlItem* item, const MON::FiltDB::CmdLineFilterData& record);

  // Applies the waiting reply of the row with this key at once.
  void applyNow(const MON::FiltDB::FilterKey& key);
  // The rows whose last reply passed the rules.
  size_t matchCount() const;
  size_t rowCount() const;

  std::mutex rulesLock;
  MON::FiltDB::FilteringRules rules;
  FiltersListCtrl* owner;
  bool refilterPending = false;

private:
  friend class RowCommand;
  // Moves the top-level rows of the filters that the filter with this key made under its new row.
  void adoptChildren(FiltersListCtrlItem* parent, const MON::FiltDB::FilterKey& key);

  mutable std::mutex rowsLock;
  std::map<MON::FiltDB::FilterKey, RowCommand*> rows;
  // Rows of made filters shown at the top level because their maker's row was not there yet.
  size_t orphans = 0;
};

class FiltersListValidatorView final : public t_ValidatorViewCtrl<MON::FiltDB::Validators> {
public:
  using t_ValidatorViewCtrl::t_ValidatorViewCtrl;
};

class FiltersListCtrl : public ValidatorSplitterCtrl {
  Q_OBJECT

public:
  FiltersListCtrl(QWidget* parent, MonitorToolPanel* tools, MON::SyncWorker* worker);
  ~FiltersListCtrl() override;

  void refresh();
  void onValidatorShown(bool shown) override;
  void refilter() override;

  ExtListView* list() const { return table; }
  FiltersListValidatorView* rulesView() const { return validatorView; }
  QAction* filterAction() const { return filterToggle; }
  filtdb_ennn_t* filterTable() const { return enumerator; }

signals:
  void showFiltDBLog(const char* ident);

public slots:
  void DeleteItem();
  void OnCopyItemText();
  void OnCopyRawText();
  void OnShowLog();

private:
  filtdb_ennn_t* enumerator = nullptr;
  ExtListView* table = nullptr;
  FiltersListValidatorView* validatorView = nullptr;
  QAction* filterToggle = nullptr;
  MON::SyncWorker* syncWorker = nullptr;
};
