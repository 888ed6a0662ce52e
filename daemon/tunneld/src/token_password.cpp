// PIN requests to the front ends, user-session PKCS#11 modules behind the bridge, and the token manager's log.
#include "token_password.h"

#include "auth_manager.h"
#include "runonce.h"

#include <bridge/command_stream.h>
#include <ipclink/server_pool.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <secret/secret_string.h>
#include <session/session.h>
#include <tokenhub/manager.h>
#include <tokenhub/wire.h>

#include <pwd.h>

#include <vector>

namespace {

thread_local BridgeSession* tl_asker = nullptr;

bool uidOf(const std::string& user, uid_t& uid) {
  if (user.empty()) return false;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  return true;
}

bool verbose() { return ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get(); }

// A level-0 message when the log level is at least events, 1 at least details, 2 verbose; else verbose mode only.
bool levelPasses(uint32_t level) {
  const int32_t current = get_subsystem_log_level(0);
  const bool passes = (level == 0 && current >= 1) || (level == 1 && current >= 2) || (level == 2 && current >= 3);
  return passes || verbose();
}

const char* savedText(bool saved) { return saved ? " (use saved PIN)" : ""; }

// A module's name and path are its registrant's choice (a front end announces the user-session modules it loads),
// so records show them escaped: they must neither continue a record nor start one.
std::string logged_provider(const PKCS11::ProviderInfo& provider) {
  return elog::caller_text(describe_provider(provider));
}

// The copy of a user-session module that is stopped on an event-manager thread after its front end was lost.
void stopLostProvider(em_call_t* call) {
  auto* provider = static_cast<PKCS11::ProviderInfo*>(call->data);
  if (!call->stop) {
    add_log_message(nullptr, 225, logged_provider(*provider).c_str());
    provider->loaded = true;
    PKCS11::Manager::Instance().User_StopProvider(*provider);
  }
  delete provider;
}

}  // namespace

// ---- Asker and target ---------------------------------------------------------------------------------------------

TokenPinAsker::TokenPinAsker(BridgeSession* session) : previous_(tl_asker) { tl_asker = session; }
TokenPinAsker::~TokenPinAsker() { tl_asker = previous_; }
BridgeSession* TokenPinAsker::current() { return tl_asker; }

bool token_pin_target(const PKCS11::TokenInfo& token, uid_t& uid) {
  std::string owner;
  if (PKCS11::Manager::Instance().GetTokenUserName(token, owner) && !owner.empty()) return uidOf(owner, uid);
  if (BridgeSession* asker = TokenPinAsker::current(); asker && auth_session_is_admin(asker)) {
    uid = asker->peer().uid;
    return true;
  }
  const auto console = session::activeConsoleUser(console_utmp_path().c_str());
  return console && uidOf(console->user, uid);
}

std::string describe_token(const PKCS11::TokenInfo& token) { return token.Text(); }

// A label or serial number is the token owner's choice (a user-session module reports its own), so records show
// it escaped: it must neither continue a record nor start one.
std::string logged_token(const PKCS11::TokenInfo& token) { return elog::caller_text(token.Text()); }

std::string describe_provider(const PKCS11::ProviderInfo& provider) {
  std::string text = provider.name + " (" + provider.path + ")";
  if (provider.userModule) text += ", user: " + (provider.user.empty() ? std::string("*") : provider.user);
  return text;
}

std::string make_pin_state_message(const PKCS11::TokenExtendedInfo& info, bool so, bool russian) {
  if (so) {
    if (info.pinState & PKCS11::PIN_STATE_SO_LOCKED)
      return russian ? "ПИН-код Администратора заблокирован!" : "SO PIN-code locked!";
    if (info.pinState & PKCS11::PIN_STATE_SO_FINAL_TRY)
      return russian ? "ВНИМАНИЕ! Осталась последняя попытка ввести верный ПИН-код Администратора!"
                     : "ATTENTION! One last try left to enter SO PIN-code!";
    return "";
  }
  if (info.pinState & PKCS11::PIN_STATE_USER_LOCKED)
    return russian ? "ПИН-код заблокирован!\n Для продолжения работы необходимо задать новый"
                   : "User PIN-code locked!\n To continue working, You must set new PIN-code";
  if (info.pinState & PKCS11::PIN_STATE_USER_FINAL_TRY)
    return russian ? "ВНИМАНИЕ! Осталась последняя попытка ввести верный ПИН-код!"
                   : "ATTENTION! One last try left to enter PIN-code!";
  if (info.loginAttemptsLeft >= 1 && info.loginAttemptsLeft <= 4)
    return (russian ? "Количество попыток до блокировки: " : "Remaining attempts to block: ") +
           std::to_string(info.loginAttemptsLeft);
  return "";
}

// ---- PIN requests -------------------------------------------------------------------------------------------------

bool token_pin_parse_answer(const std::string& answer, std::string& pin, bool& savePin) {
  try {
    CommandStreamIn in(answer);
    if (in.readU8() != 1) return false;
    secret::SecretString text;
    in.readString(text.str());
    const bool save = in.readBool();
    secret::wipe(pin);
    pin.swap(text.str());
    savePin = save;
    return true;
  } catch (const char*) {
    return false;
  }
}

bool TokenPasswordListener::RequestPassword(const PKCS11::TokenInfo& token, bool so, std::string& pin, bool& savePin) {
  const std::string text = logged_token(token);
  add_log_message(nullptr, so ? 221 : 222, text.c_str(), static_cast<uint32_t>(kTokenPinTimeoutSeconds));
  std::string payload;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, token);
  out.writeBool(so);
  out.writeU32(kTokenPinTimeoutSeconds);
  uid_t uid = 0;
  const bool answered =
      token_pin_target(token, uid) &&
      bridge::server::NotifyUserClientAndWaitResponse(NOTIFY_TOKEN_PASSWORD, payload, kTokenPinTimeoutSeconds, uid);
  if (!answered) {
    secret::wipe(payload);
    add_log_message(nullptr, 223, text.c_str());
    std::string withdrawn;
    CommandStreamOut w(withdrawn);
    PKCS11::WriteWire(w, token);
    w.writeBool(so);
    bridge::server::NotifyClients(NOTIFY_TOKEN_PASSWORD_UNANSWERED, withdrawn, 0);
    return false;
  }
  // The answer holds the PIN: its buffer is overwritten whatever it said.
  const bool given = token_pin_parse_answer(payload, pin, savePin);
  secret::wipe(payload);
  if (!given) {
    add_log_message(nullptr, 224, text.c_str());
    return false;
  }
  return true;
}

void TokenPasswordListener::LoginResult(const PKCS11::TokenInfo& token, bool so, bool ok,
                                        const PKCS11::TokenExtendedInfo* info) {
  std::string payload;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, token);
  out.writeBool(so);
  out.writeBool(ok);
  if (!ok && info) {
    out.writeString(make_pin_state_message(*info, so, true));
    out.writeString(make_pin_state_message(*info, so, false));
  }
  // The result goes where the request went.
  uid_t uid = 0;
  if (token_pin_target(token, uid))
    bridge::server::NotifyClientsWhere(NOTIFY_TOKEN_LOGIN, payload, 0,
                                       [uid](const BridgeSession& s) { return s.peer().uid == uid; });
}

// ---- User-session modules -----------------------------------------------------------------------------------------

PKCS11UserProviderBridge::PKCS11UserProviderBridge(uint64_t handle, bridge::server::SendSession* session)
    : session_(session) {
  moduleHandle = handle;
}

PKCS11UserProviderBridge::~PKCS11UserProviderBridge() {
  if (session_) bridge::server::SendSession::End(session_);
}

bool PKCS11UserProviderBridge::SendCommand(const PKCS11::ProviderInfo& provider, uint32_t command,
                                           const std::string& request, std::string& reply) {
  if (lost_.load() || !session_) return false;
  {
    std::lock_guard<std::mutex> turn(exchange_);
    // A call that waited for one that lost the front end does not try again.
    if (!lost_.load() &&
        session_->SendServerCommand(MODULE_TOKENS, command, request, &reply, 0) == CommandResponse::Success)
      return true;
  }
  if (!lost_.exchange(true)) EM_AsyncCall(stopLostProvider, new PKCS11::ProviderInfo(provider));
  return false;
}

// ---- Logger -------------------------------------------------------------------------------------------------------

PKCS11_Logger_wrap& token_logger() {
  static PKCS11_Logger_wrap logger;
  return logger;
}

// The token manager's texts are built from what tokens and modules report of themselves (labels, serial numbers,
// module names and paths, a module's own log lines) and carry no continuation line of their own, so they are
// escaped whole: they must neither continue a record nor start one.
void PKCS11_Logger_wrap::LogCallError(Level_t level, const char* function, unsigned long rv, const char* text) {
  if (!levelPasses(level)) return;
  add_log_message(nullptr, 207, elog::caller_text(function ? function : "").c_str(), ResCodeToStr(rv),
                  static_cast<uint32_t>(rv), elog::caller_text(text ? text : "").c_str());
}
void PKCS11_Logger_wrap::LogCallFailure(const char* text, unsigned long rv) {
  add_log_message(nullptr, 206, elog::caller_text(text ? text : "").c_str(), ResCodeToStr(rv),
                  static_cast<uint32_t>(rv));
}
void PKCS11_Logger_wrap::LogMessage(Level_t level, const char* text) {
  if (levelPasses(level)) add_log_message(nullptr, 208, elog::caller_text(text ? text : "").c_str());
}
void PKCS11_Logger_wrap::LogAddProvider(const PKCS11::ProviderInfo& provider, bool ok, const char* error) {
  if (ok)
    add_log_message(nullptr, 228, logged_provider(provider).c_str());
  else
    add_log_message(nullptr, 229, logged_provider(provider).c_str(), error ? error : "");
}
void PKCS11_Logger_wrap::LogTokenPasswordSave(const PKCS11::TokenInfo& token) {
  add_log_message(nullptr, 217, logged_token(token).c_str());
}
void PKCS11_Logger_wrap::LogTokenPasswordErase(const PKCS11::TokenInfo& token) {
  add_log_message(nullptr, 218, logged_token(token).c_str());
}
void PKCS11_Logger_wrap::LogTokenLoginUser(const PKCS11::TokenInfo& token, bool) {
  add_log_message(nullptr, 213, logged_token(token).c_str());
}
void PKCS11_Logger_wrap::LogTokenLoginSO(const PKCS11::TokenInfo& token) {
  add_log_message(nullptr, 209, logged_token(token).c_str());
}
void PKCS11_Logger_wrap::LogTokenLoginFail(const PKCS11::TokenInfo& token, bool so, bool, unsigned long rv) {
  add_log_message(nullptr, so ? 210 : 214, logged_token(token).c_str(), ResCodeToStr(rv), static_cast<uint32_t>(rv));
}
void PKCS11_Logger_wrap::LogTokenLogout(const PKCS11::TokenInfo& token, bool so) {
  add_log_message(nullptr, so ? 211 : 215, logged_token(token).c_str());
}
void PKCS11_Logger_wrap::LogTokenLogoutFail(const PKCS11::TokenInfo& token, bool so, unsigned long rv) {
  add_log_message(nullptr, so ? 212 : 216, logged_token(token).c_str(), ResCodeToStr(rv), static_cast<uint32_t>(rv));
}
void PKCS11_Logger_wrap::LogTokenCheckPasswordOk(const PKCS11::TokenInfo& token, bool saved) {
  add_log_message(nullptr, 219, logged_token(token).c_str(), savedText(saved));
}
void PKCS11_Logger_wrap::LogTokenCheckPasswordFail(const PKCS11::TokenInfo& token, bool saved) {
  add_log_message(nullptr, 220, logged_token(token).c_str(), savedText(saved));
}
void PKCS11_Logger_wrap::pkcs11Info(Level_t level, const char* a, const char* b) {
  if (level == 2 && !verbose()) return;
  add_log_message(nullptr, level == 2 ? 244 : 243, a ? a : "", b ? b : "");
}
void PKCS11_Logger_wrap::pkcs11Warning(Level_t level, const char* a, const char* b) {
  add_log_message(nullptr, level == 2 ? 246 : 245, a ? a : "", b ? b : "");
}
void PKCS11_Logger_wrap::pkcs11Error(Level_t level, const char* a, const char* b) {
  add_log_message(nullptr, level == 2 ? 248 : 247, a ? a : "", b ? b : "");
}
