// SA bundle pushes onto filters and the filter lookups of bundle requests.
#include <sadb/filtdb_bundle.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_text.h>

#include "filt_db.h"
#include "sadb_log.h"

#include <kernel_link/kcall_stubs.h>
#include <logsink/message.h>
#include <lp_cfg/installed.h>
#include <optstore/listener.h>

#include <cstring>

namespace {

constexpr uint16_t kMsgPushOk = 432, kMsgPushFail = 433;

// The table lock is held shared.
bool push_locked(const filt_filter& f, const lpsadb_push_record& rec, const idref* log) {
  if (!f.active || f.list == filt_list_id::none || f.list == filt_list_id::deleted) return false;
  kernel_link::Bundle bundle;
  const uint32_t count = rec.count <= 3 ? rec.count : 3;
  bundle.outbound.assign(rec.indexes, rec.indexes + count);
  bundle.inbound.assign(rec.indexes + count, rec.indexes + 2 * count);
  bundle.flags = rec.flags;
  std::vector<filt_range_entry> peer, local;
  if (rec.selectors) {
    const auto& list = *rec.selectors;
    const size_t remote = list.remote_count <= list.ranges.size() ? list.remote_count : list.ranges.size();
    for (size_t i = 0; i < list.ranges.size(); ++i)
      (i < remote ? peer : local).push_back(lpsadb_range_bytes(list.ranges[i]));
    // The engine reads the local side first.
    bundle.selectors.first = uint32_t(local.size());
    bundle.selectors.ranges = local;
    bundle.selectors.ranges.insert(bundle.selectors.ranges.end(), peer.begin(), peer.end());
  }
  const bool ok = f.kind == FILT_KIND_DYNAMIC ? kernel_link::kcall_dfilt_push_bundle(f.desc.handle, bundle)
                                              : kernel_link::kcall_sfilt_push_bundle(f.desc.handle, bundle);
  if (ok && !ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) return true;
  std::string local_text, peer_text, contexts;
  filt_print_entries(local_text, local.data(), local.data() + local.size());
  filt_print_entries(peer_text, peer.data(), peer.data() + peer.size());
  filt_print_contexts(contexts, count, rec.indexes);
  LpsadbLogMessage m(ok ? kMsgPushOk : kMsgPushFail);
  if (log) lp_log_set_idref(m, *log);
  m.text(f.name).text((rec.flags & LPSADB_PUSH_DROP) ? "DROP" : "").text(local_text).text(peer_text).text(contexts);
  return ok;
}

}  // namespace

bool filt_push_bundle(const lpsadb_filter_ref& ref, const lpsadb_push_record& record, const idref* log) {
  auto& db = filt_db();
  if (ref.second != 0) {
    std::shared_lock table(db.table_lock);
    filt_filter* f = filt_find_locked(db, ref.second, 0);
    if (!f) f = filt_find_locked(db, ref.second, 1);
    return f && push_locked(*f, record, log);
  }
  auto policy = LPCFG::lsp_lock_shared();
  if (!LPCFG::lsp_find_filter(ref.filter_id)) return false;
  std::shared_lock table(db.table_lock);
  for (const filt_filter* f : db.policy_list)
    if (f->kind == FILT_KIND_POLICY && f->owner.id == ref.filter_id) return push_locked(*f, record, log);
  return false;
}

bool filt_push_bundle_dynamic(uint64_t handle, const lpsadb_push_record& record, const idref* log) {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  const filt_filter* f = filt_find_locked(db, handle, 1);
  return f && push_locked(*f, record, log);
}

bool filt_push_bundle_to(uint64_t handle, const lpsadb_push_record& record, const idref* log) {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  const filt_filter* f = filt_find_locked(db, handle, 0);
  return f && push_locked(*f, record, log);
}

lpsadb_filter_ref filt_get_filter_ref(uint64_t handle, uint32_t& rule) {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  rule = 0;
  const filt_filter* f = filt_find_locked(db, handle, 0);
  if (!f || !f->active || f->list == filt_list_id::none || f->list == filt_list_id::deleted) return {};
  rule = f->rule_id;
  return filt_owner_ref(*f);
}

uint32_t filt_get_rule_by_handle(const lpsadb_filter_ref& ref) {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  const filt_filter* f = filt_find_locked(db, ref.second, 0);
  return f ? f->rule_id : 0;
}
