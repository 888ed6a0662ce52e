// The daemon's pool of command-receiver sessions, and the ways of reaching clients through it.
#include "server_internal.h"
#include "wire.h"

#include <ipclink/server_pool.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace bridge::server {

namespace {

// Two receivers belong to the same client when process id, user name and executable agree.
bool sameClient(const AppInfo& a, const AppInfo& b) {
  return a.processId == b.processId && a.userName == b.userName && a.exePath == b.exePath;
}

}  // namespace

class ReceiverPool {
public:
  using Match = std::function<bool(const SendSession&)>;

  ~ReceiverPool() {
    std::lock_guard<std::mutex> g(lock_);
    for (SendSession* r : list_)
      delete r;
    list_.clear();
  }

  void add(BridgeSession* s) {
    std::lock_guard<std::mutex> g(lock_);
    if (stopped_) {
      wire::destroy(s);  // handed over while the server stops
      return;
    }
    list_.push_back(new SendSession(s));
    cond_.notify_all();
  }

  void stop() {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
    for (SendSession* r : list_) {
      r->closed_ = true;
      wire::disconnect(r->session_);
    }
    cond_.notify_all();
  }

  void start() {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = false;
  }

  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return list_.size();
  }

  // A free matching receiver, marked busy; waits while only busy healthy ones match (see below); null otherwise.
  SendSession* take(const Match& match) {
    std::unique_lock<std::mutex> lk(lock_);
    bool signalled = false;
    for (;;) {
      SendSession* candidate = nullptr;
      SendSession* free = scan(match, candidate);
      if (free) {
        free->busy_ = 1;
        return free;
      }
      // A receiver that stays busy is waited for; a wake-up that still finds none free gives up.
      if (!candidate || signalled)
        return nullptr;
      signalled = cond_.wait_for(lk, std::chrono::milliseconds(5000)) == std::cv_status::no_timeout;
    }
  }

  void end(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    bool keep = false;
    if (healthy(*r)) {
      // Each client keeps at most two idle receivers.
      unsigned idle = 1;
      for (auto it = list_.begin(); it != list_.end();) {
        SendSession* x = *it;
        if (x != r && !x->busy_) {
          if (!healthy(*x)) {
            it = list_.erase(it);
            dropRef(x);
            continue;
          }
          if (sameClient(x->session_->appInfo(), r->session_->appInfo()))
            ++idle;
        }
        ++it;
      }
      keep = idle <= 2;
    }
    r->busy_ = 0;
    if (!keep) {
      const auto it = std::find(list_.begin(), list_.end(), r);
      if (it != list_.end()) {
        list_.erase(it);
        dropRef(r);
      }
    }
    cond_.notify_all();
  }

  void addRef(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    ++r->refs_;
  }

  void release(const std::vector<SendSession*>& records) {
    std::lock_guard<std::mutex> g(lock_);
    for (SendSession* r : records)
      dropRef(r);
  }

  bool isClosed(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    return r->closed_;
  }

private:
  static bool healthy(const SendSession& r) { return !r.closed_ && r.session_->errorState() == SessionErrorNone; }

  void dropRef(SendSession* r) {
    if (--r->refs_ == 0)
      delete r;
  }

  SendSession* scan(const Match& match, SendSession*& busyCandidate) {
    for (auto it = list_.begin(); it != list_.end();) {
      SendSession* r = *it;
      if (!match(*r)) {
        ++it;
        continue;
      }
      if (r->busy_) {
        if (!busyCandidate && healthy(*r))
          busyCandidate = r;
        ++it;
        continue;
      }
      if (healthy(*r))
        return r;
      it = list_.erase(it);
      dropRef(r);
    }
    return nullptr;
  }

  std::mutex lock_;
  std::condition_variable cond_;
  std::list<SendSession*> list_;
  bool stopped_ = false;
};

namespace {

ReceiverPool& pool() {
  static ReceiverPool p;
  return p;
}

// Sends one request on a borrowed receiver and reads the code; the reply goes to `reply` (dropped when null).
uint32_t exchange(SendSession* r, uint32_t module, uint32_t command, const std::string& payload, std::string* reply,
                  int seconds) {
  BridgeSession* s = r->session();
  if (!wire::writeRequest(s, module, command, payload.data(), static_cast<uint32_t>(payload.size()), seconds))
    return CommandResponse::IoFailure;
  return wire::readResponse(s, reply, seconds);
}

// Receivers of a client none of `tried` belongs to, optionally only of one verified user.
ReceiverPool::Match untriedClient(const std::vector<SendSession*>& tried, std::optional<uid_t> uid) {
  return [&tried, uid](const SendSession& r) {
    if (uid && r.session()->peer().uid != *uid)
      return false;
    for (const SendSession* t : tried)
      if (t == &r || sameClient(t->session()->appInfo(), r.session()->appInfo()))
        return false;
    return true;
  };
}

ReceiverPool::Match ofClient(const AppInfo& app) {
  return [app](const SendSession& r) { return sameClient(r.session()->appInfo(), app); };
}

}  // namespace

SendSession::~SendSession() { wire::destroy(session_); }

SendSession* SendSession::Begin() {
  return pool().take([](const SendSession&) { return true; });
}

SendSession* SendSession::BeginWithApp(const AppInfo& app) { return pool().take(ofClient(app)); }

void SendSession::End(SendSession* receiver) {
  if (receiver)
    pool().end(receiver);
}

CommandResponse::RespCode SendSession::SendServerCommand(ModuleIdType module, uint32_t command,
                                                         const std::string& payload, std::string* reply,
                                                         int timeoutSeconds) {
  return static_cast<CommandResponse::RespCode>(
      exchange(this, static_cast<uint32_t>(module), command, payload, reply, timeoutSeconds));
}

bool NotifyClientAndWaitResponse(NotificationIdType id, std::string& text, int timeoutSeconds) {
  ReceiverPool& p = pool();
  const std::optional<detail::CallingClient> caller = detail::callingClient();
  // An answer for a user's request may only come from that user's front ends.
  const std::optional<uid_t> onlyUid = caller ? std::optional<uid_t>(caller->uid) : std::nullopt;
  std::vector<SendSession*> tried;
  SendSession* r = caller ? p.take(ofClient(caller->app)) : nullptr;
  bool answered = false;
  for (;;) {
    if (!r) {
      r = p.take(untriedClient(tried, onlyUid));
      if (!r)
        break;
      p.addRef(r);
      tried.push_back(r);
    }
    std::string reply;
    const uint32_t code = exchange(r, MODULE_NOTIFICATIONS, id, text, &reply, timeoutSeconds);
    if (code == CommandResponse::Success) {
      text.swap(reply);
      p.end(r);
      answered = true;
      break;
    }
    const uint32_t state = r->session()->errorState();
    if (state == SessionErrorReadTimeout || state == SessionErrorWriteTimeout) {
      p.end(r);  // the client was asked and did not answer in time: nobody else is asked
      break;
    }
    if (state != SessionErrorNone || p.isClosed(r)) {
      if (SendSession* next = p.take(ofClient(r->session()->appInfo()))) {
        p.end(r);
        r = next;
        continue;
      }
    }
    p.end(r);
    r = nullptr;
  }
  p.release(tried);
  return answered;
}

namespace {

// A request to every client process that has a receiver `accept` takes, once each.
void sendToAllWhere(ModuleIdType module, uint32_t command, const std::string& payload, int timeoutSeconds,
                    const std::function<bool(const BridgeSession&)>& accept) {
  ReceiverPool& p = pool();
  std::vector<SendSession*> tried;
  const ReceiverPool::Match untried = untriedClient(tried, std::nullopt);
  for (;;) {
    SendSession* r = p.take([&](const SendSession& x) { return accept(*x.session()) && untried(x); });
    if (!r)
      break;
    p.addRef(r);
    tried.push_back(r);
    for (;;) {
      exchange(r, static_cast<uint32_t>(module), command, payload, nullptr, timeoutSeconds);
      if (r->session()->errorState() == SessionErrorNone && !p.isClosed(r))
        break;
      SendSession* next = p.take(ofClient(r->session()->appInfo()));
      if (!next)
        break;
      p.end(r);
      r = next;
    }
    p.end(r);
  }
  p.release(tried);
}

}  // namespace

void SendCommandToAllClients(ModuleIdType module, uint32_t command, const std::string& payload, int timeoutSeconds) {
  sendToAllWhere(module, command, payload, timeoutSeconds, [](const BridgeSession&) { return true; });
}

void NotifyClients(NotificationIdType id, const std::string& payload, int timeoutSeconds) {
  SendCommandToAllClients(MODULE_NOTIFICATIONS, id, payload, timeoutSeconds);
}

void NotifyClientsWhere(NotificationIdType id, const std::string& payload, int timeoutSeconds,
                        const std::function<bool(const BridgeSession&)>& accept) {
  sendToAllWhere(MODULE_NOTIFICATIONS, id, payload, timeoutSeconds, accept);
}

}  // namespace bridge::server

namespace bridge::detail {
void poolAdd(BridgeSession* s) { server::pool().add(s); }
void poolStop() { server::pool().stop(); }
void poolStart() { server::pool().start(); }
size_t poolCount() { return server::pool().count(); }
}  // namespace bridge::detail
