// The monitor's copy of the daemon's filter database: a table of filter rows filled by the list request (the
// keys) and one item request per row (the record), numbered as a tree (1, 2, 2.1, 2.1.1) in the order the rows
// first arrive, narrowed by filtering rules and shown in tree order or sorted by a counter or rate.
//
// The table is its own command queue: the list command tracks itself, and item commands are adopted as the list
// replies name new keys. The row map, the nodes, the rules and every row's fields are guarded by the table's
// lock, so passes and drains may run on different threads.
#pragma once

#include <monitor/filter_rows.h>
#include <monitor/filtdb_validators.h>
#include <monitor/sync_queue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BridgeSession;

namespace MON::FiltDB {

inline constexpr uint32_t kFilterModule = 4;
inline constexpr uint32_t kListCommand = 1;
inline constexpr uint32_t kItemCommand = 2;
inline constexpr uint32_t kDetailsCommand = 3;
inline constexpr uint32_t kDeleteCommand = 6;

// Reads a list reply: the keys the daemon lists now and, when the reply goes on, the keys it removed. A count
// beyond the reply or a short key throws CommandStreamError.
void read_filter_list(const std::string& reply, std::vector<FilterKey>& current, std::vector<FilterKey>& removed);

// A row's place in the numbering tree.
struct FilterNode {
  const CmdLineFilterData* row = nullptr;
  std::string number;  // "2.1.3"
  std::vector<FilterNode*> children;
};

// A row of a display list: the row and its number.
struct FilterEntry {
  const CmdLineFilterData* row;
  const std::string* number;
};

class main_Table : public AsyncCommand_t, public synchronizable_t {
public:
  main_Table();
  ~main_Table() override;

  // The list request.
  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override;
  // Merges a list reply; a refused request stays pending.
  bool onReply(bool sent, const std::string& reply) override;
  bool commit(uint64_t&) override { return true; }
  bool finalize() override { return true; }

  // Replaces the rules; the old ones go when the lock is released.
  void setRules(FilteringRules rules);
  void setOrder(FilterLess less, bool descending);

  // Runs passes until every request was answered, the session broke, or `limit` ran out while requests kept
  // being refused or answered empty (a pause between passes that made no progress); then drains all, which
  // numbers the new rows. False when requests were still left.
  bool fill(BridgeSession* session, std::chrono::milliseconds limit);

  size_t rowCount() const;
  // The visible rows, sorted when a comparator is set, else in tree order.
  std::vector<FilterEntry> displayList() const;
  // Replies to the list and item requests that were accepted, for callers that watch progress.
  uint64_t acceptedReplies() const { return accepted_.load(); }

  // The tree hooks: numbers a row; a numbered row is never removed; nothing to update in a node.
  FilterNode* addRow(const CmdLineFilterData& row);
  bool removeRow(FilterNode*, const CmdLineFilterData&) { return false; }
  bool updateRow(FilterNode*, const CmdLineFilterData&) { return false; }

  // Guards the row map, the nodes, the rules and the rows; callers reading rows of a display list hold it.
  std::mutex& tableLock() const { return tableLock_; }

private:
  class ItemCommand;
  friend class ItemCommand;

  void walk(const std::vector<FilterNode*>& nodes, std::vector<FilterEntry>& out) const;

  mutable std::mutex tableLock_;
  std::vector<FilterKey> toLoad_, gone_;
  std::map<FilterKey, ItemCommand*> rows_;
  FilteringRules rules_;
  FilterLess less_ = nullptr;
  bool descending_ = false;
  std::deque<FilterNode> nodes_;
  std::vector<FilterNode*> top_;
  std::atomic<uint64_t> accepted_{0};
};

using FiltersEnumerator = main_Table;

}  // namespace MON::FiltDB
