// The IKE engine's bridge listeners: module 2 (statistics with a resettable baseline, per-session IKE SA lists,
// one IKE SA's details, the administrator's delete, rekey and clear) and module 16 (SNMP counters and the IKE SA
// table walked row by row).
#pragma once

#include <ike/engine_service.h>
#include <ike/ike_engine.h>

#include <bridge/ike_info.h>
#include <ipclink/server.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class IkeSaInfoAccess;

// Asks the bridge's authoriser whether the session may run the command; the bridge's own by default.
using IkeBridgeAuthoriser = std::function<bool(BridgeSession* session, int32_t module, uint32_t command)>;

// The policy's names in the listeners' answers: an IKE rule's, and the policy's own name of an algorithm id
// (category 0 cipher, 1 hash and integrity, 4 key exchange and PRF). Unset: empty names.
struct IkePolicyNames {
  std::function<void(uint32_t rule_id, std::string& out)> rule;
  std::function<void(uint32_t algorithm, uint32_t category, std::string& out)> algorithm;
};

// The ids a bridge session has not been told of yet: added and removed since its last list request, each in
// arrival order (IKE SA handles here, the daemon's SA bundle ids in module 3). A client that lists once and never
// again would make them grow with every change, and its next answer past the bridge's frame limit, so the lists
// are kept under a limit. Under it every change is kept as it came, an id that came and went in both lists.
template <class Id>
struct SessionChanges {
  std::vector<Id> added, removed;
  // The limit was reached since the last answer: the answer is coalesced too.
  bool coalesced = false;

  size_t size() const { return added.size() + removed.size(); }

  // Appends the change; at `limit` entries (at least 1) the lists are coalesced first.
  void note(Id id, bool add, size_t limit) {
    if (size() >= limit) coalesce(limit);
    (add ? added : removed).push_back(id);
  }

  // What the session's next answer holds; the lists start empty again.
  SessionChanges take() {
    if (coalesced) cancelPairs();
    return std::exchange(*this, SessionChanges{});
  }

  // At the limit: the pairs cancel, and when more than half the limit is still left (ids only added or only removed,
  // as a mass clear gives) the newest half is kept, so that the next pass is that many changes away and the work stays
  // a few steps per change. The oldest removals go first: the client's next details request for such an id fails and it
  // drops the row itself; then the oldest additions, which the client does not see until it lists again in a new
  // session.
  void coalesce(size_t limit) {
    coalesced = true;
    cancelPairs();
    const size_t keep = limit / 2;
    if (size() <= keep) return;
    const size_t fromRemoved = std::min(removed.size(), size() - keep);
    removed.erase(removed.begin(), removed.begin() + static_cast<std::ptrdiff_t>(fromRemoved));
    if (size() > keep) added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(size() - keep));
  }

  // Each removal cancels one addition of the same id, the earliest of each (the filter database's cursor does the
  // same as the changes come): what is left is what the client has to change, in order.
  void cancelPairs() {
    struct Count {
      Id id;
      size_t left, paired;
    };
    std::vector<Id> sorted(removed);
    std::sort(sorted.begin(), sorted.end());
    std::vector<Count> counts;
    for (Id id : sorted) {
      if (counts.empty() || counts.back().id != id)
        counts.push_back({id, 1, 0});
      else
        ++counts.back().left;
    }
    sorted = {};
    const auto find = [&counts](Id id) -> Count* {
      const auto it = std::lower_bound(counts.begin(), counts.end(), id, [](const Count& c, Id v) { return c.id < v; });
      return it != counts.end() && it->id == id ? &*it : nullptr;
    };
    std::erase_if(added, [&](Id id) {
      Count* c = find(id);
      if (!c || c->left == 0) return false;
      --c->left;
      ++c->paired;
      return true;
    });
    std::erase_if(removed, [&](Id id) {
      Count* c = find(id);
      if (!c || c->paired == 0) return false;
      --c->paired;
      return true;
    });
  }
};

// Entries of a session's change lists before they are coalesced: a list answer then stays at 8 MiB at most for
// the 8-byte IKE SA handles (4 MiB for bundle ids), an eighth of the bridge's 64 MiB frame, and an idle session
// costs no more than that.
inline constexpr size_t kSessionChangeLimit = size_t{1} << 20;

class IkeCommandListener final : public CommandListener {
public:
  // Registers itself with the bridge when `listen` is set.
  IkeCommandListener(IkeEngine& engine, IkeEngineService& service, bool listen = true);
  ~IkeCommandListener() override;
  IkeCommandListener(const IkeCommandListener&) = delete;
  IkeCommandListener& operator=(const IkeCommandListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The engine's bookkeeping: a new SA in the table, an SA destroyed, an SA writing its details.
  void saAdded(uint64_t handle);
  void saRemoved(uint64_t handle);
  void writeSaDetails(IkeSaInfoAccess& access);

  IkeBridgeAuthoriser authorise;
  IkePolicyNames names;
  // Posts the rekey of an IKE SA (the IKEv2 SA's request); unset, rekeying is refused.
  std::function<void(IkeSa*)> postRekey;
  // Entries a session's SA lists hold before they are coalesced (tests set a smaller one).
  size_t changeLimit = kSessionChangeLimit;

private:
  using SaList = SessionChanges<uint64_t>;
  [[nodiscard]] bool details(uint64_t handle, std::string& reply);

  IkeEngine& engine_;
  IkeEngineService& service_;
  bool registered_ = false;
  std::mutex lockA_;
  std::map<uint64_t, std::unique_ptr<std::string>> pending_;
  std::map<BridgeSession*, SaList> sessions_;
  std::mutex lockB_;
  IkeInfo baseline_{};
};

class IkeSnmpListener final : public CommandListener {
public:
  IkeSnmpListener(IkeEngine& engine, bool listen = true);
  IkePolicyNames names;
  ~IkeSnmpListener() override;
  IkeSnmpListener(const IkeSnmpListener&) = delete;
  IkeSnmpListener& operator=(const IkeSnmpListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

  // The word of the statistics record a counter code reads (codes 19 to 112), or -1.
  static int32_t counterWord(uint32_t command);

private:
  IkeEngine& engine_;
  bool registered_ = false;
  std::mutex lock_;
  double refreshed_ = 0;
  std::vector<uint64_t> rows_;
};
