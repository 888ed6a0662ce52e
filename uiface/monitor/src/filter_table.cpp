// The filter table: merging list replies, refreshing rows from item replies, numbering and display orders.
#include <monitor/filter_table.h>

#include <bridge/command_stream.h>
#include <ipclink/bridge_session.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace MON::FiltDB {

// The item request of one row; it owns the row.
class main_Table::ItemCommand final : public AsyncCommand_t {
public:
  ItemCommand(main_Table& table, const FilterKey& key) : table_(table) { row.key = key; }

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override {
    module = kFilterModule;
    command = kItemCommand;
    std::lock_guard<std::mutex> g(table_.tableLock_);
    CommandStreamOut out(payload);
    write_filter_key(out, row.key);
    out.writeU32(row.generation);
  }

  bool onReply(bool sent, const std::string& reply) override {
    std::lock_guard<std::mutex> g(table_.tableLock_);
    row.stale = !sent;
    if (!sent) {
      ++table_.accepted_;
      return true;
    }
    if (reply.empty()) return false;  // asked again in the next pass
    CommandStreamIn in(reply);
    decode_filter_record(row, in, std::time(nullptr));
    row.visible = match_rules(table_.rules_, row);
    ++table_.accepted_;
    return true;
  }

  bool commit(uint64_t& budget) override {
    std::lock_guard<std::mutex> g(table_.tableLock_);
    if (node == nullptr) {
      node = table_.addRow(row);
      return true;
    }
    if (budget == 0) return false;
    if (table_.updateRow(node, row)) --budget;
    return true;
  }

  bool finalize() override {
    std::lock_guard<std::mutex> g(table_.tableLock_);
    if (!row.stale) return true;
    if (node != nullptr && !table_.removeRow(node, row)) return true;
    table_.rows_.erase(row.key);
    return false;
  }

  CmdLineFilterData row;
  FilterNode* node = nullptr;  // set by the first commit

private:
  main_Table& table_;
};

void read_filter_list(const std::string& reply, std::vector<FilterKey>& current, std::vector<FilterKey>& removed) {
  CommandStreamIn in(reply);
  auto readKeys = [&in](std::vector<FilterKey>& keys) {
    const uint32_t count = in.readU32();
    if (count > in.remaining() / FilterKey::kSize) throw CommandStreamError;
    keys.resize(count);
    for (FilterKey& k : keys) k = read_filter_key(in);
  };
  readKeys(current);
  removed.clear();
  if (in.remaining() != 0) readKeys(removed);
}

main_Table::main_Table() {
  top_.reserve(10000);
  track(*this);
}

main_Table::~main_Table() = default;

void main_Table::getRequest(uint32_t& module, uint32_t& command, std::string& payload) {
  module = kFilterModule;
  command = kListCommand;
  payload.clear();
}

bool main_Table::onReply(bool sent, const std::string& reply) {
  if (!sent) return false;
  std::lock_guard<std::mutex> g(tableLock_);
  read_filter_list(reply, toLoad_, gone_);
  for (const FilterKey& k : gone_)
    if (const auto it = rows_.find(k); it != rows_.end()) it->second->row.stale = true;
  for (const FilterKey& k : toLoad_) {
    if (const auto it = rows_.find(k); it != rows_.end()) {
      it->second->row.generation = 0;
      it->second->row.stale = false;
      continue;
    }
    auto item = std::make_unique<ItemCommand>(*this, k);
    rows_.emplace(k, item.get());
    adopt(std::move(item));
  }
  toLoad_.clear();
  gone_.clear();
  ++accepted_;
  return true;
}

void main_Table::setRules(FilteringRules rules) {
  std::unique_lock<std::mutex> g(tableLock_);
  rules_.swap(rules);
  g.unlock();  // the old rules go outside the lock
}

void main_Table::setOrder(FilterLess less, bool descending) {
  std::lock_guard<std::mutex> g(tableLock_);
  less_ = less;
  descending_ = descending;
}

bool main_Table::fill(BridgeSession* session, std::chrono::milliseconds limit) {
  return runBounded(session, limit, accepted_);
}

size_t main_Table::rowCount() const {
  std::lock_guard<std::mutex> g(tableLock_);
  return rows_.size();
}

FilterNode* main_Table::addRow(const CmdLineFilterData& row) {
  FilterNode& node = nodes_.emplace_back();
  node.row = &row;
  if (row.parentid.id != 0) {
    const auto it = rows_.find(row.parentid);
    if (it != rows_.end() && it->second->node != nullptr) {
      FilterNode* parent = it->second->node;
      node.number = parent->number + "." + std::to_string(parent->children.size() + 1);
      parent->children.push_back(&node);
      return &node;
    }
  }
  node.number = std::to_string(top_.size() + 1);
  top_.push_back(&node);
  return &node;
}

void main_Table::walk(const std::vector<FilterNode*>& nodes, std::vector<FilterEntry>& out) const {
  for (const FilterNode* node : nodes) {
    if (node->row->visible) out.push_back({node->row, &node->number});
    walk(node->children, out);
  }
}

std::vector<FilterEntry> main_Table::displayList() const {
  std::lock_guard<std::mutex> g(tableLock_);
  std::vector<FilterEntry> list;
  list.reserve(rows_.size());
  if (less_ == nullptr) {
    walk(top_, list);
    return list;
  }
  // Reverse key order, then a stable sort: rows with equal values come out in reverse key order either way.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    const ItemCommand* item = it->second;
    if (item->node != nullptr && item->row.visible) list.push_back({&item->row, &item->node->number});
  }
  const FilterLess less = less_;
  if (descending_)
    std::stable_sort(list.begin(), list.end(),
                     [less](const FilterEntry& a, const FilterEntry& b) { return less(*b.row, *a.row); });
  else
    std::stable_sort(list.begin(), list.end(),
                     [less](const FilterEntry& a, const FilterEntry& b) { return less(*a.row, *b.row); });
  return list;
}

}  // namespace MON::FiltDB
