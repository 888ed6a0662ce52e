// A front end's command receiver: sessions over which the daemon sends requests and notifications to this
// process, each served by a thread of its own (at most 33).
#include "hello.h"
#include "wire.h"

#include <ipclink/client.h>
#include <ipclink/receiver.h>
#include <secret/secret_string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace bridge::client {

namespace {

constexpr uint64_t kMaxReceiverThreads = 33;
constexpr char kReceiverSessionName[] = "command receiver";

class Receiver {
public:
  ~Receiver() { fini(); }

  void add(CommandListener* l) {
    std::unique_lock<std::shared_mutex> g(registryLock_);
    bool connectedNow;
    {
      std::lock_guard<std::mutex> s(stateLock_);
      connectedNow = enabled_ && connected_;
    }
    if (connectedNow) l->onReceiverConnected();
    if (listeners_.count(l->moduleId)) throw "Dup mod";
    listeners_.emplace(l->moduleId, l);
  }

  void del(CommandListener* l) {
    std::unique_lock<std::shared_mutex> g(registryLock_);
    listeners_.erase(l->moduleId);
  }

  void init() {
    {
      std::lock_guard<std::mutex> g(stateLock_);
      enabled_ = true;
    }
    startThread();
  }

  void fini() {
    {
      std::lock_guard<std::mutex> g(stateLock_);
      enabled_ = false;
      stateCond_.notify_all();
    }
    std::unique_lock<std::mutex> lk(threadLock_);
    for (RecvSession* h : holders_)
      if (BridgeSession* s = h->session.load()) wire::closePipe(s);
    threadCond_.wait(lk, [this] { return threads_ == 0; });
    lk.unlock();
    // A later start connects anew and tells the listeners so again.
    std::lock_guard<std::mutex> g(stateLock_);
    connected_ = false;
  }

private:
  bool startThread() {
    {
      std::lock_guard<std::mutex> g(threadLock_);
      if (threads_ >= kMaxReceiverThreads) return false;
      ++threads_;
    }
    try {
      std::thread(&Receiver::threadMain, this).detach();
      return true;
    } catch (const std::system_error&) {
      threadEnded();
      return false;
    }
  }

  void threadEnded() {
    std::lock_guard<std::mutex> g(threadLock_);
    if (--threads_ == 0) threadCond_.notify_all();
  }

  bool enabled() {
    std::lock_guard<std::mutex> g(stateLock_);
    return enabled_;
  }

  RecvSession* openSession() {
    BridgeSession* s;
    {
      std::lock_guard<std::mutex> g(CommandSender::Instance().connectLock());
      s = wire::clientConnect(kReadWriteModeBlocking);
    }
    if (!s) return nullptr;
    const std::string hello = detail::helloPayload(SessionKindReceiver, kReceiverSessionName, AppInfo::get());
    if (!s->__SendCommand(MODULE_BRIDGE, SessionKindReceiver, hello.data(), static_cast<uint32_t>(hello.size()),
                          nullptr)) {
      wire::destroy(s);
      return nullptr;
    }
    auto* holder = new RecvSession;
    holder->session = s;
    return holder;
  }

  void dropHolder(RecvSession*& holder) {
    if (!holder) return;
    {
      std::lock_guard<std::mutex> g(threadLock_);
      holders_.remove(holder);
    }
    wire::destroy(holder->session.load());
    delete holder;
    holder = nullptr;
  }

  template <class F>
  void forEachListener(F call) {
    for (const auto& [id, l] : listeners_) {
      try {
        call(l);
      } catch (...) {
        // A listener's failure does not reach the receiver.
      }
    }
  }

  void threadMain() {
    RecvSession* holder = nullptr;
    bool successorStarted = false;
    bool drop = false;
    uint32_t module = 0, command = 0;
    std::string payload, reply;
    for (;;) {
      if (drop) {
        dropHolder(holder);
        if (successorStarted) break;
        drop = false;
      }
      if (!enabled()) break;
      if (!holder) {
        holder = openSession();
        std::shared_lock<std::shared_mutex> g(registryLock_);
        if (!holder) {
          bool tell = false;
          {
            std::lock_guard<std::mutex> s(stateLock_);
            tell = connected_;
            connected_ = false;
          }
          if (tell) forEachListener([](CommandListener* l) { l->onReceiverDisconnected(); });
          g.unlock();
          std::unique_lock<std::mutex> s(stateLock_);
          if (enabled_) stateCond_.wait_for(s, std::chrono::milliseconds(1000));
          continue;
        }
        bool tell = false;
        {
          std::lock_guard<std::mutex> s(stateLock_);
          tell = !connected_;
          connected_ = true;
        }
        if (tell) forEachListener([](CommandListener* l) { l->onReceiverConnected(); });
        g.unlock();
        std::lock_guard<std::mutex> t(threadLock_);
        holders_.push_back(holder);
      }
      if (!enabled()) break;
      if (!wire::readRequest(holder->session.load(), module, command, payload)) {
        secret::wipe(payload);
        drop = true;
        continue;
      }
      // A request that waits for the user must not block the next one: a successor waits meanwhile.
      if (!successorStarted) successorStarted = startThread();
      uint32_t answer = CommandResponse::NoListener;
      if (module == MODULE_BRIDGE) {
        answer = CommandResponse::Success;
      } else {
        std::shared_lock<std::shared_mutex> g(registryLock_);
        const auto it = listeners_.find(static_cast<int32_t>(module));
        if (it != listeners_.end()) {
          try {
            answer = it->second->handleCommand(holder, command, payload, reply) ? CommandResponse::Success
                                                                                : CommandResponse::HandlerFailed;
          } catch (...) {
            // A short payload or any other failure of the listener ends this request only.
            answer = CommandResponse::HandlerFailed;
          }
        }
      }
      if (!wire::writeResponse(holder->session.load(), answer, reply)) drop = true;
      // A request or its answer may hold a PIN (the user-session token calls); the buffers live as long as the
      // thread.
      secret::wipe(payload);
      secret::wipe(reply);
    }
    secret::wipe(payload);
    dropHolder(holder);
    threadEnded();
  }

  // State.
  bool enabled_ = false;
  bool connected_ = false;
  std::mutex stateLock_;
  std::condition_variable stateCond_;
  // Threads.
  uint64_t threads_ = 0;
  std::list<RecvSession*> holders_;
  std::mutex threadLock_;
  std::condition_variable threadCond_;
  // Listeners.
  std::map<int32_t, CommandListener*> listeners_;
  std::shared_mutex registryLock_;
};

// The receiver outlives every listener: listeners held by other libraries' static objects leave it while the
// process exits, after this file's statics are gone. Only its threads stop at exit; the object itself stays.
Receiver& receiver() {
  static Receiver* const r = new Receiver;
  struct StopAtExit {
    ~StopAtExit() { r->fini(); }
  };
  static StopAtExit stop;
  return *r;
}

}  // namespace

void AddCommandListener(CommandListener* listener) { receiver().add(listener); }
void DelCommandListener(CommandListener* listener) { receiver().del(listener); }
void CommandReceiver_init() { receiver().init(); }
void CommandReceiver_fini() { receiver().fini(); }

void SwapSessions(RecvSession* a, RecvSession* b) {
  if (!a || !b || a == b) return;
  BridgeSession* sa = a->session.load();
  a->session = b->session.load();
  b->session = sa;
}

}  // namespace bridge::client
