// Bridge modules 4 (the monitors) and 17 (the SNMP agent's filter table) over the filter database.
#include <sadb/filtdb_listeners.h>

#include "filt_db.h"

#include <bridge/command_stream.h>
#include <kernel_link/kcall_stubs.h>

#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <vector>

// Keys added and removed since the session's last list request, each in event order. A key added and removed
// again before the client saw it leaves the cursor, so an idle session holds at most the index's keys plus the
// ones it saw go.
struct FiltDBMonitorListener::Cursor {
  struct Side {
    std::list<filt_key> order;
    std::map<filt_key, std::list<filt_key>::iterator> at;

    bool contains(const filt_key& k) const { return at.count(k) != 0; }
    void push(const filt_key& k) {
      if (!contains(k)) at.emplace(k, order.insert(order.end(), k));
    }
    bool drop(const filt_key& k) {
      const auto it = at.find(k);
      if (it == at.end()) return false;
      order.erase(it->second);
      at.erase(it);
      return true;
    }
    void clear() {
      order.clear();
      at.clear();
    }
  };
  Side added, removed;

  void note(const filt_key& k, bool add) {
    if (add) {
      // Gone and back before the client asked: it still holds the key.
      if (!removed.drop(k)) added.push(k);
    } else if (!added.drop(k)) {
      removed.push(k);
    }
  }
};

namespace {

// The monitor the filter index reports to; read and written under the table lock.
FiltDBMonitorListener* g_attached = nullptr;
// The registered pair, between the module's init and fini.
FiltDBMonitorListener* g_monitor = nullptr;
FiltDbSnmpListener* g_snmp = nullptr;
bool g_monitor_added = false, g_snmp_added = false;

filt_key key_of(const filt_filter& f) {
  return {f.desc.handle, static_cast<uint8_t>(f.kind == FILT_KIND_DYNAMIC ? 1 : 0)};
}

void write_key(CommandStreamOut& out, const filt_key& k) {
  out.writeU64(k.handle);
  out.writeU8(k.dynamic);
  for (int i = 0; i < 7; ++i) out.writeU8(0);
}

// A key as the front end sends it; the padding is not looked at.
filt_key read_key(CommandStreamIn& in) {
  filt_key k;
  k.handle = in.readU64();
  k.dynamic = in.readU8();
  for (int i = 0; i < 7; ++i) in.readU8();
  return k;
}

const filt_filter* find_key(filt_database& db, const filt_key& k) {
  const auto it = db.index.find(k);
  return it == db.index.end() ? nullptr : it->second;
}

bool has_counters(const filt_filter& f) { return f.active && f.list != filt_list_id::none; }

// Which counters to read once the table lock is released: the engine's reports wait for that lock, and a driver
// call made under it by every monitor session at once would keep them waiting.
struct counter_read {
  bool wanted = false;
  bool dynamic = false;
  uint64_t handle = 0;
};

counter_read counters_of(const filt_filter& f) { return {has_counters(f), f.kind == FILT_KIND_DYNAMIC, f.desc.handle}; }

// The engine's counter record; zeros when it is not wanted or cannot be read.
void read_counters(const counter_read& c, uint8_t out[kFiltCounterSize]) {
  const bool ok = c.wanted && (c.dynamic ? kernel_link::kcall_dfilt_stat_get(c.handle, out)
                                         : kernel_link::kcall_sfilt_stat_get(c.handle, out));
  if (!ok) std::memset(out, 0, kFiltCounterSize);
}

std::string name_of(const filt_filter& f) {
  if (f.kind != FILT_KIND_DYNAMIC) return f.name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%x", uint32_t(f.desc.handle));
  return buf;
}

void write_entries(CommandStreamOut& out, const filt_range_entry* first, size_t count) {
  out.writeBytes(count ? first->data() : nullptr, count * sizeof(filt_range_entry));
}

// The peer side (entries before P) or the local side of a buffer.
void write_side(CommandStreamOut& out, const filt_selector_buffer* b, bool peer) {
  if (!b) return write_entries(out, nullptr, 0);
  const size_t p = std::min<size_t>(b->peer, b->entries.size());
  if (peer) return write_entries(out, b->entries.data(), p);
  write_entries(out, b->entries.data() + p, b->entries.size() - p);
}

// Details record of a filter up to its counters, with what follows them in `tail`; the table lock is held shared.
// finish_details completes it after the lock is released.
void write_details(CommandStreamOut& out, const filt_filter& f, bool brief, counter_read& counters, std::string& tail) {
  const bool dynamic = f.kind == FILT_KIND_DYNAMIC;
  out.writeU64(dynamic ? f.parent_handle : 0);
  out.writeU8(dynamic ? f.parent_dynamic : 0);
  for (int i = 0; i < 7; ++i) out.writeU8(0);
  if (!brief) {
    out.writeString(name_of(f));
    out.writeU32(f.desc.action);
    out.writeU32(f.desc.log_level);
    out.writeU32(dynamic ? f.record_flags
                         : uint32_t(f.desc.flags) | uint32_t(f.desc.reserved) << 16 | uint32_t(f.desc.copied) << 24);
    out.writeString(f.comment);
    out.writeU8(0);
    const filt_selector_buffer* sel = f.desc.selectors.get();
    const filt_selector_buffer* mod_out = f.modified ? &f.modified->first : nullptr;
    const filt_selector_buffer* mod_in = f.modified ? &f.modified->second : nullptr;
    if (dynamic) {
      // Kept as direction 1's peer and local entries, then direction 0's; shown direction 0 first.
      if (sel && sel->entries.size() >= 4) {
        const auto& e = sel->entries;
        const filt_range_entry local[2] = {e[3], e[1]}, peer[2] = {e[2], e[0]};
        write_entries(out, local, 2);
        write_entries(out, nullptr, 0);
        write_entries(out, nullptr, 0);
        write_entries(out, peer, 2);
      } else {
        for (int i = 0; i < 4; ++i) write_entries(out, nullptr, 0);
      }
      write_entries(out, nullptr, 0);
      write_entries(out, nullptr, 0);
    } else {
      write_side(out, sel, false);
      write_side(out, mod_in, false);
      write_side(out, mod_out, false);
      write_side(out, sel, true);
      write_side(out, mod_in, true);
      write_side(out, mod_out, true);
    }
  }
  counters = counters_of(f);
  out.writeU8(counters.wanted ? 1 : 0);
  CommandStreamOut rest(tail);
  if (!brief) {
    const std::string procs = f.fwprocs.value_or("");
    // Before its push the list is NUL-separated; the monitors read the comma text.
    rest.writeString(procs.find('\0') == std::string::npos ? procs : filt_join_fwprocs(procs));
  }
  rest.writeU32(static_cast<uint32_t>(f.id));
}

void finish_details(std::string& reply, const counter_read& counters, const std::string& tail) {
  if (counters.wanted) {
    uint8_t record[kFiltCounterSize];
    read_counters(counters, record);
    reply.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  reply += tail;
}

// The filter an index path names: a position across the static, policy, deleted and dynamic lists, then the
// n-th dynamic child at each further step. The table lock is held shared.
const filt_filter* find_by_path(filt_database& db, const std::vector<uint32_t>& path) {
  // Reported parents may loop, which makes the tree endless; a path deeper than there are dynamic filters would
  // only go round such a loop, each step walking the whole dynamic list with the table lock held.
  if (path.empty() || path.size() > db.dynamic_list.size() + 1) return nullptr;
  const filt_filter* f = nullptr;
  uint64_t at = path[0];
  for (const auto* l : {&db.static_list, &db.policy_list, &db.deleted_list, &db.dynamic_list}) {
    if (at < l->size()) {
      auto it = l->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(at));
      f = *it;
      break;
    }
    at -= l->size();
  }
  if (!f) return nullptr;
  for (size_t step = 1; step < path.size(); ++step) {
    const uint8_t parent_dynamic = f->kind == FILT_KIND_DYNAMIC ? 1 : 0;
    const filt_filter* child = nullptr;
    uint32_t left = path[step];
    for (const filt_filter* d : db.dynamic_list) {
      if (d->parent_handle != f->desc.handle || d->parent_dynamic != parent_dynamic) continue;
      if (left == 0) {
        child = d;
        break;
      }
      --left;
    }
    if (!child) return nullptr;
    f = child;
  }
  return f;
}

}  // namespace

FiltDBMonitorListener::FiltDBMonitorListener() : CommandListener(kFiltDbMonitorModule) {
  auto& db = filt_db();
  std::unique_lock table(db.table_lock);
  g_attached = this;
}

FiltDBMonitorListener::~FiltDBMonitorListener() {
  auto& db = filt_db();
  std::unique_lock table(db.table_lock);
  if (g_attached == this) g_attached = nullptr;
}

void FiltDBMonitorListener::noteIndexChange(uint64_t handle, uint8_t dynamic, bool added) {
  std::lock_guard g(lock_);
  for (auto& [session, cursor] : cursors_) cursor->note({handle, dynamic}, added);
}

size_t FiltDBMonitorListener::cursorCount() {
  std::lock_guard g(lock_);
  return cursors_.size();
}

void FiltDBMonitorListener::onSessionEnded(BridgeSession* session) {
  std::lock_guard g(lock_);
  cursors_.erase(session);
}

bool FiltDBMonitorListener::list(BridgeSession* session, std::string& reply) {
  CommandStreamOut out(reply);
  auto drain = [&out](Cursor::Side& side) {
    out.writeU32(static_cast<uint32_t>(side.order.size()));
    for (const filt_key& k : side.order) write_key(out, k);
    side.clear();
  };
  {
    std::lock_guard g(lock_);
    if (const auto it = cursors_.find(session); it != cursors_.end()) {
      drain(it->second->added);
      drain(it->second->removed);
      return true;
    }
  }
  // First list of the session: every key. The cursor is stored before the table lock goes, so no index change
  // falls between the keys listed and the cursor that collects the next ones.
  auto cursor = std::make_unique<Cursor>();
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  std::vector<filt_key> keys;
  keys.reserve(db.index.size());
  for (const auto* l : {&db.static_list, &db.policy_list, &db.deleted_list, &db.dynamic_list})
    for (const filt_filter* f : *l) {
      // Only what the index holds: its removal is what the session will hear of.
      const filt_key k = key_of(*f);
      if (find_key(db, k) == f) keys.push_back(k);
    }
  out.writeU32(static_cast<uint32_t>(keys.size()));
  for (const filt_key& k : keys) write_key(out, k);
  out.writeU32(0);
  std::lock_guard g(lock_);
  cursors_[session] = std::move(cursor);
  return true;
}

bool FiltDBMonitorListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                          std::string& reply) {
  auto& db = filt_db();
  try {
    CommandStreamIn in(payload);
    CommandStreamOut out(reply);
    switch (command) {
      case 1:
        return list(session, reply);
      case 2: {
        const filt_key k = read_key(in);
        const uint64_t rest = in.remaining();
        if (rest != 0 && rest < 4) return false;
        const bool brief = rest != 0 && in.readU32() != 0;
        counter_read counters;
        std::string tail;
        {
          std::shared_lock table(db.table_lock);
          const filt_filter* f = find_key(db, k);
          if (!f) return false;
          write_details(out, *f, brief, counters, tail);
        }
        finish_details(reply, counters, tail);
        return true;
      }
      case 3: {
        std::vector<uint32_t> path;
        in.readList(path);
        const uint64_t rest = in.remaining();
        if (rest != 0 && rest < 4) return false;
        const bool brief = rest != 0 && in.readU32() != 0;
        counter_read counters;
        std::string tail;
        {
          std::shared_lock table(db.table_lock);
          const filt_filter* f = find_by_path(db, path);
          if (!f) return false;
          write_key(out, key_of(*f));
          write_details(out, *f, brief, counters, tail);
        }
        finish_details(reply, counters, tail);
        return true;
      }
      case 4: {
        std::shared_lock table(db.table_lock);
        out.writeU64(db.static_list.size());
        out.writeU64(db.policy_list.size());
        out.writeU64(db.dynamic_list.size());
        out.writeU64(db.deleted_list.size());
        return true;
      }
      case 5: {
        uint8_t stats[kFiltHashStatsSize];
        if (!kernel_link::kcall_filth_stats_get(stats)) std::memset(stats, 0, sizeof stats);
        reply.append(reinterpret_cast<const char*>(stats), sizeof stats);
        return true;
      }
      case 6: {
        if (!_BridgeServerSide_AuthSession(session, MODULE_FILTER_DB, 6)) return false;
        const filt_key k = read_key(in);
        {
          std::unique_lock table(db.table_lock);
          const auto it = db.index.find(k);
          if (it == db.index.end()) return false;
          filt_filter& f = *it->second;
          if (f.kind != FILT_KIND_DYNAMIC || !f.active || f.list != filt_list_id::dynamic) return false;
          // The engine reports the expiry next, which removes it.
          filt_move_to_deleted(db, f);
        }
        kernel_link::kcall_dfilt_kill_by_handle_request(k.handle);
        return true;
      }
      default:
        return false;
    }
  } catch (const char*) {
    return false;
  }
}

bool FiltDbSnmpListener::handleCommand(BridgeSession*, uint32_t command, const std::string& payload,
                                       std::string& reply) {
  auto& db = filt_db();
  CommandStreamOut out(reply);
  if (command >= 39 && command <= 41) {
    std::shared_lock table(db.table_lock);
    const size_t n = command == 39   ? db.static_list.size()
                     : command == 40 ? db.policy_list.size()
                                     : db.dynamic_list.size();
    out.writeU32(static_cast<uint32_t>(n));
    return true;
  }
  if (payload.empty() || payload.size() % 4 != 0) return false;
  // The agent names the row it has; the answer is the next one (all ones: the first).
  std::vector<uint32_t> path(payload.size() / 4);
  CommandStreamIn in(payload);
  for (uint32_t& v : path) v = in.readU32() + 1;
  counter_read counters;
  {
    std::shared_lock table(db.table_lock);
    const filt_filter* f = find_by_path(db, path);
    if (!f) {
      out.writeU32(0);
      out.writeU8(1);
      return true;
    }
    if (command < 31 || command > 38) return false;
    out.writeU32(path[0]);
    out.writeU8(0);
    if (command == 31) {
      out.writeU32(4);
      out.writeU32(path[0]);
      return true;
    }
    if (command == 32) {
      out.writeString(f->kind == FILT_KIND_DYNAMIC ? std::string() : f->name);
      return true;
    }
    counters = counters_of(*f);
  }
  {
    // Byte offsets in the counter record: 33 pkt_out, 34 pkt_in, 35 bytes_out, 36 bytes_in, 37 drop_out, 38
    // drop_in.
    static constexpr size_t kOffset[] = {8, 0, 24, 16, 40, 32};
    uint8_t record[kFiltCounterSize];
    read_counters(counters, record);
    uint64_t v = 0;
    std::memcpy(&v, record + kOffset[command - 33], 8);
    out.writeU32(8);
    out.writeU64(v);
  }
  return true;
}

FiltDBMonitorListener* filt_monitor_listener() { return g_monitor; }
FiltDbSnmpListener* filt_snmp_listener() { return g_snmp; }

void filt_monitor_note(const filt_key& key, bool added) {
  if (g_attached) g_attached->noteIndexChange(key.handle, key.dynamic, added);
}

void filt_listeners_register() {
  if (g_monitor) return;
  g_monitor = new FiltDBMonitorListener;
  g_snmp = new FiltDbSnmpListener;
  // A module id another listener holds stays with it.
  try {
    AddCommandListener(g_monitor);
    g_monitor_added = true;
  } catch (const char*) {
    std::fprintf(stderr, "filtdb: bridge module 4 is taken\n");
  }
  try {
    AddCommandListener(g_snmp);
    g_snmp_added = true;
  } catch (const char*) {
    std::fprintf(stderr, "filtdb: bridge module 17 is taken\n");
  }
}

void filt_listeners_unregister() {
  if (!g_monitor) return;
  if (g_monitor_added) DelCommandListener(g_monitor);
  if (g_snmp_added) DelCommandListener(g_snmp);
  g_monitor_added = g_snmp_added = false;
  delete g_monitor;
  delete g_snmp;
  g_monitor = nullptr;
  g_snmp = nullptr;
}
