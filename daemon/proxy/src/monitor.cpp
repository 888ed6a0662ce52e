// The monitor registry and the bridge listener of module 30.
#include <proxy/monitor.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// The kind is fixed when the row is registered; later updates replace the row alone.
struct Entry {
  ProxyMonitorKind kind;
  ProxyMonitorRow row;
};

// The changes one session has not fetched yet. listRows hands them over and starts again from
// empty.
struct Pending {
  std::vector<uint64_t> added;
  std::vector<uint64_t> removed;
};

// One registry for the process: proxy objects join it from the event manager's threads and the policy worker,
// whether or not a monitor listens. Lock order: registry, then subscribers.
struct Registry {
  std::shared_mutex lock;
  std::map<uint64_t, Entry> rows;
  // Starts at 1 and counts up, so a key is not reused after its row has gone.
  std::atomic<uint64_t> nextKey{1};
  std::mutex subscribersLock;
  std::map<uint64_t, Pending> subscribers;
};

// Built on the first call, which the language makes safe between threads.
Registry& registry() {
  static Registry r;
  return r;
}

std::unique_ptr<proxy::CmdListener> g_listener;  // service thread: between the proxy's start and stop

void write_keys(CommandStreamOut& out, const std::vector<uint64_t>& keys) {
  out.writeU32(static_cast<uint32_t>(keys.size()));
  for (uint64_t key : keys) out.writeU64(key);
}

// u32 length, then the bytes.
void write_text(CommandStreamOut& out, std::string_view text) { out.writeString(text); }

}  // namespace

// Adds the row and tells each subscriber, then returns the key that the other calls need. The
// registry lock is held through both steps, so the removal of a key cannot be queued ahead of its
// arrival.
uint64_t proxy_monitor_register(ProxyMonitorKind kind, const ProxyMonitorRow& row) {
  Registry& r = registry();
  const uint64_t key = r.nextKey++;
  std::unique_lock<std::shared_mutex> g(r.lock);
  r.rows[key] = Entry{kind, row};
  std::lock_guard<std::mutex> sg(r.subscribersLock);
  for (auto& [session, pending] : r.subscribers) pending.added.push_back(key);
  return key;
}

// Replaces the row's data without telling subscribers; they see the new values when they ask for
// the row again. An unknown key is ignored.
void proxy_monitor_update(uint64_t key, const ProxyMonitorRow& row) {
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> g(r.lock);
  auto it = r.rows.find(key);
  if (it != r.rows.end()) it->second.row = row;
}

void proxy_monitor_set_owner(uint64_t key, uint64_t owner) {
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> g(r.lock);
  auto it = r.rows.find(key);
  if (it != r.rows.end()) it->second.row.owner = owner;
}

void proxy_monitor_unregister(uint64_t key) {
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> g(r.lock);
  // A second call for the same key stops here, so its removal is not queued twice.
  if (r.rows.erase(key) == 0) return;
  std::lock_guard<std::mutex> sg(r.subscribersLock);
  for (auto& [session, pending] : r.subscribers) pending.removed.push_back(key);
}

namespace proxy {

CmdListener::CmdListener() : CommandListener(MODULE_HTTP_PROXY) {
  // The registry is made first, so that it outlives a listener that is itself a static object.
  (void)registry();
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {
    // Another listener holds module 30: the monitor is not served.
  }
}

// Clearing the subscribers stops the registry from piling up changes that no one will fetch.
CmdListener::~CmdListener() {
  if (registered_) DelCommandListener(this);
  std::lock_guard<std::mutex> g(registry().subscribersLock);
  registry().subscribers.clear();
}

bool CmdListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                std::string& reply) {
  // Both commands only read: the monitor's module is open to every session.
  switch (command) {
    case 1:
      // The session's address serves only as a map key and is not followed.
      listRows(reinterpret_cast<uintptr_t>(session), reply);
      return true;
    case 2:
      return describeRow(payload, reply);
    default:
      return false;
  }
}

void CmdListener::onSessionEnded(BridgeSession* session) { sessionEnded(reinterpret_cast<uintptr_t>(session)); }

// Needed for more than memory: a later session at the same address would otherwise take over the
// old queue and miss its full list.
void CmdListener::sessionEnded(uint64_t session) {
  std::lock_guard<std::mutex> g(registry().subscribersLock);
  registry().subscribers.erase(session);
}

// The first call from a session subscribes it and returns all present keys; later calls return
// only what changed. With rows 1 and 2 the first reply adds 1 and 2; if 2 then leaves and 3
// arrives, the next reply adds 3 and removes 2.
void CmdListener::listRows(uint64_t session, std::string& reply) {
  Registry& r = registry();
  Pending changes;
  bool first = false;
  {
    std::lock_guard<std::mutex> g(r.subscribersLock);
    auto it = r.subscribers.find(session);
    if (it == r.subscribers.end()) {
      r.subscribers.emplace(session, Pending{});
      first = true;
    } else {
      changes = std::move(it->second);
      it->second = Pending{};
    }
  }
  // The subscribers lock is released by now, since taking the registry lock under it would reverse
  // the lock order. Subscribing before this snapshot means a row registered in between may be
  // reported twice, but is not lost.
  if (first) {
    std::shared_lock<std::shared_mutex> g(r.lock);
    for (const auto& [key, entry] : r.rows) changes.added.push_back(key);
  }
  CommandStreamOut out(reply);
  write_keys(out, changes.added);
  write_keys(out, changes.removed);
}

// Returns false for a key that is no longer there, which can happen when a row goes between the
// list and this call. The shared lock stays held while the reply is written, because row refers
// into the map.
bool CmdListener::describeRow(const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const uint64_t key = in.readU64();
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> g(r.lock);
  auto it = r.rows.find(key);
  if (it == r.rows.end()) return false;
  const ProxyMonitorRow& row = it->second.row;
  char logId[32];
  // Shows the low 32 bits of the handle. The text takes 18 characters.
  std::snprintf(logId, sizeof logId, "#%08x.%08x", row.id, static_cast<uint32_t>(row.handle));
  CommandStreamOut out(reply);
  out.writeU64(row.owner);
  out.writeU32(row.localAddress);
  out.writeU16(row.localPort);
  out.writeU32(row.remoteAddress);
  out.writeU16(row.remotePort);
  write_text(out, logId);
  // A listener sends an empty name, so the reply has the same fields for both cases.
  write_text(out, it->second.kind == ProxyMonitorKind::Listener ? std::string_view() : std::string_view(row.name));
  return true;
}

}  // namespace proxy

void proxy_monitor_start() {
  if (g_listener) return;
  g_listener = std::make_unique<proxy::CmdListener>();
}

// Only the listener and its subscribers go. The rows stay in the registry, so a later start can
// list them.
void proxy_monitor_stop() { g_listener.reset(); }
