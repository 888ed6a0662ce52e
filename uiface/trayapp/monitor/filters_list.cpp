/*
 * Keeps the monitor's filter table in step with the service's filter list and lets the user
 * narrow, search and copy it. A list reply creates, revives or marks stale one request object per
 * filter. Each object decodes its own replies into `incoming`, and a refresh copies that into
 * `shown` and writes it to the tree row. `rowsLock` guards the row map and both records, while
 * `rulesLock` guards the compiled filter rules; the code here takes them one after the other, not
 * nested. Tree rows point into the request objects' `shown` records, so a row has to go before its
 * request does.
 */
#include "filters_list.h"

#include "images.h"
#include "tree_monitor_dialog.h"

#include <bridge/command_stream.h>
#include <monitor/filter_operations.h>
#include <monitor/filter_table.h>
#include <monitor/mon_lang.h>
#include <monitor/sync_worker.h>
#include <widgetlib/plain_text.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

using MON::FiltDB::CmdLineFilterData;
using MON::FiltDB::FilterKey;
using MON::FiltDB::FilterStats;

namespace {

// Also the index of the hidden sort-key column, which comes right after columns 0 to 17.
constexpr uint32_t kFilterColumns = 18;
constexpr int kSortKeyWidth = 80;
// Limits how many existing rows one refresh may rewrite in its drain; new rows and rows that stay
// hidden are not charged.
constexpr uint64_t kUpdatesPerTick = 200;
constexpr int kRowHintWidth = 100;
constexpr int kRowHintHeight = 20;

struct ColumnTitle {
  const char* english;
  const char* russian;
  int width;
};

// The order is tied to the case numbers in filterColumnText: entry k titles the text returned for
// column k, so both must change together.
constexpr ColumnTitle kColumns[kFilterColumns] = {
    {"Name", "Название", 180},
    {"Local selector", "Локальный селектор", 220},
    {"Remote selector", "Удаленный селектор", 220},
    {"Action", "Действие", 70},
    {"Log level", "Уровень лога", 70},
    {"In stats", "Статистика на вход", 120},
    {"Out stats", "Статистика на выход", 120},
    {"In packets per second", "Входящих пакетов в секунду", 120},
    {"In bytes per second", "Входящих байт в секунду", 120},
    {"Out packets per second", "Исходящих пакетов в секунду", 120},
    {"Out bytes per second", "Исходящих байт в секунду", 120},
    {"In cache miss", "Входящих промахов в кэше", 120},
    {"Out cache miss", "Исходящих промахов в кэше", 120},
    {"In cache miss per second", "Входящих промахов в кэше в секунду", 120},
    {"Out cache miss per second", "Исходящих промахов в кэше в секунду", 120},
    {"Cache entries", "Записей в кэше", 120},
    {"Firewall procs", "Фаервольные процедуры", 80},
    {"Comment", "Комментарий", 180},
};

// The longest 64-bit value has 20 digits, so 32 bytes leave room for the terminator.
std::string decimal(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}

// One line on standard error for the session's log, control bytes shown as escapes.
void logLine(const char* what, const std::string& detail) {
  std::string text;
  for (const char c : detail) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xD0 would be negative, pass the `<
    // 0x20` test and be escaped by mistake.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      text += escaped;
    } else {
      text += c;
    }
  }
  std::fprintf(stderr, "monitor: %s%s\n", what, text.c_str());
}

}  // namespace

// `first` is the view column that takes filter column 0, so a view can have columns of its own in
// front. fillFilterRow must be given the same offset.
void setFilterColumns(ExtListView* view, uint32_t first) {
  for (uint32_t k = 0; k < kFilterColumns; ++k)
    view->setColumnHeader(static_cast<int>(first + k), mon_lang_str(kColumns[k].english, kColumns[k].russian),
                          kColumns[k].width);
}

// The one source of cell texts: both fillFilterRow and findFilterColumn read it, so a search looks
// at the same text the row is filled with. A column past 17 gives an empty string.
std::string filterColumnText(const CmdLineFilterData& record, uint32_t column) {
  using namespace MON::FiltDB;
  switch (column) {
    case 0:
      return filter_name_flags(record);
    case 1:
      return record.srcsel_as_str;
    case 2:
      return record.dstsel_as_str;
    case 3:
      return record.action;
    case 4:
      return filter_log_level_name(record.log_level);
    case 5:
      return filter_instats(record);
    case 6:
      return filter_outstats(record);
    case 7:
      return filter_rate_text(record, &FilterStats::pkt_in);
    case 8:
      return filter_rate_text(record, &FilterStats::bytes_in);
    case 9:
      return filter_rate_text(record, &FilterStats::pkt_out);
    case 10:
      return filter_rate_text(record, &FilterStats::bytes_out);
    case 11:
      return decimal(record.stats.miss_in);
    case 12:
      return decimal(record.stats.miss_out);
    case 13:
      return filter_rate_text(record, &FilterStats::miss_in);
    case 14:
      return filter_rate_text(record, &FilterStats::miss_out);
    case 15:
      return decimal(record.stats.fh_count);
    case 16:
      return record.fwprocs;
    case 17:
      return record.comment;
    default:
      return {};
  }
}

void fillFilterRow(ExtListViewItem* item, const CmdLineFilterData& record, uint32_t first) {
  for (uint32_t k = 0; k < kFilterColumns; ++k)
    item->setText(static_cast<int>(first + k), std::string_view(filterColumnText(record, k)));
}

// Returns the title of the first column containing `search`, or null. `counter`, when given, goes
// up by one for each column passed over: starting at 0, a match in "Action" leaves it at 3, and no
// match leaves it at 18.
const char* findFilterColumn(const CmdLineFilterData& record, const char* search, uint32_t* counter) {
  for (uint32_t k = 0; k < kFilterColumns; ++k) {
    if (mon_text_contains_ci(filterColumnText(record, k).c_str(), search))
      return mon_lang_str(kColumns[k].english, kColumns[k].russian);
    if (counter) ++*counter;
  }
  return nullptr;
}

// Searches the record instead of the row's cells. The counted column serves directly as the view
// column because this table lays its filter columns out from 0; with another offset the highlight
// would land on the wrong cell.
bool FiltersListCtrlItem::quickMatch(const QString&, const QByteArray& utf8) {
  if (!record || !view) return false;
  uint32_t column = 0;
  if (!findFilterColumn(*record, utf8.constData(), &column)) return false;
  view->setHighlight(this, static_cast<int>(column), Qt::yellow);
  return true;
}

void FiltersListCtrlItem::setHiddenOnce(bool hidden) {
  // Updates come repeatedly for the same row, so an unchanged state returns before the view is
  // touched.
  if (hidden == hiddenCache) return;
  hiddenCache = hidden;
  setHidden(hidden);
}

// The detail request of one row. The worker fills `incoming` from each reply; applying a reply copies it into
// `shown`, which the table's item shows. Both, and the flags, are guarded by the table's row-set lock.
class filtdb_ennn_t::RowCommand final : public MON::AsyncCommand_t {
public:
  // Both copies need the key before any reply has come: getRequest sends the one in `incoming`,
  // and finalize erases the map entry by the one in `shown`.
  RowCommand(filtdb_ennn_t& table, const FilterKey& key) : table_(table) {
    incoming.key = key;
    shown.key = key;
  }

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override {
    module = MON::FiltDB::kFilterModule;
    command = MON::FiltDB::kItemCommand;
    std::lock_guard<std::mutex> g(table_.rowsLock);
    CommandStreamOut out(payload);
    MON::FiltDB::write_filter_key(out, incoming.key);
    out.writeU32(incoming.generation);
  }

  // Works on a copy so that decoding and rule matching run without the row-set lock. A request
  // that could not be sent marks the row stale, which lets finalize remove it; an empty or
  // unreadable reply leaves the record as it was.
  bool onReply(bool sent, const std::string& reply) override {
    if (!sent) {
      std::lock_guard<std::mutex> g(table_.rowsLock);
      markStale(true);
      return true;
    }
    if (reply.empty()) return false;  // asked again in the next pass
    CmdLineFilterData next;
    {
      std::lock_guard<std::mutex> g(table_.rowsLock);
      next = incoming;
      // Reset together with the copy, so the flag below tells only of list replies that arrived
      // after it was taken.
      relistedMeanwhile = false;
    }
    try {
      CommandStreamIn in(reply);
      MON::FiltDB::decode_filter_record(next, in, std::time(nullptr));
    } catch (const char* error) {
      // The row keeps what it shows and is asked again.
      logLine("a filter record could not be read: ", error);
      return false;
    }
    {
      std::lock_guard<std::mutex> g(table_.rulesLock);
      next.visible = table_.rules.matches(next);
    }
    std::lock_guard<std::mutex> g(table_.rowsLock);
    // A list reply that named the row meanwhile asks for the whole record again.
    if (relistedMeanwhile) next.generation = 0;
    // The stale mark may have changed while the lock was released, so the current one replaces the
    // copied one.
    next.stale = incoming.stale;
    incoming = std::move(next);
    fresh = true;
    return true;
  }

  // A row without an item gets one whatever the budget. An existing row is put off once the budget
  // is 0, and its data stays in `incoming` with `fresh` still set. updateItem tells whether the
  // work counts: with 200 left, a row that stays hidden leaves 200, and a rewritten one leaves
  // 199.
  bool commit(uint64_t& budget) override {
    std::lock_guard<std::mutex> g(table_.rowsLock);
    if (!item) {
      take();
      item = table_.createItem(shown);
      return true;
    }
    if (budget == 0) return false;
    take();
    if (table_.updateItem(item, shown)) --budget;
    return true;
  }

  // Returns false once the row is gone from both the tree and the map, true while the request must
  // live on. A stale row that still has children stays, and a later call tries again.
  bool finalize() override {
    std::lock_guard<std::mutex> g(table_.rowsLock);
    if (!stale) return true;
    if (item && !table_.removeItem(item, shown)) return true;
    item = nullptr;
    table_.rows.erase(shown.key);
    return false;
  }

  // With the row-set lock held.
  void markStale(bool on) {
    // The mark goes into both records as well: `shown` so that the next update colours the row,
    // `incoming` so that a later take does not undo it.
    stale = on;
    incoming.stale = on;
    shown.stale = on;
  }
  // Generation 0 makes the next request ask for the whole record. The flag covers a reply being
  // decoded at this moment, which would otherwise put its own generation over the 0.
  void relisted() {
    markStale(false);
    incoming.generation = 0;
    relistedMeanwhile = true;
  }

  CmdLineFilterData incoming, shown;
  FiltersListCtrlItem* item = nullptr;
  bool fresh = false;
  bool stale = false;
  bool relistedMeanwhile = false;  // a list reply named the row while its reply was being read

private:
  // Copying into `shown` in place keeps its address, which the tree item holds as its `record`.
  void take() {
    if (!fresh) return;
    shown = incoming;
    fresh = false;
  }

  filtdb_ennn_t& table_;
};

filtdb_ennn_t::filtdb_ennn_t(FiltersListCtrl* page) : owner(page) { track(*this); }

filtdb_ennn_t::~filtdb_ennn_t() = default;

void filtdb_ennn_t::getRequest(uint32_t& module, uint32_t& command, std::string& payload) {
  module = MON::FiltDB::kFilterModule;
  command = MON::FiltDB::kListCommand;
  payload.clear();
}

// Runs through the removed keys before the current ones, so a key named in both lists ends up
// alive, not stale.
bool filtdb_ennn_t::onReply(bool sent, const std::string& reply) {
  if (!sent) return false;
  std::vector<FilterKey> current, removed;
  try {
    MON::FiltDB::read_filter_list(reply, current, removed);
  } catch (const char* error) {
    logLine("the filter list could not be read: ", error);
    return false;
  }
  std::lock_guard<std::mutex> g(rowsLock);
  for (const FilterKey& key : removed)
    if (const auto it = rows.find(key); it != rows.end()) it->second->markStale(true);
  for (const FilterKey& key : current) {
    if (const auto it = rows.find(key); it != rows.end()) {
      it->second->relisted();
      continue;
    }
    auto command = std::make_unique<RowCommand>(*this, key);
    // The map holds a plain pointer while adopt takes over the object, so finalize must erase the
    // entry before the request is destroyed.
    rows.emplace(key, command.get());
    adopt(std::move(command));
  }
  return true;
}

// Expects the row-set lock to be held, as commit does. A record with a parent goes under the
// parent's item if there is one; otherwise it goes to the top level and is counted in `orphans`.
FiltersListCtrlItem* filtdb_ennn_t::createItem(const CmdLineFilterData& record) {
  ExtListView* view = owner->list();
  FiltersListCtrlItem* item = nullptr;
  if (record.parentid.id != 0) {
    const auto it = rows.find(record.parentid);
    if (it != rows.end() && it->second->item) item = new FiltersListCtrlItem(it->second->item);
  }
  if (!item) {
    item = new FiltersListCtrlItem(view);
    item->setExpanded(true);
    item->setSizeHint(0, QSize(kRowHintWidth, kRowHintHeight));
    // Its maker's record comes later (listed after it, or its reply is asked again): it moves then.
    if (record.parentid.id != 0) ++orphans;
  }
  item->sortKeySet = false;
  (void)updateItem(item, record);
  // The count saves a walk over all rows for each new one. If three children came before their
  // parent, `orphans` is 3 and they stand at the top level; creating the parent moves them under
  // it and brings the count back to 0.
  if (orphans > 0) adoptChildren(item, record.key);
  return item;
}

// Moves under `parent` the top-level rows whose record names `key` as theirs. Rows without an item
// are skipped, since createItem will find the parent for them. A row that cannot be detached stays
// where it is and remains counted.
void filtdb_ennn_t::adoptChildren(FiltersListCtrlItem* parent, const FilterKey& key) {
  for (const auto& [childKey, command] : rows) {
    FiltersListCtrlItem* child = command->item;
    if (!child || child == parent || child->parent() || command->shown.parentid.id == 0 ||
        !(command->shown.parentid == key))
      continue;
    // At the top level of the view, or still waiting in its batch of new rows.
    const bool hidden = child->hiddenLastSet();
    if (!child->detach()) continue;
    child->attachTo(parent, -1);
    child->setHiddenOnce(hidden);
    --orphans;
  }
}

// Returns whether the view had to change, which commit charges to its budget. `record` must
// outlive the item or the next call, because the item keeps its address.
bool filtdb_ennn_t::updateItem(FiltersListCtrlItem* item, const CmdLineFilterData& record) {
  item->record = &record;
  const bool wasShown = !item->hiddenLastSet();
  item->setHiddenOnce(!record.visible);
  // A hidden row's cells are left as they were; they are written in the same call that shows the
  // row again. Only the step from shown to hidden counts as work.
  if (!record.visible) return wasShown;
  fillFilterRow(item, record, 0);
  if (!item->sortKeySet) {
    char key[16];
    // Eight hex digits with leading zeros make text order equal number order: 10 gives 0000000a
    // and 256 gives 00000100, whereas plain decimal text would put "256" after "1000".
    std::snprintf(key, sizeof key, "%08x", record.order_number);
    item->setText(static_cast<int>(kFilterColumns), std::string_view(key));
    // An order number of 0 does not settle the key, so the next update writes it again; after a
    // nonzero one it stays fixed.
    item->sortKeySet = record.order_number != 0;
  }
  // Blue marks a filter that is not loaded or whose row is stale.
  item->setTextColour(!record.is_loaded || record.stale ? QColor(0, 0, 0xFF) : QColor(Qt::black));
  if (!record.comment.empty())
    item->setToolTip(0, widgetlib_detail::shownAsWritten(item->text(0) + QStringLiteral("\n\n") +
                                                         QString::fromStdString(record.comment)));
  return true;
}

bool filtdb_ennn_t::removeItem(FiltersListCtrlItem* item, const CmdLineFilterData& record) {
  // Deleting a tree item deletes its children too, and their requests still hold pointers to them.
  // The row therefore stays, in blue, until its last child has gone.
  if (item->childCount() > 0) {
    item->record = &record;
    item->setTextColour(QColor(0, 0, 0xFF));
    return false;
  }
  // A row with a parent id but no parent item was counted in createItem and not adopted since, so
  // it leaves the count here.
  if (record.parentid.id != 0 && !item->parent() && orphans > 0) --orphans;
  delete item;
  return true;
}

void filtdb_ennn_t::applyNow(const FilterKey& key) {
  RowCommand* command = nullptr;
  {
    // The lock covers only the lookup: commit and finalize take it themselves, and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(rowsLock);
    const auto it = rows.find(key);
    if (it == rows.end()) return;
    command = it->second;
  }
  // Row requests are destroyed only here and in drain, both on this thread.
  commitOne(command);
}

// Counts rows that have an item and pass the rules. It takes the row-set lock, so it must not be
// called from createItem, updateItem or removeItem, which run with it held.
size_t filtdb_ennn_t::matchCount() const {
  std::lock_guard<std::mutex> g(rowsLock);
  size_t count = 0;
  for (const auto& [key, command] : rows)
    if (command->item && command->shown.visible) ++count;
  return count;
}

size_t filtdb_ennn_t::rowCount() const {
  std::lock_guard<std::mutex> g(rowsLock);
  return rows.size();
}

FiltersListCtrl::FiltersListCtrl(QWidget* parent, MonitorToolPanel* tools, MON::SyncWorker* worker)
    : ValidatorSplitterCtrl(parent), syncWorker(worker) {
  // Made first: hiding the editor below hands its (empty) rules to the table.
  enumerator = new filtdb_ennn_t(this);
  table = new ExtListView(nullptr, 1, true, -1);
  table->setAlternatingRowColors(true);
  table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table->setAutoScroll(false);
  setFilterColumns(table, 0);
  const int sortColumn = static_cast<int>(kFilterColumns);
  table->setColumnHeader(sortColumn, "sort_key", kSortKeyWidth);
  table->setSortingEnabled(true);
  table->header()->setSectionsMovable(false);
  // With clicks on the header off, the user cannot replace the order by the hidden key, which puts
  // the highest order number on top.
  table->header()->setSectionsClickable(false);
  table->sortByColumn(sortColumn, Qt::DescendingOrder);
  table->setColumnHidden(sortColumn, true);
  new QuickSearchDialog(table);
  setListWidget(table);

  validatorView = new FiltersListValidatorView(this, QString());
  addValidatorView(validatorView);
  showValidator(false);

  table->setContextMenuPolicy(Qt::ActionsContextMenu);
  const auto addMenuAction = [this](const char* english, const char* russian, void (FiltersListCtrl::*slot)()) {
    auto* action = new QAction(QString::fromUtf8(mon_lang_str(english, russian)), table);
    connect(action, &QAction::triggered, this, slot);
    table->addAction(action);
  };
  addMenuAction("Copy", "Копировать", &FiltersListCtrl::OnCopyItemText);
  addMenuAction("Copy raw", "Копировать всю строчку", &FiltersListCtrl::OnCopyRawText);
  addMenuAction("Show log", "Показать журнал", &FiltersListCtrl::OnShowLog);

  if (tools) {
    filterToggle = tools->addAction(this, QString::fromUtf8(mon_lang_str("Filter view", "Фильтр")), "Ctrl+F",
                                    img::kTbFilter, true);
    connect(filterToggle, &QAction::toggled, this, &FiltersListCtrl::showValidator);
  }
  // Attached last, when the table and the rules that replies are matched against are in place.
  // Without a worker the page stays empty.
  if (syncWorker) syncWorker->attach(*enumerator);
}

FiltersListCtrl::~FiltersListCtrl() {
  // The window's worker goes before its pages and lets go of the queues itself.
  if (MON::SyncWorker* attached = enumerator->worker()) attached->detach(*enumerator);
  delete enumerator;
}

// Brings the rows on screen up to date first, then lets drain work through the rest within the
// per-tick budget. New top-level rows wait in the batch and are inserted in one step, and the
// current position is put back at the end.
void FiltersListCtrl::refresh() {
  // Being static, the flag is shared by all pages: a refresh entered while another is running
  // returns at once.
  static bool running = false;
  if (running) return;
  running = true;
  table->saveCurrent();
  std::vector<QTreeWidgetItem*> visible;
  table->visibleItems(visible, 1);
  // Keys are copied out before anything is applied, because applying one row may delete items and
  // leave pointers in `visible` dangling. applyNow ignores a key that has gone meanwhile.
  std::vector<FilterKey> keys;
  keys.reserve(visible.size());
  for (QTreeWidgetItem* entry : visible) {
    auto* item = dynamic_cast<FiltersListCtrlItem*>(entry);
    if (item && item->record) keys.push_back(item->record->key);
  }
  for (const FilterKey& key : keys) enumerator->applyNow(key);
  table->beginBatch();
  const size_t left = enumerator->drain(kUpdatesPerTick, enumerator->refilterPending);
  // The refilter stays pending over as many refreshes as it takes until drain reports nothing
  // left.
  if (enumerator->refilterPending) enumerator->refilterPending = left != 0;
  table->endBatch(true);
  table->restoreCurrent();
  if (applied) {
    validatorView->filteredCount = static_cast<int>(enumerator->matchCount());
    updateFilteredCount();
  }
  running = false;
}

// Puts the validator's compiled rules into use. Visibility is decided when a row's reply is
// decoded, so the rules must be in place before rearm, and rows change as their replies are
// applied.
void FiltersListCtrl::refilter() {
  {
    std::lock_guard<std::mutex> g(enumerator->rulesLock);
    // After the swap `compiled` holds the previous rules, so it has to be filled or cleared anew
    // before the next call, as onValidatorShown does.
    enumerator->rules.swap(validatorView->compiled);
  }
  enumerator->rearm();
  enumerator->refilterPending = true;
}

// Hiding the editor drops its rules, and the empty set goes to the table through refilter. Showing
// it changes nothing until rules are applied.
void FiltersListCtrl::onValidatorShown(bool shown) {
  if (shown) return;
  validatorView->compiled.clear();
  refilter();
}

void FiltersListCtrl::DeleteItem() {}

void FiltersListCtrl::OnCopyItemText() {
  QTreeWidgetItem* item = table->currentItem();
  if (!item) return;
  // Qt gives column -1 when there is no current cell; the first column is copied then.
  QApplication::clipboard()->setText(item->text(std::max(table->currentColumn(), 0)), QClipboard::Clipboard);
}

void FiltersListCtrl::OnCopyRawText() {
  QTreeWidgetItem* item = table->currentItem();
  if (!item) return;
  QStringList texts;
  // columnCount includes hidden columns, so the last tab-separated field is the sort key.
  for (int c = 0; c < table->columnCount(); ++c) texts.append(item->text(c));
  QApplication::clipboard()->setText(texts.join(QLatin1Char('\t')), QClipboard::Clipboard);
}

void FiltersListCtrl::OnShowLog() {
  auto* item = dynamic_cast<FiltersListCtrlItem*>(table->currentItem());
  if (!item || !item->record) return;
  // The copy keeps the text valid while the slots run, even if the row is updated or removed by
  // then.
  const std::string name = item->record->name;
  emit showFiltDBLog(name.c_str());
}
