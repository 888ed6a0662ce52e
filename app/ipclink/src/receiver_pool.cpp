// The daemon's pool of command-receiver sessions, and the ways of reaching clients through it.
#include "server_internal.h"
#include "wire.h"

#include <ipclink/server_pool.h>
#include <ipclink/tuning.h>
#include <secret/secret_string.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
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

  ReceiverPool() {
    std::lock_guard<std::mutex> g(lock_);
    startWatcher();
  }

  ~ReceiverPool() {
    {
      std::lock_guard<std::mutex> g(lock_);
      quit_ = true;
      poke();
    }
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (SendSession* r : list_) delete r;
    list_.clear();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // Enters a receiver session, still busy so that nobody sends on it before its hello is answered; null when the
  // pool is stopped or the peer's user already has all the receivers it may pool.
  SendSession* admit(BridgeSession* s) {
    std::lock_guard<std::mutex> g(lock_);
    if (stopped_) return nullptr;
    const uid_t uid = s->peer().uid;
    if (uid != 0) {
      size_t ofUser = 0, ofUsers = 0;
      for (const SendSession* r : list_) {
        if (r->closed_) continue;
        const uid_t u = r->session_->peer().uid;
        ofUser += u == uid;
        ofUsers += u != 0;
      }
      if (ofUser >= tuning::kMaxReceiversPerUser || ofUsers >= tuning::kMaxReceiversOfUsers) return nullptr;
    }
    startWatcher();
    auto* r = new SendSession(s);
    r->busy_ = 1;
    r->serial_ = ++serial_;
    list_.push_back(r);
    return r;
  }

  // The hello of an admitted receiver is answered: it may be borrowed now.
  void ready(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    r->busy_ = 0;
    if (!healthy(*r, false)) {
      // The answer to its hello could not be written.
      const auto it = std::find(list_.begin(), list_.end(), r);
      if (it != list_.end()) {
        list_.erase(it);
        dropRef(r);
      }
      return;
    }
    poke();
    cond_.notify_all();
  }

  // Borrowed receivers stay until their borrowers give them back; free ones are dropped now, so none of them
  // lingers into a later start.
  void stop() {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
    for (auto it = list_.begin(); it != list_.end();) {
      SendSession* r = *it;
      r->closed_ = true;
      wire::disconnect(r->session_);
      if (r->busy_) {
        ++it;
        continue;
      }
      it = list_.erase(it);
      dropRef(r);
    }
    poke();
    cond_.notify_all();
  }

  void start() {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = false;
  }

  size_t idleCount() {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<size_t>(
        std::count_if(list_.begin(), list_.end(), [](const SendSession* r) { return !r->busy_ && !r->closed_; }));
  }

  size_t count(std::optional<uid_t> uid = std::nullopt) {
    std::lock_guard<std::mutex> g(lock_);
    if (!uid) return list_.size();
    return static_cast<size_t>(std::count_if(list_.begin(), list_.end(), [&](const SendSession* r) {
      return !r->closed_ && r->session_->peer().uid == *uid;
    }));
  }

  // A free matching receiver, marked busy. While only busy healthy ones match it waits for one to come free, but
  // not past `deadlineMs` and not after a wake-up that still finds none free; null otherwise.
  SendSession* take(const Match& match, int64_t deadlineMs) {
    std::unique_lock<std::mutex> lk(lock_);
    bool signalled = false;
    for (;;) {
      SendSession* candidate = nullptr;
      SendSession* free = scan(match, candidate);
      if (free) {
        free->busy_ = 1;
        // A new serial per loan: what the watcher polled before it (the reply this loan reads) is stale after.
        free->serial_ = ++serial_;
        poke();
        return free;
      }
      const int64_t left = deadlineMs - monotonicMs();
      if (!candidate || signalled || left <= 0) return nullptr;
      signalled =
          cond_.wait_for(lk, std::chrono::milliseconds(std::min<int64_t>(left, 5000))) == std::cv_status::no_timeout;
    }
  }

  void end(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    bool keep = false;
    if (healthy(*r, true)) {
      // Each client keeps at most two idle receivers.
      unsigned idle = 1;
      for (auto it = list_.begin(); it != list_.end();) {
        SendSession* x = *it;
        if (x != r && !x->busy_) {
          if (!healthy(*x, true)) {
            it = list_.erase(it);
            dropRef(x);
            continue;
          }
          if (sameClient(x->session_->appInfo(), r->session_->appInfo())) ++idle;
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
    poke();
    cond_.notify_all();
  }

  void addRef(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    ++r->refs_;
  }

  void release(const std::vector<SendSession*>& records) {
    std::lock_guard<std::mutex> g(lock_);
    for (SendSession* r : records) dropRef(r);
  }

  bool isClosed(SendSession* r) {
    std::lock_guard<std::mutex> g(lock_);
    return r->closed_;
  }

private:
  // A free receiver must also be quiet: a client that has hung up, failed or sends unasked is not healthy.
  static bool healthy(const SendSession& r, bool probe) {
    if (r.closed_ || r.session_->errorState() != SessionErrorNone) return false;
    return !probe || BridgeSessionAccess::endpoint(r.session_).quietAndOpen();
  }

  void dropRef(SendSession* r) {
    if (--r->refs_ == 0) delete r;
  }

  SendSession* scan(const Match& match, SendSession*& busyCandidate) {
    for (auto it = list_.begin(); it != list_.end();) {
      SendSession* r = *it;
      if (!match(*r)) {
        ++it;
        continue;
      }
      if (r->busy_) {
        if (!busyCandidate && healthy(*r, false)) busyCandidate = r;
        ++it;
        continue;
      }
      if (healthy(*r, true)) return r;
      it = list_.erase(it);
      dropRef(r);
    }
    return nullptr;
  }

  // Tells the watcher that the set of free receivers changed (called under the lock).
  void poke() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  void startWatcher() {
    if (watcher_.joinable() || quit_) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return;  // without the watcher, dead receivers still leave at the next scan
    // The watcher takes no signals: the pool may come to life before the program has chosen which thread
    // handles them (a daemon that waits for SIGINT/SIGTERM with sigwait would otherwise be killed through it).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      watcher_ = std::thread(&ReceiverPool::watch, this);
    } catch (const std::system_error&) {
      ::close(wakeFd_);
      wakeFd_ = -1;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // Drops a free receiver as soon as its client hangs up or sends unasked, so a dead client's sessions do not
  // hold descriptors until the next borrower happens to scan them.
  void watch() {
    std::vector<pollfd> fds;
    std::vector<std::pair<SendSession*, uint64_t>> who;
    std::unique_lock<std::mutex> lk(lock_);
    while (!quit_) {
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      who.clear();
      for (SendSession* r : list_)
        if (!r->busy_ && !r->closed_) {
          fds.push_back(pollfd{r->session_->GetSysHandle(), static_cast<short>(POLLIN | POLLRDHUP), 0});
          who.emplace_back(r, r->serial_);
        }
      lk.unlock();
      while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {}
      uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
      lk.lock();
      bool dropped = false;
      for (size_t i = 0; i < who.size(); ++i) {
        if (!fds[i + 1].revents) continue;
        const auto it = std::find(list_.begin(), list_.end(), who[i].first);
        if (it == list_.end() || (*it)->serial_ != who[i].second || (*it)->busy_)
          continue;  // gone, replaced or lent meanwhile (perhaps lent and back: a new serial)
        SendSession* r = *it;
        list_.erase(it);
        wire::closePipe(r->session_);
        dropRef(r);
        dropped = true;
      }
      if (dropped) cond_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable cond_;
  std::list<SendSession*> list_;
  bool stopped_ = false;
  bool quit_ = false;
  uint64_t serial_ = 0;
  int wakeFd_ = -1;
  std::thread watcher_;
};

namespace {

ReceiverPool& pool() {
  static ReceiverPool p;
  return p;
}

// The wait of a call to receivers that was given `seconds` (0 or negative: the receiver wait).
int64_t waitMsFor(int seconds) {
  return seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : static_cast<int64_t>(tuning::receiverWaitMs());
}

int64_t deadlineFor(int seconds) { return monotonicMs() + waitMsFor(seconds); }

// A notification to all takes at most this many of its per-client waits, however many clients are slow.
constexpr int64_t kBroadcastWaits = 4;

// Sends one request on a borrowed receiver and reads the code by `deadlineMs`; the reply goes to `reply`
// (dropped when null) and counts against the client user's buffer budget while it arrives.
uint32_t exchange(SendSession* r, uint32_t module, uint32_t command, const std::string& payload, std::string* reply,
                  int64_t deadlineMs) {
  BridgeSession* s = r->session();
  if (payload.size() > UINT32_MAX ||
      !wire::writeRequest(s, module, command, payload.data(), static_cast<uint32_t>(payload.size()),
                          wire::untilMs(deadlineMs)))
    return CommandResponse::IoFailure;
  detail::BufferCharge charge(s->peer().uid);
  const uint32_t code = wire::readResponse(s, reply, wire::untilMs(deadlineMs), &charge);
  // An answer cut short may hold part of a secret (a PIN, a key a user-session module read).
  if (code != CommandResponse::Success && reply) secret::wipe(*reply);
  return code;
}

// Receivers of a client none of `tried` belongs to, optionally only of one verified user.
ReceiverPool::Match untriedClient(const std::vector<SendSession*>& tried, std::optional<uid_t> uid) {
  return [&tried, uid](const SendSession& r) {
    if (uid && r.session()->peer().uid != *uid) return false;
    for (const SendSession* t : tried)
      if (t == &r || sameClient(t->session()->appInfo(), r.session()->appInfo())) return false;
    return true;
  };
}

ReceiverPool::Match ofClient(const AppInfo& app) {
  return [app](const SendSession& r) { return sameClient(r.session()->appInfo(), app); };
}

}  // namespace

SendSession::~SendSession() { wire::destroy(session_); }

SendSession* SendSession::Begin() {
  return pool().take([](const SendSession&) { return true; }, deadlineFor(0));
}

SendSession* SendSession::BeginWithApp(const AppInfo& app) { return pool().take(ofClient(app), deadlineFor(0)); }

void SendSession::End(SendSession* receiver) {
  if (receiver) pool().end(receiver);
}

CommandResponse::RespCode SendSession::SendServerCommand(ModuleIdType module, uint32_t command,
                                                         const std::string& payload, std::string* reply,
                                                         int timeoutSeconds) {
  return static_cast<CommandResponse::RespCode>(
      exchange(this, static_cast<uint32_t>(module), command, payload, reply, deadlineFor(timeoutSeconds)));
}

bool NotifyClientAndWaitResponse(NotificationIdType id, std::string& text, int timeoutSeconds) {
  ReceiverPool& p = pool();
  const std::optional<detail::CallingClient> caller = detail::callingClient();
  // An answer for a user's request may only come from that user's front ends.
  const std::optional<uid_t> onlyUid = caller ? std::optional<uid_t>(caller->uid) : std::nullopt;
  const int64_t deadline = deadlineFor(timeoutSeconds);
  std::vector<SendSession*> tried;
  SendSession* r = caller ? p.take(ofClient(caller->app), deadline) : nullptr;
  bool answered = false;
  for (;;) {
    if (!r) {
      if (monotonicMs() >= deadline) break;  // the call's time is up: no more clients are asked
      r = p.take(untriedClient(tried, onlyUid), deadline);
      if (!r) break;
      p.addRef(r);
      tried.push_back(r);
    }
    std::string reply;
    const uint32_t code = exchange(r, MODULE_NOTIFICATIONS, id, text, &reply, deadline);
    if (code == CommandResponse::Success) {
      text.swap(reply);
      secret::wipe(reply);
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
      if (SendSession* next = p.take(ofClient(r->session()->appInfo()), deadline)) {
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

bool NotifyUserClientAndWaitResponse(NotificationIdType id, std::string& text, int timeoutSeconds, uid_t uid) {
  ReceiverPool& p = pool();
  const int64_t deadline = deadlineFor(timeoutSeconds);
  std::vector<SendSession*> tried;
  bool answered = false;
  while (!answered && monotonicMs() < deadline) {
    SendSession* r = p.take(untriedClient(tried, uid), deadline);
    if (!r) break;
    p.addRef(r);
    tried.push_back(r);
    std::string reply;
    if (exchange(r, MODULE_NOTIFICATIONS, id, text, &reply, deadline) == CommandResponse::Success) {
      text.swap(reply);
      secret::wipe(reply);
      answered = true;
    }
    const uint32_t state = r->session()->errorState();
    p.end(r);
    if (state == SessionErrorReadTimeout || state == SessionErrorWriteTimeout) break;  // asked, and out of time
  }
  p.release(tried);
  return answered;
}

namespace {

// A request to every client process that has a receiver `accept` takes, once each. Each client gets the whole wait
// for its own exchange; one that lets it pass is dropped and its user's other clients wait until every other user's
// have been reached, so no user's silent front ends keep the others' from hearing. The whole call still ends
// within a few waits.
void sendToAllWhere(ModuleIdType module, uint32_t command, const std::string& payload, int timeoutSeconds,
                    const std::function<bool(const BridgeSession&)>& accept) {
  ReceiverPool& p = pool();
  const int64_t callDeadline = monotonicMs() + kBroadcastWaits * waitMsFor(timeoutSeconds);
  std::vector<SendSession*> tried;
  std::vector<uid_t> outOfTime;  // users one of whose clients let its wait pass
  bool deferring = true;
  const ReceiverPool::Match untried = untriedClient(tried, std::nullopt);
  const ReceiverPool::Match wanted = [&](const SendSession& x) {
    if (!accept(*x.session()) || !untried(x)) return false;
    return !deferring || std::find(outOfTime.begin(), outOfTime.end(), x.session()->peer().uid) == outOfTime.end();
  };
  for (;;) {
    if (monotonicMs() >= callDeadline) break;  // the clients not reached yet miss this one
    const int64_t deadline = std::min(deadlineFor(timeoutSeconds), callDeadline);
    SendSession* r = p.take(wanted, deadline);
    if (!r) {
      if (!deferring || outOfTime.empty()) break;
      deferring = false;  // now the clients of users that were slow
      continue;
    }
    p.addRef(r);
    tried.push_back(r);
    for (;;) {
      exchange(r, static_cast<uint32_t>(module), command, payload, nullptr, deadline);
      if (r->session()->errorState() == SessionErrorNone && !p.isClosed(r)) break;
      const uint32_t state = r->session()->errorState();
      if (state == SessionErrorReadTimeout || state == SessionErrorWriteTimeout) {
        outOfTime.push_back(r->session()->peer().uid);
        break;  // out of time: another receiver of the same client would not fare better
      }
      SendSession* next = p.take(ofClient(r->session()->appInfo()), deadline);
      if (!next) break;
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
server::SendSession* poolAdmit(BridgeSession* s) { return server::pool().admit(s); }
void poolReady(server::SendSession* r) { server::pool().ready(r); }
void poolStop() { server::pool().stop(); }
void poolStart() { server::pool().start(); }
size_t poolCount() { return server::pool().count(); }
size_t poolCountOfUser(uid_t uid) { return server::pool().count(uid); }
size_t poolIdleCount() { return server::pool().idleCount(); }
}  // namespace bridge::detail
