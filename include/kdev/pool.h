#pragma once
// Several connections to one control device, shared by the threads that make requests. The kernel host serves
// each connection on a thread of its own, so requests from different threads are answered at the same time, while
// one connection carries one request at a time. A caller takes an idle connection, opens another while there are
// fewer than the limit, or waits for one to come free; a thread's requests still reach the host in its order, as
// each returns only with its answer.
#include <kdev/client.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kdev {

class CallPool {
public:
  // Opens one more connection ready for requests (its connect and its own handshake done within `deadline`), or
  // gives -1.
  using Opener = std::function<int(Deadline deadline)>;

  explicit CallPool(size_t limit) : limit_(limit ? limit : 1) {}
  ~CallPool() { close(); }
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Starts with `first`, closed by the pool when `owned` (else only shut down when it must go); `open` makes the
  // others. A running pool is closed first.
  void start(int first, bool owned, Opener open) {
    close();
    std::lock_guard lock(mu_);
    conns_.push_back(std::make_unique<Conn>(Conn{first, owned, true, false}));
    opener_ = std::move(open);
    closing_ = false;
  }

  // One request and its answer (kdev::transact's terms) on a free connection, or with `first_only` on the first
  // one (what binds to the connection itself). A connection whose exchange failed is dropped, as it may still
  // hold a late answer; errno says why: ESHUTDOWN once closed, ETIMEDOUT at the deadline, ENOTCONN without any
  // connection left.
  Xfer transact(uint32_t code, const void* in, size_t in_len, uint32_t out_size, void* out, size_t out_cap,
                uint32_t* status, size_t* out_len, Deadline deadline, bool first_only = false) {
    if (in_len + kRequestHeaderSize > kMaxMessage) {
      errno = EMSGSIZE;
      return Xfer::error;
    }
    Conn* conn = take(deadline, first_only);
    if (!conn) return Xfer::error;
    const Xfer x = kdev::transact(conn->fd, code, in, in_len, out_size, out, out_cap, status, out_len, deadline);
    const int saved = errno;
    give_back(conn, x == Xfer::ok);
    errno = saved;
    return x;
  }

  // Ends every wait at once: requests in flight see their connection shut down, callers waiting for one leave
  // with ESHUTDOWN. Returns once no caller is left inside, every connection closed.
  void close() {
    std::unique_lock lock(mu_);
    closing_ = true;
    for (const auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
    cv_.notify_all();
    // Each caller inside leaves at its own deadline at the latest; the shutdown ends their exchanges at once.
    cv_.wait(lock, [this] { return users_ == 0; });
    for (const auto& c : conns_)
      if (c->owned) ::close(c->fd);
    conns_.clear();
    opener_ = nullptr;
  }

  // The first connection's descriptor, -1 when it is gone or the pool is closed.
  int first() const {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_)
      if (c->first && !closing_) return c->fd;
    return -1;
  }
  size_t connections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

private:
  struct Conn {
    int fd;
    bool owned;
    bool first;
    bool busy;
  };

  Conn* take(Deadline deadline, bool first_only) {
    std::unique_lock lock(mu_);
    ++users_;
    auto leave = [&](int why) -> Conn* {
      --users_;
      cv_.notify_all();
      errno = why;
      return nullptr;
    };
    // One try to open per request: a host that refuses connections is not asked again and again.
    bool may_open = !first_only;
    for (;;) {
      if (closing_) return leave(ESHUTDOWN);
      bool any = opening_ > 0;
      for (const auto& c : conns_) {
        if (first_only && !c->first) continue;
        any = true;
        if (c->busy) continue;
        c->busy = true;
        return c.get();
      }
      if (may_open && opener_ && conns_.size() + opening_ < limit_) {
        may_open = false;
        ++opening_;
        const Opener open = opener_;
        lock.unlock();
        const int fd = open(deadline);
        lock.lock();
        --opening_;
        cv_.notify_all();
        if (fd >= 0) {
          if (closing_) {
            ::close(fd);
            return leave(ESHUTDOWN);
          }
          conns_.push_back(std::make_unique<Conn>(Conn{fd, true, false, true}));
          return conns_.back().get();
        }
        continue;
      }
      if (!any) return leave(ENOTCONN);
      size_t& waiting = first_only ? waiting_first_ : waiting_any_;
      ++waiting;
      bool timed_out = false;
      if (deadline == kNoDeadline)
        cv_.wait(lock);
      else
        timed_out =
            cv_.wait_until(lock, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline;
      --waiting;
      if (timed_out) return leave(ETIMEDOUT);
    }
  }

  void give_back(Conn* conn, bool ok) {
    std::lock_guard lock(mu_);
    if (ok) {
      conn->busy = false;
    } else {
      shutdown(conn->fd, SHUT_RDWR);
      if (conn->owned) ::close(conn->fd);
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() != conn) continue;
        conns_.erase(it);
        break;
      }
    }
    --users_;
    // One freed connection serves one waiter: waking them all only sends the others back to sleep. A waiter for the
    // first connection may not take this one, and a closing pool waits for the last user: everyone hears those.
    if (closing_ || waiting_first_ != 0 || !ok)
      cv_.notify_all();
    else if (waiting_any_ != 0)
      cv_.notify_one();
  }

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Opener opener_;
  size_t opening_ = 0;
  size_t users_ = 0;
  size_t waiting_any_ = 0;    // callers waiting for any connection
  size_t waiting_first_ = 0;  // callers waiting for the first one
  bool closing_ = true;
};

}  // namespace kdev
