// Logins, logouts, PIN changes and initialisation of a token; the login state lives in the token, not in sessions.
#include "cfg_file.h"
#include "provider_entry.h"
#include "saved_pins.h"
#include "text.h"
#include "token_entry.h"

namespace PKCS11 {

namespace {

Logger* Or(Logger* log) { return log != nullptr ? log : Manager::GetDefaultLogger(); }

CK_UTF8CHAR_PTR Utf8(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

}  // namespace

CK_RV TokenEntry::Login(CK_SESSION_HANDLE session, bool so, const std::string& pin, bool saved, Logger* log) {
  log = Or(log);
  if (so) {
    Logout(session, log);
    CK_RV rv = Fn()->C_Login(session, CKU_SO, Utf8(pin), pin.size());
    soLoggedIn_.store(rv == CKR_OK, std::memory_order_release);
    if (rv != CKR_OK) {
      log->LogTokenLoginFail(Info(), true, false, rv);
      return rv;
    }
    log->LogTokenLoginSO(Info());
    return CKR_OK;
  }
  if (SoLoggedIn()) {
    log->LogTokenLoginFail(Info(), false, saved, CKR_SESSION_READ_WRITE_SO_EXISTS);
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  }
  Logout(session, log);
  CK_RV rv = Fn()->C_Login(session, CKU_USER, Utf8(pin), pin.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    log->LogTokenLoginFail(Info(), false, saved, rv);
    return rv;
  }
  SetFlags(TOKEN_LOGGED_IN, true);
  userPin_.seal(pin);
  log->LogTokenLoginUser(Info(), saved);
  return CKR_OK;
}

CK_RV TokenEntry::Logout(CK_SESSION_HANDLE session, Logger* log) {
  log = Or(log);
  const bool so = SoLoggedIn();
  if (!so && (Flags() & TOKEN_LOGGED_IN) == 0) return CKR_OK;
  CK_RV rv = Fn()->C_Logout(session);
  if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
    log->LogTokenLogoutFail(Info(), so, rv);
    return rv;
  }
  log->LogTokenLogout(Info(), so);
  SetFlags(TOKEN_LOGGED_IN, false);
  soLoggedIn_.store(false, std::memory_order_release);
  userPin_.clear();
  return rv;
}

bool TokenEntry::HasUserPin(const std::string& pin) {
  std::shared_lock<std::shared_mutex> state(stateLock);
  // Constant time: the comparison tells nothing of how much of a wrong PIN was right.
  return (Flags() & TOKEN_LOGGED_IN) != 0 && !userPin_.empty() && userPin_.matches(pin);
}

bool TokenEntry::HasStoredUserPin() {
  std::shared_lock<std::shared_mutex> state(stateLock);
  return (Flags() & TOKEN_LOGGED_IN) != 0 && !userPin_.empty();
}

bool SessionLogin(TokenLoginContext& context, bool so, const std::string& pin, bool saved, Logger* log) {
  log = Or(log);
  TokenEntry* token = context.token;
  // A module's maximum may be 0 (none) or anything a user's front end reports: the fixed bound holds whatever it says.
  if (pin.size() > kMaxPinSize) {
    log->LogTokenCheckPasswordFail(token->Info(), saved);
    return false;
  }
  if (!so) {
    const uint32_t minLen = token->MinPinLen();
    const uint32_t maxLen = token->MaxPinLen();
    if (pin.size() < minLen || (maxLen != 0 && pin.size() > maxLen)) {
      log->LogTokenCheckPasswordFail(token->Info(), saved);
      return false;
    }
    if (token->HasStoredUserPin()) {
      if (token->HasUserPin(pin)) {
        log->LogTokenCheckPasswordOk(token->Info(), saved);
        return true;
      }
      log->LogTokenCheckPasswordFail(token->Info(), saved);
      // Another PIN than the one of the current login: that login ends.
      SessionLogout(context, log);
      return false;
    }
  }
  CK_SESSION_HANDLE session = context.session != 0 ? context.session : token->AcquireSession(log);
  if (session == 0) return false;
  CK_RV rv;
  {
    std::lock_guard<std::mutex> pool(token->PoolLock());
    std::unique_lock<std::shared_mutex> state(token->stateLock);
    rv = token->Login(session, so, pin, saved, log);
  }
  context.lastResult = rv;
  if (context.session == 0) token->ReleaseSessionHandle(session, rv, log);
  if (rv != CKR_OK) return false;
  const TokenInfo info = token->Info();
  for (auto callback : Callbacks.tokenLoggedIn) callback(info, so);
  return true;
}

void SessionLogout(TokenLoginContext& context, Logger* log) {
  log = Or(log);
  TokenEntry* token = context.token;
  CK_SESSION_HANDLE session = context.session != 0 ? context.session : token->AcquireSession(log);
  CK_RV rv;
  {
    std::lock_guard<std::mutex> pool(token->PoolLock());
    std::unique_lock<std::shared_mutex> state(token->stateLock);
    rv = token->Logout(session, log);
  }
  context.lastResult = rv;
  if (context.session == 0) token->ReleaseSessionHandle(session, rv, log);
}

bool TokenEntry::ChangePassword(const std::string& oldPin, const std::string& newPin, bool so, Logger* log) {
  log = Or(log);
  if (oldPin.size() > kMaxPinSize || newPin.size() > kMaxPinSize) {
    log->LogCallError(1, "ChangePassword", CKR_PIN_LEN_RANGE, ("token: " + Text()).c_str());
    return false;
  }
  CK_SESSION_HANDLE session = AcquireSession(log);
  if (session == 0) return false;
  bool ok = false;
  CK_RV rv = CKR_OK;
  {
    std::lock_guard<std::mutex> sessionLogin(sessionLoginLock);
    std::lock_guard<std::mutex> pool(poolLock_);
    std::unique_lock<std::shared_mutex> state(stateLock);
    if (so) {
      Logout(session, log);
      rv = Login(session, true, oldPin, false, log);
    }
    if (rv == CKR_OK) {
      rv = Fn()->C_SetPIN(session, Utf8(oldPin), oldPin.size(), Utf8(newPin), newPin.size());
      if (rv != CKR_OK) {
        log->LogCallError(1, "ChangePassword->C_SetPIN", rv, ("token: " + Text()).c_str());
      } else {
        Logout(session, log);
        rv = Login(session, so, newPin, false, log);
        ok = rv == CKR_OK;
        if (ok && so) Logout(session, log);
      }
    }
  }
  ReleaseSessionHandle(session, rv, log);
  return ok;
}

bool TokenEntry::Initialize(bool userPinOnly, const std::string& label, const std::string& soPin,
                            const std::string& userPin, Logger* log) {
  log = Or(log);
  // Refused before the token is touched: a refusal half way would leave it wiped without a user PIN.
  if (soPin.size() > kMaxPinSize || userPin.size() > kMaxPinSize) {
    log->LogCallError(1, "Initialize", CKR_PIN_LEN_RANGE, ("token: " + Text()).c_str());
    return false;
  }
  std::unique_lock<std::mutex> lock(poolLock_);
  if (busy_) return false;
  busy_ = true;
  poolSignal_.wait(lock, [this] { return pool_.size() >= openSessions_; });
  auto fail = [&](const char* function, CK_RV rv) { log->LogCallError(1, function, rv, ("token: " + Text()).c_str()); };
  if (SoLoggedIn() || (Flags() & TOKEN_LOGGED_IN) != 0) {
    if (!pool_.empty()) {
      Logout(pool_.front(), log);
    } else {
      SetFlags(TOKEN_LOGGED_IN, false);
      soLoggedIn_.store(false, std::memory_order_release);
      userPin_.clear();
    }
  }
  auto closePooled = [this] {
    for (CK_SESSION_HANDLE handle : pool_) Fn()->C_CloseSession(handle);
    pool_.clear();
  };
  closePooled();
  openSessions_ = 0;
  // Initialisation destroys every object.
  ForgetKeys();
  bool ok = false;
  // The busy flag keeps every other user out; the pool lock is not held across the module's slow calls, so that a
  // second run is refused at once instead of queueing behind this one.
  lock.unlock();
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = Fn()->C_CloseAllSessions(slot_);
  if (rv != CKR_OK) fail("Initialize->C_CloseAllSessions", rv);
  rv = CKR_OK;
  if (!userPinOnly) {
    // The module reads a 32-byte blank-padded field; a longer label is cut, a shorter one padded past it.
    std::string padded = label.size() > 32 ? label.substr(0, 32) : label + std::string(33 - label.size(), ' ');
    rv = Fn()->C_InitToken(slot_, Utf8(soPin), soPin.size(), Utf8(padded));
    if (rv != CKR_OK) fail("Initialize->C_InitToken", rv);
  }
  if (rv == CKR_OK) {
    rv = Fn()->C_OpenSession(slot_, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
      fail("Initialize->C_OpenSession", rv);
      session = 0;
    } else {
      rv = Fn()->C_Login(session, CKU_SO, Utf8(soPin), soPin.size());
      if (rv != CKR_OK) {
        fail("Initialize->C_Login", rv);
      } else {
        rv = Fn()->C_InitPIN(session, Utf8(userPin), userPin.size());
        ok = rv == CKR_OK;
        if (!ok) fail("Initialize->C_InitPIN", rv);
        rv = Fn()->C_Logout(session);
        if (rv != CKR_OK) fail("Initialize->C_Logout", rv);
      }
    }
  }
  if (session != 0) Fn()->C_CloseSession(session);
  RefreshInfo(nullptr);
  lock.lock();
  closePooled();
  busy_ = false;
  poolSignal_.notify_all();
  return ok;
}

}  // namespace PKCS11
