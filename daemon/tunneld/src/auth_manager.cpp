// The AuthManager: per-session administrator logins through PAM and the answers to authorisation questions.
#include "auth_manager.h"

#include "pam_conversation.h"
#include "refusal_log.h"

#include <bridge/command_stream.h>
#include <logsink/message.h>
#include <logsink/session_text.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include <secret/secret_string.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

AuthManager* g_instance = nullptr;
constexpr char kPamService[] = "tunneld";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

uint32_t sessionExpTime() { return ZOZIDUV::server.ADMIN.SESSION_EXPTIME.get(); }

// Message 1 is "%s%s": the code goes as its decimal text.
void verboseFailure(const char* call, int error) {
  if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get())
    add_log_message(nullptr, 1, call, std::to_string(static_cast<uint32_t>(error)).c_str());
}

void expiryTimer(em_call_t* call) {
  if (!call || call->stop) return;
  if (auto* self = reinterpret_cast<AuthManager*>(call->data)) self->expire();
}

// Root, or a member (primary or supplementary) of the group; without such a group only root.
bool isAdministratorAccount(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (found->pw_uid == 0) return true;
  const std::string groupName = ZOZIDUV::server.ADMIN.ADMIN_GROUP.get();
  if (groupName.empty()) return false;
  std::vector<char> gbuffer(65536);
  group gr;
  group* g = nullptr;
  if (getgrnam_r(groupName.c_str(), &gr, gbuffer.data(), gbuffer.size(), &g) != 0 || !g) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(user.c_str(), found->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(user.c_str(), found->pw_gid, groups.data(), &n) < 0) return false;
  }
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == g->gr_gid) return true;
  return false;
}

}  // namespace

std::string auth_session_text(BridgeSession* session) {
  return session ? elog::session_text(*session) : std::string(16, '0');
}

bool auth_session_is_admin(BridgeSession* session) {
  return auth_pipe_client_is_admin(session) || (g_instance && g_instance->maySeeSecrets(session));
}

bool auth_pipe_client_is_admin(BridgeSession* session) { return session && session->peer().uid == 0; }

namespace {

// A private root (tests, ./run.sh) brings its own PAM configuration, as it brings every other system folder.
std::string pamConfdir() {
  const char* root = std::getenv("VELTRAN_ROOT");
  return root && *root ? std::string(root) + "/etc/pam.d" : std::string();
}

// A login that is in force still counts: its account passes PAM's account checks (neither expired nor disabled)
// and is an administrator's. No password is asked for.
bool accountStillAdministrator(const std::string& user) {
  if (user.empty() || !isAdministratorAccount(user)) return false;
  PamConversation c{user.c_str(), ""};
  const pam_conv conv{pam_converse, &c};
  pam_handle_t* handle = nullptr;
  const std::string confdir = pamConfdir();
  int rc = pam_start_confdir(kPamService, user.c_str(), &conv, confdir.empty() ? nullptr : confdir.c_str(), &handle);
  if (rc != PAM_SUCCESS) return false;
  rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace

bool auth_logon_is_admin(const std::string& user, const std::string& password) {
  // PAM takes C strings: a NUL inside either text could only make it check something else.
  if (user.empty() || user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) return false;
  PamConversation c{user.c_str(), password.c_str()};
  const pam_conv conv{pam_converse, &c};
  pam_handle_t* handle = nullptr;
  const std::string confdir = pamConfdir();
  int rc = pam_start_confdir(kPamService, user.c_str(), &conv, confdir.empty() ? nullptr : confdir.c_str(), &handle);
  if (rc != PAM_SUCCESS) {
    verboseFailure("pam_start err=", rc);
    return false;
  }
  rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) verboseFailure("pam_authenticate err=", rc);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS && isAdministratorAccount(user);
}

AuthManager::AuthManager() : CommandListener(MODULE_ADMIN_AUTH) {
  AddCommandListener(this);  // throws "Dup mod" when another authoriser is registered
  registered_ = true;
}

AuthManager::~AuthManager() {
  if (registered_) DelCommandListener(this);
  EM_DelTimer(expiryTimer);
}

bool AuthManager::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                std::string& reply) {
  switch (command) {
    case 0:
    case 1:
      return authorise(session, payload);
    case 2:
      return login(session, payload, reply);
    default:
      return false;
  }
}

bool AuthManager::authorise(BridgeSession* session, const std::string& payload) {
  uint32_t module = 0, command = 0;
  if (decide(session, payload, module, command)) return true;
  // The client hears code 5; the log keeps the refusal with the caller's uid.
  refusal_note(session, static_cast<int32_t>(module), command, "no administrator rights");
  return false;
}

bool AuthManager::decide(BridgeSession* session, const std::string& payload, uint32_t& module, uint32_t& command) {
  CommandStreamIn in(payload);
  std::string account;
  {
    std::lock_guard<std::mutex> g(lock_);
    const AuthSessionRecord& r = sessions_[session];
    if (r.administrator) account = r.account;
  }
  // PAM and the group database may take a while: asked without the lock, as at login. A session serves one request
  // at a time, so its record does not change meanwhile.
  const bool stillAdministrator = !account.empty() && accountStillAdministrator(account);
  std::lock_guard<std::mutex> g(lock_);
  AuthSessionRecord& r = sessions_[session];
  r.module = module = in.readU32();
  r.command = command = in.readU32();
  const std::string who = auth_session_text(session);
  // A login whose time ran out counts no more, even before the expiry timer has come round to it.
  // So does one whose account is no administrator's any more (left the group, renamed, another ADMIN_GROUP) or
  // that PAM's account checks refuse now (expired, disabled).
  if (r.administrator && (r.expiry < now() || !stillAdministrator)) {
    add_log_message(nullptr, 699, r.user.c_str(), who.c_str());
    r.administrator = false;
  }
  if (r.administrator) {
    add_log_message(nullptr, 707, r.user.c_str(), static_cast<int>(r.module), static_cast<int>(r.command), who.c_str());
    r.expiry = now() + sessionExpTime();
    return true;
  }
  if (auth_pipe_client_is_admin(session)) {
    add_log_message(nullptr, 708, static_cast<int>(r.module), static_cast<int>(r.command), who.c_str());
    return true;
  }
  return false;
}

// ---- Login (command 2) ----------------------------------------------------------------------------------------

namespace {

// Longer names are no account's: refused before any wait or check.
constexpr size_t kMaxUserName = 256;

// The client of a waiting login has hung up (or the server is stopping): its attempt is dropped.
bool clientGone(BridgeSession* session) {
  const int fd = session ? session->GetSysHandle() : -1;
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool AuthManager::login(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const std::string user = in.readString();
  secret::SecretString password;
  in.readString(password.str());
  CommandStreamOut out(reply);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!session || !sessions_.count(session)) {
      out.writeU32(0);
      return true;
    }
  }
  // Guesses wait for their user name's delay and the budget of the caller's sessions before PAM sees them, counted
  // by the client's uid so that one user's guesses never hold another's login. PAM may take seconds (or fail
  // slowly): it runs without the lock, so other sessions' questions go on.
  bool ok = false;
  const uid_t caller = session->peer().uid;
  if (user.size() <= kMaxUserName && throttle_.enter(caller, user, [session] { return clientGone(session); })) {
    ok = auth_logon_is_admin(user, password);
    throttle_.leave(caller, user, ok);
  }
  password.clear();
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) {
    out.writeU32(0);
    return true;
  }
  AuthSessionRecord& r = it->second;
  r.administrator = ok;
  const std::string who = auth_session_text(session);
  // The name as the log shows it: it comes from the request.
  const std::string shownUser = elog::caller_text(user);
  if (!ok) {
    add_log_message(nullptr, 706, shownUser.c_str(), static_cast<int>(r.module), static_cast<int>(r.command),
                    who.c_str());
    out.writeU32(0);
    return true;
  }
  const uint32_t seconds = sessionExpTime();
  const int64_t t = now();
  r.user = shownUser;
  r.account = user;
  r.expiry = t + seconds;
  add_log_message(nullptr, 694, shownUser.c_str(), who.c_str(), seconds);
  armTimer(t);
  out.writeU32(1);
  return true;
}

// ---- Sessions and expiry ----------------------------------------------------------------------------------------

void AuthManager::onSessionEnded(BridgeSession* session) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  if (it->second.administrator)
    add_log_message(nullptr, 698, it->second.user.c_str(), auth_session_text(session).c_str());
  sessions_.erase(it);
}

bool AuthManager::maySeeSecrets(BridgeSession* session) {
  if (auth_pipe_client_is_admin(session)) return true;
  std::string account;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.administrator || it->second.expiry < now()) return false;
    account = it->second.account;
  }
  return accountStillAdministrator(account);
}

int64_t AuthManager::earliestExpiry() const {
  int64_t earliest = 0;
  for (const auto& [session, r] : sessions_)
    if (r.administrator && (earliest == 0 || r.expiry < earliest)) earliest = r.expiry;
  return earliest;
}

void AuthManager::armTimer(int64_t t) {
  const int64_t earliest = earliestExpiry();
  if (earliest == 0) return;
  const int64_t delay = earliest > t ? earliest - t : 0;
  EM_SetTimer(EM_TIMER_ONCE, static_cast<uint64_t>(delay), expiryTimer, reinterpret_cast<uintptr_t>(this));
}

void AuthManager::expire() {
  std::lock_guard<std::mutex> g(lock_);
  const int64_t t = now();
  for (auto& [session, r] : sessions_) {
    if (r.administrator && r.expiry <= t) {
      add_log_message(nullptr, 699, r.user.c_str(), auth_session_text(session).c_str());
      r.administrator = false;
    }
  }
  armTimer(t);
}

bool auth_manager_create() {
  if (g_instance) return true;
  try {
    g_instance = new AuthManager();
  } catch (...) {
    return false;
  }
  // Secrets of the settings go whole to root peers and to sessions with a valid login.
  ZOZIDUV::Server::setSecretReadCheck([](BridgeSession* s) { return g_instance && g_instance->maySeeSecrets(s); });
  return true;
}

void auth_manager_destroy() {
  ZOZIDUV::Server::setSecretReadCheck(nullptr);
  delete g_instance;
  g_instance = nullptr;
  refusal_log_stop();
}
