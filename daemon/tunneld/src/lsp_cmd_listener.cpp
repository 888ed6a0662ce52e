// Module 5: policy state, policy-source settings of the machine and of users, and activation requests.
#include "lsp_cmd_listener.h"

#include "auth_manager.h"
#include "caller_limits.h"
#include "console_watch.h"
#include "modules.h"

#include <basekit/listener_slot.h>
#include <bridge/command_stream.h>
#include <kernel_link/kcall_stubs.h>
#include <logsink/message.h>
#include <optstore/listener.h>
#include <policy/lp_module.h>
#include <policy/lsp_settings.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

using ZOZIDUV::Server::Guard;
using ZOZIDUV::Server::USER_t;

// Console sessions end on the console watch's timer; the module's end takes the listener out after such a call.
basekit::ListenerSlot<LSPCmdListener> g_listener;

constexpr std::string_view kOnOffPressed = "'on/off' pressed";

bool administrator(BridgeSession* session, uint32_t command) {
  return _BridgeServerSide_AuthSession(session, MODULE_POLICY, command);
}

const std::string& ownUser(BridgeSession* session) { return session->appInfo().userName; }

// An empty name stands for the session's own user.
std::string userOrOwn(BridgeSession* session, std::string user) { return user.empty() ? ownUser(session) : user; }

// The user's entry in the settings store's user list; the caller holds the list's lock.
USER_t* findUser(const std::string& name) {
  for (const auto& r : ZOZIDUV::server.USERS.records)
    if (r->NAME.get() == name) return r.get();
  return nullptr;
}

USER_t* findUserOrDefault(const std::string& name) {
  USER_t* entry = findUser(name);
  return entry ? entry : findUser("*");
}

void writeResult(std::string& reply, bool ok, const std::string& text) {
  CommandStreamOut out(reply);
  out.writeU8(ok ? 1 : 0);
  out.writeString(text);
}

// Saves the store, answers the saved flag and the store's text, and logs the save under the caller's name.
void saveAndReply(const char* caller, std::string& reply, bool ok = true, const std::string& before = {}) {
  settings_save_result_t r;
  r.caller = caller;
  r.saved = ZOZIDUV::server.save(&r.text);
  writeResult(reply, ok && r.saved, before.empty() ? r.text : r.text.empty() ? before : before + "; " + r.text);
  settings_log_save_result(r);
}

// A record the store cannot keep is refused as a whole: nothing is stored and the reply names the setting.
bool refuseInvalid(const LSPsettings_t& settings, bool user, const char* caller, std::string& reply) {
  const char* key = lsp_settings_invalid_key(settings, user);
  if (!key) return false;
  const std::string text = std::string("invalid value of ") + key;
  add_log_message(nullptr, 748, caller, text.c_str());
  writeResult(reply, false, text);
  return true;
}

bool isUserKind(uint32_t kind) {
  return kind == LSP_KIND_USER_FILE || kind == LSP_KIND_USER_PMP || kind == LSP_KIND_USER_GATE;
}

// The policy in force is a user policy of the session's own user.
bool ownUserPolicyInForce(BridgeSession* session) {
  LSPinfo_t active;
  LSPrequest_t latest;
  lsp_loader_get_policy_info(active, latest);
  return isUserKind(active.request.kind) && active.request.user_id == ownUser(session);
}

void hideSource(LSPrequest_t& request, const std::string& user) {
  if (isUserKind(request.kind) && request.user_id == user) return;
  request.file.clear();
  request.source.servers.clear();
  request.source.id_data.clear();
  request.source.cert_subject.clear();
  request.source.psk_name.clear();
}

// The commands every user may send that answer from the controller's state, the settings or the stored policy.
}  // namespace

void lsp_hide_source_details(LSPrequest_t& latest, LSPinfo_t& active, const std::string& user) {
  hideSource(latest, user);
  const bool own = isUserKind(active.request.kind) && active.request.user_id == user;
  hideSource(active.request, user);
  // The certificate the policy server is reached with names the same identity as the source record.
  if (!own) active.cert = LspCertRecord{};
}

LSPCmdListener::LSPCmdListener() : CommandListener(MODULE_POLICY) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

LSPCmdListener::~LSPCmdListener() {
  if (registered_) DelCommandListener(this);
}

void LSPCmdListener::onSessionOpened(BridgeSession* session) {
  std::lock_guard g(lock_);
  sessions_.insert(session);
}

void LSPCmdListener::onSessionEnded(BridgeSession* session) {
  std::lock_guard g(lock_);
  sessions_.erase(session);
  if (attachedUser_.empty() || userLoggedIn(attachedUser_)) return;
  lsp_loader_user_logged_off(attachedUser_, false);
  attachedUser_.clear();
}

bool LSPCmdListener::userLoggedIn(const std::string& user) {
  for (BridgeSession* s : sessions_)
    if (s->appInfo().userName == user) return true;
  return false;
}

void LSPCmdListener::consoleDisconnected(uint32_t sessionId) {
  std::lock_guard g(lock_);
  if (attachedUser_.empty() || attachedSession_ != std::to_string(sessionId)) return;
  attachedSession_.clear();
  lsp_loader_user_logged_off(attachedUser_, true);
  attachedUser_.clear();
}

std::string LSPCmdListener::attachedUser() {
  std::lock_guard g(lock_);
  return attachedUser_;
}

bool LSPCmdListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                   std::string& reply) {
  CommandStreamIn in(payload);
  switch (command) {
    case 2: {
      LSPinfo_t active;
      LSPrequest_t latest;
      lsp_loader_get_policy_info(active, latest);
      if (!auth_session_is_admin(session)) lsp_hide_source_details(latest, active, ownUser(session));
      lsp_policy_info_payload(latest, active, ownUser(session), reply);
      return true;
    }
    case 3: {
      LSPsettings_t settings;
      uint32_t ddp = 0;
      if (kernel_link::kcall_ldef_get(&ddp)) settings.ddp = ddp;
      lsp_settings_from_machine(settings);
      // The machine's gates are not kept.
      settings.gates.clear();
      CommandStreamOut out(reply);
      settings.write(out);
      return true;
    }
    case 4:
      return setSettings(session, payload, reply);
    case 5: {
      const std::string reason = in.readString();
      // Each activation clears every SA. A user over the budget gets the answer of a request the controller had
      // no room for: the same empty success, nothing posted.
      if (!caller_may_run(session, MODULE_POLICY, command, RequestCost::ClearsSas)) return true;
      // Taken only when no request is pending; the front end learns the outcome from the policy state.
      lsp_loader_activate_current(auth_session_text(session).c_str(), elog::caller_text(reason).c_str());
      return true;
    }
    case 6: {
      if (!administrator(session, command)) return false;
      const std::string reason = in.readString();
      return lsp_loader_activate_ddp(auth_session_text(session).c_str(), elog::caller_text(reason).c_str());
    }
    case 7:
      return activateSystem(session, payload, reply);
    case 8:
    case 11:
      return true;
    case 9: {
      // Others than administrators see only what is theirs to read (the stored policies are root's).
      const bool all = auth_session_is_admin(session);
      lsp_loader_view_current(reply, all ? nullptr : &ownUser(session));
      return true;
    }
    case 10:
      return activateUser(session, payload, reply);
    case 12:
      return noUserSettings(session, payload);
    case 13:
      return getUserSettings(session, payload, reply);
    case 14:
      return setUserSettings(session, payload, reply);
    case 15: {
      CommandStreamOut out(reply);
      out.writeString(attachedUser());
      return true;
    }
    default:
      return false;
  }
}

bool LSPCmdListener::setSettings(BridgeSession* session, const std::string& payload, std::string& reply) {
  if (!administrator(session, 4)) return false;
  CommandStreamIn in(payload);
  LSPsettings_t settings;
  settings.read(in);
  constexpr const char* kCaller = "LSPcmd::SetSettings";
  if (refuseInvalid(settings, false, kCaller, reply)) return true;
  std::string driverText;
  if (!kernel_link::kcall_ldef_set(settings.ddp)) {
    driverText = "the driver's default policy " + std::to_string(settings.ddp) + " was not written";
    add_log_message(nullptr, 748, kCaller, driverText.c_str());
  }
  lsp_settings_to_machine(settings);
  saveAndReply(kCaller, reply, driverText.empty(), driverText);
  return true;
}

bool LSPCmdListener::activateSystem(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const std::string reason = in.readString();
  std::string text;
  if (in.remaining()) in.readString(text);
  // The on/off switch may only take the session's own user policy off: with a system policy or the default
  // driver policy in force the system activation would replace what an administrator chose.
  bool needed = true;
  if (reason == kOnOffPressed) {
    const std::string attached = attachedUser();
    needed = attached != ownUser(session) || !ownUserPolicyInForce(session) || lsp_loader_on_off_pressed(text);
  }
  if (needed && !administrator(session, 7)) return false;
  if (!caller_may_run(session, MODULE_POLICY, 7, RequestCost::ClearsSas)) return false;
  const bool ok =
      lsp_loader_activate_system(auth_session_text(session).c_str(), text, elog::caller_text(reason).c_str());
  if (ok) {
    std::lock_guard g(lock_);
    attachedUser_.clear();
  }
  writeResult(reply, ok, text);
  return true;
}

bool LSPCmdListener::activateUser(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const std::string user = userOrOwn(session, in.readString());
  const std::string reason = in.readString();
  std::string text;
  if (in.remaining()) in.readString(text);
  // Held to the end, across the wait for the activation.
  std::lock_guard g(lock_);
  if (!userLoggedIn(user)) {
    writeResult(reply, false, "User '" + user + "' is not logged in");
    return true;
  }
  USER_t settings;
  {
    auto& users = ZOZIDUV::server.USERS;
    Guard ug(users.lock());
    USER_t* entry = findUserOrDefault(user);
    if (!entry) {
      writeResult(reply, false, "Unknown user: " + user);
      return true;
    }
    LSPsettings_t record;
    lsp_settings_from_user(*entry, record);
    lsp_settings_to_user(record, settings);
  }
  settings.NAME.set(user);
  const bool quietReason = reason == kOnOffPressed || reason == "attach to tunneld" || reason == "user switched on";
  // Settings without a user policy (source 0) turn the request into a system activation: an administrator's.
  const bool needed = !quietReason || user != ownUser(session) || (!attachedUser_.empty() && attachedUser_ != user) ||
                      static_cast<uint32_t>(settings.LSP_SOURCE.get()) == SOURCE_DDP ||
                      lsp_loader_user_request(user, settings, text);
  if (needed && !administrator(session, 10)) return false;
  if (!caller_may_run(session, MODULE_POLICY, 10, RequestCost::ClearsSas)) return false;
  attachedUser_ = user;
  // The console watch names a console session by its login's process session; the hello's session field is the
  // kernel's audit login id, another numbering that never matches it. So the attachment keeps the console session
  // the caller runs in (none when it runs elsewhere): the end of that session is what switches the user off.
  const uint32_t console = console_session_of(session->peer().pid);
  attachedSession_ = console ? std::to_string(console) : std::string();
  const std::string who = auth_session_text(session);
  const bool ok = settings.LSP_SOURCE.get() != 0
                      ? lsp_loader_activate_user(who.c_str(), user, settings, text, elog::caller_text(reason).c_str())
                      : lsp_loader_activate_system(who.c_str(), text, elog::caller_text(reason).c_str());
  writeResult(reply, ok, text);
  return true;
}

bool LSPCmdListener::noUserSettings(BridgeSession* session, const std::string& payload) {
  CommandStreamIn in(payload);
  const std::string user = userOrOwn(session, in.readString());
  auto& users = ZOZIDUV::server.USERS;
  Guard g(users.lock());
  return findUserOrDefault(user) == nullptr;
}

bool LSPCmdListener::getUserSettings(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const std::string named = in.readString();
  const bool recordFollows = in.remaining() != 0;
  // Another user's settings, and a record that would create and save an entry, are an administrator's.
  if (((!named.empty() && named != ownUser(session)) || recordFollows) && !administrator(session, 13)) return false;
  const std::string user = userOrOwn(session, named);
  LSPsettings_t seed;
  if (recordFollows) {
    seed.read(in);
    if (lsp_settings_invalid_key(seed, true)) return false;
  }
  constexpr const char* kCaller = "LSPcmd::GetUserSettings";
  LSPsettings_t settings;
  bool created = false;
  {
    auto& users = ZOZIDUV::server.USERS;
    Guard g(users.lock());
    USER_t* entry = findUser(user);
    if (!entry && !recordFollows) entry = findUser("*");
    bool temporary = false;
    if (!entry) {
      entry = users.add();
      entry->NAME.set(user);
      if (recordFollows) {
        lsp_settings_to_user(seed, *entry);
        created = true;
      } else {
        temporary = true;
      }
    }
    lsp_settings_from_user(*entry, settings);
    if (temporary) {
      auto& r = users.records;
      r.erase(std::remove_if(r.begin(), r.end(), [entry](const auto& p) { return p.get() == entry; }), r.end());
    }
  }
  // A save takes the store's lock and then the list's, as a front end's read of the list does: never under the
  // list's lock, or the two wait for each other for good.
  if (created) {
    std::string ignored;
    saveAndReply(kCaller, ignored);
  }
  CommandStreamOut out(reply);
  settings.write(out);
  return true;
}

bool LSPCmdListener::setUserSettings(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const std::string user = userOrOwn(session, in.readString());
  if (!administrator(session, 14)) return false;
  LSPsettings_t settings;
  settings.read(in);
  constexpr const char* kCaller = "LSPcmd::SetUserSettings";
  if (refuseInvalid(settings, true, kCaller, reply)) return true;
  {
    auto& users = ZOZIDUV::server.USERS;
    Guard g(users.lock());
    USER_t* entry = findUser(user);
    if (!entry) {
      entry = users.add();
      entry->NAME.set(user);
    }
    lsp_settings_to_user(settings, *entry);
  }
  // Saved with the list's lock released (see getUserSettings).
  saveAndReply(kCaller, reply);
  return true;
}

void lsp_cmd_listener_create() {
  if (!g_listener.empty()) return;
  g_listener.install(std::unique_ptr<LSPCmdListener>(new (std::nothrow) LSPCmdListener));
}

void lsp_cmd_listener_destroy() { g_listener.take(); }

void lsp_on_console_disconnect(uint32_t sessionId) {
  g_listener.with([sessionId](LSPCmdListener& l) { l.consoleDisconnected(sessionId); });
}
