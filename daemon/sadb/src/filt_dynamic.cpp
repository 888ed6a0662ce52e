// Dynamic and proxy filters, and the deletion of the bundles made for them.
#include <sadb/filtdb_dynamic.h>
#include <sadb/sadb_events.h>

#include "filt_db.h"
#include "sadb_log.h"

#include <ike/engine_requests.h>
#include <kdev/frame.h>
#include <kernel_link/kcall_stubs.h>
#include <logsink/message.h>
#include <lp_cfg/installed.h>
#include <notifyhub/notifyhub.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <wire/bytes.h>

namespace {

constexpr uint16_t kMsgTodo = 4;
constexpr int32_t kDynamicId = -16, kProxyId = -100;
constexpr int64_t kProxyLinger = 5;

int64_t now_seconds() { return int64_t(std::time(nullptr)); }

std::string handle_text(uint64_t handle) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%08x", uint32_t(handle));
  return buf;
}

filt_range_entry entry_of(const uint8_t* bytes16) {
  filt_range_entry e;
  std::memcpy(e.data(), bytes16, 16);
  return e;
}

void delete_bundles(std::vector<uint32_t>* ids, const char* reason) {
  for (uint32_t id : *ids) lp_delete_ipsec_sa_group(id, 2, reason);
}

void dynamic_cleanup(em_call_t* call) {
  std::unique_ptr<std::vector<uint32_t>> ids(static_cast<std::vector<uint32_t>*>(call->data));
  // A stopping event manager only frees the list.
  if (call->stop == 0) delete_bundles(ids.get(), "dynamic_filter_expired");
}

void proxy_expiry_step(em_call_t*);

void arm_proxy_timer(int64_t seconds) {
  EM_SetTimer(EM_TIMER_ONCE, uint64_t(seconds > 0 ? seconds : 1), proxy_expiry_step, 0);
}

// Withdraws the expired proxy filters and deletes their bundles on a worker: each withdrawal may wait for the
// engine's report and each bundle delete asks the IKE engine.
void proxy_cleanup(em_call_t* call) {
  std::unique_ptr<std::vector<filt_filter*>> filters(static_cast<std::vector<filt_filter*>*>(call->data));
  // A stopping event manager only frees the list: the filters stay in the tables.
  if (call->stop != 0) return;
  for (filt_filter* f : *filters) {
    filt_withdraw_static(*f);
    if (f->rule_id != 0) {
      std::vector<uint32_t> ids;
      {
        lpsadb_shared_guard guard;
        lpsadb_lock_shared(guard);
        lpsadb_list_filter_bundles(filt_owner_ref(*f), ids);
      }
      delete_bundles(&ids, "proxy_filter_expired");
    }
    delete f;
  }
}

void proxy_expiry_step(em_call_t*) {
  auto& db = filt_db();
  auto due = std::make_unique<std::vector<filt_filter*>>();
  int64_t rearm = 0;
  {
    std::unique_lock table(db.table_lock);
    const int64_t now = now_seconds();
    while (!db.proxy_expiry_list.empty()) {
      filt_filter* f = db.proxy_expiry_list.front();
      if (f->expiry > now) {
        rearm = f->expiry - now;
        break;
      }
      db.proxy_expiry_list.pop_front();
      // on_expiry stays set: a repeated release of a filter waiting for its cleanup must not queue it again.
      due->push_back(f);
    }
  }
  if (rearm > 0) arm_proxy_timer(rearm);
  if (!due->empty()) EM_AsyncCall(proxy_cleanup, due.release());
}

}  // namespace

lpsadb_filter_ref filt_owner_ref(const filt_filter& f) {
  lpsadb_filter_ref ref;
  if (f.kind == FILT_KIND_POLICY) {
    ref.filter_id = uint32_t(f.owner.id);
    return ref;
  }
  return lpsadb_filter_ref_from_idref(f.owner);
}

int filt_on_dynamic_info(const kernel_link::DynamicFilterInfo& info) {
  auto* f = new filt_filter;
  f->id = kDynamicId;
  f->kind = FILT_KIND_DYNAMIC;
  f->desc.handle = info.handle;
  f->desc.action = info.kind;
  f->desc.log_level = info.level;
  f->record_flags = info.value1;
  // The monitors show every dynamic filter under its parent, bound or not.
  f->parent_handle = info.value3;
  // The report's last byte says whether the parent is static; the word after the log level is the remaining
  // lifetime, which says nothing about the parent.
  f->parent_dynamic = info.flags != 0 ? 0 : 1;
  // The engine gives each direction as its local half, then its remote half; kept as direction 1's peer and local
  // entries, then direction 0's, so that the remote half is the peer side.
  auto buffer = std::make_shared<filt_selector_buffer>();
  buffer->peer = 1;
  for (const auto* sel : {&info.selector1, &info.selector2}) {
    buffer->entries.push_back(entry_of(sel->data() + 16));
    buffer->entries.push_back(entry_of(sel->data()));
  }
  f->desc.selectors = std::move(buffer);
  auto& db = filt_db();
  std::unique_lock table(db.table_lock);
  if (filt_find_locked(db, info.handle, 1)) {
    // A second report for a live handle would leave a filter no expiry could find.
    table.unlock();
    delete f;
    LpsadbLogMessage(kMsgTodo).text("filt_on_dynamic_info: duplicate " + handle_text(info.handle));
    return 1;
  }
  f->active = 1;
  filt_list_append(db, *f, filt_list_id::dynamic);
  if ((info.value1 & FILT_DYNAMIC_UNBOUND) || info.kind < FILT_APPLY_DROP) {
    filt_index_add(db, *f);
    return 1;
  }
  // The root: follow the parents to a static filter. Reported parents may loop, so at most one step per dynamic
  // filter.
  filt_filter* root = nullptr;
  uint64_t parent = f->parent_handle;
  uint8_t dynamic = f->parent_dynamic;
  for (size_t steps = 0; steps <= db.dynamic_list.size(); ++steps) {
    filt_filter* p = filt_find_locked(db, parent, dynamic);
    if (!p) break;
    if (p->kind != FILT_KIND_DYNAMIC) {
      root = p;
      break;
    }
    parent = p->parent_handle;
    dynamic = p->parent_dynamic;
  }
  if (root) {
    lpsadb_filter_ref ref = filt_owner_ref(*root);
    ref.second = info.handle;
    f->owner = lpsadb_filter_ref_to_idref(ref);
    f->bound_it = db.bound_list.insert(db.bound_list.begin(), f);
    f->on_bound = true;
  }
  filt_index_add(db, *f);
  return 1;
}

void filt_on_dynamic_expired(uint64_t handle) {
  auto& db = filt_db();
  lpsadb_filter_ref kept;
  {
    std::unique_lock table(db.table_lock);
    filt_filter* f = filt_find_locked(db, handle, 1);
    if (!f) {
      table.unlock();
      LpsadbLogMessage(kMsgTodo).text("filtwcb_dynamic_filter_expired: not found " + handle_text(handle));
      return;
    }
    filt_list_remove(db, *f);
    if (f->on_bound) {
      kept = filt_owner_ref(*f);
      db.bound_list.erase(f->bound_it);
      f->on_bound = false;
    }
    filt_index_remove(db, {handle, 1});
    delete f;
  }
  if (kept.filter_id != 0) {
    auto ids = std::make_unique<std::vector<uint32_t>>();
    {
      lpsadb_shared_guard guard;
      lpsadb_lock_shared(guard);
      lpsadb_list_filter_bundles(kept, *ids);
    }
    EM_AsyncCall(dynamic_cleanup, ids.release());
  }
  kernel_link::kcall_dfilt_kill_by_handle(handle);
}

void filt_fill_dynamic_bindings(kernel_link::KcallBindings& bindings) {
  bindings.dfilt_info = filt_on_dynamic_info;
  bindings.dfilt_expired = filt_on_dynamic_expired;
}

lpsadb_filter_ref filt_create_proxy_filter(const lpsadb_filter_ref& ref, const uint32_t& ipsec_rule,
                                           uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                                           uint16_t remote_port, uint8_t log_level) {
  auto* f = new filt_filter;
  f->id = kProxyId;
  f->kind = FILT_KIND_SYSTEM;
  f->desc.flags = FILT_F_SYSTEM;
  f->desc.handle = filt_new_handle();
  f->desc.action = ipsec_rule == 0 ? FILT_PASS : FILT_APPLY;
  f->desc.log_level = log_level;
  f->rule_id = ipsec_rule;
  lpsadb_filter_ref own = ref;
  own.second = f->desc.handle;
  f->owner = lpsadb_filter_ref_to_idref(own);
  // "proxy:" and the policy filter's name, with the proxy reference's handle when it has one.
  std::string name = "unknown";
  {
    auto policy = LPCFG::lsp_lock_shared();
    if (const LPCFG::cfg_filter_t* c = LPCFG::lsp_find_filter(ref.filter_id)) name = c->name;
  }
  const uint64_t shown = ref.second != 0 ? ref.second : own.second;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "(#%x)", uint32_t(shown));
  f->name = "proxy:" + name + suffix;
  auto exact = [](uint32_t address, uint16_t port) {
    filt_range_entry e{};
    for (int half = 0; half < 2; ++half) {
      uint8_t* k = e.data() + 8 * half;
      kdev::put_u32(k, address);
      k[4] = uint8_t(port);
      k[5] = uint8_t(port >> 8);
      k[7] = 6;
    }
    return e;
  };
  auto buffer = std::make_shared<filt_selector_buffer>();
  buffer->peer = 1;
  buffer->entries = {exact(remote_address, remote_port), exact(local_address, local_port)};
  f->desc.selectors = std::move(buffer);
  if (!filt_push_static(*f)) {
    delete f;
    return {};
  }
  return own;
}

void filt_proxy_filter_set_expiry(const lpsadb_filter_ref& ref) {
  auto& db = filt_db();
  bool was_empty;
  {
    std::unique_lock table(db.table_lock);
    filt_filter* f = filt_find_locked(db, ref.second, 0);
    if (!f || f->id != kProxyId || f->on_expiry || f->list != filt_list_id::static_list) {
      table.unlock();
      LpsadbLogMessage(kMsgTodo).text("filt_proxy_filter_set_expiry: not found " + handle_text(ref.second));
      return;
    }
    f->expiry = now_seconds() + kProxyLinger;
    was_empty = db.proxy_expiry_list.empty();
    if (!was_empty && db.proxy_expiry_list.back()->expiry < f->expiry) f->expiry = db.proxy_expiry_list.back()->expiry;
    db.proxy_expiry_list.push_back(f);
    f->on_expiry = true;
  }
  if (was_empty) arm_proxy_timer(kProxyLinger);
}

size_t filt_proxy_expiry_count() {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  return db.proxy_expiry_list.size();
}

namespace {

uint32_t word(const filt_range_entry& e, size_t at) { return kdev::get_u32(e.data() + at); }

// Addresses, then the port, type and protocol key as one word, each side within the enclosing entry's.
bool encloses(const filt_range_entry& e, const filt_range_entry& z) {
  return word(e, 0) <= word(z, 0) && word(z, 8) <= word(e, 8) && word(e, 4) <= word(z, 4) && word(z, 12) <= word(e, 12);
}

}  // namespace

SelectorRecord filt_entry_to_selector(const filt_range_entry& e) {
  SelectorRecord r;
  r.ip.push_back(NetRange{word(e, 0), word(e, 8)});
  const uint8_t protocol = e[7];
  if (protocol == e[15] && protocol != 0) r.protocol.push_back(protocol);
  if (protocol == e[15] && (protocol == 6 || protocol == 17))
    r.port.push_back(PortRange{wire::load_le16(e.data() + 4), wire::load_le16(e.data() + 12)});
  if (protocol == e[15] && protocol == 1) {
    r.icmp_type.push_back(ByteRange{e[6], e[14]});
    r.icmp_code.push_back(ByteRange{e[5], e[13]});
  }
  return r;
}

bool filt_get_dynamic_filter_selectors(const lpsadb_filter_ref& ref, SelectorRecord& peer, SelectorRecord& local,
                                       uint8_t direction) {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  const filt_filter* f = filt_find_locked(db, ref.second, 0);
  if (!f) f = filt_find_locked(db, ref.second, 1);
  if (!f || !f->desc.selectors) return false;
  const auto& entries = f->desc.selectors->entries;
  // A static filter's peer entry and first local entry; a dynamic filter keeps direction 1's pair, then 0's.
  const size_t first = f->kind == FILT_KIND_DYNAMIC && direction == 0 ? 2 : 0;
  const size_t local_at = f->kind == FILT_KIND_DYNAMIC ? first + 1 : f->desc.selectors->peer;
  if (entries.size() <= first || entries.size() <= local_at) return false;
  peer = filt_entry_to_selector(entries[first]);
  local = filt_entry_to_selector(entries[local_at]);
  return true;
}

lpsadb_filter_ref filt_find_filter_enclosing(const IkeTrafficSelector& local, const IkeTrafficSelector& remote) {
  const filt_range_entry x = lpsadb_range_bytes(lpsadb_selector_to_range(remote));
  const filt_range_entry y = lpsadb_range_bytes(lpsadb_selector_to_range(local));
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  for (const filt_filter* f : db.apply_list) {
    const auto* sel = f->desc.selectors.get();
    if (!f->active || !sel || sel->peer == 0 || sel->entries.size() <= sel->peer) continue;
    if (encloses(sel->entries[0], x) && encloses(sel->entries[sel->peer], y)) return filt_owner_ref(*f);
  }
  for (const filt_filter* f : db.bound_list) {
    const auto* sel = f->desc.selectors.get();
    if (!f->active || !sel || sel->entries.size() < 4) continue;
    if (encloses(sel->entries[2], x) && encloses(sel->entries[3], y)) return filt_owner_ref(*f);
  }
  return {};
}
