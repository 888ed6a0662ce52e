// The machine's policy from the policy server: the stored copy first, then the session loop.
#include <policy/configdb.h>
#include <policy/lsp_loaders.h>
#include <policy/lsp_pmp_loaders.h>
#include <policy/lsp_request.h>
#include <policy/pmp_client.h>
#include <policy/server_address.h>

#include "lp_hex.h"
#include "lsp_log.h"

#include <ike/engine_requests.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/pmp.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_policy.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

constexpr uint32_t kClearSmart = IKE_CLEAR_SAVE_PMP;
constexpr uint32_t kNoRule = LPCFG::kUndefinedRuleId;
constexpr uint32_t kEveryRule = 0;

void log_texts(uint16_t id, std::initializer_list<std::string_view> texts) {
  LspLogMessage m(id);
  for (std::string_view t : texts) m.text(t);
}

// The first 8 bytes of the session's log reference as 16 hex digits, in the order the log's owner reference shows
// them; empty when they are zero.
std::string session_ident(const idref& ref) {
  if (ref.id == 0) return std::string();
  return lp_hex(&ref.id, sizeof ref.id);
}

bool same_peers(const std::vector<LPCFG::ikepeer_t>& a, const std::vector<LPCFG::ikepeer_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].ip != b[i].ip || a[i].protocol != b[i].protocol || a[i].udp_port != b[i].udp_port ||
        a[i].natt_port != b[i].natt_port || a[i].tcp_port != b[i].tcp_port)
      return false;
  return true;
}

std::vector<filt_pmp_endpoint> endpoints_of(const std::vector<LPCFG::ikepeer_t>& peers) {
  std::vector<filt_pmp_endpoint> out;
  for (const auto& p : peers) {
    filt_pmp_endpoint e;
    e.address = p.ip;
    e.udp_port1 = p.udp_port;
    e.udp_port2 = p.natt_port;
    e.tcp_port = p.tcp_port;
    out.push_back(e);
  }
  return out;
}

enum class State { Go, Wait, WaitKeepLoading, Recheck, Select, Reselect, Missing, Resolve, Next };

class SystemActivation {
public:
  SystemActivation(LspLoadControl& control, const LspServices& services, const LspSourceRecord& source)
      : control_(control), services_(services), source_(source), request_("uplsp") {}
  // A user's activation: no stored copy first, the user's entries and messages, the machine's policy while the
  // user's credential is missing.
  SystemActivation(LspLoadControl& control, const LspServices& services, const LspSourceRecord& source,
                   const std::string& user)
      : control_(control), services_(services), source_(source), request_("uplsp"), user_(true), userId_(user) {}
  // The machine's activation run while a user's credential is missing: it ends as soon as the user's credential
  // (selected by the user's authentication section) appears, and leaves the active state's credential fields alone.
  SystemActivation(LspLoadControl& control, const LspServices& services, const LspSourceRecord& source,
                   const LPCFG::auth_ike_t& userSelection)
      : control_(control),
        services_(services),
        source_(source),
        request_("uplsp"),
        userSelection_(userSelection),
        forUser_(true) {}

  bool run(std::string& result) {
    request_.log_ident = idref{0, 0, static_cast<uint16_t>(source_.log_level & 0xFFFF), 0, 0};
    request_.timeout = source_.timeout ? source_.timeout : 10;
    control_.completeOk();
    pmpId_ = lsp_pmp_identity_text(source_);
    if (!user_) lsp_pmp_system_from_db(control_, source_, pmpId_, result, &request_.log_ident);
    pmp_auth_from_source(auth_, source_);
    bool first = true;
    while (prepare(result)) {
      uint32_t r = services_.executor.client_execute(request_, ruleId_);
      if (r == PMP::PMP_RESULT_DONE && !body_checked()) r = PMP::PMP_RESULT_BAD;
      if (r == PMP::PMP_RESULT_DONE || r == PMP::PMP_RESULT_REFUSED) {
        bool firstAnswer = first;
        bool connectedNow = false;
        std::string activeHash;
        control_.updateActive([&](LSPinfo_t& active) {
          activeHash = active.hash;
          if (!active.pmp_connected) {
            connectedNow = true;
            firstAnswer = true;
          }
          active.pmp_connected = 1;
          if (firstAnswer || !request_.body.empty() || request_.lsp_hash == active.hash) {
            result.clear();
            active.result.clear();
            if (firstAnswer) active.pmp_session = session_ident(request_.log_ident);
          }
        });
        if (connectedNow) pmp_log_event(624, request_.log_ident, request_.server_addr, "PMP_LOAD");
        if (r == PMP::PMP_RESULT_REFUSED && !request_.body.empty()) {
          // A dropped transfer: the server is told the hash of the policy in force, not the one it announced.
          request_.body.clear();
          request_.lsp_hash = activeHash;
        }
        state_ = State::Wait;
        const bool cameBody = !request_.body.empty();
        received(firstAnswer, result);
        if (cameBody) state_ = State::Go;
        request_.body.clear();
        first = false;
      } else if (r == PMP::PMP_RESULT_BAD) {
        result = "PMP_ERROR";
        // The message may hold the server's error text; the result is shown by the console tools and the front
        // end as it is, so its control characters and backslashes become text here.
        if (!request_.lsp_message.empty()) result += ": " + elog::caller_text(request_.lsp_message);
        bool connectedNow = false;
        std::string activeHash;
        control_.updateActive([&](LSPinfo_t& active) {
          active.result = result;
          active.pmp_session = session_ident(request_.log_ident);
          connectedNow = !active.pmp_connected;
          active.pmp_connected = 1;
          activeHash = active.hash;
        });
        if (connectedNow) pmp_log_event(624, request_.log_ident, request_.server_addr, "PMP_ERROR");
        request_.lsp_hash = activeHash;
        state_ = State::Next;
      } else if (r == PMP::PMP_RESULT_FAILED || r == PMP::PMP_RESULT_NOT_STARTED) {
        // A session the engine would not start is handled like a failed one, without "connected" and 625.
        if (credential_valid()) {
          result = request_.error.empty() ? std::string("PMP_IKE_ERROR") : request_.error;
          disconnect(r == PMP::PMP_RESULT_FAILED ? "PMP_IKE_ERROR" : nullptr, false, &result);
          state_ = State::Next;
        } else {
          state_ = State::Recheck;
        }
      } else if (r == PMP::PMP_RESULT_STOPPED) {
        break;
      }
    }
    PMP::client_stop();
    disconnect(reason("stop pmp"), true, nullptr);
    lsp_pmp_rules_free();
    filt_kill_autopass_pmp();
    closeCert();
    return true;
  }

private:
  // The 625 reasons of a user's activation say so.
  const char* reason(const char* text) {
    if (!user_) return text;
    reasonText_ = std::string(text) + " (user)";
    return reasonText_.c_str();
  }

  // Marks the active policy as kept from the database and logs 625 with the reason when connected.
  void disconnect(const char* reason, bool markStored, const std::string* result) {
    bool wasConnected = false;
    control_.updateActive([&](LSPinfo_t& active) {
      if (result) {
        active.result = *result;
        active.pmp_session = session_ident(request_.log_ident);
      }
      if (markStored && (active.request.kind == LSP_KIND_SYSTEM_PMP || active.request.kind == LSP_KIND_USER_PMP))
        active.from_configdb = 1;
      wasConnected = active.pmp_connected;
      active.pmp_connected = 0;
    });
    // The session's own server: by now the next one may be chosen.
    if (wasConnected && reason) pmp_log_event(625, request_.log_ident, request_.server_addr, reason);
  }

  void teardown(const char* reason) {
    PMP::client_reset();
    PMP::client_stop();
    disconnect(reason, true, nullptr);
  }

  // A body goes into force and into the database only as the policy of the hash it came with; a cut or unchecked
  // one is dropped and reported to the server as a bad answer.
  bool body_checked() {
    if (request_.body.empty()) return true;
    std::string hash;
    policy_text_hash(request_.body, hash);
    if (hash == request_.lsp_hash) return true;
    log_texts(372, {request_.lsp_hash, hash});
    request_.body.clear();
    request_.lsp_code = 2;
    request_.lsp_message = "received_bad_response_from_server";
    return false;
  }

  bool credential_valid() {
    if (source_.auth == PMPAUTH_PSK) return services_.credentials.psk_valid(source_.psk_name);
    return haveCert_ && services_.credentials.cert_valid(cert_);
  }

  void closeCert() {
    if (!haveCert_) return;
    services_.credentials.cert_close(cert_);
    haveCert_ = false;
  }

  bool prepare(std::string& result) {
    for (;;) {
      if (control_.wakePending()) return false;
      switch (state_) {
        case State::Go:
          return true;
        case State::Wait:
        case State::WaitKeepLoading: {
          using namespace std::chrono;
          const int64_t now = steady();
          int64_t wait = int64_t(request_.timeout) * 1000;
          if (retryStart_ == 0) {
            retryStart_ = now;
          } else {
            wait -= now - retryStart_;
            if (wait <= 0) {
              wait = 0;
              retryStart_ = 0;
            }
          }
          const LspWakeFlags f = control_.waitWake(milliseconds(wait), state_ == State::Wait);
          if (f.pending) return false;
          if (!f.credentialAppeared && !f.credentialDisappeared && !f.filtersChanged) retryStart_ = 0;
          if (forUser_ && f.credentialAppeared) {
            state_ = State::Reselect;
          } else if (f.credentialDisappeared) {
            state_ = State::Recheck;
          } else if (f.filtersChanged) {
            if (!servers_.empty()) filt_rebuild_pmp_filter(endpoints_of(servers_), uint8_t(source_.log_level));
          } else if (servers_.empty()) {
            resolve_ = true;
            state_ = State::Resolve;
          } else {
            state_ = State::Go;
          }
          break;
        }
        case State::Recheck:
          if (ruleId_ != kNoRule) {
            if (credential_valid()) {
              state_ = State::Wait;
              break;
            }
            if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) {
              log_texts(409, {"Selected PMP certificate missing or not valid: [#" + lp_hex64(cert_) + "] " +
                              certRecord_.text});
            }
            closeCert();
            teardown(reason("auth is changed"));
            lsp_pmp_rules_free();
            filt_kill_autopass_pmp();
            ruleId_ = kNoRule;
          }
          state_ = State::Select;
          break;
        case State::Select:
          if (!select(result)) return false;
          break;
        case State::Reselect:
          if (reselectForUser()) {
            // The user's activation takes over.
            control_.credentialAppeared();
            PMP::client_reset();
            return false;
          }
          state_ = State::Recheck;
          break;
        case State::Missing: {
          if (!forUser_) {
            std::string session = session_ident(request_.log_ident);
            control_.updateActive([&](LSPinfo_t& active) {
              active.credential_ready = 0;
              active.pmp_session = session;
            });
          }
          result = "personal certificate is missing";
          if (user_) result += ", user: " + userId_;
          if (!paused_) {
            paused_ = true;
            if (user_)
              log_texts(612, {userId_, userPmpId()});
            else if (source_.auth == PMPAUTH_PSK)
              log_texts(585, {source_.psk_name});
            else
              log_texts(584, {source_.cert_subject});
            ike_clear(IKE_CLEAR_SMART, nullptr, kEveryRule);
          }
          if (user_ && !fellBack_) {
            // The machine's policy stands in while the user's credential is missing; a machine policy from the
            // server runs its own loop here until the user's credential appears.
            fellBack_ = true;
            const LSPrequest_t fallback = control_.fallbackSystemRequest();
            lsp_request_log(fallback, LspInitiator{nullptr, result.c_str()});
            std::string none, scratch;
            lsp_loader_dispatch(control_, services_, fallback, none, &auth_, scratch);
          }
          const LspWakeFlags f = control_.waitWake(std::chrono::milliseconds(-1), true);
          if (f.pending) return false;
          if (f.credentialAppeared) {
            fellBack_ = false;
            state_ = forUser_ ? State::Reselect : State::Select;
          }
          break;
        }
        case State::Resolve: {
          std::vector<LPCFG::ikepeer_t> list;
          std::string error;
          if (!server_address_list_resolve(list, source_.servers, services_.resolver, uint8_t(source_.log_level),
                                           &request_.log_ident, &error, false)) {
            if (user_)
              log_texts(611, {userId_, source_.servers, userPmpId()});
            else
              log_texts(583, {source_.servers, pmpId_});
            result = error;
            control_.updateActive([&](LSPinfo_t& active) { active.result = result; });
            resolve_ = false;
            servers_.clear();
            state_ = State::Wait;
            break;
          }
          if (!servers_.empty() && same_peers(list, servers_)) {
            if (current_ < servers_.size()) {
              teardown(reason("change tunnel (new auth)"));
              lsp_pmp_rules_set_peer(servers_[current_]);
            }
          } else {
            servers_ = std::move(list);
            current_ = servers_.size() > 1 ? 0 : servers_.size();
            filt_rebuild_pmp_filter(endpoints_of(servers_), uint8_t(source_.log_level));
            teardown(reason("change tunnel (first)"));
            // The rules were built before the list was known: a single server is pointed at directly.
            if (!servers_.empty()) lsp_pmp_rules_set_peer(servers_[current_ < servers_.size() ? current_ : 0]);
          }
          resolve_ = false;
          state_ = State::Go;
          break;
        }
        case State::Next:
          if (current_ >= servers_.size()) {
            state_ = State::Wait;
            break;
          }
          ++current_;
          if (current_ >= servers_.size()) {
            current_ = 0;
            state_ = State::Wait;
          } else {
            state_ = State::Go;
          }
          teardown(reason("change tunnel"));
          lsp_pmp_rules_set_peer(servers_[current_]);
          break;
      }
    }
  }

  // The credential selection; false when the activation must end.
  bool select(std::string& result) {
    bool found = false;
    uint32_t status = kCertStatusNothingFound;
    std::string detail;
    if (source_.auth == PMPAUTH_PSK) {
      found = services_.credentials.psk_valid(source_.psk_name);
      if (!auth_.id_local.empty()) identity_ = auth_.id_local.front();
    } else {
      closeCert();
      uint64_t handle = 0;
      const std::string exclude = excludedSubject();
      found = services_.credentials.select_cert(identity_, auth_, exclude.empty() ? nullptr : exclude.c_str(), handle,
                                                certRecord_, status, detail);
      if (found) {
        cert_ = handle;
        haveCert_ = true;
        // The rule's proposals follow the key of the certificate found.
        if (auth_.method != 0xFFFFFFFFu) {
          auth_.method = certRecord_.key_alg & 0xFFFFFFu;
          if (!auth_.cert_local.empty()) auth_.cert_local.front().method = certRecord_.key_alg & 0xFFFFFFu;
        }
      }
    }
    if (!found) {
      if (!forUser_) storeStatus(status, detail);
      state_ = State::Missing;
      return true;
    }
    fellBack_ = false;
    if (paused_ && user_) {
      log_texts(613, {userId_, source_.servers, userPmpId()});
    } else if (paused_) {
      if (source_.auth == PMPAUTH_PSK)
        log_texts(587, {source_.servers, source_.psk_name});
      else
        log_texts(586, {source_.servers, certRecord_.text});
    }
    if (!forUser_) {
      control_.updateActive([&](LSPinfo_t& active) {
        active.credential_ready = 1;
        active.cert_status = 0;
        active.cert_status_detail.clear();
      });
    }
    if (user_ &&
        !lsp_pmp_user_from_db(control_, userId_, source_, userPmpId(), certRecord_, result, &request_.log_ident))
      result.clear();
    ruleId_ = pmpalgs_make_pmp_rules(servers_, auth_, true, source_.log_level, &request_.log_ident);
    if (ruleId_ == kNoRule) {
      if (user_)
        log_texts(605, {userId_, source_.servers, userPmpId()});
      else
        log_texts(579, {source_.servers, pmpId_});
      result = "Can't create PMP rule";
      return false;
    }
    if (!servers_.empty()) filt_rebuild_pmp_filter(endpoints_of(servers_), uint8_t(source_.log_level));
    request_.server_addr = 0;
    request_.body.clear();
    request_.lsp_hash.clear();
    request_.lsp_code = 0;
    request_.lsp_message.clear();
    request_.send_identity = true;
    control_.updateActive([&](LSPinfo_t& active) { request_.lsp_hash = active.hash; });
    state_ = State::Resolve;
    return true;
  }

  void storeStatus(uint32_t status, const std::string& detail) {
    control_.updateActive([&](LSPinfo_t& active) {
      active.cert_status = status;
      active.cert_status_detail = detail;
    });
  }

  // The certificate subject the activation's own selection passes over: a user's skips the machine's
  // policy-server certificate.
  std::string excludedSubject() const {
    if (!user_) return std::string();
    const LSPrequest_t fallback = control_.fallbackSystemRequest();
    const bool fromServer = fallback.kind == LSP_KIND_SYSTEM_PMP || fallback.kind == LSP_KIND_USER_PMP;
    return fromServer && fallback.source.auth == PMPAUTH_SIG ? fallback.source.cert_subject : std::string();
  }

  // Whether the waiting user's credential is there now (the handle found is released at once).
  bool reselectForUser() {
    bool found = false;
    uint32_t status = kCertStatusNothingFound;
    std::string detail;
    if (userSelection_.cert_local.empty()) {
      found = services_.credentials.psk_valid(userSelection_.secret);
    } else {
      LPCFG::ipsecid_t scratch;
      uint64_t handle = 0;
      LspCertRecord record;
      // The machine's own certificate is not the user's.
      const std::string exclude = source_.auth == PMPAUTH_SIG ? source_.cert_subject : std::string();
      found = services_.credentials.select_cert(scratch, userSelection_, exclude.empty() ? nullptr : exclude.c_str(),
                                                handle, record, status, detail);
      if (found) services_.credentials.cert_close(handle);
    }
    if (!found) storeStatus(status, detail);
    return found;
  }

  void received(bool firstAnswer, std::string& result) {
    std::string activeHash;
    std::string activeTitle;
    uint32_t activeKind = 0;
    std::string activeUser;
    std::string activeId;
    control_.updateActive([&](LSPinfo_t& active) {
      activeHash = active.hash;
      activeTitle = active.title;
      activeKind = active.request.kind;
      activeUser = active.request.user_id;
      activeId = user_ && active.request.source.auth == PMPAUTH_SIG && !active.cert.text.empty()
                     ? active.cert.text
                     : lsp_pmp_identity_text(active.request.source);
    });
    const bool hasBody = !request_.body.empty();
    if (!hasBody && request_.lsp_hash != activeHash) return;
    request_.lsp_code = 0;
    request_.lsp_message.clear();
    char addressText[16];
    const std::string address = ip4_to_str(request_.server_addr, addressText);
    std::string title;
    if (hasBody) {
      std::string loadResult;
      if (!lp_sadb_load_configuration(kClearSmart, request_.body, &request_.log_ident, &loadResult)) {
        if (user_)
          log_texts(603, {userId_, address, userPmpId(), request_.lsp_hash});
        else
          log_texts(577, {address, pmpId_, request_.lsp_hash});
        request_.lsp_code = 1;
        request_.lsp_message = "lsp_parse_error";
        if (!loadResult.empty()) request_.lsp_message += ": " + loadResult;
        result = loadResult;
        if (user_)
          lsp_pmp_user_from_db(control_, userId_, source_, userPmpId(), certRecord_, result, &request_.log_ident);
        else
          lsp_pmp_system_from_db(control_, source_, pmpId_, result, &request_.log_ident);
        return;
      }
      LPCFG::lsp_get_header_string(title);
    }
    const uint32_t kind = user_ ? LSP_KIND_USER_PMP : LSP_KIND_SYSTEM_PMP;
    const std::string storedId = user_ ? userPmpId() : pmpId_;
    // An unchanged policy of the source already in force keeps its entry (and the title and time saved with it).
    const bool sameSource = activeKind == kind && activeId == storedId && (!user_ || activeUser == userId_);
    if (hasBody || !sameSource) {
      CONFIGDB::FROM_PMP_t entry = user_ ? CONFIGDB::FROM_PMP_t(userId_, storedId) : CONFIGDB::FROM_PMP_t(storedId);
      entry.hash = request_.lsp_hash;
      if (hasBody) entry.text = &request_.body;
      entry.server = address;
      // Without a body the hash is the active one, and so is the title.
      entry.title = hasBody ? title : activeTitle;
      if (!entry.save()) logReceived(614, 588, address, entry.title);
    }
    if (!hasBody && !firstAnswer) {
      // Unchanged: said in the log, nothing else changes.
      logReceived(602, 576, address, activeTitle);
      return;
    }
    control_.updateActive([&](LSPinfo_t& active) {
      lsp_loader_set_active(control_, active, kind, request_.lsp_hash, hasBody, result);
      if (user_) active.request.user_id = userId_;
      active.request.source = source_;
      active.request.source.servers = address;
      active.pmp_connected = 1;
      // Front ends show the certificate the session authenticates with; set_active cleared the record.
      if (source_.auth == PMPAUTH_SIG) active.cert = certRecord_;
      if (hasBody) title = active.title;
    });
    if (hasBody) {
      logReceived(600, 574, address, title);
      LPCFG::lsp_log_rule_transforms(&request_.log_ident);
    } else {
      logReceived(602, 576, address, activeTitle);
    }
  }

  // A received policy's record: the user's (user id, address, certificate, title, hash) or the system's (address,
  // PMP id, title, hash). The title is the server's text as its header quotes it and is filed as it came; a
  // backslash and a line feed in it would continue the record with a line of the server's choosing, so the log
  // shows it as text.
  void logReceived(uint16_t user_id, uint16_t system_id, const std::string& address, const std::string& title) const {
    const std::string shown = elog::caller_text(title);
    if (user_)
      log_texts(user_id, {userId_, address, userPmpId(), shown, request_.lsp_hash});
    else
      log_texts(system_id, {address, pmpId_, shown, request_.lsp_hash});
  }

  // A user's entries are filed under the certificate text, or the PMP id with a preshared key.
  std::string userPmpId() const {
    return source_.auth == PMPAUTH_SIG && !certRecord_.text.empty() ? certRecord_.text : pmpId_;
  }

  static int64_t steady() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  LspLoadControl& control_;
  const LspServices services_;
  LspSourceRecord source_;
  PMP::UpLspRequest_t request_;
  State state_ = State::Select;
  std::vector<LPCFG::ikepeer_t> servers_;
  size_t current_ = 0;
  LPCFG::auth_ike_t auth_;
  LPCFG::ipsecid_t identity_;
  uint64_t cert_ = 0;
  bool haveCert_ = false;
  LspCertRecord certRecord_;  // the selected certificate as the state report carries it
  uint32_t ruleId_ = kNoRule;
  int64_t retryStart_ = 0;
  std::string pmpId_;
  bool resolve_ = false;
  bool paused_ = false;
  bool user_ = false;
  bool fellBack_ = false;
  LPCFG::auth_ike_t userSelection_;
  bool forUser_ = false;
  std::string userId_;
  std::string reasonText_;
};

}  // namespace

bool lsp_pmp_system_from_db(LspLoadControl& control, const LspSourceRecord& source, const std::string& pmpId,
                            std::string& result, const idref* owner) {
  CONFIGDB::FROM_PMP_t entry(pmpId);
  std::string body;
  if (!entry.load() || !lpcfg_read_file(entry.body.c_str(), body)) {
    log_texts(589, {pmpId});
    lsp_loader_activate_ddp_now(control, kClearSmart, owner, result);
    return false;
  }
  if (!lp_sadb_load_configuration(kClearSmart, body, owner, &result)) {
    // The stored title is the server's, filed as it came.
    log_texts(578, {entry.server, pmpId, elog::caller_text(entry.title), entry.hash, entry.time});
    lsp_loader_activate_ddp_now(control, kClearSmart, owner, result);
    return false;
  }
  control.updateActive([&](LSPinfo_t& active) {
    lsp_loader_set_active(control, active, LSP_KIND_SYSTEM_PMP, entry.hash, true, result);
    active.from_configdb = 1;
    active.request.source = source;
    active.request.source.servers = entry.server;
  });
  log_texts(575, {entry.server, pmpId, elog::caller_text(entry.title), entry.hash, entry.time});
  LPCFG::lsp_log_rule_transforms(owner);
  control.completeOk();
  return true;
}

bool lsp_pmp_user_from_db(LspLoadControl& control, const std::string& user, const LspSourceRecord& source,
                          const std::string& pmpId, const LspCertRecord& cert, std::string& result,
                          const idref* owner) {
  CONFIGDB::FROM_PMP_t entry(user, pmpId);
  std::string body;
  const char* failure = nullptr;
  if (!entry.load()) {
    log_texts(615, {user, pmpId});
    failure = "user_activate_pmp_from_db failed: can't load lsp from db";
  } else if (!lpcfg_read_file(entry.body.c_str(), body)) {
    log_texts(615, {user, pmpId});
    failure = "user_activate_pmp_from_db failed: can't parse lsp from db";
  } else if (!lp_sadb_load_configuration(kClearSmart, body, owner, &result)) {
    log_texts(604, {user, entry.server, pmpId, elog::caller_text(entry.title), entry.hash, entry.time});
    failure = "user_activate_pmp_from_db failed: can't activate lsp from db";
  }
  if (failure) {
    lsp_loader_fallback_system(control, failure, owner, result);
    return false;
  }
  control.updateActive([&](LSPinfo_t& active) {
    lsp_loader_set_active(control, active, LSP_KIND_USER_PMP, entry.hash, true, result);
    active.from_configdb = 1;
    active.request.source = source;
    active.request.source.servers = entry.server;
    active.request.user_id = user;
    // set_active cleared the record; an unchanged answer later recognises the user's entry by its text.
    if (source.auth == PMPAUTH_SIG) active.cert = cert;
  });
  log_texts(601, {user, entry.server, pmpId, elog::caller_text(entry.title), entry.hash, entry.time});
  LPCFG::lsp_log_rule_transforms(owner);
  control.completeOk();
  return true;
}

bool lsp_loader_dispatch(LspLoadControl& control, const LspServices& services, const LSPrequest_t& request,
                         std::string& text, const LPCFG::auth_ike_t* userSelection, std::string& result) {
  if (request.kind == LSP_KIND_SYSTEM_PMP && userSelection != nullptr)
    return SystemActivation(control, services, request.source, *userSelection).run(result);
  return control.dispatch(request, text, result);
}

void lsp_pmp_loaders_install(LspLoadControl& control, const LspServices& services) {
  LspLoadControl* c = &control;
  control.loaders.system_pmp = [c, services](const LSPrequest_t& r, std::string&, std::string& result) {
    return SystemActivation(*c, services, r.source).run(result);
  };
  control.loaders.user_pmp = [c, services](const LSPrequest_t& r, std::string&, std::string& result) {
    return SystemActivation(*c, services, r.source, r.user_id).run(result);
  };
}
