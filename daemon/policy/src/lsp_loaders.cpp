// The activations of kinds 0, 2, 5 and 7 and the loading of a policy text that every kind ends in.
#include <policy/configdb.h>
#include <policy/gate_policy.h>
#include <policy/lp_module.h>
#include <policy/lsp_loaders.h>
#include <policy/lsp_pmp_loaders.h>
#include <policy/lsp_request.h>

#include "lsp_log.h"

#include <ike/engine_requests.h>
#include <logsink/elog.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/permanent_sa.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_events.h>
#include <sadb/sadb_tables.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kClearSmart = IKE_CLEAR_SMART;

// A step of the load, in the log only in verbose mode.
void step(const char* text) {
  if (!ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) return;
  LspLogMessage m(409);
  m.text(text);
}

// Set at the proxy's start, before any activation runs, and cleared after the last.
LspProxyHooks g_proxyHooks;

// A hook that is not set makes the call do nothing, here and in the two functions below.
void proxy_stop_dynamic_listeners() {
  if (g_proxyHooks.stopDynamicListeners) g_proxyHooks.stopDynamicListeners();
}
void proxy_reload_from_policy(const LPCFG::lsp_t& policy, const idref* log) {
  if (g_proxyHooks.reloadFromPolicy) g_proxyHooks.reloadFromPolicy(policy, log);
}
void proxy_clear_policy_endpoints() {
  if (g_proxyHooks.clearPolicyEndpoints) g_proxyHooks.clearPolicyEndpoints();
}

// The interface handed over at LP start, else the registered engine's.
IkeRequestsInterface* ike_requests() {
  if (IkeRequestsInterface* ike = lp_get_ike_requests()) return ike;
  return ike_engine_requests();
}

// Takes the policy out: the IKE engine's SAs (by the clear mode), the installed rules and the SA tables, then the
// driver's default policy, all inside one reload window; reconfigure also has the IKE engine reread its settings.
void clear_to_default_policy(uint32_t ikeClearMode, bool reconfigure) {
  proxy_clear_policy_endpoints();
  lpsadb_set_reload_in_progress();
  if (IkeRequestsInterface* ike = ike_requests()) ike->clear(ikeClearMode, nullptr);
  LPCFG::lsp_clear();
  lpsadb_clear();
  filt_apply_default_policy();
  // Left out at shutdown, where lsp_loader_clear_after_stop() passes false.
  if (reconfigure) ike_schedule_reconfig_config_change();
  lpsadb_clear_reload_in_progress();
}

int64_t now64() { return static_cast<int64_t>(std::time(nullptr)); }

void complete_error(LspLoadControl& control, const std::string& result) {
  // An empty answer means success to the asker, so a failure without a reason goes on as null and
  // becomes a general error.
  control.completeError(result.empty() ? nullptr : result.c_str());
}

// A log message with its texts, each shown as text: paths, titles and user names are what users and their policy
// files chose, and a backslash with a line break would forge a line of the record.
void log_texts(uint16_t id, std::initializer_list<std::string_view> texts) {
  LspLogMessage m(id);
  for (std::string_view t : texts) m.text(elog::caller_text(t));
}

// The gate entries of the named user's settings.
bool collect_gates(const std::string& user, std::vector<gate_params_t>& out) {
  auto& users = ZOZIDUV::server.USERS;
  // The lock is held while the matching record is read too, not just during the search.
  ZOZIDUV::Server::Guard g(users.lock());
  for (const auto& record : users.records)
    if (record->NAME.get() == user) return settings_collect_user_gates(*record, out);
  // An unknown user leaves no gates of an earlier call behind.
  out.clear();
  return false;
}

// The operator's view of a machine policy that did not load at start or re-activation: which file, why, and
// which default driver policy now stands in for it.
std::string system_policy_failure(LspLoadControl& control, const std::string& file, const std::string& why) {
  std::string text = "The system policy";
  // Call it after the default policy has been activated, since the last part is read from the
  // active state. A result may read: The system policy from /x/p.txt (No such file or directory)
  // is not loaded: no stored copy; the default driver policy is active: Pass All.
  if (!file.empty()) {
    struct stat st;
    text += " from " + file;
    // The file is looked at just to add the system's reason; the failure itself came from the
    // stored copy.
    if (stat(file.c_str(), &st) != 0) text += std::string(" (") + std::strerror(errno) + ")";
  }
  text += " is not loaded: " + why + "; the default driver policy is active: ";
  LSPinfo_t active;
  LSPrequest_t latest;
  control.getPolicyInfo(active, latest);
  const uint32_t mode = active.request.ddp_kind;
  text += mode == DDP_PASS_ALL ? "Pass All" : mode == DDP_DROP_ALL_BUT_DHCP ? "Drop All, except DHCP" : "Drop All";
  return text;
}

// One method per way of activating a policy. Each loads the text, records the new state in the
// controller and then answers the asker, in that order, so an asker that wakes finds the state up
// to date. The object holds nothing but the controller reference.
class Activations {
public:
  explicit Activations(LspLoadControl& control) : control_(control) {}

  // `mode` says how the IKE engine's SAs are cleared; it does not choose the default policy. Which
  // one is in force is asked from the driver.
  void ddp_now(uint32_t mode, const idref* owner, const std::string& result) {
    clear_to_default_policy(mode, true);
    elog::ClearSnmpParams();
    uint32_t driverMode = 0;
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, LSP_KIND_DDP, std::string(), true, result);
      // Copied out inside the callback, since the active state may be read only under the
      // controller's lock.
      driverMode = active.request.ddp_kind;
    });
    {
      // Under the request that fell back to it, so that the log keeps its thread.
      LspLogMessage m(driverMode == DDP_PASS_ALL ? 558 : driverMode == DDP_DROP_ALL_BUT_DHCP ? 560 : 559);
      if (owner) lp_log_set_idref(m, *owner);
    }
    LSPinfo_t active;
    LSPrequest_t latest;
    // The latest request decides the answer: the default policy is a success just for an asker who
    // wanted it. If the asker was answered before, neither call reaches anyone.
    control_.getPolicyInfo(active, latest);
    // The default policy stands in for any other kind that was asked for.
    if (latest.kind == LSP_KIND_DDP)
      control_.completeOk();
    else
      control_.completeError(nullptr);
  }

  bool system_file(const std::string& file, std::string& text, std::string& result, const idref* owner) {
    // A text handed over is loaded as it is; the file is read only when there is none.
    if (text.empty() && !lpcfg_read_file(file.c_str(), text)) {
      text.clear();
      result += "can't read file";
      log_texts(570, {file});
      complete_error(control_, result);
      return false;
    }
    // There is no fallback in here. run() in the controller looks at what is active and decides.
    if (!lp_sadb_load_configuration(kClearSmart, text, owner, &result)) {
      log_texts(569, {file});
      complete_error(control_, result);
      return false;
    }
    CONFIGDB::FROM_FILE_t entry;
    policy_text_hash(text, entry.hash);
    // The entry borrows the text by pointer, so `text` must stay unchanged until save() is done.
    // Saving comes after the load, which keeps a text that does not load out of the store.
    entry.text = &text;
    entry.path = file;
    LPCFG::lsp_get_header_string(entry.title);
    // The policy is already in force at this point, so a failed save is logged and the activation
    // still succeeds.
    if (!entry.save()) log_texts(572, {file, entry.title, entry.hash});
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, LSP_KIND_SYSTEM_FILE, entry.hash, true, result);
      // Set after lsp_loader_set_active(), which starts the request record afresh.
      active.request.file = file;
    });
    log_texts(567, {file, entry.title, entry.hash});
    LPCFG::lsp_log_rule_transforms(owner);
    control_.completeOk();
    return true;
  }

  // `why` (when given) receives the reason of a failure.
  bool system_from_db(std::string* loadResult, std::string& result, const idref* owner, std::string* why = nullptr) {
    CONFIGDB::FROM_FILE_t entry;
    std::string body;
    if (!entry.load() || !lpcfg_read_file(entry.body.c_str(), body)) {
      { LspLogMessage m(573); }
      if (why) *why = "no stored copy of it (a policy file is stored by its activation)";
      // ddp_now() also answers the asker, so no error is reported separately here or after a
      // failed load below.
      ddp_now(kClearSmart, owner, result);
      return false;
    }
    // loadResult is apart from result because a fallback passes null for it: the stored system
    // policy's load errors then do not mix with the reason the user policy failed.
    if (!lp_sadb_load_configuration(kClearSmart, body, owner, loadResult)) {
      log_texts(571, {entry.path, entry.title, entry.hash, entry.time});
      if (why) *why = "its stored copy (" + entry.path + ") does not load" + (loadResult ? ": " + *loadResult : "");
      ddp_now(kClearSmart, owner, result);
      return false;
    }
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, LSP_KIND_SYSTEM_FILE, entry.hash, true, result);
      // Has to follow lsp_loader_set_active(), which resets the mark to 0.
      active.from_configdb = 1;
      active.request.file = entry.path;
    });
    log_texts(568, {entry.path, entry.title, entry.hash, entry.time});
    LPCFG::lsp_log_rule_transforms(owner);
    control_.completeOk();
    return true;
  }

  // Works like system_file(), with the config DB entry and the active state tied to the user.
  bool user_file(const std::string& user, const std::string& file, std::string& text, std::string& result,
                 const idref* owner) {
    if (text.empty() && !lpcfg_read_file(file.c_str(), text)) {
      text.clear();
      result += "Can't read file";
      log_texts(593, {user, file});
      complete_error(control_, result);
      return false;
    }
    if (!lp_sadb_load_configuration(kClearSmart, text, owner, &result)) {
      log_texts(592, {user, file});
      complete_error(control_, result);
      return false;
    }
    CONFIGDB::FROM_FILE_t entry(user);
    policy_text_hash(text, entry.hash);
    entry.text = &text;
    entry.path = file;
    LPCFG::lsp_get_header_string(entry.title);
    if (!entry.save()) log_texts(595, {user, file, entry.title, entry.hash});
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, LSP_KIND_USER_FILE, entry.hash, true, result);
      active.request.file = file;
      active.request.user_id = user;
    });
    log_texts(590, {user, file, entry.title, entry.hash});
    LPCFG::lsp_log_rule_transforms(owner);
    control_.completeOk();
    return true;
  }

  // Each of the three steps needs the one before it, and the first that fails sets the reason.
  // Unlike user_file(), this method starts the fallback to the system policy itself.
  bool user_from_db(const std::string& user, std::string& result, const idref* owner) {
    CONFIGDB::FROM_FILE_t entry(user);
    std::string body;
    const char* failure = nullptr;
    if (!entry.load()) {
      log_texts(596, {user});
      failure = "user_activate_file_from_db failed: can't load lsp from db";
    } else if (!lpcfg_read_file(entry.body.c_str(), body)) {
      log_texts(596, {user});
      failure = "user_activate_file_from_db failed: can't parse lsp from db";
    } else if (!lp_sadb_load_configuration(kClearSmart, body, owner, &result)) {
      log_texts(594, {user, entry.path, entry.title, entry.hash, entry.time});
      failure = "user_activate_file_from_db failed: can't activate lsp from db";
    }
    if (failure) {
      // The asker learns that its policy failed, whatever the fallback's own outcome; the state report keeps why.
      result = failure + (result.empty() ? std::string() : ": " + result);
      complete_error(control_, result);
      // Comes after the answer above: the system policy's loader reports success when it loads,
      // and the asker must not get that as its own outcome.
      fallback_system(failure, owner, result);
      return false;
    }
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, LSP_KIND_USER_FILE, entry.hash, true, result);
      active.from_configdb = 1;
      active.request.file = entry.path;
      active.request.user_id = user;
    });
    log_texts(591, {user, entry.path, entry.title, entry.hash, entry.time});
    LPCFG::lsp_log_rule_transforms(owner);
    control_.completeOk();
    return true;
  }

  bool user_gate(const std::string& user, const LspServices& services, std::string& text, std::string& result,
                 const idref* owner) {
    // Only an empty text is generated from the gates; a text handed over goes straight to the
    // load.
    if (text.empty()) {
      std::vector<gate_params_t> gates;
      if (!collect_gates(user, gates)) {
        static constexpr const char* kNoParams = "User params not found";
        log_texts(599, {user, kNoParams});
        result += kNoParams;
        complete_error(control_, result);
        return false;
      }
      // The asker learns that the gates were found; generating and loading follow without it.
      control_.completeOk();
      if (!gate_policy_generate(gates, services.credentials, services.resolver, text, owner)) {
        // When generating fails, `text` holds the reason and not a policy. It is moved to the
        // result and cleared so that nobody loads it.
        log_texts(599, {user, text});
        result += text;
        text.clear();
        // The asker was answered before generating began, so this finds nobody waiting; the reason
        // still reaches the state report through `result`.
        complete_error(control_, result);
        return false;
      }
    }
    if (!lp_sadb_load_configuration(kClearSmart, text, owner, &result)) {
      log_texts(598, {user});
      complete_error(control_, result);
      return false;
    }
    std::string hash;
    policy_text_hash(text, hash);
    std::string title;
    LPCFG::lsp_get_header_string(title);
    // Stored before the active state changes to the gate kind, so that viewCurrent() does not show
    // an older gate text under the new state.
    control_.setGateText(text);
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, LSP_KIND_USER_GATE, hash, true, result);
      active.request.user_id = user;
    });
    log_texts(597, {user, title, hash});
    LPCFG::lsp_log_rule_transforms(owner);
    control_.completeOk();
    return true;
  }

  void fallback_system(const char* reason, const idref* owner, std::string& result) {
    fallback_to(control_.fallbackSystemRequest(), reason, owner, result);
  }

  void fallback_to(const LSPrequest_t& request, const char* reason, const idref* owner, std::string& result) {
    // The fallback is logged as a request of its own, with the failure as its reason.
    lsp_request_log(request, LspInitiator{nullptr, reason});
    // Stored copies are used for both system kinds, so a fallback does not depend on the policy
    // file or on a policy server's answer. Other kinds end in the default driver policy.
    if (request.kind == LSP_KIND_SYSTEM_FILE)
      system_from_db(nullptr, result, owner);
    else if (request.kind == LSP_KIND_SYSTEM_PMP)
      // The stored copy of the server identity; the default policy when there is none.
      lsp_pmp_system_from_db(control_, request.source, lsp_pmp_identity_text(request.source), result, owner);
    else
      ddp_now(kClearSmart, owner, result);
  }

private:
  LspLoadControl& control_;
};

}  // namespace

void lsp_set_proxy_hooks(const LspProxyHooks& hooks) { g_proxyHooks = hooks; }

void lsp_proxy_clear_policy_endpoints() { proxy_clear_policy_endpoints(); }

// Parses the text, gives its filters to the driver, and only then clears the old state and swaps
// the policy in. The two steps that can fail come first, so on false the old policy is still in
// force and `result`, if given, holds the reason.
bool lp_sadb_load_configuration(uint32_t ikeClearMode, const std::string& text, const idref* owner,
                                std::string* result) {
  step("lp_sadb_load_configuration_ parse lsp started");
  LPCFG::lsp_t* fresh = lpcfg_load_lsp(text.data(), text.size(), owner, result);
  if (!fresh) {
    proxy_stop_dynamic_listeners();
    return false;
  }
  step("lp_sadb_load_configuration_ parse lsp stopped");
  step("lp_sadb_load_configuration_ load filters started");
  if (!filt_push_policy_filters(fresh->filters())) {
    // Nothing of the old policy has been touched.
    proxy_stop_dynamic_listeners();
    if (result) *result += "can't load filters to driver";
    // Until lsp_install() the new policy belongs to this function, which has to release it on this
    // way out.
    fresh->release();
    return false;
  }
  step("lp_sadb_load_configuration_ load filters stopped");
  // From here until the filter sets are swapped the engine's bundle requests get drop bundles.
  lpsadb_set_reload_in_progress();
  step("lp_sadb_load_configuration_ IkeClear started");
  static const uint32_t kEveryRule = 0;
  ike_clear(ikeClearMode, nullptr, kEveryRule);
  step("lp_sadb_load_configuration_ IkeClear stopped");
  step("lp_sadb_load_configuration_ sadb clear started");
  lpsadb_clear();
  step("lp_sadb_load_configuration_ sadb clear stopped");
  ike_cfg_client_clearall();
  // Zero means that the policy names no reload time.
  if (const int64_t reload = fresh->nextReloadTime(); reload != 0) {
    {
      LspLogMessage m(482);
      if (owner) lp_log_set_idref(m, *owner);
      m.time(reload);
    }
    const int64_t now = now64();
    // A time already past gives delay 0, while the bare difference would turn into a huge unsigned
    // number. With now at 5000, a reload at 5060 waits 60 and one at 4990 fires at once.
    EM_SetTimer(EM_TIMER_ONCE, reload > now ? static_cast<uint64_t>(reload - now) : 0, lsp_loader_on_schedule, 0);
  }
  proxy_reload_from_policy(*fresh, owner);
  step("lp_sadb_load_configuration_ swap filters started");
  // The SNMP settings are copied before lsp_install() takes the policy over, because `header`
  // refers into it and must not be relied on afterwards.
  const LPCFG::header_t& header = fresh->header();
  const LPCFG::netpeer_t snmpLocal = header.snmp_local;
  const std::vector<LPCFG::netpeer_t> snmpManagers = header.snmp_remote;
  const std::vector<log_msg_id> snmpTraps = header.snmp_traps;
  LPCFG::lsp_install(fresh, owner);
  // Takes no policy argument and works from the installed one, so it must come after
  // lsp_install().
  filt_reload_from_policy();
  step("lp_sadb_load_configuration_ swap filters stopped");
  ike_schedule_reconfig_config_change();
  // The window closes once rules and filters both belong to the new policy; from here bundle
  // requests are served by it.
  lpsadb_clear_reload_in_progress();
  elog::SetSnmpParams(snmpLocal, snmpManagers, snmpTraps);
  // Done after the window is closed, as requests made inside it would get drop bundles. The pause
  // holds the calling thread for a second, so the asker's answer comes that much later.
  if (ZOZIDUV::server.IKE.PERSISTENT_SA.get()) {
    lp_create_permanent_sas();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  return true;
}

// Fills the active record anew for a policy just put in force. It is called from within
// updateActive(), with the controller's lock held, and must not take that lock. Callers add file,
// user and the config DB mark afterwards.
void lsp_loader_set_active(LspLoadControl& control, LSPinfo_t& active, uint32_t kind, const std::string& source,
                           bool force, const std::string& result) {
  // Worked out before the request is reset, because it compares with the old kind.
  const bool changed = force || active.request.kind != kind;
  active.request = LSPrequest_t{};
  active.request.kind = kind;
  active.from_configdb = 0;
  active.hash = source;
  active.cert = LspCertRecord{};
  active.result = result;
  // An unforced call for the same kind keeps the activation time and title.
  if (!changed) return;
  active.activated_at = static_cast<uint64_t>(now64());
  LPCFG::lsp_get_header_string(active.title);
  uint32_t mode = 0;
  if (control.driver().kcall_ldef_get(&mode)) active.request.ddp_kind = mode;
}

void lsp_loader_clear_after_stop() { clear_to_default_policy(kClearSmart, false); }

void lsp_loader_activate_ddp_now(LspLoadControl& control, uint32_t ikeClearMode, const idref* owner,
                                 const std::string& result) {
  Activations(control).ddp_now(ikeClearMode, owner, result);
}

void lsp_loader_fallback_system(LspLoadControl& control, const char* reason, const idref* owner, std::string& result) {
  Activations(control).fallback_system(reason, owner, result);
}

void lsp_loaders_install(LspLoadControl& control, const LspServices& services) {
  // The lambdas below share this one object, which lives as long as any of them does. They refer
  // to the controller that holds them.
  auto a = std::make_shared<Activations>(control);
  LspLoaders& l = control.loaders;
  l.ddp = [a](const LSPrequest_t&, std::string&, std::string& result) {
    a->ddp_now(kClearSmart, nullptr, result);
    // The default policy counts as a success for run(); ddp_now() has already answered the asker.
    return true;
  };
  l.system_stored = [a, &control, errors = services.errors](const LSPrequest_t& r, std::string&, std::string& result) {
    std::string why;
    // The same string takes the load errors and the state report, so a parse error shows up in
    // both the reason and the result.
    if (a->system_from_db(&result, result, nullptr, &why)) return true;
    // Reported after system_from_db() has put the default policy in force, whose name the message
    // gives.
    if (errors) errors->report(system_policy_failure(control, r.file, why));
    return false;
  };
  l.system_file = [a](const LSPrequest_t& r, std::string& text, std::string& result) {
    return a->system_file(r.file, text, result, nullptr);
  };
  l.user_stored = [a](const LSPrequest_t& r, std::string&, std::string& result) {
    return a->user_from_db(r.user_id, result, nullptr);
  };
  l.user_file = [a](const LSPrequest_t& r, std::string& text, std::string& result) {
    return a->user_file(r.user_id, r.file, text, result, nullptr);
  };
  l.gate = [a, services](const LSPrequest_t& r, std::string& text, std::string& result) {
    return a->user_gate(r.user_id, services, text, result, nullptr);
  };
  l.system_fallback = [a](const LSPrequest_t& system, const char* reason, std::string& result) {
    a->fallback_to(system, reason, nullptr, result);
    // The user policy that was asked for is not in force, whatever the fallback's outcome.
    return false;
  };
  l.after_stop = [] { lsp_loader_clear_after_stop(); };
}
