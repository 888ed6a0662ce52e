// Bundle requests from the engine: to the IKE engine, or a drop bundle for the packet's flow.
#include <sadb/sadb_bundle_request.h>

#include "sadb_log.h"
#include "sadb_policy_ref.h"

#include <ike/engine_requests.h>
#include <ike/log_text.h>
#include <kdev/frame.h>
#include <kernel_link/kcall_callbacks.h>
#include <lp_cfg/ike_services.h>
#include <notifyhub/notifyhub.h>
#include <policy/lp_module.h>
#include <policy/lsp_names.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <wire/bytes.h>

namespace {

constexpr uint16_t kMsgTodo = 4, kMsgInfo = 409, kMsgFailed = 422, kMsgFailedWide = 423, kMsgRequest = 430,
                   kMsgRequestFailed = 431;
constexpr uint32_t kNoRule = 0;
constexpr uint8_t kIcmp = 1;

struct lpsadb_bundle_request {
  std::string text;
  IkeTrafficSelector local{}, remote{};
  lpsadb_filter_ref filter;
  uint32_t rule_id = kNoRule;
  uint64_t saref = 0;
};

lpsadb_driver_point point_of(const uint8_t* p) {
  lpsadb_driver_point out;
  out.address = kdev::get_u32(p);
  out.port = wire::load_le16(p + 4);
  out.type = p[6];
  out.protocol = p[7];
  return out;
}

bool icmp_any_code(uint8_t type) { return type == 0 || type == 8; }

uint8_t code_of(const lpsadb_driver_point& p) { return reinterpret_cast<const uint8_t*>(&p.port)[1]; }

IkeTrafficSelector item_of(const lpsadb_driver_point& p) {
  IkeTrafficSelector t;
  std::memset(&t, 0, sizeof t);
  t.kind = 1;
  t.protocol = p.protocol;
  t.first = t.second = p.address;
  if (p.protocol == 6 || p.protocol == 17) {
    t.ports.low = t.ports.high = p.port;
  } else if (p.protocol == kIcmp) {
    t.icmp.low_type = t.icmp.high_type = p.type;
    if (!icmp_any_code(p.type)) t.icmp.low_code = t.icmp.high_code = code_of(p);
  }
  return t;
}

std::string selector_text(const IkeTrafficSelector& s) {
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_selector(log, s);
  return log.text;
}

std::string filter_name(const lpsadb_filter_ref& ref) {
  std::string name;
  lsp_filter_name(lpsadb_policy_ref(ref), name);
  return name;
}

// The owner reference messages about a filter's requests are written under.
idref log_owner(const lpsadb_filter_ref& ref) {
  idref owner;
  owner.id = ref.filter_id;
  owner.kind = 1;
  return owner;
}

bool ike_running() { return lp_get_ike_requests() != nullptr || ike_engine_requests() != nullptr; }

void push_driver_drop(const lpsadb_filter_pair& pair, const lpsadb_driver_selector& selector, const idref* log) {
  const lpsadb_selector_list list = lpsadb_drop_selectors(selector);
  lpsadb_push_record rec;
  rec.selectors = &list;
  rec.flags = LPSADB_PUSH_DROP;
  if (pair.dynamic_handle != 0)
    filt_push_bundle_dynamic(pair.dynamic_handle, rec, log);
  else
    filt_push_bundle_to(pair.handle, rec, log);
}

void push_items_drop(const lpsadb_filter_ref& ref, const lpsadb_driver_range& remote, const lpsadb_driver_range& local,
                     const idref* log) {
  lpsadb_selector_list list;
  list.remote_count = 1;
  list.ranges = {remote, local};
  lpsadb_push_record rec;
  rec.selectors = &list;
  rec.flags = LPSADB_PUSH_DROP;
  filt_push_bundle(ref, rec, log);
}

void request_job(em_call_t* call) {
  std::unique_ptr<lpsadb_bundle_request> req(static_cast<lpsadb_bundle_request*>(call->data));
  // A stopping event manager only releases the request.
  if (call->stop != 0 || lp_ike_request_ipsec_sa(req->local, req->remote, lpsadb_filter_ref_to_idref(req->filter),
                                                 req->rule_id, req->saref))
    return;
  const idref owner = log_owner(req->filter);
  {
    LpsadbLogMessage m(kMsgRequestFailed);
    lp_log_set_idref(m, owner);
    m.text(req->text);
  }
  push_items_drop(req->filter, lpsadb_selector_to_range(req->remote), lpsadb_selector_to_range(req->local), &owner);
}

// One packet flow: a protocol, one address, one port (not 0 for the port-carrying protocols).
bool single_flow(const IkeTrafficSelector& s) {
  if (s.protocol == 0) return false;
  if (!(s.kind == 1 || (s.kind == 2 && s.first == s.second))) return false;
  if (s.ports.low != s.ports.high) return false;
  const bool ported = s.protocol == 6 || s.protocol == 17 || s.protocol == 132 || s.protocol == 135;
  return !(ported && s.ports.low == 0);
}

}  // namespace

lpsadb_driver_selector lpsadb_decode_driver_selector(const uint8_t* bytes16) {
  lpsadb_driver_selector s;
  // The engine's packet selector: this host's point first, then the peer's.
  s.local = point_of(bytes16);
  s.remote = point_of(bytes16 + 8);
  return s;
}

lpsadb_selector_list lpsadb_drop_selectors(const lpsadb_driver_selector& selector) {
  lpsadb_selector_list list;
  list.remote_count = 1;
  list.ranges = {{selector.remote, selector.remote}, {selector.local, selector.local}};
  if (selector.local.protocol == kIcmp && icmp_any_code(selector.local.type))
    for (auto& r : list.ranges) {
      r.low.port = 0;
      r.high.port = 0xFFFF;
    }
  return list;
}

void lpsadb_driver_selector_items(const lpsadb_driver_selector& selector, IkeTrafficSelector& local,
                                  IkeTrafficSelector& remote) {
  local = item_of(selector.local);
  remote = item_of(selector.remote);
}

void lpsadb_on_bundle_request(uint64_t handle, const lpsadb_driver_selector& selector) {
  if (lpsadb_reload_in_progress()) {
    LpsadbLogMessage(kMsgInfo).text("process bundle request: reload lsp in progress -> push drop bundle");
    push_driver_drop({handle, 0}, selector, nullptr);
    return;
  }
  lpsadb_process_bundle_request({handle, 0}, selector, kNoRule, 0);
}

void lpsadb_on_dynamic_bundle_request(uint64_t dynamic_handle, uint64_t parent_handle, uint32_t sa_index,
                                      const lpsadb_driver_selector& selector) {
  if (lpsadb_reload_in_progress()) {
    LpsadbLogMessage(kMsgInfo).text(
        "process bundle request: reload lsp in progress -> push drop bundle (dynamic filter)");
    push_driver_drop({0, dynamic_handle}, selector, nullptr);
    return;
  }
  uint32_t rule_id = kNoRule;
  uint64_t saref = 0;
  if (sa_index > 7) {
    bool found = false;
    {
      lpsadb_shared_guard guard;
      lpsadb_lock_shared(guard);
      if (const lpsadb_bundle* b = lpsadb_find_bundle(lpsadb_index_bundle(sa_index))) {
        found = true;
        rule_id = b->ipsec_rule;
        if (const lpsadb_owner* o = lpsadb_bundle_owner(b)) saref = o->saref;
      }
    }
    if (!found) {
      char handle_text[16];
      std::snprintf(handle_text, sizeof handle_text, "%08x", uint32_t(dynamic_handle));
      LpsadbLogMessage(kMsgTodo).text("dynamic filter parent bundle not found, sa_idx: " + std::to_string(sa_index) +
                                      ", filt: #" + handle_text);
    }
  }
  lpsadb_process_bundle_request({parent_handle, dynamic_handle}, selector, rule_id, saref);
}

void lpsadb_process_bundle_request(const lpsadb_filter_pair& pair, const lpsadb_driver_selector& selector,
                                   uint32_t rule_id, uint64_t saref) {
  auto req = std::make_unique<lpsadb_bundle_request>();
  lpsadb_driver_selector_items(selector, req->local, req->remote);
  req->text = selector_text(req->local) + " -> " + selector_text(req->remote);
  lpsadb_filter_ref ref;
  const bool ok = [&] {
    if (!ike_running()) return false;
    req->text += ",  filter: ";
    uint32_t kept_rule = kNoRule;
    ref = filt_get_filter_ref(pair.handle, kept_rule);
    if (ref.filter_id == lpsadb_filter_ref{}.filter_id) {
      req->text += "invalid id";
      return false;
    }
    uint32_t rule = rule_id;
    if (pair.dynamic_handle != 0) {
      ref.second = pair.dynamic_handle;
    } else if (ref.second != 0) {
      // A proxy filter: the rule it keeps, read with its reference.
      rule = kept_rule;
      if (rule == kNoRule) {
        req->text += "invalid id (proxy)";
        return false;
      }
    }
    req->text += filter_name(ref) + ", ipsec rule: ";
    if (rule == kNoRule) rule = lsp_filter_first_rule_id(ref.filter_id);
    if (rule == kNoRule) {
      req->text += "invalid id";
      return false;
    }
    std::string rule_name;
    lsp_rule_ipsec_name(rule, rule_name);
    req->text += rule_name;
    if (rule_id != kNoRule) req->text += "(from parent)";
    req->rule_id = rule;
    return true;
  }();
  if (ok) {
    LpsadbLogMessage(kMsgRequest).text(req->text);
    req->filter = ref;
    req->saref = saref;
    EM_AsyncCall(request_job, req.release());
    return;
  }
  const idref owner = log_owner(ref);
  {
    LpsadbLogMessage m(kMsgRequestFailed);
    lp_log_set_idref(m, owner);
    m.text(req->text);
  }
  push_driver_drop(pair, selector, &owner);
}

bool lpsadb_log_selector_pair(const lpsadb_filter_ref& ref, const IkeTrafficSelector& local,
                              const IkeTrafficSelector& remote, bool wide, const idref* log_context) {
  if (!single_flow(local) || !single_flow(remote)) return false;
  if (ref.filter_id == lpsadb_filter_ref{}.filter_id) return false;
  LpsadbLogMessage m(wide ? kMsgFailedWide : kMsgFailed);
  if (log_context) lp_log_set_idref(m, *log_context);
  m.text(selector_text(local) + " -> " + selector_text(remote)).text(filter_name(ref));
  return true;
}

void lpsadb_push_drop_bundle(const lpsadb_filter_ref& ref, const IkeTrafficSelector& local,
                             const IkeTrafficSelector& remote, bool wide, bool log, const idref* log_context) {
  if (!single_flow(local) || !single_flow(remote)) return;
  if (ref.filter_id == lpsadb_filter_ref{}.filter_id) return;
  if (log) lpsadb_log_selector_pair(ref, local, remote, wide, log_context);
  if (wide) {
    lpsadb_driver_range any;
    std::memset(&any.low, 0, sizeof any.low);
    std::memset(&any.high, 0xFF, sizeof any.high);
    push_items_drop(ref, any, any, log_context);
  } else {
    push_items_drop(ref, lpsadb_selector_to_range(remote), lpsadb_selector_to_range(local), log_context);
  }
}

void lpsadb_fill_bundle_request_bindings(kernel_link::KcallBindings& bindings) {
  bindings.sfilt_bundle_request = [](uint64_t handle, const uint8_t* selector16) {
    lpsadb_on_bundle_request(handle, lpsadb_decode_driver_selector(selector16));
  };
  bindings.dfilt_bundle_request = [](uint64_t handle, uint64_t parent, uint32_t sa_index, const uint8_t* selector16) {
    lpsadb_on_dynamic_bundle_request(handle, parent, sa_index, lpsadb_decode_driver_selector(selector16));
  };
}
