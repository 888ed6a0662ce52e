/*
 * Shows IKE and IPsec SAs as a tree with a details pane, and lets the user delete, rekey, search,
 * filter and export them. Two tables request lists of ids and keep one entry per SA, which
 * requests that SA's record. A reply is read into the entry's working record; a commit during
 * onTreeTimer swaps it with the committed one, which the tree item shows by pointer. Replies and
 * commits meet at rowLock, while the filter rules have rulesLock. The IKE table is drained before
 * the IPsec table, because bundles hang under IKE items.
 */
#include "sa_tree.h"

#include "details_view.h"
#include "images.h"
#include "sa_texts.h"
#include "tree_monitor_dialog.h"

#include <bridge/command_stream.h>
#include <dirmap/dirmap.h>
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/sa_control.h>
#include <monitor/sync_worker.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>
#include <widgetlib/esplitter.h>

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStackedWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

constexpr int kSaColumns = 5;
// The budget handed to each table's drain in one tick; commit() takes one off for an update that
// changed the view and refuses further updates at 0, which bounds the time the window is held up.
constexpr uint64_t kUpdatesPerTick = 150;
const QColor kStaleColour(0, 0, 0xFF);

// True while a refresh of any SA page runs.
bool refreshRunning = false;

// The file dialog's filter choice for exports, kept for the process.
QString lastExportFilter;

QString lang(const char* english, const char* russian) { return QString::fromUtf8(mon_lang_str(english, russian)); }

// A record's display colour, a 24-bit RGB value.
QColor rgbColour(uint32_t value) {
  // The top byte of the 24 bits is red: 0xFF8000 gives 255, 128, 0.
  return QColor(static_cast<int>((value >> 16) & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                static_cast<int>(value & 0xFFu));
}

// One line on standard error for the session's log; `detail` is the stream reader's fixed error text.
void logLine(const char* what, const char* detail) { std::fprintf(stderr, "monitor: %s%s\n", what, detail); }

template <class Row>
void fillColumns(SaTreeCtrlItem* item, const Row& row, std::string (*columnText)(const Row&, uint32_t)) {
  for (int k = 0; k < kSaColumns; ++k) item->setText(k, std::string_view(columnText(row, static_cast<uint32_t>(k))));
}

// Entry is one template for both tables, and these overloads choose the key's width on the wire
// from its type: 64 bits for an IKE SA, 32 bits for a bundle.
void writeKey(CommandStreamOut& out, uint64_t key) { out.writeU64(key); }
void writeKey(CommandStreamOut& out, uint32_t key) { out.writeU32(key); }

// Every item of the tree in its order that is not hidden and not under a hidden item.
std::vector<SaTreeCtrlItem*> shownItems(SaTreeCtrl* tree) {
  std::vector<SaTreeCtrlItem*> out;
  for (QTreeWidgetItemIterator it(tree, QTreeWidgetItemIterator::NotHidden); *it; ++it) {
    bool shown = true;
    // The iterator's NotHidden flag looks at the item's own state only, so a bundle under a hidden
    // IKE item would still come through; the parents are checked for that.
    for (QTreeWidgetItem* up = (*it)->parent(); up && shown; up = up->parent()) shown = !up->isHidden();
    if (!shown) continue;
    if (auto* item = dynamic_cast<SaTreeCtrlItem*>(*it)) out.push_back(item);
  }
  return out;
}

// The update form of a details reply leaves out what did not change (the counters of an SA being deleted, a port
// of 0, the texts of the full form), so a reply is read over a copy of the record shown now: read over the one it
// replaced, a left-out field would show the value of two replies back.
void copyRecord(CmdLineIkeSaData& to, const CmdLineIkeSaData& from) { to = from; }

void copyRecord(CmdLineIPsecSaData& to, const CmdLineIPsecSaData& from) { to.copyFrom(from); }

}  // namespace

// ---- tables ----------------------------------------------------------------------------------------------------

template <class Row, class Item>
class SaTreeTable<Row, Item>::Entry final : public MON::AsyncCommand_t {
public:
  // Both records exist from the start with the key set, so exchange() can swap them and read
  // through either without a null check.
  Entry(SaTreeTable& owner, Key id)
      : table(owner), key(id), working(std::make_unique<Row>(id)), committed(std::make_unique<Row>(id)) {}

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override {
    module = Kind::kModule;
    command = Kind::kDetailsCommand;
    CommandStreamOut out(payload);
    writeKey(out, key);
    std::lock_guard<std::mutex> g(table.rowLock);
    // The revision tells the other side what is already held; 0 asks for the whole record, which
    // is how a failed read or a returning SA is recovered.
    out.writeU32(working->revision);
  }

  bool onReply(bool sent, const std::string& reply) override {
    Row* row;
    {
      std::lock_guard<std::mutex> g(table.rowLock);
      row = working.get();
      row->gone = sent ? 0 : 1;
    }
    if (!sent) return true;           // treated as gone; the commit removes it
    if (reply.empty()) return false;  // asked again at the next pass
    try {
      CommandStreamIn in(reply);
      row->read(in);
    } catch (const char* error) {
      // The entry keeps its committed record; the next request asks for the whole record.
      std::lock_guard<std::mutex> g(table.rowLock);
      row->revision = 0;
      logLine("an SA record could not be read: ", error);
      return false;
    }
    bool match;
    {
      std::lock_guard<std::mutex> g(table.rulesLock);
      // Matched under rulesLock, the lock under which refilter() swaps the rules, so a record is
      // tested against one complete rule set and not a mixture of two.
      match = table.rules.matches(*row);
    }
    std::lock_guard<std::mutex> g(table.rowLock);
    // The result goes to the working record, so the tree and countMatching() see it only after the
    // next exchange().
    row->visible = match ? 1 : 0;
    return true;
  }

  // Returns true while the entry stays and false once it has left the map. An SA that is gone but
  // whose item could not be removed keeps both its item and its entry, so that removal can be
  // tried again.
  bool finalize() override {
    {
      std::lock_guard<std::mutex> g(table.rowLock);
      if (!working->gone) return true;
    }
    // Called without rowLock: the IKE table's removeItem calls findItem on the same table, which
    // takes that lock, and a std::mutex cannot be taken twice by one thread.
    if (item && !table.removeItem(item, *working)) return true;
    item = nullptr;
    std::lock_guard<std::mutex> g(table.rowLock);
    table.rows.erase(key);
    return false;
  }

  // An entry without an item costs no budget, and createItem may return null for a record that is
  // filtered out or not part of the show mode; a later commit then tries again. With an item, a
  // budget of 0 returns false before the exchange, so the new record is not lost. An update that
  // leaves a hidden row hidden is free: with a budget of 1, ten such rows and one visible row can
  // all be applied.
  bool commit(uint64_t& budget) override {
    if (!item) {
      exchange();
      item = table.createItem(*committed);
      return true;
    }
    if (budget == 0) return false;
    exchange();
    if (table.updateItem(item, *committed)) --budget;
    return true;
  }

  // The worker's list replies mark the working record (gone, revision) under the row lock, and the copy is made in
  // the same hold as the swap: a mark made before it reaches both records, one made after it stays on the new
  // working one.
  void exchange() {
    std::lock_guard<std::mutex> g(table.rowLock);
    std::swap(working, committed);
    copyRecord(*working, *committed);
  }

  SaTreeTable& table;
  const Key key;
  // Null until createItem makes one and again after removal; the entry can exist without being in
  // the tree.
  Item* item = nullptr;
  // Replies are read into working, while committed is the one the tree item points at. exchange()
  // swaps the pointers, so a record's address changes role with each commit.
  std::unique_ptr<Row> working, committed;
};

template <class Row, class Item>
void SaTreeTable<Row, Item>::getRequest(uint32_t& module, uint32_t& command, std::string& payload) {
  module = Kind::kModule;
  command = Kind::kListCommand;
  payload.clear();
}

template <class Row, class Item>
bool SaTreeTable<Row, Item>::onReply(bool sent, const std::string& reply) {
  // A list request that was not sent says nothing about the SAs, so the rows stay as they are.
  // This differs from an entry's own request, where it marks the SA as gone.
  if (!sent) return false;
  try {
    CommandStreamIn in(reply);
    Kind::readList(in, addedIds, removedIds);
  } catch (const char* error) {
    logLine("an SA list could not be read: ", error);
    // Ids read before the error are thrown away, so half a list is neither applied now nor mixed
    // into the next reply.
    addedIds.clear();
    removedIds.clear();
    return false;
  }
  // Owns the new entries until adopt() hands them to the queue after rowLock is released; the map
  // holds plain pointers, so erasing a key there destroys nothing.
  std::vector<std::unique_ptr<Entry>> fresh;
  {
    std::lock_guard<std::mutex> g(rowLock);
    // Removals come before additions, so an id in both lists ends up present: it is first marked
    // gone, then the second loop clears the mark and sets its revision to 0.
    for (const Key id : removedIds)
      if (const auto it = rows.find(id); it != rows.end()) it->second->working->gone = 1;
    for (const Key id : addedIds) {
      if (const auto it = rows.find(id); it != rows.end()) {
        // Back again, or a new session of the worker: the whole record is fetched again.
        it->second->working->revision = 0;
        // With its committed revision at 0 the row also drops out of countMatching() until a
        // record with a revision has been committed.
        it->second->committed->revision = 0;
        it->second->working->gone = 0;
        continue;
      }
      fresh.push_back(std::make_unique<Entry>(*this, id));
      rows.emplace(id, fresh.back().get());
    }
  }
  addedIds.clear();
  removedIds.clear();
  for (auto& entry : fresh) adopt(std::move(entry));
  return true;
}

// Counts rows by the committed record, that is, by what the tree shows. A row whose committed
// revision is still 0 is left out, although entryCount() includes it.
template <class Row, class Item>
size_t SaTreeTable<Row, Item>::countMatching() const {
  std::lock_guard<std::mutex> g(rowLock);
  size_t count = 0;
  for (const auto& [id, entry] : rows)
    if (entry->committed->visible && entry->committed->revision != 0) ++count;
  return count;
}

template <class Row, class Item>
size_t SaTreeTable<Row, Item>::entryCount() const {
  std::lock_guard<std::mutex> g(rowLock);
  return rows.size();
}

// Null both for an unknown key and for an entry that has no item at present. It takes rowLock, so
// it must not be called on a table whose forEachRow is running.
template <class Row, class Item>
Item* SaTreeTable<Row, Item>::findItem(Key id) const {
  std::lock_guard<std::mutex> g(rowLock);
  const auto it = rows.find(id);
  return it == rows.end() ? nullptr : it->second->item;
}

// The visitor runs with rowLock held, so it must not call back into this table's locking methods,
// and worker replies for the table wait until the walk ends.
template <class Row, class Item>
void SaTreeTable<Row, Item>::forEachRow(const std::function<void(Item*)>& visit) const {
  std::lock_guard<std::mutex> g(rowLock);
  for (const auto& [id, entry] : rows)
    if (entry->item) visit(entry->item);
}

template <class Row, class Item>
void SaTreeTable<Row, Item>::applyNow(Key id) {
  // The lock covers the lookup only, because the commit takes rowLock again in exchange().
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> g(rowLock);
    const auto it = rows.find(id);
    if (it == rows.end()) return;
    entry = it->second;
  }
  // Entries are destroyed only by the commits, which run on this thread.
  commitOne(entry);
}

// The member definitions are in this source file, so other files can link only to the
// instantiations named here; another kind of SA would need its own line.
template class SaTreeTable<CmdLineIkeSaData, IkeSaTreeCtrlItem>;
template class SaTreeTable<CmdLineIPsecSaData, IPsecSaTreeCtrlItem>;

// Null is a normal result and means the record has no place in the tree now. The entry keeps the
// record, and the next commit asks again.
IkeSaTreeCtrlItem* ike_ennn_t::createItem(const CmdLineIkeSaData& row) {
  if (!row.visible || tree->showMode == 2) return nullptr;
  auto* item = new IkeSaTreeCtrlItem(tree);
  // Outside a batch the expanded state is set here; inside one it is left to endBatch, which is
  // given the same flag.
  if (!tree->batchOpen()) item->setExpanded(tree->expanded);
  item->row = &row;
  item->table = this;
  fillColumns(item, row, ikeSaColumnText);
  item->setTextColour(row.gone ? kStaleColour : rgbColour(row.text_colour));
  return item;
}

// Returns whether the visible tree changed, which is what commit() charges to the budget. A row
// going from shown to hidden counts, one that stays hidden does not.
bool ike_ennn_t::updateItem(IkeSaTreeCtrlItem* item, const CmdLineIkeSaData& row) {
  // Set before the early returns: the exchange has just turned the record the item pointed at into
  // the working one, which the worker overwrites.
  item->row = &row;
  if (tree->showMode == 2) return false;
  // Must be read before setHiddenOnce changes the cached state.
  const bool wasShown = !item->hiddenLastSet();
  const bool match = row.visible != 0;
  item->setHiddenOnce(!match);
  if (!match) return wasShown;
  fillColumns(item, row, ikeSaColumnText);
  item->setTextColour(row.gone ? kStaleColour : rgbColour(row.text_colour));
  return true;
}

// Qt deletes the children of a deleted item, and the IPsec table still points at them, so they
// have to be placed elsewhere first. For SA 7 with one bundle referring to 9 and one to 7, the
// first moves under 9 if that item exists. The second stays when deleted SAs are shown, and SA 7
// then remains in the stale colour with false returned; otherwise it goes to the top level and SA
// 7 is deleted.
bool ike_ennn_t::removeItem(IkeSaTreeCtrlItem* item, const CmdLineIkeSaData& row) {
  const bool keepDeleted = tree->action(SaTreeCtrl::kShowDeleted)->isChecked();
  // Collected beforehand because moveUnder takes children out of the item, which would shift the
  // indexes of a running loop.
  std::vector<IPsecSaTreeCtrlItem*> children;
  for (int k = 0; k < item->childCount(); ++k)
    if (auto* child = dynamic_cast<IPsecSaTreeCtrlItem*>(item->child(k))) children.push_back(child);
  for (IPsecSaTreeCtrlItem* child : children) {
    QTreeWidgetItem* target = item;
    const uint64_t ref = child->row ? child->row->ike_saref : 0;
    if (ref != row.ike_sa_id) {
      // If the other owner has no item, the target stays this item and the bundle is treated like
      // one of its own.
      if (IkeSaTreeCtrlItem* other = findItem(ref)) target = other;
    }
    if (target == item && keepDeleted) continue;
    child->moveUnder(target == item ? nullptr : target);
  }
  if (item->childCount() > 0) {
    item->setTextColour(kStaleColour);
    return false;
  }
  delete item;
  return true;
}

// A bundle whose IKE item does not exist yet is made at the top level instead of being held back;
// updateItem moves it under its owner once that has appeared.
IPsecSaTreeCtrlItem* ipsec_ennn_t::createItem(const CmdLineIPsecSaData& row) {
  if (!row.visible || tree->showMode == 1) return nullptr;
  IPsecSaTreeCtrlItem* item = nullptr;
  // In IPsec-only mode the IKE items are hidden: bundles stand at the top level there.
  if (row.ike_saref != 0 && tree->showMode == 0) {
    if (IkeSaTreeCtrlItem* parent = ikeTable->findItem(row.ike_saref)) item = new IPsecSaTreeCtrlItem(parent);
  }
  if (!item) {
    item = new IPsecSaTreeCtrlItem(tree);
    if (!tree->batchOpen()) item->setExpanded(tree->expanded);
  }
  item->row = &row;
  item->table = this;
  fillColumns(item, row, ipsecSaColumnText);
  item->setTextColour(row.gone ? kStaleColour : rgbColour(row.text_colour));
  return item;
}

bool ipsec_ennn_t::updateItem(IPsecSaTreeCtrlItem* item, const CmdLineIPsecSaData& row) {
  item->row = &row;
  if (tree->showMode == 1) return false;
  const bool wasShown = !item->hiddenLastSet();
  const bool match = row.visible != 0;
  item->setHiddenOnce(!match);
  if (!match) return wasShown;
  if (tree->showMode == 0 && row.ike_saref != 0) {
    auto* parent = dynamic_cast<IkeSaTreeCtrlItem*>(item->parent());
    // The owner is looked up only when the present parent is not the right one, which spares the
    // usual update a lock and a search. If no owner is found the bundle stays where it is.
    if (!parent || !parent->row || parent->row->ike_sa_id != row.ike_saref) {
      IkeSaTreeCtrlItem* owner = ikeTable->findItem(row.ike_saref);
      if (owner && owner != parent) item->moveUnder(owner);
    }
  }
  fillColumns(item, row, ipsecSaColumnText);
  item->setTextColour(row.gone ? kStaleColour : rgbColour(row.text_colour));
  return true;
}

// Unlike an IKE item, a bundle has no rows beneath it to rehouse, so it goes at once; finalize()
// then clears the entry's pointer and erases the key.
bool ipsec_ennn_t::removeItem(IPsecSaTreeCtrlItem* item, const CmdLineIPsecSaData&) {
  delete item;
  return true;
}

// ---- items -----------------------------------------------------------------------------------------------------

void SaTreeCtrlItem::setHiddenOnce(bool hidden) {
  // Refreshes set the same state again and again, and the cache spares the view those calls. It is
  // right only as long as the hidden state changes through this method or moveUnder.
  if (hidden == hiddenCache) return;
  hiddenCache = hidden;
  setHidden(hidden);
}

void SaTreeCtrlItem::moveUnder(QTreeWidgetItem* target) {
  // Qt keeps the hidden flag in the view and not in the item, so it does not survive taking the
  // item out; it is remembered here and set again after the move.
  const bool hidden = hiddenCache;
  if (target) {
    detach();
    attachTo(target, -1);
  } else {
    // Already at the top level, so the row keeps its place and nothing is touched.
    if (!parent()) return;
    moveToTopLevel();
  }
  hiddenCache = hidden;
  setHidden(hidden);
}

SaTreeCtrl* SaTreeCtrlItem::tree() const { return static_cast<SaTreeCtrl*>(view); }

namespace {

// The quick search of one item: its columns first, then (unless limited to the tree) the field of its details.
template <class Row>
bool itemQuickMatch(SaTreeCtrlItem* item, const Row* row, DetailsViewCtrl* pane, const QString& text,
                    const QByteArray& utf8, const char* (*inColumns)(const Row&, const char*, uint32_t*),
                    std::string (*inFields)(const Row&, const char*, uint32_t*)) {
  SaTreeCtrl* tree = item->tree();
  if (!row || !tree) return false;
  // The search adds one for each column passed, so the counter ends as the index to highlight: a
  // match in the selector passes the ID and peer columns and gives 2.
  uint32_t column = 0;
  if (inColumns(*row, utf8.constData(), &column)) {
    tree->setHighlight(item, static_cast<int>(column), Qt::yellow);
    if (pane) pane->setHighlight(nullptr, 2, Qt::yellow);
    return true;
  }
  // Searching the details moves the current item, so it is tried only after the columns have
  // failed and the user has not limited the search to the tree.
  if (tree->action(SaTreeCtrl::kSearchInTreeOnly)->isChecked() || !pane) return false;
  const std::string title = inFields(*row, utf8.constData(), nullptr);
  if (title.empty()) return false;
  // The item becomes current, so the pane shows its details, then the row is looked up there.
  tree->setHighlight(item, -1, Qt::yellow);
  return pane->selectRow(title.c_str(), text);
}

}  // namespace

bool IkeSaTreeCtrlItem::quickMatch(const QString& text, const QByteArray& utf8) {
  return itemQuickMatch(this, row, tree() ? tree()->ikeDetails : nullptr, text, utf8, findInIkeSaColumns, findInIkeSa);
}

void IkeSaTreeCtrlItem::showDetails(QStackedWidget* stack) {
  // Pages 1 and 2 of the stack are the IKE and IPsec panes by the order in which TreeMonitor adds
  // them; the cast depends on that order.
  auto* pane = static_cast<DetailsViewCtrl*>(stack->widget(1));
  stack->setCurrentIndex(1);
  if (row) pane->truncateGroups(showIkeSa(pane, *row, nullptr, 0));
}

void IkeSaTreeCtrlItem::exportText(std::string& out) {
  if (!row) return;
  SaExportSink sink;
  printIkeSa(sink, *row, 0);
  // Appended and not assigned, so writeBranch and writeAll can collect many records in one string;
  // the closing dot and blank line separate them.
  out += sink.text;
  out += ".\n\n";
}

// The log names the SA by its own text of the id, not the one the tree shows.
std::string IkeSaTreeCtrlItem::logId() const { return row ? mon_ike_log_id(row->ike_sa_id) : std::string(); }

void IkeSaTreeCtrlItem::requestUpdate() {
  if (row && table) table->applyNow(row->ike_sa_id);
}

void IkeSaTreeCtrlItem::deleteSa() {
  // The result is dropped and the item stays. It leaves the tree when a later reply reports the SA
  // gone and the entry is finalized.
  if (row) (void)deleteIkeSa(*row);
}

bool IkeSaTreeCtrlItem::rekeySa() { return row && rekeyIkeSa(*row); }

// Only IKE version 1 rules rekeying out. An item without a record answers true here, but rekeySa()
// then returns false.
bool IkeSaTreeCtrlItem::canRekey() const { return !row || row->info.ike_version != 1; }

bool IPsecSaTreeCtrlItem::quickMatch(const QString& text, const QByteArray& utf8) {
  return itemQuickMatch(this, row, tree() ? tree()->ipsecDetails : nullptr, text, utf8, findInIPsecSaColumns,
                        findInIPsecBundle);
}

void IPsecSaTreeCtrlItem::showDetails(QStackedWidget* stack) {
  auto* pane = static_cast<DetailsViewCtrl*>(stack->widget(2));
  stack->setCurrentIndex(2);
  // A record may need fewer groups than the one shown before: after a bundle with AH and ESP (7
  // blocks), one with ESP alone returns 4, and the groups from 4 on are cut off.
  if (row) pane->truncateGroups(showIPsecBundle(pane, *row, nullptr, 0));
}

void IPsecSaTreeCtrlItem::exportText(std::string& out) {
  if (!row) return;
  SaExportSink sink;
  printIPsecBundle(sink, *row, 0);
  out += sink.text;
  out += ".\n\n";
}

std::string IPsecSaTreeCtrlItem::logId() const {
  // A bundle under an IKE SA is looked up in the log by that SA's id; only a bundle at the top
  // level uses its own.
  if (auto* owner = dynamic_cast<SaTreeCtrlItem*>(parent())) return owner->logId();
  return row ? row->idstr : std::string();
}

void IPsecSaTreeCtrlItem::requestUpdate() {
  if (row && table) table->applyNow(row->group_id);
}

void IPsecSaTreeCtrlItem::deleteSa() {
  if (row) (void)deleteIpsecBundle(*row);
}

bool IPsecSaTreeCtrlItem::rekeySa() { return row && rekeyIpsecBundle(*row); }

// ---- tree ------------------------------------------------------------------------------------------------------

SaTreeCtrl::SaTreeCtrl(QWidget* parent, int columns) : ExtListView(parent, columns, true, -1) {
  setSortable(true);
  setAutoScroll(false);
  setAlternatingRowColors(true);
  menu = new QMenu(this);

  struct ActionSpec {
    ActionId id;
    const char* english;
    const char* russian;
    const char* shortcut;
    bool checkable, checked;
  };
  static constexpr ActionSpec kActions[] = {
      {kDelete, "Delete", "Удалить", "Ctrl+D", false, false},
      {kDeleteAll, "Delete all", "Удалить все из списка", nullptr, false, false},
      {kShowLog, "Show Log", "Показать журнал", "Ctrl+Return", false, false},
      {kSelectFirst, "Select first", "Выделить первый", "Home", false, false},
      {kSelectLast, "Select last", "Выделить последний", "End", false, false},
      {kSearchInTreeOnly, "Search in SA tree only", "Искать только в дереве SA", nullptr, true, false},
      {kExpandAll, "Expand all", "Развернуть все", "Ctrl+E", false, false},
      {kShowAll, "Show all SAs", "Показывать все SA", nullptr, true, true},
      {kShowIkeOnly, "Show IKE SAs only", "Показывать только IKE SA", nullptr, true, false},
      {kShowIpsecOnly, "Show IPsec SAs only", "Показывать только IPsec SA", nullptr, true, false},
      {kShowDeleted, "Show deleted SA", "Показывать удаленные SA", nullptr, true, true},
      {kRekey, "Rekey", "Сменить ключ", "Ctrl+K", false, false},
      {kExport, "Export ...", "Сохранить ...", nullptr, false, false},
      {kExportBranch, "Export branch ...", "Сохранить ветвь ...", nullptr, false, false},
      {kExportAll, "Export All ...", "Сохранить все ...", "Ctrl+S", false, false},
  };
  for (const ActionSpec& spec : kActions) {
    auto* action = new QAction(lang(spec.english, spec.russian), this);
    action->setData(static_cast<int>(spec.id));
    if (spec.shortcut) action->setShortcut(QKeySequence(QString::fromUtf8(spec.shortcut)));
    // The shortcuts work only while the tree itself has the focus, so keys such as Home and End
    // keep their usual meaning in the other widgets of the window.
    action->setShortcutContext(Qt::WidgetShortcut);
    action->setCheckable(spec.checkable);
    if (spec.checkable) action->setChecked(spec.checked);
    addAction(action);
    // Stored by id and not by position, so the table above can be reordered without breaking
    // action().
    actions[spec.id] = action;
  }
  actions[kDelete]->setIcon(QIcon(ExtListView::pixmap(static_cast<int>(img::kTbDelete))));
  auto* modes = new QActionGroup(this);
  // One mode is checked at a time, which lets onTreeSwitchShowMode test two of the actions and
  // take the remaining case as showing both kinds.
  modes->setExclusive(true);
  for (ActionId id : {kShowAll, kShowIkeOnly, kShowIpsecOnly}) modes->addAction(actions[id]);

  connect(actions[kSelectFirst], &QAction::triggered, this, &SaTreeCtrl::SelectFirstItem);
  connect(actions[kSelectLast], &QAction::triggered, this, &SaTreeCtrl::SelectLastItem);
  connect(actions[kExpandAll], &QAction::triggered, this, &SaTreeCtrl::CollapseItems);

  for (ActionId id : {kShowLog, kSelectFirst, kSelectLast, kExpandAll}) menu->addAction(actions[id]);
  menu->addSection(QStringLiteral("Show Mode"));  // one text in every language
  for (ActionId id : {kShowAll, kShowIkeOnly, kShowIpsecOnly, kShowDeleted}) menu->addAction(actions[id]);
  menu->addSeparator();
  menu->addAction(actions[kSearchInTreeOnly]);
  menu->addSeparator();
  for (ActionId id : {kRekey, kDelete, kDeleteAll}) menu->addAction(actions[id]);
  menu->addSeparator();
  for (ActionId id : {kExport, kExportBranch, kExportAll}) menu->addAction(actions[id]);
}

void SaTreeCtrl::setHighlight(QTreeWidgetItem* item, int column, const QColor& colour) {
  ExtListView::setHighlight(item, column, colour);
  // A null item is passed on to both panes as well. They are tested because the page sets them
  // only after the tree has been constructed.
  if (!item && ikeDetails && ipsecDetails) {
    ikeDetails->setHighlight(nullptr, 2, colour);
    ipsecDetails->setHighlight(nullptr, 2, colour);
  }
}

// Works as a toggle, and the action's text then names the opposite step. The flag outlives the
// call: new items and endBatch follow it, and it is saved with the page's state.
void SaTreeCtrl::CollapseItems() {
  expanded = !expanded;
  for (int k = 0; k < topLevelItemCount(); ++k) topLevelItem(k)->setExpanded(expanded);
  actions[kExpandAll]->setText(expanded ? lang("Collapse all", "Свернуть все") : lang("Expand all", "Развернуть все"));
}

void SaTreeCtrl::SelectFirstItem() {
  // The action's shortcut takes the Home key before the view sees it, so the press is handed to
  // the view's own handler here. The row it selects is then made current, because the page's
  // commands work on the current item.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
  keyPressEvent(&press);
  const QList<QTreeWidgetItem*> selected = selectedItems();
  if (!selected.isEmpty()) setCurrentItem(selected.first());
}

void SaTreeCtrl::SelectLastItem() {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
  keyPressEvent(&press);
  const QList<QTreeWidgetItem*> selected = selectedItems();
  if (!selected.isEmpty()) setCurrentItem(selected.first());
}

void SaTreeCtrl::tuneActions(QTreeWidgetItem* item) {
  const bool on = item != nullptr;
  for (ActionId id : {kRekey, kDelete, kShowLog, kExport}) actions[id]->setEnabled(on);
  actions[kExportBranch]->setEnabled(on && item->childCount() > 0);
  actions[kExportAll]->setEnabled(topLevelItemCount() > 0);
  // Emitted last, so that a receiver can still override what was just enabled; the page uses this
  // to switch Rekey off for SAs that cannot be rekeyed.
  emit tunePopupMenu(item);
}

void SaTreeCtrl::mouseReleaseEvent(QMouseEvent* event) {
  ExtListView::mouseReleaseEvent(event);
  if (event->button() != Qt::RightButton || !viewport()->rect().contains(event->pos())) return;
  QTreeWidgetItem* item = itemAt(event->pos());
  // The menu's commands read currentItem(), so the clicked row must become current before the menu
  // opens. A click on empty space leaves the current item alone and disables the commands for a
  // single SA.
  if (item) setCurrentItem(item);
  tuneActions(item);
  menu->exec(viewport()->mapToGlobal(event->pos()));
}

// ---- confirmation dialog ---------------------------------------------------------------------------------------

MonitorQueryDialog::MonitorQueryDialog(QWidget* parent, const QString& text, QMessageBox::Icon icon) : EDialog(parent) {
  setModal(true);
  if (parent) setWindowTitle(parent->window()->windowTitle());
  const Qt::Alignment centre = Qt::AlignHCenter | Qt::AlignVCenter;
  auto* iconLabel = new QLabel(this);
  iconLabel->setPixmap(QMessageBox::standardIcon(icon));
  auto* textLabel = new QLabel(text, this);
  textLabel->setAlignment(centre);
  auto* textRow = new QHBoxLayout;
  textRow->setSpacing(10);
  textRow->addWidget(iconLabel, 0, centre);
  textRow->addWidget(textLabel, 1, centre);

  yesButton = new QPushButton(lang("&Yes", "&Да"), this);
  // Enter therefore confirms the question.
  yesButton->setDefault(true);
  noButton = new QPushButton(lang("&No", "&Нет"), this);
  noButton->setDefault(false);
  buttonRow = new QHBoxLayout;
  buttonRow->setSpacing(10);
  buttonRow->addStretch();
  buttonRow->addWidget(yesButton, 0, centre);
  buttonRow->addWidget(noButton, 0, centre);

  // Left empty here: a caller can add its own controls between the text and the buttons, as
  // DeleteAllItems does with its check box.
  optionsLayout = new QVBoxLayout;
  mainLayout = new QVBoxLayout(this);
  mainLayout->setSpacing(10);
  mainLayout->addLayout(textRow);
  mainLayout->addSpacing(10);
  mainLayout->addLayout(optionsLayout);
  mainLayout->addLayout(buttonRow);
  connect(yesButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(noButton, &QPushButton::clicked, this, &QDialog::reject);
}

// ---- page ------------------------------------------------------------------------------------------------------

bool TreeMonitor::keepPmpConnections = true;

TreeMonitor::TreeMonitor(QWidget* parent, MonitorToolPanel* toolPanel, MON::SyncWorker* worker)
    : ValidatorSplitterCtrl(parent), EState("TreeMonitor"), syncWorker(worker) {
  splitter = new ESplitter(Qt::Horizontal, nullptr);
  tree = new SaTreeCtrl(splitter, kSaColumns);
  setIkeSaColumns(tree, 0);
  // The order of these three is fixed: page 0 is blank for when nothing can be shown, and the
  // items' showDetails use 1 and 2 by number.
  auto* blank = new DetailsViewCtrl(nullptr);
  tree->ikeDetails = new DetailsViewCtrl(nullptr);
  tree->ipsecDetails = new DetailsViewCtrl(nullptr);
  detailsStack = new QStackedWidget(splitter);
  detailsStack->addWidget(blank);
  detailsStack->addWidget(tree->ikeDetails);
  detailsStack->addWidget(tree->ipsecDetails);
  // Made before the editor: hiding it below hands its (empty) rules to the tables.
  ikeTable = new ike_ennn_t(tree);
  // Takes the IKE table because bundles find their parent items through it; it must therefore be
  // made second and deleted first.
  ipsecTable = new ipsec_ennn_t(tree, ikeTable);
  ikeTable->ipsecTable = ipsecTable;
  setListWidget(splitter);

  ikeView = new IkeValidatorView(this, QStringLiteral("IKE"));
  ipsecView = new IPsecValidatorView(this, QStringLiteral("IPsec"));
  addValidatorView(ikeView);
  addValidatorView(ipsecView);
  showValidator(false);
  splitter->setCollapsible(0, false);
  splitter->setCollapsible(1, false);

  connect(tree, &QTreeWidget::currentItemChanged, this, &TreeMonitor::onTreeWalk);
  connect(tree, &SaTreeCtrl::tunePopupMenu, this, &TreeMonitor::onTuneSaTreeMenu);
  connect(tree->action(SaTreeCtrl::kDelete), &QAction::triggered, this, &TreeMonitor::DeleteItem);
  connect(tree->action(SaTreeCtrl::kDeleteAll), &QAction::triggered, this, &TreeMonitor::DeleteAllItems);
  connect(tree->action(SaTreeCtrl::kRekey), &QAction::triggered, this, &TreeMonitor::RekeyItem);
  connect(tree->action(SaTreeCtrl::kShowLog), &QAction::triggered, this, &TreeMonitor::ShowItemLog);
  for (auto mode : {SaTreeCtrl::kShowAll, SaTreeCtrl::kShowIkeOnly, SaTreeCtrl::kShowIpsecOnly})
    connect(tree->action(mode), &QAction::triggered, this, &TreeMonitor::onTreeSwitchShowMode);
  connect(tree->action(SaTreeCtrl::kExport), &QAction::triggered, this, &TreeMonitor::ExportItem);
  connect(tree->action(SaTreeCtrl::kExportBranch), &QAction::triggered, this, &TreeMonitor::ExportItemBranch);
  connect(tree->action(SaTreeCtrl::kExportAll), &QAction::triggered, this, &TreeMonitor::ExportAll);

  if (toolPanel) {
    QAction* remove = toolPanel->addAction(this, lang("Delete", "Удалить"), "Ctrl+Del", img::kTbDelete, false);
    connect(remove, &QAction::triggered, this, &TreeMonitor::DeleteItem);
    QAction* removeAll =
        toolPanel->addAction(this, lang("Delete all", "Удалить все из списка"), nullptr, img::kDeleteAll25, false);
    connect(removeAll, &QAction::triggered, this, &TreeMonitor::DeleteAllItems);
    filterToggle = toolPanel->addAction(this, lang("Filter view", "Фильтр"), "Ctrl+F", img::kTbFilter, true);
    connect(filterToggle, &QAction::toggled, this, &TreeMonitor::showValidator);
  }
  new QuickSearchDialog(tree);
  new QuickSearchDialog(tree->ikeDetails);
  new QuickSearchDialog(tree->ipsecDetails);
  // The tables are attached at the very end, when the tree, panes and rules their callbacks use
  // exist. Without a worker the page is built but gets no data from here.
  if (syncWorker) {
    syncWorker->attach(*ikeTable);
    syncWorker->attach(*ipsecTable);
  }
}

TreeMonitor::~TreeMonitor() {
  // The tree outlives this part of the page: its last signals (the current item going) must not reach it.
  disconnect(tree, nullptr, this, nullptr);
  // The window's worker goes before its pages and lets go of the queues itself.
  for (MON::synchronizable_t* table :
       {static_cast<MON::synchronizable_t*>(ipsecTable), static_cast<MON::synchronizable_t*>(ikeTable)})
    if (MON::SyncWorker* attached = table->worker()) attached->detach(*table);
  // The order matters: the IPsec table holds a pointer to the IKE table.
  delete ipsecTable;
  delete ikeTable;
}

void TreeMonitor::onTreeTimer() {
  // A modal dialog keeps handling events, so ticks can arrive while one is open; busy keeps items
  // from being deleted under DeleteItem, RekeyItem and ExportAll. The second flag is shared by the
  // SA pages and stops one refresh from starting inside another.
  if (busy || refreshRunning) return;
  refreshRunning = true;
  tree->saveCurrent();
  std::vector<QTreeWidgetItem*> visible;
  tree->visibleItems(visible, 1);
  // Keys are gathered first and applied afterwards, because applying one may delete tree items,
  // including others in the visible list.
  std::vector<uint64_t> ikeKeys;
  std::vector<uint32_t> ipsecKeys;
  for (QTreeWidgetItem* entry : visible) {
    if (auto* ike = dynamic_cast<IkeSaTreeCtrlItem*>(entry); ike && ike->row)
      ikeKeys.push_back(ike->row->ike_sa_id);
    else if (auto* bundle = dynamic_cast<IPsecSaTreeCtrlItem*>(entry); bundle && bundle->row)
      ipsecKeys.push_back(bundle->row->group_id);
  }
  // Rows on screen are applied ahead of the budgeted drain, so what the user is looking at does
  // not wait behind a long queue.
  for (const uint64_t key : ikeKeys) ikeTable->applyNow(key);
  for (const uint32_t key : ipsecKeys) ipsecTable->applyNow(key);
  tree->beginBatch();
  // The IKE table comes first, so that a new IKE item already exists when its bundles are created
  // and look for a parent. Each table has its own budget, which allows up to 300 charged updates
  // per tick.
  for (MON::synchronizable_t* queue :
       {static_cast<MON::synchronizable_t*>(ikeTable), static_cast<MON::synchronizable_t*>(ipsecTable)}) {
    bool& pending = queue == ikeTable ? ikeTable->refilterPending : ipsecTable->refilterPending;
    const size_t left = queue->drain(kUpdatesPerTick, pending);
    // The flag set by refilter() stays on over as many ticks as it takes and is cleared only when
    // drain reports nothing left.
    if (pending) pending = left != 0;
  }
  tree->endBatch(tree->expanded);
  if (applied) {
    ikeView->filteredCount = static_cast<int>(ikeTable->countMatching());
    ipsecView->filteredCount = static_cast<int>(ipsecTable->countMatching());
    updateFilteredCount();
  }
  tree->restoreCurrent();
  // Called even when the current item is the same, because its record may have been exchanged and
  // no currentItemChanged signal would tell the pane.
  showCurrentDetails();
  refreshRunning = false;
}

void TreeMonitor::showCurrentDetails() {
  auto* item = dynamic_cast<SaTreeCtrlItem*>(tree->currentItem());
  // A row that is current but filtered out shows the blank page and not the details of an SA the
  // user cannot see.
  if (item && !item->isHidden())
    item->showDetails(detailsStack);
  else
    detailsStack->setCurrentIndex(0);
}

void TreeMonitor::onTreeWalk(QTreeWidgetItem*, QTreeWidgetItem*) { showCurrentDetails(); }

void TreeMonitor::onTuneSaTreeMenu(QTreeWidgetItem* item) {
  if (auto* sa = dynamic_cast<SaTreeCtrlItem*>(item)) tree->action(SaTreeCtrl::kRekey)->setEnabled(sa->canRekey());
}

void TreeMonitor::RedirectItem() {}

// Rearranges the existing items for the chosen mode, with no new request. Records without an item
// are not reached here; commit() makes their items when the next reply is applied.
void TreeMonitor::onTreeSwitchShowMode() {
  tree->saveCurrent();
  if (tree->action(SaTreeCtrl::kShowIkeOnly)->isChecked()) {
    tree->showMode = 1;
    setIkeSaColumns(tree, 0);
    ikeTable->forEachRow([](IkeSaTreeCtrlItem* item) { item->setHiddenOnce(!(item->row && item->row->visible)); });
    ipsecTable->forEachRow([](IPsecSaTreeCtrlItem* item) { item->setHiddenOnce(true); });
    emit showModeChanged("IKE");
  } else if (tree->action(SaTreeCtrl::kShowIpsecOnly)->isChecked()) {
    tree->showMode = 2;
    setIPsecSaColumns(tree, 0);
    ikeTable->forEachRow([](IkeSaTreeCtrlItem* item) { item->setHiddenOnce(true); });
    ipsecTable->forEachRow([](IPsecSaTreeCtrlItem* item) {
      // Qt does not show the children of a hidden item, so bundles must leave their IKE items,
      // which were hidden just above, before they can appear.
      item->moveUnder(nullptr);
      item->setHiddenOnce(!(item->row && item->row->visible));
    });
    emit showModeChanged("IPsec");
  } else {
    tree->showMode = 0;
    setIkeSaColumns(tree, 0);
    ikeTable->forEachRow([](IkeSaTreeCtrlItem* item) { item->setHiddenOnce(!(item->row && item->row->visible)); });
    // The IKE items are looked up first: the IKE table's lock is not taken inside the IPsec walk.
    std::map<uint64_t, IkeSaTreeCtrlItem*> owners;
    ikeTable->forEachRow([&owners](IkeSaTreeCtrlItem* item) {
      if (item->row) owners[item->row->ike_sa_id] = item;
    });
    ipsecTable->forEachRow([&owners](IPsecSaTreeCtrlItem* item) {
      if (!item->parent() && item->row) {
        const auto it = owners.find(item->row->ike_saref);
        // A bundle whose owner has no item stays at the top level until updateItem finds one.
        if (it != owners.end()) item->moveUnder(it->second);
      }
      // A bundle hidden in IKE-only mode shows again when its row passes.
      item->setHiddenOnce(!(item->row && item->row->visible));
    });
    emit showModeChanged("");
  }
  tree->restoreCurrent();
}

void TreeMonitor::refilter() {
  {
    std::lock_guard<std::mutex> g(ikeTable->rulesLock);
    // Swapped under the lock that onReply holds while matching; the editor's compiled set is left
    // with the former rules. The new rules go in before rearm(), so records matched after it are
    // tested against them.
    ikeTable->rules.swap(ikeView->compiled);
  }
  ikeTable->rearm();
  ikeTable->refilterPending = true;
  {
    std::lock_guard<std::mutex> g(ipsecTable->rulesLock);
    ipsecTable->rules.swap(ipsecView->compiled);
  }
  ipsecTable->rearm();
  ipsecTable->refilterPending = true;
}

void TreeMonitor::onValidatorShown(bool shown) {
  // Opening the editor leaves the rules alone; only closing it empties both sets and filters
  // again.
  if (shown) return;
  ikeView->compiled.clear();
  ipsecView->compiled.clear();
  refilter();
}

void TreeMonitor::DeleteItem() {
  // Keeps onTreeTimer from deleting the item while the question is open, so the pointers are still
  // usable after exec().
  busy = true;
  QTreeWidgetItem* current = tree->currentItem();
  auto* item = dynamic_cast<SaTreeCtrlItem*>(current);
  if (item) {
    const QString text =
        lang("Are you sure you want to delete SA%1?", "Вы действительно хотите удалить SA%1?")
            .arg(item->childCount() > 0 ? lang(" with all childrens", " со всеми дочерними") : QString());
    MonitorQueryDialog question(this, text, QMessageBox::Question);
    // The current item is compared again because it may have changed during the dialog, and the
    // user confirmed deleting that particular SA.
    if (question.exec() == QDialog::Accepted && tree->currentItem() == current) item->deleteSa();
  }
  busy = false;
}

void TreeMonitor::DeleteAllItems() {
  if (tree->topLevelItemCount() == 0) return;
  // A mode that leaves out one kind, or one entry that does not match, makes this a filtered view.
  // With 12 entries and 12 matches in both tables the single delete-all command is used; with 11
  // matches only the shown items are deleted, one by one. An entry still waiting for its first
  // record counts as not matching.
  const bool filtered = tree->showMode != 0 || ikeTable->entryCount() != ikeTable->countMatching() ||
                        ipsecTable->entryCount() != ipsecTable->countMatching();
  if (filtered) {
    MonitorQueryDialog question(this,
                                lang("Are you sure you want to delete all filtered SAs?",
                                     "Вы действительно хотите удалить все отфильтрованные SA?"),
                                QMessageBox::Warning);
    if (question.exec() != QDialog::Accepted) return;
    // The items are collected after the answer, since the tree goes on refreshing while this
    // question is open and an earlier list could hold deleted items.
    for (SaTreeCtrlItem* item : shownItems(tree)) item->deleteSa();
    return;
  }
  MonitorQueryDialog question(
      this, lang("Are you sure you want to delete all SAs?", "Вы действительно хотите удалить все SA?"),
      QMessageBox::Warning);
  auto* keep = new QCheckBox(lang("Keep PMP connections.", "Не удалять PMP-соединения."), &question);
  keep->setChecked(keepPmpConnections);
  question.optionsLayout->addWidget(keep);
  if (question.exec() != QDialog::Accepted) return;
  // Remembered only when the deletion is confirmed, and used as the preset next time.
  keepPmpConnections = keep->isChecked();
  // The argument has the opposite sense of the check box: keeping the PMP connections passes
  // false.
  deleteAllIkeSas(!keepPmpConnections);
}

void TreeMonitor::RekeyItem() {
  busy = true;
  QTreeWidgetItem* current = tree->currentItem();
  auto* item = dynamic_cast<SaTreeCtrlItem*>(current);
  if (item) {
    MonitorQueryDialog question(
        this, lang("Are you sure you want to rekey SA?", "Вы действительно хотите сменить ключ у SA?"),
        QMessageBox::Question);
    // The conditions run left to right, so the rekey is tried only after a yes for the same
    // current item, and the error appears only when that attempt fails.
    if (question.exec() == QDialog::Accepted && tree->currentItem() == current && !item->rekeySa())
      EMessage::erro(this, lang("Rekey SA failed", "Не удалось сменить ключ у SA"));
  }
  busy = false;
}

void TreeMonitor::ShowItemLog() {
  auto* item = dynamic_cast<SaTreeCtrlItem*>(tree->currentItem());
  if (!item) return;
  // Held in a local string so that the pointer passed by the signal stays valid during the emit; a
  // receiver that keeps the text has to copy it.
  const std::string ident = item->logId();
  emit showSaLog(ident.c_str());
}

void TreeMonitor::writeItem(SaTreeCtrlItem* item, std::string& out) { item->exportText(out); }

// One level is enough, as bundles are the only children and have none themselves. Hidden children
// are written too, whereas writeAll leaves hidden rows out.
void TreeMonitor::writeBranch(SaTreeCtrlItem* item, std::string& out) {
  item->exportText(out);
  for (int k = 0; k < item->childCount(); ++k)
    if (auto* child = dynamic_cast<SaTreeCtrlItem*>(item->child(k))) child->exportText(out);
}

void TreeMonitor::writeAll(SaTreeCtrl* tree, std::string& out) {
  for (SaTreeCtrlItem* item : shownItems(tree)) item->exportText(out);
}

void TreeMonitor::ExportItem() { exportCurrent(writeItem); }

void TreeMonitor::ExportItemBranch() { exportCurrent(writeBranch); }

void TreeMonitor::exportCurrent(void (*write)(SaTreeCtrlItem*, std::string&)) {
  // The list keeps refreshing while the file dialog is open and may delete the item meanwhile: the SA is kept by
  // its key and looked up again once the file is chosen.
  std::function<SaTreeCtrlItem*()> find;
  QTreeWidgetItem* current = tree->currentItem();
  if (auto* ike = dynamic_cast<IkeSaTreeCtrlItem*>(current); ike && ike->row) {
    find = [table = ikeTable, key = ike->row->ike_sa_id]() -> SaTreeCtrlItem* { return table->findItem(key); };
  } else if (auto* bundle = dynamic_cast<IPsecSaTreeCtrlItem*>(current); bundle && bundle->row) {
    find = [table = ipsecTable, key = bundle->row->group_id]() -> SaTreeCtrlItem* { return table->findItem(key); };
  } else {
    return;
  }
  exportToFile([&find, write](std::string& out) {
    SaTreeCtrlItem* item = find();
    if (item) write(item, out);
    return item != nullptr;
  });
}

void TreeMonitor::ExportAll() {
  // The list is frozen while the file dialog is open, so the export holds the rows the user saw
  // when asking for it.
  busy = true;
  exportToFile([this](std::string& out) {
    writeAll(tree, out);
    return true;
  });
  busy = false;
}

// The writer runs only after a file has been chosen and builds the whole text in memory. If it
// returns false, no file is touched.
void TreeMonitor::exportToFile(const std::function<bool(std::string&)>& writer) {
  QString path;
  const QString chosen = EFileDialog::save(this, lang("Export to file", "Сохранить в файл"), QString(),
                                           QString::fromUtf8(agentBinDir()), &lastExportFilter, &path, nullptr);
  if (chosen.isEmpty()) return;
  std::string text;
  if (!writer(text)) {
    EMessage::erro(this, lang("The SA is no longer in the list; the file was not written.",
                              "SA больше нет в списке; файл не записан."));
    return;
  }
  // The file's lines end in CR LF; it is written to a temporary file and renamed, so a failure leaves no part.
  QByteArray bytes;
  // Room for one added CR per 16 characters: 1600 characters reserve 1700 bytes. It is an estimate
  // only, and shorter lines merely make the array grow.
  bytes.reserve(static_cast<int>(text.size() + text.size() / 16));
  for (const char c : text) {
    if (c == '\n') bytes.append('\r');
    bytes.append(c);
  }
  QSaveFile file(chosen);
  // Opening, writing in full and renaming must all succeed in this order. A failure in any of them
  // ends in the same message, and a file already there under that name keeps its old content.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    file.cancelWriting();
    EMessage::erro(this, lang("Can't open file for writing: %1", "Не удалось открыть файл на запись: %1").arg(chosen));
  }
}

void TreeMonitor::saveState(QSettings& settings) {
  splitter->saveState(settings, "SplitterInfo");
  settings.setValue(QStringLiteral("ShowDeleted"), tree->action(SaTreeCtrl::kShowDeleted)->isChecked());
  settings.setValue(QStringLiteral("ExpandAll"), tree->expanded);
  settings.setValue(QStringLiteral("ShowMode"), tree->showMode);
  settings.setValue(QStringLiteral("SearchInTreeOnly"), tree->action(SaTreeCtrl::kSearchInTreeOnly)->isChecked());
  ESettings::setList("SaListColumns", tree->columnWidths(), settings);
}

void TreeMonitor::loadState(QSettings& settings) {
  splitter->loadState(settings, "SplitterInfo");
  tree->action(SaTreeCtrl::kShowDeleted)->setChecked(settings.value(QStringLiteral("ShowDeleted"), true).toBool());
  const int mode = settings.value(QStringLiteral("ShowMode"), 0).toInt();
  const SaTreeCtrl::ActionId modes[] = {SaTreeCtrl::kShowAll, SaTreeCtrl::kShowIkeOnly, SaTreeCtrl::kShowIpsecOnly};
  // A stored mode outside 0 to 2 is ignored and the present one kept. setChecked does not emit
  // triggered, so the slot has to be called directly below.
  if (mode >= 0 && mode <= 2) tree->action(modes[mode])->setChecked(true);
  onTreeSwitchShowMode();
  // CollapseItems flips the state, so it is called only when the stored value differs; going
  // through it also keeps the action's text in step.
  if (settings.value(QStringLiteral("ExpandAll"), false).toBool() != tree->expanded) tree->CollapseItems();
  tree->action(SaTreeCtrl::kSearchInTreeOnly)
      ->setChecked(settings.value(QStringLiteral("SearchInTreeOnly"), false).toBool());
  QList<int> widths;
  ESettings::getList("SaListColumns", widths, settings);
  // Must come after the mode switch, which sets the column headers together with their default
  // widths and would overwrite the stored ones.
  tree->setColumnWidths(widths);
}
