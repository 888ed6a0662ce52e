// The monitor's copy of the daemon's IKE SAs and IPsec SA bundles: two keyed tables filled by the list request of
// bridge modules 2 and 3 and one details request per row, each row judged by the table's filtering rules as its
// details arrive, and the tree that hangs every bundle under the node of its IKE SA (or among the orphans).
//
// Each table is its own command queue, as the filter table is: the list command tracks itself and the details
// commands are adopted as the list replies name new ids. The row map, the rules and the rows are guarded by the
// table's lock.
#pragma once

#include <monitor/sa_rows.h>
#include <monitor/sa_validators.h>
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

struct IpsecSaNode;

// An IKE SA of the tree with its bundles in the order they were added.
struct IkeSaNode {
  const CmdLineIkeSaData* row = nullptr;
  std::vector<IpsecSaNode*> bundles;
};

// A bundle of the tree; owner is null for a bundle whose IKE SA is not in the IKE table.
struct IpsecSaNode {
  const CmdLineIPsecSaData* row = nullptr;
  IkeSaNode* owner = nullptr;
};

// True when the bundle is shown, counted as filtered and acted on: its own rules pass and its IKE SA, when it has
// one in the tree, passes too.
bool mon_bundle_counts(const IpsecSaNode& node);

namespace MON {

inline constexpr uint32_t kIkeModule = 2;
inline constexpr uint32_t kIpsecModule = 3;

// What tells the two tables apart: the row type, its key, its node, its requests and its list reply.
template <class Row>
struct SaTableKind;

template <>
struct SaTableKind<CmdLineIkeSaData> {
  using Key = uint64_t;
  using Node = IkeSaNode;
  using Rules = IKE::ValidatorChain;
  static constexpr uint32_t kModule = kIkeModule;
  static constexpr uint32_t kListCommand = 11;
  static constexpr uint32_t kDetailsCommand = 13;
  static Key keyOf(const CmdLineIkeSaData& row) { return row.ike_sa_id; }
  static void readList(CommandStreamIn& in, std::vector<Key>& added, std::vector<Key>& removed) {
    readIkeSaListReply(in, added, removed);
  }
};

template <>
struct SaTableKind<CmdLineIPsecSaData> {
  using Key = uint32_t;
  using Node = IpsecSaNode;
  using Rules = IPsec::ValidatorChain;
  static constexpr uint32_t kModule = kIpsecModule;
  static constexpr uint32_t kListCommand = 14;
  static constexpr uint32_t kDetailsCommand = 16;
  static Key keyOf(const CmdLineIPsecSaData& row) { return row.group_id; }
  static void readList(CommandStreamIn& in, std::vector<Key>& added, std::vector<Key>& removed) {
    readIPsecSaListReply(in, added, removed);
  }
};

// One SA table: the list request, the rows by key in ascending order, and the rules.
template <class Row>
class SaTable : public AsyncCommand_t, public synchronizable_t {
public:
  using Kind = SaTableKind<Row>;
  using Key = typename Kind::Key;
  using Node = typename Kind::Node;
  using Rules = typename Kind::Rules;

  SaTable();
  ~SaTable() override;

  // The list request (empty payload).
  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override;
  // Applies the removed ids, then merges the added ones; a refused request stays pending. A short reply throws
  // CommandStreamError.
  bool onReply(bool sent, const std::string& reply) override;
  bool commit(uint64_t&) override { return true; }
  bool finalize() override { return true; }

  // The tree hooks. addRow gives the row its node; a row with a node is kept (removedHook false) and nothing is
  // updated in a node (updatedHook false) unless a derived table says otherwise.
  virtual Node* addRow(const Row& row) = 0;
  virtual bool removedHook(Node*, const Row&) { return false; }
  virtual bool updatedHook(Node*, const Row&) { return false; }

  // Replaces the rules; rows judged later use them. The old rules go when the lock is released.
  void setRules(Rules rules);

  // Runs passes until every request was answered, the session broke, or `limit` ran out while the requests kept
  // being refused or answered empty (a pause between passes that made no progress); then completes all, which
  // gives the new rows their nodes in the order of the list reply. False when requests were still left. A short
  // reply (CommandStreamError) reaches the caller.
  bool fill(BridgeSession* session, std::chrono::milliseconds limit);

  size_t rowCount() const;
  // The rows whose rules passed.
  size_t visibleCount() const;
  // The nodes in key order; rows without a node yet are passed over.
  std::vector<Node*> nodes() const;
  // The row of a key, or null.
  const Row* find(Key key) const;
  // The node of a key, or null (also when its row has no node yet).
  Node* nodeOf(Key key) const;

  // Guards the row map, the rules and the rows.
  std::mutex& tableLock() const { return tableLock_; }

private:
  class ItemCommand;
  friend class ItemCommand;

  mutable std::mutex tableLock_;
  std::vector<Key> added, removed;
  std::map<Key, ItemCommand*> items;  // owned by the queue
  Rules rules;
  std::atomic<uint64_t> accepted_{0};
};

namespace IKE {
template <class Row = CmdLineIkeSaData>
class main_Table : public SaTable<Row> {};
}  // namespace IKE

namespace IPsec {
template <class Row = CmdLineIPsecSaData>
class main_Table : public SaTable<Row> {};
}  // namespace IPsec

extern template class SaTable<CmdLineIkeSaData>;
extern template class SaTable<CmdLineIPsecSaData>;

}  // namespace MON

// Both tables and the tree: bundles find their IKE SA's node when the IKE table was filled first.
class StatesEnumerator : public MON::IKE::main_Table<CmdLineIkeSaData>,
                         public MON::IPsec::main_Table<CmdLineIPsecSaData> {
public:
  using IkeTable = MON::IKE::main_Table<CmdLineIkeSaData>;
  using IpsecTable = MON::IPsec::main_Table<CmdLineIPsecSaData>;

  StatesEnumerator() = default;
  ~StatesEnumerator() override;

  IkeTable& ikeTable() { return *this; }
  IpsecTable& ipsecTable() { return *this; }
  const IkeTable& ikeTable() const { return *this; }
  const IpsecTable& ipsecTable() const { return *this; }

  IkeSaNode* addRow(const CmdLineIkeSaData& row) override;
  IpsecSaNode* addRow(const CmdLineIPsecSaData& row) override;

  // The bundles without an owner, in the order they were added.
  const std::vector<IpsecSaNode*>& orphans() const { return orphans_; }

private:
  std::deque<IkeSaNode> ikeNodes_;
  std::deque<IpsecSaNode> ipsecNodes_;
  std::vector<IpsecSaNode*> orphans_;
};
