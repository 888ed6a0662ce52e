// The pool of a token's open sessions: handed out first-in first-out, opened on demand, dropped when dead.
#include "provider_entry.h"
#include "text.h"
#include "token_entry.h"

namespace PKCS11 {

namespace {

Logger* Or(Logger* log) { return log != nullptr ? log : Manager::GetDefaultLogger(); }

const char* Mode(CK_FLAGS flags) { return (flags & CKF_RW_SESSION) ? " (RW)" : " (RO)"; }

}  // namespace

uint64_t TokenEntry::OpenSessionCount() const {
  std::lock_guard<std::mutex> lock(poolLock_);
  return openSessions_;
}

std::size_t TokenEntry::PooledSessionCount() const {
  std::lock_guard<std::mutex> lock(poolLock_);
  return pool_.size();
}

void TokenEntry::SetBusy(bool busy) {
  std::lock_guard<std::mutex> lock(poolLock_);
  busy_ = busy;
  if (!busy) poolSignal_.notify_all();
}

CK_SESSION_HANDLE TokenEntry::AcquireSession(Logger* log) {
  std::unique_lock<std::mutex> lock(poolLock_);
  return AcquireSessionLocked(lock, log);
}

CK_SESSION_HANDLE TokenEntry::AcquireSessionLocked(std::unique_lock<std::mutex>& lock, Logger* log) {
  log = Or(log);
  poolSignal_.wait(lock, [this] { return !busy_; });
  CK_FLAGS flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  auto takeFront = [this] {
    CK_SESSION_HANDLE handle = pool_.front();
    pool_.pop_front();
    return handle;
  };
  if (!pool_.empty()) return takeFront();
  // A token not yet initialised refuses every session (CKR_TOKEN_NOT_RECOGNIZED and the like): it is listed so that
  // it can be initialised, and nothing else is asked of it.
  if (!Initialized()) {
    log->LogMessage(2, ("No session: token not initialized, token: " + Text()).c_str());
    return 0;
  }
  for (;;) {
    // PKCS#11 ends a login with the last session of a token.
    if (openSessions_ == 0) SetFlags(TOKEN_LOGGED_IN, false);
    CK_SESSION_HANDLE handle = 0;
    CK_RV rv;
    {
      std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
      rv = Fn()->C_OpenSession(slot_, flags, nullptr, nullptr, &handle);
    }
    if (rv == CKR_OK && handle != 0) {
      ++openSessions_;
      log->LogMessage(
          2, ("C_OpenSession[" + Dec(openSessions_) + "] " + Hex(handle) + " token: " + Text() + Mode(flags)).c_str());
      return handle;
    }
    if (rv == CKR_OK) rv = CKR_GENERAL_ERROR;  // a module that answers no handle has no session to give
    if (rv == CKR_SESSION_COUNT && openSessions_ > 0) {
      // No room in the module: wait for one of ours to come back.
      bool reopen = false;
      for (;;) {
        if (!busy_ && !pool_.empty()) return takeFront();
        if (!busy_ && pool_.empty() && openSessions_ == 0) {
          reopen = true;
          break;
        }
        poolSignal_.wait(lock);
      }
      if (reopen) continue;
    }
    if ((flags & CKF_RW_SESSION) && (rv == CKR_TOKEN_WRITE_PROTECTED || (Flags() & TOKEN_WRITE_PROTECTED))) {
      flags = CKF_SERIAL_SESSION;
      if (!pool_.empty()) return takeFront();
      continue;
    }
    log->LogCallError(0, "C_OpenSession", rv, ("token: " + Text() + Mode(flags)).c_str());
    return 0;
  }
}

void TokenEntry::ReleaseSessionHandle(CK_SESSION_HANDLE handle, CK_RV lastResult, Logger* log) {
  if (handle == 0) return;
  log = Or(log);
  // A session the module still knows is closed there before it is forgotten: a retired handle left open would hold
  // one of the module's sessions for good, and a few of them use up a token that allows only a few. After
  // CKR_DEVICE_ERROR the session's state is unknown, so it is retired rather than handed out again.
  const bool close = lastResult == CKR_TOKEN_NOT_PRESENT || lastResult == CKR_DEVICE_ERROR;
  if (close) (void)Fn()->C_CloseSession(handle);  // the handle goes whatever the module answers
  std::lock_guard<std::mutex> lock(poolLock_);
  if (close || lastResult == CKR_SESSION_HANDLE_INVALID) {
    log->LogMessage(2, ("ReleaseSessionHandle[" + Dec(openSessions_) + "] " + Hex(handle) + " token: " + Text() +
                        ", because of error: " + Logger::ResCodeToStr(lastResult))
                           .c_str());
    if (openSessions_ > 0) --openSessions_;
  } else {
    pool_.push_back(handle);
  }
  if (openSessions_ == 0) SetFlags(TOKEN_LOGGED_IN, false);
  poolSignal_.notify_all();
}

void TokenEntry::CloseAllSessions(Logger* log, const char* caller) {
  log = Or(log);
  std::unique_lock<std::mutex> lock(poolLock_);
  poolSignal_.wait(lock, [this] { return pool_.size() >= openSessions_; });
  log->LogMessage(
      2, ("Close all sessions: " + Dec(openSessions_) + ", token: " + Text() + ", called from: " + caller).c_str());
  for (CK_SESSION_HANDLE handle : pool_) Fn()->C_CloseSession(handle);
  pool_.clear();
  openSessions_ = 0;
  SetFlags(TOKEN_LOGGED_IN, false);
  ForgetKeys();
}

void TokenEntry::ClosePooledSessions() {
  ForgetKeys();
  std::lock_guard<std::mutex> lock(poolLock_);
  for (CK_SESSION_HANDLE handle : pool_) Fn()->C_CloseSession(handle);
  pool_.clear();
}

}  // namespace PKCS11
