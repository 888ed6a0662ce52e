/*
 * Carries the agent's requests to the daemon on sessions that are lent out and given back, and
 * forwards module log lines from a thread of its own, so that logging code does not wait for a
 * send. A request takes the idle session or opens a new one, and returns it whether or not the
 * send worked. The forwarder borrows from the same pool, so its thread must end before the pool is
 * finally emptied.
 */
#include "session_pool.h"

#include <p11agent/user_manager.h>

#include <bridge/ids.h>
#include <ipclink/client.h>

#include <vector>

namespace PKCS11 {

namespace {

constexpr const char* kSessionName = "PKCS11 User Manager";

bool Healthy(const BridgeSession* session) { return session->errorState() == bridge::SessionErrorNone; }

}  // namespace

// Idle sessions that have failed are closed on the way. Opening happens outside the lock, so a
// slow connect does not hold up other users of the pool.
BridgeSession* UserSessionPool::Take() {
  {
    std::lock_guard<std::mutex> g(lock_);
    while (!idle_.empty()) {
      BridgeSession* s = idle_.front();
      idle_.pop_front();
      if (Healthy(s)) return s;
      CommandSender::CloseSession(s);
    }
  }
  return CommandSender::Instance().OpenNewSession(kSessionName, kReadWriteModeBlocking);
}

void UserSessionPool::GiveBack(BridgeSession* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A second healthy session is closed, which keeps the idle list at one.
    if (Healthy(session) && idle_.empty()) {
      idle_.push_back(session);
      return;
    }
  }
  CommandSender::CloseSession(session);
}

void UserSessionPool::CloseAll() {
  std::lock_guard<std::mutex> g(lock_);
  for (BridgeSession* s : idle_) CommandSender::CloseSession(s);
  idle_.clear();
}

bool UserSessionPool::Send(uint32_t command, const std::string& payload, std::string* reply, int seconds) {
  BridgeSession* session = Take();
  if (session == nullptr) return false;
  const bool ok = session->__SendCommand(MODULE_TOKENS, command, payload.data(), static_cast<uint32_t>(payload.size()),
                                         reply, seconds);
  GiveBack(session);
  return ok;
}

void UserLogForwarder::Start() {
  std::lock_guard<std::mutex> g(lock_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread(&UserLogForwarder::Run, this);
}

void UserLogForwarder::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UserLogForwarder::Queue(std::string payload) {
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(std::move(payload));
  }
  wake_.notify_all();
}

std::size_t UserLogForwarder::Queued() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

void UserLogForwarder::Run() {
  BridgeSession* session = nullptr;
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> g(lock_);
      while (running_ && queue_.empty()) {
        // Returned before sleeping, so that a quiet log does not tie up a session.
        if (session != nullptr) {
          pool_.GiveBack(session);
          session = nullptr;
        }
        wake_.wait(g);
      }
      // Stop ends the thread here, even with lines still queued.
      if (!running_) break;
      // Takes the whole queue at once; sending then runs without the lock and Queue stays quick.
      batch.swap(queue_);
    }
    for (const std::string& payload : batch) {
      if (session == nullptr) session = pool_.Take();
      if (session == nullptr) continue;
      if (!session->__SendCommand(MODULE_TOKENS, kModuleLog, payload.data(), static_cast<uint32_t>(payload.size()),
                                  nullptr, UserSessionPool::kDefaultWait)) {
        // The pool closes the session if it has failed; the next line takes another.
        pool_.GiveBack(session);
        session = nullptr;
      }
    }
  }
  pool_.GiveBack(session);
}

}  // namespace PKCS11
