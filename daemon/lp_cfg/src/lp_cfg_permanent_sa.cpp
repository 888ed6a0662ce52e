// Permanent SAs: one request per qualifying filter, posted to the event manager and run there against the IKE
// engine without the installed policy's lock.
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/permanent_sa.h>

#include <ike/log_text.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>

#include <cstring>

namespace {

constexpr uint16_t kMsgInfo = 406;
constexpr uint16_t kMsgRequest = 430;
constexpr uint16_t kMsgRefused = 431;

// Carries copies of everything it needs, so it runs after the lock has been released.
struct PermanentSaRequest {
  IkeTrafficSelector local;
  IkeTrafficSelector peer;
  idref owner;
  uint32_t ruleId = 0;
  std::string text;
};

void runRequest(em_call_t* call) {
  auto* request = static_cast<PermanentSaRequest*>(call->data);
  if (call->stop == 0 && !lp_ike_request_ipsec_sa(request->local, request->peer, request->owner, request->ruleId, 0))
    TLogMessage(kMsgRefused).text(request->text);
  delete request;
}

void appendSelector(std::string& out, const IkeTrafficSelector& s) {
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_selector(log, s);
  out += log.text;
}

}  // namespace

IkeTrafficSelector lp_permanent_sa_selector(const std::vector<SelectorRecord>& list) {
  IkeTrafficSelector t;
  std::memset(&t, 0, sizeof t);
  t.kind = 2;
  t.second = 0xFFFFFFFFu;
  if (list.empty()) return t;
  const SelectorRecord& r = list.front();
  if (!r.ip.empty()) {
    const NetRange& x = r.ip.front();
    t.first = x.min_addr;
    if (x.is_subnet) {
      t.kind = 3;
      t.second = x.mask;
    } else {
      t.kind = x.min_addr == x.max_addr ? 1 : 2;
      t.second = x.max_addr;
    }
  }
  if (!r.protocol.empty()) t.protocol = r.protocol.front();
  if (t.protocol == 1) {
    const ByteRange type = r.icmp_type.empty() ? ByteRange{} : r.icmp_type.front();
    const ByteRange code = r.icmp_code.empty() ? ByteRange{} : r.icmp_code.front();
    t.icmp.low_type = type.min;
    t.icmp.high_type = type.max;
    t.icmp.low_code = code.min;
    t.icmp.high_code = code.max;
  } else if (!r.port.empty()) {
    t.ports.low = r.port.front().min_port;
    t.ports.high = r.port.front().max_port;
  } else if (t.protocol == 6 || t.protocol == 17 || t.protocol == 132) {
    // No port range written: every port, not port 0 alone.
    t.ports.high = 0xFFFF;
  }
  return t;
}

std::string lp_permanent_sa_text(const IkeTrafficSelector& local, const IkeTrafficSelector& peer,
                                 const std::string& filterName, const std::string& ruleName) {
  std::string text;
  appendSelector(text, local);
  text += " -> ";
  appendSelector(text, peer);
  text += ", filter: " + filterName + ", ipsec rule: " + ruleName;
  return text;
}

void lp_create_permanent_sas(const std::vector<LPCFG::cfg_filter_t*>& filters) {
  TLogMessage(kMsgInfo).text("Creating permanent SAs begin...");
  for (const LPCFG::cfg_filter_t* f : filters) {
    if (!f || f->action == 1 || f->action == 2 || f->rules.empty() || f->rules.front().empty()) continue;
    const LPCFG::rule_ipsec_t* rule = f->rules.front().front();
    if (!rule || !rule->enable_permanent_sa) continue;
    auto* request = new PermanentSaRequest;
    request->local = lp_permanent_sa_selector(f->local);
    request->peer = lp_permanent_sa_selector(f->peer);
    request->owner.id = f->id;
    request->ruleId = rule->id;
    request->text = lp_permanent_sa_text(request->local, request->peer, f->name, rule->name);
    TLogMessage(kMsgRequest).text(request->text);
    EM_AsyncCall(runRequest, request);
  }
  TLogMessage(kMsgInfo).text("Creating permanent SAs end");
}

void lp_create_permanent_sas() {
  const LPCFG::lsp_shared_guard_t guard = LPCFG::lsp_lock_shared();
  lp_create_permanent_sas(LPCFG::lsp_filters());
}
