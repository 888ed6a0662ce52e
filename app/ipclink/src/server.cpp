// The daemon's end of the bridge: listener registry, accept thread, one worker thread per live command session
// (idle workers are reused), and the authoriser hook.
#include "accept_point.h"
#include "hello.h"
#include "server_internal.h"
#include "wire.h"

#include <bridge/command_stream.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <secret/secret_string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace {

using bridge::wire::destroy;

// The session whose requests the calling thread serves, read without a lock by everything that runs on behalf of a
// client (the event log asks for every record).
thread_local const BridgeSession* tServing = nullptr;

// Marks the thread as serving a session for as long as it is in scope, listeners' session-end calls included.
struct ServingMark {
  explicit ServingMark(const BridgeSession* s) { tServing = s; }
  ~ServingMark() { tServing = nullptr; }
  ServingMark(const ServingMark&) = delete;
  ServingMark& operator=(const ServingMark&) = delete;
};

struct IdleWorker {
  // Each idle worker has its own condition so that the one chosen is the one woken.
  std::condition_variable wake;
  BridgeSession* handed = nullptr;
  bool chosen = false;
};

class Server {
public:
  Server() { bridge::detail::poolCount(); }  // the pool is built first, so it outlives the server
  ~Server() { stopSessions(); }

  // Registry.
  void add(CommandListener* l);
  void del(CommandListener* l);
  bool authorise(BridgeSession* s, ModuleIdType module, uint32_t command);

  void init();
  void finit();

  std::optional<bridge::detail::CallingClient> callingClient();
  size_t liveCount() {
    std::lock_guard<std::mutex> g(lock_);
    return live_.size();
  }

private:
  enum class Hello { Bad, Command, Receiver };

  CommandListener* find(int32_t id) const {
    if (id >= 0 && id < 64) return table_[id];
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  template <class F>
  void forEachListener(F call) {
    std::shared_lock<std::shared_mutex> g(registryLock_);
    for (const auto& [id, l] : map_) {
      try {
        call(l);
      } catch (...) {
        // A listener's failure must not end the session loop or the daemon.
      }
    }
  }

  void acceptLoop();
  void workerMain(BridgeSession* first);
  void serveSession(BridgeSession* s);
  Hello applyHello(BridgeSession* s, uint32_t command, const std::string& payload);
  void registerSession(BridgeSession* s);
  void endSession(BridgeSession* s);
  // Takes a session out of the live list; false when it was not in it. Under lock_.
  bool unlinkLive(BridgeSession* s);
  // The same under lock_ of its own; true when the stop is on and the session was destroyed with it.
  bool removeLive(BridgeSession* s);
  bool overQuota(const BridgeSession* s) const;
  void stopSessions();

  // Registry.
  std::map<int32_t, CommandListener*> map_;
  CommandListener* table_[64] = {};
  std::shared_mutex registryLock_;
  std::atomic<CommandListener*> authoriser_{nullptr};

  // Server state.
  std::mutex lock_;
  std::condition_variable cond_;
  bool running_ = false;
  bool acceptWaiting_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread acceptThread_;
  bridge::detail::AcceptPoint accept_;
  std::list<BridgeSession*> live_;
  std::map<std::thread::id, BridgeSession*> threadMap_;

  // Workers.
  std::mutex idleLock_;
  std::condition_variable workersGone_;
  std::deque<IdleWorker*> idle_;
  bool workerStop_ = false;
  size_t workers_ = 0;
};

// A whole answer must be taken by the client within the request deadline.
int64_t answerDeadline() { return bridge::monotonicMs() + bridge::tuning::requestDeadlineMs(); }

Server& server() {
  static Server s;
  return s;
}

std::atomic<CallerLimits*> g_limits{nullptr};

// The commands of the budgets' table, before their listener runs them.
bool withinBudget(BridgeSession* s, uint32_t module, uint32_t command) {
  const bridge::BudgetedCommands* b = bridge::findBudgetedCommand(static_cast<int32_t>(module), command);
  return !b || _BridgeServerSide_WithinLimits(s, static_cast<int32_t>(module), command, b->cost);
}

void Server::add(CommandListener* l) {
  std::unique_lock<std::shared_mutex> g(registryLock_);
  if (map_.count(l->moduleId)) throw "Dup mod";
  map_.emplace(l->moduleId, l);
  if (l->moduleId == MODULE_ADMIN_AUTH) authoriser_ = l;
  if (l->moduleId >= 0 && l->moduleId < 64) table_[l->moduleId] = l;
}

void Server::del(CommandListener* l) {
  std::unique_lock<std::shared_mutex> g(registryLock_);
  const int32_t id = l->moduleId;
  map_.erase(id);
  if (id == MODULE_ADMIN_AUTH) authoriser_ = nullptr;
  if (id >= 0 && id < 64) table_[id] = nullptr;
}

bool Server::authorise(BridgeSession* s, ModuleIdType module, uint32_t command) {
  // Called from inside a listener, where the registry lock is already held shared.
  CommandListener* auth = authoriser_.load();
  if (!auth || !s) return false;
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU32(static_cast<uint32_t>(module));
  out.writeU32(command);
  std::string reply;
  bool allowed = false;
  try {
    allowed = auth->handleCommand(s, 0, payload, reply);
  } catch (...) {
    allowed = false;
  }
  if (!allowed) bridge::wire::writeResponse(s, CommandResponse::AccessDenied, reply, answerDeadline());
  return allowed;
}

void Server::init() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return;
    if (stopped_) {
      // A completed stop may be followed by a new start (test suites run several servers in one process).
      stopped_ = false;
      accept_.reset();
      bridge::detail::poolStart();
      std::lock_guard<std::mutex> w(idleLock_);
      workerStop_ = false;
    }
    stopping_ = false;
    running_ = true;
  }
  try {
    acceptThread_ = std::thread(&Server::acceptLoop, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
  }
}

void Server::acceptLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(lock_);
      if (!running_) break;
      while (live_.size() >= bridge::tuning::kMaxLiveSessions && running_) {
        acceptWaiting_ = true;
        cond_.wait(lk);
        acceptWaiting_ = false;
      }
      if (!running_) break;
    }
    BridgeSession* s = accept_.acceptOne();
    if (!s) continue;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (overQuota(s)) {
        destroy(s);
        continue;
      }
      live_.push_back(s);
    }
    {
      std::lock_guard<std::mutex> g(idleLock_);
      if (!idle_.empty()) {
        IdleWorker* w = idle_.front();
        idle_.pop_front();
        w->handed = s;
        w->chosen = true;
        w->wake.notify_one();
        continue;
      }
      ++workers_;
    }
    try {
      std::thread(&Server::workerMain, this, s).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> g(idleLock_);
        --workers_;
        workersGone_.notify_all();
      }
      if (!removeLive(s)) destroy(s);
    }
  }
  accept_.closeListener();
}

// One user other than root may not hold every slot of the server (its pooled receivers count too), and the last
// few slots are root's alone.
bool Server::overQuota(const BridgeSession* s) const {
  const uid_t uid = s->peer().uid;
  if (uid == 0) return false;
  const auto same =
      std::count_if(live_.begin(), live_.end(), [uid](const BridgeSession* x) { return x->peer().uid == uid; });
  if (static_cast<uint64_t>(same) + bridge::detail::poolCountOfUser(uid) >= bridge::tuning::sessionsPerUser())
    return true;
  const auto others =
      std::count_if(live_.begin(), live_.end(), [](const BridgeSession* x) { return x->peer().uid != 0; });
  return static_cast<uint32_t>(others) + bridge::tuning::kRootReservedSessions >= bridge::tuning::kMaxLiveSessions;
}

void Server::workerMain(BridgeSession* first) {
  BridgeSession* s = first;
  while (s) {
    serveSession(s);
    s = nullptr;
    IdleWorker self;
    std::unique_lock<std::mutex> lk(idleLock_);
    if (workerStop_) break;
    idle_.push_back(&self);
    self.wake.wait_for(lk, std::chrono::milliseconds(5000));
    if (self.chosen) {
      s = self.handed;
    } else {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    }
  }
  std::lock_guard<std::mutex> g(idleLock_);
  if (--workers_ == 0) workersGone_.notify_all();
}

Server::Hello Server::applyHello(BridgeSession* s, uint32_t command, const std::string& payload) {
  try {
    CommandStreamIn in(payload);
    if (in.readString() != bridge::detail::kProtocolVersion) return Hello::Bad;
    const uint32_t kind = in.readU32();
    std::string name = in.readString();
    bridge::AppInfo claimed;
    in.readAppInfo(claimed);
    // What the client says about itself is replaced by what the kernel says about it. Under the lock: a session
    // that ends reads the user of every live session.
    std::lock_guard<std::mutex> g(lock_);
    BridgeSessionAccess::setHello(s, kind, std::move(name), s->peer().app);
  } catch (const char*) {
    return Hello::Bad;  // a hello cut short ends the session like a wrong version
  }
  return command == bridge::SessionKindReceiver ? Hello::Receiver : Hello::Command;
}

void Server::registerSession(BridgeSession* s) {
  {
    std::lock_guard<std::mutex> g(lock_);
    threadMap_[std::this_thread::get_id()] = s;
  }
  forEachListener([s](CommandListener* l) { l->onSessionOpened(s); });
}

void Server::serveSession(BridgeSession* s) {
  ServingMark serving(s);
  uint32_t module = 0, command = 0;
  std::string payload, reply;
  bool registered = false, hello = false;
  // The buffer of a request counts against its user's budget until the request has been served.
  bridge::detail::BufferCharge charge(s->peer().uid);
  // A connection must send its first request within the hello deadline, or it is closed; every request, once
  // begun, must be complete within the request deadline.
  bridge::wire::RequestLimits limits;
  limits.firstByteDeadlineMs = bridge::monotonicMs() + bridge::tuning::helloDeadlineMs();
  limits.wholeFrameMs = bridge::tuning::requestDeadlineMs();
  limits.charge = &charge;
  if (!bridge::wire::readRequest(s, module, command, payload, limits)) {
    secret::wipe(payload);
    payload = std::string();
    charge.set(0);
    endSession(s);
    return;
  }
  limits.firstByteDeadlineMs = 0;  // an open session may wait for its next request as long as it likes
  for (;;) {
    uint32_t answer = CommandResponse::NoListener;
    if (module == MODULE_BRIDGE) {
      const Hello h = applyHello(s, command, payload);
      if (h == Hello::Bad) break;
      if (h == Hello::Receiver) {
        if (registered) {
          // Listeners that saw this session open must also see it leave the command service.
          {
            std::lock_guard<std::mutex> g(lock_);
            threadMap_.erase(std::this_thread::get_id());
          }
          forEachListener([s](CommandListener* l) { l->onSessionEnded(s); });
        }
        secret::wipe(payload);
        payload = std::string();
        charge.set(0);
        if (removeLive(s)) return;  // the server is stopping: the session is gone
        bridge::server::SendSession* r = bridge::detail::poolAdmit(s);
        if (!r) {
          destroy(s);  // stopping, or the user has all the receivers it may pool
          return;
        }
        bridge::wire::writeResponse(s, CommandResponse::Success, std::string(), answerDeadline());
        bridge::detail::poolReady(r);
        return;
      }
      answer = CommandResponse::Success;
      hello = true;
    }
    if (!registered) {
      if (!hello) {
        // A client that starts without a hello is still who the kernel says it is: a listener that looks for the
        // session's user must not find an empty name, which matches the checks of no user and of every one.
        std::lock_guard<std::mutex> g(lock_);
        BridgeSessionAccess::setHello(s, bridge::SessionKindCommand, std::string(), s->peer().app);
      }
      registerSession(s);
      registered = true;
    }
    if (module != MODULE_BRIDGE) {
      std::shared_lock<std::shared_mutex> g(registryLock_);
      if (CommandListener* l = find(static_cast<int32_t>(module))) {
        try {
          answer = withinBudget(s, module, command) && l->handleCommand(s, command, payload, reply)
                       ? CommandResponse::Success
                       : CommandResponse::HandlerFailed;
        } catch (...) {
          // A short payload or any other failure of the listener ends this request only.
          answer = CommandResponse::HandlerFailed;
        }
      }
    }
    // Requests and answers may carry passwords, PINs and keys: both buffers are overwritten once served.
    secret::wipe(payload);
    const bool written = bridge::wire::writeResponse(s, answer, reply, answerDeadline());
    secret::wipe(reply);
    if (!written) break;
    // Big buffers are not kept while the session waits for its next request, so idle sessions of other users hold
    // no memory; root's sessions reuse their reply buffer for the next big answer.
    if (reply.capacity() > (1u << 20) && s->peer().uid != 0) std::string().swap(reply);
    if (payload.capacity() > 64 * 1024) {
      std::string().swap(payload);
      charge.set(0);
    }
    if (!bridge::wire::readRequest(s, module, command, payload, limits)) break;
  }
  secret::wipe(payload);
  secret::wipe(reply);
  payload = std::string();
  charge.set(0);
  endSession(s);
}

void Server::endSession(BridgeSession* s) {
  {
    std::lock_guard<std::mutex> g(lock_);
    threadMap_.erase(std::this_thread::get_id());
  }
  forEachListener([s](CommandListener* l) { l->onSessionEnded(s); });
  // Leaving the live list and looking for another session of the user are one step: of two sessions of a user that
  // end together, the second to leave sees the first gone.
  bool otherOfUser = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    unlinkLive(s);
    const std::string& user = s->appInfo().userName;
    otherOfUser = std::any_of(live_.begin(), live_.end(),
                              [&user](const BridgeSession* x) { return x->appInfo().userName == user; });
  }
  if (!otherOfUser) forEachListener([s](CommandListener* l) { l->onUserGone(s); });
  // Out of the list, the stop no longer reaches it; it still waits for this worker.
  destroy(s);
}

bool Server::removeLive(BridgeSession* s) {
  std::lock_guard<std::mutex> g(lock_);
  if (!unlinkLive(s) || !stopping_) return false;
  destroy(s);
  return true;
}

bool Server::unlinkLive(BridgeSession* s) {
  const auto it = std::find(live_.begin(), live_.end(), s);
  if (it == live_.end()) return false;
  live_.erase(it);
  if (acceptWaiting_ && live_.size() + bridge::tuning::kResumeMargin < bridge::tuning::kMaxLiveSessions)
    cond_.notify_all();
  if (stopping_ && live_.empty()) cond_.notify_all();
  return true;
}

std::optional<bridge::detail::CallingClient> Server::callingClient() {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = threadMap_.find(std::this_thread::get_id());
  if (it == threadMap_.end()) return std::nullopt;
  return bridge::detail::CallingClient{it->second->appInfo(), it->second->peer().uid};
}

void Server::stopSessions() {
  bool wasRunning;
  {
    std::lock_guard<std::mutex> g(lock_);
    wasRunning = running_;
    if (running_) {
      running_ = false;
      accept_.stop();
      if (acceptWaiting_) cond_.notify_all();
    }
  }
  if (wasRunning && acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> g(idleLock_);
    workerStop_ = true;
    for (IdleWorker* w : idle_) w->wake.notify_one();
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    for (BridgeSession* s : live_) bridge::wire::disconnect(s);
    stopping_ = true;
  }
  // Receivers are closed before waiting for the sessions, so a listener that waits on a client's answer
  // returns instead of holding the stop for ever.
  bridge::detail::poolStop();
  {
    std::unique_lock<std::mutex> lk(lock_);
    cond_.wait(lk, [this] { return live_.empty(); });
  }
  {
    // No worker outlives the stop.
    std::unique_lock<std::mutex> lk(idleLock_);
    workersGone_.wait(lk, [this] { return workers_ == 0; });
  }
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = true;
}

void Server::finit() { stopSessions(); }

}  // namespace

void AddCommandListener(CommandListener* listener) { server().add(listener); }
void DelCommandListener(CommandListener* listener) { server().del(listener); }
void BridgeServerSide_init() { server().init(); }
void BridgeServerSide_finit() { server().finit(); }
bool BridgeServerSide_CallingUid(uid_t& uid) {
  if (!tServing) return false;
  uid = tServing->peer().uid;
  return true;
}
bool _BridgeServerSide_AuthSession(BridgeSession* session, ModuleIdType module, uint32_t command) {
  return ::server().authorise(session, module, command);
}
void BridgeServerSide_SetCallerLimits(CallerLimits* limits) { g_limits = limits; }
bool BridgeServerSide_CallerLimited(BridgeSession* session) {
  if (session == nullptr || session->peer().uid == 0) return false;
  CallerLimits* limits = g_limits.load();
  return !limits || !limits->exempt(session);
}
bool _BridgeServerSide_WithinLimits(BridgeSession* session, int32_t module, uint32_t command,
                                    bridge::RequestCost cost) {
  CallerLimits* limits = g_limits.load();
  return !limits || limits->mayRun(session, module, command, cost);
}

namespace bridge::detail {
std::optional<CallingClient> callingClient() { return ::server().callingClient(); }
size_t liveSessionCount() { return ::server().liveCount(); }
}  // namespace bridge::detail
