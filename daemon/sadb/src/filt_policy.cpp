// The loaded policy's filters: built from the compiled policy, pushed as temporary filters, activated in one
// engine call or killed; the filters the engine's firewall procedures generate.
#include "filt_db.h"

#include <kernel_link/kcall_stubs.h>
#include <logsink/message.h>
#include <sadb/filtdb_policy.h>

#include <chrono>

namespace {

// Generated filters may generate further ones; an engine that never stops is cut off here.
constexpr int kMaxGeneratedDepth = 16;

uint8_t policy_action(const LPCFG::cfg_filter_t& c) {
  if (c.action == 1) return c.has_rules ? FILT_APPLY_PASS : FILT_PASS;
  if (c.action == 2) return c.has_rules ? FILT_APPLY_DROP : FILT_DROP;
  return FILT_APPLY;
}

// Keeps the selectors the engine applies when they differ from the ones sent; false when they cannot be kept.
bool note_modified(filt_filter& f, filt_push_reply& reply) {
  const filt_selector_buffer& sent = *f.desc.selectors;
  if (reply.outbound == sent && reply.inbound == sent) return true;
  try {
    f.modified.emplace(std::move(reply.outbound), std::move(reply.inbound));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Pushes a filter generated from the parent's procedures; the table lock is held. False on any failure; a
// generated filter that was pushed stays on the temporary list.
bool push_kernel_generated(filt_database& db, const filt_filter& parent, const std::string& text, int depth) {
  if (depth > kMaxGeneratedDepth) return false;
  auto list = filt_generated_list(text);
  if (!list) return true;
  auto* g = new filt_filter;
  g->desc = parent.desc;
  g->desc.handle = filt_new_handle();
  g->desc.flags |= FILT_F_FWPROC;
  g->borrowed_selectors = true;
  g->owner = parent.owner;
  g->id = parent.id;
  g->name = parent.name;
  g->kind = FILT_KIND_POLICY;
  g->comment = parent.comment + "\n# kernel generated fw filter: base filter: " + parent.name;
  g->fwprocs = std::move(*list);
  filt_push_reply reply;
  if (!filt_engine_push(*g, 1, true, &reply)) {
    add_log_message(nullptr, 633, g->name.c_str());
    delete g;
    return false;
  }
  g->active = 1;
  filt_list_insert_head(db, *g, filt_list_id::temporary);
  g->fwprocs = filt_join_fwprocs(*g->fwprocs);
  bool ok = note_modified(*g, reply);
  if (ok && reply.generated) ok = push_kernel_generated(db, *g, *reply.generated, depth + 1);
  return ok;
}

// Pushes a policy filter as temporary. A filter that was pushed stays on the temporary list even when a later
// step fails.
bool push_temporary(filt_filter& f) {
  auto& db = filt_db();
  if (f.fwprocs) f.desc.flags |= FILT_F_FWPROC;
  std::unique_lock table(db.table_lock);
  filt_push_reply reply;
  if (!filt_engine_push(f, 1, false, &reply)) {
    table.unlock();
    add_log_message(nullptr, 633, f.name.c_str());
    return false;
  }
  f.active = 1;
  filt_list_insert_head(db, f, filt_list_id::temporary);
  if (f.fwprocs) f.fwprocs = filt_join_fwprocs(*f.fwprocs);
  if (!(f.desc.flags & FILT_F_FWPROC)) return true;
  if (!note_modified(f, reply)) return false;
  if (reply.generated) return push_kernel_generated(db, f, *reply.generated, 1);
  return true;
}

}  // namespace

filt_filter* filt_create_policy_filter(const LPCFG::cfg_filter_t& c, int32_t id) {
  auto buffer = std::make_shared<filt_selector_buffer>();
  if (!filt_build_selector_buffer(c.peer, c.local, *buffer)) return nullptr;
  auto* f = new filt_filter;
  f->owner.id = c.id;
  f->owner.kind = 1;
  f->name = c.name;
  f->comment = c.comment;
  f->id = id;
  f->kind = FILT_KIND_POLICY;
  f->desc.handle = filt_new_handle();
  f->desc.action = policy_action(c);
  if (c.refuse_tcp) f->desc.flags |= FILT_F_REFUSE_TCP;
  if (f->desc.action == FILT_APPLY) f->desc.flags |= FILT_F_APPLY;
  f->desc.log_level = static_cast<uint8_t>(c.log_level);
  f->desc.selectors = std::move(buffer);
  if (!c.firewall.empty()) {
    std::string list;
    for (const auto& p : c.firewall) {
      list += p.name;
      list += p.args;
      list += '\0';
    }
    list += '\0';
    f->fwprocs = std::move(list);
  }
  return f;
}

uint32_t filt_push_policy_filters(const std::vector<LPCFG::cfg_filter_t*>& filters) {
  filt_db_guard g;
  int32_t n = 0;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    filt_filter* f = *it ? filt_create_policy_filter(**it, ++n) : nullptr;
    if (!f) {
      if (*it) add_log_message(nullptr, 633, (*it)->name.c_str());
      filt_kill_temporary();
      return 0;
    }
    if (!push_temporary(*f)) {
      if (!f->active) delete f;
      filt_kill_temporary();
      return 0;
    }
  }
  return 1;
}

void filt_kill_temporary() {
  filt_db_guard g;
  auto& db = filt_db();
  {
    std::unique_lock table(db.table_lock);
    while (!db.temporary_list.empty()) filt_move_to_deleted(db, *db.temporary_list.front());
  }
  kernel_link::kcall_filt_kill_tmp_filters();
}

void filt_activate_temporary(bool wait) {
  auto& db = filt_db();
  {
    std::unique_lock table(db.table_lock);
    while (!db.dynamic_list.empty()) filt_move_to_deleted(db, *db.dynamic_list.front());
    while (!db.policy_list.empty()) filt_move_to_deleted(db, *db.policy_list.front());
    while (!db.temporary_list.empty()) {
      filt_filter& f = *db.temporary_list.front();
      filt_list_remove(db, f);
      filt_list_append(db, f, filt_list_id::policy);
      // Indexed before the engine activates them: its first bundle request for one must find the filter, or the
      // request goes unanswered and the engine holds the flow for good.
      filt_index_add(db, f);
    }
  }
  kernel_link::kcall_filt_activate_tmp_filters();
  // An engine that is gone reports nothing: what it would have reported destroyed goes now.
  std::vector<filt_filter*> release;
  {
    std::unique_lock table(db.table_lock);
    while (db.channel_lost && !db.deleted_list.empty())
      if (filt_filter* f = filt_destroyed_locked(db, *db.deleted_list.front())) release.push_back(f);
  }
  for (auto* f : release) delete f;
  if (!wait) return;
  std::unique_lock w(db.wait_lock);
  for (;;) {
    {
      std::shared_lock table(db.table_lock);
      if (db.deleted_list.empty() || db.channel_lost) break;
    }
    ++db.waiters_all;
    const auto status = db.wait_cv.wait_for(w, std::chrono::milliseconds(60000));
    --db.waiters_all;
    if (status == std::cv_status::timeout) return;
  }
}

void filt_reload_from_policy() {
  filt_db_guard g;
  // The default policy's filters leave before the policy's own are activated: they are searched first, so a "pass
  // all" left in place would let out in clear what the new policy protects. Meanwhile nothing matches and the engine
  // drops. The policy filters enter the index with their activation.
  for (int32_t id : {-13, -12, -10, -11}) filt_withdraw_static(filt_base(id));
  filt_activate_temporary(false);
  filt_rebuild_ike_autopass();
}
