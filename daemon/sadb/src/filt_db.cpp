// The filter database: lists, index, static push and withdrawal, the engine's destroyed report.
#include "filt_db.h"

#include <kernel_link/kcall_stubs.h>
#include <logsink/message.h>
#include <sadb/filtdb_policy.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

std::atomic<uint64_t> g_nextHandle{1};

// Events no catalogue message covers go to the daemon's standard error.
void filt_note(const std::string& text) { std::fprintf(stderr, "filtdb: %s\n", text.c_str()); }

kernel_link::StaticFilter engine_record(const filt_filter& f) {
  kernel_link::StaticFilter s;
  s.handle = f.desc.handle;
  s.flags = f.desc.flags;
  s.kind = f.desc.action;
  s.log_level = f.desc.log_level;
  s.name = f.name;
  if (const auto* sel = f.desc.selectors.get()) {
    // The engine takes the local side first.
    const size_t p = std::min<size_t>(sel->peer, sel->entries.size());
    s.remote.assign(sel->entries.begin(), sel->entries.begin() + static_cast<std::ptrdiff_t>(p));
    s.local.assign(sel->entries.begin() + static_cast<std::ptrdiff_t>(p), sel->entries.end());
  }
  if ((f.desc.flags & FILT_F_FWPROC) && f.fwprocs) {
    filt_fwproc_iter it(&*f.fwprocs);
    for (bool more = it.first(); more; more = it.next()) s.procedures.push_back(it.current());
  }
  return s;
}

filt_selector_buffer peer_first(const kernel_link::SelectorBlock& b) {
  filt_selector_buffer out;
  const size_t local = std::min<size_t>(b.first, b.ranges.size());
  out.peer = static_cast<uint32_t>(b.ranges.size() - local);
  out.entries.assign(b.ranges.begin() + static_cast<std::ptrdiff_t>(local), b.ranges.end());
  out.entries.insert(out.entries.end(), b.ranges.begin(), b.ranges.begin() + static_cast<std::ptrdiff_t>(local));
  return out;
}

}  // namespace

uint64_t filt_new_handle() { return g_nextHandle.fetch_add(1); }

filt_database& filt_db() {
  // Never destroyed: the engine's reader thread may still report while the process exits.
  static filt_database* const db = new filt_database;
  return *db;
}

void filt_db_lock() { filt_db().db_lock.lock(); }
void filt_db_unlock() { filt_db().db_lock.unlock(); }

std::list<filt_filter*>& filt_list_of(filt_database& db, filt_list_id id) {
  switch (id) {
    case filt_list_id::static_list:
      return db.static_list;
    case filt_list_id::policy:
      return db.policy_list;
    case filt_list_id::temporary:
      return db.temporary_list;
    case filt_list_id::dynamic:
      return db.dynamic_list;
    default:
      return db.deleted_list;
  }
}

void filt_list_insert_head(filt_database& db, filt_filter& f, filt_list_id id) {
  auto& l = filt_list_of(db, id);
  f.main_it = l.insert(l.begin(), &f);
  f.list = id;
  if (f.desc.action == FILT_APPLY && id == filt_list_id::static_list && !f.on_apply) {
    f.apply_it = db.apply_list.insert(db.apply_list.begin(), &f);
    f.on_apply = true;
  }
}

void filt_list_append(filt_database& db, filt_filter& f, filt_list_id id) {
  auto& l = filt_list_of(db, id);
  f.main_it = l.insert(l.end(), &f);
  f.list = id;
}

void filt_list_remove(filt_database& db, filt_filter& f) {
  if (f.list != filt_list_id::none) filt_list_of(db, f.list).erase(f.main_it);
  if (f.list == filt_list_id::deleted) db.deleted_by_handle.erase(f.desc.handle);
  f.list = filt_list_id::none;
  if (f.on_apply) {
    db.apply_list.erase(f.apply_it);
    f.on_apply = false;
  }
}

void filt_move_to_deleted(filt_database& db, filt_filter& f) {
  filt_list_remove(db, f);
  f.active = 0;
  filt_list_append(db, f, filt_list_id::deleted);
  db.deleted_by_handle[f.desc.handle] = &f;
}

void filt_index_add(filt_database& db, filt_filter& f) {
  const filt_key key{f.desc.handle, static_cast<uint8_t>(f.kind == FILT_KIND_DYNAMIC ? 1 : 0)};
  // Only real changes reach the monitors: a repeated key would show twice in a session's list.
  if (db.index.emplace(key, &f).second) filt_monitor_note(key, true);
}

void filt_index_remove(filt_database& db, const filt_key& key) {
  if (db.index.erase(key) != 0) filt_monitor_note(key, false);
}

filt_filter* filt_find_locked(filt_database& db, uint64_t handle, uint8_t dynamic) {
  const auto it = db.index.find(filt_key{handle, dynamic});
  return it == db.index.end() ? nullptr : it->second;
}

std::string filt_join_fwprocs(const std::string& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != '\0') {
      out += list[i];
    } else if (i + 1 < list.size() && list[i + 1] != '\0') {
      out += ',';
    } else {
      break;
    }
  }
  return out;
}

// The generated text up to and including its ending empty text; nullopt when it holds no text.
std::optional<std::string> filt_generated_list(const std::string& text) {
  if (text.empty() || text[0] == '\0') return std::nullopt;
  const size_t end = text.find(std::string("\0\0", 2));
  if (end == std::string::npos) {
    std::string list = text;
    if (list.back() != '\0') list += '\0';
    list += '\0';
    return list;
  }
  return text.substr(0, end + 2);
}

bool filt_engine_push(const filt_filter& f, uint8_t mode, bool auxiliary, filt_push_reply* reply) {
  const auto* sel = f.desc.selectors.get();
  if (!sel || sel->entries.empty() || sel->peer == 0 || sel->peer >= sel->total() || sel->total() > filt_max_entries())
    return false;
  auto result = kernel_link::kcall_filt_push_static_filter(mode, engine_record(f), auxiliary);
  if (!result) return false;
  filt_db().channel_lost = false;
  if (reply) {
    reply->outbound = peer_first(result->outbound);
    reply->inbound = peer_first(result->inbound);
    reply->generated = std::move(result->copy_request);
  }
  return true;
}

bool filt_push_static(filt_filter& f) {
  auto& db = filt_db();
  bool ok;
  {
    std::unique_lock table(db.table_lock);
    ok = !f.active && f.list == filt_list_id::none && filt_engine_push(f, 2, false, nullptr);
    if (ok) {
      f.active = 1;
      filt_list_insert_head(db, f, filt_list_id::static_list);
      filt_index_add(db, f);
    }
  }
  if (!ok) add_log_message(nullptr, 633, f.name.c_str());
  return ok;
}

filt_filter* filt_destroyed_locked(filt_database& db, filt_filter& f) {
  // A dynamic filter retired by an activation ends here too when the engine is gone: it leaves its own key and
  // the bound list, never a static filter's key of the same number.
  const bool dynamic = f.kind == FILT_KIND_DYNAMIC;
  filt_index_remove(db, {f.desc.handle, uint8_t(dynamic ? 1 : 0)});
  if (f.on_bound) {
    db.bound_list.erase(f.bound_it);
    f.on_bound = false;
  }
  filt_list_remove(db, f);
  return f.kind != FILT_KIND_SYSTEM ? &f : nullptr;
}

void filt_wake_waiters(filt_database& db, bool deleted_empty) {
  std::lock_guard w(db.wait_lock);
  if (db.waiters_one > 0 || (db.waiters_all > 0 && deleted_empty)) db.wait_cv.notify_all();
}

bool filt_withdraw_static(filt_filter& f) {
  auto& db = filt_db();
  filt_filter* release = nullptr;
  bool lost;
  {
    std::unique_lock table(db.table_lock);
    if (!f.active || f.list == filt_list_id::none || f.list == filt_list_id::deleted) return false;
    kernel_link::kcall_sfilt_kill_by_handle(f.desc.handle);
    filt_move_to_deleted(db, f);
    // No report will come over a lost channel.
    lost = db.channel_lost;
    if (lost) release = filt_destroyed_locked(db, f);
  }
  if (lost) {
    filt_note("filter released without the engine's report: " + f.name);
    delete release;
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + db.withdraw_limit;
  std::unique_lock w(db.wait_lock);
  for (;;) {
    {
      std::shared_lock table(db.table_lock);
      if (f.list != filt_list_id::deleted) break;
    }
    ++db.waiters_one;
    const auto status = db.wait_cv.wait_until(w, deadline);
    --db.waiters_one;
    if (status == std::cv_status::timeout) break;
  }
  w.unlock();
  // An engine that stays connected but never reports must not hold the caller: the filter leaves the tables
  // (a late report for its handle is then unknown and ignored).
  bool released = false;
  {
    std::unique_lock table(db.table_lock);
    if (f.list == filt_list_id::deleted) {
      release = filt_destroyed_locked(db, f);
      released = true;
    }
  }
  if (released) {
    filt_note("filter released without the engine's report: " + f.name);
    delete release;
  }
  return true;
}

void filt_on_static_destroyed(uint64_t handle) {
  auto& db = filt_db();
  filt_filter* release = nullptr;
  bool empty;
  {
    std::unique_lock table(db.table_lock);
    filt_filter* f = nullptr;
    if (auto i = db.index.find({handle, 0}); i != db.index.end() && i->second->list == filt_list_id::deleted) {
      f = i->second;
    } else if (auto d = db.deleted_by_handle.find(handle); d != db.deleted_by_handle.end()) {
      f = d->second;
    }
    if (!f) {
      table.unlock();
      filt_note("engine reported an unknown filter destroyed: " + std::to_string(handle));
      return;
    }
    release = filt_destroyed_locked(db, *f);
    empty = db.deleted_list.empty();
  }
  delete release;
  filt_wake_waiters(db, empty);
}

void filt_on_channel_lost() {
  auto& db = filt_db();
  std::vector<filt_filter*> release;
  size_t n = 0;
  {
    std::unique_lock table(db.table_lock);
    db.channel_lost = true;
    while (!db.deleted_list.empty()) {
      if (filt_filter* f = filt_destroyed_locked(db, *db.deleted_list.front())) release.push_back(f);
      ++n;
    }
  }
  for (auto* f : release) delete f;
  if (n) filt_note("engine channel lost: " + std::to_string(n) + " withdrawn filters released");
  filt_wake_waiters(db, true);
}

std::vector<filt_row> filt_rows(filt_list_id list) {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  std::vector<filt_row> rows;
  for (const filt_filter* f : filt_list_of(db, list)) {
    filt_row r;
    r.name = f->name;
    r.id = f->id;
    r.handle = f->desc.handle;
    r.action = f->desc.action;
    r.flags = f->desc.flags;
    r.log_level = f->desc.log_level;
    r.fwprocs = f->fwprocs.value_or("");
    r.modified = f->modified.has_value();
    r.comment = f->comment;
    rows.push_back(std::move(r));
  }
  return rows;
}

filt_counts filt_get_counts() {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  filt_counts c;
  c.static_count = static_cast<uint32_t>(db.static_list.size());
  c.policy = static_cast<uint32_t>(db.policy_list.size());
  c.temporary = static_cast<uint32_t>(db.temporary_list.size());
  c.dynamic = static_cast<uint32_t>(db.dynamic_list.size());
  c.deleted = static_cast<uint32_t>(db.deleted_list.size());
  c.apply = static_cast<uint32_t>(db.apply_list.size());
  c.bound = static_cast<uint32_t>(db.bound_list.size());
  c.index = db.index.size();
  return c;
}

bool filtdb_module_init(FiltIkeAutopass& autopass) {
  filt_db_guard g;
  filt_use_ike_autopass(&autopass);
  filt_build_base_table();
  filt_listeners_register();
  return true;
}

void filtdb_module_fini() {
  filt_db_guard g;
  filt_activate_temporary(true);
  for (int32_t id : {-7, -8, -9, -6, -5, -4, -3, -13, -12, -10, -11}) filt_withdraw_static(filt_base(id));
  filt_listeners_unregister();
  filt_use_ike_autopass(nullptr);
}
