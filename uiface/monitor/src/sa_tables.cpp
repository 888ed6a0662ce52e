// The SA tables: merging list replies, filling rows from details replies, judging them by the rules, and the tree
// of IKE SAs with their bundles.
#include <monitor/sa_tables.h>

#include <bridge/command_stream.h>
#include <ipclink/bridge_session.h>

#include <algorithm>

// Keeps keyed tables of IKE SAs and IPsec bundles in step with list and details replies. A list
// reply marks removed rows gone and creates one ItemCommand per new key; that command requests the
// details, fills the row, judges it by the rules and commits it as a tree node. tableLock_ is held
// while replies are merged, rules swapped and items looked up. StatesEnumerator hangs each bundle
// under its IKE SA's node or among the orphans, and a bundle counts only when it and its owner, if
// it has one, are visible.
bool mon_bundle_counts(const IpsecSaNode& node) {
  return node.row->visible && (node.owner == nullptr || node.owner->row->visible);
}

namespace MON {

// The details request of one row; it owns the row.
template <class Row>
class SaTable<Row>::ItemCommand final : public AsyncCommand_t {
public:
  ItemCommand(SaTable& table, Key key) : row(std::make_unique<Row>(key)), table_(table) {}

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override {
    module = Kind::kModule;
    command = Kind::kDetailsCommand;
    std::lock_guard<std::mutex> g(table_.tableLock_);
    CommandStreamOut out(payload);
    // The key travels in its own width, 64 or 32 bits, so the length of the request depends on the
    // table's Key type.
    if constexpr (sizeof(Key) == 8)
      out.writeU64(Kind::keyOf(*row));
    else
      out.writeU32(Kind::keyOf(*row));
    out.writeU32(row->revision);
  }

  // A request that could not be sent marks the row gone and still counts as accepted, which leaves
  // the removal to finalize.
  bool onReply(bool sent, const std::string& reply) override {
    std::lock_guard<std::mutex> g(table_.tableLock_);
    row->gone = sent ? 0 : 1;
    if (!sent) {
      ++table_.accepted_;
      return true;
    }
    if (reply.empty()) return false;  // nothing to send yet: asked again in the next pass
    CommandStreamIn in(reply);
    row->read(in);
    // Judged under the lock that setRules takes, so the rules cannot change midway. setRules
    // itself does not touch visible: new rules reach a row with its next non-empty reply.
    row->visible = table_.rules.matches(*row) ? 1 : 0;
    ++table_.accepted_;
    return true;
  }

  // The first commit creates the node and costs nothing. Later ones need budget and spend one only
  // if updatedHook returns true: with a budget of 1, a second such row gets false and is left
  // unchanged.
  bool commit(uint64_t& budget) override {
    if (node == nullptr) {
      node = table_.addRow(*row);
      return true;
    }
    if (budget == 0) return false;
    if (table_.updatedHook(node, *row)) --budget;
    return true;
  }

  // Returns false only once the row has left items. A gone row with a node stays for as long as
  // removedHook refuses; one never committed skips the hook.
  bool finalize() override {
    if (!row->gone) return true;
    if (node != nullptr && !table_.removedHook(node, *row)) return true;
    node = nullptr;
    std::lock_guard<std::mutex> g(table_.tableLock_);
    // items holds plain pointers to the commands, so the entry must go before its command does.
    table_.items.erase(Kind::keyOf(*row));
    return false;
  }

  // The tree node points at this row (see addRow), so the row must stay at one address for as long
  // as the node is used.
  std::unique_ptr<Row> row;
  Node* node = nullptr;  // set by the first commit

private:
  SaTable& table_;
};

template <class Row>
SaTable<Row>::SaTable() {
  track(*this);
}

template <class Row>
SaTable<Row>::~SaTable() = default;

template <class Row>
void SaTable<Row>::getRequest(uint32_t& module, uint32_t& command, std::string& payload) {
  module = Kind::kModule;
  command = Kind::kListCommand;
  payload.clear();
}

// Removals are applied before additions, so a key in both lists ends up present, with gone back at
// 0. A key repeated among the additions finds its first entry and makes no second command.
template <class Row>
bool SaTable<Row>::onReply(bool sent, const std::string& reply) {
  if (!sent) return false;
  std::lock_guard<std::mutex> g(tableLock_);
  CommandStreamIn in(reply);
  Kind::readList(in, added, removed);
  for (const Key id : removed)
    if (const auto it = items.find(id); it != items.end()) it->second->row->gone = 1;
  removed.clear();
  for (const Key id : added) {
    if (const auto it = items.find(id); it != items.end()) {
      it->second->row->revision = 0;  // the next details reply is a full one
      it->second->row->gone = 0;
      continue;
    }
    auto item = std::make_unique<ItemCommand>(*this, id);
    // Must come before the move below, after which item.get() would be null.
    items.emplace(id, item.get());
    adopt(std::move(item));
  }
  added.clear();
  ++accepted_;
  return true;
}

template <class Row>
void SaTable<Row>::setRules(Rules newRules) {
  std::unique_lock<std::mutex> g(tableLock_);
  rules.swap(newRules);
  g.unlock();  // the old rules go outside the lock
}

template <class Row>
bool SaTable<Row>::fill(BridgeSession* session, std::chrono::milliseconds limit) {
  return runBounded(session, limit, accepted_);
}

template <class Row>
size_t SaTable<Row>::rowCount() const {
  std::lock_guard<std::mutex> g(tableLock_);
  return items.size();
}

template <class Row>
size_t SaTable<Row>::visibleCount() const {
  std::lock_guard<std::mutex> g(tableLock_);
  return static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [](const auto& entry) { return entry.second->row->visible != 0; }));
}

// Rows still waiting for their first commit have no node and are left out, so the list can be
// shorter than rowCount().
template <class Row>
std::vector<typename SaTable<Row>::Node*> SaTable<Row>::nodes() const {
  std::lock_guard<std::mutex> g(tableLock_);
  std::vector<Node*> list;
  list.reserve(items.size());
  for (const auto& entry : items)
    if (entry.second->node != nullptr) list.push_back(entry.second->node);
  return list;
}

// The lock ends with the call, but the pointer leads into the command's row and is valid only
// while that command lives.
template <class Row>
const Row* SaTable<Row>::find(Key key) const {
  std::lock_guard<std::mutex> g(tableLock_);
  const auto it = items.find(key);
  return it == items.end() ? nullptr : it->second->row.get();
}

// Null means either an unknown key or a row not yet committed.
template <class Row>
typename SaTable<Row>::Node* SaTable<Row>::nodeOf(Key key) const {
  std::lock_guard<std::mutex> g(tableLock_);
  const auto it = items.find(key);
  return it == items.end() ? nullptr : it->second->node;
}

// The member templates are defined in this source file, so other sources can link only against the
// row types instantiated here.
template class SaTable<CmdLineIkeSaData>;
template class SaTable<CmdLineIPsecSaData>;

}  // namespace MON

StatesEnumerator::~StatesEnumerator() = default;

// The command and the bundles' owner fields keep this pointer, so ikeNodes_ must not move its
// elements as it grows.
IkeSaNode* StatesEnumerator::addRow(const CmdLineIkeSaData& row) {
  IkeSaNode& node = ikeNodes_.emplace_back();
  node.row = &row;
  return &node;
}

// The owner is looked up when the bundle is added. If its IKE SA has no node by then, the bundle
// joins orphans_ with a null owner, and its own visibility alone decides whether it counts.
IpsecSaNode* StatesEnumerator::addRow(const CmdLineIPsecSaData& row) {
  IpsecSaNode& node = ipsecNodes_.emplace_back();
  node.row = &row;
  node.owner = ikeTable().nodeOf(row.ike_saref);
  if (node.owner != nullptr)
    node.owner->bundles.push_back(&node);
  else
    orphans_.push_back(&node);
  return &node;
}
